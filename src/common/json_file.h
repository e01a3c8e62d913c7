#pragma once
// JSON documents as files: the bytes of Python's json.dump(obj, f, ensure_ascii=False, indent=2).

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

enum class JsonText {
    UTF8,   // non-ASCII characters kept (ensure_ascii=False)
    ASCII,  // every character from DEL up as \uxxxx escapes (ensure_ascii=True)
};

// Two-space indent, UTF-8 kept (invalid UTF-8 replaced by U+FFFD) unless ASCII is asked for,
// floats as Python's repr, no trailing newline. NaN and infinities become null (strict JSON
// readers cannot read them).
QByteArray json_dump(const nlohmann::ordered_json& doc, JsonText text = JsonText::UTF8);

// Writes through QSaveFile: the old file stays untouched when writing fails.
bool write_json_file(const QString& path, const nlohmann::ordered_json& doc, QString* error = nullptr);

// nullopt when the file cannot be read, starts with a UTF-8 byte-order mark or is not valid JSON;
// the error names the file.
std::optional<nlohmann::ordered_json> read_json_file(const QString& path, QString* error = nullptr);
