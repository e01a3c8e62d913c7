/*
 * Checks that console lines reach standard output as whole UTF-8 lines and are also recorded by
 * every capture alive at that moment. A helper points descriptor 1 at a temporary file so that the
 * real bytes can be compared, and reading those bytes ends the redirect. The last test prints from
 * several threads and looks for mixed lines.
 */
#include "common/console.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryFile>

#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Sends file descriptor 1 into a temporary file while alive.
class StdoutToFile {
public:
    StdoutToFile()
    {
        // The file has no descriptor until it is opened, and handle() is needed below.
        _file.open();
        // Text buffered earlier must leave before the switch, or it would end up in the file.
        std::fflush(stdout);
        _saved = dup(STDOUT_FILENO);
        dup2(_file.handle(), STDOUT_FILENO);
    }
    ~StdoutToFile() { restore(); }
    void restore()
    {
        // A saved descriptor of -1 means already restored, so the destructor does nothing after
        // bytes().
        if (_saved < 0)
            return;
        // Flushed while descriptor 1 still points at the file, so the last buffered lines land
        // there.
        std::fflush(stdout);
        dup2(_saved, STDOUT_FILENO);
        close(_saved);
        _saved = -1;
    }
    QByteArray bytes()
    {
        restore();
        // A second handle starts reading at offset 0, whereas _file shares its position with the
        // redirected output.
        QFile in(_file.fileName());
        in.open(QIODevice::ReadOnly);
        return in.readAll();
    }

private:
    QTemporaryFile _file;
    int _saved = -1;
};

TEST(Console, WritesUtf8LinesAndRecordsThem)
{
    StdoutToFile out;
    ConsoleCapture capture;
    console_line(QString::fromUtf8("连接成功: PSU 1"));
    console_line("");
    // The first newline ends the text line and the second is the whole of the empty line.
    EXPECT_EQ(out.bytes(), QByteArray("\xE8\xBF\x9E\xE6\x8E\xA5\xE6\x88\x90\xE5\x8A\x9F: PSU 1\n\n"));
    EXPECT_EQ(capture.lines(), QStringList({QString::fromUtf8("连接成功: PSU 1"), ""}));
    EXPECT_TRUE(capture.contains("PSU"));
    EXPECT_FALSE(capture.contains("DMM"));
    capture.clear();
    EXPECT_TRUE(capture.lines().isEmpty());
}

TEST(Console, CapturesOnlyDuringTheirLifetime)
{
    console_line("before");
    ConsoleCapture outer;
    {
        ConsoleCapture inner;
        console_line("both");
        EXPECT_EQ(inner.lines(), QStringList{"both"});
    }
    console_line("outer only");
    EXPECT_EQ(outer.lines(), QStringList({"both", "outer only"}));
}

TEST(Console, LinesFromManyThreadsNeverInterleave)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    StdoutToFile out;
    ConsoleCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const QString line = QString("thread %1 ").arg(t) + QString(100, QChar('a' + t));
            for (int i = 0; i < kLines; ++i)
                console_line(line);
        });
    }
    for (auto& th : threads)
        th.join();
    const QList<QByteArray> printed = out.bytes().split('\n');
    // 8 threads with 200 lines each give 1600 newlines, hence 1601 pieces.
    ASSERT_EQ(printed.size(), kThreads * kLines + 1);  // + the empty piece after the last "\n"
    for (int i = 0; i < kThreads * kLines; ++i) {
        const QByteArray& line = printed[i];
        ASSERT_TRUE(line.startsWith("thread ")) << line.constData();
        // "thread " is 7 characters, so index 7 is the thread number. This reads one digit, so
        // kThreads must not exceed 10.
        const int t = line.at(7) - '0';
        ASSERT_EQ(line, QString("thread %1 ").arg(t).toUtf8() + QByteArray(100, char('a' + t)));
    }
    EXPECT_EQ(capture.lines().size(), kThreads * kLines);
}

}  // namespace
