// The oscilloscope panel's widget-free pieces: SI-prefixed texts, the common prefix of a series, and the
// waveform CSV bytes.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <random>
#include <atomic>
#include <functional>
#include <thread>

#include "common/csv_writer.h"
#include "common/number_text.h"
#include "common/save_file.h"
#include "panels/waveform_csv.h"
#include "support/file_bytes.h"
#include "support/file_size_limit.h"
#include "support/waveform_csv_rows.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

TEST(ScopeSiFormat, ValueTexts)
{
    const std::vector<std::tuple<double, const char*, const char*>> rows = {
        {0.0, "V", "0.000 fV"},          {1e-12, "V", "1.000 pV"},       {1e-9, "V", "1.000 nV"},
        {1e-6, "V", "1000.000 nV"},      {0.000999, "V", "999.000 μV"},  {0.001, "V", "1.000 mV"},
        {-0.0025, "V", "-2.500 mV"},     {1.0, "V", "1.000 V"},          {50.0, "%", "50.000 %"},
        {999.9996, "V", "1000.000 V"},   {1000.0, "Hz", "1.000 kHz"},    {1e6, "Hz", "1.000 MHz"},
        {1e9, "Hz", "1.000 GHz"},        {1e12, "V", "1.000e+12 V"},     {NaN, "V", "nan V"},
        {INF, "V", "inf V"},             {-INF, "V", "-inf V"},          {50.0, "", "50.000 "},
        {-1e-19, "V", "-0.000 fV"},
    };
    for (const auto& [v, unit, text] : rows)
        EXPECT_EQ(format_si_value(v, QString::fromUtf8(unit)), QString::fromUtf8(text)) << v;
}

TEST(ScopeSiFormat, CommonPrefixOfASeries)
{
    struct Row { std::vector<double> values; const char* base; SiScale expected; };
    const std::vector<Row> rows = {
        {{}, "V", {1.0, "", "V"}},
        {{0.0, -0.0}, "s", {1.0, "", "s"}},
        {{0.001, 0.005}, "s", {0.001, "m", "ms"}},
        {{-0.002, 0.004}, "V", {0.001, "m", "mV"}},
        {{1, 2, 3, 1000}, "V", {1.0, "", "V"}},
        {{0.003, 0, -0.0, 200, 5}, "V", {1.0, "", "V"}},
        {{2e-10}, "s", {1e-12, "p", "ps"}},
        {{1e-15}, "s", {1e-12, "p", "ps"}},
        {{1e-6}, "s", {1e-9, "n", "ns"}},
        {{999.9}, "V", {1.0, "", "V"}},
        {{1000.0}, "V", {1000.0, "k", "kV"}},
        {{5e12}, "V", {1.0, "", "V"}},
        {{NaN}, "V", {1.0, "", "V"}},
        {{NaN, 0.002, 0.003}, "V", {0.001, "m", "mV"}},   // NaN sorts last: the median is 0.003
        {{NaN, NaN, 0.002}, "V", {1.0, "", "V"}},          // here it is the median
        {{0.5, 2.0}, "V", {1.0, "", "V"}},                 // two middles of two prefixes: the upper one, n / 2
        {{2.0, 0.0, 0.5}, "V", {1.0, "", "V"}},            // in any order
        {{0.004, 2e-7, 0.0, 3e-7, 0.005}, "s", {0.001, "m", "ms"}},

    };
    for (const auto& row : rows) {
        const SiScale got = auto_scale_unit(row.values, row.base);
        EXPECT_EQ(got.scale_factor, row.expected.scale_factor);
        EXPECT_EQ(got.prefix, row.expected.prefix);
        EXPECT_EQ(got.scaled_unit, row.expected.scaled_unit);
    }
}

WaveformRecord record(int ch, std::vector<double> times, std::vector<double> values)
{
    WaveformRecord r;
    r.channel = ch;
    r.times = std::move(times);
    r.values = std::move(values);
    return r;
}

QByteArray lines(const std::vector<const char*>& text)
{
    QByteArray out = csv_bom();
    for (const char* line : text)
        out += QByteArray(line) + "\r\n";
    return out;
}

TEST(ScopeWaveformCsv, GoldenFiles)
{
    // The example: ms and mV, channel 2 one sample shorter.
    std::map<int, std::optional<WaveformRecord>> recs;
    recs[1] = record(1, {0.0, 0.001, 0.002}, {0.0125, 0.01275, 0.013});
    recs[2] = record(2, {0.0, 0.001}, {-0.003125, -0.002875});
    WaveformCsv csv = waveform_csv({1, 2}, recs);
    EXPECT_EQ(csv.bytes, lines({"时间(ms), CH1(mV), CH2(mV)", "0.000000,12.500000,-3.125000",
                                "1.000000,12.750000,-2.875000", "2.000000,13.000000,"}));
    EXPECT_EQ(csv.rows, 3);
    EXPECT_EQ(csv.first_time, 0.0);
    EXPECT_EQ(csv.last_time, 2.0);

    // The first channel failed: its cells stay empty, the header still names it.
    recs.clear();
    recs[1] = std::nullopt;
    recs[3] = record(3, {1.0, 2.0}, {-1.5, 250.0});
    csv = waveform_csv({1, 3}, recs);
    EXPECT_EQ(csv.bytes, lines({"时间(s), CH1(V), CH3(V)", "1.000000,,-1.500000", "2.000000,,250.000000"}));

    // The last channel failed: every row ends with a comma.
    recs.clear();
    recs[1] = record(1, {1.0}, {2.0});
    csv = waveform_csv({1, 2}, recs);
    EXPECT_EQ(csv.bytes, lines({"时间(s), CH1(V), CH2(V)", "1.000000,2.000000,"}));

    // No times on the first channel: the time comes from the next one that has both; none: an empty cell.
    recs.clear();
    recs[1] = record(1, {}, {1.0, 2.0, 3.0});
    recs[2] = record(2, {10.0, 20.0}, {5.0, 6.0});
    csv = waveform_csv({1, 2}, recs);
    EXPECT_EQ(csv.bytes, lines({"时间(s), CH1(V), CH2(V)", "10.000000,1.000000,5.000000", "20.000000,2.000000,6.000000",
                                ",3.000000,"}));

    // Different time axes: the time comes from the first channel with a time and a sample in that row.
    recs.clear();
    recs[1] = record(1, {0.0, 0.001}, {1.0, 2.0});
    recs[2] = record(2, {0.5, 0.501, 0.502}, {3.0, 4.0, 5.0});
    csv = waveform_csv({1, 2}, recs);
    EXPECT_EQ(csv.bytes, lines({"时间(ms), CH1(V), CH2(V)", "0.000000,1.000000,3.000000", "1.000000,2.000000,4.000000",
                                "502.000000,,5.000000"}));
    EXPECT_EQ(csv.first_time, 0.0);
    EXPECT_EQ(csv.last_time, 502.0);

    // Nothing arrived: the header alone, in s and V.
    recs.clear();
    recs[1] = std::nullopt;
    recs[2] = record(2, {}, {});
    csv = waveform_csv({1, 2}, recs);
    EXPECT_EQ(csv.bytes, lines({"时间(s), CH1(V), CH2(V)"}));
    EXPECT_EQ(csv.rows, 0);

    // Large values in full, never in exponent form.
    recs.clear();
    recs[1] = record(1, {0.0}, {1e13 + 0.5});
    EXPECT_EQ(waveform_csv({1}, recs).bytes, lines({"时间(s), CH1(V)", "0.000000,10000000000000.500000"}));
}

TEST(ScopeWaveformCsv, TheTimeCellComesOnlyFromAChannelWhoseValueCellIsFilled)
{
    // Channel 1 has more times than values: from row 1 on its times are passed by.
    WaveformRecords recs;
    recs[1] = record(1, {0.0, 0.001, 0.002}, {1.0});
    recs[2] = record(2, {0.5, 0.501, 0.502}, {3.0, 4.0, 5.0});
    EXPECT_EQ(waveform_csv({1, 2}, recs).bytes,
              lines({"时间(ms), CH1(V), CH2(V)", "0.000000,1.000000,3.000000", "501.000000,,4.000000",
                     "502.000000,,5.000000"}));
    // No other channel has a time there: the cell stays empty rather than take the unfilled channel's.
    recs[2] = record(2, {}, {3.0, 4.0});
    EXPECT_EQ(waveform_csv({1, 2}, recs).bytes,
              lines({"时间(ms), CH1(V), CH2(V)", "0.000000,1.000000,3.000000", ",,4.000000"}));
}

TEST(ScopeWaveformCsv, ASampleWhoseScaledValueOverflowsKeepsEveryCellWhole)
{
    // Among millivolt samples one of 1e306 V (or 1.8e305 V, the smallest that overflows) scales to infinity, yet
    // every other cell is as wide as ever; so with huge times among milliseconds, and with every kind of
    // non-finite sample beside.
    struct Case {
        const char* name;
        std::vector<int> channels;
        WaveformRecords recs;
    };
    std::vector<Case> cases;
    cases.push_back({"three rows", {1}, {}});
    cases.back().recs[1] = record(1, {0.0, 0.001, 0.002}, {0.005, 1e306, -0.005});
    cases.push_back({"smallest overflow", {1, 2}, {}});
    cases.back().recs[1] = record(1, {0.0, 0.001, 0.002}, {0.005, 1.8e305, 0.005});
    cases.back().recs[2] = record(2, {0.0, 0.001}, {-0.004, -std::numeric_limits<double>::max()});
    cases.push_back({"time column", {1}, {}});
    cases.back().recs[1] = record(1, {0.001, -1e306, 0.002, 1e300}, {0.5, 1.0, 1.5, 2.0});
    cases.push_back({"non-finite beside", {1, 2, 3}, {}});
    cases.back().recs[1] = record(1, {0.0, 0.001, 0.002, 0.003}, {0.005, NaN, INF, -INF});
    cases.back().recs[2] = record(2, {0.0, 0.001, INF, NaN}, {1e306, -1e306, 0.001, 0.002});
    cases.back().recs[3] = std::nullopt;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const qint64 block : {qint64(64), qint64(1) << 20}) {
            WaveformCsvOptions options;
            options.block_bytes = block;
            options.threads = 2;
            EXPECT_EQ(waveform_csv(c.channels, c.recs, options).bytes, waveform_csv_row_by_row(c.channels, c.recs));
        }
    }
    EXPECT_EQ(waveform_csv({1}, cases.front().recs).bytes,
              lines({"时间(ms), CH1(mV)", "0.000000,5.000000", "1.000000,inf", "2.000000,-5.000000"}));

    // Long enough for full blocks, through the file form.
    std::vector<double> t(200001), v(200001, 0.005);
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = double(i) * 1e-6;
    v[100000] = 1e306;
    WaveformRecords recs;
    recs[1] = record(1, t, v);
    QTemporaryDir dir;
    const QString path = dir.filePath("wave.csv");
    QString error;
    WaveformCsvInfo info;
    ASSERT_TRUE(save_waveform_csv(path, {1}, recs, &info, &error)) << error.toStdString();
    EXPECT_EQ(info.rows, 200001);
    EXPECT_EQ(info.voltage_unit, "mV");
    EXPECT_TRUE(file_bytes(path) == waveform_csv_row_by_row({1}, recs));
}

TEST(ScopeWaveformCsv, FirstAndLastTimeAreThoseOfOneFoldOverTheTimePool)
{
    // The first time counts even as NaN, a later NaN is passed by, and of 0.0 and -0.0 the first one stays:
    // also where they lie apart in a long pool, and in another channel.
    std::vector<double> long_times(300000, 1.0);
    long_times[5] = -0.0;
    long_times[290000] = 0.0;
    std::vector<double> reversed = long_times;
    std::swap(reversed[5], reversed[290000]);
    std::vector<double> rising(300000);
    for (size_t i = 0; i < rising.size(); ++i)
        rising[i] = -double(rising.size() - i);
    rising[200000] = 0.0;
    rising[7] = -0.0;
    struct Case {
        const char* name;
        std::vector<std::vector<double>> times;   // one channel each
        double first, last;   // in the file's time unit, compared by their texts (signed zeros, NaN)
    };
    const std::vector<Case> cases = {
        {"first NaN", {{NaN, 1.0, 2.0}}, NaN, NaN},
        {"first NaN in the pool", {{}, {NaN, 1.0}, {3.0}}, NaN, NaN},
        {"later NaN", {{1.0, NaN, 0.5, 3.0}, {NaN, 7.0}}, 0.5, 7.0},
        {"zeros, minus first", {{1.0, -0.0, 0.0, 2.0}}, -0.0, 2.0},
        {"zeros, plus first", {{1.0, 0.0, -0.0, 2.0}}, 0.0, 2.0},
        {"zeros as the largest", {{-1.0, 0.0, -0.0}}, -1.0, 0.0},
        {"zeros in two channels", {{1.0, 2.0}, {-0.0, 0.0}}, -0.0, 2.0},
        {"zeros apart, minus first", {long_times}, -0.0, 1.0},
        {"zeros apart, plus first", {reversed}, 0.0, 1.0},
        {"zeros apart as the largest, in ks", {rising}, -300.0, -0.0},
        {"infinities", {{INF, -INF, 1.0}}, -INF, INF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaveformRecords recs;
        std::vector<int> channels;
        for (size_t k = 0; k < c.times.size(); ++k) {
            const int ch = int(k) + 1;
            channels.push_back(ch);
            recs[ch] = record(ch, c.times[k], std::vector<double>(c.times[k].size(), 1.0));
        }
        WaveformCsvOptions options;
        options.threads = 4;
        const WaveformCsv csv = waveform_csv(channels, recs, options);
        EXPECT_EQ(format_shortest(csv.first_time), format_shortest(c.first));
        EXPECT_EQ(format_shortest(csv.last_time), format_shortest(c.last));
    }
}

TEST(ScopeWaveformCsv, ALongRecordLaidOutInBlocksIsTheRowByRowFile)
{
    // Long enough to be laid out in blocks side by side; channel 2 ends inside a block and has no times.
    const int n1 = 300007, n2 = 123457;
    std::vector<double> t1(n1), v1(n1), v2(n2);
    for (int i = 0; i < n1; ++i) {
        t1[size_t(i)] = -0.005 + i * 1e-8;
        v1[size_t(i)] = std::sin(i * 0.001) * 0.002;
    }
    for (int i = 0; i < n2; ++i)
        v2[size_t(i)] = i % 7 == 0 ? -0.0 : i * 1e-7;
    std::map<int, std::optional<WaveformRecord>> recs;
    recs[1] = record(1, t1, v1);
    recs[2] = record(2, {}, v2);
    const WaveformCsv csv = waveform_csv({1, 2}, recs);
    ASSERT_EQ(csv.rows, n1);
    QByteArray expected = csv_bom() + QStringLiteral("时间(ms), CH1(mV), CH2(mV)\r\n").toUtf8();
    for (int i = 0; i < n1; ++i) {
        expected += format_fixed(t1[size_t(i)] / 0.001, 6).toLatin1() + ',' +
                    format_fixed(v1[size_t(i)] / 0.001, 6).toLatin1() + ',';
        if (i < n2)
            expected += format_fixed(v2[size_t(i)] / 0.001, 6).toLatin1();
        expected += "\r\n";
    }
    EXPECT_TRUE(csv.bytes == expected);
}

TEST(ScopeWaveformCsv, NumberFastPathMatchesTheFixedFormatter)
{
    std::mt19937_64 rng(20261227);
    std::uniform_real_distribution<double> mant(-1.0, 1.0);
    std::uniform_int_distribution<int> expo(-12, 12);
    std::vector<double> values = {0.0, -0.0, 0.0078125, -0.0078125, 2.5e-7, 0.5e-6, 1.0000005, 999999.9999995, NaN,
                                  INF, -INF, 1e15, -1e20, 5e-324};
    for (int k = 0; k < 4096; ++k)
        values.push_back(double(k) / 128.0 / 1024.0);   // binary ties at the sixth decimal
    std::uniform_int_distribution<long long> whole(0, 999999999999LL);
    for (int k = 0; k < 100000; ++k) {   // next to the halfway points, where the rounding is decided
        const double h = (double(whole(rng)) + 0.5) / 1e6;
        values.insert(values.end(), {h, std::nextafter(h, 0.0), std::nextafter(h, 2e9), -h});
    }
    while (values.size() < 1000000)
        values.push_back(mant(rng) * std::pow(10.0, expo(rng)));
    char buf[csv_number_room(6)];
    int mismatches = 0;
    for (double v : values) {
        const QByteArray cell(buf, int(csv_put_number(buf, v, 6) - buf));
        if (cell != format_fixed(v, 6).toLatin1() && ++mismatches < 5)
            ADD_FAILURE() << v << " -> " << cell.toStdString();
    }
    EXPECT_EQ(mismatches, 0);
}

// Two channels of n samples, a sine in mV and a time axis in µs.
WaveformRecords two_channels(int n)
{
    const size_t count = size_t(n);
    std::vector<double> t(count), v1(count), v2(count);
    for (int i = 0; i < n; ++i) {
        t[size_t(i)] = i * 1e-6;
        v1[size_t(i)] = std::sin(i * 0.01) * 0.003;
        v2[size_t(i)] = -0.001 * (i % 5);
    }
    WaveformRecords recs;
    recs[1] = record(1, t, v1);
    recs[2] = record(2, t, v2);
    return recs;
}

// The size of the file this process has open in dir (the atomic writer's temporary file, which may have no
// name there), or -1.
qint64 open_file_size(const QString& dir)
{
    for (const QString& fd : QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        const QString link = "/proc/self/fd/" + fd;
        if (QFile::symLinkTarget(link).startsWith(dir + "/")) {
            struct stat st {};
            return ::stat(QFile::encodeName(link).constData(), &st) == 0 ? qint64(st.st_size) : -1;
        }
    }
    return -1;
}

TEST(ScopeWaveformCsv, RowsReachTheFileBlockByBlock)
{
    const WaveformRecords recs = two_channels(20000);
    const QByteArray whole = waveform_csv({1, 2}, recs).bytes;
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        QTemporaryDir dir;
        const QString path = dir.filePath("wave.csv");
        WaveformCsvOptions options;
        options.block_bytes = 4096;
        options.threads = threads;

        // Each block is on disk before the next is handed over, whole rows only, none larger than asked.
        AtomicFileWriter file(path);
        ASSERT_TRUE(file.open());
        std::vector<qint64> sizes;
        qint64 handed = 0;
        const CsvBlockSink sink = [&](const char* data, qint64 size) {
            EXPECT_EQ(open_file_size(dir.path()), handed);
            if (!sizes.empty()) {   // the first is the header
                EXPECT_LE(size, 4096);
                EXPECT_TRUE(QByteArray(data, int(size)).endsWith("\r\n"));
            }
            sizes.push_back(size);
            handed += size;
            ASSERT_TRUE(file.write(data, size));
        };
        WaveformCsvInfo info;
        QString error;
        ASSERT_TRUE(write_waveform_csv({1, 2}, recs, sink, &info, &error, options)) << error.toStdString();
        ASSERT_TRUE(file.commit());
        EXPECT_EQ(file_bytes(path), whole);
        EXPECT_GT(sizes.size(), size_t(whole.size() / 4096));
        EXPECT_EQ(info.rows, 20000);
        EXPECT_EQ(info.time_unit, "ms");
        EXPECT_EQ(info.voltage_unit, "mV");

        // A full disk half way: the block that crosses the limit is the last one laid out and handed over, and
        // the old file stays as it was; to a new name no file is left at all.
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old");
        old.close();
        const qint64 limit = whole.size() / 2;
        for (const QString& target : {path, dir.filePath("new.csv")}) {
            AtomicFileWriter cut(target);
            ASSERT_TRUE(cut.open());
            qint64 before_failure = 0;
            int calls_after_failure = 0;
            bool failed = false;
            const CsvBlockSink limited = [&](const char* data, qint64 size) {
                if (failed)
                    ++calls_after_failure;
                if (!cut.write(data, size)) {
                    failed = true;
                    throw std::runtime_error(cut.error().toStdString());
                }
                before_failure += size;
            };
            {
                const FileSizeLimit fsize{rlim_t(limit)};
                EXPECT_FALSE(write_waveform_csv({1, 2}, recs, limited, nullptr, &error, options));
            }
            EXPECT_TRUE(error.startsWith(target + ": ")) << error.toStdString();
            EXPECT_LE(before_failure, limit);
            EXPECT_GT(before_failure, limit - 4096);
            EXPECT_EQ(calls_after_failure, 0);
        }
        EXPECT_EQ(file_bytes(path), "old");
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"wave.csv"});

        // The same through the file form.
        {
            const FileSizeLimit fsize{rlim_t(limit)};
            EXPECT_FALSE(save_waveform_csv(path, {1, 2}, recs, nullptr, &error, options));
        }
        EXPECT_TRUE(error.startsWith(path + ": ")) << error.toStdString();
        EXPECT_EQ(file_bytes(path), "old");
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"wave.csv"});
        ASSERT_TRUE(save_waveform_csv(path, {1, 2}, recs, &info, &error, options)) << error.toStdString();
        EXPECT_EQ(file_bytes(path), whole);
    }
}

TEST(ScopeWaveformCsv, AFailureInAHelperThreadIsTheWritersFailure)
{
    const WaveformRecords recs = two_channels(20000);
    WaveformCsvOptions options;
    options.block_bytes = 4096;
    options.threads = 4;
    const std::thread::id caller = std::this_thread::get_id();
    struct Case {
        const char* name;
        std::function<void()> fail;
        QString reason;
    };
    const std::vector<Case> cases = {
        {"exception", [] { throw std::runtime_error("磁盘已拔出"); }, QStringLiteral("磁盘已拔出")},
        {"allocation", [] { throw std::bad_alloc(); }, QStringLiteral("std::bad_alloc")},
        {"anything else", [] { throw 42; }, QStringLiteral("unknown exception")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int blocks = 0;
        std::atomic<bool> off_the_caller{false};
        const CsvBlockSink sink = [&](const char*, qint64) {
            if (blocks++ == 3) {   // the header and two blocks went through
                off_the_caller = std::this_thread::get_id() != caller;
                c.fail();
            }
        };
        QString error;
        WaveformCsvInfo info;
        info.rows = -1;
        EXPECT_FALSE(write_waveform_csv({1, 2}, recs, sink, &info, &error, options));
        EXPECT_TRUE(off_the_caller.load());
        EXPECT_EQ(error, c.reason);
        EXPECT_EQ(blocks, 4);   // nothing handed over after the failure
        EXPECT_EQ(info.rows, -1);
    }
}

}  // namespace
