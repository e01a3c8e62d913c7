// Waveform benchmark. A 10^6-point record per oscilloscope dialect over HiSLIP: the transfer from the simulated
// scopes against the system interpreter's [float(p) for p in text.split(",")] on the same reply; the transfer
// from a server replaying the simulator's replies (the driver's whole conversation, recorded once, answered
// from prepared bytes) against the floor, that server's data reply read by a bare client and a plain
// one-thread std::from_chars loop over it. The waveform CSV file of two 10^6-point channels written by the
// widget-free writer on one thread (pinned to one core) and on all, against the system interpreter's
// csv.writer saving the same file with the same work (prefix by counts per band, header and units, a temporary
// file synced to the disk and renamed over the target, as the program saves it; the bytes are compared) and
// against the floor (the same bytes saved from one buffer the same way, in the writer's block size), each save
// in a fresh process and the order turning every round: in the folder for temporary files judged against the
// floor, on tmpfs against Python; with the one-thread export's peak memory. The panel's whole export
// (transfer of both channels and the file) against the simulated scopes, the first after a change of the
// record (formatted anew by the simulator) beside the export repeated, and against the replaying server.
// Last, the replot of that record in an offscreen QCustomPlot with adaptive sampling. Every goal is printed
// beside the median and spread of its per-round figures, with "met" or "MISSED".
//
//   bench_scope_waveform [points] [runs] [parts: transfer,csv,panel,replot (default all)]
// (the CSV part runs three times as many rounds, at least 9: its goal is judged on the spread of fresh saves)

#include <QApplication>
#include <QByteArray>
#include <QDialog>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "devices/oscilloscope.h"
#include "dialogs/dialog_run.h"
#include "dialogs/file_dialog.h"
#include "panels/oscilloscope_panel.h"
#include "panels/waveform_csv.h"
#include "cpu_pin.h"
#include "peak_memory.h"
#include "replay_server.h"
#include "platform/visa/session.h"
#include "platform/visa/software_resource_manager.h"
#include "sim/sim.h"

namespace {

using bare_wire::MinimalServer;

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

// Seconds Python needs for the list comprehension on the data text (block header removed), once, or a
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
t = time.perf_counter()
values = [float(p) for p in text.split(",")]
print(time.perf_counter() - t, len(values))
)PY";
    QProcess py;
    py.start(PYTHON, {"-c", script, file.fileName()});
    if (!py.waitForFinished(300000) || py.exitStatus() != QProcess::NormalExit || py.exitCode() != 0)
        return -1.0;
    return QString::fromLatin1(py.readAllStandardOutput()).section(' ', 0, 0).toDouble();
}

// The system interpreter writing the same file on `cpu` alone, the way the program saves it: the same samples,
// the prefix rule of the writer (the band of the median at n // 2 of the non-zero magnitudes, found as the
// writer finds it, by counting the magnitudes per band instead of sorting them), its header and units,
// csv.writer, "\r\n", BOM, into a temporary file in the target's folder, flushed, fdatasync'ed (as the
// program's atomic writer does) and renamed over the target. Seconds for the whole, for the csv writing alone
// and for the flush, sync and rename; nullopt when it did not run.
struct PythonCsv {
    double whole_s, writing_s, sync_s;
};
std::optional<PythonCsv> python_csv_seconds(int points, const QString& path, int cpu)
{
    const char* script = R"PY(
import bisect, csv, math, os, sys, tempfile, time
path, n, cpu = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.sched_setaffinity(0, {cpu})
times = [-0.005 + i * 1e-8 for i in range(n)]
v1 = [math.sin(2 * math.pi * 1000 * t) for t in times]
v2 = [3.3 if math.fmod(t * 500 + 10, 1.0) < 0.5 else 0.0 for t in times]
PREFIXES = [(1e-12, "p"), (1e-9, "n"), (1e-6, "\u03bc"), (1e-3, "m"), (1.0, ""), (1e3, "k"), (1e6, "M"), (1e9, "G")]
BOUNDS = [factor * 1000 for factor, _ in PREFIXES]
def auto_scale(series, base):
    counts = [0] * (len(BOUNDS) + 1)
    for values in series:
        for v in values:
            if v != 0:
                counts[bisect.bisect_right(BOUNDS, abs(v))] += 1
    mid, seen = sum(counts) // 2, 0
    for band, (factor, prefix) in enumerate(PREFIXES):
        seen += counts[band]
        if mid < seen:
            return factor, prefix + base
    return 1.0, base
t0 = time.perf_counter()
ts, tu = auto_scale([times, times], "s")
vs, vu = auto_scale([v1, v2], "V")
t1 = time.perf_counter()
fd, temporary = tempfile.mkstemp(prefix=os.path.basename(path) + ".", dir=os.path.dirname(path))
with open(fd, "w", encoding="utf-8-sig", newline="") as f:
    w = csv.writer(f, lineterminator="\r\n")
    w.writerow(["时间(%s)" % tu, " CH1(%s)" % vu, " CH2(%s)" % vu])
    for i in range(n):
        w.writerow(["{:.6f}".format(times[i] / ts), "{:.6f}".format(v1[i] / vs), "{:.6f}".format(v2[i] / vs)])
    t2 = time.perf_counter()
    f.flush()
    os.fdatasync(f.fileno())
os.replace(temporary, path)
t3 = time.perf_counter()
print(t3 - t0, t2 - t1, t3 - t2)
)PY";
    QProcess py;
    py.start(PYTHON, {"-c", QString::fromUtf8(script), path, QString::number(points), QString::number(cpu)});
    if (!py.waitForFinished(600000) || py.exitStatus() != QProcess::NormalExit || py.exitCode() != 0)
        return std::nullopt;
    const QStringList out = QString::fromLatin1(py.readAllStandardOutput()).simplified().split(' ');
    if (out.size() != 3)
        return std::nullopt;
    return PythonCsv{out[0].toDouble(), out[1].toDouble(), out[2].toDouble()};
}

// "goal <= 1.5x: ratio median 1.23  spread 1.10..1.40 over 5 rounds  met"
bool print_goal(const char* indent, const std::string& what, const std::vector<double>& per_round, double goal,
                bool at_most, const char* format, const char* unit)
{
    const double m = median(per_round);
    const bool met = !per_round.empty() && (at_most ? m <= goal : m >= goal);
    char g[32];
    std::snprintf(g, sizeof g, format, goal);
    std::printf("%s%s  goal %s %s%s: %s%s over %zu rounds  %s\n", indent, what.c_str(), at_most ? "<=" : ">=", g, unit,
                spread_text(per_round, format).c_str(), unit, per_round.size(), met ? "met" : "MISSED");
    return met;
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

int one_cpu()
{
    return bench_cpu::allowed_cpus().front();
}

using bench_cpu::PinnedToCpu;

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

int all_threads()
{
    return int(std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
}

// The floor of saving `bytes` as `target`: written from one buffer into a temporary file beside it in the
// export's own block size, fdatasync'ed and renamed over it, as the program's atomic save ends.
// Milliseconds, negative on a failure.
double floor_save_ms(const QByteArray& bytes, const QString& target)
{
    const qint64 block = WaveformCsvOptions{}.block_bytes;
    const QByteArray temporary = QFile::encodeName(target + ".floor");
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1.0;
    bool ok = true;
    for (qint64 done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(std::min(block, bytes.size() - done)));
        ok = n > 0 || (n < 0 && errno == EINTR);
        done += std::max<ssize_t>(n, 0);
    }
    ok = ::fdatasync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.constData(), QFile::encodeName(target).constData()) == 0;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return ok ? ms : -1.0;
}

// What a fresh process of this program times for one save (see csv_save_child), in the order of a round.
enum class CsvSave { WRITER_ONE, WRITER_ALL, FLOOR, PYTHON };
const char* const CHILD_FLAG = "--csv-save";

// Run as a child (CHILD_FLAG mode path points cpu): one timed save in a fresh process, so the writer and
// the floor alike start from a cold heap, with nothing of an earlier save in this process. Mode "one": the
// writer on one thread on `cpu`; "all": on every thread; "floor": the same bytes (laid out untimed) saved
// from one buffer. Prints "ms peak-MiB".
int csv_save_child(char** argv)
{
    const QString mode = QString::fromLatin1(argv[2]);
    const QString path = QString::fromLocal8Bit(argv[3]);
    const int points = std::atoi(argv[4]);
    const int cpu = std::atoi(argv[5]);
    const auto records = two_channels(points);
    if (mode == "floor") {
        const QByteArray bytes = waveform_csv({1, 2}, records).bytes;
        const double ms = floor_save_ms(bytes, path);
        std::printf("%.3f 0\n", ms);
        return ms < 0 ? 1 : 0;
    }
    const CsvRun run = timed_csv_file(path, records, mode == "one" ? 1 : all_threads(), mode == "one" ? cpu : -1);
    std::printf("%.3f %.3f\n", run.ms, run.peak_mib);
    return 0;
}

// One save timed in a fresh process of this program; nullopt when it failed.
std::optional<CsvRun> child_save(CsvSave what, const QString& path, int points, int cpu)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {CHILD_FLAG, what == CsvSave::WRITER_ONE ? "one" : what == CsvSave::WRITER_ALL ? "all" : "floor", path,
                 QString::number(points), QString::number(cpu)});
    if (!child.waitForFinished(300000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return std::nullopt;
    const QStringList out = QString::fromLatin1(child.readAllStandardOutput()).simplified().split(' ');
    bool ms_ok = false, peak_ok = false;
    CsvRun run{out.value(0).toDouble(&ms_ok), out.value(1).toDouble(&peak_ok)};
    if (out.size() != 2 || !ms_ok || !peak_ok)
        return std::nullopt;
    return run;
}

QByteArray file_bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// "N of M rounds" at most `goal`.
int rounds_within(const std::vector<double>& v, double goal)
{
    return int(std::count_if(v.begin(), v.end(), [goal](double x) { return x <= goal; }));
}

// The two channels as a CSV file from the widget-free writer on one core and on all, beside the system
// interpreter's csv.writer saving it the same way on the same core and beside the floor (the same bytes
// saved from one buffer in the writer's block size), round by round, in `folder`; prints every figure.
// Each save runs in a fresh process, and the order of the four turns by one every round, so no save always
// follows the same one (a sync right after another's finds less to wait for). On a disk, where the sync
// alone costs more than any formatting saves, the goal is the floor: the export as the panel runs it
// (every thread) within 1.2x of it, judged on the median of the rounds' ratios beside their spread, and the
// peak memory. On tmpfs the goal is the formatting against Python's: at least 25x on one thread.
bool csv_export_in(const QString& folder, const char* where, bool on_disk, int points, int rounds)
{
    QTemporaryDir dir(folder + "/bench_scope_waveform-XXXXXX");
    if (!dir.isValid()) {
        std::printf("CSV file in %s: no temporary folder in %s\n", where, qPrintable(folder));
        return false;
    }
    const QString ours = dir.filePath("ours.csv"), every_path = dir.filePath("every.csv"),
                  theirs = dir.filePath("python.csv"), floor = dir.filePath("floor.csv");
    const int cpu = one_cpu();
    const int all = all_threads();
    std::vector<double> one_ms, all_ms, py_ms, py_write_ms, py_sync_ms, floor_ms, one_ratio, all_ratio, one_floor,
        all_floor, one_peak;
    bool same_bytes = true;
    QByteArray bytes;
    const CsvSave order[] = {CsvSave::WRITER_ONE, CsvSave::WRITER_ALL, CsvSave::FLOOR, CsvSave::PYTHON};
    for (int r = 0; r < rounds; ++r) {
        std::optional<CsvRun> one, every, floor_run;
        std::optional<PythonCsv> py_run;
        for (int i = 0; i < 4; ++i) {
            switch (order[(i + r) % 4]) {
            case CsvSave::WRITER_ONE: one = child_save(CsvSave::WRITER_ONE, ours, points, cpu); break;
            case CsvSave::WRITER_ALL: every = child_save(CsvSave::WRITER_ALL, every_path, points, cpu); break;
            case CsvSave::FLOOR: floor_run = child_save(CsvSave::FLOOR, floor, points, cpu); break;
            case CsvSave::PYTHON: py_run = python_csv_seconds(points, theirs, cpu); break;
            }
        }
        if (!py_run) {
            std::printf("CSV export: %s did not run\n", PYTHON);
            return true;
        }
        if (!one || !every || !floor_run) {
            std::printf("CSV file in %s: a save in a fresh process failed\n", where);
            return false;
        }
        if (r == 0) {
            bytes = file_bytes(ours);
            same_bytes = !bytes.isEmpty() && bytes == file_bytes(theirs) && bytes == file_bytes(every_path) &&
                         bytes == file_bytes(floor);
        }
        const double py = py_run->whole_s * 1000.0;
        py_write_ms.push_back(py_run->writing_s * 1000.0);
        py_sync_ms.push_back(py_run->sync_s * 1000.0);
        one_ms.push_back(one->ms);
        all_ms.push_back(every->ms);
        py_ms.push_back(py);
        floor_ms.push_back(floor_run->ms);
        one_ratio.push_back(py / one->ms);
        all_ratio.push_back(py / every->ms);
        one_floor.push_back(one->ms / floor_run->ms);
        all_floor.push_back(every->ms / floor_run->ms);
        one_peak.push_back(one->peak_mib);
    }
    const double file_mb = double(bytes.size()) / 1e6;
    std::printf("CSV file in %s, two channels of %d points (%.1f MB), %d rounds, each save in a fresh process, the "
                "order turning every round; %s saves the same file the same way (temporary file, fdatasync, "
                "rename): bytes %s\n",
                where, points, file_mb, rounds, PYTHON, same_bytes ? "identical" : "DIFFERENT");
    std::printf("  python, one core: whole %s ms; csv.writer alone %s ms; flush + sync + rename %s ms\n",
                spread_text(py_ms, "%.0f").c_str(), spread_text(py_write_ms, "%.0f").c_str(),
                spread_text(py_sync_ms, "%.0f").c_str());
    std::printf("  floor: the same bytes from one buffer in %lld KiB blocks, fdatasync, rename %s ms\n",
                static_cast<long long>(WaveformCsvOptions{}.block_bytes / 1024), spread_text(floor_ms, "%.1f").c_str());
    std::printf("  writer, one thread on that core %s ms\n", spread_text(one_ms, "%.1f").c_str());
    std::printf("  writer, %d threads               %s ms\n", all, spread_text(all_ms, "%.1f").c_str());
    bool met = same_bytes;
    const std::string threads = std::to_string(all) + " threads";
    if (on_disk) {
        met = print_goal("  ", "writer / floor, " + threads + " (as the panel saves)", all_floor, 1.2, true, "%.2f", "x") &&
              met;
        std::printf("    %d of %zu rounds within 1.2x\n", rounds_within(all_floor, 1.2), all_floor.size());
        std::printf("  writer / floor, one thread  ratio %s  (not judged here)\n", spread_text(one_floor, "%.2f").c_str());
        std::printf("  python / writer, one thread  ratio %s  (not judged on a disk: the sync dominates)\n",
                    spread_text(one_ratio, "%.1f").c_str());
    } else {
        met = print_goal("  ", "python / writer, one thread, the same work", one_ratio, 25.0, false, "%.1f", "x") && met;
        std::printf("  writer / floor, %s  ratio %s; one thread %s  (not judged here)\n", threads.c_str(),
                    spread_text(all_floor, "%.2f").c_str(), spread_text(one_floor, "%.2f").c_str());
    }
    std::printf("  python / writer, %s   ratio %s  (threads on top of the one-core figure)\n", threads.c_str(),
                spread_text(all_ratio, "%.1f").c_str());
    if (on_disk) {
        // The helpers' buffers live too briefly here for the resident size to show them reliably:
        // bench_waveform_csv_long measures the export on all threads over seconds.
        std::vector<double> peak{*std::max_element(one_peak.begin(), one_peak.end())};
        met = print_goal("  ", "peak memory of the export beyond the records, one thread (highest round)", peak, 64.0,
                         true, "%.1f", " MiB") &&
              met;
    }
    return met;
}

// In the folder for temporary files (a disk here, where the sync waits for it) against the floor, and
// on tmpfs (where the sync costs next to nothing) against Python.
bool csv_export(int points, int rounds)
{
    const QByteArray temp = QDir::tempPath().toLocal8Bit();
    const bool disk = csv_export_in(QDir::tempPath(), temp.constData(), true, points, rounds);
    const bool tmpfs = csv_export_in("/dev/shm", "/dev/shm (tmpfs)", false, points, rounds);
    return disk && tmpfs;
}

// The driver's conversation with the simulator while `act` runs on a fresh, connected scope: every query it
// asked, in order, with the reply the simulator gives it at that point (the commands are sent again too, so
// each reply is the one of its moment). The connection's own queries come first.
MinimalServer::Replies record_conversation(SimServer& server, SimOscilloscope& sim,
                                           const std::function<void(const std::shared_ptr<Oscilloscope>&)>& act)
{
    sim.traffic().clear();
    auto rm = std::make_shared<SoftwareResourceManager>(QStringList{server.resource_string()});
    auto scope = std::make_shared<Oscilloscope>(rm, server.resource_string());
    MinimalServer::Replies replies;
    if (!scope->connect())
        return replies;
    act(scope);
    const QStringList lines = sim.traffic().messages();
    auto inst = scope->instrument();
    for (const QString& line : lines) {
        inst->write(line);
        if (line.contains('?'))
            replies.push_back({line.toLatin1(), inst->read_raw()});
    }
    scope->disconnect();
    return replies;
}

// A scope of `points` connected to a replaying server.
struct ReplayScope {
    std::unique_ptr<MinimalServer> server;
    std::shared_ptr<SoftwareResourceManager> rm;
    std::shared_ptr<Oscilloscope> scope;

    ReplayScope(const MinimalServer::Replies& replies, int points)
        : server(std::make_unique<MinimalServer>(replies, true)),
          rm(std::make_shared<SoftwareResourceManager>(QStringList{server->resource()})),
          scope(std::make_shared<Oscilloscope>(rm, server->resource()))
    {
        if (!scope->connect() || !scope->set_record_length(points))
            scope.reset();
    }
    ~ReplayScope()
    {
        if (scope)
            scope->disconnect();
    }
};

// The floor of a transfer: the data reply read by the bare HiSLIP client, then one plain from_chars loop
// over it into a vector, on this thread. False when the reply is no plain list.
bool floor_transfer(bare_wire::BareHislip& bare, const QByteArray& query, size_t points, std::vector<double>& out)
{
    const QByteArray reply = bare.query(query + "\n");
    const char* p = reply.constData();
    const char* end = p + reply.size();
    while (end > p && (end[-1] == '\n' || end[-1] == '\r' || end[-1] == ' '))
        --end;
    if (p < end && *p == '#')
        p = std::min(end, p + 2 + (p + 1 < end ? p[1] - '0' : 0));
    out.clear();
    out.reserve(points);
    while (p < end) {
        double v = 0.0;
        p += *p == '+';   // from_chars takes no "+"
        const auto r = std::from_chars(p, end, v);
        if (r.ec != std::errc())
            return false;
        out.push_back(v);
        p = r.ptr < end && *r.ptr == ',' ? r.ptr + 1 : r.ptr;
    }
    return true;
}

double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// One dialect's transfer of a `points` record, round by round: from the simulator (against Python's parse of
// the same reply) and from the replaying server (against the floor).
bool transfer_lines(const char* maker, int points, int rounds)
{
    auto sim = make_oscilloscope(maker);
    SimServer server(sim, SimTransportKind::HISLIP);
    auto rm = std::make_shared<SoftwareResourceManager>(QStringList{server.resource_string()});
    Oscilloscope scope(rm, server.resource_string());
    if (!scope.connect() || !scope.set_record_length(points)) {
        std::printf("%-10s could not connect\n", maker);
        return false;
    }
    const bool tek = QString(maker) == "TEKTRONIX";
    const QByteArray data_query = tek ? "CURVe?" : ":WAVeform:DATA?";
    const auto replies = record_conversation(server, *sim, [points](const std::shared_ptr<Oscilloscope>& s) {
        s->set_record_length(points);
        s->get_waveform_data(1);
    });
    QByteArray reply;
    for (const auto& [query, answer] : replies)
        if (query == data_query)
            reply = answer;
    ReplayScope replay(replies, points);
    if (reply.isEmpty() || !replay.scope) {
        std::printf("%-10s the conversation could not be recorded or replayed\n", maker);
        return false;
    }
    bare_wire::BareHislip bare(replay.server->port());
    std::vector<double> sim_ms, py_ms, py_ratio, replay_ms, floor_ms, floor_ratio;
    size_t count = 0;
    bool same_values = true, plain_list = true;
    std::vector<double> floor_values;
    plain_list = floor_transfer(bare, data_query, size_t(points), floor_values);   // the values to compare with
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        const auto rec = scope.get_waveform_data(1);
        sim_ms.push_back(ms_since(t0));
        if (!rec) {
            std::printf("%-10s transfer failed\n", maker);
            return false;
        }
        count = rec->values.size();
        const double py = python_parse_seconds(reply);
        if (py >= 0) {
            py_ms.push_back(py * 1000.0);
            py_ratio.push_back(py * 1000.0 / sim_ms.back());
        }
        std::vector<double> a, b;
        for (int k = 0; k < 6; ++k) {
            t0 = std::chrono::steady_clock::now();
            if ((k % 2 == 0) == (r % 2 == 0)) {
                const auto got = replay.scope->get_waveform_data(1);
                a.push_back(ms_since(t0));
                // Keysight and RIGOL lists are volts as sent: the values are the floor's bit for bit.
                same_values = same_values && got && (tek || (got->values.size() == floor_values.size() &&
                                                              std::memcmp(got->values.data(), floor_values.data(),
                                                                          floor_values.size() * sizeof(double)) == 0));
            } else {
                plain_list = floor_transfer(bare, data_query, size_t(points), floor_values) && plain_list;
                b.push_back(ms_since(t0));
            }
        }
        replay_ms.push_back(median(a));
        floor_ms.push_back(median(b));
        floor_ratio.push_back(median(a) / median(b));
    }
    std::printf("%-10s %zu points, %.1f MB data reply, %d rounds\n", maker, count, double(reply.size()) / 1e6, rounds);
    std::printf("  from the simulator: transfer %s ms (%.0f MB/s)\n", spread_text(sim_ms, "%.1f").c_str(),
                double(reply.size()) / 1e6 / (median(sim_ms) / 1000.0));
    bool met = true;
    if (py_ms.empty()) {
        std::printf("  python3 reference: %s did not run\n", PYTHON);
    } else {
        std::printf("  python3 parse alone %s ms\n", spread_text(py_ms, "%.0f").c_str());
        met = print_goal("  ", "python parse / whole transfer from the simulator", py_ratio, 5.0, false, "%.1f", "x") &&
              met;
        std::vector<double> py_replay;
        for (size_t i = 0; i < py_ms.size() && i < replay_ms.size(); ++i)
            py_replay.push_back(py_ms[i] / replay_ms[i]);
        std::printf("    (the same against the replaying server, without the simulator's own time: %s)\n",
                    spread_text(py_replay, "%.1f").c_str());
    }
    std::printf("  from the replaying server (%d unknown queries): transfer %s ms; floor (bare read + one-thread "
                "from_chars loop) %s ms%s\n",
                replay.server->unknown_queries(), spread_text(replay_ms, "%.1f").c_str(),
                spread_text(floor_ms, "%.1f").c_str(),
                !plain_list ? "; the reply is NO plain list" : tek ? "" : same_values ? "; values identical" : "; values DIFFERENT");
    met = print_goal("  ", "transfer + parse / floor", floor_ratio, 1.5, true, "%.2f", "x") && met && plain_list &&
          same_values;
    scope.disconnect();
    return met;
}

// The panel's whole export of channels 1 and 2 (both `points` long) over HiSLIP, from the simulated scope (the
// first export after a change of the record and the export repeated, judged on the repeated) and from a server
// replaying the simulator's replies to one export: the dialogs answered at once, the file into
// a temporary folder. The time the window is blocked, per dialect.
bool panel_export(int points, int runs)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("panel.csv");
    set_dialog_run_handler([](QDialog*) { return int(QDialog::Accepted); });   // defaults: CH1, CH2, the screen
    set_save_file_dialog([&](QWidget*, const QString&, const QString&, const QString&) { return path; });
    bool all_met = true;
    std::printf("panel waveform export, channels 1 and 2 of %d points, HiSLIP on 127.0.0.1, %d runs:\n", points,
                runs);
    // Each run: with `change`, the record changes (the simulator formats its replies anew) and that first
    // export is timed into `first`; then the export again, into `ms`.
    const auto exports = [&](const std::shared_ptr<Oscilloscope>& scope, std::vector<double>& ms,
                             std::vector<double>* first, const std::function<void()>& change) {
        OscilloscopePanel panel(scope);
        int saved = 0;
        QObject::connect(&panel, &OscilloscopePanel::waveform_saved, [&](const QString&) { ++saved; });
        const auto timed = [&panel](std::vector<double>& into) {
            QElapsedTimer timer;
            timer.start();
            panel.on_waveform();
            into.push_back(double(timer.nsecsElapsed()) / 1e6);
        };
        for (int i = 0; i < runs; ++i) {
            if (first) {
                change();
                timed(*first);
            }
            timed(ms);
        }
        return saved;
    };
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
        std::vector<double> ms, first_ms;
        // A new acquisition of the same signal: the replies are the same bytes, formatted again.
        const int saved = exports(scope, ms, &first_ms, [&sim] { sim->set_samples(1, std::nullopt); });
        std::printf("  %-10s from the simulator: %d of %d saved (%.1f MB); the first export after a change of the "
                    "record (the simulator formats anew) %s ms\n",
                    maker, saved, 2 * runs, double(QFile(path).size()) / 1e6, spread_text(first_ms, "%.0f").c_str());
        all_met = print_goal("             ", "export repeated", ms, 250.0, true, "%.0f", " ms") && saved == 2 * runs &&
                  all_met;
        scope->disconnect();

        const auto replies = record_conversation(server, *sim, [points](const std::shared_ptr<Oscilloscope>& s) {
            s->set_record_length(points);
            OscilloscopePanel panel(s);
            panel.on_waveform();
        });
        ReplayScope replay(replies, points);
        if (!replay.scope) {
            std::printf("             the export's conversation could not be replayed\n");
            continue;
        }
        std::vector<double> replay_ms;
        const int replay_saved = exports(replay.scope, replay_ms, nullptr, {});
        std::printf("             from the replaying server (%d unknown queries): %d of %d saved, %s ms\n",
                    replay.server->unknown_queries(), replay_saved, runs, spread_text(replay_ms, "%.0f").c_str());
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
    std::printf("replot, two channels of %d points (adaptive sampling, %dx%d offscreen), %d replots\n", points,
                plot.width(), plot.height(), runs);
    return print_goal("  ", "replot", ms, 16.0, true, "%.1f", " ms");
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc == 6 && std::strcmp(argv[1], CHILD_FLAG) == 0)
        return csv_save_child(argv);
    const int points = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    bool all_met = true;
    const QStringList parts = QString::fromLatin1(argc > 3 ? argv[3] : "transfer,csv,panel,replot").split(',');
    if (parts.contains("transfer")) {
        std::printf("waveform transfer, %d points per record, HiSLIP on 127.0.0.1\n", points);
        for (const char* maker : {"TEKTRONIX", "KEYSIGHT", "RIGOL"})
            all_met = transfer_lines(maker, points, runs) && all_met;
    }
    const auto records = two_channels(points);
    if (parts.contains("csv"))
        all_met = csv_export(points, 3 * std::max(runs, 3)) && all_met;
    if (parts.contains("panel"))
        all_met = panel_export(points, runs) && all_met;
    if (parts.contains("replot"))
        all_met = plot_replot(points, records, std::max(runs, 20)) && all_met;
    return all_met ? 0 : 2;
}
