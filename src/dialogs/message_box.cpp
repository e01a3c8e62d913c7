#include "dialogs/message_box.h"

namespace {
MessageBoxHandler g_handler;
}

QMessageBox::StandardButton show_message_box(const MessageBoxRequest& r)
{
    if (g_handler)
        return g_handler(r);
    switch (r.kind) {
    case MessageBoxKind::INFORMATION:
        return QMessageBox::information(r.parent, r.title, r.text, r.buttons);
    case MessageBoxKind::WARNING:
        return QMessageBox::warning(r.parent, r.title, r.text, r.buttons);
    case MessageBoxKind::CRITICAL:
        return QMessageBox::critical(r.parent, r.title, r.text, r.buttons);
    case MessageBoxKind::QUESTION:
        return QMessageBox::question(r.parent, r.title, r.text, r.buttons);
    case MessageBoxKind::ABOUT:
        QMessageBox::about(r.parent, r.title, r.text);
        return QMessageBox::Ok;
    }
    return QMessageBox::NoButton;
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
