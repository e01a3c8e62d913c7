#pragma once
// The one CSV writer: UTF-8 with byte-order mark, comma separated, every row ends in "\r\n".

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

enum class CsvQuoting {
    MINIMAL,  // like Python's csv.QUOTE_MINIMAL: quote fields holding , " CR or LF; quotes doubled
    NONE,     // fields written as they are (plain-line files)
};

// The byte-order mark every CSV file starts with.
QByteArray csv_bom();

// Fast path for numeric rows: appends one row of fixed-point numbers with `decimals` digits, cells joined by
// ",", "\r\n" at the end; an absent cell stays empty. Every number is byte-equal to format_fixed(v, decimals).
void csv_append_number_row(QByteArray& out, const double* values, const bool* present, int count, int decimals);

QByteArray csv_encode(const QList<QStringList>& rows, CsvQuoting q = CsvQuoting::MINIMAL);

// Writes through QSaveFile: the old file stays untouched when writing fails.
bool write_csv_file(const QString& path, const QList<QStringList>& rows, QString* error = nullptr,
                    CsvQuoting q = CsvQuoting::MINIMAL);
