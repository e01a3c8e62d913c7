/*
 * Backs the members that TORVANE_VENDOR_DEVICE_DEFINE generates: get_measurement() and
 * get_supported_functions() return constants built here on each call, without asking the
 * instrument anything. Only the reset and self-test helpers talk to the device, and both hold its
 * operation lock while they do. Separately, model text is matched against a rule list to pick the
 * driver to construct.
 */
#include "devices/vendor_common.h"

ConfigRecord vendor_supply_record()
{
    ConfigRecord r;
    r.set("voltage", 0);
    r.set("current", 0);
    r.set("output", false);
    return r;
}

ConfigRecord vendor_load_record()
{
    ConfigRecord r;
    r.set("voltage", 0);
    r.set("current", 0);
    r.set("power", 0);
    return r;
}

ConfigRecord vendor_multimeter_record()
{
    ConfigRecord r;
    // A default-constructed value stands for no reading, so it can't be taken for a measured 0.
    r.set("value", ConfigValue());
    r.set("unit", "V");
    r.set("function", "DC_VOLTAGE");
    return r;
}

ConfigRecord vendor_oscilloscope_record()
{
    ConfigRecord r;
    r.set("channel", 1);
    r.set("vpp", 0);
    r.set("frequency", 0);
    return r;
}

QStringList vendor_supply_functions()
{
    return {"OUTPUT_ON", "OUTPUT_OFF", "SET_VOLTAGE", "SET_CURRENT"};
}

QStringList vendor_load_functions()
{
    return {"LOAD_ON", "LOAD_OFF", "SET_CURRENT", "SET_RESISTANCE"};
}

QStringList vendor_keithley_multimeter_functions()
{
    return {"DC_VOLTAGE", "AC_VOLTAGE", "DC_CURRENT", "AC_CURRENT", "RESISTANCE", "FREQUENCY", "TEMPERATURE"};
}

QStringList vendor_multimeter_functions()
{
    return {"DC_VOLTAGE", "AC_VOLTAGE", "DC_CURRENT", "AC_CURRENT", "RESISTANCE", "CAPACITANCE", "FREQUENCY"};
}

QStringList vendor_oscilloscope_functions()
{
    return {"RUN", "STOP", "AUTO_SCALE", "SCREENSHOT"};
}

bool vendor_locked_reset(BaseDevice& device)
{
    auto lock = device.operation_lock();
    return device.write(QStringLiteral("*RST"));
}

bool vendor_locked_self_test(BaseDevice& device)
{
    auto lock = device.operation_lock();
    // query() answers the reply already stripped, or the empty text on failure.
    return device.query(QStringLiteral("*TST?")) == QLatin1String("0");
}

std::shared_ptr<BaseDevice> vendor_build_by_model(std::initializer_list<VendorModelRule> rules,
                                                  std::shared_ptr<ResourceManager> resource_manager,
                                                  const QString& resource_string, const QString& model)
{
    // Only the model is upper-cased, so needles must be written in capitals: "dmm6500" matches
    // "DMM6500" but never "Dmm".
    const QString upper = model.toUpper();
    // Order decides when several rules fit, so put a narrower needle before a broader one it
    // contains.
    for (const auto& rule : rules) {
        for (const QString& needle : rule.needles) {
            // Moving the manager inside the loop is sound only because the function returns at
            // once.
            if (upper.contains(needle))
                return rule.build(std::move(resource_manager), resource_string);
        }
    }
    return nullptr;
}
