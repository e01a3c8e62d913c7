#pragma once
// Pixel mapping of the IV plots' linear axes, done as QCustomPlot does it but without a call per
// point, and the axes as the last replot drew them: a press is mapped onto the picture the user
// clicked on, so picking needs no replot of its own.

#include <QObject>
#include <QPoint>
#include <QPointF>
#include <QRect>

#include <optional>

class QCPAxis;
class QCustomPlot;

// One linear axis: its range and the axis rect's edge and extent along it.
struct AxisMap {
    double lower = 0.0;
    double upper = 1.0;
    int origin = 0;  // left edge (horizontal) or bottom edge (vertical) of the axis rect
    int extent = 0;  // its width or height
    bool vertical = false;
    bool reversed = false;

    // None for a logarithmic axis or one without an axis rect.
    static std::optional<AxisMap> of(const QCPAxis* axis);
    // The same operations in the same order as QCPAxis, so both give the same pixels to the bit;
    // inline, since a redraw maps every point.
    double to_pixel(double coord) const
    {
        const double size = upper - lower;
        const double along = reversed ? (upper - coord) / size * extent : (coord - lower) / size * extent;
        return vertical ? origin - along : along + origin;
    }
    double to_coord(double pixel) const;
    bool contains(double coord) const { return coord >= lower && coord <= upper; }
};

// The bottom and left axes of a plot as its last replot laid them out; a child of the plot.
class DrawnAxes : public QObject {
public:
    explicit DrawnAxes(QCustomPlot* plot);

    // Widget pixel -> plot coordinates; none outside the plot's outer rectangle or before the
    // first replot.
    std::optional<QPointF> to_data(const QPoint& pixel) const;
    // Plot coordinates -> widget pixel (NaN before the first replot).
    QPointF to_pixel(double x, double y) const;

private:
    void _capture();

    QCustomPlot* _plot;
    bool _drawn = false;
    QRect _outer;
    AxisMap _x;
    AxisMap _y;
};
