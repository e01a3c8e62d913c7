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

// The smallest and largest sample of a pool, as one fold over it in order finds them: the first sample counts
// even when it is NaN (both then stay NaN), a NaN after it is passed by, and of equal samples (0.0 and -0.0)
// the first one stays. Taken piece by piece, so that pieces can be looked at side by side.
struct Extremes {
    bool any = false;         // a sample seen
    bool first_nan = false;   // the first one was NaN
    bool numbers = false;     // a sample other than NaN seen; lo and hi are of those
    double lo = 0.0, hi = 0.0;

    // The next piece of the pool.
    void add(const double* v, size_t n);
    // What the pieces after the ones taken so far hold.
    void fold(const Extremes& later);
    double min() const { return first_nan ? std::numeric_limits<double>::quiet_NaN() : lo; }
    double max() const { return first_nan ? std::numeric_limits<double>::quiet_NaN() : hi; }
};

void Extremes::add(const double* v, size_t n)
{
    if (n == 0)
        return;
    constexpr double INF = std::numeric_limits<double>::infinity();
    // Four folds taken in turn, so that each sample does not wait on the one before.
    double low[4] = {INF, INF, INF, INF}, high[4] = {-INF, -INF, -INF, -INF};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (size_t lane = 0; lane < 4; ++lane) {
            low[lane] = v[i + lane] < low[lane] ? v[i + lane] : low[lane];
            high[lane] = v[i + lane] > high[lane] ? v[i + lane] : high[lane];
        }
    }
    for (; i < n; ++i) {
        low[0] = v[i] < low[0] ? v[i] : low[0];
        high[0] = v[i] > high[0] ? v[i] : high[0];
    }
    Extremes piece;
    piece.any = true;
    piece.first_nan = std::isnan(v[0]);
    piece.lo = std::min({low[0], low[1], low[2], low[3]});
    piece.hi = std::max({high[0], high[1], high[2], high[3]});
    piece.numbers = piece.lo <= piece.hi;
    // Equal values of different signs are zeros alone: the lanes do not know which came first.
    if (piece.numbers && (piece.lo == 0.0 || piece.hi == 0.0)) {
        const double first_zero = *std::find(v, v + n, 0.0);
        piece.lo = piece.lo == 0.0 ? first_zero : piece.lo;
        piece.hi = piece.hi == 0.0 ? first_zero : piece.hi;
    }
    fold(piece);
}

void Extremes::fold(const Extremes& later)
{
    if (!later.any)
        return;
    if (!any) {
        *this = later;
        return;
    }
    if (first_nan || !later.numbers)
        return;
    lo = later.lo < lo ? later.lo : lo;
    hi = later.hi > hi ? later.hi : hi;
}

// Which prefix row every magnitude of a series falls under, counted without sorting or copying the series:
// the prefix depends only on the interval between two row bounds that holds the median, so counts per
// interval find it exactly. Also the largest magnitude the writer needs. Taken piece by piece.
struct SeriesCounts {
    // below[b]: the non-zero magnitudes under the bound of prefix row b + 1 but not under the row before;
    // below[SI_ROWS]: those at or beyond the last bound, infinity too.
    size_t below[SI_ROWS + 1] = {};
    size_t nans = 0;
    double largest = 0.0;   // of the finite magnitudes

    void add(const double* v, size_t n);
    void fold(const SeriesCounts& other);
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

void SeriesCounts::add(const double* v, size_t n)
{
    static const BinadeTable table;
    constexpr std::uint64_t MAGNITUDE = ~(std::uint64_t(1) << 63);
    constexpr size_t NAN_SLOT = SI_ROWS + 1, ZERO_SLOT = SI_ROWS + 2, SLOTS = SI_ROWS + 3;
    // Four tallies and largest magnitudes taken in turn, so that runs of samples in one interval do not wait
    // on each other's counts, nor each sample on the largest one before it.
    size_t tally[4][SLOTS] = {};
    double top[4] = {largest, largest, largest, largest};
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
            top[lane] = m > top[lane] ? m : top[lane];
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
    largest = std::max({top[0], top[1], top[2], top[3]});
}

void SeriesCounts::fold(const SeriesCounts& other)
{
    for (size_t b = 0; b <= SI_ROWS; ++b)
        below[b] += other.below[b];
    nans += other.nans;
    largest = std::max(largest, other.largest);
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

// Runs work(i) for every i below n on up to `threads` threads, the caller one of them; a thread that cannot be
// started leaves its share to the others. work must not throw.
template <typename Work>
void side_by_side(int threads, size_t n, const Work& work)
{
    std::atomic<size_t> next{0};
    const auto run = [&] {
        for (size_t i; (i = next.fetch_add(1)) < n;)
            work(i);
    };
    std::vector<std::thread> helpers;
    try {
        const size_t more = std::min(size_t(std::max(threads, 1) - 1), n > 0 ? n - 1 : 0);
        helpers.reserve(more);
        for (size_t t = 0; t < more; ++t)
            helpers.emplace_back(run);
    } catch (...) {
    }
    run();
    for (std::thread& h : helpers)
        h.join();
}

// The time pool's and the value pool's counts and the time pool's extremes, in pieces counted side by side
// and put together in pool order.
struct PoolCounts {
    SeriesCounts times, values;
    Extremes time_extremes;

    void count(const Layout& layout, int threads)
    {
#ifdef TORVANE_FUZZ_BUILD
        constexpr size_t PIECE = 100;   // so that short fuzz inputs are counted in pieces too
#else
        constexpr size_t PIECE = size_t(1) << 18;
#endif
        struct Piece {
            const double* v;
            size_t n;
            bool time;
            SeriesCounts counts;
            Extremes extremes;
        };
        std::vector<Piece> pieces;
        const auto cut = [&](const double* v, size_t n, bool time) {
            for (size_t at = 0; at < n; at += PIECE)
                pieces.push_back({v + at, std::min(PIECE, n - at), time, {}, {}});
        };
        for (const Layout::Channel& c : layout.channels)
            cut(c.times, c.time_count, true);
        for (const Layout::Channel& c : layout.channels)
            cut(c.values, c.count, false);
        side_by_side(threads, pieces.size(), [&](size_t i) {
            Piece& p = pieces[i];
            p.counts.add(p.v, p.n);
            if (p.time)
                p.extremes.add(p.v, p.n);
        });
        for (const Piece& p : pieces) {
            (p.time ? times : values).fold(p.counts);
            if (p.time)
                time_extremes.fold(p.extremes);
        }
    }
};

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

// Blocks of rows laid out side by side by several threads and handed to the sink in order. A thread takes a
// free buffer and the next block, lays the block out and leaves it ready; whichever thread finds the next block
// in file order ready while nobody is handing blocks over hands over every block ready in order, then goes back
// to laying out. So nobody waits for their turn: a thread waits only when every buffer is ready or being
// handed over. Every thread catches everything; the first failure stops all of them and is the answer, given
// once they have ended.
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
        // Two buffers a thread: one being laid out while the other waits to be handed over.
        _buffer_limit = threads <= 1 ? 1 : 2 * size_t(threads);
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
    struct Buffer {
        std::unique_ptr<char[]> data;
        qint64 size = 0;
    };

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
        for (;;) {
            Buffer buffer;
            qint64 block = 0;
            {
                std::unique_lock<std::mutex> lock(_mutex);
                _buffer_returned.wait(lock, [&] {
                    return !_free.empty() || _buffers < _buffer_limit || _next_block >= _blocks || _failed.load();
                });
                if (_failed.load() || _next_block >= _blocks)
                    return;
                if (!_free.empty()) {
                    buffer = std::move(_free.back());
                    _free.pop_back();
                } else {
                    ++_buffers;   // made outside the lock; a failure to make it ends the writing anyway
                }
                block = _next_block++;
                if (_next_block == _blocks)
                    _buffer_returned.notify_all();   // those waiting for a buffer have nothing left to do
            }
            if (!buffer.data)
                buffer.data.reset(new char[size_t(_rows_per_block) * _layout.row_room]);
            const qint64 from = block * _rows_per_block;
            char* const start = buffer.data.get();
            buffer.size = _layout.put_rows(from, std::min(_rows, from + _rows_per_block), start) - start;
            _hand_over(block, std::move(buffer));
        }
    }

    // Leaves the block ready; hands over what is ready in order unless another thread is doing so.
    void _hand_over(qint64 block, Buffer buffer)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _ready.emplace(block, std::move(buffer));
        if (_handing_over)
            return;
        _handing_over = true;
        for (auto next = _ready.find(_next_written); next != _ready.end() && !_failed.load();
             next = _ready.find(_next_written)) {
            Buffer ready = std::move(next->second);
            _ready.erase(next);
            lock.unlock();
            try {
                _sink(ready.data.get(), ready.size);   // alone: _handing_over keeps the others out
            } catch (...) {
                lock.lock();
                _handing_over = false;
                throw;
            }
            lock.lock();
            ++_next_written;
            _free.push_back(std::move(ready));
            _buffer_returned.notify_one();
        }
        _handing_over = false;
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
        _buffer_returned.notify_all();
    }

    const Layout& _layout;
    const qint64 _rows;
    const qint64 _rows_per_block;
    const CsvBlockSink& _sink;
    const qint64 _blocks;
    std::atomic<bool> _failed{false};
    std::mutex _mutex;
    std::condition_variable _buffer_returned;
    // Under _mutex:
    size_t _buffer_limit = 1;
    size_t _buffers = 0;               // made so far
    qint64 _next_block = 0;            // the next to lay out
    std::vector<Buffer> _free;
    std::map<qint64, Buffer> _ready;   // laid out, waiting for the blocks before them
    qint64 _next_written = 0;
    bool _handing_over = false;
    std::optional<QString> _failure;   // until the threads are joined
};

}  // namespace

SiScale auto_scale_unit(const std::vector<double>& values, const QString& base_unit)
{
    SeriesCounts counts;
    counts.add(values.data(), values.size());
    return counts.scale(base_unit);
}

bool write_waveform_csv(const std::vector<int>& channels, const WaveformRecords& records, const CsvBlockSink& sink,
                        WaveformCsvInfo* info, QString* error, const WaveformCsvOptions& options)
{
    try {
        Layout layout;
        WaveformCsvInfo out;
        for (int ch : channels) {
            const auto it = records.find(ch);
            const WaveformRecord* r = it != records.end() && it->second ? &*it->second : nullptr;
            Layout::Channel c;
            if (r) {
                c = {r->values.data(), r->values.size(), r->times.data(), r->times.size()};
                out.rows = std::max(out.rows, qint64(r->values.size()));
            }
            layout.channels.push_back(c);
        }
        const int cores = int(std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
        const int wanted = options.threads > 0 ? options.threads : cores;
        PoolCounts pools;
        pools.count(layout, wanted);
        const SeriesCounts& times = pools.times;
        const SeriesCounts& values = pools.values;
        const SiScale ts = times.scale(QStringLiteral("s"));
        const SiScale vs = values.scale(QStringLiteral("V"));
        out.time_unit = ts.scaled_unit;
        out.voltage_unit = vs.scaled_unit;
        if (pools.time_extremes.any) {
            out.first_time = pools.time_extremes.min() / ts.scale_factor;
            out.last_time = pools.time_extremes.max() / ts.scale_factor;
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
        const int threads = int(std::min<qint64>(wanted, pipeline.blocks()));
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
