/*
 * Replaces the blocking parts of the window with handlers that note each request and answer at
 * once. A test sets next_save_path if it needs one, triggers an action on the window, then reads
 * boxes, save_calls or the log. The handlers capture the fixture and are in place before the
 * window is built; afterwards the window goes first and the handlers are removed after it, so
 * nothing can call into a fixture that is gone.
 */
#pragma once
// Shared pieces of the shell tests: a main window whose modal boxes and file dialogs are
// answered by the test, and a record of what they were asked.

#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <memory>

#include "dialogs/file_dialog.h"
#include "main_window/main_window.h"
#include "dialogs/message_box.h"

struct DialogCall {
    QString title;
    QString start;
    QString filter;
};

class ShellWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        reset_last_save_dir();
        set_message_box_handler([this](const MessageBoxRequest& r) {
            boxes.append(r);
            return QMessageBox::Ok;
        });
        set_save_file_dialog([this](QWidget*, const QString& title, const QString& start, const QString& filter) {
            save_calls.append({title, start, filter});
            return next_save_path;
        });
        window = std::make_unique<MainWindow>();
    }

    void TearDown() override
    {
        window.reset();
        set_message_box_handler(nullptr);
        set_save_file_dialog(nullptr);
        reset_last_save_dir();
    }

    QByteArray read_file(const QString& path) const
    {
        QFile f(path);
        // A marker in place of an empty result, so an unreadable file can't pass for an empty one.
        if (!f.open(QIODevice::ReadOnly))
            return QByteArray("<unreadable>");
        return f.readAll();
    }

    // Skipping empty parts makes an empty log count as zero lines, where a plain split would give
    // one empty string.
    QStringList log_lines() const { return window->log_text->toPlainText().split('\n', Qt::SkipEmptyParts); }

    QString path(const QString& name) const { return QDir(tmp.path()).filePath(name); }

    QTemporaryDir tmp;
    std::unique_ptr<MainWindow> window;
    QList<MessageBoxRequest> boxes;
    QList<DialogCall> save_calls;
    // Read at the moment the dialog is asked; left empty, it acts as a cancelled dialog.
    QString next_save_path;
};
