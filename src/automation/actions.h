#pragma once
// The automation step kinds: the action model (ActionType, ActionResult, BaseAction), the 21 step
// classes, their registry and create_action.
//
// Threads: construction, set_config, get_config and get_display_config run on the GUI thread,
// execute on the flow worker's thread. Each action guards its settings with a small mutex and
// execute works on a copy taken at its start, so the page stays editable during a run.

#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "automation/flow_context.h"
#include "common/config_value.h"
#include "common/enum_table.h"

class BaseDevice;
class DeviceManager;

// 动作类型. The texts are what preset files store as a step's kind.
enum class ActionType {
    DELAY,
    POWER_ON,
    POWER_OFF,
    SET_POWER,
    SET_MAGNETIC_FIELD,
    MAGNETIC_FIELD_ON,
    MAGNETIC_FIELD_OFF,
    MEASURE,
    WAIT_CONDITION,
    LOG_DATA,
    SCOPE_SCREENSHOT,
    SCOPE_WAVEFORM,
    THERMAL_SET_TEMPERATURE,
    THERMAL_SET_POWER,
    THERMAL_OUTPUT_ON,
    THERMAL_OUTPUT_OFF,
    THERMAL_START_MEASURE,
    THERMAL_STOP_MEASURE,
    CURRENT_SOURCE_SET_CURRENT,
    CURRENT_SOURCE_OUTPUT_ON,
    CURRENT_SOURCE_OUTPUT_OFF,
};
TORVANE_ENUM_TABLE(ActionType,
    {ActionType::DELAY, "DELAY", "延时等待"},
    {ActionType::POWER_ON, "POWER_ON", "开启电源"},
    {ActionType::POWER_OFF, "POWER_OFF", "关闭电源"},
    {ActionType::SET_POWER, "SET_POWER", "设置电源"},
    {ActionType::SET_MAGNETIC_FIELD, "SET_MAGNETIC_FIELD", "设置磁场"},
    {ActionType::MAGNETIC_FIELD_ON, "MAGNETIC_FIELD_ON", "开启磁场"},
    {ActionType::MAGNETIC_FIELD_OFF, "MAGNETIC_FIELD_OFF", "关闭磁场"},
    {ActionType::MEASURE, "MEASURE", "执行测量"},
    {ActionType::WAIT_CONDITION, "WAIT_CONDITION", "等待条件"},
    {ActionType::LOG_DATA, "LOG_DATA", "记录数据"},
    {ActionType::SCOPE_SCREENSHOT, "SCOPE_SCREENSHOT", "示波器截图"},
    {ActionType::SCOPE_WAVEFORM, "SCOPE_WAVEFORM", "记录波形数据"},
    {ActionType::THERMAL_SET_TEMPERATURE, "THERMAL_SET_TEMPERATURE", "热流仪设置温度"},
    {ActionType::THERMAL_SET_POWER, "THERMAL_SET_POWER", "热流仪设置功率"},
    {ActionType::THERMAL_OUTPUT_ON, "THERMAL_OUTPUT_ON", "热流仪开输出"},
    {ActionType::THERMAL_OUTPUT_OFF, "THERMAL_OUTPUT_OFF", "热流仪关输出"},
    {ActionType::THERMAL_START_MEASURE, "THERMAL_START_MEASURE", "热流仪开始测量"},
    {ActionType::THERMAL_STOP_MEASURE, "THERMAL_STOP_MEASURE", "热流仪停止测量"},
    {ActionType::CURRENT_SOURCE_SET_CURRENT, "CURRENT_SOURCE_SET_CURRENT", "电流源设置电流"},
    {ActionType::CURRENT_SOURCE_OUTPUT_ON, "CURRENT_SOURCE_OUTPUT_ON", "电流源开输出"},
    {ActionType::CURRENT_SOURCE_OUTPUT_OFF, "CURRENT_SOURCE_OUTPUT_OFF", "电流源关输出"})

// The member whose value text is `text`; throws std::invalid_argument for any other text.
ActionType action_type_from_value(const QString& text);

// The flat settings record of one step.
using StepConfig = ConfigRecord;

// 动作执行结果. A plain value; timestamp is the moment it was made (seconds since the epoch).
struct ActionResult {
    explicit ActionResult(bool success, QString message = QString(),
                          nlohmann::ordered_json data = nullptr);
    // A failure without message (queued signals need a default value).
    ActionResult() : ActionResult(false) {}

    bool success;
    QString message;
    nlohmann::ordered_json data;  // null: none
    double timestamp;
};

// Time as the waiting steps see it: a monotonic clock and a sleep. The system clock sleeps through
// abortable_sleep(); tests hand in a clock of their own.
class StepClock {
public:
    virtual ~StepClock();
    virtual double now() = 0;                  // monotonic seconds
    virtual void sleep(double seconds) = 0;
};
std::shared_ptr<StepClock> system_step_clock();

// 动作基类.
class BaseAction {
public:
    explicit BaseAction(DeviceManager* device_manager = nullptr);
    virtual ~BaseAction();
    BaseAction(const BaseAction&) = delete;
    BaseAction& operator=(const BaseAction&) = delete;

    virtual ActionResult execute(const FlowContext& context = FlowContext()) = 0;
    // A new record with the current settings, in the kind's key order.
    virtual StepConfig get_config() const;
    // Every setting of the kind from the record, the default where a key is missing; values are
    // kept as given (kinds are checked when the step runs); foreign keys are ignored.
    virtual void set_config(const StepConfig& config);
    // 获取用于显示的配置字符串. The base form is Python's dict repr of get_config(). Never throws.
    virtual QString get_display_config() const;

    virtual ActionType action_type() const = 0;
    QString display_name() const;

    // The kind's keys with their defaults, in record order.
    virtual const StepConfig& default_config() const = 0;

    void set_clock(std::shared_ptr<StepClock> clock);

    DeviceManager* const device_manager;  // not owned
    bool enabled = true;

    // The common instrument look-up on a settings copy: null with *failure set to "未指定设备" /
    // "设备未连接" (or the texts given) when there is no usable driver.
    std::shared_ptr<BaseDevice> _look_up(const StepConfig& settings, std::optional<ActionResult>* failure,
                                         const QString& unspecified = QStringLiteral("未指定设备"),
                                         const QString& not_connected = QStringLiteral("设备未连接")) const;

protected:
    std::shared_ptr<StepClock> _clock() const;

private:
    mutable std::mutex _mutex;  // guards _settings and _clock_
    StepConfig _settings;
    std::shared_ptr<StepClock> _clock_;
    bool _settings_ready = false;
};

// Kind-checked reads of a settings copy; a value of the wrong kind throws
// std::invalid_argument("参数类型错误: <key> = <value>").
double real_setting(const StepConfig& settings, const QString& key);    // int or real
qint64 int_setting(const StepConfig& settings, const QString& key);     // int only
bool bool_setting(const StepConfig& settings, const QString& key);      // bool only
QString text_setting(const StepConfig& settings, const QString& key);   // text; null is empty

// Python's dict repr of a record: {'device': '', 'channel': 1}, True/False/None.
QString config_repr(const StepConfig& config);

// The step's operation on a driver that lacks it: "该设备不支持此操作: <op> (<class name>)".
[[noreturn]] void throw_missing_operation(const QString& operation, const QString& class_name);

// The driver as the class that offers `operation`, or the missing-operation error.
template <typename Driver, typename Device>
std::shared_ptr<Driver> driver_with(const std::shared_ptr<Device>& device, const QString& operation)
{
    auto d = std::dynamic_pointer_cast<Driver>(device);
    if (!d)
        throw_missing_operation(operation, device->class_name());
    return d;
}

// Declares a step class's kind and its default settings.
#define TORVANE_ACTION_KIND(Type)                                           \
public:                                                                    \
    static constexpr ActionType TYPE = Type;                               \
    ActionType action_type() const override { return TYPE; }              \
    const StepConfig& default_config() const override;                     \
    using BaseAction::BaseAction;

// ---- delay, magnetic field, data log ----

// 延时动作
class DelayAction : public BaseAction {
    TORVANE_ACTION_KIND(ActionType::DELAY)
    DelayAction(DeviceManager* device_manager, double delay_seconds);
    ActionResult execute(const FlowContext& context = FlowContext()) override;
    QString get_display_config() const override;
};

// 设置磁场动作 - 磁场线圈控制
class SetMagneticFieldAction : public BaseAction {
    TORVANE_ACTION_KIND(ActionType::SET_MAGNETIC_FIELD)
    ActionResult execute(const FlowContext& context = FlowContext()) override;
    QString get_display_config() const override;
};

// 开启磁场输出动作
class MagneticFieldOnAction : public BaseAction {
    TORVANE_ACTION_KIND(ActionType::MAGNETIC_FIELD_ON)
    ActionResult execute(const FlowContext& context = FlowContext()) override;
    QString get_display_config() const override;
};

// 关闭磁场输出动作
class MagneticFieldOffAction : public BaseAction {
    TORVANE_ACTION_KIND(ActionType::MAGNETIC_FIELD_OFF)
    ActionResult execute(const FlowContext& context = FlowContext()) override;
    QString get_display_config() const override;
};

// One entry of a data-log step's result: the configured resource and the driver's reading.
struct LogDataRecord {
    QString device;
    nlohmann::ordered_json data;
    nlohmann::ordered_json to_json() const;
};

// 记录数据动作
class LogDataAction : public BaseAction {
    TORVANE_ACTION_KIND(ActionType::LOG_DATA)
    ActionResult execute(const FlowContext& context = FlowContext()) override;
    QString get_display_config() const override;
};

// ---- power supply and multimeter ----

// 开启电源动作
class PowerOnAction : public BaseAction {
    TORVANE_ACTION_KIND(ActionType::POWER_ON)
    ActionResult execute(const FlowContext& context = FlowContext()) override;
    QString get_display_config() const override;
};

// 关闭电源动作
class PowerOffAction : public BaseAction {
    TORVANE_ACTION_KIND(ActionType::POWER_OFF)
    ActionResult execute(const FlowContext& context = FlowContext()) override;
    QString get_display_config() const override;
};

// 设置电源动作 - 合并电压和电流设置
class SetPowerAction : public BaseAction {
    TORVANE_ACTION_KIND(ActionType::SET_POWER)
    ActionResult execute(const FlowContext& context = FlowContext()) override;
    QString get_display_config() const override;
};

// 测量动作
class MeasureAction : public BaseAction {
    TORVANE_ACTION_KIND(ActionType::MEASURE)
    ActionResult execute(const FlowContext& context = FlowContext()) override;
    QString get_display_config() const override;
};

// 等待条件动作
class WaitConditionAction : public BaseAction {
    TORVANE_ACTION_KIND(ActionType::WAIT_CONDITION)
    ActionResult execute(const FlowContext& context = FlowContext()) override;
    QString get_display_config() const override;
};

// ---- oscilloscope ----

// 示波器截图动作
class ScopeScreenshotAction : public BaseAction {
    TORVANE_ACTION_KIND(ActionType::SCOPE_SCREENSHOT)
    ActionResult execute(const FlowContext& context = FlowContext()) override;
    QString get_display_config() const override;
};

// 记录示波器波形数据动作
class ScopeWaveformAction : public BaseAction {
    TORVANE_ACTION_KIND(ActionType::SCOPE_WAVEFORM)
    ActionResult execute(const FlowContext& context = FlowContext()) override;
    QString get_display_config() const override;
};

// ---- thermal flow meter ----

// 热流仪设置温度动作
class ThermalSetTemperatureAction : public BaseAction {
    TORVANE_ACTION_KIND(ActionType::THERMAL_SET_TEMPERATURE)
    ActionResult execute(const FlowContext& context = FlowContext()) override;
    QString get_display_config() const override;
};

// 热流仪设置功率动作
class ThermalSetPowerAction : public BaseAction {
    TORVANE_ACTION_KIND(ActionType::THERMAL_SET_POWER)
    ActionResult execute(const FlowContext& context = FlowContext()) override;
    QString get_display_config() const override;
};

// 热流仪开启输出动作
class ThermalOutputOnAction : public BaseAction {
    TORVANE_ACTION_KIND(ActionType::THERMAL_OUTPUT_ON)
    ActionResult execute(const FlowContext& context = FlowContext()) override;
    QString get_display_config() const override;
};

// 热流仪关闭输出动作
class ThermalOutputOffAction : public BaseAction {
    TORVANE_ACTION_KIND(ActionType::THERMAL_OUTPUT_OFF)
    ActionResult execute(const FlowContext& context = FlowContext()) override;
    QString get_display_config() const override;
};

// 热流仪开始测量动作
class ThermalStartMeasureAction : public BaseAction {
    TORVANE_ACTION_KIND(ActionType::THERMAL_START_MEASURE)
    ActionResult execute(const FlowContext& context = FlowContext()) override;
    QString get_display_config() const override;
};

// 热流仪停止测量动作
class ThermalStopMeasureAction : public BaseAction {
    TORVANE_ACTION_KIND(ActionType::THERMAL_STOP_MEASURE)
    ActionResult execute(const FlowContext& context = FlowContext()) override;
    QString get_display_config() const override;
};

// ---- high-power current source ----

// 电流源设置电流动作
class CurrentSourceSetCurrentAction : public BaseAction {
    TORVANE_ACTION_KIND(ActionType::CURRENT_SOURCE_SET_CURRENT)
    ActionResult execute(const FlowContext& context = FlowContext()) override;
    QString get_display_config() const override;
};

// 电流源开启输出动作
class CurrentSourceOutputOnAction : public BaseAction {
    TORVANE_ACTION_KIND(ActionType::CURRENT_SOURCE_OUTPUT_ON)
    ActionResult execute(const FlowContext& context = FlowContext()) override;
    QString get_display_config() const override;
};

// 电流源关闭输出动作
class CurrentSourceOutputOffAction : public BaseAction {
    TORVANE_ACTION_KIND(ActionType::CURRENT_SOURCE_OUTPUT_OFF)
    ActionResult execute(const FlowContext& context = FlowContext()) override;
    QString get_display_config() const override;
};

// ---- registry ----

using ActionFactory = std::function<std::shared_ptr<BaseAction>(DeviceManager*)>;

// One entry per ActionType member, in declaration order.
const std::vector<std::pair<ActionType, ActionFactory>>& action_registry();

// 工厂方法：创建动作实例. A new action of the registered class with its defaults, then
// set_config(extra) when extra holds anything. A type without a class throws
// std::invalid_argument("未知的动作类型: ...").
std::shared_ptr<BaseAction> create_action(ActionType action_type, DeviceManager* device_manager = nullptr,
                                          const StepConfig& extra = StepConfig());
