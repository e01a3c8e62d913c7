/*
 * Pairs a number field with a unit box and converts between the number shown and one base unit.
 * Reading multiplies the number by the selected row's factor; writing divides by it, after picking
 * a readable unit if asked. User edits and unit changes reach two slots that emit the base value.
 * Writes from code raise _block_signal first, so the same slots stay silent and only keep the
 * noted unit and the range in step. The concrete boxes supply the unit table, range, decimals and
 * starting unit.
 */
#include "pulse_test_window/unit_spin_box.h"
#include "devices/pulse_generator.h"
#include "panels/clamping_spin_box.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>

#include <algorithm>
#include <stdexcept>

const UnitTable FreqSpinBox::FREQ_UNITS = {{"Hz", "Hz", 1.0}, {"kHz", "kHz", 1000.0}, {"MHz", "MHz", 1000000.0}};
const UnitTable TimeSpinBox::TIME_UNITS = {{"ns", "ns", 1.0}, {"us", "us", 1000.0}, {"ms", "ms", 1000000.0}};
const UnitTable TimeSpinBoxNs::TIME_UNITS = {{"ns", "ns", 1.0}, {"us", "us", 1000.0}, {"ms", "ms", 1000000.0}};
// The base here is us, so the key "ms" means 1000, not the 1000000 of the ns tables.
const UnitTable TimeSpinBoxUs::TIME_UNITS = {{"us", "us", 1.0}, {"ms", "ms", 1000.0}, {"s", "s", 1000000.0}};

UnitSpinBox::UnitSpinBox(QWidget* parent, const UnitTable& table, const Shape& shape)
    : QWidget(parent), units(table), _maximum(shape.maximum), _base_maximum(shape.base_maximum)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);

    spinbox = new ClampingSpinBox();
    // The range first: setDecimals would otherwise round a value against the old range.
    spinbox->setRange(shape.minimum, shape.maximum);
    spinbox->setDecimals(shape.decimals);
    spinbox->QWidget::setMinimumWidth(140);
    if (shape.time_box)
        spinbox->setEnabled(shape.enable_edit);
    layout->addWidget(spinbox);

    combo_unit = new QComboBox();
    combo_unit->QWidget::setMinimumWidth(70);
    if (shape.time_box)
        combo_unit->setEnabled(shape.enable_edit);
    layout->addWidget(combo_unit);
    layout->addStretch();

    for (const UnitRow& row : units)
        combo_unit->addItem(row.display, row.key);
    combo_unit->setCurrentIndex(shape.start_index);
    // The slots are connected further down, so the starting unit must be noted by hand; the first
    // unit change converts from it.
    _noted_unit = units.at(size_t(shape.start_index)).key;
    _apply_unit_range();

    connect(spinbox, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, &UnitSpinBox::_on_spinbox_changed);
    connect(combo_unit, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &UnitSpinBox::_on_unit_changed);
    _block_signal = false;
}

double UnitSpinBox::_factor(const QString& key) const
{
    for (const UnitRow& row : units)
        if (row.key == key)
            return row.factor;
    throw std::runtime_error(("unknown unit: '" + key + "'").toStdString());
}

QString UnitSpinBox::_current_key() const
{
    return combo_unit->currentData().toString();
}

void UnitSpinBox::_apply_unit_range()
{
    if (_base_maximum <= 0)
        return;
    try {
        const bool blocked = _block_signal;
        _block_signal = true;   // a number cut to the new maximum is no edit
        // With a base maximum of 3000000 and a field maximum of 10000000, Hz allows 3000000, kHz
        // 3000 and MHz 3.
        spinbox->setMaximum(std::min(_maximum, _base_maximum / _factor(_current_key())));
        // Restored, not cleared: setValue reaches this through the unit slot with the flag already
        // up and still has its number to write.
        _block_signal = blocked;
    } catch (const std::runtime_error&) {
        // No unit selected: the range stays.
    }
}

double UnitSpinBox::value() const
{
    return spinbox->value() * _factor(_current_key());
}

void UnitSpinBox::_on_spinbox_changed(double value)
{
    if (_block_signal)
        return;
    try {
        emit valueChanged(value * _factor(_current_key()));
    } catch (const std::runtime_error&) {
        // No unit selected: nothing to report.
    }
}

void UnitSpinBox::_on_unit_changed(int index)
{
    const QString old_unit = _noted_unit;
    // Noted even while signals are blocked, or the next user change would convert with the factor
    // of an outdated unit.
    _noted_unit = combo_unit->itemData(index).toString();
    if (_block_signal) {
        _apply_unit_range();
        return;
    }
    try {
        // The number in the old unit first: the new unit's maximum may cut it.
        const double base_value = spinbox->value() * (old_unit.isEmpty() ? 1.0 : _factor(old_unit));
        const double new_factor = _factor(_current_key());
        _apply_unit_range();
        _block_signal = true;
        spinbox->setValue(base_value / new_factor);
        _block_signal = false;
        emit valueChanged(base_value);
    } catch (const std::runtime_error&) {
        _block_signal = false;
    }
}

void UnitSpinBox::setValue(double base_value, bool auto_unit)
{
    if (base_value <= 0) {
        _block_signal = true;
        spinbox->setValue(0);
        _block_signal = false;
        return;
    }
    if (auto_unit) {
        QString best_unit = units.front().key;
        double best_display = base_value;
        for (const UnitRow& row : units) {
            const double display = base_value / row.factor;
            // The first fit wins: 5000 ns stays in ns, while 25000 ns fails the upper limit there
            // and shows as 25 us.
            if (display >= 0.1 && display <= 10000) {
                best_unit = row.key;
                best_display = display;
                break;
            }
        }
        _block_signal = true;
        const int idx = combo_unit->findData(best_unit);
        // The unit goes before the number: its slot runs at once and sets the new maximum, which
        // could otherwise cut the number.
        if (idx >= 0)
            combo_unit->setCurrentIndex(idx);
        spinbox->setValue(best_display);
        _block_signal = false;
        return;
    }
    // Looked up before the flag is raised, so a throw for a missing unit leaves signals unblocked.
    const double factor = _factor(_current_key());
    _block_signal = true;
    spinbox->setValue(base_value / factor);
    _block_signal = false;
}

void UnitSpinBox::setMinimumWidth(int width)
{
    spinbox->QWidget::setMinimumWidth(std::max(0, width - 75));
}

UnitTimeSpinBox::UnitTimeSpinBox(QWidget* parent, const UnitTable& table, const Shape& shape)
    : UnitSpinBox(parent, table, shape), _enable_edit(shape.enable_edit)
{
}

// Hides the non-virtual QWidget::setEnabled, so a call through a QWidget pointer bypasses this and
// the _enable_edit rule.
void UnitTimeSpinBox::setEnabled(bool enabled)
{
    const bool e = enabled && _enable_edit;
    spinbox->setEnabled(e);
    combo_unit->setEnabled(e);
}

// The board's own range tops the field in every unit ("0.1Hz ~ 3MHz" on the page).
FreqSpinBox::FreqSpinBox(QWidget* parent)
    : UnitSpinBox(parent, FREQ_UNITS, {0.1, 10000000, 3, 1, false, true, PulseGenerator::FREQ_MAX})
{
}

TimeSpinBox::TimeSpinBox(QWidget* parent, bool enable_edit)
    : UnitTimeSpinBox(parent, TIME_UNITS, {0.001, 10000000, 3, 1, true, enable_edit})
{
}

TimeSpinBoxNs::TimeSpinBoxNs(QWidget* parent, bool enable_edit)
    : UnitTimeSpinBox(parent, TIME_UNITS, {0.001, 10000000, 3, 1, true, enable_edit})
{
}

TimeSpinBoxUs::TimeSpinBoxUs(QWidget* parent, bool enable_edit)
    : UnitTimeSpinBox(parent, TIME_UNITS, {0, 100000000, 2, 0, true, enable_edit})
{
}
