#pragma once
// Shared pieces of the small per-vendor driver variants (itech, keithley, keysight, rigol): their fixed
// records and function lists, the locked reset / self-test dialogue, and the model rules of the factories.

#include <functional>
#include <initializer_list>
#include <memory>

#include <QString>
#include <QStringList>

#include "common/config_value.h"
#include "devices/base.h"

ConfigRecord vendor_supply_record();        // voltage 0, current 0, output false
ConfigRecord vendor_load_record();          // voltage 0, current 0, power 0
ConfigRecord vendor_multimeter_record();    // value none, unit "V", function "DC_VOLTAGE"
ConfigRecord vendor_oscilloscope_record();  // channel 1, vpp 0, frequency 0

QStringList vendor_supply_functions();
QStringList vendor_load_functions();
QStringList vendor_keithley_multimeter_functions();
QStringList vendor_multimeter_functions();  // Keysight and RIGOL
QStringList vendor_oscilloscope_functions();

// "*RST" through the locked write; "*TST?" through the locked query, passed only on a reply of exactly "0".
bool vendor_locked_reset(BaseDevice& device);
bool vendor_locked_self_test(BaseDevice& device);

using VendorBuilder =
    std::function<std::shared_ptr<BaseDevice>(std::shared_ptr<ResourceManager>, const QString&)>;
struct VendorModelRule {
    QStringList needles;  // any one of them in the upper-cased model selects the rule
    VendorBuilder build;
};
// The first rule that holds builds the (unconnected) driver; a model no rule matches gives nullptr.
std::shared_ptr<BaseDevice> vendor_build_by_model(std::initializer_list<VendorModelRule> rules,
                                                  std::shared_ptr<ResourceManager> resource_manager,
                                                  const QString& resource_string, const QString& model);

template <typename T>
VendorBuilder vendor_builder()
{
    return [](std::shared_ptr<ResourceManager> rm, const QString& resource) -> std::shared_ptr<BaseDevice> {
        return std::make_shared<T>(std::move(rm), resource);
    };
}

// Defines the members of one variant class declared in its vendor header.
#define TORVANE_VENDOR_DEVICE_DEFINE(Name, Brand, Type, record, functions)                              \
    Name::Name(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string)      \
        : BaseDevice(std::move(resource_manager), resource_string)                                     \
    {                                                                                                  \
        brand = DeviceBrand::Brand;                                                                    \
        device_type = DeviceType::Type;                                                                \
    }                                                                                                  \
    ConfigRecord Name::get_measurement() { return record(); }                                          \
    QStringList Name::get_supported_functions() { return functions(); }                                \
    bool Name::reset() { return vendor_locked_reset(*this); }                                          \
    bool Name::self_test() { return vendor_locked_self_test(*this); }                                  \
    QString Name::class_name() const { return QStringLiteral(#Name); }
