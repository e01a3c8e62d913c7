/*
 * Builds the dialogs in which the user edits coil constants, sends protection limits, and stores
 * or recalls a numbered group. The coil dialog sends nothing: it fills its boxes from the supply,
 * keeps derived maxima up to date, and leaves it to the caller to fetch the values after OK. The
 * others write commands to the supply from a button handler, which first tests the connection and
 * runs inside a wrapper that turns an exception into a console line. Each dialog shares ownership
 * of its supply, and each constructor builds the widgets before anything reads them.
 */
#include "panels/magnetic_field_dialogs.h"
#include "panels/clamping_spin_box.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "common/console.h"
#include "common/number_text.h"
#include "devices/magnetic_field_supply.h"
#include "dialogs/message_box.h"

namespace {

// Set a start value only after this returns: Qt fits a value to the range and decimals in force
// when it is set. The spin box belongs to parent, which deletes it.
QDoubleSpinBox* double_spin(QWidget* parent, double minimum, double maximum, int decimals, const QString& suffix,
                            int min_height)
{
    auto* spin = new ClampingSpinBox(parent);
    spin->setRange(minimum, maximum);
    spin->setDecimals(decimals);
    spin->setSuffix(suffix);
    spin->setMinimumHeight(min_height);
    return spin;
}

// The size is a lower bound, so a layout that needs more room can still grow the dialog.
void init_dialog(QDialog* dialog, const QString& title, int width, int height)
{
    dialog->setWindowTitle(title);
    dialog->setMinimumSize(width, height);
    dialog->setModal(true);
}

// A button's handler: a failed send ends it with a console line, the dialog stays open.
template <typename F>
void guarded(const char* where, F&& body)
{
    // The handlers run as Qt slots, and an exception must not travel out of a slot into the event
    // loop. Whatever body had left to do after the throw is skipped, including its success box.
    try {
        body();
    } catch (const std::exception& e) {
        console_line(QString::fromLatin1(where) + QStringLiteral(": ") + QString::fromUtf8(e.what()));
    }
}

}  // namespace

QString command_number(double value)
{
    return format_shortest(value);
}

bool supply_connected(const std::shared_ptr<MagneticFieldSupply>& device)
{
    // The null test comes first and short-circuits, so a dialog without a supply counts as not
    // connected.
    return device && device->state == MagneticFieldSupply::DeviceState::CONNECTED;
}

// ---- CoilConfigDialog ----

CoilConfigDialog::CoilConfigDialog(std::shared_ptr<MagneticFieldSupply> device_, QWidget* parent)
    : QDialog(parent), device(std::move(device_))
{
    // The order matters: load_values() writes to widgets that init_ui() creates, and it reads the
    // supply without a null test, so device must be set.
    init_dialog(this, QStringLiteral("线圈参数配置"), 450, 350);
    init_ui();
    load_values();
}

void CoilConfigDialog::init_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(15);

    auto* info_group = new QGroupBox(QStringLiteral("线圈信息"), this);
    auto* info_form = new QFormLayout(info_group);
    info_form->setSpacing(10);
    edit_model = new QLineEdit(info_group);
    edit_model->setMinimumHeight(30);
    edit_model->setPlaceholderText(QStringLiteral("如: 线圈-200Gs"));
    info_form->addRow(QStringLiteral("型号/名称:"), edit_model);
    layout->addWidget(info_group);

    auto* field_group = new QGroupBox(QStringLiteral("磁场参数"), this);
    auto* field_form = new QFormLayout(field_group);
    field_form->setSpacing(10);
    spin_max_field = double_spin(field_group, 0.1, 10000, 1, QStringLiteral(" Gs"), 30);
    field_form->addRow(QStringLiteral("最大磁场:"), spin_max_field);
    spin_current_per_gauss = double_spin(field_group, 0.0001, 10, 6, QStringLiteral(" A/Gs"), 30);
    field_form->addRow(QStringLiteral("电流/磁场比例:"), spin_current_per_gauss);
    spin_resistance = double_spin(field_group, 0.01, 1000, 2, QStringLiteral(" Ω"), 30);
    // Only a start value; load_values() replaces it with the supply's resistance before the dialog
    // is shown.
    spin_resistance->setValue(2.2);
    field_form->addRow(QStringLiteral("线圈电阻:"), spin_resistance);
    lbl_max_current = new QLabel(QStringLiteral("-- A"), field_group);
    lbl_max_current->setMinimumHeight(30);
    lbl_max_current->setStyleSheet(QStringLiteral("font-weight: bold; color: #2196F3; font-size: 13px;"));
    field_form->addRow(QStringLiteral("最大电流:"), lbl_max_current);
    lbl_max_voltage = new QLabel(QStringLiteral("-- V"), field_group);
    lbl_max_voltage->setMinimumHeight(30);
    lbl_max_voltage->setStyleSheet(QStringLiteral("font-weight: bold; color: #FF9800; font-size: 13px;"));
    field_form->addRow(QStringLiteral("最大电压(1.2倍):"), lbl_max_voltage);
    layout->addWidget(field_group);

    auto* calc_group = new QGroupBox(QStringLiteral("计算帮助"), this);
    auto* calc_form = new QFormLayout(calc_group);
    calc_form->setSpacing(8);
    spin_calc_field = double_spin(calc_group, 0, 10000, 2, QStringLiteral(" Gs"), 28);
    // With the 5.025 A below this makes a ready example for the ratio button: 5.025 / 200 =
    // 0.025125 A/Gs.
    spin_calc_field->setValue(200);
    calc_form->addRow(QStringLiteral("已知磁场:"), spin_calc_field);
    spin_calc_current = double_spin(calc_group, 0, 100, 3, QStringLiteral(" A"), 28);
    spin_calc_current->setValue(5.025);
    calc_form->addRow(QStringLiteral("对应电流:"), spin_calc_current);
    btn_calc = new QPushButton(QStringLiteral("计算比例"), calc_group);
    btn_calc->setMinimumHeight(30);
    calc_form->addRow(QString(), btn_calc);
    layout->addWidget(calc_group);

    layout->addStretch();
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setMinimumHeight(35);
    layout->addWidget(buttons);

    // Connected after both result labels exist, because update_max_current() writes to them. The
    // start value set above therefore triggers no calculation.
    for (QDoubleSpinBox* spin : {spin_max_field, spin_current_per_gauss, spin_resistance})
        connect(spin, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this] { update_max_current(); });
    connect(btn_calc, &QPushButton::clicked, this, [this] { calculate_ratio(); });
    // OK only closes the dialog with Accepted. The supply stays unchanged until the caller reads
    // get_values() and stores the result.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void CoilConfigDialog::load_values()
{
    // The boxes fit what they are given to their range and decimals: a ratio of 0.0251256 is held
    // as 0.025126, and a resistance of 0 as 0.01.
    edit_model->setText(device->model);
    spin_max_field->setValue(device->max_field_gauss);
    spin_current_per_gauss->setValue(device->current_per_gauss);
    spin_resistance->setValue(device->coil_resistance);
    // valueChanged fires only when a value really changes. If the supply's constants equal what
    // the boxes already hold, no signal comes, and without this call the labels would keep their
    // dashes.
    update_max_current();
}

void CoilConfigDialog::update_max_current()
{
    // For 200 Gs, 0.025125 A/Gs and 2.2 Ω this gives 5.025 A, and 5.025 * 2.2 * 1.2 = 13.266 V,
    // shown as 13.27 V. The factor 1.2 is the margin named in the label's caption.
    const double max_current = spin_max_field->value() * spin_current_per_gauss->value();
    const double max_voltage = max_current * spin_resistance->value() * 1.2;
    lbl_max_current->setText(format_fixed(max_current, 3) + QStringLiteral(" A"));
    lbl_max_voltage->setText(format_fixed(max_voltage, 2) + QStringLiteral(" V"));
}

void CoilConfigDialog::calculate_ratio()
{
    const double field = entered_value(spin_calc_field);
    // The box allows a field of 0, which would divide by zero, so the ratio then stays as it was.
    // Otherwise setValue() fits the quotient to 0.0001 to 10 A/Gs: 100 A at 1 Gs gives 100 and
    // ends as 10. A changed ratio also refreshes the maxima through valueChanged.
    if (field > 0)
        spin_current_per_gauss->setValue(entered_value(spin_calc_current) / field);
}

CoilConfigRecord CoilConfigDialog::get_values() const
{
    // Filled by position, so the order must match the fields of CoilConfigRecord. Three of them
    // are doubles, and the compiler would not notice a swap.
    return {edit_model->text(), entered_value(spin_max_field), entered_value(spin_current_per_gauss),
            entered_value(spin_resistance)};
}

// ---- PresetConfigDialog ----

PresetConfigDialog::PresetConfigDialog(std::shared_ptr<MagneticFieldSupply> device_, QWidget* parent)
    : QDialog(parent), device(std::move(device_))
{
    init_dialog(this, QStringLiteral("电源预设配置"), 400, 300);
    init_ui();
}

void PresetConfigDialog::init_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);

    auto* preset_group = new QGroupBox(QStringLiteral("预设值"), this);
    auto* preset_form = new QFormLayout(preset_group);
    preset_form->setSpacing(10);
    spin_preset_v = double_spin(preset_group, 0, 60, 2, QStringLiteral(" V"), 30);
    spin_preset_v->setValue(5.0);
    preset_form->addRow(QStringLiteral("预设电压:"), spin_preset_v);
    spin_preset_i = double_spin(preset_group, 0, 20, 3, QStringLiteral(" A"), 30);
    spin_preset_i->setValue(5.0);
    preset_form->addRow(QStringLiteral("预设电流:"), spin_preset_i);
    layout->addWidget(preset_group);

    auto* protect_group = new QGroupBox(QStringLiteral("保护设置"), this);
    auto* protect_form = new QFormLayout(protect_group);
    protect_form->setSpacing(10);
    // The protection boxes start from fixed values, not from the supply's present limits. Pressing
    // apply without editing sends 10 V and 6 A.
    spin_ovp = double_spin(protect_group, 0, 60, 2, QStringLiteral(" V"), 30);
    spin_ovp->setValue(10.0);
    protect_form->addRow(QStringLiteral("过压保护:"), spin_ovp);
    spin_ocp = double_spin(protect_group, 0, 20, 3, QStringLiteral(" A"), 30);
    spin_ocp->setValue(6.0);
    protect_form->addRow(QStringLiteral("过流保护:"), spin_ocp);
    layout->addWidget(protect_group);

    btn_apply = new QPushButton(QStringLiteral("应用设置"), this);
    btn_apply->setMinimumHeight(35);
    connect(btn_apply, &QPushButton::clicked, this, [this] { guarded("[MagneticFieldPanel] apply_settings", [this] { apply_settings(); }); });
    layout->addWidget(btn_apply);
    // Close has the reject role in Qt, so its press arrives as rejected(). Limits already applied
    // stay applied.
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

void PresetConfigDialog::apply_settings()
{
    const auto supply = device;
    // Tested on each press, because the link can drop while the dialog is open.
    if (!supply_connected(supply)) {
        message_warning(this, QStringLiteral("提示"), QStringLiteral("设备未连接"));
        return;
    }
    // Two separate commands, voltage limit first. If this one throws, the current limit is not
    // sent; if the second throws, the voltage limit has already gone out. In both cases the
    // success box below is skipped.
    supply->send_command(QStringLiteral(":VOLT:PROT ") + command_number(entered_value(spin_ovp)));
    supply->send_command(QStringLiteral(":CURR:PROT ") + command_number(entered_value(spin_ocp)));
    message_information(this, QStringLiteral("成功"), QStringLiteral("预设配置已应用"));
}

// ---- OVP / OCP ----

ProtectionConfigDialog::ProtectionConfigDialog(const Texts& texts, std::shared_ptr<MagneticFieldSupply> device_,
                                               QWidget* parent)
    : QDialog(parent), device(std::move(device_)), _texts(texts)
{
    // The derived classes pass a temporary Texts, but _texts has already copied it when this body
    // runs. The copied pointers stay valid because they point to string literals, which live as
    // long as the program; text built at run time would not do.
    init_dialog(this, QString::fromUtf8(texts.title), 350, 200);
    init_ui();
}

void ProtectionConfigDialog::init_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    auto* form = new QFormLayout();
    form->setSpacing(10);
    // The range comes before the start value, which Qt would otherwise clamp to the default range
    // of the spin box.
    spin_limit = double_spin(this, 0, _texts.maximum, _texts.decimals, QString::fromUtf8(_texts.suffix), 30);
    spin_limit->setValue(_texts.value);
    form->addRow(QString::fromUtf8(_texts.label), spin_limit);
    check_enable = new QCheckBox(QString::fromUtf8(_texts.check), this);
    // A fixed start, not the supply's present switch state: applying without touching the box
    // turns the protection on.
    check_enable->setChecked(true);
    form->addRow(QString(), check_enable);
    layout->addLayout(form);
    btn_apply = new QPushButton(QStringLiteral("应用设置"), this);
    btn_apply->setMinimumHeight(35);
    connect(btn_apply, &QPushButton::clicked, this, [this] { guarded("[MagneticFieldPanel] apply_settings", [this] { apply_settings(); }); });
    layout->addWidget(btn_apply);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

void ProtectionConfigDialog::apply_settings()
{
    const auto supply = device;
    if (!supply_connected(supply)) {
        // The preset dialog's warning, so an apply never does nothing in silence.
        message_warning(this, QStringLiteral("提示"), QStringLiteral("设备未连接"));
        return;
    }
    // The limit goes out before the switch, so protection being turned on already has its new
    // limit. An exception here leaves the switch as it was.
    supply->send_command(QString::fromUtf8(_texts.limit_command) + command_number(entered_value(spin_limit)));
    // An unchecked box sends OFF, so the same button also turns the protection off; the limit is
    // sent in either case.
    supply->send_command(QString::fromUtf8(_texts.switch_command) +
                         (check_enable->isChecked() ? QStringLiteral("ON") : QStringLiteral("OFF")));
    message_information(this, QStringLiteral("成功"), QString::fromUtf8(_texts.success));
}

// The braces fill Texts by position, so keep its field order. Both command texts end in a space,
// because the number or ON/OFF is appended directly. The base constructor creates the box in
// init_ui(), so spin_limit is already set when the reference spin_ovp is bound to it.
OVPConfigDialog::OVPConfigDialog(std::shared_ptr<MagneticFieldSupply> device_, QWidget* parent)
    : ProtectionConfigDialog({"过压保护(OVP)设置", "过压保护值:", 60, 2, " V", 20.0, "启用过压保护", ":VOLT:PROT ",
                              ":VOLT:PROT:STAT ", "过压保护设置已应用"},
                             std::move(device_), parent)
{
}

// Follows the same pattern for current: up to 20 A with three decimals, starting at 6 A. spin_ocp
// is another name for the base's spin_limit, not a second box.
OCPConfigDialog::OCPConfigDialog(std::shared_ptr<MagneticFieldSupply> device_, QWidget* parent)
    : ProtectionConfigDialog({"过流保护(OCP)设置", "过流保护值:", 20, 3, " A", 6.0, "启用过流保护", ":CURR:PROT ",
                              ":CURR:PROT:STAT ", "过流保护设置已应用"},
                             std::move(device_), parent)
{
}

// ---- StorageDialog ----

StorageDialog::StorageDialog(std::shared_ptr<MagneticFieldSupply> device_, const QString& mode_, QWidget* parent)
    : QDialog(parent), device(std::move(device_)), mode(mode_),
      title(mode_ == QLatin1String("save") ? QStringLiteral("保存配置到组") : QStringLiteral("从组加载配置"))
{
    // The title was chosen in the initializer list. There, as in init_ui() and execute_action(),
    // any mode other than "save" counts as loading.
    init_dialog(this, title, 300, 150);
    init_ui();
}

void StorageDialog::init_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    auto* form = new QFormLayout();
    spin_group = new ClampingIntSpinBox(this);
    // The range set here is what limits the group number; execute_action() makes no check of its
    // own.
    spin_group->setRange(0, 99);
    spin_group->setValue(1);
    spin_group->setMinimumHeight(30);
    form->addRow(QStringLiteral("组号(0-99):"), spin_group);
    layout->addLayout(form);
    btn_action = new QPushButton(mode == QLatin1String("save") ? QStringLiteral("保存") : QStringLiteral("加载"), this);
    btn_action->setMinimumHeight(35);
    connect(btn_action, &QPushButton::clicked, this,
            [this] { guarded("[MagneticFieldPanel] execute_action", [this] { execute_action(); }); });
    layout->addWidget(btn_action);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

void StorageDialog::execute_action()
{
    const auto supply = device;
    if (!supply_connected(supply))
        return;
    // A group is a whole number, so it is written as plain digits and not through
    // command_number(): group 7 gives "*SAV 7" or "*RCL 7".
    const QString group = QString::number(entered_value(spin_group));
    if (mode == QLatin1String("save")) {
        supply->send_command(QStringLiteral("*SAV ") + group);
        message_information(this, QStringLiteral("成功"), QStringLiteral("配置已保存到组") + group);
    } else {
        supply->send_command(QStringLiteral("*RCL ") + group);
        message_information(this, QStringLiteral("成功"), QStringLiteral("已从组") + group + QStringLiteral("加载配置"));
    }
    // Closes the dialog once the command went out, unlike the protection dialogs, which stay open
    // for another apply. A throwing send never gets here, so the user can try again.
    accept();
}
