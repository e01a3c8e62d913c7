// The magnetic-field supply's replies, taken as its query does after the serial read (the read
// itself waits out 10 ms polls, far too slow to fuzz through a port): strict UTF-8 decoding,
// Python's strip, the strict number reader for the voltage and current, and the field computed
// from the current. The input is the reply's bytes.
// Invariants: a decoded reply encodes back to the same bytes and a refused one is no valid UTF-8;
// a number reply is a number whatever white space surrounds it; a finite current gives a field
// of its own sign that leads back to a current of that sign.

#include "fuzz_support.h"

#include "common/number_text.h"
#include "common/text_util.h"
#include "devices/magnetic_field_supply.h"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static MagneticFieldSupply* supply = new MagneticFieldSupply;  // conversions only, no port
    const QByteArray reply(reinterpret_cast<const char*>(data), int(size));

    const auto text = decode_utf8_strict(reply);
    if (text)
        FUZZ_CHECK(text->toUtf8() == reply);
    else
        FUZZ_CHECK(QString::fromUtf8(reply).toUtf8() != reply);
    if (!text)
        return 0;

    const QString stripped = strip_whitespace(*text);
    const auto value = parse_reply_number(stripped);
    const auto padded = parse_reply_number(" \t" + stripped + "\r\n");
    FUZZ_CHECK(value.has_value() == padded.has_value());
    if (value && !std::isnan(*value))
        FUZZ_CHECK(*value == *padded);

    if (value && std::isfinite(*value) && *value != 0.0) {
        const double field = supply->current_to_field(*value);
        FUZZ_CHECK(!std::isnan(field));
        FUZZ_CHECK(field == 0.0 || std::signbit(field) == std::signbit(*value));
        if (std::isfinite(field) && std::fabs(field) <= supply->max_field_gauss) {
            const double current = supply->field_to_current(field);
            FUZZ_CHECK(!std::isnan(current) && (current == 0.0 || std::signbit(current) == std::signbit(*value)));
        }
    }

    return 0;
}
