/*
 * Defines the two ITECH drivers through the shared vendor macro, giving each its record and
 * function list, and builds one of them from the model text.
 */
#include "devices/itech.h"

#include "devices/vendor_common.h"

TORVANE_VENDOR_DEVICE_DEFINE(ITechPowerSupply, ITECH, POWER_SUPPLY, vendor_supply_record, vendor_supply_functions)
TORVANE_VENDOR_DEVICE_DEFINE(ITechElectronicLoad, ITECH, ELECTRONIC_LOAD, vendor_load_record, vendor_load_functions)

std::shared_ptr<BaseDevice> create_itech_device(std::shared_ptr<ResourceManager> resource_manager,
                                                const QString& resource_string, const QString& model)
{
    // A further model family needs its own match text and builder in this list.
    return vendor_build_by_model({{{"IT6"}, vendor_builder<ITechPowerSupply>()},
                                  {{"IT8"}, vendor_builder<ITechElectronicLoad>()}},
                                 std::move(resource_manager), resource_string, model);
}
