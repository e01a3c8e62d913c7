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
        : sim(make_scope(maker, model)), bench(sim, kind), scope(connect_on<Oscilloscope>(bench))
    {
    }

    static std::shared_ptr<SimOscilloscope> make_scope(const QString& maker, const QString& model)
    {
        auto s = make_oscilloscope(maker);
        if (!model.isEmpty()) {
            QStringList idn = s->idn().split(',');
            idn[1] = model;
            s->set_idn(idn.join(','));
        }
        return s;
    }

    // What the scope received since the last clear(), once it has all arrived.
    QStringList traffic() const { return bench.settled(scope->instrument()); }
    void clear() { bench.clear(); }

    std::shared_ptr<SimOscilloscope> sim;
    SimBench bench;
    std::shared_ptr<Oscilloscope> scope;
};
