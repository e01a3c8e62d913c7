#pragma once
// The picking rules both IV plots share, in screen pixels.

#include <QPointF>
#include <QVector>

#include <optional>

constexpr double LABEL_HIT_RADIUS = 25.0;
constexpr double CURVE_PICK_RADIUS = 15.0;

struct CurvePick {
    int series = 0;
    int point = 0;
};

// The nearest segment strictly closer than `radius` over all series (series of fewer than two
// points skipped; the first wins a tie), and of it the nearer end (halfway: the later point).
std::optional<CurvePick> pick_curve_point(const QPointF& press, const QVector<QVector<QPointF>>& series_pixels,
                                          double radius = CURVE_PICK_RADIUS);

// The index of the nearest anchor strictly closer than `radius` (the first wins a tie), or none.
std::optional<int> pick_label(const QPointF& press, const QVector<QPointF>& anchors, double radius = LABEL_HIT_RADIUS);

// ---- shared by both IV plots ----
#include <QString>
class QCustomPlot;
class QCPItemText;

// "(1.50 V, 2.35 mA)": both numbers scaled, two decimals, the prefixes and unit as given.
QString annotation_label(double voltage, double value, double v_factor, double val_factor, const QString& v_prefix,
                         const QString& val_prefix, const QString& unit);
// A red, frameless label whose bottom centre stands on (x, y) in plot coordinates.
QCPItemText* add_annotation_label(QCustomPlot* plot, const QString& text, double x, double y);
