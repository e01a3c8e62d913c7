/*
 * Runs the real device layer and the sweep worker against simulated instruments. IVBench starts
 * the bench, makes a DeviceManager that can reach it only through the software VISA layer, and
 * connects drivers on demand in supply() and meter(). run_sweep takes such drivers and a
 * configuration, hooks a SweepRecord to a worker's signals, starts it and waits for its thread to
 * end before handing the record back. The simulators stay reachable through dp832 and dmm, so a
 * test can compare what was sent with what was reported.
 */
#pragma once
// The IV tests' bench: the simulated bench (exact readings) behind a real DeviceManager and the
// software VISA layer, the DP832 and the DMM6500 connected; message boxes recorded.

#include <QCoreApplication>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "device_manager.h"
#include "devices/multimeter.h"
#include "devices/power_supply.h"
#include "iv_test_window/iv_test_worker.h"
#include "panels/panel_test_support.h"
#include "platform/visa/software_resource_manager.h"
#include "sim/sim_bench.h"
#include "sim/sim_models.h"

struct IVBench {
    SimulatedBench bench;
    std::unique_ptr<DeviceManager> manager;
    // These initialisers call into bench, so bench must stay declared above them.
    std::shared_ptr<SimPowerSupply> dp832 = bench.supply("RIGOL");
    std::shared_ptr<SimMultimeter> dmm = bench.multimeter("KEITHLEY");

    IVBench()
    {
        // The list is copied into the second factory. The first one always throws, so the manager
        // has to fall back to the software layer on any machine.
        const QStringList resources = bench.resources();
        manager = std::make_unique<DeviceManager>(
            []() -> std::shared_ptr<ResourceManager> { throw std::runtime_error("no system VISA library"); },
            [resources] { return std::make_shared<SoftwareResourceManager>(resources); });
        if (!manager->initialize())
            throw std::runtime_error("initialize failed");
    }
    ~IVBench()
    {
        manager.reset();  // disconnects before the servers go
        bench.stop();
    }
    QString resource(const std::shared_ptr<SimInstrument>& inst) const
    {
        return bench.resource_of(inst, SimTransportKind::HISLIP);
    }
    template <typename Driver>
    std::shared_ptr<Driver> connect(const std::shared_ptr<SimInstrument>& inst)
    {
        // The cast yields null for a failed connection as well as for a driver of another type;
        // both throw.
        auto d = std::dynamic_pointer_cast<Driver>(manager->connect_device(resource(inst)));
        if (!d)
            throw std::runtime_error("connect failed");
        // Drops the traffic of connecting, so tests count only commands sent afterwards.
        inst->traffic().clear();
        return d;
    }
    std::shared_ptr<PowerSupply> supply() { return connect<PowerSupply>(dp832); }
    std::shared_ptr<Multimeter> meter() { return connect<Multimeter>(dmm); }
};

// The supply's commands without the error-queue reads.
inline QStringList supply_commands(const std::shared_ptr<SimInstrument>& inst)
{
    QStringList out;
    for (const QString& m : inst->traffic().messages())
        if (!m.startsWith(QLatin1String("SYST:ERR")))
            out << m;
    return out;
}

// Everything one worker emitted, collected on its own thread and read after it has ended.
struct SweepRecord {
    std::vector<std::pair<int, int>> progress;
    std::vector<std::tuple<int, double, double, QString>> points;
    QStringList statuses;
    std::vector<std::pair<bool, QString>> finished;
};

// Direct connections run the lambdas on the emitting thread and without a lock, so rec must
// outlive the worker and be read only after its thread has ended.
inline void record_sweep(IVTestWorker& worker, SweepRecord& rec)
{
    QObject::connect(&worker, &IVTestWorker::progress, &worker, [&rec](int a, int b) { rec.progress.emplace_back(a, b); },
                     Qt::DirectConnection);
    QObject::connect(
        &worker, &IVTestWorker::data_point, &worker,
        [&rec](int i, double v, double x, const QString& u) { rec.points.emplace_back(i, v, x, u); }, Qt::DirectConnection);
    QObject::connect(&worker, &IVTestWorker::status, &worker, [&rec](const QString& s) { rec.statuses << s; },
                     Qt::DirectConnection);
    QObject::connect(
        &worker, &IVTestWorker::sweep_finished, &worker,
        [&rec](bool ok, const QString& s) { rec.finished.emplace_back(ok, s); }, Qt::DirectConnection);
}

// Runs one sweep to its end (bounded) and answers what it emitted.
inline SweepRecord run_sweep(std::shared_ptr<PowerSupply> ps, std::shared_ptr<Multimeter> mm, const IVSweepConfig& cfg,
                             int timeout_ms = 20000)
{
    SweepRecord rec;
    IVTestWorker worker(std::move(ps), std::move(mm), cfg);
    record_sweep(worker, rec);
    worker.start();
    EXPECT_TRUE(worker.wait(static_cast<unsigned long>(timeout_ms)));
    return rec;
}

// The defaults give 26 points, 0 to 5 V in steps of 0.2 V, each after 10 ms.
inline IVSweepConfig fast_config(double vs = 0, double ve = 5, double vst = 0.2)
{
    IVSweepConfig c;
    c.v_start = vs;
    c.v_end = ve;
    c.v_step = vst;
    c.measure_delay = 0.01;
    return c;
}
