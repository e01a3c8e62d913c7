#pragma once
// The oscilloscope panel tests' rig: one simulated scope served over HiSLIP on 127.0.0.1, connected
// through the real DeviceManager, and a panel over its driver.

#include <QComboBox>
#include <QStringList>
#include <QTabWidget>

#include <memory>

#include "common/console.h"
#include "devices/oscilloscope.h"
#include "panel_test_support.h"
#include "panels/oscilloscope_panel.h"

struct ScopePanelBench {
    // maker: "TEKTRONIX", "KEYSIGHT" or "RIGOL"; model: another model name for its identity (empty: the default).
    explicit ScopePanelBench(const QString& maker, const QString& model = {})
        : bench(make_oscilloscope(maker, model), SimTransportKind::HISLIP), sim(std::static_pointer_cast<SimOscilloscope>(bench.instrument))
    {
    }

    std::unique_ptr<OscilloscopePanel> make_panel() { return std::make_unique<OscilloscopePanel>(bench.driver); }

    QStringList messages() const { return bench.messages(); }
    void clear() { bench.instrument->traffic().clear(); }

    SimBench<Oscilloscope> bench;
    std::shared_ptr<SimOscilloscope> sim;
};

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
