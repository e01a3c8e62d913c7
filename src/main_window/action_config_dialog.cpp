/*
 * Builds a form for one type of step, fills it from the step's stored settings and reads it back
 * into a new StepConfig. init_ui creates just the widgets the action needs, and
 * load_existing_config tests each pointer before using it. get_config instead switches on the
 * action type and uses the pointers unchecked, so its cases must match those of init_ui. The key
 * names must also agree between loading and reading back, or a setting would fall back to its
 * default when the step is edited again.
 */
#include "main_window/action_config_dialog.h"
#include "panels/clamping_spin_box.h"

#include "common/text_util.h"
#include "common/time_text.h"
#include "device_manager.h"
#include "dialogs/file_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// The limits shorten only the text shown in a combo; the resource kept as the entry's data stays
// whole.
constexpr int DEVICE_TEXT_CHARS = 40;
constexpr int SCOPE_TEXT_CHARS = 30;

// The function choice: entry text and the key stored under "measure_function".
const std::pair<const char*, const char*> MEASURE_FUNCTIONS[] = {
    {"DC电压", "DC_VOLTAGE"}, {"AC电压", "AC_VOLTAGE"}, {"DC电流", "DC_CURRENT"}, {"AC电流", "AC_CURRENT"},
    {"电阻", "RESISTANCE"},   {"电容", "CAPACITANCE"}, {"频率", "FREQUENCY"},
};
// The speed choice: entry text and the NPLC written.
const std::pair<const char*, double> MEASURE_SPEEDS[] = {{"快速", 0.2}, {"正常", 1.0}, {"高精度", 10.0}};
// These texts are both shown and stored under "compare_op", so a changed entry would no longer be
// found when an older step is loaded.
const char* const COMPARE_OPS[] = {">", ">=", "<", "<=", "=="};

QDoubleSpinBox* double_spin(double low, double high, double value, const QString& suffix, const QString& tooltip,
                            int decimals = 2)
{
    auto* spin = new ClampingSpinBox();
    // A QDoubleSpinBox starts with the range 0 to 99.99, so the range must be set before the
    // value: the 100 ms interval would otherwise be cut to 99.99. The decimals also come first,
    // since setValue rounds to them.
    spin->setRange(low, high);
    spin->setDecimals(decimals);
    spin->setValue(value);
    if (!suffix.isEmpty())
        spin->setSuffix(suffix);
    spin->setToolTip(tooltip);
    return spin;
}

QSpinBox* int_spin(int low, int high, int value, const QString& tooltip)
{
    auto* spin = new ClampingIntSpinBox();
    // The range goes first here too, as a QSpinBox starts at 0 to 99 and clamps whatever it is
    // given.
    spin->setRange(low, high);
    spin->setValue(value);
    spin->setToolTip(tooltip);
    return spin;
}

// An integer box shows a stored int or whole real, clamped into its range; anything else the default.
void load_int(QSpinBox* spin, const StepConfig& config, const QString& key, int def)
{
    // Kept in 64 bits until it is clamped: cast to int first, 4294967297 would become 1, whereas a
    // channel box now shows its maximum of 3.
    const qint64 v = config.get_int(key, def);
    spin->setValue(static_cast<int>(std::clamp<qint64>(v, spin->minimum(), spin->maximum())));
}

void load_double(QDoubleSpinBox* spin, const StepConfig& config, const QString& key, double def)
{
    // setValue itself rounds to the box's decimals and bounds to its range: a stored delay of
    // 0.004 s shows as 0.01, and get_config then returns 0.01.
    spin->setValue(config.get_double(key, def));
}

// Gives the resource behind the selected entry, not its shortened text. For the placeholder, or
// with no selection, the result is an empty string.
QString combo_data(const QComboBox* combo)
{
    return combo->currentData().toString();
}

}  // namespace

// The device types each action may be given, built on the first call and shared from then on. An
// action without a row is treated as unrestricted, so a new device action left out of the table
// would list every device.
const std::map<ActionType, QList<DeviceType>>& ActionConfigDialog::ACTION_DEVICE_FILTER()
{
    static const std::map<ActionType, QList<DeviceType>> table = [] {
        const QList<DeviceType> power{DeviceType::POWER_SUPPLY, DeviceType::HIGH_POWER_CURRENT_SOURCE};
        const QList<DeviceType> thermal{DeviceType::THERMAL_FLOW_METER};
        const QList<DeviceType> source{DeviceType::HIGH_POWER_CURRENT_SOURCE};
        // The two oscilloscope actions fill their combo in _create_scope_combo, which tests the
        // device type itself and does not consult these rows.
        const QList<DeviceType> scope{DeviceType::OSCILLOSCOPE};
        return std::map<ActionType, QList<DeviceType>>{
            {ActionType::POWER_ON, power},
            {ActionType::POWER_OFF, power},
            {ActionType::SET_POWER, power},
            {ActionType::MEASURE, {DeviceType::MULTIMETER}},
            {ActionType::WAIT_CONDITION,
             {DeviceType::MULTIMETER, DeviceType::POWER_SUPPLY, DeviceType::HIGH_POWER_CURRENT_SOURCE}},
            {ActionType::SCOPE_SCREENSHOT, scope},
            {ActionType::SCOPE_WAVEFORM, scope},
            {ActionType::THERMAL_SET_TEMPERATURE, thermal},
            {ActionType::THERMAL_SET_POWER, thermal},
            {ActionType::THERMAL_OUTPUT_ON, thermal},
            {ActionType::THERMAL_OUTPUT_OFF, thermal},
            {ActionType::THERMAL_START_MEASURE, thermal},
            {ActionType::THERMAL_STOP_MEASURE, thermal},
            {ActionType::CURRENT_SOURCE_SET_CURRENT, source},
            {ActionType::CURRENT_SOURCE_OUTPUT_ON, source},
            {ActionType::CURRENT_SOURCE_OUTPUT_OFF, source},
        };
    }();
    return table;
}

// Sort rank of a device type in the device combo, lower first. A type without a case gets 99 and
// so lands behind the ranked ones.
int ActionConfigDialog::type_order(DeviceType type)
{
    switch (type) {
    case DeviceType::POWER_SUPPLY:
        return 0;
    case DeviceType::HIGH_POWER_CURRENT_SOURCE:
        return 1;
    case DeviceType::MULTIMETER:
        return 2;
    case DeviceType::OSCILLOSCOPE:
        return 3;
    case DeviceType::THERMAL_FLOW_METER:
        return 4;
    default:
        return 99;
    }
}

ActionConfigDialog::ActionConfigDialog(ActionType type, DeviceManager* manager, const StepConfig& existing,
                                       QWidget* parent)
    : QDialog(parent), action_type(type), device_manager(manager), existing_config(existing)
{
    setWindowTitle(QStringLiteral("配置: ") + display_text(action_type));
    setMinimumWidth(350);
    setModal(true);
    // The widgets must exist before loading: load_existing_config skips null pointers, so in the
    // opposite order the stored settings would not appear.
    init_ui();
    load_existing_config();
    // Comes last, so that the size is worked out with all rows in place.
    adjustSize();
}

std::optional<QList<DeviceType>> ActionConfigDialog::_get_device_filter() const
{
    const auto& table = ACTION_DEVICE_FILTER();
    const auto it = table.find(action_type);
    // None means no restriction, which differs from an empty list: that would let no device
    // through.
    if (it == table.end())
        return std::nullopt;
    return it->second;
}

// Each entry pairs a readable text with the device's resource, and the resource is what ends up in
// the step. The placeholder is added first, so a combo starts on it, and without a manager it is
// the only entry.
QComboBox* ActionConfigDialog::_create_filtered_device_combo(const std::optional<QList<DeviceType>>& allowed) const
{
    auto* combo = new QComboBox();
    combo->addItem(QStringLiteral("-- 请选择 --"), QString());
    if (!device_manager)
        return combo;
    std::vector<std::pair<QString, std::shared_ptr<BaseDevice>>> kept;
    for (const auto& entry : device_manager->get_all_devices().snapshot()) {
        if (entry.second && (!allowed || allowed->contains(entry.second->device_type)))
            kept.push_back(entry);
    }
    // A stable sort keeps devices of one type in the snapshot's order. A power supply (0) moves
    // ahead of a multimeter (2) even if the snapshot has it later.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return type_order(a.second->device_type) < type_order(b.second->device_type);
    });
    for (const auto& [resource, device] : kept)
        combo->addItem(left_chars(device->to_string(), DEVICE_TEXT_CHARS), resource);
    return combo;
}

// Like the filtered combo, but with its own placeholder and a shorter text. Only one device type
// gets in, so the snapshot's order is kept without sorting.
QComboBox* ActionConfigDialog::_create_scope_combo() const
{
    auto* combo = new QComboBox();
    combo->addItem(QStringLiteral("-- 请选择示波器 --"), QString());
    if (!device_manager)
        return combo;
    for (const auto& [resource, device] : device_manager->get_all_devices().snapshot()) {
        if (device && device->device_type == DeviceType::OSCILLOSCOPE)
            combo->addItem(left_chars(device->to_string(), SCOPE_TEXT_CHARS), resource);
    }
    return combo;
}

// Looks for the stored resource among the entries' data, since the shown text may be cut short.
// Without a match the selection stays where it was, after init_ui the placeholder, and get_config
// then returns the placeholder's data as the device.
void ActionConfigDialog::_select_device(QComboBox* combo, const QString& device_res)
{
    for (int i = 0; i < combo->count(); ++i) {
        if (combo->itemData(i).toString() == device_res) {
            combo->setCurrentIndex(i);
            return;
        }
    }
}

// Lays out the rows of one action. The three lambdas hold the rows several actions share and
// assign the member pointers that loading and get_config rely on. The values given here are what a
// new step shows.
void ActionConfigDialog::init_ui()
{
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    form->setSpacing(8);

    const auto device_row = [&](const QString& tooltip, bool filtered = true) {
        combo_device = _create_filtered_device_combo(filtered ? _get_device_filter() : std::nullopt);
        combo_device->setToolTip(tooltip);
        form->addRow(QStringLiteral("设备:"), combo_device);
    };
    const auto channel_row = [&] {
        // The range also applies to stored values: load_int shows channel 4 as 3.
        spin_channel = int_spin(1, 3, 1, QStringLiteral("电源输出通道号"));
        form->addRow(QStringLiteral("通道:"), spin_channel);
    };
    // The edit and button arguments are references to member pointers, so each path action gets
    // its own pair filled in. The slot decides which of them the browse button serves.
    const auto path_row = [&](QLineEdit*& edit, QPushButton*& button, const QString& tooltip, void (ActionConfigDialog::*slot)()) {
        auto* path_layout = new QHBoxLayout();
        edit = new QLineEdit();
        edit->setPlaceholderText(QStringLiteral("留空则自动保存到桌面"));
        edit->setToolTip(tooltip + QStringLiteral("\n留空则自动保存到桌面，文件名带时间戳"));
        button = new QPushButton(QStringLiteral("浏览..."));
        button->setMinimumWidth(80);
        button->setToolTip(QStringLiteral("选择保存位置"));
        // The slot is captured by value because this lambda runs on a later click, when the
        // parameter no longer exists.
        connect(button, &QPushButton::clicked, this, [this, slot] { (this->*slot)(); });
        path_layout->addWidget(edit);
        path_layout->addWidget(button);
        form->addRow(QStringLiteral("保存路径:"), path_layout);
    };
    const QString thermal_tip = QStringLiteral("选择热流仪设备");
    const QString source_tip = QStringLiteral("选择电流源设备");

    switch (action_type) {
    case ActionType::DELAY:
        // With two decimals, 0.01 is the smallest step above zero, so a delay of 0 cannot be
        // entered.
        spin_delay = double_spin(0.01, 3600, 1.0, QStringLiteral(" 秒"), QStringLiteral("延时时间（0.01秒 ~ 1小时）"));
        form->addRow(QStringLiteral("延时:"), spin_delay);
        break;
    case ActionType::POWER_ON:
    case ActionType::POWER_OFF:
        device_row(QStringLiteral("选择要控制的电源设备"));
        channel_row();
        break;
    case ActionType::SET_POWER:
        device_row(QStringLiteral("选择要设置的电源设备"));
        channel_row();
        // These limits belong to the form and do not follow the selected device; a stored 80 V
        // loads as 60 V.
        spin_voltage = double_spin(0, 60, 5.0, QStringLiteral(" V"), QStringLiteral("输出电压（0 ~ 60V）"));
        spin_current = double_spin(0, 10, 1.0, QStringLiteral(" A"), QStringLiteral("限流值（0 ~ 10A）"));
        form->addRow(QStringLiteral("电压:"), spin_voltage);
        form->addRow(QStringLiteral("限流:"), spin_current);
        break;
    case ActionType::SET_MAGNETIC_FIELD:
        // One decimal instead of the usual two: a stored field of 12.34 Gs shows as 12.3.
        spin_field = double_spin(-1000, 1000, 0, QStringLiteral(" Gs"), QStringLiteral("目标磁场强度（-1000 ~ 1000 Gs）"), 1);
        // A member apart from spin_voltage although both are stored under "voltage". Only one case
        // runs for a dialog, so the two boxes do not meet.
        spin_voltage_mf = double_spin(0, 60, 5.0, QStringLiteral(" V"), QStringLiteral("磁场电源电压"));
        check_auto_output = new QCheckBox();
        check_auto_output->setChecked(true);
        check_auto_output->setToolTip(QStringLiteral("设置后自动开启磁场输出"));
        form->addRow(QStringLiteral("目标磁场:"), spin_field);
        form->addRow(QStringLiteral("电压:"), spin_voltage_mf);
        form->addRow(QStringLiteral("自动开启输出:"), check_auto_output);
        break;
    case ActionType::MAGNETIC_FIELD_ON:
    case ActionType::MAGNETIC_FIELD_OFF:
        // This label is the whole form: there is nothing to load, and get_config returns an empty
        // config.
        hint_label = new QLabel(QStringLiteral("此动作无需配置参数\n请先在'工具→磁场控制'中连接设备"));
        hint_label->setStyleSheet(QStringLiteral("color: #666; font-style: italic;"));
        hint_label->setToolTip(QStringLiteral("磁场开关控制\n需先在菜单栏 工具→磁场控制 中连接设备"));
        form->addRow(QString(), hint_label);
        break;
    case ActionType::MEASURE:
        device_row(QStringLiteral("选择测量用的万用表"));
        combo_function = new QComboBox();
        // Added in table order and without item data, because get_config uses the current index
        // directly as an index into MEASURE_FUNCTIONS.
        for (const auto& f : MEASURE_FUNCTIONS)
            combo_function->addItem(QString::fromUtf8(f.first));
        combo_function->setToolTip(QStringLiteral("选择测量功能类型"));
        combo_speed = new QComboBox();
        for (const auto& s : MEASURE_SPEEDS)
            combo_speed->addItem(QString::fromUtf8(s.first));
        // Selects NPLC 1.0, the same value load_existing_config assumes when the key is missing.
        // The position depends on the order of MEASURE_SPEEDS.
        combo_speed->setCurrentIndex(1);
        combo_speed->setToolTip(QStringLiteral("测量速度：快速(NPLC=0.2)，正常(NPLC=1)，高精度(NPLC=10)"));
        spin_measure_count = int_spin(1, 1000, 1, QStringLiteral("测量次数（1 ~ 1000次）"));
        // Held and stored in milliseconds, unlike the delay and the timeout, which are in seconds.
        spin_interval = double_spin(0, 10000, 100, QStringLiteral(" ms"), QStringLiteral("多次测量之间的间隔时间"));
        form->addRow(QStringLiteral("功能:"), combo_function);
        form->addRow(QStringLiteral("速度:"), combo_speed);
        form->addRow(QStringLiteral("次数:"), spin_measure_count);
        form->addRow(QStringLiteral("间隔:"), spin_interval);
        break;
    case ActionType::WAIT_CONDITION:
        device_row(QStringLiteral("选择用于条件判断的测量设备"));
        spin_threshold = double_spin(-1000, 1000, 5.0, QString(), QStringLiteral("等待目标达到的阈值"));
        combo_compare = new QComboBox();
        for (const char* op : COMPARE_OPS)
            combo_compare->addItem(QString::fromLatin1(op));
        combo_compare->setToolTip(QStringLiteral("比较条件：大于、大于等于、小于、小于等于、等于"));
        spin_timeout = double_spin(1, 3600, 60, QStringLiteral(" 秒"), QStringLiteral("超时时间，超过后停止等待"));
        form->addRow(QStringLiteral("阈值:"), spin_threshold);
        form->addRow(QStringLiteral("比较:"), combo_compare);
        form->addRow(QStringLiteral("超时:"), spin_timeout);
        break;
    case ActionType::LOG_DATA:
        // The device table has no row for LOG_DATA, so the list would be unrestricted without the
        // false as well; with it, adding a row would not narrow this list.
        device_row(QStringLiteral("选择要记录数据的设备（可选）"), false);
        edit_message = new QLineEdit();
        edit_message->setPlaceholderText(QStringLiteral("备注"));
        edit_message->setToolTip(QStringLiteral("添加备注信息（可选）"));
        form->addRow(QStringLiteral("备注:"), edit_message);
        break;
    case ActionType::THERMAL_SET_TEMPERATURE:
        device_row(thermal_tip);
        spin_temperature = double_spin(-200, 1000, 25.0, QStringLiteral(" °C"), QStringLiteral("目标温度（-200 ~ 1000°C）"));
        form->addRow(QStringLiteral("目标温度:"), spin_temperature);
        break;
    case ActionType::THERMAL_SET_POWER:
        device_row(thermal_tip);
        spin_power = double_spin(0, 5000, 0, QStringLiteral(" W"), QStringLiteral("加热功率（0 ~ 5000W）"));
        form->addRow(QStringLiteral("加热功率:"), spin_power);
        break;
    case ActionType::THERMAL_OUTPUT_ON:
    case ActionType::THERMAL_OUTPUT_OFF:
    case ActionType::THERMAL_START_MEASURE:
    case ActionType::THERMAL_STOP_MEASURE:
        device_row(thermal_tip);
        break;
    case ActionType::CURRENT_SOURCE_SET_CURRENT:
        device_row(source_tip);
        // Shares the key "current" with spin_current but reaches 500 A instead of 10 A, so the two
        // boxes are not interchangeable.
        spin_current_source = double_spin(0, 500, 1.0, QStringLiteral(" A"), QStringLiteral("输出电流（0 ~ 500A）"));
        form->addRow(QStringLiteral("设定电流:"), spin_current_source);
        break;
    case ActionType::CURRENT_SOURCE_OUTPUT_ON:
    case ActionType::CURRENT_SOURCE_OUTPUT_OFF:
        device_row(source_tip);
        break;
    case ActionType::SCOPE_SCREENSHOT:
        // Each scope action has its own combo member, and load_existing_config handles both,
        // reading the same "device" key.
        combo_scope_device = _create_scope_combo();
        combo_scope_device->setToolTip(QStringLiteral("选择要截图的示波器"));
        form->addRow(QStringLiteral("示波器:"), combo_scope_device);
        path_row(edit_screenshot_path, btn_browse_screenshot, QStringLiteral("截图保存路径"),
                 &ActionConfigDialog::_browse_screenshot_path);
        break;
    case ActionType::SCOPE_WAVEFORM:
        combo_scope_dev = _create_scope_combo();
        combo_scope_dev->setToolTip(QStringLiteral("选择要导出波形的示波器"));
        spin_waveform_ch = int_spin(1, 4, 1, QStringLiteral("选择要导出的通道（1-4）"));
        form->addRow(QStringLiteral("示波器:"), combo_scope_dev);
        form->addRow(QStringLiteral("通道:"), spin_waveform_ch);
        path_row(edit_waveform_path, btn_browse_waveform, QStringLiteral("波形数据保存路径（CSV格式）"),
                 &ActionConfigDialog::_browse_waveform_path);
        break;
    }

    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // OK only closes the dialog as accepted; the values are collected when get_config is called.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

void ActionConfigDialog::load_existing_config()
{
    const StepConfig& c = existing_config;
    // An empty config keeps what init_ui set. The defaults passed below repeat those values, so a
    // key absent from a stored step looks the same as in a new one; a default changed in one place
    // must be changed in the other.
    if (c.empty())
        return;
    // Settings of a wrong kind (a hand-edited preset) show the key's default.
    if (combo_device)
        _select_device(combo_device, c.get_text("device"));
    if (combo_scope_device)
        _select_device(combo_scope_device, c.get_text("device"));
    if (combo_scope_dev)
        _select_device(combo_scope_dev, c.get_text("device"));
    if (spin_delay)
        load_double(spin_delay, c, "delay_seconds", 1.0);
    if (spin_channel)
        load_int(spin_channel, c, "channel", 1);
    if (spin_voltage)
        load_double(spin_voltage, c, "voltage", 5.0);
    if (spin_current)
        load_double(spin_current, c, "current", 1.0);
    if (spin_field)
        load_double(spin_field, c, "field_gauss", 0.0);
    if (spin_voltage_mf)
        load_double(spin_voltage_mf, c, "voltage", 5.0);
    if (check_auto_output)
        check_auto_output->setChecked(c.get_bool("auto_output_on", true));
    if (combo_function) {
        const QString key = c.get_text("measure_function", QStringLiteral("DC_VOLTAGE"));
        // A key that is not in the table leaves the index at 0, which shows DC voltage.
        int index = 0;
        for (int i = 0; i < int(std::size(MEASURE_FUNCTIONS)); ++i) {
            if (key == QLatin1String(MEASURE_FUNCTIONS[i].second))
                index = i;
        }
        combo_function->setCurrentIndex(index);
    }
    if (combo_speed) {
        const double nplc = c.get_double("nplc", 1.0);
        // A stored NPLC need not be one of the three offered: up to 0.3 counts as fast, from 5 as
        // high precision, the rest as normal. A stored 3 therefore shows as normal, and get_config
        // writes it back as 1.0.
        combo_speed->setCurrentIndex(nplc <= 0.3 ? 0 : nplc >= 5 ? 2 : 1);
    }
    if (spin_measure_count)
        load_int(spin_measure_count, c, "measure_count", 1);
    if (spin_interval)
        load_double(spin_interval, c, "interval_ms", 100);
    if (spin_threshold)
        load_double(spin_threshold, c, "threshold", 5.0);
    if (combo_compare) {
        // The whole text has to match, so ">" does not find ">=". For an unknown operator findText
        // gives -1 and the box stays on its first entry.
        const int index = combo_compare->findText(c.get_text("compare_op", QStringLiteral(">")), Qt::MatchExactly);
        if (index >= 0)
            combo_compare->setCurrentIndex(index);
    }
    if (spin_timeout)
        load_double(spin_timeout, c, "timeout", 60.0);
    if (edit_message)
        edit_message->setText(c.get_text("log_message"));
    if (spin_temperature)
        load_double(spin_temperature, c, "temperature", 25.0);
    if (spin_power)
        load_double(spin_power, c, "power", 0.0);
    if (spin_current_source)
        load_double(spin_current_source, c, "current", 1.0);
    if (spin_waveform_ch)
        load_int(spin_waveform_ch, c, "channel", 1);
    if (edit_screenshot_path)
        edit_screenshot_path->setText(c.get_text("save_path"));
    if (edit_waveform_path)
        edit_waveform_path->setText(c.get_text("save_path"));
}

StepConfig ActionConfigDialog::get_config() const
{
    // Enter in the dialog accepts without the box losing focus: take in what is being typed.
    take_in_typed_values(this);
    // Starts from nothing, so the result holds only the keys of this action; other keys in
    // existing_config are not carried over.
    StepConfig c;
    switch (action_type) {
    case ActionType::DELAY:
        c.set("delay_seconds", spin_delay->value());
        break;
    case ActionType::POWER_ON:
    case ActionType::POWER_OFF:
        c.set("device", combo_data(combo_device));
        c.set("channel", spin_channel->value());
        break;
    case ActionType::SET_POWER:
        c.set("device", combo_data(combo_device));
        c.set("channel", spin_channel->value());
        c.set("voltage", spin_voltage->value());
        c.set("current", spin_current->value());
        break;
    case ActionType::SET_MAGNETIC_FIELD:
        c.set("field_gauss", spin_field->value());
        c.set("voltage", spin_voltage_mf->value());
        c.set("auto_output_on", check_auto_output->isChecked());
        break;
    case ActionType::MAGNETIC_FIELD_ON:
    case ActionType::MAGNETIC_FIELD_OFF:
        // Nothing is set, and load_existing_config returns early on such an empty config when the
        // step is opened again.
        break;
    case ActionType::MEASURE:
        c.set("device", combo_data(combo_device));
        // The index is within the table because the combo was filled from it and has an entry
        // selected from the first addItem on.
        c.set("measure_function", QString::fromLatin1(MEASURE_FUNCTIONS[combo_function->currentIndex()].second));
        // Writes the table's exact number, not the one that was loaded.
        c.set("nplc", MEASURE_SPEEDS[combo_speed->currentIndex()].second);
        c.set("measure_count", spin_measure_count->value());
        c.set("interval_ms", spin_interval->value());
        break;
    case ActionType::WAIT_CONDITION:
        c.set("device", combo_data(combo_device));
        c.set("threshold", spin_threshold->value());
        c.set("compare_op", combo_compare->currentText());
        c.set("timeout", spin_timeout->value());
        break;
    case ActionType::LOG_DATA:
        c.set("device", combo_data(combo_device));
        c.set("log_message", edit_message->text());
        break;
    case ActionType::THERMAL_SET_TEMPERATURE:
        c.set("device", combo_data(combo_device));
        c.set("temperature", spin_temperature->value());
        break;
    case ActionType::THERMAL_SET_POWER:
        c.set("device", combo_data(combo_device));
        c.set("power", spin_power->value());
        break;
    case ActionType::THERMAL_OUTPUT_ON:
    case ActionType::THERMAL_OUTPUT_OFF:
    case ActionType::THERMAL_START_MEASURE:
    case ActionType::THERMAL_STOP_MEASURE:
    case ActionType::CURRENT_SOURCE_OUTPUT_ON:
    case ActionType::CURRENT_SOURCE_OUTPUT_OFF:
        c.set("device", combo_data(combo_device));
        break;
    case ActionType::CURRENT_SOURCE_SET_CURRENT:
        c.set("device", combo_data(combo_device));
        c.set("current", spin_current_source->value());
        break;
    case ActionType::SCOPE_SCREENSHOT:
        c.set("device", combo_data(combo_scope_device));
        // An empty path is stored as it is; the automatic name promised by the placeholder text is
        // not made up here.
        c.set("save_path", edit_screenshot_path->text());
        break;
    case ActionType::SCOPE_WAVEFORM:
        c.set("device", combo_data(combo_scope_dev));
        c.set("channel", spin_waveform_ch->value());
        c.set("save_path", edit_waveform_path->text());
        break;
    }
    return c;
}

// Offers a time-stamped name under Desktop in the home directory, whatever the field holds now.
// The field is overwritten only if a path comes back, so otherwise the typed text stays.
void ActionConfigDialog::_browse(QLineEdit* field, const QString& prefix, const QString& extension, const QString& filters)
{
    // filePath only joins the parts and does not check that the folder exists.
    const QString start = QDir(QDir::homePath()).filePath(QStringLiteral("Desktop/") + prefix + timestamp_compact() + extension);
    const QString chosen = get_save_path_at(this, QStringLiteral("选择保存位置"), start, filters);
    if (!chosen.isEmpty())
        field->setText(chosen);
}

void ActionConfigDialog::_browse_screenshot_path()
{
    // The extension of the suggested name agrees with the first filter; keep the two together when
    // changing either.
    _browse(edit_screenshot_path, QStringLiteral("scope_screenshot_"), QStringLiteral(".png"),
            QStringLiteral("PNG图片 (*.png);;BMP图片 (*.bmp);;所有文件 (*.*)"));
}

void ActionConfigDialog::_browse_waveform_path()
{
    // The channel is not part of the suggested name, so exports of different channels differ only
    // by their time stamp.
    _browse(edit_waveform_path, QStringLiteral("waveform_data_"), QStringLiteral(".csv"),
            QStringLiteral("CSV文件 (*.csv);;所有文件 (*.*)"));
}
