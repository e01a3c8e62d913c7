#pragma once
// Number inputs with a unit box: the user picks the unit shown, the program speaks only in the
// base unit (Hz, ns or us) through value(), setValue() and valueChanged.
//
// Code that changes the inner widgets sets _block_signal around the change, so that programmatic
// updates never emit valueChanged (Qt's own signal blocking is not used: the inner widgets still
// report to this box's slots, which note the unit).

#include <QString>
#include <QWidget>

#include <vector>

class QComboBox;
class QDoubleSpinBox;

struct UnitRow {
    QString key;
    QString display;
    double factor;   // base units per display unit
};
using UnitTable = std::vector<UnitRow>;

class UnitSpinBox : public QWidget {
    Q_OBJECT
public:
    double value() const;
    // No emission. With auto_unit the first unit (smallest factor first) that shows the value
    // within 0.1..10000 is selected, else the base unit; a value <= 0 shows the field's minimum in
    // the unit already selected.
    void setValue(double base_value, bool auto_unit = true);
    // Sets the number field's minimum width to width - 75 (the unit box keeps its 70, the spacing 5).
    void setMinimumWidth(int width);

    QDoubleSpinBox* spinbox = nullptr;
    QComboBox* combo_unit = nullptr;
    const UnitTable& units;
    bool _block_signal = false;

signals:
    void valueChanged(double value);

protected:
    struct Shape {
        double minimum;
        double maximum;
        int decimals;
        int start_index;
        bool time_box;
        bool enable_edit;
        // When set, the highest value in the base unit: the field's maximum follows the unit.
        double base_maximum = 0;
    };
    UnitSpinBox(QWidget* parent, const UnitTable& table, const Shape& shape);

    // The factor of a unit key; throws std::runtime_error for a key in no row.
    double _factor(const QString& key) const;
    QString _current_key() const;
    // The field's maximum for the unit now selected (no emission).
    void _apply_unit_range();

private slots:
    void _on_spinbox_changed(double value);
    void _on_unit_changed(int index);

private:
    QString _noted_unit;
    double _maximum = 0;
    double _base_maximum = 0;
};

// A time box: its own setEnabled keeps the inner controls disabled when built with enable_edit false.
class UnitTimeSpinBox : public UnitSpinBox {
    Q_OBJECT
public:
    // Enables the number field and the unit box (never the composite itself).
    void setEnabled(bool enabled);
    bool _enable_edit;

protected:
    UnitTimeSpinBox(QWidget* parent, const UnitTable& table, const Shape& shape);
};

class FreqSpinBox : public UnitSpinBox {
    Q_OBJECT
public:
    static const UnitTable FREQ_UNITS;
    explicit FreqSpinBox(QWidget* parent = nullptr);
};

class TimeSpinBox : public UnitTimeSpinBox {
    Q_OBJECT
public:
    static const UnitTable TIME_UNITS;
    explicit TimeSpinBox(QWidget* parent = nullptr, bool enable_edit = true);
};

class TimeSpinBoxNs : public UnitTimeSpinBox {
    Q_OBJECT
public:
    static const UnitTable TIME_UNITS;
    explicit TimeSpinBoxNs(QWidget* parent = nullptr, bool enable_edit = true);
};

class TimeSpinBoxUs : public UnitTimeSpinBox {
    Q_OBJECT
public:
    static const UnitTable TIME_UNITS;
    explicit TimeSpinBoxUs(QWidget* parent = nullptr, bool enable_edit = true);
};
