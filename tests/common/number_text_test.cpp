/*
 * Checks number formatting, rounding and parsing against recorded result tables and hand-written
 * edge cases. A table test over doubles decodes the bit pattern in a row's first cell, calls the
 * function under test and compares the text with a later cell, so the precision lists must stay in
 * the column order of the files. The large tables count every mismatch, print no more than 19 of
 * them and assert a zero count at the end. The hand-written tests pin down ties, signed zero,
 * infinities, range limits and independence from the C locale.
 */
#include "common/number_text.h"

#include "golden.h"

#include <gtest/gtest.h>

#include <QList>
#include <QStringList>

#include <clocale>
#include <cmath>
#include <limits>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN compares unequal even to itself, so the tests below check it through std::isnan or through
// its text, not by comparing doubles.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Cells stay text so that a comparison is exact to the character; x is decoded from cells[0].
// Fixed texts start at cell 2, general ones at cell 7 and rounded ones at cell 12, which makes 20
// cells in a row.
struct GoldenRow {
    double x;
    QStringList cells;  // as in the file: bits, repr, f0 f1 f2 f3 f6, g1 g3 g6 g10 g17, r0 r1 r2 r3 r5 r-1 r-2 r-5
};

// The position in each of these three lists is the column offset within its group, so adding or
// moving an entry requires the same change in numbers.tsv.
const QList<int> kFixed{0, 1, 2, 3, 6};
const QList<int> kGeneral{1, 3, 6, 10, 17};
const QList<int> kRound{0, 1, 2, 3, 5, -1, -2, -5};

QList<GoldenRow> golden_rows()
{
    QList<GoldenRow> rows;
    for (const QByteArray& line : golden_bytes("numbers.tsv").split('\n')) {
        // A final newline makes split() return an empty last piece; taken as a row it would have
        // no cell 1 to read.
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        GoldenRow row;
        row.cells = QString::fromLatin1(line).split('\t');
        // The cell is read in base 16 as a bit pattern, so the input does not pass through a
        // decimal parser, which is itself under test here.
        row.x = double_from_bits(row.cells[0].toULongLong(nullptr, 16));
        rows.append(row);
    }
    return rows;
}

// Guards the other tests on this table: with no rows their loops would find no mismatch and pass.
TEST(NumberTextGolden, TableIsThere)
{
    const auto rows = golden_rows();
    // ASSERT stops the test here, because first() must not be called on an empty list.
    ASSERT_GT(rows.size(), 1500);
    EXPECT_EQ(rows.first().cells.size(), 2 + kFixed.size() + kGeneral.size() + kRound.size());
}

TEST(NumberTextGolden, FormatShortestIsRepr)
{
    int failures = 0;
    for (const GoldenRow& row : golden_rows()) {
        // The mismatch is tested first, so failures counts each one, while the limit of 20 only
        // silences the messages.
        if (format_shortest(row.x) != row.cells[1] && ++failures < 20)
            ADD_FAILURE() << row.cells[0].toStdString() << ": " << format_shortest(row.x).toStdString()
                          << " != " << row.cells[1].toStdString();
    }
    EXPECT_EQ(failures, 0);
}

TEST(NumberTextGolden, FormatFixedAndGeneral)
{
    int failures = 0;
    for (const GoldenRow& row : golden_rows()) {
        for (int i = 0; i < kFixed.size(); ++i) {
            const QString& want = row.cells[2 + i];
            // A "-" cell holds no expected fixed text, and the check skips it before formatting.
            // The count is shared with the general loop below, so both draw on the same 19
            // messages.
            if (want != "-" && format_fixed(row.x, kFixed[i]) != want && ++failures < 20)
                ADD_FAILURE() << row.cells[1].toStdString() << " .f" << kFixed[i] << ": "
                              << format_fixed(row.x, kFixed[i]).toStdString() << " != " << want.toStdString();
        }
        for (int i = 0; i < kGeneral.size(); ++i) {
            // General cells follow the two leading cells and the five fixed ones: i = 2, precision
            // 6, reads cell 9.
            const QString& want = row.cells[2 + kFixed.size() + i];
            if (format_general(row.x, kGeneral[i]) != want && ++failures < 20)
                ADD_FAILURE() << row.cells[1].toStdString() << " .g" << kGeneral[i] << ": "
                              << format_general(row.x, kGeneral[i]).toStdString() << " != " << want.toStdString();
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(NumberTextGolden, RoundDecimalIsPythonRound)
{
    int failures = 0;
    for (const GoldenRow& row : golden_rows()) {
        for (int i = 0; i < kRound.size(); ++i) {
            const QString& want = row.cells[2 + kFixed.size() + kGeneral.size() + i];
            const double got = round_decimal(row.x, kRound[i]);
            // Python raises OverflowError; we answer the infinity of the same sign.
            const QString expected = want == "overflow" ? (row.x < 0 ? "-inf" : "inf") : want;
            // Comparing shortest texts rather than doubles tells -0.0 from 0.0 and lets a NaN
            // result match "nan".
            if (format_shortest(got) != expected && ++failures < 20)
                ADD_FAILURE() << "round(" << row.cells[1].toStdString() << ", " << kRound[i]
                              << "): " << format_shortest(got).toStdString() << " != " << want.toStdString();
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(NumberTextGolden, ParseNumberIsPythonFloat)
{
    const auto doc = golden_json("parse.json");
    ASSERT_GT(doc["float"].size(), 500u);
    int failures = 0;
    // Each case is a pair: the input text, then the expected bits as hex, "nan", or null where the
    // text must be refused.
    for (const auto& c : doc["float"]) {
        const QString text = qs(c[0].get<std::string>());
        const auto got = parse_number(text);
        std::string want = c[1].is_null() ? "error" : c[1].get<std::string>();
        // Bits are compared as 16 hex digits, so a result one step off or a zero of the wrong sign
        // shows. Padding is needed because 0.0 would otherwise give a single "0". NaN has many bit
        // patterns and is therefore reduced to one word.
        std::string have = !got ? "error" : std::isnan(*got) ? "nan" : QString::number(bits_of(*got), 16)
                                                                             .rightJustified(16, '0').toStdString();
        if (have != want && ++failures < 20)
            ADD_FAILURE() << "float(" << c[0].dump() << "): " << have << " != " << want;
    }
    EXPECT_EQ(failures, 0);
}

TEST(NumberTextGolden, ParseIntegerIsPythonInt)
{
    const auto doc = golden_json("parse.json");
    ASSERT_GT(doc["int"].size(), 20u);
    for (const auto& c : doc["int"]) {
        const auto got = parse_integer(qs(c[0].get<std::string>()));
        // Python's ints are unbounded; ours stop at 64 bits and say so with nullopt.
        if (c[1].is_null() || c[1] == "overflow") {
            // Malformed text and a value beyond 64 bits give the same empty result; a caller can't
            // tell them apart.
            EXPECT_FALSE(got.has_value()) << c[0].dump();
        } else {
            // ASSERT, because the next line dereferences the result.
            ASSERT_TRUE(got.has_value()) << c[0].dump();
            EXPECT_EQ(std::to_string(*got), c[1].get<std::string>()) << c[0].dump();
        }
    }
}

TEST(NumberText, ShortestEdgeCases)
{
    // The pairs sit on both sides of each change of layout: 1e15 is written out and 1e16 gets an
    // exponent, 0.0001 is written out and 5e-05 is not. 9999999999999998.0 is the last double
    // below 1e16. Exponents have at least two digits, and NaN loses its sign.
    const QList<QPair<double, QString>> cases{
        {5.0, "5.0"},        {0.0, "0.0"},          {-0.0, "-0.0"},       {5e-05, "5e-05"},
        {1e16, "1e+16"},     {1e-4, "0.0001"},      {100000.0, "100000.0"}, {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"}, {1.5e300, "1.5e+300"}, {1e100, "1e+100"},
        {-1e-100, "-1e-100"}, {5e-324, "5e-324"},   {0.1 + 0.2, "0.30000000000000004"},
        {kNaN, "nan"},       {-kNaN, "nan"},        {kInf, "inf"},        {-kInf, "-inf"},
        {123.456, "123.456"}, {1.0 / 3.0, "0.3333333333333333"}, {2e-7, "2e-07"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_shortest(c.first), c.second) << c.second.toStdString();
}

TEST(NumberText, FixedAndGeneralEdgeCases)
{
    // n serves both functions with different meanings: digits after the point for fixed,
    // significant digits for general. With n = 2, 2.675 gives "2.67" in one and "2.7" in the
    // other.
    struct Case {
        double v;
        int n;
        const char* fixed;
        const char* general;
    };
    const Case cases[] = {
        {0.125, 2, "0.12", "0.12"},  // a true tie goes to even; Qt would print 0.13
        {0.375, 2, "0.38", "0.38"},
        {2.675, 2, "2.67", "2.7"},   // 2.675 is slightly below in binary
        {-0.0, 2, "-0.00", "-0"},
        {-0.001, 2, "-0.00", "-0.001"},
        {2.5, 0, "2", "2"},
        {3.5, 0, "4", "4"},
        {1e300, 2, nullptr, "1e+300"},
        {123456.0, 3, "123456.000", "1.23e+05"},
        {0.0001, 1, "0.0", "0.0001"},
        {0.00001, 1, "0.0", "1e-05"},
        {1.0, -3, "1", "1"},         // negative precision acts as the smallest one
        {kNaN, 2, "nan", "nan"},
        {-kNaN, 2, "nan", "nan"},
        {kInf, 2, "inf", "inf"},
        {-kInf, 3, "-inf", "-inf"},
    };
    for (const Case& c : cases) {
        // The fixed text of 1e300 is too long for the table, so its row holds nullptr and the text
        // is checked after the loop.
        if (c.fixed) {
            EXPECT_EQ(format_fixed(c.v, c.n), QString(c.fixed)) << c.v << " " << c.n;
        }
        EXPECT_EQ(format_general(c.v, c.n), QString(c.general)) << c.v << " " << c.n;
    }
    // Every digit of the exact binary value, as Python prints it.
    EXPECT_EQ(format_fixed(1e300, 2),
              "10000000000000000525047602552044202487044685811081591549158541155118024579889081957863713750804478"
              "64043704443832883878176942523235360430575644792184786706982848387200926575803737830233794788090059"
              "36895323497079994508111903896764088007465274278014249457925878882005684283811566947219638686545940"
              "0540160.00");
    // The largest double has 309 digits before the point; the minus sign makes 310, and precision
    // 0 adds no point.
    EXPECT_EQ(format_fixed(-1.7976931348623157e308, 0).size(), 310);
    // The exact binary value of 0.1 ends after 55 significant digits, and general format drops
    // trailing zeros, so precisions of 800 and 1000 must give the same text.
    EXPECT_EQ(format_general(0.1, 1000), format_general(0.1, 800));
    EXPECT_EQ(format_general(0.1, 60), "0.1000000000000000055511151231257827021181583404541015625");
    // Fixed format, unlike general, keeps the zeros up to the requested precision.
    EXPECT_EQ(format_fixed(0.5, 40), "0.5000000000000000000000000000000000000000");
}

TEST(NumberText, ParseEdgeCases)
{
    EXPECT_EQ(parse_number(" 1.5\n"), 1.5);
    EXPECT_EQ(parse_number("+.5"), 0.5);
    // A value too large for a double is still a valid number and becomes infinity, not an empty
    // result.
    EXPECT_EQ(parse_number("1e400"), kInf);
    EXPECT_EQ(parse_number("-1e400"), -kInf);
    const auto tiny = parse_number("-1e-400");
    ASSERT_TRUE(tiny.has_value());
    EXPECT_EQ(*tiny, 0.0);
    // -0.0 == 0.0 holds, so the check above can't see whether the sign survived the underflow.
    EXPECT_TRUE(std::signbit(*tiny));
    // The 1 stands at decimal place 501, so the value is 1e-501 times 1e500. Either factor alone
    // is outside the range of a double; digits and exponent have to be combined before the range
    // is judged.
    EXPECT_EQ(parse_number("0." + QString(500, '0') + "1e500"), 0.1);
    EXPECT_TRUE(std::isnan(*parse_number("NaN")));
    EXPECT_EQ(parse_number("-INFINITY"), -kInf);
    // The number has to fill the whole text apart from outer blanks, and an underscore counts only
    // as a single one between digits.
    for (const char* bad : {"", "  ", "1.5 V", "1,5", "0x1p3", "nan(1)", "1e5.0", "++1", "1_", "1__2", ". 5"})
        EXPECT_FALSE(parse_number(bad).has_value()) << bad;

    EXPECT_EQ(parse_integer(" -42 "), -42);
    // Both ends of the range must be accepted. The lowest value has no positive counterpart in 64
    // bits, so reading the digits as a positive qint64 and negating last would overflow.
    EXPECT_EQ(parse_integer("9223372036854775807"), std::numeric_limits<qint64>::max());
    EXPECT_EQ(parse_integer("-9223372036854775808"), std::numeric_limits<qint64>::min());
    for (const char* bad : {"9223372036854775808", "-9223372036854775809", "1.0", "1e3", "", "-", "0x10", "4 2"})
        EXPECT_FALSE(parse_integer(bad).has_value()) << bad;
}

// Integers of any size (version parts), as Python's int reads and orders them.
TEST(NumberText, IntegerDigitsHaveNoSizeLimitAndCompareByValue)
{
    // The result is a normal form: no plus sign, blanks, underscores or leading zeros, no negative
    // zero, and ASCII digits whatever script was read.
    const std::pair<const char*, const char*> read[] = {
        {"7", "7"},
        {" +007 ", "7"},
        {"-0", "0"},
        {"000", "0"},
        {"1_000", "1000"},
        {"99999999999999999999", "99999999999999999999"},
        {"-00123456789012345678901234567890", "-123456789012345678901234567890"},
        {"\xD9\xA3", "3"},  // ARABIC-INDIC DIGIT THREE
    };
    // value_or turns a refusal into a text that matches no expected value, so the loop reports it
    // and goes on.
    for (const auto& [text, expected] : read)
        EXPECT_EQ(parse_integer_digits(QString::fromUtf8(text)).value_or("<none>"), expected) << text;
    for (const char* bad : {"", "-", "1.0", "1e3", "0x10", "4 2", "1_", "--1"})
        EXPECT_FALSE(parse_integer_digits(bad).has_value()) << bad;

    struct Order {
        const char* a;
        const char* b;
        int sign;
    };
    // Below zero the order by size turns round: -99999999999999999999 is longer than -2 and yet
    // smaller.
    const Order orders[] = {
        {"99999999999999999999", "2", 1},
        {"2", "99999999999999999999", -1},
        {"100000000000000000000", "99999999999999999999", 1},  // length first
        {"99999999999999999998", "99999999999999999999", -1},  // then digits
        {"0099", "99", 0},                                       // leading zeros dropped
        {"-99999999999999999999", "-2", -1},
        {"-2", "-99999999999999999999", 1},
        {"-1", "0", -1},
        {"-0", "0", 0},
        {"9223372036854775808", "9223372036854775807", 1},
    };
    for (const Order& o : orders) {
        // Only the sign of the result is checked, not its size: -7 would become 0 - 1 = -1.
        const int c = compare_integer_digits(o.a, o.b);
        EXPECT_EQ((c > 0) - (c < 0), o.sign) << o.a << " vs " << o.b;
    }
}

TEST(NumberText, ReplyNumberIsThePlainDecimalGrammar)
{
    // Outer blanks and a point without digits on one side are accepted. 1e999 overflows to
    // infinity, although the word "inf" is refused below.
    const std::pair<const char*, double> good[] = {
        {"5.0", 5.0},          {"+1.234500E+01", 12.345}, {"-0.5", -0.5},   {" 12\n", 12.0},
        {"\t3.3\r\n", 3.3}, {".5", 0.5},               {"5.", 5.0},      {"1e-3", 0.001},
        {"-9.9E37", -9.9e37},  {"0", 0.0},                {"1e999", kInf},
    };
    for (const auto& [text, value] : good)
        EXPECT_EQ(parse_reply_number(QString::fromUtf8(text)), value) << text;

    // float() takes all of these; an instrument reply never carries them.
    for (const char* bad : {"1_0", "\u0661\u0662", "\uff11", "inf", "-Infinity", "nan", "", " ", ".", "+", "1e",
                            "1e+", "1.2.3", "1,5", "5 V", "0x10", "++1", "1.5e3.0", "e5"})
        EXPECT_FALSE(parse_reply_number(QString::fromUtf8(bad)).has_value()) << bad;
    // The general parser takes the text that the reply parser has just refused, so the two can't
    // be exchanged.
    EXPECT_EQ(parse_number(QString::fromUtf8("1_0")), 10.0);
}

TEST(NumberText, RoundDecimalEdgeCases)
{
    // Ties go to the even neighbour: 0.125 is exact in binary and gives 0.12, and 1250 is 12.5
    // hundreds and gives 1200. 2.675 is stored slightly low, so it is no tie and goes down.
    EXPECT_EQ(round_decimal(0.125, 2), 0.12);
    EXPECT_EQ(round_decimal(2.675, 2), 2.67);
    EXPECT_EQ(round_decimal(1250.0, -2), 1200.0);
    EXPECT_EQ(round_decimal(1350.0, -2), 1400.0);
    EXPECT_EQ(round_decimal(1250.0000000000002, -2), 1300.0);  // the fraction breaks the tie
    EXPECT_EQ(round_decimal(999.9, -3), 1000.0);
    EXPECT_EQ(round_decimal(499.0, -3), 0.0);
    // Exactly half a thousand goes to the even multiple, 0; 500.5 below is past the half and goes
    // up.
    EXPECT_EQ(round_decimal(500.0, -3), 0.0);
    EXPECT_EQ(round_decimal(500.5, -3), 1000.0);
    // A negative value that rounds to zero keeps its sign, which an equality check would not show.
    EXPECT_TRUE(std::signbit(round_decimal(-0.4, 0)));
    EXPECT_TRUE(std::signbit(round_decimal(-4.0, -1)));
    // Ten to the power 400 is not a finite double, so scaling by it can't work; with that many
    // places the value has to come back unchanged, even the smallest one.
    EXPECT_EQ(round_decimal(1.5, 400), 1.5);
    EXPECT_EQ(round_decimal(5e-324, 400), 5e-324);
    EXPECT_EQ(round_decimal(1e300, -400), 0.0);
    // At the 308th power of ten, 1.797 rounds up to 2, and 2e308 is outside the range of a double.
    EXPECT_EQ(round_decimal(1.7976931348623157e308, -308), kInf);
    EXPECT_EQ(round_decimal(-kInf, 2), -kInf);
    EXPECT_TRUE(std::isnan(round_decimal(kNaN, 2)));
}

// The numeric texts must not follow the process locale (Qt applies the environment's locale).
TEST(NumberText, IgnoresTheCLocale)
{
    const char* chosen = nullptr;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
        // setlocale returns null and changes nothing when a locale is not installed, so the loop
        // stops at the first one that took effect.
        if (std::setlocale(LC_ALL, name)) {
            chosen = name;
            break;
        }
    }
    if (!chosen)
        GTEST_SKIP() << "no locale with a decimal comma installed";
    EXPECT_EQ(format_shortest(1.5), "1.5");
    EXPECT_EQ(format_fixed(1.5, 2), "1.50");
    EXPECT_EQ(format_general(1.5, 3), "1.5");
    EXPECT_EQ(parse_number("1.5"), 1.5);
    EXPECT_FALSE(parse_number("1,5").has_value());
    // The locale belongs to the whole process, so it is set to "C" for tests that run later. The
    // checks above are EXPECTs, which continue after a failure, so this line is still reached.
    std::setlocale(LC_ALL, "C");
}

}  // namespace

TEST(NumberTextGolden, FormatExponentIsPythonE)
{
    // Must follow the columns of exponent.tsv: entry i is compared with cell i + 1, since cell 0
    // holds the bits and there is no repr column here.
    const std::vector<int> precisions{0, 1, 3, 6, 9, 17};
    int rows = 0;
    int failures = 0;
    for (const QByteArray& line : golden_bytes("exponent.tsv").split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // Counted so that an empty table fails the size check at the end instead of passing
        // without a comparison.
        ++rows;
        const QStringList cells = QString::fromLatin1(line).split('\t');
        const double x = double_from_bits(cells[0].toULongLong(nullptr, 16));
        for (size_t i = 0; i < precisions.size(); ++i) {
            const QString got = format_exponent(x, precisions[i]);
            if (got != cells[int(i) + 1] && ++failures < 20)
                ADD_FAILURE() << cells[0].toStdString() << " .e" << precisions[i] << ": " << got.toStdString()
                              << " != " << cells[int(i) + 1].toStdString();
        }
    }
    EXPECT_GT(rows, 1500);
    EXPECT_EQ(failures, 0);
}

TEST(NumberText, FormatExponentSpecialValues)
{
    EXPECT_EQ(format_exponent(1e-6, 9), QStringLiteral("1.000000000e-06"));
    EXPECT_EQ(format_exponent(-0.25, 6), QStringLiteral("-2.500000e-01"));
    EXPECT_EQ(format_exponent(-0.0, 6), QStringLiteral("-0.000000e+00"));
    EXPECT_EQ(format_exponent(std::nan(""), 6), QStringLiteral("nan"));
    EXPECT_EQ(format_exponent(-std::nan(""), 9), QStringLiteral("nan"));
    EXPECT_EQ(format_exponent(-HUGE_VAL, 6), QStringLiteral("-inf"));
    // A negative precision acts as 0. 1.5 is then a tie between 1 and 2 and goes to the even 2.
    EXPECT_EQ(format_exponent(1.5, -1), QStringLiteral("2e+00"));
}
