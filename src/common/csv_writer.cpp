#include "common/csv_writer.h"

#include <charconv>
#include <cmath>

#include "common/number_text.h"

#include "common/save_file.h"

namespace {

bool needs_quotes(const QString& field)
{
    for (const QChar c : field) {
        if (c == QLatin1Char(',') || c == QLatin1Char('"') || c == QLatin1Char('\r') || c == QLatin1Char('\n'))
            return true;
    }
    return false;
}

}  // namespace

QByteArray csv_encode(const QList<QStringList>& rows, CsvQuoting q)
{
    QByteArray out("\xEF\xBB\xBF");
    for (const QStringList& row : rows) {
        // A row of one empty field is written as "" so that it stays apart from an empty row
        // (Python's csv module does the same).
        if (q == CsvQuoting::MINIMAL && row.size() == 1 && row.first().isEmpty()) {
            out.append("\"\"\r\n");
            continue;
        }
        for (int i = 0; i < row.size(); ++i) {
            if (i > 0)
                out.append(',');
            const QString& field = row.at(i);
            if (q == CsvQuoting::MINIMAL && needs_quotes(field)) {
                QString quoted = field;
                quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
                out.append('"').append(quoted.toUtf8()).append('"');
            } else {
                out.append(field.toUtf8());
            }
        }
        out.append("\r\n");
    }
    return out;
}

bool write_csv_file(const QString& path, const QList<QStringList>& rows, QString* error, CsvQuoting q)
{
    return save_file_atomically(path, csv_encode(rows, q), error);
}

QByteArray csv_bom()
{
    return QByteArray("\xEF\xBB\xBF", 3);
}

void csv_append_number_row(QByteArray& out, const double* values, const bool* present, int count, int decimals)
{
    char buf[400];
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            out += ',';
        if (!present[i])
            continue;
        const double v = values[i];
        if (!std::isfinite(v)) {
            out += format_fixed(v, decimals).toLatin1();
            continue;
        }
        const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
        out.append(buf, int(r.ptr - buf));
    }
    out += "\r\n";
}
