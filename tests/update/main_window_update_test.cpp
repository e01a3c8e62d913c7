// The main window's side: the silent check, the offer, the download under its dialog, the install
// question, the quit, and the About box.

#include "update_test_support.h"

#include "main_window/main_window.h"
#include "update/update_dialog.h"
#include "support/test_timeouts.h"

#include <QPushButton>

namespace {

// Drives a real main window against a scripted local server, from the version check to the install
// question and the quit. SetUp serves a version document and a zip whose digest matches it, points
// TORVANE_UPDATE_URL at the server, and replaces the quit with a counter. Dialogs are answered by
// dialog_answer and message boxes by box_answer, so a test sets its answers first, starts a check
// or download, then waits for a box. The recorded dialogs, boxes and request counts are what the
// tests compare.
class MainWindowUpdateTest : public UpdateTest {
protected:
    void SetUp() override
    {
        UpdateTest::SetUp();
        saved_url = qgetenv("TORVANE_UPDATE_URL");
        package = make_zip({{"app/updater/updater", test_updater_script(path("record.txt")), true, 0100755}});
        // The package must be built by now: serve_document puts its SHA-256 into the document.
        serve_document(R"({"version": "1.4.0", "download_url": "%1", "checksum": {"sha256": "%2"}})");
        server.script("/update.zip", {SimHttpResponse::bytes(package)});
        // Set before the window exists, so that a check it starts by itself goes to this server.
        qputenv("TORVANE_UPDATE_URL", server.url("/api/version").toUtf8());
        window = std::make_unique<MainWindow>();
        // Counts the quits instead of ending the test process.
        window->_quit_handler = [this] { ++quits; };
        window->_update_manager->download_mismatch_wait_ms = 0;
        window->_update_manager->download_error_wait_ms = 0;
        // Reads offer_answer and cancel_download when a dialog comes up, so a test may still
        // change them after SetUp.
        dialog_answer = [this](QDialog* d) {
            if (qobject_cast<UpdateDialog*>(d))
                return int(offer_answer);
            if (auto* dd = qobject_cast<DownloadDialog*>(d)) {
                download_dialogs.append(dd);
                if (cancel_download)
                    dd->btn_cancel->click();
            }
            // The download dialog gets this answer too, and its download still runs on; the click
            // on btn_cancel is what ends it.
            return int(QDialog::Rejected);
        };
    }
    void TearDown() override
    {
        // The window goes first, while the environment and the base fixture it was built on are
        // still in place.
        window.reset();
        qputenv("TORVANE_UPDATE_URL", saved_url);
        UpdateTest::TearDown();
    }
    void serve_document(const char* tmpl)
    {
        document = QString::fromUtf8(tmpl);
        // Both markers are filled in one arg() call, so a percent sign in the address is never
        // taken for the second marker. A document without %1 is served as written.
        if (document.contains("%1"))
            document = document.arg(server.url("/update.zip"), QString::fromLatin1(sha256_hex(package)));
        server.script("/api/version", {SimHttpResponse::json(document.toUtf8())});
    }
    // A silent check as the start-up timer makes it, and its result delivered.
    void silent_check()
    {
        // The spy is in place before the check starts, so the result cannot slip past it. A failed
        // ASSERT here leaves only this helper; the calling test goes on to its own waits.
        QSignalSpy spy(window->_update_manager, &UpdateManager::check_finished);
        window->_update_manager->check_update(true);
        ASSERT_TRUE(spy.wait(REPLY_WAIT_MS));
    }
    bool wait_box() { return QTest::qWaitFor([&] { return !boxes.isEmpty(); }, 8000); }

    SimHttpServer server;
    QByteArray saved_url;
    QByteArray package;
    QString document;
    std::unique_ptr<MainWindow> window;
    int quits = 0;
    QDialog::DialogCode offer_answer = QDialog::Accepted;
    bool cancel_download = false;
    // A pointer turns null when its dialog is destroyed but keeps its place, so the size still
    // counts the dialogs shown.
    QList<QPointer<DownloadDialog>> download_dialogs;
};

TEST_F(MainWindowUpdateTest, StartUpCheckComesAfterThreeSecondsAndOffersTheUpdate)
{
    offer_answer = QDialog::Rejected;
    EXPECT_EQ(server.request_count("/api/version"), 0);
    // No check is called for here: the wait runs the event loop until the window's own timer
    // brings the offer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogs.contains("UpdateDialog"); }, REPLY_WAIT_MS));
    EXPECT_EQ(server.request_count("/api/version"), 1);
    EXPECT_EQ(server.request_count("/update.zip"), 0);  // declined: no download
}

TEST_F(MainWindowUpdateTest, AcceptedUpdateDownloadsAsksAndQuitsAfterTheHandOver)
{
    box_answer = QMessageBox::Yes;
    ConsoleCapture console;
    silent_check();
    ASSERT_TRUE(wait_box());
    EXPECT_EQ(dialogs, (QStringList{"UpdateDialog", "DownloadDialog"}));
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0].kind, MessageBoxKind::QUESTION);
    EXPECT_EQ(boxes[0].title, QStringLiteral("下载完成"));
    EXPECT_EQ(boxes[0].text,
              QStringLiteral("更新包已下载完成，是否立即安装？\n\n安装过程需要关闭当前程序，安装完成后会自动重启。"));
    // Not waited for: the hand-over and the quit are over by the time wait_box returns.
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(window->_download_dialog.isNull());
    EXPECT_TRUE(console.contains("[MainWindow] Update info: 1.4.0, URL: " + server.url("/update.zip")));
    EXPECT_TRUE(console.contains("[MainWindow] Download progress: -1%"));
    EXPECT_TRUE(console.contains("[MainWindow] Download finished: success=True, message=下载完成"));
    // The packaged updater script was given this path, and it runs on its own after the hand-over,
    // so the file is polled for.
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(path("record.txt")); }, REPLY_WAIT_MS));
}

TEST_F(MainWindowUpdateTest, NoAtTheQuestionOrAFailedHandOverKeepsTheProgramRunning)
{
    box_answer = QMessageBox::No;
    silent_check();
    ASSERT_TRUE(wait_box());
    EXPECT_EQ(quits, 0);
    EXPECT_FALSE(QFile::exists(path("record.txt")));

    // Yes, but a development run refuses: the update manager's box, no quit.
    boxes.clear();
    box_answer = QMessageBox::Yes;
    UpdateManager::set_run_environment(UpdateManager::RunEnvironment{install_dir + "/torvane", false});
    // Called directly on the package downloaded above, so no question comes first and the single
    // box is the failure.
    window->_apply_update();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0].title, "Update Failed");
    EXPECT_EQ(quits, 0);
}

TEST_F(MainWindowUpdateTest, OnlySilentResultsWithAnUpdateAreOffered)
{
    // Each of the two results lacks one condition: this one has an update but is not marked
    // silent, the next is silent but has no update.
    UpdateInfo manual = info_from_json(R"({"has_update": true, "version": "1.4.0"})");
    window->_on_update_check(manual);
    UpdateInfo none = info_from_json(R"({"has_update": false, "error": "x"})");
    none.silent = true;
    window->_on_update_check(none);
    EXPECT_TRUE(dialogs.isEmpty());
    EXPECT_TRUE(boxes.isEmpty());
}

TEST_F(MainWindowUpdateTest, DownloadFailuresEndInTheWarningBox)
{
    // No address: the warning, and no download dialog.
    serve_document(R"({"version": "1.4.0"})");
    silent_check();
    ASSERT_TRUE(wait_box());
    EXPECT_EQ(dialogs, QStringList{"UpdateDialog"});
    EXPECT_EQ(boxes[0].kind, MessageBoxKind::WARNING);
    EXPECT_EQ(boxes[0].title, QStringLiteral("下载失败"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("缺少下载地址"));
}

TEST_F(MainWindowUpdateTest, CancelClosesTheDialogAndReportsTheCancel)
{
    // The padding makes at least 49 chunks of 4096 bytes, so the body is still arriving when the
    // dialog's cancel is clicked.
    SimHttpResponse slow = SimHttpResponse::bytes(package + QByteArray(200000, '\0'));
    slow.trickle_total_ms = 5000;
    slow.trickle_chunk = 4096;
    server.script("/update.zip", {slow});
    cancel_download = true;
    silent_check();
    ASSERT_TRUE(wait_box());
    ASSERT_EQ(download_dialogs.size(), 1);
    EXPECT_EQ(boxes[0].title, QStringLiteral("下载失败"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("用户取消下载"));
    EXPECT_TRUE(window->_download_dialog.isNull());
}

TEST_F(MainWindowUpdateTest, ASecondDownloadIsRefusedWhileOneRuns)
{
    // A server that does not answer, with a long time-out, keeps the first download running while
    // the second is asked for.
    server.script("/update.zip", {SimHttpResponse::silent()});
    window->_update_manager->download_timeout_ms = 60000;
    UpdateInfo info = info_from_json(R"({"has_update": true, "version": "1.4.0"})");
    info.record["download_url"] = server.url("/update.zip").toStdString();
    window->_start_update_download(info);
    ASSERT_TRUE(window->_update_manager->is_downloading());
    QPointer<DownloadDialog> running = window->_download_dialog;
    window->_start_update_download(info);
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0].text, QStringLiteral("更新包正在下载，请等待当前下载结束"));
    EXPECT_EQ(window->_download_dialog, running);
    EXPECT_EQ(dialogs.count("DownloadDialog"), 1);

    // Every report of a later download reaches the handlers once.
    window->_cancel_download();
    // The boxes add up over the test: the refusal is the first, the cancelled download the second,
    // the install question the third.
    ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.size() == 2; }, REPLY_WAIT_MS));
    server.script("/update.zip", {SimHttpResponse::bytes(package)});
    info.record["checksum"] = {{"sha256", sha256_hex(package).toStdString()}};
    box_answer = QMessageBox::No;
    ConsoleCapture console;
    window->_start_update_download(info);
    ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.size() == 3; }, REPLY_WAIT_MS));
    // The capture began after the refusal and the cancel, so it holds this download alone; a
    // handler connected again at each start would print the line more than once.
    EXPECT_EQ(console.lines().filter("[MainWindow] Download finished").size(), 1);
    EXPECT_EQ(console.lines().filter("[MainWindow] Download progress: -1%").size(), 1);
}

TEST_F(MainWindowUpdateTest, AboutOpensTheAboutDialogWithTheManager)
{
    QPointer<AboutDialog> seen;
    dialog_answer = [&](QDialog* d) {
        seen = qobject_cast<AboutDialog*>(d);
        EXPECT_EQ(seen->update_manager, window->_update_manager);
        EXPECT_EQ(seen->parentWidget(), window.get());
        return int(QDialog::Accepted);
    };
    window->show_about();
    EXPECT_EQ(dialogs, QStringList{"AboutDialog"});
    EXPECT_TRUE(seen.isNull());  // on the stack: gone with the call
}

TEST_F(MainWindowUpdateTest, AManualCheckFromTheAboutBoxOpensOneOfferAndOneDownload)
{
    box_answer = QMessageBox::No;
    int offers = 0;
    // Runs nested: the wait inside the About branch delivers events, so the offer can come back
    // into this same function before the About box is answered.
    dialog_answer = [&](QDialog* d) {
        if (auto* about = qobject_cast<AboutDialog*>(d)) {
            about->btn_check_update->click();
            (void)QTest::qWaitFor([&] { return !about->_checking_update; }, 5000);
            return int(QDialog::Accepted);
        }
        if (qobject_cast<UpdateDialog*>(d))
            ++offers;
        return int(qobject_cast<UpdateDialog*>(d) ? QDialog::Accepted : QDialog::Rejected);
    };
    window->show_about();
    ASSERT_TRUE(wait_box());
    EXPECT_EQ(offers, 1);
    // One request shows that the manual check led to a single download, not one from the About box
    // and another from the window.
    EXPECT_EQ(server.request_count("/update.zip"), 1);
}

}  // namespace
