#pragma once
// The result of an update check, the version rule and the update folder of a version.

#include <QMetaType>
#include <QString>
#include <QtGlobal>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

// The version document of the update server plus the check's own keys ("has_update",
// "current_version", "error"), in the order the server sent them. `silent` and `check_id`
// travel beside the record so that listeners can tell which check produced it.
struct UpdateInfo {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    bool silent = false;
    quint64 check_id = 0;
    // A "version" the document gives as a whole number too large for 64 bits is held by the
    // record as a float; its digits, as the document wrote them, stand for it in str("version").
    std::string version_digits;

    bool contains(const char* key) const;
    const nlohmann::ordered_json* value(const char* key) const;  // null when absent
    // JSON truthiness of a key; absent counts as false.
    bool truthy(const char* key) const;
    // A text value; nullopt when absent or not text.
    std::optional<QString> text(const char* key) const;
    // Python's str() of the value, "None" when absent (a long whole "version" by its digits).
    QString str(const char* key) const;
    bool has_update() const { return truthy("has_update"); }
    bool empty() const { return record.empty(); }
};
Q_DECLARE_METATYPE(UpdateInfo)

// Registers UpdateInfo for queued connections (once per process; cheap to repeat).
void register_update_info_metatype();

// JSON truthiness: false, 0, "", [], {}, null are false.
bool json_truthy(const nlohmann::ordered_json& v);
// Python's str() of a JSON value: text as is, integers as digits, reals as repr, True/False, None.
// Containers past JSON_MAX_DEPTH levels (deeper than any document read from outside) show as
// "[...]" / "{...}".
QString python_str(const nlohmann::ordered_json& v);

// The digits of a top-level "version" written as a whole number too large for 64 bits (which
// the parsed document holds as a float), read from the document's text; empty otherwise.
std::string long_integer_version_digits(const std::string& text);

// One part of a version: a whole number of any size, as Python's int holds it, kept as its decimal
// text ("99999999999999999999" is larger than 2, not unreadable).
class VersionPart {
public:
    VersionPart(qint64 value);  // so that {1, 3, 0} reads as a version
    static VersionPart from_digits(std::string digits);  // as parse_integer_digits gives them

    const std::string& digits() const { return _digits; }

    friend bool operator<(const VersionPart& a, const VersionPart& b);
    friend bool operator==(const VersionPart& a, const VersionPart& b);
    friend bool operator!=(const VersionPart& a, const VersionPart& b) { return !(a == b); }

private:
    VersionPart() = default;
    std::string _digits;
};

// The comparable form of a version: one to three whole numbers; (0, 0, 0) where unreadable.
using VersionNumber = std::vector<VersionPart>;
VersionNumber parse_version(const QString& version_text);
VersionNumber parse_version(const nlohmann::ordered_json& version_value);
// Tuple comparison: (1, 3, 0) > (1, 3).
bool version_greater(const VersionNumber& a, const VersionNumber& b);

// "update_" + the version text with every "/", "\", ":" and NUL replaced by "_".
QString update_folder_name(const QString& version_text);
// The package's declared length, as the download dialog reads it ("file_size", else "size"),
// rounded up to whole bytes; nullopt where it is no positive finite number.
std::optional<qint64> declared_package_size(const UpdateInfo& info);

// The record's "version" as Python's str(), or "latest" when absent.
QString update_version_text(const UpdateInfo& info);

// The private folder that holds the updates: <GenericCacheLocation>/Torvane.
QString update_root_dir();
// Creates (if missing) <update_root_dir()>/update_<version>, both levels mode 0700 and owned by
// this user; a symlink or a foreign owner at either level is refused. Returns the path, or
// nullopt with the reason in *error.
std::optional<QString> ensure_update_dir(const QString& version_text, QString* error);
// The same path without creating anything.
QString update_dir_path(const QString& version_text);
