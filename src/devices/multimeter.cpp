/*
 * Drives a bench multimeter by SCPI text over a VISA session and keeps a local copy of the set-up
 * the meter accepted. The setters write one command, read the error queue through
 * _throw_refusal(), and only then update the cached function, NPLC or range. Readings go through
 * _read_reply(), and get_reading() joins the number to those cached fields to form a record.
 * Dialogues are serialised by operation_lock(), while the shorter _fields_mutex guards just the
 * cached fields and is not held during traffic. Exceptions from the session are caught inside the
 * operations and become false, 0.0, an empty optional or a console line.
 */
#include "devices/multimeter.h"

#include <QThread>

#include <exception>
#include <stdexcept>
#include <utility>

#include "common/console.h"
#include "common/failure_reason.h"
#include "common/number_text.h"
#include "common/text_util.h"
#include "common/time_text.h"
#include "platform/visa/session.h"

namespace {

// Pauses of the connect preparation: the meter needs time to finish *RST before it takes commands.
constexpr int CLS_SETTLE_MS = 50;
constexpr int RST_SETTLE_MS = 300;
constexpr int LANG_SETTLE_MS = 100;

QString error_text(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

// Keeps the keys and their order and changes only the text, so VOLT:DC becomes "VOLT:DC" with the
// quote marks as part of the command.
Multimeter::FunctionTable quoted(const Multimeter::FunctionTable& table)
{
    Multimeter::FunctionTable out;
    for (const auto& [key, text] : table)
        out.emplace_back(key, QLatin1Char('"') + text + QLatin1Char('"'));
    return out;
}

}  // namespace

// Must stay above KEITHLEY_FUNC_MAP, which is built from it during static initialisation. Objects
// in one source file are initialised in the order they are defined, so the other order would have
// quoted() copy a table not yet constructed.
const Multimeter::FunctionTable Multimeter::FUNCTION_MAP = {
    {"DC_VOLTAGE", "VOLT:DC"}, {"AC_VOLTAGE", "VOLT:AC"}, {"DC_CURRENT", "CURR:DC"},
    {"AC_CURRENT", "CURR:AC"}, {"RESISTANCE", "RES"},     {"CAPACITANCE", "CAP"},
    {"FREQUENCY", "FREQ"},     {"DIODE", "DIOD"},         {"CONTINUITY", "CONT"},
};

// Uses the same keys as FUNCTION_MAP. A function added there but not here would give readings with
// an empty unit, because get_reading() falls back to an empty string.
const Multimeter::FunctionTable Multimeter::UNIT_MAP = {
    {"DC_VOLTAGE", "V"}, {"AC_VOLTAGE", "V"}, {"DC_CURRENT", "A"},
    {"AC_CURRENT", "A"}, {"RESISTANCE", "Ω"}, {"CAPACITANCE", "F"},
    {"FREQUENCY", "Hz"}, {"DIODE", "V"},      {"CONTINUITY", "Ω"},
};

// A DMM6500 wants the full, quoted function name (VOLT:DC, not VOLT).
const Multimeter::FunctionTable Multimeter::KEITHLEY_FUNC_MAP = quoted(Multimeter::FUNCTION_MAP);

// A linear, case-sensitive search that returns the first match. The tables are vectors and not
// maps so that the order of the keys is kept for get_supported_functions().
std::optional<QString> Multimeter::lookup(const FunctionTable& table, const QString& key)
{
    for (const auto& [k, text] : table) {
        if (k == key)
            return text;
    }
    return std::nullopt;
}

ConfigRecord MultimeterReading::to_record() const
{
    ConfigRecord r;
    r.set("value", value);
    r.set("unit", unit);
    r.set("function", function);
    r.set("range", range);
    r.set("nplc", nplc);
    r.set("timestamp", timestamp);
    return r;
}

// The numbers fall back to 0.0 when the record lacks them. NPLC is taken as a ConfigValue and not
// as a double, so an integer setting stays an integer.
MultimeterReading MultimeterReading::from_record(const ConfigRecord& record)
{
    MultimeterReading r;
    r.value = record.get_double("value", 0.0);
    r.unit = record.get_text("unit");
    r.function = record.get_text("function");
    r.range = record.get_text("range");
    r.nplc = record.get("nplc");
    r.timestamp = record.get_double("timestamp", 0.0);
    return r;
}

Multimeter::Multimeter(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string)
    : BaseDevice(std::move(resource_manager), resource_string)
{
    device_type = DeviceType::MULTIMETER;
}

Multimeter::~Multimeter() = default;

QString Multimeter::class_name() const
{
    return QStringLiteral("Multimeter");
}

QString Multimeter::measure_function() const
{
    std::lock_guard<std::mutex> guard(_fields_mutex);
    return _measure_function;
}

QString Multimeter::measure_range() const
{
    std::lock_guard<std::mutex> guard(_fields_mutex);
    return _measure_range;
}

ConfigValue Multimeter::nplc() const
{
    std::lock_guard<std::mutex> guard(_fields_mutex);
    return _nplc;
}

bool Multimeter::is_measuring() const
{
    std::lock_guard<std::mutex> guard(_fields_mutex);
    return _is_measuring;
}

void Multimeter::_set_measuring(bool on)
{
    std::lock_guard<std::mutex> guard(_fields_mutex);
    _is_measuring = on;
}

bool Multimeter::_keithley() const
{
    return brand == DeviceBrand::KEITHLEY;
}

bool Multimeter::has_integration_time(const QString& function)
{
    return function == QLatin1String("DC_VOLTAGE") || function == QLatin1String("DC_CURRENT") ||
           function == QLatin1String("RESISTANCE");
}

// Reads the cached function through measure_function(), which locks _fields_mutex. That mutex is
// not recursive, so this must not be called while holding it.
QString Multimeter::_function_text() const
{
    return lookup(FUNCTION_MAP, measure_function()).value_or(QStringLiteral("VOLT:DC"));
}

QString Multimeter::_number_text(const ConfigValue& v)
{
    // Integers as plain digits, floats as their shortest round-trip text ("1" vs "1.0").
    return v.to_display_text();
}

// The result is that of BaseDevice::connect() alone. A failure during the preparation below is
// printed as a warning and the device still counts as connected.
bool Multimeter::connect()
{
    auto lock = operation_lock();
    const bool ok = BaseDevice::connect();
    auto inst = instrument();
    if (!ok || !inst)
        return ok;
    try {
        inst->write(QStringLiteral("*CLS"));
        QThread::msleep(CLS_SETTLE_MS);
        inst->write(QStringLiteral("*RST"));
        QThread::msleep(RST_SETTLE_MS);
        // The second clear empties the error queue again after the reset, so that the first set-up
        // command is not blamed for an older entry when _throw_refusal() reads the queue.
        inst->write(QStringLiteral("*CLS"));
        QThread::msleep(CLS_SETTLE_MS);
        if (_keithley()) {
            inst->write(QStringLiteral("*LANG SCPI"));
            QThread::msleep(LANG_SETTLE_MS);
        }
    } catch (const std::exception& e) {
        console_line(QStringLiteral("万用表初始化警告: ") + error_text(e));
    }
    return ok;
}

// Needs both a session and the CONNECTED state, so a session object that outlives a lost
// connection is not used. The returned shared pointer keeps the session alive until the calling
// operation has finished with it.
std::shared_ptr<Session> Multimeter::_get_instrument()
{
    auto inst = instrument();
    if (!inst || state.load() != DeviceState::CONNECTED)
        return nullptr;
    return inst;
}

bool Multimeter::set_measure_function(const QString& function)
{
    auto lock = operation_lock();
    const auto text = lookup(FUNCTION_MAP, function);
    // An unknown key is turned away before any traffic, which also keeps the cached function a key
    // of FUNCTION_MAP.
    if (!text) {
        report_failure(QStringLiteral("未知的测量功能: "), function);
        return false;
    }
    try {
        auto inst = _get_instrument();
        if (!inst) {
            set_failure_reason(QStringLiteral("设备未连接"));
            return false;
        }
        // A triggered measurement still pending is aborted before the function changes. The flag
        // is cleared only once the write has gone through without throwing.
        if (is_measuring()) {
            inst->write(QStringLiteral("ABOR"));
            _set_measuring(false);
        }
        // For DC_VOLTAGE a Keithley gets :SENS:FUNC "VOLT:DC" and other brands get CONF:VOLT:DC.
        // The lookup can be dereferenced unchecked because both tables hold the same keys and this
        // one was found above.
        if (_keithley())
            inst->write(QStringLiteral(":SENS:FUNC ") + *lookup(KEITHLEY_FUNC_MAP, function));
        else
            inst->write(QStringLiteral("CONF:") + *text);
        // Has to come before the cache update: a refusal throws to the handler below and the
        // previous function stays recorded.
        _throw_refusal(*inst);
        {
            std::lock_guard<std::mutex> guard(_fields_mutex);
            _measure_function = function;
        }
        console_line(QStringLiteral("测量功能已切换: ") + function + QStringLiteral(" (品牌: ") + display_text(brand)
                     + QLatin1Char(')'));
        return true;
    } catch (const std::exception& e) {
        report_failure(QStringLiteral("设置测量功能失败: "), error_text(e));
        return false;
    }
}

// The command is built for the cached function, so the function has to be set first. With
// DC_VOLTAGE and an integer 1, a Keithley gets :SENS:VOLT:DC:NPLC 1 and other brands the same text
// without the leading colon.
bool Multimeter::set_nplc(const ConfigValue& nplc)
{
    auto lock = operation_lock();
    try {
        auto inst = _get_instrument();
        if (!inst) {
            set_failure_reason(QStringLiteral("设备未连接"));
            return false;
        }
        // Only a number may go into the command text.
        if (!nplc.is_number())
            throw std::invalid_argument("NPLC必须是数值: " + nplc.to_display_text().toStdString());
        const QString number = _number_text(nplc);
        const QString prefix = _keithley() ? QStringLiteral(":SENS:") : QStringLiteral("SENS:");
        inst->write(prefix + _function_text() + QStringLiteral(":NPLC ") + number);
        _throw_refusal(*inst);
        {
            std::lock_guard<std::mutex> guard(_fields_mutex);
            _nplc = nplc;
        }
        console_line(QStringLiteral("NPLC已设置: ") + number);
        return true;
    } catch (const std::exception& e) {
        report_failure(QStringLiteral("设置NPLC失败: "), error_text(e));
        return false;
    }
}

// auto_range takes precedence: when it is true, range_value is ignored. With auto_range false,
// DC_VOLTAGE and an integer 10, the command is SENS:VOLT:DC:RANG 10 and the cached range becomes
// "10".
bool Multimeter::set_range(const ConfigValue& range_value, bool auto_range)
{
    auto lock = operation_lock();
    try {
        auto inst = _get_instrument();
        if (!inst)
            return false;
        const QString head = QStringLiteral("SENS:") + _function_text() + QStringLiteral(":RANG");
        if (auto_range) {
            inst->write(head + QStringLiteral(":AUTO ON"));
            _throw_refusal(*inst);
            // Locked only after the refusal check, so a getter on another thread does not wait for
            // the meter's answer.
            std::lock_guard<std::mutex> guard(_fields_mutex);
            _measure_range = QStringLiteral("AUTO");
        } else if (range_value.is_null()) {
            // Auto range switched off without a value: the meter keeps its present range.
            inst->write(head + QStringLiteral(":AUTO OFF"));
            _throw_refusal(*inst);
        } else {
            if (!range_value.is_number())
                throw std::invalid_argument("量程必须是数值: " + range_value.to_display_text().toStdString());
            const QString number = _number_text(range_value);
            inst->write(head + QLatin1Char(' ') + number);
            _throw_refusal(*inst);
            std::lock_guard<std::mutex> guard(_fields_mutex);
            _measure_range = number;
        }
        return true;
    } catch (const std::exception& e) {
        console_line(QStringLiteral("设置量程失败: ") + error_text(e));
        return false;
    }
}

// Turns an entry in the meter's error queue into an exception, which each setter catches and
// reports as its own failure. An empty text means the command was accepted.
void Multimeter::_throw_refusal(Session& inst)
{
    // A set-up the meter refused must not be recorded as the one it measures with.
    const QString refusal = _error_queue.take_error(inst, identified);
    if (!refusal.isEmpty())
        throw std::runtime_error(refusal.toStdString());
}

// Shared by the READ? and FETC? paths. A missing session, a failed query and a reply that does not
// parse all end as an empty optional with a failure reason left behind. Callers hold
// operation_lock() already.
std::optional<double> Multimeter::_read_reply(const QString& command, const QString& failure_prefix,
                                              bool clears_measuring)
{
    try {
        auto inst = _get_instrument();
        if (!inst) {
            set_failure_reason(QStringLiteral("设备未连接"));
            return std::nullopt;
        }
        const QString reply = strip_whitespace(inst->query(command));
        // Cleared once a reply has arrived but before it is parsed, so an unreadable reply also
        // ends the pending measurement. If the query itself throws, the flag stays set.
        if (clears_measuring)
            _set_measuring(false);
        const auto value = parse_reply_number(reply);
        if (!value)
            throw std::runtime_error("无法解析读数: '" + reply.toStdString() + "'");
        return *value;
    } catch (const std::exception& e) {
        report_failure(failure_prefix, error_text(e));
        return std::nullopt;
    }
}

// A failure and a true zero both give 0.0 here; a caller that must tell them apart uses
// get_reading().
double Multimeter::read_value()
{
    auto lock = operation_lock();
    return _read_reply(QStringLiteral("READ?"), QStringLiteral("测量失败: "), false).value_or(0.0);
}

// Starts a measurement without waiting for its result, which fetch_value() collects later. The
// flag is set after the write, so a failed INIT does not leave a measurement marked as pending.
void Multimeter::trigger_measurement()
{
    auto lock = operation_lock();
    try {
        auto inst = _get_instrument();
        if (!inst)
            return;
        inst->write(QStringLiteral("INIT"));
        _set_measuring(true);
    } catch (const std::exception& e) {
        console_line(QStringLiteral("触发测量失败: ") + error_text(e));
    }
}

double Multimeter::fetch_value()
{
    auto lock = operation_lock();
    return _read_reply(QStringLiteral("FETC?"), QStringLiteral("获取测量值失败: "), true).value_or(0.0);
}

// Holding operation_lock() from the query to the copy of the fields keeps a setter on another
// thread from changing the function in between, which would label the number with the wrong unit.
std::optional<MultimeterReading> Multimeter::get_reading()
{
    auto lock = operation_lock();
    const auto value = _read_reply(QStringLiteral("READ?"), QStringLiteral("测量失败: "), false);
    if (!value)
        return std::nullopt;
    MultimeterReading r;
    r.value = *value;
    r.timestamp = epoch_seconds();
    // The members are read directly from here on, because the getters would lock this
    // non-recursive mutex a second time.
    std::lock_guard<std::mutex> guard(_fields_mutex);
    r.unit = lookup(UNIT_MAP, _measure_function).value_or(QString());
    r.function = _measure_function;
    r.range = _measure_range;
    r.nplc = _nplc;
    return r;
}

ConfigRecord Multimeter::get_measurement()
{
    const auto reading = get_reading();
    return reading ? reading->to_record() : ConfigRecord();
}

QStringList Multimeter::get_supported_functions()
{
    QStringList keys;
    for (const auto& entry : FUNCTION_MAP)
        keys << entry.first;
    return keys;
}

// Any exception becomes a plain false, with no reason text or console line; self_test() and
// set_display() do the same.
bool Multimeter::reset()
{
    auto lock = operation_lock();
    try {
        auto inst = _get_instrument();
        if (!inst)
            return false;
        inst->write(QStringLiteral("*RST"));
        _set_measuring(false);
        return true;
    } catch (...) {
        return false;
    }
}

// The self-test passes when the trimmed reply is exactly "0"; any other reply counts as a failure.
bool Multimeter::self_test()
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

bool Multimeter::set_display(bool enable)
{
    auto lock = operation_lock();
    try {
        auto inst = _get_instrument();
        if (!inst)
            return false;
        inst->write(enable ? QStringLiteral("DISP ON") : QStringLiteral("DISP OFF"));
        return true;
    } catch (...) {
        return false;
    }
}

// The function goes first because the NPLC and range commands are built from the cached function.
// The first failure stops the sequence, and steps already accepted stay in force: if NPLC is
// refused, the new function remains set and the range is not touched. Each setter takes
// operation_lock() again inside this one, so that lock must be re-enterable by the same thread.
bool Multimeter::configure_measurement(const QString& function, const ConfigValue& nplc, bool auto_range,
                                       const ConfigValue& range_val)
{
    auto lock = operation_lock();
    if (!set_measure_function(function))
        return false;
    if (!set_nplc(nplc))
        return false;
    return set_range(range_val, auto_range);
}
