// Power-supply and multimeter steps.
#include <cmath>
#include <mutex>

#include "automation/action_support.h"
#include "common/failure_reason.h"
#include "devices/multimeter.h"
#include "devices/power_supply.h"

using namespace action_support;

namespace {

const QString DEVICE = QStringLiteral("device");
const QString CHANNEL = QStringLiteral("channel");

// The switching operation and the two texts of the power on/off steps.
template <bool On>
ActionResult switch_power(const StepConfig& s, const std::shared_ptr<BaseDevice>& device)
{
    const qint64 channel = int_setting(s, CHANNEL);
    auto supply = driver_with<PowerSupply>(device, On ? QStringLiteral("output_on") : QStringLiteral("output_off"));
    // channel_arg turns the setting into the driver's argument, while the message below repeats
    // the channel as configured. The conditional sends one command, on or off.
    const bool ok = On ? supply->output_on(channel_arg(channel)) : supply->output_off(channel_arg(channel));
    const QString ch = text_of(s, CHANNEL);
    return On ? outcome(ok, "电源已开启 (通道" + ch + ")", QStringLiteral("开启失败"))
              : outcome(ok, "电源已关闭 (通道" + ch + ")", QStringLiteral("关闭失败"));
}

}  // namespace

// ---- PowerOnAction / PowerOffAction ----

static const StepConfig& switch_defaults()
{
    static const StepConfig c = make_config({{"device", ""}, {"channel", 1}});
    return c;
}

const StepConfig& PowerOnAction::default_config() const
{
    return switch_defaults();
}

const StepConfig& PowerOffAction::default_config() const
{
    return switch_defaults();
}

ActionResult PowerOnAction::execute(const FlowContext&)
{
    return with_device(*this, switch_power<true>);
}

ActionResult PowerOffAction::execute(const FlowContext&)
{
    return with_device(*this, switch_power<false>);
}

QString PowerOnAction::get_display_config() const
{
    return "通道:" + text_of(get_config(), CHANNEL);
}

QString PowerOffAction::get_display_config() const
{
    return "通道:" + text_of(get_config(), CHANNEL);
}

// ---- SetPowerAction ----

const StepConfig& SetPowerAction::default_config() const
{
    static const StepConfig c = make_config({{"device", ""}, {"channel", 1}, {"voltage", 5.0}, {"current", 1.0}});
    return c;
}

ActionResult SetPowerAction::execute(const FlowContext&)
{
    return with_device(*this, [&](const StepConfig& s, const std::shared_ptr<BaseDevice>& device) {
        const int channel = channel_arg(int_setting(s, CHANNEL));
        const double voltage = real_setting(s, QStringLiteral("voltage"));
        const double current = real_setting(s, QStringLiteral("current"));
        auto supply = driver_with<PowerSupply>(device, QStringLiteral("set_voltage"));
        // The current limit goes out whether or not the voltage was accepted; each refusal is named.
        QStringList refused;
        // The reason is fetched right after the refused call, before the current limit is sent and
        // can fail with a reason of its own. If both are refused, the two entries are joined with
        // a semicolon; if only the current limit is refused, nothing here undoes the accepted
        // voltage.
        if (!supply->set_voltage(voltage, channel))
            refused << with_reason_text(QStringLiteral("电压"), take_failure_reason());
        if (!supply->set_current_limit(current, channel))
            refused << with_reason_text(QStringLiteral("电流"), take_failure_reason());
        if (!refused.isEmpty())
            return ActionResult(false, QStringLiteral("设置失败: ") + refused.join(QStringLiteral("; ")));
        return ActionResult(true, "电压=" + text_of(s, "voltage") + "V 电流=" + text_of(s, "current") + "A (通道" +
                                      text_of(s, CHANNEL) + ")");
    });
}

QString SetPowerAction::get_display_config() const
{
    const StepConfig s = get_config();
    return text_of(s, "voltage") + "V/" + text_of(s, "current") + "A 通道" + text_of(s, CHANNEL);
}

// ---- MeasureAction ----

const StepConfig& MeasureAction::default_config() const
{
    static const StepConfig c = make_config({{"device", ""},
                                             {"measure_function", "DC_VOLTAGE"},
                                             {"nplc", 1.0},
                                             {"measure_count", 1},
                                             {"interval_ms", 100}});
    return c;
}

ActionResult MeasureAction::execute(const FlowContext&)
{
    return with_device(*this, [&](const StepConfig& s, const std::shared_ptr<BaseDevice>& device) {
        const QString function = text_setting(s, QStringLiteral("measure_function"));
        // Kept as the stored value, not converted like its neighbours, and passed to set_nplc in
        // that form.
        const ConfigValue nplc = s.get(QStringLiteral("nplc"));
        const qint64 count = int_setting(s, QStringLiteral("measure_count"));
        const double interval_ms = real_setting(s, QStringLiteral("interval_ms"));

        // Null is no error here: a device that is not a Multimeter skips the set-up and the
        // function check, and its get_measurement is called all the same.
        const auto meter = std::dynamic_pointer_cast<Multimeter>(device);
        // Made an array at once, so that a failure in the set-up carries an empty list as its
        // data, not null.
        nlohmann::ordered_json readings = nlohmann::ordered_json::array();
        // The meter forms its NPLC command for the function selected at that moment: function first.
        // A set-up the meter did not take would leave readings of another kind: the step ends there.
        // A function without an integration time gets no NPLC: a meter refuses one for it.
        if (meter) {
            FailureReasonScope reason;
            if (!meter->set_measure_function(function))
                return ActionResult(false, with_reason_text(QStringLiteral("设置测量功能失败"), reason.reason()), readings);
            // The test on the left decides first, so for a function without an integration time
            // set_nplc is not called and the configured nplc has no effect.
            if (Multimeter::has_integration_time(function) && !meter->set_nplc(nplc))
                return ActionResult(false, with_reason_text(QStringLiteral("设置NPLC失败"), reason.reason()), readings);
        }
        const auto clock = _clock();
        // A count of 0 or less takes no reading and ends in success with 0 measurements.
        for (qint64 i = 0; i < count; ++i) {
            FailureReasonScope reason;
            ConfigRecord reading;
            {
                // A sweep or a panel may drive the same meter: nothing can change its function between
                // this check and the reading it guards.
                std::unique_lock<std::recursive_mutex> lock;
                // Declared outside the if so that it is held through get_measurement, and released
                // at the closing brace, before the sleep, so others can use the meter between
                // readings. The mutex is recursive, so a driver call on this thread may take it
                // again. For other devices the lock stays empty.
                if (meter) {
                    lock = meter->operation_lock();
                    const QString now = meter->measure_function();
                    // The step does not switch the function back: it ends, and returns the
                    // readings taken so far under the configured function.
                    if (now != function)
                        return ActionResult(false, QStringLiteral("万用表测量功能已被更改: ") + now, readings);
                }
                reading = device->get_measurement();
            }
            // A reading the meter could not take fails the step with its reason; those taken are kept.
            if (reading.empty())
                return ActionResult(false, with_reason_text(QStringLiteral("测量失败"), reason.reason()), readings);
            readings.push_back(reading.to_json());
            // Pauses lie between readings, not after the last: a count of 3 with 100 ms gives two
            // sleeps of 0.1 s. The interval starts when a reading is done, so the time a reading
            // takes is added to the period.
            if (i < count - 1)
                clock->sleep(interval_ms / 1000.0);
        }
        const QString n = QString::number(static_cast<qulonglong>(readings.size()));
        return ActionResult(true, "完成 " + n + " 次测量", readings);
    });
}

QString MeasureAction::get_display_config() const
{
    static const std::vector<std::pair<QString, QString>> names{
        {"DC_VOLTAGE", "DC电压"}, {"AC_VOLTAGE", "AC电压"}, {"DC_CURRENT", "DC电流"},
        {"AC_CURRENT", "AC电流"}, {"RESISTANCE", "电阻"},
    };
    const StepConfig s = get_config();
    const ConfigValue function = s.get(QStringLiteral("measure_function"));
    // The stored text is the fallback: a function that is not in the table appears under its own
    // name.
    QString text = function.to_display_text();
    for (const auto& [key, name] : names) {
        if (function.is_text() && function.as_text() == key)
            text = name;
    }
    const ConfigValue count = s.get(QStringLiteral("measure_count"));
    // A single reading is the plain case and gets no suffix; DC_VOLTAGE with a count of 5 shows as
    // DC电压 x5次.
    if (count.is_number() && count.as_double() > 1)
        text += " x" + count.to_display_text() + "次";
    return text;
}

// ---- WaitConditionAction ----

const StepConfig& WaitConditionAction::default_config() const
{
    static const StepConfig c =
        make_config({{"device", ""}, {"threshold", 5.0}, {"compare_op", ">"}, {"timeout", 60.0}});
    return c;
}

namespace {

bool condition_holds(double value, const QString& op, double threshold)
{
    if (op == QLatin1String(">"))
        return value > threshold;
    if (op == QLatin1String("<"))
        return value < threshold;
    if (op == QLatin1String(">="))
        return value >= threshold;
    if (op == QLatin1String("<="))
        return value <= threshold;
    // Measured values seldom match exactly, so equality allows less than 0.0001 either way:
    // 5.00005 equals a threshold of 5, 5.001 does not.
    if (op == QLatin1String("=="))
        return std::fabs(value - threshold) < 0.0001;
    // An unknown operator holds for no value, so the waiting step then polls until its timeout.
    return false;
}

}  // namespace

ActionResult WaitConditionAction::execute(const FlowContext&)
{
    return with_device(*this, [&](const StepConfig& s, const std::shared_ptr<BaseDevice>& device) {
        const double threshold = real_setting(s, QStringLiteral("threshold"));
        const QString op = text_setting(s, QStringLiteral("compare_op"));
        const double timeout = real_setting(s, QStringLiteral("timeout"));

        const auto clock = _clock();
        const double start = clock->now();
        for (;;) {
            // The timeout is tested only here, before a reading, so a reading or pause already
            // begun is finished first. With 60 s, a pause begun at 59.8 s ends at about 60.3 s and
            // the step then reports the timeout.
            if (clock->now() - start > timeout)
                return ActionResult(false, "等待超时 (" + text_of(s, "timeout") + "秒)");
            FailureReasonScope reason;
            const ConfigRecord reading = device->get_measurement();
            // A meter answers a reading it could not take with an empty record: its reason says why.
            if (reading.empty() && std::dynamic_pointer_cast<Multimeter>(device))
                return ActionResult(false, with_reason_text(QStringLiteral("测量失败"), reason.reason()));
            // Reached with an empty record too when the device is no Multimeter; the step then
            // ends below for want of a number instead of polling on.
            const ConfigValue value = reading.get(QStringLiteral("value"));
            // A supply's reading holds no value: judging it as 0 would report a condition on a value
            // never read.
            if (!value.is_number())
                return ActionResult(false, QStringLiteral("读数中没有测量值，无法判断条件"));
            // The message uses the value that was judged, not a fresh reading.
            if (condition_holds(value.as_double(), op, threshold))
                return ActionResult(true, "条件满足: " + value.to_display_text() + " " + op + " " +
                                              text_of(s, "threshold"));
            clock->sleep(0.5);
        }
    });
}

QString WaitConditionAction::get_display_config() const
{
    const StepConfig s = get_config();
    return "值" + text_of(s, "compare_op") + text_of(s, "threshold") + " 超时:" + text_of(s, "timeout") + "s";
}
