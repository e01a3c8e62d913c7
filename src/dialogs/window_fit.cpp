#include "dialogs/window_fit.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QGuiApplication>
#include <QMainWindow>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QTabBar>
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

// The kinds of widget a wheel would change.
bool changes_under_wheel(const QObject* obj)
{
    return qobject_cast<const QAbstractSpinBox*>(obj) || qobject_cast<const QComboBox*>(obj) ||
           qobject_cast<const QTabBar*>(obj);
}

// Whether `w` sits in the viewport of a scroll area of its own window.
bool in_scroll_viewport(const QWidget* w)
{
    for (const QWidget* p = w; p && !p->isWindow(); p = p->parentWidget()) {
        const auto* area = qobject_cast<const QAbstractScrollArea*>(p->parentWidget());
        if (area && area->viewport() == p)
            return true;
    }
    return false;
}

// A wheel turned while scrolling passes over boxes and tab bars: one without the focus hands the
// wheel on to the scroll area. Qt gives the wheel focus (a spin box's and a combo box's default
// policy) before any filter sees the event, so such a widget loses that policy when it is shown
// there; a widget can take no wheel before it is shown.
class WheelGuard : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* obj, QEvent* ev) override
    {
        const QEvent::Type type = ev->type();
        if (type != QEvent::Wheel && type != QEvent::Show)
            return false;
        if (!changes_under_wheel(obj))
            return false;
        auto* w = static_cast<QWidget*>(obj);
        if (!in_scroll_viewport(w))
            return false;
        if (type == QEvent::Show) {
            if (w->focusPolicy() == Qt::WheelFocus)
                w->setFocusPolicy(Qt::StrongFocus);
            return false;
        }
        if (w->hasFocus())
            return false;
        ev->ignore();
        return true;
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
    return scroll;
}

void place_on_screen(QWidget* window, const QSize& size, const QPoint& position)
{
    // Never below what the layout needs, even on a screen smaller than that: Qt would enlarge the
    // window itself and forget its restore geometry.
    const QSize needed = window->minimumSize().expandedTo(window->minimumSizeHint());
    const QRect area = client_area(window);
    if (!area.isValid()) {
        window->setGeometry(QRect(position, size.expandedTo(needed)));
        return;
    }
    const WindowFit fit = fit_window(needed, size, position, area);
    const QSize placed = fit.size.expandedTo(needed);
    QPoint at = *fit.position;
    if (placed.width() > fit.size.width())
        at.setX(area.left());
    if (placed.height() > fit.size.height())
        at.setY(area.top());
    window->setGeometry(QRect(at, placed));
}

void guard_wheel_in_scroll_areas()
{
    static QPointer<WheelGuard> guard;
    if (guard || !qApp)
        return;
    guard = new WheelGuard(qApp);
    qApp->installEventFilter(guard);
}
