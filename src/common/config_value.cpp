/*
 * Keeps a setting as one alternative of a variant, and a record as a vector of key and value
 * pairs. Typed reads by key go through _find and then the value's own typed read, so a missing key
 * and a wrong type both end in the caller's default. The two to_json methods call each other to
 * write nested records, while from_json reads a single level. A nested record sits behind a shared
 * pointer to const, so copies of a value can share it without one changing another.
 */
#include "common/config_value.h"

#include "common/number_text.h"
#include "common/text_util.h"

#include <cmath>
#include <limits>

ConfigValue::ConfigValue() = default;
ConfigValue::ConfigValue(bool v) : _v(v) {}
// Widened so that is_int and as_int have a single integer type to look for.
ConfigValue::ConfigValue(int v) : _v(static_cast<qint64>(v)) {}
ConfigValue::ConfigValue(qint64 v) : _v(v) {}
ConfigValue::ConfigValue(long v) : _v(static_cast<qint64>(v)) {}
ConfigValue::ConfigValue(double v) : _v(v) {}
ConfigValue::ConfigValue(const QString& v) : _v(v) {}
// Without this overload a string literal would become a bool, because C++ prefers the built-in
// pointer-to-bool conversion to building a QString.
ConfigValue::ConfigValue(const char* v) : _v(QString::fromUtf8(v)) {}
// Takes its own copy, so later changes to v do not show here. The pointer is also what lets a
// value contain a record that itself contains values.
ConfigValue::ConfigValue(const ConfigRecord& v) : _v(std::make_shared<const ConfigRecord>(v)) {}

bool ConfigValue::is_null() const { return std::holds_alternative<std::monostate>(_v); }
bool ConfigValue::is_bool() const { return std::holds_alternative<bool>(_v); }
bool ConfigValue::is_int() const { return std::holds_alternative<qint64>(_v); }
bool ConfigValue::is_double() const { return std::holds_alternative<double>(_v); }
bool ConfigValue::is_number() const { return is_int() || is_double(); }
bool ConfigValue::is_text() const { return std::holds_alternative<QString>(_v); }
bool ConfigValue::is_record() const { return std::holds_alternative<std::shared_ptr<const ConfigRecord>>(_v); }

bool ConfigValue::as_bool(bool def) const
{
    // Nothing is converted: the integer 1 gives def, not true.
    const bool* b = std::get_if<bool>(&_v);
    return b ? *b : def;
}

qint64 ConfigValue::as_int(qint64 def) const
{
    if (const qint64* i = std::get_if<qint64>(&_v))
        return *i;
    // 3.0 reads as 3, while 2.5, NaN and 1e19 give def. The range test has to come before the
    // cast, since converting a double that does not fit is undefined in C++.
    if (const double* d = std::get_if<double>(&_v)) {
        // Only whole values inside the 64-bit range (2^63 itself is outside).
        if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0)
            return static_cast<qint64>(*d);
    }
    return def;
}

double ConfigValue::as_double(double def) const
{
    if (const double* d = std::get_if<double>(&_v))
        return *d;
    // Integers beyond 2^53 may be rounded: 9007199254740993 reads as 9007199254740992.
    if (const qint64* i = std::get_if<qint64>(&_v))
        return static_cast<double>(*i);
    return def;
}

QString ConfigValue::as_text(const QString& def) const
{
    const QString* s = std::get_if<QString>(&_v);
    return s ? *s : def;
}

ConfigRecord ConfigValue::as_record() const
{
    const auto* r = std::get_if<std::shared_ptr<const ConfigRecord>>(&_v);
    // Answers a copy, so changing it leaves this value as it was.
    return r && *r ? **r : ConfigRecord();
}

QString ConfigValue::to_display_text() const
{
    if (is_null())
        return QStringLiteral("None");
    if (const bool* b = std::get_if<bool>(&_v))
        return *b ? QStringLiteral("True") : QStringLiteral("False");
    if (const qint64* i = std::get_if<qint64>(&_v))
        return QString::fromStdString(std::to_string(*i));
    if (const double* d = std::get_if<double>(&_v))
        return format_shortest(*d);
    if (is_record())
        return QString::fromStdString(as_record().to_json().dump());
    // Only text is left here. A new alternative in the variant needs its own branch above, or
    // std::get throws.
    return std::get<QString>(_v);
}

nlohmann::ordered_json ConfigValue::to_json() const
{
    if (const bool* b = std::get_if<bool>(&_v))
        return *b;
    if (const qint64* i = std::get_if<qint64>(&_v))
        return static_cast<std::int64_t>(*i);
    // NaN and infinity stay doubles in the JSON value, but nlohmann's dump writes them as null.
    if (const double* d = std::get_if<double>(&_v))
        return *d;
    if (const QString* s = std::get_if<QString>(&_v))
        return s->toStdString();
    if (is_record())
        return as_record().to_json();
    return nullptr;
}

bool ConfigValue::holds(const nlohmann::ordered_json& j)
{
    switch (j.type()) {
    case nlohmann::ordered_json::value_t::null:
    case nlohmann::ordered_json::value_t::boolean:
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_float:
    case nlohmann::ordered_json::value_t::string:
        return true;
    // The parser gives non-negative integers this type, so a plain 5 arrives here too.
    // 9223372036854775807 is kept and 9223372036854775808 is refused.
    case nlohmann::ordered_json::value_t::number_unsigned:
        return j.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<qint64>::max());
    default:
        return false;
    }
}

ConfigValue ConfigValue::from_json(const nlohmann::ordered_json& j)
{
    // Checked first so that the unsigned cast below cannot wrap to a negative number.
    if (!holds(j))
        return ConfigValue();
    switch (j.type()) {
    case nlohmann::ordered_json::value_t::boolean:
        return ConfigValue(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
        return ConfigValue(static_cast<qint64>(j.get<std::int64_t>()));
    case nlohmann::ordered_json::value_t::number_unsigned:
        return ConfigValue(static_cast<qint64>(j.get<std::uint64_t>()));
    case nlohmann::ordered_json::value_t::number_float:
        return ConfigValue(j.get<double>());
    case nlohmann::ordered_json::value_t::string: {
        return ConfigValue(utf8_text(j.get_ref<const std::string&>()));
    }
    default:
        return ConfigValue();
    }
}

bool ConfigValue::operator==(const ConfigValue& other) const
{
    // Records are compared by content. The variant's own comparison would compare the shared
    // pointers, and two equal records built separately would differ.
    if (is_record() || other.is_record())
        return is_record() && other.is_record() && as_record() == other.as_record();
    return _v == other._v;
}

const ConfigRecord::Item* ConfigRecord::_find(const QString& key) const
{
    // A linear scan. The pointer it gives is good only until the next set or remove, which may
    // move the items.
    for (const Item& item : _items) {
        if (item.first == key)
            return &item;
    }
    return nullptr;
}

void ConfigRecord::set(const QString& key, ConfigValue v)
{
    // The cast is allowed because set is not const, so the item found is not a const object.
    // Replacing in place also keeps each key unique.
    if (const Item* item = _find(key))
        const_cast<Item*>(item)->second = std::move(v);
    else
        _items.emplace_back(key, std::move(v));
}

bool ConfigRecord::contains(const QString& key) const
{
    return _find(key) != nullptr;
}

ConfigValue ConfigRecord::get(const QString& key) const
{
    const Item* item = _find(key);
    // A stored null and a missing key look the same here; contains tells them apart.
    return item ? item->second : ConfigValue();
}

bool ConfigRecord::get_bool(const QString& key, bool def) const
{
    const Item* item = _find(key);
    return item ? item->second.as_bool(def) : def;
}

qint64 ConfigRecord::get_int(const QString& key, qint64 def) const
{
    const Item* item = _find(key);
    return item ? item->second.as_int(def) : def;
}

double ConfigRecord::get_double(const QString& key, double def) const
{
    const Item* item = _find(key);
    return item ? item->second.as_double(def) : def;
}

QString ConfigRecord::get_text(const QString& key, const QString& def) const
{
    const Item* item = _find(key);
    return item ? item->second.as_text(def) : def;
}

QStringList ConfigRecord::keys() const
{
    QStringList out;
    for (const Item& item : _items)
        out.append(item.first);
    return out;
}

int ConfigRecord::size() const
{
    return static_cast<int>(_items.size());
}

bool ConfigRecord::empty() const
{
    return _items.empty();
}

bool ConfigRecord::remove(const QString& key)
{
    for (auto it = _items.begin(); it != _items.end(); ++it) {
        if (it->first == key) {
            _items.erase(it);
            // Leaves at once, because erase has invalidated the iterator and no second item can
            // have this key.
            return true;
        }
    }
    return false;
}

nlohmann::ordered_json ConfigRecord::to_json() const
{
    // Made an object explicitly, so that an empty record is written as {} and not as null.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const Item& item : _items)
        j[item.first.toStdString()] = item.second.to_json();
    return j;
}

ConfigRecord ConfigRecord::from_json(const nlohmann::ordered_json& j)
{
    ConfigRecord record;
    if (!j.is_object())
        return record;
    // A member whose value cannot be held keeps its key with null instead of being dropped.
    for (auto it = j.begin(); it != j.end(); ++it)
        record.set(utf8_text(it.key()), ConfigValue::from_json(it.value()));
    return record;
}

bool ConfigRecord::operator==(const ConfigRecord& other) const
{
    return _items == other._items;
}

ConfigValue optional_number(const std::optional<double>& v)
{
    // Tests whether a number is present, not its size, so a reading of 0.0 stays 0.0.
    return v ? ConfigValue(*v) : ConfigValue();
}

ConfigValue optional_switch(const std::optional<bool>& v)
{
    // A known false stays false; only an absent switch becomes null.
    return v ? ConfigValue(*v) : ConfigValue();
}
