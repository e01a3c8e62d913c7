// Thermal-flow-meter steps: one driver operation each.
#include "automation/action_support.h"
#include "devices/thermal_flow_meter.h"

using namespace action_support;

namespace {

// The look-up, the operation `op` without arguments, and its two texts.
ActionResult run_switch(const BaseAction& action, const QString& op, bool (ThermalFlowMeter::*operation)(),
                        const QString& success_text, const QString& failure_text)
{
    // The lambda borrows op and both texts by reference, so it has to run before run_switch
    // returns. The step's configuration is left unnamed because these operations take no argument.
    return with_device(action, [&](const StepConfig&, const std::shared_ptr<BaseDevice>& device) {
        auto meter = driver_with<ThermalFlowMeter>(device, op);
        // Dereferencing first lets .* work for raw and smart pointers alike, as the standard smart
        // pointers have no ->* operator.
        return outcome(((*meter).*operation)(), success_text, failure_text);
    });
}

}  // namespace

const StepConfig& ThermalSetTemperatureAction::default_config() const
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The key "temperature" is spelled again in execute and get_display_config; rename it
    // in all three together.
    static const StepConfig c = make_config({{"device", ""}, {"temperature", 25.0}});
    return c;
}

ActionResult ThermalSetTemperatureAction::execute(const FlowContext&)
{
    return with_device(*this, [](const StepConfig& s, const std::shared_ptr<BaseDevice>& device) {
        const double temperature = real_setting(s, QStringLiteral("temperature"));
        auto meter = driver_with<ThermalFlowMeter>(device, QStringLiteral("set_temperature"));
        // The driver gets the converted double, while the message takes its value from the
        // configuration through text_of. It reports the requested set point, not one read back
        // from the meter.
        return outcome(meter->set_temperature(temperature), "热流仪温度已设置: " + text_of(s, "temperature") + "°C",
                       QStringLiteral("设置失败"));
    });
}

QString ThermalSetTemperatureAction::get_display_config() const
{
    return text_of(get_config(), "temperature") + "°C";
}

const StepConfig& ThermalSetPowerAction::default_config() const
{
    // The key "power" has to match the one that execute and get_display_config read.
    static const StepConfig c = make_config({{"device", ""}, {"power", 0.0}});
    return c;
}

ActionResult ThermalSetPowerAction::execute(const FlowContext&)
{
    return with_device(*this, [](const StepConfig& s, const std::shared_ptr<BaseDevice>& device) {
        const double power = real_setting(s, QStringLiteral("power"));
        auto meter = driver_with<ThermalFlowMeter>(device, QStringLiteral("set_heating_power"));
        return outcome(meter->set_heating_power(power), "热流仪功率已设置: " + text_of(s, "power") + "W",
                       QStringLiteral("设置失败"));
    });
}

QString ThermalSetPowerAction::get_display_config() const
{
    return text_of(get_config(), "power") + "W";
}

// Defines the three members of one argument-free step. op serves both as the operation's name and
// as the member pointer, so the two cannot drift apart. It must name a bool method without
// parameters, and the texts must be literals for QStringLiteral.
#define THERMAL_SWITCH(Class, op, success_text, failure_text, display)                                      \
    const StepConfig& Class::default_config() const { return device_only_config(); }                                \
    ActionResult Class::execute(const FlowContext&)                                                          \
    {                                                                                                        \
        return run_switch(*this, QStringLiteral(#op), &ThermalFlowMeter::op, QStringLiteral(success_text),   \
                          QStringLiteral(failure_text));                                                     \
    }                                                                                                        \
    QString Class::get_display_config() const { return QStringLiteral(display); }

// Here op becomes the text "output_on" and the pointer &ThermalFlowMeter::output_on, both handed
// to run_switch.
THERMAL_SWITCH(ThermalOutputOnAction, output_on, "热流仪输出已开启", "开启失败", "开启输出")
THERMAL_SWITCH(ThermalOutputOffAction, output_off, "热流仪输出已关闭", "关闭失败", "关闭输出")
THERMAL_SWITCH(ThermalStartMeasureAction, start_measurement, "热流仪已开始测量", "开始测量失败", "开始测量")
THERMAL_SWITCH(ThermalStopMeasureAction, stop_measurement, "热流仪已停止测量", "停止测量失败", "停止测量")
