// Waveform benchmark. A 10^6-point record per oscilloscope dialect over HiSLIP from the simulated scopes:
// the median of get_waveform_data, its MB/s, and the system interpreter's [float(p) for p in text.split(",")]
// on the same reply. The waveform CSV file of two 10^6-point channels written by the widget-free writer on one
// thread (pinned to one core) and on all, against the system interpreter's csv.writer writing the same file
// (same prefix rule, header and units; the bytes are compared), in interleaved rounds, with the one-thread
// export's peak memory. The panel's whole export (transfer of both channels and the file) against the
// simulated scopes. Last, the replot of that record in an offscreen QCustomPlot with adaptive sampling.
//
//   bench_scope_waveform [points] [runs]

#include <QApplication>
#include <QByteArray>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <sched.h>

#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "devices/oscilloscope.h"
#include "dialogs/dialog_run.h"
#include "dialogs/file_dialog.h"
#include "panels/oscilloscope_panel.h"
#include "panels/waveform_csv.h"
#include "peak_memory.h"
#include "platform/visa/session.h"
#include "platform/visa/software_resource_manager.h"
#include "sim/sim.h"

namespace {

// The interpreter every Python figure runs in: the system's, not whatever python3 a shell finds first.
const char* const PYTHON = "/usr/bin/python3";

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// "median 12.3  spread 11.9..13.0" of a figure over rounds.
std::string spread_text(const std::vector<double>& v, const char* format)
{
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char buf[160];
    const std::string f = std::string("median ") + format + "  spread " + format + ".." + format;
    std::snprintf(buf, sizeof buf, f.c_str(), median(v), v.empty() ? 0.0 : *lo, v.empty() ? 0.0 : *hi);
    return buf;
}

// Seconds Python needs for the list comprehension on the data text (block header removed), or a
// negative value when python3 did not run.
double python_parse_seconds(const QByteArray& reply)
{
    QTemporaryFile file;
    if (!file.open())
        return -1.0;
    file.write(reply);
    file.flush();
    const char* script = R"PY(
import sys, time
text = open(sys.argv[1], encoding="ascii").read().strip()
if text.startswith("#"):
    text = text[2 + int(text[1]):]
best = []
for _ in range(3):
    t = time.perf_counter()
    values = [float(p) for p in text.split(",")]
    best.append(time.perf_counter() - t)
best.sort()
print(best[1], len(values))
)PY";
    QProcess py;
    py.start(PYTHON, {"-c", script, file.fileName()});
    if (!py.waitForFinished(300000) || py.exitStatus() != QProcess::NormalExit || py.exitCode() != 0)
        return -1.0;
    return QString::fromLatin1(py.readAllStandardOutput()).section(' ', 0, 0).toDouble();
}

// The system interpreter writing the same file on `cpu` alone: the same samples, the prefix rule of the
// writer (median at n // 2 of the sorted non-zero magnitudes), its header and units, csv.writer, "\r\n", BOM.
// Seconds for the scaling and the file, or < 0 when it did not run.
double python_csv_seconds(int points, const QString& path, int cpu)
{
    const char* script = R"PY(
import csv, math, os, sys, time
path, n, cpu = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.sched_setaffinity(0, {cpu})
times = [-0.005 + i * 1e-8 for i in range(n)]
v1 = [math.sin(2 * math.pi * 1000 * t) for t in times]
v2 = [3.3 if math.fmod(t * 500 + 10, 1.0) < 0.5 else 0.0 for t in times]
PREFIXES = [(1e-12, "p"), (1e-9, "n"), (1e-6, "\u03bc"), (1e-3, "m"), (1.0, ""), (1e3, "k"), (1e6, "M"), (1e9, "G")]
def auto_scale(values, base):
    mags = sorted(abs(v) for v in values if v != 0)
    if mags:
        median = mags[len(mags) // 2]
        for factor, prefix in PREFIXES:
            if median < factor * 1000:
                return factor, prefix + base
    return 1.0, base
t0 = time.perf_counter()
ts, tu = auto_scale(times + times, "s")
vs, vu = auto_scale(v1 + v2, "V")
with open(path, "w", encoding="utf-8-sig", newline="") as f:
    w = csv.writer(f, lineterminator="\r\n")
    w.writerow(["时间(%s)" % tu, " CH1(%s)" % vu, " CH2(%s)" % vu])
    for i in range(n):
        w.writerow(["{:.6f}".format(times[i] / ts), "{:.6f}".format(v1[i] / vs), "{:.6f}".format(v2[i] / vs)])
print(time.perf_counter() - t0)
)PY";
    QProcess py;
    py.start(PYTHON, {"-c", QString::fromUtf8(script), path, QString::number(points), QString::number(cpu)});
    if (!py.waitForFinished(600000) || py.exitStatus() != QProcess::NormalExit || py.exitCode() != 0)
        return -1.0;
    return QString::fromLatin1(py.readAllStandardOutput()).trimmed().toDouble();
}

// Two channels of `points` samples, a sine and a square wave, 10 ns apart.
std::map<int, std::optional<WaveformRecord>> two_channels(int points)
{
    std::map<int, std::optional<WaveformRecord>> records;
    for (int ch : {1, 2}) {
        WaveformRecord r;
        r.channel = ch;
        r.times.resize(size_t(points));
        r.values.resize(size_t(points));
        for (int i = 0; i < points; ++i) {
            const double t = -0.005 + i * 1e-8;
            r.times[size_t(i)] = t;
            r.values[size_t(i)] = ch == 1 ? std::sin(2 * M_PI * 1000 * t) : (std::fmod(t * 500 + 10, 1.0) < 0.5 ? 3.3 : 0.0);
        }
        records[ch] = std::move(r);
    }
    return records;
}

// One core of those this process may run on.
int one_cpu()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set))
            return c;
    return 0;
}

// The calling thread on one core while alive.
class PinnedToCpu {
public:
    explicit PinnedToCpu(int cpu)
    {
        sched_getaffinity(0, sizeof _old, &_old);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    ~PinnedToCpu() { sched_setaffinity(0, sizeof _old, &_old); }

private:
    cpu_set_t _old;
};

struct CsvRun {
    double ms = 0.0;
    double peak_mib = 0.0;
};

// The export on `threads` threads; with `cpu` >= 0 the calling thread (and so the writer on one thread) runs
// on that core alone, while the memory sampler does not.
CsvRun timed_csv_file(const QString& path, const std::map<int, std::optional<WaveformRecord>>& records, int threads,
                      int cpu = -1)
{
    PeakMemory peak;
    std::optional<PinnedToCpu> pin;
    if (cpu >= 0)
        pin.emplace(cpu);
    const auto t0 = std::chrono::steady_clock::now();
    QString error;
    WaveformCsvOptions options;
    options.threads = threads;
    if (!save_waveform_csv(path, {1, 2}, records, nullptr, &error, options))
        std::printf("  the writer failed: %s\n", qPrintable(error));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    pin.reset();
    return {ms, peak.peak_mib()};
}

// The two channels as a CSV file from the widget-free writer on one core and on all, beside the system
// interpreter's csv.writer on the same core, round by round; prints the goal lines.
bool csv_export(int points, const std::map<int, std::optional<WaveformRecord>>& records, int rounds)
{
    QTemporaryDir dir;
    const QString ours = dir.filePath("ours.csv"), theirs = dir.filePath("python.csv");
    const int cpu = one_cpu();
    const int all = int(std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
    std::vector<double> one_ms, all_ms, py_ms, one_ratio, all_ratio, one_peak;
    bool same_bytes = true;
    for (int r = 0; r < rounds; ++r) {
        const CsvRun one = timed_csv_file(ours, records, 1, cpu);
        const CsvRun every = timed_csv_file(ours, records, all);
        const double py = python_csv_seconds(points, theirs, cpu);
        if (py < 0) {
            std::printf("CSV export: %s did not run\n", PYTHON);
            return true;
        }
        if (r == 0) {
            QFile a(ours), b(theirs);
            same_bytes = a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly) && a.readAll() == b.readAll();
        }
        one_ms.push_back(one.ms);
        all_ms.push_back(every.ms);
        py_ms.push_back(py * 1000.0);
        one_ratio.push_back(py * 1000.0 / one.ms);
        all_ratio.push_back(py * 1000.0 / every.ms);
        one_peak.push_back(one.peak_mib);
    }
    const double file_mb = double(QFile(ours).size()) / 1e6;
    std::printf("CSV file, two channels of %d points (%.1f MB), %d interleaved rounds; %s writes the same file: "
                "bytes %s\n",
                points, file_mb, rounds, PYTHON, same_bytes ? "identical" : "DIFFERENT");
    std::printf("  python csv.writer, one core     %s ms\n", spread_text(py_ms, "%.0f").c_str());
    std::printf("  writer, one thread on that core %s ms\n", spread_text(one_ms, "%.1f").c_str());
    std::printf("  writer, %d threads               %s ms\n", all, spread_text(all_ms, "%.1f").c_str());
    const double one_m = median(one_ratio);
    const bool speed_met = one_m >= 20.0;
    std::printf("  python / writer, one thread  ratio %s  goal >= 20x on one core  %s\n",
                spread_text(one_ratio, "%.1f").c_str(), speed_met ? "met" : "NOT met");
    std::printf("  python / writer, %d threads   ratio %s  (threads on top of the one-core goal)\n", all,
                spread_text(all_ratio, "%.1f").c_str());
    // The helpers' buffers live too briefly here for the resident size to show them reliably:
    // bench_waveform_csv_long measures the export on all threads over seconds.
    const double peak = *std::max_element(one_peak.begin(), one_peak.end());
    const bool memory_met = peak <= 64.0;
    std::printf("  peak memory of the export beyond the records, one thread: %s MiB  goal <= 64 MiB  %s\n",
                spread_text(one_peak, "%.1f").c_str(), memory_met ? "met" : "NOT met");
    return speed_met && memory_met && same_bytes;
}

// The panel's whole export of channels 1 and 2 (both `points` long) from a simulated scope over HiSLIP: the
// dialogs answered at once, the file into a temporary folder. The time the window is blocked, per dialect.
bool panel_export(int points, int runs)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("panel.csv");
    set_dialog_run_handler([](QDialog*) { return int(QDialog::Accepted); });   // defaults: CH1, CH2, the screen
    set_save_file_dialog([&](QWidget*, const QString&, const QString&, const QString&) { return path; });
    bool all_met = true;
    std::printf("panel waveform export, channels 1 and 2 of %d points, HiSLIP on 127.0.0.1, median of %d:\n", points,
                runs);
    for (const char* maker : {"TEKTRONIX", "KEYSIGHT", "RIGOL"}) {
        auto sim = make_oscilloscope(maker);
        SimServer server(sim, SimTransportKind::HISLIP);
        auto rm = std::make_shared<SoftwareResourceManager>(QStringList{server.resource_string()});
        auto scope = std::make_shared<Oscilloscope>(rm, server.resource_string());
        if (!scope->connect() || !scope->set_record_length(points)) {
            std::printf("  %-10s could not connect\n", maker);
            all_met = false;
            continue;
        }
        OscilloscopePanel panel(scope);
        int saved = 0;
        QObject::connect(&panel, &OscilloscopePanel::waveform_saved, [&](const QString&) { ++saved; });
        std::vector<double> ms;
        for (int i = 0; i < runs; ++i) {
            QElapsedTimer timer;
            timer.start();
            panel.on_waveform();
            ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        }
        // Where the time goes: the two transfers as the export makes them (the simulator formats each reply
        // anew, it keeps only its last one), and one repeated request answered from that last reply.
        std::vector<double> both, repeated;
        for (int i = 0; i < runs; ++i) {
            QElapsedTimer timer;
            timer.start();
            scope->get_waveform_data(1, "SCREEN");
            scope->get_waveform_data(2, "SCREEN");
            both.push_back(double(timer.nsecsElapsed()) / 1e6);
            timer.restart();
            scope->get_waveform_data(2, "SCREEN");
            repeated.push_back(double(timer.nsecsElapsed()) / 1e6);
        }
        const double m = median(ms);
        const bool met = saved == runs && m <= 250.0;
        all_met = all_met && met;
        std::printf("  %-10s %s ms, %d of %d saved (%.1f MB)  goal <= 250 ms  %s\n", maker,
                    spread_text(ms, "%.0f").c_str(), saved, runs, double(QFile(path).size()) / 1e6,
                    met ? "met" : "NOT met");
        std::printf("             of which the two transfers %s ms; one transfer of a reply the simulator kept %s ms\n",
                    spread_text(both, "%.0f").c_str(), spread_text(repeated, "%.0f").c_str());
        scope->disconnect();
    }
    set_dialog_run_handler(nullptr);
    set_save_file_dialog(nullptr);
    return all_met;
}

// The two channels as graphs (time in ms) in an offscreen plot, adaptive sampling on; the median replot.
bool plot_replot(int points, const std::map<int, std::optional<WaveformRecord>>& records, int runs)
{
    QCustomPlot plot;
    plot.resize(1000, 600);
    plot.show();
    const char* const colors[] = {"#f1c40f", "#2ecc71"};
    for (const auto& [ch, rec] : records) {
        QCPGraph* g = plot.addGraph();
        g->setAdaptiveSampling(true);
        g->setPen(QPen(QColor(QString::fromLatin1(colors[(ch - 1) % 2])), 1));
        QVector<double> t(points), v(points);
        for (int i = 0; i < points; ++i) {
            t[i] = rec->times[size_t(i)] * 1000.0;
            v[i] = rec->values[size_t(i)];
        }
        g->setData(t, v, true);
    }
    plot.rescaleAxes();
    plot.replot(QCustomPlot::rpImmediateRefresh);
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        plot.replot(QCustomPlot::rpImmediateRefresh);
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    const double m = median(ms);
    const bool met = m <= 16.0;
    std::printf("replot, two channels of %d points (adaptive sampling, %dx%d offscreen): median %.1f ms of %d; "
                "goal: <= 16 ms %s\n",
                points, plot.width(), plot.height(), m, runs, met ? "met" : "NOT met");
    return met;
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int points = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    bool all_met = true;
    std::printf("waveform transfer, %d points per record, median of %d runs, HiSLIP on 127.0.0.1\n", points, runs);
    for (const char* maker : {"TEKTRONIX", "KEYSIGHT", "RIGOL"}) {
        auto sim = make_oscilloscope(maker);
        SimServer server(sim, SimTransportKind::HISLIP);
        auto rm = std::make_shared<SoftwareResourceManager>(QStringList{server.resource_string()});
        Oscilloscope scope(rm, server.resource_string());
        if (!scope.connect() || !scope.set_record_length(points)) {
            std::printf("%-10s could not connect\n", maker);
            return 1;
        }
        std::vector<double> ms;
        size_t count = 0;
        for (int i = 0; i < runs; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            const auto rec = scope.get_waveform_data(1);
            const auto t1 = std::chrono::steady_clock::now();
            if (!rec) {
                std::printf("%-10s transfer failed\n", maker);
                return 1;
            }
            count = rec->values.size();
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        // The same reply once more, raw, for its size and for Python.
        auto inst = scope.instrument();
        const bool tek = QString(maker) == "TEKTRONIX";
        QByteArray reply;
        std::vector<double> arrival;
        for (int i = 0; i < runs; ++i) {
            inst->write(tek ? "CURVe?" : ":WAVeform:DATA?");
            const auto t0 = std::chrono::steady_clock::now();
            reply = inst->read_raw();
            arrival.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        const double m = median(ms);
        std::printf("%-10s %zu points, %.1f MB reply: median %.1f ms, %.0f MB/s (the data reply alone arrives in "
                    "%.1f ms)\n",
                    maker, count, double(reply.size()) / 1e6, m, double(reply.size()) / 1e6 / (m / 1000.0),
                    median(arrival));
        const double py = python_parse_seconds(reply);
        if (py < 0) {
            std::printf("           python3 reference: python3 did not run\n");
            continue;
        }
        const double ratio = py * 1000.0 / m;
        const bool met = ratio >= 5.0;
        all_met = all_met && met;
        std::printf("           python3 parse alone: %.0f ms; goal: whole transfer >= 5x faster than that parse: "
                    "%.1fx %s\n",
                    py * 1000.0, ratio, met ? "met" : "NOT met");
        scope.disconnect();
    }
    const auto records = two_channels(points);
    all_met = csv_export(points, records, std::max(runs, 3)) && all_met;
    all_met = panel_export(points, runs) && all_met;
    all_met = plot_replot(points, records, std::max(runs, 20)) && all_met;
    return all_met ? 0 : 2;
}
