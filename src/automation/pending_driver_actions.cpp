// Steps whose driver operations the drivers do not offer yet: each finds its instrument, then
// reports the missing operation as every step does for a driver without it.
#include "automation/action_support.h"
#include "common/windows_path.h"
#include "devices/base.h"

using namespace action_support;

namespace {

QString save_path_text(const ConfigValue& path)
{
    if (path.is_null() || (path.is_text() && path.as_text().isEmpty()))
        return QStringLiteral("自动保存");
    return path.is_text() ? windows_basename(path.as_text()) : path.to_display_text();
}

}  // namespace

#define PENDING_EXECUTE(Class, op)                                                                   \
    ActionResult Class::execute(const FlowContext&)                                                  \
    {                                                                                                \
        return with_device(*this, [](const StepConfig&, const std::shared_ptr<BaseDevice>& device) -> ActionResult { \
            throw_missing_operation(QStringLiteral(#op), device->class_name());                      \
        });                                                                                          \
    }

#define PENDING_SWITCH(Class, op, display)                                     \
    const StepConfig& Class::default_config() const { return device_only_config(); }  \
    QString Class::get_display_config() const { return QStringLiteral(display); } \
    PENDING_EXECUTE(Class, op)

const StepConfig& ThermalSetTemperatureAction::default_config() const
{
    static const StepConfig c = make_config({{"device", ""}, {"temperature", 25.0}});
    return c;
}
QString ThermalSetTemperatureAction::get_display_config() const { return text_of(get_config(), "temperature") + "°C"; }
PENDING_EXECUTE(ThermalSetTemperatureAction, set_temperature)

const StepConfig& ThermalSetPowerAction::default_config() const
{
    static const StepConfig c = make_config({{"device", ""}, {"power", 0.0}});
    return c;
}
QString ThermalSetPowerAction::get_display_config() const { return text_of(get_config(), "power") + "W"; }
PENDING_EXECUTE(ThermalSetPowerAction, set_heating_power)

PENDING_SWITCH(ThermalOutputOnAction, output_on, "开启输出")
PENDING_SWITCH(ThermalOutputOffAction, output_off, "关闭输出")
PENDING_SWITCH(ThermalStartMeasureAction, start_measurement, "开始测量")
PENDING_SWITCH(ThermalStopMeasureAction, stop_measurement, "停止测量")

const StepConfig& CurrentSourceSetCurrentAction::default_config() const
{
    static const StepConfig c = make_config({{"device", ""}, {"current", 1.0}});
    return c;
}
QString CurrentSourceSetCurrentAction::get_display_config() const { return text_of(get_config(), "current") + "A"; }
PENDING_EXECUTE(CurrentSourceSetCurrentAction, set_current)
PENDING_SWITCH(CurrentSourceOutputOnAction, output_on, "开启输出")
PENDING_SWITCH(CurrentSourceOutputOffAction, output_off, "关闭输出")

const StepConfig& ScopeScreenshotAction::default_config() const
{
    static const StepConfig c = make_config({{"device", ""}, {"save_path", ""}});
    return c;
}
QString ScopeScreenshotAction::get_display_config() const
{
    return save_path_text(get_config().get(QStringLiteral("save_path")));
}
ActionResult ScopeScreenshotAction::execute(const FlowContext&)
{
    std::optional<ActionResult> failure;
    if (!_look_up(get_config(), &failure, QStringLiteral("未指定示波器设备"), QStringLiteral("示波器未连接")))
        return *failure;
    return ActionResult(false, QStringLiteral("该设备不支持截图"));
}

const StepConfig& ScopeWaveformAction::default_config() const
{
    static const StepConfig c = make_config({{"device", ""}, {"channel", 1}, {"save_path", ""}});
    return c;
}
QString ScopeWaveformAction::get_display_config() const
{
    const StepConfig s = get_config();
    return "CH" + text_of(s, "channel") + " → " + save_path_text(s.get(QStringLiteral("save_path")));
}
ActionResult ScopeWaveformAction::execute(const FlowContext&)
{
    std::optional<ActionResult> failure;
    if (!_look_up(get_config(), &failure, QStringLiteral("未指定示波器设备"), QStringLiteral("示波器未连接")))
        return *failure;
    return ActionResult(false, QStringLiteral("该设备不支持波形数据获取"));
}
