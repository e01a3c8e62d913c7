#pragma once
// Tool windows on screens smaller than their designed size: the designed minimum stays the
// minimum of the content, which sits in a scroll area, and the window itself is bounded by the
// available area of the screen it opens on. On a screen large enough nothing changes.

#include <QPoint>
#include <QRect>
#include <QSize>

#include <optional>

class QScrollArea;
class QWidget;

struct WindowFit {
    QSize minimum;
    QSize size;
    std::optional<QPoint> position;  // none: the window system places it
};

// The designed minimum, size and (optional) position bounded by and clipped into `available`;
// a window cut in one direction grows by `scroll_bar` in the other where there is room, so the
// scroll bar does not cover what the designed size showed.
WindowFit fit_window(const QSize& minimum, const QSize& size, const std::optional<QPoint>& position,
                     const QRect& available, int scroll_bar = 0);

// Gives `window` the designed `size` at `position`, bounded by and clipped into the available area
// of its screen (less the window system's frame) by fit_window, without a scroll area: for a window
// whose own layout shrinks. It never goes below its own minimum (its layout's included), so it is
// called once the layout is built.
void place_on_screen(QWidget* window, const QSize& size, const QPoint& position);

// Inside any scroll area (within a QAbstractScrollArea's viewport), a wheel over a number box, a
// choice box or a tab bar that has no focus scrolls the area and changes nothing, and such a widget
// never takes the focus from the wheel. Decided by where the widget sits when it is shown and when
// the wheel turns, so widgets built later are covered. One filter on the application, installed
// by the first call; later calls do nothing. The program installs it once at start-up
// (prepare_application), before any window is built: no window relies on another having been
// built first.
void guard_wheel_in_scroll_areas();

// Makes `content` (with `minimum`, or what its layout needs where that is more, as its own
// minimum) the scrolled content of `window` (the
// central widget of a main window, else its only child) and sizes the window by fit_window
// for the available area of its screen. Answers the scroll area, named "window_scroll".
QScrollArea* fit_to_screen(QWidget* window, QWidget* content, const QSize& minimum, const QSize& size,
                           const std::optional<QPoint>& position = std::nullopt);
