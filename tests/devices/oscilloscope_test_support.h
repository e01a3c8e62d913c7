#pragma once
// The oscilloscope tests' rig: one simulated scope over a real VISA session, a connected driver.

#include <QString>
#include <QStringList>

#include <memory>

#include "devices/driver_test_bench.h"
#include "devices/oscilloscope.h"

struct ScopeRig {
    // maker: "TEKTRONIX", "KEYSIGHT" or "RIGOL"; model: another model name for its identity (empty: the default).
    explicit ScopeRig(const QString& maker, const QString& model = {}, SimTransportKind kind = SimTransportKind::HISLIP)
        : sim(make_oscilloscope(maker, model)), bench(sim, kind), scope(connect_on<Oscilloscope>(bench))
    {
    }

    // What the scope received since the last clear(), once it has all arrived.
    QStringList traffic() const { return bench.settled(scope->instrument()); }
    void clear() { bench.clear(); }

    std::shared_ptr<SimOscilloscope> sim;
    SimBench bench;
    std::shared_ptr<Oscilloscope> scope;
};
