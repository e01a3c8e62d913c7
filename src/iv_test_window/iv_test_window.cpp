// The IV test window's frame, layout, instrument selection and run control.

#include "iv_test_window/iv_test_window.h"
#include "dialogs/window_fit.h"
#include "panels/clamping_spin_box.h"

#include "common/number_text.h"
#include "common/text_util.h"
#include "common/time_text.h"
#include "device_manager.h"
#include "devices/multimeter.h"
#include "devices/power_supply.h"
#include "iv_test_window/plot_axes.h"
#include "iv_test_window/thinned_curve.h"
#include "main_window/main_window.h"
#include "dialogs/message_box.h"

#include <qcustomplot.h>

#include <QCloseEvent>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

const QStringList COMPOSITE_COLORS = {
    QStringLiteral("#e74c3c"), QStringLiteral("#27ae60"), QStringLiteral("#f39c12"), QStringLiteral("#8e44ad"),
    QStringLiteral("#1abc9c"), QStringLiteral("#d35400"), QStringLiteral("#2c3e50"), QStringLiteral("#c0392b"),
};

// The order must match the entries of combo_mf in init_ui, since start_test uses the combo's index
// to pick from this list: index 2, the preset, gives DC_CURRENT.
const QStringList IVTestWindow::MEASURE_FUNCTIONS = {
    QStringLiteral("DC_VOLTAGE"), QStringLiteral("AC_VOLTAGE"), QStringLiteral("DC_CURRENT"), QStringLiteral("AC_CURRENT"),
};

namespace {

// Limits only the visible text; the full resource string sits in the item data, and entries are
// looked up by that.
constexpr int PICKER_TEXT_CHARS = 35;

QString no_blank_after_colon_style(const QString& color)
{
    return QStringLiteral("color:") + color;
}

}  // namespace

// Projects the point onto the line through both ends and measures to the foot of the projection,
// moved to the nearer end if it falls outside the segment. For the point (3, 4) and the segment
// (0, 0) to (2, 0), t is 6 / 4 = 1.5, clamped to 1, and the distance is hypot(1, 4), about 4.12.
double point_to_segment_dist(double px, double py, double x1, double y1, double x2, double y2)
{
    const double dx = x2 - x1;
    const double dy = y2 - y1;
    // Both ends coincide: the squared length used as divisor below would be zero, so the distance
    // to that single point is returned.
    if (dx == 0.0 && dy == 0.0)
        return std::hypot(px - x1, py - y1);
    double t = ((px - x1) * dx + (py - y1) * dy) / (dx * dx + dy * dy);
    t = std::max(0.0, std::min(1.0, t));
    return std::hypot(px - (x1 + t * dx), py - (y1 + t * dy));
}

// Expects a magnitude, not a signed value, and returns the factor that turns raw values into
// displayed ones. For 0.02 that is 1000 with "m", shown as 20. Each band includes its lower limit,
// so exactly 0.001 is still "m" and exactly 1000 is "k".
AxisScale axis_scale_for(double m)
{
    if (m >= 1000)
        return {0.001, QStringLiteral("k")};
    if (m < 1 && m >= 0.001)
        return {1000, QStringLiteral("m")};
    if (m < 0.001 && m >= 1e-6)
        return {1e6, QStringLiteral("\u03bc")};
    if (m < 1e-6 && m >= 1e-9)
        return {1e9, QStringLiteral("n")};
    // Zero lands here too, so data that is all zero is labelled with "p".
    if (m < 1e-9)
        return {1e12, QStringLiteral("p")};
    // Reached for magnitudes from 1 up to 1000, and for NaN, which fails each comparison above.
    return {1.0, QString()};
}

// Asks the worker class for the count instead of repeating the arithmetic here. An empty result
// means there is no estimate to show.
std::optional<int> estimate_points(double v_start, double v_end, double v_step)
{
    return IVTestWorker::expected_passes(v_start, v_end, v_step);
}

// Escapes the message alone, so text such as "a<b" appears literally. The time text goes into the
// HTML as given and must not contain markup.
QString iv_log_line_html(const QString& time_text, const QString& message, const QString& level)
{
    return QStringLiteral("<span style=\"") + no_blank_after_colon_style(QStringLiteral("#888")) + QStringLiteral("\">[") +
           time_text + QStringLiteral("]</span> <span style=\"") +
           no_blank_after_colon_style(MainWindow::_log_level_color(level)) + QStringLiteral("\">") +
           message.toHtmlEscaped() + QStringLiteral("</span>");
}

// ---- frame ----

IVTestWindow::IVTestWindow(DeviceManager* device_manager_, QWidget* parent) : QDialog(parent)
{
    setWindowFlags(Qt::Window);
    device_manager = device_manager_;
    setWindowTitle(QStringLiteral("IV特性测试"));
    // Must come before update_devices, which fills the combo boxes and writes to the status label,
    // the start button and the log created here.
    init_ui();
    update_devices();
    _refresh_timer = new QTimer(this);
    connect(_refresh_timer, &QTimer::timeout, this, &IVTestWindow::_auto_refresh_devices);
    _refresh_timer->start(REFRESH_INTERVAL_MS);
}

// Waits a limited time for the sweep, then leaves a worker that is still running to delete itself.
// Its thread may therefore outlive the window.
IVTestWindow::~IVTestWindow()
{
    _stop_worker(CLOSE_WAIT_MS);
    IVTestWorker* w = worker.data();
    if (!w)
        return;
    // A session hung inside a driver call must not keep the program from ending, and a running
    // QThread is never destroyed: the worker finishes alone and reports to nobody.
    w->disconnect(this);
    connect(w, &QThread::finished, w, &QObject::deleteLater);
    // The thread may have ended before the connection above was made, and then no signal would
    // come to delete it. Testing after connecting covers both orders; a direct delete also
    // discards a deferred deletion that is already pending.
    if (w->isFinished())
        delete w;
}

void IVTestWindow::_stop_worker(int timeout_ms)
{
    // A sweep the program has waited for with its own bound gets no second wait.
    if (worker && worker->isRunning() && worker != _waited_worker) {
        // Stopping is a request to the worker, so the wait follows. Its result is not examined: a
        // sweep that outlasts the timeout goes on, and the callers continue with closing.
        worker->stop();
        worker->wait(static_cast<unsigned long>(timeout_ms));
    }
}

// First half of a two-step shutdown. It asks the sweep to stop without blocking and remembers the
// worker and the reason; wait_sweep_end then does the waiting. False means there was nothing to
// ask: no running sweep, or one already waited for.
bool IVTestWindow::ask_sweep_end(const QString& reason)
{
    if (!worker || !worker->isRunning() || worker == _waited_worker)
        return false;
    log(QStringLiteral("正在停止..."), QStringLiteral("WARNING"));
    worker->stop(reason);
    _ending_worker = worker;
    _ending_reason = reason;
    return true;
}

IVTestWindow::SweepEnd IVTestWindow::wait_sweep_end(const QDeadlineTimer& deadline)
{
    IVTestWorker* w = _ending_worker.data();
    // Without an earlier request, or when this worker has been waited for before, there is nothing
    // to report. A repeated call thus neither blocks again nor logs the error twice.
    if (!w || w == _waited_worker)
        return SweepEnd::NONE;
    const bool ended = w->wait(deadline);
    // Recorded after a timeout as well, so that closing the window later does not add another wait
    // through _stop_worker.
    _waited_worker = w;
    if (!ended) {
        const QString text = QStringLiteral("错误: ") + _ending_reason + QStringLiteral("; 测试未能及时结束，输出可能仍开启");
        // Makes on_finished keep the warning on the status label until a fitting end line arrives.
        _unended_for = _ending_reason;
        lbl_st->setText(text);
        log(text, QStringLiteral("ERROR"));
        return SweepEnd::NOT_ENDED;
    }
    // The worker wrote its outcome before its thread ended; its end report is still queued.
    return w->output_may_be_on() ? SweepEnd::OUTPUT_MAY_BE_ON : SweepEnd::OFF;
}

// Compares with the instruments the worker itself holds, not the window's current selection, which
// may have changed since the sweep began. An empty string means this driver's loss does not
// concern a running sweep.
QString IVTestWindow::sweep_end_reason_for(const BaseDevice* driver) const
{
    if (!driver || !worker || !worker->isRunning())
        return QString();
    if (driver == worker->power_supply.get())
        return QStringLiteral("电源已断开");
    if (driver == worker->multimeter.get())
        return QStringLiteral("万用表已断开");
    return QString();
}

// Names the supply and channel the latest sweep was started with, so it stays correct after the
// pickers change. It works for an ended sweep too, as long as its worker object exists.
QString IVTestWindow::sweep_output_text() const
{
    if (!worker)
        return QString();
    const QString supply = worker->power_supply ? worker->power_supply->to_string() : QStringLiteral("电源");
    return supply + QStringLiteral(" 通道") + QString::number(worker->config.channel);
}

void IVTestWindow::keyPressEvent(QKeyEvent* event)
{
    // QDialog would let Return press a default button. Other keys pass on, so Escape still reaches
    // reject().
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        return;
    QDialog::keyPressEvent(event);
}

void IVTestWindow::closeEvent(QCloseEvent* event)
{
    // Closing by the title bar arrives here, while Escape leads to reject(); both have to stop the
    // sweep.
    _stop_worker(CLOSE_WAIT_MS);
    event->accept();
}

void IVTestWindow::reject()
{
    // QDialog::reject() merely hides the window, so without this the sweep would go on driving the
    // supply out of sight.
    _stop_worker(CLOSE_WAIT_MS);
    QDialog::reject();
}

void IVTestWindow::log(const QString& msg, const QString& level)
{
    // Messages sent before init_ui has created the log widget are dropped.
    if (log_text)
        log_text->append(iv_log_line_html(time_hms(), msg, level));
}

void IVTestWindow::update_estimate()
{
    // With no estimate for the entered values, the label keeps its previous text.
    const std::optional<int> n = estimate_points(spin_vs->value(), spin_ve->value(), spin_vst->value());
    if (n)
        lbl_est->setText(QStringLiteral("预估: ") + QString::number(*n) + QStringLiteral(" 点"));
}

// ---- layout ----

namespace {

QDoubleSpinBox* make_spin(double lo, double hi, double value, int decimals, const QString& tip)
{
    // Range, value, decimals: in this order the value arrives rounded as the widgets show it.
    auto* s = new ClampingSpinBox();
    s->setRange(lo, hi);
    s->setValue(value);
    s->setDecimals(decimals);
    s->setToolTip(tip);
    return s;
}

QLabel* bold_label(const QString& text)
{
    auto* l = new QLabel(text);
    l->setStyleSheet(QStringLiteral("font-weight:bold;"));
    return l;
}

}  // namespace

void IVTestWindow::init_ui()
{
    auto* content = new QWidget();
    auto* ml = new QVBoxLayout(content);
    ml->setSpacing(8);
    auto* sp = new QSplitter(Qt::Horizontal);
    auto* left = new QWidget();
    auto* ll = new QVBoxLayout(left);
    ll->setSpacing(8);

    // Instruments.
    auto* dg = new QGroupBox(QStringLiteral("设备选择"));
    auto* dl = new QGridLayout(dg);
    dl->addWidget(new QLabel(QStringLiteral("电源:")), 0, 0);
    combo_ps = new QComboBox();
    // The index is ignored because on_device_changed reads both pickers anew. The slot uses labels
    // and buttons created further down, so the list must stay empty while init_ui runs;
    // update_devices fills it afterwards.
    connect(combo_ps, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { on_device_changed(); });
    combo_ps->setToolTip(QStringLiteral("选择电源设备\n用于输出电压扫描"));
    dl->addWidget(combo_ps, 0, 1);
    dl->addWidget(new QLabel(QStringLiteral("万用表:")), 0, 2);
    combo_mm = new QComboBox();
    connect(combo_mm, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { on_device_changed(); });
    combo_mm->setToolTip(QStringLiteral("选择万用表设备\n用于测量电流或电压"));
    dl->addWidget(combo_mm, 0, 3);
    auto* bref = new QPushButton(QStringLiteral("🔄"));
    bref->setMaximumWidth(35);
    connect(bref, &QPushButton::clicked, this, [this] { update_devices(); });
    bref->setToolTip(QStringLiteral("刷新设备列表"));
    dl->addWidget(bref, 0, 4);
    dl->addWidget(new QLabel(QStringLiteral("状态:")), 0, 5);
    lbl_dv = new QLabel(QStringLiteral("等待选择设备"));
    lbl_dv->setStyleSheet(QStringLiteral("color:#e74c3c;"));
    dl->addWidget(lbl_dv, 0, 6);
    ll->addWidget(dg);

    // Sweep parameters.
    auto* parg = new QGroupBox(QStringLiteral("测试参数"));
    auto* pl = new QGridLayout(parg);
    pl->addWidget(new QLabel(QStringLiteral("起始电压(V):")), 0, 0);
    spin_vs = make_spin(-60, 60, 0, 3, QStringLiteral("电压扫描起始值"));
    spin_vs->setMinimumWidth(100);
    pl->addWidget(spin_vs, 0, 1);
    pl->addWidget(new QLabel(QStringLiteral("终止电压(V):")), 0, 2);
    spin_ve = make_spin(-60, 60, 5, 3, QStringLiteral("电压扫描终止值"));
    pl->addWidget(spin_ve, 0, 3);
    pl->addWidget(new QLabel(QStringLiteral("电压步进(V):")), 0, 4);
    spin_vst = make_spin(-10, 10, 0.2, 3, QStringLiteral("每次电压增量\n正值=正向扫描，负值=反向扫描"));
    pl->addWidget(spin_vst, 0, 5);
    pl->addWidget(new QLabel(QStringLiteral("电源通道:")), 1, 0);
    combo_ch = new QComboBox();
    combo_ch->setToolTip(QStringLiteral("电源输出通道号\n根据电源型号自动适配"));
    pl->addWidget(combo_ch, 1, 1);
    pl->addWidget(new QLabel(QStringLiteral("限流(A):")), 1, 2);
    spin_cl = make_spin(0.001, 10, 0.02, 3, QStringLiteral("电源限流保护值\n防止电流过大"));
    pl->addWidget(spin_cl, 1, 3);
    pl->addWidget(new QLabel(QStringLiteral("测量延迟(s):")), 1, 4);
    spin_dl = make_spin(0.01, 10, 0.2, 2, QStringLiteral("设置电压后等待稳定的时间\n建议0.1-0.5秒"));
    pl->addWidget(spin_dl, 1, 5);
    pl->addWidget(new QLabel(QStringLiteral("测量功能:")), 2, 0);
    combo_mf = new QComboBox();
    // These entries run parallel to MEASURE_FUNCTIONS; adding or moving one here requires the same
    // change there.
    combo_mf->addItems({QStringLiteral("DC电压"), QStringLiteral("AC电压"), QStringLiteral("DC电流"), QStringLiteral("AC电流")});
    combo_mf->setCurrentIndex(2);
    combo_mf->setToolTip(QStringLiteral("选择万用表测量功能\nIV测试通常选择DC电流"));
    pl->addWidget(combo_mf, 2, 1);
    // Written by hand for the preset sweep: 0 to 5 V in steps of 0.2 V makes 25 steps plus the
    // starting point, 26. The spin boxes are connected after receiving their values, so nothing
    // recomputes this text at start-up; change it together with the presets.
    lbl_est = new QLabel(QStringLiteral("预估: 26 点"));
    lbl_est->setStyleSheet(QStringLiteral("color:#27ae60;font-weight:bold;font-size:12px;"));
    pl->addWidget(lbl_est, 2, 2, 1, 2);
    for (QDoubleSpinBox* s : {spin_vs, spin_ve, spin_vst})
        connect(s, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this] { update_estimate(); });
    ll->addWidget(parg);

    // Run controls.
    auto* ctl = new QHBoxLayout();
    btn_start = new QPushButton(QStringLiteral("▶ 开始测试"));
    btn_start->setMinimumHeight(45);
    // With auto-default on, pressing Return while this button has the focus would click it and
    // start a sweep.
    btn_start->setAutoDefault(false);
    btn_start->setStyleSheet(QStringLiteral(
        "QPushButton{background-color:#27ae60;font-size:15px;font-weight:bold;}QPushButton:hover{background-color:#2ecc71;}"));
    btn_start->setToolTip(QStringLiteral("开始IV特性测试\n注意：请先确认设备已连接"));
    connect(btn_start, &QPushButton::clicked, this, [this] { start_test(); });
    btn_stop = new QPushButton(QStringLiteral("⏹ 停止"));
    btn_stop->setMinimumHeight(45);
    btn_stop->setEnabled(false);
    connect(btn_stop, &QPushButton::clicked, this, [this] { stop_test(); });
    btn_stop->setToolTip(QStringLiteral("停止当前测试"));
    pbar = new QProgressBar();
    pbar->setMinimumHeight(30);
    pbar->setToolTip(QStringLiteral("测试进度"));
    lbl_st = new QLabel(QStringLiteral("就绪"));
    // End lines carry the instruments' error entries.
    lbl_st->setTextFormat(Qt::PlainText);
    lbl_st->setMinimumWidth(200);
    lbl_st->setFont(QFont(QStringLiteral("Microsoft YaHei"), 11));
    ctl->addWidget(btn_start);
    ctl->addWidget(btn_stop);
    ctl->addWidget(pbar, 1);
    ctl->addWidget(lbl_st);
    ll->addLayout(ctl);

    // Saved series.
    auto* ssg = new QGroupBox(QStringLiteral("已保存数据"));
    auto* ssl = new QVBoxLayout(ssg);
    saved_list = new QListWidget();
    saved_list->setMaximumHeight(120);
    // The list emits customContextMenuRequested under this policy; with the default one the
    // handler connected below would not be called.
    saved_list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(saved_list, &QListWidget::customContextMenuRequested, this, [this](const QPoint& pos) { _saved_ctx_menu(pos); });
    saved_list->setToolTip(QStringLiteral("已保存的测量数据组\n右键可重命名、改颜色或删除"));
    ssl->addWidget(saved_list);
    auto* sbl = new QHBoxLayout();
    auto* btn_save = new QPushButton(QStringLiteral("📌 临时保存"));
    connect(btn_save, &QPushButton::clicked, this, [this] { save_current_series(); });
    btn_save->setToolTip(QStringLiteral("保存当前测量数据\n可用于后续合成对比曲线"));
    auto* btn_comp = new QPushButton(QStringLiteral("📊 合成曲线"));
    connect(btn_comp, &QPushButton::clicked, this, [this] { show_composite(); });
    btn_comp->setToolTip(QStringLiteral("将多组数据绘制在同一曲线图上\n便于对比分析"));
    sbl->addWidget(btn_save);
    sbl->addWidget(btn_comp);
    ssl->addLayout(sbl);
    ll->addWidget(ssg);

    // Data table.
    auto* dtg = new QGroupBox(QStringLiteral("测试数据"));
    auto* dtl = new QVBoxLayout(dtg);
    data_table = new QTableWidget();
    data_table->setColumnCount(3);
    data_table->setHorizontalHeaderLabels({QStringLiteral("序号"), QStringLiteral("电压(V)"), QStringLiteral("测量值")});
    data_table->verticalHeader()->setVisible(false);
    data_table->setToolTip(QStringLiteral("实时测试数据\n自动滚动显示最新数据"));
    QHeaderView* hdr = data_table->horizontalHeader();
    hdr->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    hdr->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    hdr->setSectionResizeMode(2, QHeaderView::Stretch);
    // Size the content columns from the rows on show: scanning 1000 rows per appended row made
    // long sweeps slow (the table scrolls to its newest rows, the widest ones).
    hdr->setResizeContentsPrecision(0);
    data_table->setFont(QFont(QStringLiteral("Consolas"), 10));
    dtl->addWidget(data_table);
    ll->addWidget(dtg, 1);
    sp->addWidget(left);

    auto* right = new QWidget();
    auto* rl = new QVBoxLayout(right);
    rl->setSpacing(8);

    // Curve group.
    auto* cg = new QGroupBox(QStringLiteral("实时IV曲线（点击曲线添加标注，左键长按拖动标注）"));
    auto* cl = new QVBoxLayout(cg);
    auto* ebar = new QHBoxLayout();
    ebar->setSpacing(6);
    struct EditEntry {
        const char* label;
        QLineEdit** member;
        int stretch;
        const char* tip;
        void (IVTestWindow::*handler)(const QString&);
    };
    const EditEntry entries[] = {
        {"标题:", &edit_title, 2, "曲线标题（测试后可编辑）", &IVTestWindow::_set_plot_title},
        {"X轴:", &edit_xlabel, 1, "X轴标签（自动生成，可编辑）", &IVTestWindow::_on_xlabel},
        {"Y轴:", &edit_ylabel, 1, "Y轴标签（自动生成，可编辑）", &IVTestWindow::_on_ylabel},
    };
    // Builds the three fields from the table, storing each new edit through its member pointer. A
    // further field needs a table row and a handler taking the text.
    for (const EditEntry& e : entries) {
        auto* lb = bold_label(QString::fromUtf8(e.label));
        auto* le = new QLineEdit();
        // The fields stay disabled until a completed sweep reaches _lock_axis. Until then
        // update_curve writes the axis labels.
        le->setEnabled(false);
        le->setMinimumWidth(e.stretch == 1 ? 120 : 160);
        // textChanged also fires when the program sets the text, unlike textEdited. That is why
        // set_blocked exists and why the axis handlers check whether their field is enabled.
        connect(le, &QLineEdit::textChanged, this, e.handler);
        *e.member = le;
        le->setToolTip(QString::fromUtf8(e.tip));
        ebar->addWidget(lb);
        ebar->addWidget(le, e.stretch);
    }
    cl->addLayout(ebar);

    plot_widget = new QCustomPlot();
    plot_widget->setBackground(Qt::white);
    plot_widget->setAutoAddPlottableToLegend(false);
    plot_widget->yAxis->setLabel(QStringLiteral("测量值"));
    plot_widget->xAxis->setLabel(QStringLiteral("电压 (V)"));
    for (QCPAxis* axis : {plot_widget->xAxis, plot_widget->yAxis}) {
        // A pen of width 0 is drawn one pixel wide at any scale; alpha 77 of 255 is about 0.3.
        axis->grid()->setPen(QPen(QColor(0, 0, 0, 77), 0, Qt::SolidLine));  // opacity 0.3
        axis->grid()->setVisible(true);
    }
    plot_widget->setMinimumHeight(400);
    plot_widget->setToolTip(QStringLiteral("实时IV曲线\n\n操作说明：\n• 单击曲线附近添加标注\n• 左键按住标注可拖动\n• 右键标注可删除"));
    plot_widget->yAxis->setRange(0, 1);
    // The plot's axis area starts out in cell (0, 0). Inserting a row moves it down and frees that
    // cell, since addElement does not put a second element into an occupied one.
    plot_widget->plotLayout()->insertRow(0);
    plot_title = new QCPTextElement(plot_widget, QString(), QFont(QStringLiteral("Microsoft YaHei"), 12, QFont::Bold));
    plot_widget->plotLayout()->addElement(0, 0, plot_title);
    // Trades the quality of line joins for drawing speed, which pays off with the 3-pixel pen used
    // for the curve.
    plot_widget->setPlottingHint(QCP::phFastPolylines, true);
    plot_widget->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    curve = new ThinnedCurve(plot_widget->xAxis, plot_widget->yAxis);
    curve->setPen(QPen(QColor(QStringLiteral("#2e86c1")), 3));
    curve->setScatterStyle(QCPScatterStyle::ssNone);
    // The plot owns the plottables created on its axes, so this pointer is not deleted here.
    // Created after the curve on the same layer, the markers are drawn on top of it.
    annotation_scatter = new QCPCurve(plot_widget->xAxis, plot_widget->yAxis);
    // Without this the curve would join the annotation dots with a line in the order of the list.
    annotation_scatter->setLineStyle(QCPCurve::lsNone);
    annotation_scatter->setScatterStyle(
        QCPScatterStyle(QCPScatterStyle::ssCircle, QColor(255, 0, 0), QColor(255, 0, 0), 10));
    _drawn_axes = new DrawnAxes(plot_widget);
    // No viewport in this widget: the filter watches the plot itself.
    plot_widget->installEventFilter(this);
    cl->addWidget(plot_widget);

    auto* cbl = new QHBoxLayout();
    btn_save_curve = new QPushButton(QStringLiteral("💾 保存曲线"));
    connect(btn_save_curve, &QPushButton::clicked, this, [this] { save_curve_menu(); });
    btn_save_curve->setToolTip(QStringLiteral("保存曲线图片\n支持PNG和SVG格式"));
    btn_clear_ann = new QPushButton(QStringLiteral("🗑 清除标注"));
    connect(btn_clear_ann, &QPushButton::clicked, this, [this] { clear_annotations(); });
    btn_clear_ann->setToolTip(QStringLiteral("清除曲线上的所有标注"));
    cbl->addWidget(btn_save_curve);
    cbl->addWidget(btn_clear_ann);
    cbl->addStretch();
    cl->addLayout(cbl);
    rl->addWidget(cg, 3);

    // Statistics.
    auto* stg = new QGroupBox(QStringLiteral("测试统计"));
    auto* stl = new QVBoxLayout(stg);
    stats_label = new QLabel(QStringLiteral("点数: 0 | 电压: -- ~ -- V | 测量: -- ~ -- | 标注: 0"));
    stats_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    stats_label->setMinimumHeight(40);
    stats_label->setStyleSheet(QStringLiteral(
        "QLabel{background-color:#1e1e1e;color:#00ff00;font-size:12px;font-family:Consolas,Monaco,monospace;border-radius:4px;padding:8px;}"));
    stats_label->setToolTip(QStringLiteral("测量数据统计信息\n显示点数、电压范围、测量值范围、标注数量"));
    stl->addWidget(stats_label);
    rl->addWidget(stg, 0);

    // Log and export.
    auto* lg = new QGroupBox(QStringLiteral("测试日志"));
    auto* ll2 = new QVBoxLayout(lg);
    log_text = new QTextEdit();
    log_text->setReadOnly(true);
    log_text->setMinimumHeight(80);
    log_text->setStyleSheet(QStringLiteral(
        "QTextEdit{background-color:#1e1e1e;color:#d4d4d4;font-family:Consolas,Monaco,monospace;font-size:12px;border-radius:4px;}"));
    log_text->setToolTip(QStringLiteral("测试运行日志\n记录测试过程中的关键事件"));
    ll2->addWidget(log_text);
    auto* btn_exp = new QPushButton(QStringLiteral("📁 导出CSV"));
    connect(btn_exp, &QPushButton::clicked, this, [this] { export_data(); });
    btn_exp->setToolTip(QStringLiteral("导出测量数据到CSV文件\n可用Excel或其他软件分析"));
    ll2->addWidget(btn_exp);
    rl->addWidget(lg, 1);

    sp->addWidget(right);
    sp->setSizes({500, 900});
    ml->addWidget(sp);
    fit_to_screen(this, content, QSize(1400, 1050), QSize(1500, 1050));
}

// ---- instrument selection ----

namespace {

// Returns an empty string for an empty combo as well as for the placeholder entry, so callers have
// one test for "nothing chosen".
QString current_data(const QComboBox* combo)
{
    return combo->count() ? combo->currentData().toString() : QString();
}

// Data that is not in the list leaves the selection unchanged. update_devices depends on this: the
// combo then still stands on its placeholder.
void select_data(QComboBox* combo, const QString& data)
{
    for (int i = 0; i < combo->count(); ++i) {
        if (combo->itemData(i).toString() == data) {
            combo->setCurrentIndex(i);
            return;
        }
    }
}

}  // namespace

void IVTestWindow::update_devices()
{
    if (!device_manager)
        return;
    device_manager->check_devices_health();
    // Read before the lists are cleared, since clearing loses the selection that is to be
    // restored.
    const QString prev_ps = current_data(combo_ps);
    const QString prev_mm = current_data(combo_mm);
    // Clearing and refilling would otherwise call on_device_changed with half-filled lists,
    // dropping the chosen instruments and resetting the channel. The single call at the end of the
    // method replaces those notifications.
    combo_ps->blockSignals(true);
    combo_mm->blockSignals(true);
    combo_ps->clear();
    combo_mm->clear();
    combo_ps->addItem(QStringLiteral("-- 请选择电源 --"), QString());
    combo_mm->addItem(QStringLiteral("-- 请选择万用表 --"), QString());
    int ps_count = 0;
    int mm_count = 0;
    QString first_ps;
    QString first_mm;
    for (const auto& [resource, driver] : device_manager->get_all_devices().snapshot()) {
        if (!driver)
            continue;
        const QString text = left_chars(driver->to_string(), PICKER_TEXT_CHARS);
        if (driver->device_type == DeviceType::POWER_SUPPLY) {
            combo_ps->addItem(text, resource);
            // The count is raised after the comparison, so the resource is kept for the first
            // supply found and later ones just add to the count.
            if (ps_count++ == 0)
                first_ps = resource;
        } else if (driver->device_type == DeviceType::MULTIMETER) {
            combo_mm->addItem(text, resource);
            if (mm_count++ == 0)
                first_mm = resource;
        }
    }
    // The previous choice wins if it is still listed. Otherwise a sole instrument of its kind is
    // selected, while with two or more the placeholder at index 0 stays and the user has to
    // choose.
    auto choose = [](QComboBox* combo, const QString& prev, int count, const QString& first) {
        if (!prev.isEmpty())
            select_data(combo, prev);
        if (combo->currentIndex() == 0 && count == 1 && !first.isEmpty())
            select_data(combo, first);
    };
    choose(combo_ps, prev_ps, ps_count, first_ps);
    choose(combo_mm, prev_mm, mm_count, first_mm);
    combo_ps->blockSignals(false);
    combo_mm->blockSignals(false);
    // Called even if the selection ended up the same, because the instrument behind an unchanged
    // resource may be another object or may have gone offline.
    on_device_changed();
}

void IVTestWindow::on_device_changed()
{
    const QString pr = current_data(combo_ps);
    const QString mr = current_data(combo_mm);
    // Holding a shared pointer keeps the old object alive through this method, so the comparison
    // below cannot mistake a new supply at a reused address for the old one.
    const std::shared_ptr<PowerSupply> previous_ps = power_supply;
    // The channel has to be read before the combo is cleared below; 0 stands for none and fails
    // the range test that restores it.
    const int previous_channel = combo_ch->count() ? combo_ch->currentData().toInt() : 0;
    // Another driver class under a supply or meter entry counts as nothing chosen.
    power_supply = pr.isEmpty() || !device_manager ? nullptr
                                                   : std::dynamic_pointer_cast<PowerSupply>(device_manager->get_device(pr));
    multimeter = mr.isEmpty() || !device_manager ? nullptr
                                                 : std::dynamic_pointer_cast<Multimeter>(device_manager->get_device(mr));
    combo_ch->clear();
    if (power_supply) {
        const int n = power_supply->total_channels;
        for (int k = 1; k <= n; ++k)
            combo_ch->addItem(QStringLiteral("通道 ") + QString::number(k), k);
        combo_ch->setToolTip(plain_tool_tip(QStringLiteral("电源输出通道号 (") + power_supply->model + QStringLiteral("，共") +
                                            QString::number(n) + QStringLiteral("通道)")));
        // The same supply keeps its channel, so a refill never moves the next sweep to another output.
        if (power_supply == previous_ps && previous_channel >= 1 && previous_channel <= n)
            combo_ch->setCurrentIndex(previous_channel - 1);
    } else {
        // Without a supply the combo still offers channels 1 to 3, so it is not left empty.
        for (int k = 1; k <= 3; ++k)
            combo_ch->addItem(QStringLiteral("通道 ") + QString::number(k), k);
        combo_ch->setToolTip(QStringLiteral("电源输出通道号 (默认3通道)"));
    }
    const bool ps_alive = power_supply && power_supply->is_alive();
    const bool mm_alive = multimeter && multimeter->is_alive();
    if (ps_alive && mm_alive) {
        lbl_dv->setText(QStringLiteral("✓ 设备已就绪"));
        lbl_dv->setStyleSheet(QStringLiteral("color:#27ae60;font-weight:bold;"));
        // A device refresh can happen during a sweep, and ready instruments alone must not allow a
        // second start; on_finished enables the button again.
        btn_start->setEnabled(!(worker && worker->isRunning()));
        log(QStringLiteral("设备已就绪"), QStringLiteral("SUCCESS"));
    } else {
        lbl_dv->setText(QStringLiteral("等待选择设备"));
        lbl_dv->setStyleSheet(QStringLiteral("color:#e74c3c;"));
        btn_start->setEnabled(false);
        // Warns about an instrument that is chosen but not responding. An empty choice changes the
        // label and is not logged.
        if (power_supply && !ps_alive)
            log(QStringLiteral("电源设备已断开"), QStringLiteral("WARNING"));
        if (multimeter && !mm_alive)
            log(QStringLiteral("万用表设备已断开"), QStringLiteral("WARNING"));
    }
}

// Runs on the timer and rebuilds the pickers just when they no longer fit the device list, so an
// unchanged, valid selection is left alone and the readiness message is not logged at each tick.
void IVTestWindow::_auto_refresh_devices()
{
    if (!device_manager)
        return;
    const auto devices = device_manager->get_all_devices().snapshot();
    bool has_ps = false;
    bool has_mm = false;
    QSet<QString> keys;
    for (const auto& [resource, driver] : devices) {
        // Inserted before the null check, so an entry without a driver still counts as present
        // when the chosen resources are looked up.
        keys.insert(resource);
        if (!driver)
            continue;
        if (driver->device_type == DeviceType::POWER_SUPPLY)
            has_ps = true;
        else if (driver->device_type == DeviceType::MULTIMETER)
            has_mm = true;
    }
    const QString ps_data = current_data(combo_ps);
    const QString mm_data = current_data(combo_mm);
    // Two reasons for each picker: the chosen resource has vanished, or nothing is chosen although
    // an instrument of that kind exists. The second lets a newly connected single instrument be
    // selected without a click.
    const bool needs_refresh = (!ps_data.isEmpty() && !keys.contains(ps_data)) ||
                               (!mm_data.isEmpty() && !keys.contains(mm_data)) || (has_ps && ps_data.isEmpty()) ||
                               (has_mm && mm_data.isEmpty());
    if (needs_refresh)
        update_devices();
}

// ---- run control ----

void IVTestWindow::start_test()
{
    if (!power_supply || !multimeter) {
        message_warning(this, QStringLiteral("错误"), QStringLiteral("请先选择电源和万用表"));
        return;
    }
    IVSweepConfig config;
    config.v_start = entered_value(spin_vs);
    config.v_end = entered_value(spin_ve);
    config.v_step = entered_value(spin_vst);
    const int ch = combo_ch->count() ? combo_ch->currentData().toInt() : 0;
    // An empty combo or an item without a number gives 0, which is replaced by channel 1.
    config.channel = ch == 0 ? 1 : ch;
    config.current_limit = entered_value(spin_cl);
    const int mf_index = combo_mf->currentIndex();
    // An index outside the list, such as -1 for no selection, falls back to DC_CURRENT.
    config.measure_func = MEASURE_FUNCTIONS.value(mf_index, QStringLiteral("DC_CURRENT"));
    config.measure_delay = entered_value(spin_dl);
    // A sweep that cannot run leaves the previous run as it is.
    if (const std::optional<QString> reason = IVTestWorker::refusal_reason(config)) {
        const QString text = QStringLiteral("错误: ") + *reason;
        lbl_st->setText(text);
        log(text, QStringLiteral("ERROR"));
        return;
    }

    // A new run releases the status label from the warning of the previous one; while this text is
    // set, on_finished may refuse to overwrite the label.
    _unended_for.clear();
    test_data.clear();
    voltages.clear();
    values.clear();
    // The first data point sets the unit again. While it is empty, labels and statistics fall back
    // to "V".
    current_unit.clear();
    data_table->setRowCount(0);
    const bool voltage_func = config.measure_func == QLatin1String("DC_VOLTAGE") ||
                              config.measure_func == QLatin1String("AC_VOLTAGE");
    data_table->setHorizontalHeaderLabels({QStringLiteral("序号"), QStringLiteral("电压(V)"),
                                           voltage_func ? QStringLiteral("测量电压") : QStringLiteral("测量电流")});

    // The plotted points need clearing of their own: update_curve returns early when the vectors
    // are empty and would leave the old curve on screen.
    curve->data()->clear();
    // Zero makes _update_stats show its placeholder line. It runs after clear_annotations because
    // the line also carries the number of annotations.
    _stats_points = 0;
    clear_annotations();
    _update_stats();
    // Undoes the axis lock that a successful previous run left behind.
    plot_widget->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    // Disable first, clear afterwards: the axis handlers ignore changes to a disabled field, so
    // the labels stay until the first redraw replaces them.
    edit_title->setEnabled(false);
    edit_xlabel->setEnabled(false);
    edit_ylabel->setEnabled(false);
    edit_title->clear();
    edit_xlabel->clear();
    edit_ylabel->clear();
    // Clearing an edit that is already empty emits no signal, so the title in the plot is reset
    // explicitly.
    _set_plot_title(QString());
    plot_widget->replot(QCustomPlot::rpQueuedReplot);

    btn_start->setEnabled(false);
    btn_stop->setEnabled(true);
    pbar->setMaximum(100);
    pbar->setValue(0);
    log(QStringLiteral("开始测试: ") + format_shortest(config.v_start) + QStringLiteral("V → ") +
        format_shortest(config.v_end) + QStringLiteral("V, 步进 ") + format_shortest(config.v_step) + QStringLiteral("V"));

    if (worker) {
        // The replaced worker goes once its thread has returned (it may still be ending).
        IVTestWorker* old = worker.data();
        // As in the destructor, the connection is made before the test, so a thread ending in
        // between is still cleaned up. Asking for deferred deletion twice does no harm.
        connect(old, &QThread::finished, old, &QObject::deleteLater);
        if (old->isFinished())
            old->deleteLater();
    }
    // The sweep receives the instruments and a finished configuration, so later changes in the
    // pickers and spin boxes do not alter it.
    worker = new IVTestWorker(power_supply, multimeter, config);
    // All connections are made before start(), so that no early report is lost. Reports emitted in
    // the worker's thread are queued to the window's thread, where the handlers may touch widgets.
    connect(worker, &IVTestWorker::progress, this, &IVTestWindow::on_progress);
    connect(worker, &IVTestWorker::data_point, this, &IVTestWindow::on_data_point);
    connect(worker, &IVTestWorker::status, this, &IVTestWindow::on_status);
    connect(worker, &IVTestWorker::sweep_finished, this, &IVTestWindow::on_finished);
    worker->start();
}

// Only asks the worker to stop. The buttons and the progress bar change when its end report
// reaches on_finished.
void IVTestWindow::stop_test()
{
    if (worker) {
        worker->stop();
        log(QStringLiteral("正在停止..."), QStringLiteral("WARNING"));
    }
}

void IVTestWindow::on_progress(int cur, int tot)
{
    // The product is formed in 64 bits because cur * 100 could overflow an int in a very long
    // sweep. 13 of 26 gives 50; a total of 0 is skipped, as it would be a divisor.
    if (tot > 0)
        pbar->setValue(static_cast<int>(static_cast<qint64>(cur) * 100 / tot));
}

void IVTestWindow::on_data_point(int idx, double voltage, double value, const QString& unit)
{
    // The record, both vectors and the table row are added together, which keeps the CSV rows, the
    // curve and the table in the same order and of equal length.
    test_data.append(IVTestRecord{idx, voltage, value, unit});
    voltages.append(voltage);
    values.append(value);
    current_unit = unit;
    const int row = data_table->rowCount();
    data_table->insertRow(row);
    // idx counts from 0 and the table from 1; widening it first keeps the addition from
    // overflowing.
    data_table->setItem(row, 0, new QTableWidgetItem(QString::number(static_cast<qint64>(idx) + 1)));
    data_table->setItem(row, 1, new QTableWidgetItem(format_fixed(voltage, 4) + QStringLiteral(" V")));
    const auto shown = format_auto_unit(value, unit);
    data_table->setItem(row, 2, new QTableWidgetItem(shown.first + QLatin1Char(' ') + shown.second));
    data_table->scrollToBottom();
    const int n = voltages.size();
    // Redraws for each of the first ten points, then at 15, 20 and so on, which limits the cost of
    // long sweeps. In a sweep of 26 points the last redraw from here comes at 25, and on_finished
    // adds point 26.
    if (n % 5 == 0 || n <= 10)
        update_curve();
}

void IVTestWindow::on_status(const QString& msg)
{
    lbl_st->setText(msg);
    log(msg);
}

void IVTestWindow::on_finished(bool ok, const QString& msg)
{
    btn_start->setEnabled(true);
    btn_stop->setEnabled(false);
    pbar->setValue(ok ? 100 : 0);
    // The warning that a disconnect went on under a running sweep stays until the sweep's own end
    // line names that disconnect and tells where the output is: still maybe on, or off.
    const auto* ended = qobject_cast<const IVTestWorker*>(sender());
    // The sender is the worker that reported, which need not be the window's current one. If there
    // is no such sender, the message text alone decides.
    const bool tells_output = msg.contains(QStringLiteral("输出可能仍开启")) || (ended && !ended->output_may_be_on());
    // With a warning for "电源已断开" pending, an end line lacking those words leaves the label
    // unchanged; one that has them and settles the state of the output replaces it.
    if (_unended_for.isEmpty() || (msg.contains(_unended_for) && tells_output)) {
        _unended_for.clear();
        lbl_st->setText(msg);
    }
    // Logged in either case, so an end line kept off the label can still be read in the log.
    log(msg, ok ? QStringLiteral("SUCCESS") : QStringLiteral("ERROR"));
    // Whatever ended the run, the curve and statistics show every recorded point.
    update_curve();
    // Runs after update_curve because the lock uses the factors and prefixes set there. A failed
    // or empty run is not locked: its curve can still be dragged and zoomed, and the label fields
    // stay disabled.
    if (ok && !voltages.isEmpty() && !values.isEmpty())
        _lock_axis();
}
