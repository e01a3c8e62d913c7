/*
 * Compares the time texts and the epoch time with Qt's clock. Each call is bracketed by two clock
 * readings, so a tick in between does not fail the test.
 */
#include "common/time_text.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QRegularExpression>

namespace {

TEST(TimeText, Layouts)
{
    struct Case {
        QString (*make)();
        const char* pattern;
        const char* format;
    };
    // The pattern checks the layout on its own; the format lets Qt build the text expected for the
    // same moment.
    const Case cases[] = {
        {timestamp_compact, R"(^\d{8}_\d{6}$)", "yyyyMMdd_HHmmss"},
        {timestamp_full, R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$)", "yyyy-MM-dd HH:mm:ss"},
        {time_hms, R"(^\d{2}:\d{2}:\d{2}$)", "HH:mm:ss"},
    };
    for (const Case& c : cases) {
        // The clock may tick between the calls: the stamp lies between the two readings.
        const QString before = QDateTime::currentDateTime().toString(c.format);
        const QString stamp = c.make();
        const QString after = QDateTime::currentDateTime().toString(c.format);
        EXPECT_TRUE(QRegularExpression(c.pattern).match(stamp).hasMatch()) << stamp.toStdString();
        EXPECT_TRUE(stamp == before || stamp == after) << stamp.toStdString();
    }
}

TEST(TimeText, EpochSecondsIsTheSystemClock)
{
    const qint64 before_ms = QDateTime::currentMSecsSinceEpoch();
    const double now = epoch_seconds();
    const qint64 after_ms = QDateTime::currentMSecsSinceEpoch();
    // Qt's readings are whole milliseconds, so the margin of one absorbs the part they cut off.
    EXPECT_GE(now, before_ms / 1000.0 - 0.001);
    EXPECT_LE(now, after_ms / 1000.0 + 0.001);
}

}  // namespace
