// Saved series of the live window and the composite plot window over them.

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include <QScrollArea>

#include "iv_view_support.h"
#include "support/reachable_buttons.h"

namespace {

// Starts each test from a finished run of three points, 0, 1 and 2 V with up to 0.004 A, so a save
// yields a "3点" entry shown in mA.
class IVSavedSeriesTest : public IVViewTest {
protected:
    void SetUp() override
    {
        // The base goes first: it installs the dialog handlers and creates the window that feed
        // writes to.
        IVViewTest::SetUp();
        feed({{0.0, 0.0}, {1.0, 0.001}, {2.0, 0.004}});
    }
    // Centre of an entry in the list's viewport coordinates, the position that _saved_ctx_menu is
    // given to tell which entry is meant. The row must exist, or the rectangle is empty and the
    // point means nothing.
    QPoint row_pos(int row) const
    {
        return window->saved_list->visualItemRect(window->saved_list->item(row)).center();
    }
    // show_composite hands back no window here, so the new one is found by comparing the window's
    // children before and after the call. Returns nullptr when nothing opened, which callers
    // assert on.
    CompositePlotWindow* open_composite()
    {
        const auto before = window->findChildren<CompositePlotWindow*>();
        window->show_composite();
        for (CompositePlotWindow* w : window->findChildren<CompositePlotWindow*>())
            if (!before.contains(w))
                return w;
        return nullptr;
    }
};

TEST_F(IVSavedSeriesTest, TenSavesTakeTheColoursWithoutCycling)
{
    for (int i = 0; i < 10; ++i)
        save_series();
    ASSERT_EQ(window->saved_series.size(), 10);
    // Eight distinct colours, then the first one again for the ninth and the tenth save: index 9
    // is "#e74c3c", where cycling would give "#27ae60".
    const QStringList want = {"#e74c3c", "#27ae60", "#f39c12", "#8e44ad", "#1abc9c",
                              "#d35400", "#2c3e50", "#c0392b", "#e74c3c", "#e74c3c"};
    for (int i = 0; i < 10; ++i) {
        const SavedSeries& s = *window->saved_series[i];
        EXPECT_EQ(s.name, QString("第%1组数据").arg(i + 1));
        EXPECT_EQ(s.color, want[i]);
        EXPECT_EQ(window->saved_list->item(i)->text(), QString("● 第%1组数据 (3点)").arg(i + 1));
        EXPECT_EQ(window->saved_list->item(i)->foreground().color(), QColor(want[i]));
    }
    EXPECT_EQ(prompts[0], "保存数据|第1组数据");
    const SavedSeries& s = *window->saved_series[0];
    EXPECT_EQ(s.unit, "A");
    // The largest reading, 0.004 A, is shown as 4 mA, so the record keeps factor 1000 and prefix
    // "m" alongside its values in amperes.
    EXPECT_EQ(s.val_factor, 1000);
    EXPECT_EQ(s.val_prefix, "m");
    EXPECT_EQ(s.measure_name, "DC电流");
    EXPECT_EQ(count_lines("已保存: 第1组数据 (3点)"), 1);
}

TEST_F(IVSavedSeriesTest, EmptyNameCancelAndNumberingAfterADelete)
{
    // The first save is accepted with an empty name and the second is cancelled, so two calls
    // leave one series. With the queue used up, the third takes its default name.
    prompt_answers = {QString(), std::nullopt};
    save_series();
    save_series();
    ASSERT_EQ(window->saved_series.size(), 1);
    EXPECT_EQ(window->saved_list->item(0)->text(), "●  (3点)");
    save_series();  // "第2组数据"
    menu_answer = QStringLiteral("删除");
    window->_saved_ctx_menu(row_pos(0));
    ASSERT_EQ(window->saved_series.size(), 1);
    EXPECT_EQ(window->saved_series[0]->name, "第2组数据");
    // Name and colour both follow the current count, not a running number: with one series left
    // the next is again number 2 and again "#27ae60", so both can repeat.
    save_series();
    EXPECT_EQ(prompts.last(), "保存数据|第2组数据");
    EXPECT_EQ(window->saved_series[1]->color, "#27ae60");
    // No data: a warning and nothing saved.
    window->voltages.clear();
    // Empty voltages alone count as no data; values still holds its three readings.
    save_series();
    EXPECT_EQ(boxes.last().text, "当前无测试数据");
    EXPECT_EQ(window->saved_series.size(), 2);
}

TEST_F(IVSavedSeriesTest, RenameRecolourAndDeleteThroughTheMenu)
{
    save_series();
    save_series();
    window->_saved_ctx_menu(QPoint(5, 110));  // below the entries: no menu
    EXPECT_TRUE(menus.isEmpty());
    menu_answer = QStringLiteral("重命名");
    prompt_answers = {QString("diode A")};
    window->_saved_ctx_menu(row_pos(1));
    EXPECT_EQ(menus[0], QStringList({"重命名", "改颜色", "删除"}));
    EXPECT_EQ(window->saved_series[1]->name, "diode A");
    EXPECT_EQ(window->saved_list->item(1)->text(), "● diode A (3点)");
    // Renaming to an empty name is ignored, while the save prompt accepts one.
    prompt_answers = {QString()};
    window->_saved_ctx_menu(row_pos(1));
    EXPECT_EQ(window->saved_series[1]->name, "diode A");
    menu_answer = QStringLiteral("改颜色");
    next_color = QColor("#1ABC9C");
    window->_saved_ctx_menu(row_pos(0));
    EXPECT_EQ(window->saved_series[0]->color, "#1abc9c");
    EXPECT_EQ(color_titles.last(), "选择颜色");
    next_color = QColor();
    window->_saved_ctx_menu(row_pos(0));
    EXPECT_EQ(window->saved_series[0]->color, "#1abc9c");
    // No answer stands for a menu closed without a choice.
    menu_answer.reset();
    window->_saved_ctx_menu(row_pos(0));
    EXPECT_EQ(window->saved_series.size(), 2);
    menu_answer = QStringLiteral("删除");
    window->_saved_ctx_menu(row_pos(0));
    ASSERT_EQ(window->saved_series.size(), 1);
    EXPECT_EQ(window->saved_list->count(), 1);
    EXPECT_EQ(window->saved_series[0]->name, "diode A");
}

TEST_F(IVSavedSeriesTest, RecordsKeepTheirPointsWhenTheRunChanges)
{
    save_series();
    // Appends a fourth point without ending the run. A record sharing the live vectors would show
    // four points here and none after the clears.
    feed({{3.0, 0.009}}, "A", false);
    window->voltages.clear();
    window->values.clear();
    EXPECT_EQ(window->saved_series[0]->voltages.size(), 3);
    EXPECT_EQ(window->saved_series[0]->values[2], 0.004);
}

TEST_F(IVSavedSeriesTest, CompositeWarnsWithoutSeriesAndOpensIndependentWindows)
{
    window->show_composite();
    EXPECT_EQ(boxes.last().text, "无已保存数据，请先临时保存测试数据");
    EXPECT_TRUE(window->findChildren<CompositePlotWindow*>().isEmpty());
    save_series();
    save_series();
    // Both windows stay open at once and hold their own lists of the same shared records, which
    // the checks below tell apart.
    CompositePlotWindow* a = open_composite();
    CompositePlotWindow* b = open_composite();
    ASSERT_TRUE(a && b && a != b);
    EXPECT_TRUE(a->isVisible());
    EXPECT_EQ(a->windowTitle(), "合成IV曲线");
    // The designed sizes on the content; the window bounded by the 800x600 offscreen screen,
    // every button within reach.
    EXPECT_EQ(a->findChild<QScrollArea*>("window_scroll")->widget()->minimumSize(), QSize(1200, 800));
    EXPECT_LE(a->minimumWidth(), 800);
    EXPECT_LE(a->minimumHeight(), 600);
    EXPECT_EQ(unreachable_buttons(a), QString());
    EXPECT_EQ(a->parent(), window.get());
    // A deletion stays in its window; the last series is kept.
    a->_delete_series(0);
    EXPECT_EQ(a->series_list.size(), 1);
    EXPECT_EQ(b->series_list.size(), 2);
    EXPECT_EQ(window->saved_series.size(), 2);
    a->_delete_series(0);
    EXPECT_EQ(boxes.last().text, "至少保留一组数据");
    EXPECT_EQ(a->series_list.size(), 1);
    // A rename reaches the shared record, not the IV window's list entry.
    b->series_table->item(0, 1)->setText("renamed");
    EXPECT_EQ(window->saved_series[0]->name, "renamed");
    EXPECT_EQ(window->saved_list->item(0)->text(), "● 第1组数据 (3点)");
    next_color = QColor("#123456");
    b->_pick_color(1);
    EXPECT_EQ(window->saved_series[1]->color, "#123456");
    EXPECT_EQ(b->series_table->cellWidget(1, 0)->styleSheet(), "background-color: #123456; min-height: 20px;");
    b->_pick_color(7);  // past the end: nothing
}

TEST_F(IVSavedSeriesTest, TableCellsAndLegend)
{
    save_series();
    save_series();
    CompositePlotWindow* w = open_composite();
    ASSERT_TRUE(w);
    QTableWidget* t = w->series_table;
    ASSERT_EQ(t->rowCount(), 2);
    EXPECT_EQ(t->cellWidget(0, 0)->styleSheet(), "background-color: #e74c3c; min-height: 20px;");
    EXPECT_EQ(qobject_cast<QPushButton*>(t->cellWidget(0, 4))->text(), "X");
    EXPECT_EQ(t->cellWidget(0, 4)->styleSheet(), "color: red; font-weight: bold;");
    EXPECT_TRUE(t->item(0, 1)->flags() & Qt::ItemIsEditable);
    EXPECT_FALSE(t->item(0, 2)->flags() & Qt::ItemIsEditable);
    EXPECT_FALSE(t->item(0, 3)->flags() & Qt::ItemIsEditable);
    EXPECT_EQ(t->item(0, 2)->text(), "DC电流");
    EXPECT_EQ(t->item(0, 3)->text(), "3");
    // The names the table was filled with are the records' own (the fill renamed nothing).
    EXPECT_EQ(w->series_list[0]->name, "第1组数据");
    // The legend: one label per series before the stretch, however often redrawn.
    for (int i = 0; i < 5; ++i)
        w->update_plot();
    ASSERT_EQ(w->legend_layout->count(), 3);
    auto* label = qobject_cast<QLabel*>(w->legend_layout->itemAt(0)->widget());
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), "<span style=\"color:#e74c3c; font-size:14px;\">■</span> 第1组数据");
    // Written straight to the record, so no table signal triggers a redraw and update_plot has to
    // be called. The label is rich text, so "<" must arrive escaped.
    w->series_list[0]->name = "I<V";
    w->update_plot();
    label = qobject_cast<QLabel*>(w->legend_layout->itemAt(0)->widget());
    EXPECT_TRUE(label->text().endsWith("I&lt;V"));
    // The plot's built-in legend stays empty because the labels in legend_layout replace it.
    EXPECT_EQ(w->plot_widget->legend->itemCount(), 0);
}

TEST_F(IVSavedSeriesTest, RangesLabelsAndRedrawsDiscardAnnotations)
{
    auto single = std::make_shared<SavedSeries>();
    single->name = "one";
    single->color = "#e74c3c";
    single->voltages = {2.0};
    single->values = {5.0};
    single->unit = "V";
    single->measure_name = "DC电压";
    // A lone point has no span to take a margin from, so each axis gets 0.1 on either side: 2.0
    // gives 1.9 to 2.1. The default factor of 1 leaves 5.0 unscaled.
    CompositePlotWindow w1({single});
    EXPECT_NEAR(w1.plot_widget->xAxis->range().lower, 1.9, 1e-12);
    EXPECT_NEAR(w1.plot_widget->xAxis->range().upper, 2.1, 1e-12);
    EXPECT_NEAR(w1.plot_widget->yAxis->range().lower, 4.9, 1e-12);
    EXPECT_EQ(w1.edit_xlabel->text(), "电压 (V)");
    EXPECT_EQ(w1.edit_ylabel->text(), "DC电压 (V)");
    EXPECT_EQ(w1.plot_widget->yAxis->label(), "DC电压 (V)");

    // A copy of the record, so changes here leave single alone; measure_name is carried over,
    // which is why the labels below pair "DC电压" with mA.
    auto wide = std::make_shared<SavedSeries>(*single);
    wide->voltages = {0, 5};
    wide->values = {0, 0.02};
    wide->val_factor = 1000;
    wide->val_prefix = "m";
    wide->unit = "A";
    auto micro = std::make_shared<SavedSeries>(*wide);
    micro->values = {0, 2e-6};
    micro->val_factor = 1e6;
    micro->val_prefix = "\u03bc";
    // Each series is scaled by its own factor before the fit: wide tops out at 0.02 × 1000 = 20
    // and micro at 2, so the shared y range is 0 to 20 plus a tenth of the span, -2 to 22.
    CompositePlotWindow w2({wide, micro});
    EXPECT_NEAR(w2.plot_widget->xAxis->range().lower, -0.5, 1e-12);
    EXPECT_NEAR(w2.plot_widget->yAxis->range().lower, -2.0, 1e-9);
    EXPECT_NEAR(w2.plot_widget->yAxis->range().upper, 22.0, 1e-9);
    EXPECT_EQ(w2.edit_ylabel->text(), "DC电压 (mA)");
    // Shown and drawn at once so that the axes have their final pixel geometry before px converts
    // a coordinate.
    w2.show();
    w2.plot_widget->replot(QCustomPlot::rpImmediateRefresh);
    // Picking uses each series' own factors: the micro series' end point is at y = 2.
    const QPoint at = px(w2.plot_widget, 5.0, 2.0);
    EXPECT_TRUE(send(&w2, w2.plot_widget, QEvent::MouseButtonPress, Qt::LeftButton, at));
    ASSERT_EQ(w2.user_annotations.size(), 1);
    EXPECT_EQ(w2.user_annotations[0]->series_idx, 1);
    EXPECT_EQ(w2.user_annotations[0]->label, "(5.00 V, 2.00 \u03bcA)");
    EXPECT_NEAR(w2.annotation_scatter->data()->at(0)->value, 2.0, 1e-9);
    w2._add_annotation(0, 5.0, 0.02);
    // QPointer turns null when the object is deleted, so it tells deletion from mere removal from
    // the list.
    QPointer<QCPItemText> label = w2.user_annotations[0]->text_item;
    // Set by hand as if a drag were under way; left in place, it would refer to an annotation that
    // the redraw has discarded.
    w2._dragging_annotation = w2.user_annotations[0];
    // Any redraw (here a rename) discards every annotation; the marker layer survives.
    QPointer<QCPCurve> markers = w2.annotation_scatter;
    w2.series_table->item(1, 1)->setText("u");
    EXPECT_TRUE(w2.user_annotations.isEmpty());
    EXPECT_FALSE(label);
    EXPECT_FALSE(w2._dragging_annotation);
    EXPECT_TRUE(markers);
    EXPECT_EQ(w2.annotation_scatter->data()->size(), 0);
    // The labels come from the first series and survive its deletion.
    w2._delete_series(0);
    EXPECT_EQ(w2.edit_ylabel->text(), "DC电压 (mA)");
    EXPECT_EQ(w2.plot_widget->yAxis->label(), "DC电压 (mA)");
    EXPECT_EQ(w2.plot_widget->plottableCount(), 2);  // one series curve and the marker layer
    // Typing forwards at once.
    w2.edit_xlabel->setText("");
    EXPECT_TRUE(w2.plot_widget->xAxis->label().isEmpty());
}

}  // namespace
