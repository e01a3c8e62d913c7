#pragma once
// The one polling thread of the panels: takes a reading, hands it to the panel by result_ready,
// pauses, and goes on until stopped. A panel configures it with its device, its interval and
// (optionally) its reading call; the device's get_measurement() is the default.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <QThread>

#include "common/config_value.h"

class BaseDevice;

class PollingWorker : public QThread {
    Q_OBJECT
public:
    // Readings in a row that may fail (the call throws or answers an empty record) before the
    // worker gives up.
    static constexpr int MAX_ERRORS = 5;
    using ReadingCall = std::function<ConfigRecord()>;

    PollingWorker(std::shared_ptr<BaseDevice> device, int interval_ms, ReadingCall reading = {});
    ~PollingWorker() override;   // stops and waits

    // A continuous run: the running flag is set here, on the caller's thread, before the thread
    // starts, so that a stop() that follows at once is never lost. Hides QThread::start on purpose.
    // A loop that is alive (also one armed for a single pass) carries on as a continuous run.
    void start();
    // Arms one pass and starts the thread unless its loop is alive (a running loop then ends
    // after its next pass).
    void single_measure();
    // Clears the running flag, cuts the current pause short and waits for the thread to end.
    void stop();
    void set_interval(int interval_ms) { _interval = interval_ms; }
    int interval() const { return _interval; }

    const std::shared_ptr<BaseDevice> device;

signals:
    void result_ready(const ConfigRecord& data);
    // A pass that took no reading; gave_up: it was the last of MAX_ERRORS in a row, or the instrument was
    // found lost (its driver in ERROR), and the worker ends.
    void reading_failed(bool gave_up);
    // The worker ended on failures; reason: the last failure's (what the reading threw).
    void polling_stopped(const QString& reason);

protected:
    void run() override;

private:
    void _ensure_loop();
    bool _end_after_pass();
    void _end_loop();
    void _pause();
    void _give_up(const QString& reason);

    ReadingCall _reading;
    std::atomic<bool> _running{false};
    std::atomic<int> _interval;
    std::atomic<bool> _single_shot{false};
    int _error_count = 0;   // worker thread only
    // Guards the decision to leave the loop against a request that counts on the loop going on,
    // and the pause against a stop().
    std::mutex _loop_mutex;
    std::condition_variable _pause_cv;
    bool _looping = false;   // under _loop_mutex
};
