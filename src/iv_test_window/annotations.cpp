// Annotations on the live curve: picking, dragging, the context menu, clearing.

#include "iv_test_window/iv_test_window.h"

#include <qcustomplot.h>

bool IVTestWindow::eventFilter(QObject* obj, QEvent* ev)
{
    Q_UNUSED(obj);
    Q_UNUSED(ev);
    return false;
}

std::optional<QPointF> IVTestWindow::_vp2d(const QPoint& vp) const
{
    Q_UNUSED(vp);
    return std::nullopt;
}

std::shared_ptr<CurveAnnotation> IVTestWindow::_ann_near(const QPoint& vp, double thr) const
{
    Q_UNUSED(vp);
    Q_UNUSED(thr);
    return nullptr;
}

std::optional<QPointF> IVTestWindow::_near_curve(const QPointF& dp) const
{
    Q_UNUSED(dp);
    return std::nullopt;
}

void IVTestWindow::_add_ann(double voltage, double value)
{
    Q_UNUSED(voltage);
    Q_UNUSED(value);
}

void IVTestWindow::_ann_menu(const std::shared_ptr<CurveAnnotation>& ann, const QPointF& sp)
{
    Q_UNUSED(ann);
    Q_UNUSED(sp);
}

void IVTestWindow::_rm_ann(const std::shared_ptr<CurveAnnotation>& ann)
{
    Q_UNUSED(ann);
}

void IVTestWindow::clear_annotations() {}

void IVTestWindow::save_current_series() {}

void IVTestWindow::_saved_ctx_menu(const QPoint& pos)
{
    Q_UNUSED(pos);
}

void IVTestWindow::show_composite() {}

void IVTestWindow::save_curve_menu() {}

void IVTestWindow::save_curve_image(const QString& fmt, bool include_annotations)
{
    Q_UNUSED(fmt);
    Q_UNUSED(include_annotations);
}

void IVTestWindow::export_data() {}
