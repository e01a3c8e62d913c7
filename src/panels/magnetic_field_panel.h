#pragma once
// The magnetic-field panel: connects a field supply of its own or adopts the device manager's,
// shows voltage, current and field every 500 ms, sets field, voltage and current, switches the
// output, runs the timer-driven linear field scan with optional multimeter readings, writes the
// scan files, and offers the supply's coil, protection, system and storage commands from its
// menu bar.
//
// Threads: everything runs on the GUI thread. Flows reach the supply only through link(), a
// thread-safe handle that the panel keeps current after every change of `device` or `connected`,
// so the worker never touches this widget.

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "automation/flow_context.h"

class BaseDevice;
class DeviceManager;
class MagneticFieldSupply;
class QCheckBox;
class QCloseEvent;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QMenuBar;
class QProgressBar;
class QPushButton;
class QTextEdit;
class QTimer;
class QVBoxLayout;
class SwitchButton;

// One step of a field scan.
struct ScanPoint {
    QString timestamp;  // "yyyy-MM-dd HH:mm:ss", after the set point and the read-back
    double field_gauss = 0.0;
    // With a meter: the reading (none when it held no value), its unit and the scan's function;
    // or, when the reading threw, only the error text.
    bool has_measurement = false;
    std::optional<double> measure_value;
    QString measure_unit;
    QString measure_function;
    std::optional<QString> measure_error;
};

// The directory dialog of select_save_dir; tests install their own. nullptr restores
// QFileDialog::getExistingDirectory. It neither reads nor changes the remembered save folder.
using DirectoryDialogFunction = std::function<QString(QWidget*, const QString& title, const QString& start)>;
void set_directory_dialog(DirectoryDialogFunction dialog);

class MagneticFieldPanel : public QWidget {
    Q_OBJECT

public:
    MagneticFieldPanel(QWidget* parent = nullptr, DeviceManager* device_manager = nullptr,
                       std::shared_ptr<MagneticFieldSupply> external_device = nullptr, bool external_connected = false);
    ~MagneticFieldPanel() override;

    // ---- core ----
    std::shared_ptr<MagneticFieldSupply> get_device() const;
    std::shared_ptr<MagneticFieldPanelLink> link() const { return _link; }
    bool check_connection();
    void log(const QString& message, const QString& level = QStringLiteral("INFO"));
    void _set_controls_enabled(bool enabled);
    void update_display();
    void update_coil_info();
    void _stop_scan_timer();
    void cleanup();

    // ---- connection ----
    void refresh_ports();
    void toggle_connection();
    void connect_device();
    void disconnect_device();
    void set_device(std::shared_ptr<MagneticFieldSupply> device, bool connected = false);
    void _set_external_device(std::shared_ptr<MagneticFieldSupply> device);
    void _set_external_device_safe(std::shared_ptr<MagneticFieldSupply> device);

    // ---- scan inputs ----
    void on_trigger_check_changed(int state);
    void refresh_multimeter_list();
    void select_save_dir();

    // ---- set points and output ----
    void update_equiv_current();
    void set_field();
    void quick_set_field();
    void set_voltage();
    void set_current();
    void toggle_output();
    void set_field_value(double field_gauss);

    // ---- scan ----
    void toggle_scan();
    void start_scan();
    void _scan_tick();
    void _finish_scan(bool success, const QString& message);
    void stop_scan();
    // The instrument under key (the supply's port, the scan meter's resource) is about to be
    // disconnected elsewhere: a running scan that uses it ends as the stop button ends it.
    void end_scan_for_disconnect(const QString& key);
    void _resume_display_timer();

    // ---- scan files ----
    void _auto_save_scan_data();
    void save_scan_data();

    // ---- coil and settings file ----
    void open_coil_config();
    void save_config_file();
    void load_config_file();

    // ---- protection ----
    void open_preset_config();
    void open_ovp_config();
    void open_ocp_config();
    void query_protection_status();
    void clear_protection();

    // ---- system and storage ----
    void query_device_id();
    void query_scpi_version();
    void query_memory_position();
    void reset_device();
    void set_local_mode();
    void set_remote_mode();
    void set_lock_mode();
    void set_beep(bool enabled);
    void set_baudrate();
    void save_to_group();
    void load_from_group();

    // ---- state ----
    std::shared_ptr<MagneticFieldSupply> device;
    DeviceManager* const device_manager;
    bool connected = false;
    std::vector<ScanPoint> scan_data;
    bool _external_device = false;
    std::shared_ptr<BaseDevice> _scan_multimeter;
    QString _scan_measure_function = QStringLiteral("DC_VOLTAGE");
    QString _scan_save_path;
    QTimer* _scan_timer = nullptr;
    bool _scan_running = false;
    double _scan_current_field = 0.0;
    int _scan_direction = 1;
    int _scan_step_count = 0;
    int _scan_total_steps = 0;
    QTimer* timer = nullptr;
    bool _initialized = false;

    // ---- widgets ----
    QMenuBar* menu_bar = nullptr;
    QComboBox* combo_port = nullptr;
    QPushButton* btn_refresh = nullptr;
    QComboBox* combo_baud = nullptr;
    QPushButton* btn_connect = nullptr;
    QLabel* lbl_status = nullptr;
    QLabel* lbl_coil_info = nullptr;
    QPushButton* btn_config = nullptr;
    QDoubleSpinBox* spin_field = nullptr;
    QPushButton* btn_set_field = nullptr;
    QComboBox* combo_quick = nullptr;
    QPushButton* btn_quick = nullptr;
    QLabel* lbl_equiv_current = nullptr;
    QLabel* lbl_current_field = nullptr;
    QDoubleSpinBox* spin_voltage = nullptr;
    QPushButton* btn_set_voltage = nullptr;
    QLabel* lbl_voltage_actual = nullptr;
    QDoubleSpinBox* spin_current = nullptr;
    QPushButton* btn_set_current = nullptr;
    QLabel* lbl_current_actual = nullptr;
    QPushButton* btn_output = nullptr;
    // The output button's face: follows the supply's cached output state, whoever switched it.
    SwitchButton* output_switch = nullptr;
    QDoubleSpinBox* spin_scan_start = nullptr;
    QDoubleSpinBox* spin_scan_end = nullptr;
    QDoubleSpinBox* spin_scan_step = nullptr;
    QDoubleSpinBox* spin_scan_time = nullptr;
    QCheckBox* check_trigger = nullptr;
    QComboBox* combo_multimeter = nullptr;
    QComboBox* combo_measure_func = nullptr;
    QLabel* lbl_scan_data_count = nullptr;
    QLineEdit* edit_save_dir = nullptr;
    QPushButton* btn_select_dir = nullptr;
    QPushButton* btn_scan = nullptr;
    QPushButton* btn_stop_scan = nullptr;
    QProgressBar* progress_scan = nullptr;
    QTextEdit* log_text = nullptr;

signals:
    void field_changed(double field_gauss);
    void output_changed(bool on);
    void measurement_ready(const ScanPoint& point);
    void connection_changed(bool connected);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void init_ui();
    void init_menu();
    // Runs a slot's body; an error it leaves uncaught prints "[MagneticFieldPanel] <operation>: <error>".
    void _guarded(const char* operation, const std::function<void()>& body);
    // The link follows `device` and `connected`.
    void _update_link();
    void _show_connected(bool on);
    // The readout found the supply failed: the ERROR line with `reason`, the status lost, the
    // readouts kept but stale, the readout stopped until a supply is connected or adopted again.
    void _show_link_lost(const QString& reason);
    // Why `supply`'s link is gone (its recorded failure, else a closed or hung-up port); empty
    // while it is open and connected. Nothing is sent.
    static QString _dead_link_reason(const MagneticFieldSupply& supply);
    // A supply connected or adopted: live readouts again, and the readout a loss stopped restarts.
    void _show_link_live();
    // A failure of a control, in the log at ERROR with the reason the driver left on this thread.
    void _log_failure(const QString& what, const QString& reason);
    // Asks the supply for its output once; the button follows what it answered.
    void _read_output_state(MagneticFieldSupply& supply);
    // Asks the supply for its output during a scan step: empty while it is on, else why the scan
    // cannot go on ("输出已被关闭", "电源无应答", "输出状态未知").
    QString _scan_output_check(MagneticFieldSupply& supply);
    // The supply's read-back into the labels during a scan step.
    void _scan_read_back(MagneticFieldSupply& supply);
    // The step's point, with the meter's reading when the scan has one.
    ScanPoint _scan_point(double field_gauss);
    // A running scan ends before its supply goes away.
    void _end_scan_for_lost_supply();
    // One-line command with its failure prefix: the guard, the exchange, the report.
    void _command(const QString& line, const QString& success_log, const QString& failure_prefix);
    void _query(const QString& line, const QString& box_title, const QString& box_prefix,
                const QString& log_prefix, const QString& failure_prefix);
    template <typename Dialog>
    void _open_protection_dialog();

    std::shared_ptr<MagneticFieldPanelLink> _link = std::make_shared<MagneticFieldPanelLink>();
    bool _cleaned_up = false;
    QVBoxLayout* main_layout = nullptr;
    // The readout stopped on a failure of the supply (see _show_link_lost).
    bool _link_lost = false;
    // Readout ticks in a row in which neither reading came back.
    int _failed_ticks = 0;
    // Whether the running scan switched the output on, and the meter's function it set up.
    bool _scan_output_on = false;
    QString _scan_meter_function;
};

Q_DECLARE_METATYPE(ScanPoint)
