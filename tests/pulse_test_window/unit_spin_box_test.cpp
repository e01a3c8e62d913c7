// The unit spin boxes: construction, the base-unit value, unit switches and setValue's unit choice.

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "pulse_test_window/unit_spin_box.h"

namespace {

// Besides collecting the texts, it checks that each entry's item data is the same unit name.
// UnitSwitchTable selects units with findData(), which looks at the data and not at the text, so
// the two must agree.
QStringList items(const QComboBox* c)
{
    QStringList out;
    for (int i = 0; i < c->count(); ++i) {
        EXPECT_EQ(c->itemData(i).toString(), c->itemText(i));
        out << c->itemText(i);
    }
    return out;
}

}  // namespace

TEST(UnitSpinBox, ConstructionTable)
{
    struct Row {
        // A factory and not an object, because a QWidget cannot be copied into the table. The
        // caller owns what it returns: the loop puts it into a unique_ptr.
        std::function<UnitSpinBox*()> make;
        QStringList units;
        QString start;
        double min, max;
        int decimals;
        double value;
    };
    const std::vector<Row> rows = {
        // The board's 3 MHz, in the start unit.
        {[] { return new FreqSpinBox(); }, {"Hz", "kHz", "MHz"}, "kHz", 0.1, 3000, 3, 100.0},
        {[] { return new TimeSpinBox(); }, {"ns", "us", "ms"}, "us", 0.001, 10000000, 3, 1.0},
        {[] { return new TimeSpinBoxNs(); }, {"ns", "us", "ms"}, "us", 0.001, 10000000, 3, 1.0},
        {[] { return new TimeSpinBoxUs(); }, {"us", "ms", "s"}, "us", 0, 100000000, 2, 0.0},
    };
    for (const Row& r : rows) {
        std::unique_ptr<UnitSpinBox> b(r.make());
        SCOPED_TRACE(b->metaObject()->className());
        EXPECT_EQ(items(b->combo_unit), r.units);
        EXPECT_EQ(b->combo_unit->currentText(), r.start);
        EXPECT_EQ(b->spinbox->minimum(), r.min);
        EXPECT_EQ(b->spinbox->maximum(), r.max);
        EXPECT_EQ(b->spinbox->decimals(), r.decimals);
        EXPECT_EQ(b->spinbox->minimumWidth(), 140);
        EXPECT_EQ(b->combo_unit->minimumWidth(), 70);
        // The starting value is the field's minimum read in the start unit and expressed in the
        // first unit of the list: 0.1 kHz is 100 Hz, 0.001 us is 1 ns, and 0 us is 0.
        EXPECT_DOUBLE_EQ(b->value(), r.value);
        EXPECT_FALSE(b->_block_signal);
        EXPECT_TRUE(b->spinbox->suffix().isEmpty());
    }
    // With false as the second argument the two child widgets are disabled while the composite
    // stays enabled. The unit list and the start unit are still filled in, so a locked box can
    // display a value.
    TimeSpinBoxNs locked(nullptr, false);
    EXPECT_FALSE(locked.spinbox->isEnabled());
    EXPECT_FALSE(locked.combo_unit->isEnabled());
    EXPECT_TRUE(locked.isEnabled());
    EXPECT_EQ(locked.combo_unit->count(), 3);
    EXPECT_EQ(locked.combo_unit->currentText(), "us");
}

TEST(UnitSpinBox, ValueAndEditsEmitInTheBaseUnit)
{
    FreqSpinBox f;
    QSignalSpy fspy(&f, &UnitSpinBox::valueChanged);
    // One edit gives one signal, and it carries the converted number: 2.5 in the start unit kHz
    // arrives as 2500 Hz.
    f.spinbox->setValue(2.5);   // kHz
    EXPECT_EQ(f.value(), 2500.0);
    ASSERT_EQ(fspy.count(), 1);
    EXPECT_EQ(fspy.at(0).at(0).toDouble(), 2500.0);

    TimeSpinBoxUs u;
    // The unit is switched before the number is typed, so that 1.5 is read as milliseconds. The
    // base unit of this class is us, hence 1500.
    u.combo_unit->setCurrentIndex(1);   // ms
    u.spinbox->setValue(1.5);
    EXPECT_EQ(u.value(), 1500.0);

    TimeSpinBoxNs n;
    QSignalSpy nspy(&n, &UnitSpinBox::valueChanged);
    n.spinbox->setValue(2.5);
    ASSERT_EQ(nspy.count(), 1);
    EXPECT_EQ(nspy.at(0).at(0).toDouble(), 2500.0);
}

TEST(UnitSpinBox, UnitSwitchTable)
{
    struct Row {
        const char* name;
        std::function<UnitSpinBox*()> make;
        QString from;
        double number;
        QString to;
        // The number in the field after the switch, once rounded to the field's decimals and held
        // within its limits.
        double shown_after;
        // The signal carries the value from before the switch, without the rounding of the new
        // unit. 1234.568 Hz is still emitted as 1234.568, although the field then shows 1.235 kHz.
        double emitted;
        // What value() reads back from the field afterwards, so it includes rounding and limits:
        // 1.235 kHz gives 1235, 50 Hz raised to the 0.1 kHz minimum gives 100, and 1234 us shown
        // as 0.00 s gives 0.
        double value_after;
    };
    const std::vector<Row> rows = {
        {"2500 kHz to MHz", [] { return new FreqSpinBox(); }, "kHz", 2500, "MHz", 2.5, 2500000.0, 2500000.0},
        {"2 MHz to Hz", [] { return new FreqSpinBox(); }, "MHz", 2, "Hz", 2000000.0, 2000000.0, 2000000.0},
        {"1234.568 Hz to kHz", [] { return new FreqSpinBox(); }, "Hz", 1234.568, "kHz", 1.235, 1234.568, 1235.0},
        {"50 Hz to kHz", [] { return new FreqSpinBox(); }, "Hz", 50, "kHz", 0.1, 50.0, 100.0},
        // The maximum follows the unit: 3 MHz is 3000000 in Hz.
        {"3 MHz to Hz", [] { return new FreqSpinBox(); }, "MHz", 3, "Hz", 3000000.0, 3000000.0, 3000000.0},
        {"1234 us to s", [] { return new TimeSpinBoxUs(); }, "us", 1234, "s", 0.0, 1234.0, 0.0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::unique_ptr<UnitSpinBox> b(r.make());
        b->setValue(1, true);   // any state; then place the number in the starting unit
        // The starting unit and number are placed with the flag raised, and the spy is created
        // after it is lowered. The single signal counted below therefore comes from the switch to
        // r.to alone.
        b->_block_signal = true;
        b->combo_unit->setCurrentIndex(b->combo_unit->findData(r.from));
        b->spinbox->setValue(r.number);
        b->_block_signal = false;
        QSignalSpy spy(b.get(), &UnitSpinBox::valueChanged);
        b->combo_unit->setCurrentIndex(b->combo_unit->findData(r.to));
        EXPECT_DOUBLE_EQ(b->spinbox->value(), r.shown_after);
        // Changing the unit also rewrites the number and may move the maximum. Those inner changes
        // must not add signals of their own, so exactly one is expected.
        ASSERT_EQ(spy.count(), 1);
        EXPECT_DOUBLE_EQ(spy.at(0).at(0).toDouble(), r.emitted);
        EXPECT_DOUBLE_EQ(b->value(), r.value_after);
        EXPECT_FALSE(b->_block_signal);
    }
    // There and back restores the number.
    FreqSpinBox f;
    f.setValue(2500000);   // 2500 kHz
    // Index 2 is MHz and index 1 is kHz. 2500 kHz becomes 2.5 MHz, which three decimals hold
    // exactly, so the way back loses nothing.
    f.combo_unit->setCurrentIndex(2);
    f.combo_unit->setCurrentIndex(1);
    EXPECT_DOUBLE_EQ(f.spinbox->value(), 2500.0);
    // A unit chosen by setValue is where the user's next switch starts from.
    TimeSpinBoxNs n;
    n.setValue(2000000);   // 2000 us
    QSignalSpy spy(&n, &UnitSpinBox::valueChanged);
    n.combo_unit->setCurrentIndex(2);   // ms
    EXPECT_DOUBLE_EQ(n.spinbox->value(), 2.0);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_DOUBLE_EQ(spy.at(0).at(0).toDouble(), 2000000.0);
}

TEST(UnitSpinBox, SetValueTable)
{
    struct Row {
        const char* name;
        std::function<UnitSpinBox*()> make;
        int preselect;   // unit index selected before, -1: the start unit
        // The argument of setValue, in the base unit. With auto_unit the rows show the choice: the
        // smallest unit in which the number is at most 10000, so 10000 ns stays in ns and
        // 10000.0001 ns becomes 10 us. If no unit fits, as for 2e10 Hz (20000 MHz), the base unit
        // is taken. Zero and negative values leave the unit alone.
        double base;
        bool auto_unit;
        // The limits are applied after the unit is chosen: 1e7 Hz is 10000 kHz, so kHz is
        // selected, and the field then stops at 3000. With auto_unit false the 10000 rule plays no
        // part, which is why 6e10 ns stays 60000 in ms.
        double number;
        QString unit;
        // The base-unit value read back, which differs from base where the field rounded or
        // limited it: 12345.6789 ns is shown as 12.346 us and reads 12346.
        double value;
    };
    const std::vector<Row> rows = {
        {"freq 0 keeps kHz", [] { return new FreqSpinBox(); }, -1, 0, true, 0.1, "kHz", 100},
        {"ns -5 keeps us", [] { return new TimeSpinBoxNs(); }, -1, -5, true, 0.001, "us", 1},
        {"us 0", [] { return new TimeSpinBoxUs(); }, -1, 0, true, 0, "us", 0},
        {"freq 5000 stays in Hz", [] { return new FreqSpinBox(); }, -1, 5000, true, 5000, "Hz", 5000},
        {"ns 2000000 is 2000 us", [] { return new TimeSpinBoxNs(); }, -1, 2000000, true, 2000, "us", 2000000},
        {"ns 10000 upper bound inclusive", [] { return new TimeSpinBoxNs(); }, -1, 10000, true, 10000, "ns", 10000},
        {"ns 10000.0001", [] { return new TimeSpinBoxNs(); }, -1, 10000.0001, true, 10, "us", 10000},
        {"freq 0.1 lower bound inclusive", [] { return new FreqSpinBox(); }, -1, 0.1, true, 0.1, "Hz", 0.1},
        // The board's 3 MHz bounds the field in whichever unit is chosen.
        {"freq 3 MHz upper bound inclusive", [] { return new FreqSpinBox(); }, -1, 3000000, true, 3000, "kHz", 3000000},
        {"freq 10 MHz held at 3 MHz", [] { return new FreqSpinBox(); }, -1, 10000000, true, 3000, "kHz", 3000000},
        {"freq 1e10 held at 3 MHz", [] { return new FreqSpinBox(); }, -1, 1e10, true, 3, "MHz", 3000000},
        {"freq beyond every window", [] { return new FreqSpinBox(); }, -1, 2e10, true, 3000000, "Hz", 3000000},
        {"ns 60 s held at the maximum", [] { return new TimeSpinBoxNs(); }, -1, 6e10, true, 10000000, "ns", 10000000},
        {"freq 0.05", [] { return new FreqSpinBox(); }, -1, 0.05, true, 0.1, "Hz", 0.1},
        {"ns 0.05", [] { return new TimeSpinBoxNs(); }, -1, 0.05, true, 0.05, "ns", 0.05},
        {"us 0.004", [] { return new TimeSpinBoxUs(); }, -1, 0.004, true, 0, "us", 0},
        {"ns 12345.6789", [] { return new TimeSpinBoxNs(); }, -1, 12345.6789, true, 12.346, "us", 12346},
        {"us 1234.567", [] { return new TimeSpinBoxUs(); }, -1, 1234.567, true, 1234.57, "us", 1234.57},
        {"manual 1500 in kHz", [] { return new FreqSpinBox(); }, -1, 1500, false, 1.5, "kHz", 1500},
        {"manual 0.05 in kHz", [] { return new FreqSpinBox(); }, -1, 0.05, false, 0.1, "kHz", 100},
        {"manual 60 s in ms", [] { return new TimeSpinBoxNs(); }, 2, 6e10, false, 60000, "ms", 6e10},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::unique_ptr<UnitSpinBox> b(r.make());
        // Done before the spy exists, because a unit switch emits valueChanged and would spoil the
        // count of zero below.
        if (r.preselect >= 0)
            b->combo_unit->setCurrentIndex(r.preselect);
        QSignalSpy spy(b.get(), &UnitSpinBox::valueChanged);
        b->setValue(r.base, r.auto_unit);
        EXPECT_DOUBLE_EQ(b->spinbox->value(), r.number);
        EXPECT_EQ(b->combo_unit->currentText(), r.unit);
        // The tolerance grows with the value but never drops below 1e-9: it is 60 for 6e10 and
        // 1e-9 for 0.1.
        EXPECT_NEAR(b->value(), r.value, 1e-9 * std::max(1.0, r.value));
        // setValue stays silent even when it changes the unit or the number is limited, so code
        // that loads a value does not receive it back as an edit.
        EXPECT_EQ(spy.count(), 0);
        b->setValue(r.base, r.auto_unit);   // the same value again: still nothing
        EXPECT_EQ(spy.count(), 0);
        EXPECT_FALSE(b->_block_signal);
    }
}

TEST(UnitSpinBox, EnablingAndWidth)
{
    TimeSpinBoxNs locked(nullptr, false);
    // Locking at construction is permanent for the children: a later setEnabled(true) does not
    // unlock them.
    locked.setEnabled(true);
    EXPECT_FALSE(locked.spinbox->isEnabled());
    EXPECT_FALSE(locked.combo_unit->isEnabled());
    EXPECT_TRUE(locked.isEnabled());

    TimeSpinBoxUs open;
    // This call reaches the number field and the unit list, not the composite, so isEnabled() on
    // the box says nothing about whether it can be edited.
    open.setEnabled(false);
    EXPECT_FALSE(open.spinbox->isEnabled());
    EXPECT_FALSE(open.combo_unit->isEnabled());
    EXPECT_TRUE(open.isEnabled()) << "the composite itself keeps its state";
    open.setEnabled(true);
    EXPECT_TRUE(open.spinbox->isEnabled());

    FreqSpinBox f;
    f.QWidget::setEnabled(false);   // Qt's own: the whole widget
    EXPECT_FALSE(f.spinbox->isEnabled());

    // Remembered because the width request is handed to the children and must leave the
    // composite's own minimum as it was. Of the 220 asked for, the number field gets 145 and the
    // unit list keeps its 70.
    const int before = open.minimumWidth();
    open.setMinimumWidth(220);
    EXPECT_EQ(open.spinbox->minimumWidth(), 145);
    EXPECT_EQ(open.combo_unit->minimumWidth(), 70);
    EXPECT_EQ(open.minimumWidth(), before);
}
