#pragma once
// JSON documents as files: the bytes of Python's json.dump(obj, f, ensure_ascii=False, indent=2).

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

enum class JsonText {
    UTF8,   // non-ASCII characters kept (ensure_ascii=False)
    ASCII,  // every character from DEL up as \uxxxx escapes (ensure_ascii=True)
};

// The deepest nesting an outside document (a stored file, the update server's answer) may have:
// every array and object counts, the top value is level 1. The program itself writes at most 4.
constexpr int JSON_MAX_DEPTH = 128;

// "JSON 嵌套层数超过 128" when an array or object of the text lies deeper than JSON_MAX_DEPTH,
// else empty. Runs over the text without building anything (a parser or a walk over a deeper
// document would overflow the stack); whatever else is wrong with the text is the parser's
// to report.
QString json_nesting_error(std::string_view text);

// Two-space indent, UTF-8 kept (invalid UTF-8 replaced by U+FFFD) unless ASCII is asked for,
// floats as Python's repr, no trailing newline. NaN and infinities become null (strict JSON
// readers cannot read them). A document nested deeper than JSON_MAX_DEPTH throws
// std::runtime_error with json_nesting_error's text.
QByteArray json_dump(const nlohmann::ordered_json& doc, JsonText text = JsonText::UTF8);

// Writes through QSaveFile: the old file stays untouched when writing fails (a document too deep
// to write included).
bool write_json_file(const QString& path, const nlohmann::ordered_json& doc, QString* error = nullptr);

// nullopt when the file cannot be read, starts with a UTF-8 byte-order mark, is not valid JSON,
// is nested deeper than JSON_MAX_DEPTH or holds an integer beyond 2^64-1 (which would otherwise
// turn into a real: "字段类型错误: <key>", the member that holds it); the error names the file.
std::optional<nlohmann::ordered_json> read_json_file(const QString& path, QString* error = nullptr);
