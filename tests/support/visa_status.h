#pragma once
// The VISA status an operation ends with: VI_SUCCESS, or the status of the VisaError it throws.

#include "platform/visa/visa_error.h"

#include <functional>

inline qint32 status_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const VisaError& e) {
        return e.status();
    }
    return VI_SUCCESS;
}
