#pragma once
// Control panel of one oscilloscope: identity, run control, channel/timebase/trigger settings tabs, a grid of
// measured values with periodic refresh, screenshots and waveform CSV export. Every command group pauses the
// periodic measurement and resumes it afterwards, so panel commands never interleave with a batch.
//
// The class is implemented in three files, beside its workers and the export dialog:
//   oscilloscope_panel.cpp        construction, information and run control, pause/log/cleanup, channel and
//                                 timebase tabs
//   oscilloscope_trigger_tab.cpp  the trigger tab, its page switching and the trigger apply
//   oscilloscope_measure.cpp      the measurement grid, screenshots, waveform export
//   oscilloscope_workers.cpp      the measurement and cursor-reading worker threads
//   waveform_export_dialog.cpp    the export's option dialog

#include <QMap>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "devices/oscilloscope.h"
#include "panels/waveform_csv.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QStackedWidget;
class QTabWidget;
class QTimer;
class QVBoxLayout;
class Oscilloscope;
class MeasureThread;

class OscilloscopePanel : public QWidget {
    Q_OBJECT
public:
    explicit OscilloscopePanel(std::shared_ptr<Oscilloscope> device, QWidget* parent = nullptr);
    ~OscilloscopePanel() override;

    // ---- state (construction) ----
    std::shared_ptr<Oscilloscope> device;
    bool is_continuous_measure = false;
    bool is_single_mode = false;
    bool _measuring = false;
    QPointer<MeasureThread> _measure_thread;
    std::unique_ptr<QTimer> timer;   // no Qt parent: the panel owns it
    int _refresh_interval = 2000;

    void init_ui();

    // ---- information, run control, settings tabs, channel and timebase tabs (oscilloscope_panel.cpp) ----
    QLabel* lbl_device_info = nullptr;
    QLabel* lbl_run_status = nullptr;
    QPushButton* btn_run = nullptr;
    QPushButton* btn_stop = nullptr;
    QPushButton* btn_single = nullptr;
    QPushButton* btn_auto = nullptr;
    QTabWidget* tab_settings = nullptr;
    QTabWidget* ch_tabs = nullptr;
    std::map<int, QWidget*> ch_widgets;
    // Per-channel controls keyed by channel number; objectName carries the composed name ("chk_ch2_enable").
    std::map<int, QCheckBox*> chk_ch_enable;
    std::map<int, QComboBox*> combo_ch_coupling;
    std::map<int, QComboBox*> combo_ch_bw;
    std::map<int, QComboBox*> combo_ch_probe;
    std::map<int, QDoubleSpinBox*> spin_ch_scale;
    std::map<int, QDoubleSpinBox*> spin_ch_offset;
    QDoubleSpinBox* spin_timebase_value = nullptr;
    QComboBox* combo_timebase_unit = nullptr;
    QDoubleSpinBox* spin_timebase_pos_value = nullptr;
    QComboBox* combo_timebase_pos_unit = nullptr;
    QComboBox* combo_record_length = nullptr;
    QComboBox* combo_timebase_mode = nullptr;

    QWidget* _create_channel_widget(int channel);
    QWidget* _create_timebase_widget();
    double _timebase_to_seconds() const;
    void _seconds_to_display(double seconds);
    // The controls of an apply's group shown from the driver's mirror (after a refusal it holds what the
    // scope read back).
    void _show_channel_mirror(int channel);
    void _show_timebase_mirror();
    void _show_trigger_mirror(const QString& trig_type);
    static double _time_value_to_seconds(const QDoubleSpinBox* value_spinbox, const QComboBox* unit_combobox);
    double _timebase_pos_to_seconds() const;
    // "ns", "μs", "ms", "s": the texts of every unit box of the panel.
    static QStringList _time_unit_texts();
    // Combo texts to what the channel setters take: "全带宽" -> "FULL", "20MHz" -> "20M", "200MHz" -> "200M"
    // (other texts unchanged); "1X"/"10X"/"100X" -> 1/10/100 (other texts 10).
    static QString _bandwidth_code(const QString& bw_text);
    static int _probe_ratio(const QString& probe_text);
    // Back from what the driver holds to the combo texts: "FULL" -> "全带宽", "20M" -> "20MHz", "200M" ->
    // "200MHz" (any case; other codes unchanged); a ratio -> "10X" ("" for no number).
    static QString _bandwidth_text(const QString& bw_code);
    static QString _probe_text(const ConfigValue& ratio);
    // After an immediate channel setting: its refusal (or failure) logged as "CH<n><what>: <text> ✗" at
    // ERROR, and then the driver's settings of the channel to show again; none when it was taken.
    std::optional<ScopeChannelSettings> _refused_channel_change(int channel, const QString& what);
    void _show_run_status(const QString& text, const QString& color);
    void _show_single_look(bool single);
    // The look after a single acquisition was armed (the single button or the trigger mode "单次").
    void _show_single_armed();
    // Logs a refusal the instrument reported for what was just applied: "<what>: <its text> ✗" at ERROR.
    // Answers whether there was one.
    bool _log_refusal(const QString& what, const QString& refusal);

    // ---- trigger tab (oscilloscope_trigger_tab.cpp) ----
    // Display text to instrument code. The coded combos carry their code as item data; these maps serve a
    // combo whose current entry has none.
    using CodeMap = QMap<QString, QString>;
    static const CodeMap TRIGGER_TYPE_MAP;
    static const CodeMap TRIGGER_MODE_MAP;
    static const CodeMap TRIGGER_COUPLING_MAP;
    static const CodeMap PULSE_CONDITION_MAP;
    static const CodeMap PULSE_POLARITY_MAP;
    static const CodeMap SLOPE_MAP;
    static const CodeMap SLOPE_CONDITION_MAP;
    static const CodeMap DURATION_CONDITION_MAP;
    static const CodeMap RUNT_CONDITION_MAP;
    // The top-row source combo holds texts only; its map is built from the instrument's source list.
    CodeMap _source_cn_map;
    const CodeMap& TRIGGER_SOURCE_MAP = _source_cn_map;

    QLabel* lbl_trigger_state = nullptr;
    QComboBox* combo_trigger_type = nullptr;
    QLabel* _trigger_source_label = nullptr;
    QComboBox* combo_trigger_source = nullptr;
    QComboBox* combo_trigger_mode = nullptr;
    QStackedWidget* trigger_stacked = nullptr;
    // edge page
    QDoubleSpinBox* spin_trigger_level = nullptr;
    QComboBox* combo_trigger_slope = nullptr;
    QComboBox* combo_trigger_coupling = nullptr;
    // pulse page; the range inputs exist only when the instrument offers a width range
    QDoubleSpinBox* spin_pulse_level = nullptr;
    QComboBox* combo_pulse_source = nullptr;
    QComboBox* combo_pulse_condition = nullptr;
    QComboBox* combo_pulse_polarity = nullptr;
    QWidget* pulse_single_widget = nullptr;
    QDoubleSpinBox* spin_pulse_width = nullptr;
    QComboBox* combo_pulse_width_unit = nullptr;
    QWidget* pulse_range_widget = nullptr;
    QDoubleSpinBox* spin_pulse_lower_width = nullptr;
    QComboBox* combo_pulse_lower_unit = nullptr;
    QDoubleSpinBox* spin_pulse_upper_width = nullptr;
    QComboBox* combo_pulse_upper_unit = nullptr;
    QComboBox* combo_pulse_coupling = nullptr;
    // video page
    QComboBox* combo_video_source = nullptr;
    QComboBox* combo_video_standard = nullptr;
    QSpinBox* spin_video_line = nullptr;
    QComboBox* combo_video_coupling = nullptr;
    // slope page
    QComboBox* combo_slope_source = nullptr;
    QDoubleSpinBox* spin_slope_upper = nullptr;
    QDoubleSpinBox* spin_slope_lower = nullptr;
    QWidget* slope_time_widget = nullptr;
    QDoubleSpinBox* spin_slope_time = nullptr;
    QComboBox* combo_slope_time_unit = nullptr;
    QComboBox* combo_slope_condition = nullptr;
    QComboBox* combo_slope_coupling = nullptr;
    // pattern page: one combo per channel, objectName "combo_pattern_ch3"
    std::map<int, QComboBox*> combo_pattern_ch;
    QComboBox* combo_pattern_logic = nullptr;
    // duration page
    QComboBox* combo_duration_source = nullptr;
    QWidget* duration_time_widget = nullptr;
    QDoubleSpinBox* spin_duration_time = nullptr;
    QComboBox* combo_duration_time_unit = nullptr;
    QComboBox* combo_duration_condition = nullptr;
    QComboBox* combo_duration_coupling = nullptr;
    // timeout page
    QComboBox* combo_timeout_source = nullptr;
    QWidget* timeout_time_widget = nullptr;
    QDoubleSpinBox* spin_timeout_time = nullptr;
    QComboBox* combo_timeout_time_unit = nullptr;
    QComboBox* combo_timeout_coupling = nullptr;
    // runt page
    QComboBox* combo_runt_source = nullptr;
    QDoubleSpinBox* spin_runt_upper = nullptr;
    QDoubleSpinBox* spin_runt_lower = nullptr;
    QComboBox* combo_runt_condition = nullptr;
    QComboBox* combo_runt_coupling = nullptr;

    QWidget* _create_trigger_widget();
    QWidget* _create_edge_page();
    QWidget* _create_pulse_page();
    QWidget* _create_video_page();
    QWidget* _create_slope_page();
    QWidget* _create_pattern_page();
    QWidget* _create_duration_page();
    QWidget* _create_timeout_page();
    QWidget* _create_runt_page();
    // The branches of apply_trigger_settings after mode and type; each folds its setters' results into ok.
    void _apply_edge_trigger(bool& ok);
    void _apply_pulse_trigger(bool& ok);
    void _apply_video_trigger(bool& ok);
    void _apply_slope_trigger(bool& ok);
    void _apply_duration_trigger(bool& ok);
    void _apply_timeout_trigger(bool& ok);
    void _apply_runt_trigger(bool& ok);
    void _apply_pattern_trigger(bool& ok);

    // ---- measurement grid and exports (oscilloscope_measure.cpp) ----
    std::map<QString, QLabel*> measure_labels;   // "Vpp_ch1" ...
    QPushButton* btn_refresh_measure = nullptr;
    QPushButton* btn_continuous_measure = nullptr;
    QComboBox* combo_refresh_speed = nullptr;
    QCheckBox* chk_fast_measure = nullptr;
    QPushButton* btn_screenshot = nullptr;
    QPushButton* btn_waveform = nullptr;
    QCheckBox* chk_show_preview = nullptr;

    // Builds the "测量值" and "截图与波形" groups into the panel's outer layout and closes it with a stretch.
    void _create_measure_controls(QVBoxLayout* layout);
    static SiScale _auto_scale_unit(const std::vector<double>& values, const QString& base_unit);
    static QString _format_value(double value, const QString& unit);

    // ---- shared by every command handler (oscilloscope_panel.cpp) ----
    bool _pause_continuous_measure();
    void _resume_continuous_measure(bool was_active);
    // One line, as text: to a parent that logs, else to the console and, for WARNING and ERROR, also to
    // the nearest window above that logs (the main window's run log).
    void _log(const QString& message, const QString& level = QStringLiteral("INFO"));
    void cleanup();

    // The pause/resume pair as a guard: pauses when made, resumes on every way out of the handler.
    class MeasurePause {
    public:
        explicit MeasurePause(OscilloscopePanel& panel);
        ~MeasurePause();
        MeasurePause(const MeasurePause&) = delete;
        MeasurePause& operator=(const MeasurePause&) = delete;

    private:
        QPointer<OscilloscopePanel> _panel;   // a nested event loop may delete the panel meanwhile
        bool _was_active = false;
    };

private:
    // Cuts the last measurement worker loose: its completion no longer reaches the panel, it is asked
    // to stop and waited for at most 3000 ms; one still running then finishes alone.
    void _release_measure_thread();

public slots:
    // oscilloscope_panel.cpp
    void on_run();
    void on_stop();
    void on_single_toggle();
    void on_auto_setup();
    void on_force_trigger();
    void on_channel_enable(int channel, bool enabled);
    void on_channel_coupling(int channel, const QString& coupling);
    void on_channel_bandwidth(int channel, const QString& bw_text);
    void on_channel_probe(int channel, const QString& probe_text);
    void apply_channel_settings(int channel);
    void apply_timebase_settings();
    void read_timebase_settings();

    // oscilloscope_trigger_tab.cpp
    void _on_trigger_type_changed(const QString& trig_type_cn);
    void _on_pulse_condition_changed(const QString& condition_cn);
    void apply_trigger_settings();

    // oscilloscope_measure.cpp
    void refresh_measurements();
    void _on_measure_done(const QVariantMap& results);
    void on_refresh_speed_changed(int index);
    void on_fast_measure_changed(int state);
    void toggle_continuous_measure();
    void update_measurements();
    void on_screenshot();
    void _show_screenshot_preview(const QByteArray& img_data);
    void on_waveform();

signals:
    void screenshot_saved(const QString& path);
    void waveform_saved(const QString& path);
    void measurement_done(const QVariantMap& results);   // declared only: nothing emits it
};
