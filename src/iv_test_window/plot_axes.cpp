/*
 * Converts between widget pixels and plot coordinates from a copy of the axes' geometry. DrawnAxes
 * retakes the copy after each replot, so a range changed in between has no effect on picking until
 * the plot is drawn again.
 */
#include "iv_test_window/plot_axes.h"

#include <qcustomplot.h>

#include <limits>

std::optional<AxisMap> AxisMap::of(const QCPAxis* axis)
{
    const QCPAxisRect* rect = axis ? axis->axisRect() : nullptr;
    if (!rect || axis->scaleType() != QCPAxis::stLinear)
        return std::nullopt;
    AxisMap m;
    m.lower = axis->range().lower;
    m.upper = axis->range().upper;
    m.vertical = axis->orientation() == Qt::Vertical;
    m.reversed = axis->rangeReversed();
    m.origin = m.vertical ? rect->bottom() : rect->left();
    m.extent = m.vertical ? rect->height() : rect->width();
    return m;
}

double AxisMap::to_coord(double pixel) const
{
    const double size = upper - lower;
    // Pixel y grows downward, so a vertical axis counts up from its bottom edge. With origin 300,
    // extent 200 and range 0 to 10, pixel 250 is 50 along and gives 2.5.
    const double along = vertical ? origin - pixel : pixel - origin;
    return reversed ? -along / double(extent) * size + upper : along / double(extent) * size + lower;
}

DrawnAxes::DrawnAxes(QCustomPlot* plot) : QObject(plot), _plot(plot)
{
    connect(plot, &QCustomPlot::afterReplot, this, [this] { _capture(); });
}

void DrawnAxes::_capture()
{
    const std::optional<AxisMap> x = AxisMap::of(_plot->xAxis);
    const std::optional<AxisMap> y = AxisMap::of(_plot->yAxis);
    // Both axes must map; if one turns logarithmic, to_data gives none and to_pixel NaN until a
    // later replot succeeds.
    _drawn = x && y;
    if (!_drawn)
        return;
    _x = *x;
    _y = *y;
    _outer = _plot->plotLayout()->outerRect();
}

std::optional<QPointF> DrawnAxes::to_data(const QPoint& pixel) const
{
    const QPointF p(pixel);
    if (!_drawn || !QRectF(_outer).contains(p))
        return std::nullopt;
    return QPointF(_x.to_coord(p.x()), _y.to_coord(p.y()));
}

QPointF DrawnAxes::to_pixel(double x, double y) const
{
    if (!_drawn)
        return QPointF(std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN());
    return QPointF(_x.to_pixel(x), _y.to_pixel(y));
}
