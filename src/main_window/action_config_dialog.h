#pragma once
// The modal settings form of one automation step: rows by step kind, instrument selectors limited
// to the instrument types the kind can drive, and the browse buttons of the oscilloscope steps.

#include <QDialog>
#include <QList>
#include <QString>

#include <map>
#include <optional>

#include "automation/actions.h"
#include "devices/base.h"

class DeviceManager;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

class ActionConfigDialog : public QDialog {
    Q_OBJECT

public:
    // A null device manager lists no instrument. existing_config empty: a new step.
    ActionConfigDialog(ActionType action_type, DeviceManager* device_manager,
                       const StepConfig& existing_config = StepConfig(), QWidget* parent = nullptr);

    // Step kind -> the instrument types its selector offers, in order (16 kinds).
    static const std::map<ActionType, QList<DeviceType>>& ACTION_DEVICE_FILTER();
    // Sort rank of an instrument type in a selector (99 for types outside the table).
    static int type_order(DeviceType type);

    std::optional<QList<DeviceType>> _get_device_filter() const;
    // Placeholder "-- 请选择 --" first, then the connected instruments of the allowed types (all
    // with none), stably by type rank; text cut to 40 characters, resource string as data.
    QComboBox* _create_filtered_device_combo(const std::optional<QList<DeviceType>>& allowed_types) const;
    // The oscilloscopes in registry order, text cut to 30 characters.
    QComboBox* _create_scope_combo() const;
    static void _select_device(QComboBox* combo, const QString& device_res);
    void _browse_screenshot_path();
    void _browse_waveform_path();

    void init_ui();
    void load_existing_config();
    StepConfig get_config() const;

    const ActionType action_type;
    DeviceManager* const device_manager;
    const StepConfig existing_config;

    QComboBox* combo_device = nullptr;
    QComboBox* combo_scope_device = nullptr;
    QComboBox* combo_scope_dev = nullptr;
    QDoubleSpinBox* spin_delay = nullptr;
    QSpinBox* spin_channel = nullptr;
    QDoubleSpinBox* spin_voltage = nullptr;
    QDoubleSpinBox* spin_current = nullptr;
    QDoubleSpinBox* spin_field = nullptr;
    QDoubleSpinBox* spin_voltage_mf = nullptr;
    QCheckBox* check_auto_output = nullptr;
    QLabel* hint_label = nullptr;
    QComboBox* combo_function = nullptr;
    QComboBox* combo_speed = nullptr;
    QSpinBox* spin_measure_count = nullptr;
    QDoubleSpinBox* spin_interval = nullptr;
    QDoubleSpinBox* spin_threshold = nullptr;
    QComboBox* combo_compare = nullptr;
    QDoubleSpinBox* spin_timeout = nullptr;
    QLineEdit* edit_message = nullptr;
    QDoubleSpinBox* spin_temperature = nullptr;
    QDoubleSpinBox* spin_power = nullptr;
    QDoubleSpinBox* spin_current_source = nullptr;
    QSpinBox* spin_waveform_ch = nullptr;
    QLineEdit* edit_screenshot_path = nullptr;
    QLineEdit* edit_waveform_path = nullptr;
    QPushButton* btn_browse_screenshot = nullptr;
    QPushButton* btn_browse_waveform = nullptr;

private:
    void _browse(QLineEdit* field, const QString& prefix, const QString& extension, const QString& filters);
};
