#include "iv_test_window/thinned_curve.h"

#include <cmath>

ThinnedCurve::ThinnedCurve(QCPAxis* key_axis, QCPAxis* value_axis) : QCPCurve(key_axis, value_axis) {}

QVector<QPointF> ThinnedCurve::thin_columns(const QVector<QPointF>& lines)
{
    QVector<QPointF> out;
    out.reserve(std::min<int>(lines.size(), 4096));
    int i = 0;
    const int n = lines.size();
    while (i < n) {
        const QPointF& first = lines[i];
        if (!std::isfinite(first.x()) || !std::isfinite(first.y())) {
            out.append(first);  // a gap in the line stays a gap
            ++i;
            continue;
        }
        const double column = std::floor(first.x());
        int lo = i, hi = i, j = i + 1;
        while (j < n && std::isfinite(lines[j].x()) && std::isfinite(lines[j].y()) && std::floor(lines[j].x()) == column) {
            if (lines[j].y() < lines[lo].y())
                lo = j;
            if (lines[j].y() > lines[hi].y())
                hi = j;
            ++j;
        }
        const int last = j - 1;
        // The extremes in the order the path visits them.
        int picks[4] = {i, std::min(lo, hi), std::max(lo, hi), last};
        int prev = -1;
        for (int k : picks) {
            if (k != prev && k > prev)
                out.append(lines[k]);
            prev = std::max(prev, k);
        }
        i = j;
    }
    return out;
}

void ThinnedCurve::drawCurveLine(QCPPainter* painter, const QVector<QPointF>& lines) const
{
    if (painter->modes().testFlag(QCPPainter::pmVectorized) || lines.size() < 8) {
        QCPCurve::drawCurveLine(painter, lines);
        return;
    }
    QCPCurve::drawCurveLine(painter, thin_columns(lines));
}
