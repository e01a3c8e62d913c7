/*
 * Defines the Keysight multimeter and supply drivers through the shared vendor macro and builds a
 * driver, oscilloscopes included, from the model text.
 */
#include "devices/keysight.h"

#include "devices/oscilloscope.h"
#include "devices/vendor_common.h"

TORVANE_VENDOR_DEVICE_DEFINE(KeysightMultimeter, KEYSIGHT, MULTIMETER, vendor_multimeter_record,
                             vendor_multimeter_functions)
TORVANE_VENDOR_DEVICE_DEFINE(KeysightPowerSupply, KEYSIGHT, POWER_SUPPLY, vendor_supply_record,
                             vendor_supply_functions)

std::shared_ptr<BaseDevice> create_keysight_device(std::shared_ptr<ResourceManager> resource_manager,
                                                   const QString& resource_string, const QString& model)
{
    // Oscilloscope comes complete from its own header, so the three scope texts need a builder
    // here but no macro line above.
    return vendor_build_by_model({{{"344"}, vendor_builder<KeysightMultimeter>()},
                                  {{"E36"}, vendor_builder<KeysightPowerSupply>()},
                                  {{"DSOX", "MSOX", "INFINII"}, vendor_builder<Oscilloscope>()}},
                                 std::move(resource_manager), resource_string, model);
}
