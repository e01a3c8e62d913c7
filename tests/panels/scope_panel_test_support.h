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

// ---- A: the frame's tests ----
#include <QComboBox>
#include <QTabWidget>

#include "common/console.h"

namespace frame_rig {

// What the scope received, once everything sent on the driver's session so far has been handled: a
// "*OPC?" round trip on the same session orders after it and is left out of the answer.
inline QStringList settled(ScopePanelBench& rig)
{
    if (auto inst = rig.bench.driver->instrument())
        inst->query(QStringLiteral("*OPC?"));
    QStringList m = rig.messages();
    if (!m.isEmpty() && m.last() == QLatin1String("*OPC?"))
        m.removeLast();
    return m;
}

// The panel's own log lines ("[LEVEL] message") among the console lines, without the driver's.
inline QStringList panel_lines(const ConsoleCapture& console)
{
    QStringList out;
    for (const QString& line : console.lines())
        if (line.startsWith('['))
            out << line;
    return out;
}

inline QStringList tab_titles(const QTabWidget* tabs)
{
    QStringList out;
    for (int i = 0; i < tabs->count(); ++i) out << tabs->tabText(i);
    return out;
}

inline QStringList combo_items(const QComboBox* combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
    return out;
}

}  // namespace frame_rig

// The trigger tests' name for the same wait.
inline QStringList synced_messages(ScopePanelBench& rig) { return frame_rig::settled(rig); }
