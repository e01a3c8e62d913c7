// The clamping number entry on its own: what it keeps while typing and what it takes when
// editing ends.

#include <QSignalSpy>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "panels/clamping_spin_box.h"
#include "support/typed_entry.h"

// Each case types a text, checks what the box shows while it has the focus, then moves the focus
// away and checks the value taken. Clamping has to wait for that moment: a typed "500" stays
// visible against a maximum of 200 and only then becomes 200.
TEST(ClampingSpinBox, AnOutOfRangeNumberIsKeptWhileTypingAndBecomesTheNearerBound)
{
    const struct {
        const char* name;
        double lo, hi;
        int decimals;
        const char* suffix;
        const char* typed;
        // Differs from the typed text where a key is refused: with one decimal "1.25" stops at
        // "1.2", and "5x" stays "5".
        const char* shown_while_typing;
        double taken;
    } cases[] = {
        {"above the maximum", -200, 200, 1, " Gs", "500", "500 Gs", 200},
        {"below a negative minimum", -200, 200, 1, " Gs", "-250", "-250 Gs", -200},
        {"negative against a positive minimum", 0.01, 10, 2, "", "-3", "-3", 0.01},
        {"negative against a zero minimum, with a suffix", 0, 60, 2, " V", "-5", "-5 V", 0},
        {"below a positive minimum", 0.5, 10, 2, "", "0.1", "0.1", 0.5},
        {"in range", -200, 200, 1, " Gs", "12.5", "12.5 Gs", 12.5},
        // Still refused as the plain box refuses them: more decimals than shown, no number.
        {"too many decimals", 0, 200, 1, "", "1.25", "1.2", 1.2},
        {"letters", 0, 200, 1, "", "5x", "5", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        auto* box = new ClampingSpinBox(&window);
        // Exists only to receive the focus, which ends editing in the first box.
        auto* other = new ClampingSpinBox(&window);
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(box);
        layout->addWidget(other);
        box->setRange(c.lo, c.hi);
        box->setDecimals(c.decimals);
        box->setSuffix(QString::fromUtf8(c.suffix));
        // 1 lies inside each range and equals none of the expected results, so a box that ignored
        // the typing would be noticed.
        box->setValue(1);
        type_into(&window, box, QString::fromUtf8(c.typed));
        EXPECT_EQ(box->text(), QString::fromUtf8(c.shown_while_typing));
        // Editing ends with the focus leaving the box.
        other->setFocus(Qt::OtherFocusReason);
        EXPECT_DOUBLE_EQ(box->value(), c.taken);
        // The text is rewritten from the value taken, so neither the out-of-range number nor its
        // typed form remains.
        EXPECT_EQ(box->text(), box->textFromValue(c.taken) + QString::fromUtf8(c.suffix));
    }
}

// Covers reading a box while the user is still in it, for example from a button that doesn't take
// the focus: the typed text must count without the focus moving.
TEST(ClampingSpinBox, EnteredValueTakesInTheTextOfABoxThatKeepsTheFocus)
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* box = new ClampingSpinBox(&window);
    auto* count = new ClampingIntSpinBox(&window);
    layout->addWidget(box);
    layout->addWidget(count);
    box->setRange(0, 6);
    box->setValue(1);
    count->setRange(1, 100);
    count->setValue(5);
    // Attached after the initial setValue(1), so only changes caused by the entry are counted.
    QSignalSpy changed(box, qOverload<double>(&QDoubleSpinBox::valueChanged));
    type_into(&window, box, "7");
    EXPECT_EQ(box->value(), 1.0);  // not yet taken in
    // Typed 7 against a maximum of 6: the call itself ends the entry, clamps it and returns 6,
    // with a single change signal from 1 to 6.
    EXPECT_EQ(entered_value(box), 6.0);
    EXPECT_EQ(box->text(), "6.00");
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(box->hasFocus());

    type_into(&window, count, "1000");
    EXPECT_EQ(count->text(), "1000");
    EXPECT_EQ(entered_value(count), 100);
    type_into(&window, count, "-4");
    // Given the parent widget and not the box, it has to reach the pending "-4" by itself and
    // clamp it to the minimum of 1.
    take_in_typed_values(&window);
    EXPECT_EQ(count->value(), 1);
}
