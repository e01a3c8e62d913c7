// Annotations on the live curve, and the picking core both plots share.

#include "iv_view_support.h"
#include "iv_test_window/picking.h"

namespace {

TEST(PickingCore, Table)
{
    // A horizontal segment from (0, 0) to (100, 0).
    const QVector<QVector<QPointF>> one = {{{0, 0}, {100, 0}}};
    EXPECT_TRUE(pick_curve_point({30, 14.9}, one));
    EXPECT_FALSE(pick_curve_point({30, 15.0}, one));
    EXPECT_EQ(pick_curve_point({30, 5}, one)->point, 0);
    EXPECT_EQ(pick_curve_point({70, 5}, one)->point, 1);
    EXPECT_EQ(pick_curve_point({50, 5}, one)->point, 1);  // halfway: the later point
    // Two equal segments: the first wins.
    const QVector<QVector<QPointF>> two = {{{0, 0}, {100, 0}, {100, 20}, {0, 20}}};
    const auto mid = pick_curve_point({20, 10}, two);
    ASSERT_TRUE(mid);
    EXPECT_EQ(mid->point, 0);
    // Two series tied: the earlier series wins; a one-point series is never picked.
    const QVector<QVector<QPointF>> tied = {{{0, 0}, {100, 0}}, {{0, 20}, {100, 20}}};
    EXPECT_EQ(pick_curve_point({20, 10}, tied)->series, 0);
    const QVector<QVector<QPointF>> lone = {{{20, 10}}, {{0, 0}, {100, 0}}};
    const auto p = pick_curve_point({20, 10}, lone);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->series, 1);
    EXPECT_FALSE(pick_curve_point({20, 10}, {{{20, 10}}}));
    // Labels: strictly below 25 px, the first of equals.
    EXPECT_EQ(pick_label({0, 24.9}, {{0, 0}}), 0);
    EXPECT_FALSE(pick_label({0, 25.0}, {{0, 0}}));
    EXPECT_EQ(pick_label({0, 0}, {{10, 0}, {-10, 0}}), 0);
}

class IVAnnotationTest : public IVViewTest {
protected:
    void feed_three() { feed({{0.0, 0.0}, {1.5, 0.00235}, {3.0, 0.005}}); }
};

TEST_F(IVAnnotationTest, AClickNearTheCurveAddsARedLabelOnThePoint)
{
    feed_three();
    ASSERT_EQ(window->_val_prefix, "m");
    EXPECT_TRUE(press(px(1.5, 0.00235) + QPoint(3, 4)));
    ASSERT_EQ(window->user_annotations.size(), 1);
    const auto& ann = window->user_annotations[0];
    EXPECT_EQ(ann->label, "(1.50 V, 2.35 mA)");
    EXPECT_EQ(ann->voltage, 1.5);
    EXPECT_EQ(ann->value, 0.00235);
    ASSERT_TRUE(ann->text_item);
    EXPECT_EQ(ann->text_item->color(), QColor(255, 0, 0));
    EXPECT_EQ(ann->text_item->positionAlignment(), Qt::AlignHCenter | Qt::AlignBottom);
    EXPECT_DOUBLE_EQ(ann->text_item->position->coords().x(), 1.5);
    EXPECT_DOUBLE_EQ(ann->text_item->position->coords().y(), 2.35);
    EXPECT_EQ(window->annotation_scatter->data()->size(), 1);
    EXPECT_EQ(count_lines("添加标注: (1.50 V, 2.35 mA)"), 1);
    // A press on the label drags it instead of adding a second annotation.
    EXPECT_TRUE(press(px(1.5, 0.00235)));
    EXPECT_EQ(window->user_annotations.size(), 1);
    EXPECT_EQ(window->_dragging_annotation, ann);
    // Far from the curve and the label: passed on.
    send(window.get(), window->plot_widget, QEvent::MouseButtonRelease, Qt::LeftButton, px(1.5, 0.00235));
    EXPECT_FALSE(press(px(0.2, 0.004)));
}

TEST_F(IVAnnotationTest, APressIsMappedOntoTheLastReplotWithoutReplotting)
{
    feed_three();
    QObject watch;
    int replots = 0;
    QObject::connect(window->plot_widget, &QCustomPlot::beforeReplot, &watch, [&replots] { ++replots; });
    // On screen: the point at 1.5 V. A new point then rescales the axes, and its queued replot
    // has not run yet when the user clicks on the picture.
    const QPoint drawn = px(1.5, 0.00235);
    window->on_data_point(3, 6.0, 0.010, "A");
    ASSERT_GT((px(1.5, 0.00235) - drawn).manhattanLength(), 40);
    EXPECT_TRUE(press(drawn + QPoint(3, 4)));
    EXPECT_EQ(replots, 0);
    ASSERT_EQ(window->user_annotations.size(), 1);
    EXPECT_EQ(window->user_annotations[0]->voltage, 1.5);
    // A press on its label, as drawn, grabs it.
    EXPECT_TRUE(press(drawn));
    EXPECT_EQ(window->_dragging_annotation, window->user_annotations[0]);
    send(window.get(), window->plot_widget, QEvent::MouseButtonRelease, Qt::LeftButton, drawn);
    // Once replotted, presses follow the new picture.
    window->plot_widget->replot(QCustomPlot::rpImmediateRefresh);
    replots = 0;
    EXPECT_TRUE(press(px(6.0, 0.010)));
    EXPECT_EQ(replots, 0);
    ASSERT_EQ(window->user_annotations.size(), 2);
    EXPECT_EQ(window->user_annotations[1]->voltage, 6.0);
    // The composite plot maps the same way.
    save_series();
    window->show_composite();
    auto* composite = window->findChild<CompositePlotWindow*>();
    ASSERT_TRUE(composite);
    composite->plot_widget->replot(QCustomPlot::rpImmediateRefresh);
    QObject::connect(composite->plot_widget, &QCustomPlot::beforeReplot, &watch, [&replots] { ++replots; });
    replots = 0;
    EXPECT_TRUE(send(composite, composite->plot_widget, QEvent::MouseButtonPress, Qt::LeftButton,
                     px(composite->plot_widget, 3.0, 5.0)));
    EXPECT_EQ(replots, 0);
    ASSERT_EQ(composite->user_annotations.size(), 1);
    EXPECT_EQ(composite->user_annotations[0]->voltage, 3.0);
}

TEST_F(IVAnnotationTest, ADoubleClickAddsOneAnnotation)
{
    feed_three();
    // Qt delivers a double click as press, release, double-click event, release.
    const QPoint at = px(3.0, 0.005);
    QWidget* plot = window->plot_widget;
    EXPECT_TRUE(send(window.get(), plot, QEvent::MouseButtonPress, Qt::LeftButton, at));
    EXPECT_FALSE(send(window.get(), plot, QEvent::MouseButtonRelease, Qt::LeftButton, at));
    EXPECT_FALSE(send(window.get(), plot, QEvent::MouseButtonDblClick, Qt::LeftButton, at));
    EXPECT_FALSE(send(window.get(), plot, QEvent::MouseButtonRelease, Qt::LeftButton, at));
    EXPECT_EQ(window->user_annotations.size(), 1);
}

TEST_F(IVAnnotationTest, PressesBeforeDataOrWithOnePointPassOn)
{
    EXPECT_FALSE(press(QPoint(200, 200)));
    EXPECT_FALSE(press(QPoint(200, 200), Qt::RightButton));
    feed({{1.0, 0.001}});
    EXPECT_FALSE(press(px(1.0, 0.001)));
    EXPECT_TRUE(window->user_annotations.isEmpty());
}

TEST_F(IVAnnotationTest, DragMovesTheLabelInsideAndOnlyTheLeftReleaseEndsIt)
{
    feed_three();
    window->_add_ann(1.5, 0.00235);
    const auto ann = window->user_annotations[0];
    ASSERT_TRUE(press(px(1.5, 0.00235)));
    const QPoint to = px(2.0, 0.001);
    EXPECT_TRUE(send(window.get(), window->plot_widget, QEvent::MouseMove, Qt::NoButton, to));
    const QPointF moved = ann->text_item->position->coords();
    EXPECT_NEAR(moved.x(), window->plot_widget->xAxis->pixelToCoord(to.x()), 1e-9);
    // Outside the plot the label stays where it was; the move is still consumed.
    EXPECT_TRUE(send(window.get(), window->plot_widget, QEvent::MouseMove, Qt::NoButton, QPoint(-20, -20)));
    EXPECT_EQ(ann->text_item->position->coords(), moved);
    // The marker stays on the point.
    EXPECT_DOUBLE_EQ(window->annotation_scatter->data()->at(0)->key, 1.5);
    EXPECT_FALSE(send(window.get(), window->plot_widget, QEvent::MouseButtonRelease, Qt::RightButton, to));
    EXPECT_TRUE(window->_dragging_annotation);
    EXPECT_TRUE(send(window.get(), window->plot_widget, QEvent::MouseButtonRelease, Qt::LeftButton, to));
    EXPECT_FALSE(window->_dragging_annotation);
    EXPECT_FALSE(send(window.get(), window->plot_widget, QEvent::MouseButtonRelease, Qt::LeftButton, to));
    // The next redraw puts the label back onto its point.
    feed({{3.5, 0.006}}, "A", false);
    EXPECT_DOUBLE_EQ(ann->text_item->position->coords().x(), 1.5);
}

TEST_F(IVAnnotationTest, RightClickMenuDeletesOrIsDismissed)
{
    feed_three();
    window->_add_ann(1.5, 0.00235);
    menu_answer.reset();
    EXPECT_TRUE(press(px(1.5, 0.00235), Qt::RightButton));
    ASSERT_EQ(menus.size(), 1);
    EXPECT_EQ(menus[0], QStringList({"删除此标注"}));
    EXPECT_EQ(window->user_annotations.size(), 1);
    menu_answer = QStringLiteral("删除此标注");
    // A drag in progress on the deleted annotation ends with it.
    window->_dragging_annotation = window->user_annotations[0];
    QPointer<QCPItemText> label = window->user_annotations[0]->text_item;
    EXPECT_TRUE(press(px(1.5, 0.00235), Qt::RightButton));
    EXPECT_TRUE(window->user_annotations.isEmpty());
    EXPECT_FALSE(label);
    EXPECT_FALSE(window->_dragging_annotation);
    EXPECT_EQ(window->annotation_scatter->data()->size(), 0);
    EXPECT_EQ(count_lines("已删除标注"), 1);
    EXPECT_FALSE(press(px(1.5, 0.00235) + QPoint(0, -200), Qt::RightButton));
}

TEST_F(IVAnnotationTest, ClearingThreeLogsThreeLines)
{
    feed_three();
    window->clear_annotations();
    EXPECT_EQ(count_lines("已删除标注"), 0);
    window->_add_ann(0.0, 0.0);
    window->_add_ann(1.5, 0.00235);
    window->_add_ann(3.0, 0.005);
    const int items = window->plot_widget->itemCount();
    window->btn_clear_ann->click();
    EXPECT_EQ(count_lines("已删除标注"), 3);
    EXPECT_EQ(window->plot_widget->itemCount(), items - 3);
    EXPECT_EQ(window->annotation_scatter->data()->size(), 0);
}

TEST_F(IVAnnotationTest, LabelsKeepTheirTextAcrossAPrefixChange)
{
    feed({{0.0, 1e-6}, {1.0, 1.5e-6}}, "A", false);
    ASSERT_EQ(window->_val_prefix, "\u03bc");
    window->_add_ann(1.0, 1.5e-6);
    const auto ann = window->user_annotations[0];
    EXPECT_EQ(ann->label, "(1.00 V, 1.50 \u03bcA)");
    feed({{2.0, 0.002}}, "A", false);
    ASSERT_EQ(window->_val_prefix, "m");
    EXPECT_EQ(ann->text_item->text(), "(1.00 V, 1.50 \u03bcA)");
    EXPECT_NEAR(ann->text_item->position->coords().y(), 0.0015, 1e-12);
    EXPECT_NEAR(window->annotation_scatter->data()->at(0)->value, 0.0015, 1e-12);
    EXPECT_TRUE(window->stats_label->text().endsWith("标注: 1"));
}

}  // namespace
