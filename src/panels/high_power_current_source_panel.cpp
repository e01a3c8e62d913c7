/*
 * Control panel for one current source: it sets the current, switches the output, sets the
 * protection limits and shows live readings. A timer drives the readings, while button clicks send
 * commands directly to the shared device object. Commands read their boxes through
 * entered_value(), so text still being edited counts, and collect failure reasons for the message
 * box. The panel can also be built without a device; the fields then get fallback ranges and the
 * commands return at once.
 */
#include "panels/high_power_current_source_panel.h"
#include "panels/clamping_spin_box.h"

#include "common/failure_reason.h"
#include "common/number_text.h"
#include "devices/high_power_current_source.h"
#include "dialogs/message_box.h"
#include "panels/panel_widgets.h"

#include <QCloseEvent>
#include <QDoubleSpinBox>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const QString OUTPUT_OFF_LOOK = button_look("#4CAF50", "#45a049", "font-size: 16px;");
const QString OUTPUT_ON_LOOK = button_look("#f44336", "#da190b", "font-size: 16px;");

}  // namespace

// The widgets come first because the button refresh and the timer's slot both use them. The
// parameter hides the member of the same name and is empty once moved from, so the body has to
// write this->device.
HighPowerCurrentSourcePanel::HighPowerCurrentSourcePanel(std::shared_ptr<HighPowerCurrentSource> device,
                                                         QWidget* parent)
    : QWidget(parent), device(std::move(device))
{
    init_ui();
    // A source that is already running must not be shown idle.
    if (_connected()) {
        // The returned value is not used here; the button is redrawn from the device's
        // output_enabled right after the query.
        this->device->is_output_on();
        update_output_button();
    }
    update_timer = new QTimer(this);
    connect(update_timer, &QTimer::timeout, this, &HighPowerCurrentSourcePanel::update_display);
    update_timer->start(POLL_INTERVAL_MS);
}

// Builds the groups from top to bottom. Where a limit depends on the instrument, the range comes
// from the device, or from a fixed fallback when there is none. Nothing is sent to the instrument
// here.
void HighPowerCurrentSourcePanel::init_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(15);

    QGroupBox* info_group = make_device_info_group(device.get(), this, &lbl_device_info);
    // The rating line exists only with a device; without one lbl_spec is not assigned here.
    if (device) {
        lbl_spec = new QLabel(QStringLiteral("<b>最大电流:</b> ") + format_shortest(device->max_current) +
                              QStringLiteral("A | <b>最大电压:</b> ") + format_shortest(device->max_voltage) +
                              QStringLiteral("V | <b>最大功率:</b> ") + format_shortest(device->max_power) +
                              QStringLiteral("W"));
        lbl_spec->setTextFormat(Qt::RichText);
        lbl_spec->setFont(QFont(QStringLiteral("Microsoft YaHei"), 9));
        info_group->layout()->addWidget(lbl_spec);
    }
    layout->addWidget(info_group);

    // Range first, then the initial value (brought into the range), then the other settings.
    auto* current_group = new QGroupBox(QStringLiteral("电流设置"));
    auto* current_layout = new QGridLayout(current_group);
    current_layout->addWidget(new QLabel(QStringLiteral("设定电流(A):")), 0, 0);
    spin_current = new ClampingSpinBox();
    spin_current->setRange(0, device ? device->max_current : 500);
    spin_current->setValue(0);
    spin_current->setDecimals(3);
    spin_current->setSingleStep(0.1);
    spin_current->setSuffix(QStringLiteral(" A"));
    spin_current->setMinimumWidth(150);
    current_layout->addWidget(spin_current, 0, 1);
    btn_set_current = new QPushButton(QStringLiteral("应用"));
    btn_set_current->setMinimumWidth(80);
    connect(btn_set_current, &QPushButton::clicked, this, &HighPowerCurrentSourcePanel::set_current);
    current_layout->addWidget(btn_set_current, 0, 2);
    current_layout->addWidget(new QLabel(QStringLiteral("实际电流:")), 1, 0);
    // The dashes stay until a first measurement succeeds, so a reading not yet taken is not
    // mistaken for zero.
    lbl_actual_current = make_readout_label(QStringLiteral("--.--- A"), 18, QStringLiteral("color: #2196F3;"));
    current_layout->addWidget(lbl_actual_current, 1, 1, 1, 2);
    layout->addWidget(current_group);

    auto* display_group = new QGroupBox(QStringLiteral("电压与功率"));
    auto* display_layout = new QGridLayout(display_group);
    display_layout->addWidget(new QLabel(QStringLiteral("实际电压:")), 0, 0);
    lbl_actual_voltage = make_readout_label(QStringLiteral("--.-- V"), 16, QStringLiteral("color: #FF9800;"));
    display_layout->addWidget(lbl_actual_voltage, 0, 1);
    display_layout->addWidget(new QLabel(QStringLiteral("实际功率:")), 1, 0);
    lbl_actual_power = make_readout_label(QStringLiteral("--.-- W"), 16, QStringLiteral("color: #9C27B0;"));
    display_layout->addWidget(lbl_actual_power, 1, 1);
    layout->addWidget(display_group);

    auto* output_group = new QGroupBox(QStringLiteral("输出控制"));
    auto* output_layout = new QVBoxLayout(output_group);
    btn_output = new QPushButton(QStringLiteral("开启输出"));
    btn_output->setMinimumHeight(50);
    // The callback holds its own shared pointer, so it does not depend on the panel and keeps the
    // device alive as long as the callback exists. Without a device it reports a definite off.
    const auto source = device;
    output_switch = new SwitchButton(btn_output, SwitchButton::output_faces(OUTPUT_ON_LOOK, OUTPUT_OFF_LOOK),
                                     [source]() -> std::optional<bool> {
                                         return source ? source->output_enabled.value() : std::optional<bool>(false);
                                     });
    connect(btn_output, &QPushButton::clicked, this, &HighPowerCurrentSourcePanel::toggle_output);
    output_layout->addWidget(btn_output);
    layout->addWidget(output_group);

    auto* protect_group = new QGroupBox(QStringLiteral("保护设置"));
    auto* protect_layout = new QGridLayout(protect_group);
    protect_layout->addWidget(new QLabel(QStringLiteral("电压保护(V):")), 0, 0);
    spin_v_prot = new ClampingSpinBox();
    // The limit may go 5 % above the rating: a 100 V source allows up to 105 V.
    spin_v_prot->setRange(0.1, device ? device->max_voltage * 1.05 : 100);
    // A starting value, not one read from the instrument. The range set before it still applies:
    // for a 50 V source the top is 52.5 V, so the box starts at 52.5 and not at 60.
    spin_v_prot->setValue(60.0);
    spin_v_prot->setDecimals(2);
    spin_v_prot->setSuffix(QStringLiteral(" V"));
    protect_layout->addWidget(spin_v_prot, 0, 1);
    protect_layout->addWidget(new QLabel(QStringLiteral("电流保护(A):")), 1, 0);
    spin_i_prot = new ClampingSpinBox();
    // Same 5 % margin as for the voltage: a 200 A source allows up to 210 A.
    spin_i_prot->setRange(0.1, device ? device->max_current * 1.05 : 500);
    spin_i_prot->setValue(100.0);
    spin_i_prot->setDecimals(2);
    spin_i_prot->setSuffix(QStringLiteral(" A"));
    protect_layout->addWidget(spin_i_prot, 1, 1);
    btn_set_protect = new QPushButton(QStringLiteral("应用保护设置"));
    connect(btn_set_protect, &QPushButton::clicked, this, &HighPowerCurrentSourcePanel::set_protection);
    protect_layout->addWidget(btn_set_protect, 2, 0, 1, 2);
    layout->addWidget(protect_group);

    layout->addStretch();
}

bool HighPowerCurrentSourcePanel::_connected() const
{
    return device && device->state.load() == DeviceState::CONNECTED;
}

void HighPowerCurrentSourcePanel::update_display()
{
    // An error inside a tick ends that tick silently; a lost source ends the polling, and the panel says so.
    run_panel_poll(this, device.get(), update_timer, {lbl_actual_current, lbl_actual_voltage, lbl_actual_power},
                   [this] { _poll(); });
}

// Three separate measurements taken one after the other. The power shown is the instrument's own
// reading, not the product of the two values above it, so the three need not agree exactly while
// the output is changing.
void HighPowerCurrentSourcePanel::_poll()
{
    // A reading that could not be taken throws: the tick ends there and the rest keep their values.
    lbl_actual_current->setText(format_fixed(device->measure_current(), 3) + QStringLiteral(" A"));
    lbl_actual_voltage->setText(format_fixed(device->measure_voltage(), 2) + QStringLiteral(" V"));
    lbl_actual_power->setText(format_fixed(device->measure_power(), 2) + QStringLiteral(" W"));
}

void HighPowerCurrentSourcePanel::set_current()
{
    if (!device)
        return;
    // Takes in unfinished typing first, so an entry beyond the range is sent as the nearer bound
    // and the box shows that same number.
    const double value = entered_value(spin_current);
    // Opened before the command so that it can collect the reason for a failure during it; the
    // fixed text is passed along for the message.
    FailureReasonScope reason;
    if (device->set_current(value))
        emit current_changed(value);
    else
        message_warning(this, QStringLiteral("错误"), reason.text(QStringLiteral("电流设置失败")));
}

// Sends the opposite of what the button currently offers and signals the change only when the
// device accepts it. A failure that leaves no reason shows no message.
void HighPowerCurrentSourcePanel::toggle_output()
{
    if (!device)
        return;
    // The label decides: one that offers off sends off, whatever the cache says meanwhile.
    const bool new_state = !output_switch->offers_off();
    FailureReasonScope reason;
    const bool ok = device->set_output(new_state);
    // Refreshed on success and on failure alike, and before any message box opens, so the button
    // is already up to date behind it.
    update_output_button();
    if (ok) {
        emit output_changed(new_state);
    } else if (!reason.reason().isEmpty()) {
        // A switch the instrument refused, or one whose outcome is unknown, is not left for the user to
        // guess from the button.
        message_warning(this, QStringLiteral("错误"), reason.text(QStringLiteral("输出设置失败")));
    }
}

void HighPowerCurrentSourcePanel::update_output_button()
{
    output_switch->refresh();
}

// Reads both boxes before sending anything, sends the two limits one after the other and reports
// once for both. Success is shown only if both were accepted.
void HighPowerCurrentSourcePanel::set_protection()
{
    if (!device)
        return;
    const double voltage = entered_value(spin_v_prot);
    const double current = entered_value(spin_i_prot);
    // Both limits are sent, also when the first is refused; each refusal keeps its own reason.
    QStringList reasons;
    // Each call gets a fresh reason scope, so the second failure cannot be mixed up with the
    // first. A reason already listed is skipped: if both limits fail for the same cause, it
    // appears once.
    auto apply = [&reasons](auto&& call) {
        FailureReasonScope reason;
        const bool ok = call();
        if (!ok && !reason.reason().isEmpty() && !reasons.contains(reason.reason()))
            reasons << reason.reason();
        return ok;
    };
    const bool voltage_ok = apply([&] { return device->set_voltage_protection(voltage); });
    // Kept as its own statement: joining the two calls with && would skip the current limit
    // whenever the voltage limit fails.
    const bool current_ok = apply([&] { return device->set_current_protection(current); });
    if (voltage_ok && current_ok) {
        message_information(this, QStringLiteral("成功"),
                            QStringLiteral("保护设置已应用\n电压保护: ") + format_shortest(voltage) +
                                QStringLiteral("V\n电流保护: ") + format_shortest(current) + QStringLiteral("A"));
    } else {
        // Also reached when just one limit was refused, in which case the other one has been
        // accepted and stays in force. Different reasons go on separate lines.
        message_warning(this, QStringLiteral("错误"),
                        with_reason(QStringLiteral("保护设置失败"), reasons.join(QLatin1Char('\n'))));
    }
}

// Stops the polling, so a closed panel that has not been deleted yet no longer queries the
// instrument. The output is not switched off here.
void HighPowerCurrentSourcePanel::closeEvent(QCloseEvent* event)
{
    if (update_timer)
        update_timer->stop();
    event->accept();
}
