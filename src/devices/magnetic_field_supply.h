#pragma once
// Magnetic-field supply: a programmable DC supply feeding a coil pair, driven over a serial port
// with line-terminated SCPI text. Not a BaseDevice; it keeps a state enumeration of its own.
//
// Outcomes: a write that times out may or may not have reached the supply. The switch is read back
// once with ":OUTP?" (the only query of a set value it has; there is no error queue); a set point
// has no query, so its cached value becomes unknown (NaN). A port found lost (an I/O error, a
// hang-up) sets `state` to ERROR and the output to unknown. Every failure leaves its reason for the
// calling thread (report_failure), a failed connect too.
//
// A query that timed out leaves its reply owed: the next query first drops input until that line
// end has come or the line has been quiet for the read time-out, so a late reply never answers
// it. A write does not wait for that (switching off is never held back); it drops only what has
// already arrived.
//
// Threads: the GUI thread (panel, device manager) and the flow worker both call it. A recursive
// operation mutex covers every public operation's whole dialogue (one exchange, set_field's two
// commands, get_measurement's two queries, connect, disconnect), so a poll and a flow step never
// swap replies. disconnect() closes the port before it waits for that mutex, which wakes a query
// that is waiting out its time-out. Numbers touched from both threads are atomics; `model` and
// `name` belong to the GUI thread.

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "common/config_value.h"
#include "common/enum_table.h"
#include "devices/base.h"
#include "devices/known_switch.h"

class SerialPort;

// send_command() on a supply whose port is not open: "串口[<port>]未连接".
class FieldSupplyNotConnected : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What get_measurement() answers; keys of to_record() in this order.
struct FieldSupplyReading {
    std::optional<double> voltage;
    std::optional<double> current;
    std::optional<double> field_gauss;   // none for no current or exactly 0.0 A
    std::optional<bool> output_enabled;  // none: not known (a switch a time-out hid, a lost port)
    std::optional<double> field_setpoint;  // none: not known (a set point a time-out hid)
    QString timestamp;                   // "HH:mm:ss"

    ConfigRecord to_record() const;
};

class MagneticFieldSupply : public SerialDevice, public SerialDisconnectable {
public:
    // Same members and texts as the shared DeviceState, without BUSY; compare by member name.
    enum class DeviceState { DISCONNECTED, CONNECTED, ERROR };

    // Coil constants when the settings file does not give them.
    static constexpr double DEFAULT_MAX_FIELD_GAUSS = 200.0;
    static constexpr double DEFAULT_CURRENT_PER_GAUSS = 0.025125;
    static constexpr double DEFAULT_COIL_RESISTANCE = 2.2;
    static const char* const DEFAULT_MODEL;   // "SCPI电源"
    // Automatic voltage step of set_field: I * R * VOLTAGE_FACTOR, capped at MAX_SUPPLY_VOLTAGE.
    static constexpr double VOLTAGE_FACTOR = 1.2;
    static constexpr double MAX_SUPPLY_VOLTAGE = 30.0;

    explicit MagneticFieldSupply(const QString& port = "/dev/ttyS0", int baudrate = 9600, int timeout_ms = 1000);
    ~MagneticFieldSupply() override;

    // ---- link ----
    // Opens the port 8N1 without flow control; a port that opens counts as connected. A port still
    // held from an earlier connect() is closed first (the open is exclusive).
    bool connect() override;
    // Closes an open port (a close failure reaches the caller); _serial() keeps the closed port.
    void disconnect() override;
    QString class_name() const override;
    // Why the port was found lost, while `state` says so (empty otherwise).
    QString link_failure() const;
    // A caller found the supply gone (it stopped answering): `state` ERROR with `reason`, the output
    // unknown, as for a dead port; the port is closed, so that a reconnect can open it again (the
    // open is exclusive) and the health checks let the supply go.
    void mark_lost(const QString& reason);
    // Throws FieldSupplyNotConnected unless the port is open.
    void _check_serial() const;
    // One exchange: drops a reply still owed (see above), discards both buffers, writes cmd + "\n";
    // a query waits up to timeout_ms for a line feed and answers the strict-UTF-8 reply trimmed, or
    // none when no byte came. Throws FieldSupplyNotConnected (no console line), SerialError
    // ("串口通信失败: ") or another std::exception ("命令发送异常: ").
    std::optional<QString> send_command(const QString& cmd, bool is_query = false);
    // The port of the last successful connect(), open or closed; null before. A snapshot: a
    // disconnect or reconnect on another thread never frees a port still in use.
    std::shared_ptr<SerialPort> _serial() const;

    // ---- output ----
    // Virtual so that a test can lose the link between a set point and the switch that follows it.
    virtual bool set_output(bool enabled);
    bool output_on();
    bool output_off();
    // The trimmed reply to ":OUTP?", none without a reply, "未知" after an error. A reply of
    // ON/OFF (or 1/0) also sets `output_enabled`; any other leaves it as it was. The reason of a
    // failed exchange is left for the calling thread.
    std::optional<QString> query_output_status();
    // What a reply of query_output_status() says: true on, false off, none for anything else.
    static std::optional<bool> output_state_of(const QString& reply);
    QStringList get_supported_functions() const;

    // ---- set points and readings ----
    bool set_voltage(double voltage);
    std::optional<double> query_voltage();
    bool set_current(double current);
    std::optional<double> query_current();
    bool set_field(double field_gauss, bool auto_voltage = true);
    std::optional<double> query_field();
    bool set_voltage_and_field(double voltage, double field_gauss);
    FieldSupplyReading get_measurement();

    // The operation mutex, for a caller whose check of the cached set points and the reading that
    // relies on it must not be split by another thread's command.
    std::unique_lock<std::recursive_mutex> operation_lock() const;

    // ---- conversions (no traffic) ----
    double field_to_current(double field_gauss) const;
    double current_to_field(double current_amp) const;
    double get_max_current() const;

    // ---- coil settings file ----
    bool load_config();
    bool save_config();
    // Where "data/magnetic_field_config.json" lives: beside the program, unless a test points it
    // elsewhere (ctest runs cases as parallel processes in one bin directory). Empty restores.
    static void set_data_dir_override(const QString& dir);
    static QString data_dir();

    QString port;
    int baudrate;
    // The read time-out, also the longest reply wait; re-read on every pass of the wait.
    std::atomic<int> timeout_ms;
    std::atomic<DeviceState> state{DeviceState::DISCONNECTED};
    QString name = QStringLiteral("磁场线圈电源");
    QString model;
    std::atomic<double> max_field_gauss{DEFAULT_MAX_FIELD_GAUSS};
    std::atomic<double> current_per_gauss{DEFAULT_CURRENT_PER_GAUSS};
    std::atomic<double> coil_resistance{DEFAULT_COIL_RESISTANCE};
    QString config_file;
    // Last switched or read; unknown after a switch whose outcome a time-out hid, or a lost port.
    KnownSwitch output_enabled{false};
    // Last set; NaN when a set point's write timed out (it has no query to settle it).
    std::atomic<double> voltage_setpoint{0.0};
    std::atomic<double> current_setpoint{0.0};
    std::atomic<double> field_setpoint{0.0};

private:
    std::optional<double> _query_number(const QString& cmd, const QString& failure_prefix);
    void _set_serial(std::shared_ptr<SerialPort> port);
    // A port error that means the supply is gone: state ERROR, output unknown, the reason kept.
    void _note_port_error(const QString& error);
    void _note_lost(const QString& reason);
    // After a switch's write timed out: one ":OUTP?" read-back decides what the cache holds.
    bool _settle_output(bool enabled, const QString& time_out);
    // A set point's failure: on a time-out the outcome is unknown, so `unknown` are cleared.
    void _set_point_failed(const QString& prefix, const QString& error, std::initializer_list<std::atomic<double>*> unknown);
    // Drops what the line still delivers after a time-out, for at most twice the time-out: with a
    // reply owed, until its line end or once the line has been quiet for the read time-out since
    // the query gave up; otherwise once it has been quiet for DRAIN_QUIET_MS. `wait` false: only
    // what has already arrived.
    void _drain_input(bool wait = true);

    mutable std::mutex _serial_mutex;   // guards _port and _link_failure
    std::shared_ptr<SerialPort> _port;
    QString _link_failure;
    mutable std::recursive_mutex _operation_mutex;
    // Guarded by _operation_mutex: a query timed out before its line end came, and when it gave up.
    bool _reply_owed = false;
    std::chrono::steady_clock::time_point _owed_since;
};

// Scoped use: hands back the supply, connects nothing, and disconnects when the scope ends,
// normally or by an exception (which goes on propagating).
class FieldSupplyGuard {
public:
    explicit FieldSupplyGuard(MagneticFieldSupply& supply) : _supply(supply) {}
    ~FieldSupplyGuard();
    FieldSupplyGuard(const FieldSupplyGuard&) = delete;
    FieldSupplyGuard& operator=(const FieldSupplyGuard&) = delete;
    MagneticFieldSupply& supply() const { return _supply; }

private:
    MagneticFieldSupply& _supply;
};

TORVANE_ENUM_TABLE(MagneticFieldSupply::DeviceState,
    {MagneticFieldSupply::DeviceState::DISCONNECTED, "DISCONNECTED", "未连接"},
    {MagneticFieldSupply::DeviceState::CONNECTED, "CONNECTED", "已连接"},
    {MagneticFieldSupply::DeviceState::ERROR, "ERROR", "错误"})
