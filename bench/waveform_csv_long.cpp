// The waveform CSV of two channels of 62.5 M points each (a record length the Tektronix table offers): a
// file of about 2 GB, more than one QByteArray can hold. Exported once on one thread and once on all into a
// temporary folder; prints the time, the file's size and the export's peak memory beyond the records.
//
//   bench_waveform_csv_long [points]

#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "panels/waveform_csv.h"
#include "peak_memory.h"

int main(int argc, char** argv)
{
    const long points = argc > 1 ? std::atol(argv[1]) : 62500000L;
    WaveformRecords records;
    for (int ch : {1, 2}) {
        WaveformRecord r;
        r.channel = ch;
        r.times.resize(size_t(points));
        r.values.resize(size_t(points));
        for (long i = 0; i < points; ++i) {
            const double t = -0.005 + double(i) * 1e-10;
            r.times[size_t(i)] = t;
            r.values[size_t(i)] = ch == 1 ? std::sin(2 * M_PI * 1000 * t) : (std::fmod(t * 500 + 10, 1.0) < 0.5 ? 3.3 : 0.0);
        }
        records[ch] = std::move(r);
    }
    const double record_mib = 4.0 * double(points) * sizeof(double) / (1024.0 * 1024.0);
    QTemporaryDir dir;
    const QString path = dir.filePath("long.csv");
    const int all = int(std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
    std::printf("waveform CSV file, two channels of %ld points (records in memory: %.0f MiB), into %s\n", points,
                record_mib, qPrintable(dir.path()));
    bool met = true;
    for (const int threads : {1, all}) {
        WaveformCsvOptions options;
        options.threads = threads;
        WaveformCsvInfo info;
        QString error;
        PeakMemory peak;
        const auto t0 = std::chrono::steady_clock::now();
        const bool saved = save_waveform_csv(path, {1, 2}, records, &info, &error, options);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double mib = peak.peak_mib();
        const bool ok = saved && mib <= 64.0;
        met = met && ok;
        if (!saved)
            std::printf("  %d thread(s): FAILED: %s\n", threads, qPrintable(error));
        else
            std::printf("  %d thread(s): %lld rows, %.2f GB in %.2f s (%.0f MB/s); peak memory beyond the records "
                        "%.1f MiB  goal <= 64 MiB  %s\n",
                        threads, info.rows, double(QFileInfo(path).size()) / 1e9, s,
                        double(QFileInfo(path).size()) / 1e6 / s, mib, ok ? "met" : "MISSED");
    }
    return met ? 0 : 2;
}
