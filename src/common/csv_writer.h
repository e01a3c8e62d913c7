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

QByteArray csv_encode(const QList<QStringList>& rows, CsvQuoting q = CsvQuoting::MINIMAL);

// Writes through QSaveFile: the old file stays untouched when writing fails.
bool write_csv_file(const QString& path, const QList<QStringList>& rows, QString* error = nullptr,
                    CsvQuoting q = CsvQuoting::MINIMAL);
