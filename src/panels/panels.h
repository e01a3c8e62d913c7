#pragma once
// The panel package: the three panels it exports, in this order. The other panels are reached
// through their own headers.

#include "panels/multimeter_panel.h"
#include "panels/power_supply_panel.h"
#include "panels/oscilloscope_panel.h"
