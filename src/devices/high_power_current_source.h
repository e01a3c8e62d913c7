#pragma once
// High-power programmable DC current source (Keysight N69xx/N89xx, Keithley 2260/2280/2380,
// TDK-Lambda GENESYS, ITECH IT6000/IT8000, Chroma 62000): constant current with over-voltage and
// over-current protection, limits chosen from the model text.
//
// Every command and query goes through the locked BaseDevice::write/query, so a lost link marks it
// ERROR and the next health check drops it. Every public operation holds operation_lock() for its
// whole dialogue (a readings record included). The cached state is lock-free: panels read it.
// After each set point, protection level and output switch the instrument's error queue is read,
// so a value it refused is reported with its own text and the attribute keeps its old value. When
// the command or that read times out, the outcome is unknown: the output and the current set point
// are read back once and the instrument's answer is cached; the protection levels have no query
// and become unknown.

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include "common/config_value.h"
#include "devices/base.h"
#include "devices/known_number.h"
#include "devices/known_switch.h"
#include "devices/scpi_error_queue.h"

class ResourceManager;

// What get_measurement() answers; keys of to_record() in this order.
// Set values and the output that are not known are recorded as null.
struct CurrentSourceReading {
    std::optional<double> current_set;
    double current_actual = 0.0;
    double voltage_actual = 0.0;
    double power_actual = 0.0;
    std::optional<bool> output_enabled;
    std::optional<double> voltage_protection;
    std::optional<double> current_protection;
    double max_current = 0.0;
    double max_voltage = 0.0;
    double max_power = 0.0;
    QString timestamp;   // "HH:mm:ss"

    ConfigRecord to_record() const;
};

class HighPowerCurrentSource : public BaseDevice {
public:
    // Protection levels may reach this multiple of the model maximum.
    static constexpr double PROTECTION_MARGIN = 1.1;

    HighPowerCurrentSource(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string);
    ~HighPowerCurrentSource() override;

    // Base connection, then the limits from the model and the error queue emptied (what it held is
    // logged, never blamed on a later command); the base's result.
    bool connect() override;
    void _init_specifications();

    virtual bool set_output(bool enabled);
    bool output_on();
    bool output_off();
    // Reads the output; a read that failed leaves `output_enabled` as it was (none: unknown).
    std::optional<bool> is_output_on();
    virtual bool set_current(double current);
    // 0.0 when the query failed or the reply is no number (the cached set point is kept then).
    double get_current_setpoint();
    // 0.0 when the query failed or the reply is no number.
    virtual double get_current_actual();
    virtual double get_voltage_actual();
    virtual double get_power_actual();
    // Strict readers: the live value, or a throw with the reason (the link's error, or
    // "无法解析回复: '<reply>'") when it could not be read.
    virtual double measure_current();
    virtual double measure_voltage();
    virtual double measure_power();
    virtual bool set_voltage_protection(double voltage);
    virtual bool set_current_protection(double current);

    // The record a flow step stores: a live value that could not be read raises with its reason
    // (never a 0.0 that was not measured).
    ConfigRecord get_measurement() override;
    CurrentSourceReading read_measurement();
    QStringList get_supported_functions() override;
    bool reset() override;
    bool self_test() override;
    QString to_string() const override;
    QString class_name() const override;

    DeviceType _identify_device_type(const QString& model_str) override;

    KnownSwitch output_enabled{false};
    KnownNumber current_setpoint{0.0};
    KnownNumber voltage_protection{60.0};
    KnownNumber current_protection{100.0};
    // Model limits: written by connect() only.
    double max_current = 100.0;
    double max_voltage = 60.0;
    double max_power = 5000.0;

private:
    enum class Sent { ACCEPTED, FAILED, UNSETTLED };
    double _query_number(const QString& command);
    double _measured(const QString& command);
    // write(command), then the error queue. FAILED: refused or not sent, the reason reported as
    // `operation` + "失败: " (or left by the write). UNSETTLED: the write or the queue read timed
    // out, its text in `timeout`, nothing reported yet.
    Sent _send_checked(const QString& command, const QString& operation, QString& timeout);
    CurrentSourceReading _reading(bool strict);
    bool _set_protection(double value, double maximum, const QString& command, const QString& unit,
                         const QString& refusal, const QString& success, const QString& operation,
                         KnownNumber& attribute);

    ScpiErrorQueue _error_queue;
};
