#include "devices/high_power_current_source.h"

#include "common/console.h"
#include "common/failure_reason.h"
#include "common/number_text.h"
#include "common/text_util.h"
#include "common/time_text.h"

#include <cmath>
#include <exception>
#include <initializer_list>
#include <stdexcept>

namespace {

QString error_text(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}


}  // namespace

ConfigRecord CurrentSourceReading::to_record() const
{
    ConfigRecord r;
    r.set("current_set", current_set);
    r.set("current_actual", current_actual);
    r.set("voltage_actual", voltage_actual);
    r.set("power_actual", power_actual);
    r.set("output_enabled", output_enabled);
    r.set("voltage_protection", voltage_protection);
    r.set("current_protection", current_protection);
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
    device_type = DeviceType::HIGH_POWER_CURRENT_SOURCE;
}

HighPowerCurrentSource::~HighPowerCurrentSource() = default;

bool HighPowerCurrentSource::connect()
{
    auto op = operation_lock();
    const bool ok = BaseDevice::connect();
    if (ok)
        _init_specifications();
    return ok;
}

void HighPowerCurrentSource::_init_specifications()
{
    struct Rule {
        std::initializer_list<const char*> markers;
        double current, voltage, power;
    };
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

DeviceType HighPowerCurrentSource::_identify_device_type(const QString&)
{
    return DeviceType::HIGH_POWER_CURRENT_SOURCE;
}

bool HighPowerCurrentSource::set_output(bool enabled)
{
    auto op = operation_lock();
    try {
        const bool ok = _write_accepted(enabled ? "OUTP ON" : "OUTP OFF", "设置输出失败: ");
        if (ok) {
            output_enabled = enabled;
            console_line(QString("电流源输出已") + (enabled ? "开启" : "关闭"));
        }
        return ok;
    } catch (const std::exception& e) {
        report_failure("设置输出失败: ", error_text(e));
        return false;
    }
}

bool HighPowerCurrentSource::output_on()
{
    return set_output(true);
}

bool HighPowerCurrentSource::output_off()
{
    return set_output(false);
}

bool HighPowerCurrentSource::is_output_on()
{
    auto op = operation_lock();
    static const QStringList on_set{"1", "ON", "True"};
    try {
        // A lost reply must never show a live output as off.
        FailureReasonScope scope;
        const QString reply = query("OUTP?");
        if (scope.reason().isEmpty())
            output_enabled = on_set.contains(reply);
    } catch (...) {
    }
    return output_enabled;
}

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
    try {
        const bool ok = _write_accepted("SOUR:CURR " + format_fixed(current, 6), "设置电流失败: ");
        if (ok) {
            current_setpoint = current;
            console_line("电流已设置: " + format_shortest(current) + "A");
        }
        return ok;
    } catch (const std::exception& e) {
        report_failure("设置电流失败: ", error_text(e));
        return false;
    }
}

bool HighPowerCurrentSource::_write_accepted(const QString& command, const QString& failure)
{
    // A refused write has left its own reason.
    if (!write(command))
        return false;
    const auto inst = instrument();
    if (!inst)
        return true;
    const QString refusal = _error_queue.take_error(*inst, identified);
    if (refusal.isEmpty())
        return true;
    report_failure(failure, refusal);
    return false;
}

double HighPowerCurrentSource::_query_number(const QString& command)
{
    try {
        return parse_reply_number(query(command)).value_or(0.0);
    } catch (...) {
        return 0.0;
    }
}

double HighPowerCurrentSource::get_current_setpoint()
{
    auto op = operation_lock();
    try {
        const auto v = parse_reply_number(query("SOUR:CURR?"));
        if (!v)
            return 0.0;
        current_setpoint = *v;
        return *v;
    } catch (...) {
        return 0.0;
    }
}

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

bool HighPowerCurrentSource::_set_protection(double value, double maximum, const QString& command, const QString& unit,
                                             const QString& refusal, const QString& success, const QString& failure,
                                             std::atomic<double>& attribute)
{
    auto op = operation_lock();
    if (!(value > 0) || !std::isfinite(value) || value > maximum * PROTECTION_MARGIN) {
        report_failure(QString(), refusal + format_shortest(value) + unit);
        return false;
    }
    try {
        const bool ok = _write_accepted(command + format_fixed(value, 3), failure);
        if (ok) {
            attribute = value;
            console_line(success + format_shortest(value) + unit);
        }
        return ok;
    } catch (const std::exception& e) {
        report_failure(failure, error_text(e));
        return false;
    }
}

bool HighPowerCurrentSource::set_voltage_protection(double voltage)
{
    return _set_protection(voltage, max_voltage, "SOUR:VOLT:PROT ", "V", "电压保护值超出范围: ", "电压保护已设置: ",
                           "设置电压保护失败: ", voltage_protection);
}

bool HighPowerCurrentSource::set_current_protection(double current)
{
    return _set_protection(current, max_current, "SOUR:CURR:PROT ", "A", "电流保护值超出范围: ", "电流保护已设置: ",
                           "设置电流保护失败: ", current_protection);
}

double HighPowerCurrentSource::_measured(const QString& command)
{
    FailureReasonScope scope;
    const QString reply = query(command);
    if (const auto v = parse_reply_number(reply))
        return *v;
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

CurrentSourceReading HighPowerCurrentSource::_reading(bool strict)
{
    auto op = operation_lock();
    CurrentSourceReading r;
    r.current_set = current_setpoint;
    r.current_actual = strict ? measure_current() : get_current_actual();
    r.voltage_actual = strict ? measure_voltage() : get_voltage_actual();
    r.power_actual = strict ? measure_power() : get_power_actual();
    r.output_enabled = is_output_on();
    r.voltage_protection = voltage_protection;
    r.current_protection = current_protection;
    r.max_current = max_current;
    r.max_voltage = max_voltage;
    r.max_power = max_power;
    r.timestamp = time_hms();
    return r;
}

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
            current_setpoint = 0.0;
            output_enabled = false;
        }
        return ok;
    } catch (...) {
        return false;
    }
}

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
