/*
 * Turns a mouse press into the nearest curve vertex or label by a linear scan that keeps the best
 * distance so far. Both searches start that distance at the radius, so one strict comparison
 * serves as hit limit and tie rule alike.
 */
#include "iv_test_window/picking.h"

#include "iv_test_window/iv_test_window.h"

#include <cmath>

std::optional<CurvePick> pick_curve_point(const QPointF& press, const QVector<QVector<QPointF>>& series_pixels,
                                          double radius)
{
    double best_d = radius;
    std::optional<CurvePick> best;
    for (int si = 0; si < series_pixels.size(); ++si) {
        const QVector<QPointF>& pts = series_pixels[si];
        for (int i = 0; i + 1 < pts.size(); ++i) {
            const QPointF& p1 = pts[i];
            const QPointF& p2 = pts[i + 1];
            const double d = point_to_segment_dist(press.x(), press.y(), p1.x(), p1.y(), p2.x(), p2.y());
            if (d < best_d) {
                best_d = d;
                const double d1 = std::hypot(press.x() - p1.x(), press.y() - p1.y());
                const double d2 = std::hypot(press.x() - p2.x(), press.y() - p2.y());
                // The segment's distance decides the hit, but a vertex is returned: a press at (4,
                // 1) near the segment (0, 0) to (10, 0) gives i, since 4.12 < 6.08.
                best = CurvePick{si, d1 < d2 ? i : i + 1};
            }
        }
    }
    return best;
}

std::optional<int> pick_label(const QPointF& press, const QVector<QPointF>& anchors, double radius)
{
    double best_d = radius;
    std::optional<int> best;
    for (int i = 0; i < anchors.size(); ++i) {
        const double d = std::hypot(press.x() - anchors[i].x(), press.y() - anchors[i].y());
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return best;
}
