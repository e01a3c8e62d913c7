#pragma once
// Helpers shared by the oscilloscope driver's source files (not part of its interface).

#include <QString>

#include <exception>
#include <optional>

#include "common/config_value.h"
#include "common/text_util.h"

class Session;

namespace scope_detail {

constexpr int DEFAULT_TIMEOUT_MS = 10000;
constexpr int SCREENSHOT_TIMEOUT_MS = 30000;
constexpr int CURSOR_TIMEOUT_MS = 1000;

QString error_text(const std::exception& e);

// A command number: integers as digits, reals in shortest round-trip form; throws for a non-number.
QString number_text(const ConfigValue& v);

// A stripped reply read as a number: the strict reply reader, plus the words for infinity and
// not-a-number. Throws std::runtime_error otherwise.
double read_number(const QString& reply);
// The same on a byte range (the waveform pieces); nullopt when it is no number.
std::optional<double> read_number_bytes(const char* begin, const char* end);
// A stripped reply read as a decimal integer (no fraction, no exponent). Throws otherwise.
qint64 read_integer(const QString& reply);
// Toward zero; throws for a non-finite value or one beyond 64 bits.
qint64 truncate_to_int(double v);
// Point number of time t in a record: trunc((t - origin) / interval) + 1; throws for a zero interval.
qint64 point_number(double t, double origin, double interval);

// Whether a setting's read-back names the value sent: numbers as numbers, ON/OFF as 1/0, words by their
// short form ("POS" for "POSitive", "CHAN2" for "CHANnel2").
bool same_setting(const QString& sent, const QString& read);

// The query's reply, stripped.
QString ask(Session& inst, const QString& command);

// Sets the session's time-out for its lifetime and puts the old one back on every exit.
class TimeoutGuard {
public:
    TimeoutGuard(Session& inst, int ms);   // throws when the time-out cannot be read or set
    ~TimeoutGuard();
    // Puts the old value back now; throws when that fails (the destructor then does nothing).
    void restore();
    TimeoutGuard(const TimeoutGuard&) = delete;
    TimeoutGuard& operator=(const TimeoutGuard&) = delete;

private:
    Session& inst_;
    int saved_;
    bool active_ = true;
};

}  // namespace scope_detail
