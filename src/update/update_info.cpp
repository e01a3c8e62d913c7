/*
 * Reads values out of an update record, turns version texts into comparable numbers and prepares
 * the folder that a version's package is saved in. The accessors hand out pointers or converted
 * copies of the record's JSON, and the Python-style rendering supplies the text that version
 * parsing and folder naming work on. Integers too large for 64 bits are recovered by a second pass
 * over the raw document and kept as decimal digits. Folder creation goes from the cache base down
 * to the version's own folder, checking each private level before using the next.
 */
#include "update/update_info.h"

#include "common/json_file.h"
#include "common/number_text.h"

#include <QDir>
#include <QStandardPaths>

#include <cerrno>
#include <cmath>
#include <limits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool UpdateInfo::contains(const char* key) const
{
    return record.is_object() && record.contains(key);
}

// The pointer refers into the record itself, so it holds until the record is changed or destroyed.
// A key that is present with a JSON null gives a non-null pointer, which is how callers tell it
// from an absent key.
const nlohmann::ordered_json* UpdateInfo::value(const char* key) const
{
    if (!record.is_object())
        return nullptr;
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
}

bool UpdateInfo::truthy(const char* key) const
{
    const auto* v = value(key);
    return v && json_truthy(*v);
}

std::optional<QString> UpdateInfo::text(const char* key) const
{
    const auto* v = value(key);
    if (!v || !v->is_string())
        return std::nullopt;
    return QString::fromStdString(v->get<std::string>());
}

// The digits replace the value just when the record holds "version" as a float. For
// 99999999999999999999 the float would render rounded, while version_digits still has all twenty
// digits.
QString UpdateInfo::str(const char* key) const
{
    const auto* v = value(key);
    if (v && v->is_number_float() && !version_digits.empty() && std::strcmp(key, "version") == 0)
        return QString::fromStdString(version_digits);
    return v ? python_str(*v) : QStringLiteral("None");
}

void register_update_info_metatype()
{
    // The initializer of a function-local static runs once, which is what makes repeated calls
    // cheap.
    static const int id = qRegisterMetaType<UpdateInfo>("UpdateInfo");
    (void)id;
}

bool json_truthy(const nlohmann::ordered_json& v)
{
    switch (v.type()) {
    case nlohmann::ordered_json::value_t::boolean: return v.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer: return v.get<qint64>() != 0;
    case nlohmann::ordered_json::value_t::number_unsigned: return v.get<quint64>() != 0;
    case nlohmann::ordered_json::value_t::number_float: return v.get<double>() != 0.0;
    case nlohmann::ordered_json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case nlohmann::ordered_json::value_t::array:
    case nlohmann::ordered_json::value_t::object: return !v.empty();
    // Null lands here and counts as false.
    default: return false;
    }
}

namespace {

// Renders a string as Python's repr would quote it: it's becomes "it's", while a text holding both
// kinds of quote keeps single quotes and gets its single quotes escaped. Characters other than the
// backslash, the chosen quote, newline, carriage return and tab pass through unchanged.
QString python_repr_text(const QString& s)
{
    // Python picks double quotes only when the text holds a single quote and no double quote.
    const bool dq = s.contains('\'') && !s.contains('"');
    const QChar q = dq ? '"' : '\'';
    QString out = q;
    for (QChar c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == q) out += QString("\\") + q;
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out + q;
}

// Declared ahead because python_repr and python_str_at call each other for nested values.
QString python_str_at(const nlohmann::ordered_json& v, int level);

// Strings inside a container are quoted, whereas a string at the top is shown bare, so
// {"a":[1,"x"]} renders as {'a': [1, 'x']}.
QString python_repr(const nlohmann::ordered_json& v, int level)
{
    if (v.is_string())
        return python_repr_text(QString::fromStdString(v.get<std::string>()));
    return python_str_at(v, level);
}

// `level` is the nesting level of v (the top value is 1). Past JSON_MAX_DEPTH, where a document
// read from outside never goes, a container is shown as reprlib shows one beyond its limit.
QString python_str_at(const nlohmann::ordered_json& v, int level)
{
    // Stopping here also bounds the recursion; scalars at the same level are still written out.
    if (v.is_structured() && level > JSON_MAX_DEPTH)
        return v.is_array() ? QStringLiteral("[...]") : QStringLiteral("{...}");
    switch (v.type()) {
    case nlohmann::ordered_json::value_t::null: return QStringLiteral("None");
    case nlohmann::ordered_json::value_t::boolean: return v.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    case nlohmann::ordered_json::value_t::number_integer: return QString::number(v.get<qint64>());
    case nlohmann::ordered_json::value_t::number_unsigned: return QString::number(v.get<quint64>());
    case nlohmann::ordered_json::value_t::number_float: return format_shortest(v.get<double>());
    case nlohmann::ordered_json::value_t::string: return QString::fromStdString(v.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
        QStringList parts;
        for (const auto& e : v)
            parts << python_repr(e, level + 1);
        return "[" + parts.join(", ") + "]";
    }
    case nlohmann::ordered_json::value_t::object: {
        QStringList parts;
        for (auto it = v.begin(); it != v.end(); ++it)
            parts << python_repr_text(QString::fromStdString(it.key())) + ": " + python_repr(it.value(), level + 1);
        return "{" + parts.join(", ") + "}";
    }
    default: return QStringLiteral("None");
    }
}

}  // namespace

QString python_str(const nlohmann::ordered_json& v)
{
    return python_str_at(v, 1);
}

namespace {

// Walks the document's events only to see the literal text of a top-level "version" number;
// the last "version" counts, as it does in the parsed record.
struct VersionLiteral : nlohmann::json_sax<nlohmann::ordered_json> {
    // Number of containers currently open; 1 means directly inside the document's outermost one.
    int depth = 0;
    bool at_version = false;
    std::string digits;

    // Called for a value of any kind. A later top-level "version" of another type thereby wipes
    // digits kept from an earlier one: a long number followed by a duplicate "version": "1.2"
    // leaves the digits empty.
    bool value_seen()
    {
        if (depth == 1 && at_version)
            digits.clear();
        at_version = false;
        return true;
    }
    bool null() override { return value_seen(); }
    bool boolean(bool) override { return value_seen(); }
    bool number_integer(number_integer_t) override { return value_seen(); }
    bool number_unsigned(number_unsigned_t) override { return value_seen(); }
    // The parser reports an integer that fits neither 64-bit type through this event, with its
    // literal text. That text must be checked for being whole, since 1.5 and 1e30 arrive here too;
    // a minus sign is accepted at the front alone.
    bool number_float(number_float_t, const string_t& text) override
    {
        // Taken before value_seen(), which resets at_version.
        const bool mine = depth == 1 && at_version;
        value_seen();
        const bool whole = !text.empty() && text.find_first_not_of("-0123456789") == std::string::npos &&
                           text.find('-', 1) == std::string::npos;
        if (mine && whole)
            digits = text;
        return true;
    }
    bool string(string_t&) override { return value_seen(); }
    bool binary(binary_t&) override { return value_seen(); }
    bool start_object(std::size_t) override
    {
        // A container that is itself the value of a top-level key counts as a value, so it ends
        // the wait for "version". The outermost container, met at depth 0, does not.
        if (depth == 1)
            value_seen();
        ++depth;
        return true;
    }
    bool key(string_t& k) override
    {
        // A "version" nested deeper sets this to false, so its number is ignored.
        at_version = depth == 1 && k == "version";
        return true;
    }
    bool end_object() override
    {
        --depth;
        return true;
    }
    bool start_array(std::size_t) override { return start_object(0); }
    bool end_array() override { return end_object(); }
    // Returning false makes sax_parse fail, and the caller then reports no digits for a malformed
    // document.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

std::string long_integer_version_digits(const std::string& text)
{
    VersionLiteral sax;
    if (!nlohmann::ordered_json::sax_parse(text, &sax))
        return std::string();
    return sax.digits;
}

VersionPart::VersionPart(qint64 value) : _digits(std::to_string(value)) {}

VersionPart VersionPart::from_digits(std::string digits)
{
    VersionPart part;
    part._digits = std::move(digits);
    return part;
}

// Compares by numeric value instead of as text, so 10 ranks above 9.
bool operator<(const VersionPart& a, const VersionPart& b)
{
    return compare_integer_digits(a._digits, b._digits) < 0;
}

bool operator==(const VersionPart& a, const VersionPart& b)
{
    return compare_integer_digits(a._digits, b._digits) == 0;
}

VersionNumber parse_version(const QString& version_text)
{
    const VersionNumber unreadable{0, 0, 0};
    QString s = version_text;
    int begin = 0;
    int end = s.size();
    while (begin < end && (s[begin] == 'v' || s[begin] == 'V'))
        ++begin;
    while (end > begin && (s[end - 1] == 'v' || s[end - 1] == 'V'))
        --end;
    const QStringList parts = s.mid(begin, end - begin).split('.');
    VersionNumber out;
    for (int i = 0; i < parts.size() && i < 3; ++i) {
        auto digits = parse_integer_digits(parts[i]);
        if (!digits)
            return unreadable;
        out.push_back(VersionPart::from_digits(std::move(*digits)));
    }
    return out;
}

VersionNumber parse_version(const nlohmann::ordered_json& version_value)
{
    // Numbers go through their text, so a JSON 1.3 reads as (1, 3). Booleans, null and containers
    // count as unreadable.
    if (version_value.is_string() || version_value.is_number())
        return parse_version(python_str(version_value));
    return {0, 0, 0};
}

bool version_greater(const VersionNumber& a, const VersionNumber& b)
{
    // The vector compares part by part through VersionPart's operator<, and on a common prefix the
    // longer one is greater.
    return a > b;
}

// Without separators the result is a single path component, and the prefix turns even ".." into
// the ordinary name "update_..".
QString update_folder_name(const QString& version_text)
{
    QString name = version_text;
    for (QChar& c : name)
        if (c == '/' || c == '\\' || c == ':' || c == QChar(0))
            c = '_';
    return QStringLiteral("update_") + name;
}

std::optional<qint64> declared_package_size(const UpdateInfo& info)
{
    // A present "file_size" decides alone: if it is null or text, the result is nullopt even when
    // "size" holds a number.
    const auto* v = info.contains("file_size") ? info.value("file_size") : info.value("size");
    if (!v || !v->is_number())
        return std::nullopt;
    // Must come before the is_number_integer() test, which is true for unsigned values as well;
    // reading a huge one as qint64 would give a wrong size.
    if (v->is_number_unsigned()) {
        const quint64 n = v->get<quint64>();
        if (n == 0)
            return std::nullopt;
        return n > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max() : qint64(n);
    }
    if (v->is_number_integer())
        return v->get<qint64>() > 0 ? std::optional<qint64>(v->get<qint64>()) : std::nullopt;
    const double d = v->get<double>();
    // Written as a negation so that NaN is rejected too.
    if (!(d > 0) || !std::isfinite(d))
        return std::nullopt;
    // The bound lies just under 2^63 (about 9.223e18), which keeps the cast in range. Below it,
    // 1536.2 becomes 1537.
    return d >= 9.2e18 ? std::numeric_limits<qint64>::max() : qint64(std::ceil(d));
}

QString update_version_text(const UpdateInfo& info)
{
    return info.contains("version") ? info.str("version") : QStringLiteral("latest");
}

QString update_root_dir()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/Torvane");
}

QString update_dir_path(const QString& version_text)
{
    return update_root_dir() + "/" + update_folder_name(version_text);
}

namespace {

// One level of the private folder: made 0700 when missing; must then be a real directory of ours.
bool ensure_private_level(const QString& path, QString* error)
{
    const QByteArray p = QFile::encodeName(path);
    // An existing entry is no failure here; the checks below decide whether it is acceptable.
    if (::mkdir(p.constData(), 0700) != 0 && errno != EEXIST) {
        *error = QString::fromLocal8Bit(std::strerror(errno)) + ": '" + path + "'";
        return false;
    }
    struct stat st {};
    // lstat examines the entry itself, where stat would follow a symlink and report on its target.
    if (::lstat(p.constData(), &st) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno)) + ": '" + path + "'";
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        *error = QStringLiteral("拒绝符号链接: '") + path + "'";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = QStringLiteral("不是目录: '") + path + "'";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *error = QStringLiteral("目录属于其他用户: '") + path + "'";
        return false;
    }
    // Tightens a folder that already existed with wider permissions, and restores owner bits that
    // the umask may have taken from the mkdir mode.
    if ((st.st_mode & 0777) != 0700 && ::chmod(p.constData(), 0700) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno)) + ": '" + path + "'";
        return false;
    }
    return true;
}

}  // namespace

std::optional<QString> ensure_update_dir(const QString& version_text, QString* error)
{
    QString why;
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    // The cache base is shared with other programs, so it is merely created; the private-mode and
    // ownership rules begin one level below.
    if (base.isEmpty() || !QDir().mkpath(base)) {
        why = QStringLiteral("无法创建缓存目录: '") + base + "'";
    } else if (ensure_private_level(update_root_dir(), &why)) {
        // The version's folder is made after its parent has passed the checks, because a parent
        // open to others would let them replace it.
        const QString dir = update_dir_path(version_text);
        if (ensure_private_level(dir, &why))
            return dir;
    }
    if (error)
        *error = why;
    return std::nullopt;
}
