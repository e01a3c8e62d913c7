#pragma once

#include <QString>
#include <QStringList>

#include <memory>

#include "common/config_value.h"
#include "devices/base.h"

class ResourceManager;

// Sends every command and query through the locked BaseDevice::write/query, so a lost link marks
// it ERROR and the next health check drops it. Its kind is always HIGH_POWER_CURRENT_SOURCE, whatever the model.
class HighPowerCurrentSource : public BaseDevice {
public:
    HighPowerCurrentSource(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string);
    ~HighPowerCurrentSource() override;

    bool connect() override;
    ConfigRecord get_measurement() override;
    QStringList get_supported_functions() override;
    bool reset() override;
    bool self_test() override;
    QString class_name() const override;

    DeviceType _identify_device_type(const QString& model_str) override;
};
