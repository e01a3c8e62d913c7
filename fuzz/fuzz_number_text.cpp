// The strict instrument-reply number reader against Python's float() and int() rules: every
// text the strict reader takes, float() of its stripped form takes too and to the same value; an integer that int()
// takes and the strict reader takes is the same number.

#include "fuzz_support.h"

#include "common/number_text.h"
#include "common/text_util.h"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    const auto strict = parse_reply_number(text);
    // The strict reader stands for float(reply.strip()).
    const QString stripped = strip_whitespace(text);
    const auto python = parse_number(stripped);
    const auto integer = parse_integer(text);
    if (strict) {
        FUZZ_CHECK(python.has_value());
        FUZZ_CHECK(std::isnan(*strict) == std::isnan(*python));
        if (!std::isnan(*strict))
            FUZZ_CHECK(*strict == *python);
        // Only ASCII digits, sign, point and exponent survive the strict reader.
        for (QChar c : stripped)
            FUZZ_CHECK(c.unicode() < 128);
    }
    if (integer && strict && std::fabs(double(*integer)) < 9007199254740992.0)
        FUZZ_CHECK(double(*integer) == *strict);
    if (integer)
        FUZZ_CHECK(parse_number(text).has_value());
    // The formatters never produce a text their own reader refuses.
    if (python && std::isfinite(*python)) {
        const auto again = parse_number(format_shortest(*python));
        FUZZ_CHECK(again && *again == *python);
        FUZZ_CHECK(parse_number(format_fixed(*python, 3)).has_value());
    }
    return 0;
}
