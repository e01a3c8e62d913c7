// The measurement table: numbering, SI-prefix formatting, clearing, and the CSV export bytes.

#include <QCoreApplication>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QtTest/QTest>

#include <cerrno>
#include <cmath>
#include <limits>

#include "shell_test_support.h"
#include "support/file_size_limit.h"

// Follows a measurement from its value to the exported file: choosing a unit prefix, adding rows,
// fitting columns, clearing and writing CSV. add_data_record fills two stores, the visible table
// with formatted and shortened text, and data_records with the values as passed. The export is
// built from the records, and clear_data empties both stores. The save dialog's answer is set
// beforehand in next_save_path, while save_calls, boxes and the log show what the window did. The
// printer for QString sits outside the unnamed namespace, where GoogleTest finds it by
// argument-dependent lookup and prints readable text on failure.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

TEST(ShellFormatAutoUnit, ChoosesThePrefixThenRoundsToSixDecimals)
{
    const double inf = std::numeric_limits<double>::infinity();
    // Each row holds a value, its unit, and the number and unit expected on screen. For example,
    // 0.0123 V is scaled by 1000 and shows as 12.300000 mV. Below pico there is no smaller prefix,
    // so 1e-19 A becomes 1e-7 pA and rounds to 0.000000. From 1e12 upwards the prefix is dropped
    // and the number turns to exponent form. A negative zero loses its sign, but a tiny negative
    // value keeps it.
    const struct {
        double value;
        const char* unit;
        const char* text;
        const char* shown_unit;
    } cases[] = {
        {0.0, "V", "0.000000", "V"},
        {-0.0, "V", "0.000000", "V"},
        {0, "", "0.000000", ""},
        {0.0123, "V", "12.300000", "mV"},
        {-0.0123, "V", "-12.300000", "mV"},
        {1234.5, "W/m²", "1.234500", "kW/m²"},
        {2.5e-10, "A", "250.000000", "pA"},
        {1e-19, "A", "0.000000", "pA"},
        {-1e-19, "A", "-0.000000", "pA"},
        {0.000001, "A", "1000.000000", "nA"},       // 1e-9 * 1000 lies just above 1e-6
        {0.9999999996, "V", "1000.000000", "mV"},  // rounding after the prefix was chosen
        {1.0, "V", "1.000000", "V"},
        {999.9999999, "V", "1000.000000", "V"},
        {5e-6, "A", "5.000000", "μA"},
        {2.5e6, "Hz", "2.500000", "MHz"},
        {1e9, "Hz", "1.000000", "GHz"},
        {999e9, "Hz", "999.000000", "GHz"},
        {1.5e12, "Hz", "1.500000e+12", "Hz"},
        {-2.25e15, "W", "-2.250000e+15", "W"},
        {1e300, "W", "1.000000e+300", "W"},
        {0.125e-3, "V", "125.000000", "μV"},
        {0.0000125, "V", "12.500000", "μV"},
        {std::nan(""), "V", "nan", "V"},
        {inf, "V", "inf", "V"},
        {-inf, "V", "-inf", "V"},
    };
    for (const auto& c : cases) {
        const auto got = MainWindow::_format_auto_unit(c.value, QString::fromUtf8(c.unit));
        // Comparing text instead of numbers lets the nan row match, since nan never equals itself,
        // and tells 0.000000 from -0.000000.
        EXPECT_EQ(got.first, QString::fromUtf8(c.text)) << c.value;
        EXPECT_EQ(got.second, QString::fromUtf8(c.shown_unit)) << c.value;
    }
    // The micro prefix is GREEK SMALL LETTER MU, not MICRO SIGN.
    EXPECT_EQ(MainWindow::_format_auto_unit(5e-6, "A").second, QString(QChar(0x03BC)) + "A");
}

class ShellDataTableTest : public ShellWindowTest {
protected:
    QStringList row(int r) const
    {
        QStringList out;
        for (int c = 0; c < 4; ++c) {
            QTableWidgetItem* item = window->data_table->item(r, c);
            out << (item ? item->text() : QStringLiteral("<none>"));
        }
        return out;
    }
};

TEST_F(ShellDataTableTest, PanelHasItsHeaderAndButtons)
{
    QTableWidget* t = window->data_table;
    ASSERT_NE(t, nullptr);
    // Asserted, not just expected, because the loop below dereferences a header item for each of
    // the four columns.
    ASSERT_EQ(t->columnCount(), 4);
    const QStringList headers = {"序号", "测量值", "单位", "设备"};
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(t->horizontalHeaderItem(c)->text(), headers[c]);
    EXPECT_EQ(t->toolTip(), QStringLiteral("测量数据记录表\n自动记录设备测量结果"));
    EXPECT_EQ(t->rowCount(), 0);
    QStringList buttons;
    for (auto* b : t->parentWidget()->findChildren<QPushButton*>())
        buttons << b->text();
    // Comparing whole lists also catches an extra button or a changed order.
    EXPECT_EQ(buttons, QStringList({"🗑 清空", "📁 导出CSV"}));
}

TEST_F(ShellDataTableTest, RowsAreNumberedAndFormattedWhileRecordsKeepWhatWasPassed)
{
    // The name is cut after 20 characters in the table, which drops the last two, "表)".
    window->add_data_record(0.0123, "V", QStringLiteral("Keithley DMM6500 (万用表)"));
    // A record without a value shows "--" and an empty unit cell, while the record itself keeps
    // "V".
    window->add_data_record(std::nullopt, "V", QStringLiteral("自动化"));
    window->add_data_record(2, "A", QString());
    // Ten Chinese characters and fifteen letters; the cut at 20 therefore falls after "j".
    const QString long_device = QStringLiteral("一二三四五六七八九十abcdefghijklmno");  // 25 characters
    window->add_data_record(1234.5, QStringLiteral("W/m²"), long_device);

    ASSERT_EQ(window->data_table->rowCount(), 4);
    EXPECT_EQ(row(0), QStringList({"1", "12.300000", "mV", "Keithley DMM6500 (万用"}));
    EXPECT_EQ(row(1), QStringList({"2", "--", "", "自动化"}));
    EXPECT_EQ(row(2), QStringList({"3", "2.000000", "A", ""}));
    EXPECT_EQ(row(3), QStringList({"4", "1.234500", "kW/m²", long_device.left(20)}));

    ASSERT_EQ(window->data_records.size(), 4);
    EXPECT_EQ(window->data_records[0].number, 1);
    EXPECT_EQ(window->data_records[0].value, 0.0123);
    EXPECT_EQ(window->data_records[0].unit, "V");
    EXPECT_FALSE(window->data_records[1].value.has_value());
    EXPECT_EQ(window->data_records[1].unit, "V") << "the unit is kept although not shown";
    EXPECT_EQ(window->data_records[3].device, long_device);
}

TEST_F(ShellDataTableTest, ValueShowsInFullWhileALongDeviceNameGivesWay)
{
    const QString device = QStringLiteral("Keysight Technologies 34465A (万用表)");
    // Enough rows to scroll: the scroll bar takes its width from the columns.
    for (int i = 0; i < 60; ++i)
        window->add_data_record(-999.999999 - i, QStringLiteral("W/m²"), device);
    QTableWidget* t = window->data_table;
    // What a column needs to show every cell in full (public on the base class).
    const auto needed = [t](int column) { return static_cast<QAbstractItemView*>(t)->sizeHintForColumn(column); };
    // Column widths settle only once the window is laid out, so it is shown, waited for and its
    // pending events are handled before anything is measured.
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QCoreApplication::processEvents();
    ASSERT_TRUE(t->verticalScrollBar()->isVisible());
    // A precondition of the checks below: with plenty of room the device column would show its
    // text in full and the elision would not be tested.
    ASSERT_LT(t->viewport()->width(), 400) << "the right column at about its least width";

    // Every value cell is as wide as its text needs and lies inside the viewport.
    EXPECT_GE(t->columnWidth(1), needed(1));
    EXPECT_LE(t->columnViewportPosition(1) + t->columnWidth(1), t->viewport()->width());
    EXPECT_GE(t->columnWidth(2), needed(2));
    // The device column takes what is left: elided, its full text in the tool tip.
    EXPECT_LT(t->columnWidth(3), needed(3));
    // The last column ends exactly at the viewport's right edge, so the columns leave no gap and
    // need no sideways scrolling.
    EXPECT_EQ(t->columnViewportPosition(3) + t->columnWidth(3), t->viewport()->width());
    EXPECT_EQ(t->textElideMode(), Qt::ElideRight);
    // Two shortenings apply: the item's text is already cut to 20 characters, and the view elides
    // that further to fit. Only the tool tip has the whole name.
    EXPECT_EQ(t->item(0, 3)->text(), device.left(20));
    EXPECT_EQ(t->item(0, 3)->toolTip(), device);

    // An empty device text has no tool tip of its own.
    window->add_data_record(1.0, "V", QString());
    EXPECT_TRUE(t->item(t->rowCount() - 1, 3)->toolTip().isEmpty());
}

TEST_F(ShellDataTableTest, DeviceCellCutsByCharactersNotUtf16Units)
{
    // The symbol lies outside the basic plane and takes two UTF-16 units, so 22 of them make 44
    // units. A cut at 20 units would leave only 10 characters.
    QString device;
    for (int i = 0; i < 22; ++i)
        device += QString::fromUcs4(U"🔬");
    window->add_data_record(1.0, "V", device);
    // Converting to UCS-4 counts whole characters, and a surrogate pair counts once.
    EXPECT_EQ(row(0)[3].toUcs4().size(), 20);
}

TEST_F(ShellDataTableTest, ClearEmptiesBothAndRestartsNumbering)
{
    // Emptied first, so that the single line counted below must come from the clearing.
    window->log_text->clear();
    window->add_data_record(1.0, "V", "a");
    window->add_data_record(2.0, "V", "b");
    window->clear_data();
    EXPECT_EQ(window->data_table->rowCount(), 0);
    EXPECT_TRUE(window->data_records.isEmpty());
    ASSERT_EQ(log_lines().size(), 1);
    EXPECT_TRUE(log_lines()[0].endsWith(QStringLiteral("] 数据已清空")));
    EXPECT_TRUE(boxes.isEmpty()) << "no confirmation";
    window->add_data_record(3.0, "V", "c");
    EXPECT_EQ(row(0)[0], "1");
    EXPECT_EQ(window->data_records[0].number, 1);
}

TEST_F(ShellDataTableTest, ExportWritesBomHeaderAndCrLfRowsOfTheStoredRecords)
{
    // Longer than the table's 20 characters on purpose: the export has to write all 25, which
    // shows that it does not read the cells.
    const QString long_device = QStringLiteral("一二三四五六七八九十abcdefghijklmno");
    window->add_data_record(std::nullopt, "V", QStringLiteral("自动化"));
    window->add_data_record(-0.0123, "V", long_device);
    window->add_data_record(0.0, "A", QString());
    window->add_data_record(1.5e12, "Hz", QStringLiteral("a,b"));
    // An edit on screen changes neither the record nor the export.
    window->data_table->item(1, 1)->setText("999");

    window->log_text->clear();
    next_save_path = path("data.csv");
    window->export_data();

    ASSERT_EQ(save_calls.size(), 1);
    EXPECT_EQ(save_calls[0].title, QStringLiteral("导出"));
    EXPECT_EQ(save_calls[0].start, QStringLiteral("测量数据.csv"));
    EXPECT_EQ(save_calls[0].filter, QStringLiteral("CSV文件 (*.csv)"));

    // The file starts with the three bytes of the UTF-8 byte order mark, and each line, the last
    // included, ends in CR LF. Values go through the same prefix step as on screen, so -0.0123 V
    // is written as -12.300000 and mV.
    const QByteArray expected = QByteArray("\xEF\xBB\xBF") +
                                QStringLiteral("序号,测量值,单位,设备\r\n"
                                               "1,--,,自动化\r\n"
                                               "2,-12.300000,mV,%1\r\n"
                                               "3,0.000000,A,\r\n"
                                               "4,1.500000e+12,Hz,a,b\r\n")
                                    .arg(long_device)
                                    .toUtf8();
    // Compared as raw bytes, so a changed line ending or a lost byte order mark fails the test.
    EXPECT_EQ(read_file(next_save_path), expected);

    ASSERT_EQ(log_lines().size(), 1);
    EXPECT_TRUE(log_lines()[0].endsWith(QStringLiteral("] 已导出: ") + next_save_path));
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0].kind, MessageBoxKind::INFORMATION);
    EXPECT_EQ(boxes[0].title, QStringLiteral("成功"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("数据已导出到:\n") + next_save_path);
    EXPECT_EQ(window->data_records.size(), 4) << "export leaves the records";
}

TEST_F(ShellDataTableTest, ExportTwiceToOnePathReplacesTheFirstFile)
{
    window->add_data_record(1.0, "V", "a");
    window->add_data_record(2.0, "V", "b");
    next_save_path = path("data.csv");
    window->export_data();
    // Clearing in between makes the second file one row shorter than the first. If the file were
    // overwritten without being truncated, the end of the old one would remain and show up below.
    window->clear_data();
    window->add_data_record(3.0, "V", "c");
    window->export_data();
    EXPECT_EQ(read_file(next_save_path), QByteArray("\xEF\xBB\xBF") + QStringLiteral("序号,测量值,单位,设备\r\n1,3.000000,V,c\r\n").toUtf8());
}

TEST_F(ShellDataTableTest, EmptyListWarnsAndOpensNoDialog)
{
    // With no records the export stops before asking for a path, hence the empty list of save
    // calls.
    window->export_data();
    EXPECT_TRUE(save_calls.isEmpty());
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0].kind, MessageBoxKind::WARNING);
    EXPECT_EQ(boxes[0].title, QStringLiteral("提示"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("无数据可导出"));
}

TEST_F(ShellDataTableTest, CancelWritesNothingAndStaysSilent)
{
    window->add_data_record(1.0, "V", "a");
    window->log_text->clear();
    // next_save_path is not set in this test, so the dialog counts as cancelled: it was opened
    // once, and nothing followed.
    window->export_data();
    EXPECT_EQ(save_calls.size(), 1);
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_TRUE(log_lines().isEmpty());
}

TEST_F(ShellDataTableTest, WriteFailureIsLoggedWithoutMessageBox)
{
    window->add_data_record(1.0, "V", "a");
    window->log_text->clear();
    // The folders in this path do not exist, so the file cannot be opened.
    next_save_path = path("missing/dir/data.csv");
    window->export_data();
    ASSERT_EQ(log_lines().size(), 1);
    EXPECT_TRUE(log_lines()[0].contains(QStringLiteral("] 导出失败: ")));
    EXPECT_TRUE(boxes.isEmpty());
    // A failed export leaves the table as it was, so the user can try again with another path.
    EXPECT_EQ(window->data_table->rowCount(), 1);

    // A full disk names itself with the system's text.
    window->log_text->clear();
    next_save_path = path("full.csv");
    {
        // Eight bytes are fewer than the byte order mark and the first heading need (3 + 6), so
        // the write must fail. The inner block ends the limit before the log is checked.
        const FileSizeLimit limit(8);
        window->export_data();
    }
    ASSERT_EQ(log_lines().size(), 1);
    // The expected ending is built from EFBIG by qt_error_string, so the check does not depend on
    // how the system words the error.
    EXPECT_TRUE(log_lines()[0].endsWith(QStringLiteral("] 导出失败: ") + next_save_path + ": " + qt_error_string(EFBIG)))
        << log_lines()[0].toStdString();
    EXPECT_TRUE(boxes.isEmpty());
}

}  // namespace
