#pragma once
// Named automation flows on disk: one JSON file per preset in the presets folder beside the
// program. The store knows nothing of actions: a step is its kind's display text and its
// settings, handed back exactly as they were stored.

#include <QList>
#include <QString>

#include <optional>

#include <nlohmann/json.hpp>

#include "common/config_value.h"

struct PresetStep {
    QString action_type;  // the ActionType display text, e.g. "延时等待"
    ConfigRecord config;

    nlohmann::ordered_json to_dict() const;
    // Throws std::runtime_error naming the key ("缺少字段: config", "字段类型错误: action_type").
    static PresetStep from_dict(const nlohmann::ordered_json& map);
};

struct FlowPreset {
    QString name;
    QString description;
    QString created_at;  // "yyyy-MM-dd HH:mm:ss"
    QString updated_at;
    QList<PresetStep> steps;

    nlohmann::ordered_json to_dict() const;
    // "description" is optional; every other key is required. Throws like PresetStep::from_dict.
    static FlowPreset from_dict(const nlohmann::ordered_json& map);
};

// One listing entry. Values that are no JSON string in the file are shown as their JSON text.
struct PresetSummary {
    QString name;  // the file's own name (".json" included) when the file has none
    QString description;
    QString created_at;
    QString updated_at;
    int step_count = 0;
};

class PresetManager {
public:
    // An empty directory means "presets" beside the program. A folder that cannot be created is
    // reported on the console; the store then fails its operations one by one.
    explicit PresetManager(const QString& preset_dir = QString());

    QString preset_dir;

    QString get_preset_path(const QString& name) const;
    // Newest "updated_at" first (stable). Unreadable files are reported and left out; throws
    // std::runtime_error when the folder itself cannot be listed.
    QList<PresetSummary> list_presets() const;
    // A failure prints its reason and leaves it as this thread's failure reason, for the box.
    std::optional<FlowPreset> load_preset(const QString& name) const;
    bool save_preset(const FlowPreset& preset) const;
    bool delete_preset(const QString& name) const;
    bool rename_preset(const QString& old_name, const QString& new_name) const;

    // The file-name stem of a preset name: letters, characters with a numeric value, "-" and
    // "_" stay, every other code point becomes one "_".
    static QString safe_name(const QString& name);
};

// A stored settings object as a record; a value a record cannot hold unchanged (an array, an
// object, an integer beyond the 64-bit signed range) is refused (std::runtime_error
// "字段类型错误: <key>").
ConfigRecord config_from_stored(const nlohmann::ordered_json& config);
