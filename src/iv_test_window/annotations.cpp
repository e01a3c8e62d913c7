// Annotations on the live curve: picking, dragging, the context menu, clearing.

#include "iv_test_window/iv_test_window.h"

#include "common/number_text.h"
#include "dialogs/popup_menu.h"
#include "iv_test_window/annotation_gestures.h"
#include "iv_test_window/picking.h"
#include "iv_test_window/plot_axes.h"

#include <qcustomplot.h>


namespace {

// One constant serves as the menu entry and as the answer _ann_menu compares with, so the two
// cannot drift apart.
const QString DELETE_ANNOTATION = QStringLiteral("删除此标注");

}  // namespace

// Both numbers arrive unscaled and the factors are applied here: 0.5 with v_factor 1000 and
// v_prefix "m" is formatted from 500 and followed by "mV".
QString annotation_label(double voltage, double value, double v_factor, double val_factor, const QString& v_prefix,
                         const QString& val_prefix, const QString& unit)
{
    return QStringLiteral("(") + format_fixed(voltage * v_factor, 2) + QLatin1Char(' ') + v_prefix + QStringLiteral("V, ") +
           format_fixed(value * val_factor, 2) + QLatin1Char(' ') + val_prefix + unit + QStringLiteral(")");
}

// x and y are plot coordinates, so the caller has already applied the factors. The alignment puts
// the bottom centre of the text on that point, which leaves the label just above it. The plot owns
// the item; a label is taken away with removeItem, not with delete.
QCPItemText* add_annotation_label(QCustomPlot* plot, const QString& text, double x, double y)
{
    auto* item = new QCPItemText(plot);
    item->setText(text);
    item->setColor(QColor(255, 0, 0));
    item->setPen(Qt::NoPen);
    item->setBrush(Qt::NoBrush);
    item->setPositionAlignment(Qt::AlignHCenter | Qt::AlignBottom);
    item->position->setType(QCPItemPosition::ptPlotCoords);
    item->position->setCoords(x, y);
    return item;
}

// The callbacks are built anew for each event; what lasts between events is _dragging_annotation,
// set by a press, used by moves and cleared by the release.
bool IVTestWindow::eventFilter(QObject* obj, QEvent* ev)
{
    if (obj != plot_widget || voltages.isEmpty())
        return false;
    AnnotationGestures<CurveAnnotation> g;
    g.label_near = [this](const QPoint& p) { return _ann_near(p, LABEL_HIT_RADIUS); };
    g.add_near_curve = [this](const QPointF& dp) {
        const std::optional<QPointF> hit = _near_curve(dp);
        if (hit)
            _add_ann(hit->x(), hit->y());
        return hit.has_value();
    };
    g.menu = [this](const std::shared_ptr<CurveAnnotation>& ann, const QPointF& sp) { _ann_menu(ann, sp); };
    return annotation_mouse_event(plot_widget, *_drawn_axes, ev, _dragging_annotation, g);
}

std::optional<QPointF> IVTestWindow::_vp2d(const QPoint& vp) const
{
    return _drawn_axes->to_data(vp);
}

std::shared_ptr<CurveAnnotation> IVTestWindow::_ann_near(const QPoint& vp, double thr) const
{
    return nearest_label(user_annotations, *_drawn_axes, vp, thr);
}

// Nearness is judged in pixels, as voltage and measured value have no common scale. The answer is
// a measured sample without its factors, because _add_ann applies them itself. Fewer than two
// paired samples give no pick.
std::optional<QPointF> IVTestWindow::_near_curve(const QPointF& dp) const
{
    const int n = std::min(voltages.size(), values.size());
    if (n < 2)
        return std::nullopt;
    const QPointF press = _drawn_axes->to_pixel(dp.x(), dp.y());
    const double vf = _v_factor;
    const double af = _val_factor;
    QVector<QPointF> pixels(n);
    for (int i = 0; i < n; ++i)
        pixels[i] = _drawn_axes->to_pixel(voltages[i] * vf, values[i] * af);
    const std::optional<CurvePick> pick = pick_curve_point(press, {pixels});
    if (!pick)
        return std::nullopt;
    return QPointF(voltages[pick->point], values[pick->point]);
}

void IVTestWindow::_add_ann(double voltage, double value)
{
    const QString label = annotation_label(voltage, value, _v_factor, _val_factor, _v_prefix, _val_prefix, current_unit);
    auto ann = std::make_shared<CurveAnnotation>();
    ann->voltage = voltage;
    ann->value = value;
    ann->label = label;
    ann->text_item = add_annotation_label(plot_widget, label, voltage * _v_factor, value * _val_factor);
    user_annotations.append(ann);
    _upd_asc();
    _update_stats();
    log(QStringLiteral("添加标注: ") + label);
}

void IVTestWindow::_ann_menu(const std::shared_ptr<CurveAnnotation>& ann, const QPointF& sp)
{
    // Any other answer, such as a menu closed without a choice, leaves the annotation in place.
    if (popup_menu({DELETE_ANNOTATION}, sp.toPoint()) == DELETE_ANNOTATION)
        _rm_ann(ann);
}

void IVTestWindow::_rm_ann(const std::shared_ptr<CurveAnnotation>& annotation)
{
    // Held here: `annotation` may be the list's own element, which removeOne destroys.
    const std::shared_ptr<CurveAnnotation> ann = annotation;
    if (!ann)
        return;
    // The plot deletes what it removes; the pointer then reads null.
    if (ann->text_item)
        plot_widget->removeItem(ann->text_item.data());
    user_annotations.removeOne(ann);
    // Otherwise the next mouse move would still be consumed as a drag of an annotation that is no
    // longer in the list.
    if (_dragging_annotation == ann)
        _dragging_annotation.reset();
    _upd_asc();
    _update_stats();
    log(QStringLiteral("已删除标注"));
}

void IVTestWindow::clear_annotations()
{
    // _rm_ann shortens user_annotations, so the loop walks a copy.
    const auto copy = user_annotations;
    for (const auto& ann : copy)
        _rm_ann(ann);
}
