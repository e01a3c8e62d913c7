#pragma once

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>

// A set point as a driver knows it: the value last confirmed, or unknown (a command whose outcome a
// time-out hid and no read-back settled). Lock-free, readable from any thread. Set points are finite
// numbers, so NaN can stand for unknown inside.
class KnownNumber {
public:
    explicit KnownNumber(std::optional<double> initial) { store(initial); }
    KnownNumber(const KnownNumber&) = delete;
    KnownNumber& operator=(const KnownNumber&) = delete;

    std::optional<double> value() const
    {
        const double v = v_.load();
        if (std::isnan(v))
            return std::nullopt;
        return v;
    }
    void store(std::optional<double> v) { v_.store(v ? *v : std::numeric_limits<double>::quiet_NaN()); }

private:
    std::atomic<double> v_{0.0};
};
