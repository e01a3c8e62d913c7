#pragma once
// Thermal flow meter: thermal-analysis instruments of twelve makers over VISA. The maker is read
// from the model text after connecting and picks one of the command dialects below; the model
// text also gives the temperature and heating-rate limits.
//
// Every command and query goes through the locked BaseDevice::write/query, so a lost link marks it
// ERROR and the next health check drops it. Every public operation holds operation_lock() for its
// whole dialogue (a readings record included), so a panel poll and a flow step never interleave.
// The state the panel reads from the GUI thread is lock-free. A switch or set point whose write
// times out has an unknown outcome: the output and measuring state are read back once with the
// dialect's query; no dialect can read back a set point (its queries are measured values), so a
// set point then becomes unknown.

#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/config_value.h"
#include "devices/base.h"
#include "devices/known_number.h"
#include "devices/known_switch.h"

class ResourceManager;

// Command key -> template ("SOUR:TEMP {value:.2f}"); every dialect holds all fourteen keys.
using ThermalCommandMap = QMap<QString, QString>;

// What get_measurement() answers; keys of to_record() in this order. What is not known is null.
struct ThermalReading {
    std::optional<double> temperature;
    std::optional<double> heat_flow;
    std::optional<double> heating_power;
    std::optional<double> target_temperature;
    std::optional<double> target_power;
    std::optional<double> heating_rate;
    std::optional<bool> output_enabled;
    QString mode;
    std::optional<bool> is_measuring;
    QString brand;
    QString model;
    QString timestamp;   // "HH:mm:ss"

    ConfigRecord to_record() const;
};

class ThermalFlowMeter : public BaseDevice {
public:
    // The fourteen command keys, in table order.
    static const QStringList& command_keys();
    // Model substring -> brand, walked in order (keys compared upper-cased).
    static const std::vector<std::pair<QString, DeviceBrand>>& _model_brand_map();
    // Brand -> its dialect, twelve entries; UNKNOWN has none.
    static const std::vector<std::pair<DeviceBrand, ThermalCommandMap>>& _brand_commands();
    static const ThermalCommandMap& _generic_commands();
    // The dialect of a brand, or nullptr when it has none.
    static const ThermalCommandMap* brand_dialect(DeviceBrand brand);

    ThermalFlowMeter(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string);
    ~ThermalFlowMeter() override;

    // Base connection, then the dialect and the limits from the model; the base's result.
    bool connect() override;
    void _init_brand_and_commands();
    DeviceBrand _identify_brand_from_model(const QString& model) const;
    void _init_specifications();

    // Transport: one exchange by command key.
    bool _send(const QString& key, std::optional<double> value = std::nullopt);
    QString _ask(const QString& key);
    // The strict reply number of the first comma-separated field, or none.
    std::optional<double> _parse_float(const QString& response) const;

    virtual bool set_output(bool enabled);
    bool output_on();
    bool output_off();
    // Read the output / measuring state; a read that failed leaves the flag as it was (none: unknown).
    std::optional<bool> is_output_on();
    virtual bool set_temperature(double temperature);
    bool set_heating_rate(double rate);
    virtual std::optional<double> query_temperature();
    virtual bool set_heating_power(double power);
    virtual std::optional<double> query_heating_power();
    virtual std::optional<double> query_heat_flow();
    virtual bool start_measurement();
    virtual bool stop_measurement();
    std::optional<bool> is_measuring_running();

    ConfigRecord get_measurement() override;
    ThermalReading read_measurement();
    QStringList get_supported_functions() override;
    bool reset() override;
    bool self_test() override;
    QString to_string() const override;
    QString class_name() const override;

    DeviceType _identify_device_type(const QString& model_str) override;

    // The active dialect (a copy of one whole table).
    ThermalCommandMap _cmd;
    // Limits keep whole versus decimal numbers as the model table gives them: "-200.0~1650".
    ConfigValue max_temperature{1000.0};
    ConfigValue min_temperature{-200.0};
    ConfigValue max_heating_rate{100.0};
    double max_power = 5000.0;
    std::atomic<double> heating_power{0.0};
    KnownNumber target_temperature{25.0};
    KnownNumber target_power{0.0};
    KnownNumber heating_rate{10.0};
    KnownSwitch output_enabled{false};
    KnownSwitch is_measuring{false};
    QString mode = QStringLiteral("CONSTANT_TEMP");
    std::optional<double> _last_temperature;
    std::optional<double> _last_heat_flow;
    std::optional<double> _last_heating_power;

private:
    // The reply to the query of `key`, none when the exchange failed.
    std::optional<QString> _ask_reply(const QString& key);
    // The state the query of `key` reports ("1", "ON", ... of `on_set`), none when it failed.
    std::optional<bool> _read_state(const QString& key, const QStringList& on_set);
    // _send of a switch or set point. True: sent. False with `timeout` empty: failed, its reason left.
    // False with `timeout` set: a time-out hid the outcome (its text), nothing reported yet.
    bool _send_unsettled(const QString& key, std::optional<double> value, QString& timeout);
    // A switch by `key` to `on`, the state read back with `status_key` after a time-out; `operation`
    // names it in failure lines.
    bool _switch(const QString& key, bool on, const QString& status_key, const QStringList& on_set,
                 KnownSwitch& state, const QString& operation);
    // A set point by `key`; after a time-out it is unknown (no dialect can read it back).
    bool _set_point(const QString& key, double value, KnownNumber& cache, const QString& operation);
    std::optional<double> _query_reading(const QString& key, std::optional<double>& cache);
};
