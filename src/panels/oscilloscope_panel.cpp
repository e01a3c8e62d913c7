// Oscilloscope panel: construction, information and run control, the measurement pause, logging, and the
// channel and timebase tabs.
#include "panels/oscilloscope_panel.h"
#include "panels/clamping_spin_box.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <exception>
#include <utility>

#include "common/console.h"
#include "common/number_text.h"
#include "devices/oscilloscope.h"
#include "panels/oscilloscope_workers.h"
#include "panels/panel_log.h"
#include "panels/panel_widgets.h"


namespace {

// Bare colours, which _show_run_status inserts into the label's style sheet.
const QString RUN_LOOK = QStringLiteral("#27ae60");
const QString STOP_LOOK = QStringLiteral("#e74c3c");
const QString SINGLE_LOOK = QStringLiteral("#f39c12");

// Returns the widget with its own type, so it can be created, named and stored in a member in one
// expression.
template <typename W>
W* named(W* widget, const QString& name)
{
    widget->setObjectName(name);
    return widget;
}

// Builds per-channel object names: "chk_ch", 2 and "_enable" give "chk_ch2_enable".
QString channel_name(const char* prefix, int channel, const char* suffix)
{
    return QString::fromLatin1(prefix) + QString::number(channel) + QString::fromLatin1(suffix);
}

}  // namespace

// A null driver is allowed: the page is then built from fallback capabilities and the commands
// return without doing anything.
OscilloscopePanel::OscilloscopePanel(std::shared_ptr<Oscilloscope> device_, QWidget* parent)
    : QWidget(parent), device(std::move(device_))
{
    // Must come before init_ui, which asks for the channel count, bandwidth options, timebase
    // modes and record lengths while it creates the controls.
    if (device)
        device->_init_capabilities();
    is_continuous_measure = false;
    is_single_mode = false;
    _measuring = false;
    _measure_thread.clear();
    init_ui();
    // Owned by the unique_ptr and without a Qt parent. It exists only after init_ui, so code
    // running during the build must not use it.
    timer = std::make_unique<QTimer>();
    connect(timer.get(), &QTimer::timeout, this, &OscilloscopePanel::update_measurements);
    // Agrees with index 2, "2s", which the speed box already shows.
    _refresh_interval = 2000;
}

OscilloscopePanel::~OscilloscopePanel()
{
    // Covers a panel that is destroyed without cleanup(): a running batch still has to be dealt
    // with before the members go.
    _release_measure_thread();
}

// Builds the page from top to bottom and fills the per-channel maps. The widgets are created
// without a parent and get one when their layout or tab takes them.
void OscilloscopePanel::init_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(8);

    // Device information and the acquisition state.
    auto* info_group = new QGroupBox(QStringLiteral("设备信息"));
    auto* info_layout = new QHBoxLayout(info_group);
    // Supplies model and brand as pieces of HTML, also for a null driver; they are put into the
    // label's markup as they are.
    const DeviceIdentityHtml id = device_identity_html(device.get());
    lbl_device_info = named(new QLabel(QStringLiteral("<b>型号:</b> ") + id.model +
                                       QStringLiteral(" &nbsp;&nbsp;<b>品牌:</b> ") + id.brand),
                            QStringLiteral("lbl_device_info"));
    lbl_device_info->setTextFormat(Qt::RichText);
    lbl_device_info->setFont(QFont(QStringLiteral("Microsoft YaHei"), 10));
    info_layout->addWidget(lbl_device_info);
    lbl_run_status = named(new QLabel(), QStringLiteral("lbl_run_status"));
    // A starting assumption: the scope is not asked for its state here.
    _show_run_status(QStringLiteral("● 运行中"), RUN_LOOK);
    info_layout->addWidget(lbl_run_status);
    layout->addWidget(info_group);

    // Run control.
    auto* run_group = new QGroupBox(QStringLiteral("运行控制"));
    auto* run_layout = new QHBoxLayout(run_group);
    // The member is passed as a reference to the pointer, so the lambda sets it directly. The
    // slots must take no arguments, and the clicked flag is dropped.
    const auto run_button = [&](QPushButton*& member, const char* name, const QString& text, const QString& style,
                                const QString& tip, void (OscilloscopePanel::*slot)()) {
        member = named(new QPushButton(text), QString::fromLatin1(name));
        member->setMinimumHeight(35);
        if (!style.isEmpty())
            member->setStyleSheet(style);
        member->setToolTip(tip);
        connect(member, &QPushButton::clicked, this, slot);
        run_layout->addWidget(member);
    };
    run_button(btn_run, "btn_run", QStringLiteral("▶ 运行"),
               QStringLiteral("QPushButton { background-color: #27ae60; font-weight: bold; }"
                              "QPushButton:hover { background-color: #2ecc71; }"),
               QStringLiteral("开始连续采集波形"), &OscilloscopePanel::on_run);
    run_button(btn_stop, "btn_stop", QStringLiteral("⏹ 停止"),
               QStringLiteral("QPushButton { background-color: #e74c3c; font-weight: bold; }"
                              "QPushButton:hover { background-color: #c0392b; }"),
               QStringLiteral("停止采集波形"), &OscilloscopePanel::on_stop);
    run_button(btn_single, "btn_single", QStringLiteral("📍 单次触发"), QString(),
               QStringLiteral("单次触发模式\n采集一次波形后停止"), &OscilloscopePanel::on_single_toggle);
    run_button(btn_auto, "btn_auto", QStringLiteral("🔄 自动设置"), QString(),
               QStringLiteral("自动设置示波器参数\n根据输入信号自动调整"), &OscilloscopePanel::on_auto_setup);
    // A driver that does not state this capability gets the fallback true, so the button stays
    // usable.
    btn_auto->setEnabled(device ? device->get_capability(QStringLiteral("auto_setup"), true) : true);
    layout->addWidget(run_group);

    // Settings tabs: channels, timebase, trigger.
    tab_settings = named(new QTabWidget(), QStringLiteral("tab_settings"));
    auto* channel_page = new QWidget();
    auto* channel_layout = new QVBoxLayout(channel_page);
    ch_tabs = named(new QTabWidget(), QStringLiteral("ch_tabs"));
    ch_widgets.clear();
    // The fallback of 4 must stay the same as in _create_measure_controls, or tabs and grid
    // columns would differ in number.
    const int channels = device ? device->get_capability(QStringLiteral("channels"), 4) : 4;
    // Channels count from 1 while tabs count from 0, so CH1 is tab 0; the maps use the channel
    // number.
    for (int n = 1; n <= channels; ++n) {
        QWidget* page = _create_channel_widget(n);
        ch_widgets[n] = page;
        ch_tabs->addTab(page, QStringLiteral("CH") + QString::number(n));
    }
    channel_layout->addWidget(ch_tabs);
    tab_settings->addTab(channel_page, QStringLiteral("📡 通道"));
    tab_settings->addTab(_create_timebase_widget(), QStringLiteral("⏱ 时基"));
    tab_settings->addTab(_create_trigger_widget(), QStringLiteral("⚡ 触发"));
    layout->addWidget(tab_settings);

    // Measurement grid, exports and the closing stretch.
    _create_measure_controls(layout);
}

// ---- information and run control ----

void OscilloscopePanel::_show_run_status(const QString& text, const QString& color)
{
    lbl_run_status->setText(text);
    lbl_run_status->setStyleSheet(QStringLiteral("color: %1; font-weight: bold; font-size: 12px;").arg(color));
}

// Changes the button's look and nothing else; is_single_mode is set by the callers.
void OscilloscopePanel::_show_single_look(bool single)
{
    btn_single->setText(single ? QStringLiteral("🔁 恢复连续") : QStringLiteral("📍 单次触发"));
    btn_single->setStyleSheet(single ? QStringLiteral("QPushButton { background-color: #f39c12; font-weight: bold; }"
                                                      "QPushButton:hover { background-color: #e67e22; }")
                                     : QString());
}

// Logs a refusal and tells the caller whether there was one. Empty text means the command was not
// refused, and the caller then judges by the command's own result.
bool OscilloscopePanel::_log_refusal(const QString& what, const QString& refusal)
{
    if (refusal.isEmpty())
        return false;
    _log(what + QStringLiteral(": ") + refusal + QStringLiteral(" ✗"), QStringLiteral("ERROR"));
    return true;
}

// Sets the flag, the button and the status together, so that they cannot disagree after a
// successful single trigger.
void OscilloscopePanel::_show_single_armed()
{
    is_single_mode = true;
    _show_single_look(true);
    _show_run_status(QStringLiteral("● 单次触发"), SINGLE_LOOK);
}

void OscilloscopePanel::on_run()
{
    if (!device)
        return;
    // Lives until the function returns, so the refresh timer restarts after the command on every
    // path, including the early return for a refusal.
    const MeasurePause pause(*this);
    const bool sent = device->run();
    // Looked at before the returned bool because it carries the reason; the plain failure text is
    // for a command that failed without one.
    if (_log_refusal(QStringLiteral("示波器运行失败"), device->take_refusal()))
        return;
    if (sent) {
        // Running continuously ends single mode, so the toggle must offer the single trigger
        // again.
        is_single_mode = false;
        _show_single_look(false);
        _show_run_status(QStringLiteral("● 运行中"), RUN_LOOK);
        _log(QStringLiteral("示波器开始运行 ✓"));
    } else {
        _log(QStringLiteral("示波器运行失败 ✗"), QStringLiteral("ERROR"));
    }
}

void OscilloscopePanel::on_stop()
{
    if (!device)
        return;
    const MeasurePause pause(*this);
    const bool sent = device->stop();
    if (_log_refusal(QStringLiteral("示波器停止失败"), device->take_refusal()))
        return;
    if (sent) {
        // Only the run status changes; the single-trigger button and is_single_mode stay as they
        // were.
        _show_run_status(QStringLiteral("● 已停止"), STOP_LOOK);
        _log(QStringLiteral("示波器已停止 ✓"));
    } else {
        _log(QStringLiteral("示波器停止失败 ✗"), QStringLiteral("ERROR"));
    }
}

void OscilloscopePanel::on_single_toggle()
{
    if (!device)
        return;
    // Sent at once: this switch neither pauses nor waits for a measurement.
    if (is_single_mode) {
        const bool sent = device->set_continuous_mode();
        // The refusal is taken on the left of the && so that it is collected even when nothing was
        // sent; otherwise it could turn up in the report of a later command.
        if (!_log_refusal(QStringLiteral("切换连续采集失败"), device->take_refusal()) && sent) {
            is_single_mode = false;
            _show_single_look(false);
            _show_run_status(QStringLiteral("● 运行中"), RUN_LOOK);
            _log(QStringLiteral("已切换为连续采集"));
        }
    } else if (const bool sent = device->single();
               !_log_refusal(QStringLiteral("单次触发失败"), device->take_refusal()) && sent) {
        // The flag is raised only after the command succeeded, so a refused one leaves the button
        // offering the single trigger.
        _show_single_armed();
        _log(QStringLiteral("已切换为单次触发 (再按恢复连续)"));
    }
}

// Follows the outcome order of on_run, with the refusal first and then the plain result. The run
// status and the setting controls are left alone.
void OscilloscopePanel::on_auto_setup()
{
    if (!device)
        return;
    const MeasurePause pause(*this);
    const bool sent = device->auto_setup();
    if (_log_refusal(QStringLiteral("自动设置失败"), device->take_refusal()))
        return;
    if (sent)
        _log(QStringLiteral("自动设置完成 ✓"));
    else
        _log(QStringLiteral("自动设置失败 ✗"), QStringLiteral("ERROR"));
}

void OscilloscopePanel::on_force_trigger()
{
    if (!device)
        return;
    const MeasurePause pause(*this);
    // The trigger state is shown below whatever the outcome.
    const bool sent = device->force_trigger();
    if (!_log_refusal(QStringLiteral("强制触发失败"), device->take_refusal())) {
        if (sent)
            _log(QStringLiteral("强制触发 ✓"));
        else
            _log(QStringLiteral("强制触发失败 ✗"), QStringLiteral("ERROR"));
    }
    // Asked while the pause still holds, so no timer tick starts a batch between the trigger and
    // this query.
    const QString state = device->get_trigger_state();
    if (lbl_trigger_state)
        lbl_trigger_state->setText(QStringLiteral("触发状态: ") + state);
}

// ---- measurement pause, logging, clean-up ----

bool OscilloscopePanel::_pause_continuous_measure()
{
    // Stopped before the wait, so that no new batch is started once the current one has ended.
    if (is_continuous_measure)
        timer->stop();
    // A batch still running after the bound goes on; the driver's operation lock then makes the
    // command wait for it instead of interleaving with it on the session.
    if (_measuring)
        wait_measure_worker(_measure_thread, 3000);
    return is_continuous_measure;
}

void OscilloscopePanel::_resume_continuous_measure(bool was_active)
{
    // Both conditions count: a refresh switched off during the pause stays off. The start takes
    // the current _refresh_interval and waits one full interval.
    if (was_active && is_continuous_measure)
        timer->start(_refresh_interval);
}

// Ties pause and resume to a scope. Pauses must not be nested: the end of an inner one would
// restart the timer while the outer command is still running.
OscilloscopePanel::MeasurePause::MeasurePause(OscilloscopePanel& panel)
    : _panel(&panel), _was_active(panel._pause_continuous_measure())
{
}

OscilloscopePanel::MeasurePause::~MeasurePause()
{
    if (_panel)
        _panel->_resume_continuous_measure(_was_active);
}

// Example: an INFO line goes to a logging parent alone, or to the console alone when the panel is
// hosted deeper. An ERROR hosted deeper goes to both, and without any target every line goes to
// the console.
void OscilloscopePanel::_log(const QString& message, const QString& level)
{
    // A parent that logs takes every line. Hosted deeper (the control page's content widget), the lines
    // go to the console, and those the user must see, refusals, failures and unknown outcomes, also to
    // the window's run log, which shows the message as text.
    PanelLogTarget* target = panel_log_target(this);
    // The cast gives null for a missing parent or one that does not log, so this is true only if
    // the target found is the direct parent.
    const bool parent_logs = target && dynamic_cast<PanelLogTarget*>(parentWidget()) == target;
    const QString console_text = QStringLiteral("[") + level + QStringLiteral("] ") + message;
    if (!parent_logs)
        console_line(console_text);
    if (!target || !(parent_logs || level == QLatin1String("WARNING") || level == QLatin1String("ERROR")))
        return;
    try {
        // Exceptions end here: a log line must not abort the command that reports it. When the
        // panel is hosted deeper, the line is already on the console and nothing more is written.
        target->log(message, level);
    } catch (...) {
        if (parent_logs)
            console_line(console_text);   // a failing host log ends on the console
    }
}

void OscilloscopePanel::_release_measure_thread()
{
    // Waiting is bounded by 3000 ms so that closing the page cannot hang on a slow instrument.
    stop_measure_worker(_measure_thread, 3000);
    _measure_thread.clear();   // waited for once: the destructor after cleanup() does not wait again
}

void OscilloscopePanel::cleanup()
{
    // The timer goes first, otherwise a tick could start another worker after the current one has
    // been released.
    if (timer)
        timer->stop();
    _measuring = false;
    _release_measure_thread();
}

// ---- channel tab ----

namespace {

// Bandwidth box texts and the codes the channel setters take for them; other texts are their own code.
const std::pair<const char*, const char*> BANDWIDTH_CODES[] = {
    {"全带宽", "FULL"}, {"20MHz", "20M"}, {"200MHz", "200M"}};

}  // namespace

// "20MHz" becomes "20M"; a driver option outside the table, such as "500MHz", passes through
// unchanged.
QString OscilloscopePanel::_bandwidth_code(const QString& bw_text)
{
    for (const auto& [text, code] : BANDWIDTH_CODES) {
        if (bw_text == QString::fromUtf8(text))
            return QString::fromLatin1(code);
    }
    return bw_text;
}

// The reverse of _bandwidth_code, used to show the driver's value. Case is ignored here, so "full"
// also finds its entry.
QString OscilloscopePanel::_bandwidth_text(const QString& bw_code)
{
    for (const auto& [text, code] : BANDWIDTH_CODES) {
        if (bw_code.compare(QLatin1String(code), Qt::CaseInsensitive) == 0)
            return QString::fromUtf8(text);
    }
    return bw_code;
}

// Any text other than "1X" and "100X" means 10, which is also the entry the box starts with.
int OscilloscopePanel::_probe_ratio(const QString& probe_text)
{
    if (probe_text == QStringLiteral("1X"))
        return 1;
    if (probe_text == QStringLiteral("100X"))
        return 100;
    return 10;
}

// Makes the text to look up in the probe box: 10.0 gives "10X", 0.5 gives "0.5X", and a value that
// is no number gives an empty text.
QString OscilloscopePanel::_probe_text(const ConfigValue& ratio)
{
    if (!ratio.is_number())
        return QString();
    const double r = ratio.as_double();
    // The bound keeps the cast to qint64 in range and is tested first; a NaN or infinity fails it
    // and is formatted as it is.
    const bool whole = std::fabs(r) < 1e15 && r == std::trunc(r);
    return (whole ? QString::number(qint64(r)) : format_shortest(r)) + QStringLiteral("X");
}

// Builds one channel page and files its controls in the maps under the channel number. Enable,
// coupling, bandwidth and probe are sent as soon as they change; scale and offset wait for the
// apply button. Start values are set before the connections, so creating a page sends nothing.
QWidget* OscilloscopePanel::_create_channel_widget(int channel)
{
    auto* page = new QWidget();
    auto* grid = new QGridLayout(page);
    grid->setSpacing(8);
    int row = 0;

    auto* enable = named(new QCheckBox(QStringLiteral("启用通道")), channel_name("chk_ch", channel, "_enable"));
    // A display default: channels 1 and 2 start ticked, higher ones do not.
    enable->setChecked(channel <= 2);
    enable->setToolTip(QStringLiteral("启用/禁用该通道的波形显示"));
    // The channel is captured by value, since the parameter is gone when the signal fires.
    connect(enable, &QCheckBox::stateChanged, this,
            [this, channel](int state) { on_channel_enable(channel, state == Qt::Checked); });
    grid->addWidget(enable, row, 0, 1, 2);
    chk_ch_enable[channel] = enable;
    ++row;

    grid->addWidget(new QLabel(QStringLiteral("耦合:")), row, 0);
    auto* coupling = named(new QComboBox(), channel_name("combo_ch", channel, "_coupling"));
    coupling->addItems({QStringLiteral("DC"), QStringLiteral("AC"), QStringLiteral("GND")});
    coupling->setToolTip(QStringLiteral("耦合方式\nDC: 直流耦合，显示交流和直流分量\nAC: 交流耦合，只显示交流分量\n"
                                        "GND: 接地，显示零线"));
    connect(coupling, &QComboBox::currentTextChanged, this,
            [this, channel](const QString& text) { on_channel_coupling(channel, text); });
    grid->addWidget(coupling, row, 1);
    combo_ch_coupling[channel] = coupling;
    ++row;

    grid->addWidget(new QLabel(QStringLiteral("比例 (V/div):")), row, 0);
    auto* scale = named(new ClampingSpinBox(), channel_name("spin_ch", channel, "_scale"));
    scale->setRange(0.001, 100);
    scale->setSingleStep(0.1);
    // Three decimals are needed to enter the lower limit of 0.001.
    scale->setDecimals(3);
    scale->setValue(1.0);
    scale->setSuffix(QStringLiteral(" V/div"));
    scale->setToolTip(QStringLiteral("垂直刻度\n屏幕上每格代表多少伏"));
    grid->addWidget(scale, row, 1);
    spin_ch_scale[channel] = scale;
    ++row;

    grid->addWidget(new QLabel(QStringLiteral("偏移 (V):")), row, 0);
    auto* offset = named(new ClampingSpinBox(), channel_name("spin_ch", channel, "_offset"));
    offset->setRange(-100, 100);
    offset->setSingleStep(0.1);
    offset->setDecimals(2);
    offset->setValue(0.0);
    offset->setSuffix(QStringLiteral(" V"));
    offset->setToolTip(QStringLiteral("垂直位置偏移\n调整波形在屏幕上的垂直位置"));
    grid->addWidget(offset, row, 1);
    spin_ch_offset[channel] = offset;
    ++row;

    grid->addWidget(new QLabel(QStringLiteral("带宽:")), row, 0);
    auto* bw = named(new QComboBox(), channel_name("combo_ch", channel, "_bw"));
    const QStringList bw_default{QStringLiteral("全带宽"), QStringLiteral("20MHz")};
    // The entries may come from the driver. Those without a row in BANDWIDTH_CODES are sent as
    // their own text.
    bw->addItems(device ? device->get_capability(QStringLiteral("bandwidth_options"), bw_default) : bw_default);
    bw->setToolTip(QStringLiteral("带宽限制\n全带宽：无限制\n20MHz：滤除高频噪声"));
    connect(bw, &QComboBox::currentTextChanged, this,
            [this, channel](const QString& text) { on_channel_bandwidth(channel, text); });
    grid->addWidget(bw, row, 1);
    combo_ch_bw[channel] = bw;
    ++row;

    grid->addWidget(new QLabel(QStringLiteral("探头比:")), row, 0);
    auto* probe = named(new QComboBox(), channel_name("combo_ch", channel, "_probe"));
    probe->addItems({QStringLiteral("1X"), QStringLiteral("10X"), QStringLiteral("100X")});
    probe->setCurrentIndex(1);
    probe->setToolTip(QStringLiteral("探头衰减比\n根据实际使用的探头设置\n1X：无衰减（通常用于低频信号）\n"
                                     "10X：10倍衰减（常用）\n100X：100倍衰减（高压信号）"));
    connect(probe, &QComboBox::currentTextChanged, this,
            [this, channel](const QString& text) { on_channel_probe(channel, text); });
    grid->addWidget(probe, row, 1);
    combo_ch_probe[channel] = probe;
    ++row;

    auto* apply = new QPushButton(QStringLiteral("✓ 应用设置"));
    apply->setMinimumHeight(30);
    apply->setToolTip(QStringLiteral("将通道设置应用到示波器"));
    // Sends enable, coupling, scale and offset; bandwidth and probe are not repeated, as they were
    // sent when they changed.
    connect(apply, &QPushButton::clicked, this, [this, channel] { apply_channel_settings(channel); });
    grid->addWidget(apply, row, 0, 1, 2);
    return page;
}

// The immediate channel commands are settings the user makes too: each takes its own refusal, so one
// command's refusal is never reported as a later apply's. One the scope did not take is logged, and its
// control shows the driver's value again (without sending it), never what the scope refused.
namespace {

// Selects the entry with that text, or none when the box has no such entry, without its change signal.
void show_entry(QComboBox* combo, const QString& text)
{
    // A channel without a page has no combo box, and channel_control then returns null.
    if (!combo)
        return;
    const QSignalBlocker quiet(combo);
    // findText gives -1 when there is no exact match, and index -1 clears the selection, so the
    // refused text does not stay visible.
    combo->setCurrentIndex(combo->findText(text));
}

// Looks up without inserting, and gives null for a channel that has no page.
template <typename Control>
Control* channel_control(const std::map<int, Control*>& controls, int channel)
{
    const auto it = controls.find(channel);
    return it == controls.end() ? nullptr : it->second;
}

}  // namespace

// Empty in two cases: there was no refusal, or the driver has no settings for the channel. Callers
// therefore need a single test before they restore a control. The driver must not be null here.
std::optional<ScopeChannelSettings> OscilloscopePanel::_refused_channel_change(int channel, const QString& what)
{
    if (!_log_refusal(QStringLiteral("CH") + QString::number(channel) + what, device->take_refusal()))
        return std::nullopt;
    return device->channel_settings(channel);
}

void OscilloscopePanel::on_channel_enable(int channel, bool enabled)
{
    if (!device)
        return;
    // The result is not used: the refusal text taken in the next step decides whether the box goes
    // back.
    device->set_channel_display(channel, enabled);
    const auto mirror = _refused_channel_change(channel, QStringLiteral(" 显示设置失败"));
    if (QCheckBox* box = channel_control(chk_ch_enable, channel); box && mirror) {
        // Without the blocker, setChecked would fire stateChanged and send the restored value as a
        // new command.
        const QSignalBlocker quiet(box);
        box->setChecked(mirror->enabled);
    }
}

void OscilloscopePanel::on_channel_coupling(int channel, const QString& coupling)
{
    if (!device)
        return;
    // The box's entries are themselves the codes the driver takes, so no conversion is needed,
    // unlike for the bandwidth.
    device->set_channel_coupling(channel, coupling);
    if (const auto mirror = _refused_channel_change(channel, QStringLiteral(" 耦合设置失败")))
        show_entry(channel_control(combo_ch_coupling, channel), mirror->coupling);
}

void OscilloscopePanel::on_channel_bandwidth(int channel, const QString& bw_text)
{
    if (!device)
        return;
    device->set_channel_bandwidth(channel, _bandwidth_code(bw_text));
    // The driver's code is turned back into the box's text first; "20M" alone would not match the
    // entry "20MHz".
    if (const auto mirror = _refused_channel_change(channel, QStringLiteral(" 带宽设置失败")))
        show_entry(channel_control(combo_ch_bw, channel), _bandwidth_text(mirror->bandwidth));
}

void OscilloscopePanel::on_channel_probe(int channel, const QString& probe_text)
{
    if (!device)
        return;
    // Sent as a number: "100X" is passed to the driver as 100.
    device->set_channel_probe(channel, ConfigValue(_probe_ratio(probe_text)));
    if (const auto mirror = _refused_channel_change(channel, QStringLiteral(" 探头比设置失败")))
        show_entry(channel_control(combo_ch_probe, channel), _probe_text(mirror->probe));
}

// Sends the page's settings as one group and reports one outcome. The group lives in its own
// block, so it is over before the controls are refreshed and the refusal is taken.
void OscilloscopePanel::apply_channel_settings(int channel)
{
    if (!device)
        return;
    const MeasurePause pause(*this);
    // Each step below puts its call before "&& ok". Written the other way round, the first failure
    // would keep the remaining settings from being sent.
    bool ok = true;
    bool read_back = false;
    {
        // One report read for the whole apply.
        Oscilloscope::SettingsGroup group(*device);
        // A channel whose page was never built has none of these: its steps are skipped.
        if (QCheckBox* box = channel_control(chk_ch_enable, channel))
            ok = device->set_channel_display(channel, box->isChecked()) && ok;
        if (QComboBox* combo = channel_control(combo_ch_coupling, channel))
            ok = device->set_channel_coupling(channel, combo->currentText()) && ok;
        if (QDoubleSpinBox* spin = channel_control(spin_ch_scale, channel))
            ok = device->set_channel_scale(channel, ConfigValue(entered_value(spin))) && ok;
        if (QDoubleSpinBox* spin = channel_control(spin_ch_offset, channel))
            ok = device->set_channel_offset(channel, ConfigValue(entered_value(spin))) && ok;
        // Ends the group explicitly because its result belongs to the outcome; read_back is asked
        // after that and kept, as the group is gone after the block.
        ok = group.end() && ok;
        read_back = group.read_back();
    }
    // After a refusal the controls show what the scope holds, not what it refused.
    if (read_back)
        _show_channel_mirror(channel);
    const QString ch = QStringLiteral("CH") + QString::number(channel);
    // A refusal is reported with its reason and ends the report; the partial-failure line is for
    // steps that failed without one.
    if (_log_refusal(ch + QStringLiteral(" 设置应用失败"), device->take_refusal()))
        return;
    if (ok)
        _log(ch + QStringLiteral(" 设置已应用 ✓"));
    else
        _log(ch + QStringLiteral(" 部分设置应用失败 ✗"), QStringLiteral("WARNING"));
}

// ---- timebase tab and time units ----

QStringList OscilloscopePanel::_time_unit_texts()
{
    return {QStringLiteral("ns"), QStringLiteral("μs"), QStringLiteral("ms"), QStringLiteral("s")};
}

// None of the value and unit boxes has a change slot, so nothing reaches the scope before the
// apply button is pressed.
QWidget* OscilloscopePanel::_create_timebase_widget()
{
    auto* page = new QWidget();
    auto* grid = new QGridLayout(page);
    grid->setSpacing(10);
    int row = 0;

    grid->addWidget(new QLabel(QStringLiteral("时基:")), row, 0);
    spin_timebase_value = named(new ClampingSpinBox(), QStringLiteral("spin_timebase_value"));
    spin_timebase_value->setRange(0.001, 10000);
    spin_timebase_value->setDecimals(3);
    spin_timebase_value->setValue(1.0);
    grid->addWidget(spin_timebase_value, row, 1);
    combo_timebase_unit = named(new QComboBox(), QStringLiteral("combo_timebase_unit"));
    combo_timebase_unit->addItems(_time_unit_texts());
    combo_timebase_unit->setCurrentIndex(2);
    combo_timebase_unit->setMinimumWidth(60);
    combo_timebase_unit->setToolTip(QStringLiteral("时基刻度单位\n决定屏幕上每格代表的时间"));
    grid->addWidget(combo_timebase_unit, row, 2);
    ++row;

    grid->addWidget(new QLabel(QStringLiteral("位置:")), row, 0);
    spin_timebase_pos_value = named(new ClampingSpinBox(), QStringLiteral("spin_timebase_pos_value"));
    // Negative positions are allowed, unlike in the timebase box above, whose range starts at
    // 0.001.
    spin_timebase_pos_value->setRange(-1000000.0, 1000000.0);
    spin_timebase_pos_value->setDecimals(3);
    spin_timebase_pos_value->setValue(0.0);
    spin_timebase_pos_value->setToolTip(QStringLiteral("水平位置偏移\n调整触发点在屏幕上的水平位置"));
    grid->addWidget(spin_timebase_pos_value, row, 1);
    combo_timebase_pos_unit = named(new QComboBox(), QStringLiteral("combo_timebase_pos_unit"));
    combo_timebase_pos_unit->addItems(_time_unit_texts());
    combo_timebase_pos_unit->setCurrentIndex(2);
    combo_timebase_pos_unit->setMinimumWidth(60);
    grid->addWidget(combo_timebase_pos_unit, row, 2);
    ++row;

    grid->addWidget(new QLabel(QStringLiteral("模式:")), row, 0);
    combo_timebase_mode = named(new QComboBox(), QStringLiteral("combo_timebase_mode"));
    const QStringList mode_default{QStringLiteral("MAIN")};
    combo_timebase_mode->addItems(device ? device->get_capability(QStringLiteral("timebase_modes"), mode_default)
                                         : mode_default);
    combo_timebase_mode->setToolTip(QStringLiteral("时基模式\nMAIN: 主时基\nDELAY: 延迟扫描（部分示波器支持）"));
    grid->addWidget(combo_timebase_mode, row, 1, 1, 2);
    ++row;

    grid->addWidget(new QLabel(QStringLiteral("记录长度:")), row, 0);
    combo_record_length = named(new QComboBox(), QStringLiteral("combo_record_length"));
    // Editable, so a length outside the list can be typed and one read from the scope can be
    // shown.
    combo_record_length->setEditable(true);
    const ScopeCapabilities::IntList length_default{1000, 5000, 10000, 100000};
    const ScopeCapabilities::IntList lengths =
        device ? device->get_capability(QStringLiteral("record_lengths"), length_default) : length_default;
    for (qint64 n : lengths)
        combo_record_length->addItem(QString::number(n));
    // The second entry, which is 5000 in the fallback list.
    combo_record_length->setCurrentIndex(1);
    combo_record_length->setMinimumWidth(120);
    combo_record_length->setToolTip(QStringLiteral("采样点数量\n点数越多，波形越精细，但采集速度越慢"));
    grid->addWidget(combo_record_length, row, 1, 1, 2);
    ++row;

    auto* apply = new QPushButton(QStringLiteral("✓ 应用时基设置"));
    apply->setMinimumHeight(35);
    apply->setToolTip(QStringLiteral("将时基设置应用到示波器"));
    connect(apply, &QPushButton::clicked, this, &OscilloscopePanel::apply_timebase_settings);
    grid->addWidget(apply, row, 0, 1, 3);
    ++row;

    auto* read = new QPushButton(QStringLiteral("📖 读取当前时基"));
    read->setToolTip(QStringLiteral("从示波器读取当前时基参数"));
    connect(read, &QPushButton::clicked, this, &OscilloscopePanel::read_timebase_settings);
    grid->addWidget(read, row, 0, 1, 3);

    // The row after the last button takes the spare height and keeps the controls at the top.
    grid->setRowStretch(grid->rowCount(), 1);
    return page;
}

// Converts what the two boxes show: 2.5 with "μs" gives 2.5e-6. A missing value box counts as 0.
// value() does not include text still being typed, so apply_timebase_settings has it interpreted
// first.
double OscilloscopePanel::_time_value_to_seconds(const QDoubleSpinBox* value_spinbox, const QComboBox* unit_combobox)
{
    const double value = value_spinbox ? value_spinbox->value() : 0.0;
    const QString unit = unit_combobox ? unit_combobox->currentText() : QString();
    double factor = 0.001;   // the fixed unit boxes never hold another text; "ms" it is
    if (unit == QStringLiteral("ns"))
        factor = 1e-9;
    else if (unit == QStringLiteral("μs"))
        factor = 1e-6;
    else if (unit == QStringLiteral("s"))
        factor = 1.0;
    return value * factor;
}

double OscilloscopePanel::_timebase_to_seconds() const
{
    return _time_value_to_seconds(spin_timebase_value, combo_timebase_unit);
}

double OscilloscopePanel::_timebase_pos_to_seconds() const
{
    return _time_value_to_seconds(spin_timebase_pos_value, combo_timebase_pos_unit);
}

namespace {

// A time in the unit its size calls for (ns, μs, ms, s); zero keeps the unit shown.
void show_seconds(QDoubleSpinBox* value, QComboBox* unit, double seconds)
{
    // The size alone chooses the unit, and the sign stays with the value: -0.02 s is shown as -20
    // ms, 0.00025 s as 250 μs. A value on a boundary takes the larger unit, so 0.001 s is 1 ms.
    const double size = std::fabs(seconds);
    // Zero has no size to choose a unit by, and without this exit it would switch the box to ns.
    if (size == 0.0) {
        value->setValue(0.0);
        return;
    }
    int index = 3;
    double factor = 1.0;
    if (size < 1e-6) {
        index = 0;
        factor = 1e-9;
    } else if (size < 0.001) {
        index = 1;
        factor = 1e-6;
    } else if (size < 1.0) {
        index = 2;
        factor = 0.001;
    }
    // The box rounds to its 3 decimals and clamps to its range, so the text may be slightly
    // coarser than the value.
    value->setValue(seconds / factor);
    unit->setCurrentIndex(index);
}

}  // namespace

void OscilloscopePanel::_seconds_to_display(double seconds)
{
    // Written as a negation so that a NaN is turned away along with zero and negative values; the
    // boxes then keep what they show.
    if (!(seconds > 0))
        return;
    show_seconds(spin_timebase_value, combo_timebase_unit, seconds);
}

// Shows the driver's values after an apply that was read back. No signal blocker is needed,
// because these boxes have no change slots.
void OscilloscopePanel::_show_timebase_mirror()
{
    const ScopeSettings s = device->settings();
    _seconds_to_display(s.timebase_scale.as_double());
    // Goes past _seconds_to_display, since a position may be zero or negative.
    show_seconds(spin_timebase_pos_value, combo_timebase_pos_unit, s.timebase_position.as_double());
    // This box is not editable, so a mode missing from its list leaves the selection as it is; the
    // editable length box below takes any text.
    combo_timebase_mode->setCurrentText(s.timebase_mode);
    combo_record_length->setCurrentText(s.record_length.to_display_text());
}

// Covers the four settings that apply_channel_settings sends. Bandwidth and probe are restored by
// their own slots.
void OscilloscopePanel::_show_channel_mirror(int channel)
{
    const std::optional<ScopeChannelSettings> ch = device->channel_settings(channel);
    if (!ch)
        return;
    // The immediate-change slots would send what is only being shown.
    if (QCheckBox* box = channel_control(chk_ch_enable, channel)) {
        const QSignalBlocker blocker(box);
        box->setChecked(ch->enabled);
    }
    if (QComboBox* combo = channel_control(combo_ch_coupling, channel)) {
        const QSignalBlocker blocker(combo);
        combo->setCurrentText(ch->coupling);
    }
    // Scale and offset are sent only by the apply button, so setting them here triggers nothing
    // and needs no blocker.
    if (QDoubleSpinBox* spin = channel_control(spin_ch_scale, channel))
        spin->setValue(ch->scale.as_double());
    if (QDoubleSpinBox* spin = channel_control(spin_ch_offset, channel))
        spin->setValue(ch->offset.as_double());
}

void OscilloscopePanel::apply_timebase_settings()
{
    if (!device)
        return;
    const MeasurePause pause(*this);
    // Turns text still being typed into the value, because the conversion to seconds below reads
    // value().
    spin_timebase_value->interpretText();
    spin_timebase_pos_value->interpretText();
    bool ok = true;
    bool read_back = false;
    {
        Oscilloscope::SettingsGroup group(*device);
        // First in the group, so it can assign ok directly; the later steps combine their result
        // with it.
        ok = device->set_timebase_scale(ConfigValue(_timebase_to_seconds()));
        ok = device->set_timebase_position(ConfigValue(_timebase_pos_to_seconds())) && ok;
        ok = device->set_timebase_mode(combo_timebase_mode->currentText()) && ok;
        // A length that is no whole number ("5k", "2e4", "1000.0") is not sent and is no failure.
        if (const std::optional<qint64> length = parse_integer(combo_record_length->currentText()))
            ok = device->set_record_length(ConfigValue(*length)) && ok;
        ok = group.end() && ok;
        read_back = group.read_back();
    }
    // Must follow the group's end and precede the report, so the boxes are already corrected when
    // the refusal appears in the log.
    if (read_back)
        _show_timebase_mirror();
    if (_log_refusal(QStringLiteral("时基设置应用失败"), device->take_refusal()))
        return;
    if (ok)
        _log(QStringLiteral("时基已应用: ") + format_shortest(entered_value(spin_timebase_value)) +
             combo_timebase_unit->currentText() + QStringLiteral("/div ✓"));
    else
        _log(QStringLiteral("时基部分设置应用失败 ✗"), QStringLiteral("WARNING"));
}

// Reads scale and record length from the scope into the boxes; position and mode are not read
// here.
void OscilloscopePanel::read_timebase_settings()
{
    if (!device)
        return;
    const MeasurePause pause(*this);
    try {
        const double scale = device->get_timebase_scale();
        // A scale that is not positive does not change the boxes, yet it still appears in the log
        // line below.
        if (scale > 0)
            _seconds_to_display(scale);
        const qint64 length = device->get_record_length();
        // The same rule for the length: zero or less leaves the box alone.
        if (length > 0)
            combo_record_length->setCurrentText(QString::number(length));
        _log(QStringLiteral("当前时基: ") + format_exponent(scale, 3) + QStringLiteral("s/div, 记录长度: ") +
             QString::number(length) + QStringLiteral(" ✓"));
    } catch (const std::exception& e) {
        // A failed read ends up as one ERROR line. If the length read throws, the scale already
        // shown stays, and the pause is still released on return.
        _log(QStringLiteral("读取时基失败: ") + QString::fromUtf8(e.what()), QStringLiteral("ERROR"));
    }
}
