#pragma once
// The IV test window: instrument choice, sweep parameters, run control, the live curve with its
// SI-prefixed axes, annotations, saved series and exports. The sweep itself runs on IVTestWorker.

#include <QDeadlineTimer>
#include <QDialog>
#include <QList>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>
#include <optional>

#include "iv_test_window/iv_test_worker.h"

class BaseDevice;
class DeviceManager;
class PowerSupply;
class Multimeter;
class QComboBox;
class QCPItemText;
class QCPTextElement;
class QCPCurve;
class QCustomPlot;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QTextEdit;
class QTimer;
class DrawnAxes;
class ThinnedCurve;

// The eight series colours, in the order saved series take them.
extern const QStringList COMPOSITE_COLORS;

// Distance from (px, py) to the segment (x1, y1)-(x2, y2); a zero-length segment is its point.
double point_to_segment_dist(double px, double py, double x1, double y1, double x2, double y2);

// The live axes' display scale: factor and prefix for the largest magnitude m of an axis
// (k, none, m, μ, n, p; plain constant bounds; 0 gives p).
struct AxisScale {
    double factor = 1.0;
    QString prefix;
};
AxisScale axis_scale_for(double max_abs);

// The point estimate's count for a start, end and step; none for a zero step.
std::optional<int> estimate_points(double v_start, double v_end, double v_step);

// The colour of the n-th saved series (0-based): the table's entry, past its end the first.
QString composite_color_for(int n);

// One line of the window's run log (no blank after "color:"). Only the frame is markup: the message,
// which may carry an instrument's error entry, is escaped.
QString iv_log_line_html(const QString& time_text, const QString& message, const QString& level);

// One saved IV series; the IV window and every composite window share the records.
struct SavedSeries {
    QString name;
    QString color;  // "#rrggbb", lower case
    QVector<double> voltages;
    QVector<double> values;
    QString unit;
    double v_factor = 1.0;
    double val_factor = 1.0;
    QString v_prefix;
    QString val_prefix;
    QString measure_name;
};

// An annotation pinned to a measured point; the label item belongs to the plot, which deletes
// whatever it removes.
struct CurveAnnotation {
    double voltage = 0.0;
    double value = 0.0;
    QString label;
    QPointer<QCPItemText> text_item;
};

// What one run keeps of each point.
struct IVTestRecord {
    int index = 0;
    double voltage = 0.0;
    double value = 0.0;
    QString unit;
};

class IVTestWindow : public QDialog {
    Q_OBJECT

public:
    explicit IVTestWindow(DeviceManager* device_manager, QWidget* parent = nullptr);
    ~IVTestWindow() override;

    void _auto_refresh_devices();
    void init_ui();
    void _on_xlabel(const QString& t);
    void _on_ylabel(const QString& t);
    void update_devices();
    void on_device_changed();
    void update_estimate();
    void start_test();
    void stop_test();
    void on_progress(int cur, int tot);
    void on_data_point(int idx, double voltage, double value, const QString& unit);
    void on_status(const QString& msg);
    void on_finished(bool ok, const QString& msg);
    void _lock_axis();
    void update_curve();
    bool eventFilter(QObject* obj, QEvent* ev) override;
    std::optional<QPointF> _vp2d(const QPoint& vp) const;
    std::shared_ptr<CurveAnnotation> _ann_near(const QPoint& vp, double thr) const;
    std::optional<QPointF> _near_curve(const QPointF& dp) const;
    void _add_ann(double voltage, double value);
    void _ann_menu(const std::shared_ptr<CurveAnnotation>& ann, const QPointF& sp);
    void _rm_ann(const std::shared_ptr<CurveAnnotation>& ann);
    void clear_annotations();
    void _update_annotations_position();
    void _upd_asc();
    // The statistics line over the points of the last redraw, with the current label count.
    void _update_stats();
    void save_current_series();
    void _saved_ctx_menu(const QPoint& pos);
    void show_composite();
    void save_curve_menu();
    void save_curve_image(const QString& fmt = QStringLiteral("png"), bool include_annotations = true);
    void export_data();
    // The CSV file's rows (header first), exactly as written.
    QList<QStringList> _csv_rows() const;
    void log(const QString& msg, const QString& level = QStringLiteral("INFO"));
    // Escape: the same stop and bounded wait as closing, so no sweep runs on behind a hidden window.
    void reject() override;

    // How a running sweep ended when the program waited for it before letting its instruments go.
    enum class SweepEnd { NONE, OFF, OUTPUT_MAY_BE_ON, NOT_ENDED };
    // The one way the program ends a running sweep for its own sake (a disconnect, the program's
    // end): ask_sweep_end() stops it with the reason named in its end line, wait_sweep_end() waits
    // for it until the deadline (end_wait_ms from the ask at most) and reads the outcome from the
    // worker itself, whose end report is still queued. Once waited for, the sweep is waited for by
    // nothing else: neither the close handler nor the destructor adds a wait. The GUI thread holds
    // no instrument lock while it waits, and the worker never waits for it: no deadlock.
    // ask_sweep_end() answers whether there is a sweep to wait for; a sweep that does not end in time
    // leaves "错误: <reason>; 测试未能及时结束，输出可能仍开启" in the status line and the log.
    bool ask_sweep_end(const QString& reason);
    SweepEnd wait_sweep_end(const QDeadlineTimer& deadline);
    // The stop reason for a disconnect of `driver`: "电源已断开" or "万用表已断开" for the running
    // sweep's supply or meter, whose sweep then ends as its stop button ends it (output off, the end
    // line naming the disconnect); empty for any other driver or when no sweep runs.
    QString sweep_end_reason_for(const BaseDevice* driver) const;
    // "<supply> 通道<n>" of the latest sweep, for the program's warning that its output may be on.
    QString sweep_output_text() const;

    // How long the close handler waits for a running sweep when only this window closes.
    static constexpr int CLOSE_WAIT_MS = 2000;
    // The bound of the program's wait for this window's sweep.
    int end_wait_ms = IVTestWorker::END_WAIT_MS;
    static constexpr int REFRESH_INTERVAL_MS = 3000;
    // The function codes, index-aligned with combo_mf.
    static const QStringList MEASURE_FUNCTIONS;

    // ---- state ----
    DeviceManager* device_manager = nullptr;
    std::shared_ptr<PowerSupply> power_supply;
    std::shared_ptr<Multimeter> multimeter;
    QPointer<IVTestWorker> worker;
    QList<IVTestRecord> test_data;
    QVector<double> voltages;
    QVector<double> values;
    QString current_unit;
    QList<std::shared_ptr<CurveAnnotation>> user_annotations;
    std::shared_ptr<CurveAnnotation> _dragging_annotation;
    QList<std::shared_ptr<SavedSeries>> saved_series;
    double _v_factor = 1.0;
    double _val_factor = 1.0;
    QString _v_prefix;
    QString _val_prefix;
    QTimer* _refresh_timer = nullptr;
    // How many points the statistics line covers (those of the last redraw).
    int _stats_points = 0;

    // ---- widgets ----
    QComboBox* combo_ps = nullptr;
    QComboBox* combo_mm = nullptr;
    QLabel* lbl_dv = nullptr;
    QDoubleSpinBox* spin_vs = nullptr;
    QDoubleSpinBox* spin_ve = nullptr;
    QDoubleSpinBox* spin_vst = nullptr;
    QComboBox* combo_ch = nullptr;
    QDoubleSpinBox* spin_cl = nullptr;
    QDoubleSpinBox* spin_dl = nullptr;
    QComboBox* combo_mf = nullptr;
    QLabel* lbl_est = nullptr;
    QPushButton* btn_start = nullptr;
    QPushButton* btn_stop = nullptr;
    QProgressBar* pbar = nullptr;
    QLabel* lbl_st = nullptr;
    QListWidget* saved_list = nullptr;
    QTableWidget* data_table = nullptr;
    QLineEdit* edit_title = nullptr;
    QLineEdit* edit_xlabel = nullptr;
    QLineEdit* edit_ylabel = nullptr;
    QCustomPlot* plot_widget = nullptr;
    QCPTextElement* plot_title = nullptr;
    ThinnedCurve* curve = nullptr;
    QCPCurve* annotation_scatter = nullptr;
    QPushButton* btn_save_curve = nullptr;
    QPushButton* btn_clear_ann = nullptr;
    QLabel* stats_label = nullptr;
    QTextEdit* log_text = nullptr;
    // The axes of the last replot, onto which presses are mapped.
    DrawnAxes* _drawn_axes = nullptr;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void _set_plot_title(const QString& text);
    // Stops a running sweep and waits for it at most timeout_ms, unless the program already waited.
    void _stop_worker(int timeout_ms);
    // The sweep ask_sweep_end() stopped, and whether wait_sweep_end() has waited for it.
    QPointer<IVTestWorker> _ending_worker;
    QPointer<IVTestWorker> _waited_worker;
    QString _ending_reason;
    // The reason of a disconnect the sweep did not end in time for, while the status line says so.
    QString _unended_for;
};
