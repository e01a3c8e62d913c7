#pragma once
// One-line text prompts go through here, so that tests can answer them without a modal dialog
// ever opening.

#include <QString>

#include <functional>
#include <optional>

class QWidget;

// Asks for one line of text (QInputDialog::getText, or the installed handler) with `text`
// proposed; answers the entered text, or none when the user cancelled.
std::optional<QString> prompt_text(QWidget* parent, const QString& title, const QString& label,
                                   const QString& text = QString());

// (parent, title, label, proposed text) -> entered text or none. nullptr restores the real prompt.
using TextPromptHandler =
    std::function<std::optional<QString>(QWidget*, const QString&, const QString&, const QString&)>;
void set_text_prompt_handler(TextPromptHandler handler);
