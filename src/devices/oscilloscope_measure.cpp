// Oscilloscope driver: batch and single measurements, the get_measurement snapshot and the cursor read-out.
#include "devices/oscilloscope.h"

#include <chrono>
#include <cmath>

#include "common/console.h"
#include "devices/oscilloscope_common.h"
#include "platform/visa/session.h"

using namespace scope_detail;

// Reads voltages, times and cursor positions from the oscilloscope in the command words of its
// brand. A single measurement is taken as part of a batch: measure_vpp and its siblings go through
// _measure_item to measure_channel_batch, which picks the brand's batch routine. Replies then pass
// through judge, so a quantity the scope could not measure ends as none instead of a huge number.
// get_measurement joins the current settings with readings of the enabled channels. These methods
// call one another while holding the operation lock, so that lock has to stay re-entrant.
const QStringList Oscilloscope::MEASURE_ITEMS = {"VPP",    "VMAX",      "VMIN",     "VRMS",    "FREQUENCY",
                                                 "PERIOD", "DUTYCYCLE", "RISETIME", "FALLTIME"};

// The left word is the key under which a batch stores its result, the right one goes after
// MEASUREMENT:IMMED:TYPE. The keys must match those in the other map and in default_measure_items,
// or word_of sends the key itself.
const Oscilloscope::MeasureMap Oscilloscope::TEK_MEASURE_MAP = {
    {"Vpp", "PK2PK"},      {"Vmax", "MAXIMUM"}, {"Vmin", "MINIMUM"},   {"Vrms", "RMS"},      {"Freq", "FREQUENCY"},
    {"Period", "PERIOD"}, {"Duty", "PDUTY"},    {"Rise", "RISETIME"}, {"Fall", "FALLTIME"},
};

const Oscilloscope::MeasureMap Oscilloscope::KS_MEASURE_MAP = {
    {"Vpp", "VPP"},        {"Vmax", "VMAX"},  {"Vmin", "VMIN"},      {"Vrms", "VRMS"},     {"Freq", "FREQuency"},
    {"Period", "PERiod"}, {"Duty", "PDUTy"}, {"Rise", "RISetime"}, {"Fall", "FALLtime"},
};

// A reference, not a copy: a word changed in the Keysight map changes for Rigol too.
const Oscilloscope::MeasureMap& Oscilloscope::RIGOL_MEASURE_MAP = Oscilloscope::KS_MEASURE_MAP;

// Vrms and Fall are left out here; _measure_item appends them when one of them is asked for.
QStringList Oscilloscope::default_measure_items()
{
    return {"Vpp", "Vmax", "Vmin", "Freq", "Period", "Duty", "Rise"};
}

namespace {

QString word_of(const Oscilloscope::MeasureMap& map, const QString& key)
{
    // "Vpp" gives "PK2PK" with the Tektronix map. A key that is not in the map is sent as it
    // stands, so a caller can also pass an instrument word directly.
    for (const auto& [k, word] : map) {
        if (k == key)
            return word;
    }
    return key;
}

// Instruments answer about 9.9e37 for a measurement they cannot make.
constexpr double INVALID_MAGNITUDE = 9.9e37;

// One measurement reply, already stripped: none for the invalid markers, else its value. Throws when it is
// no number (the caller makes that none too).
std::optional<double> judge(const QString& reply, bool lower_case_marker)
{
    if (reply.isEmpty() || reply == QLatin1String("nan") || reply == QLatin1String("9.91E+37") ||
        (lower_case_marker && reply == QLatin1String("9.91e+37")))
        return std::nullopt;
    const double v = read_number(reply);
    // Compared by size, because the marker can come in other spellings or with a minus sign:
    // "9.9E+37" and "-9.9E+37" both become none, while "3.3" passes as 3.3.
    if (std::fabs(v) >= INVALID_MAGNITUDE)
        return std::nullopt;
    return v;
}

}  // namespace

// Without items the default keys are measured. With no instrument, or when a command outside the
// per-item handling fails, the caller still gets a batch built from the keys alone, so no
// std::exception from the session leaves this method.
ScopeMeasurementBatch Oscilloscope::measure_channel_batch(int channel, const std::optional<QStringList>& items)
{
    const QStringList keys = items ? *items : default_measure_items();
    auto lock = operation_lock();
    try {
        auto inst = _get_instrument();
        if (!inst)
            return ScopeMeasurementBatch(keys);
        const QString ch = _ch_name(channel);
        if (brand == DeviceBrand::TEKTRONIX)
            return _measure_batch_tektronix(*inst, ch, keys);
        if (brand == DeviceBrand::KEYSIGHT)
            return _measure_batch_keysight(*inst, ch, keys);
        // Any brand other than Tektronix and Keysight is addressed with the Rigol commands.
        return _measure_batch_rigol(*inst, ch, keys);
    } catch (const std::exception& e) {
        console_line(QStringLiteral("批量测量失败: ") + error_text(e));
        return ScopeMeasurementBatch(keys);
    }
}

// Long records are cut to 1000 points for the duration of the batch, if _reduce_record_length asks
// for it, and the old length is put back on the way out. A key whose query fails gets none and the
// loop goes on with the next.
ScopeMeasurementBatch Oscilloscope::_measure_batch_tektronix(Session& inst, const QString& ch,
                                                             const QStringList& items)
{
    auto lock = operation_lock();
    ScopeMeasurementBatch batch(items);
    qint64 saved_length = 0;
    bool restore = false;
    if (_reduce_record_length.load()) {
        try {
            // Read as a real number first, so that a reply such as "1.0E+6" is accepted and
            // becomes 1000000.
            saved_length = truncate_to_int(read_number(ask(inst, QStringLiteral("HORIZONTAL:RECORDLENGTH?"))));
            // A record of exactly 10000 points is left alone; one of 10001 is reduced.
            if (saved_length > 10000) {
                inst.write(QStringLiteral("HORIZONTAL:RECORDLENGTH 1000"));
                // Set after the write has returned, so a reduction that failed is not followed by
                // a restoring write.
                restore = true;
            }
        } catch (...) {
            // Measured at the instrument's own length.
        }
    }
    // The destructor restores the length on a normal return and also when one of the writes below
    // throws. It must swallow its own failure, since an exception leaving a destructor ends the
    // program.
    struct Restore {
        Session& inst;
        bool on;
        qint64 length;
        ~Restore()
        {
            if (!on)
                return;
            try {
                inst.write("HORIZONTAL:RECORDLENGTH " + QString::number(length));
            } catch (...) {
                // The instrument keeps 1000 points.
            }
        }
    } restore_guard{inst, restore, saved_length};

    inst.write(QStringLiteral("MEASUREMENT:MEAS1:STATE OFF;MEASUREMENT:MEAS2:STATE OFF;MEASUREMENT:MEAS3:STATE OFF;"
                              "MEASUREMENT:MEAS4:STATE OFF"));
    // The immediate measurement works on this source, so it has to be chosen before the first type
    // is queried.
    inst.write("MEASUREMENT:IMMED:SOURCE " + ch);
    for (const QString& key : items) {
        try {
            inst.write("MEASUREMENT:IMMED:TYPE " + word_of(TEK_MEASURE_MAP, key));
            batch.set(key, judge(ask(inst, QStringLiteral("MEASUREMENT:IMMED:VALUE?")), true));
        } catch (...) {
            batch.set(key, std::nullopt);
        }
    }
    return batch;
}

ScopeMeasurementBatch Oscilloscope::_measure_batch_keysight(Session& inst, const QString& ch, const QStringList& items)
{
    auto lock = operation_lock();
    ScopeMeasurementBatch batch(items);
    for (const QString& key : items) {
        try {
            // Query and channel go out in one message, for example "MEASure:VPP? " followed by the
            // channel name, so no measurement source has to be set beforehand.
            batch.set(key, judge(ask(inst, "MEASure:" + word_of(KS_MEASURE_MAP, key) + "? " + ch), false));
        } catch (...) {
            batch.set(key, std::nullopt);
        }
    }
    return batch;
}

ScopeMeasurementBatch Oscilloscope::_measure_batch_rigol(Session& inst, const QString& ch, const QStringList& items)
{
    auto lock = operation_lock();
    ScopeMeasurementBatch batch(items);
    // Outside the per-item handling: if this write fails, the whole batch is given up.
    inst.write(QStringLiteral("MEASure:STATe ON"));
    for (const QString& key : items) {
        try {
            const QString word = word_of(RIGOL_MEASURE_MAP, key);
            inst.write("MEASure:ITEM " + word + "," + ch);
            QString reply = ask(inst, "MEASure:ITEM? " + word + "," + ch);
            // Only the first field of a comma-separated reply is the value: "1.25,3" is cut to
            // "1.25".
            const int comma = reply.indexOf(QLatin1Char(','));
            if (comma >= 0)
                reply.truncate(comma);
            batch.set(key, judge(reply, false));
        } catch (...) {
            batch.set(key, std::nullopt);
        }
    }
    return batch;
}

// Translates the name to a batch key, measures the default set and picks the one value. "VPP" is
// among the seven defaults; "VRMS" becomes "Vrms", which is not, so eight items are measured. A
// name that is not in the table is used as the key unchanged.
std::optional<double> Oscilloscope::_measure_item(const QString& item, int channel)
{
    static const std::vector<std::pair<QString, QString>> names = {
        {"VPP", "Vpp"},       {"VMAX", "Vmax"},     {"VMIN", "Vmin"},         {"VRMS", "Vrms"},     {"FREQUENCY", "Freq"},
        {"PERIOD", "Period"}, {"DUTYCYCLE", "Duty"}, {"RISETIME", "Rise"}, {"FALLTIME", "Fall"},
    };
    QString key = item;
    for (const auto& [name, k] : names) {
        if (name == item)
            key = k;
    }
    QStringList items = default_measure_items();
    if (!items.contains(key))
        items << key;
    return measure_channel_batch(channel, items).get(key);
}

std::optional<double> Oscilloscope::measure_vpp(int channel) { return _measure_item("VPP", channel); }
std::optional<double> Oscilloscope::measure_vmax(int channel) { return _measure_item("VMAX", channel); }
std::optional<double> Oscilloscope::measure_vmin(int channel) { return _measure_item("VMIN", channel); }
std::optional<double> Oscilloscope::measure_vrms(int channel) { return _measure_item("VRMS", channel); }
std::optional<double> Oscilloscope::measure_frequency(int channel) { return _measure_item("FREQUENCY", channel); }
std::optional<double> Oscilloscope::measure_period(int channel) { return _measure_item("PERIOD", channel); }
std::optional<double> Oscilloscope::measure_duty_cycle(int channel) { return _measure_item("DUTYCYCLE", channel); }
std::optional<double> Oscilloscope::measure_rise_time(int channel) { return _measure_item("RISETIME", channel); }
std::optional<double> Oscilloscope::measure_fall_time(int channel) { return _measure_item("FALLTIME", channel); }

// Runs nine batches, one per quantity, so the values come from successive moments. The lock is
// held across them, which keeps other operations that take it from changing the scope in between.
ScopeMeasurementBatch Oscilloscope::measure_all(int channel)
{
    auto lock = operation_lock();
    ScopeMeasurementBatch all;
    all.set("Vpp", measure_vpp(channel));
    all.set("Vmax", measure_vmax(channel));
    all.set("Vmin", measure_vmin(channel));
    all.set("Vrms", measure_vrms(channel));
    all.set("Freq", measure_frequency(channel));
    all.set("Period", measure_period(channel));
    all.set("Duty", measure_duty_cycle(channel));
    all.set("Rise", measure_rise_time(channel));
    all.set("Fall", measure_fall_time(channel));
    return all;
}

namespace {

ConfigValue reading_value(const std::optional<double>& v)
{
    // An empty ConfigValue stands for a reading that was not taken.
    return v ? ConfigValue(*v) : ConfigValue();
}

}  // namespace

ConfigRecord Oscilloscope::get_measurement()
{
    auto lock = operation_lock();
    const ScopeSettings s = settings();
    // Taken before the channel measurements, so it dates the settings rather than the end of the
    // readings.
    const double timestamp =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    ConfigRecord record;
    record.set("is_running", s.is_running);
    record.set("trigger_mode", s.trigger_mode);
    record.set("trigger_source", s.trigger_source);
    record.set("trigger_level", s.trigger_level);
    record.set("timebase_scale", s.timebase_scale);
    ConfigRecord channels;
    for (int n = 1; n <= MAX_CHANNELS; ++n) {
        const ScopeChannelSettings& cs = s.channels[size_t(n - 1)];
        ConfigRecord ch = cs.to_record();
        // Readings are made for enabled channels alone; a disabled channel gets just its settings.
        if (cs.enabled) {
            // A reading that was not taken stays null, never 0.0.
            try {
                ch.set("vpp", reading_value(measure_vpp(n)));
                ch.set("frequency", reading_value(measure_frequency(n)));
            } catch (...) {
                // Both are cleared together: if the frequency call throws, the vpp already stored
                // is dropped too.
                ch.set("vpp", ConfigValue());
                ch.set("frequency", ConfigValue());
            }
        }
        channels.set(QString::number(n), ch);
    }
    record.set("channels", channels);
    record.set("timestamp", timestamp);
    return record;
}

// ---- cursors ----

namespace {

using Pair = std::pair<double, double>;

std::optional<double> read_position(Session& inst, const char* query)
{
    // Any failure, a time-out as well as a reply that is no number, means none, which lets the
    // callers try the next spelling of the query.
    try {
        return read_number(ask(inst, QString::fromLatin1(query)));
    } catch (...) {
        return std::nullopt;
    }
}

Pair ordered(double a, double b)
{
    // Callers get the smaller position first, whichever cursor it belongs to: 0.5 and -0.2 come
    // back as (-0.2, 0.5).
    return a <= b ? Pair{a, b} : Pair{b, a};
}

std::optional<Pair> tektronix_cursors(Session& inst)
{
    bool on = true;
    try {
        const QString state = ask(inst, QStringLiteral("CURSOR:STATE?"));
        // An answer other than "1" or "ON" means the cursors are off, and no position is queried.
        on = state == QLatin1String("1") || state.toUpper() == QLatin1String("ON");
    } catch (...) {
        // An unanswered state query counts as cursors on.
    }
    if (!on)
        return std::nullopt;
    static const std::pair<const char*, const char*> pairs[] = {
        {"CURSOR:VBAR:POSITION1?", "CURSOR:VBAR:POSITION2?"},
        {"CURSOR:VBARS:POSITION1?", "CURSOR:VBARS:POSITION2?"},
        {"CURSOR:A:POSITION?", "CURSOR:B:POSITION?"},
    };
    for (const auto& [first, second] : pairs) {
        const auto a = read_position(inst, first);
        if (!a)
            continue;
        const auto b = read_position(inst, second);
        if (!b)
            return std::nullopt;   // a pair that gave A but not B ends the search
        return ordered(*a, *b);
    }
    return std::nullopt;
}

std::optional<Pair> listed_cursors(Session& inst, bool keysight)
{
    static const std::vector<std::pair<const char*, const char*>> ks = {
        {"MEASure:CURSor:X1P?", "MEASure:CURSor:X2P?"},
        {"CURSor:X1P?", "CURSor:X2P?"},
        {":MEASure:CURSor:MANual:AX?", ":MEASure:CURSor:MANual:BX?"},
    };
    static const std::vector<std::pair<const char*, const char*>> rigol = {
        {":MEASure:CURSor:MANual:AX?", ":MEASure:CURSor:MANual:BX?"},
        {":MEASure:CURSor:MANual:CURSOR_A:XPOS?", ":MEASure:CURSor:MANual:CURSOR_B:XPOS?"},
    };
    // Unlike the Tektronix search, a pair that answers for the first cursor but not for the second
    // does not end the search; the next pair is tried.
    for (const auto& [first, second] : keysight ? ks : rigol) {
        const auto a = read_position(inst, first);
        if (!a)
            continue;
        const auto b = read_position(inst, second);
        if (b)
            return ordered(*a, *b);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::pair<double, double>> Oscilloscope::get_cursor_positions()
{
    auto lock = operation_lock();
    try {
        auto inst = _get_instrument();
        if (!inst)
            return std::nullopt;
        // Unknown queries are expected here, and each can cost a full time-out, hence the short
        // one. Declared after inst, so that the guard is destroyed while the session is still
        // held.
        TimeoutGuard timeout(*inst, CURSOR_TIMEOUT_MS);
        const auto result = brand == DeviceBrand::TEKTRONIX ? tektronix_cursors(*inst)
                                                            : listed_cursors(*inst, brand == DeviceBrand::KEYSIGHT);
        // Restored explicitly so that a failure reaches the catch below and is reported; the
        // destructor would swallow it.
        timeout.restore();
        return result;
    } catch (const std::exception& e) {
        console_line(QStringLiteral("读取光标位置失败: ") + error_text(e));
        return std::nullopt;
    }
}
