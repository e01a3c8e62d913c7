#include "common/csv_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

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

// "00" to "99": two digits per table look-up.
constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* put_pair(char* out, unsigned v)
{
    out[0] = DIGIT_PAIRS[2 * v];
    out[1] = DIGIT_PAIRS[2 * v + 1];
    return out + 2;
}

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
    const auto whole = unsigned(n / 1000000u);   // below 1e9 + 1
    const auto frac = unsigned(n % 1000000u);
    if (whole < 10)
        *out++ = char('0' + whole);
    else if (whole < 100)
        out = put_pair(out, whole);
    else
        out = std::to_chars(out, out + 16, whole).ptr;
    *out++ = '.';
    out = put_pair(out, frac / 10000u);
    out = put_pair(out, frac / 100u % 100u);
    return put_pair(out, frac % 100u);
}

}  // namespace

char* csv_put_number(char* out, double v, int decimals)
{
    if (!std::isfinite(v)) {
        const QByteArray text = format_fixed(v, decimals).toLatin1();
        std::memcpy(out, text.constData(), size_t(text.size()));
        return out + text.size();
    }
    if (decimals == 6 && std::fabs(v) < 1e9)
        return fixed6(out, v);
    return std::to_chars(out, out + csv_number_room(decimals), v, std::chars_format::fixed, decimals).ptr;
}
