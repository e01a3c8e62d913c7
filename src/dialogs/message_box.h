#pragma once
// The main window's message boxes go through here, so that tests can answer them without a
// modal dialog ever opening.

#include <QMessageBox>
#include <QString>

#include <functional>
#include <memory>

class QWidget;

enum class MessageBoxKind { INFORMATION, WARNING, CRITICAL, QUESTION, ABOUT };

struct MessageBoxRequest {
    MessageBoxKind kind = MessageBoxKind::INFORMATION;
    QWidget* parent = nullptr;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
};

// Shows the box make_message_box builds, or hands the request to the installed handler, and
// returns the button chosen as QMessageBox's static functions do. ABOUT returns QMessageBox::Ok.
QMessageBox::StandardButton show_message_box(const MessageBoxRequest& request);

// The box shown for `request`, laid out as QMessageBox's static functions lay theirs out. Its text
// is plain: a box may carry an instrument's reply or a server's words. Only ABOUT's takes markup,
// for its own heading.
std::unique_ptr<QMessageBox> make_message_box(const MessageBoxRequest& request);

QMessageBox::StandardButton message_information(QWidget* parent, const QString& title, const QString& text);
QMessageBox::StandardButton message_warning(QWidget* parent, const QString& title, const QString& text);
QMessageBox::StandardButton message_critical(QWidget* parent, const QString& title, const QString& text);
QMessageBox::StandardButton message_question(QWidget* parent, const QString& title, const QString& text,
                                             QMessageBox::StandardButtons buttons);
void message_about(QWidget* parent, const QString& title, const QString& text);

// nullptr restores the real boxes.
using MessageBoxHandler = std::function<QMessageBox::StandardButton(const MessageBoxRequest&)>;
void set_message_box_handler(MessageBoxHandler handler);

// A tooltip that holds text from outside the program (an instrument's model, a resource name):
// a tooltip has no text format, and Qt takes it for markup when its first line looks like a tag.
// Such a text is escaped (its lines kept); any other comes back as it is.
QString plain_tool_tip(const QString& text);
