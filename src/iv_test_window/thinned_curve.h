#pragma once
// A QCPCurve that draws at most four points per pixel column of each run (first, lowest,
// highest, last, in path order), so that 10^5 noisy points replot in a few milliseconds. The data
// keep every point, and vectorised painters (SVG, PDF) still get every point.

#include <qcustomplot.h>

#include <QPointF>
#include <QVector>

class ThinnedCurve : public QCPCurve {
    Q_OBJECT

public:
    ThinnedCurve(QCPAxis* key_axis, QCPAxis* value_axis);

    // The polyline actually drawn for these pixel points (exposed for tests).
    static QVector<QPointF> thin_columns(const QVector<QPointF>& lines);

protected:
    void drawCurveLine(QCPPainter* painter, const QVector<QPointF>& lines) const override;
};
