#pragma once

#include <atomic>
#include <optional>

// A switch as a driver knows it: on, off, or unknown (a command or its error-queue read timed out
// and no read-back settled it). Lock-free, readable from any thread. There is deliberately no
// conversion to bool: every reader says what an unknown state means to it.
class KnownSwitch {
public:
    explicit KnownSwitch(std::optional<bool> initial = false) { store(initial); }
    KnownSwitch(const KnownSwitch&) = delete;
    KnownSwitch& operator=(const KnownSwitch&) = delete;

    std::optional<bool> value() const
    {
        const int v = v_.load();
        if (v < 0)
            return std::nullopt;
        return v == 1;
    }
    void store(std::optional<bool> v) { v_.store(v ? (*v ? 1 : 0) : -1); }
    // Known to be on (unknown counts as not known on).
    bool known_on() const { return v_.load() == 1; }
    // Known to be off (unknown counts as not known off).
    bool known_off() const { return v_.load() == 0; }

private:
    std::atomic<int> v_{0};
};
