// The file dialogs' shared folder memory, with dialogs answered by the test.

#include <QStringList>

#include <gtest/gtest.h>

#include "dialogs/file_dialog.h"

namespace {

// Checks how save and open dialogs share one remembered folder, and the path rules behind it. The
// fixture swaps both dialogs for functions that record each call as a Seen and return the preset
// answer, so no real dialog appears. The folder of a chosen path becomes the memory and sets where
// the next dialog starts, while an empty answer means cancel and leaves it alone. The memory is
// shared beyond a single test, so it is reset before and after each one.
struct Seen {
    QString kind;
    QString title;
    QString start;
    QString filter;
};

class ShellFileDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_last_save_dir();
        set_save_file_dialog([this](QWidget*, const QString& t, const QString& s, const QString& f) {
            seen.append({"save", t, s, f});
            return answer;
        });
        set_open_file_dialog([this](QWidget*, const QString& t, const QString& s, const QString& f) {
            seen.append({"open", t, s, f});
            return answer;
        });
    }
    // The installed functions capture this fixture, so they have to be taken out before it is
    // destroyed.
    void TearDown() override
    {
        set_save_file_dialog(nullptr);
        set_open_file_dialog(nullptr);
        reset_last_save_dir();
    }
    QList<Seen> seen;
    QString answer;
};

TEST_F(ShellFileDialogTest, SequenceOfDialogsSharesOneMemory)
{
    // kind, proposed name, the user's answer, expected start path, expected memory afterwards
    const struct {
        const char* kind;
        const char* filename;
        const char* answer;
        const char* start;
        const char* memory;
    } steps[] = {
        {"save", "运行日志.txt", "", "运行日志.txt", ""},                           // first dialog: bare name
        {"save", "运行日志.txt", "/data/results/a.csv", "运行日志.txt", "/data/results"},
        {"save", "b.png", "", "/data/results/b.png", "/data/results"},             // cancel keeps the folder
        {"save", "", "", "/data/results/", "/data/results"},                       // no name: folder + separator
        {"open", "config.json", "/etc/lab/coil.json", "/data/results", "/etc/lab"}, // open ignores the name
        {"save", "c.csv", "/c.csv", "/etc/lab/c.csv", "/"},                        // a root keeps its separator
        {"save", "d.csv", "/x//y//d.csv", "/d.csv", "/x//y"},                      // trailing separators dropped
        {"save", "/abs/e.csv", "", "/abs/e.csv", "/x//y"},                         // absolute name replaces folder
        {"open", "", "", "/x//y", "/x//y"},
    };
    // The steps build on each other and cannot be reordered: each starts from the memory the
    // previous one left. Once "/data/results/a.csv" is chosen, proposing "b.png" starts at
    // "/data/results/b.png". "/x//y//d.csv" leaves "/x//y", so only the separators at the end are
    // dropped.
    for (const auto& s : steps) {
        seen.clear();
        answer = QString::fromUtf8(s.answer);
        const QString got = QString::fromUtf8(s.kind) == "save"
                                ? get_save_path(nullptr, "T", QString::fromUtf8(s.filename), "CSV文件 (*.csv)")
                                : get_open_path(nullptr, "T", QString::fromUtf8(s.filename), "JSON (*.json)");
        // Exactly one dialog per call, which also makes the index 0 below valid.
        ASSERT_EQ(seen.size(), 1);
        EXPECT_EQ(seen[0].kind, QString::fromUtf8(s.kind));
        EXPECT_EQ(seen[0].start, QString::fromUtf8(s.start)) << s.kind << " " << s.filename;
        EXPECT_EQ(got, answer) << "the path comes back as chosen, no extension added";
        EXPECT_EQ(last_save_dir(), QString::fromUtf8(s.memory)) << s.answer;
    }
}

TEST_F(ShellFileDialogTest, TitleAndFilterPassThroughAndOpenDefaultsAreEmpty)
{
    // Both dialogs are cancelled, so the memory stays empty and the open dialog has no folder to
    // start from.
    answer.clear();
    get_save_path(nullptr, "导出日志", "运行日志.txt", "文本文件 (*.txt)");
    get_open_path(nullptr, "打开");
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen[0].title, QStringLiteral("导出日志"));
    EXPECT_EQ(seen[0].filter, QStringLiteral("文本文件 (*.txt)"));
    EXPECT_EQ(seen[1].title, QStringLiteral("打开"));
    EXPECT_EQ(seen[1].filter, QString());
    EXPECT_EQ(seen[1].start, QString());
}

TEST(ShellDialogPaths, DirectoryPartAndJoinFollowThePathRules)
{
    // Roots keep their separator: "C:/run1.csv" gives "C:/", and a network share counts as a root
    // as well. In "/x/y/" the file name is empty, so the folder is "/x/y".
    const struct {
        const char* path;
        const char* dir;
    } parts[] = {
        {"C:/data/run1.csv", "C:/data"}, {"C:/run1.csv", "C:/"}, {"/home/u/a.csv", "/home/u"},
        {"/a.csv", "/"},                 {"a.csv", ""},          {"//server/share/x.csv", "//server/share/"},
        {"/x/y/", "/x/y"},
    };
    for (const auto& p : parts)
        EXPECT_EQ(dialog_directory_part(p.path), QString::fromUtf8(p.dir)) << p.path;

    // An absolute name replaces the folder, but one without a drive takes the drive of the folder:
    // "C:/data" with "/abs.csv" gives "C:/abs.csv". An empty name leaves the folder with a
    // separator at its end.
    const struct {
        const char* dir;
        const char* name;
        const char* joined;
    } joins[] = {
        {"D:/results", "b.png", "D:/results/b.png"}, {"C:/", "x.csv", "C:/x.csv"}, {"/", "x.csv", "/x.csv"},
        {"/data", "", "/data/"},                     {"/data", "/abs.csv", "/abs.csv"},
        {"C:/data", "/abs.csv", "C:/abs.csv"},       {"C:/data", "D:/e.csv", "D:/e.csv"},
    };
    for (const auto& j : joins)
        EXPECT_EQ(dialog_join_path(j.dir, j.name), QString::fromUtf8(j.joined)) << j.dir << " + " << j.name;
}

}  // namespace
