#include "devices/power_supply.h"

#include <QThread>

#include <cmath>
#include <limits>
#include <exception>
#include <initializer_list>
#include <utility>

#include "common/console.h"
#include "common/failure_reason.h"
#include "common/number_text.h"
#include "common/text_util.h"
#include "devices/timeout_read_back.h"
#include "platform/visa/session.h"
#include "platform/visa/visa_error.h"

namespace {

// Settling time the supply needs after a set, switch or channel-selection command.
constexpr int COMMAND_SETTLE_MS = 50;
constexpr int QUICK_SETUP_OUTPUT_DELAY_MS = 100;

struct ChannelCountRule {
    std::initializer_list<const char*> needles;
    int channels;
};

// Model families by substring of the upper-cased model; the first row that matches wins.
const ChannelCountRule CHANNEL_COUNT_RULES[] = {
    {{"E3631", "E36312", "E36313"}, 3},
    {{"E3630"}, 3},
    {{"E3632"}, 1},
    {{"2230", "2231"}, 3},
    {{"2200"}, 1},
    {{"DP831", "DP832", "DP833"}, 3},
    {{"DP811", "DP821"}, 1},
    {{"IT630", "IT632"}, 3},
    {{"IT610", "IT612"}, 1},
};

QString error_text(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

QString channel_text(int channel)
{
    return QString::number(channel);
}

// Half a unit in the last digit a numeric reply shows ("5.000": 0.0005, "+5.00000000E+00": 5e-9): an
// instrument that rounds a request to its own resolution has still taken it.
double half_last_digit(const QString& reply)
{
    QString mantissa = reply;
    int exponent = 0;
    const int e = reply.indexOf(QLatin1Char('e'), 0, Qt::CaseInsensitive);
    if (e >= 0) {
        mantissa = reply.left(e);
        exponent = static_cast<int>(parse_integer(reply.mid(e + 1)).value_or(0));
    }
    const int point = mantissa.indexOf(QLatin1Char('.'));
    const int decimals = point < 0 ? 0 : mantissa.size() - point - 1;
    return 0.5 * std::pow(10.0, exponent - decimals);
}

// The set-point queries (RIGOL form with %1 for the channel, plain form): never a measured value.
const QString VOLTAGE_SETPOINT_RIGOL = QStringLiteral("CH%1:VOLT?");
const QString VOLTAGE_SETPOINT_PLAIN = QStringLiteral("VOLT?");
const QString CURRENT_SETPOINT_RIGOL = QStringLiteral("CH%1:CURR?");
const QString CURRENT_SETPOINT_PLAIN = QStringLiteral("CURR?");

bool is_time_out(const VisaError& e)
{
    return e.status() == VI_ERROR_TMO;
}

// A read that did not give a value: its reason, for whoever asked.
[[noreturn]] void fail_read(const QString& reason)
{
    throw std::runtime_error(reason.toStdString());
}

}  // namespace

ConfigRecord PowerSupplyReading::to_record() const
{
    ConfigRecord r;
    // A set value the driver does not know (NaN) is written as none, never as a number.
    const auto known = [](double v) { return std::isnan(v) ? std::optional<double>() : std::optional<double>(v); };
    r.set("voltage_set", optional_number(known(voltage_set)));
    r.set("voltage_actual", voltage_actual);
    r.set("current_set", optional_number(known(current_set)));
    r.set("current_actual", current_actual);
    r.set("output_enabled", output_enabled);
    r.set("channel", channel);
    r.set("timestamp", ConfigValue());
    return r;
}

PowerSupplyReading PowerSupplyReading::from_record(const ConfigRecord& record)
{
    PowerSupplyReading r;
    const double unknown = std::numeric_limits<double>::quiet_NaN();
    const auto set_value = [&](const char* key) {
        return record.get(key).is_null() && record.keys().contains(key) ? unknown : record.get_double(key, 0.0);
    };
    r.voltage_set = set_value("voltage_set");
    r.voltage_actual = record.get_double("voltage_actual", 0.0);
    r.current_set = set_value("current_set");
    r.current_actual = record.get_double("current_actual", 0.0);
    r.output_enabled = record.get_bool("output_enabled", false);
    r.channel = static_cast<int>(record.get_int("channel", 1));
    return r;
}

PowerSupply::PowerSupply(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string)
    : BaseDevice(std::move(resource_manager), resource_string)
{
    device_type = DeviceType::POWER_SUPPLY;
}

PowerSupply::~PowerSupply() = default;

QString PowerSupply::class_name() const
{
    return QStringLiteral("PowerSupply");
}

bool PowerSupply::connect()
{
    auto lock = operation_lock();
    const bool ok = BaseDevice::connect();
    if (ok) {
        _init_channel_count();
        // Entries left by another program or the front panel are not our first command's refusal.
        if (auto inst = _get_instrument())
            _error_queue.drain_at_connect(*inst, identified);
    }
    return ok;
}

void PowerSupply::_init_channel_count()
{
    auto lock = operation_lock();
    const QString upper = model.toUpper();
    for (const auto& rule : CHANNEL_COUNT_RULES) {
        bool hit = false;
        for (const char* needle : rule.needles)
            hit = hit || upper.contains(QLatin1String(needle));
        if (hit) {
            total_channels = rule.channels;
            break;
        }
    }
    console_line(QStringLiteral("电源型号: ") + model + QStringLiteral(", 通道数: ")
                 + channel_text(total_channels));
}

std::shared_ptr<Session> PowerSupply::_get_instrument()
{
    auto inst = instrument();
    if (!inst || state.load() != DeviceState::CONNECTED)
        return nullptr;
    try {
        inst->set_timeout_ms(SUPPLY_TIMEOUT_MS);
    } catch (...) {
        // A supply that refuses the time-out still gets its commands.
    }
    return inst;
}

bool PowerSupply::_selects_before_setting() const
{
    // Keysight and Keithley always name the channel first; a plain supply only needs to when it has
    // more than one, or its set and switch commands land on whatever channel is active.
    switch (_dialect()) {
    case Dialect::SELECT:
        return true;
    case Dialect::PLAIN:
        return total_channels > 1;
    case Dialect::RIGOL:
        break;
    }
    return false;
}

PowerSupply::Dialect PowerSupply::_dialect() const
{
    if (brand == DeviceBrand::RIGOL)
        return Dialect::RIGOL;
    if (brand == DeviceBrand::KEYSIGHT || brand == DeviceBrand::KEITHLEY)
        return Dialect::SELECT;
    return Dialect::PLAIN;
}

bool PowerSupply::_select_channel(const std::shared_ptr<Session>& inst, int channel)
{
    Q_UNUSED(inst);  // the selection goes through the locked write, on the same session
    auto lock = operation_lock();
    if (brand == DeviceBrand::RIGOL)
        return true;
    // Repeated selections make the instrument report errors, so only a change is sent.
    if (_selected_channel && *_selected_channel == channel)
        return true;
    try {
        // A selection that did not go out is not cached: the command that needed it must not land on
        // whatever channel the instrument has active. write() has printed why and left the reason.
        if (!write(QStringLiteral("INST:NSEL ") + channel_text(channel))) {
            const QString why = failure_reason();
            set_failure_reason(QStringLiteral("无法选择通道") + channel_text(channel)
                               + (why.isEmpty() ? QString() : QStringLiteral(": ") + why));
            return false;
        }
        QThread::msleep(COMMAND_SETTLE_MS);
        _selected_channel = channel;
        return true;
    } catch (const std::exception& e) {
        report_failure(QStringLiteral("选择通道失败: "), error_text(e));
        return false;
    }
}

QString PowerSupply::_check_scpi_error(const std::shared_ptr<Session>& inst)
{
    auto lock = operation_lock();
    if (!inst)
        return QString();
    try {
        const QString reply = strip_whitespace(inst->query(QStringLiteral("SYST:ERR?")));
        if (reply.isEmpty() || reply.startsWith(QLatin1String("+0")))
            return QString();
        return reply;
    } catch (...) {
        return QString();
    }
}

bool PowerSupply::select_channel(int channel)
{
    auto lock = operation_lock();
    if (channel < 1 || channel > total_channels)
        return false;
    current_channel = channel;
    return true;
}

bool PowerSupply::_take_channel(std::optional<int> channel, const QString& what)
{
    if (!channel || *channel == 0)
        return true;
    const int total = total_channels;
    if (*channel < 1 || *channel > total) {
        report_failure(what, QStringLiteral("通道超出范围(1-") + channel_text(total) + QStringLiteral("): ")
                                 + channel_text(*channel));
        return false;
    }
    current_channel = *channel;
    return true;
}

bool PowerSupply::_send_setting(const std::shared_ptr<Session>& inst, int n, const QString& rigol_command,
                               const QString& command, const QString& failure, QString* timed_out)
{
    QString text = command;
    if (_dialect() == Dialect::RIGOL) {
        text = rigol_command;
    } else if (_selects_before_setting() && !_select_channel(inst, n)) {
        // The selection has left its reason (with the link's own error where there was one).
        console_line(failure + QStringLiteral("无法选择通道") + channel_text(n));
        return false;
    }
    QString refusal;
    try {
        const qint64 written = inst->write(text);
        QThread::msleep(COMMAND_SETTLE_MS);
        if (written <= 0) {
            set_failure_reason(QStringLiteral("命令未发出: ") + text);
            return false;
        }
        // The instrument may refuse the command (a value beyond its rating) and keep the old setting.
        refusal = _error_queue.take_error(*inst, identified);
    } catch (const VisaError& e) {
        // The command may or may not have been taken: only a read-back can tell.
        if (!is_time_out(e))
            throw;
        *timed_out = error_text(e);
        return false;
    }
    if (!refusal.isEmpty()) {
        report_failure(failure, refusal);
        return false;
    }
    return true;
}

bool PowerSupply::_settle_by_read_back(Setting setting, double requested, const QString& what,
                                       const QString& timed_out, const SentOn& sent_on)
{
    const QString failure = what + QStringLiteral("失败: ");
    const int n = current_channel;
    const bool output = setting == Setting::OUTPUT;
    double held = 0.0;
    double tolerance = 0.0;
    const bool enabled_before = output_enabled;
    try {
        if (output) {
            held = is_output_on() ? 1.0 : 0.0;
        } else {
            const bool voltage = setting == Setting::VOLTAGE;
            QString reply;
            held = voltage ? _read_number(VOLTAGE_SETPOINT_RIGOL, VOLTAGE_SETPOINT_PLAIN, std::nullopt, &reply)
                           : _read_number(CURRENT_SETPOINT_RIGOL, CURRENT_SETPOINT_PLAIN, std::nullopt, &reply);
            tolerance = half_last_digit(reply) * (1.0 + 1e-9);
        }
    } catch (const std::exception& e) {
        _forget(setting, n);
        report_failure(failure, QStringLiteral("结果未知: ") + timed_out + QStringLiteral("; 读回失败: ") + error_text(e));
        return false;
    }
    if (std::fabs(held - requested) <= tolerance) {
        console_line(what + QStringLiteral("警告: 读回确认已生效 (") + timed_out + QLatin1Char(')'));
        return true;
    }
    auto shown = [setting](double v) {
        if (setting == Setting::OUTPUT)
            return v != 0.0 ? QStringLiteral("开启") : QStringLiteral("关闭");
        return format_shortest(v) + (setting == Setting::VOLTAGE ? QStringLiteral("V") : QStringLiteral("A"));
    };
    // Read on a new connection, the old value may only mean that the old connection's command has
    // not been executed yet.
    if (!sent_on.still_on(*this)) {
        // Untrusted, as if the read-back had failed: the read's own caching is undone.
        if (output)
            output_enabled = enabled_before;
        _forget(setting, n);
        report_failure(failure, unknown_after_reconnect(timed_out, shown(held)));
        return false;
    }
    // The read-back holds what the instrument has; the request was not taken.
    if (!output)
        _remember_setpoint(setting == Setting::VOLTAGE, n, held);
    report_failure(failure, QStringLiteral("仪器读回 ") + shown(held) + QStringLiteral("，与设定 ") + shown(requested)
                                + QStringLiteral(" 不符 (") + timed_out + QLatin1Char(')'));
    return false;
}

void PowerSupply::_forget(Setting setting, int channel)
{
    ChannelCache* c = _cache(channel);
    if (!c)
        return;
    // Nor is the driver-wide last set point known to be taken.
    const double unknown = std::numeric_limits<double>::quiet_NaN();
    switch (setting) {
    case Setting::VOLTAGE:
        c->voltage_known = false;
        voltage_setpoint = unknown;
        break;
    case Setting::CURRENT:
        c->current_known = false;
        current_limit = unknown;
        break;
    case Setting::OUTPUT:
        c->output = -1;
        break;
    }
}

bool PowerSupply::_write_setpoint(const QString& kind, double value)
{
    // kind is "VOLT" or "CURR"; the two setters differ only in their texts and the stored attribute.
    const bool voltage = kind == QLatin1String("VOLT");
    const QString failure = voltage ? QStringLiteral("设置电压失败: ") : QStringLiteral("设置电流失败: ");
    const QString v = format_shortest(value);
    try {
        auto inst = _get_instrument();
        if (!inst) {
            console_line(QStringLiteral("无法获取仪器对象"));
            set_failure_reason(QStringLiteral("设备未连接"));
            return false;
        }
        const int n = current_channel;
        const QString command = kind + QLatin1Char(' ') + v;
        QString timed_out;
        const SentOn sent_on(*this);
        if (!_send_setting(inst, n, QStringLiteral("CH") + channel_text(n) + QLatin1Char(':') + command, command,
                           failure, &timed_out)
            && (timed_out.isEmpty()
                || !_settle_by_read_back(voltage ? Setting::VOLTAGE : Setting::CURRENT, value,
                                         voltage ? QStringLiteral("设置电压") : QStringLiteral("设置电流"), timed_out,
                                         sent_on)))
            return false;
        _remember_setpoint(voltage, n, value);
        if (voltage) {
            console_line(QStringLiteral("电压已设置: ") + v + QStringLiteral("V (通道") + channel_text(n)
                         + QLatin1Char(')'));
        } else {
            console_line(QStringLiteral("电流限制已设置: ") + v + QStringLiteral("A (通道") + channel_text(n)
                         + QLatin1Char(')'));
        }
        return true;
    } catch (const std::exception& e) {
        report_failure(failure, error_text(e));
        return false;
    }
}

bool PowerSupply::set_voltage(double voltage, std::optional<int> channel)
{
    auto lock = operation_lock();
    if (!_take_channel(channel, QStringLiteral("设置电压失败: ")))
        return false;
    const QString v = format_shortest(voltage);
    // NaN passes no comparison: the upper test is written so that NaN and +inf are refused as well.
    if (voltage < MIN_VOLTAGE) {
        report_failure(QString(), QStringLiteral("电压不能为负值: ") + v + QStringLiteral("V"));
        return false;
    }
    if (!(voltage <= MAX_VOLTAGE)) {
        report_failure(QString(), QStringLiteral("电压超出范围(最大60V): ") + v + QStringLiteral("V"));
        return false;
    }
    return _write_setpoint(QStringLiteral("VOLT"), voltage);
}

bool PowerSupply::set_current_limit(double current, std::optional<int> channel)
{
    auto lock = operation_lock();
    if (!_take_channel(channel, QStringLiteral("设置电流失败: ")))
        return false;
    const QString v = format_shortest(current);
    if (current < MIN_CURRENT) {
        report_failure(QString(), QStringLiteral("电流不能小于0.001A: ") + v + QStringLiteral("A"));
        return false;
    }
    if (!(current <= MAX_CURRENT)) {
        report_failure(QString(), QStringLiteral("电流超出范围(最大10A): ") + v + QStringLiteral("A"));
        return false;
    }
    return _write_setpoint(QStringLiteral("CURR"), current);
}

bool PowerSupply::_switch_output(bool on, std::optional<int> channel)
{
    const QString failure = on ? QStringLiteral("开启输出失败: ") : QStringLiteral("关闭输出失败: ");
    if (!_take_channel(channel, failure))
        return false;
    try {
        auto inst = _get_instrument();
        if (!inst) {
            set_failure_reason(QStringLiteral("设备未连接"));
            return false;
        }
        const int n = current_channel;
        const QString state_word = on ? QStringLiteral("ON") : QStringLiteral("OFF");
        QString timed_out;
        const SentOn sent_on(*this);
        if (!_send_setting(inst, n, QStringLiteral("OUTP CH") + channel_text(n) + QLatin1Char(',') + state_word,
                           QStringLiteral("OUTP ") + state_word, failure, &timed_out)
            && (timed_out.isEmpty()
                || !_settle_by_read_back(Setting::OUTPUT, on ? 1.0 : 0.0,
                                         on ? QStringLiteral("开启输出") : QStringLiteral("关闭输出"), timed_out, sent_on)))
            return false;
        _remember_output(n, on);
        console_line((on ? QStringLiteral("输出已开启 (通道") : QStringLiteral("输出已关闭 (通道")) + channel_text(n)
                     + QLatin1Char(')'));
        return true;
    } catch (const std::exception& e) {
        report_failure(failure, error_text(e));
        return false;
    }
}

bool PowerSupply::output_on(std::optional<int> channel)
{
    auto lock = operation_lock();
    return _switch_output(true, channel);
}

bool PowerSupply::output_off(std::optional<int> channel)
{
    auto lock = operation_lock();
    return _switch_output(false, channel);
}

bool PowerSupply::set_output(bool enabled, std::optional<int> channel)
{
    auto lock = operation_lock();
    return enabled ? output_on(channel) : output_off(channel);
}

std::shared_ptr<Session> PowerSupply::_read_session(std::optional<int> channel)
{
    if (!_take_channel(channel, QStringLiteral("读取失败: ")))
        fail_read(failure_reason());
    auto inst = _get_instrument();
    if (!inst)
        fail_read(QStringLiteral("设备未连接"));
    return inst;
}

QString PowerSupply::_read_query(const std::shared_ptr<Session>& inst, const QString& rigol_query,
                                 const QString& plain_query)
{
    const int n = current_channel;
    if (_dialect() == Dialect::RIGOL)
        return inst->query(rigol_query.arg(n));
    // Without the selection the reply would be some other channel's.
    if (!_select_channel(inst, n))
        fail_read(failure_reason());
    return inst->query(plain_query);
}

double PowerSupply::_read_number(const QString& rigol_query, const QString& plain_query, std::optional<int> channel,
                                 QString* reply_text)
{
    auto inst = _read_session(channel);
    const QString reply = strip_whitespace(_read_query(inst, rigol_query, plain_query));
    const auto value = parse_reply_number(reply);
    if (!value)
        fail_read(QStringLiteral("无法解析回复: '") + reply + QLatin1Char('\''));
    if (reply_text)
        *reply_text = reply;
    return *value;
}

double PowerSupply::get_voltage_setpoint(std::optional<int> channel)
{
    auto lock = operation_lock();
    const double v = _read_number(VOLTAGE_SETPOINT_RIGOL, VOLTAGE_SETPOINT_PLAIN, channel);
    _remember_setpoint(true, current_channel, v);
    return v;
}

double PowerSupply::get_voltage(std::optional<int> channel)
{
    return get_voltage_setpoint(channel);
}

double PowerSupply::get_voltage_actual(std::optional<int> channel)
{
    auto lock = operation_lock();
    return _read_number(QStringLiteral("MEAS:VOLT? CH%1"), QStringLiteral("MEAS:VOLT?"), channel);
}

double PowerSupply::get_current_limit(std::optional<int> channel)
{
    auto lock = operation_lock();
    const double v = _read_number(CURRENT_SETPOINT_RIGOL, CURRENT_SETPOINT_PLAIN, channel);
    _remember_setpoint(false, current_channel, v);
    return v;
}

double PowerSupply::get_current_actual(std::optional<int> channel)
{
    auto lock = operation_lock();
    return _read_number(QStringLiteral("MEAS:CURR? CH%1"), QStringLiteral("MEAS:CURR?"), channel);
}

bool PowerSupply::is_output_on()
{
    auto lock = operation_lock();
    auto inst = _read_session(std::nullopt);
    const QString reply = strip_whitespace(_read_query(inst, QStringLiteral("OUTP? CH%1"), QStringLiteral("OUTP?")));
    const std::optional<bool> on = parse_switch_reply(reply);
    // A reply that is neither state is no reading: a live output is never shown as off on a guess.
    if (!on)
        fail_read(QStringLiteral("无法解析回复: '") + reply + QLatin1Char('\''));
    _remember_output(current_channel, *on);
    return *on;
}

PowerSupply::ChannelCache* PowerSupply::_cache(int channel)
{
    return channel >= 1 && channel <= MAX_CHANNELS ? &_channels[static_cast<size_t>(channel - 1)] : nullptr;
}

const PowerSupply::ChannelCache* PowerSupply::_cache(int channel) const
{
    return channel >= 1 && channel <= MAX_CHANNELS ? &_channels[static_cast<size_t>(channel - 1)] : nullptr;
}

void PowerSupply::_remember_output(int channel, bool on)
{
    output_enabled = on;
    if (ChannelCache* c = _cache(channel))
        c->output = on ? 1 : 0;
}

void PowerSupply::_remember_setpoint(bool voltage, int channel, double value)
{
    (voltage ? voltage_setpoint : current_limit) = value;
    if (ChannelCache* c = _cache(channel)) {
        (voltage ? c->voltage : c->current) = value;
        (voltage ? c->voltage_known : c->current_known) = true;
    }
}

std::optional<bool> PowerSupply::channel_output(int channel) const
{
    const ChannelCache* c = _cache(channel);
    const int state = c ? c->output.load() : -1;
    if (state < 0)
        return std::nullopt;
    return state == 1;
}

std::optional<double> PowerSupply::channel_voltage_setpoint(int channel) const
{
    const ChannelCache* c = _cache(channel);
    if (!c || !c->voltage_known)
        return std::nullopt;
    return c->voltage.load();
}

std::optional<double> PowerSupply::channel_current_limit(int channel) const
{
    const ChannelCache* c = _cache(channel);
    if (!c || !c->current_known)
        return std::nullopt;
    return c->current.load();
}

bool PowerSupply::get_output_status(std::optional<int> channel)
{
    auto lock = operation_lock();
    if (!_take_channel(channel, QStringLiteral("读取失败: ")))
        fail_read(failure_reason());
    return is_output_on();
}

bool PowerSupply::_write_simple(const QString& command)
{
    try {
        auto inst = _get_instrument();
        if (!inst)
            return false;
        return inst->write(command) > 0;
    } catch (const VisaError& e) {
        // These settings have no query: a command that timed out may or may not have been taken.
        set_failure_reason(is_time_out(e) ? QStringLiteral("结果未知: ") + error_text(e) : error_text(e));
        return false;
    } catch (...) {
        return false;
    }
}

bool PowerSupply::enable_overvoltage_protection(bool enable)
{
    auto lock = operation_lock();
    return _write_simple(enable ? QStringLiteral("VOLT:PROT:STAT ON") : QStringLiteral("VOLT:PROT:STAT OFF"));
}

bool PowerSupply::set_overvoltage_limit(double voltage)
{
    auto lock = operation_lock();
    return _write_simple(QStringLiteral("VOLT:PROT ") + format_shortest(voltage));
}

bool PowerSupply::clear_protection()
{
    auto lock = operation_lock();
    return _write_simple(QStringLiteral("OUTP:PROT:CLE"));
}

bool PowerSupply::reset()
{
    auto lock = operation_lock();
    if (!_write_simple(QStringLiteral("*RST")))
        return false;
    // *RST changes the instrument's active channel behind the cache's back; forgetting the cache makes the
    // next channel dialogue select again instead of talking to whatever channel the reset left active.
    _selected_channel.reset();
    // Nor does anything cached here still hold for any channel.
    for (ChannelCache& c : _channels) {
        c.output = -1;
        c.voltage_known = false;
        c.current_known = false;
    }
    return true;
}

bool PowerSupply::self_test()
{
    auto lock = operation_lock();
    try {
        auto inst = _get_instrument();
        if (!inst)
            return false;
        return strip_whitespace(inst->query(QStringLiteral("*TST?"))) == QLatin1String("0");
    } catch (...) {
        return false;
    }
}

PowerSupplyReading PowerSupply::get_reading()
{
    auto lock = operation_lock();
    PowerSupplyReading r;
    // The set values of the channel read, where this driver knows them: never the driver-wide last set
    // point, which may be another channel's.
    const double unknown = std::numeric_limits<double>::quiet_NaN();
    const int ch = current_channel;
    r.voltage_set = channel_voltage_setpoint(ch).value_or(unknown);
    r.voltage_actual = get_voltage_actual();
    r.current_set = channel_current_limit(ch).value_or(unknown);
    r.current_actual = get_current_actual();
    r.output_enabled = is_output_on();
    r.channel = current_channel;
    return r;
}

ConfigRecord PowerSupply::get_measurement()
{
    return get_reading().to_record();
}

QStringList PowerSupply::get_supported_functions()
{
    return {QStringLiteral("OUTPUT_ON"),       QStringLiteral("OUTPUT_OFF"),
            QStringLiteral("SET_VOLTAGE"),     QStringLiteral("SET_CURRENT"),
            QStringLiteral("MEASURE_VOLTAGE"), QStringLiteral("MEASURE_CURRENT"),
            QStringLiteral("OVERVOLTAGE_PROTECTION"), QStringLiteral("OVERCURRENT_PROTECTION")};
}

bool PowerSupply::quick_setup(double voltage, double current_limit_value, bool output_on_after)
{
    auto lock = operation_lock();
    bool ok = set_voltage(voltage);
    ok = set_current_limit(current_limit_value) && ok;
    if (output_on_after) {
        QThread::msleep(QUICK_SETUP_OUTPUT_DELAY_MS);
        ok = output_on() && ok;
    }
    return ok;
}
