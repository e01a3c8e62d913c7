#include "common/json_file.h"
#include "support/file_size_limit.h"

#include "golden.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <limits>

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using Json = nlohmann::ordered_json;

QByteArray file_bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write_bytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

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
    EXPECT_FALSE(expected.endsWith('\n'));
}

TEST(JsonFile, DocumentBuiltInCodeMatchesPython)
{
    // The same values as the golden file's "floats", built in code rather than parsed.
    Json floats = Json::array({1.0, 0.1, 1e-05, 0.0001, -0.0, 0.1 + 0.2, 1e15, 1e16, 123456789012345.6, 1.5e300,
                               5e-324, 1.7976931348623157e308, 100000.0, 2.5e-07, 1234567890123456.8,
                               2.139001514506733e+16, 4.045742476473457e-243});
    const Json golden = golden_json("document.json");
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
    EXPECT_EQ(json_dump(doc), "[\n  null,\n  null\n]");
    EXPECT_EQ(json_dump(Json("a\xff" "b")), "\"a\xEF\xBF\xBD" "b\"");
    EXPECT_EQ(json_dump(Json(nullptr)), "null");
    EXPECT_EQ(json_dump(Json(true)), "true");
}

TEST(JsonFile, ReadErrorsNameTheFile)
{
    QTemporaryDir dir;
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* part;
    };
    const Case cases[] = {
        {"bom.json", "\xEF\xBB\xBF{}", "BOM"},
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

TEST(JsonFile, FailedWriteKeepsOldFile)
{
    QTemporaryDir dir;
    QString error;
    const QString missing_dir = dir.filePath("no/such/dir/x.json");
    EXPECT_FALSE(write_json_file(missing_dir, Json::object(), &error));
    EXPECT_TRUE(error.startsWith(missing_dir + ": ")) << error.toStdString();

    const QString path = dir.filePath("keep.json");
    ASSERT_TRUE(write_json_file(path, Json{{"a", 1}}));
    ASSERT_TRUE(write_json_file(path, Json{{"b", 2}}));
    EXPECT_EQ(file_bytes(path), "{\n  \"b\": 2\n}");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"keep.json"});

    // A write cut short (a full disk) is a failure, and the old file stays whole.
    const Json big{{"c", std::string(4096, 'x')}};
    {
        const FileSizeLimit limit(64);
        EXPECT_FALSE(write_json_file(path, big, &error));
    }
    // The system's reason, not Qt's "Unknown error" for a short write.
    EXPECT_EQ(error, path + ": " + qt_error_string(EFBIG));
    EXPECT_EQ(file_bytes(path), "{\n  \"b\": 2\n}");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"keep.json"});
}

}  // namespace

TEST(JsonFile, AsciiDumpIsPythonsEnsureAscii)
{
    const Json doc{{"max_field_gauss", 200.0},
                   {"current_per_gauss", 0.025125},
                   {"model", "SCPI\xE7\x94\xB5\xE6\xBA\x90 \xF0\x9F\xA7\xB2 \x7F\xC3\xA9\"\\"}};
    EXPECT_EQ(json_dump(doc, JsonText::ASCII), golden_bytes("panel_config_ascii.json"));
    EXPECT_EQ(json_dump(Json("\xE7\x94\xB5")), "\"\xE7\x94\xB5\"");
}
