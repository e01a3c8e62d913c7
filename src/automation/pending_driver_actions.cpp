// Oscilloscope steps while the driver offers neither the screen image nor the waveform: each finds
// its instrument, then reports the operation as unsupported.
#include "automation/action_support.h"
#include "common/windows_path.h"

using namespace action_support;

namespace {

QString save_path_text(const ConfigValue& path)
{
    // Null and empty text both count as no path chosen. Other text is cut to its file name by
    // windows_basename, and a value of another type is shown through its display text.
    if (path.is_null() || (path.is_text() && path.as_text().isEmpty()))
        return QStringLiteral("自动保存");
    return path.is_text() ? windows_basename(path.as_text()) : path.to_display_text();
}

}  // namespace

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
    // The returned device serves only as a yes or no. Reading *failure relies on _look_up having
    // filled it whenever it returns nothing. A missing instrument is thus reported before the
    // unsupported operation.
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
    // One copy of the settings feeds both parts, so channel and path belong to the same
    // configuration.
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
