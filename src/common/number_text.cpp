/*
 * Converts doubles to text and text to numbers through std::to_chars and std::from_chars, so the
 * process locale plays no part. The plain formatters turn NaN and infinities aside first and then
 * lay out a finite value. The number parsers share a position that small readers move over
 * normalised text, and convert only when the whole text has been consumed. The stricter or
 * narrower parsers build on the wider ones: parse_reply_number ends in parse_number, parse_integer
 * starts from parse_integer_digits. Rounding also goes through decimal text, and no function keeps
 * changing state between calls.
 */
#include "common/number_text.h"

#include "common/text_util.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace {

// Callers test std::isfinite first: a finite v would come out as "inf" or "-inf".
QString nan_or_inf_text(double v)
{
    // Python prints every NaN as "nan", whatever its sign bit.
    if (std::isnan(v))
        return QStringLiteral("nan");
    return v < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
}

// Takes the end pointer because std::to_chars writes no terminating zero.
QString latin1(const char* begin, const char* end)
{
    return QString::fromLatin1(begin, static_cast<int>(end - begin));
}

// Shortest round-trip digits of a finite v: sign, the digits without a point, the decimal
// exponent of the first digit.
struct ShortestDigits {
    // 0.00123 is held as digits "123" with exponent -3, and -0.0 as negative, "0" and exponent 0.
    bool negative = false;
    std::string digits;
    int exponent = 0;
};

ShortestDigits shortest_digits(double v)
{
    // A shortest double needs at most 17 digits plus sign, point and exponent, so 64 bytes cannot
    // run out and r.ec needs no check.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    ShortestDigits out;
    const char* p = buf;
    if (*p == '-') {
        out.negative = true;
        ++p;
    }
    for (; p < r.ptr && *p != 'e'; ++p) {
        if (*p != '.')
            out.digits.push_back(*p);
    }
    ++p;  // 'e'
    // from_chars reads a leading '-' but refuses '+', so the '+' is stepped over.
    std::from_chars(*p == '+' ? p + 1 : p, r.ptr, out.exponent);
    return out;
}

// Text -> ASCII the way float()/int() see it: non-ASCII white space becomes " ", Unicode
// decimal digits become ASCII digits, then ASCII white space is stripped. The ASCII separators
// U+001C..U+001F stay and make the text invalid, as in Python. nullopt for any other non-ASCII.
std::optional<std::string> ascii_number_text(const QString& s)
{
    std::string out;
    out.reserve(static_cast<std::size_t>(s.size()));
    for (int i = 0; i < s.size(); ++i) {
        // An unpaired surrogate keeps its own code unit as cp, while a valid pair is joined so
        // that digits beyond U+FFFF are recognised.
        uint cp = s.at(i).unicode();
        if (s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(s.at(i), s.at(i + 1));
            ++i;
        }
        // The ASCII test comes first, so is_python_whitespace is asked about non-ASCII characters
        // only and U+001C..U+001F are copied unchanged. An Arabic-Indic five (U+0665) becomes '5'.
        if (cp < 0x80)
            out.push_back(static_cast<char>(cp));
        else if (is_python_whitespace(cp))
            out.push_back(' ');
        else if (QChar::category(cp) == QChar::Number_DecimalDigit)
            out.push_back(static_cast<char>('0' + QChar::digitValue(cp)));
        else
            return std::nullopt;
    }
    const char* space = " \t\n\v\f\r";
    // Blank text yields an empty string, not nullopt; the callers refuse it later because they
    // find no digit.
    const std::size_t begin = out.find_first_not_of(space);
    if (begin == std::string::npos)
        return std::string();
    return out.substr(begin, out.find_last_not_of(space) - begin + 1);
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads digit ("_"? digit)* at pos into out; false when no digit is there or a "_" is not
// between two digits.
bool read_digit_part(const std::string& s, std::size_t& pos, std::string& out)
{
    if (pos >= s.size() || !is_digit(s[pos]))
        return false;
    // Digits are appended, with the "_" left out: "1_000" adds "1000". A misplaced "_" ends the
    // loop with pos still on it, so "1_" returns true with "1" read, and the caller has to compare
    // pos with the end of the text.
    while (pos < s.size()) {
        if (is_digit(s[pos])) {
            out.push_back(s[pos++]);
        } else if (s[pos] == '_' && pos + 1 < s.size() && is_digit(s[pos + 1])) {
            ++pos;
        } else {
            break;
        }
    }
    return true;
}

// An optional "+" or "-" at pos; true for "-".
bool read_sign(const std::string& s, std::size_t& pos)
{
    // Takes one sign at most: in "+-1" the "-" stays and the digit reader then refuses it.
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-'))
        return s[pos++] == '-';
    return false;
}

// Compares the whole rest of s from pos, ASCII case ignored, so "infx" does not match "inf". The
// word itself must be given in lower case.
bool equals_lower(const std::string& s, std::size_t pos, const char* word)
{
    std::size_t i = 0;
    for (; word[i]; ++i) {
        if (pos + i >= s.size())
            return false;
        char c = s[pos + i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i])
            return false;
    }
    return pos + i == s.size();
}

}  // namespace

QString format_shortest(double v)
{
    if (!std::isfinite(v))
        return nan_or_inf_text(v);
    const ShortestDigits d = shortest_digits(v);
    std::string out = d.negative ? "-" : "";
    const int n = static_cast<int>(d.digits.size());
    // These bounds are where repr switches between positional and exponent form; zero has exponent
    // 0 and lands in the positional branch as "0.0".
    if (d.exponent >= -4 && d.exponent < 16) {
        if (d.exponent >= 0) {
            const int int_len = d.exponent + 1;
            // 1e15 has the single digit "1" and int_len 16, so 15 zeros follow before ".0". 1234.5
            // has five digits and int_len 4, so it is split into "1234" and "5".
            if (n <= int_len) {
                out += d.digits;
                out.append(static_cast<std::size_t>(int_len - n), '0');
                out += ".0";
            } else {
                out += d.digits.substr(0, static_cast<std::size_t>(int_len));
                out += '.';
                out += d.digits.substr(static_cast<std::size_t>(int_len));
            }
        } else {
            out += "0.";
            // For 0.00123 the exponent -3 gives two zeros after the point, then "123".
            out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
            out += d.digits;
        }
    } else {
        out += d.digits[0];
        if (n > 1) {
            out += '.';
            out += d.digits.substr(1);
        }
        out += d.exponent < 0 ? "e-" : "e+";
        const int e = std::abs(d.exponent);
        // repr writes at least two exponent digits: 0.00001 becomes "1e-05".
        if (e < 10)
            out += '0';
        out += std::to_string(e);
    }
    return QString::fromLatin1(out.data(), static_cast<int>(out.size()));
}

QString format_fixed(double v, int n)
{
    if (!std::isfinite(v))
        return nan_or_inf_text(v);
    n = std::max(n, 0);
    // Up to 309 integer digits, sign, point and n decimals.
    std::string buf(static_cast<std::size_t>(n) + 320, '\0');
    // The buffer grows with n and holds the longest double, so the result always fits and r.ec is
    // not looked at.
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, n);
    return latin1(buf.data(), r.ptr);
}

QString format_exponent(double v, int n)
{
    if (!std::isfinite(v))
        return nan_or_inf_text(v);
    // Above 800 the text stops at 800 decimals, which bounds the buffer; a double's significant
    // digits have ended by then.
    n = std::min(std::max(n, 0), 800);
    std::string buf(static_cast<std::size_t>(n) + 32, '\0');
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific, n);
    return latin1(buf.data(), r.ptr);
}

QString format_general(double v, int n)
{
    if (!std::isfinite(v))
        return nan_or_inf_text(v);
    // A double has at most 767 significant digits and %g drops trailing zeros, so more
    // precision prints the same text.
    n = std::min(std::max(n, 1), 800);
    std::string buf(static_cast<std::size_t>(n) + 330, '\0');
    // With n = 6, 1234567 prints as "1.23457e+06" and 0.5 as "0.5".
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::general, n);
    return latin1(buf.data(), r.ptr);
}

// Checks Python's grammar by hand, since from_chars knows neither "_" nor a leading "+", then
// hands it a rebuilt plain text: " -1_2.5E+3 " becomes "-12.5e3" and gives -12500.
std::optional<double> parse_number(const QString& text)
{
    const auto ascii = ascii_number_text(text);
    if (!ascii)
        return std::nullopt;
    const std::string& s = *ascii;
    std::size_t pos = 0;
    const bool negative = read_sign(s, pos);

    // Both words are needed because a match must reach the end of the text. The sign is already
    // consumed, so "-inf" arrives here as "inf".
    if (equals_lower(s, pos, "inf") || equals_lower(s, pos, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (equals_lower(s, pos, "nan"))
        return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();

    std::string int_digits, frac_digits, exp_digits;
    const bool has_int = read_digit_part(s, pos, int_digits);
    bool has_frac = false;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        has_frac = read_digit_part(s, pos, frac_digits);
    }
    // One side of the point may be empty, not both: "5." and ".5" pass, "." does not.
    if (!has_int && !has_frac)
        return std::nullopt;
    bool exp_negative = false;
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
        ++pos;
        exp_negative = read_sign(s, pos);
        if (!read_digit_part(s, pos, exp_digits))
            return std::nullopt;
    }
    // Catches what the readers stopped at, such as the second point in "1.2.3" or the "_" in "1_".
    if (pos != s.size())
        return std::nullopt;

    std::string clean = negative ? "-" : "";
    clean += int_digits.empty() ? "0" : int_digits;
    if (!frac_digits.empty())
        clean += "." + frac_digits;
    if (!exp_digits.empty())
        clean += (exp_negative ? "e-" : "e") + exp_digits;

    double value = 0;
    const auto r = std::from_chars(clean.data(), clean.data() + clean.size(), value, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone; decide from the decimal exponent of the first
        // significant digit whether the text was too large (inf) or too small (zero).
        long long exponent = 0;
        // The cap keeps an exponent of any length from overflowing long long; 1e9 is already far
        // outside a double's range.
        for (char c : exp_digits)
            exponent = std::min<long long>(exponent * 10 + (c - '0'), 1000000000LL);
        if (exp_negative)
            exponent = -exponent;
        // lead is the power of ten of the first nonzero digit: 3 for "1234", -3 for "0.001".
        const std::size_t first = int_digits.find_first_not_of('0');
        long long lead;
        if (first != std::string::npos) {
            lead = static_cast<long long>(int_digits.size() - first) - 1;
        } else {
            const std::size_t f = frac_digits.find_first_not_of('0');
            lead = f == std::string::npos ? 0 : -static_cast<long long>(f) - 1;
        }
        // The sign of the sum is enough, because a value out of range lies far from exponent 0:
        // "1e400" gives 400 and infinity, "0.001e-400" gives -403 and zero. The text's sign is
        // kept, so "-1e-400" gives -0.0.
        const double magnitude = exponent + lead > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -magnitude : magnitude;
    }
    if (r.ec != std::errc() || r.ptr != clean.data() + clean.size())
        return std::nullopt;
    return value;
}

std::optional<bool> parse_switch_reply(const QString& text)
{
    // The match is on text, not value: "1.0", "-0" and an empty reply all give nullopt.
    const QString t = strip_whitespace(text);
    if (t == QLatin1String("1") || t == QLatin1String("+1") || t.compare(QLatin1String("ON"), Qt::CaseInsensitive) == 0)
        return true;
    if (t == QLatin1String("0") || t == QLatin1String("+0") || t.compare(QLatin1String("OFF"), Qt::CaseInsensitive) == 0)
        return false;
    return std::nullopt;
}

std::optional<double> parse_reply_number(const QString& text)
{
    const QString t = strip_whitespace(text);
    // Compares with '0'..'9' because QChar::isDigit would also accept other Unicode decimal
    // digits.
    auto is_digit = [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); };
    int pos = 0;
    const int n = t.size();
    if (pos < n && (t[pos] == QLatin1Char('+') || t[pos] == QLatin1Char('-')))
        ++pos;
    // Counts digits on both sides of the point, so "5." and ".5" pass while "+" and "." fail.
    int digits = 0;
    while (pos < n && is_digit(t[pos])) {
        ++pos;
        ++digits;
    }
    if (pos < n && t[pos] == QLatin1Char('.')) {
        ++pos;
        while (pos < n && is_digit(t[pos])) {
            ++pos;
            ++digits;
        }
    }
    if (digits == 0)
        return std::nullopt;
    if (pos < n && (t[pos] == QLatin1Char('e') || t[pos] == QLatin1Char('E'))) {
        ++pos;
        if (pos < n && (t[pos] == QLatin1Char('+') || t[pos] == QLatin1Char('-')))
            ++pos;
        // Remembering the start detects an exponent without digits, as in "1e+".
        const int start = pos;
        while (pos < n && is_digit(t[pos]))
            ++pos;
        if (pos == start)
            return std::nullopt;
    }
    if (pos != n)
        return std::nullopt;
    // The text is now a subset of what float() reads; let it do the (overflow-aware) conversion.
    return parse_number(t);
}

std::optional<std::string> parse_integer_digits(const QString& text)
{
    const auto ascii = ascii_number_text(text);
    if (!ascii)
        return std::nullopt;
    const std::string& s = *ascii;
    std::size_t pos = 0;
    const bool negative = read_sign(s, pos);
    std::string digits;
    // The end check refuses "1.0" and "1_", where the reader stops early but still reports
    // success.
    if (!read_digit_part(s, pos, digits) || pos != s.size())
        return std::nullopt;
    const std::size_t first = digits.find_first_not_of('0');
    // The sign is dropped for zero, so each value has exactly one text.
    if (first == std::string::npos)
        return std::string("0");
    return (negative ? "-" : "") + digits.substr(first);
}

std::optional<qint64> parse_integer(const QString& text)
{
    const auto digits = parse_integer_digits(text);
    if (!digits)
        return std::nullopt;
    qint64 value = 0;
    const char* end = digits->data() + digits->size();
    // The digits carry "-" or no sign, which from_chars accepts directly. "9223372036854775807"
    // fits; one more is out of range and gives nullopt.
    const auto r = std::from_chars(digits->data(), end, value);
    if (r.ec != std::errc() || r.ptr != end)
        return std::nullopt;  // beyond 64 bits
    return value;
}

int compare_integer_digits(std::string_view a, std::string_view b)
{
    // Sign, then the magnitude: without leading zeros the longer one is larger, and one of the
    // same length compares digit by digit.
    const auto split = [](std::string_view& t) {
        // split edits the caller's view in place: sign and leading zeros go, the bare magnitude
        // stays.
        const bool negative = !t.empty() && t.front() == '-';
        if (negative || (!t.empty() && t.front() == '+'))
            t.remove_prefix(1);
        const std::size_t first = t.find_first_not_of('0');
        t.remove_prefix(first == std::string_view::npos ? t.size() : first);
        // Zero leaves an empty view and counts as positive, so "-0", "+000" and "0" compare equal.
        return negative && !t.empty() ? -1 : 1;
    };
    const int sign_a = split(a);
    const int sign_b = split(b);
    if (sign_a != sign_b)
        return sign_a < sign_b ? -1 : 1;
    int magnitude = 0;
    if (a.size() != b.size())
        magnitude = a.size() < b.size() ? -1 : 1;
    else if (const int c = a.compare(b); c != 0)
        magnitude = c < 0 ? -1 : 1;
    // The sign turns the order round for negatives: "-12" against "-9" has magnitude 1, times -1
    // gives -1, so -12 is the smaller.
    return sign_a * magnitude;
}

// Rounds in decimal text and reads the result back, because scaling by a power of ten would add a
// binary error of its own. 2.675 lies just below the tie, so n = 2 gives 2.67.
double round_decimal(double x, int n)
{
    // Python's limits: beyond them the result is x itself or a signed zero.
    constexpr int ndigits_max = 323;
    constexpr int ndigits_min = -308;
    if (!std::isfinite(x) || x == 0.0 || n > ndigits_max)
        return x;
    // The product keeps x's sign: a negative x gives -0.0.
    if (n < ndigits_min)
        return 0.0 * x;

    std::string text;
    if (n >= 0) {
        // to_chars rounds the exact binary value correctly, ties to even.
        text.resize(static_cast<std::size_t>(n) + 320);
        const auto r = std::to_chars(text.data(), text.data() + text.size(), x, std::chars_format::fixed, n);
        text.resize(static_cast<std::size_t>(r.ptr - text.data()));
    } else {
        // Round the integer part's exact digits at 10^-n; the fraction only breaks ties.
        const double int_part = std::trunc(std::fabs(x));
        const bool has_fraction = std::fabs(x) != int_part;
        char buf[400];
        const auto r = std::to_chars(buf, buf + sizeof buf, int_part, std::chars_format::fixed, 0);
        std::string digits(buf, r.ptr);
        // cut is the number of integer digits to drop. With fewer digits than that, x is below a
        // tenth of the rounding unit and becomes zero: 30 at n = -3.
        const std::size_t cut = static_cast<std::size_t>(-n);
        std::string kept;
        bool round_up = false;
        if (digits.size() >= cut) {
            kept = digits.substr(0, digits.size() - cut);
            const std::string tail = digits.substr(digits.size() - cut);
            // The search starts after the tail's first digit, to tell a true tie from more than
            // half. At n = -2, 1250 is a tie with even "12" and gives 1200, 1250.5 gives 1300, and
            // 1350 with odd "13" gives 1400.
            const bool rest_nonzero = tail.find_first_not_of('0', 1) != std::string::npos || has_fraction;
            const bool kept_odd = !kept.empty() && (kept.back() - '0') % 2 == 1;
            round_up = tail[0] > '5' || (tail[0] == '5' && (rest_nonzero || kept_odd));
        }
        if (kept.empty())
            kept = "0";
        // Carries through trailing nines: 996 at n = -1 keeps "99", which turns to "00" and then
        // "100", read back as "100e1".
        if (round_up) {
            int i = static_cast<int>(kept.size()) - 1;
            for (; i >= 0 && kept[static_cast<std::size_t>(i)] == '9'; --i)
                kept[static_cast<std::size_t>(i)] = '0';
            if (i < 0)
                kept.insert(kept.begin(), '1');
            else
                ++kept[static_cast<std::size_t>(i)];
        }
        text = (std::signbit(x) ? "-" : "") + kept + "e" + std::to_string(cut);
    }
    double value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    // Rounding up can pass the largest double: 1.79e308 at n = -308 becomes "2e308", returned as
    // infinity.
    if (r.ec == std::errc::result_out_of_range)
        return std::signbit(x) ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return value;
}

QPair<QString, QString> format_auto_unit(double value, const QString& unit, int max_decimals)
{
    struct Prefix {
        double scale;
        const char* prefix;
    };
    // Must stay in ascending order, since the first match wins. Values below 1e-12 also take "p".
    static const Prefix PREFIXES[] = {
        {1e-12, "p"}, {1e-9, "n"}, {1e-6, "\u03bc"}, {0.001, "m"}, {1, ""}, {1000, "k"}, {1e6, "M"}, {1e9, "G"},
    };
    const int decimals = std::max(0, max_decimals);
    // -0.0 equals 0.0 and so loses its sign here.
    if (value == 0.0)
        return {QStringLiteral("0.") + QString(decimals, QLatin1Char('0')), unit};
    const double a = std::fabs(value);
    // The bounds are the products as computed: 1e-9 * 1000 lies just above 1e-6.
    for (const Prefix& p : PREFIXES) {
        // The prefix is chosen before rounding, so 999.9999999 with 6 decimals prints
        // "1000.000000" with the bare unit rather than moving to "k".
        if (a < p.scale * 1000)
            return {format_fixed(value / p.scale, decimals), QString::fromUtf8(p.prefix) + unit};
    }
    // NaN fails every comparison in the loop and infinity exceeds every bound, so both arrive
    // here.
    if (!std::isfinite(value))
        return {format_shortest(value), unit};
    char buf[512];
    // Capping at 300 decimals keeps the text within the 512 bytes.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, std::min(decimals, 300));
    return {QString::fromLatin1(buf, static_cast<int>(res.ptr - buf)), unit};
}
