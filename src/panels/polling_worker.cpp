#include "panels/polling_worker.h"

#include <chrono>
#include <exception>

#include <QMetaType>

#include "common/failure_reason.h"
#include "devices/base.h"

PollingWorker::PollingWorker(std::shared_ptr<BaseDevice> device_, int interval_ms, ReadingCall reading)
    : device(std::move(device_)), _reading(std::move(reading)), _interval(interval_ms) {
    if (!_reading && device) {
        BaseDevice* d = device.get();
        _reading = [d] { return d->get_measurement(); };
    }
    // Readings cross to the GUI thread by value through a queued connection.
    qRegisterMetaType<ConfigRecord>("ConfigRecord");
}

PollingWorker::~PollingWorker() { stop(); }

void PollingWorker::start() {
    {
        std::lock_guard<std::mutex> guard(_loop_mutex);
        _single_shot = false;
        if (_looping) return;
    }
    _ensure_loop();
}

void PollingWorker::single_measure() {
    {
        std::lock_guard<std::mutex> guard(_loop_mutex);
        _single_shot = true;
        if (_looping) return;
    }
    _ensure_loop();
}

void PollingWorker::stop() {
    {
        std::lock_guard<std::mutex> guard(_loop_mutex);
        _running = false;
    }
    _pause_cv.notify_all();
    wait();
}

void PollingWorker::_ensure_loop() {
    // The loop has ended (or is about to): let the old body return, then begin a fresh one.
    wait();
    {
        std::lock_guard<std::mutex> guard(_loop_mutex);
        _looping = true;
        _running = true;
    }
    QThread::start();
}

bool PollingWorker::_end_after_pass() {
    std::lock_guard<std::mutex> guard(_loop_mutex);
    if (!_single_shot) return false;
    _looping = false;
    return true;
}

void PollingWorker::_end_loop() {
    std::lock_guard<std::mutex> guard(_loop_mutex);
    _looping = false;
}

void PollingWorker::_pause() {
    std::unique_lock<std::mutex> lock(_loop_mutex);
    _pause_cv.wait_for(lock, std::chrono::milliseconds(_interval.load()), [this] { return !_running; });
}

void PollingWorker::_give_up(const QString& reason) {
    {
        std::lock_guard<std::mutex> guard(_loop_mutex);
        _running = false;
        _looping = false;
    }
    emit reading_failed(true);
    emit polling_stopped(reason);
}

void PollingWorker::run() {
    _error_count = 0;
    QString last_reason;
    bool seen_connected = false;
    while (_running) {
        if (device && _reading) {
            const DeviceState state = device->state;
            // A driver marked failed while this loop was talking to it has lost its instrument (whoever
            // found out): polling on would only wait for nothing.
            if (state == DeviceState::ERROR && seen_connected)
                return _give_up(last_reason.isEmpty() ? QStringLiteral("设备连接已断开") : last_reason);
            if (state != DeviceState::CONNECTED) {
                // A requested single pass stays pending until the instrument is back.
                _pause();
                continue;
            }
            seen_connected = true;
            bool taken = false;
            try {
                clear_failure_reason();   // what an empty reading names is this reading's reason
                ConfigRecord data = _reading();
                // An empty record is a reading that was not taken: it is never shown or stored.
                if (!data.empty()) {
                    emit result_ready(data);
                    taken = true;
                } else {
                    const QString why = take_failure_reason();
                    last_reason = why.isEmpty() ? QStringLiteral("未读到数据") : why;
                }
            } catch (const std::exception& e) {
                last_reason = QString::fromUtf8(e.what());
            } catch (...) {
                last_reason = QStringLiteral("未知错误");
            }
            if (taken) {
                _error_count = 0;
                last_reason.clear();
            } else if (++_error_count >= MAX_ERRORS || device->state == DeviceState::ERROR) {
                return _give_up(last_reason);
            } else {
                emit reading_failed(false);
            }
        }
        if (_end_after_pass()) return;
        _pause();
    }
    _end_loop();
}
