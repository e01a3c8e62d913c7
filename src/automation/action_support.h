#pragma once
// Pieces the step classes share (not part of the component's interface).

#include <QString>

#include <climits>
#include <initializer_list>
#include <utility>

#include "automation/actions.h"
#include "common/failure_reason.h"

namespace action_support {

inline StepConfig make_config(std::initializer_list<std::pair<const char*, ConfigValue>> items)
{
    StepConfig c;
    for (const auto& [key, value] : items)
        c.set(QString::fromUtf8(key), value);
    return c;
}

// The record of the kinds whose only setting is the instrument.
inline const StepConfig& device_only_config()
{
    static const StepConfig c = make_config({{"device", ""}});
    return c;
}

// A setting's text form in messages and step-table texts (Python's str()).
inline QString text_of(const StepConfig& settings, const QString& key)
{
    return settings.get(key).to_display_text();
}

// A channel as the drivers take it; values beyond int stay out of every driver's range.
inline int channel_arg(qint64 channel)
{
    if (channel > INT_MAX)
        return INT_MAX;
    if (channel < INT_MIN)
        return INT_MIN;
    return static_cast<int>(channel);
}

// The common look-up on a copy of the action's settings, then body(settings, driver) when a
// driver was found; the look-up's failure otherwise.
template <typename Body>
ActionResult with_device(const BaseAction& action, Body&& body,
                         const QString& unspecified = QStringLiteral("未指定设备"),
                         const QString& not_connected = QStringLiteral("设备未连接"))
{
    const StepConfig s = action.get_config();
    std::optional<ActionResult> failure;
    const auto device = action._look_up(s, &failure, unspecified, not_connected);
    if (!device)
        return *failure;
    return body(s, device);
}

// success text when ok, else the failure text.
// A failure carries the reason the driver left on this thread (the instrument's refusal, a range
// rule, a lost link); the runner clears it before each step.
inline ActionResult outcome(bool ok, const QString& success_text, const QString& failure_text)
{
    if (ok)
        return ActionResult(true, success_text);
    return ActionResult(false, with_reason_text(failure_text, take_failure_reason()));
}

}  // namespace action_support
