/*
 * Pins down a value type that holds null, bool, integer, real or text, and an ordered record of
 * such values, both of which convert to JSON and back. The value tests run tables of samples
 * through typed reads, display text and a JSON round trip, then check equality and which JSON
 * values can be held at all. The record tests cover insertion order, defaults, removal and
 * equality that depends on order. Each test builds its own objects, so nothing is shared and the
 * tests can run in any order.
 */
#include "common/config_value.h"

#include "common/json_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using Json = nlohmann::ordered_json;

TEST(ConfigValue, KindsAndTypedReads)
{
    struct Case {
        ConfigValue v;
        const char* kind;
        bool as_bool;
        qint64 as_int;
        double as_double;
        QString as_text;
        QString display;
    };
    // Defaults used below: bool true, int -7, double -7.5, text "def".
    const Case cases[] = {
        {ConfigValue(), "null", true, -7, -7.5, "def", "None"},
        {ConfigValue(false), "bool", false, -7, -7.5, "def", "False"},
        {ConfigValue(true), "bool", true, -7, -7.5, "def", "True"},
        {ConfigValue(3), "int", true, 3, 3.0, "def", "3"},
        {ConfigValue(qint64(-9223372036854775807LL - 1)), "int", true, std::numeric_limits<qint64>::min(),
         -9223372036854775808.0, "def", "-9223372036854775808"},
        {ConfigValue(1.0), "double", true, 1, 1.0, "def", "1.0"},
        {ConfigValue(2.5), "double", true, -7, 2.5, "def", "2.5"},
        {ConfigValue(1e-05), "double", true, -7, 1e-05, "def", "1e-05"},
        {ConfigValue(9223372036854775808.0), "double", true, -7, 9223372036854775808.0, "def", "9.223372036854776e+18"},
        {ConfigValue(std::numeric_limits<double>::infinity()), "double", true, -7,
         std::numeric_limits<double>::infinity(), "def", "inf"},
        {ConfigValue("电压"), "text", true, -7, -7.5, QString::fromUtf8("电压"), QString::fromUtf8("电压")},
        {ConfigValue(QString("5")), "text", true, -7, -7.5, "5", "5"},  // text is never read as a number
    };
    for (const Case& c : cases) {
        // As a std::string the kind compares by characters; comparing the const char* with a
        // literal would compare addresses.
        const std::string kind = c.kind;
        SCOPED_TRACE(c.display.toStdString());
        EXPECT_EQ(c.v.is_null(), kind == "null");
        EXPECT_EQ(c.v.is_bool(), kind == "bool");
        EXPECT_EQ(c.v.is_int(), kind == "int");
        EXPECT_EQ(c.v.is_double(), kind == "double");
        EXPECT_EQ(c.v.is_number(), kind == "int" || kind == "double");
        EXPECT_EQ(c.v.is_text(), kind == "text");
        // The default passed is true, so only the stored false shows that a bool is read rather
        // than replaced by the default.
        EXPECT_EQ(c.v.as_bool(true), c.as_bool);
        // A real reads as an integer only when it is whole and in range: 1.0 gives 1, while 2.5
        // and 9223372036854775808.0 (2^63, one past the largest qint64) give the default -7.
        EXPECT_EQ(c.v.as_int(-7), c.as_int);
        // Integers widen to double. The smallest qint64 is -2^63, a power of two that a double
        // holds exactly, so an exact comparison works for it.
        EXPECT_EQ(c.v.as_double(-7.5), c.as_double);
        // Other kinds are not formatted here: the integer 3 answers "def", and only the display
        // text turns it into "3".
        EXPECT_EQ(c.v.as_text("def"), c.as_text);
        EXPECT_EQ(c.v.to_display_text(), c.display);
        // The trip uses the in-memory JSON value, which can carry infinity; dumped text would turn
        // it into null.
        EXPECT_EQ(ConfigValue::from_json(c.v.to_json()), c.v);  // JSON keeps the kind
    }
}

TEST(ConfigValue, EqualityKeepsKindsApart)
{
    // A different kind is enough to make values unequal, even where plain C++ finds 1 == 1.0 and 1
    // == true.
    EXPECT_NE(ConfigValue(1), ConfigValue(1.0));
    EXPECT_NE(ConfigValue(1), ConfigValue(true));
    EXPECT_NE(ConfigValue("1"), ConfigValue(1));
    // On 64-bit Linux qint64 is long long and std::int64_t is long, so int and these two are three
    // distinct C++ types that must land in the same integer kind.
    EXPECT_EQ(ConfigValue(1), ConfigValue(qint64(1)));
    EXPECT_EQ(ConfigValue(1), ConfigValue(std::int64_t(1)));
    // A string literal must become text. C++ prefers the built-in pointer-to-bool conversion over
    // a user-defined one to QString, so without care a literal could end up as true.
    EXPECT_EQ(ConfigValue("a"), ConfigValue(QString("a")));
    // NaN keeps its usual rule of differing from itself, so a NaN row in the first test's table
    // would fail the round-trip check.
    EXPECT_NE(ConfigValue(std::nan("")), ConfigValue(std::nan("")));
    EXPECT_EQ(ConfigValue(), ConfigValue());
}

TEST(ConfigValue, FromJsonOfEveryKind)
{
    EXPECT_TRUE(ConfigValue::from_json(Json::parse("1")).is_int());
    EXPECT_TRUE(ConfigValue::from_json(Json::parse("1.0")).is_double());
    EXPECT_TRUE(ConfigValue::from_json(Json::parse("-1")).is_int());
    // The JSON library stores a non-negative literal as unsigned and a negative one as signed, so
    // the two ends of the range arrive through different number types.
    EXPECT_EQ(ConfigValue::from_json(Json::parse("9223372036854775807")), ConfigValue(qint64(9223372036854775807LL)));
    EXPECT_EQ(ConfigValue::from_json(Json::parse("-9223372036854775808")), ConfigValue(qint64(-9223372036854775807LL - 1)));
    // Arrays and objects have no kind here and come back as null, which looks the same as a real
    // JSON null; holds() tells the two apart.
    EXPECT_TRUE(ConfigValue::from_json(Json::parse("[1]")).is_null());
    EXPECT_TRUE(ConfigValue::from_json(Json::parse("{}")).is_null());
}

// A value the record cannot hold is not turned into another: an integer past the signed range
// once came back as the real 1.8446744073709552e+19, and the next save wrote that real.
TEST(ConfigValue, HoldsOnlyWhatItKeepsUnchanged)
{
    struct Case {
        const char* json;
        bool held;
    };
    // The upper edge is 2^63 - 1: 9223372036854775807 is held, and one more is not, although the
    // JSON library itself still parses it as an unsigned integer.
    const Case cases[] = {
        {"null", true},  {"true", true}, {"-5", true}, {"9223372036854775807", true}, {"-9223372036854775808", true},
        {"1.5", true},   {"\"x\"", true},
        {"9223372036854775808", false}, {"18446744073709551615", false}, {"[1]", false}, {"{}", false},
    };
    for (const Case& c : cases) {
        const Json j = Json::parse(c.json);
        EXPECT_EQ(ConfigValue::holds(j), c.held) << c.json;
        // A null result alone does not prove a refusal, since the held "null" row gives null as
        // well.
        if (!c.held) {
            EXPECT_TRUE(ConfigValue::from_json(j).is_null()) << c.json;
        }
    }
    // The bytes EF BB BF encode U+FEFF. A decoder that drops a leading byte order mark would
    // return just "x" and change the stored text.
    EXPECT_EQ(ConfigValue::from_json(Json("\xEF\xBB\xBFx")).as_text(), QString(QChar(0xFEFF)) + "x");
}

TEST(ConfigRecord, OrderGettersAndRemoval)
{
    ConfigRecord r;
    EXPECT_TRUE(r.empty());
    r.set("voltage", 1.5);
    r.set("channel", 2);
    r.set("enabled", true);
    r.set("name", "输出");
    r.set("voltage", 3.0);  // keeps its first position
    EXPECT_EQ(r.keys(), QStringList({"voltage", "channel", "enabled", "name"}));
    EXPECT_EQ(r.size(), 4);
    EXPECT_EQ(r.get_double("voltage", 0), 3.0);
    EXPECT_EQ(r.get_int("channel", 0), 2);
    // An integer entry answers a real read, as it does for a single value.
    EXPECT_EQ(r.get_double("channel", 0), 2.0);
    EXPECT_EQ(r.get_bool("enabled", false), true);
    EXPECT_EQ(r.get_text("name", ""), QString::fromUtf8("输出"));
    // Missing keys and wrong kinds answer the default.
    EXPECT_EQ(r.get_int("missing", 5), 5);
    EXPECT_EQ(r.get_text("channel", "x"), "x");
    EXPECT_EQ(r.get_bool("name", true), true);
    EXPECT_TRUE(r.get("missing").is_null());
    EXPECT_FALSE(r.contains("missing"));

    std::vector<QString> seen;
    for (const auto& item : r)
        seen.push_back(item.first);
    EXPECT_EQ(seen, (std::vector<QString>{"voltage", "channel", "enabled", "name"}));

    EXPECT_TRUE(r.remove("channel"));
    // The result says whether the key was there, so a second removal is a harmless false.
    EXPECT_FALSE(r.remove("channel"));
    EXPECT_EQ(r.keys(), QStringList({"voltage", "enabled", "name"}));
}

TEST(ConfigRecord, JsonRoundTripKeepsOrderAndKinds)
{
    ConfigRecord r;
    r.set("nplc", 1);
    r.set("level", 1.0);
    // A stored null is still an entry and is written out as "range": null.
    r.set("range", ConfigValue());
    r.set("auto", false);
    r.set("unit", "V");
    EXPECT_EQ(json_dump(r.to_json()),
              "{\n  \"nplc\": 1,\n  \"level\": 1.0,\n  \"range\": null,\n  \"auto\": false,\n  \"unit\": \"V\"\n}");
    const ConfigRecord back = ConfigRecord::from_json(r.to_json());
    EXPECT_EQ(back, r);
    EXPECT_TRUE(back.get("nplc").is_int());
    EXPECT_TRUE(back.get("level").is_double());

    ConfigRecord reordered;
    reordered.set("level", 1.0);
    reordered.set("nplc", 1);
    // Both records hold the same pairs, but equality also compares their order.
    EXPECT_NE(ConfigRecord::from_json(Json::parse(R"({"nplc": 1, "level": 1.0})")), reordered);
    // JSON that is not an object gives an empty record rather than an error.
    EXPECT_TRUE(ConfigRecord::from_json(Json::parse("[1, 2]")).empty());
    EXPECT_EQ(json_dump(ConfigRecord().to_json()), "{}");
}

}  // namespace
