/*
 * Drives a high-power current source over the session that BaseDevice manages. Output, current and
 * protection commands go through _send_checked, which sends the command and then asks the
 * instrument's error queue whether it was refused. A time-out leaves the outcome open: output and
 * current are then read back, while a protection level becomes unknown. The driver remembers the
 * last known settings, with an empty value meaning unknown, and builds its readings from these and
 * fresh measurements. Measurements come in two forms, one answering 0.0 on failure and one
 * throwing.
 */
#include "devices/high_power_current_source.h"

#include "common/console.h"
#include "common/failure_reason.h"
#include "common/number_text.h"
#include "common/text_util.h"
#include "common/time_text.h"
#include "devices/timeout_read_back.h"
#include "platform/visa/session.h"
#include "platform/visa/visa_error.h"

#include <cmath>
#include <exception>
#include <initializer_list>
#include <stdexcept>

namespace {

QString error_text(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

// An exact, case-sensitive match; any other text counts as off, including an empty one. Callers
// must therefore rule out a failed query before trusting the answer.
bool output_reply_on(const QString& reply)
{
    static const QStringList on_set{"1", "ON", "True"};
    return on_set.contains(reply);
}

// The set point in a reply; none, with the reason left, when it is no number.
std::optional<double> setpoint_reply(const QString& reply)
{
    const auto v = parse_reply_number(reply);
    if (!v)
        set_failure_reason(QStringLiteral("无法解析回复: '") + reply + QLatin1Char('\''));
    return v;
}

// What the instrument holds matches a set point sent with six decimals.
bool same_setting(double read, double requested)
{
    // Rounding to six decimals shifts a value by at most 0.0000005, which the absolute part
    // covers; the relative part allows a little more for large values. At 400 A the limit is
    // 0.0000014. A NaN reply compares false and so counts as a mismatch.
    return std::fabs(read - requested) <= 1e-6 + 1e-9 * std::fabs(requested);
}

}  // namespace

// The settings that may be unknown go through the optional_ helpers, while measurements and limits
// are plain numbers that are always present.
ConfigRecord CurrentSourceReading::to_record() const
{
    ConfigRecord r;
    r.set("current_set", optional_number(current_set));
    r.set("current_actual", current_actual);
    r.set("voltage_actual", voltage_actual);
    r.set("power_actual", power_actual);
    r.set("output_enabled", optional_switch(output_enabled));
    r.set("voltage_protection", optional_number(voltage_protection));
    r.set("current_protection", optional_number(current_protection));
    r.set("max_current", max_current);
    r.set("max_voltage", max_voltage);
    r.set("max_power", max_power);
    r.set("timestamp", timestamp);
    return r;
}

HighPowerCurrentSource::HighPowerCurrentSource(std::shared_ptr<ResourceManager> resource_manager,
                                               const QString& resource_string)
    : BaseDevice(std::move(resource_manager), resource_string)
{
    // Set here so the kind is right before any connection; the _identify_device_type override
    // keeps identification from replacing it.
    device_type = DeviceType::HIGH_POWER_CURRENT_SOURCE;
}

HighPowerCurrentSource::~HighPowerCurrentSource() = default;

// The operation lock covers the base connect as well as the steps after it, so no other operation
// can send a command before the limits are chosen and the error queue is drained.
bool HighPowerCurrentSource::connect()
{
    auto op = operation_lock();
    const bool ok = BaseDevice::connect();
    if (ok) {
        _init_specifications();
        // Entries left by another program or the front panel are not our first command's refusal.
        if (const auto inst = instrument())
            _error_queue.drain_at_connect(*inst, identified);
    }
    return ok;
}

// Picks the limits that set_current and the protection setters check against, so it must run after
// the model is known. A model that matches no rule, or an empty one, leaves the three limits as
// they were.
void HighPowerCurrentSource::_init_specifications()
{
    struct Rule {
        std::initializer_list<const char*> markers;
        double current, voltage, power;
    };
    // The first rule that hits wins, so a more specific marker belongs above a broader one.
    // "2260B-80-13" contains "2260" and gives 120 A, 80 V and 1080 W. An initializer_list does not
    // own its elements; the static table keeps the marker arrays alive.
    static const Rule rules[] = {
        {{"N690", "N790"}, 200.0, 60.0, 10000.0},
        {{"N890"}, 400.0, 80.0, 20000.0},
        {{"2260"}, 120.0, 80.0, 1080.0},
        {{"2280"}, 6.0, 192.0, 250.0},
        {{"2380"}, 200.0, 500.0, 2500.0},
        {{"GEN"}, 300.0, 80.0, 15000.0},
        {{"IT60"}, 200.0, 80.0, 12000.0},
        {{"IT80"}, 500.0, 100.0, 30000.0},
        {{"62000", "6200P"}, 150.0, 100.0, 6000.0},
    };
    const QString upper = model.toUpper();
    for (const Rule& r : rules) {
        bool hit = false;
        for (const char* m : r.markers)
            hit = hit || upper.contains(QString::fromUtf8(m));
        if (!hit)
            continue;
        max_current = r.current;
        max_voltage = r.voltage;
        max_power = r.power;
        break;
    }
    console_line("电流源型号: " + model + ", 最大电流: " + format_shortest(max_current) + "A, 最大电压: " +
                 format_shortest(max_voltage) + "V, 最大功率: " + format_shortest(max_power) + "W");
}

// Ignores the model text, because the base rules sort by substring and could file a current source
// under another kind.
DeviceType HighPowerCurrentSource::_identify_device_type(const QString&)
{
    return DeviceType::HIGH_POWER_CURRENT_SOURCE;
}

// A refused or failed command leaves the remembered output state untouched. After a time-out,
// success depends on what OUTP? says, not on the request.
bool HighPowerCurrentSource::set_output(bool enabled)
{
    auto op = operation_lock();
    const QString operation = QStringLiteral("设置输出");
    QString timeout;
    const SentOn sent_on(*this);
    const Sent sent = _send_checked(enabled ? "OUTP ON" : "OUTP OFF", operation, timeout);
    if (sent == Sent::FAILED)
        return false;
    bool ok = true;
    if (sent == Sent::UNSETTLED) {
        std::optional<bool> read;
        const Settled settled = settle_after_timeout(
            QString(), operation, timeout,
            [&](QString& shown) -> std::optional<bool> {
                // No reply means no verdict, which is different from a reply that contradicts the
                // request.
                const auto reply = read_back_query(*this, QStringLiteral("OUTP?"));
                if (!reply)
                    return std::nullopt;
                shown = *reply;
                read = output_reply_on(*reply);
                return *read == enabled;
            },
            *this, sent_on);
        // Stores what the instrument reported, even where that contradicts the request. If ON
        // timed out and OUTP? answered "0", read is false and the call does not count the request
        // as met. An unknown outcome clears the old value instead of keeping a stale one.
        output_enabled.store(settled == Settled::UNKNOWN ? std::nullopt : read);
        ok = settled == Settled::TAKEN;
    } else {
        output_enabled.store(enabled);
    }
    if (ok)
        console_line(QString("电流源输出已") + (enabled ? "开启" : "关闭"));
    return ok;
}

bool HighPowerCurrentSource::output_on()
{
    return set_output(true);
}

bool HighPowerCurrentSource::output_off()
{
    return set_output(false);
}

// Updates the remembered state only if the query left no failure reason, since a failed query
// returns empty text that would read as off. Otherwise the last known state is returned, which may
// be empty.
std::optional<bool> HighPowerCurrentSource::is_output_on()
{
    auto op = operation_lock();
    try {
        // A lost reply must never show a live output as off.
        FailureReasonScope scope;
        const QString reply = query("OUTP?");
        if (scope.reason().isEmpty())
            output_enabled.store(output_reply_on(reply));
    } catch (...) {
    }
    return output_enabled.value();
}

// Zero and exactly max_current are accepted. A value out of range is refused before anything is
// sent, so the remembered set point stays as it was.
bool HighPowerCurrentSource::set_current(double current)
{
    auto op = operation_lock();
    // NaN passes every comparison, so a non-finite value is refused with the range line.
    if (current < 0) {
        report_failure(QString(), "电流不能为负值: " + format_shortest(current) + "A");
        return false;
    }
    if (!std::isfinite(current) || current > max_current) {
        report_failure(QString(),
                       "电流超出设备范围(最大" + format_shortest(max_current) + "A): " + format_shortest(current) + "A");
        return false;
    }
    const QString operation = QStringLiteral("设置电流");
    QString timeout;
    const SentOn sent_on(*this);
    // Six decimals are sent, so 12.5 goes out as "SOUR:CURR 12.500000"; same_setting's tolerance
    // is matched to this.
    const Sent sent = _send_checked("SOUR:CURR " + format_fixed(current, 6), operation, timeout);
    if (sent == Sent::FAILED)
        return false;
    if (sent == Sent::ACCEPTED) {
        current_setpoint.store(current);
        console_line("电流已设置: " + format_shortest(current) + "A");
        return true;
    }
    std::optional<double> read;
    const Settled settled = settle_after_timeout(
        QString(), operation, timeout,
        [&](QString& shown) -> std::optional<bool> {
            const auto reply = read_back_query(*this, QStringLiteral("SOUR:CURR?"));
            if (!reply)
                return std::nullopt;
            shown = *reply;
            read = setpoint_reply(*reply);
            // A reply that is no number counts as no verdict rather than as a different set point.
            if (!read)
                return std::nullopt;
            return same_setting(*read, current);
        },
        *this, sent_on);
    // Keeps the value the instrument holds, not the one requested, unless the outcome is unknown.
    current_setpoint.store(settled == Settled::UNKNOWN ? std::nullopt : read);
    const bool ok = settled == Settled::TAKEN;
    if (ok)
        console_line("电流已设置: " + format_shortest(*read) + "A");
    return ok;
}

// Sorts a command into three outcomes. ACCEPTED lets the caller store the value. FAILED means the
// reason has already been printed and left, so the caller just returns. UNSETTLED means a
// time-out, with its text in `timeout`: the instrument may or may not have acted, and the caller
// must settle that.
HighPowerCurrentSource::Sent HighPowerCurrentSource::_send_checked(const QString& command, const QString& operation,
                                                                   QString& timeout)
{
    const QString failure = operation + QStringLiteral("失败: ");
    // Cleared first, so the reason read after a failed write belongs to this command and not to an
    // earlier one.
    clear_failure_reason();
    // A refused write has left its own reason.
    if (!write(command)) {
        const QString why = failure_reason();
        if (!is_timeout_text(why))
            return Sent::FAILED;
        timeout = why;
        return Sent::UNSETTLED;
    }
    const auto inst = instrument();
    if (!inst)
        return Sent::ACCEPTED;
    try {
        // Talks to the session directly, so errors arrive here as exceptions instead of the empty
        // text that query() would give.
        const QString refusal = _error_queue.take_error(*inst, identified);
        if (refusal.isEmpty())
            return Sent::ACCEPTED;
        report_failure(failure, refusal);
    } catch (const VisaError& e) {
        // The command itself has gone out by now; only the check on it timed out, so this is not a
        // refusal. This handler has to precede the std::exception one, which would catch a
        // VisaError as well.
        if (e.status() == VI_ERROR_TMO) {
            timeout = error_text(e);
            return Sent::UNSETTLED;
        }
        report_failure(failure, error_text(e));
    } catch (const std::exception& e) {
        report_failure(failure, error_text(e));
    }
    return Sent::FAILED;
}

// A lost or unreadable reply gives 0.0, the same as a true zero. Callers that need the difference
// use _measured.
double HighPowerCurrentSource::_query_number(const QString& command)
{
    try {
        return parse_reply_number(query(command)).value_or(0.0);
    } catch (...) {
        return 0.0;
    }
}

// Asks the instrument rather than using the remembered value, and refreshes that value when the
// reply is a number. The lock joins query and store, so a set_current on another thread cannot
// fall between them and be overwritten by an older answer.
double HighPowerCurrentSource::get_current_setpoint()
{
    auto op = operation_lock();
    try {
        const auto v = parse_reply_number(query("SOUR:CURR?"));
        if (!v)
            return 0.0;
        current_setpoint.store(*v);
        return *v;
    } catch (...) {
        return 0.0;
    }
}

// The three get_..._actual methods take no lock themselves, as each is a single exchange that
// query() already locks.
double HighPowerCurrentSource::get_current_actual()
{
    return _query_number("MEAS:CURR?");
}

double HighPowerCurrentSource::get_voltage_actual()
{
    return _query_number("MEAS:VOLT?");
}

double HighPowerCurrentSource::get_power_actual()
{
    return _query_number("MEAS:POW?");
}

// Shared by both protection setters; the command text must end with a space, because the number is
// appended directly. Three decimals are sent, so 85.5 V becomes "SOUR:VOLT:PROT 85.500". The last
// parameter is the remembered value to update, which a refusal leaves alone.
bool HighPowerCurrentSource::_set_protection(double value, double maximum, const QString& command, const QString& unit,
                                             const QString& refusal, const QString& success, const QString& operation,
                                             KnownNumber& attribute)
{
    auto op = operation_lock();
    // Written as a negated comparison so that NaN is refused too: NaN > 0 is false. Zero is
    // refused, unlike in set_current, and the upper bound is the rated maximum times
    // PROTECTION_MARGIN.
    if (!(value > 0) || !std::isfinite(value) || value > maximum * PROTECTION_MARGIN) {
        report_failure(QString(), refusal + format_shortest(value) + unit);
        return false;
    }
    QString timeout;
    switch (_send_checked(command + format_fixed(value, 3), operation, timeout)) {
    case Sent::ACCEPTED:
        attribute.store(value);
        console_line(success + format_shortest(value) + unit);
        return true;
    case Sent::FAILED:
        return false;
    case Sent::UNSETTLED:
        break;
    }
    // The driver has no query for a protection level.
    attribute.store(std::nullopt);
    return settle_without_read_back(QString(), operation, timeout) == Settled::TAKEN;
}

bool HighPowerCurrentSource::set_voltage_protection(double voltage)
{
    return _set_protection(voltage, max_voltage, "SOUR:VOLT:PROT ", "V", "电压保护值超出范围: ", "电压保护已设置: ",
                           "设置电压保护", voltage_protection);
}

bool HighPowerCurrentSource::set_current_protection(double current)
{
    return _set_protection(current, max_current, "SOUR:CURR:PROT ", "A", "电流保护值超出范围: ", "电流保护已设置: ",
                           "设置电流保护", current_protection);
}

// Throws where _query_number would answer 0.0, so a failed measurement cannot pass for a real
// zero.
double HighPowerCurrentSource::_measured(const QString& command)
{
    FailureReasonScope scope;
    const QString reply = query(command);
    if (const auto v = parse_reply_number(reply))
        return *v;
    // An I/O reason comes first, since the reply is empty in that case and a parse message would
    // hide the cause.
    const QString why = scope.reason().isEmpty()
                            ? QStringLiteral("无法解析回复: '") + strip_whitespace(reply) + QLatin1Char('\'')
                            : scope.reason();
    throw std::runtime_error(why.toStdString());
}

double HighPowerCurrentSource::measure_current()
{
    return _measured(QStringLiteral("MEAS:CURR?"));
}

double HighPowerCurrentSource::measure_voltage()
{
    return _measured(QStringLiteral("MEAS:VOLT?"));
}

double HighPowerCurrentSource::measure_power()
{
    return _measured(QStringLiteral("MEAS:POW?"));
}

CurrentSourceReading HighPowerCurrentSource::read_measurement()
{
    return _reading(false);
}

// Strict mode throws at the first failed measurement; otherwise a failed one reads 0.0. In both
// modes the set point and protection levels are the remembered ones, and only the output state is
// queried. The lock spans the whole reading, so no other thread's operation changes a setting
// halfway through.
CurrentSourceReading HighPowerCurrentSource::_reading(bool strict)
{
    auto op = operation_lock();
    CurrentSourceReading r;
    r.current_set = current_setpoint.value();
    r.current_actual = strict ? measure_current() : get_current_actual();
    r.voltage_actual = strict ? measure_voltage() : get_voltage_actual();
    r.power_actual = strict ? measure_power() : get_power_actual();
    r.output_enabled = is_output_on();
    r.voltage_protection = voltage_protection.value();
    r.current_protection = current_protection.value();
    r.max_current = max_current;
    r.max_voltage = max_voltage;
    r.max_power = max_power;
    r.timestamp = time_hms();
    return r;
}

// Uses the strict reading, so callers must expect an exception when a measurement fails.
ConfigRecord HighPowerCurrentSource::get_measurement()
{
    return _reading(true).to_record();
}

QStringList HighPowerCurrentSource::get_supported_functions()
{
    return {"OUTPUT_ON", "OUTPUT_OFF", "SET_CURRENT", "MEASURE_CURRENT", "MEASURE_VOLTAGE", "MEASURE_POWER",
            "OVERVOLTAGE_PROTECTION", "OVERCURRENT_PROTECTION"};
}

bool HighPowerCurrentSource::reset()
{
    auto op = operation_lock();
    try {
        const bool ok = write("*RST");
        if (ok) {
            // Both values are assumed from the reset, not read back; a failed write leaves them as
            // they were.
            current_setpoint.store(0.0);
            output_enabled.store(false);
        }
        return ok;
    } catch (...) {
        return false;
    }
}

// By IEEE 488.2 a *TST? reply of 0 means the test passed. A failed query gives empty text and so
// answers false.
bool HighPowerCurrentSource::self_test()
{
    auto op = operation_lock();
    try {
        return query("*TST?") == QLatin1String("0");
    } catch (...) {
        return false;
    }
}

QString HighPowerCurrentSource::to_string() const
{
    return display_text(brand) + " " + model + " (大功率电流源)";
}

QString HighPowerCurrentSource::class_name() const
{
    return "HighPowerCurrentSource";
}
