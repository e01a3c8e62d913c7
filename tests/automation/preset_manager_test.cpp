/*
 * Checks a store that keeps each flow preset as a JSON file in one folder, from the exact bytes it
 * writes to its answer when a file or the folder itself is unusable. The fixture gives each of its
 * tests a fresh temporary folder and a store on it. Tests then go in through the store, or place
 * files beside it with write_bytes and see how listing, loading, renaming and deleting react.
 * Failures are judged on two channels: the return value and the captured console lines, so a
 * capture has to exist before the call it watches. A missing file is a silent failure, while one
 * that is present but unusable gives a line.
 */
#include "automation/preset_manager.h"

#include "common/console.h"
#include "common/failure_reason.h"
#include "common/golden.h"
#include "support/nested_json.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <stdexcept>

namespace {

using Json = nlohmann::ordered_json;

// A file that cannot be opened yields a visible marker instead of empty bytes, so a comparison
// fails with a readable text and cannot match an empty expectation.
QByteArray file_bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Puts content on disk that the store itself would not write. The ASSERT inside needs a void
// function and leaves only this helper: the calling test goes on after a failure here.
void write_bytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

// Sets the items in the order they are listed. That order matters, because the key order of a
// loaded record is compared later.
ConfigRecord record(std::initializer_list<ConfigRecord::Item> items)
{
    ConfigRecord r;
    for (const auto& item : items)
        r.set(item.first, item.second);
    return r;
}

// Has to describe the same preset as the golden file preset.json, since the saved bytes are
// compared with it. The values cover what a JSON writer can get wrong: non-ASCII text, a line
// break, an integer beside a whole-number double, a small exponent, a boolean and a step without
// settings.
FlowPreset golden_preset()
{
    FlowPreset p;
    p.name = QStringLiteral("温度扫描 测试");
    p.description = QStringLiteral("先升温，再测量\n第二行");
    p.created_at = QStringLiteral("2026-12-20 09:15:00");
    p.updated_at = QStringLiteral("2026-12-21 18:30:05");
    p.steps.append({QStringLiteral("设置电源"), record({{"device", "TCPIP::127.0.0.1::hislip0::INSTR"},
                                                      {"channel", 1},
                                                      {"voltage", 5.0},
                                                      {"current", 1e-06}})});
    p.steps.append({QStringLiteral("设置磁场"), record({{"field_gauss", 0.0}, {"voltage", 5.0}, {"auto_output_on", true}})});
    p.steps.append({QStringLiteral("开启磁场"), ConfigRecord()});
    return p;
}

// A preset without steps whose creation time is fixed; the update time can be chosen because the
// listing sorts by it.
FlowPreset simple_preset(const QString& name, const QString& updated = QStringLiteral("2026-01-01 00:00:00"))
{
    FlowPreset p;
    p.name = name;
    p.description = QStringLiteral("d");
    p.created_at = QStringLiteral("2026-01-01 00:00:00");
    p.updated_at = updated;
    return p;
}

// The store is declared after the temporary folder, so it is destroyed first and its folder
// outlives it.
class PresetStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        // This subfolder does not exist yet: the store's constructor has to create it, which the
        // first test checks.
        dir = tmp.filePath("presets");
        store = std::make_unique<PresetManager>(dir);
    }
    // Builds a path straight from a file name, without the store's name mapping, so tests can
    // place and look for names such as "upper.JSON" that a save would not produce.
    QString file(const QString& name) const { return QDir(dir).filePath(name); }

    QTemporaryDir tmp;
    QString dir;
    std::unique_ptr<PresetManager> store;
};

TEST_F(PresetStoreTest, SavedPresetHasPythonsBytesAndLoadsBackWithKindsAndOrder)
{
    ASSERT_TRUE(QDir(dir).exists());
    for (const auto& [preset, golden] : {std::pair{golden_preset(), "preset.json"}, std::pair{FlowPreset{}, "preset_empty.json"}}) {
        // The loop variable is const, so the name and times of the empty preset are filled in on a
        // copy.
        FlowPreset p = preset;
        if (QString(golden) == "preset_empty.json") {
            p.name = QStringLiteral("空预设");
            p.created_at = p.updated_at = QStringLiteral("2026-12-21 08:00:00");
        }
        const QByteArray expected = golden_bytes(golden);
        // Stops before anything is compared when there is no expected content, so an empty golden
        // text cannot count as a match.
        ASSERT_FALSE(expected.isEmpty()) << golden;
        ASSERT_TRUE(store->save_preset(p));
        EXPECT_EQ(file_bytes(store->get_preset_path(p.name)), expected) << golden;
    }

    // Python's own file loads back unchanged.
    QFile::remove(store->get_preset_path(golden_preset().name));
    // QFile::copy does not overwrite an existing file, so the one saved by the loop has to be
    // removed first.
    ASSERT_TRUE(QFile::copy(golden_path("preset.json"), store->get_preset_path(golden_preset().name)));
    const auto loaded = store->load_preset(golden_preset().name);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->name, golden_preset().name);
    EXPECT_EQ(loaded->description, golden_preset().description);
    ASSERT_EQ(loaded->steps.size(), 3);
    const ConfigRecord& c0 = loaded->steps[0].config;
    EXPECT_EQ(c0.keys(), (QStringList{"device", "channel", "voltage", "current"}));
    // The kind is checked apart from the value: channel 1 must come back as an integer and voltage
    // 5.0 as a double, although both are whole numbers.
    EXPECT_TRUE(c0.get("channel").is_int());
    EXPECT_TRUE(c0.get("voltage").is_double());
    EXPECT_EQ(c0.get("current"), ConfigValue(1e-06));
    EXPECT_TRUE(loaded->steps[1].config.get("auto_output_on").is_bool());
    EXPECT_TRUE(loaded->steps[2].config.empty());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(loaded->steps[i].action_type, golden_preset().steps[i].action_type);
        EXPECT_EQ(loaded->steps[i].config, golden_preset().steps[i].config);
    }
}

// Each table row is a pair of preset name and expected safe name. The path has to be built from
// the same mapping: folder, safe name, then ".json".
TEST_F(PresetStoreTest, SafeNamesMatchPythonsIsalnum)
{
    const Json table = golden_json("safe_names.json");
    ASSERT_FALSE(table.empty());
    for (const Json& row : table) {
        const QString name = qs(row[0].get<std::string>());
        const QString expected = qs(row[1].get<std::string>());
        EXPECT_EQ(PresetManager::safe_name(name), expected) << row[0].get<std::string>();
        EXPECT_EQ(store->get_preset_path(name), QDir(dir).filePath(expected + ".json"));
    }
    // A lone surrogate is one code point of its own and is replaced.
    EXPECT_EQ(PresetManager::safe_name(QString(QChar(0xD800)) + "a"), QStringLiteral("_a"));
    // Both dots and the slash each become an underscore, so no path separator is left and the file
    // stays in the preset folder.
    EXPECT_EQ(PresetManager::safe_name("../x"), QStringLiteral("___x"));
}

// "a b" and "a.b" both map to "a_b", so the second save replaces the first without a warning.
// Callers that must not lose a preset have to compare safe names, not the names as typed.
TEST_F(PresetStoreTest, NamesWithOneSafeNameShareOneFile)
{
    ASSERT_TRUE(store->save_preset(simple_preset("a b")));
    ASSERT_TRUE(store->save_preset(simple_preset("a.b")));
    EXPECT_EQ(QDir(dir).entryList(QDir::Files), QStringList{"a_b.json"});
    // Lookup goes by safe name, so all three spellings reach the file, but the returned name is
    // the stored one from the last save.
    for (const char* name : {"a b", "a.b", "a_b"}) {
        const auto p = store->load_preset(name);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->name, QStringLiteral("a.b"));
    }
    EXPECT_TRUE(store->delete_preset("a_b"));
    EXPECT_FALSE(QFile::exists(file("a_b.json")));

    // Time stamps are written as given, empty ones too; the empty name is the file ".json".
    FlowPreset blank = simple_preset("");
    blank.created_at.clear();
    blank.updated_at.clear();
    ASSERT_TRUE(store->save_preset(blank));
    const auto back = store->load_preset("");
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->created_at.isEmpty());
    EXPECT_TRUE(back->updated_at.isEmpty());
    // On Unix a leading dot makes ".json" a hidden file; the listing has to include it all the
    // same.
    const auto listed = store->list_presets();
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0].name, QString());
}

// Mixes good, incomplete and unusable files in one folder. An unusable file costs one console line
// and is left out, and the others are still listed.
TEST_F(PresetStoreTest, ListingIsNewestFirstStableAndReportsBadFiles)
{
    ASSERT_TRUE(store->save_preset(simple_preset("t1", "2026-05-01 10:00:00")));
    ASSERT_TRUE(store->save_preset(simple_preset("t2", "2026-05-01 10:00:00")));
    ASSERT_TRUE(store->save_preset(simple_preset("t3", "2026-05-01 10:00:00")));
    ASSERT_TRUE(store->save_preset(simple_preset("new", "2026-06-01 00:00:00")));
    // Listing is more lenient than loading: a missing name is replaced by the file name, a numeric
    // time by its JSON text, and the two empty step objects count as two steps although neither
    // has an action type.
    write_bytes(file("noname.json"), R"({"steps": [{}, {}], "updated_at": 1})");
    write_bytes(file("notime.json"), R"({"name": "notime"})");
    // The extension is matched with its case, so this file is neither listed nor reported, just
    // like the text file below.
    write_bytes(file("upper.JSON"), R"({"name": "upper"})");
    write_bytes(file("plain.txt"), "x");
    // The object behind the byte order mark is valid JSON; the mark alone makes the file a bad
    // one.
    write_bytes(file("bom.json"), "\xEF\xBB\xBF{\"name\": \"bom\"}");
    // The bytes FF and FE cannot occur in UTF-8, so the text is refused although its JSON
    // structure is complete.
    write_bytes(file("utf8.json"), "{\"name\": \"\xff\xfe\"}");
    write_bytes(file("array.json"), "[1, 2]");
    write_bytes(file("garbage.json"), "not json");
    write_bytes(file("steps.json"), R"({"name": "steps", "steps": 3})");
    // A folder whose name ends in ".json" is picked up as a candidate too and has to be reported,
    // not skipped.
    ASSERT_TRUE(QDir(dir).mkdir("folder.json"));

    ConsoleCapture console;
    const auto listed = store->list_presets();

    // The ties keep the file system's order.
    QStringList ties;
    // The three equal times leave the order open, so the expected order is read from the folder.
    // Only t1, t2 and t3 start with "t", and chopping five characters removes ".json".
    QDirIterator it(dir, QDir::Files);
    while (it.hasNext()) {
        it.next();
        if (it.fileName().startsWith('t'))
            ties << it.fileName().chopped(5);
    }
    QStringList names;
    for (const auto& s : listed)
        names << s.name;
    // "1" (the JSON text of a number) sorts as text: below the dates, above the missing one.
    EXPECT_EQ(names, (QStringList{"new"} + ties + QStringList{"noname.json", "notime"}));
    // One newest, three ties and two incomplete files make six, which puts "noname.json" at index
    // 4 and "notime" at index 5.
    ASSERT_EQ(listed.size(), 6);
    EXPECT_EQ(listed[4].updated_at, QStringLiteral("1"));
    EXPECT_EQ(listed[4].step_count, 2);
    EXPECT_EQ(listed[5].updated_at, QString());
    EXPECT_EQ(listed[5].step_count, 0);

    for (const char* bad : {"bom.json", "utf8.json", "array.json", "garbage.json", "steps.json", "folder.json"})
        EXPECT_TRUE(console.contains(QStringLiteral("加载预设失败 ") + bad + ": ")) << bad;
    EXPECT_FALSE(console.contains("upper"));
    EXPECT_FALSE(console.contains("plain"));
    // Six bad files and six lines: none is reported twice and no good file adds a line.
    EXPECT_EQ(console.lines().size(), 6) << console.lines().join('\n').toStdString();

    // A file without a stored name is listed under its file name but cannot be loaded by it.
    console.clear();
    // The dot is replaced as in any other name, so this looks for "noname_json.json". That file
    // does not exist, which is a silent failure.
    EXPECT_FALSE(store->load_preset("noname.json").has_value());
    EXPECT_TRUE(console.lines().isEmpty());
}

// Unlike the listing, loading wants a complete document. Each row is written to the same file,
// loaded, and judged by its message.
TEST_F(PresetStoreTest, LoadRefusesMissingKeysAndWrongTypesNamingTheKey)
{
    // The message is compared as a prefix, so the rows for broken documents need not spell out the
    // text that follows.
    struct Case {
        const char* content;
        const char* message;  // empty: loads
    };
    // Where a row's message names a key, exactly one thing in the document is wrong. The innermost
    // key is named: a list under "v" inside a config is reported as "v", not as "config" or
    // "steps". For integers, 18446744073709551615 is 2^64-1, which fits an unsigned but not a
    // signed 64-bit number, and the next value fits neither.
    const Case cases[] = {
        {R"({"name": "x", "created_at": "c", "steps": []})", "加载预设失败: 缺少字段: updated_at"},
        {R"({"name": "x", "updated_at": "u", "steps": []})", "加载预设失败: 缺少字段: created_at"},
        {R"({"name": "x", "created_at": "c", "updated_at": "u"})", "加载预设失败: 缺少字段: steps"},
        {R"({"created_at": "c", "updated_at": "u", "steps": []})", "加载预设失败: 缺少字段: name"},
        {R"({"name": "x", "created_at": "c", "updated_at": "u", "steps": {}})", "加载预设失败: 字段类型错误: steps"},
        {R"({"name": "x", "created_at": 5, "updated_at": "u", "steps": []})", "加载预设失败: 字段类型错误: created_at"},
        {R"({"name": "x", "created_at": "c", "updated_at": "u", "description": null, "steps": []})",
         "加载预设失败: 字段类型错误: description"},
        {R"({"name": "x", "created_at": "c", "updated_at": "u", "steps": [3]})", "加载预设失败: 字段类型错误: steps"},
        {R"({"name": "x", "created_at": "c", "updated_at": "u", "steps": [{"config": {}}]})",
         "加载预设失败: 缺少字段: action_type"},
        {R"({"name": "x", "created_at": "c", "updated_at": "u", "steps": [{"action_type": "延时等待"}]})",
         "加载预设失败: 缺少字段: config"},
        {R"({"name": "x", "created_at": "c", "updated_at": "u", "steps": [{"action_type": 1, "config": {}}]})",
         "加载预设失败: 字段类型错误: action_type"},
        {R"({"name": "x", "created_at": "c", "updated_at": "u", "steps": [{"action_type": "a", "config": []}]})",
         "加载预设失败: 字段类型错误: config"},
        {R"({"name": "x", "created_at": "c", "updated_at": "u", "steps": [{"action_type": "a", "config": {"v": [1]}}]})",
         "加载预设失败: 字段类型错误: v"},
        {R"({"name": "x", "created_at": "c", "updated_at": "u", "steps": [{"action_type": "a", "config": {"v": {}}}]})",
         "加载预设失败: 字段类型错误: v"},
        // A value a settings record cannot hold unchanged is a wrong type, not another number.
        {R"({"name": "x", "created_at": "c", "updated_at": "u", "steps": [{"action_type": "a", "config": {"measure_count": 18446744073709551615}}]})",
         "加载预设失败: 字段类型错误: measure_count"},
        {R"({"name": "x", "created_at": "c", "updated_at": "u", "steps": [{"action_type": "a", "config": {"measure_count": 18446744073709551616}}]})",
         "加载预设失败: 字段类型错误: measure_count"},
        {"\xEF\xBB\xBF{}", "加载预设失败: "},
        {R"([])", "加载预设失败: "},
        // No description: empty; unknown keys and unknown kinds are no concern of the store.
        {R"({"name": "别名", "created_at": "c", "updated_at": "u", "extra": 1, "steps": [{"action_type": "烤面包", "config": {"n": null}}]})",
         ""},
    };
    for (const Case& c : cases) {
        write_bytes(file("x.json"), c.content);
        // Capture and reason scope are new in each pass and opened before the load, so the line
        // count and the reason belong to this row alone.
        ConsoleCapture console;
        const FailureReasonScope reason;
        const auto p = store->load_preset("x");
        if (QString(c.message).isEmpty()) {
            ASSERT_TRUE(p.has_value()) << c.content;
            EXPECT_EQ(p->name, QStringLiteral("别名"));  // the stored name, not the asked one
            EXPECT_EQ(p->description, QString());
            ASSERT_EQ(p->steps.size(), 1);
            EXPECT_EQ(p->steps[0].action_type, QStringLiteral("烤面包"));
            // A null setting is kept as a null value; it is neither dropped nor refused.
            EXPECT_TRUE(p->steps[0].config.get("n").is_null());
            EXPECT_TRUE(console.lines().isEmpty());
        } else {
            EXPECT_FALSE(p.has_value()) << c.content;
            ASSERT_EQ(console.lines().size(), 1) << c.content;
            EXPECT_TRUE(console.lines()[0].startsWith(QString::fromUtf8(c.message)))
                << c.content << " -> " << console.lines()[0].toStdString();
            // The printed reason is also the one handed to the box.
            EXPECT_EQ(QStringLiteral("加载预设失败: ") + reason.reason(), console.lines()[0]) << c.content;
        }
    }
}

// Separates two failures with the same return value: a file that is not there gives no console
// line, one that is there but cannot be read or removed gives one.
TEST_F(PresetStoreTest, LoadAndDeleteOfMissingOrUnremovableFiles)
{
    ConsoleCapture console;
    EXPECT_FALSE(store->load_preset("none").has_value());
    EXPECT_FALSE(store->delete_preset("none"));
    EXPECT_TRUE(console.lines().isEmpty());

    // The inner folder keeps "dir.json" from being empty, so a call that can remove empty folders
    // fails on it as well.
    ASSERT_TRUE(QDir(dir).mkpath("dir.json/inner"));
    EXPECT_FALSE(store->load_preset("dir").has_value());
    EXPECT_TRUE(console.contains("加载预设失败: "));
    EXPECT_FALSE(store->delete_preset("dir"));
    EXPECT_TRUE(console.contains("删除预设失败: "));
    EXPECT_TRUE(QDir(file("dir.json")).exists());

    ASSERT_TRUE(store->save_preset(simple_preset("gone")));
    EXPECT_TRUE(store->delete_preset("gone"));
    EXPECT_FALSE(store->load_preset("gone").has_value());
}

// A folder already holds the path the preset maps to. The save has to give up, print its reason
// once, and leave the folder in place.
TEST_F(PresetStoreTest, SaveOntoADirectoryFailsAndKeepsIt)
{
    ASSERT_TRUE(QDir(dir).mkdir("x.json"));
    ConsoleCapture console;
    const FailureReasonScope reason;
    EXPECT_FALSE(store->save_preset(simple_preset("x")));
    ASSERT_EQ(console.lines().size(), 1);
    EXPECT_TRUE(console.lines()[0].startsWith("保存预设失败: "));
    EXPECT_EQ(QStringLiteral("保存预设失败: ") + reason.reason(), console.lines()[0]);
    EXPECT_TRUE(QDir(file("x.json")).exists());
}

// Rename has to edit the stored document as JSON: a key the preset type does not know, such as
// "extra", must survive with its value and position. Only the name and the update time change.
TEST_F(PresetStoreTest, RenameRewritesInPlaceOrMovesKeepingUnknownKeys)
{
    write_bytes(file("a_b.json"),
                R"({"extra": [1], "name": "a b", "description": "d", "created_at": "c", "updated_at": "2000-01-01 00:00:00", "steps": []})");
    // Same safe name: one file, rewritten in place, nothing removed.
    ASSERT_TRUE(store->rename_preset("a b", "a.b"));
    ASSERT_TRUE(QFile::exists(file("a_b.json")));
    Json doc = Json::parse(file_bytes(file("a_b.json")).toStdString());
    std::vector<std::string> keys;
    // Json is the ordered variant, so iteration follows the file. The default nlohmann type would
    // sort the keys and hide a changed order.
    for (auto it = doc.begin(); it != doc.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"extra", "name", "description", "created_at", "updated_at", "steps"}));
    EXPECT_EQ(doc["name"], "a.b");
    EXPECT_NE(doc["updated_at"], "2000-01-01 00:00:00");
    EXPECT_EQ(doc["created_at"], "c");

    // Another name: the new file replaces what stood there and the old one goes.
    ASSERT_TRUE(store->save_preset(simple_preset("other")));
    // The source is again found by safe name: the file now stores "a.b" and is reached as "a_b".
    ASSERT_TRUE(store->rename_preset("a_b", "other"));
    EXPECT_FALSE(QFile::exists(file("a_b.json")));
    const auto moved = store->load_preset("other");
    ASSERT_TRUE(moved.has_value());
    // The replaced preset "other" had a full date here, so "c" proves that the content came from
    // the renamed file.
    EXPECT_EQ(moved->created_at, QStringLiteral("c"));

    // A file without "updated_at" gets it added at the end.
    write_bytes(file("n.json"), R"({"name": "n"})");
    // Rename does not need a loadable preset: this document has neither times nor steps and still
    // moves.
    ASSERT_TRUE(store->rename_preset("n", "m"));
    doc = Json::parse(file_bytes(file("m.json")).toStdString());
    EXPECT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc.begin().key(), "name");

    // The same split as for loading: a missing source fails silently, an unparsable one prints a
    // reason, and in neither case may a target file appear.
    ConsoleCapture console;
    EXPECT_FALSE(store->rename_preset("missing", "z"));
    EXPECT_TRUE(console.lines().isEmpty());
    write_bytes(file("bad.json"), "{");
    EXPECT_FALSE(store->rename_preset("bad", "z"));
    EXPECT_TRUE(console.contains("重命名预设失败: "));
    EXPECT_FALSE(QFile::exists(file("z.json")));
}

// A preset nested 100 000 levels deep (about 200 KB) ended the program with SIGSEGV while the
// flow page listed its presets at start-up; now it is one bad file among good ones.
TEST_F(PresetStoreTest, ADocumentNestedTooDeepIsABadFileForEveryOperation)
{
    // The nesting sits under an unknown key of an otherwise complete preset, so depth is the only
    // thing that can make a load fail.
    const auto preset_text = [](int levels) {
        return R"({"name": "deep", "created_at": "c", "updated_at": "u", "x": )" + nested_arrays(levels) +
               R"(, "steps": []})";
    };
    ASSERT_TRUE(store->save_preset(simple_preset("good")));
    write_bytes(file("deep.json"), preset_text(100000));
    // Each level adds two brackets, so 100000 levels give 200000 bytes plus the text around them.
    // A smaller file would mean the deep document was not written.
    ASSERT_GT(QFileInfo(file("deep.json")).size(), 200000);

    ConsoleCapture console;
    const auto listed = store->list_presets();
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0].name, QStringLiteral("good"));
    EXPECT_EQ(console.lines(), QStringList{QStringLiteral("加载预设失败 deep.json: JSON 嵌套层数超过 128")});

    console.clear();
    EXPECT_FALSE(store->load_preset("deep").has_value());
    EXPECT_EQ(console.lines(), QStringList{QStringLiteral("加载预设失败: JSON 嵌套层数超过 128")});

    console.clear();
    // Rename reads the source too, so it meets the same limit, and it has to fail before a target
    // file is created.
    EXPECT_FALSE(store->rename_preset("deep", "shallow"));
    // Only the start and end of the line are fixed, which leaves room for other text between them.
    ASSERT_EQ(console.lines().size(), 1);
    EXPECT_TRUE(console.lines()[0].startsWith(QStringLiteral("重命名预设失败: "))) << console.lines()[0].toStdString();
    EXPECT_TRUE(console.lines()[0].endsWith(QStringLiteral("JSON 嵌套层数超过 128"))) << console.lines()[0].toStdString();
    EXPECT_FALSE(QFile::exists(file("shallow.json")));

    // The edge: under the top object (level 1) 127 arrays still load, 128 do not.
    write_bytes(file("deep.json"), preset_text(127));
    console.clear();
    EXPECT_TRUE(store->load_preset("deep").has_value());
    // The same file counts as good again once its content is within the limit: it is listed next
    // to "good".
    EXPECT_EQ(store->list_presets().size(), 2);
    EXPECT_TRUE(console.lines().isEmpty()) << console.lines().join('\n').toStdString();
    // The top object plus 128 arrays makes 129 levels, one more than allowed.
    write_bytes(file("deep.json"), preset_text(128));
    EXPECT_FALSE(store->load_preset("deep").has_value());
    EXPECT_EQ(store->list_presets().size(), 1);
}

// Negative settings keep their kind through a save and a load, as every other integer does.
TEST_F(PresetStoreTest, NegativeIntegersStayIntegers)
{
    FlowPreset p = simple_preset("neg");
    // The smallest 64-bit integer is written as a subtraction because the literal
    // 9223372036854775808 does not fit a signed 64-bit type before the minus is applied.
    p.steps.append({QStringLiteral("执行测量"), record({{"measure_count", -2},
                                                       {"interval_ms", qint64(-9223372036854775807LL - 1)},
                                                       {"nplc", -1.0}})});
    ASSERT_TRUE(store->save_preset(p));
    const QByteArray bytes = file_bytes(store->get_preset_path("neg"));
    // The trailing commas show where a number ends: "-2," would not match "-2.0,". The last
    // setting has no comma, and its ".0" is what keeps it a double when read back.
    for (const char* text : {"\"measure_count\": -2,", "\"interval_ms\": -9223372036854775808,", "\"nplc\": -1.0"})
        EXPECT_TRUE(bytes.contains(text)) << text << "\n" << bytes.toStdString();
    const auto back = store->load_preset("neg");
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->steps.size(), 1);
    const ConfigRecord& config = back->steps[0].config;
    EXPECT_EQ(config.get("measure_count"), ConfigValue(-2));
    EXPECT_TRUE(config.get("interval_ms").is_int());
    EXPECT_EQ(config.get("interval_ms").as_int(), -9223372036854775807LL - 1);
    EXPECT_EQ(config.get("nplc"), ConfigValue(-1.0));
    EXPECT_EQ(config, p.steps[0].config);
}

// Does not use the fixture, because the path must be taken by a plain file before the store is
// constructed. Construction only prints a line; afterwards listing throws, while saving and
// loading report failure by their return value.
TEST(PresetStore, AFileWhereTheFolderShouldBeIsReportedNotFatal)
{
    QTemporaryDir tmp;
    const QString blocker = tmp.filePath("presets");
    write_bytes(blocker, "file");
    ConsoleCapture console;
    PresetManager store(blocker);
    ASSERT_EQ(console.lines().size(), 1);
    EXPECT_TRUE(console.lines()[0].startsWith("创建预设目录失败: ")) << console.lines()[0].toStdString();
    // The folder cannot be read at all here, which must not look like an empty list of presets.
    EXPECT_THROW(store.list_presets(), std::runtime_error);
    EXPECT_FALSE(store.save_preset(simple_preset("x")));
    EXPECT_TRUE(console.contains("保存预设失败: "));
    EXPECT_FALSE(store.load_preset("x").has_value());

    // Nested folders are created with their parents; an existing one is accepted silently.
    console.clear();
    PresetManager nested(tmp.filePath("a/b/c"));
    // A second store on a folder that already exists must not report a failure to create it.
    PresetManager again(tmp.filePath("a/b/c"));
    EXPECT_TRUE(QDir(tmp.filePath("a/b/c")).exists());
    EXPECT_TRUE(console.lines().isEmpty());
    EXPECT_TRUE(again.list_presets().isEmpty());
}

}  // namespace
