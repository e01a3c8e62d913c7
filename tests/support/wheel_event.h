#pragma once
// A wheel turned over a widget as the tests can send it, and the focus a real one would give.

#include <QApplication>
#include <QPointF>
#include <QWheelEvent>
#include <QWidget>

// One notch down at the widget's centre; answers whether the widget took it. An event sent this way
// is not spontaneous: Qt neither gives the wheel focus nor hands an ignored one to the parents, so
// a test also checks takes_wheel_focus().
inline bool wheel_down(QWidget* w)
{
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    QWheelEvent ev(at, w->mapToGlobal(at.toPoint()), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &ev);
    return ev.isAccepted();
}

// Whether a real wheel over `w` would focus it (Qt does so before any event filter runs).
inline bool takes_wheel_focus(const QWidget* w)
{
    return (w->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus;
}
