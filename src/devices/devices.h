#pragma once
// The driver library's public surface in one include: BaseDevice and its enumerations, the
// multimeter, power-supply and oscilloscope drivers, and the four vendor factories. The serial
// drivers, the current source and the thermal flow meter are not part of it. Code inside the
// program includes the one module it needs instead.

#include "devices/base.h"
#include "devices/multimeter.h"
#include "devices/power_supply.h"
#include "devices/oscilloscope.h"
#include "devices/keysight.h"
#include "devices/keithley.h"
#include "devices/rigol.h"
#include "devices/itech.h"
