#pragma once
// ITECH variants: IT6xxx supplies and IT8xxx electronic loads (fixed records; reset / self-test only).

#include <memory>

#include <QString>
#include <QStringList>

#include "devices/base.h"

// ITECH IT6xxx 系列电源
class ITechPowerSupply : public BaseDevice {
public:
    ITechPowerSupply(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string);
    ConfigRecord get_measurement() override;
    QStringList get_supported_functions() override;
    bool reset() override;
    bool self_test() override;
    QString class_name() const override;
};

// ITECH IT8xxx 系列电子负载
class ITechElectronicLoad : public BaseDevice {
public:
    ITechElectronicLoad(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string);
    ConfigRecord get_measurement() override;
    QStringList get_supported_functions() override;
    bool reset() override;
    bool self_test() override;
    QString class_name() const override;
};

// 根据型号创建对应的 ITECH 设备: "IT6" -> ITechPowerSupply, "IT8" -> ITechElectronicLoad (upper-cased model);
// nullptr for any other model.
std::shared_ptr<BaseDevice> create_itech_device(std::shared_ptr<ResourceManager> resource_manager,
                                                const QString& resource_string, const QString& model);
