/*
 * Checks CSV encoding byte by byte against a golden table and hand-written cases, then checks that
 * writing a file replaces the old one whole or reports why it could not. The golden rows are read
 * from JSON and encoded, and the result must equal the stored CSV bytes.
 */
#include "common/csv_writer.h"

#include "golden.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

QList<QStringList> golden_rows()
{
    QList<QStringList> rows;
    for (const auto& row : golden_json("rows.json")) {
        QStringList fields;
        for (const auto& field : row)
            fields.append(qs(field.get<std::string>()));
        rows.append(fields);
    }
    return rows;
}

TEST(CsvWriter, MatchesPythonCsvModule)
{
    const QByteArray expected = golden_bytes("table.csv");
    // A missing golden file reads as empty bytes, so this separates a missing file from a wrong
    // encoding.
    ASSERT_FALSE(expected.isEmpty());
    const QList<QStringList> rows = golden_rows();
    ASSERT_GT(rows.size(), 5);
    EXPECT_EQ(csv_encode(rows), expected);
}

TEST(CsvWriter, Cases)
{
    struct Case {
        QList<QStringList> rows;
        CsvQuoting quoting;
        QByteArray expected;
    };
    // Output starts with the mark EF BB BF even without rows. A row with no fields is a bare line
    // end, so a row with one empty field is written as "" to stay distinct; two empty fields need
    // only their comma.
    const Case cases[] = {
        {{}, CsvQuoting::MINIMAL, "\xEF\xBB\xBF"},
        {{{}}, CsvQuoting::MINIMAL, "\xEF\xBB\xBF\r\n"},
        {{{""}}, CsvQuoting::MINIMAL, "\xEF\xBB\xBF\"\"\r\n"},
        {{{"", ""}}, CsvQuoting::MINIMAL, "\xEF\xBB\xBF,\r\n"},
        {{{"a,b", "say \"hi\""}}, CsvQuoting::MINIMAL, "\xEF\xBB\xBF\"a,b\",\"say \"\"hi\"\"\"\r\n"},
        {{{"line1\nline2"}, {"x"}}, CsvQuoting::MINIMAL, "\xEF\xBB\xBF\"line1\nline2\"\r\nx\r\n"},
        // Plain-line files: fields go out untouched.
        {{{"12:00:01 [INFO] a, b"}, {""}}, CsvQuoting::NONE, "\xEF\xBB\xBF" "12:00:01 [INFO] a, b\r\n\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(csv_encode(c.rows, c.quoting), c.expected);
}

TEST(CsvWriter, WritesFileAndReplacesOldOne)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("data.csv");
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        // The old content is far longer than the new, so overwriting in place without truncating
        // would leave a tail of x.
        old.write(QByteArray(1000, 'x'));
    }
    QString error;
    ASSERT_TRUE(write_csv_file(path, {{"V", "A"}, {"1.5", "0.1"}}, &error)) << error.toStdString();
    QFile in(path);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    EXPECT_EQ(in.readAll(), QByteArray("\xEF\xBB\xBFV,A\r\n1.5,0.1\r\n"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"data.csv"});  // no temporary left
}

TEST(CsvWriter, ReportsUnwritablePath)
{
    QTemporaryDir dir;
    // The parent directory does not exist, and the writer must fail rather than create it.
    const QString path = dir.filePath("missing/data.csv");
    QString error;
    EXPECT_FALSE(write_csv_file(path, {{"a"}}, &error));
    EXPECT_TRUE(error.startsWith(path + ": ")) << error.toStdString();
    EXPECT_FALSE(write_csv_file(path, {{"a"}}));  // no error text wanted
}

}  // namespace
