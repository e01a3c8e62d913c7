/*
 * Asks for a line of text through the handler or Qt's input dialog.
 */
#include "dialogs/text_prompt.h"

#include <QInputDialog>
#include <QLineEdit>

namespace {
TextPromptHandler g_handler;
}

std::optional<QString> prompt_text(QWidget* parent, const QString& title, const QString& label, const QString& text)
{
    if (g_handler)
        return g_handler(parent, title, label, text);
    bool ok = false;
    const QString entered = QInputDialog::getText(parent, title, label, QLineEdit::Normal, text, &ok);
    // Only `ok` tells cancelling apart from accepting an empty line, which is returned as empty
    // text.
    if (!ok)
        return std::nullopt;
    return entered;
}

void set_text_prompt_handler(TextPromptHandler handler)
{
    g_handler = std::move(handler);
}
