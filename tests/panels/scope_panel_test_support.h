#pragma once
// The oscilloscope panel tests' rig: one simulated scope served over HiSLIP on 127.0.0.1, connected
// through the real DeviceManager, and a panel over its driver.

#include <QStringList>

#include <memory>

#include "devices/oscilloscope.h"
#include "panel_test_support.h"
#include "panels/oscilloscope_panel.h"

struct ScopePanelBench {
    // maker: "TEKTRONIX", "KEYSIGHT" or "RIGOL"; model: another model name for its identity (empty: the default).
    explicit ScopePanelBench(const QString& maker, const QString& model = {})
        : bench(make_scope(maker, model), SimTransportKind::HISLIP), sim(std::static_pointer_cast<SimOscilloscope>(bench.instrument))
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

    std::unique_ptr<OscilloscopePanel> make_panel() { return std::make_unique<OscilloscopePanel>(bench.driver); }

    QStringList messages() const { return bench.messages(); }
    void clear() { bench.instrument->traffic().clear(); }

    SimBench<Oscilloscope> bench;
    std::shared_ptr<SimOscilloscope> sim;
};

// ---- B: trigger tab ----
// Everything the sim has received since the last clear(): a query through the same session answers only
// after every earlier write has arrived, and is then dropped from the list.
inline QStringList synced_messages(ScopePanelBench& rig)
{
    rig.bench.driver->query(QStringLiteral("*IDN?"));
    QStringList out = rig.messages();
    if (!out.isEmpty() && out.last() == QLatin1String("*IDN?"))
        out.removeLast();
    return out;
}
