// Main window: the update check wiring (silent check, offer, download, install question) and the
// About box.

#include "main_window/main_window.h"

#include "common/console.h"
#include "dialogs/message_box.h"

#include <QApplication>
#include <QTimer>

#ifdef TORVANE_HAVE_UPDATER
#include "dialogs/dialog_run.h"
#include "update/download_thread.h"
#include "update/update_dialog.h"
#include "update/update_manager.h"

#include <QPushButton>

namespace {
constexpr int SILENT_CHECK_DELAY_MS = 3000;
}

// Creates the manager as a child of the window, connects its result and only then schedules the
// start-up check, so the answer always has a receiver.
void MainWindow::_init_updater()
{
    _update_manager = new UpdateManager(this);
    connect(_update_manager, &UpdateManager::check_finished, this,
            [this](const UpdateInfo& result) { _guarded(QStringLiteral("检查更新"), [&] { _on_update_check(result); }); });
    // The window is the timer's context object: if it is destroyed within the three seconds, the
    // check does not run.
    QTimer::singleShot(SILENT_CHECK_DELAY_MS, this, [this] {
        if (_update_manager)
            _update_manager->check_update(true);
    });
}

void MainWindow::_stop_updater()
{
    if (_update_manager)
        _update_manager->shutdown();
}

// Offers an update and, once accepted, passes the same result on to the download. The result has
// to be both silent and an actual update; anything else returns without a word to the user.
void MainWindow::_on_update_check(const UpdateInfo& result)
{
    // The About box answers its own manual checks; here only the start-up check is offered.
    if (!result.silent || !result.has_update())
        return;
    UpdateDialog dialog(result, this);
    if (run_dialog(&dialog) == QDialog::Accepted)
        _start_update_download(result);
}

// Prepares the dialog and the signal connections first, then starts the download, and shows the
// dialog last. A signal that comes early therefore finds its handler and the dialog already in
// place.
void MainWindow::_start_update_download(const UpdateInfo& update_info)
{
    if (!_update_manager)
        return;
    // Either condition blocks a second download: one still running, or a dialog whose end has not
    // been reported yet. After a cancel the second can hold for a while, since the member is
    // cleared in _on_download_finished.
    if (_update_manager->is_downloading() || _download_dialog) {
        message_warning(this, QStringLiteral("下载失败"), QStringLiteral("更新包正在下载，请等待当前下载结束"));
        return;
    }
    console_line("[MainWindow] Starting update download...");
    console_line("[MainWindow] Update info: " + update_info.str("version") + ", URL: " + update_info.str("download_url"));
    auto* dialog = new DownloadDialog(this);
    _download_dialog = dialog;
    connect(dialog->btn_cancel, &QPushButton::clicked, this,
            [this] { _guarded(QStringLiteral("取消下载"), [this] { _cancel_download(); }); });
    // The manager outlives a single download, so connections from an earlier one would still be
    // there. Without these two calls a second download would run each handler twice, asking the
    // install question twice.
    disconnect(_update_manager, &UpdateManager::download_progress, this, nullptr);
    disconnect(_update_manager, &UpdateManager::download_finished, this, nullptr);
    connect(_update_manager, &UpdateManager::download_progress, this,
            [this](int value) { _guarded(QStringLiteral("下载进度"), [&] { _on_download_progress(value); }); });
    connect(_update_manager, &UpdateManager::download_finished, this, [this](bool success, const QString& message) {
        _guarded(QStringLiteral("下载更新"), [&] { _on_download_finished(success, message); });
    });
    _update_manager->download_update(update_info);
    console_line("[MainWindow] Showing download dialog...");
    // Checked again because a download that ends inside download_update() has already gone through
    // _on_download_finished, which clears the member and schedules the dialog's deletion.
    if (_download_dialog)
        run_dialog(_download_dialog);
}

void MainWindow::_on_download_progress(int value)
{
    console_line(QStringLiteral("[MainWindow] Download progress: %1%").arg(value));
    if (_download_dialog)
        _download_dialog->set_progress(value);
}

void MainWindow::_on_download_finished(bool success, const QString& message)
{
    console_line(QStringLiteral("[MainWindow] Download finished: success=") + (success ? "True" : "False") +
                 ", message=" + message);
    if (_download_dialog) {
        // The member is cleared before the dialog is closed, so later progress or cancel calls
        // find none and a new download may start. Deletion is deferred because run_dialog() in
        // _start_update_download may still be running this dialog further up the stack.
        DownloadDialog* dialog = _download_dialog;
        _download_dialog = nullptr;
        dialog->set_finished(success, message);
        dialog->accept();
        dialog->deleteLater();
    }
    if (success) {
        const auto answer = message_question(
            this, QStringLiteral("下载完成"),
            QStringLiteral("更新包已下载完成，是否立即安装？\n\n安装过程需要关闭当前程序，安装完成后会自动重启。"),
            QMessageBox::Yes | QMessageBox::No);
        if (answer == QMessageBox::Yes)
            _apply_update();
    } else {
        message_warning(this, QStringLiteral("下载失败"), message);
    }
}

// Asks the thread to stop and closes the dialog without waiting for the thread. _download_dialog
// stays set here; _on_download_finished is what clears and deletes it.
void MainWindow::_cancel_download()
{
    if (_update_manager && _update_manager->download_thread)
        _update_manager->download_thread->cancel();
    if (_download_dialog)
        _download_dialog->reject();
}

// The program quits only after start_updater() reports success; otherwise it keeps running. An
// installed quit handler takes the place of the plain application quit.
void MainWindow::_apply_update()
{
    if (!_update_manager || !_update_manager->start_updater())
        return;
    if (_quit_handler)
        _quit_handler();
    else
        QApplication::quit();
}

void MainWindow::show_about()
{
    // On the stack: a closed box stops listening for check results.
    AboutDialog dialog(this, _update_manager);
    run_dialog(&dialog);
}

#else  // built without the updater: no manager, no check, Qt's About box

// Empty bodies give both builds the same set of member functions, so callers need no conditional
// code of their own.
void MainWindow::_init_updater() {}
void MainWindow::_stop_updater() {}
void MainWindow::_on_update_check(const UpdateInfo&) {}
void MainWindow::_start_update_download(const UpdateInfo&) {}
void MainWindow::_on_download_progress(int) {}
void MainWindow::_on_download_finished(bool, const QString&) {}
void MainWindow::_cancel_download() {}
void MainWindow::_apply_update() {}

void MainWindow::show_about()
{
    message_about(this, QStringLiteral("关于"),
                  QStringLiteral("<h3>Torvane V1.3.0</h3><p>多品牌、多仪器集成自动化测试平台</p>"));
}

#endif
