/*
 * Turns the page's controls into driver settings and worker requests, and the worker's readings
 * into the large readout. Function, speed and range changes go straight from the slots to the
 * driver, while readings are requested from the PollingWorker and come back through queued
 * connections to on_measurement_result or on_measurement_failed. is_continuous decides how a
 * returned reading is treated: a single one sets the status to done, one of a run is counted until
 * the wanted number is reached and stop_measurement ends the run. cleaned_up blocks new
 * measurements once the page is being torn down. The worker is created after the widgets, so a
 * slot that uses it must not fire while init_ui runs.
 */
#include "panels/multimeter_panel.h"
#include "panels/clamping_spin_box.h"

#include <cmath>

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
#include <QSpinBox>
#include <QVBoxLayout>

#include "common/number_text.h"
#include "panels/panel_widgets.h"
#include "devices/multimeter.h"

namespace {

// Whole style sheets, not bare colours: _set_status hands them to the dot label unchanged. Grey
// stands for no measurement under way, which covers the start, a stop and a failure.
const QString DOT_IDLE = QStringLiteral("color: #999; font-size: 18px;");
const QString DOT_MEASURING = QStringLiteral("color: #f39c12; font-size: 18px;");
// Green marks a finished single reading and also a continuous run in progress; orange is used for
// a single reading that is still awaited.
const QString DOT_DONE = QStringLiteral("color: #27ae60; font-size: 18px;");

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// MultimeterPanel

const MultimeterPanel::FunctionEntry MultimeterPanel::FUNCTIONS[FUNCTION_COUNT] = {
    {"DC 电压", "DC_VOLTAGE", "V"}, {"AC 电压", "AC_VOLTAGE", "V"}, {"DC 电流", "DC_CURRENT", "A"},
    {"AC 电流", "AC_CURRENT", "A"}, {"电阻", "RESISTANCE", "Ω"},     {"电容", "CAPACITANCE", "F"},
    {"频率", "FREQUENCY", "Hz"},
};

// The driver may be null, and the slots that talk to it check for that. After the move the
// parameter is empty, so the body uses the member.
MultimeterPanel::MultimeterPanel(std::shared_ptr<Multimeter> device_, QWidget* parent)
    : QWidget(parent), device(std::move(device_)) {
    measure_count = 0;
    is_continuous = false;
    // Provisional: init_ui replaces it with the unit of the function the selector ends up showing.
    _current_unit = QStringLiteral("V");
    // The labels have to exist before the worker is connected, because its handlers write to them.
    init_ui();
    worker = std::make_unique<PollingWorker>(device, DEFAULT_INTERVAL_MS);
    // Queued, so the handler runs from the GUI thread's event loop whichever thread emits, and
    // widgets may be touched there only. The record is copied into the event, which requires
    // ConfigRecord to be known to Qt's meta-type system.
    connect(worker.get(), &PollingWorker::result_ready, this, &MultimeterPanel::on_measurement_result,
            Qt::QueuedConnection);
    connect(worker.get(), &PollingWorker::reading_failed, this, &MultimeterPanel::on_measurement_failed,
            Qt::QueuedConnection);
}

MultimeterPanel::~MultimeterPanel() {
    cleaned_up = true;
    // Stopped while the panel's members still exist. Results that are still queued for the panel
    // are discarded by Qt when the receiver is destroyed.
    if (worker) worker->stop();
}

// Builds the groups from top to bottom and gives the controls their start values; called once,
// from the constructor, before the worker exists. The widgets are owned by their Qt parents, so
// the member pointers are never deleted by hand.
void MultimeterPanel::init_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);

    layout->addWidget(make_device_info_group(device.get(), this, &lbl_device_info));

    // Measurement function
    auto* function_group = new QGroupBox(QStringLiteral("测量功能"), this);
    auto* grid = new QGridLayout(function_group);
    grid->addWidget(new QLabel(QStringLiteral("功能:"), function_group), 0, 0);
    combo_function = new QComboBox(function_group);
    // Filled in table order, so an index of the selector is also an index into FUNCTIONS;
    // on_function_changed relies on that.
    for (const FunctionEntry& f : FUNCTIONS) combo_function->addItem(QString::fromUtf8(f.item));
    // A driver reused from an earlier panel may measure another function: show that one, so that the
    // selector and the unit of the readings agree. A fresh driver starts at "DC_VOLTAGE", index 0.
    int function_index = 0;
    if (device) {
        const QString current = device->measure_function();
        // A key that is not in the table leaves index 0. For example "RESISTANCE" gives index 4,
        // and the unit taken from that row below is Ω.
        for (int i = 0; i < FUNCTION_COUNT; ++i)
            if (current == QLatin1String(FUNCTIONS[i].key)) function_index = i;
    }
    combo_function->setCurrentIndex(function_index);
    _current_unit = QString::fromUtf8(FUNCTIONS[function_index].unit);
    combo_function->setToolTip(QStringLiteral("选择测量功能类型"));
    grid->addWidget(combo_function, 0, 1, 1, 2);

    grid->addWidget(new QLabel(QStringLiteral("速度:"), function_group), 1, 0);
    combo_speed = new QComboBox(function_group);
    // The order must match SPEED_NPLC: index 0 is sent as 0.2, index 1 as 1.0 and index 2 as 10.0.
    combo_speed->addItems({QStringLiteral("快速"), QStringLiteral("正常"), QStringLiteral("高精度")});
    // A display default: unlike the function, the speed is not read from the driver, and nothing
    // is sent until the user changes it.
    combo_speed->setCurrentIndex(1);
    combo_speed->setToolTip(
        QStringLiteral("测量速度（NPLC）\n快速(0.2): 快但精度略低\n正常(1): 平衡\n高精度(10): 慢但精度高"));
    grid->addWidget(combo_speed, 1, 1, 1, 2);

    grid->addWidget(new QLabel(QStringLiteral("量程:"), function_group), 2, 0);
    chk_auto_range = new QCheckBox(QStringLiteral("自动量程"), function_group);
    chk_auto_range->setChecked(true);
    chk_auto_range->setToolTip(QStringLiteral("自动选择最佳量程\n关闭后可手动设置量程"));
    grid->addWidget(chk_auto_range, 2, 1, 1, 2);
    layout->addWidget(function_group);

    // Measurement result
    auto* result_group = new QGroupBox(QStringLiteral("测量结果"), this);
    auto* result_layout = new QVBoxLayout(result_group);
    lbl_value = new QLabel(QStringLiteral("--.---- V"), result_group);
    lbl_value->setFont(QFont(QStringLiteral("Consolas"), 36, QFont::Bold));
    lbl_value->setAlignment(Qt::AlignCenter);
    lbl_value->setMinimumHeight(90);
    lbl_value->setStyleSheet(QStringLiteral(
        "QLabel { color: #00ff00; background-color: #1a1a2e; border-radius: 8px; padding: 10px; }"));
    result_layout->addWidget(lbl_value);

    auto* status_row = new QHBoxLayout();
    status_row->addStretch();
    lbl_status = new QLabel(QStringLiteral("●"), result_group);
    lbl_status->setStyleSheet(DOT_IDLE);
    status_row->addWidget(lbl_status);
    lbl_status_text = new QLabel(QStringLiteral("待机"), result_group);
    lbl_status_text->setStyleSheet(QStringLiteral("color: #888; font-size: 12px; margin-left: 4px;"));
    status_row->addWidget(lbl_status_text);
    status_row->addStretch();
    result_layout->addLayout(status_row);

    auto* count_row = new QHBoxLayout();
    count_row->addWidget(new QLabel(QStringLiteral("测量次数:"), result_group));
    spin_count = new QSpinBox(result_group);
    // The lower limit of 1 means a counted run ends after one accepted reading at the earliest.
    spin_count->setRange(1, 10000);
    spin_count->setValue(10);
    spin_count->setToolTip(QStringLiteral("连续测量的总次数（1 ~ 10000）"));
    count_row->addWidget(spin_count);
    // Looked at again for every counted reading, so ticking or clearing it during a run takes
    // effect with the next one.
    chk_infinite = new QCheckBox(QStringLiteral("无限"), result_group);
    chk_infinite->setChecked(false);
    chk_infinite->setToolTip(QStringLiteral("勾选后将无限循环测量\n直到手动停止"));
    count_row->addWidget(chk_infinite);
    count_row->addStretch();
    result_layout->addLayout(count_row);
    // Stretch 1 gives spare height to the result group; the other groups are added without stretch
    // and keep their preferred height.
    layout->addWidget(result_group, 1);

    // Control
    auto* control_group = new QGroupBox(QStringLiteral("控制"), this);
    auto* control_layout = new QVBoxLayout(control_group);
    auto* button_row = new QHBoxLayout();
    // Appends to the row as it creates, so the order of the calls below is the order of the
    // buttons on screen.
    auto button = [control_group, button_row](const QString& text, const QString& tip) {
        auto* b = new QPushButton(text, control_group);
        b->setToolTip(tip);
        b->setMinimumHeight(40);
        button_row->addWidget(b);
        return b;
    };
    btn_measure = button(QStringLiteral("📏 单次测量"), QStringLiteral("执行一次测量并显示结果"));
    btn_continuous = button(QStringLiteral("🔄 连续测量"), QStringLiteral("开始连续测量\n按设定间隔持续采集数据"));
    btn_stop = button(QStringLiteral("⏹ 停止"), QStringLiteral("停止当前测量"));
    // Enabled by start_continuous and disabled again by stop_measurement; a single measurement
    // does not enable it.
    btn_stop->setEnabled(false);
    control_layout->addLayout(button_row);

    auto* interval_row = new QHBoxLayout();
    interval_row->addWidget(new QLabel(QStringLiteral("间隔(ms):"), control_group));
    spin_interval = new ClampingSpinBox(control_group);
    spin_interval->setRange(50, 10000);
    // The same number as DEFAULT_INTERVAL_MS, so the box and the worker agree before the user
    // touches either.
    spin_interval->setValue(200);
    spin_interval->setSuffix(QStringLiteral(" ms"));
    interval_row->addWidget(spin_interval);
    interval_row->addStretch();
    control_layout->addLayout(interval_row);
    layout->addWidget(control_group);

    // Connected only now, so that building the panel calls no handler.
    connect(combo_function, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &MultimeterPanel::on_function_changed);
    connect(combo_speed, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &MultimeterPanel::on_speed_changed);
    connect(chk_auto_range, &QCheckBox::stateChanged, this, &MultimeterPanel::on_auto_range_changed);
    connect(btn_measure, &QPushButton::clicked, this, &MultimeterPanel::single_measure);
    connect(btn_continuous, &QPushButton::clicked, this, &MultimeterPanel::toggle_continuous);
    connect(btn_stop, &QPushButton::clicked, this, &MultimeterPanel::stop_measurement);
    // The worker is still null at this point. Connecting after setValue keeps on_interval_changed,
    // which uses it unchecked, from running too early.
    connect(spin_interval, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this,
            &MultimeterPanel::on_interval_changed);
}

// The sign plays no part in choosing the decimals: 1234.5 is shown with 3, -12 with 6 and 0.5 with
// 8. A NaN fails both comparisons and also gets 8.
QString MultimeterPanel::format_value(double value, const QString& unit) {
    const double magnitude = std::fabs(value);
    const int decimals = magnitude >= 1000 ? 3 : magnitude >= 1 ? 6 : 8;
    return format_fixed(value, decimals) + QStringLiteral(" ") + unit;
}

// The first argument is a complete style sheet for the dot, one of the DOT_ constants; a bare
// colour name would not work.
void MultimeterPanel::_set_status(const QString& color, const QString& text) {
    lbl_status->setStyleSheet(color);
    lbl_status_text->setText(text);
}

void MultimeterPanel::on_function_changed(int index) {
    // A combo box reports -1 when nothing is selected, which must not reach the table.
    if (index < 0 || index >= FUNCTION_COUNT) return;
    const FunctionEntry& f = FUNCTIONS[index];
    // The driver records the key itself once the instrument has taken it; writing it here as well would
    // label the readings of a function the instrument refused with the wrong unit.
    if (device) device->set_measure_function(QString::fromLatin1(f.key));
    // Used for readings whose record carries no unit of its own.
    _current_unit = QString::fromUtf8(f.unit);
}

void MultimeterPanel::on_speed_changed(int index) {
    if (index < 0 || index >= SPEED_COUNT) return;
    if (device) device->set_nplc(ConfigValue(SPEED_NPLC[index]));
}

void MultimeterPanel::on_auto_range_changed(int state) {
    // The page knows just the on/off state, so the range argument is a default-constructed
    // ConfigValue. The box is not tristate, so anything but Checked means off.
    if (device) device->set_range(ConfigValue(), state == Qt::Checked);
}

// The fraction is cut off, not rounded: 250.75 becomes 250 ms. start_continuous sends the box's
// interval again before a run.
void MultimeterPanel::on_interval_changed(double value) { worker->set_interval(static_cast<int>(value)); }

void MultimeterPanel::single_measure() {
    // Tested before the status changes, so a request that is not made does not leave the page
    // showing a measurement in progress.
    if (!device || cleaned_up) return;
    _set_status(DOT_MEASURING, QStringLiteral("测量中..."));
    // A request only: the reading or the failure arrives later in one of the two queued handlers,
    // which then replace the status.
    worker->single_measure();
}

// The button's text speaks of a pause, but pressing it again starts a new run: start_continuous
// sets measure_count back to 0.
void MultimeterPanel::toggle_continuous() {
    if (is_continuous)
        stop_measurement();
    else
        start_continuous();
}

void MultimeterPanel::start_continuous() {
    if (cleaned_up) return;
    // Set before the worker starts, so that its readings are counted as part of the run and not
    // reported as finished single ones.
    is_continuous = true;
    measure_count = 0;
    worker->set_interval(static_cast<int>(entered_value(spin_interval)));
    worker->start();
    btn_continuous->setText(QStringLiteral("⏸ 暂停"));
    btn_continuous->setStyleSheet(QStringLiteral("background-color: #e67e22;"));
    btn_stop->setEnabled(true);
    _set_status(DOT_DONE, QStringLiteral("连续测量中"));
}

// The common end of a run: reached from both buttons, from on_measurement_result when the count is
// full, and from on_measurement_failed when the worker gave up.
void MultimeterPanel::stop_measurement() {
    worker->stop();
    is_continuous = false;
    btn_continuous->setText(QStringLiteral("🔄 连续测量"));
    btn_continuous->setStyleSheet(QString());
    btn_stop->setEnabled(false);
    _set_status(DOT_IDLE, QStringLiteral("已停止"));
}

// Runs once per delivered record. A record that is empty, lacks "value" or holds no number there
// is dropped: the readout stays, nothing is emitted and the run's count does not move.
void MultimeterPanel::on_measurement_result(const ConfigRecord& data) {
    if (data.empty() || !data.contains(QStringLiteral("value"))) return;
    const ConfigValue value = data.get(QStringLiteral("value"));
    // A value that is not a number cannot be shown or counted.
    if (value.is_null() || !value.is_number()) return;
    // A unit in the record wins over the page's own, because the selector may have been changed
    // after the reading was taken.
    const QString unit =
        data.contains(QStringLiteral("unit")) ? data.get(QStringLiteral("unit")).as_text() : _current_unit;
    lbl_value->setText(format_value(value.as_double(), unit));
    // Emitted before the count is checked, so the last reading of a counted run is announced
    // before the run is stopped.
    emit measure_done(data);
    if (!is_continuous) {
        _set_status(DOT_DONE, QStringLiteral("测量完成"));
        return;
    }
    ++measure_count;
    // With 10 in the box the tenth accepted reading makes the count 10 and ends the run. The box
    // is read anew each time; if it is lowered to 5 after 7 readings, the eighth stops the run,
    // which an equality test would miss.
    if (!chk_infinite->isChecked() && measure_count >= spin_count->value()) stop_measurement();
}

void MultimeterPanel::on_measurement_failed(bool gave_up) {
    if (cleaned_up) return;
    // The status never claims a measurement that is no longer under way.
    if (is_continuous && !gave_up) return;
    // stop_measurement writes its own "stopped" status, so the failure text has to be set after
    // it.
    if (is_continuous) stop_measurement();
    _set_status(DOT_IDLE, QStringLiteral("测量失败"));
}

// The worker object is kept, since late queued results and the destructor may still meet it. The
// destructor stops it once more, so stop() has to tolerate a repeated call.
void MultimeterPanel::cleanup() {
    cleaned_up = true;
    worker->stop();
}

void MultimeterPanel::closeEvent(QCloseEvent* event) {
    worker->stop();
    event->accept();
}
