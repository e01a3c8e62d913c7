#pragma once
// The main window's message boxes go through here, so that tests can answer them without a
// modal dialog ever opening.

#include <QMessageBox>
#include <QString>

#include <functional>

class QWidget;

enum class MessageBoxKind { INFORMATION, WARNING, CRITICAL, QUESTION, ABOUT };

struct MessageBoxRequest {
    MessageBoxKind kind = MessageBoxKind::INFORMATION;
    QWidget* parent = nullptr;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
};

// Shows the box (QMessageBox's static functions) or hands it to the installed handler, and
// returns the button chosen. ABOUT returns QMessageBox::Ok.
QMessageBox::StandardButton show_message_box(const MessageBoxRequest& request);

QMessageBox::StandardButton message_information(QWidget* parent, const QString& title, const QString& text);
QMessageBox::StandardButton message_warning(QWidget* parent, const QString& title, const QString& text);
QMessageBox::StandardButton message_critical(QWidget* parent, const QString& title, const QString& text);
QMessageBox::StandardButton message_question(QWidget* parent, const QString& title, const QString& text,
                                             QMessageBox::StandardButtons buttons);
void message_about(QWidget* parent, const QString& title, const QString& text);

// nullptr restores the real boxes.
using MessageBoxHandler = std::function<QMessageBox::StandardButton(const MessageBoxRequest&)>;
void set_message_box_handler(MessageBoxHandler handler);
