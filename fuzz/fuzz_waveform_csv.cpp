// The waveform CSV writer over arbitrary samples: any doubles (huge ones among small ones, whose scaled value
// overflows; infinities, NaNs, subnormals), channels of any lengths, missing records, times shorter or longer
// than values, small blocks and several threads. Invariant: the bytes are those of the file built row by row
// from the cell rules, the first and last time those of one fold over the time pool, and the memory checker
// sees no access outside a block.

#include "fuzz_support.h"

#include "common/number_text.h"
#include "panels/waveform_csv.h"
#include "support/waveform_csv_rows.h"

#include <cstring>
#include <utility>
#include <limits>

namespace {

// Values the input names by a small index, so that the interesting mixtures come often; any other byte reads
// the next eight bytes as a double.
const double NAMED[] = {0.0,
                        -0.0,
                        0.005,
                        -0.0125,
                        1e-6,
                        2.5e-10,
                        3.3,
                        1000.0,
                        1e306,
                        -1.8e305,
                        1e13 + 0.5,
                        999.9996,
                        std::numeric_limits<double>::max(),
                        -std::numeric_limits<double>::max(),
                        std::numeric_limits<double>::denorm_min(),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN()};

double sample(FuzzBytes& in)
{
    const uint8_t pick = in.byte();
    if (pick < std::size(NAMED))
        return NAMED[pick];
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits |= std::uint64_t(in.byte()) << (8 * i);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Up to 255 entries, or a long run of one repeated pattern that fills several blocks.
std::vector<double> series(FuzzBytes& in)
{
    const uint8_t n = in.byte();
    std::vector<double> out;
    if (n == 255) {
        const size_t length = 1000 + in.u16() % 8000;
        std::vector<double> pattern;
        for (int i = 0; i < 4; ++i)
            pattern.push_back(sample(in));
        for (size_t i = 0; i < length; ++i)
            out.push_back(pattern[i % pattern.size()]);
        return out;
    }
    for (uint8_t i = 0; i < n && !in.empty(); ++i)
        out.push_back(sample(in));
    return out;
}

// The smallest and largest time as one fold in pool order finds them, divided by the file's time scale.
std::pair<double, double> folded_extremes(const std::vector<int>& channels, const WaveformRecords& records)
{
    std::vector<double> pool;
    for (int ch : channels) {
        if (const auto& r = records.at(ch))
            pool.insert(pool.end(), r->times.begin(), r->times.end());
    }
    if (pool.empty())
        return {0.0, 0.0};
    double lo = pool[0], hi = pool[0];
    for (double t : pool) {
        lo = t < lo ? t : lo;
        hi = t > hi ? t : hi;
    }
    const double scale = auto_scale_unit(pool, "s").scale_factor;
    return {lo / scale, hi / scale};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzBytes in(data, size);
    WaveformCsvOptions options;
    options.block_bytes = 1 + in.u16() % 8192;
    options.threads = 1 + in.byte() % 4;
    const int count = 1 + in.byte() % 4;
    std::vector<int> channels;
    WaveformRecords records;
    for (int ch = 1; ch <= count; ++ch) {
        channels.push_back(ch);
        if (in.byte() % 5 == 0) {
            records[ch] = std::nullopt;   // a failed transfer
            continue;
        }
        WaveformRecord r;
        r.channel = ch;
        r.times = series(in);
        r.values = series(in);
        records[ch] = std::move(r);
    }

    QByteArray bytes;
    const CsvBlockSink sink = [&bytes](const char* block, qint64 n) { bytes.append(block, int(n)); };
    QString error;
    WaveformCsvInfo info;
    FUZZ_CHECK(write_waveform_csv(channels, records, sink, &info, &error, options));
    FUZZ_CHECK(bytes == waveform_csv_row_by_row(channels, records));
    const auto [first, last] = folded_extremes(channels, records);
    FUZZ_CHECK(format_shortest(info.first_time) == format_shortest(first));
    FUZZ_CHECK(format_shortest(info.last_time) == format_shortest(last));
    return 0;
}
