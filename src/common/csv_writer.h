#pragma once
// The one CSV writer: UTF-8 with byte-order mark, comma separated, every row ends in "\r\n".

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

enum class CsvQuoting {
    MINIMAL,  // like Python's csv.QUOTE_MINIMAL: quote fields holding , " CR or LF; quotes doubled
    NONE,     // fields written as they are (plain-line files)
};

// The byte-order mark every CSV file starts with.
QByteArray csv_bom();

// Room csv_put_number needs for one number (up to 309 integer digits, sign, point and the decimals).
constexpr int csv_number_room(int decimals) { return decimals + 320; }

namespace csv_detail {
extern const char DIGIT_PAIRS[201];   // "00" to "99"
std::uint64_t exact_micro_units(double v);   // v * 1e6 of 0 <= v < 1e9 rounded exactly, ties to even
char* put_number_slow(char* out, double v, int decimals);
inline char* put_pair(char* out, unsigned v)
{
    std::memcpy(out, DIGIT_PAIRS + 2 * v, 2);
    return out + 2;
}
}  // namespace csv_detail

// Lays out format_fixed(v, decimals) at out, which has csv_number_room(decimals) bytes; answers the end.
// Inline for the six decimals of long numeric files, where it runs once per cell.
inline char* csv_put_number(char* out, double v, int decimals)
{
    if (decimals != 6 || !(std::fabs(v) < 1e9))
        return csv_detail::put_number_slow(out, v, decimals);
    // Sign and rounding without branches on the data: their outcomes are as good as random in a waveform.
    *out = '-';
    out += std::signbit(v);
    v = std::fabs(v);
    // v * 1e6 rounded once lies within p * 2^-53 of the exact product: the rounded product decides unless it lies
    // that close to a tie, where the exact one does.
    const double p = v * 1e6;   // below 1e15: a signed conversion holds it
    const auto truncated = std::int64_t(p);
    const double t = (p - double(truncated)) - 0.5;
    const double margin = p * 0x1p-52;
    auto n = std::uint64_t(truncated) + std::uint64_t(t > margin);
    if (std::fabs(t) <= margin)
        n = csv_detail::exact_micro_units(v);
    const auto whole = unsigned(n / 1000000u);   // at most 1e9
    const auto frac = unsigned(n % 1000000u);
    if (whole < 10)
        *out++ = char('0' + whole);
    else if (whole < 100)
        out = csv_detail::put_pair(out, whole);
    else
        out = std::to_chars(out, out + 16, whole).ptr;
    *out++ = '.';
    // The six decimals two at a time from a 32.32 fixed-point fraction frac / 10^4, which 429497 / 2^32 gives
    // exactly enough for every frac below 10^6.
    std::uint64_t y = std::uint64_t(frac) * 429497u;
    out = csv_detail::put_pair(out, unsigned(y >> 32));
    y = std::uint64_t(std::uint32_t(y)) * 100u;
    out = csv_detail::put_pair(out, unsigned(y >> 32));
    y = std::uint64_t(std::uint32_t(y)) * 100u;
    return csv_detail::put_pair(out, unsigned(y >> 32));
}

QByteArray csv_encode(const QList<QStringList>& rows, CsvQuoting q = CsvQuoting::MINIMAL);

// Writes through QSaveFile: the old file stays untouched when writing fails.
bool write_csv_file(const QString& path, const QList<QStringList>& rows, QString* error = nullptr,
                    CsvQuoting q = CsvQuoting::MINIMAL);
