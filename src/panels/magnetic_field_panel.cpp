// The magnetic-field panel's core: construction, layout, menu, readout, log, connection and
// sharing of the supply, the scan inputs and the clean-up.
#include "panels/magnetic_field_panel.h"
#include "panels/clamping_spin_box.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <optional>
#include <utility>

#include "common/console.h"
#include "common/failure_reason.h"
#include "common/number_text.h"
#include "common/text_util.h"
#include "common/time_text.h"
#include "device_manager.h"
#include "devices/magnetic_field_supply.h"
#include "dialogs/message_box.h"
#include "panels/panel_widgets.h"
#include "platform/serial/port_lister.h"
#include "platform/serial/serial_port.h"

namespace {

// Drives one magnet supply over a serial link and keeps the supply, the connected flag and the
// widgets in step. Construction builds the form and the menu and routes their signals through
// _guarded, which turns an exception into a console line. A supply is either made here by
// connect_device or adopted by _set_external_device_safe; _external_device records which, and
// cleanup closes only the panel's own. A timer polls voltage and current through update_display,
// which stands aside during a scan and stops the timer once the link is lost. Changes to device or
// connected are followed by _update_link, so the shared _link carries the same pair.
DirectoryDialogFunction g_directory_dialog;

// The match is exact and case-sensitive. Any other level gets the light grey that LOG_STYLE uses
// for plain text, so an unknown level still gives a readable line.
QString level_colour(const QString& level)
{
    if (level == QLatin1String("INFO"))
        return QStringLiteral("#4fc3f7");
    if (level == QLatin1String("SUCCESS"))
        return QStringLiteral("#81c784");
    if (level == QLatin1String("WARNING"))
        return QStringLiteral("#ffb74d");
    if (level == QLatin1String("ERROR"))
        return QStringLiteral("#e57373");
    return QStringLiteral("#d4d4d4");
}

const char* const OUTPUT_BUTTON_STYLE = R"(
            QPushButton {
                background-color: #4CAF50;
                color: white;
                font-weight: bold;
                font-size: 13px;
            }
            QPushButton:hover {
                background-color: #45a049;
            }
        )";

// Green while the output is off and red (OUTPUT_ON_STYLE) while it is on, so the warning colour
// stands for an energised coil. The two must be passed to output_faces in the order on, off.
const char* const OUTPUT_OFF_STYLE = R"(
                QPushButton {
                    background-color: #4CAF50;
                    color: white;
                    font-weight: bold;
                }
            )";
const char* const OUTPUT_ON_STYLE = R"(
                QPushButton {
                    background-color: #f44336;
                    color: white;
                    font-weight: bold;
                }
            )";

// Readout ticks in a row without any reading before the readout counts the supply as failed.
constexpr int MAX_FAILED_TICKS = 3;
// With MAX_FAILED_TICKS at 3, a silent supply is given up on the third tick, about 1.5 s after the
// last good one (500, 1000, 1500 ms), plus the time the queries themselves spend waiting.
constexpr int DISPLAY_PERIOD_MS = 500;

const char* const LOG_STYLE = R"(
            QTextEdit {
                background-color: #1e1e1e;
                color: #d4d4d4;
                font-family: Consolas, Monaco, monospace;
                font-size: 12px;
                border: 1px solid #333;
                border-radius: 4px;
                padding: 5px;
            }
        )";

QDoubleSpinBox* make_spin(QWidget* parent, int min_height, double minimum, double maximum, const QString& suffix,
                          int decimals)
{
    auto* spin = new ClampingSpinBox(parent);
    spin->setMinimumHeight(min_height);
    // QDoubleSpinBox rounds the limits to the number of decimals in force at the time of the call,
    // and setDecimals comes later. The ranges used in this panel have at most one decimal; a finer
    // limit would need setDecimals first.
    spin->setRange(minimum, maximum);
    spin->setSuffix(suffix);
    spin->setDecimals(decimals);
    return spin;
}

QPushButton* make_button(const QString& text, QWidget* parent, int min_height, int min_width = 0)
{
    auto* button = new QPushButton(text, parent);
    button->setMinimumHeight(min_height);
    // The default of 0 means that no minimum width is set, so the layout sizes the button from its
    // text.
    if (min_width > 0)
        button->setMinimumWidth(min_width);
    return button;
}

QLabel* make_label(const QString& text, QWidget* parent, int min_height, const QString& style = QString())
{
    auto* label = new QLabel(text, parent);
    label->setMinimumHeight(min_height);
    if (!style.isEmpty())
        label->setStyleSheet(style);
    return label;
}

}  // namespace

// The replacement is shared by every panel in the process, because it is kept in one file-level
// variable. Passing an empty function brings back QFileDialog, since select_save_dir tests the
// variable before calling it.
void set_directory_dialog(DirectoryDialogFunction dialog)
{
    g_directory_dialog = std::move(dialog);
}

// ---- construction ----

MagneticFieldPanel::MagneticFieldPanel(QWidget* parent, DeviceManager* device_manager_,
                                       std::shared_ptr<MagneticFieldSupply> external_device, bool external_connected)
    : QWidget(parent), device_manager(device_manager_)
{
    // Registration by name lets a ScanPoint be stored in a QVariant and passed through queued
    // signal connections.
    qRegisterMetaType<ScanPoint>("ScanPoint");
    // init_ui has to come first: it creates main_layout, to which init_menu attaches the menu bar.
    init_ui();
    init_menu();
    // Set only once the widgets exist. init_ui calls refresh_ports, which may find an open supply
    // and try to adopt it; _set_external_device_safe then returns early because this flag is still
    // false, and so does not touch labels and buttons that have not been made yet.
    _initialized = true;
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] { _guarded("update_display", [this] { update_display(); }); });
    timer->start(DISPLAY_PERIOD_MS);
    if (external_device && external_connected) {
        // Adoption waits for the event loop, so the constructor has returned and its caller can
        // connect to connection_changed before it is emitted. The lambda's shared_ptr keeps the
        // supply alive until then, and passing this as context drops the call if the panel is
        // destroyed first.
        QTimer::singleShot(200, this, [this, external_device] {
            _guarded("_set_external_device_safe", [this, external_device] { _set_external_device_safe(external_device); });
        });
    }
}

// Covers a panel that is destroyed without having been closed; after closeEvent the _cleaned_up
// flag makes this skip the second round.
MagneticFieldPanel::~MagneticFieldPanel()
{
    if (!_cleaned_up) {
        try {
            cleanup();
        } catch (...) {
            // cleanup() reports its own failures; a destructor throws nothing.
        }
    }
    // Needed even when cleanup has already run: cleanup ends with _update_link, which publishes
    // device once more, so the shared link must be emptied here as the last step.
    _link->clear();
}

// Runs body and reports whatever it throws to the console under the operation's name. Qt does not
// support exceptions leaving a slot, so a handler connected to a signal should go through here.
// Nothing tells the caller that body failed.
void MagneticFieldPanel::_guarded(const char* operation, const std::function<void()>& body)
{
    try {
        body();
    } catch (const std::exception& e) {
        console_line(QStringLiteral("[MagneticFieldPanel] ") + QString::fromLatin1(operation) + QStringLiteral(": ") +
                     QString::fromUtf8(e.what()));
    } catch (...) {
        console_line(QStringLiteral("[MagneticFieldPanel] ") + QString::fromLatin1(operation) +
                     QStringLiteral(": 未知错误"));
    }
}

void MagneticFieldPanel::init_ui()
{
    main_layout = new QVBoxLayout(this);
    main_layout->setSpacing(10);
    main_layout->setContentsMargins(10, 5, 10, 10);
    // Makes a slot without arguments from a member function; Qt drops the bool that clicked sends.
    // The name is kept as a bare pointer, so it must be a string literal or something else that
    // outlives the connection.
    const auto slot = [this](const char* name, void (MagneticFieldPanel::*method)()) {
        return [this, name, method] { _guarded(name, [this, method] { (this->*method)(); }); };
    };

    // Connection
    auto* connect_group = new QGroupBox(QStringLiteral("连接设置"), this);
    auto* connect_layout = new QGridLayout(connect_group);
    connect_layout->setSpacing(8);
    connect_layout->addWidget(new QLabel(QStringLiteral("串口:"), connect_group), 0, 0);
    combo_port = new QComboBox(connect_group);
    combo_port->setMinimumHeight(30);
    // At this point the call only fills the list and selects a port, since _initialized is still
    // false and no supply can be adopted. combo_port must already exist.
    refresh_ports();
    connect_layout->addWidget(combo_port, 0, 1);
    btn_refresh = make_button(QStringLiteral("刷新"), connect_group, 30, 60);
    connect(btn_refresh, &QPushButton::clicked, this, slot("refresh_ports", &MagneticFieldPanel::refresh_ports));
    connect_layout->addWidget(btn_refresh, 0, 2);
    connect_layout->addWidget(new QLabel(QStringLiteral("波特率:"), connect_group), 1, 0);
    combo_baud = new QComboBox(connect_group);
    combo_baud->setMinimumHeight(30);
    combo_baud->addItems({"9600", "19200", "38400", "57600", "115200"});
    combo_baud->setCurrentText(QStringLiteral("115200"));
    connect_layout->addWidget(combo_baud, 1, 1);
    btn_connect = make_button(QStringLiteral("连接"), connect_group, 30);
    connect(btn_connect, &QPushButton::clicked, this,
            slot("toggle_connection", &MagneticFieldPanel::toggle_connection));
    connect_layout->addWidget(btn_connect, 1, 2);
    lbl_status = make_label(QStringLiteral("○ 未连接"), connect_group, 25, QStringLiteral("color: #999; font-weight: bold;"));
    connect_layout->addWidget(lbl_status, 2, 0, 1, 3);
    main_layout->addWidget(connect_group);

    // Coil
    auto* coil_group = new QGroupBox(QStringLiteral("线圈参数"), this);
    auto* coil_layout = new QHBoxLayout(coil_group);
    coil_layout->setSpacing(10);
    lbl_coil_info = make_label(QStringLiteral("最大: -- Gs | 比例: -- A/Gs"), coil_group, 30);
    coil_layout->addWidget(lbl_coil_info, 1);
    btn_config = make_button(QStringLiteral("配置"), coil_group, 30, 60);
    connect(btn_config, &QPushButton::clicked, this, slot("open_coil_config", &MagneticFieldPanel::open_coil_config));
    coil_layout->addWidget(btn_config);
    main_layout->addWidget(coil_group);

    // Field
    auto* field_group = new QGroupBox(QStringLiteral("磁场设置"), this);
    auto* field_layout = new QGridLayout(field_group);
    field_layout->setSpacing(8);
    field_layout->addWidget(new QLabel(QStringLiteral("目标磁场:"), field_group), 0, 0);
    // The limits of ±1000 Gs hold only until a supply is present; update_coil_info then replaces
    // them with the coil's own maximum, here and in the two scan fields.
    spin_field = make_spin(field_group, 35, -1000, 1000, QStringLiteral(" Gs"), 1);
    spin_field->setValue(0);
    field_layout->addWidget(spin_field, 0, 1);
    btn_set_field = make_button(QStringLiteral("设置磁场"), field_group, 35);
    connect(btn_set_field, &QPushButton::clicked, this, slot("set_field", &MagneticFieldPanel::set_field));
    field_layout->addWidget(btn_set_field, 0, 2);
    field_layout->addWidget(new QLabel(QStringLiteral("快捷:"), field_group), 1, 0);
    combo_quick = new QComboBox(field_group);
    combo_quick->setMinimumHeight(30);
    combo_quick->addItems({"0 Gs", "50 Gs", "100 Gs", "150 Gs", "200 Gs"});
    field_layout->addWidget(combo_quick, 1, 1);
    btn_quick = make_button(QStringLiteral("应用"), field_group, 30);
    connect(btn_quick, &QPushButton::clicked, this, slot("quick_set_field", &MagneticFieldPanel::quick_set_field));
    field_layout->addWidget(btn_quick, 1, 2);
    lbl_equiv_current = make_label(QStringLiteral("等效电流: -- A"), field_group, 25, QStringLiteral("color: #666;"));
    field_layout->addWidget(lbl_equiv_current, 2, 0, 1, 3);
    field_layout->addWidget(new QLabel(QStringLiteral("当前磁场(实测):"), field_group), 3, 0);
    lbl_current_field = make_label(QStringLiteral("-- Gs"), field_group, 40, QStringLiteral("color: #4CAF50;"));
    lbl_current_field->setFont(QFont(QStringLiteral("Consolas"), 18, QFont::Bold));
    field_layout->addWidget(lbl_current_field, 3, 1, 1, 2);
    main_layout->addWidget(field_group);

    // Power
    auto* power_group = new QGroupBox(QStringLiteral("电源控制"), this);
    auto* power_layout = new QGridLayout(power_group);
    power_layout->setSpacing(8);
    power_layout->addWidget(new QLabel(QStringLiteral("电压:"), power_group), 0, 0);
    spin_voltage = make_spin(power_group, 30, 0, 60, QStringLiteral(" V"), 2);
    power_layout->addWidget(spin_voltage, 0, 1);
    btn_set_voltage = make_button(QStringLiteral("设置"), power_group, 30);
    connect(btn_set_voltage, &QPushButton::clicked, this, slot("set_voltage", &MagneticFieldPanel::set_voltage));
    power_layout->addWidget(btn_set_voltage, 0, 2);
    lbl_voltage_actual = make_label(QStringLiteral("-- V"), power_group, 30, QStringLiteral("color: #2196F3;"));
    lbl_voltage_actual->setFont(QFont(QStringLiteral("Consolas"), 11));
    power_layout->addWidget(lbl_voltage_actual, 0, 3);
    power_layout->addWidget(new QLabel(QStringLiteral("电流:"), power_group), 1, 0);
    spin_current = make_spin(power_group, 30, 0, 20, QStringLiteral(" A"), 3);
    power_layout->addWidget(spin_current, 1, 1);
    btn_set_current = make_button(QStringLiteral("设置"), power_group, 30);
    connect(btn_set_current, &QPushButton::clicked, this, slot("set_current", &MagneticFieldPanel::set_current));
    power_layout->addWidget(btn_set_current, 1, 2);
    lbl_current_actual = make_label(QStringLiteral("-- A"), power_group, 30, QStringLiteral("color: #FF9800;"));
    lbl_current_actual->setFont(QFont(QStringLiteral("Consolas"), 11));
    power_layout->addWidget(lbl_current_actual, 1, 3);
    btn_output = make_button(QStringLiteral("开启输出"), power_group, 40);
    btn_output->setStyleSheet(QString::fromUtf8(OUTPUT_BUTTON_STYLE));
    // No traffic: the driver's cached state, which every switch and read of the output keeps.
    output_switch = new SwitchButton(
        btn_output, SwitchButton::output_faces(QString::fromUtf8(OUTPUT_ON_STYLE), QString::fromUtf8(OUTPUT_OFF_STYLE)),
        [this]() -> std::optional<bool> {
            // Works on its own copy of the pointer, so the supply stays alive for the whole call.
            // Returning nullopt tells the switch that the state is unknown, which is not the same
            // as off.
            const auto supply = device;
            if (!connected || !supply)
                return std::nullopt;
            return supply->output_enabled.value();
        });
    connect(btn_output, &QPushButton::clicked, this, slot("toggle_output", &MagneticFieldPanel::toggle_output));
    power_layout->addWidget(btn_output, 2, 0, 1, 4);
    main_layout->addWidget(power_group);

    // Scan
    auto* scan_group = new QGroupBox(QStringLiteral("线性扫描"), this);
    auto* scan_layout = new QGridLayout(scan_group);
    scan_layout->setSpacing(8);
    scan_layout->addWidget(new QLabel(QStringLiteral("起始磁场:"), scan_group), 0, 0);
    spin_scan_start = make_spin(scan_group, 30, -1000, 1000, QStringLiteral(" Gs"), 2);
    spin_scan_start->setValue(0);
    scan_layout->addWidget(spin_scan_start, 0, 1);
    scan_layout->addWidget(new QLabel(QStringLiteral("终点磁场:"), scan_group), 0, 2);
    spin_scan_end = make_spin(scan_group, 30, -1000, 1000, QStringLiteral(" Gs"), 2);
    spin_scan_end->setValue(100);
    scan_layout->addWidget(spin_scan_end, 0, 3);
    scan_layout->addWidget(new QLabel(QStringLiteral("步进值:"), scan_group), 1, 0);
    spin_scan_step = make_spin(scan_group, 30, 0.1, 100, QStringLiteral(" Gs"), 2);
    spin_scan_step->setValue(10);
    scan_layout->addWidget(spin_scan_step, 1, 1);
    scan_layout->addWidget(new QLabel(QStringLiteral("步进时间:"), scan_group), 1, 2);
    spin_scan_time = make_spin(scan_group, 30, 0.1, 60, QStringLiteral(" 秒"), 2);
    spin_scan_time->setValue(1.0);
    scan_layout->addWidget(spin_scan_time, 1, 3);
    check_trigger = new QCheckBox(QStringLiteral("触发万用表测量"), scan_group);
    check_trigger->setMinimumHeight(25);
    connect(check_trigger, &QCheckBox::stateChanged, this,
            [this](int state) { _guarded("on_trigger_check_changed", [this, state] { on_trigger_check_changed(state); }); });
    scan_layout->addWidget(check_trigger, 2, 0, 1, 2);
    scan_layout->addWidget(new QLabel(QStringLiteral("万用表:"), scan_group), 2, 2);
    combo_multimeter = new QComboBox(scan_group);
    combo_multimeter->setMinimumHeight(25);
    // The empty item data marks this row as no meter; real rows carry the resource name.
    // refresh_multimeter_list adds the same row when it finds nothing.
    combo_multimeter->addItem(QStringLiteral("-- 无可用万用表 --"), QString());
    combo_multimeter->setEnabled(false);
    scan_layout->addWidget(combo_multimeter, 2, 3);
    scan_layout->addWidget(new QLabel(QStringLiteral("测量:"), scan_group), 3, 0);
    combo_measure_func = new QComboBox(scan_group);
    combo_measure_func->setMinimumHeight(25);
    combo_measure_func->addItems({"DC电压", "DC电流", "AC电压", "AC电流", "电阻"});
    combo_measure_func->setEnabled(false);
    combo_measure_func->setCurrentIndex(0);
    scan_layout->addWidget(combo_measure_func, 3, 1);
    lbl_scan_data_count = make_label(QStringLiteral("已采集: 0 点"), scan_group, 25,
                                     QStringLiteral("color: #9C27B0; font-weight: bold;"));
    lbl_scan_data_count->setVisible(false);
    scan_layout->addWidget(lbl_scan_data_count, 3, 2, 1, 2);
    scan_layout->addWidget(new QLabel(QStringLiteral("保存到:"), scan_group), 4, 0);
    // The folder is assumed to be Desktop under the home directory, and the check below catches
    // systems where it has another name or does not exist.
    const QString desktop = QDir::homePath() + QStringLiteral("/Desktop");
    QString default_dir = desktop;
    if (!QFileInfo(desktop).isDir()) {
        // The scan refuses a folder that does not exist; the fallback has to be there.
        default_dir = QCoreApplication::applicationDirPath() + QStringLiteral("/panels");
        QDir().mkpath(default_dir);
    }
    edit_save_dir = new QLineEdit(default_dir, scan_group);
    edit_save_dir->setMinimumHeight(25);
    scan_layout->addWidget(edit_save_dir, 4, 1, 1, 2);
    btn_select_dir = make_button(QStringLiteral("📂 选择"), scan_group, 25);
    connect(btn_select_dir, &QPushButton::clicked, this, slot("select_save_dir", &MagneticFieldPanel::select_save_dir));
    scan_layout->addWidget(btn_select_dir, 4, 3);
    btn_scan = make_button(QStringLiteral("开始扫描"), scan_group, 35);
    btn_scan->setStyleSheet(QStringLiteral("background-color: #2196F3; color: white; font-weight: bold;"));
    connect(btn_scan, &QPushButton::clicked, this, slot("toggle_scan", &MagneticFieldPanel::toggle_scan));
    scan_layout->addWidget(btn_scan, 5, 0, 1, 2);
    btn_stop_scan = make_button(QStringLiteral("停止扫描"), scan_group, 35);
    btn_stop_scan->setEnabled(false);
    connect(btn_stop_scan, &QPushButton::clicked, this, slot("stop_scan", &MagneticFieldPanel::stop_scan));
    scan_layout->addWidget(btn_stop_scan, 5, 2, 1, 2);
    progress_scan = new QProgressBar(scan_group);
    progress_scan->setMinimumHeight(25);
    progress_scan->setFormat(QStringLiteral("扫描进度: %p%"));
    // rowCount() is one past the last row in use: rows 0 to 5 are filled above, so the bar lands
    // in row 6 and moves down by itself if another row is added before it.
    scan_layout->addWidget(progress_scan, scan_layout->rowCount(), 0, 1, 4);
    main_layout->addWidget(scan_group);

    // Log
    auto* log_group = new QGroupBox(QStringLiteral("操作日志"), this);
    log_group->setMaximumHeight(150);
    auto* log_layout = new QVBoxLayout(log_group);
    log_layout->setContentsMargins(8, 8, 8, 8);
    log_text = new QTextEdit(log_group);
    log_text->setReadOnly(true);
    log_text->setStyleSheet(QString::fromUtf8(LOG_STYLE));
    log_layout->addWidget(log_text);
    main_layout->addWidget(log_group);

    // This also fires when update_coil_info narrows the range and the old value no longer fits: Qt
    // clamps the value and emits valueChanged, so the equivalent current follows without an extra
    // call.
    connect(spin_field, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
            [this] { _guarded("update_equiv_current", [this] { update_equiv_current(); }); });
    // The buttons that act on the supply start disabled; connect_device and
    // _set_external_device_safe enable them once a supply is there.
    _set_controls_enabled(false);
}

// Builds the menus from one table of titles and entries, so a new command needs only a new row.
// The name in each row is what _guarded prints if the handler throws.
void MagneticFieldPanel::init_menu()
{
    menu_bar = new QMenuBar(this);
    struct Entry {
        const char* text;  // nullptr: a separator
        const char* name;
        std::function<void()> handler;
    };
    const auto entry = [this](const char* text, const char* name, void (MagneticFieldPanel::*method)()) {
        return Entry{text, name, [this, method] { (this->*method)(); }};
    };
    // An entry with null text stands for a separator. The loop below tests text before it uses the
    // name or the handler, both of which are empty here.
    const Entry separator{nullptr, nullptr, {}};
    const std::vector<std::pair<const char*, std::vector<Entry>>> menus{
        {"设置",
         {entry("电源预设配置", "open_preset_config", &MagneticFieldPanel::open_preset_config), separator,
          entry("加载配置", "load_config_file", &MagneticFieldPanel::load_config_file),
          entry("保存配置", "save_config_file", &MagneticFieldPanel::save_config_file)}},
        {"保护",
         {entry("过压保护(OVP)设置", "open_ovp_config", &MagneticFieldPanel::open_ovp_config),
          entry("过流保护(OCP)设置", "open_ocp_config", &MagneticFieldPanel::open_ocp_config), separator,
          entry("查询保护状态", "query_protection_status", &MagneticFieldPanel::query_protection_status),
          entry("清除保护状态", "clear_protection", &MagneticFieldPanel::clear_protection)}},
        {"系统",
         {entry("设置波特率", "set_baudrate", &MagneticFieldPanel::set_baudrate), separator,
          entry("查询设备ID", "query_device_id", &MagneticFieldPanel::query_device_id),
          entry("查询SCPI版本", "query_scpi_version", &MagneticFieldPanel::query_scpi_version), separator,
          entry("复位设备(*RST)", "reset_device", &MagneticFieldPanel::reset_device), separator,
          entry("本地模式", "set_local_mode", &MagneticFieldPanel::set_local_mode),
          entry("远程模式", "set_remote_mode", &MagneticFieldPanel::set_remote_mode),
          entry("锁定模式", "set_lock_mode", &MagneticFieldPanel::set_lock_mode), separator,
          Entry{"开启蜂鸣器", "set_beep", [this] { set_beep(true); }},
          Entry{"关闭蜂鸣器", "set_beep", [this] { set_beep(false); }}}},
        {"存储",
         {entry("保存当前配置到组...", "save_to_group", &MagneticFieldPanel::save_to_group),
          entry("从组加载配置...", "load_from_group", &MagneticFieldPanel::load_from_group), separator,
          entry("查询当前存储位置", "query_memory_position", &MagneticFieldPanel::query_memory_position)}},
    };
    for (const auto& [title, entries] : menus) {
        QMenu* menu = menu_bar->addMenu(QString::fromUtf8(title));
        for (const Entry& e : entries) {
            if (!e.text) {
                menu->addSeparator();
                continue;
            }
            auto* action = new QAction(QString::fromUtf8(e.text), this);
            const char* name = e.name;
            // The handler is copied because menus is a local table that is gone when init_menu
            // returns, while the action lives on with the panel. The name can stay a pointer since
            // it refers to a string literal.
            const auto handler = e.handler;
            connect(action, &QAction::triggered, this, [this, name, handler] { _guarded(name, handler); });
            menu->addAction(action);
        }
    }
    main_layout->setMenuBar(menu_bar);
}

// ---- core ----

std::shared_ptr<MagneticFieldSupply> MagneticFieldPanel::get_device() const
{
    // device can be set while connected is false, for example while listeners handle
    // connection_changed(false) in disconnect_device. Callers get null in that case, not a closed
    // supply.
    return connected ? device : nullptr;
}

// The gate for actions that need a supply: it returns false after telling the user, so the caller
// can simply return without a message of its own. It looks only at the panel's own state and sends
// nothing to the supply.
bool MagneticFieldPanel::check_connection()
{
    if (connected && device)
        return true;
    message_warning(this, QStringLiteral("未连接"), QStringLiteral("请先连接设备"));
    return false;
}

void MagneticFieldPanel::log(const QString& message, const QString& level)
{
    if (!log_text)
        return;
    // Only the line's frame is markup: a message carries the supply's and the meter's replies.
    log_text->append(QStringLiteral("<span style=\"color: #888\">[") + time_hms() +
                     QStringLiteral("]</span> <span style=\"color: ") + level_colour(level) + QStringLiteral("\">") +
                     message.toHtmlEscaped() + QStringLiteral("</span>"));
    // Keeps the newest line in view, even if the user had scrolled up.
    log_text->verticalScrollBar()->setValue(log_text->verticalScrollBar()->maximum());
}

void MagneticFieldPanel::_set_controls_enabled(bool enabled)
{
    // btn_connect is left out on purpose of use: it has to work while there is no supply. The null
    // test lets this run before all the buttons have been made.
    for (QPushButton* b : {btn_set_field, btn_set_voltage, btn_set_current, btn_output, btn_scan}) {
        if (b)
            b->setEnabled(enabled);
    }
}

// One readout tick. It first checks port and state, then asks for voltage and current, and
// collects any reason for a lost link in lost, which is shown once at the end. During a scan it
// does nothing, so the readout adds no queries of its own to the scan's traffic.
void MagneticFieldPanel::update_display()
{
    if (!_initialized || !connected || !device || _scan_running || _link_lost)
        return;
    const auto supply = device;
    // Opened before the queries so that a reason recorded while they run is at hand when the link
    // has to be declared lost.
    FailureReasonScope failure;
    QString lost;
    // Prefers the reason the supply itself has kept, then the one caught during this tick, and
    // falls back to a plain text. The result is never empty, which matters because an empty lost
    // means the link is alive.
    const auto lost_reason = [&supply, &failure] {
        QString why = supply->link_failure();
        if (why.isEmpty())
            why = failure.reason();
        return why.isEmpty() ? QStringLiteral("串口已关闭") : why;
    };
    try {
        // Checked before any query, so a supply that is already closed is reported at once and
        // does not have to miss three ticks first.
        const auto port = supply->_serial();
        if (!port || !port->is_open() || supply->state.load() != MagneticFieldSupply::DeviceState::CONNECTED) {
            lost = lost_reason();
        } else {
            const auto voltage = supply->query_voltage();
            // A missed voltage reading leaves the previous number standing until the next good
            // one.
            if (voltage && lbl_voltage_actual)
                lbl_voltage_actual->setText(format_fixed(*voltage, 2) + QStringLiteral(" V"));
            const auto current = supply->query_current();
            if (current && lbl_current_actual) {
                lbl_current_actual->setText(format_fixed(*current, 3) + QStringLiteral(" A"));
                // The field is not measured on its own: it is worked out from the measured current
                // with the supply's coil ratio, so it is only as right as the coil settings.
                if (lbl_current_field)
                    lbl_current_field->setText(format_fixed(supply->current_to_field(*current), 1) + QStringLiteral(" Gs"));
            } else if (lbl_current_field) {
                // Without a current there is nothing to derive the field from, so the large figure
                // is blanked instead of showing an old field as the present one.
                lbl_current_field->setText(QStringLiteral("-- Gs"));
            }
            // The state is tested a second time because it may have changed while the queries ran;
            // a supply that dropped out then is lost now, whatever the tick count says.
            if (supply->state.load() != MagneticFieldSupply::DeviceState::CONNECTED) {
                lost = lost_reason();
            } else if (voltage || current) {
                // One answer of the two is enough to prove the link. Two misses, one good tick and
                // another miss leave the count at 1, so only three misses in a row reach the
                // limit.
                _failed_ticks = 0;
            } else if (++_failed_ticks >= MAX_FAILED_TICKS) {
                lost = failure.reason().isEmpty() ? QStringLiteral("读数无应答") : failure.reason();
                // The driver's verdict, not only this window's: the device tree lets the supply go
                // and a reconnect opens its port again.
                supply->mark_lost(lost);
            }
        }
    } catch (const std::exception& e) {
        // An exception counts as a lost link straight away, without waiting for further ticks.
        lost = QString::fromUtf8(e.what());
    }
    if (!lost.isEmpty())
        _show_link_lost(lost);
}

// Returns an empty string while the link is good and the reason otherwise, so callers can test the
// text alone. Unlike update_display it also asks whether the other end has gone while the port
// still counts as open.
QString MagneticFieldPanel::_dead_link_reason(const MagneticFieldSupply& supply)
{
    const auto port = supply._serial();
    const bool hung_up = port && port->is_open() && port->peer_closed();
    if (port && port->is_open() && !hung_up && supply.state.load() == MagneticFieldSupply::DeviceState::CONNECTED)
        return {};
    // The supply's own reason comes first because it says more than the two general texts, which
    // only tell a hung-up port from a closed one.
    const QString why = supply.link_failure();
    if (!why.isEmpty())
        return why;
    return hung_up ? QStringLiteral("串口已挂断") : QStringLiteral("串口已关闭");
}

// Shows the loss but keeps device and connected as they are, so the button still offers to
// disconnect and the supply can be released in the usual way. Setting _link_lost also keeps
// update_display and set_device from reporting the same loss again.
void MagneticFieldPanel::_show_link_lost(const QString& reason)
{
    _link_lost = true;
    if (timer)
        timer->stop();
    log(QStringLiteral("连接已断开: ") + reason, QStringLiteral("ERROR"));
    if (lbl_status) {
        lbl_status->setText(QStringLiteral("⚠ 连接已断开"));
        lbl_status->setStyleSheet(QStringLiteral("color: #f44336; font-weight: bold;"));
    }
    show_readouts_stale({lbl_voltage_actual, lbl_current_actual, lbl_current_field}, true);
    // Makes the output button reread the supply's state, which may have changed with the loss of
    // the link.
    if (output_switch)
        output_switch->refresh();
}

// Undoes _show_link_lost when a supply is connected or adopted. The miss count is cleared in
// either case, so a new supply does not inherit misses from the one before.
void MagneticFieldPanel::_show_link_live()
{
    show_readouts_stale({lbl_voltage_actual, lbl_current_actual, lbl_current_field}, false);
    _failed_ticks = 0;
    // exchange clears the flag and hands back its old value; if no loss had been shown, the timer
    // was not stopped by one and needs no restart.
    if (!std::exchange(_link_lost, false))
        return;
    if (timer && !timer->isActive() && !_scan_running && !_cleaned_up)
        timer->start(DISPLAY_PERIOD_MS);
}

void MagneticFieldPanel::_log_failure(const QString& what, const QString& reason)
{
    log(with_reason_text(what, reason), QStringLiteral("ERROR"));
}

void MagneticFieldPanel::update_coil_info()
{
    const auto supply = device;
    if (!supply || !lbl_coil_info)
        return;
    // With a maximum of 200 Gs the three fields accept -200 to 200, and an entry of 250 made
    // earlier is pulled down to 200. The supply's coil values must therefore be loaded before this
    // runs.
    const double max_field = supply->max_field_gauss;
    lbl_coil_info->setText(QStringLiteral("最大: ") + format_shortest(max_field) + QStringLiteral(" Gs | 比例: ") +
                           format_shortest(supply->current_per_gauss) + QStringLiteral(" A/Gs | 电阻: ") +
                           format_shortest(supply->coil_resistance) + QStringLiteral(" Ω"));
    for (QDoubleSpinBox* spin : {spin_field, spin_scan_start, spin_scan_end}) {
        if (spin)
            spin->setRange(-max_field, max_field);
    }
}

void MagneticFieldPanel::_stop_scan_timer()
{
    if (!_scan_timer)
        return;
    _scan_timer->stop();
    // The timer may be the sender of the tick that is ending the scan.
    _scan_timer->deleteLater();
    // Clearing the pointer makes a second call do nothing, as when cleanup follows a scan that has
    // already ended.
    _scan_timer = nullptr;
}

// The order matters: polling stops first, then the output of a running scan is switched off while
// the port is still open, and only then is the port closed. device is kept, so _update_link at the
// end still publishes it.
void MagneticFieldPanel::cleanup()
{
    if (timer)
        timer->stop();
    const auto supply = device;
    if (_scan_running && supply) {
        // A scan cut off by closing must not leave the coil energised.
        bool off = false;
        try {
            // A failure here must not stop the rest of the clean-up, so it is swallowed; the
            // button is refreshed only if the supply confirmed the switch.
            off = supply->output_off();
        } catch (...) {
        }
        if (off && output_switch)
            output_switch->refresh();
    }
    _stop_scan_timer();
    _scan_running = false;
    // An adopted supply belongs to whoever opened it and may be in use elsewhere, so its port
    // stays open and connected keeps its value.
    if (!_external_device && supply) {
        try {
            supply->disconnect();
        } catch (const std::exception& e) {
            console_line(QStringLiteral("[MagneticFieldPanel] cleanup: ") + QString::fromUtf8(e.what()));
        }
        connected = false;
    }
    // From here on _show_link_live and select_save_dir no longer restart the timer, for instance
    // when a folder dialog returns after the panel has been closed.
    _cleaned_up = true;
    _update_link();
}

// Releases the supply as soon as the window closes, which can be well before the object is
// destroyed.
void MagneticFieldPanel::closeEvent(QCloseEvent* event)
{
    cleanup();
    event->accept();
}

// Publishes device and connected as a pair. Call it after changing either one, or the holders of
// _link go on working with the old supply.
void MagneticFieldPanel::_update_link()
{
    _link->set(device, connected);
}

// ---- connection ----

void MagneticFieldPanel::_show_connected(bool on)
{
    btn_connect->setText(on ? QStringLiteral("断开") : QStringLiteral("连接"));
    lbl_status->setText(on ? QStringLiteral("● 已连接") : QStringLiteral("○ 未连接"));
    lbl_status->setStyleSheet(on ? QStringLiteral("color: #4CAF50; font-weight: bold;")
                                 : QStringLiteral("color: #999; font-weight: bold;"));
}

// Must be called while device still points to the old supply and, in disconnect_device, before its
// port is closed, so that _finish_scan works on the supply the scan was using.
void MagneticFieldPanel::_end_scan_for_lost_supply()
{
    if (_scan_running)
        _finish_scan(false, QStringLiteral("电源已断开"));
}

void MagneticFieldPanel::refresh_ports()
{
    combo_port->clear();
    // The visible text adds a description, while the item data holds the bare port name that
    // connect_device opens and that findData looks up below.
    for (const SerialPortInfo& info : list_serial_ports())
        combo_port->addItem(info.device + QStringLiteral(" - ") + info.description, info.device);
    if (!device_manager)
        return;
    for (const auto& [key, driver] : device_manager->get_all_serial_devices().snapshot()) {
        auto supply = std::dynamic_pointer_cast<MagneticFieldSupply>(driver);
        if (!supply)
            continue;
        // A supply registered under COM3 selects the COM3 row if the system lists it. If not, a
        // row for COM3 is added at the end and selected, so the port in use can always be seen.
        const int index = combo_port->findData(key);
        if (index >= 0) {
            combo_port->setCurrentIndex(index);
        } else {
            combo_port->addItem(key + QStringLiteral(" (已连接)"), key);
            combo_port->setCurrentIndex(combo_port->count() - 1);
        }
        // Adopts a supply only when the panel holds none, so refreshing the list never replaces
        // the current one.
        if (!_external_device && !device)
            _set_external_device(supply);
        // Only the first supply found is considered, since the panel handles one at a time.
        break;
    }
}

void MagneticFieldPanel::toggle_connection()
{
    if (connected)
        disconnect_device();
    else
        connect_device();
}

void MagneticFieldPanel::connect_device()
{
    QString port = combo_port->currentData().toString();
    // Rows filled by refresh_ports carry the port name as data; the visible text is used only when
    // a row has none.
    if (port.isEmpty())
        port = combo_port->currentText();
    const int baud = combo_baud->currentText().toInt();
    try {
        auto supply = std::make_shared<MagneticFieldSupply>(port, baud);
        device = supply;
        _update_link();
        // Has to exist before connect() is called, so that the reason for a failure can be put in
        // the log and in the message.
        const FailureReasonScope failure;
        if (!supply->connect()) {
            _log_failure(QStringLiteral("连接失败"), failure.reason());
            message_warning(this, QStringLiteral("连接失败"), failure.text(QStringLiteral("无法连接到设备")));
            return;
        }
        connected = true;
        // Marks the supply as the panel's own, which means that cleanup closes it and
        // disconnect_device removes its registration.
        _external_device = false;
        _update_link();
        _show_connected(true);
        _show_link_live();
        log(QStringLiteral("已连接: ") + port);
        _read_output_state(*supply);
        update_coil_info();
        // Registering makes the supply visible to others that look through the serial devices, as
        // refresh_ports does. It is done before the signal, so listeners already find it there.
        if (device_manager)
            device_manager->register_serial_device(port, supply);
        emit connection_changed(true);
        // A listener may have released or replaced the supply meanwhile.
        _set_controls_enabled(connected);
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        log(QStringLiteral("连接错误: ") + text);
        message_warning(this, QStringLiteral("连接错误"), text);
    }
}

// Ends a scan, closes the port, removes the registration and only then tells the listeners. An
// adopted supply is closed as well, but its registration is left to the one who made it.
void MagneticFieldPanel::disconnect_device()
{
    _end_scan_for_lost_supply();
    // Both flags and the port name are copied now because the members are reset before they are
    // needed again.
    const bool was_connected = connected;
    const bool was_external = _external_device;
    const auto supply = device;
    const QString port = supply ? supply->port : QString();
    if (supply)
        supply->disconnect();
    if (!was_external && device_manager && !port.isEmpty() && device_manager->get_all_serial_devices().contains(port))
        device_manager->unregister_serial_device(port);
    connected = false;
    _external_device = false;
    _update_link();
    _show_connected(false);
    log(QStringLiteral("已断开连接"));
    if (was_connected)
        emit connection_changed(false);  // listeners still find the closed supply in `device`
    // A listener may have put another supply in place during the signal. Then device no longer
    // equals supply and must stay; for the same reason the buttons follow connected and are not
    // simply disabled.
    if (device == supply) {
        device = nullptr;
        _update_link();
    }
    _set_controls_enabled(connected);
}

// Entry point for whoever owns the supply: a supply with connected_ true is adopted, any other
// combination releases the current one. Releasing drops the panel's reference without closing the
// port, and unlike disconnect_device it emits no signal.
void MagneticFieldPanel::set_device(std::shared_ptr<MagneticFieldSupply> supply, bool connected_)
{
    if (connected_ && supply) {
        _set_external_device_safe(std::move(supply));
        return;
    }
    // Released because its link died (the main window's health check can see that before the
    // readout does): the window says so with the reason, as its own readout would have.
    if (device && connected && !_link_lost) {
        // Has to be asked before device is cleared below. A healthy link gives an empty text, and
        // the release then goes through without an error line.
        const QString lost = _dead_link_reason(*device);
        if (!lost.isEmpty())
            _show_link_lost(lost);
    }
    _end_scan_for_lost_supply();
    connected = false;
    _external_device = false;
    device = nullptr;
    _update_link();
    _show_connected(false);
    _set_controls_enabled(false);
}

void MagneticFieldPanel::_set_external_device(std::shared_ptr<MagneticFieldSupply> supply)
{
    _set_external_device_safe(std::move(supply));
}

void MagneticFieldPanel::_set_external_device_safe(std::shared_ptr<MagneticFieldSupply> supply)
{
    try {
        if (!_initialized || !supply)
            return;
        const auto port = supply->_serial();
        // A supply whose port is not open is turned away before anything has changed, so the panel
        // keeps what it had.
        if (!port || !port->is_open())
            return;
        if (supply != device)
            _end_scan_for_lost_supply();  // a scan never moves to another supply
        device = supply;
        connected = true;
        _external_device = true;
        _update_link();
        _show_connected(true);
        _show_link_live();
        // The stored settings are optional: if loading throws, the supply is used with the values
        // it holds. This comes before update_coil_info, which shows those values and sets the
        // field limits from them.
        try {
            supply->load_config();
        } catch (...) {
        }
        update_coil_info();
        _read_output_state(*supply);
        log(QStringLiteral("使用已连接的设备: ") + (supply->port.isEmpty() ? QStringLiteral("Unknown") : supply->port));
        // Done before the signal: if a listener releases the supply through set_device, its
        // disabling of the buttons comes later and stands.
        _set_controls_enabled(true);
        emit connection_changed(true);
    } catch (const std::exception& e) {
        console_line(QStringLiteral("设置外部设备失败: ") + QString::fromUtf8(e.what()));
    }
}

// ---- scan inputs ----

void MagneticFieldPanel::on_trigger_check_changed(int state)
{
    const bool ticked = state == Qt::Checked;
    if (combo_multimeter)
        combo_multimeter->setEnabled(ticked);
    if (combo_measure_func)
        combo_measure_func->setEnabled(ticked);
    if (lbl_scan_data_count)
        lbl_scan_data_count->setVisible(ticked);
    // The list is rebuilt on each tick of the box, so it offers the meters connected at that
    // moment.
    if (ticked)
        refresh_multimeter_list();
}

void MagneticFieldPanel::refresh_multimeter_list()
{
    if (!combo_multimeter)
        return;
    combo_multimeter->clear();
    if (device_manager) {
        // Each row is shown as the brand in brackets followed by the resource name, while the item
        // data holds the resource alone for finding the device again.
        for (const auto& [resource, driver] : device_manager->get_all_devices().snapshot()) {
            if (driver && driver->device_type == DeviceType::MULTIMETER)
                combo_multimeter->addItem(QStringLiteral("[") + display_text(driver->brand) + QStringLiteral("] ") + resource,
                                          resource);
        }
    }
    if (combo_multimeter->count() == 0) {
        combo_multimeter->addItem(QStringLiteral("-- 无可用万用表 --"), QString());
        log(QStringLiteral("未检测到已连接的万用表，请先在主窗口连接万用表"));
    }
}

void MagneticFieldPanel::select_save_dir()
{
    // A blank or vanished folder cannot serve as a starting point, so the dialog then opens at the
    // desktop.
    QString start = edit_save_dir ? strip_whitespace(edit_save_dir->text()) : QString();
    if (start.isEmpty() || !QFileInfo(start).isDir())
        start = QDir::homePath() + QDir::separator() + QStringLiteral("Desktop");
    // A modal dialog runs its own event loop, in which the timer would go on firing and the serial
    // queries would make the dialog stutter. Polling therefore pauses until the dialog closes.
    if (timer)
        timer->stop();
    const auto restart = [this] {
        // Checked when the dialog has closed, not before it opened, because the connection can end
        // or the panel can be closed in the meantime.
        if (connected && timer && !_cleaned_up)
            timer->start(DISPLAY_PERIOD_MS);
    };
    try {
        const QString title = QStringLiteral("选择扫描数据保存文件夹");
        const QString chosen = g_directory_dialog
                                   ? g_directory_dialog(this, title, start)
                                   : QFileDialog::getExistingDirectory(this, title, start, QFileDialog::ShowDirsOnly);
        // An empty result means the user cancelled; the folder already entered then stays as it
        // is.
        if (!chosen.isEmpty()) {
            edit_save_dir->setText(chosen);
            log(QStringLiteral("保存文件夹: ") + chosen);
        }
    } catch (...) {
        // Polling must resume on this path too. The exception is then passed on, so that _guarded
        // can report it.
        restart();
        throw;
    }
    restart();
}
