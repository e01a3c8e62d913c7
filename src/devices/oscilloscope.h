#pragma once
// Oscilloscope driver (Tektronix, Keysight and RIGOL dialects). All traffic goes to the raw session
// in instrument(), without _visa_lock, so its failures never mark the driver ERROR.

#include <QString>
#include <QStringList>

#include <memory>

#include "common/config_value.h"
#include "devices/base.h"

class ResourceManager;

class Oscilloscope : public BaseDevice {
public:
    Oscilloscope(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string);
    ~Oscilloscope() override;

    ConfigRecord get_measurement() override;
    QStringList get_supported_functions() override;
    bool reset() override;
    bool self_test() override;
    QString class_name() const override;
};
