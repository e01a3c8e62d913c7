#pragma once
// Bench digital multimeter driver (Keysight 344xx, Keithley 2000/2100/DMM6500, RIGOL DM3000).
//
// Two dialects: Keithley (":SENS:FUNC \"VOLT:DC\"", ":SENS:...:NPLC") when brand is KEITHLEY, the CONF: dialect
// for every other brand. The driver talks to the raw session only (no BaseDevice::write/query), and every public
// operation holds operation_lock() for its whole dialogue. Each set-up command (function, NPLC, range) is
// followed by a read of the error queue, so a set-up the meter refused is reported as a failure.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>

#include "common/config_value.h"
#include "devices/base.h"
#include "devices/scpi_error_queue.h"

class Session;
class ResourceManager;

// Typed form of the record get_measurement() answers (keys in this order: value, unit, function, range,
// nplc, timestamp).
struct MultimeterReading {
    double value = 0.0;
    QString unit;
    QString function;
    QString range;
    ConfigValue nplc;        // integer or floating point, as it was set
    double timestamp = 0.0;  // seconds since the epoch, taken after the reading

    ConfigRecord to_record() const;
    static MultimeterReading from_record(const ConfigRecord& record);
};

class Multimeter : public BaseDevice {
public:
    // Function key -> text, in the order get_supported_functions() reports the keys.
    using FunctionTable = std::vector<std::pair<QString, QString>>;
    static const FunctionTable FUNCTION_MAP;       // "DC_VOLTAGE" -> "VOLT:DC", ...
    // Whether a meter integrates this function over power-line cycles (AC, frequency and the
    // like have no NPLC setting, and a meter refuses one for them).
    static bool has_integration_time(const QString& function);
    static const FunctionTable UNIT_MAP;           // "DC_VOLTAGE" -> "V", ...
    static const FunctionTable KEITHLEY_FUNC_MAP;  // "DC_VOLTAGE" -> "\"VOLT:DC\"", ...
    // Lookup in one of the tables above; none for a key outside it.
    static std::optional<QString> lookup(const FunctionTable& table, const QString& key);

    Multimeter(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string);
    ~Multimeter() override;

    bool connect() override;
    std::shared_ptr<Session> _get_instrument();
    bool set_measure_function(const QString& function);
    // nplc / range_value keep their integer-or-float identity: set_nplc(1) sends "NPLC 1", set_nplc(1.0) "NPLC 1.0".
    bool set_nplc(const ConfigValue& nplc);
    // range_value null = none. auto_range false with no value switches auto-ranging off and keeps the range.
    bool set_range(const ConfigValue& range_value = ConfigValue(), bool auto_range = true);
    // The neutral 0.0 when the reading failed (no session, no reply, a reply that is not one number).
    double read_value();
    void trigger_measurement();
    double fetch_value();
    // A failed reading gives no record: the empty record, or none from get_reading().
    ConfigRecord get_measurement() override;
    std::optional<MultimeterReading> get_reading();   // the same reading, typed
    QStringList get_supported_functions() override;
    bool reset() override;
    bool self_test() override;
    bool configure_measurement(const QString& function, const ConfigValue& nplc = ConfigValue(1.0),
                               bool auto_range = true, const ConfigValue& range_val = ConfigValue());
    bool set_display(bool enable = true);

    QString class_name() const override;

    // The set-up the driver last sent. Safe from any thread, and never waits for a dialogue in progress
    // (the panel reads these on the GUI thread while its worker takes readings).
    QString measure_function() const;   // a key of FUNCTION_MAP, "DC_VOLTAGE" at first
    QString measure_range() const;      // "AUTO", or the number text of the last explicit range
    ConfigValue nplc() const;           // 1.0 at first
    bool is_measuring() const;          // a triggered measurement is pending

private:
    bool _keithley() const;
    QString _function_text() const;
    static QString _number_text(const ConfigValue& v);
    std::optional<double> _read_reply(const QString& command, const QString& failure_prefix, bool clears_measuring);
    // Throws the first entry of the error queue, if the meter refused the command just written.
    void _throw_refusal(Session& inst);
    ScpiErrorQueue _error_queue;

    void _set_measuring(bool on);

    mutable std::mutex _fields_mutex;   // guards the four fields below; written under operation_lock() too
    QString _measure_function = QStringLiteral("DC_VOLTAGE");
    QString _measure_range = QStringLiteral("AUTO");
    ConfigValue _nplc = ConfigValue(1.0);
    bool _is_measuring = false;
};
