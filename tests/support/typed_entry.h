#pragma once
// Typing into a spin box as a user does: its number selected, then key presses.

#include "support/test_timeouts.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QString>
#include <QTest>

// Shows `window`, makes it active and types `text` over the number in `box`, which keeps focus.
inline void type_into(QWidget* window, QAbstractSpinBox* box, const QString& text)
{
    if (!window->isVisible()) {
        window->show();
        QApplication::setActiveWindow(window);
        (void)QTest::qWaitForWindowActive(window, REPLY_WAIT_MS);
    }
    box->setFocus(Qt::OtherFocusReason);
    box->selectAll();
    QTest::keyClicks(box, text);
}
