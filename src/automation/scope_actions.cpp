// Oscilloscope steps: the screen image and one channel's waveform as files.
#include <QDir>

#include <stdexcept>

#include "automation/action_support.h"
#include "common/csv_writer.h"
#include "common/number_text.h"
#include "common/save_file.h"
#include "common/time_text.h"
#include "common/windows_path.h"
#include "devices/oscilloscope.h"

using namespace action_support;

namespace {

const QString UNSPECIFIED = QStringLiteral("未指定示波器设备");
const QString NOT_CONNECTED = QStringLiteral("示波器未连接");

// Only builds the path; whether the Desktop folder exists shows up when the file is written.
QString desktop_path(const QString& file_name)
{
    return QDir::homePath() + QStringLiteral("/Desktop/") + file_name;
}

// The step-table name of a save path: its file name, or "自动保存" when no path is set.
QString save_path_text(const ConfigValue& path)
{
    // Null and empty text both mean automatic naming. Any other value that is not text is shown in
    // its display form instead of as a file name.
    if (path.is_null() || (path.is_text() && path.as_text().isEmpty()))
        return QStringLiteral("自动保存");
    return path.is_text() ? windows_basename(path.as_text()) : path.to_display_text();
}

// A reply under 100 bytes counts as a failure just like no reply: 99 bytes are refused, 100 are
// accepted. The presence test must come first, as the size is read through the optional.
bool usable_image(const std::optional<QByteArray>& image)
{
    return image && image->size() >= 100;
}

// Judges by the leading bytes instead of the requested format, so the name fits what the device
// really sent. It is used for automatic names only; a configured path is kept as given.
QString image_extension(const QByteArray& image)
{
    if (image.startsWith(QByteArray("\x89PNG", 4)))
        return QStringLiteral("png");
    if (image.startsWith("BM"))
        return QStringLiteral("bmp");
    return QStringLiteral("bin");
}

ActionResult screenshot(const StepConfig& s, const std::shared_ptr<BaseDevice>& device)
{
    const QString save_path = text_setting(s, QStringLiteral("save_path"));
    // The cast gives null for a device of another kind, which is answered with a failed result
    // before anything is requested.
    const auto scope = std::dynamic_pointer_cast<Oscilloscope>(device);
    if (!scope)
        return ActionResult(false, QStringLiteral("该设备不支持截图"));

    std::optional<QByteArray> image = scope->get_screenshot(QStringLiteral("PNG"));
    // BMP is a second attempt, made only when the PNG reply is missing or too short; its reply
    // replaces the first and must pass the same test.
    if (!usable_image(image))
        image = scope->get_screenshot(QStringLiteral("BMP"));
    if (!usable_image(image))
        return ActionResult(false, QStringLiteral("截图获取失败"));

    // A path of the run's own; the step keeps its empty setting, so every run names a new file.
    const QString path = save_path.isEmpty()
                             ? desktop_path("scope_auto_" + timestamp_compact() + "." + image_extension(*image))
                             : save_path;
    QString error;
    // Device problems come back as failed results, but a file that cannot be written is raised as
    // an exception, here and in waveform.
    if (!save_file_atomically(path, *image, &error))
        throw std::runtime_error(error.toStdString());
    nlohmann::ordered_json data;
    data["path"] = path.toStdString();
    data["size"] = image->size();
    return ActionResult(true, "截图已保存: " + path, data);
}

ActionResult waveform(const StepConfig& s, const std::shared_ptr<BaseDevice>& device)
{
    const int channel = channel_arg(int_setting(s, QStringLiteral("channel")));
    const QString save_path = text_setting(s, QStringLiteral("save_path"));
    // The number above drives the request to the device, while this text form of the same setting
    // goes into messages, the header cell and the automatic file name.
    const QString ch = text_of(s, "channel");
    const auto scope = std::dynamic_pointer_cast<Oscilloscope>(device);
    if (!scope)
        return ActionResult(false, QStringLiteral("该设备不支持波形数据获取"));

    const std::optional<WaveformRecord> record = scope->get_waveform_data(channel);
    // A record without values is treated like no record, so no file with only a header is written.
    if (!record || record->values.empty())
        return ActionResult(false, "CH" + ch + "波形数据获取失败");

    const QString path =
        save_path.isEmpty() ? desktop_path("waveform_ch" + ch + "_" + timestamp_compact() + ".csv") : save_path;
    QList<QStringList> rows;
    // The channel sits in a third header cell; the data rows below have two cells.
    rows.append({QStringLiteral("时间(s)"), QStringLiteral("电压(V)"), "通道=" + ch});
    // Stops at the shorter of the two series so that neither is read past its end: 1000 times with
    // 998 values give 998 rows.
    const std::size_t n = std::min(record->times.size(), record->values.size());
    for (std::size_t i = 0; i < n; ++i)
        rows.append({format_exponent(record->times[i], 9), format_exponent(record->values[i], 6)});
    QString error;
    if (!write_csv_file(path, rows, &error, CsvQuoting::NONE))
        throw std::runtime_error(error.toStdString());

    const std::size_t points = record->values.size();
    nlohmann::ordered_json data;
    data["path"] = path.toStdString();
    data["points"] = points;
    data["channel"] = s.get(QStringLiteral("channel")).to_json();
    return ActionResult(true, "CH" + ch + " 波形已保存: " + path + " (" + QString::number(qulonglong(points)) + "点)",
                        data);
}

}  // namespace

// ---- ScopeScreenshotAction ----

const StepConfig& ScopeScreenshotAction::default_config() const
{
    // Built once on the first call and kept for the program's lifetime, which is what makes
    // returning a reference valid.
    static const StepConfig c = make_config({{"device", ""}, {"save_path", ""}});
    return c;
}

ActionResult ScopeScreenshotAction::execute(const FlowContext&)
{
    // Hands the work to with_device as a function, together with the texts for a step without a
    // device and for an unconnected one.
    return with_device(*this, screenshot, UNSPECIFIED, NOT_CONNECTED);
}

QString ScopeScreenshotAction::get_display_config() const
{
    return save_path_text(get_config().get(QStringLiteral("save_path")));
}

// ---- ScopeWaveformAction ----

const StepConfig& ScopeWaveformAction::default_config() const
{
    // The channel default is an integer, as execution reads it through int_setting.
    static const StepConfig c = make_config({{"device", ""}, {"channel", 1}, {"save_path", ""}});
    return c;
}

ActionResult ScopeWaveformAction::execute(const FlowContext&)
{
    return with_device(*this, waveform, UNSPECIFIED, NOT_CONNECTED);
}

QString ScopeWaveformAction::get_display_config() const
{
    // Channel 2 with an empty path gives "CH2 → 自动保存".
    const StepConfig s = get_config();
    return "CH" + text_of(s, "channel") + " → " + save_path_text(s.get(QStringLiteral("save_path")));
}
