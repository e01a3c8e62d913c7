/*
 * Offers a list of texts as a menu and maps the pick back to its text, from a handler or a real
 * QMenu.
 */
#include "dialogs/popup_menu.h"

#include <QAction>
#include <QMenu>

namespace {
PopupMenuHandler g_handler;
}

std::optional<QString> popup_menu(const QStringList& actions, const QPoint& global_pos)
{
    if (g_handler) {
        std::optional<QString> chosen = g_handler(actions, global_pos);
        // Holds a handler to what a real menu could return.
        if (chosen && !actions.contains(*chosen))
            return std::nullopt;
        return chosen;
    }
    QMenu menu;
    QList<QAction*> entries;
    for (const QString& text : actions)
        entries << menu.addAction(text);
    QAction* picked = menu.exec(global_pos);
    // A dismissed menu yields a null action, which isn't in the list and gives -1.
    const int i = entries.indexOf(picked);
    if (i < 0)
        return std::nullopt;
    return actions[i];
}

void set_popup_menu_handler(PopupMenuHandler handler)
{
    g_handler = std::move(handler);
}
