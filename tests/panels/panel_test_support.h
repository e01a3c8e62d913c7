#pragma once
// Shared fixture pieces of the panel tests: a simulated instrument served on 127.0.0.1, connected
// through the real DeviceManager and software VISA layer, message boxes answered without a dialog,
// and a watchdog for the regressions that used to hang.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QWidget>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "device_manager.h"
#include "dialogs/message_box.h"
#include "panels/panel_log.h"
#include "platform/visa/software_resource_manager.h"
#include "sim/sim.h"
#include "support/scripted_driver.h"
#include "support/test_timeouts.h"

// Readable failure messages for texts.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

// One simulated instrument behind a DeviceManager that knows only its resource string.
template <typename Driver>
struct SimBench {
    std::shared_ptr<ScpiInstrument> instrument;
    std::unique_ptr<SimServer> server;
    std::unique_ptr<DeviceManager> manager;
    std::shared_ptr<Driver> driver;

    explicit SimBench(std::shared_ptr<ScpiInstrument> inst, SimTransportKind kind = SimTransportKind::TCP)
        : instrument(std::move(inst))
    {
        server = std::make_unique<SimServer>(instrument, kind);
        const QString resource = server->resource_string();
        manager = std::make_unique<DeviceManager>(
            []() -> std::shared_ptr<ResourceManager> { throw std::runtime_error("no system VISA library"); },
            [resource] { return std::make_shared<SoftwareResourceManager>(QStringList{resource}); });
        if (!manager->initialize()) throw std::runtime_error("initialize failed");
        driver = std::dynamic_pointer_cast<Driver>(manager->connect_device(resource));
        if (!driver) throw std::runtime_error("connect failed");
        instrument->traffic().clear();
    }
    ~SimBench()
    {
        driver.reset();
        manager.reset();   // disconnects before the server goes
        server.reset();
    }
    QStringList messages() const { return instrument->traffic().messages(); }
};

// Takes a hosted panel's log lines as the main window's run log would: "LEVEL message".
class PanelLogHost : public QWidget, public PanelLogTarget {
public:
    void log(const QString& message, const QString& level) override { lines << level + " " + message; }
    QStringList lines;
};

// Records every message box instead of showing it.
struct BoxRecorder {
    QList<MessageBoxRequest> boxes;
    BoxRecorder()
    {
        set_message_box_handler([this](const MessageBoxRequest& r) {
            boxes.append(r);
            return QMessageBox::Ok;
        });
    }
    ~BoxRecorder() { set_message_box_handler(nullptr); }
    QStringList texts() const
    {
        QStringList out;
        for (const auto& b : boxes) out << b.text;
        return out;
    }
};

// Aborts the whole test program when a section does not finish in time, so that a regression that
// hangs shows as a failure with a message instead of a stuck CI job.
class Watchdog {
public:
    Watchdog(const char* what, int seconds) : _what(what)
    {
        _thread = std::thread([this, seconds] {
            std::unique_lock<std::mutex> lock(_mutex);
            if (!_cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return _done; })) {
                std::fprintf(stderr, "watchdog: '%s' did not finish within %d s\n", _what, seconds);
                std::abort();
            }
        });
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> guard(_mutex);
            _done = true;
        }
        _cv.notify_all();
        _thread.join();
    }

private:
    const char* _what;
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _done = false;
    std::thread _thread;
};

// Processes events until `ms` have passed since `since`: for checks that something did NOT happen
// by a timer's deadline.
inline void process_events_until(const QElapsedTimer& since, int ms)
{
    while (since.elapsed() < ms) QTest::qWait(10);
}

// Processes events until pred() holds or timeout_ms have passed; answers pred().
template <typename Pred>
bool wait_until(Pred pred, int timeout_ms = REPLY_WAIT_MS)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeout_ms) return pred();
        QTest::qWait(5);
    }
    return true;
}
