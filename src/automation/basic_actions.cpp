// Delay, magnetic-field and data-log steps.
#include <stdexcept>

#include "automation/action_support.h"
#include "common/failure_reason.h"
#include "devices/base.h"
#include "devices/multimeter.h"
#include "devices/magnetic_field_supply.h"
#include "device_manager.h"

using namespace action_support;

// ---- DelayAction ----

DelayAction::DelayAction(DeviceManager* device_manager_, double delay_seconds) : BaseAction(device_manager_)
{
    // BaseAction is complete at this point, so set_config finds this class's defaults. The same
    // call in the base constructor would reach a pure virtual function.
    set_config(make_config({{"delay_seconds", delay_seconds}}));
}

const StepConfig& DelayAction::default_config() const
{
    static const StepConfig c = make_config({{"delay_seconds", 1.0}});
    return c;
}

ActionResult DelayAction::execute(const FlowContext&)
{
    // One copy serves both the wait and the message, so the text names the delay that was waited
    // even if the setting is edited during the sleep.
    const StepConfig s = get_config();
    // The setting is read before sleep() is entered, so a delay of the wrong kind throws at once,
    // without waiting.
    _clock()->sleep(real_setting(s, QStringLiteral("delay_seconds")));
    return ActionResult(true, "延时 " + text_of(s, "delay_seconds") + " 秒完成");
}

QString DelayAction::get_display_config() const
{
    return text_of(get_config(), "delay_seconds") + "秒";
}

// ---- magnetic field ----

namespace {

// The supply of the panel the context carries; null with *failure set when there is none.
std::shared_ptr<MagneticFieldSupply> field_supply(const FlowContext& context, std::optional<ActionResult>* failure)
{
    // A missing key means there is no panel. A key with a null panel, or a panel without a device,
    // is reported below as a supply that is not connected.
    const auto it = context.find(FLOW_CONTEXT_MAGNETIC_FIELD_PANEL);
    if (it == context.end()) {
        failure->emplace(false, QStringLiteral("未找到磁场控制面板"));
        return nullptr;
    }
    auto supply = it->second ? it->second->get_device() : nullptr;
    if (!supply)
        failure->emplace(false, QStringLiteral("磁场电源未连接"));
    return supply;
}

}  // namespace

const StepConfig& SetMagneticFieldAction::default_config() const
{
    // There is no device key, because the supply comes from the panel in the flow context.
    static const StepConfig c = make_config({{"field_gauss", 0.0}, {"voltage", 5.0}, {"auto_output_on", true}});
    return c;
}

ActionResult SetMagneticFieldAction::execute(const FlowContext& context)
{
    const StepConfig s = get_config();
    std::optional<ActionResult> failure;
    const auto supply = field_supply(context, &failure);
    if (!supply)
        return *failure;
    // All three settings are read before the supply is touched, so a wrong kind throws with
    // nothing sent. The look-up comes earlier, so a missing panel is reported ahead of a bad
    // setting.
    const double field = real_setting(s, QStringLiteral("field_gauss"));
    const double voltage = real_setting(s, QStringLiteral("voltage"));
    const bool auto_output_on = bool_setting(s, QStringLiteral("auto_output_on"));
    // If this fails, the short-circuit below skips output_on() and the last return reports the
    // failed setting. With auto_output_on false, success rests on this call alone and the output
    // is not switched.
    const bool ok = supply->set_voltage_and_field(voltage, field);
    // A field set with the output left off is not what the step promised; the set point stays.
    if (ok && auto_output_on && !supply->output_on())
        return outcome(false, QString(), QStringLiteral("开启失败"));
    return outcome(ok, "磁场设置: " + text_of(s, "field_gauss") + "Gs @ " + text_of(s, "voltage") + "V",
                   QStringLiteral("设置失败"));
}

QString SetMagneticFieldAction::get_display_config() const
{
    const StepConfig s = get_config();
    return text_of(s, "field_gauss") + "Gs @ " + text_of(s, "voltage") + "V";
}

const StepConfig& MagneticFieldOnAction::default_config() const
{
    // An empty record means the kind has no settings, so set_config drops whatever keys it is
    // given.
    static const StepConfig c;
    return c;
}

ActionResult MagneticFieldOnAction::execute(const FlowContext& context)
{
    std::optional<ActionResult> failure;
    const auto supply = field_supply(context, &failure);
    if (!supply)
        return *failure;
    // The argument is evaluated first, so output_on() has finished by the time outcome() collects
    // the failure reason.
    return outcome(supply->output_on(), QStringLiteral("磁场输出已开启"), QStringLiteral("开启失败"));
}

QString MagneticFieldOnAction::get_display_config() const
{
    return QStringLiteral("开启输出");
}

const StepConfig& MagneticFieldOffAction::default_config() const
{
    static const StepConfig c;
    return c;
}

ActionResult MagneticFieldOffAction::execute(const FlowContext& context)
{
    std::optional<ActionResult> failure;
    // Without a connected supply the step fails; it does not count the output as already off.
    const auto supply = field_supply(context, &failure);
    if (!supply)
        return *failure;
    return outcome(supply->output_off(), QStringLiteral("磁场输出已关闭"), QStringLiteral("关闭失败"));
}

QString MagneticFieldOffAction::get_display_config() const
{
    return QStringLiteral("关闭输出");
}

// ---- LogDataAction ----

nlohmann::ordered_json LogDataRecord::to_json() const
{
    nlohmann::ordered_json j;
    j["device"] = device.toStdString();
    j["data"] = data;
    return j;
}

const StepConfig& LogDataAction::default_config() const
{
    static const StepConfig c = make_config({{"device", ""}, {"log_message", ""}});
    return c;
}

ActionResult LogDataAction::execute(const FlowContext&)
{
    const StepConfig s = get_config();
    const QString resource = text_setting(s, QStringLiteral("device"));
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    // With no resource, no manager or no driver found, the step still succeeds, with an empty
    // array and a count of 0.
    if (!resource.isEmpty() && device_manager) {
        if (const auto device = device_manager->get_device(resource)) {
            // Opened before the reading, so that the reason used below belongs to this
            // get_measurement() call.
            FailureReasonScope reason;
            const ConfigRecord reading = device->get_measurement();
            // A meter answers a reading it could not take with an empty record: that is a failure with
            // its reason, as the supply's and the current source's reading throws one.
            if (reading.empty() && std::dynamic_pointer_cast<Multimeter>(device))
                throw std::runtime_error(with_reason_text(QStringLiteral("测量失败"), reason.reason()).toStdString());
            // An empty reading from a device that is not a Multimeter is still stored, as a record
            // with empty data.
            records.push_back(LogDataRecord{resource, reading.to_json()}.to_json());
        }
    }
    // The count is 0 or 1, since one step reads at most one device.
    const QString n = QString::number(static_cast<qulonglong>(records.size()));
    return ActionResult(true, "已记录 " + n + " 条数据", records);
}

QString LogDataAction::get_display_config() const
{
    // The remark is used only for this display text; execute() does not put it in the result.
    const ConfigValue remark = get_config().get(QStringLiteral("log_message"));
    // Python's `remark or default`: empty, None, False and 0 fall back to the default text.
    const bool falsy = remark.is_null() || (remark.is_text() && remark.as_text().isEmpty()) ||
                       (remark.is_bool() && !remark.as_bool()) || (remark.is_number() && remark.as_double() == 0);
    // The number 0 or false gives the default text, while the text "0" is not empty and is shown
    // as it stands.
    return falsy ? QStringLiteral("记录当前数据") : remark.to_display_text();
}
