#pragma once
// Simulated DC power supplies and digital multimeters (include "sim/sim.h").
//
// Power supplies, by maker (make_power_supply):
//   "RIGOL"    RIGOL TECHNOLOGIES,DP832,...      3 ch  30/30/5 V, 3 A   "CHn:VOLT v", "OUTP CHn,ON",
//                                                                       "MEAS:VOLT? CHn", "OUTP? CHn" -> ON/OFF
//   "KEYSIGHT" Keysight Technologies,E36312A,... 3 ch  6/25/25 V, 5/1/1 A  "INST:NSEL n" then "VOLT v"...
//   "KEITHLEY" Keithley instruments,2200-20-5,.. 1 ch  20 V, 5 A         same dialect as Keysight
//   "ITECH"    ITECH Ltd.,IT6302,...             3 ch  30/30/5 V, 3 A   plain "VOLT v" on the active channel
//   Every model also takes the plain commands on the channel chosen by "INST:NSEL n":
//   VOLT v|VOLT?  CURR v|CURR?  OUTP ON|OFF|OUTP?  MEAS:VOLT?  MEAS:CURR?  VOLT:PROT v|VOLT:PROT?
//   VOLT:PROT:STAT ON|OFF|?  VOLT:PROT:TRIP?  OUTP:PROT:CLE  *RST *CLS *TST? (0) *OPC? SYST:ERR?
//   Numbers are answered as one plain number ("5.0000"); OUTP? as "1"/"0" (RIGOL: "ON"/"OFF").
//   A value outside the channel's rating is refused with -222 "Data out of range" in SYST:ERR?,
//   a parameter a command does not take (a channel list: "VOLT 2.5,(@2)") with -108 "Parameter not
//   allowed" and a missing one with -109 "Missing parameter", on no channel;
//   an empty queue answers "0,\"No error\"" (Keysight: "+0,\"No error\"").
//   Live values follow the channel's load (see SimLoad): constant voltage up to the current limit,
//   constant current above it; outputs off read 0.
//
// Multimeters, by maker (make_multimeter):
//   "KEITHLEY" KEITHLEY INSTRUMENTS,MODEL DMM6500,...  :SENS:FUNC "VOLT:DC"  (full function names
//              only; "SENS:VOLT:NPLC" without :DC is -113 "Undefined header"), *LANG SCPI
//   "KEYSIGHT" Keysight Technologies,34461A,...        CONF:VOLT:DC (also SENS:FUNC "VOLT")
//   Both: SENS:<func>:NPLC v|?  SENS:<func>:RANG v|?  SENS:<func>:RANG:AUTO ON|OFF|?  READ?  INIT
//   FETC?  ABOR  DISP ON|OFF|DISP?  *RST *CLS *TST? (0) *OPC? SYST:ERR?  SENS:FUNC?  CONF?
//   <func>: VOLT:DC VOLT:AC CURR:DC CURR:AC RES CAP FREQ DIOD CONT
//   CONF:<func> and MEAS:<func>? take a range (a number, AUTO or DEF) and no resolution (-108).
//   Readings are "+1.23456789E-03"; an over-range reading on a fixed range is "+9.9E+37".
//   NPLC beyond the model's limit (DMM6500 15, 34461A 100) and a range beyond the function's largest
//   (1000 V DC, 750 V AC, 10 A, 100 MOhm, 10 mF) are refused with -222 "Data out of range".
//   SYST:ERR? with an empty queue: "0,\"No error\"" (Keysight: "+0,\"No error\"").
//   connect_to(psu, ch): DC volts read the channel's output voltage, DC amps its current,
//   resistance the load's resistance. Unconnected: 0 V, 0 A, 1 kOhm.

#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <random>

// The load on one supply channel: a resistor, optionally in series with a diode
// (I = Is * (exp(Vd / (n * Vt)) - 1)), so an IV sweep yields a real curve.
struct SimLoad {
    double resistance_ohm = 100.0;   // <= 0 or inf: open circuit
    bool diode = false;
    double saturation_current_a = 1e-12;
    double ideality = 1.8;
};

// Current through the load at a terminal voltage v (>= 0).
double sim_load_current(const SimLoad& load, double v);
// Terminal voltage that drives current i through the load.
double sim_load_voltage(const SimLoad& load, double i);

struct SimChannelRating {
    double max_voltage = 30.0;
    double max_current = 3.0;
};

struct SimChannelState {
    double voltage_setpoint = 0.0;
    double current_limit = 0.1;
    bool output = false;
    double ovp_level = 33.0;
    bool ovp_enabled = false;
    bool ovp_tripped = false;
    SimLoad load;
};

struct SimChannelOutput {
    double voltage = 0.0;
    double current = 0.0;
    bool constant_current = false;
};

enum class SupplyDialect { RIGOL, SELECT_CHANNEL, PLAIN };

class SimPowerSupply : public ScpiInstrument {
public:
    SimPowerSupply(const QString& idn, SupplyDialect dialect, std::vector<SimChannelRating> ratings);

    SupplyDialect dialect() const { return dialect_; }
    int channel_count() const { return int(ratings_.size()); }
    int selected_channel() const;

    // Channels counted from 1; an unknown channel gives a default state.
    SimChannelState channel(int ch) const;
    double voltage_setpoint(int ch) const { return channel(ch).voltage_setpoint; }
    double current_limit(int ch) const { return channel(ch).current_limit; }
    bool output(int ch) const { return channel(ch).output; }
    SimChannelOutput live(int ch) const;
    void set_load(int ch, const SimLoad& load);
    // Front-panel style changes for tests.
    void set_channel(int ch, const SimChannelState& state);

protected:
    void reset_state() override;

private:
    SimChannelState* _channel(int ch);
    bool _set_checked(int ch, double value, bool voltage);
    void _check_ovp(int ch);
    int _channel_arg(const ScpiCall& c, int index);   // "CH2" -> 2; missing: selected channel; bad: 0

    SupplyDialect dialect_;
    std::vector<SimChannelRating> ratings_;
    std::vector<SimChannelState> channels_;
    int selected_ = 1;
};

enum class MultimeterDialect { KEITHLEY, GENERIC };

class SimMultimeter : public ScpiInstrument {
public:
    // max_nplc: the longest integration the model takes; beyond it (or a range beyond the function's
    // largest) the set-up is refused with -222 "Data out of range".
    SimMultimeter(const QString& idn, MultimeterDialect dialect, double max_nplc = 100.0);

    MultimeterDialect dialect() const { return dialect_; }
    // The function as SCPI names it: "VOLT:DC", "CURR:DC", "RES", ...
    QString function() const;
    double nplc(const QString& function = {}) const;          // default: the current function
    bool auto_range(const QString& function = {}) const;
    double range(const QString& function = {}) const;          // 0 while auto
    bool display_on() const;
    bool scpi_language() const;                                // Keithley: *LANG SCPI seen
    int readings_taken() const;

    // Readings follow channel ch of the supply (held weakly: the supply may go first).
    void connect_to(const std::shared_ptr<SimPowerSupply>& psu, int ch);
    // Readings come from `hook` (given the SCPI function, "VOLT:DC", "RES", ...) while it lives;
    // it is held weakly and wins over a connected supply.
    using SourceFunction = std::function<double(const QString& function)>;
    void set_source_hook(const std::shared_ptr<SourceFunction>& hook);
    void disconnect_source();
    // Relative Gaussian noise on every reading (0: exact values, the default).
    void set_noise(double relative, unsigned seed = 1);
    // Let a reading take NPLC power-line cycles (20 ms each) like a real meter; off by default.
    void set_integration_timing(bool on);

    // The reading the meter would take now for the current function, before noise and range.
    double true_value() const;

protected:
    void reset_state() override;

private:
    struct FunctionSetup { double nplc = 1.0; bool autorange = true; double range = 0.0; };
    QString _canonical_function(const QString& text, bool full_names_only) const;
    double _measure(SimConnection* c);
    QString _format_reading(double v) const;
    QString _format_setting(double v) const;   // NPLC and range
    void _add_function_commands(const QString& func_pattern, const QString& func);

    MultimeterDialect dialect_;
    double max_nplc_;
    QString function_ = "VOLT:DC";
    std::map<QString, FunctionSetup> setup_;
    bool display_ = true;
    bool lang_scpi_ = false;
    std::optional<double> pending_;     // INIT taken, not fetched yet
    bool initiated_ = false;
    int readings_ = 0;
    std::weak_ptr<SimPowerSupply> source_;
    std::weak_ptr<SourceFunction> hook_;
    int source_channel_ = 1;
    double noise_ = 0.0;
    std::mt19937 rng_{1};
    std::atomic<bool> timing_{false};
};

// The models of the table above, by maker name (case-insensitive); nullptr for an unknown maker.
std::shared_ptr<SimPowerSupply> make_power_supply(const QString& maker);
std::shared_ptr<SimMultimeter> make_multimeter(const QString& maker);
