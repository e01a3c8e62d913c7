/*
 * Shows several saved series in one plot, where they can be renamed, recoloured, deleted,
 * annotated and exported as CSV or as an image. Samples stay unscaled; the factors of their series
 * are applied when something is drawn, labelled or searched in pixels. A series is known by its
 * position in series_list, which table rows, curves and annotations share. Changes to a series
 * therefore end in update_plot, which refills the curves, rebuilds the legend and drops the
 * annotations. Mouse events on the plot reach the annotation methods through eventFilter, and both
 * exports read the state these methods leave behind.
 */
#include "iv_test_window/composite_plot_window.h"
#include "dialogs/window_fit.h"

#include "common/csv_writer.h"
#include "common/number_text.h"
#include "common/save_file.h"
#include "common/time_text.h"
#include "dialogs/color_prompt.h"
#include "dialogs/file_dialog.h"
#include "dialogs/message_box.h"
#include "dialogs/popup_menu.h"
#include "iv_test_window/annotation_gestures.h"
#include "iv_test_window/picking.h"
#include "iv_test_window/plot_axes.h"
#include "iv_test_window/plot_export.h"
#include "iv_test_window/thinned_curve.h"

#include <qcustomplot.h>

#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

const QString DELETE_ANNOTATION = QStringLiteral("删除此标注");

// The minimum height keeps the colour button visible although it has no text.
QString color_button_style(const QString& color)
{
    return QStringLiteral("background-color: ") + color + QStringLiteral("; min-height: 20px;");
}

QLabel* bold(const QString& text)
{
    auto* l = new QLabel(text);
    l->setStyleSheet(QStringLiteral("font-weight: bold;"));
    return l;
}

}  // namespace

// init_ui has to run first, because update_plot works on the plot, the legend layout and the
// marker curve created there. The series are shared pointers, so a new name or colour is written
// into the same objects the caller handed over.
CompositePlotWindow::CompositePlotWindow(QList<std::shared_ptr<SavedSeries>> series_list_, QWidget* parent)
    : QDialog(parent)
{
    setWindowFlags(Qt::Window);
    series_list = std::move(series_list_);
    setWindowTitle(QStringLiteral("合成IV曲线"));
    init_ui();
    update_plot();
}

// Everything is built on a separate content widget, which fit_to_screen places in the window's
// scroll area as the last step, once the layout is complete and its needs can be measured.
void CompositePlotWindow::init_ui()
{
    auto* content = new QWidget();
    auto* ml = new QVBoxLayout(content);
    ml->setSpacing(8);

    auto* ebar = new QHBoxLayout();
    ebar->setSpacing(6);
    ebar->addWidget(bold(QStringLiteral("标题:")));
    edit_title = new QLineEdit();
    edit_title->setPlaceholderText(QStringLiteral("输入曲线标题"));
    edit_title->setMinimumWidth(200);
    // The lambda reads plot_title and plot_widget when the text changes, not when it is connected.
    // Both are created further down, so no text may be set on the three edits before that point.
    connect(edit_title, &QLineEdit::textChanged, this, [this](const QString& t) {
        plot_title->setText(t);
        plot_widget->replot(QCustomPlot::rpQueuedReplot);
    });
    ebar->addWidget(edit_title, 2);
    ebar->addWidget(bold(QStringLiteral("X轴:")));
    edit_xlabel = new QLineEdit();
    edit_xlabel->setMinimumWidth(120);
    connect(edit_xlabel, &QLineEdit::textChanged, this, [this](const QString& t) {
        plot_widget->xAxis->setLabel(t);
        plot_widget->replot(QCustomPlot::rpQueuedReplot);
    });
    ebar->addWidget(edit_xlabel, 1);
    ebar->addWidget(bold(QStringLiteral("Y轴:")));
    edit_ylabel = new QLineEdit();
    edit_ylabel->setMinimumWidth(120);
    connect(edit_ylabel, &QLineEdit::textChanged, this, [this](const QString& t) {
        plot_widget->yAxis->setLabel(t);
        plot_widget->replot(QCustomPlot::rpQueuedReplot);
    });
    ebar->addWidget(edit_ylabel, 1);
    ml->addLayout(ebar);

    plot_widget = new QCustomPlot();
    plot_widget->setBackground(Qt::white);
    // Has to be set before the first curve is made. The window shows its legend in a widget of its
    // own, and the plot's built-in legend is filled only by SvgLegend during an SVG export.
    plot_widget->setAutoAddPlottableToLegend(false);
    // An alpha of 77 out of 255 is about 0.30. Width 0 makes a cosmetic pen, which stays one pixel
    // wide.
    for (QCPAxis* axis : {plot_widget->xAxis, plot_widget->yAxis}) {
        axis->grid()->setPen(QPen(QColor(0, 0, 0, 77), 0, Qt::SolidLine));  // opacity 0.3
        axis->grid()->setVisible(true);
    }
    plot_widget->setMinimumHeight(450);
    // A new plot has its axis rectangle in row 0; the inserted row pushes it down to row 1 and
    // frees cell (0, 0) for the title.
    plot_widget->plotLayout()->insertRow(0);
    plot_title = new QCPTextElement(plot_widget, QString(), QFont(QStringLiteral("Microsoft YaHei"), 12, QFont::Bold));
    plot_widget->plotLayout()->addElement(0, 0, plot_title);
    plot_widget->setPlottingHint(QCP::phFastPolylines, true);
    // The red dots of all annotations are one curve without a line. It is made once and only
    // refilled, and it is kept out of _series_curves so that update_plot does not remove it with
    // the series.
    annotation_scatter = new QCPCurve(plot_widget->xAxis, plot_widget->yAxis);
    annotation_scatter->setLineStyle(QCPCurve::lsNone);
    annotation_scatter->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssCircle, QColor(255, 0, 0), QColor(255, 0, 0), 10));
    // No interactions means that the plot does not drag, zoom or select by itself, which leaves
    // the mouse to the gestures in eventFilter.
    plot_widget->setInteractions(QCP::Interactions());
    // Created before the filter is installed, since eventFilter dereferences it.
    _drawn_axes = new DrawnAxes(plot_widget);
    plot_widget->installEventFilter(this);
    ml->addWidget(plot_widget, 3);

    legend_widget = new QWidget();
    legend_layout = new QHBoxLayout(legend_widget);
    legend_layout->setContentsMargins(10, 2, 10, 2);
    legend_layout->setSpacing(20);
    // This stretch stays the last item of the layout: _rebuild_legend removes and inserts only in
    // front of it, which keeps the labels to the left.
    legend_layout->addStretch();
    ml->addWidget(legend_widget, 0);

    // The first series names the axes once, at construction; later changes to the list leave these
    // texts as they are or as the user edited them. Setting the text fires textChanged, and the
    // lambdas above copy it to the axes, so the plot must exist by now.
    if (!series_list.isEmpty()) {
        const SavedSeries& first = *series_list.first();
        edit_xlabel->setText(QStringLiteral("电压 (") + first.v_prefix + QStringLiteral("V)"));
        edit_ylabel->setText(first.measure_name + QStringLiteral(" (") + first.val_prefix + first.unit + QStringLiteral(")"));
    }

    auto* group = new QGroupBox(QStringLiteral("曲线属性"));
    auto* gl = new QVBoxLayout(group);
    series_table = new QTableWidget();
    series_table->setColumnCount(5);
    series_table->setHorizontalHeaderLabels({QStringLiteral("颜色"), QStringLiteral("名称"), QStringLiteral("测量功能"),
                                             QStringLiteral("数据点"), QStringLiteral("删除")});
    QHeaderView* hdr = series_table->horizontalHeader();
    hdr->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    hdr->setSectionResizeMode(1, QHeaderView::Stretch);
    for (int c = 2; c <= 4; ++c)
        hdr->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    series_table->verticalHeader()->setVisible(false);
    series_table->setEditTriggers(QAbstractItemView::DoubleClicked);
    series_table->setMaximumHeight(160);
    series_table->setSelectionMode(QAbstractItemView::NoSelection);
    // Filled before cellChanged is connected, so that creating the items does not count as the
    // user renaming series.
    _rebuild_series_table();
    connect(series_table, &QTableWidget::cellChanged, this, &CompositePlotWindow::_on_series_table_changed);
    gl->addWidget(series_table);
    auto* crow = new QHBoxLayout();
    auto* btn_clear = new QPushButton(QStringLiteral("🗑 清除所有标注"));
    connect(btn_clear, &QPushButton::clicked, this, [this] { clear_annotations(); });
    crow->addWidget(btn_clear);
    crow->addStretch();
    gl->addLayout(crow);
    ml->addWidget(group, 0);

    auto* xrow = new QHBoxLayout();
    auto* btn_csv = new QPushButton(QStringLiteral("📁 导出数据表"));
    connect(btn_csv, &QPushButton::clicked, this, [this] { export_data(); });
    auto* btn_img = new QPushButton(QStringLiteral("💾 导出曲线图"));
    connect(btn_img, &QPushButton::clicked, this, [this] { save_curve_image(); });
    xrow->addWidget(btn_csv);
    xrow->addWidget(btn_img);
    xrow->addStretch();
    ml->addLayout(xrow);
    fit_to_screen(this, content, QSize(1200, 800), QSize(1400, 900));
}

// ---- series table ----

void CompositePlotWindow::_rebuild_series_table()
{
    // The rows are made anew instead of being patched because each button captures its index by
    // value. After series 0 of three is deleted, the button that held 2 belongs to the series now
    // at 1, so it has to be replaced.
    series_table->setRowCount(0);
    for (int i = 0; i < series_list.size(); ++i) {
        const SavedSeries& s = *series_list[i];
        series_table->insertRow(i);
        auto* color = new QPushButton();
        color->setStyleSheet(color_button_style(s.color));
        connect(color, &QPushButton::clicked, this, [this, i] { _pick_color(i); });
        series_table->setCellWidget(i, 0, color);
        series_table->setItem(i, 1, new QTableWidgetItem(s.name));
        auto* mf = new QTableWidgetItem(s.measure_name);
        // Clearing the editable flag here and on the count leaves the name as the only cell a
        // double click opens.
        mf->setFlags(mf->flags() & ~Qt::ItemIsEditable);
        series_table->setItem(i, 2, mf);
        auto* count = new QTableWidgetItem(QString::number(s.voltages.size()));
        count->setFlags(count->flags() & ~Qt::ItemIsEditable);
        series_table->setItem(i, 3, count);
        auto* del = new QPushButton(QStringLiteral("X"));
        del->setStyleSheet(QStringLiteral("color: red; font-weight: bold;"));
        connect(del, &QPushButton::clicked, this, [this, i] { _delete_series(i); });
        series_table->setCellWidget(i, 4, del);
    }
}

// An invalid colour from the prompt changes nothing. A chosen one is stored as text such as
// "#ff0000", a form that the button's style sheet, the legend's HTML and the QColor of the curve
// can all read. The button is restyled in place, so the table needs no rebuild.
void CompositePlotWindow::_pick_color(int idx)
{
    if (idx < 0 || idx >= series_list.size())
        return;
    const QColor c = prompt_color(QColor(series_list[idx]->color), this, QStringLiteral("选择曲线颜色"));
    if (!c.isValid())
        return;
    series_list[idx]->color = c.name();
    if (QWidget* w = series_table->cellWidget(idx, 0))
        w->setStyleSheet(color_button_style(c.name()));
    update_plot();
}

// The size check comes first, so the last remaining series is refused with a message and a
// deletion never leaves the list empty.
void CompositePlotWindow::_delete_series(int idx)
{
    if (series_list.size() <= 1) {
        message_warning(this, QStringLiteral("提示"), QStringLiteral("至少保留一组数据"));
        return;
    }
    if (idx < 0 || idx >= series_list.size())
        return;
    series_list.removeAt(idx);
    // With signals on, each name item put into column 1 would run _on_series_table_changed,
    // writing the name back and redrawing the whole plot once per row. The single update_plot
    // below does that work once.
    series_table->blockSignals(true);
    _rebuild_series_table();
    series_table->blockSignals(false);
    update_plot();
}

// The table row is the index into series_list. Changes in other columns are ignored, as only the
// name can be edited.
void CompositePlotWindow::_on_series_table_changed(int row, int col)
{
    if (col != 1 || row < 0 || row >= series_list.size())
        return;
    const QTableWidgetItem* item = series_table->item(row, col);
    if (!item)
        return;
    series_list[row]->name = item->text();
    update_plot();
}

// ---- plot and legend ----

void CompositePlotWindow::update_plot()
{
    // The curves are reused in series order, so the drawing order is that of fresh ones and no
    // redraw allocates 10^5-point containers anew; only what this window made goes, the marker
    // layer stays alive throughout.
    const bool intact = std::all_of(_series_curves.begin(), _series_curves.end(),
                                    [](const QPointer<ThinnedCurve>& c) { return !c.isNull(); });
    // intact is computed once, before the loop. If one pointer has become null, the whole list is
    // emptied and each curve is made again; otherwise only the surplus at the end goes. After
    // series 1 of three is deleted, curves 0 and 1 stay, the last is removed, and curve 1 is
    // refilled with the series that moved up.
    while (!_series_curves.isEmpty() && (!intact || _series_curves.size() > series_list.size())) {
        const QPointer<ThinnedCurve> c = _series_curves.takeLast();
        if (c)
            plot_widget->removePlottable(c.data());
    }
    _rebuild_legend();

    // The minima start at plus infinity and the maxima at minus infinity, so the first number
    // replaces both. A NaN sample fails every comparison and leaves the bounds alone. Without
    // samples minx stays infinite, and the axis ranges are then not touched.
    double minx = std::numeric_limits<double>::infinity(), maxx = -minx;
    double miny = minx, maxy = -minx;
    for (int si = 0; si < series_list.size(); ++si) {
        const SavedSeries& s = *series_list[si];
        // The shorter list sets the count, so neither is read past its end; picking and the CSV
        // export pair the samples in the same way.
        const int n = std::min(s.voltages.size(), s.values.size());
        for (int i = 0; i < n; ++i) {
            const double x = s.voltages[i] * s.v_factor;
            const double y = s.values[i] * s.val_factor;
            minx = std::min(minx, x);
            maxx = std::max(maxx, x);
            miny = std::min(miny, y);
            maxy = std::max(maxy, y);
        }
        // The loop above left no more curves than series, so si meets the size exactly where a
        // curve is missing, and the appended one lands at index si. The plot owns the curve; the
        // list only watches it through a QPointer.
        if (si == _series_curves.size())
            _series_curves << new ThinnedCurve(plot_widget->xAxis, plot_widget->yAxis);
        ThinnedCurve* curve = _series_curves[si].data();
        curve->setPen(QPen(QColor(s.color), 2.5));
        curve->setName(s.name);
        curve->set_scaled(s.voltages, s.v_factor, s.values, s.val_factor, n);
    }
    if (!std::isinf(minx)) {
        // A tenth of the span is left free on each side: 0 to 5 is shown as -0.5 to 5.5. A single
        // point or a flat curve has span 0, which would give an empty range, so 0.1 is used
        // instead: 2 alone is shown from 1.9 to 2.1.
        double mx = (maxx - minx) * 0.1;
        double my = (maxy - miny) * 0.1;
        if (mx == 0)
            mx = 0.1;
        if (my == 0)
            my = 0.1;
        plot_widget->xAxis->setRange(minx - mx, maxx + mx);
        plot_widget->yAxis->setRange(miny - my, maxy + my);
    }
    // Annotations refer to their series by index, and after a deletion the same index can mean
    // another series. They are therefore dropped together with their labels, the drag in progress
    // and the red dots; clearing only some of these would leave marks with nothing behind them.
    for (const auto& ann : user_annotations)
        if (ann->text_item)
            plot_widget->removeItem(ann->text_item.data());
    user_annotations.clear();
    _dragging_annotation.reset();
    annotation_scatter->setData(QVector<double>(), QVector<double>());
    plot_widget->replot(QCustomPlot::rpQueuedReplot);
}

void CompositePlotWindow::_rebuild_legend()
{
    // Takes items from the front until only the stretch remains. takeAt hands over the layout
    // item, and deleting that does not delete the label it holds, hence the separate deleteLater.
    while (legend_layout->count() > 1) {
        QLayoutItem* item = legend_layout->takeAt(0);
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }
    for (const auto& s : series_list) {
        // The name is shown as typed: escaped for the rich-text label.
        auto* label = new QLabel(QStringLiteral("<span style=\"color:") + s->color + QStringLiteral("; font-size:14px;\">■</span> ") +
                                 s->name.toHtmlEscaped());
        label->setTextFormat(Qt::RichText);
        // count() - 1 is the position of the stretch: with two labels in place the count is 3, and
        // the next label goes in at 2, after its predecessors and before the stretch. The legend
        // thus keeps the series order.
        legend_layout->insertWidget(legend_layout->count() - 1, label);
    }
}

// ---- annotations ----

bool CompositePlotWindow::eventFilter(QObject* watched, QEvent* event)
{
    // With no series there is nothing to pick, and returning false lets the plot handle the event
    // as usual.
    if (watched != plot_widget || series_list.isEmpty())
        return false;
    AnnotationGestures<CompositeAnnotation> g;
    g.label_near = [this](const QPoint& p) { return _find_ann_near(p, LABEL_HIT_RADIUS); };
    // The tuple holds series index, voltage and value, in the order _add_annotation takes them.
    // Answering false tells the shared handler that the press was not used.
    g.add_near_curve = [this](const QPointF& dp) {
        const auto hit = _find_nearest_on_curve(dp);
        if (hit)
            _add_annotation(std::get<0>(*hit), std::get<1>(*hit), std::get<2>(*hit));
        return hit.has_value();
    };
    g.menu = [this](const std::shared_ptr<CompositeAnnotation>& ann, const QPointF& sp) { _show_ann_menu(ann, sp); };
    return annotation_mouse_event(plot_widget, *_drawn_axes, event, _dragging_annotation, g);
}

std::optional<QPointF> CompositePlotWindow::_vp2data(const QPoint& vp) const
{
    return _drawn_axes->to_data(vp);
}

std::shared_ptr<CompositeAnnotation> CompositePlotWindow::_find_ann_near(const QPoint& vp, double thr) const
{
    return nearest_label(user_annotations, *_drawn_axes, vp, thr);
}

// All series compete in one search, measured in pixels of the last drawn plot. Each series adds a
// point list, even an empty one, so that pick->series is also its index in series_list. The
// voltage and value returned are the unscaled sample.
std::optional<std::tuple<int, double, double>> CompositePlotWindow::_find_nearest_on_curve(const QPointF& dp) const
{
    const QPointF press = _drawn_axes->to_pixel(dp.x(), dp.y());
    QVector<QVector<QPointF>> pixels;
    for (int si = 0; si < series_list.size(); ++si) {
        const SavedSeries& s = *series_list[si];
        const int n = std::min(s.voltages.size(), s.values.size());
        QVector<QPointF> pts(n);
        for (int k = 0; k < n; ++k)
            pts[k] = _drawn_axes->to_pixel(s.voltages[k] * s.v_factor, s.values[k] * s.val_factor);
        pixels << pts;
    }
    const std::optional<CurvePick> pick = pick_curve_point(press, pixels);
    if (!pick)
        return std::nullopt;
    const SavedSeries& s = *series_list[pick->series];
    return std::make_tuple(pick->series, s.voltages[pick->point], s.values[pick->point]);
}

// The annotation stores the unscaled sample, while its text item sits at the scaled position: with
// v_factor 1000 a sample at 0.5 is drawn at 500. Dragging moves only the text item, so the red dot
// and the CSV mark stay with the sample.
void CompositePlotWindow::_add_annotation(int si, double voltage, double value)
{
    if (si < 0 || si >= series_list.size())
        return;
    const SavedSeries& s = *series_list[si];
    auto ann = std::make_shared<CompositeAnnotation>();
    ann->series_idx = si;
    ann->voltage = voltage;
    ann->value = value;
    ann->label = annotation_label(voltage, value, s.v_factor, s.val_factor, s.v_prefix, s.val_prefix, s.unit);
    ann->text_item = add_annotation_label(plot_widget, ann->label, voltage * s.v_factor, value * s.val_factor);
    user_annotations.append(ann);
    _update_ann_scatter();
}

void CompositePlotWindow::_show_ann_menu(const std::shared_ptr<CompositeAnnotation>& ann, const QPointF& spos)
{
    if (popup_menu({DELETE_ANNOTATION}, spos.toPoint()) == DELETE_ANNOTATION)
        _remove_annotation(ann);
}

// ann is read again after removeOne, so it must not refer to an element of user_annotations
// itself. clear_annotations passes elements of a copy, and the menu passes a pointer that the
// mouse handler holds.
void CompositePlotWindow::_remove_annotation(const std::shared_ptr<CompositeAnnotation>& ann)
{
    if (!ann)
        return;
    if (ann->text_item)
        plot_widget->removeItem(ann->text_item.data());
    user_annotations.removeOne(ann);
    // A forgotten drag would keep the removed annotation alive and go on consuming mouse moves.
    if (_dragging_annotation == ann)
        _dragging_annotation.reset();
    _update_ann_scatter();
}

void CompositePlotWindow::clear_annotations()
{
    // The copy keeps the loop valid while _remove_annotation shortens the member list.
    const auto copy = user_annotations;
    for (const auto& ann : copy)
        _remove_annotation(ann);
}

// The dots are rebuilt from the whole list after each addition or removal, so there is no index to
// keep between a dot and its annotation. They mark the samples, not the places labels were dragged
// to.
void CompositePlotWindow::_update_ann_scatter()
{
    QVector<double> x, y;
    for (const auto& ann : user_annotations) {
        if (ann->series_idx < 0 || ann->series_idx >= series_list.size())
            continue;
        const SavedSeries& s = *series_list[ann->series_idx];
        x << ann->voltage * s.v_factor;
        y << ann->value * s.val_factor;
    }
    annotation_scatter->setData(x, y);
    plot_widget->replot(QCustomPlot::rpQueuedReplot);
}

// ---- exports ----

QList<QStringList> CompositePlotWindow::_csv_rows() const
{
    // One row per sample, series after series, with numbering that starts at 1 again for each. The
    // voltage is written unscaled, whatever prefix the plot shows.
    QList<QStringList> rows;
    rows << QStringList{QStringLiteral("系列"), QStringLiteral("序号"), QStringLiteral("电压(V)"), QStringLiteral("测量值"),
                        QStringLiteral("单位"), QStringLiteral("标注")};
    for (int si = 0; si < series_list.size(); ++si) {
        const SavedSeries& s = *series_list[si];
        // A series in amperes or without a unit is written in mA throughout. For other units
        // format_auto_unit returns the unit along with each number, which is why the unit has its
        // own column and is looked up per row.
        const bool current = s.unit == QLatin1String("A") || s.unit.isEmpty();
        const int n = std::min(s.voltages.size(), s.values.size());
        for (int j = 0; j < n; ++j) {
            const double v = s.voltages[j];
            const double x = s.values[j];
            QString mark;
            for (const auto& a : user_annotations) {
                // An annotation holds the very doubles of its sample, so the differences are 0 for
                // the sample it was made from. Both must match: two passes through the same
                // voltage with values 2e-6 and 2.1e-6 differ by 1e-7, far above 1e-12, and only
                // the annotated one is starred. Identical samples within a series are all starred.
                if (a->series_idx == si && std::fabs(a->voltage - v) < 1e-9 && std::fabs(a->value - x) < 1e-12) {
                    mark = QStringLiteral("★");
                    break;
                }
            }
            QString value_text, unit_text;
            if (current) {
                value_text = milliamp_text(x);
                unit_text = QStringLiteral("mA");
            } else {
                const auto shown = format_auto_unit(x, s.unit);
                value_text = shown.first;
                unit_text = shown.second;
            }
            rows << QStringList{s.name, QString::number(j + 1), format_fixed(v, 6), value_text, unit_text, mark};
        }
    }
    return rows;
}

void CompositePlotWindow::export_data()
{
    if (series_list.isEmpty()) {
        message_warning(this, QStringLiteral("提示"), QStringLiteral("无数据"));
        return;
    }
    const QString path = get_save_path(this, QStringLiteral("导出CSV"), QStringLiteral("IV合成数据_") + timestamp_compact() + QStringLiteral(".csv"),
                                       QStringLiteral("CSV (*.csv)"));
    // No path means that no file was chosen, so the export ends without a message.
    if (path.isEmpty())
        return;
    QString error;
    if (!write_csv_file(path, _csv_rows(), &error)) {
        message_warning(this, QStringLiteral("错误"), QStringLiteral("导出失败: ") + error);
        return;
    }
    message_information(this, QStringLiteral("成功"), QStringLiteral("已导出:\n") + path);
}

// The legend goes below the plot, centred: a plot of 1000 x 500 and a legend of 600 x 30 give an
// image of 1000 x 530 with the legend at (200, 500). The white fill covers what the narrower
// picture leaves open.
QImage CompositePlotWindow::compose_png(const QImage& plot, const QImage& legend)
{
    const int w = std::max(plot.width(), legend.width());
    const int h = plot.height() + legend.height();
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.drawImage(0, 0, plot);
    painter.drawImage((w - legend.width()) / 2, plot.height(), legend);
    // The painter has to let go of the image before it is returned.
    painter.end();
    return image;
}

namespace {

// The series curves in the plot's legend, inset at (60, 10) px from the data area's corner, for
// as long as this object lives.
class SvgLegend {
public:
    // The curves are watched through QPointers, so one that the plot has already deleted is
    // skipped, here and in the destructor.
    SvgLegend(QCustomPlot* plot, const QList<QPointer<ThinnedCurve>>& curves) : _plot(plot), _curves(curves)
    {
        for (const auto& c : _curves)
            if (c)
                c->addToLegend();
        QCPLegend* legend = _plot->legend;
        legend->setVisible(true);
        QCPAxisRect* rect = _plot->axisRect();
        QCPLayoutInset* inset = rect->insetLayout();
        // The index is -1 when the legend does not sit in this inset layout; it then keeps its
        // placement.
        const int i = inset->elements(false).indexOf(legend);
        if (i >= 0) {
            const QSize size = legend->minimumOuterSizeHint();
            const double w = std::max(1, rect->width());
            const double h = std::max(1, rect->height());
            inset->setInsetPlacement(i, QCPLayoutInset::ipFree);
            // Free placement takes fractions of the axis rectangle, not pixels: in one of 600 x
            // 400, 60 px becomes 0.1 and 10 px becomes 0.025. The lower bound of 1 above keeps the
            // divisions defined for a rectangle without extent.
            inset->setInsetRect(i, QRectF(60.0 / w, 10.0 / h, size.width() / w, size.height() / h));
        }
        // Immediate, so that the legend is laid out before the caller renders the plot.
        _plot->replot(QCustomPlot::rpImmediateRefresh);
    }
    // Undoes the constructor. A queued replot is enough, since nothing is rendered from the plot
    // at this moment.
    ~SvgLegend()
    {
        for (const auto& c : _curves)
            if (c)
                c->removeFromLegend();
        _plot->legend->setVisible(false);
        _plot->replot(QCustomPlot::rpQueuedReplot);
    }

private:
    // Not owned; the plot has to outlive this object, because the destructor still uses it.
    QCustomPlot* _plot;
    QList<QPointer<ThinnedCurve>> _curves;
};

}  // namespace

void CompositePlotWindow::save_curve_image()
{
    if (series_list.isEmpty())
        return;
    const QString path = get_save_path(this, QStringLiteral("保存曲线图"), QStringLiteral("IV合成曲线_") + timestamp_compact() + QStringLiteral(".png"),
                                       QStringLiteral("PNG (*.png);;SVG (*.svg)"));
    if (path.isEmpty())
        return;
    QString error;
    bool saved = false;
    if (path.toLower().endsWith(QLatin1String(".svg"))) {
        QByteArray bytes;
        {
            // The inner block ends the legend's life right after rendering, so the plot on screen
            // is restored whether or not rendering worked, and before any message box opens.
            SvgLegend legend(plot_widget, _series_curves);
            saved = render_svg(plot_widget, &bytes, &error);
        }
        // After a failed rendering the right side is not evaluated: no file is written, and the
        // error text from rendering is kept.
        saved = saved && save_file_atomically(path, bytes, &error);
        // No raster fallback under an ".svg" name: it could only fail there.
    } else {
        // The suffix chooses the format, in lower case: "curve.PNG" gives "png".
        const QByteArray format = QFileInfo(path).suffix().toLower().toLatin1();
        // Other redraws in this window are only queued, so one may still be pending; drawing now
        // lets the picture show the current state.
        plot_widget->replot(QCustomPlot::rpImmediateRefresh);
        const QImage image = compose_png(plot_widget->grab().toImage(), legend_widget->grab().toImage());
        saved = save_image_file(path, image, format, &error);
        // If the composed picture cannot be saved, a picture of the whole window is tried under
        // the same path and format, and its result decides which message follows.
        if (!saved)
            saved = save_image_file(path, grab().toImage(), format, &error);
    }
    if (!saved) {
        message_warning(this, QStringLiteral("错误"), QStringLiteral("保存失败: ") + error);
        return;
    }
    message_information(this, QStringLiteral("成功"), QStringLiteral("已保存:\n") + path);
}
