#pragma once
// Widget-free pieces of the oscilloscope panel: SI-prefixed value texts for the measurement grid, the common
// prefix of a sample series, and the waveform CSV file (one shared time column, scaled units).

#include <QByteArray>
#include <QString>

#include <functional>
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

// What an export wrote, for its log line.
struct WaveformCsvInfo {
    qint64 rows = 0;
    double first_time = 0.0;   // in time_unit
    double last_time = 0.0;
    QString time_unit = QStringLiteral("s");
    QString voltage_unit = QStringLiteral("V");
};

struct WaveformCsv : WaveformCsvInfo {
    QByteArray bytes;    // BOM, header, rows, CRLF
};

struct WaveformCsvOptions {
    qint64 block_bytes = qint64(1) << 20;   // rows go out in blocks of at most this size (or one row)
    int threads = 0;                         // threads laying out blocks side by side; 0: one per core, at most 8
};

using WaveformRecords = std::map<int, std::optional<WaveformRecord>>;

// Takes one block of the file: called in file order, one call at a time; with more than one thread the rows
// come from the writer's helper threads. Throws to end the writing.
using CsvBlockSink = std::function<void(const char* data, qint64 size)>;

// channels in order; a channel without a record (failed transfer) keeps its header cell and empty cells.
// Memory beyond the records: two blocks a thread (one on one thread). false with the reason in error when a
// block could not be laid out or the sink threw; no block follows a failure.
bool write_waveform_csv(const std::vector<int>& channels, const WaveformRecords& records, const CsvBlockSink& sink,
                        WaveformCsvInfo* info = nullptr, QString* error = nullptr, const WaveformCsvOptions& options = {});

// The file at path replaced whole through the atomic writer, or left as it was; false with "path: reason".
bool save_waveform_csv(const QString& path, const std::vector<int>& channels, const WaveformRecords& records,
                       WaveformCsvInfo* info = nullptr, QString* error = nullptr, const WaveformCsvOptions& options = {});

// The whole file in memory (at most 2^31 - 1 bytes); throws std::runtime_error with the reason.
WaveformCsv waveform_csv(const std::vector<int>& channels, const WaveformRecords& records,
                         const WaveformCsvOptions& options = {});
