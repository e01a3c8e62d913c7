// Oscilloscope driver: channel, timebase, acquisition and trigger settings.
#include "devices/oscilloscope.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/console.h"
#include "common/number_text.h"
#include "devices/oscilloscope_common.h"
#include "platform/visa/session.h"
#include "platform/visa/visa_error.h"

namespace scope_detail {

QString error_text(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

QString number_text(const ConfigValue& v)
{
    if (!v.is_number())
        throw std::runtime_error("not a number: " + v.to_display_text().toStdString());
    return v.to_display_text();
}

namespace {

[[noreturn]] void not_a_number(const QString& text)
{
    throw std::runtime_error("could not convert string to float: '" + text.toStdString() + "'");
}

bool is_special_word(QString t)
{
    if (t.startsWith('+') || t.startsWith('-'))
        t.remove(0, 1);
    t = t.toLower();
    return t == QLatin1String("nan") || t == QLatin1String("inf") || t == QLatin1String("infinity");
}

}  // namespace

double read_number(const QString& reply)
{
    if (auto v = parse_reply_number(reply))
        return *v;
    const QString t = strip_whitespace(reply);
    if (is_special_word(t)) {
        if (auto v = parse_number(t))
            return *v;
    }
    not_a_number(t);
}

qint64 read_integer(const QString& reply)
{
    if (auto v = parse_integer(reply))
        return *v;
    throw std::runtime_error("invalid literal for int() with base 10: '" + strip_whitespace(reply).toStdString() +
                             "'");
}

qint64 truncate_to_int(double v)
{
    if (!std::isfinite(v))
        throw std::runtime_error(std::isnan(v) ? "cannot convert float NaN to integer"
                                               : "cannot convert float infinity to integer");
    const double t = std::trunc(v);
    if (t >= 9223372036854775808.0 || t < -9223372036854775808.0)
        throw std::runtime_error("integer out of range");
    return qint64(t);
}

qint64 point_number(double t, double origin, double interval)
{
    if (interval == 0.0)
        throw std::runtime_error("float division by zero");
    return truncate_to_int((t - origin) / interval) + 1;
}

QString ask(Session& inst, const QString& command)
{
    return strip_whitespace(inst.query(command));
}

TimeoutGuard::TimeoutGuard(Session& inst, int ms) : inst_(inst), saved_(inst.timeout_ms())
{
    inst_.set_timeout_ms(ms);
}

TimeoutGuard::~TimeoutGuard()
{
    if (!active_)
        return;
    try {
        inst_.set_timeout_ms(saved_);
    } catch (...) {
        // Nothing more can be done on the way out.
    }
}

void TimeoutGuard::restore()
{
    active_ = false;
    inst_.set_timeout_ms(saved_);
}

}  // namespace scope_detail

using namespace scope_detail;

// ---- setter skeleton ----

template <typename Body>
bool Oscilloscope::_setter(const QString& failure_prefix, Body&& body)
{
    auto lock = operation_lock();
    _staged.clear();
    try {
        auto inst = _get_instrument();
        if (!inst)
            return false;
        if (!body(*inst))
            return false;
        // The mirror takes only what the instrument took: a refused command counts as not taken.
        if (!_accepted(*inst))
            return false;
        for (const auto& change : _staged)
            _update(change);
        _staged.clear();
        return true;
    } catch (const std::exception& e) {
        // A command that could not be sent is the group's failure just as a refused one.
        const QString reason = failure_prefix + error_text(e);
        console_line(reason);
        if (_refusal.isEmpty())
            _refusal = reason;
        return false;
    }
}

void Oscilloscope::_stage(std::function<void(ScopeSettings&)> change)
{
    _staged.push_back(std::move(change));
}

bool Oscilloscope::_write_number(const QString& header, const ConfigValue& value, const QString& failure_prefix)
{
    return _setter(failure_prefix, [&](Session& inst) {
        inst.write(header + number_text(value));
        return true;
    });
}

bool Oscilloscope::_write_by_brand(const QString& tek, const QString& ks, const QString& other,
                                   const ConfigValue& value, const QString& failure_prefix)
{
    const QString& header = brand == DeviceBrand::TEKTRONIX ? tek : brand == DeviceBrand::KEYSIGHT ? ks : other;
    return _write_number(header, value, failure_prefix);
}

ScopeChannelSettings* Oscilloscope::_channel_locked(int channel)
{
    if (channel < 1 || channel > MAX_CHANNELS)
        throw std::runtime_error(std::to_string(channel));
    return &_settings.channels[size_t(channel - 1)];
}

QString Oscilloscope::_source_name(const QString& source) const
{
    if (!source.startsWith(QLatin1String("CH")))
        return source;
    const auto n = parse_integer(source.mid(2));
    if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max())
        throw std::runtime_error("invalid literal for int() with base 10: '" + source.mid(2).toStdString() + "'");
    return _ch_name(int(*n));
}

// ---- channels ----

namespace {

const QString& by_brand(DeviceBrand brand, const QString& tek, const QString& ks, const QString& other)
{
    return brand == DeviceBrand::TEKTRONIX ? tek : brand == DeviceBrand::KEYSIGHT ? ks : other;
}

}  // namespace

bool Oscilloscope::set_channel_display(int channel, bool enabled)
{
    return _setter("设置通道显示失败: ", [&](Session& inst) {
        const QString state = enabled ? QStringLiteral("ON") : QStringLiteral("OFF");
        if (brand == DeviceBrand::TEKTRONIX)
            inst.write(QStringLiteral("SELECT:CH") + QString::number(channel) + " " + state);
        else
            inst.write(_ch_name(channel) + ":DISPlay " + state);
        _stage([=](ScopeSettings&) { _channel_locked(channel)->enabled = enabled; });
        return true;
    });
}

bool Oscilloscope::set_channel_coupling(int channel, const QString& coupling)
{
    return _setter("设置通道耦合失败: ", [&](Session& inst) {
        const QString upper = coupling.toUpper();
        inst.write(_ch_name(channel) + (brand == DeviceBrand::TEKTRONIX ? ":COUPLING " : ":COUPling ") + upper);
        _stage([=](ScopeSettings&) { _channel_locked(channel)->coupling = upper; });
        return true;
    });
}

bool Oscilloscope::set_channel_scale(int channel, const ConfigValue& scale)
{
    return _setter("设置通道比例失败: ", [&](Session& inst) {
        inst.write(_ch_name(channel) + by_brand(brand, ":SCALE ", ":SCALE ", ":SCALe ") + number_text(scale));
        _stage([=](ScopeSettings&) { _channel_locked(channel)->scale = scale; });
        return true;
    });
}

bool Oscilloscope::set_channel_offset(int channel, const ConfigValue& offset)
{
    return _setter("设置通道偏移失败: ", [&](Session& inst) {
        inst.write(_ch_name(channel) + by_brand(brand, ":OFFSET ", ":OFFSet ", ":OFFSet ") + number_text(offset));
        _stage([=](ScopeSettings&) { _channel_locked(channel)->offset = offset; });
        return true;
    });
}

bool Oscilloscope::set_channel_bandwidth(int channel, const QString& bandwidth)
{
    return _setter("设置通道带宽失败: ", [&](Session& inst) {
        const QString sent = bandwidth.toUpper() == QLatin1String("FULL") ? QStringLiteral("OFF") : bandwidth;
        inst.write(_ch_name(channel) + by_brand(brand, ":BANDWIDTH ", ":BANDwidth ", ":BANDwidth ") + sent);
        _stage([=](ScopeSettings&) { _channel_locked(channel)->bandwidth = bandwidth; });
        return true;
    });
}

bool Oscilloscope::set_channel_probe(int channel, const ConfigValue& ratio)
{
    return _setter("设置探头比失败: ", [&](Session& inst) {
        inst.write(_ch_name(channel) + by_brand(brand, ":PROBE ", ":PROBe ", ":PROBe ") + number_text(ratio));
        _stage([=](ScopeSettings&) { _channel_locked(channel)->probe = ratio; });
        return true;
    });
}

namespace {

// One query read as a number; 0.0 (with the failure line) when it cannot be read.
template <typename Scope>
double number_getter(Scope& scope, const QString& query, const QString& failure_prefix)
{
    auto lock = scope.operation_lock();
    try {
        auto inst = scope._get_instrument();
        if (!inst)
            return 0.0;
        return read_number(ask(*inst, query));
    } catch (const std::exception& e) {
        console_line(failure_prefix + error_text(e));
        return 0.0;
    }
}

}  // namespace

double Oscilloscope::get_channel_scale(int channel)
{
    return number_getter(*this, _ch_name(channel) + by_brand(brand, ":SCALE?", ":SCALE?", ":SCALe?"),
                         "读取通道比例失败: ");
}

double Oscilloscope::get_channel_offset(int channel)
{
    return number_getter(*this, _ch_name(channel) + by_brand(brand, ":OFFSET?", ":OFFSet?", ":OFFSet?"),
                         "读取通道偏移失败: ");
}

// ---- timebase and record length ----

bool Oscilloscope::set_timebase_scale(const ConfigValue& scale)
{
    return _setter("设置时基失败: ", [&](Session& inst) {
        inst.write(by_brand(brand, "HORIZONTAL:SCALE ", "TIMebase:SCALE ", "TIMebase:SCALe ") + number_text(scale));
        _stage([=](ScopeSettings& s) { s.timebase_scale = scale; });
        return true;
    });
}

bool Oscilloscope::set_timebase_position(const ConfigValue& position)
{
    return _setter("设置时基位置失败: ", [&](Session& inst) {
        inst.write(by_brand(brand, "HORIZONTAL:POSITION ", "TIMebase:POSition ", "TIMebase:OFFSet ") +
                   number_text(position));
        _stage([=](ScopeSettings& s) { s.timebase_position = position; });
        return true;
    });
}

bool Oscilloscope::set_timebase_mode(const QString& mode)
{
    return _setter("设置时基模式失败: ", [&](Session& inst) {
        const QString upper = mode.toUpper();
        inst.write(by_brand(brand, "HORIZONTAL:MODE ", "TIMebase:MODE ", "TIMebase:MODE ") + upper);
        _stage([=](ScopeSettings& s) { s.timebase_mode = upper; });
        return true;
    });
}

double Oscilloscope::get_timebase_scale()
{
    return number_getter(*this, by_brand(brand, "HORIZONTAL:SCALE?", "TIMebase:SCALE?", "TIMebase:SCALe?"),
                         "读取时基失败: ");
}

bool Oscilloscope::set_record_length(const ConfigValue& length)
{
    return _setter("设置记录长度失败: ", [&](Session& inst) {
        inst.write(by_brand(brand, "HORIZONTAL:RECORDLENGTH ", "ACQuire:POINts ", "ACQuire:POINts ") +
                   number_text(length));
        _stage([=](ScopeSettings& s) { s.record_length = length; });
        return true;
    });
}

qint64 Oscilloscope::get_record_length()
{
    auto lock = operation_lock();
    try {
        auto inst = _get_instrument();
        if (!inst)
            return 0;
        return truncate_to_int(
            read_number(ask(*inst, by_brand(brand, "HORIZONTAL:RECORDLENGTH?", "ACQuire:POINts?", "ACQuire:POINts?"))));
    } catch (const std::exception& e) {
        console_line(QStringLiteral("读取记录长度失败: ") + error_text(e));
        return 0;
    }
}

// ---- acquisition ----

namespace {

const QStringList TEK_RUN = {"ACQuire:STOPAfter RUNSTOP", "ACQuire:STATE ON"};

}  // namespace

bool Oscilloscope::run()
{
    return _setter("运行失败: ", [&](Session& inst) {
        for (const QString& c : brand == DeviceBrand::TEKTRONIX ? TEK_RUN : QStringList{"RUN"})
            inst.write(c);
        _stage([=](ScopeSettings& s) {
            s.is_running = true;
            s.acquisition_mode = "RUN";
        });
        return true;
    });
}

bool Oscilloscope::stop()
{
    return _setter("停止失败: ", [&](Session& inst) {
        inst.write(brand == DeviceBrand::TEKTRONIX ? "ACQuire:STATE OFF" : "STOP");
        _stage([=](ScopeSettings& s) {
            s.is_running = false;
            s.acquisition_mode = "STOP";
        });
        return true;
    });
}

bool Oscilloscope::single()
{
    return _setter("单次触发失败: ", [&](Session& inst) {
        const QStringList commands = brand == DeviceBrand::TEKTRONIX
                                         ? QStringList{"ACQuire:STOPAfter SEQUENCE", "ACQuire:STATE ON"}
                                         : QStringList{"SINGle"};
        for (const QString& c : commands)
            inst.write(c);
        _stage([=](ScopeSettings& s) { s.acquisition_mode = "SINGLE"; });
        return true;
    });
}

bool Oscilloscope::set_continuous_mode()
{
    return _setter("切换连续模式失败: ", [&](Session& inst) {
        for (const QString& c : brand == DeviceBrand::TEKTRONIX ? TEK_RUN : QStringList{"RUN"})
            inst.write(c);
        _stage([=](ScopeSettings& s) {
            s.acquisition_mode = "RUN";
            s.is_running = true;
        });
        return true;
    });
}

bool Oscilloscope::force_trigger()
{
    return _setter("强制触发失败: ", [&](Session& inst) {
        inst.write(by_brand(brand, "TRIGGER FORCE", "TRIGger:FORCe", "TRIGger:FORCe"));
        return true;
    });
}

bool Oscilloscope::auto_setup()
{
    return _setter("自动设置失败: ", [&](Session& inst) {
        inst.write(by_brand(brand, "AUTOSet EXECute", "AUToscale", "AUTO"));
        return true;
    });
}

QString Oscilloscope::get_trigger_state()
{
    auto lock = operation_lock();
    try {
        auto inst = _get_instrument();
        if (!inst)
            return QStringLiteral("UNKNOWN");
        return ask(*inst, by_brand(brand, "TRIGGER:STATE?", "TRIGger:STATe?", "TRIGger:STATe?"));
    } catch (const std::exception& e) {
        console_line(QStringLiteral("查询触发状态失败: ") + error_text(e));
        return QStringLiteral("UNKNOWN");
    }
}

// ---- refusals ----

namespace {

// Tektronix event status register: command, execution, device and query error.
constexpr qint64 TEK_ERROR_BITS = 32 | 16 | 8 | 4;

// The code of one Tektronix event reply ("224,\"...\"", or ":EVMSG 224,\"...\"" with headers on).
std::optional<qint64> tek_event_code(const QString& reply)
{
    QString text = strip_whitespace(reply);
    if (text.startsWith(QLatin1Char(':')))
        text = text.section(QLatin1Char(' '), 1);
    return parse_integer(text.section(QLatin1Char(','), 0, 0));
}

// Events 100-399 and 410-499 are errors; 401 (power on), 402 (operation complete) and warnings are not.
bool is_tek_error(qint64 code)
{
    const qint64 c = code < 0 ? -code : code;
    return (c >= 100 && c <= 399) || (c >= 410 && c <= 499);
}

}  // namespace

QString Oscilloscope::_tek_event_report(Session& inst)
{
    if (_events_absent && identified)
        return QString();
    qint64 status = 0;
    try {
        status = read_integer(ask(inst, QStringLiteral("*ESR?")));
    } catch (const VisaError& e) {
        // As with a SCPI queue: an identified instrument that has never answered and stays silent
        // has no report to read; one that has answered once has one, and a time-out is a failure.
        if (e.status() != VI_ERROR_TMO || !identified || _events_answered)
            throw;
        _events_absent = true;
        return QString();
    }
    _events_answered = true;
    if (!(status & TEK_ERROR_BITS))
        return QString();
    // Reading the register made its events readable; "no events" is code 0 or 1.
    QString first;
    for (int i = 0; i < ScpiErrorQueue::MAX_ENTRIES; ++i) {
        const QString reply = ask(inst, QStringLiteral("EVMsg?"));
        const std::optional<qint64> code = tek_event_code(reply);
        if (!code || *code == 0 || *code == 1)
            break;
        if (first.isEmpty() && is_tek_error(*code))
            first = reply;
    }
    return first.isEmpty() ? QStringLiteral("*ESR? ") + QString::number(status) : first;
}

QString Oscilloscope::_read_report(Session& inst)
{
    try {
        const QString refusal =
            brand == DeviceBrand::TEKTRONIX ? _tek_event_report(inst) : _error_queue.take_error(inst, identified);
        if (!refusal.isEmpty())
            console_line(QStringLiteral("仪器拒绝设置: ") + refusal);
        return refusal;
    } catch (const std::exception& e) {
        // The command went out: whether the scope took it is not known.
        const QString reason = QStringLiteral("结果未知: 读取仪器错误失败: ") + error_text(e);
        console_line(reason);
        return reason;
    }
}

bool Oscilloscope::_accepted(Session& inst)
{
    const QString refusal = _read_report(inst);
    if (refusal.isEmpty())
        return true;
    if (_refusal.isEmpty())
        _refusal = refusal;
    return false;
}

QString Oscilloscope::take_refusal()
{
    auto lock = operation_lock();
    return std::exchange(_refusal, QString());
}

// ---- trigger mode, type, edge ----

namespace {

using WordMap = std::initializer_list<std::pair<const char*, const char*>>;

// Exact look-up; a word that is no key passes unchanged.
QString mapped(const QString& word, WordMap map)
{
    for (const auto& [key, value] : map) {
        if (word == QLatin1String(key))
            return QString::fromLatin1(value);
    }
    return word;
}

}  // namespace

bool Oscilloscope::set_trigger_mode(const QString& mode)
{
    return _setter("设置触发模式失败: ", [&](Session& inst) {
        const QString upper = mode.toUpper();
        // A single sweep arms one acquisition. A Keysight sweep is AUTO or NORMal only: its single
        // trigger is the single acquisition itself.
        const bool arms = brand != DeviceBrand::TEKTRONIX && upper == QLatin1String("SINGLE");
        if (brand == DeviceBrand::TEKTRONIX)
            inst.write("TRIGGER:A:MODE " + upper);
        else if (arms && brand == DeviceBrand::KEYSIGHT)
            inst.write(QStringLiteral("SINGle"));
        else   // the sweep has its own header; "TRIGger:MODE" names the trigger type
            inst.write("TRIGger:SWEep " + mapped(upper, {{"AUTO", "AUTO"}, {"NORMAL", "NORM"}, {"SINGLE", "SINGle"}}));
        _stage([=](ScopeSettings& s) {
            s.trigger_mode = upper;
            if (arms)
                s.acquisition_mode = "SINGLE";
        });
        return true;
    });
}

bool Oscilloscope::set_trigger_type(const QString& trig_type)
{
    return _setter("设置触发类型失败: ", [&](Session& inst) {
        if (brand == DeviceBrand::TEKTRONIX) {
            inst.write("TRIGGER:A:TYPE " + trig_type);
            if (trig_type.toUpper() == QLatin1String("PULSE") && _tek_uses_pulsewidth())
                inst.write(QStringLiteral("TRIGGER:A:PULSE:CLASS WIDTH"));
        } else {
            inst.write("TRIGger:MODE " + mapped(trig_type, {{"EDGE", "EDGE"},
                                                            {"PULSE", "PULSe"},
                                                            {"VIDEO", "VIDeo"},
                                                            {"SLOPE", "SLOPe"},
                                                            {"PATTERN", "PATTern"},
                                                            {"DURATION", "DURation"},
                                                            {"TIMEOUT", "TIMeout"},
                                                            {"RUNT", "RUNT"}}));
        }
        _stage([=](ScopeSettings& s) { s.trigger_type = trig_type; });
        return true;
    });
}

bool Oscilloscope::set_trigger_source(const QString& source)
{
    return _setter("设置触发源失败: ", [&](Session& inst) {
        const QString name = _source_name(source);
        inst.write((brand == DeviceBrand::TEKTRONIX ? "TRIGGER:A:EDGE:SOURCE " : "TRIGger:EDGE:SOURce ") + name);
        _stage([=](ScopeSettings& s) { s.trigger_source = source; });
        return true;
    });
}

bool Oscilloscope::set_trigger_level(const ConfigValue& level)
{
    return _setter("设置触发电平失败: ", [&](Session& inst) {
        inst.write((brand == DeviceBrand::TEKTRONIX ? "TRIGGER:A:LEVEL " : "TRIGger:EDGE:LEVel ") + number_text(level));
        _stage([=](ScopeSettings& s) { s.trigger_level = level; });
        return true;
    });
}

bool Oscilloscope::set_trigger_slope(const QString& slope)
{
    return _setter("设置触发边沿失败: ", [&](Session& inst) {
        const QString upper = slope.toUpper();
        if (brand == DeviceBrand::TEKTRONIX)
            inst.write("TRIGGER:A:EDGE:SLOPE " + mapped(upper, {{"RISING", "RISE"}, {"FALLING", "FALL"}, {"BOTH", "BOTH"}}));
        else
            inst.write("TRIGger:EDGE:SLOPe " +
                       mapped(upper, {{"RISING", "POSitive"}, {"FALLING", "NEGative"}, {"BOTH", "EITHER"}}));
        _stage([=](ScopeSettings& s) { s.trigger_slope = upper; });
        return true;
    });
}

bool Oscilloscope::set_trigger_coupling(const QString& coupling)
{
    return _setter("设置触发耦合失败: ", [&](Session& inst) {
        const QString upper = coupling.toUpper();
        if (brand == DeviceBrand::TEKTRONIX)
            inst.write("TRIGGER:A:EDGE:COUPLING " + upper);
        else
            inst.write("TRIGger:COUPling " + mapped(upper, {{"LFREJ", "LFReject"}, {"HFREJ", "HFReject"}}));
        _stage([=](ScopeSettings& s) { s.trigger_coupling = upper; });
        return true;
    });
}

// ---- pulse and video ----

namespace {

enum class PulseDialect { TEK_PULSEWIDTH, TEK_PULSE, KEYSIGHT, OTHER };

}  // namespace

namespace {

PulseDialect pulse_dialect(const Oscilloscope& scope)
{
    if (scope.brand == DeviceBrand::TEKTRONIX)
        return scope._tek_uses_pulsewidth() ? PulseDialect::TEK_PULSEWIDTH : PulseDialect::TEK_PULSE;
    return scope.brand == DeviceBrand::KEYSIGHT ? PulseDialect::KEYSIGHT : PulseDialect::OTHER;
}

}  // namespace

bool Oscilloscope::set_trigger_pulse_condition(const QString& condition)
{
    return _setter("设置脉冲触发条件失败: ", [&](Session& inst) {
        const QString upper = condition.toUpper();
        switch (pulse_dialect(*this)) {
        case PulseDialect::TEK_PULSEWIDTH:
            inst.write("TRIGGER:A:PULSEWidth:WHEn " + mapped(upper, {{"LESS", "LESSthan"},
                                                                     {"GREATER", "MOREthan"},
                                                                     {"EQUAL", "EQual"},
                                                                     {"UNEQUAL", "UNEQual"},
                                                                     {"WITHIN", "WIThin"},
                                                                     {"OUTSIDE", "OUTside"}}));
            break;
        case PulseDialect::TEK_PULSE:
            inst.write("TRIGGER:A:PULSE:WHEN " + mapped(upper, {{"LESS", "LESS"},
                                                                {"GREATER", "MORE"},
                                                                {"EQUAL", "EQUAL"},
                                                                {"UNEQUAL", "NOTEQUAL"},
                                                                {"WITHIN", "WITHIN"},
                                                                {"OUTSIDE", "OUTSIDE"}}));
            break;
        case PulseDialect::KEYSIGHT:
            inst.write("TRIGger:PULSe:WHEN " + mapped(upper, {{"LESS", "LESS"},
                                                              {"GREATER", "GREATER"},
                                                              {"EQUAL", "OCCURring"},
                                                              {"UNEQUAL", "NOT"},
                                                              {"WITHIN", "WITHIN"},
                                                              {"OUTSIDE", "OUT"}}));
            break;
        case PulseDialect::OTHER:
            if (upper == QLatin1String("WITHIN") || upper == QLatin1String("OUTSIDE")) {
                console_line("RIGOL不支持脉冲条件 " + upper + "，已忽略");
                return false;
            }
            inst.write("TRIGger:PULSe:WHEN " +
                       mapped(upper, {{"LESS", "LESS"}, {"GREATER", "GREATER"}, {"EQUAL", "OCCURring"}, {"UNEQUAL", "NOT"}}));
            break;
        }
        return true;
    });
}

bool Oscilloscope::set_trigger_pulse_polarity(const QString& polarity)
{
    return _setter("设置脉冲触发极性失败: ", [&](Session& inst) {
        const QString upper = polarity.toUpper();
        const QString word = mapped(upper, {{"POSITIVE", "POSitive"}, {"NEGATIVE", "NEGative"}});
        switch (pulse_dialect(*this)) {
        case PulseDialect::TEK_PULSEWIDTH:
            inst.write("TRIGGER:A:PULSEWidth:POLarity " + word);
            break;
        case PulseDialect::TEK_PULSE:
            inst.write("TRIGGER:A:PULSE:POLarity " + upper);
            break;
        default:
            inst.write("TRIGger:PULSe:POLarity " + word);
        }
        return true;
    });
}

bool Oscilloscope::set_trigger_pulse_level(const ConfigValue& level)
{
    return _write_by_brand("TRIGGER:A:LEVEL ", "TRIGger:PULSe:LEVel ", "TRIGger:LEVel ", level,
                           "设置脉冲触发电平失败: ");
}

bool Oscilloscope::set_trigger_pulse_source(const QString& source)
{
    return _setter("设置脉冲触发源失败: ", [&](Session& inst) {
        const QString name = _source_name(source);
        switch (pulse_dialect(*this)) {
        case PulseDialect::TEK_PULSEWIDTH:
            inst.write("TRIGGER:A:PULSEWidth:SOUrce " + name);
            break;
        case PulseDialect::TEK_PULSE:
            inst.write("TRIGGER:A:PULSE:SOURCE " + name);
            break;
        default:
            inst.write("TRIGger:PULSe:SOURce " + name);
        }
        return true;
    });
}

namespace {

// The width header of a pulse dialect; empty: refused on other brands.
QString width_header(PulseDialect d, const char* pulsewidth, const char* pulse, const char* keysight, const char* other)
{
    switch (d) {
    case PulseDialect::TEK_PULSEWIDTH: return QString::fromLatin1(pulsewidth);
    case PulseDialect::TEK_PULSE: return QString::fromLatin1(pulse);
    case PulseDialect::KEYSIGHT: return QString::fromLatin1(keysight);
    default: return QString::fromLatin1(other);
    }
}

}  // namespace

bool Oscilloscope::set_trigger_pulse_width(const ConfigValue& width)
{
    return _setter("设置脉冲宽度失败: ", [&](Session& inst) {
        inst.write(width_header(pulse_dialect(*this), "TRIGGER:A:PULSEWidth:WIDth ", "TRIGGER:A:PULSE:WIDTH ",
                                "TRIGger:PULSe:WIDTh ", "TRIGger:PULSe:WIDTh ") +
                   number_text(width));
        return true;
    });
}

namespace {

// The width limits: refused on other brands with the one line every refusal prints.
template <typename Setter>
bool width_limit(Setter&& setter, const QString& failure_prefix, const char* pulsewidth, const char* pulse,
                 const char* keysight, const Oscilloscope& scope, const ConfigValue& width)
{
    return setter(failure_prefix, [&](Session& inst) {
        const QString header = width_header(pulse_dialect(scope), pulsewidth, pulse, keysight, "");
        if (header.isEmpty()) {
            console_line(QStringLiteral("RIGOL不支持脉冲宽度范围设置，已忽略"));
            return false;
        }
        inst.write(header + number_text(width));
        return true;
    });
}

}  // namespace

bool Oscilloscope::set_trigger_pulse_width_lower(const ConfigValue& width)
{
    return width_limit([this](const QString& prefix, auto&& body) { return _setter(prefix, body); },
                       "设置脉冲宽度下限失败: ", "TRIGGER:A:PULSEWidth:LOWLimit ", "TRIGGER:A:PULSE:LOWER ",
                       "TRIGger:PULSe:LOWer ", *this, width);
}

bool Oscilloscope::set_trigger_pulse_width_upper(const ConfigValue& width)
{
    return width_limit([this](const QString& prefix, auto&& body) { return _setter(prefix, body); },
                       "设置脉冲宽度上限失败: ", "TRIGGER:A:PULSEWidth:HIGHLimit ", "TRIGGER:A:PULSE:UPPER ",
                       "TRIGger:PULSe:UPPer ", *this, width);
}

bool Oscilloscope::set_trigger_video_standard(const QString& standard)
{
    return _setter("设置视频标准失败: ", [&](Session& inst) {
        inst.write((brand == DeviceBrand::TEKTRONIX ? "TRIGGER:A:VIDEO:STANDARD " : "TRIGger:VIDeo:STANdard ") +
                   standard);
        return true;
    });
}

bool Oscilloscope::set_trigger_video_source(const QString& source)
{
    return _setter("设置视频触发源失败: ", [&](Session& inst) {
        const QString name = _source_name(source);
        inst.write((brand == DeviceBrand::TEKTRONIX ? "TRIGGER:A:VIDEO:SOURCE " : "TRIGger:VIDeo:SOURce ") + name);
        return true;
    });
}

bool Oscilloscope::set_trigger_video_line(const ConfigValue& line)
{
    return _write_by_brand("TRIGGER:A:VIDEO:LINE ", "TRIGger:VIDeo:LINes ", "TRIGger:VIDeo:LINes ", line,
                           "设置视频行号失败: ");
}

// ---- slope, duration, timeout, runt ----

bool Oscilloscope::_set_trigger_type_source(const QString& trig_type_short, const QString& source)
{
    return _setter("设置触发源(" + trig_type_short + ")失败: ", [&](Session& inst) {
        const QString name = _source_name(source);
        if (brand == DeviceBrand::TEKTRONIX)
            inst.write("TRIGGER:A:" + trig_type_short + ":SOURCE " + name);
        else
            inst.write("TRIGger:" + trig_type_short + ":SOURce " + name);
        return true;
    });
}

bool Oscilloscope::set_trigger_slope_source(const QString& source)
{
    return _set_trigger_type_source("SLOPE", source);
}

bool Oscilloscope::set_trigger_duration_source(const QString& source)
{
    return _set_trigger_type_source("DURATION", source);
}

bool Oscilloscope::set_trigger_timeout_source(const QString& source)
{
    return _set_trigger_type_source("TIMEOUT", source);
}

bool Oscilloscope::set_trigger_runt_source(const QString& source)
{
    return _set_trigger_type_source("RUNT", source);
}

bool Oscilloscope::set_trigger_slope_level(const ConfigValue& level)
{
    return _write_by_brand("TRIGGER:A:LEVEL ", "TRIGger:SLOPe:LEVel ", "TRIGger:LEVel ", level,
                           "设置斜率触发电平失败: ");
}

bool Oscilloscope::set_trigger_duration_level(const ConfigValue& level)
{
    return _write_by_brand("TRIGGER:A:LEVEL ", "TRIGger:DURation:LEVel ", "TRIGger:LEVel ", level,
                           "设置持续触发电平失败: ");
}

bool Oscilloscope::set_trigger_timeout_level(const ConfigValue& level)
{
    return _write_by_brand("TRIGGER:A:LEVEL ", "TRIGger:TIMeout:LEVel ", "TRIGger:LEVel ", level,
                           "设置超时触发电平失败: ");
}

bool Oscilloscope::set_trigger_runt_level(const ConfigValue& level)
{
    return _write_by_brand("TRIGGER:A:LEVEL ", "TRIGger:RUNT:LEVel ", "TRIGger:LEVel ", level,
                           "设置矮脉冲触发电平失败: ");
}

bool Oscilloscope::set_trigger_slope_upper(const ConfigValue& level)
{
    return _write_by_brand("TRIGGER:A:SLOPE:UPPERlevel ", "TRIGger:SLOPe:UPPERlevel ", "TRIGger:SLOPe:UPPERlevel ",
                           level, "设置斜率上限电平失败: ");
}

bool Oscilloscope::set_trigger_slope_lower(const ConfigValue& level)
{
    return _write_by_brand("TRIGGER:A:SLOPE:LOWERlevel ", "TRIGger:SLOPe:LOWERlevel ", "TRIGger:SLOPe:LOWERlevel ",
                           level, "设置斜率下限电平失败: ");
}

bool Oscilloscope::set_trigger_slope_time(const ConfigValue& time_s)
{
    return _write_by_brand("TRIGGER:A:SLOPE:TIME ", "TRIGger:SLOPe:TIMe ", "TRIGger:SLOPe:TIMe ", time_s,
                           "设置斜率时间失败: ");
}

bool Oscilloscope::set_trigger_slope_condition(const QString& condition)
{
    return _setter("设置斜率条件失败: ", [&](Session& inst) {
        const QString upper = condition.toUpper();
        if (brand == DeviceBrand::TEKTRONIX)
            inst.write("TRIGGER:A:SLOPE:SLOPe " + mapped(upper, {{"RISE", "RISE"}, {"FALL", "FALL"}, {"EITHER", "EITHER"}}));
        else
            inst.write("TRIGger:SLOPe:SLOPe " +
                       mapped(upper, {{"RISE", "POSitive"}, {"FALL", "NEGative"}, {"EITHER", "EITHER"}}));
        return true;
    });
}

bool Oscilloscope::set_trigger_duration_time(const ConfigValue& time_s)
{
    return _write_by_brand("TRIGGER:A:DURATION:TIME ", "TRIGger:DURation:TIMe ", "TRIGger:DURation:TIMe ", time_s,
                           "设置持续时间失败: ");
}

bool Oscilloscope::set_trigger_duration_condition(const QString& condition)
{
    return _setter("设置持续时间条件失败: ", [&](Session& inst) {
        inst.write((brand == DeviceBrand::TEKTRONIX ? "TRIGGER:A:DURATION:WHEN " : "TRIGger:DURation:WHEN ") +
                   condition.toUpper());
        return true;
    });
}

bool Oscilloscope::set_trigger_timeout_time(const ConfigValue& time_s)
{
    return _write_by_brand("TRIGGER:A:TIMEOUT:TIME ", "TRIGger:TIMeout:TIMe ", "TRIGger:TIMeout:TIMe ", time_s,
                           "设置超时时间失败: ");
}

bool Oscilloscope::set_trigger_runt_upper(const ConfigValue& level)
{
    return _write_by_brand("TRIGGER:A:RUNT:UPPERlevel ", "TRIGger:RUNT:UPPERlevel ", "TRIGger:RUNT:UPPERlevel ", level,
                           "设置矮脉冲上限失败: ");
}

bool Oscilloscope::set_trigger_runt_lower(const ConfigValue& level)
{
    return _write_by_brand("TRIGGER:A:RUNT:LOWERlevel ", "TRIGger:RUNT:LOWERlevel ", "TRIGger:RUNT:LOWERlevel ", level,
                           "设置矮脉冲下限失败: ");
}

bool Oscilloscope::set_trigger_runt_condition(const QString& condition)
{
    return _setter("设置矮脉冲条件失败: ", [&](Session& inst) {
        inst.write((brand == DeviceBrand::TEKTRONIX ? "TRIGGER:A:RUNT:POLarity " : "TRIGger:RUNT:POLarity ") +
                   condition.toUpper());
        return true;
    });
}

// ---- pattern ----

bool Oscilloscope::set_trigger_pattern(const std::vector<std::pair<int, QString>>& channel_patterns,
                                       const QString& logic)
{
    return _setter("设置码型触发失败: ", [&](Session& inst) {
        const QString upper = logic.toUpper();
        if (brand == DeviceBrand::TEKTRONIX) {
            for (const auto& [channel, pattern] : channel_patterns)
                inst.write("TRIGGER:A:LOGIC:INPUT:" + _ch_name(channel) + " " + pattern);
            inst.write("TRIGGER:A:LOGIC:TYPE " + upper);
        } else {
            for (const auto& [channel, pattern] : channel_patterns) {
                inst.write("TRIGger:PATTern:CONDition " + upper);
                inst.write("TRIGger:PATTern:" + _ch_name(channel) + " " +
                           (pattern == QLatin1String("X") ? QStringLiteral("DONTCare") : pattern));
            }
        }
        return true;
    });
}
