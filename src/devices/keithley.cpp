/*
 * Defines the Keithley multimeter and supply drivers through the shared vendor macro and builds
 * one of them from the model text.
 */
#include "devices/keithley.h"

#include "devices/vendor_common.h"

// The record is shared with the Keysight multimeter, but the function list is one kept for
// Keithley.
TORVANE_VENDOR_DEVICE_DEFINE(KeithleyMultimeter, KEITHLEY, MULTIMETER, vendor_multimeter_record,
                             vendor_keithley_multimeter_functions)
TORVANE_VENDOR_DEVICE_DEFINE(KeithleyPowerSupply, KEITHLEY, POWER_SUPPLY, vendor_supply_record,
                             vendor_supply_functions)

std::shared_ptr<BaseDevice> create_keithley_device(std::shared_ptr<ResourceManager> resource_manager,
                                                   const QString& resource_string, const QString& model)
{
    return vendor_build_by_model({{{"2000", "2100"}, vendor_builder<KeithleyMultimeter>()},
                                  {{"2200"}, vendor_builder<KeithleyPowerSupply>()}},
                                 std::move(resource_manager), resource_string, model);
}
