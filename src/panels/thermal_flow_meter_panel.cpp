/*
 * Builds the page of a thermal flow meter and keeps it current from a timer. A timeout goes
 * through update_display and run_panel_poll into _poll, which queries temperature, power and heat
 * flow in turn, writes the labels and emits one record. The apply and switch buttons call the
 * driver directly and answer with a signal or a warning box, while the two SwitchButtons paint
 * from flags kept in the driver, so a command is followed by a refresh. Queries and commands share
 * the GUI thread, and a slow exchange holds up the page.
 */
#include "panels/thermal_flow_meter_panel.h"
#include "panels/clamping_spin_box.h"

#include "common/failure_reason.h"
#include "common/number_text.h"
#include "devices/thermal_flow_meter.h"
#include "dialogs/message_box.h"
#include "panels/panel_widgets.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The colour goes with the action on offer: green starts, red stops.
const QString START_LOOK = button_look("#27ae60", "#2ecc71");
const QString STOP_LOOK = button_look("#e74c3c", "#c0392b");
// Named after the state of the output, not after the action: the off look is the green one, worn
// while a press would switch on.
const QString OUTPUT_OFF_LOOK = button_look("#4CAF50", "#45a049");
const QString OUTPUT_ON_LOOK = button_look("#f44336", "#da190b");

}  // namespace

ThermalFlowMeterPanel::ThermalFlowMeterPanel(std::shared_ptr<ThermalFlowMeter> device, QWidget* parent)
    : QWidget(parent), device(std::move(device))
{
    // Comes before the first reads and the timer, since both end in widgets that are null until
    // then.
    init_ui();
    // this-> is needed: the parameter has the same name and was emptied by the move above, so a
    // bare device would test as null here.
    if (this->device && this->device->state.load() == DeviceState::CONNECTED) {
        // A failed read keeps the driver's flags, so nothing is shown as off by assumption.
        this->device->is_output_on();
        // The answers of both reads are dropped on purpose: the driver keeps them as flags, and
        // the two repaints below take them from there.
        this->device->is_measuring_running();
        update_output_button();
        measure_switch->refresh();
    }
    update_timer = new QTimer(this);
    connect(update_timer, &QTimer::timeout, this, &ThermalFlowMeterPanel::update_display);
    // The first timeout comes 500 ms after this, so the readouts show their dashes at least until
    // then.
    update_timer->start(POLL_INTERVAL_MS);
}

void ThermalFlowMeterPanel::init_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(15);

    layout->addWidget(make_device_info_group(device.get(), this, &lbl_device_info));

    // The widgets here are made without a parent. Adding one to a layout that is installed on a
    // group, or on the panel, hands it over, so the panel ends up owning them.
    auto* mode_group = new QGroupBox(QStringLiteral("控制模式"));
    auto* mode_layout = new QHBoxLayout(mode_group);
    mode_layout->addWidget(new QLabel(QStringLiteral("模式:")));
    combo_mode = new QComboBox();
    combo_mode->addItems({QStringLiteral("恒温度模式"), QStringLiteral("恒功率模式")});
    combo_mode->setToolTip(QStringLiteral("选择热流仪工作模式"));
    mode_layout->addWidget(combo_mode);
    mode_layout->addStretch();
    layout->addWidget(mode_group);

    auto* temp_group = new QGroupBox(QStringLiteral("温度控制"));
    auto* temp_layout = new QGridLayout(temp_group);
    temp_layout->addWidget(new QLabel(QStringLiteral("目标温度(°C):")), 0, 0);
    spin_target_temp = new ClampingSpinBox();
    spin_target_temp->setRange(-200, 1000);
    spin_target_temp->setValue(25.0);
    spin_target_temp->setDecimals(1);
    spin_target_temp->setSuffix(QStringLiteral(" °C"));
    temp_layout->addWidget(spin_target_temp, 0, 1);
    btn_set_temp = new QPushButton(QStringLiteral("应用"));
    connect(btn_set_temp, &QPushButton::clicked, this, &ThermalFlowMeterPanel::set_temperature);
    temp_layout->addWidget(btn_set_temp, 0, 2);
    temp_layout->addWidget(new QLabel(QStringLiteral("实际温度:")), 1, 0);
    // The dashes stay until a query first returns a number.
    lbl_actual_temp = make_readout_label(QStringLiteral("--.-- °C"), 16, QStringLiteral("color: #e74c3c;"));
    temp_layout->addWidget(lbl_actual_temp, 1, 1, 1, 2);
    layout->addWidget(temp_group);

    auto* power_group = new QGroupBox(QStringLiteral("功率控制"));
    auto* power_layout = new QGridLayout(power_group);
    power_layout->addWidget(new QLabel(QStringLiteral("加热功率(W):")), 0, 0);
    spin_target_power = new ClampingSpinBox();
    spin_target_power->setRange(0, 5000);
    spin_target_power->setValue(0);
    spin_target_power->setDecimals(2);
    spin_target_power->setSuffix(QStringLiteral(" W"));
    power_layout->addWidget(spin_target_power, 0, 1);
    btn_set_power = new QPushButton(QStringLiteral("应用"));
    connect(btn_set_power, &QPushButton::clicked, this, &ThermalFlowMeterPanel::set_heating_power);
    power_layout->addWidget(btn_set_power, 0, 2);
    power_layout->addWidget(new QLabel(QStringLiteral("实际功率:")), 1, 0);
    lbl_actual_power = make_readout_label(QStringLiteral("--.-- W"), 16, QStringLiteral("color: #f39c12;"));
    power_layout->addWidget(lbl_actual_power, 1, 1, 1, 2);
    layout->addWidget(power_group);

    auto* flow_group = new QGroupBox(QStringLiteral("热流测量"));
    auto* flow_layout = new QVBoxLayout(flow_group);
    lbl_heat_flow = make_readout_label(QStringLiteral("--.-- W/m²"), 24,
                            QStringLiteral("color: #3498db; background-color: #f8f9fa; border-radius: 8px; padding: 10px;"));
    lbl_heat_flow->setAlignment(Qt::AlignCenter);
    flow_layout->addWidget(lbl_heat_flow);
    layout->addWidget(flow_group);

    auto* measure_group = new QGroupBox(QStringLiteral("测量控制"));
    auto* measure_layout = new QHBoxLayout(measure_group);
    btn_start_measure = new QPushButton(QStringLiteral("▶ 开始测量"));
    btn_start_measure->setMinimumHeight(45);
    // A shared copy for the two state calls below. Child widgets are deleted by the base class
    // after the panel's members are gone, so the closures hold the meter themselves and do not
    // reach through the panel.
    const auto meter = device;
    // The faces are listed as text while on, text while off, look while on, look while off. The
    // state call may also answer nothing, for unknown; without a meter it answers false, and the
    // button offers to start.
    measure_switch = new SwitchButton(
        btn_start_measure, {QStringLiteral("⏹ 停止测量"), QStringLiteral("▶ 开始测量"), STOP_LOOK, START_LOOK},
        [meter]() -> std::optional<bool> { return meter ? meter->is_measuring.value() : std::optional<bool>(false); });
    connect(btn_start_measure, &QPushButton::clicked, this, &ThermalFlowMeterPanel::toggle_measurement);
    measure_layout->addWidget(btn_start_measure);
    layout->addWidget(measure_group);

    auto* output_group = new QGroupBox(QStringLiteral("输出控制"));
    auto* output_layout = new QHBoxLayout(output_group);
    btn_output = new QPushButton(QStringLiteral("开启输出"));
    btn_output->setMinimumHeight(45);
    output_switch = new SwitchButton(
        btn_output, SwitchButton::output_faces(OUTPUT_ON_LOOK, OUTPUT_OFF_LOOK),
        [meter]() -> std::optional<bool> { return meter ? meter->output_enabled.value() : std::optional<bool>(false); });
    connect(btn_output, &QPushButton::clicked, this, &ThermalFlowMeterPanel::toggle_output);
    output_layout->addWidget(btn_output);
    layout->addWidget(output_group);

    layout->addStretch();
}

// The list names the labels that _poll writes; a readout added to the poll belongs in it too.
void ThermalFlowMeterPanel::update_display()
{
    // An error inside a poll ends that poll silently; a lost meter ends the polling, and the panel says so.
    run_panel_poll(this, device.get(), update_timer, {lbl_actual_temp, lbl_actual_power, lbl_heat_flow},
                   [this] { _poll(); });
}

void ThermalFlowMeterPanel::_poll()
{
    // A read whose exchange failed ends the poll: its reason is the one the panel shows, and the
    // next queries would only replace it with their own ("设备未连接"). A reply without a number
    // is no failed exchange: its readout keeps its text and the poll goes on.
    const FailureReasonScope failure;
    // Tells two kinds of missing number apart. With a reason recorded or the meter no longer
    // connected, the poll ends; with no reason and the state still CONNECTED, the reply merely
    // held no number and the next query follows.
    const auto exchange_failed = [&] {
        return !failure.reason().isEmpty() || device->state.load() != DeviceState::CONNECTED;
    };
    const std::optional<double> temperature = device->query_temperature();
    if (temperature)
        lbl_actual_temp->setText(format_fixed(*temperature, 2) + QStringLiteral(" °C"));
    else if (exchange_failed())
        return;
    const std::optional<double> power = device->query_heating_power();
    if (power)
        lbl_actual_power->setText(format_fixed(*power, 2) + QStringLiteral(" W"));
    else if (exchange_failed())
        return;
    // The last query needs no such test: without a heat flow there is nothing further to ask and
    // no record to publish.
    const std::optional<double> heat_flow = device->query_heat_flow();
    if (!heat_flow)
        return;
    lbl_heat_flow->setText(format_fixed(*heat_flow, 4) + QStringLiteral(" W/m²"));
    // Built from this poll's answers, not from the labels. With 25.1 °C, no number for the power
    // and 80 W/m², the record holds 80, 25.1 and null, although the power label may still show an
    // earlier value.
    ConfigRecord reading;
    reading.set(QStringLiteral("heat_flow"), *heat_flow);
    reading.set(QStringLiteral("temperature"), optional_number(temperature));
    reading.set(QStringLiteral("power"), optional_number(power));
    emit measurement_done(reading);
}

void ThermalFlowMeterPanel::set_temperature()
{
    if (!device)
        return;
    const double value = entered_value(spin_target_temp);
    // Opened ahead of the command, so that the reason is there to be read once the driver has
    // returned false.
    FailureReasonScope reason;
    // The signal carries the set point that was sent; the actual temperature follows with the
    // polls.
    if (device->set_temperature(value))
        emit temperature_changed(value);
    else
        message_warning(this, QStringLiteral("错误"), reason.text(QStringLiteral("温度设置失败")));
}

// Same course as set_temperature, with watts from 0 to 5000 as the box allows. The mode chosen in
// combo_mode is not consulted.
void ThermalFlowMeterPanel::set_heating_power()
{
    if (!device)
        return;
    const double value = entered_value(spin_target_power);
    FailureReasonScope reason;
    if (device->set_heating_power(value))
        emit power_changed(value);
    else
        message_warning(this, QStringLiteral("错误"), reason.text(QStringLiteral("功率设置失败")));
}

// Both switches are decided by the label: one that offers to stop (switch off) sends that, whatever the
// cache says meanwhile. A failure, an unknown outcome included, is shown with its reason.
void ThermalFlowMeterPanel::toggle_measurement()
{
    if (!device)
        return;
    // Taken before the command, because the refresh below may change the face. A button reading
    // "停止测量" offers off, so start is false and stop_measurement is sent.
    const bool start = !measure_switch->offers_off();
    FailureReasonScope reason;
    const bool ok = start ? device->start_measurement() : device->stop_measurement();
    // Repainted whether or not the command worked, and before a box opens, so the label shows the
    // driver's flag and not the wish.
    measure_switch->refresh();
    // A false result without a reason opens no box; the repainted button is then the one sign of
    // the outcome.
    if (!ok && !reason.reason().isEmpty())
        message_warning(this, QStringLiteral("错误"),
                        reason.text(start ? QStringLiteral("开始测量失败") : QStringLiteral("停止测量失败")));
}

void ThermalFlowMeterPanel::toggle_output()
{
    if (!device)
        return;
    // With the output painted on, the button offers off and new_state is false. The same value
    // later goes into the signal and is not read back from the button.
    const bool new_state = !output_switch->offers_off();
    FailureReasonScope reason;
    const bool ok = device->set_output(new_state);
    update_output_button();
    // Receivers hear of successful switching alone; a failure stays between the button and the
    // box.
    if (ok)
        emit output_changed(new_state);
    else if (!reason.reason().isEmpty())
        message_warning(this, QStringLiteral("错误"), reason.text(QStringLiteral("输出设置失败")));
}

void ThermalFlowMeterPanel::update_output_button()
{
    output_switch->refresh();
}

void ThermalFlowMeterPanel::closeEvent(QCloseEvent* event)
{
    // Nothing in this class starts the timer again, so a panel that is closed and shown once more
    // keeps its last readouts, while its buttons still send commands.
    if (update_timer)
        update_timer->stop();
    event->accept();
}
