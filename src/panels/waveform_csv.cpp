#include "panels/waveform_csv.h"

#include <algorithm>
#include <cmath>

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

SiScale auto_scale_unit(const std::vector<double>& values, const QString& base_unit)
{
    std::vector<double> mags;
    mags.reserve(values.size());
    for (double v : values) {
        if (v != 0.0)
            mags.push_back(std::fabs(v));
    }
    if (mags.empty())
        return {1.0, QString(), base_unit};
    // NaN sorts after every number, so the order stays well defined with it present.
    auto less = [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : (!std::isnan(a) && a < b); };
    const size_t mid = mags.size() / 2;
    std::nth_element(mags.begin(), mags.begin() + long(mid), mags.end(), less);
    const double median = mags[mid];
    for (size_t i = 1; i < std::size(PREFIXES); ++i) {   // no femto row here
        if (median < PREFIXES[i].factor * 1000.0) {
            const QString prefix = QString::fromUtf8(PREFIXES[i].prefix);
            return {PREFIXES[i].factor, prefix, prefix + base_unit};
        }
    }
    return {1.0, QString(), base_unit};
}

WaveformCsv waveform_csv(const std::vector<int>& channels, const std::map<int, std::optional<WaveformRecord>>& records)
{
    std::vector<const WaveformRecord*> recs;
    for (int ch : channels) {
        const auto it = records.find(ch);
        recs.push_back(it != records.end() && it->second ? &*it->second : nullptr);
    }
    WaveformCsv out;
    std::vector<double> time_pool, value_pool;
    for (const WaveformRecord* r : recs) {
        if (!r)
            continue;
        if (!r->values.empty())
            out.rows = std::max<qint64>(out.rows, qint64(r->values.size()));
        time_pool.insert(time_pool.end(), r->times.begin(), r->times.end());
        value_pool.insert(value_pool.end(), r->values.begin(), r->values.end());
    }
    const SiScale ts = auto_scale_unit(time_pool, "s");
    const SiScale vs = auto_scale_unit(value_pool, "V");
    out.time_unit = ts.scaled_unit;
    out.voltage_unit = vs.scaled_unit;
    if (!time_pool.empty()) {
        const auto [lo, hi] = std::minmax_element(time_pool.begin(), time_pool.end());
        out.first_time = *lo / ts.scale_factor;
        out.last_time = *hi / ts.scale_factor;
    }

    QString header = "时间(" + ts.scaled_unit + ")";
    for (int ch : channels)
        header += ", CH" + QString::number(ch) + "(" + vs.scaled_unit + ")";
    out.bytes = csv_bom() + header.toUtf8() + "\r\n";
    out.bytes.reserve(out.bytes.size() + int(std::min<qint64>(out.rows * qint64(12 * (channels.size() + 1)), 1 << 30)));

    const int cells = int(channels.size()) + 1;
    std::vector<double> row(size_t(cells), 0.0);
    std::unique_ptr<bool[]> present(new bool[size_t(cells)]);
    for (qint64 i = 0; i < out.rows; ++i) {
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
        csv_append_number_row(out.bytes, row.data(), present.get(), cells, 6);
    }
    return out;
}
