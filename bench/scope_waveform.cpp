// Waveform transfer benchmark: a 10^6-point record per oscilloscope dialect over HiSLIP from the simulated
// scopes; the median of get_waveform_data, its MB/s, and (where python3 exists) Python's
// [float(p) for p in text.split(",")] on the same reply for comparison.
//
//   bench_scope_waveform [points] [runs]

#include <QByteArray>
#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "devices/oscilloscope.h"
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

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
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
    return all_met ? 0 : 2;
}
