// The run log: one HTML paragraph per message, colours by level, scrolling, and its export.

#include <QLabel>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextFragment>

#include "shell_test_support.h"
#include "support/open_watch.h"

namespace {

// Gives each test an empty log, so line counts and positions refer only to what the test itself
// wrote.
class ShellRunLogTest : public ShellWindowTest {
protected:
    void SetUp() override
    {
        ShellWindowTest::SetUp();
        // Building the window may already have logged something; clearing after the base set-up
        // removes it.
        window->log_text->clear();
    }

    // Foreground colour of the text fragment holding `needle`.
    QString colour_of(const QString& needle) const
    {
        // Walks the paragraphs and, within each, the runs of equal format; the first run
        // containing the text decides. A needle spanning the time and the message isn't found, as
        // those are separate runs. The fallback text is no colour name, so a missing message fails
        // the comparison visibly.
        QTextDocument* doc = window->log_text->document();
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
            for (auto it = b.begin(); !it.atEnd(); ++it)
                if (it.fragment().text().contains(needle))
                    return it.fragment().charFormat().foreground().color().name();
        return QStringLiteral("<missing>");
    }
};

TEST(ShellRunLogHtml, EntryIsTwoSpansWithTheLevelColour)
{
    // Level names are matched exactly: "info" and the empty string fall through to the same
    // neutral colour that DEBUG gets, while "INFO" has its own.
    const struct {
        const char* level;
        const char* colour;
    } cases[] = {
        {"INFO", "#4fc3f7"}, {"SUCCESS", "#81c784"}, {"WARNING", "#ffb74d"}, {"ERROR", "#e57373"},
        {"DEBUG", "#d4d4d4"}, {"info", "#d4d4d4"}, {"", "#d4d4d4"},
    };
    // The function is static and takes the time as an argument, so the whole string can be
    // compared without a window or a clock.
    for (const auto& c : cases) {
        EXPECT_EQ(MainWindow::_log_entry_html("14:03:07", QStringLiteral("数据已清空"), c.level),
                  QStringLiteral("<span style=\"color: #888\">[14:03:07]</span> <span style=\"color: ") + c.colour +
                      QStringLiteral("\">数据已清空</span>"))
            << c.level;
    }
    // The message goes in as text: its markup characters escaped once, placeholders left alone.
    EXPECT_EQ(MainWindow::_log_entry_html("00:00:00", "%1 <b>x</b> & \"y\"", "INFO"),
              "<span style=\"color: #888\">[00:00:00]</span> <span style=\"color: #4fc3f7\">"
              "%1 &lt;b&gt;x&lt;/b&gt; &amp; &quot;y&quot;</span>");
}

TEST_F(ShellRunLogTest, PanelIsALowDarkReadOnlyViewUnderItsTitle)
{
    QTextEdit* view = window->log_text;
    EXPECT_TRUE(view->isReadOnly());
    EXPECT_EQ(view->styleSheet(), QStringLiteral("QTextEdit { background-color: #1e1e1e; color: #d4d4d4; "
                                                 "font-family: Consolas, Monaco, monospace; font-size: 13px; "
                                                 "border: 1px solid #333; border-radius: 4px; padding: 5px; }"));
    // The height limits sit on the surrounding panel, not on the text view, so title and view
    // share the 150 to 200 pixels.
    QWidget* panel = view->parentWidget();
    EXPECT_EQ(panel->minimumHeight(), 150);
    EXPECT_EQ(panel->maximumHeight(), 200);
    auto* title = panel->findChild<QLabel*>();
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), QStringLiteral("📋 运行日志"));
    EXPECT_TRUE(title->font().bold());
    EXPECT_EQ(title->font().pointSize(), 11);
}

TEST_F(ShellRunLogTest, EachMessageIsOneLineWithTimeAndLevelColour)
{
    // Called without a level, which has to give the INFO colour checked below.
    window->log(QStringLiteral("默认级别"));
    window->log(QStringLiteral("成功了"), "SUCCESS");
    window->log(QStringLiteral("小心"), "WARNING");
    window->log(QStringLiteral("坏了"), "ERROR");
    window->log(QStringLiteral("调试"), "DEBUG");

    const QStringList lines = log_lines();
    ASSERT_EQ(lines.size(), 5);
    // Time and message are matched separately, because the time depends on when the test runs;
    // only its form is fixed.
    const QRegularExpression shape(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] (.*)$"));
    const QStringList messages = {"默认级别", "成功了", "小心", "坏了", "调试"};
    for (int i = 0; i < 5; ++i) {
        const auto m = shape.match(lines[i]);
        ASSERT_TRUE(m.hasMatch()) << lines[i].toStdString();
        EXPECT_EQ(m.captured(1), messages[i]);
    }
    EXPECT_EQ(colour_of("默认级别"), "#4fc3f7");
    EXPECT_EQ(colour_of("成功了"), "#81c784");
    EXPECT_EQ(colour_of("小心"), "#ffb74d");
    EXPECT_EQ(colour_of("坏了"), "#e57373");
    EXPECT_EQ(colour_of("调试"), "#d4d4d4");
    // The first "]" found belongs to the first line's time stamp. Its "#888" comes back from
    // QColor as "#888888".
    EXPECT_EQ(colour_of("]"), "#888888");
}

// A message holding markup must neither change the formatting nor make the view open the file that
// the markup names. The text, the formats, the images and the file opens are each checked.
TEST_F(ShellRunLogTest, MarkupInAMessageShowsAsText)
{
    HostileText hostile;
    OpenWatch watch(hostile.file);
    // Without a working watch the count of zero opens at the end would hold for any behaviour.
    ASSERT_TRUE(watch.watching());
    window->log(QStringLiteral("前 ") + hostile.text + QStringLiteral(" 后 a < b & c"), "ERROR");
    // Rich text may fetch its pictures only when it is laid out or drawn, so the view is painted
    // before the opens are counted.
    paint_window(window->log_text);
    EXPECT_TRUE(log_lines().value(0).endsWith(QStringLiteral("] 前 ") + hostile.text + QStringLiteral(" 后 a < b & c")));
    QTextDocument* doc = window->log_text->document();
    // Looks for bold runs in the first paragraph, a sign that a tag was interpreted and not shown.
    for (auto it = doc->begin().begin(); !it.atEnd(); ++it)
        EXPECT_NE(it.fragment().charFormat().fontWeight(), QFont::Bold) << it.fragment().text().toStdString();
    EXPECT_FALSE(holds_image(doc));
    EXPECT_EQ(watch.opens(), 0);
    // The frame keeps its colours.
    EXPECT_EQ(colour_of(QStringLiteral("后")), "#e57373");
    EXPECT_EQ(colour_of("]"), "#888888");
}

TEST_F(ShellRunLogTest, ScrollsToTheNewestLineEvenWhenScrolledUp)
{
    // The panel is at most 200 pixels high, so 200 lines are far more than it can show.
    for (int i = 0; i < 200; ++i)
        window->log(QStringLiteral("line %1").arg(i));
    QScrollBar* bar = window->log_text->verticalScrollBar();
    // With nothing to scroll, value and maximum would both be 0 and the comparisons below would
    // hold trivially.
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    // Puts the view where a user reading old lines would leave it; the next message still has to
    // bring it back down.
    bar->setValue(0);
    window->log("newest");
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(ShellRunLogTest, ExportWritesPlainLinesJoinedByCrLfWithoutBom)
{
    window->log(QStringLiteral("第一行"));
    window->log(QStringLiteral("<b>第二</b>行"), "ERROR");
    // Taken before the export, which appends its own success line; that line must not be part of
    // the file.
    const QStringList shown = log_lines();
    next_save_path = path("log.txt");
    window->export_log();

    ASSERT_EQ(save_calls.size(), 1);
    EXPECT_EQ(save_calls[0].title, QStringLiteral("导出日志"));
    EXPECT_EQ(save_calls[0].start, QStringLiteral("运行日志.txt"));
    EXPECT_EQ(save_calls[0].filter, QStringLiteral("文本文件 (*.txt)"));
    // Compares all bytes: two lines, one CR LF between them and none after the last. A byte order
    // mark would put three extra bytes in front.
    EXPECT_EQ(read_file(next_save_path), (shown[0] + "\r\n" + shown[1]).toUtf8());
    // The tags appear in the shown line, and so in the file, as the characters that were typed,
    // not as escape codes.
    EXPECT_TRUE(shown[1].endsWith(QStringLiteral("] <b>第二</b>行")));
    EXPECT_TRUE(log_lines().last().endsWith(QStringLiteral("] 已导出: ") + next_save_path));
    EXPECT_EQ(colour_of(QStringLiteral("已导出")), "#81c784");
}

TEST_F(ShellRunLogTest, ExportOfAnEmptyLogIsAnEmptyFileThenTheSuccessLine)
{
    next_save_path = path("empty.txt");
    window->export_log();
    EXPECT_TRUE(QFile::exists(next_save_path));
    // A missing file would read as "<unreadable>", so an empty result means that the file is there
    // and holds nothing, not even the success line logged afterwards.
    EXPECT_EQ(read_file(next_save_path), QByteArray());
    ASSERT_EQ(log_lines().size(), 1);
    EXPECT_TRUE(log_lines()[0].endsWith(QStringLiteral("已导出: ") + next_save_path));
}

TEST_F(ShellRunLogTest, ExportReplacesAnExistingFile)
{
    next_save_path = path("old.txt");
    {
        // The inner scope closes the file, which flushes the old content to disk before the export
        // starts.
        QFile f(next_save_path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // 43 bytes against the 12 of a line such as "[14:03:07] x", so a file that was overwritten
        // but not truncated would keep a visible tail.
        f.write("old content that is longer than the log\r\n\r\n");
    }
    window->log("x");
    const QString shown = log_lines()[0];
    window->export_log();
    EXPECT_EQ(read_file(next_save_path), shown.toUtf8());
}

TEST_F(ShellRunLogTest, CancelledDialogWritesAndLogsNothing)
{
    window->log("x");
    // An empty path is how the dialog reports that it was cancelled.
    next_save_path.clear();
    window->export_log();
    // Shows that the dialog was really asked, so the missing file and log line come from the
    // cancel and not from an export that never began.
    EXPECT_EQ(save_calls.size(), 1);
    EXPECT_EQ(log_lines().size(), 1);
    EXPECT_TRUE(QDir(tmp.path()).entryList(QDir::Files).isEmpty());
}

TEST_F(ShellRunLogTest, UnwritablePathIsLoggedAsErrorWithoutSuccessLine)
{
    // The parent folders don't exist, so opening the file for writing fails.
    next_save_path = path("no/such/folder/log.txt");
    window->export_log();
    const QStringList lines = log_lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("] 导出失败: "))) << lines[0].toStdString();
    // The time stamp has a fixed width, so any line longer than this sample carries some text
    // after the prefix.
    EXPECT_GT(lines[0].size(), QStringLiteral("[00:00:00] 导出失败: ").size()) << "carries the error text";
    EXPECT_EQ(colour_of(QStringLiteral("导出失败")), "#e57373");
    EXPECT_TRUE(boxes.isEmpty());
}

}  // namespace
