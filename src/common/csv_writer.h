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

// Room csv_put_number needs for one number (up to 309 integer digits, sign, point and the decimals).
constexpr int csv_number_room(int decimals) { return decimals + 320; }

// Lays out format_fixed(v, decimals) at out, which has csv_number_room(decimals) bytes; answers the end.
char* csv_put_number(char* out, double v, int decimals);

QByteArray csv_encode(const QList<QStringList>& rows, CsvQuoting q = CsvQuoting::MINIMAL);

// Writes through QSaveFile: the old file stays untouched when writing fails.
bool write_csv_file(const QString& path, const QList<QStringList>& rows, QString* error = nullptr,
                    CsvQuoting q = CsvQuoting::MINIMAL);
