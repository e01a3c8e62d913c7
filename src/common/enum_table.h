#pragma once
// Enumerations whose members carry a display text are declared once as a table:
//
//   enum class DeviceState { DISCONNECTED, CONNECTED, ERROR, BUSY };
//   TORVANE_ENUM_TABLE(DeviceState,
//                      {DeviceState::DISCONNECTED, "DISCONNECTED", "未连接"},
//                      {DeviceState::CONNECTED, "CONNECTED", "已连接"}, ...)
//
// The macro goes at global scope after the enum. Names and texts are UTF-8 literals; an entry
// without a text shows its member name. The table order is the declaration order.

#include <QString>

#include <optional>
#include <vector>

template <typename E>
struct EnumTableEntry {
    E value;
    const char* name;
    const char* text = nullptr;
};

// Specialised once per enumeration by TORVANE_ENUM_TABLE.
template <typename E>
struct EnumTable;

#define TORVANE_ENUM_TABLE(EnumType, ...)                                               \
    template <>                                                                         \
    struct EnumTable<EnumType> {                                                        \
        static const std::vector<EnumTableEntry<EnumType>>& entries()                   \
        {                                                                               \
            static const std::vector<EnumTableEntry<EnumType>> table{__VA_ARGS__};      \
            return table;                                                               \
        }                                                                               \
    };

namespace enum_table_detail {

template <typename E>
struct Converted {
    std::vector<E> members;
    std::vector<QString> names;
    std::vector<QString> texts;
};

// QString copies made once (thread-safe static initialisation).
template <typename E>
const Converted<E>& converted()
{
    static const Converted<E> c = [] {
        Converted<E> out;
        for (const auto& entry : EnumTable<E>::entries()) {
            out.members.push_back(entry.value);
            out.names.push_back(QString::fromUtf8(entry.name));
            out.texts.push_back(QString::fromUtf8(entry.text ? entry.text : entry.name));
        }
        return out;
    }();
    return c;
}

template <typename E>
int index_of(E e)
{
    const auto& members = converted<E>().members;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i] == e)
            return static_cast<int>(i);
    }
    return -1;
}

}  // namespace enum_table_detail

// Display text of a member; the empty text for a value outside the table.
template <typename E>
QString display_text(E e)
{
    const int i = enum_table_detail::index_of(e);
    return i < 0 ? QString() : enum_table_detail::converted<E>().texts[static_cast<std::size_t>(i)];
}

// Member name ("DISCONNECTED"); the empty text for a value outside the table.
template <typename E>
QString member_name(E e)
{
    const int i = enum_table_detail::index_of(e);
    return i < 0 ? QString() : enum_table_detail::converted<E>().names[static_cast<std::size_t>(i)];
}

// Exact, case-sensitive lookup by member name.
template <typename E>
std::optional<E> enum_from_name(const QString& name)
{
    const auto& c = enum_table_detail::converted<E>();
    for (std::size_t i = 0; i < c.names.size(); ++i) {
        if (c.names[i] == name)
            return c.members[i];
    }
    return std::nullopt;
}

// Exact lookup by display text; the first member with that text wins.
template <typename E>
std::optional<E> enum_from_text(const QString& text)
{
    const auto& c = enum_table_detail::converted<E>();
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
        if (c.texts[i] == text)
            return c.members[i];
    }
    return std::nullopt;
}

// Every member in declaration order.
template <typename E>
const std::vector<E>& enum_members()
{
    return enum_table_detail::converted<E>().members;
}
