#pragma once
// Keysight variants: 344xx multimeters and E36xxx supplies (fixed records; reset / self-test only).
// Oscilloscope models get the general Oscilloscope driver.

#include <memory>

#include <QString>
#include <QStringList>

#include "devices/base.h"

// Keysight 344xx 系列万用表
class KeysightMultimeter : public BaseDevice {
public:
    KeysightMultimeter(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string);
    ConfigRecord get_measurement() override;
    QStringList get_supported_functions() override;
    bool reset() override;
    bool self_test() override;
    QString class_name() const override;
};

// Keysight E36xxx 系列电源
class KeysightPowerSupply : public BaseDevice {
public:
    KeysightPowerSupply(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string);
    ConfigRecord get_measurement() override;
    QStringList get_supported_functions() override;
    bool reset() override;
    bool self_test() override;
    QString class_name() const override;
};

// 根据型号创建对应的 Keysight 设备: "344" -> KeysightMultimeter, "E36" -> KeysightPowerSupply,
// "DSOX"/"MSOX"/"INFINII" -> Oscilloscope; nullptr for any other model.
std::shared_ptr<BaseDevice> create_keysight_device(std::shared_ptr<ResourceManager> resource_manager,
                                                   const QString& resource_string, const QString& model);
