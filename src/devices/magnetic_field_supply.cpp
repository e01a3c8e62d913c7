/*
 * Drives a coil's power supply over a serial port and converts between field in gauss and current
 * with constants loaded from a JSON file. Setters and queries go through send_command(), which
 * holds the recursive operation mutex, drops stale input and polls for a reply ending in a
 * newline. A command that times out has an unknown outcome: the output is read back, while set
 * points become NaN. The port pointer and the link failure text have a separate mutex, so another
 * thread can close the port during a running query. connect() must succeed before anything can be
 * sent.
 */
#include "devices/magnetic_field_supply.h"

#include "common/console.h"
#include "common/failure_reason.h"
#include "common/json_file.h"
#include "common/number_text.h"
#include "common/save_file.h"
#include "common/text_util.h"
#include "common/time_text.h"
#include "platform/serial/serial_port.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

namespace {

constexpr int REPLY_CHUNK = 256;
// Pause between looks at the line; a reply is noticed, and a time-out overrun, by up to about this
// much.
constexpr int REPLY_POLL_MS = 10;
// The drain after a write time-out ends once the line has been quiet this long (no reply is owed).
constexpr int DRAIN_QUIET_MS = 50;

QString error_text(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

// An error of the port itself that means the supply is gone (EIO after the far end went away, a
// hang-up), as opposed to a time-out or a port closed on purpose.
bool is_lost_port_error(const QString& error)
{
    // The text is lower-cased first, so "[Errno 5]" matches too; the closing bracket keeps other
    // codes such as "[errno 50]" out.
    const QString lower = error.toLower();
    return lower.contains(QLatin1String("[errno 5]")) || lower.contains(QLatin1String("input/output error")) ||
           lower.contains(QLatin1String("device disconnected")) || lower.contains(QLatin1String("hung up")) ||
           lower.contains(QLatin1String("hang-up"));
}

bool is_time_out(const QString& error)
{
    // Callers take a match as "the command may or may not have arrived" and any other text as a
    // definite failure, so this depends on the port's errors containing the word "timeout".
    return error.toLower().contains(QLatin1String("timeout"));
}

QString on_off(bool on)
{
    return on ? QStringLiteral("ON") : QStringLiteral("OFF");
}

std::optional<double> known_number(double v)
{
    // A set point atomic holds NaN after a command with an unknown outcome; it leaves here as an
    // empty optional.
    if (std::isnan(v))
        return std::nullopt;
    return v;
}

std::mutex& data_dir_mutex()
{
    // A function-local static is built on first use, and thread-safely, so the order in which
    // static objects are initialised does not matter.
    static std::mutex m;
    return m;
}

QString& data_dir_override()
{
    // Touch this only while holding data_dir_mutex(); an empty text means that no override is set.
    static QString dir;
    return dir;
}

// The four coil constants as read from a file, before any of them is applied.
struct CoilConstants {
    double max_field_gauss = MagneticFieldSupply::DEFAULT_MAX_FIELD_GAUSS;
    double current_per_gauss = MagneticFieldSupply::DEFAULT_CURRENT_PER_GAUSS;
    QString model = QString::fromUtf8(MagneticFieldSupply::DEFAULT_MODEL);
    double coil_resistance = MagneticFieldSupply::DEFAULT_COIL_RESISTANCE;
};

// A number member, or the default when the key is missing; throws for any other type or a
// value that is not finite.
double coil_number(const nlohmann::ordered_json& doc, const char* key, double def)
{
    const auto it = doc.find(key);
    // Only an absent key gets the default. A key that is present with null is no number and throws
    // below.
    if (it == doc.end())
        return def;
    if (!it->is_number())
        throw std::runtime_error(std::string(key) + " is not a number");
    const double v = it->get<double>();
    if (!std::isfinite(v))
        throw std::runtime_error(std::string(key) + " is not finite");
    return v;
}

// Builds a complete set of constants or throws with the reason; it changes no driver state, so a
// file with one bad value cannot be half applied.
CoilConstants parse_coil_file(const QString& path)
{
    QString error;
    const auto doc = read_json_file(path, &error);
    if (!doc)
        throw std::runtime_error(error.toStdString());
    if (!doc->is_object())
        throw std::runtime_error("top level is not a JSON object");
    CoilConstants c;
    c.max_field_gauss = coil_number(*doc, "max_field_gauss", c.max_field_gauss);
    c.current_per_gauss = coil_number(*doc, "current_per_gauss", c.current_per_gauss);
    if (const auto it = doc->find("model"); it != doc->end()) {
        if (!it->is_string())
            throw std::runtime_error("model is not a string");
        c.model = QString::fromStdString(it->get<std::string>());
    }
    // Zero or a negative resistance is accepted, unlike the two values below: set_field() then
    // skips the automatic voltage.
    c.coil_resistance = coil_number(*doc, "coil_resistance", c.coil_resistance);
    // A current per gauss of 0 would turn every field into 0 A while reporting success.
    if (!(c.max_field_gauss > 0))
        throw std::runtime_error("max_field_gauss must be greater than 0");
    // Written as a negated comparison so that NaN would be refused as well.
    if (!(c.current_per_gauss > 0))
        throw std::runtime_error("current_per_gauss must be greater than 0");
    return c;
}

}  // namespace

const char* const MagneticFieldSupply::DEFAULT_MODEL = "SCPI电源";

ConfigRecord FieldSupplyReading::to_record() const
{
    ConfigRecord r;
    r.set("voltage", optional_number(voltage));
    r.set("current", optional_number(current));
    r.set("field_gauss", optional_number(field_gauss));
    // An unknown output is recorded as an empty value, so that it cannot be mistaken for off.
    r.set("output_enabled", output_enabled ? ConfigValue(*output_enabled) : ConfigValue());
    r.set("field_setpoint", optional_number(field_setpoint));
    r.set("timestamp", timestamp);
    return r;
}

// Opens no port: it only loads the coil constants and resets the cached state. connect() does the
// rest.
MagneticFieldSupply::MagneticFieldSupply(const QString& port, int baudrate, int timeout_ms)
    : port(port), baudrate(baudrate), timeout_ms(timeout_ms), model(QString::fromUtf8(DEFAULT_MODEL))
{
    // The path is fixed here, so a data directory override must be in place before the object is
    // constructed.
    config_file = QDir(data_dir()).filePath(QStringLiteral("magnetic_field_config.json"));
    load_config();
    output_enabled.store(false);
    voltage_setpoint = 0.0;
    current_setpoint = 0.0;
    field_setpoint = 0.0;
}

MagneticFieldSupply::~MagneticFieldSupply() = default;

void MagneticFieldSupply::set_data_dir_override(const QString& dir)
{
    std::lock_guard<std::mutex> lock(data_dir_mutex());
    data_dir_override() = dir;
}

QString MagneticFieldSupply::data_dir()
{
    {
        // The lock covers the copy made by the return as well, so a concurrent override cannot
        // change the text halfway through.
        std::lock_guard<std::mutex> lock(data_dir_mutex());
        if (!data_dir_override().isEmpty())
            return data_dir_override();
    }
    // applicationDirPath() needs an application object; without one the current directory is used.
    const QString base = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
    return QDir(base).filePath(QStringLiteral("data"));
}

std::shared_ptr<SerialPort> MagneticFieldSupply::_serial() const
{
    // Returns a shared copy, so the port object stays alive for the caller even if connect()
    // replaces it meanwhile.
    std::lock_guard<std::mutex> lock(_serial_mutex);
    return _port;
}

void MagneticFieldSupply::_set_serial(std::shared_ptr<SerialPort> p)
{
    // Declared outside the locked block so that the old port, if this was its last owner, is
    // destroyed after the mutex is released.
    std::shared_ptr<SerialPort> old;
    {
        std::lock_guard<std::mutex> lock(_serial_mutex);
        old = std::exchange(_port, std::move(p));
    }
}

bool MagneticFieldSupply::connect()
{
    std::lock_guard<std::recursive_mutex> op(_operation_mutex);
    try {
        // The open is exclusive: a port still held from an earlier connect would refuse it.
        if (const auto held = _serial(); held && held->is_open())
            held->close();
        // The new port is installed only once it is open. If open() throws, the old closed one
        // stays in place and _check_serial() keeps refusing commands.
        auto serial = std::make_shared<SerialPort>();
        serial->open(port, baudrate, timeout_ms, timeout_ms);
        _set_serial(std::move(serial));
        {
            std::lock_guard<std::mutex> lock(_serial_mutex);
            _link_failure.clear();
        }
        // A new port owes nothing (the open drops what the terminal still held).
        _reply_owed = false;
        state = DeviceState::CONNECTED;
        console_line("磁场电源已连接: " + port + " (" + QString::number(baudrate) + " baud)");
        return true;
    } catch (const SerialError& e) {
        state = DeviceState::ERROR;
        report_failure("连接失败: ", error_text(e));
    } catch (const std::exception& e) {
        state = DeviceState::ERROR;
        report_failure("未知错误: ", error_text(e));
    }
    return false;
}

// Closes the port and sends nothing to the supply, so a caller that wants the output off must call
// output_off() first.
void MagneticFieldSupply::disconnect()
{
    const auto serial = _serial();
    // After mark_lost() the port is already closed, so the call ends here and the ERROR state
    // keeps its reason.
    if (!serial || !serial->is_open())
        return;
    // Closed before waiting for the operation mutex: a query waiting out its time-out on another
    // thread fails at once instead of holding the caller up.
    serial->close();
    // Waiting here lets the interrupted operation finish its own error handling first, so that it
    // cannot overwrite the DISCONNECTED state set next.
    std::lock_guard<std::recursive_mutex> op(_operation_mutex);
    state = DeviceState::DISCONNECTED;
    console_line("磁场电源已断开");
}

QString MagneticFieldSupply::class_name() const
{
    return "MagneticFieldSupply";
}

QString MagneticFieldSupply::link_failure() const
{
    std::lock_guard<std::mutex> lock(_serial_mutex);
    // The stored reason can outlive the failure, for example after a disconnect, so it is shown
    // only while the state is ERROR.
    return state.load() == DeviceState::ERROR ? _link_failure : QString();
}

void MagneticFieldSupply::_note_port_error(const QString& error)
{
    // Time-outs and other errors leave the state alone; the link counts as lost only when the port
    // itself has gone.
    if (is_lost_port_error(error))
        _note_lost(error);
}

void MagneticFieldSupply::_note_lost(const QString& reason)
{
    {
        std::lock_guard<std::mutex> lock(_serial_mutex);
        _link_failure = reason;
    }
    // Whatever the output did, nobody can tell any more.
    output_enabled.store(std::nullopt);
    // Set after the reason is stored, so a thread that sees ERROR through link_failure() also
    // finds the text that belongs to it.
    state = DeviceState::ERROR;
}

void MagneticFieldSupply::mark_lost(const QString& reason)
{
    // Recorded before the close, so a query that the close interrupts on another thread fails with
    // the state already at ERROR.
    _note_lost(reason);
    // Closed without the operation mutex, as disconnect() does: a query waiting out its time-out
    // on another thread fails at once. `state` stays ERROR with its reason.
    if (const auto serial = _serial(); serial && serial->is_open())
        serial->close();
}

void MagneticFieldSupply::_check_serial() const
{
    // send_command() calls this ahead of its try block, so a port that is not open is reported by
    // exception alone, without a console line.
    const auto serial = _serial();
    if (!serial || !serial->is_open())
        throw FieldSupplyNotConnected(("串口[" + port + "]未连接").toStdString());
}

// Sends one line and, for a query, returns the stripped reply. A plain command returns nullopt as
// soon as it is written, with no confirmation from the supply. A query returns nullopt when not
// one byte came; text that arrived without its newline before the time-out is still returned.
// Serial and decoding errors are logged and rethrown.
std::optional<QString> MagneticFieldSupply::send_command(const QString& cmd, bool is_query)
{
    std::lock_guard<std::recursive_mutex> op(_operation_mutex);
    _check_serial();
    const auto serial = _serial();
    try {
        // A late reply to a query that gave up must not answer this one.
        if (_reply_owed)
            _drain_input(is_query);
        // Whatever is still buffered belongs to an earlier exchange; left there, its newline would
        // end the wait below with the wrong reply.
        serial->reset_input_buffer();
        serial->reset_output_buffer();
        serial->write((cmd + "\n").toUtf8());
        if (!is_query)
            return std::nullopt;
        QByteArray reply;
        const auto start = std::chrono::steady_clock::now();
        const auto elapsed_ms = [&start] {
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        };
        // The limit is read again on each pass, so a changed timeout_ms also applies to a wait
        // already running.
        while (elapsed_ms() < timeout_ms.load()) {
            if (serial->bytes_waiting() > 0) {
                reply += serial->read(std::min(serial->bytes_waiting(), REPLY_CHUNK));
                // A reply may arrive in several pieces; only the newline marks it complete.
                if (reply.contains('\n'))
                    break;
            }
            QThread::msleep(REPLY_POLL_MS);
        }
        if (!reply.contains('\n')) {
            // Timed out: the rest of this reply, or all of it, may still come.
            _reply_owed = true;
            // _drain_input() counts the silence from this moment, so time that passes before the
            // next query is not waited for twice.
            _owed_since = std::chrono::steady_clock::now();
        }
        // Tested before stripping: a bare newline is not empty here and comes back as an empty
        // text instead of nullopt.
        if (reply.isEmpty())
            return std::nullopt;
        const auto text = decode_utf8_strict(reply);
        if (!text)
            throw std::runtime_error("'utf-8' codec can't decode the reply: invalid UTF-8 sequence");
        return strip_whitespace(*text);
    } catch (const SerialError& e) {
        console_line("串口通信失败: " + error_text(e));
        // The loss is recorded before the rethrow, so the state is already ERROR when the caller
        // handles the exception.
        _note_port_error(error_text(e));
        throw;
    } catch (const std::exception& e) {
        console_line("命令发送异常: " + error_text(e));
        throw;
    }
}

// Discards input until an owed reply has ended, the line has been quiet long enough or the
// deadline has passed. With wait false it takes only what is already there and returns, leaving
// the debt for the next query. The caller holds the operation mutex, which protects _reply_owed
// and _owed_since.
void MagneticFieldSupply::_drain_input(bool wait)
{
    const auto serial = _serial();
    if (!serial || !serial->is_open())
        return;
    using clock = std::chrono::steady_clock;
    const int time_out = std::max(timeout_ms.load(), 0);
    // Caps the whole drain, so a line that never falls silent cannot hold it forever.
    const auto deadline = clock::now() + std::chrono::milliseconds(2 * time_out);
    // With a 1000 ms time-out and a query that gave up 600 ms ago, an owed reply gets another 400
    // ms of silence before it is written off. With nothing owed, 50 ms of quiet is enough.
    const auto quiet = std::chrono::milliseconds(_reply_owed ? time_out : DRAIN_QUIET_MS);
    auto last_byte = _reply_owed ? _owed_since : clock::now();
    for (;;) {
        const auto now = clock::now();
        if (now >= deadline)
            break;
        if (const int waiting = serial->bytes_waiting(); waiting > 0) {
            const QByteArray dropped = serial->read(std::min(waiting, REPLY_CHUNK));
            // The newline ends the one late reply that was expected, so there is no need to wait
            // for silence.
            if (_reply_owed && dropped.contains('\n')) {
                _reply_owed = false;
                return;
            }
            last_byte = clock::now();
            // Skips the pause so that a full buffer is emptied in one go.
            continue;
        }
        if (!wait)
            return;   // a reply still owed is waited for by the next query
        if (now - last_byte >= quiet)
            break;
        QThread::msleep(REPLY_POLL_MS);
    }
    // Quiet that long: whatever was owed is not coming any more.
    _reply_owed = false;
}

// Success means that the write went through. The output is read back only after a time-out; after
// any other error the cached state is not set here.
bool MagneticFieldSupply::set_output(bool enabled)
{
    std::lock_guard<std::recursive_mutex> op(_operation_mutex);
    try {
        send_command(enabled ? ":OUTP ON" : ":OUTP OFF");
        output_enabled.store(enabled);
        console_line(QString("输出") + (enabled ? "已开启" : "已关闭"));
        return true;
    } catch (const std::exception& e) {
        const QString error = error_text(e);
        if (is_time_out(error))
            return _settle_output(enabled, error);
        report_failure("设置输出失败: ", error);
        return false;
    }
}

// Decides an output command that timed out by asking the supply. The result is true only if the
// output reads back as requested. set_output() calls it with the operation mutex held.
bool MagneticFieldSupply::_settle_output(bool enabled, const QString& time_out)
{
    // The switch may or may not have reached the supply; its one query decides.
    std::optional<bool> read;
    QString read_failure;
    try {
        _drain_input();
        const auto reply = send_command(":OUTP?", true);
        if (reply)
            read = output_state_of(*reply);
        if (!read)
            read_failure = reply ? "无法解析回复: " + *reply : QStringLiteral("读回无应答");
    } catch (const std::exception& e) {
        // Kept as text and not rethrown, so that the final report can give both the time-out and
        // the reason the read-back failed.
        read_failure = error_text(e);
    }
    if (read) {
        // The answer is cached even when it contradicts the request: ON requested and OFF read
        // back stores off and returns false.
        output_enabled.store(*read);
        if (*read == enabled) {
            console_line("[WARNING] 设置输出超时，读回输出为" + on_off(*read) + ": " + time_out);
            return true;
        }
        report_failure("设置输出失败: ", "读回输出为" + on_off(*read) + " (" + time_out + ")");
        return false;
    }
    // With no usable answer the old value may be wrong, so it is replaced by unknown.
    output_enabled.store(std::nullopt);
    report_failure("设置输出失败: ", "输出状态未知: " + time_out + "; 读回失败: " + read_failure);
    return false;
}

// Shared failure path of the setters. `unknown` lists the cached values that the failed command
// would have changed.
void MagneticFieldSupply::_set_point_failed(const QString& prefix, const QString& error,
                                            std::initializer_list<std::atomic<double>*> unknown)
{
    // An error other than a time-out counts as "not set", so the previous set points stay valid.
    if (!is_time_out(error)) {
        report_failure(prefix, error);
        return;
    }
    // No query reads a set value back: what the supply holds now is not known.
    for (std::atomic<double>* value : unknown)
        value->store(std::numeric_limits<double>::quiet_NaN());
    report_failure(prefix, "设定结果未知: " + error);
}

bool MagneticFieldSupply::output_on()
{
    return set_output(true);
}

bool MagneticFieldSupply::output_off()
{
    return set_output(false);
}

// Returns the supply's own text, nullopt when nothing came, or "未知" after an error. The cached
// output state changes only when the reply can be read as on or off.
std::optional<QString> MagneticFieldSupply::query_output_status()
{
    std::lock_guard<std::recursive_mutex> op(_operation_mutex);
    try {
        const auto reply = send_command(":OUTP?", true);
        if (reply) {
            if (const auto on = output_state_of(*reply))
                output_enabled.store(*on);
        } else {
            set_failure_reason(QStringLiteral("读取输出状态无应答"));
        }
        return reply;
    } catch (const std::exception& e) {
        set_failure_reason(error_text(e));
        return QStringLiteral("未知");
    } catch (...) {
        return QStringLiteral("未知");
    }
}

std::optional<bool> MagneticFieldSupply::output_state_of(const QString& reply)
{
    return parse_switch_reply(reply);
}

std::unique_lock<std::recursive_mutex> MagneticFieldSupply::operation_lock() const
{
    // Lets a caller run several calls as one uninterrupted dialogue. The mutex is recursive, so
    // the methods called on the same thread can lock it again.
    return std::unique_lock<std::recursive_mutex>(_operation_mutex);
}

QStringList MagneticFieldSupply::get_supported_functions() const
{
    return {"OUTPUT_ON", "OUTPUT_OFF", "SET_VOLTAGE", "SET_CURRENT",
            "SET_FIELD", "MEASURE_VOLTAGE", "MEASURE_CURRENT", "MEASURE_FIELD"};
}

// ---- set points and readings ----

bool MagneticFieldSupply::set_voltage(double voltage)
{
    // NaN passes every comparison and inf is no voltage: both are refused like a negative one.
    if (voltage < 0 || !std::isfinite(voltage)) {
        report_failure(QString(), QStringLiteral("电压不能为负数"));
        return false;
    }
    std::lock_guard<std::recursive_mutex> op(_operation_mutex);
    try {
        // The supply gets three decimals while the cache keeps the value as given: 1.23456 is sent
        // as 1.235 and remembered as 1.23456.
        send_command(":VOLT " + format_fixed(voltage, 3));
        voltage_setpoint = voltage;
        console_line("电压已设置: " + format_shortest(voltage) + "V");
        return true;
    } catch (const std::exception& e) {
        _set_point_failed("设置电压失败: ", error_text(e), {&voltage_setpoint});
        return false;
    }
}

bool MagneticFieldSupply::set_current(double current)
{
    if (current < 0 || !std::isfinite(current)) {
        report_failure(QString(), QStringLiteral("电流不能为负数"));
        return false;
    }
    std::lock_guard<std::recursive_mutex> op(_operation_mutex);
    try {
        send_command(":CURR " + format_fixed(current, 3));
        current_setpoint = current;
        // The current fixes the field, so both set points change together, and both become unknown
        // after a time-out.
        field_setpoint = current_to_field(current);
        console_line("电流已设置: " + format_shortest(current) + "A (等效磁场: " + format_shortest(field_setpoint) +
                     "Gs)");
        return true;
    } catch (const std::exception& e) {
        _set_point_failed("设置电流失败: ", error_text(e), {&current_setpoint, &field_setpoint});
        return false;
    }
}

// Sends a query and parses its reply as a number. Silence only sets the failure reason, whereas an
// exception or an unreadable reply is reported with failure_prefix; the caller gets nullopt in
// each case.
std::optional<double> MagneticFieldSupply::_query_number(const QString& cmd, const QString& failure_prefix)
{
    try {
        const auto reply = send_command(cmd, true);
        if (!reply || reply->isEmpty()) {
            set_failure_reason(cmd + " 无应答");
            return std::nullopt;
        }
        const auto v = parse_reply_number(*reply);
        if (!v)
            throw std::runtime_error("could not convert string to float: '" + reply->toStdString() + "'");
        return v;
    } catch (const std::exception& e) {
        report_failure(failure_prefix, error_text(e));
        return std::nullopt;
    }
}

std::optional<double> MagneticFieldSupply::query_voltage()
{
    return _query_number(":MEAS?", "查询电压失败: ");
}

std::optional<double> MagneticFieldSupply::query_current()
{
    return _query_number(":MEAS:CURR?", "查询电流失败: ");
}

bool MagneticFieldSupply::set_field(double field_gauss, bool auto_voltage)
{
    // Copied once so that the check and the message use the same limit even if the constant
    // changes in between.
    const double max_field = max_field_gauss;
    if (std::isnan(field_gauss) || std::fabs(field_gauss) > max_field) {
        report_failure(QString(), "磁场超出范围: |" + format_shortest(field_gauss) + "| > " + format_shortest(max_field) + "Gs");
        return false;
    }
    std::lock_guard<std::recursive_mutex> op(_operation_mutex);
    // Only the magnitude reaches the supply: -50 Gs and 50 Gs request the same current, and the
    // sign survives only in field_setpoint.
    const double current = field_to_current(std::fabs(field_gauss));
    const double resistance = coil_resistance;
    QString voltage_failure;   // set when the voltage did not take (or its outcome is unknown)
    bool voltage_ok = true;
    if (auto_voltage && resistance > 0) {
        // Ohm's law times VOLTAGE_FACTOR: 2 A through 10 Ω gives 20 V before the factor.
        double required_voltage = (current * resistance) * VOLTAGE_FACTOR;
        if (required_voltage > MAX_SUPPLY_VOLTAGE) {
            console_line("所需电压" + format_fixed(required_voltage, 2) + "V超过电源最大值" +
                         format_shortest(MAX_SUPPLY_VOLTAGE) + "V");
            // The request goes on with the capped voltage; reaching the cap does not by itself
            // make set_field() fail.
            required_voltage = MAX_SUPPLY_VOLTAGE;
        }
        voltage_ok = set_voltage(required_voltage);
        // The reason is kept in a local so that it can be put back after set_current() has run.
        if (!voltage_ok)
            voltage_failure = failure_reason();
        console_line("自动设置电压: " + format_fixed(required_voltage, 2) + "V (电流" + format_fixed(current, 3) + "A)");
    }
    // Sent even when the voltage failed. If the current fails too, its own reason is the one left
    // standing.
    if (!set_current(current))
        return false;
    // The current took but the voltage did not: no field is known to be set; the voltage's reason stands.
    if (!voltage_ok) {
        set_failure_reason(voltage_failure);
        return false;
    }
    // Replaces the value that set_current() derived from the rounded current, which has lost the
    // sign and some precision.
    field_setpoint = field_gauss;
    console_line("磁场已设置: " + format_shortest(field_gauss) + "Gs → " + format_shortest(current) + "A");
    return true;
}

std::optional<double> MagneticFieldSupply::query_field()
{
    const auto current = query_current();
    if (!current)
        return std::nullopt;
    return current_to_field(*current);
}

bool MagneticFieldSupply::set_voltage_and_field(double voltage, double field_gauss)
{
    // The negated comparisons also refuse NaN, for which every ordered comparison is false.
    if (!(voltage >= 0) || !std::isfinite(voltage) || !(std::fabs(field_gauss) <= max_field_gauss)) {
        report_failure(QString(), QStringLiteral("参数超出范围"));
        return false;
    }
    std::lock_guard<std::recursive_mutex> op(_operation_mutex);
    try {
        const double current = field_to_current(std::fabs(field_gauss));
        // Voltage and current travel in one command, so a time-out leaves all three set points
        // unknown together.
        send_command(":APPL " + format_fixed(voltage, 3) + "," + format_fixed(current, 3));
        voltage_setpoint = voltage;
        current_setpoint = current;
        field_setpoint = field_gauss;
        console_line("已设置: " + format_shortest(voltage) + "V, " + format_shortest(current) + "A (" +
                     format_shortest(field_gauss) + "Gs)");
        return true;
    } catch (const std::exception& e) {
        _set_point_failed("设置失败: ", error_text(e), {&voltage_setpoint, &current_setpoint, &field_setpoint});
        return false;
    }
}

FieldSupplyReading MagneticFieldSupply::get_measurement()
{
    // Held across both queries so that no other thread's command comes between the voltage and the
    // current.
    std::lock_guard<std::recursive_mutex> op(_operation_mutex);
    FieldSupplyReading r;
    // A query that fails leaves its field empty and the rest of the record is still filled.
    r.voltage = query_voltage();
    r.current = query_current();
    if (r.current && *r.current != 0.0)
        r.field_gauss = current_to_field(*r.current);
    // Taken from the cache, without asking the supply; query_output_status() is what refreshes it.
    r.output_enabled = output_enabled.value();
    r.field_setpoint = known_number(field_setpoint);
    r.timestamp = time_hms();
    return r;
}

// ---- conversions ----

double MagneticFieldSupply::field_to_current(double field_gauss) const
{
    // Rounded to the three decimals that the commands carry: 33 Gs at 0.01234 A/Gs is 0.40722 A
    // and becomes 0.407 A.
    return round_decimal(field_gauss * current_per_gauss, 3);
}

double MagneticFieldSupply::current_to_field(double current_amp) const
{
    const double per_gauss = current_per_gauss;
    // Guards the division; a ratio loaded from the coil file is already greater than 0.
    if (per_gauss == 0)
        return 0.0;
    // The way back is not exact: 0.407 A at 0.01234 A/Gs gives 32.98 Gs, not the 33 Gs it came
    // from.
    return round_decimal(current_amp / per_gauss, 2);
}

double MagneticFieldSupply::get_max_current() const
{
    return field_to_current(max_field_gauss);
}

// ---- coil settings file ----

bool MagneticFieldSupply::load_config()
{
    // A missing file is no error: the constants in use stay, and neither a message nor a failure
    // reason is left.
    if (!QFileInfo::exists(config_file))
        return false;
    try {
        // Everything is parsed and checked before the first assignment, so a bad file leaves all
        // four constants as they were.
        const CoilConstants c = parse_coil_file(config_file);
        max_field_gauss = c.max_field_gauss;
        current_per_gauss = c.current_per_gauss;
        model = c.model;
        coil_resistance = c.coil_resistance;
        console_line("线圈配置已加载: 最大磁场=" + format_shortest(max_field_gauss) + "Gs, 比例=" +
                     format_shortest(current_per_gauss) + "A/Gs, 电阻=" + format_shortest(coil_resistance) + "Ω");
        return true;
    } catch (const std::exception& e) {
        console_line("加载配置失败: " + error_text(e));
        set_failure_reason(error_text(e));
        return false;
    }
}

bool MagneticFieldSupply::save_config()
{
    try {
        const QString dir = QFileInfo(config_file).absolutePath();
        // mkpath() also succeeds when the directory already exists, so only a real failure throws.
        if (!QDir().mkpath(dir))
            throw std::runtime_error("cannot create directory " + dir.toStdString());
        // The ordered JSON type keeps the keys in the file in the order they are added here.
        nlohmann::ordered_json doc = nlohmann::ordered_json::object();
        doc["max_field_gauss"] = max_field_gauss.load();
        doc["current_per_gauss"] = current_per_gauss.load();
        doc["model"] = model.toStdString();
        doc["coil_resistance"] = coil_resistance.load();
        QString error;
        // A failed write joins the other errors in the catch block: it is logged, kept as the
        // failure reason and answered with false.
        if (!save_file_atomically(config_file, json_dump(doc), &error))
            throw std::runtime_error(error.toStdString());
        console_line("线圈配置已保存: 最大磁场=" + format_shortest(max_field_gauss) + "Gs, 比例=" +
                     format_shortest(current_per_gauss) + "A/Gs, 电阻=" + format_shortest(coil_resistance) + "Ω");
        return true;
    } catch (const std::exception& e) {
        console_line("保存配置失败: " + error_text(e));
        set_failure_reason(error_text(e));
        return false;
    }
}

// Closes the port when the scope ends, whether by return or by exception.
FieldSupplyGuard::~FieldSupplyGuard()
{
    try {
        _supply.disconnect();
    } catch (...) {
        // A destructor must not throw; a port that will not close is left to the OS.
    }
}
