// The atomic writer in parts: the old file stays as it was until the commit, and a failure anywhere
// leaves it so, with no temporary file behind.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "common/save_file.h"
#include "support/file_bytes.h"
#include "support/file_size_limit.h"

TEST(AtomicFileWriter, PartsReplaceTheOldFileOnlyAtTheCommit)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("data.csv");
    write_bytes(path, "old");
    {
        AtomicFileWriter file(path);
        ASSERT_TRUE(file.open());
        ASSERT_TRUE(file.write("a,b\r\n", 5));
        ASSERT_TRUE(file.write("1,2\r\n", 5));
        EXPECT_EQ(file_bytes(path), "old");   // nothing replaced yet
        ASSERT_TRUE(file.commit()) << file.error().toStdString();
    }
    EXPECT_EQ(file_bytes(path), "a,b\r\n1,2\r\n");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"data.csv"});

    // Dropped before its commit: the old file stays, the parts go.
    {
        AtomicFileWriter file(path);
        ASSERT_TRUE(file.open());
        ASSERT_TRUE(file.write("x", 1));
    }
    EXPECT_EQ(file_bytes(path), "a,b\r\n1,2\r\n");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"data.csv"});
}

TEST(AtomicFileWriter, FailuresNameThePathAndLeaveTheOldFile)
{
    QTemporaryDir dir;
    const QString missing = dir.filePath("no/such/dir/x.csv");
    AtomicFileWriter unopenable(missing);
    EXPECT_FALSE(unopenable.open());
    EXPECT_TRUE(unopenable.error().startsWith(missing + ": ")) << unopenable.error().toStdString();
    EXPECT_FALSE(unopenable.write("a", 1));
    EXPECT_FALSE(unopenable.commit());

    // A part cut short by a full disk: that write fails, every later one too, and the commit.
    const QString path = dir.filePath("keep.csv");
    write_bytes(path, "old");
    {
        AtomicFileWriter file(path);
        ASSERT_TRUE(file.open());
        const QByteArray part(100, 'x');
        const FileSizeLimit limit(250);
        EXPECT_TRUE(file.write(part.constData(), part.size()));
        EXPECT_TRUE(file.write(part.constData(), part.size()));
        EXPECT_FALSE(file.write(part.constData(), part.size()));
        const QString first = file.error();
        // The system's own words, as the whole-file writer gives them.
        EXPECT_EQ(first, path + ": File too large");
        EXPECT_FALSE(file.write("y", 1));
        EXPECT_FALSE(file.commit());
        EXPECT_EQ(file.error(), first);   // the first failure is the one reported
    }
    EXPECT_EQ(file_bytes(path), "old");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"keep.csv"});
}
