#pragma once
// Whether a window fits its screen and every button it shows can be scrolled into view.

#include <QAbstractButton>
#include <QScreen>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <algorithm>

// One line per button of `window` (shown now) that its scroll area cannot bring into view as
// far as the view can hold it, and one when the window is larger than its screen's available
// area; empty when everything can be reached.
inline QString unreachable_buttons(QWidget* window)
{
    auto* scroll = window->findChild<QScrollArea*>(QStringLiteral("window_scroll"));
    if (!scroll)
        return QStringLiteral("no scroll area");
    QString out;
    const QRect available = window->screen()->availableGeometry();
    const QRect frame = window->frameGeometry();
    if (!available.contains(frame))
        out += QStringLiteral("window %1,%2 %3x%4 beyond the screen's %5x%6\n")
                   .arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height())
                   .arg(available.width()).arg(available.height());
    QWidget* content = scroll->widget();
    const QRect view = scroll->viewport()->rect();
    for (QAbstractButton* b : content->findChildren<QAbstractButton*>()) {
        if (!b->isVisibleTo(content))
            continue;
        scroll->ensureWidgetVisible(b, 0, 0);
        const QRect r(b->mapTo(scroll->viewport(), QPoint(0, 0)), b->size());
        const QRect shown = r.intersected(view);
        if (shown.width() < std::min(r.width(), view.width()) || shown.height() < std::min(r.height(), view.height()))
            out += QStringLiteral("%1 at %2,%3 %4x%5\n").arg(b->text()).arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    }
    return out;
}
