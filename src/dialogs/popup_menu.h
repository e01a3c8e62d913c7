#pragma once
// Context menus go through here, so that tests can choose an entry without a menu ever opening.

#include <QPoint>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Runs a parentless QMenu holding `actions` at the global position, or asks the installed
// handler; answers the chosen entry's text, or none when the menu was dismissed.
std::optional<QString> popup_menu(const QStringList& actions, const QPoint& global_pos);

// (entry texts, global position) -> one of the texts or none. nullptr restores the real menu.
using PopupMenuHandler = std::function<std::optional<QString>(const QStringList&, const QPoint&)>;
void set_popup_menu_handler(PopupMenuHandler handler);
