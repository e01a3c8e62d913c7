/*
 * Builds the whole file in memory in two passes over the channels. The first pools the times and
 * values of the channels that have a record, so one time unit and one voltage unit serve the whole
 * file, and finds the longest value list. The second writes that many rows under the header.
 */
#pragma once
// The waveform CSV file built the slow way, row by row from the cell rules with every cell through the fixed
// formatter: what the block writer's bytes are checked against (tests and fuzzing).

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <vector>

#include "common/csv_writer.h"
#include "common/number_text.h"
#include "panels/waveform_csv.h"

inline QByteArray waveform_csv_row_by_row(const std::vector<int>& channels, const WaveformRecords& recs)
{
    std::vector<double> time_pool, value_pool;
    size_t rows = 0;
    for (int ch : channels) {
        if (const auto it = recs.find(ch); it != recs.end() && it->second) {
            time_pool.insert(time_pool.end(), it->second->times.begin(), it->second->times.end());
            value_pool.insert(value_pool.end(), it->second->values.begin(), it->second->values.end());
            rows = std::max(rows, it->second->values.size());
        }
    }
    const SiScale ts = auto_scale_unit(time_pool, "s"), vs = auto_scale_unit(value_pool, "V");
    QString header = "时间(" + ts.scaled_unit + ")";
    for (int ch : channels)
        header += ", CH" + QString::number(ch) + "(" + vs.scaled_unit + ")";
    QByteArray out = csv_bom() + header.toUtf8() + "\r\n";
    for (size_t i = 0; i < rows; ++i) {
        QByteArray time, cells;
        for (int ch : channels) {
            cells += ',';
            const auto it = recs.find(ch);
            const WaveformRecord* r = it != recs.end() && it->second ? &*it->second : nullptr;
            // The comma is already written, so a missing or shorter channel leaves an empty cell
            // and later channels keep their columns.
            if (!r || i >= r->values.size())
                continue;
            cells += format_fixed(r->values[i] / vs.scale_factor, 6).toLatin1();
            // The first listed channel with both a value and a time at this index supplies the
            // row's time.
            if (time.isNull() && i < r->times.size())
                time = format_fixed(r->times[i] / ts.scale_factor, 6).toLatin1();
        }
        out += time + cells + "\r\n";
    }
    return out;
}
