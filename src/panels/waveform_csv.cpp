#include "panels/waveform_csv.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "common/csv_writer.h"
#include "common/number_text.h"
#include "common/save_file.h"

namespace {

struct Prefix {
    double factor;
    const char* prefix;
};

// Ascending; a row's bound is factor * 1000 computed in double (nano: 1.0000000000000002e-06).
const Prefix PREFIXES[] = {{1e-15, "f"}, {1e-12, "p"}, {1e-9, "n"}, {1e-6, "μ"}, {1e-3, "m"},
                           {1.0, ""},    {1e3, "k"},   {1e6, "M"},  {1e9, "G"}};

}  // namespace

QString format_si_value(double value, const QString& unit)
{
    const double a = std::fabs(value);
    for (const Prefix& p : PREFIXES) {
        if (a < p.factor * 1000.0)
            return format_fixed(value / p.factor, 3) + " " + QString::fromUtf8(p.prefix) + unit;
    }
    return format_exponent(value, 3) + " " + unit;
}

namespace {

constexpr size_t SI_ROWS = std::size(PREFIXES) - 1;   // the rows of a series' prefix: no femto row

// Which prefix row every magnitude of a series falls under, counted without sorting or copying the series:
// the prefix depends only on the interval between two row bounds that holds the median, so counts per
// interval find it exactly. Also the extremes the writer needs.
struct SeriesCounts {
    // below[b]: the non-zero magnitudes under the bound of prefix row b + 1 but not under the row before;
    // below[SI_ROWS]: those at or beyond the last bound, infinity too.
    size_t below[SI_ROWS + 1] = {};
    size_t nans = 0;
    double largest = 0.0;   // of the finite magnitudes
    // The smallest and largest sample, the first one counting even when it is NaN (a NaN after it is passed by).
    bool any = false;
    double min = 0.0, max = 0.0;

    void add(const std::vector<double>& values, bool extremes);
    SiScale scale(const QString& base_unit) const;
};

// Per binary exponent: how many bounds lie at or below the binade's start, and the one bound inside the
// binade (infinity when none); the bounds are 1000x apart, so a binade holds at most one.
struct BinadeTable {
    unsigned char base[2048];
    double inside[2048];
    BinadeTable()
    {
        for (int e = 0; e < 2047; ++e) {
            const double lo = e == 0 ? 0.0 : std::ldexp(1.0, e - 1023);
            const double hi = std::ldexp(1.0, e - 1022);
            base[e] = 0;
            inside[e] = std::numeric_limits<double>::infinity();
            for (size_t i = 1; i < std::size(PREFIXES); ++i) {
                const double bound = PREFIXES[i].factor * 1000.0;
                if (bound <= lo)
                    ++base[e];
                else if (bound < hi)
                    inside[e] = bound;
            }
        }
    }
};

void SeriesCounts::add(const std::vector<double>& values, bool extremes)
{
    static const BinadeTable table;
    constexpr std::uint64_t MAGNITUDE = ~(std::uint64_t(1) << 63);
    constexpr size_t NAN_SLOT = SI_ROWS + 1, ZERO_SLOT = SI_ROWS + 2, SLOTS = SI_ROWS + 3;
    // Four tallies taken in turn, so that runs of samples in one interval do not wait on each other's counts.
    size_t tally[4][SLOTS] = {};
    double top = largest;
    const double* v = values.data();
    const size_t n = values.size();
    const auto count = [&](size_t lane, double x) {
        std::uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        bits &= MAGNITUDE;
        const unsigned e = unsigned(bits >> 52);
        size_t slot;
        if (bits == 0) {
            slot = ZERO_SLOT;
        } else if (e == 2047) {
            slot = (bits << 12) ? NAN_SLOT : SI_ROWS;
        } else {
            double m;
            std::memcpy(&m, &bits, sizeof m);
            top = m > top ? m : top;
            slot = table.base[e] + (m >= table.inside[e]);
        }
        ++tally[lane][slot];
    };
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        count(0, v[i]);
        count(1, v[i + 1]);
        count(2, v[i + 2]);
        count(3, v[i + 3]);
    }
    for (; i < n; ++i)
        count(0, v[i]);
    for (size_t lane = 0; lane < 4; ++lane) {
        for (size_t b = 0; b <= SI_ROWS; ++b)
            below[b] += tally[lane][b];
        nans += tally[lane][NAN_SLOT];
    }
    largest = top;
    if (extremes && n > 0) {
        if (!any) {
            min = max = v[0];
            any = true;
        }
        double lo = min, hi = max;
        for (size_t k = 0; k < n; ++k) {   // a NaN never replaces either
            lo = v[k] < lo ? v[k] : lo;
            hi = v[k] > hi ? v[k] : hi;
        }
        min = lo;
        max = hi;
    }
}

// The median is the element at n / 2 of the sorted non-zero magnitudes, NaN sorting after every number.
SiScale SeriesCounts::scale(const QString& base_unit) const
{
    size_t numbers = 0;
    for (const size_t c : below)
        numbers += c;
    const size_t mid = (numbers + nans) / 2;
    size_t seen = 0;
    for (size_t b = 0; b < SI_ROWS && numbers + nans > 0; ++b) {
        seen += below[b];
        if (mid < seen) {
            const QString prefix = QString::fromUtf8(PREFIXES[b + 1].prefix);
            return {PREFIXES[b + 1].factor, prefix, prefix + base_unit};
        }
    }
    return {1.0, QString(), base_unit};   // nothing, beyond the table, or a NaN median
}

// What every block needs: the records in channel order and the scales.
struct Layout {
    struct Channel {
        const double* values = nullptr;
        size_t count = 0;
        const double* times = nullptr;
        size_t time_count = 0;
    };
    std::vector<Channel> channels;
    double time_scale = 1.0, value_scale = 1.0;
    size_t row_room = 0;   // the widest row can take no more

    // Rows [from, to) at out; answers the end.
    char* put_rows(qint64 from, qint64 to, char* out) const;
};

char* Layout::put_rows(qint64 from, qint64 to, char* out) const
{
    for (qint64 i = from; i < to; ++i) {
        const size_t k = size_t(i);
        // The time of the first channel with a sample and a time here.
        for (const Channel& c : channels) {
            if (k < c.count && k < c.time_count) {
                out = csv_put_number(out, c.times[k] / time_scale, 6);
                break;
            }
        }
        for (const Channel& c : channels) {
            *out++ = ',';
            if (k < c.count)
                out = csv_put_number(out, c.values[k] / value_scale, 6);
        }
        *out++ = '\r';
        *out++ = '\n';
    }
    return out;
}

// Width of the widest cell a series' samples can take once scaled: the text's width grows with the magnitude,
// so that of its largest finite magnitude with a sign, or of "-inf". When that quotient overflows, a smaller
// sample's may still be any finite number: the widest one there is.
size_t cell_room(double largest, double scale)
{
    const double widest = largest / scale;
    if (!std::isfinite(widest))
        return size_t(csv_number_room(6));
    char buf[csv_number_room(6)];
    return std::max<size_t>(4, size_t(csv_put_number(buf, -widest, 6) - buf));
}

QString exception_text(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return QString::fromUtf8(x.what());
    } catch (...) {
        return QStringLiteral("unknown exception");
    }
}

// Blocks of rows laid out side by side by several threads and handed to the sink in order: a thread takes the
// next block, lays it out in its own buffer, waits for its turn and hands it over. Every thread catches
// everything; the first failure stops all of them and is the answer, given once they have ended.
class BlockPipeline {
public:
    BlockPipeline(const Layout& layout, qint64 rows, qint64 rows_per_block, const CsvBlockSink& sink)
        : _layout(layout), _rows(rows), _rows_per_block(rows_per_block), _sink(sink),
          _blocks((rows + rows_per_block - 1) / rows_per_block)
    {
    }

    qint64 blocks() const { return _blocks; }

    // The failure's reason, or nothing when every block reached the sink. One thread: the caller does the work;
    // more: helpers do all of it while the caller waits for them.
    std::optional<QString> run(int threads)
    {
        if (threads <= 1) {
            _guarded_work();
            return _failure;
        }
        std::vector<std::thread> helpers;
        try {
            for (int t = 0; t < threads; ++t)
                helpers.emplace_back([this] { _guarded_work(); });
        } catch (...) {
            _fail(std::current_exception());   // no thread to spare: the ones started stop too
        }
        for (std::thread& h : helpers)
            h.join();
        return _failure;
    }

private:
    void _guarded_work() noexcept
    {
        try {
            _work();
        } catch (...) {
            _fail(std::current_exception());
        }
    }

    void _work()
    {
        std::unique_ptr<char[]> buffer;
        while (!_failed.load()) {
            const qint64 block = _next_block.fetch_add(1);
            if (block >= _blocks)
                return;
            if (!buffer)
                buffer.reset(new char[size_t(_rows_per_block) * _layout.row_room]);
            const qint64 from = block * _rows_per_block;
            const char* end = _layout.put_rows(from, std::min(_rows, from + _rows_per_block), buffer.get());
            {
                std::unique_lock<std::mutex> lock(_mutex);
                _turn_changed.wait(lock, [&] { return _next_written == block || _failed.load(); });
                if (_failed.load())
                    return;
            }
            _sink(buffer.get(), end - buffer.get());   // alone: the others wait for block + 1
            {
                std::lock_guard<std::mutex> lock(_mutex);
                _next_written = block + 1;
            }
            _turn_changed.notify_all();
        }
    }

    void _fail(std::exception_ptr e) noexcept
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (!_failure) {
                try {
                    _failure = exception_text(e);
                } catch (...) {
                    _failure.emplace();   // even the text could not be made
                }
            }
            _failed.store(true);
        }
        _turn_changed.notify_all();
    }

    const Layout& _layout;
    const qint64 _rows;
    const qint64 _rows_per_block;
    const CsvBlockSink& _sink;
    const qint64 _blocks;
    std::atomic<qint64> _next_block{0};
    std::atomic<bool> _failed{false};
    std::mutex _mutex;
    std::condition_variable _turn_changed;
    qint64 _next_written = 0;          // under _mutex
    std::optional<QString> _failure;   // under _mutex until the threads are joined
};

}  // namespace

SiScale auto_scale_unit(const std::vector<double>& values, const QString& base_unit)
{
    SeriesCounts counts;
    counts.add(values, false);
    return counts.scale(base_unit);
}

bool write_waveform_csv(const std::vector<int>& channels, const WaveformRecords& records, const CsvBlockSink& sink,
                        WaveformCsvInfo* info, QString* error, const WaveformCsvOptions& options)
{
    try {
        Layout layout;
        WaveformCsvInfo out;
        SeriesCounts times, values;
        for (int ch : channels) {
            const auto it = records.find(ch);
            const WaveformRecord* r = it != records.end() && it->second ? &*it->second : nullptr;
            Layout::Channel c;
            if (r) {
                c = {r->values.data(), r->values.size(), r->times.data(), r->times.size()};
                out.rows = std::max(out.rows, qint64(r->values.size()));
                times.add(r->times, true);
                values.add(r->values, false);
            }
            layout.channels.push_back(c);
        }
        const SiScale ts = times.scale(QStringLiteral("s"));
        const SiScale vs = values.scale(QStringLiteral("V"));
        out.time_unit = ts.scaled_unit;
        out.voltage_unit = vs.scaled_unit;
        if (times.any) {
            out.first_time = times.min / ts.scale_factor;
            out.last_time = times.max / ts.scale_factor;
        }
        layout.time_scale = ts.scale_factor;
        layout.value_scale = vs.scale_factor;
        layout.row_room =
            cell_room(times.largest, ts.scale_factor) + channels.size() * (1 + cell_room(values.largest, vs.scale_factor)) + 2;

        QString header = "时间(" + ts.scaled_unit + ")";
        for (int ch : channels)
            header += ", CH" + QString::number(ch) + "(" + vs.scaled_unit + ")";
        const QByteArray first = csv_bom() + header.toUtf8() + "\r\n";
        sink(first.constData(), first.size());

        const qint64 rows_per_block =
            std::clamp<qint64>(options.block_bytes / qint64(layout.row_room), 1, std::max<qint64>(out.rows, 1));
        BlockPipeline pipeline(layout, out.rows, rows_per_block, sink);
        const int cores = int(std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
        const int threads = int(std::min<qint64>(options.threads > 0 ? options.threads : cores, pipeline.blocks()));
        if (const auto failure = pipeline.run(std::max(threads, 1))) {
            if (error)
                *error = *failure;
            return false;
        }
        if (info)
            *info = out;
        return true;
    } catch (...) {
        if (error)
            *error = exception_text(std::current_exception());
        return false;
    }
}

bool save_waveform_csv(const QString& path, const std::vector<int>& channels, const WaveformRecords& records,
                       WaveformCsvInfo* info, QString* error, const WaveformCsvOptions& options)
{
    AtomicFileWriter file(path);
    QString reason;
    const CsvBlockSink sink = [&file](const char* data, qint64 size) {
        if (!file.write(data, size))
            throw std::runtime_error(file.error().toStdString());
    };
    if (file.open() && write_waveform_csv(channels, records, sink, info, &reason, options) && file.commit())
        return true;
    if (error)
        *error = !file.error().isEmpty() ? file.error() : path + ": " + reason;
    return false;
}

WaveformCsv waveform_csv(const std::vector<int>& channels, const WaveformRecords& records,
                         const WaveformCsvOptions& options)
{
    WaveformCsv out;
    QString error;
    const CsvBlockSink sink = [&out](const char* data, qint64 size) {
        if (size > std::numeric_limits<int>::max() - out.bytes.size())
            throw std::length_error("waveform CSV beyond 2^31 - 1 bytes");
        out.bytes.append(data, int(size));
    };
    if (!write_waveform_csv(channels, records, sink, &out, &error, options))
        throw std::runtime_error(error.toStdString());
    return out;
}
