/*
 * Checks tables that tie enum members to a name and a display text, and the lookups that run in
 * both directions over them. Two sample enums are registered at global scope and every test reads
 * only those tables: the first covers a missing text and a missing member, the second covers row
 * order and duplicate texts.
 */
#include "common/enum_table.h"

#include <gtest/gtest.h>

// UNLISTED has no row in the table below, so it stands for a member the lookups do not know.
enum class SampleState { DISCONNECTED, CONNECTED, ERROR, BUSY, UNLISTED };
TORVANE_ENUM_TABLE(SampleState,
                   {SampleState::DISCONNECTED, "DISCONNECTED", "未连接"},
                   {SampleState::CONNECTED, "CONNECTED", "已连接"},
                   {SampleState::ERROR, "ERROR", "错误"},
                   {SampleState::BUSY, "BUSY"})

enum class SampleAlias { FIRST, SECOND };
// The rows run against the declaration order and share one text, so the tests can tell table order
// from enum value order.
TORVANE_ENUM_TABLE(SampleAlias, {SampleAlias::SECOND, "SECOND", "same"}, {SampleAlias::FIRST, "FIRST", "same"})

namespace {

TEST(EnumTable, NamesTextsAndLookups)
{
    struct Case {
        SampleState e;
        const char* name;
        const char* text;
    };
    const Case cases[] = {{SampleState::DISCONNECTED, "DISCONNECTED", "未连接"},
                          {SampleState::CONNECTED, "CONNECTED", "已连接"},
                          {SampleState::ERROR, "ERROR", "错误"},
                          {SampleState::BUSY, "BUSY", "BUSY"}};  // no text: the member name shows
    for (const Case& c : cases) {
        EXPECT_EQ(member_name(c.e), QString(c.name));
        EXPECT_EQ(display_text(c.e), QString::fromUtf8(c.text));
        EXPECT_EQ(enum_from_name<SampleState>(c.name), c.e);
        EXPECT_EQ(enum_from_text<SampleState>(QString::fromUtf8(c.text)), c.e);
    }
    // A member without a row gives an empty string rather than an error.
    EXPECT_EQ(member_name(SampleState::UNLISTED), "");
    EXPECT_EQ(display_text(SampleState::UNLISTED), "");
    EXPECT_FALSE(enum_from_name<SampleState>("connected").has_value());  // names are exact
    EXPECT_FALSE(enum_from_name<SampleState>("").has_value());
    // The text lookup compares display texts only: CONNECTED is a name whose text is 已连接. BUSY is
    // found by its name above only because that is also its text.
    EXPECT_FALSE(enum_from_text<SampleState>("CONNECTED").has_value());
}

TEST(EnumTable, TableOrderIsIterationOrder)
{
    EXPECT_EQ(enum_members<SampleState>(), (std::vector<SampleState>{SampleState::DISCONNECTED, SampleState::CONNECTED,
                                                                    SampleState::ERROR, SampleState::BUSY}));
    EXPECT_EQ(enum_members<SampleAlias>(), (std::vector<SampleAlias>{SampleAlias::SECOND, SampleAlias::FIRST}));
    EXPECT_EQ(enum_from_text<SampleAlias>("same"), SampleAlias::SECOND);  // first entry wins
}

}  // namespace
