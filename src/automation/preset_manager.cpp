/*
 * Stores presets as JSON files and turns them back into checked structures. A preset's name passes
 * through safe_name and get_preset_path to its file, so loading, saving, deleting and renaming all
 * address presets by that derived path. Loading goes through read_document and the strict
 * from_dict functions, which throw on a missing or mistyped field; load_preset catches this and
 * reports it. Listing is more lenient and reads only summary fields from each document. The
 * manager keeps no cache, so each operation works on the files as they are at that moment.
 */
#include "automation/preset_manager.h"

#include "common/console.h"
#include "common/failure_reason.h"
#include "common/json_file.h"
#include "common/text_util.h"
#include "common/time_text.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void missing_key(const char* key)
{
    throw std::runtime_error(std::string("缺少字段: ") + key);
}

[[noreturn]] void wrong_type(const std::string& key)
{
    throw std::runtime_error("字段类型错误: " + key);
}

// The reference points into map, so it is valid only as long as map lives unchanged.
const Json& required(const Json& map, const char* key)
{
    const auto it = map.find(key);
    if (it == map.end())
        missing_key(key);
    return *it;
}

QString text_of(const Json& value, const char* key)
{
    // Checked first so that the error names the key; get_ref on another type would throw the JSON
    // library's own message instead.
    if (!value.is_string())
        wrong_type(key);
    return utf8_text(value.get_ref<const std::string&>());
}

QString required_text(const Json& map, const char* key)
{
    return text_of(required(map, key), key);
}

// A listing shows whatever the file holds: strings as themselves, anything else as JSON text.
QString shown_text(const Json& map, const char* key, const QString& missing)
{
    // The fallback covers an absent key only: a stored null is shown as "null", and the number 12
    // as "12".
    const auto it = map.find(key);
    if (it == map.end())
        return missing;
    if (it->is_string())
        return utf8_text(it->get_ref<const std::string&>());
    // The replace handler substitutes invalid UTF-8; the default one would throw and end the whole
    // listing over one odd value.
    return QString::fromStdString(it->dump(-1, ' ', false, Json::error_handler_t::replace));
}

// read_json_file's error starts with the path; the store's messages name the file themselves.
std::optional<Json> read_document(const QString& path, QString* reason)
{
    QString error;
    auto doc = read_json_file(path, &error);
    if (!doc) {
        const QString prefix = path + QStringLiteral(": ");
        *reason = error.startsWith(prefix) ? error.mid(prefix.size()) : error;
        return std::nullopt;
    }
    // Valid JSON such as an array or a number is refused here, so callers can look up keys without
    // checking the type again.
    if (!doc->is_object()) {
        *reason = QStringLiteral("顶层不是 JSON 对象");
        return std::nullopt;
    }
    return doc;
}

bool write_document(const QString& path, const Json& doc, QString* reason)
{
    QString error;
    if (write_json_file(path, doc, &error))
        return true;
    *reason = error;
    return false;
}

// Same file after writing: identical paths, or one device and inode (a case-insensitive mount
// maps two spellings onto one file).
bool same_file(const QString& a, const QString& b)
{
    if (QFileInfo(a).absoluteFilePath() == QFileInfo(b).absoluteFilePath())
        return true;
    struct stat sa {};
    struct stat sb {};
    // If either path cannot be examined, the files count as different.
    if (::stat(QFile::encodeName(a).constData(), &sa) != 0 || ::stat(QFile::encodeName(b).constData(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// Copies the settings one by one and throws at the first that does not fit, so a caller gets a
// complete record or none.
ConfigRecord config_from_stored(const Json& config)
{
    if (!config.is_object())
        wrong_type("config");
    ConfigRecord record;
    for (auto it = config.begin(); it != config.end(); ++it) {
        if (!ConfigValue::holds(*it))
            wrong_type(it.key());
        record.set(utf8_text(it.key()), ConfigValue::from_json(*it));
    }
    return record;
}

Json PresetStep::to_dict() const
{
    Json map = Json::object();
    map["action_type"] = action_type.toStdString();
    map["config"] = config.to_json();
    return map;
}

PresetStep PresetStep::from_dict(const Json& map)
{
    // find on a non-object reports the key as absent, so without this check a bare number among
    // the steps would be blamed on a missing "action_type".
    if (!map.is_object())
        wrong_type("steps");
    PresetStep step;
    step.action_type = required_text(map, "action_type");
    step.config = config_from_stored(required(map, "config"));
    return step;
}

Json FlowPreset::to_dict() const
{
    // This JSON type keeps insertion order, so the order of the assignments below is the key order
    // in the file.
    Json map = Json::object();
    map["name"] = name.toStdString();
    map["description"] = description.toStdString();
    map["created_at"] = created_at.toStdString();
    map["updated_at"] = updated_at.toStdString();
    Json list = Json::array();
    for (const PresetStep& step : steps)
        list.push_back(step.to_dict());
    map["steps"] = std::move(list);
    return map;
}

FlowPreset FlowPreset::from_dict(const Json& map)
{
    FlowPreset preset;
    preset.name = required_text(map, "name");
    // Absent gives an empty description, but one that is present and not a string still throws.
    const auto desc = map.find("description");
    preset.description = desc == map.end() ? QString() : text_of(*desc, "description");
    preset.created_at = required_text(map, "created_at");
    preset.updated_at = required_text(map, "updated_at");
    const Json& steps = required(map, "steps");
    if (!steps.is_array())
        wrong_type("steps");
    // One bad step throws out of the loop and rejects the whole preset; no shortened flow is
    // returned.
    for (const Json& step : steps)
        preset.steps.append(PresetStep::from_dict(step));
    return preset;
}

PresetManager::PresetManager(const QString& dir)
    : preset_dir(dir.isEmpty() ? QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("presets")) : dir)
{
    std::error_code ec;
    // The error_code overload reports failure without throwing, so construction completes even
    // when the folder cannot be made. A folder that already exists is no error.
    std::filesystem::create_directories(QFile::encodeName(preset_dir).toStdString(), ec);
    if (ec)
        console_line(QStringLiteral("创建预设目录失败: ") + QString::fromLocal8Bit(ec.message().c_str()) +
                     QStringLiteral(": '") + preset_dir + QStringLiteral("'"));
}

QString PresetManager::safe_name(const QString& name)
{
    QString out;
    // Working on whole code points makes a character outside the basic plane, stored as two
    // QChars, give one "_" instead of two.
    const QVector<uint> code_points = name.toUcs4();
    for (uint c : code_points) {
        // Separators and dots are replaced as well, which keeps the file inside the preset folder:
        // "../x" becomes "___x". The mapping is not reversible, since "a b" and "a/b" both become
        // "a_b", so the real name has to be stored in the document.
        if (QChar::isLetterOrNumber(c) || c == '-' || c == '_')
            out.append(QString::fromUcs4(&c, 1));
        else
            out.append(QLatin1Char('_'));
    }
    return out;
}

QString PresetManager::get_preset_path(const QString& name) const
{
    return QDir(preset_dir).filePath(safe_name(name) + QStringLiteral(".json"));
}

QList<PresetSummary> PresetManager::list_presets() const
{
    const QFileInfo dir_info(preset_dir);
    // Iterating over an unreadable folder would just yield nothing and look like an empty store,
    // hence the explicit check.
    if (!dir_info.isDir() || !dir_info.isReadable())
        throw std::runtime_error(QStringLiteral("无法读取预设目录: '%1'").arg(preset_dir).toStdString());

    QList<PresetSummary> result;
    // Hidden entries are included because an empty preset name maps to ".json", which counts as
    // hidden on Unix.
    QDirIterator it(preset_dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        const QString entry = it.fileName();
        if (!entry.endsWith(QStringLiteral(".json"), Qt::CaseSensitive))
            continue;
        QString reason;
        const auto doc = read_document(it.filePath(), &reason);
        // Without a document the iterator is only a placeholder; the tests below check doc first
        // and never compare it.
        const auto steps = doc ? doc->find("steps") : Json::const_iterator();
        // A missing "steps" is accepted here and counted as 0 below, whereas load_preset would
        // refuse such a file.
        if (doc && steps != doc->end() && !steps->is_array())
            reason = QStringLiteral("字段类型错误: steps");
        if (!doc || !reason.isEmpty()) {
            console_line(QStringLiteral("加载预设失败 ") + entry + QStringLiteral(": ") + reason);
            continue;
        }
        PresetSummary summary;
        summary.name = shown_text(*doc, "name", entry);
        summary.description = shown_text(*doc, "description", QString());
        summary.created_at = shown_text(*doc, "created_at", QString());
        summary.updated_at = shown_text(*doc, "updated_at", QString());
        summary.step_count = steps == doc->end() ? 0 : static_cast<int>(steps->size());
        result.append(summary);
    }
    // The timestamps compare as text, which matches time order because their fixed-width fields
    // run from year to second. Entries with equal stamps keep the order in which the folder
    // delivered them.
    std::stable_sort(result.begin(), result.end(),
                     [](const PresetSummary& a, const PresetSummary& b) { return a.updated_at > b.updated_at; });
    return result;
}

std::optional<FlowPreset> PresetManager::load_preset(const QString& name) const
{
    const QString path = get_preset_path(name);
    // A missing file is an ordinary answer, returned without a message or a failure reason;
    // new_preset in the dialog relies on this to test whether a name is free.
    if (!QFileInfo::exists(path))
        return std::nullopt;
    QString reason;
    try {
        // An unreadable document leaves its reason and falls through, while a bad field arrives as
        // an exception; both end in the same report below.
        if (const auto doc = read_document(path, &reason))
            return FlowPreset::from_dict(*doc);
    } catch (const std::exception& e) {
        reason = QString::fromUtf8(e.what());
    }
    console_line(QStringLiteral("加载预设失败: ") + reason);
    set_failure_reason(reason);
    return std::nullopt;
}

bool PresetManager::save_preset(const FlowPreset& preset) const
{
    QString reason;
    // The path comes from the preset's own name, so an existing file with the same derived name is
    // replaced.
    if (write_document(get_preset_path(preset.name), preset.to_dict(), &reason))
        return true;
    console_line(QStringLiteral("保存预设失败: ") + reason);
    set_failure_reason(reason);
    return false;
}

bool PresetManager::delete_preset(const QString& name) const
{
    QFile file(get_preset_path(name));
    // A missing file gives false without a message; only a failed removal is printed.
    if (!file.exists())
        return false;
    if (file.remove())
        return true;
    console_line(QStringLiteral("删除预设失败: ") + file.fileName() + QStringLiteral(": ") + file.errorString());
    return false;
}

bool PresetManager::rename_preset(const QString& old_name, const QString& new_name) const
{
    const QString old_path = get_preset_path(old_name);
    const QString new_path = get_preset_path(new_name);
    if (!QFileInfo::exists(old_path))
        return false;
    QString reason;
    // Edits the raw document instead of a FlowPreset, so keys this code does not know survive the
    // rename, and the steps are not validated.
    auto doc = read_document(old_path, &reason);
    if (doc) {
        (*doc)["name"] = new_name.toStdString();
        (*doc)["updated_at"] = timestamp_full().toStdString();
        // The new file is written before the old one is removed. A failed write thus leaves the
        // old file in place, and a failed removal leaves both files and returns false.
        if (write_document(new_path, *doc, &reason)) {
            // Renaming "a b" to "a_b" writes to the very file it read, and removing the old path
            // would then delete the result.
            if (same_file(old_path, new_path))
                return true;
            QFile old_file(old_path);
            if (old_file.remove())
                return true;
            reason = old_path + QStringLiteral(": ") + old_file.errorString();
        }
    }
    console_line(QStringLiteral("重命名预设失败: ") + reason);
    return false;
}
