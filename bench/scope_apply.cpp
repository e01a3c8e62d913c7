// The oscilloscope panel's edge-trigger and channel applies over a slow link: a relay on loopback that
// holds every chunk 10 ms in each direction (a 20 ms round trip; this kernel has no netem) between the
// real panel and each simulated scope dialect over a raw socket. Round trips are what the simulated
// scope answered (every query is one); wall time is the GUI thread held by the apply slot. Printed next
// to the goal of one report read per apply: at most 2 round trips and 2.5 round trips of wall time for
// a clean apply, and next to what the same settings cost when each reads the report itself.
//   QT_QPA_PLATFORM=offscreen build/bin/bench_scope_apply [repeats] [one-way ms]

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "devices/oscilloscope.h"
#include "panels/oscilloscope_panel.h"
#include "panels/panel_log.h"
#include "platform/visa/session.h"
#include "platform/visa/software_resource_manager.h"
#include "sim/sim.h"
#include "sim/sim_oscilloscope.h"
#include "sim/sim_relay.h"

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int queries(const QStringList& traffic)
{
    return int(std::count_if(traffic.begin(), traffic.end(), [](const QString& m) { return m.endsWith('?'); }));
}

struct Figures {
    int round_trips = 0;
    double wall_ms = 0;
};

// Runs `apply` `repeats` times; the round trips of the last run, the median wall time.
Figures measure(SimOscilloscope& sim, Session& session, int repeats, const std::function<void()>& apply)
{
    std::vector<double> walls;
    int round_trips = 0;
    for (int i = 0; i < repeats; ++i) {
        sim.traffic().clear();
        QElapsedTimer t;
        t.start();
        apply();
        walls.push_back(double(t.nsecsElapsed()) / 1e6);
        // Everything sent has arrived once a query behind it is answered.
        session.query(QStringLiteral("*OPC?"));
        QStringList sent = sim.traffic().messages();
        sent.removeAll(QStringLiteral("*OPC?"));
        round_trips = queries(sent);
    }
    return {round_trips, median(walls)};
}

// The panel's host: its confirmations would only interleave with the table. A refusal is the run's failure.
class QuietHost : public QWidget, public PanelLogTarget {
public:
    void log(const QString& message, const QString& level) override
    {
        if (level != QLatin1String("INFO"))
            std::fprintf(stderr, "%s %s\n", qPrintable(level), qPrintable(message));
    }
};

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const int one_way_ms = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;

    bool all_met = true;
    std::printf("%-10s %-8s %-22s %12s %10s %10s %s\n", "dialect", "apply", "report reads", "round trips", "wall ms",
                "RTT ms", "goal (<= 2, <= 2.5 RTT)");
    for (const char* maker : {"TEKTRONIX", "KEYSIGHT", "RIGOL"}) {
        auto sim = make_oscilloscope(QString::fromLatin1(maker));
        SimServer server(sim, SimTransportKind::TCP);
        SimDelayRelay relay(server.port(), one_way_ms);
        auto rm = std::make_shared<SoftwareResourceManager>(QStringList{relay.resource_string()});
        auto scope = std::make_shared<Oscilloscope>(rm, relay.resource_string());
        if (!scope->connect()) {
            std::fprintf(stderr, "%s: no connection through the relay\n", maker);
            return 1;
        }
        auto session = scope->instrument();
        // The link's own round trip, as a query sees it.
        std::vector<double> rtts;
        for (int i = 0; i < repeats; ++i) {
            QElapsedTimer t;
            t.start();
            session->query(QStringLiteral("*OPC?"));
            rtts.push_back(double(t.nsecsElapsed()) / 1e6);
        }
        const double rtt = median(rtts);

        QuietHost host;
        auto* panel_widget = new OscilloscopePanel(scope, &host);
        OscilloscopePanel& panel = *panel_widget;
        struct Row {
            const char* apply;
            const char* reads;
            std::function<void()> run;
        };
        const std::vector<Row> rows{
            {"edge", "one per apply", [&] { panel.apply_trigger_settings(); }},
            {"channel", "one per apply", [&] { panel.apply_channel_settings(1); }},
            // The same settings, each reading the report itself (no group).
            {"edge", "one per setting",
             [&] {
                 scope->set_trigger_type(QStringLiteral("EDGE"));
                 scope->set_trigger_source(QStringLiteral("CH1"));
                 scope->set_trigger_coupling(QStringLiteral("DC"));
                 scope->set_trigger_level(ConfigValue(0.0));
                 scope->set_trigger_slope(QStringLiteral("RISING"));
                 scope->set_trigger_mode(QStringLiteral("AUTO"));
             }},
            {"channel", "one per setting",
             [&] {
                 scope->set_channel_display(1, true);
                 scope->set_channel_coupling(1, QStringLiteral("DC"));
                 scope->set_channel_scale(1, ConfigValue(1.0));
                 scope->set_channel_offset(1, ConfigValue(0.0));
             }},
        };
        for (const Row& row : rows) {
            const Figures f = measure(*sim, *session, repeats, row.run);
            const bool grouped = QString::fromLatin1(row.reads) == QLatin1String("one per apply");
            const bool met = f.round_trips <= 2 && f.wall_ms <= 2.5 * rtt;
            if (grouped)
                all_met = all_met && met;
            std::printf("%-10s %-8s %-22s %12d %10.1f %10.1f %s\n", maker, row.apply, row.reads, f.round_trips,
                        f.wall_ms, rtt, grouped ? (met ? "met" : "MISSED") : "(reference)");
        }
        if (!scope->take_refusal().isEmpty()) {
            std::fprintf(stderr, "%s: the scope refused a setting: the figures are not of a clean apply\n", maker);
            return 1;
        }
        scope->disconnect();
    }
    return all_met ? 0 : 2;
}
