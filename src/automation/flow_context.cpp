/*
 * Gives the flow worker two things it shares with other threads: the magnetic-field supply and the
 * abort signal. Both keep their fields behind a mutex. abortable_sleep waits on the one
 * process-wide signal, so raise ends every such sleep with an exception; the signal stays raised,
 * and later sleeps throw at once, until clear is called.
 */
#include "automation/flow_context.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

std::shared_ptr<MagneticFieldSupply> MagneticFieldPanelLink::get_device() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    // The caller gets its own shared_ptr, so the supply outlives a set or clear that comes while a
    // step is still using it.
    return _connected ? _device : nullptr;
}

void MagneticFieldPanelLink::set(std::shared_ptr<MagneticFieldSupply> device, bool connected)
{
    std::lock_guard<std::mutex> guard(_mutex);
    _device = std::move(device);
    _connected = connected;
}

void MagneticFieldPanelLink::clear()
{
    set(nullptr, false);
}

void FlowAbortSignal::raise()
{
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _raised = true;
    }
    _cv.notify_all();
}

void FlowAbortSignal::clear()
{
    std::lock_guard<std::mutex> guard(_mutex);
    _raised = false;
}

bool FlowAbortSignal::is_raised() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _raised;
}

bool FlowAbortSignal::wait_for(double seconds)
{
    std::unique_lock<std::mutex> lock(_mutex);
    if (seconds > 1e9) {
        // Longer than the steady clock's range allows as a deadline: only the signal ends it.
        _cv.wait(lock, [this] { return _raised; });
        return false;
    }
    const auto length = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
    _cv.wait_until(lock, std::chrono::steady_clock::now() + length, [this] { return _raised; });
    return !_raised;
}

FlowAbortSignal& flow_abort_signal()
{
    static FlowAbortSignal signal;
    return signal;
}

void abortable_sleep(double seconds)
{
    // Tested first because NaN makes each comparison below false and would end up as a sleep of 0.
    if (std::isnan(seconds))
        throw std::invalid_argument("Invalid value NaN (not a number)");
    // Python keeps sleeps in signed 64-bit nanoseconds; a longer one is refused, not wrapped.
    constexpr double max_seconds = 9223372036.0;
    if (seconds > max_seconds)
        throw std::overflow_error("timestamp too large to convert to C _PyTime_t");
    if (!flow_abort_signal().wait_for(seconds > 0 ? seconds : 0.0))
        throw std::runtime_error(FLOW_ABORTED_MESSAGE.toStdString());
}
