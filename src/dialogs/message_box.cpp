/*
 * Turns each request into a QMessageBox, runs it and translates the outcome into a standard
 * button. The message_* helpers only fill in a request and pass it to show_message_box(), so an
 * installed handler sees them all and no box is even built then. Tooltips have their own guard
 * against unwanted markup, as they can't be set to plain text.
 */
#include "dialogs/message_box.h"

#include <QIcon>
#include <QPushButton>
#include <QTextDocument>

namespace {

MessageBoxHandler g_handler;

QMessageBox::Icon icon_of(MessageBoxKind kind)
{
    switch (kind) {
    case MessageBoxKind::WARNING:
        return QMessageBox::Warning;
    case MessageBoxKind::CRITICAL:
        return QMessageBox::Critical;
    case MessageBoxKind::QUESTION:
        return QMessageBox::Question;
    // ABOUT shares this icon only at first; make_message_box() replaces it with the application's.
    case MessageBoxKind::INFORMATION:
    case MessageBoxKind::ABOUT:
        break;
    }
    return QMessageBox::Information;
}

}  // namespace

std::unique_ptr<QMessageBox> make_message_box(const MessageBoxRequest& r)
{
    // Starts without buttons because the loop below adds them one at a time to choose the default.
    auto box = std::make_unique<QMessageBox>(icon_of(r.kind), r.title, r.text, QMessageBox::NoButton, r.parent);
    if (r.kind == MessageBoxKind::ABOUT) {
        // As QMessageBox::about: the application's icon and a lone Ok, added when shown.
        const QIcon icon = box->windowIcon();
        box->setIconPixmap(icon.pixmap(icon.actualSize(QSize(64, 64))));
        // Leaving here keeps Qt's automatic text format, which lets the heading's markup work.
        return box;
    }
    // QMessageBox's static functions take no text format and let markup in a text take effect.
    box->setTextFormat(Qt::PlainText);
    // As they do: the buttons in the enum's order, the first that accepts is the default.
    for (uint mask = QMessageBox::FirstButton; mask <= QMessageBox::LastButton; mask <<= 1) {
        // Tests one bit per round, so Yes and No appear in enum order however the caller combined
        // them. Yes has YesRole, not AcceptRole, so that pair gets no default here and Qt chooses.
        const uint button = uint(r.buttons) & mask;
        if (!button)
            continue;
        QPushButton* added = box->addButton(static_cast<QMessageBox::StandardButton>(button));
        if (!box->defaultButton() && box->buttonRole(added) == QMessageBox::AcceptRole)
            box->setDefaultButton(added);
    }
    return box;
}

QMessageBox::StandardButton show_message_box(const MessageBoxRequest& r)
{
    if (g_handler)
        return g_handler(r);
    const std::unique_ptr<QMessageBox> box = make_message_box(r);
    const int result = box->exec();
    if (r.kind == MessageBoxKind::ABOUT)
        return QMessageBox::Ok;
    // The box was closed without a button to report. Callers can therefore receive Cancel even
    // when they never offered it.
    if (result == -1)
        return QMessageBox::Cancel;
    return box->standardButton(box->clickedButton());
}

QMessageBox::StandardButton message_information(QWidget* parent, const QString& title, const QString& text)
{
    return show_message_box({MessageBoxKind::INFORMATION, parent, title, text, QMessageBox::Ok});
}

QMessageBox::StandardButton message_warning(QWidget* parent, const QString& title, const QString& text)
{
    return show_message_box({MessageBoxKind::WARNING, parent, title, text, QMessageBox::Ok});
}

QMessageBox::StandardButton message_critical(QWidget* parent, const QString& title, const QString& text)
{
    return show_message_box({MessageBoxKind::CRITICAL, parent, title, text, QMessageBox::Ok});
}

QMessageBox::StandardButton message_question(QWidget* parent, const QString& title, const QString& text,
                                             QMessageBox::StandardButtons buttons)
{
    return show_message_box({MessageBoxKind::QUESTION, parent, title, text, buttons});
}

void message_about(QWidget* parent, const QString& title, const QString& text)
{
    show_message_box({MessageBoxKind::ABOUT, parent, title, text, QMessageBox::Ok});
}

void set_message_box_handler(MessageBoxHandler handler)
{
    g_handler = std::move(handler);
}

QString plain_tool_tip(const QString& text)
{
    if (!Qt::mightBeRichText(text))
        return text;
    // The paragraph tag makes Qt read the text as rich, so the escapes show as the original
    // characters, and pre-wrap keeps line breaks and runs of spaces.
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}
