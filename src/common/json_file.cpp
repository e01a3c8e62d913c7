#include "common/json_file.h"

#include "common/number_text.h"
#include "common/save_file.h"

#include <QFile>

#include <cmath>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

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

QByteArray json_dump(const nlohmann::ordered_json& doc, JsonText text)
{
    std::string out;
    dump_value(out, doc, 0, text == JsonText::ASCII);
    return QByteArray(out.data(), static_cast<int>(out.size()));
}

bool write_json_file(const QString& path, const nlohmann::ordered_json& doc, QString* error)
{
    return save_file_atomically(path, json_dump(doc), error);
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
        return Json::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const std::exception& e) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, QString::fromUtf8(e.what()));
        return std::nullopt;
    }
}
