#pragma once
// Simulated magnetic-field supply, thermal flow meters and high-power current source
// (include "sim/sim.h").
//
// SimFieldSupply: a line model for a pseudo-terminal. Exact command texts, one per line:
//   :OUTP ON|OFF  :OUTP? (ON/OFF, or 1/0 after set_numeric_output(true))  :VOLT v  :CURR v
//   :APPL v,i  :MEAS? (volts)  :MEAS:CURR? (amperes)  :VOLT:PROT v  :CURR:PROT v
//   :VOLT:PROT:STAT ON|OFF|?  :CURR:PROT:STAT ON|OFF|?  :VOLT:PROT:TRIP?  :CURR:PROT:TRIP?
//   :OUTP:PROT:CLE  *IDN?  *RST  :SYST:VERS?  :SYST:MEM?  :SYST:LOC  :SYST:REM  :SYST:RWL
//   :SYST:BEEP:STAT ON|OFF  :SYST:COMM:SER:BAUD n  *SAV n  *RCL n
//   A coil of 2.2 Ohm: with the output on I = min(I set, V set / R), V = I * R. An enabled OVP or
//   OCP whose level the output exceeds switches the output off and reads tripped (1).
//   Anything else is recorded in unknown_commands(); an unknown query gets no reply.
//   Hooks: Fault::SILENT (no reply), Fault::SLOW (a late reply, slow_ms), set_next_raw_reply
//   (exact bytes for the next query), set_crlf (replies end "\r\n"); stopping the server hangs up.
//   hold_input(): the supply stops reading its line (a stalled instrument) once the next bytes
//   arrive, so the line's buffer fills and a writer's write times out; release_input() goes on
//   (blank lines are ignored, so a test can fill the line with line feeds).
//   hold_next_reply(): the next answered query's reply is held back, the supply busy with it (it
//   reads nothing more), until release_reply(pause_ms): the reply then leaves once pause_ms have
//   passed, or at once when more input has arrived (a supply answering late while its asker has
//   moved on). wait_for_held_reply(ms): true once a reply is held. A held reply goes out by itself
//   after 10 s at most.
//
// SimThermalMeter(dialect, idn): one of the eight command dialects of the thermal flow meters,
//   held here as its own copy of the texts. Only its dialect's exact texts are accepted (values
//   with exactly two or three decimals as the dialect writes them), plus *IDN?, *RST and *TST?
//   ("0"); anything else is recorded in unknown_commands(), and an unknown query gets no reply. With the output on the temperature moves toward the target at the heating rate.
//   set_reply_override(command, text) answers that query with a fixed text.
//
// SimCurrentSource: SCPI engine; SOUR:CURR v|?  SOUR:VOLT:PROT v|?  SOUR:CURR:PROT v|?
//   OUTP ON|OFF|? (1/0)  MEAS:CURR?  MEAS:VOLT?  MEAS:POW?  *RST  *TST? (0). A resistive load
//   (10 Ohm) whose voltage is clamped at the voltage protection. set_reply_override as above.
//   A model with a rating (the 2280S-60-3: 60 V / 3.2 A / 192 W) refuses a current set point or a
//   protection level above it with -222, keeping the old value, and starts with its protection
//   levels at the rating; a model without one ("Vendor,Unrated") takes every number. set_inhibit
//   holds the output off (OUTP ON refused with -221).

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

// ---------------------------------------------------------------------------------------------

class SimFieldSupply : public SimInstrument {
public:
    static constexpr double COIL_OHM = 2.2;

    explicit SimFieldSupply(const QString& idn = "SimCoil,MFS-30V10A,SC2024001,1.0");

    QString idn() const { return idn_; }
    // The bytes of the next query's reply, sent exactly (no line end added); one use.
    void set_next_raw_reply(const QByteArray& bytes);
    void set_crlf(bool on) { crlf_ = on; }
    void set_numeric_output(bool on) { numeric_output_ = on; }
    void hold_input();
    // Also ends a hold that is not waiting yet; a held read goes on by itself after 10 s at most.
    void release_input();
    void hold_next_reply();
    // Also ends a reply hold that has not taken a query yet.
    void release_reply(int pause_ms = 0);
    bool wait_for_held_reply(int timeout_ms);

    double voltage_setpoint() const;
    double current_setpoint() const;
    bool output() const;
    double ovp_level() const;
    double ocp_level() const;
    bool ovp_enabled() const;
    bool ocp_enabled() const;
    bool ovp_tripped() const;
    bool ocp_tripped() const;
    bool beep() const;
    int baud_code() const;
    QString control_mode() const;   // "LOC", "REM" or "RWL"
    // Live output with the coil as load.
    double live_voltage() const;
    double live_current() const;
    QString sim_name() const override { return idn_.section(',', 0, 1).replace(',', ' '); }

protected:
    void on_message(SimConnection& c, const QByteArray& message) override;
    void on_bytes(SimConnection& c, const QByteArray& data, bool end_of_message) override;

private:
    struct Setup { double voltage = 0.0; double current = 0.0; };
    std::optional<QString> _handle(const QString& line, bool& known);
    double _live_current_locked() const;
    void _check_protection_locked();
    // Waits while this reply is held (see hold_next_reply).
    void _hold_reply(SimConnection& c);

    mutable std::mutex mutex_;
    QString idn_;
    double voltage_ = 0.0;
    double current_ = 0.0;
    bool output_ = false;
    double ovp_ = 33.0, ocp_ = 11.0;
    bool ovp_on_ = false, ocp_on_ = false;
    bool ovp_trip_ = false, ocp_trip_ = false;
    bool beep_ = true;
    int baud_code_ = 4;
    int memory_ = 0;   // the group saved or recalled last
    QString mode_ = QStringLiteral("LOC");
    std::map<int, Setup> saved_;
    std::optional<QByteArray> next_raw_;
    std::atomic<bool> crlf_{false};
    std::atomic<bool> numeric_output_{false};
    std::mutex hold_mutex_;
    std::condition_variable hold_cv_;
    bool input_held_ = false;
    bool hold_next_reply_ = false;
    bool reply_held_ = false;
    bool reply_released_ = false;
    int release_pause_ms_ = 0;
};

// ---------------------------------------------------------------------------------------------

enum class ThermalDialect { NETZSCH, TA_INSTRUMENTS, LINSEIS, METTLER_TOLEDO, PERKINELMER, SHIMADZU, HITACHI, GENERIC };

class SimThermalMeter : public SimInstrument {
public:
    SimThermalMeter(ThermalDialect dialect, const QString& idn);

    ThermalDialect dialect() const { return dialect_; }
    QString idn() const { return idn_; }
    // The dialect's template of a command key ("set_temperature" -> "TEMP {value:.2f}").
    QString command_text(const QString& key) const;
    // Answers the query `command` (exact text) with `reply` instead of the live value.
    void set_reply_override(const QString& command, const QString& reply);
    void clear_reply_overrides();

    double temperature() const;
    double target_temperature() const;
    double heating_rate() const;
    double power_setpoint() const;
    bool output() const;
    bool running() const;
    int resets() const;
    QString sim_name() const override { return idn_.section(',', 0, 1).replace(',', ' '); }
    // Heat flow the meter reports (W/m² here): power-driven plus a small temperature term.
    double heat_flow() const;

protected:
    void on_message(SimConnection& c, const QByteArray& message) override;

private:
    std::optional<QString> _handle(const QString& line, bool& known);
    void _advance_locked() const;
    bool _match_value(const QString& key, const QString& line, double& value) const;

    ThermalDialect dialect_;
    QString idn_;
    QMap<QString, QString> commands_;
    mutable std::mutex mutex_;
    mutable double temperature_ = 25.0;
    mutable std::chrono::steady_clock::time_point last_;
    double target_ = 25.0;
    double rate_ = 10.0;
    double power_ = 0.0;
    bool output_ = false;
    bool running_ = false;
    int resets_ = 0;
    QMap<QString, QString> overrides_;
};

// ---------------------------------------------------------------------------------------------

class SimCurrentSource : public ScpiInstrument {
public:
    explicit SimCurrentSource(const QString& idn = "KEITHLEY INSTRUMENTS,MODEL 2280S-60-3,4471920,1.03.06",
                              double load_ohm = 10.0);

    void set_reply_override(const QString& command, const QString& reply);
    void clear_reply_overrides();

    double current_setpoint() const;
    double voltage_protection() const;
    double current_protection() const;
    bool output() const;
    // Front-panel switch, for tests of a change the driver did not make.
    void set_output(bool on);
    // The rear inhibit input: while held, OUTP ON is refused with -221 and the output stays off.
    void set_inhibit(bool held);
    double live_voltage() const;
    double live_current() const;

    struct Rating { double volts, amps, watts; };
    // The rating of the model in the identity, none for a model this simulator does not know.
    static std::optional<Rating> rating_of(const QString& model);

protected:
    void reset_state() override;

private:
    std::optional<QString> _override(const QString& command) const;
    // The number of a set point, refused with -222 above `limit` of the rating.
    double _rated_number(const ScpiCall& call, double Rating::*limit) const;
    double _live_current_locked() const;

    double load_ohm_;
    std::optional<Rating> rating_;
    double current_ = 0.0;
    double vprot_ = 60.0;
    double iprot_ = 6.6;
    bool output_ = false;
    bool inhibit_ = false;
    QMap<QString, QString> overrides_;
};
