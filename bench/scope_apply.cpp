// The oscilloscope panel's edge-trigger and channel applies over a slow link: a relay on loopback that
// holds every chunk 10 ms in each direction (a 20 ms round trip; this kernel has no netem) between the
// real panel and each simulated scope dialect, over a raw socket and over HiSLIP. Round trips are what the
// simulated scope answered (every query is one). The GUI thread's stall is measured as a user meets it:
// the apply runs from the event loop, as a click does, while a zero-interval timer beats on the same
// thread, and the stall is the longest gap between two beats (median and longest over the repeats).
// Printed next to the goal of one report read per apply: at most 2 round trips and 2.5 round trips of
// stall for a clean apply; next to an apply the scope refuses (a trigger level beyond its range: the
// report, then the group's read-back), which has no goal of its own; and next to what the same settings
// cost when each reads the report itself.
//   QT_QPA_PLATFORM=offscreen build/bin/bench_scope_apply [repeats] [one-way ms]

#include <QApplication>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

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

// Runs `apply` from the event loop and answers the longest time, in ms, the GUI thread went without
// serving it meanwhile (a click's handler holds the window exactly so long).
double stall_ms(const std::function<void()>& apply)
{
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    qint64 longest = 0;
    bool done = false;
    int beats_after = 0;
    QTimer beat;
    beat.setInterval(0);
    QObject::connect(&beat, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
        beats_after += done ? 1 : 0;
    });
    beat.start();
    QTimer::singleShot(0, [&] {
        apply();
        done = true;
    });
    while (beats_after < 2)
        QCoreApplication::processEvents();
    return double(longest) / 1e6;
}

struct Figures {
    int round_trips = 0;
    double median_ms = 0;
    double longest_ms = 0;
};

// Runs `apply` `repeats` times; the round trips of the last run, the median and the longest stall.
Figures measure(SimOscilloscope& sim, Session& session, int repeats, const std::function<void()>& apply)
{
    std::vector<double> stalls;
    int round_trips = 0;
    for (int i = 0; i < repeats; ++i) {
        sim.traffic().clear();
        stalls.push_back(stall_ms(apply));
        // Everything sent has arrived once a query behind it is answered.
        session.query(QStringLiteral("*OPC?"));
        QStringList sent = sim.traffic().messages();
        sent.removeAll(QStringLiteral("*OPC?"));
        round_trips = queries(sent);
    }
    return {round_trips, median(stalls), *std::max_element(stalls.begin(), stalls.end())};
}

// The panel's host: its confirmations would only interleave with the table. Refusals are counted: a clean
// apply must have none, a refused one exactly its own.
class QuietHost : public QWidget, public PanelLogTarget {
public:
    void log(const QString& message, const QString& level) override
    {
        if (level == QLatin1String("INFO"))
            return;
        ++not_info;
        if (!quiet)
            std::fprintf(stderr, "%s %s\n", qPrintable(level), qPrintable(message));
    }
    int not_info = 0;
    bool quiet = false;
};

// Standard output (the driver's console lines) goes nowhere while alive: the refused apply's lines would
// only split the table.
class QuietStdout {
public:
    QuietStdout()
    {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
        }
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
        }
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_ = -1;
};

QString resource_through(const SimDelayRelay& relay, SimTransportKind kind)
{
    return kind == SimTransportKind::HISLIP
               ? QStringLiteral("TCPIP0::127.0.0.1::hislip0,%1::INSTR").arg(relay.port())
               : relay.resource_string();
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const int one_way_ms = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;

    bool all_met = true;
    std::printf("%-7s %-10s %-8s %-16s %11s %10s %11s %7s %s\n", "link", "dialect", "apply", "report reads",
                "round trips", "stall ms", "longest ms", "RTT ms", "goal (<= 2, median <= 2.5 RTT)");
    for (const SimTransportKind kind : {SimTransportKind::TCP, SimTransportKind::HISLIP}) {
        const char* link = kind == SimTransportKind::HISLIP ? "HiSLIP" : "socket";
        for (const char* maker : {"TEKTRONIX", "KEYSIGHT", "RIGOL"}) {
            auto sim = make_oscilloscope(QString::fromLatin1(maker));
            SimServer server(sim, kind);
            SimDelayRelay relay(server.port(), one_way_ms);
            const QString resource = resource_through(relay, kind);
            auto rm = std::make_shared<SoftwareResourceManager>(QStringList{resource});
            auto scope = std::make_shared<Oscilloscope>(rm, resource);
            if (!scope->connect()) {
                std::fprintf(stderr, "%s %s: no connection through the relay\n", link, maker);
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
            enum class Kind { CLEAN, REFUSED, REFERENCE };
            struct Row {
                const char* apply;
                const char* reads;
                Kind kind;
                std::function<void()> run;
            };
            const std::vector<Row> rows{
                {"edge", "one per apply", Kind::CLEAN, [&] { panel.apply_trigger_settings(); }},
                {"channel", "one per apply", Kind::CLEAN, [&] { panel.apply_channel_settings(1); }},
                // Beyond the range at 1 V/div; the read-back puts the box back to the scope's level each time.
                {"edge", "refused", Kind::REFUSED,
                 [&] {
                     panel.spin_trigger_level->setValue(50.0);
                     panel.apply_trigger_settings();
                 }},
                // The same settings, each reading the report itself (no group).
                {"edge", "one per setting", Kind::REFERENCE,
                 [&] {
                     scope->set_trigger_type(QStringLiteral("EDGE"));
                     scope->set_trigger_source(QStringLiteral("CH1"));
                     scope->set_trigger_coupling(QStringLiteral("DC"));
                     scope->set_trigger_level(ConfigValue(0.0));
                     scope->set_trigger_slope(QStringLiteral("RISING"));
                     scope->set_trigger_mode(QStringLiteral("AUTO"));
                 }},
                {"channel", "one per setting", Kind::REFERENCE,
                 [&] {
                     scope->set_channel_display(1, true);
                     scope->set_channel_coupling(1, QStringLiteral("DC"));
                     scope->set_channel_scale(1, ConfigValue(1.0));
                     scope->set_channel_offset(1, ConfigValue(0.0));
                 }},
            };
            for (const Row& row : rows) {
                host.not_info = 0;
                host.quiet = row.kind == Kind::REFUSED;
                std::optional<QuietStdout> quiet;
                if (host.quiet)
                    quiet.emplace();
                const Figures f = measure(*sim, *session, repeats, row.run);
                quiet.reset();
                const bool met = f.round_trips <= 2 && f.median_ms <= 2.5 * rtt;
                const char* verdict = "(reference)";
                if (row.kind == Kind::CLEAN) {
                    all_met = all_met && met && host.not_info == 0;
                    verdict = host.not_info != 0 ? "NOT CLEAN" : met ? "met" : "MISSED";
                } else if (row.kind == Kind::REFUSED) {
                    // Every repeat must be named as the refusal it is, else the figures are not of one.
                    verdict = host.not_info == repeats ? "(no goal)" : "NOT REFUSED";
                    all_met = all_met && host.not_info == repeats;
                }
                std::printf("%-7s %-10s %-8s %-16s %11d %10.1f %11.1f %7.1f %s\n", link, maker, row.apply, row.reads,
                            f.round_trips, f.median_ms, f.longest_ms, rtt, verdict);
            }
            if (!scope->take_refusal().isEmpty()) {
                std::fprintf(stderr, "%s %s: the scope refused a setting outside the refused apply\n", link, maker);
                return 1;
            }
            scope->disconnect();
        }
    }
    return all_met ? 0 : 2;
}
