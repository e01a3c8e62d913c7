/*
 * Reads oscilloscope measurements and cursor positions on short-lived threads, each turning its
 * driver calls into one `done` signal even when a call throws. A null driver is accepted and gives
 * a result without values. The owner connects `done` and calls adopt_self_deleting before starting
 * a worker, since a connection made after the thread has ended would miss the signal. Teardown
 * goes through the stop functions, which share detach_and_wait.
 */
#include "panels/oscilloscope_workers.h"

#include <exception>

#include "common/console.h"
#include "devices/oscilloscope.h"

const ScopeGridItem SCOPE_GRID_ITEMS[7] = {{"Vpp", "V"},    {"Vmax", "V"}, {"Vmin", "V"}, {"Freq", "Hz"},
                                           {"Period", "s"}, {"Duty", "%"}, {"Rise", "s"}};

QString measure_key(const QString& item, int channel)
{
    return item + QStringLiteral("_ch") + QString::number(channel);
}

namespace {

void register_worker_types()
{
    // A function-local static runs the registration once, even if workers are built on several
    // threads. Queued delivery from run() to a receiver on another thread needs these names
    // registered.
    static const bool registered = [] {
        qRegisterMetaType<ScopeMeasurementResults>("ScopeMeasurementResults");
        qRegisterMetaType<CursorPositions>("CursorPositions");
        return true;
    }();
    Q_UNUSED(registered);
}

// Detaches every receiver of the worker's result, then waits for its thread (bounded). The self-deletion
// stays connected, so a worker that outlives its owner still goes.
template <typename Worker>
bool detach_and_wait(Worker* worker, int wait_ms)
{
    if (!worker)
        return true;
    // Disconnecting comes before the wait, so a `done` emitted while waiting finds no receiver.
    QObject::disconnect(worker, &Worker::done, nullptr, nullptr);
    if (!worker->isRunning())
        return true;
    // False means the time ran out with the thread still running. wait_ms must not be negative:
    // the unsigned cast would turn -1 into an enormous timeout.
    return worker->wait(static_cast<unsigned long>(wait_ms));
}

}  // namespace

// ---- MeasureThread ----

MeasureThread::MeasureThread(std::shared_ptr<Oscilloscope> device_) : device(std::move(device_))
{
    register_worker_types();
}

void MeasureThread::run()
{
    ScopeMeasurementResults results;
    // Declared outside the try because the filling loop needs it too: with no driver, or a throw
    // before the count is read, 4 channels of 7 items still give 28 keys.
    int count = 4;
    try {
        if (device)
            count = device->get_capability(QStringLiteral("channels"), 4);
        for (int ch = 1; ch <= count && !_stop_requested; ++ch) {
            // A null driver yields nullopt and takes the continue below, so the batch call is
            // reached only with a driver.
            const auto record = device ? device->channel_settings(ch) : std::nullopt;
            if (!record || !record->enabled)
                continue;   // filled with none below; the instrument is not asked
            const ScopeMeasurementBatch batch = device->measure_channel_batch(ch);
            for (const ScopeGridItem& item : SCOPE_GRID_ITEMS) {
                const std::optional<double> v = batch.get(QString::fromLatin1(item.name));
                results.insert(measure_key(item.name, ch), v ? QVariant(*v) : QVariant());
            }
        }
    } catch (const std::exception& e) {
        // A throw ends the whole channel loop, but the values already inserted stay in the result.
        console_line(QStringLiteral("测量线程异常: ") + QString::fromUtf8(e.what()));
    } catch (...) {
        console_line(QStringLiteral("测量线程异常: 未知错误"));
    }
    // Whatever was not measured reads none, so the grid never keeps a stale value.
    for (int ch = 1; ch <= count; ++ch) {
        for (const ScopeGridItem& item : SCOPE_GRID_ITEMS) {
            const QString key = measure_key(item.name, ch);
            // Tests for the key, not for a valid value, so measured entries are never overwritten.
            if (!results.contains(key))
                results.insert(key, QVariant());
        }
    }
    emit done(results);
}

// ---- CursorReadThread ----

CursorReadThread::CursorReadThread(std::shared_ptr<Oscilloscope> device_) : device(std::move(device_))
{
    register_worker_types();
}

void CursorReadThread::run()
{
    CursorPositions positions;
    try {
        if (device)
            positions = device->get_cursor_positions();
    } catch (...) {
        positions.reset();
    }
    emit done(positions);
}

// ---- ownership and teardown ----

void adopt_self_deleting(QThread* worker)
{
    // UniqueConnection makes a repeated call for the same worker harmless.
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater, Qt::UniqueConnection);
}

bool stop_measure_worker(QPointer<MeasureThread>& worker, int wait_ms)
{
    if (!worker)
        return true;
    // The flag goes up before the wait; otherwise the wait would have to cover all remaining
    // channels.
    worker->request_stop();
    return detach_and_wait(worker.data(), wait_ms);
}

bool wait_measure_worker(const QPointer<MeasureThread>& worker, int wait_ms)
{
    // A cleared QPointer means the worker has already deleted itself, which counts as finished.
    if (!worker || !worker->isRunning())
        return true;
    return worker->wait(static_cast<unsigned long>(wait_ms));
}

bool stop_cursor_worker(QPointer<CursorReadThread>& worker, int wait_ms)
{
    // There is no stop flag to raise here, as run() makes just one driver call; a null worker is
    // handled by the helper.
    return detach_and_wait(worker.data(), wait_ms);
}
