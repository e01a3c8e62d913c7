#pragma once
// Values of open settings records (step configurations, preset steps): null, bool, 64-bit
// integer, double or text. Integers and doubles stay distinct ("NPLC 1" vs "NPLC 1.0"), also
// through JSON.

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

class ConfigRecord;

class ConfigValue {
public:
    ConfigValue();
    ConfigValue(bool v);
    ConfigValue(int v);
    ConfigValue(qint64 v);
    ConfigValue(long v);  // std::int64_t on LP64, which would otherwise be ambiguous
    ConfigValue(double v);
    ConfigValue(const QString& v);
    ConfigValue(const char* v);  // UTF-8
    ConfigValue(const ConfigRecord& v);  // a nested record (a snapshot's per-channel entries)

    bool is_null() const;
    bool is_bool() const;
    bool is_int() const;
    bool is_double() const;
    bool is_number() const;  // int or double (not bool)
    bool is_text() const;
    bool is_record() const;

    // Typed reads: the value when it has a fitting type, else def.
    bool as_bool(bool def = false) const;          // bool only
    qint64 as_int(qint64 def = 0) const;           // int; a double with a whole value that fits
    double as_double(double def = 0) const;        // double or int
    QString as_text(const QString& def = {}) const;  // text only
    ConfigRecord as_record() const;                  // record only, else an empty record

    // Python's str(): "None", "True", "False", digits, format_shortest for doubles, the text.
    QString to_display_text() const;

    nlohmann::ordered_json to_json() const;
    // Whether from_json keeps j as it stands: null, a boolean, an integer inside the 64-bit signed
    // range, a real or a text. Readers of stored settings refuse the rest as a wrong type.
    static bool holds(const nlohmann::ordered_json& j);
    // What it does not hold becomes null: arrays and objects (nested records are written, not
    // read) and integers beyond the signed range (a real would change the value and its kind).
    static ConfigValue from_json(const nlohmann::ordered_json& j);

    // Same type and value (1 != 1.0, NaN != NaN).
    bool operator==(const ConfigValue& other) const;
    bool operator!=(const ConfigValue& other) const { return !(*this == other); }

private:
    std::variant<std::monostate, bool, qint64, double, QString, std::shared_ptr<const ConfigRecord>> _v;
};

// A reading that may be missing: the number, or null.
ConfigValue optional_number(const std::optional<double>& v);
ConfigValue optional_switch(const std::optional<bool>& v);

// Insertion-ordered key -> ConfigValue; setting an existing key keeps its position.
class ConfigRecord {
public:
    using Item = std::pair<QString, ConfigValue>;
    using const_iterator = std::vector<Item>::const_iterator;

    void set(const QString& key, ConfigValue v);
    bool contains(const QString& key) const;
    ConfigValue get(const QString& key) const;  // null when missing

    // The value, or def when missing or of another type (see ConfigValue's typed reads).
    bool get_bool(const QString& key, bool def = false) const;
    qint64 get_int(const QString& key, qint64 def = 0) const;
    double get_double(const QString& key, double def = 0) const;
    QString get_text(const QString& key, const QString& def = {}) const;

    QStringList keys() const;
    int size() const;
    bool empty() const;
    bool remove(const QString& key);

    nlohmann::ordered_json to_json() const;
    // A non-object gives an empty record.
    static ConfigRecord from_json(const nlohmann::ordered_json& j);

    // Same keys in the same order with equal values.
    bool operator==(const ConfigRecord& other) const;
    bool operator!=(const ConfigRecord& other) const { return !(*this == other); }

    const_iterator begin() const { return _items.begin(); }
    const_iterator end() const { return _items.end(); }

private:
    const Item* _find(const QString& key) const;
    std::vector<Item> _items;
};
