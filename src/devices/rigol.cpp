/*
 * Defines three RIGOL device classes through a shared vendor macro, and a factory that selects a
 * builder from the model text. Multimeter and supply models get classes defined here, oscilloscope
 * models the general driver.
 */
#include "devices/rigol.h"

#include "devices/oscilloscope.h"
#include "devices/vendor_common.h"

// The three definitions differ only in class, device kind, record and function list; each class
// must also be declared in the header.
TORVANE_VENDOR_DEVICE_DEFINE(RigolMultimeter, RIGOL, MULTIMETER, vendor_multimeter_record, vendor_multimeter_functions)
TORVANE_VENDOR_DEVICE_DEFINE(RigolPowerSupply, RIGOL, POWER_SUPPLY, vendor_supply_record, vendor_supply_functions)
TORVANE_VENDOR_DEVICE_DEFINE(RigolOscilloscope, RIGOL, OSCILLOSCOPE, vendor_oscilloscope_record,
                             vendor_oscilloscope_functions)

std::shared_ptr<BaseDevice> create_rigol_device(std::shared_ptr<ResourceManager> resource_manager,
                                                const QString& resource_string, const QString& model)
{
    // RIGOL oscilloscopes get the general driver; RigolOscilloscope is only for callers that ask for it.
    return vendor_build_by_model({{{"DM"}, vendor_builder<RigolMultimeter>()},
                                  {{"DP"}, vendor_builder<RigolPowerSupply>()},
                                  {{"DS", "MSO"}, vendor_builder<Oscilloscope>()}},
                                 std::move(resource_manager), resource_string, model);
}
