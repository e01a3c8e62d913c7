#pragma once
// The updater's dialogs: the new-version offer, the download progress and the About box.

#include "update/update_info.h"

#include <QDialog>
#include <QPointer>

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class UpdateManager;

class UpdateDialog : public QDialog {
    Q_OBJECT

public:
    explicit UpdateDialog(const UpdateInfo& update_info, QWidget* parent = nullptr);

    const UpdateInfo update_info;
    // Widgets, for the callers and tests.
    QLabel* title_label = nullptr;
    QLabel* subtitle = nullptr;
    QListWidget* changelog_list = nullptr;
    QLabel* info_label = nullptr;
    QLabel* force_label = nullptr;   // null unless forced
    QPushButton* btn_later = nullptr; // null when forced
    QPushButton* btn_update = nullptr;

    // "📦 文件大小: 1.5 MB" (+ "    📅 发布日期: …").
    static QString info_text(const UpdateInfo& info);
    static bool is_forced(const UpdateInfo& info);

private:
    void _init_ui();
};

class DownloadDialog : public QDialog {
    Q_OBJECT

public:
    explicit DownloadDialog(QWidget* parent = nullptr);

    QLabel* title_label = nullptr;
    QProgressBar* progress_bar = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* btn_cancel = nullptr;

    void set_progress(int value);
    void set_finished(bool success, const QString& message);

private:
    void _init_ui();
};

class AboutDialog : public QDialog {
    Q_OBJECT

public:
    explicit AboutDialog(QWidget* parent = nullptr, UpdateManager* update_manager = nullptr);

    QPointer<UpdateManager> update_manager;
    bool _checking_update = false;
    QLabel* update_status_label = nullptr;
    QPushButton* btn_check_update = nullptr;

    void _check_update();
    void _on_manual_check(const UpdateInfo& result);

private:
    void _init_ui();
    quint64 _check_id = 0;   // the manual check this box waits for; 0 while none
    QMetaObject::Connection _connection;
};
