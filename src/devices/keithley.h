#pragma once
// Keithley variants: 2000/2100 multimeters and 2200 supplies (fixed records; reset / self-test only).

#include <memory>

#include <QString>
#include <QStringList>

#include "devices/base.h"

// Keithley 2000/2100 系列万用表
class KeithleyMultimeter : public BaseDevice {
public:
    KeithleyMultimeter(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string);
    ConfigRecord get_measurement() override;
    QStringList get_supported_functions() override;
    bool reset() override;
    bool self_test() override;
    QString class_name() const override;
};

// Keithley 2200 系列电源
class KeithleyPowerSupply : public BaseDevice {
public:
    KeithleyPowerSupply(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string);
    ConfigRecord get_measurement() override;
    QStringList get_supported_functions() override;
    bool reset() override;
    bool self_test() override;
    QString class_name() const override;
};

// 根据型号创建对应的 Keithley 设备: "2000"/"2100" -> KeithleyMultimeter, "2200" -> KeithleyPowerSupply;
// nullptr for any other model.
std::shared_ptr<BaseDevice> create_keithley_device(std::shared_ptr<ResourceManager> resource_manager,
                                                   const QString& resource_string, const QString& model);
