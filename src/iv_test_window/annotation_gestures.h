#pragma once
// The mouse gestures both IV plots share: a left press grabs the nearest label or pins a new
// annotation near a curve, a move drags the grabbed label inside the plot, the left release ends
// the drag, a right press on a label opens its menu. Answers whether the event was consumed.

#include <QEvent>
#include <QList>
#include <QMouseEvent>
#include <QVector>

#include <functional>
#include <memory>

#include "iv_test_window/picking.h"
#include "iv_test_window/plot_axes.h"

#include <qcustomplot.h>

// The annotation whose label anchor, as drawn, lies nearest to vp, strictly within thr pixels, or
// null. A label the plot no longer holds has no anchor.
template <typename Ann>
std::shared_ptr<Ann> nearest_label(const QList<std::shared_ptr<Ann>>& anns, const DrawnAxes& axes, const QPoint& vp,
                                   double thr)
{
    QVector<QPointF> anchors;
    for (const auto& ann : anns) {
        if (!ann->text_item) {
            anchors << QPointF(qQNaN(), qQNaN());
            continue;
        }
        const QPointF c = ann->text_item->position->coords();
        anchors << axes.to_pixel(c.x(), c.y());
    }
    const std::optional<int> i = pick_label(QPointF(vp), anchors, thr);
    return i ? anns[*i] : nullptr;
}

template <typename Ann>
struct AnnotationGestures {
    std::function<std::shared_ptr<Ann>(const QPoint&)> label_near;  // within the label radius, or null
    std::function<bool(const QPointF&)> add_near_curve;             // false when no curve is near
    std::function<void(const std::shared_ptr<Ann>&, const QPointF&)> menu;
};

// Presses and moves are mapped with the axes of the last replot: what the user clicked on.
template <typename Ann>
bool annotation_mouse_event(QCustomPlot* plot, const DrawnAxes& axes, QEvent* ev, std::shared_ptr<Ann>& dragging,
                            const AnnotationGestures<Ann>& g)
{
    const QEvent::Type type = ev->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease)
        return false;
    auto* me = static_cast<QMouseEvent*>(ev);
    if (type == QEvent::MouseButtonPress) {
        if (me->button() == Qt::LeftButton) {
            const std::optional<QPointF> dp = axes.to_data(me->pos());
            if (!dp)
                return false;
            if (auto ann = g.label_near(me->pos())) {
                dragging = ann;
                return true;
            }
            return g.add_near_curve(*dp);
        }
        if (me->button() == Qt::RightButton) {
            auto ann = g.label_near(me->pos());
            if (!ann)
                return false;
            g.menu(ann, me->screenPos());
            return true;
        }
        return false;
    }
    if (type == QEvent::MouseMove) {
        if (!dragging)
            return false;
        if (const std::optional<QPointF> dp = axes.to_data(me->pos())) {
            if (dragging->text_item) {
                dragging->text_item->position->setCoords(*dp);
                plot->replot(QCustomPlot::rpQueuedReplot);
            }
        }
        return true;
    }
    if (me->button() != Qt::LeftButton || !dragging)
        return false;
    dragging.reset();
    return true;
}
