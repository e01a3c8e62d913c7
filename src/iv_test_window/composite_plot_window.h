#pragma once
// The composite plot window: saved IV series overlaid, each in its own display scale, with a
// series table, a legend strip, annotations and CSV/image exports.

#include <QDialog>
#include <QList>
#include <QPointF>
#include <QPointer>

#include <memory>
#include <optional>
#include <tuple>

#include "iv_test_window/iv_test_window.h"

class QCustomPlot;
class QCPCurve;
class QHBoxLayout;
class QLineEdit;
class QTableWidget;
class DrawnAxes;
class ThinnedCurve;

// An annotation of the composite plot: a point of one series.
struct CompositeAnnotation : CurveAnnotation {
    int series_idx = 0;
};

class CompositePlotWindow : public QDialog {
    Q_OBJECT

public:
    explicit CompositePlotWindow(QList<std::shared_ptr<SavedSeries>> series_list, QWidget* parent = nullptr);

    void init_ui();
    void _rebuild_series_table();
    void _pick_color(int idx);
    void _delete_series(int idx);
    void _on_series_table_changed(int row, int col);
    void update_plot();
    void _rebuild_legend();
    bool eventFilter(QObject* watched, QEvent* event) override;
    std::optional<QPointF> _vp2data(const QPoint& vp) const;
    std::shared_ptr<CompositeAnnotation> _find_ann_near(const QPoint& vp, double thr) const;
    // (series index, raw voltage, raw value)
    std::optional<std::tuple<int, double, double>> _find_nearest_on_curve(const QPointF& dp) const;
    void _add_annotation(int si, double voltage, double value);
    void _show_ann_menu(const std::shared_ptr<CompositeAnnotation>& ann, const QPointF& spos);
    void _remove_annotation(const std::shared_ptr<CompositeAnnotation>& ann);
    void clear_annotations();
    void _update_ann_scatter();
    void export_data();
    // The CSV file's rows (header first), exactly as written.
    QList<QStringList> _csv_rows() const;
    void save_curve_image();
    // The PNG layout: plot above, legend strip centred below, white elsewhere.
    static QImage compose_png(const QImage& plot, const QImage& legend);

    QList<std::shared_ptr<SavedSeries>> series_list;
    QList<std::shared_ptr<CompositeAnnotation>> user_annotations;
    std::shared_ptr<CompositeAnnotation> _dragging_annotation;

    QLineEdit* edit_title = nullptr;
    QLineEdit* edit_xlabel = nullptr;
    QLineEdit* edit_ylabel = nullptr;
    QCustomPlot* plot_widget = nullptr;
    QCPTextElement* plot_title = nullptr;
    QCPCurve* annotation_scatter = nullptr;
    QWidget* legend_widget = nullptr;
    QHBoxLayout* legend_layout = nullptr;
    QTableWidget* series_table = nullptr;
    // The curves of the last redraw; the plot deletes what it removes.
    QList<QPointer<ThinnedCurve>> _series_curves;
    // The axes of the last replot, onto which presses are mapped.
    DrawnAxes* _drawn_axes = nullptr;
};
