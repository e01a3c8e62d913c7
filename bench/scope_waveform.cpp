// Waveform transfer benchmark: a 10^6-point record per oscilloscope dialect over HiSLIP from the simulated
// scopes; the median of get_waveform_data, its MB/s, and (where python3 exists) Python's
// [float(p) for p in text.split(",")] on the same reply for comparison; then the waveform CSV of two 10^6-point
// channels from the widget-free writer beside Python's csv.writer doing the same rows; last, the replot of
// that record (both channels) in an offscreen QCustomPlot with adaptive sampling.
//
//   bench_scope_waveform [points] [runs]

#include <QApplication>
#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryFile>

#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <chrono>
#include <cstdio>
#include <vector>

#include "devices/oscilloscope.h"
#include "panels/waveform_csv.h"
#include "platform/visa/session.h"
#include "platform/visa/software_resource_manager.h"
#include "sim/sim.h"

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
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
    py.start("python3", {"-c", script, file.fileName()});
    if (!py.waitForFinished(300000) || py.exitStatus() != QProcess::NormalExit || py.exitCode() != 0)
        return -1.0;
    return QString::fromLatin1(py.readAllStandardOutput()).section(' ', 0, 0).toDouble();
}

// Python writing the same rows: divide by the scale, "{:.6f}", csv.writer, "\r\n", BOM. Seconds, or < 0.
double python_csv_seconds(int points)
{
    const char* script = R"PY(
import csv, io, math, sys, time
n = int(sys.argv[1])
times = [-0.005 + i * 1e-8 for i in range(n)]
v1 = [math.sin(2 * math.pi * 1000 * t) for t in times]
v2 = [3.3 if (t * 500) % 1 < 0.5 else 0.0 for t in times]
t0 = time.perf_counter()
out = io.StringIO()
out.write("\ufeff")
w = csv.writer(out, lineterminator="\r\n")
w.writerow(["时间(ms)", "CH1(V)", "CH2(V)"])
for i in range(n):
    w.writerow(["{:.6f}".format(times[i] / 0.001), "{:.6f}".format(v1[i] / 1.0), "{:.6f}".format(v2[i] / 1.0)])
data = out.getvalue().encode("utf-8")
print(time.perf_counter() - t0, len(data))
)PY";
    QProcess py;
    py.start("python3", {"-c", script, QString::number(points)});
    if (!py.waitForFinished(300000) || py.exitStatus() != QProcess::NormalExit || py.exitCode() != 0)
        return -1.0;
    return QString::fromLatin1(py.readAllStandardOutput()).section(' ', 0, 0).toDouble();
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

// The two channels written by the widget-free CSV writer; prints the goal line.
bool csv_export(int points, const std::map<int, std::optional<WaveformRecord>>& records)
{
    std::vector<double> ms;
    size_t bytes = 0;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const WaveformCsv csv = waveform_csv({1, 2}, records);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        bytes = size_t(csv.bytes.size());
    }
    const double m = median(ms);
    std::printf("CSV export, two channels of %d points: median %.0f ms, %.1f MB\n", points, m, double(bytes) / 1e6);
    const double py = python_csv_seconds(points);
    if (py < 0) {
        std::printf("           python3 reference: python3 did not run\n");
        return true;
    }
    const double ratio = py * 1000.0 / m;
    std::printf("           python3 csv.writer: %.0f ms; goal: >= 20x faster: %.1fx %s\n", py * 1000.0, ratio,
                ratio >= 20.0 ? "met" : "NOT met");
    return ratio >= 20.0;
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
    all_met = csv_export(points, records) && all_met;
    all_met = plot_replot(points, records, std::max(runs, 20)) && all_met;
    return all_met ? 0 : 2;
}
