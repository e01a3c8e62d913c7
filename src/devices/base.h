#pragma once
// The VISA driver base shared by every instrument driver, the enumerations the whole program
// speaks about instruments in, and the small interface the registry needs of the serial drivers.

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "common/config_value.h"
#include "common/enum_table.h"

class ResourceManager;
class Session;

enum class DeviceType {
    MULTIMETER,
    POWER_SUPPLY,
    ELECTRONIC_LOAD,
    OSCILLOSCOPE,
    FUNCTION_GENERATOR,
    THERMAL_FLOW_METER,
    HIGH_POWER_CURRENT_SOURCE,
    UNKNOWN,
};
TORVANE_ENUM_TABLE(DeviceType,
    {DeviceType::MULTIMETER, "MULTIMETER", "万用表"},
    {DeviceType::POWER_SUPPLY, "POWER_SUPPLY", "直流电源"},
    {DeviceType::ELECTRONIC_LOAD, "ELECTRONIC_LOAD", "电子负载"},
    {DeviceType::OSCILLOSCOPE, "OSCILLOSCOPE", "示波器"},
    {DeviceType::FUNCTION_GENERATOR, "FUNCTION_GENERATOR", "信号发生器"},
    {DeviceType::THERMAL_FLOW_METER, "THERMAL_FLOW_METER", "热流仪"},
    {DeviceType::HIGH_POWER_CURRENT_SOURCE, "HIGH_POWER_CURRENT_SOURCE", "大功率电流源"},
    {DeviceType::UNKNOWN, "UNKNOWN", "未知设备"})

enum class DeviceBrand {
    KEYSIGHT,
    KEITHLEY,
    RIGOL,
    ITECH,
    TEKTRONIX,
    NETZSCH,
    TA_INSTRUMENTS,
    LINSEIS,
    METTLER_TOLEDO,
    PERKINELMER,
    SHIMADZU,
    HITACHI,
    HESON,
    JW_BK,
    DAZHAN,
    JIUBIN,
    XIAZHOU,
    UNKNOWN,
};
TORVANE_ENUM_TABLE(DeviceBrand,
    {DeviceBrand::KEYSIGHT, "KEYSIGHT", "Keysight"},
    {DeviceBrand::KEITHLEY, "KEITHLEY", "Keithley"},
    {DeviceBrand::RIGOL, "RIGOL", "RIGOL"},
    {DeviceBrand::ITECH, "ITECH", "ITECH"},
    {DeviceBrand::TEKTRONIX, "TEKTRONIX", "Tektronix"},
    {DeviceBrand::NETZSCH, "NETZSCH", "Netzsch"},
    {DeviceBrand::TA_INSTRUMENTS, "TA_INSTRUMENTS", "TA Instruments"},
    {DeviceBrand::LINSEIS, "LINSEIS", "Linseis"},
    {DeviceBrand::METTLER_TOLEDO, "METTLER_TOLEDO", "Mettler Toledo"},
    {DeviceBrand::PERKINELMER, "PERKINELMER", "PerkinElmer"},
    {DeviceBrand::SHIMADZU, "SHIMADZU", "Shimadzu"},
    {DeviceBrand::HITACHI, "HITACHI", "Hitachi"},
    {DeviceBrand::HESON, "HESON", "和晟"},
    {DeviceBrand::JW_BK, "JW_BK", "精微高博"},
    {DeviceBrand::DAZHAN, "DAZHAN", "大展"},
    {DeviceBrand::JIUBIN, "JIUBIN", "久滨"},
    {DeviceBrand::XIAZHOU, "XIAZHOU", "夏洲"},
    {DeviceBrand::UNKNOWN, "UNKNOWN", "未知品牌"})

// BUSY exists only as a member; nothing sets it.
enum class DeviceState {
    DISCONNECTED,
    CONNECTED,
    ERROR,
    BUSY,
};
TORVANE_ENUM_TABLE(DeviceState,
    {DeviceState::DISCONNECTED, "DISCONNECTED", "未连接"},
    {DeviceState::CONNECTED, "CONNECTED", "已连接"},
    {DeviceState::ERROR, "ERROR", "错误"},
    {DeviceState::BUSY, "BUSY", "忙碌"})

// Lower-case phrases whose presence in an I/O error text means the instrument is gone
// (lost connection, time-out, I/O error), in the order they are tried.
const QStringList& disconnect_phrases();
// Whether the lower-cased text contains one of the phrases.
bool is_disconnect_error(const QString& error_text);

// Prints the driver's console line `operation` + `reason` and leaves `reason` for the calling thread's
// failure box (set_failure_reason).
void report_failure(const QString& operation, const QString& reason);

// Abstract base of every VISA instrument driver.
//
// Locking: operation_lock() (recursive) is held by every public driver operation for its whole
// dialogue, so two threads never interleave commands and replies on one instrument; write/query/read
// then take _visa_lock (not re-entrant) for the single exchange. Order: operation lock -> _visa_lock
// -> the session's own mutex. The session pointer is handed out as a shared snapshot, so a disconnect
// on another thread never frees a session that is still in use; that use just fails.
class BaseDevice {
public:
    BaseDevice(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string);
    virtual ~BaseDevice();
    BaseDevice(const BaseDevice&) = delete;
    BaseDevice& operator=(const BaseDevice&) = delete;

    // The session's time-out from connect() on, unless a driver sets its own.
    static constexpr int SESSION_TIMEOUT_MS = 5000;

    // Opens the session (SESSION_TIMEOUT_MS), reads *IDN? and sets CONNECTED; false and ERROR on failure.
    virtual bool connect();
    // Closes the session (close errors ignored) and sets DISCONNECTED. Never fails, prints nothing.
    virtual void disconnect();
    // Passive: a session is set, the state is CONNECTED, and the session's connection was not
    // closed by the instrument's end as far as the operating system knows (Session::peer_closed).
    // Sends and reads nothing and takes no instrument lock.
    virtual bool is_alive() const;

    // Locked I/O with disconnect detection; neutral answers (false / empty text) on failure, whose
    // reason is left with set_failure_reason for the calling thread.
    virtual bool write(const QString& command);
    virtual QString query(const QString& command);
    virtual QString read();

    virtual ConfigRecord get_measurement() = 0;
    virtual QStringList get_supported_functions() = 0;
    virtual bool reset() = 0;
    virtual bool self_test() = 0;

    // brand, model, serial_number, firmware, type, state, resource (display texts), in this order.
    QList<QPair<QString, QString>> get_device_info() const;
    // "<brand> <model> (<kind>)"
    virtual QString to_string() const;
    // "<ClassName: resource>"
    QString repr() const;
    virtual QString class_name() const = 0;

    // The open session (shared ownership), or null. A session handed in is kept behind a thin watch:
    // a call on it that reports the connection lost (VI_ERROR_CONN_LOST, never a time-out) marks this
    // driver ERROR while that session is still its own, as the locked I/O does for its phrases.
    std::shared_ptr<Session> instrument() const;
    void set_instrument(std::shared_ptr<Session> s);

    std::unique_lock<std::recursive_mutex> operation_lock() const;

    std::shared_ptr<ResourceManager> rm;
    QString resource_string;
    std::atomic<DeviceState> state{DeviceState::DISCONNECTED};
    // Identity: written by the constructor and connect() only, before the driver is shared.
    DeviceType device_type = DeviceType::UNKNOWN;
    DeviceBrand brand = DeviceBrand::UNKNOWN;
    QString model;
    QString serial_number;
    QString firmware;
    // Whether the last connect() got a full *IDN? reply. What an instrument that never identified
    // itself leaves unanswered proves nothing about what it did with a command.
    std::atomic<bool> identified{false};

protected:
    virtual void _query_device_info();
    virtual DeviceBrand _identify_brand(const QString& brand_str);
    virtual DeviceType _identify_device_type(const QString& model_str);

    std::mutex _visa_lock;

private:
    enum class IoKind { WRITE, QUERY, READ };
    // The shared steps of write/query/read; answers nullopt on any refusal or failure.
    std::optional<QString> _locked_io(IoKind kind, const QString& command);

    struct LinkWatch;
    class WatchedSession;
    // Called by a watched session whose call reported the connection lost.
    void _connection_lost(const Session* session);

    mutable std::mutex _instrument_mutex;
    std::shared_ptr<Session> _instrument;
    std::shared_ptr<LinkWatch> _link_watch;
    mutable std::recursive_mutex _operation_mutex;
};

// What the registry needs of a serial-port driver (magnetic-field supply, pulse board). They share
// nothing else; a driver offers disconnect() or close() through the two small interfaces below.
class SerialDevice {
public:
    virtual ~SerialDevice();
    virtual bool connect() = 0;
    virtual QString class_name() const = 0;
};

class SerialDisconnectable {
public:
    virtual ~SerialDisconnectable();
    virtual void disconnect() = 0;
};

class SerialClosable {
public:
    virtual ~SerialClosable();
    virtual void close() = 0;
};
