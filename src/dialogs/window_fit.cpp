#include "dialogs/window_fit.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <algorithm>

WindowFit fit_window(const QSize& minimum, const QSize& size, const std::optional<QPoint>& position,
                     const QRect& available, int scroll_bar)
{
    WindowFit fit;
    fit.minimum = minimum.boundedTo(available.size());
    fit.size = size.boundedTo(available.size()).expandedTo(fit.minimum);
    const bool cut_height = fit.size.height() < minimum.height();
    const bool cut_width = fit.size.width() < minimum.width();
    if (cut_height)
        fit.size.setWidth(std::min(fit.size.width() + scroll_bar, available.width()));
    if (cut_width)
        fit.size.setHeight(std::min(fit.size.height() + scroll_bar, available.height()));
    if (position) {
        const int x = std::clamp(position->x(), available.left(), available.left() + available.width() - fit.size.width());
        const int y = std::clamp(position->y(), available.top(), available.top() + available.height() - fit.size.height());
        fit.position = QPoint(x, y);
    }
    return fit;
}

namespace {

QRect available_area(const QWidget* window)
{
    QScreen* screen = window->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

// The window system's frame around `window`; before it is shown, that of another shown window.
QMargins frame_margins(const QWidget* window)
{
    if (window->isVisible() && window->windowHandle())
        return window->windowHandle()->frameMargins();
    for (const QWidget* w : QApplication::topLevelWidgets())
        if (w != window && w->isVisible() && w->windowHandle() && !w->windowHandle()->frameMargins().isNull())
            return w->windowHandle()->frameMargins();
    return QMargins();
}

QRect client_area(const QWidget* window)
{
    return available_area(window).marginsRemoved(frame_margins(window));
}

// Keeps a shown window (its frame included) within the area each time it is shown.
class ShowFit : public QObject {
public:
    ShowFit(QWidget* window, const QSize& minimum) : QObject(window), _window(window), _minimum(minimum)
    {
        window->installEventFilter(this);
    }
    bool eventFilter(QObject* obj, QEvent* ev) override
    {
        if (obj == _window && ev->type() == QEvent::Show) {
            const QRect area = client_area(_window);
            if (area.isValid()) {
                const WindowFit fit = fit_window(_minimum, _window->size(), _window->pos(), area);
                _window->setMinimumSize(fit.minimum);
                if (fit.size != _window->size() || *fit.position != _window->pos())
                    _window->setGeometry(QRect(*fit.position, fit.size));
            }
        }
        return false;
    }

private:
    QWidget* _window;
    QSize _minimum;
};

// A wheel turned while scrolling the window passes over number and choice boxes: one without
// the focus hands the wheel to the scroll area instead of changing a set point.
class WheelToScroll : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* obj, QEvent* ev) override
    {
        if (ev->type() == QEvent::Wheel) {
            auto* w = qobject_cast<QWidget*>(obj);
            if (w && !w->hasFocus()) {
                ev->ignore();
                return true;
            }
        }
        return false;
    }
};

}  // namespace

QScrollArea* fit_to_screen(QWidget* window, QWidget* content, const QSize& minimum, const QSize& size,
                           const std::optional<QPoint>& position)
{
    // An explicit minimum overrides the layout's: never below what the layout needs, or the
    // scrolled rows would be squeezed over each other.
    content->setMinimumSize(minimum.expandedTo(content->minimumSizeHint()));
    auto* scroll = new QScrollArea();
    scroll->setObjectName(QStringLiteral("window_scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(content);
    if (auto* main = qobject_cast<QMainWindow*>(window)) {
        main->setCentralWidget(scroll);
    } else {
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(scroll);
    }
    const QRect area = client_area(window);
    const int bar = scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll);
    const WindowFit fit = area.isValid() ? fit_window(minimum, size, position, area, bar)
                                         : WindowFit{minimum, size, position};
    window->setMinimumSize(fit.minimum);
    if (fit.position)
        window->setGeometry(QRect(*fit.position, fit.size));
    else
        window->resize(fit.size);
    new ShowFit(window, minimum);
    auto* wheel = new WheelToScroll(scroll);
    for (QWidget* w : content->findChildren<QWidget*>()) {
        if (qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QComboBox*>(w)) {
            w->setFocusPolicy(Qt::StrongFocus);
            w->installEventFilter(wheel);
        }
    }
    return scroll;
}
