#pragma once

// The application's main window. One class, split into files by concern:
//   main_window.cpp      construction, frame, theme, icons, menus, close and shutdown
//   run_log.cpp          the run log and its export
//   data_table.cpp       the measurement table and its CSV export
//   device_tree.cpp, device_connections.cpp, panel_host.cpp, tool_windows.cpp
//                        device tree, scan, connections, panel hosting, tool windows
//   the automation page  flow page, flow worker and action dialog

#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "device_manager.h"
#include "panels/panel_log.h"
#include "update/update_download_starter.h"

class QAction;
class QCloseEvent;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSplitter;
class QStatusBar;
class QTabWidget;
class QTableWidget;
class QTextEdit;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;
class QWidget;

class BaseDevice;
class SerialDevice;
enum class DeviceType;
class MagneticFieldWindow;
class IVTestWindow;
class PulseTestWindow;

// Automation page (joins with the flow editor).
class FlowRunner;
class PresetManager;
class BaseAction;
class FlowWorker;
enum class ActionType;
struct ActionResult;
struct FlowStep;
struct FlowResult;
struct FlowPreset;
class MagneticFieldPanelLink;
class QMenu;
class QPoint;

// Updater (joins with the update manager).
class UpdateManager;
class DownloadDialog;
struct UpdateInfo;

// One row of the measurement table, as it was handed in (unformatted).
struct DataRecord {
    int number = 0;               // "序号": 1-based
    std::optional<double> value;  // "数值": none shows as "--"
    QString unit;                 // "单位": without prefix
    QString device;               // "设备": full length
};

class MainWindow : public QMainWindow, public UpdateDownloadStarter, public PanelLogTarget {
    Q_OBJECT

public:
    // The device manager is normally the window's own; tests hand in one over their own VISA layer.
    explicit MainWindow(std::unique_ptr<DeviceManager> manager = nullptr);
    ~MainWindow() override;

    // ---- frame ----
    void init_ui();
    void create_menu_bar();
    QWidget* create_center_panel();
    void apply_theme();
    static QString _theme_style_sheet();  // the eighteen rules, one per line
    void _load_icons();
    void _set_window_icon(QWidget* window, const QString& icon_name);

    // ---- run log ----
    QWidget* create_bottom_panel();
    void log(const QString& message, const QString& level = "INFO") override;
    void export_log();
    // The HTML of one entry: two spans, time in grey, message in the level's colour.
    static QString _log_entry_html(const QString& time_text, const QString& message, const QString& level);
    static QString _log_level_color(const QString& level);

    // ---- measurement table ----
    QWidget* create_data_panel();
    void add_data_record(double value, const QString& unit, const QString& device);
    void add_data_record(std::optional<double> value, const QString& unit, const QString& device);
    static QPair<QString, QString> _format_auto_unit(double value, const QString& unit);
    void clear_data();
    void export_data();
    // The exported file's rows (header first), exactly as written.
    QList<QStringList> _data_csv_rows() const;

    // ---- update check and About box ----
    void _on_update_check(const UpdateInfo& result);
    void _start_update_download(const UpdateInfo& update_info) override;
    void _on_download_progress(int value);
    void _on_download_finished(bool success, const QString& message);
    void _cancel_download();
    void _apply_update();
    void show_about();
    // Steps 12-15 of the construction: the update manager and the silent check 3000 ms later.
    void _init_updater();
    // Shutdown: the update manager's threads are told to stop and waited for (bounded by the
    // fetch's abort), before the device manager goes.
    void _stop_updater();
    // Test seam for _apply_update's quit (QApplication::quit() when empty).
    std::function<void()> _quit_handler;

    // ---- automation page (flow editor) ----
    QWidget* create_flow_page();
    void refresh_preset_combo();
    void save_current_preset();
    void load_selected_preset();
    void load_preset_dialog();
    void manage_presets();
    void add_flow_action(ActionType action_type);
    void refresh_flow_table();
    void move_step_up(int index);
    void move_step_down(int index);
    void remove_flow_step(int index);
    void on_flow_table_double_click(int row, int column);
    // The step menu for a row (null outside the list); show_flow_context_menu only runs it.
    QMenu* _build_flow_context_menu(int row);
    void show_flow_context_menu(const QPoint& pos);
    // (ok, one line per step whose kind needs an instrument and has none).
    std::pair<bool, QStringList> _check_flow_devices() const;
    void run_flow();
    void on_step_started(int index, const FlowStep& step);
    void on_step_completed(int index, const FlowStep& step, const ActionResult& result);
    void on_flow_completed(const FlowResult& result);
    void stop_flow();
    // Builds every step first; only then replaces the flow (false, with a warning, otherwise).
    bool _load_flow_from_preset(const FlowPreset& preset, const QString& shown_name);
    // Close path: stops and aborts a running flow (waking a sleeping step) and waits for its worker
    // at most timeout_ms (negative: until it has finished). True when no worker is left running. The
    // shutdown waits only the bounded 2000 ms: a worker still running after that ends on its own
    // and deletes itself (it is never deleted while it runs).
    bool _stop_flow_worker(int timeout_ms);
    // Connects the File menu's preset entries to the preset commands.
    void _wire_preset_actions(QAction* save_preset, QAction* load_preset, QAction* manage);

    // Runs f; an exception never leaves a slot: it is logged as "<operation>失败: <error>" at
    // "ERROR" and the operation ends there.
    template <typename F>
    void _guarded(const QString& operation, F&& f);

    // ---- device tree, scan, connections, panel hosting ----
    QWidget* create_device_panel();
    void on_device_item_hover(QTreeWidgetItem* item);
    void scan_devices();
    void update_device_status();
    void check_device_health();
    void connect_devices();
    void disconnect_devices();
    QWidget* create_control_page();
    void on_device_selected(int index);
    void open_iv_test();
    void open_magnetic_field();
    void _on_magnetic_field_connection_changed(bool connected);
    void open_pulse_test();
    void _on_pulse_connection_changed(bool connected);
    void _init_refresh_state();
    void _auto_refresh_devices();
    // The serial-port part of the auto-refresh's first snapshot. Nothing shows it, so the
    // constructor leaves it until right after the first paint (or the first tick, if earlier).
    void _take_serial_snapshot();
    void _take_visa_snapshot();
    // Takes every item out of control_layout: cleanup() where offered, then deleteLater().
    void _clear_control_host();
    // Shutdown: closes the tool windows this window opened (their close handlers stop their
    // workers and timers) and releases them, before the device manager goes.
    void _close_tool_windows();
    // A key that names a serial port rather than a VISA resource ("COM3", "/dev/ttyUSB0").
    static bool _is_serial_key(const QString& key);
    // The device row carrying this key, or null (rows are found anew after every step that may
    // have rebuilt the tree).
    QTreeWidgetItem* _find_device_row(const QString& key) const;
    static void _set_row_status(QTreeWidgetItem* item, bool connected);
    // (key, kind) of the selected device rows, in the tree's selection order; group rows left out.
    QList<QPair<QString, QString>> _selected_device_keys() const;
    // Removes the first selector entry whose item data is key; false when there is none.
    bool _remove_selector_entry(const QString& key);
    QString _current_selector_resource() const;
    // After the instrument on show went away: host emptied, then entry 0's panel or the red label.
    void _reload_host_after_loss();
    void _show_host_label(const QString& text, const QString& style);
    // Builds the hosted widget for the selected driver (steps after the host was emptied).
    void _load_device_panel(int index);
    // The modal kind question of a batch with serial rows: "pulse", "magnetic_field", or none
    // when cancelled.
    std::optional<QString> _ask_serial_kind();
    // Tool-window links used by the device operations; each finds no window until that window's
    // class is part of the program.
    std::optional<QString> _field_panel_port() const;
    void _field_panel_hand_over(const std::shared_ptr<SerialDevice>& supply);
    void _field_panel_release_port(const QString& port);
    std::optional<QString> _pulse_window_port() const;
    void _pulse_window_release_port(const QString& port);
    void _iv_window_refresh();
    // Before the device manager closes the driver under key: a sweep or field scan of an open tool
    // window that uses it ends first (the output off), and only then the driver goes.
    void _end_runs_using(const QString& key);
    // The one wait for the IV sweeps asked to end (IVTestWindow::ask_sweep_end), with one deadline:
    // the longest of their bounds from the ask. Answers the warnings for sweeps whose output may
    // still be on, one line each.
    QStringList _wait_sweep_ends(const QList<QPointer<IVTestWindow>>& asked, int bound_ms);
    // Program end: every IV sweep still running, also one whose window was closed, is asked to stop
    // ("程序关闭") and waited for, before any tool window or session goes.
    QStringList _end_sweeps_for_close();
    // Whether the driver a tool window holds on this port says it is connected (its own state, no
    // traffic); none when no tool window holds one there.
    std::optional<bool> _tool_window_driver_connected(const QString& port) const;
    // Whether the driver behind a connected key still says it is connected: its state, and a
    // connection the instrument's end closed (is_alive(), a hung-up serial port), no traffic;
    // none when no driver for the key is known here.
    std::optional<bool> _driver_says_connected(const QString& key) const;
    // The keys of the connected set whose driver says it is no longer connected, whoever changed that.
    QStringList _keys_lost_by_state() const;
    // Each device row's mark from the connected set.
    void _repaint_row_marks();
    // Loads a tool window's class; throws std::runtime_error while it is not part of the program.
    [[noreturn]] static void _tool_window_unavailable(const QString& class_name);
    // Fills _panel_table with the panel classes of this build.
    void _init_panel_table();
    // The scan itself: throws where a step fails (scan_devices logs that and stops).
    void _run_scan();
    // Reports a failure that ends a device operation, at "ERROR".
    void _log_operation_failure(const QString& operation, const std::exception& error);

    // ---- device tree, scan, connections, panel hosting: fields ----
    QTreeWidget* device_tree = nullptr;
    QPushButton* btn_scan = nullptr;
    QPushButton* btn_connect = nullptr;
    QPushButton* btn_disconnect = nullptr;
    QComboBox* combo_device = nullptr;
    QScrollArea* control_scroll = nullptr;
    QWidget* control_stack = nullptr;
    QVBoxLayout* control_layout = nullptr;
    QPointer<QLabel> placeholder_label;
    QSet<QString> connected_resources;
    QMap<QString, QString> _device_details;
    QSet<QString> _last_visa_resources;
    QSet<QString> _last_serial_ports;
    bool _serial_snapshot_pending = false;
    QPointer<MagneticFieldWindow> magnetic_field_window;
    QPointer<IVTestWindow> _iv_test_window;
    QPointer<PulseTestWindow> _pulse_test_window;
    // A scan, a connect/disconnect batch or a health check is running (nested ones count too);
    // the auto-refresh tick waits for the next interval meanwhile.
    int _device_operation_depth = 0;
    // on_device_selected is not re-entered: a selection arriving during its pause waits here.
    bool _selecting_device = false;
    std::optional<int> _pending_selection;
    // A panel built for the host, with its cleanup() when the class offers one.
    struct HostedPanel {
        QWidget* widget = nullptr;
        std::function<void()> cleanup;
    };
    // Builds the panel of one DeviceType (driver, main window as parent, the driver's text form
    // for the measurement table) and makes its signal connections.
    using PanelFactory = std::function<HostedPanel(MainWindow* window, const std::shared_ptr<BaseDevice>& device,
                                                    const QString& device_text)>;
    struct PanelEntry {
        DeviceType type;
        PanelFactory create;
        QString loaded_message;   // logged at "SUCCESS" once the panel is in the host
    };
    std::vector<PanelEntry> _panel_table;
    // Every tool window opened (they have no parent); the fields above name the newest of each
    // kind. Closed and deleted by _close_tool_windows() at shutdown.
    QList<QPointer<QWidget>> _tool_windows;
    // Test seam: answers the serial kind question instead of the modal box when set.
    std::function<std::optional<QString>()> _serial_kind_prompt;
    // ---- end of device tree section ----

    // ---- long-lived state (constructor order) ----
    std::unique_ptr<DeviceManager> device_manager;
    std::shared_ptr<FlowRunner> flow_runner;
    std::shared_ptr<PresetManager> preset_manager;
    QList<std::shared_ptr<BaseAction>> flow_actions;
    // The worker of the last run; it deletes itself once its thread has ended.
    QPointer<FlowWorker> flow_worker;
    // The magnetic-field window opened last (kept after it closed): the flow context's panel.
    std::shared_ptr<MagneticFieldPanelLink> magnetic_field_link;
    QList<DataRecord> data_records;
    QTimer* _auto_refresh_timer = nullptr;
    UpdateManager* _update_manager = nullptr;
    QPointer<DownloadDialog> _download_dialog;

    // ---- widgets of the frame ----
    QTabWidget* tab_widget = nullptr;
    QComboBox* combo_preset = nullptr;
    QTableWidget* flow_table = nullptr;
    QPushButton* btn_run_flow = nullptr;
    QPushButton* btn_stop_flow = nullptr;
    QProgressBar* progress_bar = nullptr;
    QTableWidget* data_table = nullptr;
    QTextEdit* log_text = nullptr;
    QStatusBar* status_bar = nullptr;
    QString _icons_dir;

    // The program ends without anyone to answer a box (a termination signal, the desktop session's
    // end): closes this window first, so its sweeps end before any other window's own close runs,
    // and says what it would have shown as a console line instead.
    void close_for_termination();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    void _show_panes();
    QSplitter* _splitter = nullptr;
    // Runs once, from closeEvent or the destructor, whichever comes first: stops the auto-refresh
    // timer, stops a running flow (waiting at most 2000 ms), cleans up the hosted panel (its
    // workers stop) and every tool window, then disconnects every instrument. No wait is unbounded.
    // A sweep whose output may still be on is named at the end: in a warning box when `ask` (a
    // close someone sees), else as a console line.
    void _shutdown(bool ask);
    bool _shut_down = false;
    bool _closing_unattended = false;
};

template <typename F>
void MainWindow::_guarded(const QString& operation, F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        log(operation + QStringLiteral("失败: ") + QString::fromUtf8(e.what()), "ERROR");
    } catch (...) {
        log(operation + QStringLiteral("失败: 未知错误"), "ERROR");
    }
}

// The program base directory: the directory the executable lies in.
QString get_base_dir();

// The main window module's main(): application object, default font, window, event loop.
// The application-wide settings of the program (translation, font, the wheel guard), after the
// QApplication exists.
void prepare_application();
int run_app(int& argc, char** argv);
