#include "common/csv_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>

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

namespace {

// "{:.6f}" of |v| < 1e9 without to_chars: v * 1e6 as a double plus its exact error (fma) decides the rounding of
// the exact binary value, ties to even, as the correctly rounded formatter does.
char* fixed6(char* out, double v)
{
    if (std::signbit(v)) {
        *out++ = '-';
        v = -v;
    }
    const double p = v * 1e6;
    const double err = std::fma(v, 1e6, -p);
    const double fl = std::floor(p);
    const double t = ((p - fl) - 0.5) + err;
    std::uint64_t n = std::uint64_t(fl);
    if (t > 0 || (t == 0 && (n & 1u)))
        ++n;
    out = std::to_chars(out, out + 24, n / 1000000u).ptr;
    *out++ = '.';
    std::uint64_t frac = n % 1000000u;
    for (int i = 5; i >= 0; --i) {
        out[i] = char('0' + frac % 10u);
        frac /= 10u;
    }
    return out + 6;
}

}  // namespace

void csv_append_number_row(QByteArray& out, const double* values, const bool* present, int count, int decimals)
{
    // One append per row: cells are laid out in a local buffer, flushed when a wide cell might not fit.
    char buf[4096];
    char* p = buf;
    const auto flush = [&] {
        out.append(buf, int(p - buf));
        p = buf;
    };
    for (int i = 0; i < count; ++i) {
        if (buf + sizeof buf - p < 400)
            flush();
        if (i > 0)
            *p++ = ',';
        if (!present[i])
            continue;
        const double v = values[i];
        if (!std::isfinite(v)) {
            flush();
            out += format_fixed(v, decimals).toLatin1();
            continue;
        }
        p = decimals == 6 && std::fabs(v) < 1e9 ? fixed6(p, v)
                                                : std::to_chars(p, buf + sizeof buf, v, std::chars_format::fixed, decimals).ptr;
    }
    *p++ = '\r';
    *p++ = '\n';
    flush();
}
