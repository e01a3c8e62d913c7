/*
 * Drives a pulse-generator board by turning calls into framed requests and waiting for the reply
 * to each. A setter or run call encodes its value with the vorlan_ helpers; _send_command has
 * build_frame wrap it, writes it and polls the port, while parse_response cuts replies out of
 * rx_buffer. The params and status records are changed here only after a reply with status OK, so
 * a refused or timed-out request leaves them as they were. connect() has to succeed first, because
 * without an open port a command fails at once. Failures come back as false or nullptr, but unfit
 * u32 values and unknown enum bytes throw.
 */
#include "devices/pulse_generator.h"

#include "common/console.h"
#include "common/failure_reason.h"
#include "common/number_text.h"
#include "platform/serial/port_lister.h"
#include "platform/serial/serial_port.h"

#include <QThread>

#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>

// These three converters guard bytes that come from the board: a mode byte of 1 gives BURST, while
// 2 throws instead of becoming an enum value no switch or table knows. The text argument only
// serves the exception message.
PulseMode pulse_mode_from(int value)
{
    return enum_from_value<PulseMode>(value, "PulseMode");
}

PulseState pulse_state_from(int value)
{
    return enum_from_value<PulseState>(value, "PulseState");
}

BiasSetting bias_setting_from(int value)
{
    return enum_from_value<BiasSetting>(value, "BiasSetting");
}

// ---- payload fields ----

QByteArray vorlan_u8(int value)
{
    return QByteArray(1, static_cast<char>(value & 0xFF));
}

QByteArray vorlan_u16(quint16 value)
{
    QByteArray out(2, '\0');
    out[0] = static_cast<char>(value & 0xFF);
    out[1] = static_cast<char>((value >> 8) & 0xFF);
    return out;
}

QByteArray vorlan_u32(qint64 value)
{
    if (value < 0 || value > 0xFFFFFFFFLL)
        throw std::out_of_range("'I' format requires 0 <= number <= 4294967295");
    QByteArray out(4, '\0');
    // Lowest byte first: 1000 is 0x3E8 and goes out as E8 03 00 00.
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

QByteArray vorlan_u64(quint64 value)
{
    QByteArray out(8, '\0');
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// Sends the bit pattern of the float, not a converted integer: 1000.0 is 0x447A0000 and goes out
// as 00 00 7A 44. The pattern is an unsigned 32-bit value, so the range check in vorlan_u32 cannot
// throw here.
QByteArray vorlan_f32(double value)
{
    const float f = static_cast<float>(value);   // round to nearest
    quint32 bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return vorlan_u32(bits);
}

// The caller must have checked that offset + 4 bytes exist; the query methods do so by testing the
// payload size first.
quint32 vorlan_read_u32(const QByteArray& bytes, int offset)
{
    quint32 v = 0;
    for (int i = 0; i < 4; ++i)
        v |= quint32(quint8(bytes.at(offset + i))) << (8 * i);
    return v;
}

quint64 vorlan_read_u64(const QByteArray& bytes, int offset)
{
    quint64 v = 0;
    for (int i = 0; i < 8; ++i)
        v |= quint64(quint8(bytes.at(offset + i))) << (8 * i);
    return v;
}

double vorlan_read_f32(const QByteArray& bytes, int offset)
{
    const quint32 bits = vorlan_read_u32(bytes, offset);
    float f = 0;
    std::memcpy(&f, &bits, sizeof f);
    return double(f);
}

// ---- frame codec ----

const std::array<quint16, 256>& VorlanComProtocol::crc_table()
{
    // Built on the first call and shared from then on; initialisation of a function-local static
    // is thread-safe in C++.
    static const std::array<quint16, 256> table = [] {
        std::array<quint16, 256> t{};
        for (int i = 0; i < 256; ++i) {
            // Each entry is the CRC of one byte. For i = 1 the register starts at 0x0100, seven
            // shifts bring it to 0x8000, and the eighth shifts that bit out and XORs in 0x1021, so
            // table[1] is 0x1021.
            quint16 reg = quint16(i << 8);
            for (int bit = 0; bit < 8; ++bit)
                reg = (reg & 0x8000) ? quint16((reg << 1) ^ 0x1021) : quint16(reg << 1);
            t[size_t(i)] = reg;
        }
        return t;
    }();
    return table;
}

quint16 VorlanComProtocol::calc_crc16(const QByteArray& data)
{
    const auto& table = crc_table();
    quint16 crc = 0;
    for (const char c : data) {
        // The top CRC byte and the next data byte select the entry, and the low CRC byte moves up.
        // The single byte 01 gives index 1 and so 0x1021; empty data gives 0.
        const quint8 index = quint8((crc >> 8) ^ quint8(c));
        crc = quint16((crc << 8) ^ table[index]);
    }
    return crc;
}

QByteArray VorlanComProtocol::build_frame(int cmd, const QByteArray& data) const
{
    if (cmd < 0 || cmd > 0xFF)
        throw std::invalid_argument("command code out of range: " + std::to_string(cmd));
    if (data.size() > 0xFFFF)
        throw std::invalid_argument("payload too long: " + std::to_string(data.size()) + " bytes");
    // The body is kept apart from the frame because the CRC covers address, command, length and
    // data, but neither the head nor the tail. GET_STATUS without data has the body 01 20 00 00
    // and makes a 10-byte frame.
    QByteArray body;
    body.append(static_cast<char>(DEVICE_ADDR));
    body.append(static_cast<char>(cmd));
    body.append(vorlan_u16(quint16(data.size())));
    body.append(data);
    QByteArray frame;
    frame.append(static_cast<char>(FRAME_HEAD_1));
    frame.append(static_cast<char>(FRAME_HEAD_2));
    frame.append(body);
    frame.append(vorlan_u16(calc_crc16(body)));
    frame.append(static_cast<char>(FRAME_TAIL_1));
    frame.append(static_cast<char>(FRAME_TAIL_2));
    return frame;
}

std::optional<VorlanReply> VorlanComProtocol::parse_response(const QByteArray& data)
{
    rx_buffer.append(data);
    for (;;) {
        // Ten bytes is the smallest frame: head 2, address 1, command 1, length 2, CRC 2, tail 2.
        // Shorter input stays buffered for the next call, and the test is repeated after each
        // removal so that the reads below stay in range.
        if (rx_buffer.size() < 10)
            return std::nullopt;
        if (quint8(rx_buffer.at(0)) == FRAME_HEAD_1 && quint8(rx_buffer.at(1)) == FRAME_HEAD_2)
            break;
        // Noise before the head is dropped one byte at a time, so a head starting at any position
        // is found.
        rx_buffer.remove(0, 1);
    }
    const int command = quint8(rx_buffer.at(3));
    const int n = quint8(rx_buffer.at(4)) | (quint8(rx_buffer.at(5)) << 8);
    // A length beyond the limit is taken as corruption. Waiting for it could hold the parser back
    // for up to 65535 bytes that never come.
    if (n > MAX_REPLY_DATA) {
        rx_buffer.clear();
        return std::nullopt;
    }
    // The head is in place but the frame is still arriving. Nothing is removed, so the next call
    // starts again from the same head with more data.
    if (rx_buffer.size() < n + 10)
        return std::nullopt;
    const QByteArray data_field = rx_buffer.mid(6, n);
    const quint16 received = quint16(quint8(rx_buffer.at(6 + n)) | (quint8(rx_buffer.at(7 + n)) << 8));
    // With n data bytes the CRC input is the 4 + n bytes from offset 2, the same span build_frame
    // uses. A mismatch discards the whole buffer, including bytes that follow the bad frame.
    if (received != calc_crc16(rx_buffer.mid(2, 4 + n))) {
        rx_buffer.clear();
        return std::nullopt;
    }
    if (quint8(rx_buffer.at(8 + n)) != FRAME_TAIL_1 || quint8(rx_buffer.at(9 + n)) != FRAME_TAIL_2) {
        rx_buffer.clear();
        return std::nullopt;
    }
    // Only this frame is removed; a following one stays and can be fetched by calling again with
    // empty data.
    rx_buffer.remove(0, n + 10);
    VorlanReply reply;
    reply.command = command;
    reply.status = n >= 1 ? quint8(data_field.at(0)) : int(ResponseStatus::OK);
    // The status byte is split off, so payload offsets used by the query methods count from the
    // second data byte. With n = 1 the payload stays empty.
    if (n >= 2)
        reply.payload = data_field.mid(1);
    return reply;
}

// ---- driver ----

PulseGenerator::PulseGenerator(const QString& port, int baudrate) : port(port), baudrate(baudrate) {}

PulseGenerator::~PulseGenerator() = default;

bool PulseGenerator::connect()
{
    // A port still held (a caller cleared the flag) would make the exclusive open fail against
    // our own handle, and the old handle would never be closed.
    if (serial) {
        try {
            serial->close();
        } catch (...) {
        }
        serial.reset();
    }
    connected = false;
    try {
        auto port_object = std::make_shared<SerialPort>();
        port_object->open(port, baudrate, timeout_ms, timeout_ms);
        // The member is set only once open() has succeeded, so a failed open leaves serial null
        // and later commands report a missing port.
        serial = port_object;
        // The board needs a moment after the port opens before it takes frames.
        QThread::msleep(100);
        port_object->reset_input_buffer();
        port_object->reset_output_buffer();
        connected = true;
        return true;
    } catch (const std::exception& e) {
        console_line("连接失败: " + QString::fromUtf8(e.what()));
        return false;
    }
}

// Without a port this only clears the flag. The params and status records keep their last values.
void PulseGenerator::disconnect()
{
    if (serial) {
        try {
            serial->close();
        } catch (...) {
            // The port is dropped even when it will not close cleanly.
        }
        serial.reset();
    }
    connected = false;
}

QString PulseGenerator::class_name() const
{
    return "PulseGenerator";
}

std::pair<bool, QByteArray> PulseGenerator::_send_command(VorlanCommand cmd, const QByteArray& data)
{
    return _send_command(static_cast<int>(cmd), data);
}

std::pair<bool, QByteArray> PulseGenerator::_send_command(int cmd, const QByteArray& data)
{
    // The local copy keeps the port object alive until the exchange ends, even if serial is reset
    // meanwhile. The connected flag is not consulted here.
    const std::shared_ptr<SerialPort> port_object = serial;
    if (!port_object) {
        report_failure(QStringLiteral("错误："), QStringLiteral("串口未连接"));
        return {false, {}};
    }
    try {
        const QByteArray frame = protocol.build_frame(cmd, data);
        // Both the parser's buffer and the port's input are emptied before writing, so a late
        // reply to an earlier command cannot be taken for the answer to this one.
        protocol.rx_buffer = QByteArray();
        port_object->reset_input_buffer();
        port_object->write(frame);   // drains: the frame has gone out before the wait starts
        const auto start = std::chrono::steady_clock::now();
        auto elapsed_ms = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        };
        while (elapsed_ms() < _response_timeout_ms) {
            if (port_object->bytes_waiting() > 0) {
                std::optional<VorlanReply> reply = protocol.parse_response(port_object->read(port_object->bytes_waiting()));
                // Every complete frame already held is looked at, so a stray reply read together
                // with the answer does not hide it.
                while (reply) {
                    // Bit 7 of the reply's command is ignored, so 0x81 and 0x01 both answer
                    // SET_MODE. For a match, cmd itself must not exceed 0x7F. Replies to other
                    // commands are skipped without ending the wait.
                    if ((reply->command & 0x7F) == cmd) {
                        if (reply->status == int(ResponseStatus::OK))
                            return {true, reply->payload};
                        report_failure(QString(), QStringLiteral("命令执行失败，状态码: 0x") + QString::number(reply->status, 16));
                        return {false, reply->payload};
                    }
                    // Empty input makes the parser look at what it already holds; no result means
                    // going back to polling until the time-out.
                    reply = protocol.parse_response(QByteArray());
                }
            }
            QThread::msleep(5);
        }
        report_failure(QString(), QStringLiteral("响应超时"));
        return {false, {}};
    } catch (const std::exception& e) {
        report_failure(QStringLiteral("通信错误: "), QString::fromUtf8(e.what()));
        return {false, {}};
    }
}

bool PulseGenerator::set_mode(PulseMode mode)
{
    const bool ok = _send_command(VorlanCommand::SET_MODE, vorlan_u8(int(mode))).first;
    if (ok)
        params.mode = mode;
    return ok;
}

bool PulseGenerator::set_frequency(double freq)
{
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    if (!(freq >= FREQ_MIN && freq <= FREQ_MAX)) {
        report_failure(QString(), QStringLiteral("频率超出范围: ") + format_shortest(freq) + QStringLiteral("Hz"));
        return false;
    }
    const bool ok = _send_command(VorlanCommand::SET_FREQ, vorlan_f32(freq)).first;
    // The record keeps the double as given, while the board received the nearest float; a later
    // query_params replaces it with the float value.
    if (ok)
        params.frequency = freq;
    return ok;
}

bool PulseGenerator::set_pulse_width(qint64 width_ns)
{
    if (width_ns < PULSE_WIDTH_MIN || width_ns > PULSE_WIDTH_MAX) {
        report_failure(QString(), QStringLiteral("脉宽超出范围: ") + QString::number(width_ns) + QStringLiteral("ns"));
        return false;
    }
    const bool ok = _send_command(VorlanCommand::SET_PULSE_WIDTH, vorlan_u64(quint64(width_ns))).first;
    if (ok)
        params.pulse_width = width_ns;
    return ok;
}

bool PulseGenerator::_set_u32(VorlanCommand cmd, qint64 value, qint64& field)
{
    const QByteArray payload = vorlan_u32(value);   // throws before anything is sent
    const bool ok = _send_command(cmd, payload).first;
    if (ok)
        field = value;
    return ok;
}

bool PulseGenerator::set_pulse_count(qint64 count)
{
    return _set_u32(VorlanCommand::SET_PULSE_COUNT, count, params.pulse_count);
}

bool PulseGenerator::set_start_delay(qint64 delay_us)
{
    return _set_u32(VorlanCommand::SET_START_DELAY, delay_us, params.start_delay);
}

bool PulseGenerator::set_pulse_interval(qint64 interval_us)
{
    return _set_u32(VorlanCommand::SET_PULSE_INTERVAL, interval_us, params.pulse_interval);
}

bool PulseGenerator::set_bias(BiasSetting bias)
{
    const bool ok = _send_command(VorlanCommand::SET_BIAS, vorlan_u8(int(bias))).first;
    if (ok)
        params.bias = bias;
    return ok;
}

bool PulseGenerator::set_dead_time(qint64 dead_ns)
{
    if (dead_ns < DEAD_TIME_MIN || dead_ns > DEAD_TIME_MAX) {
        report_failure(QString(), QStringLiteral("死区时间超出范围: ") + QString::number(dead_ns) + QStringLiteral("ns"));
        return false;
    }
    // The range check above makes the narrowing lossless, since DEAD_TIME_MAX is 10000 and a u16
    // holds up to 65535.
    const bool ok = _send_command(VorlanCommand::SET_DEAD_TIME, vorlan_u16(quint16(dead_ns))).first;
    if (ok)
        params.dead_time = dead_ns;
    return ok;
}

bool PulseGenerator::configure(const PulseParams& p)
{
    // Every setting is sent; the reason left is that of the first one refused.
    QString first_reason;
    // The reason is picked up right after the failing setter, before a later failure can replace
    // it. If the width is refused and the bias then times out, the width's reason is the one
    // restored at the end.
    auto step = [&first_reason](bool ok) {
        if (!ok && first_reason.isEmpty())
            first_reason = failure_reason();
        return ok;
    };
    clear_failure_reason();
    bool success = step(set_frequency(p.frequency));
    // The step stands left of && so that it runs even after an earlier failure; with the operands
    // swapped, the remaining settings would be skipped.
    success = step(set_pulse_width(p.pulse_width)) && success;
    success = step(set_dead_time(p.dead_time)) && success;
    success = step(set_bias(p.bias)) && success;
    // Delay, interval and count are sent only for BURST; in CONTINUOUS mode the recorded values of
    // these three stay unchanged.
    if (p.mode == PulseMode::BURST) {
        success = step(set_start_delay(p.start_delay)) && success;
        success = step(set_pulse_interval(p.pulse_interval)) && success;
        success = step(set_pulse_count(p.pulse_count)) && success;
    }
    success = step(set_mode(p.mode)) && success;
    if (!success)
        set_failure_reason(first_reason);
    return success;
}

bool PulseGenerator::_run_command(VorlanCommand cmd, PulseState state, std::optional<bool> output_enabled)
{
    const bool ok = _send_command(cmd).first;
    if (ok) {
        // This tests whether a value was given, not whether it is true: stop() passes false and
        // clears the flag, while pause() and resume() pass nullopt and leave it alone.
        if (output_enabled)
            status.output_enabled = *output_enabled;
        status.state = state;
    }
    return ok;
}

bool PulseGenerator::start()
{
    return _run_command(VorlanCommand::START, PulseState::RUNNING, true);
}

bool PulseGenerator::stop()
{
    return _run_command(VorlanCommand::STOP, PulseState::IDLE, false);
}

bool PulseGenerator::pause()
{
    return _run_command(VorlanCommand::PAUSE, PulseState::PAUSED, std::nullopt);
}

bool PulseGenerator::resume()
{
    return _run_command(VorlanCommand::RESUME, PulseState::RUNNING, std::nullopt);
}

// Returns a pointer to the member record, so its contents change with later run commands and
// queries. The 10 bytes needed are state, output flag and two u32 counters at offsets 2 and 6.
PulseStatus* PulseGenerator::query_status()
{
    const auto [ok, payload] = _send_command(VorlanCommand::GET_STATUS);
    if (!ok || payload.size() < 10)
        return nullptr;
    status.state = pulse_state_from(quint8(payload.at(0)));
    status.output_enabled = payload.at(1) != 0;
    status.pulse_output = vorlan_read_u32(payload, 2);
    status.total_pulses = vorlan_read_u32(payload, 6);
    return &status;
}

// The fields are read in wire order. The short layout needs 1 + 4 + 4 + 4 + 1 + 16 = 30 bytes, and
// the u64 width makes the long one 34.
PulseParams* PulseGenerator::query_params()
{
    const auto [ok, payload] = _send_command(VorlanCommand::GET_PARAMS);
    if (!ok || payload.size() < 30)
        return nullptr;
    // The long layout carries the width as u64; the older short one as u32.
    const bool long_layout = payload.size() >= 34;
    const int width_size = long_layout ? 8 : 4;
    params.mode = pulse_mode_from(quint8(payload.at(0)));
    params.frequency = vorlan_read_f32(payload, 1);
    params.pulse_width = long_layout ? qint64(vorlan_read_u64(payload, 5)) : qint64(vorlan_read_u32(payload, 5));
    // From here offsets depend on the layout: dead time is at 9 or 13, bias at 13 or 17, and the
    // four closing u32 fields start at 14 or 18.
    int at = 5 + width_size;
    params.dead_time = vorlan_read_u32(payload, at);
    at += 4;
    params.bias = bias_setting_from(quint8(payload.at(at)));
    at += 1;
    params.start_delay = vorlan_read_u32(payload, at);
    params.pulse_interval = vorlan_read_u32(payload, at + 4);
    params.pulse_count = vorlan_read_u32(payload, at + 8);
    params.pulse_output = vorlan_read_u32(payload, at + 12);
    return &params;
}

QString PulseGenerator::text() const
{
    return QStringLiteral("脉冲板 @ ") + port;
}

QString PulseGenerator::repr() const
{
    return QStringLiteral("<PulseGenerator port=") + port + QStringLiteral(" connected=") +
           (connected ? QStringLiteral("True") : QStringLiteral("False")) + QStringLiteral(">");
}

QList<QPair<QString, QString>> list_available_ports()
{
    QList<QPair<QString, QString>> out;
    for (const SerialPortInfo& p : list_serial_ports())
        out.append({p.device, p.description});
    return out;
}
