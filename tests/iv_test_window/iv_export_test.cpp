// CSV bytes and images of both IV windows.

#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QXmlStreamReader>

#include "iv_view_support.h"
#include "support/file_size_limit.h"

#include <cerrno>

namespace {

// The UTF-8 byte order mark. CSV files are compared byte for byte, so the mark and the CRLF line
// ends belong to the expected output.
const QByteArray BOM = "\xEF\xBB\xBF";

// Every text node of an SVG document, joined: the generator splits text runs by font.
QString svg_text(const QByteArray& svg, bool* well_formed)
{
    // atEnd() also becomes true on a parse error, so the loop ends on malformed input as well.
    // hasError() then tells the two endings apart, and the text read up to that point is still
    // returned.
    QXmlStreamReader r(svg);
    QString text;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isCharacters())
            text += r.text();
    }
    *well_formed = !r.hasError();
    return text;
}

class IVExportTest : public IVViewTest {
protected:
    // Prepares the answer to the save-format dialog. The handler stays installed, so one call
    // serves several saves, as in the PNG test with its two window sizes.
    void answer_format(const QString& format, bool annotations)
    {
        set_dialog_run_handler([this, format, annotations](QDialog* d) {
            dialog_title = d->windowTitle();
            dialog_size = d->size();
            auto* combo = d->findChild<QComboBox*>();
            auto* check = d->findChild<QCheckBox*>();
            // Read before the two setters below change the widgets. "PNG+" means that PNG was
            // preselected and the annotation box was ticked.
            dialog_defaults = combo->currentText() + (check->isChecked() ? "+" : "-");
            combo->setCurrentText(format);
            check->setChecked(annotations);
            return int(QDialog::Accepted);
        });
    }
    QString dialog_title;
    QSize dialog_size;
    QString dialog_defaults;
};

TEST_F(IVExportTest, LiveCsvMilliampereLayout)
{
    feed({{0.2, 0.0025}, {-1.5, 0.0005}, {0.0, 0.001}, {1.0, -0.0025}, {2.0, 0.0}});
    next_save_path = path("iv.csv");
    window->export_data();
    EXPECT_EQ(save_titles.last(), "导出");
    EXPECT_TRUE(save_starts.last().startsWith("IV测试_"));
    // The number of decimals depends on the value: 0.001 A and 0.0025 A are written as 1.000 and
    // 2.500, while -0.0025 A, 0.0005 A and zero get six decimals.
    EXPECT_EQ(read_file(next_save_path), BOM + QByteArray("序号,电压(V),测量电流(mA)\r\n"
                                                          "1,0.200000,2.500\r\n"
                                                          "2,-1.500000,0.500000\r\n"
                                                          "3,0.000000,1.000\r\n"
                                                          "4,1.000000,-2.500000\r\n"
                                                          "5,2.000000,0.000000\r\n"));
    EXPECT_EQ(count_lines("已导出: " + next_save_path), 1);
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0].title, "成功");
    EXPECT_EQ(boxes[0].text, "已导出:\n" + next_save_path);
}

TEST_F(IVExportTest, LiveCsvKeepsPicoAndNanoamperes)
{
    // The table shows them; the file must not write them as zero.
    feed({{0.1, 7.255e-11}, {0.2, 5.4e-9}, {0.3, -5.4e-9}, {0.4, 0.0}});
    ASSERT_EQ(window->data_table->item(0, 2)->text(), "72.550000 pA");
    next_save_path = path("small.csv");
    window->export_data();
    // The column stays in mA and gains decimals until six significant digits are there: 7.255e-11
    // A is 7.255e-8 mA and is written as 0.0000000725500. Six decimals would have given 0.000000,
    // which is kept for a true zero.
    EXPECT_EQ(read_file(next_save_path), BOM + QByteArray("序号,电压(V),测量电流(mA)\r\n"
                                                          "1,0.100000,0.0000000725500\r\n"
                                                          "2,0.200000,0.00000540000\r\n"
                                                          "3,0.300000,-0.00000540000\r\n"
                                                          "4,0.400000,0.000000\r\n"));
}

TEST_F(IVExportTest, LiveCsvPrefixedLayoutFollowsTheRunsUnit)
{
    // A voltage run exported while the selector shows a current function keeps its volts.
    feed({{0.5, 0.0123}, {1.0, 0.0}}, "V");
    // Secures the premise: the selector says current while the run was fed in volts. If both
    // agreed, the test could not tell which of them the export follows.
    ASSERT_EQ(window->combo_mf->currentText(), "DC电流");
    next_save_path = path("v.csv");
    window->export_data();
    // The prefix is chosen per row: 0.0123 V becomes 12.300000 with mV, while zero stays in plain
    // V.
    EXPECT_EQ(read_file(next_save_path), BOM + QByteArray("序号,电压(V),测量值,单位\r\n"
                                                          "1,0.500000,12.300000,mV\r\n"
                                                          "2,1.000000,0.000000,V\r\n"));
}

TEST_F(IVExportTest, LiveCsvFailureAndEmptyRun)
{
    // Without data the message comes before any save dialog, hence the empty save_titles.
    window->export_data();
    EXPECT_EQ(boxes.last().text, "无数据");
    EXPECT_TRUE(save_titles.isEmpty());
    feed({{0.5, 0.001}});
    boxes.clear();
    // A directory cannot be opened as a file to write, so the export fails at the start. The live
    // window reports this with a log line and no box.
    next_save_path = tmp.path();  // a directory
    window->export_data();
    EXPECT_TRUE(boxes.isEmpty());
    ASSERT_TRUE(log_lines().last().contains("导出失败: "));
    EXPECT_TRUE(window->log_text->toHtml().contains("#e57373"));
    // A full disk names itself with the system's text.
    next_save_path = path("full.csv");
    {
        // Scoped to this block so that the limit is lifted before anything else is written. Eight
        // bytes do not even hold the mark and the header, so the write itself fails.
        const FileSizeLimit limit(8);
        window->export_data();
    }
    EXPECT_TRUE(log_lines().last().endsWith("导出失败: " + next_save_path + ": " + qt_error_string(EFBIG)))
        << log_lines().last().toStdString();
    EXPECT_TRUE(boxes.isEmpty());
    next_save_path.clear();  // cancelled
    // A cancelled save must leave no trace in the log, so the count is taken just before the call.
    const int lines = log_lines().size();
    window->export_data();
    EXPECT_EQ(log_lines().size(), lines);
}

TEST_F(IVExportTest, PngIs1600WideFromWindowsOfTwoSizes)
{
    feed({{0.0, 0.0}, {1.0, 0.001}, {2.0, 0.004}});
    answer_format("PNG", true);
    // The plot's width follows the window; two sizes show that the width of the picture does not.
    for (const QSize size : {QSize(1500, 1050), QSize(1900, 1150)}) {
        window->resize(size);
        // Lets the layout pass the new size on to the plot, whose width and height the check below
        // reads.
        QCoreApplication::processEvents();
        next_save_path = path(QString("c%1.png").arg(size.width()));
        window->save_curve_menu();
        const QImage img(next_save_path);
        ASSERT_FALSE(img.isNull());
        EXPECT_EQ(img.width(), 1600);
        // Height is scaled by the same factor as width: a plot of 800 by 500 would give 1600 by
        // 1000.
        EXPECT_EQ(img.height(), int(std::lround(window->plot_widget->height() * 1600.0 / window->plot_widget->width())));
    }
    EXPECT_EQ(dialog_title, "保存曲线");
    EXPECT_EQ(dialog_size, QSize(300, 150));
    EXPECT_EQ(dialog_defaults, "PNG+");
    EXPECT_EQ(save_titles.last(), "保存PNG");
    EXPECT_TRUE(save_starts.last().endsWith(".png"));
    EXPECT_EQ(count_lines("已保存PNG: " + next_save_path), 1);
    EXPECT_EQ(boxes.last().title, "成功");
    // A path that cannot be written: both attempts fail, one ERROR line, no box.
    boxes.clear();
    next_save_path = path("missing/dir/c.png");
    // Called directly, without the format dialog.
    window->save_curve_image("png", true);
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_TRUE(log_lines().last().contains("保存失败: "));
    EXPECT_FALSE(QFile::exists(next_save_path));
}

TEST_F(IVExportTest, SvgHoldsTheTitleAndTheAnnotationsOnlyWhenTicked)
{
    feed({{0.0, 0.0}, {1.5, 0.00235}, {3.0, 0.005}});
    window->edit_title->setText("Diode sweep");
    window->_add_ann(1.5, 0.00235);
    // The unticked export comes last, so the visibility checks after the loop follow a run that
    // had to leave the annotations out.
    for (bool ticked : {true, false}) {
        answer_format("SVG", ticked);
        next_save_path = path(ticked ? "with.svg" : "without.svg");
        window->save_curve_menu();
        bool ok = false;
        const QString text = svg_text(read_file(next_save_path), &ok);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(text.contains("Diode sweep"));
        // 2.35 comes from the label of the added point, 0.00235 A shown in mA. Comparing with
        // ticked checks its presence in one file and its absence in the other.
        EXPECT_EQ(text.contains("2.35"), ticked) << text.toStdString();
        EXPECT_EQ(count_lines("已保存SVG: " + next_save_path), 1);
    }
    // Shown again after the export.
    EXPECT_TRUE(window->user_annotations[0]->text_item->visible());
    EXPECT_TRUE(window->annotation_scatter->visible());
    boxes.clear();
    next_save_path = path("missing/dir/c.svg");
    window->save_curve_image("svg", true);
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_TRUE(log_lines().last().contains("保存失败: "));
    EXPECT_FALSE(QFile::exists(next_save_path));
    // No data: the warning only.
    window->voltages.clear();
    // Emptying voltages is enough to count as no data, even though the plot was drawn before.
    window->save_curve_menu();
    EXPECT_EQ(boxes.last().text, "无曲线数据");
}

class CompositeExportTest : public IVViewTest {
protected:
    // Voltages and values pair up by index and are given in base units: 0.0025 with unit A is
    // exported as 2.500 mA.
    std::shared_ptr<SavedSeries> series(const QString& name, QVector<double> v, QVector<double> x, const QString& unit)
    {
        auto s = std::make_shared<SavedSeries>();
        s->name = name;
        s->color = "#e74c3c";
        s->voltages = std::move(v);
        s->values = std::move(x);
        s->unit = unit;
        s->measure_name = "DC电流";
        return s;
    }
};

TEST_F(CompositeExportTest, CsvMarksQuotesAndRestartsNumbering)
{
    auto a = series("a,\"b\"", {0.1, 0.2}, {0.0025, 0.0005}, "A");
    auto b = series("volts", {0.1, 0.3}, {0.0025, 0.0123}, "V");
    auto empty = series("none", {}, {}, "A");
    CompositePlotWindow w({a, b, empty});
    // The arguments are the series index, the voltage and the unscaled value, here the first point
    // of the first series.
    w._add_annotation(0, 0.1, 0.0025);
    w._add_annotation(0, 0.1, 0.0025);  // two records on one point: one mark
    next_save_path = path("comp.csv");
    w.export_data();
    EXPECT_EQ(save_titles.last(), "导出CSV");
    EXPECT_TRUE(save_starts.last().startsWith("IV合成数据_"));
    // The name holds a comma and quotes, so the field is quoted and each inner quote doubled.
    // Numbering starts at 1 again for the second series, and the empty series adds no row. Rows
    // without a mark still end in the comma of the last column.
    EXPECT_EQ(read_file(next_save_path), BOM + QByteArray("系列,序号,电压(V),测量值,单位,标注\r\n"
                                                          "\"a,\"\"b\"\"\",1,0.100000,2.500,mA,★\r\n"
                                                          "\"a,\"\"b\"\"\",2,0.200000,0.500000,mA,\r\n"
                                                          "volts,1,0.100000,2.500000,mV,\r\n"
                                                          "volts,2,0.300000,12.300000,mV,\r\n"));
    EXPECT_EQ(boxes.last().title, "成功");
    // The header alone when no series has points.
    CompositePlotWindow only_empty({empty});
    next_save_path = path("empty.csv");
    only_empty.export_data();
    EXPECT_EQ(read_file(next_save_path), BOM + QByteArray("系列,序号,电压(V),测量值,单位,标注\r\n"));
    // A directory as the path: the "错误" box.
    next_save_path = tmp.path();
    // Unlike the live window, which only logs the failure, the composite window shows a box.
    w.export_data();
    EXPECT_EQ(boxes.last().title, "错误");
    EXPECT_TRUE(boxes.last().text.startsWith("导出失败: "));
    next_save_path = path("full.csv");
    {
        const FileSizeLimit limit(8);
        w.export_data();
    }
    // The text names the path and the system's reason, so a write that fails midway is reported
    // like one that cannot start.
    EXPECT_EQ(boxes.last().text, "导出失败: " + next_save_path + ": " + qt_error_string(EFBIG));
}

TEST_F(CompositeExportTest, CsvKeepsPicoAndNanoamperes)
{
    auto a = series("diode", {0.1, 0.2, 0.3}, {7.255e-11, 5.4e-9, 0.0}, "A");
    CompositePlotWindow w({a});
    next_save_path = path("small.csv");
    w.export_data();
    // The unit stays mA for the tiny values and for zero; extra decimals keep the digits, as in
    // the live export.
    EXPECT_EQ(read_file(next_save_path), BOM + QByteArray("系列,序号,电压(V),测量值,单位,标注\r\n"
                                                          "diode,1,0.100000,0.0000000725500,mA,\r\n"
                                                          "diode,2,0.200000,0.00000540000,mA,\r\n"
                                                          "diode,3,0.300000,0.000000,mA,\r\n"));
}

TEST_F(CompositeExportTest, PngComposition)
{
    auto make = [](int w, int h, QColor c) {
        QImage i(w, h, QImage::Format_ARGB32);
        i.fill(c);
        return i;
    };
    // The legend goes below the plot, so heights add up (600 + 30) and the width is that of the
    // wider picture.
    const QImage same = CompositePlotWindow::compose_png(make(900, 600, Qt::red), make(900, 30, Qt::black));
    EXPECT_EQ(same.size(), QSize(900, 630));
    const QImage wide = CompositePlotWindow::compose_png(make(800, 600, Qt::red), make(900, 30, Qt::black));
    EXPECT_EQ(wide.size(), QSize(900, 630));
    EXPECT_EQ(wide.pixelColor(850, 10), QColor(Qt::white));  // right of the plot
    // One spare pixel: half of it rounds down to 0, so the legend covers columns 0 to 899 and
    // column 900 stays white. Row 610 lies in the legend's band, which starts at 600.
    const QImage odd = CompositePlotWindow::compose_png(make(901, 600, Qt::red), make(900, 30, Qt::black));
    EXPECT_EQ(odd.pixelColor(0, 610), QColor(Qt::black));
    EXPECT_EQ(odd.pixelColor(900, 610), QColor(Qt::white));  // the extra pixel lies right
    const QImage narrow = CompositePlotWindow::compose_png(make(900, 600, Qt::red), make(700, 30, Qt::black));
    // The legend is centred: (900 - 700) / 2 = 100, so column 99 is still background and column
    // 100 is its first pixel.
    EXPECT_EQ(narrow.pixelColor(99, 610), QColor(Qt::white));
    EXPECT_EQ(narrow.pixelColor(100, 610), QColor(Qt::black));
}

TEST_F(CompositeExportTest, SuffixDecidesTheFormatAndTheSvgLegendIsTemporary)
{
    CompositePlotWindow w({series("first", {0, 1}, {0, 0.001}, "A"), series("second", {0, 1}, {0, 0.002}, "A")});
    w.show();
    // The widgets need their laid-out sizes before the export; the picture's size is compared with
    // them below.
    QCoreApplication::processEvents();
    // The upper-case suffix must select SVG just as the lower-case one does.
    next_save_path = path("c.SVG");
    w.save_curve_image();
    const QByteArray svg = read_file(next_save_path);
    bool ok = false;
    const QString text = svg_text(svg, &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(text.contains("first"));
    EXPECT_TRUE(text.contains("second"));
    // The plot's own legend carries the series names into the SVG and must be hidden and empty
    // again afterwards, or the window would show it beside its separate legend widget.
    EXPECT_FALSE(w.plot_widget->legend->visible());
    EXPECT_EQ(w.plot_widget->legend->itemCount(), 0);
    EXPECT_EQ(boxes.last().title, "成功");
    EXPECT_EQ(save_titles.last(), "保存曲线图");
    EXPECT_TRUE(save_starts.last().endsWith(".png"));

    // The last suffix decides: a name with .svg in the middle still gives a PNG, recognised by the
    // first bytes of its signature.
    next_save_path = path("c.svg.png");
    w.save_curve_image();
    EXPECT_TRUE(read_file(next_save_path).startsWith("\x89PNG"));
    // Plot and legend are saved at their widget sizes, not scaled to 1600 pixels like the live
    // curve.
    const QImage img(next_save_path);
    EXPECT_EQ(img.size(), QSize(std::max(w.plot_widget->width(), w.legend_widget->width()),
                                w.plot_widget->height() + w.legend_widget->height()));

    // The folder does not exist, so the save must end in an error box and leave no file behind.
    next_save_path = path("missing/c.svg");
    w.save_curve_image();
    EXPECT_EQ(boxes.last().title, "错误");
    EXPECT_TRUE(boxes.last().text.startsWith("保存失败: "));
    EXPECT_FALSE(QFile::exists(next_save_path));
}

}  // namespace
