#pragma once
// Save and open dialogs that remember the folder of the last chosen file for the whole run.

#include <QString>

#include <functional>

class QWidget;

// Shows the save dialog starting at the remembered folder with `filename` proposed; returns the
// chosen path, or empty text when cancelled. A chosen path moves the remembered folder.
QString get_save_path(QWidget* parent, const QString& title, const QString& filename, const QString& filter_str);

// Shows the save dialog at start_path exactly; neither reads nor moves the remembered folder.
QString get_save_path_at(QWidget* parent, const QString& title, const QString& start_path, const QString& filter_str);

// Shows the open dialog starting at the remembered folder (`filename` is not used).
QString get_open_path(QWidget* parent, const QString& title, const QString& filename = QString(),
                      const QString& filter_str = QString());

// The dialog that actually runs: (parent, caption, start path, filter) -> chosen path or empty.
// Tests install their own so that nothing modal opens; nullptr restores Qt's file dialogs.
using FileDialogFunction = std::function<QString(QWidget*, const QString&, const QString&, const QString&)>;
void set_save_file_dialog(FileDialogFunction dialog);
void set_open_file_dialog(FileDialogFunction dialog);

// The remembered folder (empty until a dialog returned a path), and a reset for tests.
QString last_save_dir();
void reset_last_save_dir();

// Path rules used above: the folder part of a path (trailing separators dropped unless it is a
// root such as "/" or "C:/"), and joining a folder with a file name.
QString dialog_directory_part(const QString& path);
QString dialog_join_path(const QString& directory, const QString& filename);
