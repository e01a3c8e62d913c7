// Simulated magnetic-field supply, thermal flow meters and high-power current source.
#include "sim/sim.h"

#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <cmath>

namespace {

// A plain decimal number as the instruments' manuals write them ("12.000", "-5", "0.125").
std::optional<double> plain_number(const QString& text)
{
    static const QRegularExpression re(QStringLiteral("^[+-]?(\\d+\\.?\\d*|\\.\\d+)([eE][+-]?\\d+)?$"));
    if (!re.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || !std::isfinite(v))   // past the doubles ("1e999"): no number this supply takes
        return std::nullopt;
    return v;
}

QString on_off(bool on)
{
    return on ? QStringLiteral("ON") : QStringLiteral("OFF");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Field supply

namespace {

// How long a held line or reply waits for the test to release it: a bound for a test that never
// does, far beyond any driver time-out a test waits out meanwhile (seconds under a sanitizer).
constexpr std::chrono::seconds HOLD_BOUND{120};

}  // namespace

SimFieldSupply::SimFieldSupply(const QString& idn) : idn_(idn) {}

// Replaces the answer to the next query only. Setting commands leave it waiting, and a second call
// before that query overwrites the first.
void SimFieldSupply::set_next_raw_reply(const QByteArray& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    next_raw_ = bytes;
}

// The hold flags have their own mutex, apart from the one guarding the setpoints, so a test can
// still read the supply's state while the line is held.
void SimFieldSupply::hold_input()
{
    std::lock_guard<std::mutex> lock(hold_mutex_);
    input_held_ = true;
}

void SimFieldSupply::release_input()
{
    {
        std::lock_guard<std::mutex> lock(hold_mutex_);
        input_held_ = false;
    }
    // Notified after the lock is dropped, so the woken reader does not at once block on the mutex
    // again.
    hold_cv_.notify_all();
}

// Arms the hold for one reply. Clearing reply_released_ matters: a release left over from an
// earlier round would otherwise let this reply straight through.
void SimFieldSupply::hold_next_reply()
{
    std::lock_guard<std::mutex> lock(hold_mutex_);
    hold_next_reply_ = true;
    reply_released_ = false;
}

// Also disarms a hold that no query has reached yet, so a release that comes early cancels it and
// the next reply goes out without waiting. The pause is stored under the same lock as the flag, so
// the waiting thread reads both together.
void SimFieldSupply::release_reply(int pause_ms)
{
    {
        std::lock_guard<std::mutex> lock(hold_mutex_);
        hold_next_reply_ = false;
        reply_released_ = true;
        release_pause_ms_ = pause_ms;
    }
    hold_cv_.notify_all();
}

// Returns true once a reply is waiting in _hold_reply, false on time-out. By then the query has
// been handled, because on_message calls _hold_reply after _handle.
bool SimFieldSupply::wait_for_held_reply(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(hold_mutex_);
    return hold_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return reply_held_; });
}

// Called without mutex_ held, since it may block for a long time. The final pause runs outside
// hold_mutex_ too, so the hold functions stay callable during it.
void SimFieldSupply::_hold_reply(SimConnection& c)
{
    int pause_ms = 0;
    {
        std::unique_lock<std::mutex> lock(hold_mutex_);
        // The exchange reads and disarms in one step, so just one reply is held for each call of
        // hold_next_reply.
        if (!std::exchange(hold_next_reply_, false))
            return;
        reply_held_ = true;
        // One condition variable serves three different waits: input release, reply release and
        // the test's wait for a held reply. Hence notify_all, with each waiter testing its own
        // predicate.
        hold_cv_.notify_all();
        // The wait gives up hold_mutex_ while it sleeps, which is what lets release_reply get in.
        // If no release comes, the reply goes on after HOLD_BOUND.
        hold_cv_.wait_for(lock, HOLD_BOUND, [this] { return reply_released_; });
        reply_held_ = false;
        // Both flags are cleared before the lock is dropped, so the next round starts from a clean
        // state.
        reply_released_ = false;
        pause_ms = release_pause_ms_;
    }
    // The reply goes out after the pause, or at once when the client has already sent more.
    if (pause_ms > 0)
        c.input_within(pause_ms);
}

void SimFieldSupply::on_bytes(SimConnection& c, const QByteArray& data, bool end_of_message)
{
    {
        // The transport's reader waits here, so nothing more is read from the line meanwhile.
        std::unique_lock<std::mutex> lock(hold_mutex_);
        // With no hold set the predicate is already true and this returns without sleeping.
        hold_cv_.wait_for(lock, HOLD_BOUND, [this] { return !input_held_; });
    }
    SimInstrument::on_bytes(c, data, end_of_message);
}

// The setpoint getters return what was programmed, whether or not the output is on. What the coil
// really gets comes from live_current and live_voltage.
double SimFieldSupply::voltage_setpoint() const { std::lock_guard<std::mutex> l(mutex_); return voltage_; }
double SimFieldSupply::current_setpoint() const { std::lock_guard<std::mutex> l(mutex_); return current_; }
bool SimFieldSupply::output() const { std::lock_guard<std::mutex> l(mutex_); return output_; }
double SimFieldSupply::ovp_level() const { std::lock_guard<std::mutex> l(mutex_); return ovp_; }
double SimFieldSupply::ocp_level() const { std::lock_guard<std::mutex> l(mutex_); return ocp_; }
bool SimFieldSupply::ovp_enabled() const { std::lock_guard<std::mutex> l(mutex_); return ovp_on_; }
bool SimFieldSupply::ocp_enabled() const { std::lock_guard<std::mutex> l(mutex_); return ocp_on_; }
bool SimFieldSupply::ovp_tripped() const { std::lock_guard<std::mutex> l(mutex_); return ovp_trip_; }
bool SimFieldSupply::ocp_tripped() const { std::lock_guard<std::mutex> l(mutex_); return ocp_trip_; }
bool SimFieldSupply::beep() const { std::lock_guard<std::mutex> l(mutex_); return beep_; }
int SimFieldSupply::baud_code() const { std::lock_guard<std::mutex> l(mutex_); return baud_code_; }
QString SimFieldSupply::control_mode() const { std::lock_guard<std::mutex> l(mutex_); return mode_; }

// Caller holds mutex_. The coil is a plain resistor, so the lower of the two limits wins: if
// COIL_OHM were 2, settings of 10 V and 8 A would give min(8, 10 / 2) = 5 A.
double SimFieldSupply::_live_current_locked() const
{
    if (!output_)
        return 0.0;
    // plain_number lets negative setpoints through, so the result is floored at zero.
    return std::max(0.0, std::min(current_, voltage_ / COIL_OHM));
}

double SimFieldSupply::live_current() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return _live_current_locked();
}

// The voltage across the coil, not the setpoint: while the current limit is in force this is lower
// than voltage_.
double SimFieldSupply::live_voltage() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return _live_current_locked() * COIL_OHM;
}

// Caller holds mutex_. Levels are compared with the live values, not the setpoints, and a value
// equal to its level does not trip. Voltage is tested first, so when both are exceeded only the
// voltage trip is recorded.
void SimFieldSupply::_check_protection_locked()
{
    if (!output_)
        return;
    const double i = _live_current_locked();
    if (ovp_on_ && i * COIL_OHM > ovp_) {
        ovp_trip_ = true;
        output_ = false;
    } else if (ocp_on_ && i > ocp_) {
        ocp_trip_ = true;
        output_ = false;
    }
}

// Caller holds mutex_. Carries out one line and returns the answer, or nullopt for a line that has
// none. known turns false for an unrecognised header or a bad argument, and the setting then keeps
// its old value.
std::optional<QString> SimFieldSupply::_handle(const QString& line, bool& known)
{
    known = true;
    // Split at the first space: ":VOLT 12.000" gives header ":VOLT" and argument "12.000". Without
    // a space the argument is empty, which is no number, so a bare ":VOLT" is unknown.
    const int space = line.indexOf(' ');
    const QString header = space < 0 ? line : line.left(space);
    const QString arg = space < 0 ? QString() : line.mid(space + 1);
    const auto number = plain_number(arg);
    // Only the exact upper-case words count; "1", "0" or "on" make the line unknown.
    const auto onoff = [&](bool& flag) {
        if (arg == "ON")
            flag = true;
        else if (arg == "OFF")
            flag = false;
        else
            known = false;
    };
    const auto set_number = [&](double& field) {
        if (number)
            field = *number;
        else
            known = false;
    };

    // Queries are compared as whole lines and return here, before the protection check at the end,
    // so reading never trips anything.
    if (line == "*IDN?") return idn_;
    if (line == ":OUTP?") return numeric_output_ ? QString(output_ ? "1" : "0") : on_off(output_);
    if (line == ":MEAS?") return scpi_fixed(_live_current_locked() * COIL_OHM, 3);
    if (line == ":MEAS:CURR?") return scpi_fixed(_live_current_locked(), 3);
    if (line == ":VOLT:PROT:STAT?") return on_off(ovp_on_);
    if (line == ":CURR:PROT:STAT?") return on_off(ocp_on_);
    if (line == ":VOLT:PROT:TRIP?") return QString(ovp_trip_ ? "1" : "0");
    if (line == ":CURR:PROT:TRIP?") return QString(ocp_trip_ ? "1" : "0");
    if (line == ":SYST:VERS?") return QStringLiteral("1999.0");
    if (line == ":SYST:MEM?") return QString::number(memory_);
    // Clears setpoints, output, protection switches and trips. The protection levels, the saved
    // settings and the control mode stay as they were.
    if (line == "*RST") {
        voltage_ = current_ = 0.0;
        output_ = false;
        ovp_on_ = ocp_on_ = ovp_trip_ = ocp_trip_ = false;
        return std::nullopt;
    }
    // Clearing a trip does not bring the output back; that takes a new ":OUTP ON".
    if (line == ":OUTP:PROT:CLE") {
        ovp_trip_ = ocp_trip_ = false;
        return std::nullopt;
    }
    if (line == ":SYST:LOC" || line == ":SYST:REM" || line == ":SYST:RWL") {
        // Drops the six characters of ":SYST:", leaving "LOC", "REM" or "RWL".
        mode_ = line.mid(6);
        return std::nullopt;
    }
    if (header == ":OUTP") {
        // Works on a copy, so a bad argument leaves the present state in place.
        bool on = output_;
        onoff(on);
        // A tripped protection keeps the output off until it is cleared.
        output_ = on && !ovp_trip_ && !ocp_trip_;
    } else if (header == ":VOLT") {
        set_number(voltage_);
    } else if (header == ":CURR") {
        set_number(current_);
    } else if (header == ":APPL") {
        const QStringList parts = arg.split(',');
        // Needs exactly two numbers with no space around the comma: "12.000,5.000" is taken,
        // "12.000, 5.000" is not. Both are parsed before either is stored, so a half-valid line
        // changes nothing.
        const auto v = parts.size() == 2 ? plain_number(parts[0]) : std::nullopt;
        const auto i = parts.size() == 2 ? plain_number(parts[1]) : std::nullopt;
        if (v && i) {
            voltage_ = *v;
            current_ = *i;
        } else {
            known = false;
        }
    } else if (header == ":VOLT:PROT") {
        set_number(ovp_);
    } else if (header == ":CURR:PROT") {
        set_number(ocp_);
    } else if (header == ":VOLT:PROT:STAT") {
        onoff(ovp_on_);
    } else if (header == ":CURR:PROT:STAT") {
        onoff(ocp_on_);
    } else if (header == ":SYST:BEEP:STAT") {
        onoff(beep_);
    } else if (header == ":SYST:COMM:SER:BAUD" && number) {
        // The conversion drops any fraction, here and for the memory slots below.
        baud_code_ = int(*number);
    } else if (header == "*SAV" && number) {
        // A slot keeps the two setpoints only, not the output or protection settings. Saving to a
        // used slot overwrites it.
        saved_[int(*number)] = {voltage_, current_};
        memory_ = int(*number);
    } else if (header == "*RCL" && number) {
        const auto it = saved_.find(int(*number));
        // Recalling a slot that was never saved leaves the setpoints alone, yet the slot still
        // becomes the one ":SYST:MEM?" reports.
        if (it != saved_.end()) {
            voltage_ = it->second.voltage;
            current_ = it->second.current;
        }
        memory_ = int(*number);
    } else {
        known = false;
    }
    // An accepted setting may raise the live values or lower a level, so protection is tested at
    // once. With 10 V across the coil and voltage protection on, ":VOLT:PROT 8.000" switches the
    // output off here.
    if (known)
        _check_protection_locked();
    return std::nullopt;
}

void SimFieldSupply::on_message(SimConnection& c, const QByteArray& message)
{
    const QString line = QString::fromUtf8(message).trimmed();
    const bool query = line.endsWith('?');
    std::optional<QString> answer;
    std::optional<QByteArray> raw;
    bool known = true;
    {
        // The lock covers only the state change and the choice of answer. It must be gone before
        // _hold_reply, or a test reading a setpoint while the reply is held would block.
        std::lock_guard<std::mutex> lock(mutex_);
        answer = _handle(line, known);
        if (!known)
            note_unknown_command(line);
        // Taken even when the query is unknown, so a test can have any query answered with raw
        // bytes.
        if (query && next_raw_)
            raw = std::exchange(next_raw_, std::nullopt);
    }
    // A query the supply does not know is never answered: its caller waits out its time-out.
    if (!query || (!raw && !known))
        return;
    // Reached only by queries that will get a reply, so setting commands and unanswered queries do
    // not use up an armed hold.
    _hold_reply(c);
    // Raw bytes go out as given, with no line ending added; a normal answer gets the configured
    // one.
    if (raw)
        reply(c, *raw);
    else
        reply(c, answer.value_or(QString()).toUtf8() + (crlf_ ? "\r\n" : "\n"));
}

// ---------------------------------------------------------------------------------------------
// Thermal flow meters

namespace {

// The meters' command texts, keyed by the driver's command keys; written from the manuals' tables.
QMap<QString, QString> thermal_commands(ThermalDialect d)
{
    // The order is the contract: each dialect's list below must give its texts in this same order,
    // because keys and texts are paired by index.
    static const QStringList keys{
        "set_temperature", "set_heating_rate", "set_power", "output_on", "output_off",
        "output_status", "start_measurement", "stop_measurement", "query_temperature",
        "query_heat_flow", "query_heating_power", "query_status", "reset", "self_test",
    };
    QStringList t;
    // Texts with a {value:.Nf} field are templates. _match_value reads the part before the field
    // as the command and N as the required number of decimals.
    switch (d) {
    case ThermalDialect::NETZSCH:
        t = QStringList{"TEMP {value:.2f}", "RATE {value:.2f}", "POWER {value:.3f}", "OUTP ON", "OUTP OFF", "OUTP?",
             "START", "STOP", "TEMP?", "HF?", "POWER?", "STATUS?", "*RST", "*TST?"};
        break;
    case ThermalDialect::TA_INSTRUMENTS:
        t = QStringList{"TEMP:SET {value:.2f}", "RATE {value:.2f}", "HEAT:POWER {value:.3f}", "OUTP ON", "OUTP OFF", "OUTP?",
             "RUN", "STOP", "TEMP?", "HF?", "HEAT?", "STATE?", "*RST", "*TST?"};
        break;
    case ThermalDialect::LINSEIS:
        t = QStringList{"SET:TEMP {value:.2f}", "SET:RATE {value:.2f}", "SET:POWER {value:.3f}", "OUTP ON", "OUTP OFF",
             "OUTP:STAT?", "INIT", "ABOR", "MEAS:TEMP?", "MEAS:FLUX?", "MEAS:POWER?", "STAT:OPER?", "*RST", "*TST?"};
        break;
    case ThermalDialect::METTLER_TOLEDO:
        t = QStringList{"SET TEMP {value:.2f}", "SET RATE {value:.2f}", "SET POWER {value:.3f}", "OUTP ON", "OUTP OFF", "OUTP?",
             "START", "ABORT", "TEMP?", "HEATFLOW?", "POWER?", "STATUS?", "*RST", "*TST?"};
        break;
    case ThermalDialect::PERKINELMER:
        t = QStringList{"SOUR:TEMP {value:.2f}", "SOUR:RATE {value:.2f}", "SOUR:POW {value:.3f}", "OUTP ON", "OUTP OFF",
             "OUTP?", "INIT", "ABOR", "MEAS:TEMP?", "MEAS:FLUX?", "MEAS:POW?", "STAT:OPER?", "*RST", "*TST?"};
        break;
    case ThermalDialect::SHIMADZU:
        t = QStringList{"TEMP {value:.2f}", "RATE {value:.2f}", "POWER {value:.3f}", "OUTP ON", "OUTP OFF", "OUTP?",
             "MEASURE START", "MEASURE STOP", "TEMP?", "DSC?", "POWER?", "STAT?", "*RST", "*TST?"};
        break;
    case ThermalDialect::HITACHI:
        t = QStringList{"TEMP {value:.2f}", "RATE {value:.2f}", "HEAT {value:.3f}", "OUTP ON", "OUTP OFF", "OUTP?",
             "START", "STOP", "TEMP?", "HEAT?", "HPWR?", "STAT?", "*RST", "*TST?"};
        break;
    case ThermalDialect::GENERIC:
        t = QStringList{"SOUR:TEMP {value:.2f}", "SOUR:RATE {value:.2f}", "SOUR:HEAT:POW {value:.3f}", "OUTP:STAT ON",
             "OUTP:STAT OFF", "OUTP:STAT?", "INIT", "ABOR", "MEAS:TEMP?", "MEAS:FLUX?", "MEAS:HEAT?",
             "STAT:OPER?", "*RST", "*TST?"};
        break;
    }
    QMap<QString, QString> m;
    // value(i) yields an empty string past the end of the list, so a dialect without a list would
    // get empty texts rather than an index failure.
    for (int i = 0; i < keys.size(); ++i)
        m.insert(keys[i], t.value(i));
    return m;
}

}  // namespace

// The clock for the temperature ramp starts at construction.
SimThermalMeter::SimThermalMeter(ThermalDialect dialect, const QString& idn)
    : dialect_(dialect), idn_(idn), commands_(thermal_commands(dialect)), last_(std::chrono::steady_clock::now())
{
}

// An unknown key gives an empty string. For the settings the text is the template with its
// {value:.Nf} field, not a line ready to send.
QString SimThermalMeter::command_text(const QString& key) const
{
    return commands_.value(key);
}

// The command must equal the received line in full. An override is looked up before the command
// itself, so an overridden setting is not carried out.
void SimThermalMeter::set_reply_override(const QString& command, const QString& reply)
{
    std::lock_guard<std::mutex> l(mutex_);
    overrides_.insert(command, reply);
}

void SimThermalMeter::clear_reply_overrides()
{
    std::lock_guard<std::mutex> l(mutex_);
    overrides_.clear();
}

// The temperature is worked out on demand, with no timer behind it, so even this const getter
// moves the model forward before reading.
double SimThermalMeter::temperature() const
{
    std::lock_guard<std::mutex> l(mutex_);
    _advance_locked();
    return temperature_;
}

double SimThermalMeter::target_temperature() const { std::lock_guard<std::mutex> l(mutex_); return target_; }
double SimThermalMeter::heating_rate() const { std::lock_guard<std::mutex> l(mutex_); return rate_; }
double SimThermalMeter::power_setpoint() const { std::lock_guard<std::mutex> l(mutex_); return power_; }
bool SimThermalMeter::output() const { std::lock_guard<std::mutex> l(mutex_); return output_; }
bool SimThermalMeter::running() const { std::lock_guard<std::mutex> l(mutex_); return running_; }
int SimThermalMeter::resets() const { std::lock_guard<std::mutex> l(mutex_); return resets_; }

// Uses the same formula as the heat flow query, so the two must change together. Power 10 with the
// output on at 45 degrees gives 10 * 0.8 + 20 * 0.05 = 9.
double SimThermalMeter::heat_flow() const
{
    std::lock_guard<std::mutex> l(mutex_);
    _advance_locked();
    return (output_ ? power_ * 0.8 : 0.0) + (temperature_ - 25.0) * 0.05;
}

// Caller holds mutex_. Moves the temperature towards the target by rate times elapsed minutes: at
// rate 10, 30 seconds after 25 degrees with target 100, the step is 5 and the result 30.
void SimThermalMeter::_advance_locked() const
{
    const auto now = std::chrono::steady_clock::now();
    const double minutes = std::chrono::duration<double>(now - last_).count() / 60.0;
    // Updated even with the output off. Otherwise the idle time would count as heating at the
    // first step after switching on.
    last_ = now;
    if (!output_)
        return;
    const double step = std::fabs(rate_) * minutes;
    const double gap = target_ - temperature_;
    // When the gap is no larger than the step, the temperature lands on the target instead of
    // passing it. copysign makes the same line cool when the target is lower.
    temperature_ += std::fabs(gap) <= step ? gap : std::copysign(step, gap);
}

// Tells whether the line is the setting named by key, and fills value only when it returns true. A
// text without a value field never matches.
bool SimThermalMeter::_match_value(const QString& key, const QString& line, double& value) const
{
    const QString tmpl = commands_.value(key);
    static const QRegularExpression field(QStringLiteral("\\{value:\\.(\\d)f\\}$"));
    const auto m = field.match(tmpl);
    if (!m.hasMatch())
        return false;
    // The prefix keeps its trailing space, so "TEMP?" is not mistaken for the setting "TEMP
    // {value:.2f}".
    const QString prefix = tmpl.left(m.capturedStart());
    if (!line.startsWith(prefix))
        return false;
    // Exactly the dialect's number of decimals: "TEMP 25.00", not "TEMP 25" or "TEMP 25.000".
    const QRegularExpression number(QStringLiteral("^-?\\d+\\.\\d{%1}$").arg(m.captured(1)));
    const QString rest = line.mid(prefix.size());
    if (!number.match(rest).hasMatch())
        return false;
    value = rest.toDouble();
    return true;
}

// Caller holds mutex_. Fixed texts are compared as whole lines first, then the three settings that
// carry a value. A nullopt answer means the line has no reply of its own.
std::optional<QString> SimThermalMeter::_handle(const QString& line, bool& known)
{
    known = true;
    // Must come before any change: time already passed is then counted with the old target, rate
    // and output state, not with the ones this line sets.
    _advance_locked();
    if (const auto it = overrides_.find(line); it != overrides_.end())
        return it.value();
    const auto is = [&](const char* key) { return line == commands_.value(QString::fromLatin1(key)); };
    double v = 0.0;
    if (line == "*IDN?")
        return idn_;
    if (is("self_test"))
        return QStringLiteral("0");
    if (is("reset")) {
        // The temperature itself is not reset. It stays where it is, since the ramp stands still
        // while the output is off.
        target_ = 25.0;
        rate_ = 10.0;
        power_ = 0.0;
        output_ = running_ = false;
        ++resets_;
        return std::nullopt;
    }
    if (is("query_temperature"))
        return scpi_fixed(temperature_, 2);
    if (is("query_heat_flow"))
        return scpi_fixed((output_ ? power_ * 0.8 : 0.0) + (temperature_ - 25.0) * 0.05, 3);
    if (is("query_heating_power"))
        return scpi_fixed(output_ ? power_ : 0.0, 3);
    if (is("output_status")) {
        // Two dialects report the output as "1" or "0", the others as "ON" or "OFF".
        const bool words = dialect_ != ThermalDialect::GENERIC && dialect_ != ThermalDialect::LINSEIS;
        return words ? on_off(output_) : QString(output_ ? "1" : "0");
    }
    if (is("query_status"))
        return running_ ? QStringLiteral("RUNNING") : QStringLiteral("STOP");
    if (is("output_on")) {
        output_ = true;
    } else if (is("output_off")) {
        output_ = false;
    } else if (is("start_measurement")) {
        running_ = true;
    } else if (is("stop_measurement")) {
        running_ = false;
    } else if (_match_value("set_temperature", line, v)) {
        target_ = v;
    } else if (_match_value("set_heating_rate", line, v)) {
        rate_ = v;
    } else if (_match_value("set_power", line, v)) {
        power_ = v;
    } else {
        known = false;
    }
    return std::nullopt;
}

void SimThermalMeter::on_message(SimConnection& c, const QByteArray& message)
{
    // The line is not trimmed here, so a stray space or carriage return left in the message makes
    // the command unknown.
    const QString line = QString::fromUtf8(message);
    std::optional<QString> answer;
    bool known = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answer = _handle(line, known);
        if (!known)
            note_unknown_command(line);
    }
    // A query outside the dialect is never answered.
    if (known && line.endsWith('?'))
        reply(c, answer.value_or(QString()).toUtf8() + "\n");
}

// ---------------------------------------------------------------------------------------------
// Current source

std::optional<SimCurrentSource::Rating> SimCurrentSource::rating_of(const QString& model)
{
    // From the data sheets; the power rating is the product of the other two.
    static const std::pair<const char*, Rating> ratings[] = {
        {"2280S-60-3", {60.0, 3.2, 192.0}},
    };
    // The model is upper-cased before the search, so markers must be written in upper case. A
    // marker may stand anywhere in the model name.
    for (const auto& [marker, rating] : ratings) {
        if (model.toUpper().contains(QString::fromLatin1(marker)))
            return rating;
    }
    return std::nullopt;
}

// The member pointer chooses which rating applies, amps or volts. Errors are thrown before the
// caller assigns, so a refused value leaves the old setting in force.
double SimCurrentSource::_rated_number(const ScpiCall& call, double Rating::*limit) const
{
    const auto v = call.number(0);
    if (!v)
        throw ScpiError{-104, "Data type error"};
    // The rating itself is allowed: with 3.2 A, "3.2" passes and "3.3" gives -222. Written as a
    // negated <= so that NaN is refused too. A model without a rating has no upper limit here.
    if (rating_ && !(*v <= (*rating_).*limit))
        throw ScpiError{-222, "Data out of range"};
    return *v;
}

SimCurrentSource::SimCurrentSource(const QString& idn, double load_ohm)
    : ScpiInstrument(idn), load_ohm_(load_ohm), rating_(rating_of(model()))
{
    if (maker().toUpper().contains(QStringLiteral("KEITHLEY")))
        set_no_error_reply(QStringLiteral("0,\"No error\""));
    // For a rated model both protection levels start at the rating.
    if (rating_) {
        vprot_ = rating_->volts;
        iprot_ = rating_->amps;
    }
    // Builds the handler for a numeric query. command is the fixed key for overrides, whichever
    // spelling the client sent; value is called at query time, so it gives the present state. Both
    // are captured by copy, because the handler outlives this call.
    const auto number_query = [this](const QString& command, auto value) {
        return [this, command, value](const ScpiCall&) {
            if (const auto o = _override(command))
                return ScpiReply::text(*o);
            return ScpiReply::text(scpi_fixed(value(), 4));
        };
    };
    // In these patterns brackets mark optional parts and capitals the short form, so "CURR 1.5"
    // and "SOUR:CURR:LEV 1.5" both arrive here.
    on("[SOURce:]CURRent[:LEVel][:IMMediate][:AMPLitude]", [this](const ScpiCall& c) {
        current_ = _rated_number(c, &Rating::amps);
        return ScpiReply::none();
    });
    on("[SOURce:]CURRent[:LEVel][:IMMediate][:AMPLitude]?", number_query("SOUR:CURR?", [this] { return current_; }));
    on("[SOURce:]VOLTage:PROTection[:LEVel]", [this](const ScpiCall& c) {
        vprot_ = _rated_number(c, &Rating::volts);
        return ScpiReply::none();
    });
    on("[SOURce:]VOLTage:PROTection[:LEVel]?", number_query("SOUR:VOLT:PROT?", [this] { return vprot_; }));
    on("[SOURce:]CURRent:PROTection[:LEVel]", [this](const ScpiCall& c) {
        iprot_ = _rated_number(c, &Rating::amps);
        return ScpiReply::none();
    });
    on("[SOURce:]CURRent:PROTection[:LEVel]?", number_query("SOUR:CURR:PROT?", [this] { return iprot_; }));
    on("OUTPut[:STATe]", [this](const ScpiCall& c) {
        const auto b = c.boolean(0);
        if (!b)
            throw ScpiError{-104, "Data type error"};
        // The inhibit refuses only switching on; switching off is still accepted.
        if (*b && inhibit_)
            throw ScpiError{-221, "Settings conflict"};
        output_ = *b;
        return ScpiReply::none();
    });
    on("OUTPut[:STATe]?", [this](const ScpiCall&) {
        if (const auto o = _override("OUTP?"))
            return ScpiReply::text(*o);
        return ScpiReply::text(output_ ? "1" : "0");
    });
    on("MEASure[:SCALar]:CURRent[:DC]?", number_query("MEAS:CURR?", [this] { return _live_current_locked(); }));
    on("MEASure[:SCALar]:VOLTage[:DC]?",
       number_query("MEAS:VOLT?", [this] { return _live_current_locked() * load_ohm_; }));
    // Power is the current squared times the load: 2 A into 3 ohm gives 12 W.
    on("MEASure[:SCALar]:POWer[:DC]?", number_query("MEAS:POW?", [this] {
           const double i = _live_current_locked();
           return i * i * load_ohm_;
       }));
    on("*TST?", [this](const ScpiCall&) { return ScpiReply::text(_override("*TST?").value_or("0")); });
}

std::optional<QString> SimCurrentSource::_override(const QString& command) const
{
    const auto it = overrides_.find(command);
    if (it == overrides_.end())
        return std::nullopt;
    return it.value();
}

// The command must be the short form given in the constructor, such as "SOUR:CURR?" or "OUTP?". It
// then covers the long spellings of that query as well.
void SimCurrentSource::set_reply_override(const QString& command, const QString& reply)
{
    std::lock_guard<std::recursive_mutex> l(state_mutex_);
    overrides_.insert(command, reply);
}

void SimCurrentSource::clear_reply_overrides()
{
    std::lock_guard<std::recursive_mutex> l(state_mutex_);
    overrides_.clear();
}

// Only the current setpoint and the output are reset; protection levels, inhibit and reply
// overrides keep their values.
void SimCurrentSource::reset_state()
{
    current_ = 0.0;
    output_ = false;
}

// With 3 A set, 60 V protection and a 30 ohm load, the result is min(3, 60 / 30) = 2 A.
double SimCurrentSource::_live_current_locked() const
{
    // This test also keeps a zero load out of the division below.
    if (!output_ || !(load_ohm_ > 0))
        return 0.0;
    // The load takes the set current until its voltage reaches the protection level.
    return std::min(current_, vprot_ / load_ohm_);
}

double SimCurrentSource::current_setpoint() const { std::lock_guard<std::recursive_mutex> l(state_mutex_); return current_; }
double SimCurrentSource::voltage_protection() const { std::lock_guard<std::recursive_mutex> l(state_mutex_); return vprot_; }
double SimCurrentSource::current_protection() const { std::lock_guard<std::recursive_mutex> l(state_mutex_); return iprot_; }
bool SimCurrentSource::output() const { std::lock_guard<std::recursive_mutex> l(state_mutex_); return output_; }

void SimCurrentSource::set_output(bool on)
{
    std::lock_guard<std::recursive_mutex> l(state_mutex_);
    output_ = on;
}

// Setting the inhibit switches the output off at once. Releasing it does not switch it back on;
// that takes a new command or set_output.
void SimCurrentSource::set_inhibit(bool held)
{
    std::lock_guard<std::recursive_mutex> l(state_mutex_);
    inhibit_ = held;
    if (held)
        output_ = false;
}

double SimCurrentSource::live_current() const
{
    std::lock_guard<std::recursive_mutex> l(state_mutex_);
    return _live_current_locked();
}

// Follows from the limited current, so it levels off at the protection voltage: 10 V protection, 5
// ohm and 3 A set give 2 A and 10 V.
double SimCurrentSource::live_voltage() const
{
    std::lock_guard<std::recursive_mutex> l(state_mutex_);
    return _live_current_locked() * load_ohm_;
}
