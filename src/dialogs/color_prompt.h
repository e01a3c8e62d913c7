#pragma once
// Colour choices go through here, so that tests can answer them without a modal dialog ever
// opening.

#include <QColor>
#include <QString>

#include <functional>

class QWidget;

// QColorDialog::getColor(initial, parent, title), or the installed handler; an invalid colour
// means the user cancelled.
QColor prompt_color(const QColor& initial, QWidget* parent, const QString& title);

// (initial, parent, title) -> chosen colour or an invalid one. nullptr restores the real dialog.
using ColorPromptHandler = std::function<QColor(const QColor&, QWidget*, const QString&)>;
void set_color_prompt_handler(ColorPromptHandler handler);
