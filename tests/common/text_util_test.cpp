#include "common/text_util.h"

#include "golden.h"

#include <gtest/gtest.h>

#include <QSet>

namespace {

QSet<uint> python_spaces()
{
    QSet<uint> out;
    for (const QByteArray& hex : golden_bytes("whitespace.txt").trimmed().split(' '))
        out.insert(hex.toUInt(nullptr, 16));
    return out;
}

TEST(TextUtil, WhitespaceSetIsPythons)
{
    const QSet<uint> spaces = python_spaces();
    ASSERT_GT(spaces.size(), 20);
    for (uint c = 0; c <= 0xFFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        const bool expected = spaces.contains(c);
        ASSERT_EQ(is_python_whitespace(c), expected) << std::hex << c;
        const QString one(QChar(static_cast<ushort>(c)));
        const QString padded = one + "a" + one + "b" + one;
        ASSERT_EQ(strip_whitespace(padded), expected ? QString("a") + one + "b" : padded) << std::hex << c;
    }
    for (uint c : spaces)
        EXPECT_LE(c, 0xFFFFu);  // strip_whitespace relies on the set being in the BMP
}

TEST(TextUtil, StripCases)
{
    EXPECT_EQ(strip_whitespace(""), "");
    EXPECT_EQ(strip_whitespace(" \t\r\n "), "");
    EXPECT_EQ(strip_whitespace("\u3000电压 1.5 V\u3000\x1c"), "电压 1.5 V");
    // Not white space for Python: zero-width space and byte-order mark stay.
    EXPECT_EQ(strip_whitespace("\u200bx\ufeff"), "\u200bx\ufeff");
}

TEST(TextUtil, CodePointsCountAndCut)
{
    const QString emoji = QString::fromUtf8("a🔌b⚡c");  // 🔌 is a surrogate pair
    ASSERT_EQ(emoji.size(), 6);
    EXPECT_EQ(code_point_length(emoji), 5);
    EXPECT_EQ(code_point_length(""), 0);
    EXPECT_EQ(code_point_length(QString(QChar(0xD800))), 1);  // a lone surrogate counts once

    struct Case {
        int n;
        const char* expected;
    };
    const Case cases[] = {{0, ""}, {1, "a"}, {2, "a🔌"}, {3, "a🔌b"}, {5, "a🔌b⚡c"}, {99, "a🔌b⚡c"},
                          {-1, "a🔌b⚡"}, {-3, "a🔌"}, {-4, "a"}, {-5, ""}, {-99, ""}};
    for (const Case& c : cases)
        EXPECT_EQ(left_chars(emoji, c.n), QString::fromUtf8(c.expected)) << c.n;
    EXPECT_EQ(left_chars("电压电流", 2), "电压");
}

TEST(TextUtil, Utf8TextKeepsLeadingByteOrderMark)
{
    const std::string with_bom = "\xEF\xBB\xBFx";
    EXPECT_EQ(utf8_text(with_bom), QString(QChar(0xFEFF)) + "x");
    EXPECT_EQ(utf8_text(std::string("电")), "电");
    EXPECT_EQ(utf8_text(std::string()), "");
}

// Found by fuzzing: of two leading marks the second was dropped, so a field-supply reply
// "\uFEFF\uFEFF'" decoded as "\uFEFF'" (Python's strict decode keeps both).
TEST(TextUtil, EveryLeadingByteOrderMarkIsText)
{
    const QString two = QString(2, QChar(0xFEFF));
    EXPECT_EQ(utf8_text(std::string("\xEF\xBB\xBF\xEF\xBB\xBF'")), two + "'");
    EXPECT_EQ(utf8_text(std::string("\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF")), QString(3, QChar(0xFEFF)));
    const QByteArray reply("\xEF\xBB\xBF\xEF\xBB\xBF'");
    const auto text = decode_utf8_strict(reply);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, two + "'");
    EXPECT_EQ(text->toUtf8(), reply);
}

}  // namespace
