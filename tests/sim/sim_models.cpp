// Simulated DC power supplies and digital multimeters.
#include "sim/sim.h"

#include <QThread>

#include <cmath>
#include <limits>

// ---------------------------------------------------------------------------------------------
// Load model

namespace {

constexpr double THERMAL_VOLTAGE = 0.025852;   // kT/q at 300 K
// Also the internal mark for an overload, compared with ==, so it must be passed on unchanged.
constexpr double OVERLOAD = 9.9e37;            // what meters report beyond their range

// A resistance of zero, below zero, NaN or infinity means nothing is connected, not a short
// circuit. A load with a diode does not count as open.
bool open_circuit(const SimLoad& l)
{
    return !l.diode && (!(l.resistance_ohm > 0) || std::isinf(l.resistance_ohm));
}

// The series resistance beside a diode; a value that is not positive and finite counts as none.
double resistance(const SimLoad& l)
{
    return l.resistance_ohm > 0 && std::isfinite(l.resistance_ohm) ? l.resistance_ohm : 0.0;
}

}  // namespace

// Voltage across the load at current i. With ideality 1, saturation current 1e-12 A, no resistance
// and 1 mA, the diode drops 0.025852 * ln(1e9), about 0.536 V.
double sim_load_voltage(const SimLoad& load, double i)
{
    // No voltage drives a current through an open circuit; infinity lets live() take the set-point
    // as the smaller value.
    if (open_circuit(load))
        return i > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    double v = resistance(load) * i;
    // The guard keeps a reverse current out of the logarithm, whose argument could turn negative.
    if (load.diode && i > 0)
        v += load.ideality * THERMAL_VOLTAGE * std::log1p(i / load.saturation_current_a);
    return v;
}

// The inverse of sim_load_voltage(): the current that a voltage v drives through the load. Zero or
// reverse voltage gives no current.
double sim_load_current(const SimLoad& load, double v)
{
    if (v <= 0 || open_circuit(load))
        return 0.0;
    // open_circuit() has already ruled out a resistance that is not positive and finite, so the
    // division is well defined.
    if (!load.diode)
        return v / load.resistance_ohm;
    // Series diode: solve v = i*R + n*Vt*ln(1 + i/Is) for i (monotonic in i).
    double lo = 0.0;
    // The resistor alone bounds the current from above, since the diode only takes voltage away
    // from it: 5 V across 100 ohm starts with 0.05 A. Without a resistor the search is capped at
    // 1000 A.
    double hi = resistance(load) > 0 ? v / resistance(load) : 1e3;
    // A fixed number of halvings needs no tolerance and is sure to end; 200 go well past the
    // precision of a double.
    for (int k = 0; k < 200; ++k) {
        const double mid = 0.5 * (lo + hi);
        if (sim_load_voltage(load, mid) > v)
            hi = mid;
        else
            lo = mid;
    }
    return 0.5 * (lo + hi);
}

// ---------------------------------------------------------------------------------------------
// Power supplies

SimPowerSupply::SimPowerSupply(const QString& idn, SupplyDialect dialect, std::vector<SimChannelRating> ratings)
    : ScpiInstrument(idn), dialect_(dialect), ratings_(std::move(ratings))
{
    // Must come before reset_state(), which fills the channels that exist, and needs ratings_ to
    // be in place.
    channels_.resize(ratings_.size());
    reset_state();

    const bool rigol = dialect == SupplyDialect::RIGOL;
    // Keysight answers every number as "+5.00000000E+00"; the others with four decimals.
    const bool keysight = maker().toUpper().startsWith("KEYSIGHT");
    // The handlers hold copies of these helper lambdas, and the helpers capture the local flags by
    // value, because both are used long after the constructor has returned.
    auto number_reply = [keysight](double v) {
        return ScpiReply::text(keysight ? scpi_scientific(v, 8) : scpi_fixed(v, 4));
    };
    // For handlers whose first argument must be a number; a missing or unreadable one ends the
    // command with -224.
    auto need_number = [](const ScpiCall& c) {
        auto v = c.number(0);
        if (!v)
            throw ScpiError{-224, "Illegal parameter value"};
        return *v;
    };
    // Shared by the voltage and current commands. The limits are checked in _set_checked(), which
    // throws, so reaching the return means the value was stored.
    auto set_value = [this, need_number](int ch, const ScpiCall& c, bool voltage) {
        if (ch == 0)
            throw ScpiError{-224, "Illegal parameter value"};
        _set_checked(ch, need_number(c), voltage);
        return ScpiReply::none();
    };

    on("INSTrument:NSELect", [this, need_number](const ScpiCall& c) {
        const double n = need_number(c);
        // A fraction such as 1.5 is refused as well. Together with the check in
        // INSTrument[:SELect] and the reset to 1, this keeps selected_ a valid channel for the
        // handlers that pass it to _channel().
        if (n < 1 || n > channel_count() || n != std::floor(n))
            throw ScpiError{-222, "Data out of range"};
        selected_ = int(n);
        return ScpiReply::none();
    });
    on("INSTrument:NSELect?", [this](const ScpiCall&) { return ScpiReply::text(QString::number(selected_)); });
    on("INSTrument[:SELect]", [this](const ScpiCall& c) {
        // Accepts the spellings known to _channel_arg(), such as "CH2", "OUTP2", "2" or "SECOND".
        const int ch = _channel_arg(c, 0);
        if (ch == 0)
            throw ScpiError{-224, "Illegal parameter value"};
        selected_ = ch;
        return ScpiReply::none();
    });
    on("INSTrument[:SELect]?", [this](const ScpiCall&) { return ScpiReply::text(QString("CH%1").arg(selected_)); });

    // selected_ is read when the command arrives, so it acts on the channel active at that time.
    on("[SOURce:]VOLTage[:LEVel][:IMMediate][:AMPLitude]",
       [this, set_value](const ScpiCall& c) { return set_value(selected_, c, true); });
    on("[SOURce:]VOLTage[:LEVel][:IMMediate][:AMPLitude]?",
       [this, number_reply](const ScpiCall&) { return number_reply(_channel(selected_)->voltage_setpoint); });
    on("[SOURce:]CURRent[:LEVel][:IMMediate][:AMPLitude]",
       [this, set_value](const ScpiCall& c) { return set_value(selected_, c, false); });
    on("[SOURce:]CURRent[:LEVel][:IMMediate][:AMPLitude]?",
       [this, number_reply](const ScpiCall&) { return number_reply(_channel(selected_)->current_limit); });

    // "OUTP ON" on the active channel, or "OUTP CH2,ON".
    on("OUTPut[:STATe]", ScpiArgs{1, 2}, [this](const ScpiCall& c) {
        // With two arguments the first names the channel and the second the state: "OUTP CH2,ON"
        // switches channel 2 and leaves the selection alone.
        const int ch = c.args.size() >= 2 ? _channel_arg(c, 0) : selected_;
        const auto state = c.boolean(c.args.size() >= 2 ? 1 : 0);
        if (ch == 0 || !state)
            throw ScpiError{-224, "Illegal parameter value"};
        SimChannelState* s = _channel(ch);
        // After an over-voltage trip, ON is accepted without an error, but the output stays off
        // until the trip is cleared.
        s->output = *state && !s->ovp_tripped;
        // Switching on with a voltage above the protection level trips at once.
        _check_ovp(ch);
        return ScpiReply::none();
    });
    on("OUTPut[:STATe]?", ScpiArgs{0, 1}, [this, rigol](const ScpiCall& c) {
        const int ch = _channel_arg(c, 0);
        if (ch == 0)
            throw ScpiError{-224, "Illegal parameter value"};
        const bool on = _channel(ch)->output;
        // The Rigol dialect answers in words, the others in digits.
        return ScpiReply::text(rigol ? (on ? "ON" : "OFF") : (on ? "1" : "0"));
    });
    on("MEASure[:SCALar]:VOLTage[:DC]?", ScpiArgs{0, 1}, [this, number_reply](const ScpiCall& c) {
        const int ch = _channel_arg(c, 0);
        if (ch == 0)
            throw ScpiError{-224, "Illegal parameter value"};
        return number_reply(live(ch).voltage);
    });
    on("MEASure[:SCALar]:CURRent[:DC]?", ScpiArgs{0, 1}, [this, number_reply](const ScpiCall& c) {
        const int ch = _channel_arg(c, 0);
        if (ch == 0)
            throw ScpiError{-224, "Illegal parameter value"};
        return number_reply(live(ch).current);
    });
    on("MEASure[:SCALar]:POWer[:DC]?", ScpiArgs{0, 1}, [this, number_reply](const ScpiCall& c) {
        const int ch = _channel_arg(c, 0);
        if (ch == 0)
            throw ScpiError{-224, "Illegal parameter value"};
        // Both factors come from one snapshot, so they belong to the same operating point even if
        // a setting changes meanwhile.
        const SimChannelOutput o = live(ch);
        return number_reply(o.voltage * o.current);
    });

    // Acts on the selected channel. A level lowered below the present output voltage trips
    // straight away.
    on("[SOURce:]VOLTage:PROTection[:LEVel]", [this, need_number](const ScpiCall& c) {
        const double v = need_number(c);
        if (v < 0)
            throw ScpiError{-222, "Data out of range"};
        _channel(selected_)->ovp_level = v;
        _check_ovp(selected_);
        return ScpiReply::none();
    });
    on("[SOURce:]VOLTage:PROTection[:LEVel]?",
       [this, number_reply](const ScpiCall&) { return number_reply(_channel(selected_)->ovp_level); });
    on("[SOURce:]VOLTage:PROTection:STATe", [this](const ScpiCall& c) {
        const auto b = c.boolean(0);
        if (!b)
            throw ScpiError{-224, "Illegal parameter value"};
        // Switching the protection on checks the present output too, not just later changes.
        _channel(selected_)->ovp_enabled = *b;
        _check_ovp(selected_);
        return ScpiReply::none();
    });
    on("[SOURce:]VOLTage:PROTection:STATe?", [this](const ScpiCall&) {
        return ScpiReply::text(_channel(selected_)->ovp_enabled ? "1" : "0");
    });
    on("[SOURce:]VOLTage:PROTection:TRIPped?", [this](const ScpiCall&) {
        return ScpiReply::text(_channel(selected_)->ovp_tripped ? "1" : "0");
    });
    // Clears the latch only. The output stays off until it is switched on again, and that runs the
    // check anew.
    auto clear_trip = [this](const ScpiCall&) {
        _channel(selected_)->ovp_tripped = false;
        return ScpiReply::none();
    };
    on("OUTPut:PROTection:CLEar", {}, clear_trip);
    on("[SOURce:]VOLTage:PROTection:CLEar", {}, clear_trip);

    // These forms name their channel in the header and leave selected_ as it is, so they can be
    // mixed with commands for the active channel.
    if (rigol) {
        // The channel named in the header: "CH2:VOLT 5.0", "CH2:CURR?".
        on("CH#:VOLTage", [set_value](const ScpiCall& c) { return set_value(c.suffix(0), c, true); });
        on("CH#:CURRent", [set_value](const ScpiCall& c) { return set_value(c.suffix(0), c, false); });
        // Checked before the lookup, so a suffix outside the channels is answered with -224.
        on("CH#:VOLTage?", [this, number_reply](const ScpiCall& c) {
            if (c.suffix(0) < 1 || c.suffix(0) > channel_count())
                throw ScpiError{-224, "Illegal parameter value"};
            return number_reply(_channel(c.suffix(0))->voltage_setpoint);
        });
        on("CH#:CURRent?", [this, number_reply](const ScpiCall& c) {
            if (c.suffix(0) < 1 || c.suffix(0) > channel_count())
                throw ScpiError{-224, "Illegal parameter value"};
            return number_reply(_channel(c.suffix(0))->current_limit);
        });
    }
}

// Puts the channels back to their defaults. With a 30 V, 3 A rating the limit becomes 1 A and the
// protection level 33 V, above what _set_checked() accepts as a set-point, so it does not trip
// until lowered.
void SimPowerSupply::reset_state()
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    for (size_t i = 0; i < channels_.size(); ++i) {
        // The load is wiring outside the instrument, so it survives a reset.
        const SimLoad load = channels_[i].load;
        channels_[i] = SimChannelState{};
        channels_[i].current_limit = std::min(1.0, ratings_[i].max_current);
        channels_[i].ovp_level = ratings_[i].max_voltage * 1.1;
        channels_[i].load = load;
    }
    selected_ = 1;
}

int SimPowerSupply::selected_channel() const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    return selected_;
}

// Channels are numbered from 1. A bad number throws a SCPI error, so this suits command handlers;
// the public accessors below return or ignore instead. It takes no lock itself.
SimChannelState* SimPowerSupply::_channel(int ch)
{
    if (ch < 1 || ch > channel_count())
        throw ScpiError{-224, "Illegal parameter value"};
    return &channels_[size_t(ch - 1)];
}

// Returns a copy, so the caller can read it without the lock; a channel that does not exist gives
// a default state.
SimChannelState SimPowerSupply::channel(int ch) const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    if (ch < 1 || ch > channel_count())
        return {};
    return channels_[size_t(ch - 1)];
}

// Replaces the whole state, load included, and checks neither the ratings nor the over-voltage
// protection. An unknown channel is ignored.
void SimPowerSupply::set_channel(int ch, const SimChannelState& state)
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    if (ch >= 1 && ch <= channel_count())
        channels_[size_t(ch - 1)] = state;
}

void SimPowerSupply::set_load(int ch, const SimLoad& load)
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    if (ch >= 1 && ch <= channel_count())
        channels_[size_t(ch - 1)].load = load;
}

// Works out the operating point from set-points and load on each call; nothing is stored. 12 V
// into 10 ohm would draw 1.2 A; with a 0.5 A limit the result is 5 V, 0.5 A and the
// constant-current flag.
SimChannelOutput SimPowerSupply::live(int ch) const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    if (ch < 1 || ch > channel_count())
        return {};
    const SimChannelState& s = channels_[size_t(ch - 1)];
    // A channel that is off gives zeros, whatever its set-points.
    if (!s.output)
        return {};
    const double i = sim_load_current(s.load, s.voltage_setpoint);
    // An open load draws nothing and so lands here with the full set-point voltage.
    if (i <= s.current_limit)
        return {s.voltage_setpoint, i, false};
    // Constant current: the voltage falls to what drives the limit through the load.
    return {std::min(s.voltage_setpoint, sim_load_voltage(s.load, s.current_limit)), s.current_limit, true};
}

// Stores a set-point, in volts or amps as the flag says. A value outside the rating throws before
// anything is written, so the old one stays.
bool SimPowerSupply::_set_checked(int ch, double value, bool voltage)
{
    SimChannelState* s = _channel(ch);
    const SimChannelRating& r = ratings_[size_t(ch - 1)];
    if (value < 0 || value > (voltage ? r.max_voltage : r.max_current))
        throw ScpiError{-222, "Data out of range"};
    (voltage ? s->voltage_setpoint : s->current_limit) = value;
    // Either set-point can raise the output voltage: in constant current a higher limit does so
    // too.
    _check_ovp(ch);
    return true;
}

// Latches a trip and switches the output off. It compares the voltage really delivered, not the
// set-point: 12 V set but held at 5 V by the current limit does not trip a 6 V level. Equality
// does not trip.
void SimPowerSupply::_check_ovp(int ch)
{
    SimChannelState* s = _channel(ch);
    if (s->output && s->ovp_enabled && live(ch).voltage > s->ovp_level) {
        s->ovp_tripped = true;
        s->output = false;
    }
}

// Turns a command argument into a channel number. A missing argument means the selected channel,
// and 0 means that no such channel exists, which the handlers must test for.
int SimPowerSupply::_channel_arg(const ScpiCall& c, int index)
{
    if (index >= c.args.size())
        return selected_;
    QString a = c.arg(index).toUpper();
    // Longer prefixes come first and the search stops at the first hit; otherwise "OUTPUT2" would
    // lose only "OUTP" and leave "UT2".
    for (const char* prefix : {"CH", "OUTPUT", "OUTP", "OUT", "P"})
        if (a.startsWith(prefix)) {
            a.remove(0, int(qstrlen(prefix)));
            break;
        }
    bool ok = false;
    const int ch = a.toInt(&ok);
    if (!ok) {
        // Words may be shortened to three letters: "SEC" gives 2. On a supply with one channel it
        // gives 0.
        const QStringList words = {"FIRST", "SECOND", "THIRD"};
        for (int i = 0; i < words.size(); ++i)
            if (words[i].startsWith(a) && a.size() >= 3)
                return i + 1 <= channel_count() ? i + 1 : 0;
        return 0;
    }
    return ch >= 1 && ch <= channel_count() ? ch : 0;
}

// ---------------------------------------------------------------------------------------------
// Multimeters

namespace {

struct FunctionInfo {
    // The key of a function in setup_ and the value kept in function_.
    const char* canonical;      // "VOLT:DC"
    const char* generic;        // pattern of the generic dialect, DC/AC suffix optional where meters allow it
    const char* keithley;       // the Keithley dialect insists on the full name
    bool has_nplc;
    bool has_range;
    double max_range;           // the largest range of the function; beyond it: -222
};

// Drives the commands registered, the names accepted and the stored set-ups, so a new row gets all
// three. It also needs a branch in true_value(), or it reads 0. The first matching row wins when a
// name is looked up.
const FunctionInfo FUNCTIONS[] = {
    {"VOLT:DC", "VOLTage[:DC]", "VOLTage:DC", true, true, 1000.0},
    {"VOLT:AC", "VOLTage:AC", "VOLTage:AC", false, true, 750.0},
    {"CURR:DC", "CURRent[:DC]", "CURRent:DC", true, true, 10.0},
    {"CURR:AC", "CURRent:AC", "CURRent:AC", false, true, 10.0},
    {"RES", "RESistance", "RESistance", true, true, 100e6},
    {"FRES", "FRESistance", "FRESistance", true, true, 100e6},
    {"CAP", "CAPacitance", "CAPacitance", false, true, 10e-3},
    {"FREQ", "FREQuency", "FREQuency", false, false, 0.0},
    {"DIOD", "DIODe", "DIODe", false, false, 0.0},
    {"CONT", "CONTinuity", "CONTinuity", false, false, 0.0},
    {"TEMP", "TEMPerature", "TEMPerature", true, false, 0.0},
};

// Strips one pair of equal quotes, single or double; text with unmatched quotes keeps them.
QString unquote(QString s)
{
    s = s.trimmed();
    if (s.size() >= 2 && (s.startsWith('"') || s.startsWith('\'')) && s.endsWith(s[0]))
        s = s.mid(1, s.size() - 2);
    return s.trimmed();
}

}  // namespace

SimMultimeter::SimMultimeter(const QString& idn, MultimeterDialect dialect, double max_nplc)
    : ScpiInstrument(idn), dialect_(dialect), max_nplc_(max_nplc)
{
    // Creates the set-up of each function before a handler can look one up.
    reset_state();
    const bool keithley = dialect == MultimeterDialect::KEITHLEY;

    on("[SENSe:]FUNCtion[:ON]", [this, keithley](const ScpiCall& c) {
        // The argument comes quoted, as in FUNC "VOLT:DC", and is stored in its canonical form
        // whichever spelling was used.
        const QString f = _canonical_function(unquote(c.arg(0)), keithley);
        if (f.isEmpty())
            throw ScpiError{-224, "Illegal parameter value"};
        function_ = f;
        initiated_ = false;
        return ScpiReply::none();
    });
    on("[SENSe:]FUNCtion[:ON]?", [this](const ScpiCall&) { return ScpiReply::text("\"" + function_ + "\""); });
    on("READ?", [this](const ScpiCall&) { return ScpiReply::text(_format_reading(_measure(nullptr))); });
    // The reading is taken here and kept, so a later FETCh? returns the value at this moment, even
    // if the supply has changed since.
    on("INITiate[:IMMediate]", {}, [this](const ScpiCall&) {
        pending_ = _measure(nullptr);
        initiated_ = true;
        return ScpiReply::none();
    });
    on("FETCh?", [this](const ScpiCall&) {
        // Without a stored reading the error goes into the queue, yet the query is still answered,
        // with a fresh measurement, so the client does not wait for a reply.
        if (!pending_) {
            push_error(-230, "Data corrupt or stale");
            return ScpiReply::text(_format_reading(_measure(nullptr)));
        }
        initiated_ = false;
        // The reading stays stored, so repeated fetches return the same value.
        return ScpiReply::text(_format_reading(*pending_));
    });
    on("ABORt", {}, [this](const ScpiCall&) {
        initiated_ = false;
        return ScpiReply::none();
    });
    on("DISPlay[:WINDow][:STATe]", [this](const ScpiCall& c) {
        const auto b = c.boolean(0);
        if (!b)
            throw ScpiError{-224, "Illegal parameter value"};
        display_ = *b;
        return ScpiReply::none();
    });
    on("DISPlay[:WINDow][:STATe]?", [this](const ScpiCall&) { return ScpiReply::text(display_ ? "1" : "0"); });
    // Answers with function and range in one quoted string, for example "VOLT:DC AUTO".
    on("CONFigure?", [this](const ScpiCall&) {
        const FunctionSetup& s = setup_[function_];
        return ScpiReply::text("\"" + function_ + " " + (s.autorange ? QString("AUTO") : scpi_scientific(s.range, 6)) + "\"");
    });
    if (keithley) {
        on("*LANG", [this](const ScpiCall& c) {
            if (c.arg(0).toUpper() != "SCPI")
                throw ScpiError{-224, "Illegal parameter value"};
            // Remembers that the client asked for SCPI, for scpi_language() to report;
            // reset_state() leaves it set.
            lang_scpi_ = true;
            return ScpiReply::none();
        });
        on("*LANG?", [](const ScpiCall&) { return ScpiReply::text("SCPI"); });
    }
    // The Keithley patterns need the full name, while the generic ones let a suffix such as :DC be
    // left out. Both lead to the same canonical key.
    for (const FunctionInfo& f : FUNCTIONS)
        _add_function_commands(keithley ? f.keithley : f.generic, f.canonical);
}

// Registers the commands of one function. fp is the spelling used in the headers, func the key of
// its set-up; func must be a canonical name from FUNCTIONS, since info is used below without a
// test.
void SimMultimeter::_add_function_commands(const QString& fp, const QString& func)
{
    const FunctionInfo* info = nullptr;
    for (const FunctionInfo& f : FUNCTIONS)
        if (func == f.canonical)
            info = &f;
    // Looks the set-up up on each call. A reference kept from registration would dangle, because
    // reset_state() clears the map.
    auto setup = [this, func]() -> FunctionSetup& { return setup_[func]; };
    auto need_number = [](const ScpiCall& c) {
        auto v = c.number(0);
        // Negative numbers are refused here with -224; zero and values that are too large get -222
        // from the handlers.
        if (!v || *v < 0)
            throw ScpiError{-224, "Illegal parameter value"};
        return *v;
    };

    // CONF:<func> [range] and MEAS:<func>? [range] (the generic meters' one-shot set-up); a resolution
    // the model would not honour is refused.
    auto configure = [this, func, setup](const ScpiCall& c) {
        const QString r = c.arg(0).toUpper();
        // No argument, AUTO and DEF all mean autorange; "CONF:VOLT 10" fixes the range at 10
        // instead.
        const bool autorange = r.isEmpty() || r == "AUTO" || r == "DEF";
        const auto range = c.number(0);
        // Tested before anything changes, so a refused command leaves the selected function and
        // its set-up alone.
        if (!autorange && !range)
            throw ScpiError{-224, "Illegal parameter value"};
        function_ = func;
        initiated_ = false;
        setup().autorange = autorange;
        if (range)
            setup().range = *range;
    };
    if (dialect_ == MultimeterDialect::GENERIC)
        on("CONFigure:" + fp, ScpiArgs{0, 1}, [configure](const ScpiCall& c) {
            configure(c);
            return ScpiReply::none();
        });
    // Registered for both dialects. The function stays selected afterwards, so a following READ?
    // measures with the same set-up.
    on("MEASure:" + fp + "?", ScpiArgs{0, 1}, [this, configure](const ScpiCall& c) {
        configure(c);
        return ScpiReply::text(_format_reading(_measure(nullptr)));
    });

    // Functions that do not integrate over power-line cycles get no such command at all.
    if (info->has_nplc) {
        on("[SENSe:]" + fp + ":NPLCycles", [this, setup, need_number](const ScpiCall& c) {
            const double v = need_number(c);
            // The limit belongs to the model: with 15, a setting of 15 is accepted and 20 is out
            // of range.
            if (v <= 0 || v > max_nplc_)
                throw ScpiError{-222, "Data out of range"};
            setup().nplc = v;
            return ScpiReply::none();
        });
        on("[SENSe:]" + fp + ":NPLCycles?",
           [this, setup](const ScpiCall&) { return ScpiReply::text(_format_setting(setup().nplc)); });
    }
    if (info->has_range) {
        const double max_range = info->max_range;
        on("[SENSe:]" + fp + ":RANGe[:UPPer]", [setup, need_number, max_range](const ScpiCall& c) {
            const double v = need_number(c);
            // Each function has its own limit: 1000 is accepted for VOLT:DC, but 750 is the
            // highest for VOLT:AC.
            if (v <= 0 || v > max_range)
                throw ScpiError{-222, "Data out of range"};
            setup().range = v;
            // Choosing a range by hand ends autoranging.
            setup().autorange = false;
            return ScpiReply::none();
        });
        // Answers the stored range, also while autorange is on.
        on("[SENSe:]" + fp + ":RANGe[:UPPer]?",
           [this, setup](const ScpiCall&) { return ScpiReply::text(_format_setting(setup().range)); });
        on("[SENSe:]" + fp + ":RANGe:AUTO", [setup](const ScpiCall& c) {
            const auto b = c.boolean(0);
            if (!b)
                throw ScpiError{-224, "Illegal parameter value"};
            // Switching autorange off goes back to the range stored last.
            setup().autorange = *b;
            return ScpiReply::none();
        });
        on("[SENSe:]" + fp + ":RANGe:AUTO?", [setup](const ScpiCall&) { return ScpiReply::text(setup().autorange ? "1" : "0"); });
    }
}

// The generic patterns accept "VOLT" for "VOLT:DC"; with full names only, the suffix is required.
// No match gives an empty string, which the caller reports as an error.
QString SimMultimeter::_canonical_function(const QString& text, bool full_names_only) const
{
    for (const FunctionInfo& f : FUNCTIONS)
        if (ScpiPattern(full_names_only ? f.keithley : f.generic).match(text, false))
            return f.canonical;
    return {};
}

// Resets the instrument's own settings. The connected supply, the hook, the noise, the timing
// switch and the count of readings are part of the test set-up and stay.
void SimMultimeter::reset_state()
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    function_ = "VOLT:DC";
    setup_.clear();
    // An entry for each function lets the accessors tell an unknown name from one still at its
    // defaults.
    for (const FunctionInfo& f : FUNCTIONS)
        setup_[f.canonical] = FunctionSetup{};
    display_ = true;
    pending_.reset();
    initiated_ = false;
}

// The value at the terminals before noise and range. A live hook decides first, then the connected
// supply; without either, the DC voltage and current read 0.
double SimMultimeter::true_value() const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    // The hook is held weakly: once its owner lets go of it, readings come from the supply again.
    // It runs with the meter's lock held, so it must not wait for another thread that needs this
    // meter.
    if (const auto hook = hook_.lock())
        return (*hook)(function_);
    // The supply's lock is taken while the meter's is held. The supply code does not call a meter,
    // so the two cannot be taken in opposite order from there.
    const auto psu = source_.lock();
    const SimChannelOutput out = psu ? psu->live(source_channel_) : SimChannelOutput{};
    const SimLoad load = psu ? psu->channel(source_channel_).load : SimLoad{1000.0};
    if (function_ == "VOLT:DC")
        return out.voltage;
    if (function_ == "CURR:DC")
        return out.current;
    // A diode has no single resistance, so it reads as overload, just like an open circuit.
    if (function_ == "RES" || function_ == "FRES" || function_ == "CONT")
        return open_circuit(load) || load.diode ? OVERLOAD : load.resistance_ohm;
    // The forward voltage at a test current of 1 mA; without a diode the meter shows an overload.
    if (function_ == "DIOD")
        return load.diode ? sim_load_voltage(load, 1e-3) : OVERLOAD;
    if (function_ == "CAP")
        return 1.0e-7;
    if (function_ == "TEMP")
        return 23.5;
    return 0.0;   // AC volts and amps, frequency: no AC signal on the bench
}

// Takes one reading: integration delay, true value, noise, then the range check, which therefore
// sees the noisy value. READ?, MEASure and INITiate all come through here.
double SimMultimeter::_measure(SimConnection*)
{
    const FunctionSetup s = setup_[function_];
    if (timing_) {
        const FunctionInfo* info = nullptr;
        for (const FunctionInfo& f : FUNCTIONS)
            if (function_ == f.canonical)
                info = &f;
        // Each power-line cycle lasts 20 ms, as at 50 Hz: 10 cycles take 200 ms. The wait is
        // capped at 2 s, and functions without the setting count as one cycle.
        QThread::msleep(ulong(std::min(2000.0, (info && info->has_nplc ? s.nplc : 1.0) * 20.0)));
    }
    double v = true_value();
    // Noise is relative, so a reading of 0 stays 0, while 5 V with 0.001 scatters by about 5 mV.
    // The overload is left out, since scaling it would break the later == tests.
    if (v != OVERLOAD && noise_ > 0) {
        std::normal_distribution<double> n(0.0, noise_);
        v *= 1.0 + n(rng_);
    }
    // A fixed range reads up to 20 percent beyond its nominal value: on the 10 V range 12 V still
    // shows, 12.5 V is an overload. The sign does not matter.
    if (!s.autorange && s.range > 0 && std::fabs(v) > s.range * 1.2)
        v = OVERLOAD;
    ++readings_;
    return v;
}

// Turns a reading into its reply. The overload must arrive as exactly OVERLOAD to get its short
// form.
QString SimMultimeter::_format_reading(double v) const
{
    // Keysight writes the overload in its full form, "+9.90000000E+37".
    if (v == OVERLOAD && dialect_ != MultimeterDialect::GENERIC)
        return QStringLiteral("+9.9E+37");
    return scpi_scientific(v, 8);
}

// Settings are written with fewer digits than readings in the Keithley dialect, and with the same
// number in the generic one.
QString SimMultimeter::_format_setting(double v) const
{
    return scpi_scientific(v, dialect_ == MultimeterDialect::GENERIC ? 8 : 6);
}

QString SimMultimeter::function() const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    return function_;
}

// An empty name means the selected function. Others must be given in canonical form, such as
// "VOLT:DC"; an unknown one gives 0.
double SimMultimeter::nplc(const QString& function) const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    auto it = setup_.find(function.isEmpty() ? function_ : function);
    return it == setup_.end() ? 0.0 : it->second.nplc;
}

bool SimMultimeter::auto_range(const QString& function) const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    auto it = setup_.find(function.isEmpty() ? function_ : function);
    return it != setup_.end() && it->second.autorange;
}

// Returns 0 while autorange is on, although a range is stored, and also for an unknown function.
double SimMultimeter::range(const QString& function) const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    auto it = setup_.find(function.isEmpty() ? function_ : function);
    return it == setup_.end() || it->second.autorange ? 0.0 : it->second.range;
}

bool SimMultimeter::display_on() const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    return display_;
}

bool SimMultimeter::scpi_language() const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    return lang_scpi_;
}

// Counts overloads as well, and is not set back by a reset.
int SimMultimeter::readings_taken() const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    return readings_;
}

// The supply is held weakly, so the meter does not keep it alive; once it is gone the meter reads
// as if disconnected. The channel is not checked here: live() gives zeros for one that does not
// exist.
void SimMultimeter::connect_to(const std::shared_ptr<SimPowerSupply>& psu, int ch)
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    source_ = psu;
    source_channel_ = ch;
}

// The caller must keep its shared pointer for as long as the hook should apply. While it lives, it
// takes precedence over a connected supply.
void SimMultimeter::set_source_hook(const std::shared_ptr<SourceFunction>& hook)
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    hook_ = hook;
}

// Drops the supply only; a hook that is set keeps providing the values.
void SimMultimeter::disconnect_source()
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    source_.reset();
}

// The standard deviation as a fraction of the reading; 0 turns noise off. Seeding on each call
// makes a sequence of readings repeatable.
void SimMultimeter::set_noise(double relative, unsigned seed)
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    noise_ = relative;
    rng_.seed(seed);
}

// Off, readings come back at once; on, each takes as long as its integration setting asks for.
void SimMultimeter::set_integration_timing(bool on)
{
    timing_ = on;
}

// ---------------------------------------------------------------------------------------------
// Catalogue

namespace {

// Keysight writes the zero of "no error" with a sign; the others do not.
template <typename Model>
std::shared_ptr<Model> with_plain_no_error(std::shared_ptr<Model> model)
{
    model->set_no_error_reply(QStringLiteral("0,\"No error\""));
    return model;
}

}  // namespace

// The maker's name is matched without regard to case; an unknown one gives a null pointer, so
// callers must check. Each pair of ratings is one channel's highest voltage and current, in
// channel order.
std::shared_ptr<SimPowerSupply> make_power_supply(const QString& maker)
{
    const QString m = maker.toUpper();
    if (m == "RIGOL")
        return with_plain_no_error(std::make_shared<SimPowerSupply>(
            "RIGOL TECHNOLOGIES,DP832,DP8C180200001,00.01.16", SupplyDialect::RIGOL,
            std::vector<SimChannelRating>{{30, 3}, {30, 3}, {5, 3}}));
    if (m == "KEYSIGHT")
        return std::make_shared<SimPowerSupply>("Keysight Technologies,E36312A,MY59000001,2.1.0-1.0.4-1.12",
                                                SupplyDialect::SELECT_CHANNEL,
                                                std::vector<SimChannelRating>{{6, 5}, {25, 1}, {25, 1}});
    if (m == "KEITHLEY")
        return with_plain_no_error(std::make_shared<SimPowerSupply>("Keithley instruments,2200-20-5,9102000001,1.10-1.04",
                                                SupplyDialect::SELECT_CHANNEL,
                                                std::vector<SimChannelRating>{{20, 5}}));
    if (m == "ITECH")
        return with_plain_no_error(std::make_shared<SimPowerSupply>(
            "ITECH Ltd.,IT6302,800001010787310001,1.11-1.05", SupplyDialect::PLAIN,
            std::vector<SimChannelRating>{{30, 3}, {30, 3}, {5, 3}}));
    return nullptr;
}

// Works like make_power_supply(), null for an unknown maker included. The Keithley model sets its
// own limit of 15 power-line cycles, while the Keysight one takes the constructor's default.
std::shared_ptr<SimMultimeter> make_multimeter(const QString& maker)
{
    const QString m = maker.toUpper();
    if (m == "KEITHLEY")
        return with_plain_no_error(std::make_shared<SimMultimeter>(
            "KEITHLEY INSTRUMENTS,MODEL DMM6500,04450001,1.7.7b", MultimeterDialect::KEITHLEY, 15.0));
    if (m == "KEYSIGHT")
        return std::make_shared<SimMultimeter>("Keysight Technologies,34461A,MY57200001,A.03.01-02.40-03.01-00.52-03-02",
                                               MultimeterDialect::GENERIC);
    return nullptr;
}
