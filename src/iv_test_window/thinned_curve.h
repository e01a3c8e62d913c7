#pragma once
// A QCPCurve that draws at most four points per pixel column of each run (first, lowest,
// highest, last, in path order), so that 10^5 noisy points replot in a few milliseconds. The data
// keep every point, and vectorised painters (SVG, PDF) still get every point.

#include <qcustomplot.h>

#include <QPointF>
#include <QVector>

#include <cmath>

// The column rule, one point at a time: a run is the points in one pixel column; a point that is
// not finite is a gap in the line and passes as it is.
class ColumnThinner {
public:
    explicit ColumnThinner(QVector<QPointF>* out) : _out(out) {}
    // Inline: a redraw passes every point through here.
    void add(const QPointF& p)
    {
        if (!std::isfinite(p.x()) || !std::isfinite(p.y())) {
            _gap(p);
            return;
        }
        const double column = _floor(p.x());
        if (_open && column == _column) {
            if (p.y() < _lo.y()) {
                _lo = p;
                _i_lo = _n;
            }
            if (p.y() > _hi.y()) {
                _hi = p;
                _i_hi = _n;
            }
            _last = p;
            ++_n;
            return;
        }
        _start(p, column);
    }
    // Ends the last run.
    void finish();

private:
    // std::floor is a library call without SSE4.1; pixel columns are far inside the int64 range.
    static double _floor(double x)
    {
        if (!(std::fabs(x) < 4.5e15))
            return std::floor(x);
        const double t = static_cast<double>(static_cast<long long>(x));
        return t > x ? t - 1.0 : t;
    }
    void _gap(const QPointF& p);
    void _start(const QPointF& p, double column);
    void _flush();

    QVector<QPointF>* _out;
    bool _open = false;
    double _column = 0.0;
    QPointF _first, _lo, _hi, _last;
    int _n = 0;  // points in the run
    int _i_lo = 0;
    int _i_hi = 0;
};

class ThinnedCurve : public QCPCurve {
    Q_OBJECT

public:
    ThinnedCurve(QCPAxis* key_axis, QCPAxis* value_axis);

    // The polyline actually drawn for these pixel points (exposed for tests).
    static QVector<QPointF> thin_columns(const QVector<QPointF>& lines);

    // Replaces the data by the points (xs[i] * x_factor, ys[i] * y_factor), i < n, in that order.
    void set_scaled(const QVector<double>& xs, double x_factor, const QVector<double>& ys, double y_factor, int n);

protected:
    void draw(QCPPainter* painter) override;
    void drawCurveLine(QCPPainter* painter, const QVector<QPointF>& lines) const override;

private:
    // The plain case (raster, no selection, fill or scatter, every point inside the axis ranges)
    // straight from the data to the thinned line, without QCPCurve's per-point clipping pass;
    // false where QCPCurve's own drawing is needed.
    bool _draw_thinned(QCPPainter* painter) const;
};
