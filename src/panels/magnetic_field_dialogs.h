#pragma once
// The magnetic-field panel's five dialogs: coil constants, preset limits, over-voltage and
// over-current protection, and the storage groups.

#include <QDialog>
#include <QString>

#include <memory>

class MagneticFieldSupply;
class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

// The supply's four coil constants, in the order of its coil settings file.
struct CoilConfigRecord {
    QString model;
    double max_field_gauss = 0.0;
    double current_per_gauss = 0.0;
    double coil_resistance = 0.0;
};

class CoilConfigDialog : public QDialog {
    Q_OBJECT
public:
    explicit CoilConfigDialog(std::shared_ptr<MagneticFieldSupply> device, QWidget* parent = nullptr);
    void init_ui();
    void load_values();
    void update_max_current();
    void calculate_ratio();
    CoilConfigRecord get_values() const;

    std::shared_ptr<MagneticFieldSupply> device;
    QLineEdit* edit_model = nullptr;
    QDoubleSpinBox* spin_max_field = nullptr;
    QDoubleSpinBox* spin_current_per_gauss = nullptr;
    QDoubleSpinBox* spin_resistance = nullptr;
    QLabel* lbl_max_current = nullptr;
    QLabel* lbl_max_voltage = nullptr;
    QDoubleSpinBox* spin_calc_field = nullptr;
    QDoubleSpinBox* spin_calc_current = nullptr;
    QPushButton* btn_calc = nullptr;
};

// Sends the over-voltage and over-current limits together.
class PresetConfigDialog : public QDialog {
    Q_OBJECT
public:
    explicit PresetConfigDialog(std::shared_ptr<MagneticFieldSupply> device, QWidget* parent = nullptr);
    void init_ui();
    void apply_settings();

    std::shared_ptr<MagneticFieldSupply> device;
    QDoubleSpinBox* spin_preset_v = nullptr;
    QDoubleSpinBox* spin_preset_i = nullptr;
    QDoubleSpinBox* spin_ovp = nullptr;
    QDoubleSpinBox* spin_ocp = nullptr;
    QPushButton* btn_apply = nullptr;
};

// One protection limit and its switch; the OVP and OCP dialogs differ only in their texts.
class ProtectionConfigDialog : public QDialog {
    Q_OBJECT
public:
    struct Texts {
        const char* title;
        const char* label;
        double maximum;
        int decimals;
        const char* suffix;
        double value;
        const char* check;
        const char* limit_command;
        const char* switch_command;
        const char* success;
    };
    ProtectionConfigDialog(const Texts& texts, std::shared_ptr<MagneticFieldSupply> device, QWidget* parent);
    void init_ui();
    void apply_settings();

    std::shared_ptr<MagneticFieldSupply> device;
    QDoubleSpinBox* spin_limit = nullptr;
    QCheckBox* check_enable = nullptr;
    QPushButton* btn_apply = nullptr;

private:
    Texts _texts;
};

class OVPConfigDialog : public ProtectionConfigDialog {
    Q_OBJECT
public:
    explicit OVPConfigDialog(std::shared_ptr<MagneticFieldSupply> device, QWidget* parent = nullptr);
    QDoubleSpinBox*& spin_ovp = spin_limit;
};

class OCPConfigDialog : public ProtectionConfigDialog {
    Q_OBJECT
public:
    explicit OCPConfigDialog(std::shared_ptr<MagneticFieldSupply> device, QWidget* parent = nullptr);
    QDoubleSpinBox*& spin_ocp = spin_limit;
};

class StorageDialog : public QDialog {
    Q_OBJECT
public:
    explicit StorageDialog(std::shared_ptr<MagneticFieldSupply> device, const QString& mode = QStringLiteral("save"),
                           QWidget* parent = nullptr);
    void init_ui();
    void execute_action();

    std::shared_ptr<MagneticFieldSupply> device;
    QString mode;
    QString title;
    QSpinBox* spin_group = nullptr;
    QPushButton* btn_action = nullptr;
};

// A spin box's value as a command number: shortest digits, always with a decimal point.
QString command_number(double value);
// The supply state test of the dialogs: present and CONNECTED by its own enumeration.
bool supply_connected(const std::shared_ptr<MagneticFieldSupply>& device);
