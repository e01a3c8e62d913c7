#pragma once
// Background workers of the oscilloscope panel (batch measurement) and of its export dialog (cursor read-out).
//
// Lifetime rules, the same for both:
//   - created afresh per request, without a Qt parent; each holds shared ownership of the driver, so a
//     driver dropped by the device manager stays valid until the worker is done with it;
//   - finished -> deleteLater: the worker deletes itself once its thread has ended; owners keep only a
//     QPointer, which clears when the object goes;
//   - `done` is emitted exactly once per run, on every exit (an unexpected error included).
//
// For the panel's teardown and measurement pause (oscilloscope_panel.cpp):
//   stop_measure_worker(_measure_thread, 3000)
//       cleanup() and the destructor: detaches `done` from every receiver, asks the worker to stop before
//       its next channel, and waits at most 3000 ms. A worker still running afterwards finishes alone and
//       touches only the driver. Answers whether no worker is running any more.
//   wait_measure_worker(_measure_thread, 3000)
//       the pause before a command: waits at most 3000 ms for a running batch, without stopping it or
//       detaching its result. Answers whether no worker is running any more.
// The driver's operation lock keeps every dialogue whole, so a command sent after a lapsed wait queues
// behind the batch instead of interleaving with it.

#include <QMetaType>
#include <QPointer>
#include <QThread>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

class Oscilloscope;

// Result key (item, "_ch", channel) -> the measured double, or an invalid QVariant for none.
using ScopeMeasurementResults = QVariantMap;

// (earlier, later) cursor time in seconds, or none.
using CursorPositions = std::optional<std::pair<double, double>>;
Q_DECLARE_METATYPE(CursorPositions)

// Items of the measurement grid, in its row order, with their units.
struct ScopeGridItem {
    const char* name;
    const char* unit;
};
extern const ScopeGridItem SCOPE_GRID_ITEMS[7];

// "Vpp_ch1"
QString measure_key(const QString& item, int channel);

class MeasureThread : public QThread {
    Q_OBJECT
public:
    explicit MeasureThread(std::shared_ptr<Oscilloscope> device);

    // Checked between channels: the batch of the channel being measured still completes.
    void request_stop() { _stop_requested = true; }
    bool stop_requested() const { return _stop_requested; }

    const std::shared_ptr<Oscilloscope> device;

signals:
    // Every key of every channel, in channel order; none for disabled or unmeasured items.
    void done(const ScopeMeasurementResults& results);

protected:
    void run() override;

private:
    std::atomic<bool> _stop_requested{false};
};

class CursorReadThread : public QThread {
    Q_OBJECT
public:
    explicit CursorReadThread(std::shared_ptr<Oscilloscope> device);

    const std::shared_ptr<Oscilloscope> device;

signals:
    void done(const CursorPositions& positions);

protected:
    void run() override;
};

// A parentless worker that deletes itself when its thread ends.
void adopt_self_deleting(QThread* worker);

bool stop_measure_worker(QPointer<MeasureThread>& worker, int wait_ms);
bool wait_measure_worker(const QPointer<MeasureThread>& worker, int wait_ms);
// The export dialog's teardown: detaches `done` and waits at most wait_ms.
bool stop_cursor_worker(QPointer<CursorReadThread>& worker, int wait_ms);
