#pragma once
// RIGOL variants: DM3000 multimeters, DP800 supplies and a DS1000 oscilloscope class (fixed records;
// reset / self-test only). The factory hands oscilloscope models to the general Oscilloscope driver.

#include <memory>

#include <QString>
#include <QStringList>

#include "devices/base.h"

// RIGOL DM3000 系列万用表
class RigolMultimeter : public BaseDevice {
public:
    RigolMultimeter(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string);
    ConfigRecord get_measurement() override;
    QStringList get_supported_functions() override;
    bool reset() override;
    bool self_test() override;
    QString class_name() const override;
};

// RIGOL DP800 系列电源
class RigolPowerSupply : public BaseDevice {
public:
    RigolPowerSupply(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string);
    ConfigRecord get_measurement() override;
    QStringList get_supported_functions() override;
    bool reset() override;
    bool self_test() override;
    QString class_name() const override;
};

// RIGOL DS1000 系列示波器 (built only by callers that ask for it; the factory never does)
class RigolOscilloscope : public BaseDevice {
public:
    RigolOscilloscope(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string);
    ConfigRecord get_measurement() override;
    QStringList get_supported_functions() override;
    bool reset() override;
    bool self_test() override;
    QString class_name() const override;
};

// 根据型号创建对应的 RIGOL 设备: "DM" -> RigolMultimeter, "DP" -> RigolPowerSupply,
// "DS"/"MSO" -> Oscilloscope; nullptr for any other model.
std::shared_ptr<BaseDevice> create_rigol_device(std::shared_ptr<ResourceManager> resource_manager,
                                                const QString& resource_string, const QString& model);
