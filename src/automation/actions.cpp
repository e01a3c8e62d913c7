// The action model shared by every step kind, the registry and create_action.
#include "automation/actions.h"

#include <chrono>
#include <stdexcept>

#include "common/number_text.h"
#include "common/time_text.h"
#include "device_manager.h"
#include "devices/base.h"

// Holds what the step kinds have in common: stored settings, kind-checked reads, a clock, the
// instrument look-up and the table that builds a step from its type. create_action finds the
// factory in action_registry and passes extra settings to set_config. A running step takes a copy
// with get_config, reads it through the *_setting functions, which throw on a wrong kind, and gets
// its driver from _look_up, which reports a missing one as a failed ActionResult. Each action's
// mutex covers its settings and its clock pointer, and is released before a driver or a clock is
// used.
ActionType action_type_from_value(const QString& text)
{
    if (const auto type = enum_from_text<ActionType>(text))
        return *type;
    throw std::invalid_argument(("'" + text + "' is not a valid ActionType").toStdString());
}

ActionResult::ActionResult(bool success_, QString message_, nlohmann::ordered_json data_)
    : success(success_), message(std::move(message_)), data(std::move(data_)), timestamp(epoch_seconds())
{
}

StepClock::~StepClock() = default;

namespace {

class SystemStepClock : public StepClock {
public:
    double now() override
    {
        // The steady clock ignores changes to the system time; its zero point is arbitrary, so
        // only differences between two readings mean anything.
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void sleep(double seconds) override { abortable_sleep(seconds); }
};

QString python_text_repr(const QString& text)
{
    // Follows Python's choice of quotes: it's becomes "it's", while a text holding both kinds
    // stays in single quotes with its apostrophes escaped.
    const QChar quote = text.contains(QLatin1Char('\'')) && !text.contains(QLatin1Char('"')) ? QLatin1Char('"')
                                                                                             : QLatin1Char('\'');
    QString out = quote;
    for (const QChar c : text) {
        // Works on UTF-16 units. Control characters are escaped, so 0x1b becomes \x1b, and
        // everything else, including Chinese text and surrogate pairs, is copied unchanged.
        const ushort u = c.unicode();
        if (c == QLatin1Char('\\') || c == quote)
            out += QLatin1Char('\\') + QString(c);
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c == QLatin1Char('\r'))
            out += QStringLiteral("\\r");
        else if (c == QLatin1Char('\t'))
            out += QStringLiteral("\\t");
        else if (u < 0x20 || u == 0x7f)
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out + quote;
}

QString value_repr(const ConfigValue& v)
{
    // Only text gets quotes, so a message can tell the text '1' from the number 1.
    return v.is_text() ? python_text_repr(v.as_text()) : v.to_display_text();
}

[[noreturn]] void throw_kind_error(const QString& key, const ConfigValue& v)
{
    throw std::invalid_argument(("参数类型错误: " + key + " = " + value_repr(v)).toStdString());
}

}  // namespace

std::shared_ptr<StepClock> system_step_clock()
{
    // The clock has no state, so all actions can share this one; initialisation of a local static
    // is thread-safe.
    static const auto clock = std::make_shared<SystemStepClock>();
    return clock;
}

// ---- settings reads ----

double real_setting(const StepConfig& settings, const QString& key)
{
    const ConfigValue v = settings.get(key);
    if (!v.is_number())
        throw_kind_error(key, v);
    return v.as_double();
}

qint64 int_setting(const StepConfig& settings, const QString& key)
{
    const ConfigValue v = settings.get(key);
    // Nothing is converted here: a value of another kind throws instead of being rounded or
    // parsed.
    if (!v.is_int())
        throw_kind_error(key, v);
    return v.as_int();
}

bool bool_setting(const StepConfig& settings, const QString& key)
{
    const ConfigValue v = settings.get(key);
    if (!v.is_bool())
        throw_kind_error(key, v);
    return v.as_bool();
}

QString text_setting(const StepConfig& settings, const QString& key)
{
    const ConfigValue v = settings.get(key);
    // Null counts as empty, so a null device reaches the "unspecified" branch of _look_up instead
    // of throwing.
    if (v.is_null())
        return QString();
    if (!v.is_text())
        throw_kind_error(key, v);
    return v.as_text();
}

QString config_repr(const StepConfig& config)
{
    QStringList parts;
    for (const auto& [key, value] : config)
        parts << python_text_repr(key) + QStringLiteral(": ") + value_repr(value);
    return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

void throw_missing_operation(const QString& operation, const QString& class_name)
{
    throw std::runtime_error(("该设备不支持此操作: " + operation + " (" + class_name + ")").toStdString());
}

// ---- BaseAction ----

BaseAction::BaseAction(DeviceManager* device_manager_) : device_manager(device_manager_) {}

BaseAction::~BaseAction() = default;

StepConfig BaseAction::get_config() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    // Until set_config has run, the defaults stand in for the settings. default_config() is called
    // with the mutex held, so an override must not call get_config() or _clock(): the mutex is not
    // recursive.
    return _settings_ready ? _settings : default_config();
}

void BaseAction::set_config(const StepConfig& config)
{
    StepConfig next;
    // Walking the defaults fixes the key order and the set of keys. A partial record is not merged
    // with the current settings: passing only the device puts the other keys back to their
    // defaults.
    for (const auto& [key, def] : default_config())
        next.set(key, config.contains(key) ? config.get(key) : def);
    // The new record is complete before the lock is taken, so a reader sees either the old
    // settings or the new ones, never a mixture.
    std::lock_guard<std::mutex> guard(_mutex);
    _settings = std::move(next);
    _settings_ready = true;
}

QString BaseAction::get_display_config() const
{
    return config_repr(get_config());
}

QString BaseAction::display_name() const
{
    return display_text(action_type());
}

void BaseAction::set_clock(std::shared_ptr<StepClock> clock)
{
    std::lock_guard<std::mutex> guard(_mutex);
    _clock_ = std::move(clock);
}

std::shared_ptr<StepClock> BaseAction::_clock() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    // Returning a shared pointer keeps the clock alive for a step that is sleeping on it, even if
    // set_clock replaces it meanwhile.
    return _clock_ ? _clock_ : system_step_clock();
}

std::shared_ptr<BaseDevice> BaseAction::_look_up(const StepConfig& settings, std::optional<ActionResult>* failure,
                                                 const QString& unspecified, const QString& not_connected) const
{
    // A device setting that is neither text nor null throws here; only the two missing-driver
    // cases below go through *failure.
    const QString resource = text_setting(settings, QStringLiteral("device"));
    if (!device_manager || resource.isEmpty()) {
        failure->emplace(false, unspecified);
        return nullptr;
    }
    auto device = device_manager->get_device(resource);
    if (!device)
        failure->emplace(false, not_connected);
    // Null is returned exactly when *failure has been filled, which is why callers dereference it
    // without a further check.
    return device;
}

// ---- registry ----

namespace {

template <typename Action>
std::pair<ActionType, ActionFactory> entry()
{
    // The key comes from the class's own TYPE, so a factory cannot be listed under another class's
    // kind.
    return {Action::TYPE, [](DeviceManager* dm) -> std::shared_ptr<BaseAction> { return std::make_shared<Action>(dm); }};
}

}  // namespace

const std::vector<std::pair<ActionType, ActionFactory>>& action_registry()
{
    // Built on the first call and constant afterwards. A new step kind needs an entry here,
    // otherwise create_action throws for it.
    static const std::vector<std::pair<ActionType, ActionFactory>> registry{
        entry<DelayAction>(),
        entry<PowerOnAction>(),
        entry<PowerOffAction>(),
        entry<SetPowerAction>(),
        entry<SetMagneticFieldAction>(),
        entry<MagneticFieldOnAction>(),
        entry<MagneticFieldOffAction>(),
        entry<MeasureAction>(),
        entry<WaitConditionAction>(),
        entry<LogDataAction>(),
        entry<ScopeScreenshotAction>(),
        entry<ScopeWaveformAction>(),
        entry<ThermalSetTemperatureAction>(),
        entry<ThermalSetPowerAction>(),
        entry<ThermalOutputOnAction>(),
        entry<ThermalOutputOffAction>(),
        entry<ThermalStartMeasureAction>(),
        entry<ThermalStopMeasureAction>(),
        entry<CurrentSourceSetCurrentAction>(),
        entry<CurrentSourceOutputOnAction>(),
        entry<CurrentSourceOutputOffAction>(),
    };
    return registry;
}

std::shared_ptr<BaseAction> create_action(ActionType action_type, DeviceManager* device_manager,
                                          const StepConfig& extra)
{
    for (const auto& [type, factory] : action_registry()) {
        if (type != action_type)
            continue;
        auto action = factory(device_manager);
        // With no extra settings the action stays unset and get_config() answers with the
        // defaults.
        if (!extra.empty())
            action->set_config(extra);
        return action;
    }
    // A value without a name, such as an integer cast to the enum, is shown by number, for example
    // ActionType(99).
    const QString name = member_name(action_type);
    const QString text = name.isEmpty() ? QStringLiteral("ActionType(%1)").arg(static_cast<int>(action_type))
                                        : QStringLiteral("ActionType.") + name;
    throw std::invalid_argument(("未知的动作类型: " + text).toStdString());
}
