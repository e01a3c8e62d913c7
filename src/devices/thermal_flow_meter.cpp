/*
 * Drives a thermal-analysis instrument through text commands whose wording depends on its maker.
 * Connecting yields the model text, which selects one table of command templates and the
 * temperature and rate limits; later commands look up their template by key in that active table.
 * Writes go through _send and queries through _ask, and helpers above them turn replies into
 * numbers or on/off states. Switches and set points cache the last accepted or read value, while a
 * timed-out write goes to the shared settling code and may leave the cache unknown. Operations
 * that talk to the instrument take the operation lock and call others that take it again, so the
 * lock has to allow re-entry on one thread.
 */
#include "devices/thermal_flow_meter.h"

#include "common/console.h"
#include "common/failure_reason.h"
#include "common/number_text.h"
#include "common/text_util.h"
#include "common/time_text.h"
#include "devices/timeout_read_back.h"

#include <QRegularExpression>

#include <cmath>
#include <exception>
#include <stdexcept>

namespace {

const QString PREFIX = QStringLiteral("[热流仪] ");
// Replies of the output and status queries that mean on / running; any other reply means off / idle.
const QStringList OUTPUT_ON_SET{"1", "ON", "True", "ON\n"};
// Both sets are matched against the whole reply, case included: "RUN" counts as running, "run" or
// "RUN 1" as idle.
const QStringList RUNNING_SET{"1", "RUNNING", "True", "RUN", "ON"};

QString error_text(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

// One dialect from its fourteen templates in command-key order.
ThermalCommandMap dialect(const QStringList& templates)
{
    // Pairs templates with keys purely by position. A list that is too short gives empty strings
    // for the trailing keys, and _send and _ask treat an empty template as an undefined command.
    ThermalCommandMap m;
    const QStringList& keys = ThermalFlowMeter::command_keys();
    for (int i = 0; i < keys.size(); ++i)
        m.insert(keys[i], templates.value(i));
    return m;
}

// Fills every "{value}" / "{value:.Nf}" field; throws for a format spec other than fixed-point.
QString fill_template(const QString& tmpl, double value)
{
    // Group 1 holds the format spec after the colon. With "SOUR:TEMP {value:.2f}" and 25, the spec
    // is ".2f", the second pattern captures "2", and the field is replaced by the value with two
    // decimals: "SOUR:TEMP 25.00".
    static const QRegularExpression field(QStringLiteral("\\{value(?::([^}]*))?\\}"));
    static const QRegularExpression fixed(QStringLiteral("^\\.(\\d+)f$"));
    QString out;
    // End of the previous field in the template; the literal text between it and the next match is
    // copied through unchanged.
    int last = 0;
    auto it = field.globalMatch(tmpl);
    while (it.hasNext()) {
        const auto m = it.next();
        out += tmpl.mid(last, m.capturedStart() - last);
        const QString spec = m.captured(1);
        // Both "{value}" and "{value:}" arrive here, since an absent group and an empty one are
        // both captured as an empty string.
        if (spec.isEmpty()) {
            out += format_shortest(value);
        } else {
            const auto f = fixed.match(spec);
            if (!f.hasMatch())
                throw std::runtime_error("Unknown format code in '" + spec.toStdString() + "'");
            out += format_fixed(value, f.captured(1).toInt());
        }
        last = m.capturedEnd();
    }
    // Adds the text after the last field. A template without a field never enters the loop and
    // comes back whole.
    return out + tmpl.mid(last);
}

// Lets _send refuse a template that needs a number when none was given, instead of sending the
// literal "{value...}" text to the instrument. It accepts the same field syntax as fill_template,
// so the two patterns have to change together.
bool has_value_field(const QString& tmpl)
{
    static const QRegularExpression field(QStringLiteral("\\{value(?::[^}]*)?\\}"));
    return tmpl.contains(field);
}

// Plain case-sensitive substring search, so callers upper-case the text first. An empty marker
// list yields false, which is why a limits rule with no exclusions excludes nothing.
bool contains_any(const QString& text, std::initializer_list<const char*> markers)
{
    for (const char* m : markers)
        if (text.contains(QString::fromUtf8(m)))
            return true;
    return false;
}

}  // namespace

ConfigRecord ThermalReading::to_record() const
{
    // Numbers and switches pass through the optional_ helpers because a failed query or an unknown
    // state leaves them unset; the text fields are stored as they are, even when empty.
    ConfigRecord r;
    r.set("temperature", optional_number(temperature));
    r.set("heat_flow", optional_number(heat_flow));
    r.set("heating_power", optional_number(heating_power));
    r.set("target_temperature", optional_number(target_temperature));
    r.set("target_power", optional_number(target_power));
    r.set("heating_rate", optional_number(heating_rate));
    r.set("output_enabled", optional_switch(output_enabled));
    r.set("mode", mode);
    r.set("is_measuring", optional_switch(is_measuring));
    r.set("brand", brand);
    r.set("model", model);
    r.set("timestamp", timestamp);
    return r;
}

// ---- tables ----

const QStringList& ThermalFlowMeter::command_keys()
{
    // This order is a contract with every dialect list below, because dialect() matches them by
    // index: the template at position 0 becomes "set_temperature", the one at position 13
    // "self_test". A key inserted or moved here needs the same change in each list, or commands
    // silently shift to their neighbours' meaning.
    static const QStringList keys{
        "set_temperature", "set_heating_rate", "set_power", "output_on", "output_off",
        "output_status", "start_measurement", "stop_measurement", "query_temperature",
        "query_heat_flow", "query_heating_power", "query_status", "reset", "self_test",
    };
    return keys;
}

const std::vector<std::pair<QString, DeviceBrand>>& ThermalFlowMeter::_model_brand_map()
{
    // The first key contained in the model text wins, so order matters where one key is part of
    // another. "Q2000" already stops at "Q20", which is harmless only because the three
    // overlapping entries share a brand.
    static const std::vector<std::pair<QString, DeviceBrand>> map{
        {"DSC 214", DeviceBrand::NETZSCH},       {"DSC 204", DeviceBrand::NETZSCH},
        {"DSC 404", DeviceBrand::NETZSCH},       {"STA 449", DeviceBrand::NETZSCH},
        {"STA 2500", DeviceBrand::NETZSCH},      {"Q20", DeviceBrand::TA_INSTRUMENTS},
        {"Q200", DeviceBrand::TA_INSTRUMENTS},   {"Q2000", DeviceBrand::TA_INSTRUMENTS},
        {"Q600", DeviceBrand::TA_INSTRUMENTS},   {"Q800", DeviceBrand::TA_INSTRUMENTS},
        {"Discovery", DeviceBrand::TA_INSTRUMENTS}, {"PT1600", DeviceBrand::LINSEIS},
        {"L75", DeviceBrand::LINSEIS},           {"L76", DeviceBrand::LINSEIS},
        {"L81", DeviceBrand::LINSEIS},           {"DSC 1", DeviceBrand::METTLER_TOLEDO},
        {"DSC 3", DeviceBrand::METTLER_TOLEDO},  {"DSC 5", DeviceBrand::METTLER_TOLEDO},
        {"TGA/DSC", DeviceBrand::METTLER_TOLEDO}, {"DSC 8000", DeviceBrand::PERKINELMER},
        {"STA 6000", DeviceBrand::PERKINELMER},  {"TGA 4000", DeviceBrand::PERKINELMER},
        {"DSC-60", DeviceBrand::SHIMADZU},       {"DTG-60", DeviceBrand::SHIMADZU},
        {"TMA-60", DeviceBrand::SHIMADZU},       {"STA-50", DeviceBrand::SHIMADZU},
        {"STA7000", DeviceBrand::HITACHI},       {"DSC7000", DeviceBrand::HITACHI},
        {"TMA7000", DeviceBrand::HITACHI},       {"HS-DSC", DeviceBrand::HESON},
        {"JW-BK", DeviceBrand::JW_BK},           {"DZ-DSC", DeviceBrand::DAZHAN},
        {"JB-DSC", DeviceBrand::JIUBIN},         {"XAZ", DeviceBrand::XIAZHOU},
    };
    return map;
}

const ThermalCommandMap& ThermalFlowMeter::_generic_commands()
{
    // This table serves three ends: the dialect a new object starts with, the fallback for an
    // unrecognised model, and the dialect of the five brands that copy it in _brand_commands. A
    // change here reaches all of them.
    static const ThermalCommandMap generic = dialect({
        "SOUR:TEMP {value:.2f}", "SOUR:RATE {value:.2f}", "SOUR:HEAT:POW {value:.3f}", "OUTP:STAT ON",
        "OUTP:STAT OFF", "OUTP:STAT?", "INIT", "ABOR", "MEAS:TEMP?", "MEAS:FLUX?", "MEAS:HEAT?",
        "STAT:OPER?", "*RST", "*TST?",
    });
    return generic;
}

const std::vector<std::pair<DeviceBrand, ThermalCommandMap>>& ThermalFlowMeter::_brand_commands()
{
    // Built once on first use and never changed afterwards, so brand_dialect can hand out pointers
    // into it.
    static const std::vector<std::pair<DeviceBrand, ThermalCommandMap>> table{
        {DeviceBrand::NETZSCH, dialect({"TEMP {value:.2f}", "RATE {value:.2f}", "POWER {value:.3f}", "OUTP ON",
                                        "OUTP OFF", "OUTP?", "START", "STOP", "TEMP?", "HF?", "POWER?",
                                        "STATUS?", "*RST", "*TST?"})},
        {DeviceBrand::TA_INSTRUMENTS, dialect({"TEMP:SET {value:.2f}", "RATE {value:.2f}", "HEAT:POWER {value:.3f}",
                                               "OUTP ON", "OUTP OFF", "OUTP?", "RUN", "STOP", "TEMP?", "HF?",
                                               "HEAT?", "STATE?", "*RST", "*TST?"})},
        {DeviceBrand::LINSEIS, dialect({"SET:TEMP {value:.2f}", "SET:RATE {value:.2f}", "SET:POWER {value:.3f}",
                                        "OUTP ON", "OUTP OFF", "OUTP:STAT?", "INIT", "ABOR", "MEAS:TEMP?",
                                        "MEAS:FLUX?", "MEAS:POWER?", "STAT:OPER?", "*RST", "*TST?"})},
        {DeviceBrand::METTLER_TOLEDO, dialect({"SET TEMP {value:.2f}", "SET RATE {value:.2f}", "SET POWER {value:.3f}",
                                               "OUTP ON", "OUTP OFF", "OUTP?", "START", "ABORT", "TEMP?",
                                               "HEATFLOW?", "POWER?", "STATUS?", "*RST", "*TST?"})},
        {DeviceBrand::PERKINELMER, dialect({"SOUR:TEMP {value:.2f}", "SOUR:RATE {value:.2f}", "SOUR:POW {value:.3f}",
                                            "OUTP ON", "OUTP OFF", "OUTP?", "INIT", "ABOR", "MEAS:TEMP?",
                                            "MEAS:FLUX?", "MEAS:POW?", "STAT:OPER?", "*RST", "*TST?"})},
        {DeviceBrand::SHIMADZU, dialect({"TEMP {value:.2f}", "RATE {value:.2f}", "POWER {value:.3f}", "OUTP ON",
                                         "OUTP OFF", "OUTP?", "MEASURE START", "MEASURE STOP", "TEMP?", "DSC?",
                                         "POWER?", "STAT?", "*RST", "*TST?"})},
        {DeviceBrand::HITACHI, dialect({"TEMP {value:.2f}", "RATE {value:.2f}", "HEAT {value:.3f}", "OUTP ON",
                                        "OUTP OFF", "OUTP?", "START", "STOP", "TEMP?", "HEAT?", "HPWR?",
                                        "STAT?", "*RST", "*TST?"})},
        // The domestic makers speak the generic texts, each in an entry of its own.
        {DeviceBrand::HESON, _generic_commands()},
        {DeviceBrand::JW_BK, _generic_commands()},
        {DeviceBrand::DAZHAN, _generic_commands()},
        {DeviceBrand::JIUBIN, _generic_commands()},
        {DeviceBrand::XIAZHOU, _generic_commands()},
    };
    return table;
}

// Linear search of the table. The pointer refers to the static table, so the caller neither owns
// nor frees it; _init_brand_and_commands copies the map behind it into _cmd.
const ThermalCommandMap* ThermalFlowMeter::brand_dialect(DeviceBrand brand)
{
    for (const auto& [b, commands] : _brand_commands())
        if (b == brand)
            return &commands;
    return nullptr;
}

// ---- construction and connection ----

ThermalFlowMeter::ThermalFlowMeter(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string)
    : BaseDevice(std::move(resource_manager), resource_string), _cmd(_generic_commands())
{
    // Until a connection succeeds the object keeps the generic dialect and the default limits from
    // the class definition.
    device_type = DeviceType::THERMAL_FLOW_METER;
}

ThermalFlowMeter::~ThermalFlowMeter() = default;

// The lock spans the base connection and both setup steps, so no other operation can run with a
// new link but the old dialect or limits. The setup steps come second because they read the model
// text; if the connection fails they are skipped and the dialect and limits stay as they were.
bool ThermalFlowMeter::connect()
{
    auto op = operation_lock();
    const bool ok = BaseDevice::connect();
    if (ok) {
        _init_brand_and_commands();
        _init_specifications();
    }
    return ok;
}

void ThermalFlowMeter::_init_brand_and_commands()
{
    // A recognised brand replaces the whole command table in one assignment, so templates from two
    // dialects are never mixed.
    const DeviceBrand identified = _identify_brand_from_model(model);
    if (const ThermalCommandMap* commands = brand_dialect(identified)) {
        _cmd = *commands;
        brand = identified;
        console_line(PREFIX + "已识别品牌: " + display_text(identified) + ", 加载专用命令集");
    } else {
        _cmd = _generic_commands();
        console_line(PREFIX + "品牌未知，使用通用SCPI命令集");
    }
}

// Works from specific to loose: the model table first, then family markers for models it does not
// list. "DSC 200" is in no table entry but contains "DSC 2" and so gets a brand from the first
// fallback.
DeviceBrand ThermalFlowMeter::_identify_brand_from_model(const QString& model_text) const
{
    const QString s = strip_whitespace(model_text).toUpper();
    if (s.isEmpty())
        return DeviceBrand::UNKNOWN;
    // The table has to run before the loose markers. "HS-DSC-1" also contains "DSC-", and would be
    // given the wrong brand by that check if its own "HS-DSC" entry had not matched first.
    for (const auto& [key, b] : _model_brand_map())
        if (s.contains(key.toUpper()))
            return b;
    if (contains_any(s, {"DSC 2", "DSC2", "STA 4", "STA4"}))
        return DeviceBrand::NETZSCH;
    // A leading Q alone is too weak a sign, so at least one digit is required as well: "Q50"
    // passes, "QX" does not.
    if (s.startsWith('Q') && std::any_of(s.begin(), s.end(), [](QChar c) { return c.isDigit(); }))
        return DeviceBrand::TA_INSTRUMENTS;
    if (contains_any(s, {"DSC-", "DTG-", "TMA-"}))
        return DeviceBrand::SHIMADZU;
    if (s.contains("HS-TGA"))
        return DeviceBrand::HESON;
    if (s.contains("DZ-TGA"))
        return DeviceBrand::DAZHAN;
    if (s.contains("JB-TGA"))
        return DeviceBrand::JIUBIN;
    return DeviceBrand::UNKNOWN;
}

// Takes the limits from the first rule that fits the model. The set point methods check against
// these values, so this decides which commands are refused before sending. A model without a rule,
// such as "DSC 8000", leaves the limits untouched even though its brand is known.
void ThermalFlowMeter::_init_specifications()
{
    // A rule applies when the model contains one of the markers and none of the excluded texts. An
    // unset min_t means the rule gives no lower limit.
    struct Rule {
        std::initializer_list<const char*> markers;
        std::initializer_list<const char*> excluded;
        int max_t;
        std::optional<int> min_t;
        int rate;
    };
    // The exclusions keep overlapping names apart: "Q2000" contains "Q20" and "Q200", is turned
    // away by both of those rules and lands on its own. A new model whose name contains an
    // existing marker needs the same care.
    static const Rule rules[] = {
        {{"DSC 214"}, {}, 600, -170, 200},
        {{"DSC 204"}, {}, 700, -180, 200},
        {{"DSC 404"}, {}, 1650, -150, 50},
        {{"STA 449"}, {}, 1650, std::nullopt, 50},
        {{"STA 2500"}, {}, 1600, std::nullopt, 50},
        {{"Q20"}, {"Q200", "Q2000"}, 725, -180, 200},
        {{"Q200"}, {"Q2000"}, 725, -180, 200},
        {{"Q2000"}, {}, 725, -180, 200},
        {{"Q600"}, {}, 1500, std::nullopt, 50},
        {{"Q800"}, {}, 600, std::nullopt, 50},
        {{"DISCOVERY"}, {}, 750, -180, 100},
        {{"DSC 1"}, {}, 700, -150, 300},
        {{"DSC 3"}, {}, 700, -150, 300},
        {{"DSC 5"}, {}, 700, -150, 300},
        {{"DSC-60"}, {}, 700, std::nullopt, 50},
        {{"DTG-60"}, {}, 1000, std::nullopt, 50},
        {{"HS-DSC", "DZ-DSC", "JB-DSC", "JW-BK"}, {}, 800, std::nullopt, 100},
    };
    const QString key = model.toUpper();   // not trimmed
    for (const Rule& r : rules) {
        if (!contains_any(key, r.markers) || contains_any(key, r.excluded))
            continue;
        // Stored as whole numbers so that the messages show them without decimals. For "STA 449"
        // only the upper limit is replaced, and a new object then shows "-200.0~1650".
        max_temperature = ConfigValue(r.max_t);
        if (r.min_t)
            min_temperature = ConfigValue(*r.min_t);
        max_heating_rate = ConfigValue(r.rate);
        break;
    }
    console_line(PREFIX + "规格: 温度 " + min_temperature.to_display_text() + "~" + max_temperature.to_display_text() +
                 "°C, 升温速率 ≤" + max_heating_rate.to_display_text() + "°C/min");
}

// The class handles one kind of device, so the model text has no influence on the answer.
DeviceType ThermalFlowMeter::_identify_device_type(const QString&)
{
    return DeviceType::THERMAL_FLOW_METER;
}

// ---- transport ----

bool ThermalFlowMeter::_send(const QString& key, std::optional<double> value)
{
    // Held from the template lookup to the end of the write, so the dialect cannot be swapped in
    // between by a connect on another thread.
    auto op = operation_lock();
    // A key missing from the map and a key with an empty template both come back as an empty
    // string, so the one check below covers both.
    const QString tmpl = _cmd.value(key);
    if (tmpl.isEmpty()) {
        report_failure(PREFIX, "命令未定义: " + key);
        return false;
    }
    try {
        QString command = tmpl;
        // Filling happens inside the try block because fill_template throws on an unsupported
        // format spec; that is then reported like a failed write, and nothing is sent.
        if (value) {
            command = fill_template(tmpl, *value);
        } else if (has_value_field(tmpl)) {
            report_failure(PREFIX, "命令 " + key + " 需要参数");
            return false;
        }
        // A refused write has left its own reason.
        return write(command);
    } catch (const std::exception& e) {
        report_failure(PREFIX, "发送命令失败 [" + key + "]: " + error_text(e));
        return false;
    }
}

// An empty result is ambiguous: the key may be undefined, the exchange may have failed or the
// instrument may have answered nothing. Callers that must tell these apart use _ask_reply; the
// number readers need not, as an empty text gives them no value.
QString ThermalFlowMeter::_ask(const QString& key)
{
    auto op = operation_lock();
    const QString tmpl = _cmd.value(key);
    if (tmpl.isEmpty())
        return {};
    try {
        return query(tmpl);
    } catch (const std::exception& e) {
        report_failure(PREFIX + "查询失败 [" + key + "]: ", error_text(e));
        return {};
    }
}

std::optional<QString> ThermalFlowMeter::_ask_reply(const QString& key)
{
    // A lost reply must never show a running heater as off.
    if (_cmd.value(key).isEmpty())
        return std::nullopt;
    // Catches the failure reason left during this one exchange, which is what separates a failed
    // query from an empty reply. The undefined key is ruled out above because _ask returns empty
    // for it without leaving a reason.
    FailureReasonScope scope;
    const QString reply = _ask(key);
    if (!scope.reason().isEmpty())
        return std::nullopt;
    return reply;
}

// Keeps only the text before the first comma: "25.31,OK" is parsed as 25.31. The trimming applies
// to the whole reply before the split.
std::optional<double> ThermalFlowMeter::_parse_float(const QString& response) const
{
    if (response.isEmpty())
        return std::nullopt;
    return parse_reply_number(strip_whitespace(response).section(',', 0, 0));
}

// Three outcomes: none when the exchange failed, true when the reply is in on_set, and false for
// any other reply that did arrive.
std::optional<bool> ThermalFlowMeter::_read_state(const QString& key, const QStringList& on_set)
{
    const auto text = _ask_reply(key);
    if (!text)
        return std::nullopt;
    return on_set.contains(*text);
}

bool ThermalFlowMeter::_send_unsettled(const QString& key, std::optional<double> value, QString& timeout)
{
    // The reason is cleared first because it is inspected after a failure; a time-out text left by
    // an earlier command would otherwise be taken for this one's.
    clear_failure_reason();
    if (_send(key, value))
        return true;
    if (is_timeout_text(failure_reason()))
        timeout = failure_reason();
    return false;
}

// A sent command stores the requested state without asking the instrument. A plain failure leaves
// the cached state alone, and only a time-out leads to a read-back, because only then may the
// command have taken effect.
bool ThermalFlowMeter::_switch(const QString& key, bool on, const QString& status_key, const QStringList& on_set,
                               KnownSwitch& state, const QString& operation)
{
    auto op = operation_lock();
    QString timeout;
    // Has to be created before the write: it records the link the command goes out on, so a
    // reconnect between the write and the read-back can be noticed.
    const SentOn sent_on(*this);
    if (_send_unsettled(key, std::nullopt, timeout)) {
        state.store(on);
        return true;
    }
    if (timeout.isEmpty())
        return false;
    // Holds the state actually read, which the result of the settling step alone does not give. If
    // output_on times out and the reply is "0", read becomes false, the outcome on an unchanged
    // link is NOT_TAKEN, and false is stored below.
    std::optional<bool> read;
    const Settled settled = settle_after_timeout(
        PREFIX, operation, timeout,
        [&](QString& shown) -> std::optional<bool> {
            const auto reply = read_back_query(*this, _cmd.value(status_key));
            if (!reply)
                return std::nullopt;
            shown = *reply;
            read = on_set.contains(*reply);
            return *read == on;
        },
        *this, sent_on);
    // An unknown outcome discards even a value that was read, since it may come from a link opened
    // after the command was sent.
    state.store(settled == Settled::UNKNOWN ? std::nullopt : read);
    return settled == Settled::TAKEN;
}

// Works like _switch without the read-back. A plain failure keeps the old cached value; after a
// time-out the cache is emptied, because the instrument may hold either the old or the new value,
// and the call returns false.
bool ThermalFlowMeter::_set_point(const QString& key, double value, KnownNumber& cache, const QString& operation)
{
    auto op = operation_lock();
    QString timeout;
    if (_send_unsettled(key, value, timeout)) {
        cache.store(value);
        return true;
    }
    if (timeout.isEmpty())
        return false;
    cache.store(std::nullopt);
    return settle_without_read_back(PREFIX, operation, timeout) == Settled::TAKEN;
}

// ---- switching ----

bool ThermalFlowMeter::set_output(bool enabled)
{
    auto op = operation_lock();
    const bool ok = _switch(enabled ? "output_on" : "output_off", enabled, "output_status", OUTPUT_ON_SET,
                            output_enabled, QStringLiteral("设置输出"));
    if (ok)
        console_line(PREFIX + "输出已" + (enabled ? "开启" : "关闭"));
    return ok;
}

// Both shortcuts go through the virtual set_output, so a subclass that overrides it also changes
// them.
bool ThermalFlowMeter::output_on()
{
    return set_output(true);
}

bool ThermalFlowMeter::output_off()
{
    return set_output(false);
}

// Tries to refresh the cached flag and then returns the cache, so an answer does not prove that
// this query succeeded.
std::optional<bool> ThermalFlowMeter::is_output_on()
{
    auto op = operation_lock();
    if (const auto on = _read_state("output_status", OUTPUT_ON_SET))
        output_enabled.store(*on);
    return output_enabled.value();
}

// The status query is used only if the start command times out; otherwise a completed write is
// taken as running.
bool ThermalFlowMeter::start_measurement()
{
    auto op = operation_lock();
    const bool ok = _switch("start_measurement", true, "query_status", RUNNING_SET, is_measuring,
                            QStringLiteral("开始测量"));
    if (ok)
        console_line(PREFIX + "测量开始");
    return ok;
}

bool ThermalFlowMeter::stop_measurement()
{
    auto op = operation_lock();
    const bool ok = _switch("stop_measurement", false, "query_status", RUNNING_SET, is_measuring,
                            QStringLiteral("停止测量"));
    if (ok)
        console_line(PREFIX + "测量停止");
    return ok;
}

// Same scheme as is_output_on: a failed status query returns the last known state.
std::optional<bool> ThermalFlowMeter::is_measuring_running()
{
    auto op = operation_lock();
    if (const auto running = _read_state("query_status", RUNNING_SET))
        is_measuring.store(*running);
    return is_measuring.value();
}

// ---- set points ----

bool ThermalFlowMeter::set_temperature(double temperature)
{
    // Both limits are inclusive: with -170 to 600, a target of 600 is sent and 600.5 is refused
    // without any traffic.
    auto op = operation_lock();
    // NaN passes every comparison, so a non-finite value is refused like one out of range.
    if (!std::isfinite(temperature) || temperature < min_temperature.as_double() ||
        temperature > max_temperature.as_double()) {
        report_failure(PREFIX, "温度超出范围 (" + min_temperature.to_display_text() + "~" + max_temperature.to_display_text() +
                       "°C): " + format_shortest(temperature) + "°C");
        return false;
    }
    const bool ok = _set_point("set_temperature", temperature, target_temperature, QStringLiteral("设置温度"));
    if (ok) {
        // The mode is tracked locally and changes only once the set point was accepted, so a
        // refused or timed-out request keeps the previous mode.
        mode = QStringLiteral("CONSTANT_TEMP");
        console_line(PREFIX + "目标温度: " + format_shortest(temperature) + "°C");
    }
    return ok;
}

bool ThermalFlowMeter::set_heating_rate(double rate)
{
    auto op = operation_lock();
    // The limit applies to the magnitude, so negative rates pass too: with a limit of 50, -50 is
    // accepted and -50.1 refused.
    if (!std::isfinite(rate) || std::fabs(rate) > max_heating_rate.as_double()) {
        report_failure(PREFIX, "升温速率超出范围 (≤" + max_heating_rate.to_display_text() + "°C/min): " +
                       format_shortest(rate) + "°C/min");
        return false;
    }
    const bool ok = _set_point("set_heating_rate", rate, heating_rate, QStringLiteral("设置升温速率"));
    if (ok) {
        console_line(PREFIX + "升温速率: " + format_shortest(rate) + "°C/min");
    }
    return ok;
}

bool ThermalFlowMeter::set_heating_power(double power)
{
    auto op = operation_lock();
    // max_power is not part of the model rules, so it stays at 5000 W unless a caller changes it.
    // Zero is allowed.
    if (!std::isfinite(power) || power < 0 || power > max_power) {
        report_failure(PREFIX, "功率超出范围 (0~" + format_shortest(max_power) + "W): " + format_shortest(power) + "W");
        return false;
    }
    const bool ok = _set_point("set_power", power, target_power, QStringLiteral("设置功率"));
    if (ok) {
        mode = QStringLiteral("CONSTANT_POWER");
        console_line(PREFIX + "加热功率: " + format_shortest(power) + "W");
    }
    return ok;
}

// ---- readings ----

std::optional<double> ThermalFlowMeter::_query_reading(const QString& key, std::optional<double>& cache)
{
    // The cache keeps the last good number, but the caller gets only the fresh result: after a
    // failed or unreadable reply that is none, not the older value.
    auto op = operation_lock();
    const auto value = _parse_float(_ask(key));
    if (value)
        cache = value;
    return value;
}

std::optional<double> ThermalFlowMeter::query_temperature()
{
    return _query_reading("query_temperature", _last_temperature);
}

std::optional<double> ThermalFlowMeter::query_heating_power()
{
    return _query_reading("query_heating_power", _last_heating_power);
}

std::optional<double> ThermalFlowMeter::query_heat_flow()
{
    return _query_reading("query_heat_flow", _last_heat_flow);
}

// Runs five queries under one lock, so the record is one uninterrupted dialogue. A failed number
// query leaves its field unset and does not stop the rest, while the two switch fields fall back
// to their last known state.
ThermalReading ThermalFlowMeter::read_measurement()
{
    auto op = operation_lock();
    ThermalReading r;
    r.temperature = query_temperature();
    r.heat_flow = query_heat_flow();
    r.heating_power = query_heating_power();
    r.output_enabled = is_output_on();
    r.is_measuring = is_measuring_running();
    // Set points come from the cache, as no query returns them; they are unset after a timed-out
    // write. The timestamp is taken after the queries and so marks the end of the dialogue.
    r.target_temperature = target_temperature.value();
    r.target_power = target_power.value();
    r.heating_rate = heating_rate.value();
    r.mode = mode;
    r.brand = display_text(brand);
    r.model = model;
    r.timestamp = time_hms();
    return r;
}

ConfigRecord ThermalFlowMeter::get_measurement()
{
    return read_measurement().to_record();
}

QStringList ThermalFlowMeter::get_supported_functions()
{
    return {"OUTPUT_ON", "OUTPUT_OFF", "SET_TEMPERATURE", "SET_HEATING_RATE", "SET_HEATING_POWER",
            "START_MEASUREMENT", "STOP_MEASUREMENT", "MEASURE_TEMPERATURE", "MEASURE_HEAT_FLOW",
            "MEASURE_HEATING_POWER"};
}

bool ThermalFlowMeter::reset()
{
    auto op = operation_lock();
    // After a sent reset the caches are put back to the same values a new object starts with.
    // These are assumed, not read; the next status queries replace the two switch flags with what
    // the instrument reports.
    const bool ok = _send("reset");
    if (ok) {
        heating_power = 0.0;
        target_temperature.store(25.0);
        target_power.store(0.0);
        heating_rate.store(10.0);
        output_enabled.store(false);
        is_measuring.store(false);
    }
    return ok;
}

bool ThermalFlowMeter::self_test()
{
    auto op = operation_lock();
    // Only the exact reply "0" passes. A failed query gives an empty string and therefore counts
    // as a failed test.
    return strip_whitespace(_ask("self_test")) == QLatin1String("0");
}

QString ThermalFlowMeter::to_string() const
{
    return display_text(brand) + " " + model + " (热流仪)";
}

QString ThermalFlowMeter::class_name() const
{
    return "ThermalFlowMeter";
}
