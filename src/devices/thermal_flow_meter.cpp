#include "devices/thermal_flow_meter.h"

ThermalFlowMeter::ThermalFlowMeter(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string)
    : BaseDevice(std::move(resource_manager), resource_string)
{
    device_type = DeviceType::THERMAL_FLOW_METER;
}

ThermalFlowMeter::~ThermalFlowMeter() = default;

bool ThermalFlowMeter::connect()
{
    auto op = operation_lock();
    return BaseDevice::connect();
}

DeviceType ThermalFlowMeter::_identify_device_type(const QString&)
{
    return DeviceType::THERMAL_FLOW_METER;
}

ConfigRecord ThermalFlowMeter::get_measurement()
{
    return {};
}

QStringList ThermalFlowMeter::get_supported_functions()
{
    return {};
}

bool ThermalFlowMeter::reset()
{
    return false;
}

bool ThermalFlowMeter::self_test()
{
    return false;
}

QString ThermalFlowMeter::class_name() const
{
    return "ThermalFlowMeter";
}
