#include "devices/oscilloscope.h"

Oscilloscope::Oscilloscope(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string)
    : BaseDevice(std::move(resource_manager), resource_string)
{
    device_type = DeviceType::OSCILLOSCOPE;
}

Oscilloscope::~Oscilloscope() = default;

ConfigRecord Oscilloscope::get_measurement()
{
    return {};
}

QStringList Oscilloscope::get_supported_functions()
{
    return {};
}

bool Oscilloscope::reset()
{
    return false;
}

bool Oscilloscope::self_test()
{
    return false;
}

QString Oscilloscope::class_name() const
{
    return "Oscilloscope";
}
