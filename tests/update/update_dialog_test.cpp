// The update, download and About dialogs: their faces and the About box's manual check.

#include "update_test_support.h"

#include "update/update_dialog.h"
#include "support/open_watch.h"
#include "support/test_timeouts.h"

#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

namespace {

// Builds the dialogs in memory and compares their widgets with exact texts, sizes, flags and
// colours. For the update dialog, a JSON literal goes through info_from_json and becomes the
// record whose fields the labels show. The About tests use the UpdateTest fixture: a click on the
// check button goes through an UpdateManager to a scripted loopback server, and the result comes
// back as check_finished, so they wait on a signal spy before reading the status label. The
// fixture's dialog handler notes the class name of an offered dialog and answers Rejected instead
// of running it.
TEST(UpdateDialogFace, TitleSubtitleChangelogAndButtons)
{
    // The size is shown in units of 1048576 bytes, so 1572864 gives 1.5 MB. The changelog mixes a
    // string and a number on purpose: the 2 must become a bullet line too.
    UpdateDialog d(info_from_json(R"({"version": "v1.4.0", "changelog": ["修复 A", 2], "file_size": 1572864,
                                       "publish_date": "2026-12-01", "current_version": "1.3.0", "has_update": true})"));
    EXPECT_EQ(d.windowTitle(), QStringLiteral("发现新版本"));
    EXPECT_EQ(d.size(), QSize(520, 450));
    EXPECT_FALSE(d.windowFlags() & Qt::WindowContextHelpButtonHint);
    // The title puts its own V before the version as it stands, so "v1.4.0" reads "Vv1.4.0".
    EXPECT_EQ(d.title_label->text(), QStringLiteral("新版本 Vv1.4.0 可用！"));
    EXPECT_EQ(d.subtitle->text(), QStringLiteral("当前版本: V1.3.0"));
    ASSERT_EQ(d.changelog_list->count(), 2);
    EXPECT_EQ(d.changelog_list->item(0)->text(), QStringLiteral("• 修复 A"));
    EXPECT_EQ(d.changelog_list->item(1)->text(), QStringLiteral("• 2"));
    // The flags are compared as a whole: enabled and nothing else, so an entry can be neither
    // selected nor edited.
    EXPECT_EQ(d.changelog_list->item(0)->flags(), Qt::ItemIsEnabled);
    EXPECT_EQ(d.info_label->text(), QStringLiteral("📦 文件大小: 1.5 MB    📅 发布日期: 2026-12-01"));
    EXPECT_EQ(d.force_label, nullptr);
    ASSERT_NE(d.btn_later, nullptr);
    EXPECT_EQ(d.btn_later->text(), QStringLiteral("稍后再说"));
    EXPECT_EQ(d.btn_update->text(), QStringLiteral("立即更新"));
}

TEST(UpdateDialogFace, InfoLineAndForcedTable)
{
    // A present file_size wins over size even when it is 0, and a size that is not a number counts
    // as 0.0 MB. An empty date drops its part of the line, while a numeric one is shown. Either
    // force key is enough, and its value goes by truthiness: the string "false" forces the update,
    // the number 0 does not.
    struct Case {
        const char* json;
        const char* info;
        bool forced;
    } cases[] = {
        {R"({"version": "1"})", "📦 文件大小: 0.0 MB", false},
        {R"({"version": "1", "file_size": 0, "size": 5000000})", "📦 文件大小: 0.0 MB", false},
        {R"({"version": "1", "size": 1048576})", "📦 文件大小: 1.0 MB", false},
        {R"({"version": "1", "file_size": "big"})", "📦 文件大小: 0.0 MB", false},
        {R"({"version": "1", "publish_date": ""})", "📦 文件大小: 0.0 MB", false},
        {R"({"version": "1", "publish_date": 20261201})", "📦 文件大小: 0.0 MB    📅 发布日期: 20261201", false},
        {R"({"version": "1", "force_update": false, "force": true})", "📦 文件大小: 0.0 MB", true},
        {R"({"version": "1", "force_update": "false"})", "📦 文件大小: 0.0 MB", true},
        {R"({"version": "1", "force": 0})", "📦 文件大小: 0.0 MB", false},
    };
    for (const auto& c : cases) {
        UpdateDialog d(info_from_json(c.json));
        EXPECT_EQ(d.info_label->text(), QString::fromUtf8(c.info)) << c.json;
        EXPECT_EQ(d.force_label != nullptr, c.forced) << c.json;
        // A forced update has no later button at all, so btn_later is null there and code must
        // test it before use.
        EXPECT_EQ(d.btn_later == nullptr, c.forced) << c.json;
    }
    // An empty record must still give a usable dialog, with placeholders for both versions and an
    // empty list.
    UpdateDialog bare(info_from_json("{}"));
    EXPECT_EQ(bare.title_label->text(), QStringLiteral("新版本 V? 可用！"));
    EXPECT_EQ(bare.subtitle->text(), QStringLiteral("当前版本: V未知"));
    EXPECT_EQ(bare.changelog_list->count(), 0);
}

// The server's texts and the installed version's file show as text, and name no file to open.
TEST(UpdateDialogFace, OutsideTextsShowAsText)
{
    HostileText hostile;
    OpenWatch watch(hostile.file);
    // Without a working watch, the count of zero at the end would prove nothing, so the test stops
    // here.
    ASSERT_TRUE(watch.watching());
    nlohmann::ordered_json doc = {{"version", hostile.text.toStdString()},
                                  {"publish_date", hostile.text.toStdString()},
                                  {"current_version", hostile.text.toStdString()}};
    UpdateDialog d(info_from_json(doc.dump().c_str()));
    for (QLabel* label : {d.title_label, d.subtitle, d.info_label}) {
        SCOPED_TRACE(label->text().toStdString());
        EXPECT_TRUE(label->text().contains(hostile.text));
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
    // Painting comes before the count is read, since a label that took its text for markup might
    // load a named file only when drawn.
    paint_window(&d);
    DownloadDialog download;
    download.set_finished(false, hostile.text);
    EXPECT_EQ(download.status_label->text(), hostile.text);
    EXPECT_EQ(download.status_label->textFormat(), Qt::PlainText);
    paint_window(&download);
    EXPECT_EQ(watch.opens(), 0);
}

TEST(UpdateDialogFace, ButtonsAcceptAndReject)
{
    UpdateDialog later(info_from_json(R"({"version": "1.4.0"})"));
    later.show();
    later.btn_later->click();
    EXPECT_EQ(later.result(), QDialog::Rejected);
    // A forced dialog lacks the later button, but its update button must still accept.
    UpdateDialog now(info_from_json(R"({"version": "1.4.0", "force": true})"));
    now.show();
    now.btn_update->click();
    EXPECT_EQ(now.result(), QDialog::Accepted);
}

TEST(DownloadDialogFace, InitialProgressVerifyingAndFinished)
{
    DownloadDialog d;
    EXPECT_EQ(d.windowTitle(), QStringLiteral("正在下载更新"));
    EXPECT_EQ(d.size(), QSize(450, 200));
    EXPECT_FALSE(d.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(d.title_label->text(), QStringLiteral("正在下载更新包..."));
    EXPECT_EQ(d.status_label->text(), QStringLiteral("准备下载..."));
    EXPECT_EQ(d.progress_bar->value(), 0);
    EXPECT_EQ(d.btn_cancel->text(), QStringLiteral("取消"));

    d.set_progress(0);
    EXPECT_EQ(d.status_label->text(), QStringLiteral("下载进度: 0%"));
    d.set_progress(73);
    // -1 stands for the verifying stage: the status text changes while the bar stays at 73.
    d.set_progress(-1);
    EXPECT_EQ(d.progress_bar->value(), 73);
    EXPECT_EQ(d.status_label->text(), QStringLiteral("正在校验文件..."));
    // The status text repeats the given number without limiting it to 100.
    d.set_progress(150);
    EXPECT_EQ(d.status_label->text(), QStringLiteral("下载进度: 150%"));

    d.set_finished(false, QStringLiteral("用户取消下载"));
    EXPECT_EQ(d.title_label->text(), QStringLiteral("下载失败"));
    EXPECT_EQ(d.status_label->text(), QStringLiteral("用户取消下载"));
    EXPECT_TRUE(d.status_label->styleSheet().contains("#F85149"));
    EXPECT_EQ(d.btn_cancel->text(), QStringLiteral("关闭"));
    // A second call on the same dialog must replace the title and colour the failure left behind.
    d.set_finished(true, QStringLiteral("下载完成"));
    EXPECT_EQ(d.title_label->text(), QStringLiteral("下载完成！"));
    EXPECT_TRUE(d.status_label->styleSheet().contains("#3FB950"));
}

// Adds a scripted server to the updater fixture. serve() gives the version address a list of one
// answer, so it has to run before the check that is to receive it. Managers made inside a test
// body are destroyed before this member, so the server outlives them.
class AboutDialogTest : public UpdateTest {
protected:
    void serve(const char* document) { server.script("/api/version", {SimHttpResponse::json(document)}); }
    SimHttpServer server;
};

TEST_F(AboutDialogTest, FaceWithoutAManager)
{
    AboutDialog d;
    EXPECT_EQ(d.windowTitle(), QStringLiteral("关于"));
    EXPECT_EQ(d.minimumSize(), QSize(560, 560));
    QStringList texts;
    for (auto* l : d.findChildren<QLabel*>())
        texts << l->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("🔬 Torvane")));
    EXPECT_TRUE(texts.contains(QStringLiteral("版本 1.3.0")));
    EXPECT_TRUE(texts.join("\n").contains(QStringLiteral("• 大功率电流源 — Keysight N6900/N8900 / Keithley 2260B/2280S")));
    // The dialog itself is never shown, so isVisible() would be false for every child;
    // isVisibleTo() tells whether the label would appear with its parent.
    EXPECT_FALSE(d.update_status_label->isVisibleTo(&d));
    // With no manager there is nothing to ask, and the click must not leave the box stuck in its
    // checking state.
    d.btn_check_update->click();
    EXPECT_TRUE(d.btn_check_update->isEnabled());
    EXPECT_FALSE(d._checking_update);
}

TEST_F(AboutDialogTest, ManualCheckStatesAndResults)
{
    struct Case {
        const char* document;
        QString status;
        const char* colour;
        bool offers;
    } cases[] = {
        {R"({"version": "1.4.0"})", QStringLiteral("🎉 发现新版本 V1.4.0"), "#0052D9", true},
        {R"({"version": "1.3.0"})", QStringLiteral("✅ 当前已是最新版本"), "#3FB950", false},
    };
    for (const auto& c : cases) {
        serve(c.document);
        auto m = make_manager(server.url("/api/version"));
        // Declared after the manager, so the dialog is destroyed first, while the manager it was
        // given still exists.
        AboutDialog d(nullptr, m.get());
        // The list belongs to the fixture and would otherwise carry the first case's offer into
        // the second.
        dialogs.clear();
        QSignalSpy spy(m.get(), &UpdateManager::check_finished);
        d.btn_check_update->click();
        d.btn_check_update->click();  // a second click while checking starts nothing
        // Qt ignores click() on a disabled button, so the flag and the button's state are checked
        // separately.
        EXPECT_TRUE(d._checking_update);
        EXPECT_FALSE(d.btn_check_update->isEnabled());
        EXPECT_EQ(d.btn_check_update->text(), QStringLiteral("⏳ 检查中..."));
        // The checks below need the dialog to have handled this same emission by the time wait()
        // returns.
        ASSERT_TRUE(spy.wait(REPLY_WAIT_MS));
        EXPECT_FALSE(d._checking_update);
        EXPECT_EQ(d.btn_check_update->text(), QStringLiteral("🔍 检查更新"));
        EXPECT_EQ(d.update_status_label->text(), c.status);
        EXPECT_TRUE(d.update_status_label->styleSheet().contains(c.colour));
        EXPECT_TRUE(d.update_status_label->isVisibleTo(&d));
        EXPECT_EQ(dialogs, c.offers ? QStringList{"UpdateDialog"} : QStringList{});
        // Gives a check wrongly started by the second click some time to report, which would raise
        // the count to 2.
        QTest::qWait(50);
        EXPECT_EQ(spy.count(), 1);
    }

    auto refused = make_manager(QString("http://127.0.0.1:%1/api/version").arg(refused_loopback_port()));
    AboutDialog d(nullptr, refused.get());
    QSignalSpy spy(refused.get(), &UpdateManager::check_finished);
    // Repeating the failure shows that the button works again after each one. wait() looks for a
    // new signal every round, so the spy needs no clearing.
    for (int i = 0; i < 3; ++i) {
        d.btn_check_update->click();
        ASSERT_TRUE(spy.wait(REPLY_WAIT_MS));
        EXPECT_EQ(d.update_status_label->text(), QStringLiteral("❌ 网络连接失败，请检查网络"));
        EXPECT_TRUE(d.update_status_label->styleSheet().contains("#F85149"));
    }
}

// A failed check's status carries the server's reason phrase: shown as text, naming no file.
TEST_F(AboutDialogTest, AReasonPhraseHoldingMarkupShowsAsText)
{
    HostileText hostile;
    OpenWatch watch(hostile.file);
    ASSERT_TRUE(watch.watching());
    server.script("/api/version", {SimHttpResponse::error(503, hostile.text.toUtf8())});
    auto m = make_manager(server.url("/api/version"));
    AboutDialog d(nullptr, m.get());
    QSignalSpy spy(m.get(), &UpdateManager::check_finished);
    d.btn_check_update->click();
    ASSERT_TRUE(spy.wait(REPLY_WAIT_MS));
    const QString status = d.update_status_label->text();
    // The comparison ends at " for url: ", leaving the address that follows open.
    EXPECT_TRUE(status.startsWith(QStringLiteral("❌ 检查更新失败: 503 Server Error: ") + hostile.text + " for url: "))
        << status.toStdString();
    EXPECT_EQ(d.update_status_label->textFormat(), Qt::PlainText);
    paint_window(&d);
    EXPECT_EQ(watch.opens(), 0);
}

TEST_F(AboutDialogTest, ResultRulesForRecordsOfItsOwnCheck)
{
    UpdateManager m(nullptr, "http://127.0.0.1:1/api/version");
    AboutDialog d(nullptr, &m);
    // Starts a check to get a valid id, puts that id on a handmade record and hands it straight to
    // the slot, so each record is judged without waiting for a reply.
    auto answer = [&](const char* json) {
        // A click while this flag is set starts nothing, and the record would then carry an old
        // id.
        d._checking_update = false;
        d.btn_check_update->click();   // the check to port 1 fails later; its id is what counts
        UpdateInfo r = info_from_json(json);
        r.check_id = m.check_thread->check_id;
        d._on_manual_check(r);
        return d.update_status_label->text();
    };
    EXPECT_EQ(answer(R"({"has_update": true})"), QStringLiteral("🎉 发现新版本 V?"));
    // has_update decides before error does, so the offer appears although an error is present. An
    // empty error, as in the next case, counts as none.
    EXPECT_EQ(answer(R"({"has_update": true, "error": "x", "version": "2"})"), QStringLiteral("🎉 发现新版本 V2"));
    EXPECT_EQ(answer(R"({"has_update": false, "error": ""})"), QStringLiteral("✅ 当前已是最新版本"));
    // A result of another check (the main window's silent one) is not this box's.
    const QString before = d.update_status_label->text();
    // Taken as the box's own, this record would change the label to V9, so an unchanged text shows
    // that the id kept it out.
    UpdateInfo other = info_from_json(R"({"has_update": true, "version": "9"})");
    other.check_id = 9999;
    d._on_manual_check(other);
    EXPECT_EQ(d.update_status_label->text(), before);
}

}  // namespace
