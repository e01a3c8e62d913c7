#pragma once
// Driver of the STM32G474 pulse-generator board on a serial port (115200 baud, 8N1) and its framed
// binary protocol, VorlanCom: AA 55, address, command, length (u16 LE), data, CRC-16/XMODEM (LE),
// AA 7D. One command, one reply; every multi-byte number on the wire is little-endian.
// Not a BaseDevice. GUI-thread use only: an exchange must never overlap another on one driver.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/enum_table.h"
#include "devices/base.h"

class SerialPort;

enum class PulseMode : int { CONTINUOUS = 0, BURST = 1 };
TORVANE_ENUM_TABLE(PulseMode, {PulseMode::CONTINUOUS, "CONTINUOUS"}, {PulseMode::BURST, "BURST"})

enum class PulseState : int { IDLE = 0, RUNNING = 1, PAUSED = 2, COMPLETED = 3, WAITING_INTERVAL = 4 };
TORVANE_ENUM_TABLE(PulseState, {PulseState::IDLE, "IDLE"}, {PulseState::RUNNING, "RUNNING"},
                   {PulseState::PAUSED, "PAUSED"}, {PulseState::COMPLETED, "COMPLETED"},
                   {PulseState::WAITING_INTERVAL, "WAITING_INTERVAL"})

enum class BiasSetting : int { BIAS_0V = 0, BIAS_5V = 1 };
TORVANE_ENUM_TABLE(BiasSetting, {BiasSetting::BIAS_0V, "BIAS_0V"}, {BiasSetting::BIAS_5V, "BIAS_5V"})

enum class VorlanCommand : int {
    SET_MODE = 0x01,
    SET_FREQ = 0x02,
    SET_PULSE_WIDTH = 0x03,
    SET_PULSE_COUNT = 0x04,
    SET_START_DELAY = 0x05,
    SET_PULSE_INTERVAL = 0x06,
    SET_BIAS = 0x07,
    SET_DEAD_TIME = 0x08,
    START = 0x10,
    STOP = 0x11,
    PAUSE = 0x12,
    RESUME = 0x13,
    GET_STATUS = 0x20,
    GET_PARAMS = 0x21,
};
TORVANE_ENUM_TABLE(VorlanCommand, {VorlanCommand::SET_MODE, "SET_MODE"}, {VorlanCommand::SET_FREQ, "SET_FREQ"},
                   {VorlanCommand::SET_PULSE_WIDTH, "SET_PULSE_WIDTH"}, {VorlanCommand::SET_PULSE_COUNT, "SET_PULSE_COUNT"},
                   {VorlanCommand::SET_START_DELAY, "SET_START_DELAY"},
                   {VorlanCommand::SET_PULSE_INTERVAL, "SET_PULSE_INTERVAL"}, {VorlanCommand::SET_BIAS, "SET_BIAS"},
                   {VorlanCommand::SET_DEAD_TIME, "SET_DEAD_TIME"}, {VorlanCommand::START, "START"},
                   {VorlanCommand::STOP, "STOP"}, {VorlanCommand::PAUSE, "PAUSE"}, {VorlanCommand::RESUME, "RESUME"},
                   {VorlanCommand::GET_STATUS, "GET_STATUS"}, {VorlanCommand::GET_PARAMS, "GET_PARAMS"})

enum class ResponseStatus : int { OK = 0, ERR_CMD = 1, ERR_PARAM = 2, ERR_CRC = 3, ERR_STATE = 4, ERR_NOT_READY = 5 };
TORVANE_ENUM_TABLE(ResponseStatus, {ResponseStatus::OK, "OK"}, {ResponseStatus::ERR_CMD, "ERR_CMD"},
                   {ResponseStatus::ERR_PARAM, "ERR_PARAM"}, {ResponseStatus::ERR_CRC, "ERR_CRC"},
                   {ResponseStatus::ERR_STATE, "ERR_STATE"}, {ResponseStatus::ERR_NOT_READY, "ERR_NOT_READY"})

// A value that names no member of the enumeration (a state byte 7 from the board).
class EnumValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The member with this value; throws EnumValueError ("7 is not a valid PulseState").
template <typename E>
E enum_from_value(int value, const char* type_name)
{
    for (const auto& entry : EnumTable<E>::entries())
        if (static_cast<int>(entry.value) == value)
            return entry.value;
    throw EnumValueError(std::to_string(value) + " is not a valid " + type_name);
}
PulseMode pulse_mode_from(int value);
PulseState pulse_state_from(int value);
BiasSetting bias_setting_from(int value);

// Pulse parameters in base units: Hz, ns (width, dead time), us (start delay, interval).
// The integer fields are wider than their wire fields; the setters refuse what does not fit.
struct PulseParams {
    PulseMode mode = PulseMode::CONTINUOUS;
    double frequency = 1000.0;
    qint64 pulse_width = 1000;
    qint64 dead_time = 100;
    BiasSetting bias = BiasSetting::BIAS_0V;
    qint64 start_delay = 0;
    qint64 pulse_interval = 1000;
    qint64 pulse_count = 1;
    quint32 pulse_output = 0;   // reported by the parameter query; never sent
};

struct PulseStatus {
    PulseState state = PulseState::IDLE;
    bool output_enabled = false;
    quint32 pulse_output = 0;
    quint32 total_pulses = 0;
};

// One reply frame taken from the receive buffer.
struct VorlanReply {
    int command = 0;   // the reply's command byte as received (bit 7 not masked)
    int status = 0;    // first data byte, 0 (OK) for an empty data field
    QByteArray payload;
};

class VorlanComProtocol {
public:
    static constexpr quint8 FRAME_HEAD_1 = 0xAA;
    static constexpr quint8 FRAME_HEAD_2 = 0x55;
    static constexpr quint8 FRAME_TAIL_1 = 0xAA;
    static constexpr quint8 FRAME_TAIL_2 = 0x7D;
    static constexpr quint8 DEVICE_ADDR = 0x01;
    static constexpr int MAX_REPLY_DATA = 256;

    // CRC-16/XMODEM (poly 0x1021, init 0, no reflection, no final XOR), table driven.
    static quint16 calc_crc16(const QByteArray& data);
    static const std::array<quint16, 256>& crc_table();

    // Throws std::invalid_argument for a command outside 0..255 or a payload over 65535 bytes.
    QByteArray build_frame(int cmd, const QByteArray& data = {}) const;
    // Appends data to rx_buffer and takes at most one complete, valid frame from its front.
    std::optional<VorlanReply> parse_response(const QByteArray& data);

    QByteArray rx_buffer;
};

// Little-endian encodings of the payload fields. The u32 encoder throws std::out_of_range for a
// value outside 0..4294967295 (a negative count must never go out as a huge one).
QByteArray vorlan_u8(int value);
QByteArray vorlan_u16(quint16 value);
QByteArray vorlan_u32(qint64 value);
QByteArray vorlan_u64(quint64 value);
QByteArray vorlan_f32(double value);   // the single-precision value nearest to value
quint32 vorlan_read_u32(const QByteArray& bytes, int offset);
quint64 vorlan_read_u64(const QByteArray& bytes, int offset);
double vorlan_read_f32(const QByteArray& bytes, int offset);

class PulseGenerator : public SerialDevice, public SerialDisconnectable {
public:
    static constexpr double FREQ_MIN = 0.1;
    static constexpr double FREQ_MAX = 3000000.0;
    static constexpr qint64 PULSE_WIDTH_MIN = 100;
    static constexpr qint64 PULSE_WIDTH_MAX = 60000000000LL;
    static constexpr qint64 DEAD_TIME_MIN = 10;
    static constexpr qint64 DEAD_TIME_MAX = 10000;

    explicit PulseGenerator(const QString& port, int baudrate = 115200);
    ~PulseGenerator() override;

    // Releases a port it still holds, opens the port (0.5 s read and write time-outs), waits
    // 0.1 s and clears both buffers. "连接失败: " and false on failure.
    bool connect() override;
    // Closes the port (close errors ignored) and drops it; never fails, sends nothing.
    void disconnect() override;
    QString class_name() const override;

    // One command, one reply: (true, payload) for a matching reply with status OK; false after a
    // refusal (with that reply's payload), a time-out, a missing port or an I/O error.
    std::pair<bool, QByteArray> _send_command(int cmd, const QByteArray& data = {});
    std::pair<bool, QByteArray> _send_command(VorlanCommand cmd, const QByteArray& data = {});

    bool set_mode(PulseMode mode);
    bool set_frequency(double freq);
    bool set_pulse_width(qint64 width_ns);
    // These three throw std::out_of_range before sending a value their u32 field cannot hold.
    bool set_pulse_count(qint64 count);
    bool set_start_delay(qint64 delay_us);
    bool set_pulse_interval(qint64 interval_us);
    bool set_bias(BiasSetting bias);
    bool set_dead_time(qint64 dead_ns);
    // Parameters first, the mode last (the board computes its timers on SET_MODE). Every step runs;
    // true only when all succeeded. A u32 field that cannot hold its value throws at that step.
    bool configure(const PulseParams& p);

    bool start();
    bool stop();
    bool pause();
    bool resume();

    // The driver's own records, updated in place, or nullptr. Throw EnumValueError for a state,
    // mode or bias byte that names no member.
    PulseStatus* query_status();
    PulseParams* query_params();

    QString text() const;    // "脉冲板 @ COM3"
    QString repr() const;    // "<PulseGenerator port=COM3 connected=False>"

    QString port;
    int baudrate;
    // The open port, or null before connect() and after disconnect().
    std::shared_ptr<SerialPort> serial;
    VorlanComProtocol protocol;
    PulseParams params;
    PulseStatus status;
    // Callers may clear it themselves while the port stays open.
    std::atomic<bool> connected{false};
    int timeout_ms = 500;             // read and write time-outs of the port
    int _response_timeout_ms = 500;   // reply wait, read afresh on every pass

private:
    bool _set_u32(VorlanCommand cmd, qint64 value, qint64& field);
    // Sends a run command; on success sets the state (and the output flag when given).
    bool _run_command(VorlanCommand cmd, PulseState state, std::optional<bool> output_enabled);
};

// The serial ports present: (device name, description), in the lister's order.
QList<QPair<QString, QString>> list_available_ports();
