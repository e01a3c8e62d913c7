/*
 * Builds the control page of a DC supply and ties its widgets to the driver. A press takes the
 * channel from combo_channel and the value from a spin box, calls the driver at once, then emits a
 * signal and logs a line on success or opens a warning box on failure. Live readings come the
 * other way: a worker measures the channel held in _shown_channel, and its queued signals bring
 * the record to the labels. Construction order matters: init_ui makes the widgets, the worker is
 * made and wired after it, and delayed calls then read the settings and start the polling.
 */
#include "panels/power_supply_panel.h"
#include "panels/clamping_spin_box.h"

#include <exception>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaType>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "common/console.h"
#include "common/failure_reason.h"
#include "common/number_text.h"
#include "panels/panel_widgets.h"
#include "devices/power_supply.h"
#include "dialogs/message_box.h"

namespace {

// Red while the output is on, green while it is off: the colour goes with what a press would do,
// so the green face is the one that offers to switch on.
const QString OUTPUT_ON_STYLE = QStringLiteral(
    "QPushButton { background-color: #f44336; font-size: 16px; font-weight: bold; color: white; "
    "border-radius: 8px; } QPushButton:hover { background-color: #da190b; }");
const QString OUTPUT_OFF_STYLE = QStringLiteral(
    "QPushButton { background-color: #4CAF50; font-size: 16px; font-weight: bold; color: white; "
    "border-radius: 8px; } QPushButton:hover { background-color: #45a049; }");

QString error_text(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// PowerSupplyPanel

PowerSupplyPanel::PowerSupplyPanel(std::shared_ptr<PowerSupply> device_, QWidget* parent)
    : QWidget(parent), device(std::move(device_)) {
    // The widgets come first, because the slots connected below write to labels that are null
    // until init_ui has run. The device member is already set, and init_ui takes the channel count
    // from it.
    init_ui();
    // The readouts are the shown channel's, whichever channel another part of the program used last.
    PollingWorker::ReadingCall reading;
    if (device) {
        PowerSupply* d = device.get();
        // Runs on the worker's thread, so the channel comes from an atomic and not from the combo
        // box, which belongs to the GUI thread. The raw pointers hold because the destructor stops
        // the worker before the members go.
        reading = [d, shown = &_shown_channel] {
            // Held from the switch to the shown channel until the switch back. With channel 2
            // current and channel 1 shown, the sequence under the lock is select 1, measure,
            // select 2.
            auto lock = d->operation_lock();
            // The driver's channel is handed back afterwards: a flow's steps that name none keep theirs.
            const int before = d->current_channel.load();
            d->select_channel(shown->load());
            ConfigRecord record;
            try {
                record = d->get_measurement();
            } catch (...) {
                // A failed measurement gives the channel back too; the rethrow then passes the
                // same exception on, so the failure is not taken for a reading.
                d->select_channel(before);
                throw;
            }
            d->select_channel(before);
            return record;
        };
    }
    worker = std::make_unique<PollingWorker>(device, POLL_INTERVAL_MS, std::move(reading));
    // Queued, so the slot runs in the panel's own event loop whichever thread emits: widgets may
    // be touched on the GUI thread alone.
    connect(worker.get(), &PollingWorker::result_ready, this, &PowerSupplyPanel::on_measurement_result,
            Qt::QueuedConnection);
    // A tick that read nothing still shows the output as the driver knows it (no traffic for that).
    connect(worker.get(), &PollingWorker::reading_failed, this, &PowerSupplyPanel::update_output_button,
            Qt::QueuedConnection);
    connect(worker.get(), &PollingWorker::polling_stopped, this, &PowerSupplyPanel::on_polling_stopped,
            Qt::QueuedConnection);
    // Due 300 ms after construction, later than the settings read that init_ui schedules at 100
    // ms. With the panel as context, the call is dropped if the panel is destroyed first.
    QTimer::singleShot(WORKER_START_DELAY_MS, this, &PowerSupplyPanel::_start_worker);
}

// Members are destroyed in reverse order of declaration, so _shown_channel would go before worker
// while a reading could still load it. Stopping the worker here closes that gap.
PowerSupplyPanel::~PowerSupplyPanel() {
    cleaned_up = true;
    if (worker) worker->stop();
}

void PowerSupplyPanel::init_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(15);

    layout->addWidget(make_device_info_group(device.get(), this, &lbl_device_info));

    // Channel selection
    auto* channel_group = new QGroupBox(QStringLiteral("通道选择"), this);
    auto* channel_layout = new QHBoxLayout(channel_group);
    channel_layout->addWidget(new QLabel(QStringLiteral("输出通道:"), channel_group));
    // Without a driver the page is still laid out, with three channels to choose from.
    const int channels = device ? device->total_channels.load() : 3;
    combo_channel = new QComboBox(channel_group);
    // The item data carries the channel number, counted from 1, while the index counts from 0: the
    // third entry has index 2 and data 3. _selected_channel relies on the data.
    for (int ch = 1; ch <= channels; ++ch) combo_channel->addItem(QStringLiteral("通道 %1").arg(ch), ch);
    combo_channel->setToolTip(QStringLiteral("选择电源输出通道（共%1通道）").arg(channels));
    combo_channel->setMinimumWidth(100);
    channel_layout->addWidget(combo_channel);
    btn_read_config = new QPushButton(QStringLiteral("读取配置"), channel_group);
    btn_read_config->setToolTip(QStringLiteral("从设备读取当前通道的配置"));
    channel_layout->addWidget(btn_read_config);
    channel_layout->addStretch();
    layout->addWidget(channel_group);

    // Voltage and current: the same grid shape, set point on the first row, live reading beneath.
    auto setpoint_group = [this, layout](const QString& title, const QString& set_caption,
                                         const QString& actual_caption, QDoubleSpinBox*& spin,
                                         QPushButton*& button, QLabel*& actual) {
        // spin, button and actual are references to the panel's own pointers, so creating the
        // widgets here also fills in the members that the caller names.
        auto* group = new QGroupBox(title, this);
        auto* grid = new QGridLayout(group);
        grid->addWidget(new QLabel(set_caption, group), 0, 0);
        spin = new ClampingSpinBox(group);
        spin->setMinimumWidth(150);
        grid->addWidget(spin, 0, 1);
        button = new QPushButton(QStringLiteral("应用"), group);
        button->setMinimumWidth(80);
        grid->addWidget(button, 0, 2);
        grid->addWidget(new QLabel(actual_caption, group), 1, 0);
        actual = new QLabel(group);
        actual->setFont(QFont(QStringLiteral("Consolas"), 16, QFont::Bold));
        grid->addWidget(actual, 1, 1, 1, 2);
        layout->addWidget(group);
    };

    setpoint_group(QStringLiteral("电压设置"), QStringLiteral("设定电压:"), QStringLiteral("实际电压:"),
                   spin_voltage, btn_set_voltage, lbl_voltage_actual);
    spin_voltage->setRange(0, 60);
    spin_voltage->setSingleStep(0.1);
    spin_voltage->setDecimals(2);
    spin_voltage->setSuffix(QStringLiteral(" V"));
    spin_voltage->setToolTip(QStringLiteral("输出电压设定值（0 ~ 60V）"));
    btn_set_voltage->setToolTip(QStringLiteral("应用电压设置到设备"));
    lbl_voltage_actual->setText(QStringLiteral("--.-- V"));
    lbl_voltage_actual->setStyleSheet(QStringLiteral("color: #2196F3;"));

    setpoint_group(QStringLiteral("电流限制"), QStringLiteral("限流值:"), QStringLiteral("实际电流:"),
                   spin_current, btn_set_current, lbl_current_actual);
    // Decimals go before the range: QDoubleSpinBox rounds its limits to the decimals in force, and
    // with the default of two the minimum of 0.001 would become 0, a limit the supply answers with
    // an error.
    spin_current->setDecimals(3);
    spin_current->setRange(0.001, 10);
    spin_current->setSingleStep(0.01);
    spin_current->setSuffix(QStringLiteral(" A"));
    spin_current->setToolTip(QStringLiteral("电流限制值（0.001 ~ 10A）\n保护负载不过流\n最小值0.001A，设为0会导致电源报错"));
    btn_set_current->setToolTip(QStringLiteral("应用限流设置到设备"));
    lbl_current_actual->setText(QStringLiteral("--.-- A"));
    lbl_current_actual->setStyleSheet(QStringLiteral("color: #4CAF50;"));

    // Output control
    auto* output_group = new QGroupBox(QStringLiteral("输出控制"), this);
    auto* output_layout = new QVBoxLayout(output_group);
    auto* output_row = new QHBoxLayout();
    btn_output = new QPushButton(QStringLiteral("开启输出"), output_group);
    btn_output->setMinimumHeight(50);
    btn_output->setToolTip(QStringLiteral("开启/关闭电源输出\n注意：开启前请确认电压和限流值正确"));
    // Without a driver there is no output to be on.
    output_switch = new SwitchButton(
        btn_output, SwitchButton::output_faces(OUTPUT_ON_STYLE, OUTPUT_OFF_STYLE),
        [d = device.get(), shown = &_shown_channel]() -> std::optional<bool> {
            return d ? d->channel_output(shown->load()) : std::optional<bool>(false);
        });
    output_row->addWidget(btn_output);
    output_layout->addLayout(output_row);
    chk_monitor = new QCheckBox(QStringLiteral("实时监控"), output_group);
    // Ticked before its signal is connected. toggle_monitor uses worker, which is still null while
    // init_ui runs.
    chk_monitor->setChecked(true);
    chk_monitor->setToolTip(QStringLiteral("实时读取设备输出电压和电流"));
    output_layout->addWidget(chk_monitor);
    layout->addWidget(output_group);

    // Quick operations
    auto* quick_group = new QGroupBox(QStringLiteral("快捷操作"), this);
    auto* quick_layout = new QHBoxLayout(quick_group);
    auto quick_button = [quick_group, quick_layout](const QString& text, const QString& tip) {
        auto* button = new QPushButton(text, quick_group);
        button->setToolTip(tip);
        quick_layout->addWidget(button);
        return button;
    };
    btn_quick_5v = quick_button(QStringLiteral("5V/1A"), QStringLiteral("快速设置为 5V/1A 输出"));
    btn_quick_12v = quick_button(QStringLiteral("12V/1A"), QStringLiteral("快速设置为 12V/1A 输出"));
    btn_quick_3v3 = quick_button(QStringLiteral("3.3V/0.5A"), QStringLiteral("快速设置为 3.3V/0.5A 输出"));
    btn_quick_setup = quick_button(QStringLiteral("快速设置"),
                                   QStringLiteral("打开快速设置对话框\n一次性设置电压、限流并开启输出"));
    layout->addWidget(quick_group);

    layout->addStretch();

    // Connected only now, so that building the panel calls no handler.
    connect(combo_channel, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &PowerSupplyPanel::on_channel_changed);
    connect(btn_read_config, &QPushButton::clicked, this, &PowerSupplyPanel::read_current_config);
    connect(btn_set_voltage, &QPushButton::clicked, this, &PowerSupplyPanel::set_voltage);
    connect(btn_set_current, &QPushButton::clicked, this, &PowerSupplyPanel::set_current);
    connect(btn_output, &QPushButton::clicked, this, &PowerSupplyPanel::toggle_output);
    connect(chk_monitor, &QCheckBox::stateChanged, this, &PowerSupplyPanel::toggle_monitor);
    // Presets are given as volts, then amperes.
    connect(btn_quick_5v, &QPushButton::clicked, this, [this] { quick_preset(5, 1); });
    connect(btn_quick_12v, &QPushButton::clicked, this, [this] { quick_preset(12, 1); });
    connect(btn_quick_3v3, &QPushButton::clicked, this, [this] { quick_preset(3.3, 0.5); });
    connect(btn_quick_setup, &QPushButton::clicked, this, &PowerSupplyPanel::quick_setup);

    QTimer::singleShot(READ_CONFIG_DELAY_MS, this, &PowerSupplyPanel::read_current_config);
}

// An empty combo box has no current data and gives channel 1, which is also the starting value of
// _shown_channel.
int PowerSupplyPanel::_selected_channel() const {
    const QVariant data = combo_channel->currentData();
    return data.isValid() ? data.toInt() : 1;
}

void PowerSupplyPanel::_warn(const QString& text) {
    message_warning(this, QStringLiteral("错误"), text);
}

void PowerSupplyPanel::_start_worker() {
    // The delayed call may come due after cleanup() has stopped the worker; the flag keeps it from
    // starting the thread again.
    if (cleaned_up) return;
    // A supply that is not connected at this moment is not polled from here; ticking the monitor
    // box can start the worker later.
    if (device && device->state == DeviceState::CONNECTED) worker->start();
}

void PowerSupplyPanel::on_measurement_result(const ConfigRecord& data) {
    // An empty record carries no reading, so the labels keep their last text.
    if (data.empty()) return;
    // A record that lacks one of the keys shows 0 for it.
    const double voltage = data.get_double(QStringLiteral("voltage_actual"), 0.0);
    const double current = data.get_double(QStringLiteral("current_actual"), 0.0);
    // Two decimals for volts and three for amperes, as in the spin boxes, so that set point and
    // reading compare digit by digit: 0.4996 A shows as 0.500 A beside a limit of 0.500 A.
    lbl_voltage_actual->setText(format_fixed(voltage, 2) + QStringLiteral(" V"));
    lbl_current_actual->setText(format_fixed(current, 3) + QStringLiteral(" A"));
    // Takes back the stale look that on_polling_stopped may have given the readouts.
    show_readouts_stale({lbl_voltage_actual, lbl_current_actual}, false);
    update_output_button();
}

void PowerSupplyPanel::on_polling_stopped(const QString& reason) {
    // The signal is queued and can arrive after cleanup(), when the end of the polling is no news
    // to report.
    if (cleaned_up) return;
    show_polling_stopped(this, reason, {lbl_voltage_actual, lbl_current_actual}, chk_monitor);
}

std::optional<bool> PowerSupplyPanel::shown_output() const {
    return output_switch->painted();
}

void PowerSupplyPanel::on_channel_changed(int /*index*/) {
    // Stored before the repaint, because the button's state call loads _shown_channel; the other
    // way round it would paint the output of the channel just left. The worker's next reading
    // picks up the new number as well.
    _shown_channel = _selected_channel();
    // The new channel's output as the driver knows it (unknown until something switched or read it).
    update_output_button();
    // The channel is looked up when the delayed read runs, not when it is scheduled: going from 1
    // through 2 to 3 within 100 ms gives two reads, both of channel 3.
    if (chk_monitor->isChecked())
        QTimer::singleShot(CHANNEL_READ_DELAY_MS, this, &PowerSupplyPanel::read_current_config);
}

// Reached from the start-up timer, the timer of a channel change and the read button. It blocks
// the GUI thread while the driver answers, and a failure goes to the console without a box, since
// the user may not have asked for the read.
void PowerSupplyPanel::read_current_config() {
    // A panel on its way out sends nothing more to the supply.
    if (!device || cleaned_up) return;
    // A read that fails throws, so a supply that stopped answering leaves every widget as it was.
    try {
        const int channel = _selected_channel();
        const double voltage = device->get_voltage(channel);
        const double current = device->get_current_limit(channel);
        device->get_output_status(channel);   // the driver keeps it for the button
        // Filling the boxes sends nothing to the supply, as their value changes are not connected.
        // A value outside a box's range is clamped: a limit read as 0 A appears as 0.001 A.
        spin_voltage->setValue(voltage);
        spin_current->setValue(current);
        update_output_button();
    } catch (const std::exception& e) {
        console_line(QStringLiteral("读取配置失败: ") + error_text(e));
    }
}

// Failure has two ways out, both ending in a box: the driver returns false and leaves a reason, or
// it throws and the exception's text is shown.
void PowerSupplyPanel::set_voltage() {
    if (!device) return;
    try {
        const int channel = _selected_channel();
        const double voltage = entered_value(spin_voltage);
        // Opened before the driver call, because the reason is asked for only after that call has
        // returned false.
        FailureReasonScope reason;
        if (device->set_voltage(voltage, channel)) {
            // Carries the value sent to the driver, not one measured at the output; the measured
            // voltage arrives with a later poll.
            emit voltage_changed(voltage);
            console_line(QStringLiteral("电压已设置: ") + format_shortest(voltage) + QStringLiteral("V (通道") +
                         QString::number(channel) + QStringLiteral(")"));
        } else {
            _warn(reason.text(QStringLiteral("电压设置失败")));
        }
    } catch (const std::exception& e) {
        _warn(QStringLiteral("电压设置失败: ") + error_text(e));
    }
}

// Follows set_voltage step by step for the current limit; the limit and the voltage are separate
// commands, each with its own signal and its own box.
void PowerSupplyPanel::set_current() {
    if (!device) return;
    try {
        const int channel = _selected_channel();
        const double current = entered_value(spin_current);
        FailureReasonScope reason;
        if (device->set_current_limit(current, channel)) {
            emit current_changed(current);
            console_line(QStringLiteral("电流限制已设置: ") + format_shortest(current) +
                         QStringLiteral("A (通道") + QString::number(channel) + QStringLiteral(")"));
        } else {
            _warn(reason.text(QStringLiteral("电流设置失败")));
        }
    } catch (const std::exception& e) {
        _warn(QStringLiteral("电流设置失败: ") + error_text(e));
    }
}

void PowerSupplyPanel::toggle_output() {
    // The face the user pressed decides: one that offers to switch off sends off.
    _switch_output(!output_switch->offers_off());
}

// Shared by the output button and quick_setup. The wanted state is passed in, so a caller decides
// from the painted face and not from a fresh query.
void PowerSupplyPanel::_switch_output(bool on) {
    if (!device) return;
    try {
        const int channel = _selected_channel();
        FailureReasonScope reason;
        // The repaint below sits between command and report, so that receivers of output_changed
        // and the warning box find the button already up to date.
        const bool ok = device->set_output(on, channel);
        // Done, refused or unknown: the button shows what the driver now knows.
        update_output_button();
        if (ok) {
            emit output_changed(on);
            console_line(QStringLiteral("输出已") + (on ? QStringLiteral("开启") : QStringLiteral("关闭")) +
                         QStringLiteral(" (通道") + QString::number(channel) + QStringLiteral(")"));
        } else {
            _warn(reason.text(QStringLiteral("输出控制失败")));
        }
    } catch (const std::exception& e) {
        _warn(QStringLiteral("输出控制失败: ") + error_text(e));
    }
}

void PowerSupplyPanel::update_output_button() {
    output_switch->refresh();
}

void PowerSupplyPanel::toggle_monitor(int state) {
    // The box has two states, so whatever is not Qt::Checked means unticked.
    if (state == Qt::Checked) {
        // A worker that already runs is left alone, and after cleanup() a tick starts nothing.
        if (!cleaned_up && !worker->isRunning()) worker->start();
    } else {
        worker->stop();
    }
}

// The values travel through the spin boxes, which clamp them and show what is sent: 12 V and 1 A
// appear in the boxes first and are then applied like typed ones. The output switch is left as it
// is.
void PowerSupplyPanel::quick_preset(double voltage, double current) {
    spin_voltage->setValue(voltage);
    spin_current->setValue(current);
    set_voltage();
    set_current();
}

void PowerSupplyPanel::quick_setup() {
    set_voltage();
    set_current();
    // Holds up the GUI thread for 100 ms between the set points and the switching; no event of
    // this page is handled meanwhile.
    QThread::msleep(QUICK_SETUP_PAUSE_MS);
    // Switched on unless the output is known to be on already.
    update_output_button();
    // Compared as an optional, so both false and unknown differ from true and send the switch-on;
    // a known true sends nothing, and no output_changed follows.
    if (shown_output() != std::optional<bool>(true)) _switch_output(true);
}

// Ends the polling for good: with the flag set, neither the delayed start, a settings read nor the
// monitor box acts any more.
void PowerSupplyPanel::cleanup() {
    cleaned_up = true;
    worker->stop();
}

// Unlike cleanup(), leaves cleaned_up alone, so the monitor box can start the polling again if the
// panel is shown once more.
void PowerSupplyPanel::closeEvent(QCloseEvent* event) {
    worker->stop();
    event->accept();
}
