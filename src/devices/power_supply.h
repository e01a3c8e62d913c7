#pragma once
// Generic multi-channel DC power supply driver (Keysight E36xxx, Keithley 2200, RIGOL DP800, ITECH IT6xxx).
//
// Three command dialects, chosen by `brand`: RIGOL names the channel inside each command, Keysight and
// Keithley select it first with INST:NSEL, every other brand gets plain commands (preceded by INST:NSEL
// on a supply of more than one channel). Each set point and output switch is followed by a read of the
// error queue, so a value the instrument refused is reported as a failure. All commands except the
// channel selection go straight to the raw session; the selection goes through the locked BaseDevice::write.
// Every public operation holds operation_lock() for its whole dialogue, so a selection and the command that
// needs it never interleave with another thread's traffic on the same supply.
//
// A set point or switch whose command or error-queue read timed out has an unknown outcome: it is read
// back once (VOLT?, CURR?, OUTP?), and the read-back decides. Equal to the request: done, the time-out
// printed as a warning. Different: failed, naming the instrument's value and the time-out, but only on the
// connection the command went out on; after the session reconnected the outcome is unknown. Unknown, or no
// read-back: that value's cache becomes unknown and the failure says the outcome is unknown, with both reasons.
//
// A setter or switch that fails answers false and leaves its reason with set_failure_reason. A read that
// gives no value (no session, a lost link, a reply that is no number) throws std::runtime_error with the
// reason: a supply that stopped answering may still hold its output, so its reading is never a zero.

#include <array>
#include <atomic>
#include <memory>
#include <optional>

#include <QString>
#include <QStringList>

#include "common/config_value.h"
#include "devices/base.h"
#include "devices/scpi_error_queue.h"

class Session;
class ResourceManager;
class SentOn;

// Typed form of the record get_measurement() answers (keys in this order:
// voltage_set, voltage_actual, current_set, current_actual, output_enabled, channel, timestamp).
struct PowerSupplyReading {
    // The channel's own set values: NaN when the driver does not know them (never set or read on that
    // channel, an unknown outcome, a reset), none in the record.
    double voltage_set = 0.0;
    double voltage_actual = 0.0;
    double current_set = 0.0;
    double current_actual = 0.0;
    bool output_enabled = false;
    int channel = 1;
    // timestamp is always none for a supply

    ConfigRecord to_record() const;
    static PowerSupplyReading from_record(const ConfigRecord& record);
};

class PowerSupply : public BaseDevice {
public:
    // Set-point bounds the setters enforce.
    static constexpr double MIN_VOLTAGE = 0.0;
    static constexpr double MAX_VOLTAGE = 60.0;
    static constexpr double MIN_CURRENT = 0.001;
    static constexpr double MAX_CURRENT = 10.0;
    // Every exchange of the supply's session; a set point or switch whose error read times out is
    // read back once, so it takes at most SETTING_TIMEOUT_MS.
    static constexpr int SUPPLY_TIMEOUT_MS = 3000;
    static constexpr int SETTING_TIMEOUT_MS = 2 * SUPPLY_TIMEOUT_MS;

    PowerSupply(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string);
    ~PowerSupply() override;

    // Base connection, then the channel count and the error queue emptied (what it held is logged,
    // never blamed on a later command); the base's result.
    bool connect() override;
    void _init_channel_count();
    std::shared_ptr<Session> _get_instrument();
    bool _select_channel(const std::shared_ptr<Session>& inst, int channel);
    QString _check_scpi_error(const std::shared_ptr<Session>& inst);
    bool select_channel(int channel);

    // A channel of none or 0 addresses current_channel; any other channel becomes current first.
    bool set_output(bool enabled, std::optional<int> channel = std::nullopt);
    bool output_on(std::optional<int> channel = std::nullopt);
    bool output_off(std::optional<int> channel = std::nullopt);
    bool is_output_on();
    bool set_voltage(double voltage, std::optional<int> channel = std::nullopt);
    double get_voltage(std::optional<int> channel = std::nullopt);
    double get_voltage_setpoint(std::optional<int> channel = std::nullopt);
    double get_voltage_actual(std::optional<int> channel = std::nullopt);
    bool get_output_status(std::optional<int> channel = std::nullopt);
    bool set_current_limit(double current, std::optional<int> channel = std::nullopt);
    double get_current_limit(std::optional<int> channel = std::nullopt);
    double get_current_actual(std::optional<int> channel = std::nullopt);
    bool enable_overvoltage_protection(bool enable = true);
    bool set_overvoltage_limit(double voltage);
    bool clear_protection();

    // Throws when one of its three live values could not be read.
    ConfigRecord get_measurement() override;
    PowerSupplyReading get_reading();   // the same reading, typed
    QStringList get_supported_functions() override;
    bool reset() override;
    bool self_test() override;
    bool quick_setup(double voltage, double current_limit, bool output_on = true);

    QString class_name() const override;

    // Shared with the panel, its measurement worker, the flow worker and the IV sweep: atomics.
    std::atomic<int> current_channel{1};
    std::atomic<int> total_channels{1};
    // Whichever channel was switched, set or read last.
    std::atomic<bool> output_enabled{false};
    std::atomic<double> voltage_setpoint{0.0};
    std::atomic<double> current_limit{0.0};

    // What this driver last switched, set or read on one channel; none for a channel it has not
    // (or one outside 1..MAX_CHANNELS). No instrument traffic; safe from any thread.
    static constexpr int MAX_CHANNELS = 3;
    std::optional<bool> channel_output(int channel) const;
    std::optional<double> channel_voltage_setpoint(int channel) const;
    std::optional<double> channel_current_limit(int channel) const;
    // The channel named by the last selection command that went out; none until then.
    // Written only under operation_lock().
    std::optional<int> _selected_channel;

private:
    enum class Dialect { RIGOL, SELECT, PLAIN };
    Dialect _dialect() const;
    bool _selects_before_setting() const;
    // Applies a given channel (none/0 keeps current_channel) and answers whether it lies in 1..total_channels;
    // a channel outside prints `what` + the refusal and answers false.
    bool _take_channel(std::optional<int> channel, const QString& what);
    bool _write_setpoint(const QString& kind, double value);
    // One set or switch command for channel n in the supply's dialect (the channel selected first where
    // the dialect needs it), its settling pause and the error-queue read; true when written and accepted.
    // A command or error-queue read that timed out answers false with its text in `timed_out`.
    bool _send_setting(const std::shared_ptr<Session>& inst, int n, const QString& rigol_command,
                       const QString& command, const QString& failure, QString* timed_out);
    enum class Setting { VOLTAGE, CURRENT, OUTPUT };
    // The one read-back of a setting of current_channel whose outcome the time-out `timed_out` hid;
    // true when the instrument holds `requested` (an output: 1 on, 0 off).
    // A disagreeing read-back on another connection than the command's (`sent_on`) is unknown too.
    bool _settle_by_read_back(Setting setting, double requested, const QString& what, const QString& timed_out,
                              const SentOn& sent_on);
    void _forget(Setting setting, int channel);
    bool _switch_output(bool on, std::optional<int> channel);
    // The session for a read of `channel` (none/0: current_channel); throws the reason when there is none.
    std::shared_ptr<Session> _read_session(std::optional<int> channel);
    // The reply to the RIGOL form (with %1 for the channel) or the plain one after the channel selection.
    QString _read_query(const std::shared_ptr<Session>& inst, const QString& rigol_query, const QString& plain_query);
    // `reply`, when given, gets the reply's text (its digits tell the instrument's resolution).
    double _read_number(const QString& rigol_query, const QString& plain_query, std::optional<int> channel,
                        QString* reply = nullptr);
    bool _write_simple(const QString& command);

    struct ChannelCache {
        std::atomic<int> output{-1};   // -1 unknown, 0 off, 1 on
        std::atomic<bool> voltage_known{false};
        std::atomic<double> voltage{0.0};
        std::atomic<bool> current_known{false};
        std::atomic<double> current{0.0};
    };
    ChannelCache* _cache(int channel);
    const ChannelCache* _cache(int channel) const;
    void _remember_output(int channel, bool on);
    void _remember_setpoint(bool voltage, int channel, double value);

    std::array<ChannelCache, MAX_CHANNELS> _channels;
    ScpiErrorQueue _error_queue;
};
