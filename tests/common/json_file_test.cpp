/*
 * Checks reading and writing of JSON files: the dump must match golden bytes, and every failure
 * must name the file. Reading refuses a byte order mark, nesting beyond 128 levels, syntax errors,
 * overflowing reals and integers beyond 64 bits. Writing must either replace the file whole or
 * leave the old one as it was. Most tests write bytes into a temporary directory, read them back
 * through the code under test and compare the error text.
 */
#include "common/json_file.h"
#include "support/file_bytes.h"
#include "support/file_size_limit.h"
#include "support/nested_json.h"

#include "golden.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <limits>

// Lets the test library print a QString as text in failure messages. It finds the function through
// the argument's namespace, and QString lives in the global one, so this has to stay outside the
// unnamed namespace.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using Json = nlohmann::ordered_json;


TEST(JsonFile, ReadThenWriteGivesPythonsBytes)
{
    const QByteArray expected = golden_bytes("document.json");
    ASSERT_FALSE(expected.isEmpty());
    QString error;
    const auto doc = read_json_file(golden_path("document.json"), &error);
    ASSERT_TRUE(doc.has_value()) << error.toStdString();
    EXPECT_EQ(json_dump(*doc), expected);

    QTemporaryDir dir;
    const QString path = dir.filePath("out.json");
    ASSERT_TRUE(write_json_file(path, *doc, &error)) << error.toStdString();
    EXPECT_EQ(file_bytes(path), expected);
    // The dump ends at the closing bracket, with no final newline.
    EXPECT_FALSE(expected.endsWith('\n'));
}

TEST(JsonFile, DocumentBuiltInCodeMatchesPython)
{
    // The same values as the golden file's "floats", built in code rather than parsed.
    Json floats = Json::array({1.0, 0.1, 1e-05, 0.0001, -0.0, 0.1 + 0.2, 1e15, 1e16, 123456789012345.6, 1.5e300,
                               5e-324, 1.7976931348623157e308, 100000.0, 2.5e-07, 1234567890123456.8,
                               2.139001514506733e+16, 4.045742476473457e-243});
    const Json golden = golden_json("document.json");
    // Comparing dumped text is stricter than comparing values: -0.0 equals 0.0 as a number, but
    // the two print differently.
    EXPECT_EQ(json_dump(floats), json_dump(golden["floats"]));
    EXPECT_EQ(json_dump(Json::array({1, 1.0})), "[\n  1,\n  1.0\n]");

    Json doc = Json::object();
    doc["名称"] = QString::fromUtf8("电源 ①").toStdString();
    doc["tab"] = "a\tb\x01";
    doc["list"] = Json::array();
    doc["obj"] = Json::object();
    EXPECT_EQ(json_dump(doc),
              QByteArray("{\n  \"名称\": \"电源 ①\",\n  \"tab\": \"a\\tb\\u0001\",\n  \"list\": [],\n  \"obj\": {}\n}"));
}

TEST(JsonFile, NonFiniteAndInvalidUtf8)
{
    const Json doc = Json::array({std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()});
    // JSON has no notation for NaN or infinity, so both are written as null and the number is lost
    // on the next read.
    EXPECT_EQ(json_dump(doc), "[\n  null,\n  null\n]");
    // The byte FF is never valid UTF-8 and is replaced by U+FFFD instead of making the dump throw.
    // The literal is split because "\xffb" would be read as one longer hex escape.
    EXPECT_EQ(json_dump(Json("a\xff" "b")), "\"a\xEF\xBF\xBD" "b\"");
    EXPECT_EQ(json_dump(Json(nullptr)), "null");
    EXPECT_EQ(json_dump(Json(true)), "true");
}

TEST(JsonFile, ReadErrorsNameTheFile)
{
    QTemporaryDir dir;
    const QByteArray bom_deep = "\xEF\xBB\xBF" + nested_arrays(200);
    // Proves that this text is too deep even with its mark, so the BOM message expected below
    // shows which check comes first.
    ASSERT_FALSE(json_nesting_error(std::string_view(bom_deep.constData(), bom_deep.size())).isEmpty());
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* part;
    };
    const Case cases[] = {
        {"bom.json", "\xEF\xBB\xBF{}", "BOM"},
        // The mark refuses the file before its text is looked at, however deep the text nests.
        {"bom-deep.json", bom_deep, "BOM"},
        {"broken.json", "{\"a\": 1,}", "parse error"},
        {"empty.json", "", "parse error"},
        {"trailing.json", "{} x", "parse error"},
        {"overflow.json", "{\"voltage\": 1e999}", "number overflow"},
        {"deep-overflow.json", "[[{\"a\": [-1e400]}]]", "number overflow"},
    };
    for (const Case& c : cases) {
        const QString path = dir.filePath(c.name);
        write_bytes(path, c.bytes);
        QString error;
        EXPECT_FALSE(read_json_file(path, &error).has_value()) << c.name;
        EXPECT_TRUE(error.startsWith(path + ": ")) << error.toStdString();
        EXPECT_TRUE(error.contains(c.part)) << error.toStdString();
    }
    QString error;
    const QString missing = dir.filePath("missing.json");
    EXPECT_FALSE(read_json_file(missing, &error).has_value());
    EXPECT_TRUE(error.startsWith(missing + ": ")) << error.toStdString();
}

TEST(JsonFile, KeepsKeyOrderAndNumberKinds)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("order.json");
    // 18446744073709551615 is 2^64 - 1, which fits only an unsigned 64-bit integer and must not
    // turn into a real.
    write_bytes(path, "{\"z\": 1, \"a\": 1.0, \"m\": 18446744073709551615}");
    const auto doc = read_json_file(path);
    ASSERT_TRUE(doc.has_value());
    std::vector<std::string> keys;
    for (auto it = doc->begin(); it != doc->end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
    EXPECT_TRUE((*doc)["z"].is_number_integer());
    EXPECT_TRUE((*doc)["a"].is_number_float());
    EXPECT_EQ(json_dump(*doc), "{\n  \"z\": 1,\n  \"a\": 1.0,\n  \"m\": 18446744073709551615\n}");
}

// The expected outcome of a read. REFUSED is a document turned down by a limit with an exact
// message; PARSE_ERROR is a syntax error reported by the parser.
enum class Read { LOADS, REFUSED, PARSE_ERROR };

// A document nested deeper than the limit is refused before it is built: building, copying or
// writing one recurses per level and overflowed the stack at about 100 000 levels.
TEST(JsonFile, NestingDeeperThanTheLimitIsRefusedBeforeParsing)
{
    const QString too_deep = QStringLiteral("JSON 嵌套层数超过 128");
    struct Case {
        const char* title;
        QByteArray text;
        Read read;
    };
    // A thousand brackets inside one quoted text, which add no nesting.
    const QByteArray deep_string = "\"" + QByteArray(1000, '[') + "\"";
    // The outermost value is level 1, so an object around 127 arrays makes 128 and loads, while
    // one around 128 arrays makes 129 and is refused. Depth is the longest path, not a sum: two
    // siblings of 127 inside one array still reach only 128.
    const Case cases[] = {
        {"128 arrays", nested_arrays(128), Read::LOADS},
        {"129 arrays", nested_arrays(129), Read::REFUSED},
        {"the top object is level 1", "{\"x\": " + nested_arrays(127) + "}", Read::LOADS},
        {"one more under the top object", "{\"x\": " + nested_arrays(128) + "}", Read::REFUSED},
        {"objects count as arrays do", nested_arrays(127, "{\"a\": 1}"), Read::LOADS},
        {"an object at level 129", nested_arrays(128, "{}"), Read::REFUSED},
        {"siblings do not add up", "[" + nested_arrays(127) + ", " + nested_arrays(127) + "]", Read::LOADS},
        {"brackets inside a text do not count", "[" + deep_string + "]", Read::LOADS},
        {"100 000 levels (200 KB)", "{\"name\": \"deep\", \"x\": " + nested_arrays(100000) + ", \"steps\": []}",
         Read::REFUSED},
        {"10^6 levels never closed", QByteArray(1000000, '['), Read::REFUSED},
        {"deep past a syntax error", "[1,,]" + nested_arrays(200), Read::PARSE_ERROR},
        {"deep before a syntax error", nested_arrays(200) + ",,", Read::REFUSED},
    };
    QTemporaryDir dir;
    const QString path = dir.filePath("doc.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // The check works on the raw text and reports depth only if the limit is passed before the
        // first syntax error. "[1,,]" followed by 200 levels is therefore left to the parser,
        // while 200 levels followed by ",," is refused for depth.
        EXPECT_EQ(json_nesting_error(std::string_view(c.text.constData(), c.text.size())),
                  c.read == Read::REFUSED ? too_deep : QString());
        write_bytes(path, c.text);
        QString error;
        const auto doc = read_json_file(path, &error);
        EXPECT_EQ(doc.has_value(), c.read == Read::LOADS) << error.toStdString();
        if (c.read == Read::REFUSED) {
            EXPECT_EQ(error, path + ": " + too_deep);
        }
        if (c.read == Read::PARSE_ERROR) {
            EXPECT_TRUE(error.contains("parse error")) << error.toStdString();
        }
    }
}

// Writing back is bounded by the same limit: a document built deeper fails like a full disk.
TEST(JsonFile, WritingADocumentDeeperThanTheLimitFailsAndKeepsTheOldFile)
{
    // Starts with one empty array and wraps it levels - 1 times, so nested(128) has exactly 128
    // levels. Moving the inner array avoids copying the whole nest at each step.
    const auto nested = [](int levels) {
        Json j = Json::array();
        for (int i = 1; i < levels; ++i) {
            Json outer = Json::array();
            outer.push_back(std::move(j));
            j = std::move(outer);
        }
        return j;
    };
    EXPECT_EQ(json_dump(nested(128)).count('['), 128);
    // The dump itself signals the limit by throwing; the file writer below reports the same
    // condition as false plus an error text.
    EXPECT_THROW(json_dump(nested(129)), std::runtime_error);

    QTemporaryDir dir;
    const QString path = dir.filePath("keep.json");
    ASSERT_TRUE(write_json_file(path, Json{{"a", 1}}));
    QString error;
    // The object around the 128 arrays adds one level, making 129.
    EXPECT_FALSE(write_json_file(path, Json{{"x", nested(128)}}, &error));
    EXPECT_EQ(error, path + ": JSON 嵌套层数超过 128");
    EXPECT_EQ(file_bytes(path), "{\n  \"a\": 1\n}");
}

// The parser turns an integer literal outside the 64-bit range into a real; a reader would then
// store a different number, so such a file is refused, naming the member that holds it.
TEST(JsonFile, IntegersBeyondSixtyFourBitsAreRefusedAsAWrongType)
{
    struct Case {
        QByteArray text;
        Read read;
        const char* reason;  // of a refusal
    };
    // The integers sit just outside 64 bits: 18446744073709551616 is 2^64, and
    // -9223372036854775809 is one below the signed minimum. The message names the nearest
    // enclosing key, so measure_count rather than steps, and c even through two arrays; with no
    // key at all it shows the literal. In the row with a trailing comma the syntax error wins over
    // the oversized integer.
    const Case cases[] = {
        {R"({"steps": [{"config": {"measure_count": 18446744073709551616}}]})", Read::REFUSED, "字段类型错误: measure_count"},
        {R"({"a": [1, -9223372036854775809]})", Read::REFUSED, "字段类型错误: a"},
        {R"({"a": {"b": 1}, "c": [[99999999999999999999999999]]})", Read::REFUSED, "字段类型错误: c"},
        {"[100000000000000000000]", Read::REFUSED, "字段类型错误: 100000000000000000000"},
        {R"({"x": 18446744073709551616, })", Read::PARSE_ERROR, ""},
        // What 64 bits hold, and reals of any size, read as they stand.
        {R"({"u": 18446744073709551615, "i": -9223372036854775808, "r": 1e20, "e": 1.0E5, "f": 100000000000000000000.0})",
         Read::LOADS, ""},
    };
    QTemporaryDir dir;
    const QString path = dir.filePath("n.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        write_bytes(path, c.text);
        QString error;
        const auto doc = read_json_file(path, &error);
        // This has to stop the test on a mismatch, because the LOADS branch below dereferences the
        // document.
        ASSERT_EQ(doc.has_value(), c.read == Read::LOADS) << error.toStdString();
        if (c.read == Read::REFUSED) {
            EXPECT_EQ(error, path + ": " + QString::fromUtf8(c.reason));
        }
        if (c.read == Read::PARSE_ERROR) {
            EXPECT_TRUE(error.contains("parse error")) << error.toStdString();
        }
        if (c.read == Read::LOADS) {
            // 2^64 - 1 stays unsigned, -2^63 stays an integer, and a literal with a fraction part
            // is a real however large its whole part is.
            EXPECT_TRUE((*doc)["u"].is_number_unsigned());
            EXPECT_TRUE((*doc)["i"].is_number_integer());
            EXPECT_TRUE((*doc)["f"].is_number_float());
        }
    }
}

TEST(JsonFile, FailedWriteKeepsOldFile)
{
    QTemporaryDir dir;
    QString error;
    const QString missing_dir = dir.filePath("no/such/dir/x.json");
    // Missing parent directories are not created.
    EXPECT_FALSE(write_json_file(missing_dir, Json::object(), &error));
    EXPECT_TRUE(error.startsWith(missing_dir + ": ")) << error.toStdString();

    const QString path = dir.filePath("keep.json");
    ASSERT_TRUE(write_json_file(path, Json{{"a", 1}}));
    // The second document replaces the first entirely; the keys are not merged.
    ASSERT_TRUE(write_json_file(path, Json{{"b", 2}}));
    EXPECT_EQ(file_bytes(path), "{\n  \"b\": 2\n}");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"keep.json"});

    // A write cut short (a full disk) is a failure, and the old file stays whole.
    const Json big{{"c", std::string(4096, 'x')}};
    {
        // 64 bytes cannot hold the 4096-character text, so the write must break off partway. EFBIG
        // is the system's error for passing a file size limit, and the block keeps the limit to
        // this one write.
        const FileSizeLimit limit(64);
        EXPECT_FALSE(write_json_file(path, big, &error));
    }
    // The system's reason, not Qt's "Unknown error" for a short write.
    EXPECT_EQ(error, path + ": " + qt_error_string(EFBIG));
    EXPECT_EQ(file_bytes(path), "{\n  \"b\": 2\n}");
    // The failed write must not leave its partial output behind under another name.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"keep.json"});
}

}  // namespace

TEST(JsonFile, AsciiDumpIsPythonsEnsureAscii)
{
    const Json doc{{"max_field_gauss", 200.0},
                   {"current_per_gauss", 0.025125},
                   {"model", "SCPI\xE7\x94\xB5\xE6\xBA\x90 \xF0\x9F\xA7\xB2 \x7F\xC3\xA9\"\\"}};
    EXPECT_EQ(json_dump(doc, JsonText::ASCII), golden_bytes("panel_config_ascii.json"));
    // Without the ASCII option the same kind of character stays as raw UTF-8.
    EXPECT_EQ(json_dump(Json("\xE7\x94\xB5")), "\"\xE7\x94\xB5\"");
}
