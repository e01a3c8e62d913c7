#include "iv_test_window/thinned_curve.h"

#include "iv_test_window/plot_axes.h"

#include <cmath>

void ColumnThinner::_gap(const QPointF& p)
{
    _flush();
    _out->append(p);  // a gap in the line stays a gap
}

void ColumnThinner::_start(const QPointF& p, double column)
{
    _flush();
    _open = true;
    _column = column;
    _first = _lo = _hi = _last = p;
    _n = 1;
    _i_lo = _i_hi = 0;
}

void ColumnThinner::finish()
{
    _flush();
}

void ColumnThinner::_flush()
{
    if (!_open)
        return;
    _open = false;
    // The extremes in the order the path visits them, each point once.
    _out->append(_first);
    const bool lo_first = _i_lo <= _i_hi;
    const int i_a = lo_first ? _i_lo : _i_hi;
    const int i_b = lo_first ? _i_hi : _i_lo;
    if (i_a > 0)
        _out->append(lo_first ? _lo : _hi);
    if (i_b > i_a)
        _out->append(lo_first ? _hi : _lo);
    if (_n - 1 > i_b)
        _out->append(_last);
}

ThinnedCurve::ThinnedCurve(QCPAxis* key_axis, QCPAxis* value_axis) : QCPCurve(key_axis, value_axis) {}

QVector<QPointF> ThinnedCurve::thin_columns(const QVector<QPointF>& lines)
{
    QVector<QPointF> out;
    out.reserve(std::min<int>(lines.size(), 4096));
    ColumnThinner thin(&out);
    for (const QPointF& p : lines)
        thin.add(p);
    thin.finish();
    return out;
}

void ThinnedCurve::set_scaled(const QVector<double>& xs, double x_factor, const QVector<double>& ys, double y_factor,
                              int n)
{
    // Straight into the container (in place when the size stays): no separate key, value and
    // parameter lists, and no fresh pages for every redraw. t is the sweep order, whatever the
    // direction.
    QCPCurveDataContainer& c = *data();
    if (c.size() != n) {
        QVector<QCPCurveData> points(n);
        c.set(points, true);
    }
    auto it = c.begin();
    for (int i = 0; i < n; ++i, ++it)
        *it = QCPCurveData(i, xs[i] * x_factor, ys[i] * y_factor);
}

void ThinnedCurve::draw(QCPPainter* painter)
{
    if (!_draw_thinned(painter))
        QCPCurve::draw(painter);
}

bool ThinnedCurve::_draw_thinned(QCPPainter* painter) const
{
    if (painter->modes().testFlag(QCPPainter::pmVectorized) || mDataContainer->size() < 8 || !selection().isEmpty() ||
        mLineStyle != lsLine || !mScatterStyle.isNone() ||
        (mBrush.style() != Qt::NoBrush && mBrush.color().alpha() != 0))
        return false;
    const std::optional<AxisMap> kx = AxisMap::of(mKeyAxis.data());
    const std::optional<AxisMap> vy = AxisMap::of(mValueAxis.data());
    if (!kx || !vy || kx->vertical || !vy->vertical)
        return false;
    const AxisMap x_map = *kx;
    const AxisMap y_map = *vy;
    QVector<QPointF> lines;
    lines.reserve(4 * (x_map.extent + 2));
    ColumnThinner thin(&lines);
    for (auto it = mDataContainer->constBegin(); it != mDataContainer->constEnd(); ++it) {
        // Inside both ranges QCPCurve draws the point where it is; anything else it clips.
        if (!x_map.contains(it->key) || !y_map.contains(it->value))
            return false;
        thin.add(QPointF(x_map.to_pixel(it->key), y_map.to_pixel(it->value)));
    }
    thin.finish();
    painter->setPen(mPen);
    painter->setBrush(Qt::NoBrush);
    QCPCurve::drawCurveLine(painter, lines);
    return true;
}

void ThinnedCurve::drawCurveLine(QCPPainter* painter, const QVector<QPointF>& lines) const
{
    if (painter->modes().testFlag(QCPPainter::pmVectorized) || lines.size() < 8) {
        QCPCurve::drawCurveLine(painter, lines);
        return;
    }
    QCPCurve::drawCurveLine(painter, thin_columns(lines));
}
