// High-power current-source steps: one driver operation each.
#include "automation/action_support.h"
#include "devices/high_power_current_source.h"

using namespace action_support;

const StepConfig& CurrentSourceSetCurrentAction::default_config() const
{
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const StepConfig c = make_config({{"device", ""}, {"current", 1.0}});
    return c;
}

ActionResult CurrentSourceSetCurrentAction::execute(const FlowContext&)
{
    return with_device(*this, [](const StepConfig& s, const std::shared_ptr<BaseDevice>& device) {
        // The number is read from the settings before the driver is looked up; the instrument gets
        // its one command last.
        const double current = real_setting(s, QStringLiteral("current"));
        auto source = driver_with<HighPowerCurrentSource>(device, QStringLiteral("set_current"));
        // The success text repeats the configured value; nothing is read back from the source, so
        // it confirms the accepted command and not a measured current.
        return outcome(source->set_current(current), "电流源电流已设置: " + text_of(s, "current") + "A",
                       QStringLiteral("设置失败"));
    });
}

QString CurrentSourceSetCurrentAction::get_display_config() const
{
    return text_of(get_config(), "current") + "A";
}

namespace {

// The direction is a template argument, so each instantiation is a plain function of settings and
// device that with_device can take directly.
template <bool On>
ActionResult switch_output(const StepConfig&, const std::shared_ptr<BaseDevice>& device)
{
    auto source = driver_with<HighPowerCurrentSource>(device, On ? QStringLiteral("output_on")
                                                                 : QStringLiteral("output_off"));
    // The conditional evaluates one branch, so exactly one of output_on and output_off reaches the
    // source.
    return On ? outcome(source->output_on(), QStringLiteral("电流源输出已开启"), QStringLiteral("开启失败"))
              : outcome(source->output_off(), QStringLiteral("电流源输出已关闭"), QStringLiteral("关闭失败"));
}

}  // namespace

const StepConfig& CurrentSourceOutputOnAction::default_config() const
{
    return device_only_config();
}

ActionResult CurrentSourceOutputOnAction::execute(const FlowContext&)
{
    return with_device(*this, switch_output<true>);
}

QString CurrentSourceOutputOnAction::get_display_config() const
{
    return QStringLiteral("开启输出");
}

const StepConfig& CurrentSourceOutputOffAction::default_config() const
{
    return device_only_config();
}

ActionResult CurrentSourceOutputOffAction::execute(const FlowContext&)
{
    return with_device(*this, switch_output<false>);
}

QString CurrentSourceOutputOffAction::get_display_config() const
{
    return QStringLiteral("关闭输出");
}
