/*
 * Routes a colour question to the installed handler, or to Qt's blocking dialog while that handler
 * is empty.
 */
#include "dialogs/color_prompt.h"

#include <QColorDialog>

namespace {
ColorPromptHandler g_handler;
}

QColor prompt_color(const QColor& initial, QWidget* parent, const QString& title)
{
    if (g_handler)
        return g_handler(initial, parent, title);
    return QColorDialog::getColor(initial, parent, title);
}

void set_color_prompt_handler(ColorPromptHandler handler)
{
    g_handler = std::move(handler);
}
