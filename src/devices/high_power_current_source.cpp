#include "devices/high_power_current_source.h"

HighPowerCurrentSource::HighPowerCurrentSource(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string)
    : BaseDevice(std::move(resource_manager), resource_string)
{
    device_type = DeviceType::HIGH_POWER_CURRENT_SOURCE;
}

HighPowerCurrentSource::~HighPowerCurrentSource() = default;

bool HighPowerCurrentSource::connect()
{
    auto op = operation_lock();
    return BaseDevice::connect();
}

DeviceType HighPowerCurrentSource::_identify_device_type(const QString&)
{
    return DeviceType::HIGH_POWER_CURRENT_SOURCE;
}

ConfigRecord HighPowerCurrentSource::get_measurement()
{
    return {};
}

QStringList HighPowerCurrentSource::get_supported_functions()
{
    return {};
}

bool HighPowerCurrentSource::reset()
{
    return false;
}

bool HighPowerCurrentSource::self_test()
{
    return false;
}

QString HighPowerCurrentSource::class_name() const
{
    return "HighPowerCurrentSource";
}
