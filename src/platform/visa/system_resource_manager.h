#pragma once

// The installed vendor VISA library, loaded at run time. We declare the few entry points we call.

#include "platform/visa/resource_manager.h"

#include <QStringList>

// The shared libraries tried, in order.
QStringList system_visa_library_candidates();
