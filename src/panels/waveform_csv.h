#pragma once
// Widget-free pieces of the oscilloscope panel: SI-prefixed value texts for the measurement grid, the common
// prefix of a sample series, and the waveform CSV file (one shared time column, scaled units).

#include <QByteArray>
#include <QString>

#include <map>
#include <optional>
#include <vector>

#include "devices/oscilloscope.h"

// "1.000 kHz", "-2.500 mV", "0.000 fV"; beyond the table "1.000e+12 V", "nan V".
QString format_si_value(double value, const QString& unit);

struct SiScale {
    double scale_factor = 1.0;   // divide a sample by it to express it in scaled_unit
    QString prefix;
    QString scaled_unit;
    bool operator==(const SiScale& o) const
    {
        return scale_factor == o.scale_factor && prefix == o.prefix && scaled_unit == o.scaled_unit;
    }
};

// The prefix of the median of the non-zero magnitudes (the element at n / 2 after sorting, NaN last).
SiScale auto_scale_unit(const std::vector<double>& values, const QString& base_unit);

struct WaveformCsv {
    QByteArray bytes;    // BOM, header, rows, CRLF
    qint64 rows = 0;
    double first_time = 0.0;   // in time_unit
    double last_time = 0.0;
    QString time_unit = QStringLiteral("s");
    QString voltage_unit = QStringLiteral("V");
};

// channels in order; a channel without a record (failed transfer) keeps its header cell and empty cells.
WaveformCsv waveform_csv(const std::vector<int>& channels, const std::map<int, std::optional<WaveformRecord>>& records);
