// The live IV curve: display scaling, axis labels, statistics, axis locking, annotation
// placement. Annotations, saved series and exports follow in their own files.

#include "iv_test_window/iv_test_window.h"

#include "common/number_text.h"
#include "iv_test_window/thinned_curve.h"

#include <qcustomplot.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <algorithm>
#include <cmath>

namespace {

// Takes magnitudes, so a sweep from -5 to 2 V is scaled by 5. An empty vector gives 0, and a NaN
// is passed over because std::max keeps m when the comparison with it is false.
double max_abs(const QVector<double>& xs)
{
    double m = 0.0;
    for (double x : xs)
        m = std::max(m, std::fabs(x));
    return m;
}

// Puts the former blocking state back rather than plain false, so a caller that had already
// blocked the edit finds it still blocked.
void set_blocked(QLineEdit* edit, const QString& text)
{
    const bool was = edit->blockSignals(true);
    edit->setText(text);
    edit->blockSignals(was);
}

}  // namespace

// Runs on edits of the title field, and start_test also calls it directly.
void IVTestWindow::_set_plot_title(const QString& text)
{
    plot_title->setText(text);
    plot_widget->replot(QCustomPlot::rpQueuedReplot);
}

void IVTestWindow::_on_xlabel(const QString& t)
{
    // start_test disables the edits before it clears them, so that clearing stops here and does
    // not blank the axis label. Typed text gets through once _lock_axis has enabled the field.
    if (!edit_xlabel->isEnabled())
        return;
    plot_widget->xAxis->setLabel(t);
    plot_widget->replot(QCustomPlot::rpQueuedReplot);
}

void IVTestWindow::_on_ylabel(const QString& t)
{
    if (!edit_ylabel->isEnabled())
        return;
    plot_widget->yAxis->setLabel(t);
    plot_widget->replot(QCustomPlot::rpQueuedReplot);
}

// Picks one prefix per axis from all points so far, so it can change during a sweep. With voltages
// up to 0.8 the factor is 1000 and the prefix "m", drawing 800; once a 1 V point arrives the
// factor falls back to 1. The stored factors also place the annotations and the locked ranges, so
// they must be set before either is computed.
void IVTestWindow::update_curve()
{
    if (voltages.isEmpty() || values.isEmpty())
        return;
    const int n = std::min(voltages.size(), values.size());
    const QString unit = current_unit.isEmpty() ? QStringLiteral("V") : current_unit;
    const AxisScale vs = axis_scale_for(max_abs(voltages));
    const AxisScale as = axis_scale_for(max_abs(values));
    _v_factor = vs.factor;
    _val_factor = as.factor;
    _v_prefix = vs.prefix;
    _val_prefix = as.prefix;

    curve->set_scaled(voltages, _v_factor, values, _val_factor, n);
    // Markers first: the fit also ranges over the marker curve, which must not hold positions
    // of the previous prefix.
    _update_annotations_position();
    plot_widget->rescaleAxes();

    const QString xl = QStringLiteral("电压 (") + _v_prefix + QStringLiteral("V)");
    const QString yl = combo_mf->currentText() + QStringLiteral(" (") + _val_prefix + unit + QStringLiteral(")");
    plot_widget->xAxis->setLabel(xl);
    plot_widget->yAxis->setLabel(yl);
    // Following a sweep the disabled edits show the live labels too; blocked, so no handler runs.
    set_blocked(edit_xlabel, xl);
    set_blocked(edit_ylabel, yl);

    // Fixes how many points the statistics cover, keeping them in step with the curve just drawn.
    _stats_points = n;
    _update_stats();
    plot_widget->replot(QCustomPlot::rpQueuedReplot);
}

void IVTestWindow::_update_stats()
{
    // Also bounded by both vectors, so the iterator ranges below cannot run past their ends. The
    // early return for zero keeps the dereferenced minima and maxima valid.
    const int n = std::min({_stats_points, static_cast<int>(voltages.size()), static_cast<int>(values.size())});
    const QString labels = QStringLiteral(" | 标注: ") + QString::number(user_annotations.size());
    if (n <= 0) {
        stats_label->setText(QStringLiteral("点数: 0 | 电压: -- ~ -- V | 测量: -- ~ --") + labels);
        return;
    }
    const QString unit = current_unit.isEmpty() ? QStringLiteral("V") : current_unit;
    const auto [vmin, vmax] = std::minmax_element(voltages.begin(), voltages.begin() + n);
    const auto [amin, amax] = std::minmax_element(values.begin(), values.begin() + n);
    // The two ends are formatted separately, so they may carry different prefixes.
    const auto lo = format_auto_unit(*amin, unit);
    const auto hi = format_auto_unit(*amax, unit);
    stats_label->setText(QStringLiteral("点数: ") + QString::number(n) + QStringLiteral(" | 电压: ") + format_fixed(*vmin, 3) +
                         QStringLiteral(" ~ ") + format_fixed(*vmax, 3) + QStringLiteral(" V | 测量: ") + lo.first +
                         QLatin1Char(' ') + lo.second + QStringLiteral(" ~ ") + hi.first + QLatin1Char(' ') + hi.second +
                         labels);
}

void IVTestWindow::_update_annotations_position()
{
    // Annotations keep raw voltage and value; a change of prefix needs just a new multiplication,
    // with no rounding carried over from the old scale.
    for (const auto& ann : user_annotations) {
        if (ann->text_item)
            ann->text_item->position->setCoords(ann->voltage * _v_factor, ann->value * _val_factor);
    }
    _upd_asc();
}

// Rebuilds the whole marker curve from the list, so an annotation without a text item still gets
// its dot and an empty list clears the dots.
void IVTestWindow::_upd_asc()
{
    QVector<double> x, y;
    for (const auto& ann : user_annotations) {
        x.append(ann->voltage * _v_factor);
        y.append(ann->value * _val_factor);
    }
    annotation_scatter->setData(x, y);
    plot_widget->replot(QCustomPlot::rpQueuedReplot);
}

// Relies on the factors from the latest update_curve, which on_finished calls just before. Limits
// are worked out in raw units and scaled last: 0 to 5 V gives a margin of 0.5 and an axis from
// -0.5 to 5.5 at factor 1.
void IVTestWindow::_lock_axis()
{
    if (voltages.isEmpty() || values.isEmpty())
        return;
    const int n = std::min(voltages.size(), values.size());
    const auto [vmin, vmax] = std::minmax_element(voltages.begin(), voltages.begin() + n);
    const auto [amin, amax] = std::minmax_element(values.begin(), values.begin() + n);
    // Equal minimum and maximum would give a range of zero width, hence the fixed margin.
    const double mv = *vmax != *vmin ? (*vmax - *vmin) * 0.1 : 0.1;
    const double ma = *amax != *amin ? (*amax - *amin) * 0.1 : 0.1;
    plot_widget->xAxis->setRange((*vmin - mv) * _v_factor, (*vmax + mv) * _v_factor);
    plot_widget->yAxis->setRange((*amin - ma) * _val_factor, (*amax + ma) * _val_factor);
    // An empty set turns off dragging and zooming until start_test allows them again.
    plot_widget->setInteractions(QCP::Interactions());
    edit_title->setEnabled(true);
    edit_xlabel->setEnabled(true);
    edit_ylabel->setEnabled(true);
    const QString name = combo_mf->currentText();
    set_blocked(edit_xlabel, QStringLiteral("电压 (") + _v_prefix + QStringLiteral("V)"));
    set_blocked(edit_ylabel, name + QStringLiteral(" (") + _val_prefix + current_unit + QStringLiteral(")"));
    plot_widget->replot(QCustomPlot::rpQueuedReplot);
    log(QStringLiteral("已锁定坐标范围，可编辑标题和轴标签"));
}
