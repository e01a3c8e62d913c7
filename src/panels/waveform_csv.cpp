#include "panels/waveform_csv.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "common/csv_writer.h"
#include "common/number_text.h"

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

// The common prefix of several series taken as one (no copy of them is made).
SiScale auto_scale_series(const std::vector<const std::vector<double>*>& series, const QString& base_unit)
{
    // NaN sorts after every number: the numbers go first, the NaNs after them.
    size_t count = 0;
    for (const auto* values : series)
        count += values->size();
    std::unique_ptr<double[]> mags(new double[count > 0 ? count : 1]);
    size_t numbers = 0, nans = 0;
    for (const auto* values : series) {
        for (double v : *values) {
            if (std::isnan(v))
                ++nans;
            else if (v != 0.0)
                mags[numbers++] = std::fabs(v);
        }
    }
    const size_t total = numbers + nans;
    if (total == 0)
        return {1.0, QString(), base_unit};
    const size_t mid = total / 2;
    double median = std::numeric_limits<double>::quiet_NaN();
    if (mid < numbers) {
        std::nth_element(mags.get(), mags.get() + mid, mags.get() + numbers);
        median = mags[mid];
    }
    for (size_t i = 1; i < std::size(PREFIXES); ++i) {   // no femto row here
        if (median < PREFIXES[i].factor * 1000.0) {
            const QString prefix = QString::fromUtf8(PREFIXES[i].prefix);
            return {PREFIXES[i].factor, prefix, prefix + base_unit};
        }
    }
    return {1.0, QString(), base_unit};
}

}  // namespace

SiScale auto_scale_unit(const std::vector<double>& values, const QString& base_unit)
{
    return auto_scale_series({&values}, base_unit);
}

WaveformCsv waveform_csv(const std::vector<int>& channels, const std::map<int, std::optional<WaveformRecord>>& records)
{
    std::vector<const WaveformRecord*> recs;
    for (int ch : channels) {
        const auto it = records.find(ch);
        recs.push_back(it != records.end() && it->second ? &*it->second : nullptr);
    }
    WaveformCsv out;
    std::vector<const std::vector<double>*> times, values;
    for (const WaveformRecord* r : recs) {
        if (!r)
            continue;
        if (!r->values.empty())
            out.rows = std::max<qint64>(out.rows, qint64(r->values.size()));
        times.push_back(&r->times);
        values.push_back(&r->values);
    }
    const SiScale ts = auto_scale_series(times, "s");
    const SiScale vs = auto_scale_series(values, "V");
    out.time_unit = ts.scaled_unit;
    out.voltage_unit = vs.scaled_unit;
    bool any_time = false;
    for (const auto* t : times) {
        for (double v : *t) {
            const double scaled = v / ts.scale_factor;
            if (!any_time || scaled < out.first_time)
                out.first_time = scaled;
            if (!any_time || scaled > out.last_time)
                out.last_time = scaled;
            any_time = true;
        }
    }

    QString header = "时间(" + ts.scaled_unit + ")";
    for (int ch : channels)
        header += ", CH" + QString::number(ch) + "(" + vs.scaled_unit + ")";
    out.bytes = csv_bom() + header.toUtf8() + "\r\n";

    const int cells = int(channels.size()) + 1;
    const double row_bytes = 12.0 * cells;
    // Rows [from, to) laid out into `bytes`.
    const auto write_rows = [&](qint64 from, qint64 to, QByteArray& bytes) {
        std::vector<double> row(size_t(cells), 0.0);
        std::unique_ptr<bool[]> present(new bool[size_t(cells)]);
        for (qint64 i = from; i < to; ++i) {
            const size_t k = size_t(i);
            present[0] = false;
            for (size_t c = 0; c < recs.size(); ++c) {
                const WaveformRecord* r = recs[c];
                const bool filled = r && k < r->values.size();
                present[c + 1] = filled;
                if (!filled)
                    continue;
                row[c + 1] = r->values[k] / vs.scale_factor;
                if (!present[0] && k < r->times.size()) {
                    present[0] = true;
                    row[0] = r->times[k] / ts.scale_factor;
                }
            }
            csv_append_number_row(bytes, row.data(), present.get(), cells, 6);
        }
    };
    // A long record is laid out in blocks of rows side by side, then joined in order.
    constexpr qint64 BLOCK_ROWS_MIN = 1 << 16;
    const qint64 blocks = std::clamp<qint64>(out.rows / BLOCK_ROWS_MIN, 1, std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
    if (blocks == 1) {
        out.bytes.reserve(out.bytes.size() + int(std::min(out.rows * row_bytes, double(1 << 30))));
        write_rows(0, out.rows, out.bytes);
        return out;
    }
    std::vector<QByteArray> parts(static_cast<size_t>(blocks));
    std::vector<std::thread> workers;
    const auto bounds = [&](qint64 b) { return out.rows * b / blocks; };
    for (qint64 b = 1; b < blocks; ++b)
        workers.emplace_back([&, b] {
            parts[size_t(b)].reserve(int(std::min((bounds(b + 1) - bounds(b)) * row_bytes, double(1 << 30))));
            write_rows(bounds(b), bounds(b + 1), parts[size_t(b)]);
        });
    parts[0].reserve(int(std::min(bounds(1) * row_bytes, double(1 << 30))));
    write_rows(0, bounds(1), parts[0]);
    for (auto& w : workers)
        w.join();
    qint64 total = out.bytes.size();
    for (const QByteArray& part : parts)
        total += part.size();
    out.bytes.reserve(int(std::min<qint64>(total, std::numeric_limits<int>::max())));
    for (const QByteArray& part : parts)
        out.bytes += part;
    return out;
}
