#include "common/json_file.h"

#include "common/number_text.h"
#include "common/save_file.h"

#include <QFile>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

std::string nesting_text()
{
    return "JSON 嵌套层数超过 " + std::to_string(JSON_MAX_DEPTH);
}

// One pass of nlohmann's parser (iterative) that builds nothing: it stops at the first array or
// object deeper than JSON_MAX_DEPTH, and notes the first integer literal outside the 64-bit range,
// which the parser would hand on as a real.
class TextScan {
public:
    bool too_deep = false;
    bool oversized_integer = false;
    std::string oversized_at;  // the member holding it, or (cut short) the literal where none does

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const std::string& literal)
    {
        if (!oversized_integer && literal.find_first_of(".eE") == std::string::npos) {
            oversized_integer = true;
            oversized_at = _nearest_key().value_or(literal.substr(0, 40));
        }
        return true;
    }
    bool string(std::string&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    bool key(std::string& name)
    {
        _keys.back() = name;
        return true;
    }
    bool start_object(std::size_t) { return _open(); }
    bool start_array(std::size_t) { return _open(); }
    bool end_object() { return _close(); }
    bool end_array() { return _close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    bool _open()
    {
        if (_keys.size() >= static_cast<std::size_t>(JSON_MAX_DEPTH)) {
            too_deep = true;
            return false;
        }
        _keys.emplace_back();
        return true;
    }
    bool _close()
    {
        _keys.pop_back();
        return true;
    }
    std::optional<std::string> _nearest_key() const
    {
        for (auto it = _keys.rbegin(); it != _keys.rend(); ++it) {
            if (*it)
                return *it;
        }
        return std::nullopt;
    }

    // Per open level: the member being read (arrays have none).
    std::vector<std::optional<std::string>> _keys;
};

struct ScanResult {
    TextScan scan;
    bool valid = false;  // the whole text is JSON
};

ScanResult scan_text(std::string_view text)
{
    ScanResult r;
    r.valid = Json::sax_parse(text.data(), text.data() + text.size(), &r.scan);
    return r;
}

void append_string(std::string& out, const std::string& s, bool ascii)
{
    // nlohmann's escaping is Python's with ensure_ascii=False: ", \, \b \f \n \r \t and \u00XX
    // (lower-case hex) for the other control characters; invalid UTF-8 becomes U+FFFD. With
    // ensure_ascii it also matches Python: DEL and everything above as \uxxxx, surrogate pairs.
    out += Json(s).dump(-1, ' ', ascii, Json::error_handler_t::replace);
}

void append_newline_indent(std::string& out, int depth)
{
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Python's json.dump(indent=2) layout; floats through format_shortest because nlohmann prints
// [1e15, 1e16) in exponent form and its digit search is not always the shortest.
void dump_value(std::string& out, const Json& j, int depth, bool ascii)
{
    if (j.is_structured() && depth >= JSON_MAX_DEPTH)
        throw std::runtime_error(nesting_text());
    switch (j.type()) {
    case Json::value_t::object:
        if (j.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (it != j.begin())
                out += ',';
            append_newline_indent(out, depth + 1);
            append_string(out, it.key(), ascii);
            out += ": ";
            dump_value(out, it.value(), depth + 1, ascii);
        }
        append_newline_indent(out, depth);
        out += '}';
        return;
    case Json::value_t::array:
        if (j.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (it != j.begin())
                out += ',';
            append_newline_indent(out, depth + 1);
            dump_value(out, *it, depth + 1, ascii);
        }
        append_newline_indent(out, depth);
        out += ']';
        return;
    case Json::value_t::string:
        append_string(out, j.get_ref<const std::string&>(), ascii);
        return;
    case Json::value_t::number_float: {
        const double v = j.get<double>();
        if (!std::isfinite(v)) {
            // Python would write NaN/Infinity, which no strict reader (ours included) accepts.
            out += "null";
            return;
        }
        out += format_shortest(v).toStdString();
        return;
    }
    default:
        out += j.dump();
        return;
    }
}

}  // namespace

QString json_nesting_error(std::string_view text)
{
    return scan_text(text).scan.too_deep ? QString::fromStdString(nesting_text()) : QString();
}

QByteArray json_dump(const nlohmann::ordered_json& doc, JsonText text)
{
    std::string out;
    dump_value(out, doc, 0, text == JsonText::ASCII);
    return QByteArray(out.data(), static_cast<int>(out.size()));
}

bool write_json_file(const QString& path, const nlohmann::ordered_json& doc, QString* error)
{
    QByteArray bytes;
    try {
        bytes = json_dump(doc);
    } catch (const std::exception& e) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, QString::fromUtf8(e.what()));
        return false;
    }
    return save_file_atomically(path, bytes, error);
}

std::optional<nlohmann::ordered_json> read_json_file(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        if (error)
            *error = QStringLiteral("%1: Unexpected UTF-8 BOM (decode using utf-8-sig)").arg(path);
        return std::nullopt;
    }
    // Not only parse errors: an out-of-range number ("1e999") throws out_of_range, and whatever
    // else the parser throws is a file that could not be read all the same.
    try {
        const ScanResult checked = scan_text(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        if (checked.scan.too_deep)
            throw std::runtime_error(nesting_text());
        if (checked.valid && checked.scan.oversized_integer)
            throw std::runtime_error("字段类型错误: " + checked.scan.oversized_at);
        return Json::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const std::exception& e) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, QString::fromUtf8(e.what()));
        return std::nullopt;
    }
}
