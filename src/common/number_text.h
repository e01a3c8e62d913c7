#pragma once
// Numbers as text, following Python's rules, locale-independent.

#include <QPair>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <string>
#include <string_view>

// Python repr(float): shortest round-trip digits; positional for 1e-4 <= |v| < 1e16 with ".0" on
// whole values ("5.0", "-0.0", "0.0001"), otherwise "5e-05", "1e+16", "1.5e+300"; "nan", "inf", "-inf".
QString format_shortest(double v);

// Python "{:.Nf}": correctly rounded (ties on the exact binary value go to even), keeps "-0.00".
// n < 0 is treated as 0.
QString format_fixed(double v, int n);

// Python "{:.Ne}" / "%.Ne": one digit, the point and n decimals (none and no point for n = 0),
// "e", the exponent's sign and at least two digits; "-0.000000e+00" keeps its sign, NaN is "nan".
QString format_exponent(double v, int n);

// Python "{:.Ng}" / "%.Ng": n significant digits (0 counts as 1), trailing zeros dropped,
// exponent form when the exponent is < -4 or >= n.
QString format_general(double v, int n);

// Python float(text): surrounding white space (Python's set except U+001C..U+001F, as float()
// itself), optional sign, digits with single "_" between them, Unicode decimal digits,
// "inf"/"infinity"/"nan" in any case; nothing else after the number. Overflow gives ±inf.
std::optional<double> parse_number(const QString& text);

// An instrument's numeric reply: surrounding white space (Python's set) trimmed, then exactly
// an optional sign, ASCII digits with at most one point, and an optional exponent ("e"/"E",
// optional sign, ASCII digits). No "_", no other digits, no inf/nan. Overflow gives ±inf.
std::optional<double> parse_reply_number(const QString& text);

// An instrument's on/off reply: white space stripped, then "1"/"+1"/ON as on and "0"/"+0"/OFF as
// off, the words in any case; anything else is no state.
std::optional<bool> parse_switch_reply(const QString& text);

// Python int(text) in base 10; nullopt also when the value does not fit in 64 bits.
std::optional<qint64> parse_integer(const QString& text);

// Python int(text) in base 10 whatever its size, as its decimal text: "-" for a negative value,
// then the digits without leading zeros ("007" gives "7", "-0" gives "0").
std::optional<std::string> parse_integer_digits(const QString& text);

// Orders two decimal integer texts by value (an optional sign, then digits): negative when a < b,
// 0 when equal, positive when a > b. No size limit.
int compare_integer_digits(std::string_view a, std::string_view b);

// Python round(x, n): the double nearest to x correctly rounded to n decimals (half to even on
// the exact binary value); n may be negative.
double round_decimal(double x, int n);

// A reading with an SI prefix: (number text, prefix + unit). The first of p, n, μ (U+03BC), m,
// none, k, M, G whose scale times 1000 exceeds |value| divides it, written with max_decimals
// decimals; 0 gives "0." and the zeros with the bare unit; from 1e12 on, or for NaN/inf, the
// exponent form ("1.500000e+12"; "nan", "inf") with the bare unit.
QPair<QString, QString> format_auto_unit(double value, const QString& unit, int max_decimals = 6);
