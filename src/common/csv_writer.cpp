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

namespace csv_detail {

const char DIGIT_PAIRS[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

namespace {
__extension__ typedef unsigned __int128 uint128;   // GCC and Clang
}

// v is m * 2^-s exactly, so v * 1e6 is m * 1e6 / 2^s: rounded in 128-bit arithmetic, ties to even.
std::uint64_t exact_micro_units(double v)
{
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const unsigned exponent = unsigned(bits >> 52);
    const std::uint64_t m = (bits & ((std::uint64_t(1) << 52) - 1)) | (exponent ? std::uint64_t(1) << 52 : 0);
    const unsigned s = 1075 - (exponent ? exponent : 1);   // v < 1e9 < 2^30: s > 22
    if (s >= 74)
        return 0;   // m * 1e6 < 2^73 is under half of 2^s
    const uint128 p = static_cast<uint128>(m) * 1000000u;
    std::uint64_t n = std::uint64_t(p >> s);
    const uint128 rest = p & ((static_cast<uint128>(1) << s) - 1);
    const uint128 half = static_cast<uint128>(1) << (s - 1);
    if (rest > half || (rest == half && (n & 1u)))
        ++n;
    return n;
}

char* put_number_slow(char* out, double v, int decimals)
{
    if (!std::isfinite(v)) {
        const QByteArray text = format_fixed(v, decimals).toLatin1();
        std::memcpy(out, text.constData(), size_t(text.size()));
        return out + text.size();
    }
    return std::to_chars(out, out + csv_number_room(decimals), v, std::chars_format::fixed, decimals).ptr;
}

}  // namespace csv_detail
