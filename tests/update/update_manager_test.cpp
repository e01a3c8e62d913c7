// Update manager: the installed version, the server address, checks that overlap, shutdown.

#include "update_test_support.h"

#include "update/download_thread.h"
#include "support/test_timeouts.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSemaphore>

namespace {

// Exercises UpdateManager from construction to shutdown, with worker threads talking to a loopback
// server. The version file and the address variable are set before a manager is built, because the
// tests read its fields straight after construction. Results of checks and downloads arrive as
// signals, so the tests turn the event loop until a spy has them, and use server request counts or
// semaphores to know how far a worker has got before the next step.
class UpdateManagerTest : public UpdateTest {};

TEST_F(UpdateManagerTest, InstalledVersionComesFromTheVersionFile)
{
    // An empty optional means no file at all. Outer white space and a byte-order mark are dropped,
    // while a line break between two lines stays. A missing, blank or wrongly encoded file gives
    // 1.3.0, but text that is no plain version number is kept as it is.
    struct Case {
        const char* name;
        std::optional<QByteArray> content;
        QString expected;
    } cases[] = {
        {"version and line break", QByteArray("1.4.0\n"), "1.4.0"},
        {"white space only", QByteArray(" \t\r\n"), "1.3.0"},
        {"missing", std::nullopt, "1.3.0"},
        {"two lines", QByteArray("1.4.0\n1.5.0\n"), "1.4.0\n1.5.0"},
        {"byte-order mark", QByteArray("\xEF\xBB\xBF" "1.3.1\r\n"), "1.3.1"},
        {"invalid UTF-8", QByteArray("1.\xFF.0"), "1.3.0"},
        {"unreadable version", QByteArray("1.3.0-beta"), "1.3.0-beta"},
    };
    for (const auto& c : cases) {
        // SetUp has already written a version file, which would defeat the missing case.
        QFile::remove(install_dir + "/version.txt");
        if (c.content) {
            ASSERT_TRUE(write_bytes(install_dir + "/version.txt", *c.content));
        }
        UpdateManager m(nullptr, "http://127.0.0.1:1/api/version");
        EXPECT_EQ(m.current_version, c.expected) << c.name;
    }
}

TEST_F(UpdateManagerTest, ServerAddressFromArgumentLoopbackEnvironmentOrDefault)
{
    EXPECT_EQ(UpdateManager::DEFAULT_UPDATE_URL, "https://update.torvane.invalid/api/version");
    const QByteArray saved = qgetenv("TORVANE_UPDATE_URL");
    struct Case {
        const char* env;
        QString expected;
    } cases[] = {
        {"http://127.0.0.1:8080/api/version", "http://127.0.0.1:8080/api/version"},
        {"https://[::1]:8443/api/version", "https://[::1]:8443/api/version"},
        {"http://localhost:8080/api/version", UpdateManager::DEFAULT_UPDATE_URL},
        {"http://example.com/api/version", UpdateManager::DEFAULT_UPDATE_URL},
        {"ftp://127.0.0.1/api/version", UpdateManager::DEFAULT_UPDATE_URL},
        {"http://127.0.0.1.evil.example/api/version", UpdateManager::DEFAULT_UPDATE_URL},
        {"not a url", UpdateManager::DEFAULT_UPDATE_URL},
    };
    for (const auto& c : cases) {
        qputenv("TORVANE_UPDATE_URL", c.env);
        // The capture has to exist before the manager, whose constructor reports a refused
        // address.
        ConsoleCapture console;
        UpdateManager m;
        EXPECT_EQ(m.update_url, c.expected) << c.env;
        EXPECT_EQ(console.contains("[UpdateManager] "), c.expected == UpdateManager::DEFAULT_UPDATE_URL) << c.env;
        // An address given as an argument wins whether the variable was accepted or refused.
        UpdateManager given(nullptr, "http://127.0.0.1:9/x");
        EXPECT_EQ(given.update_url, "http://127.0.0.1:9/x");
    }
    qunsetenv("TORVANE_UPDATE_URL");
    EXPECT_EQ(UpdateManager().update_url, UpdateManager::DEFAULT_UPDATE_URL);
    qputenv("TORVANE_UPDATE_URL", saved);
}

TEST_F(UpdateManagerTest, OverlappingChecksEachReportOnceWithTheirTags)
{
    SimHttpServer server;
    SimHttpResponse slow = SimHttpResponse::json(R"({"version": "1.4.0"})");
    // Spreading the first answer over 300 ms lets the second check overtake it.
    slow.trickle_total_ms = 300;
    slow.trickle_chunk = 4;
    server.script("/api/version", {slow, SimHttpResponse::json(R"({"version": "1.4.0"})")});
    auto m = make_manager(server.url("/api/version"));
    QSignalSpy spy(m.get(), &UpdateManager::check_finished);
    const quint64 first = m->check_update(true);
    // The first request must have reached the server before the second check starts, or the second
    // could be given the slow answer.
    ASSERT_TRUE(server.wait_for_requests(1, REPLY_WAIT_MS));
    const quint64 second = m->check_update(false);
    EXPECT_NE(first, second);
    ASSERT_TRUE(QTest::qWaitFor([&] { return spy.count() == 2; }, REPLY_WAIT_MS));
    const UpdateInfo a = spy.at(0).at(0).value<UpdateInfo>();
    const UpdateInfo b = spy.at(1).at(0).value<UpdateInfo>();
    // The second (quick) answer arrives first; both carry the same record.
    EXPECT_EQ(a.check_id, second);
    EXPECT_FALSE(a.silent);
    EXPECT_EQ(b.check_id, first);
    EXPECT_TRUE(b.silent);
    EXPECT_EQ(a.record, b.record);
    // check_thread follows the check started last, not the one that finished last.
    EXPECT_EQ(m->check_thread->check_id, second);
    QTest::qWait(50);
    EXPECT_EQ(spy.count(), 2);
}

TEST_F(UpdateManagerTest, DestroyingTheManagerStopsAStalledCheckAtOnce)
{
    SimHttpServer server;
    server.script("/api/version", {SimHttpResponse::silent()});
    // Built without make_manager, whose shortened time-outs could end the check and hide a
    // destructor that merely waits.
    auto m = std::make_unique<UpdateManager>(nullptr, server.url("/api/version"));  // 10 s time-outs
    QSignalSpy spy(m.get(), &UpdateManager::check_finished);
    m->check_update(true);
    ASSERT_TRUE(server.wait_for_requests(1, REPLY_WAIT_MS));
    QElapsedTimer timer;
    timer.start();
    m.reset();
    // Two seconds is far below the 10 s time-out, so passing means the request was broken off
    // rather than left to expire.
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(UpdateManagerTest, ShutdownWaitsAtMostItsBoundAndLeavesAHungThreadToFinishAlone)
{
    const QByteArray body(20000, 'h');
    SimHttpServer server;
    server.script("/p.zip", {SimHttpResponse::bytes(body)});
    auto m = make_manager(server.url("/api/version"));
    UpdateInfo info;
    info.record["version"] = "1.4.0";
    info.record["download_url"] = server.url("/p.zip").toStdString();
    // The checksum matches the body, so the download has no mismatch to fail on.
    info.record["checksum"] = {{"sha256", sha256_hex(body).toStdString()}};
    QSemaphore entered, release;
    ASSERT_TRUE(m->download_update(info));
    // A QPointer turns null when its object is deleted, which lets the test see the thread's
    // release without touching freed memory.
    QPointer<DownloadThread> thread = m->download_thread;
    // A call the stop cannot interrupt, on the worker: it holds on until the test lets it go.
    QObject::connect(thread.data(), &DownloadThread::progress, thread.data(), [&](int) {
        // The direct connection runs this on the emitting thread, so it blocks the worker and not
        // the test's event loop.
        entered.release();
        // The wait is bounded so that a test that fails early does not leave the worker blocked
        // for good.
        release.tryAcquire(1, REPLY_WAIT_MS);
    }, Qt::DirectConnection);
    ASSERT_TRUE(entered.tryAcquire(1, REPLY_WAIT_MS));
    QSignalSpy finished(m.get(), &UpdateManager::download_finished);
    m->shutdown();
    ASSERT_TRUE(thread);
    EXPECT_TRUE(thread->isRunning());  // not waited for to the end, and not deleted under itself
    // Each progress signal takes one permit, so a hundred are given to let later ones pass without
    // waiting.
    release.release(100);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !thread; }, REPLY_WAIT_MS)) << "the thread is released once it has finished";
    m.reset();
    // Once shut down, the manager must not report the download, even though its thread ran on to
    // its end.
    EXPECT_EQ(finished.count(), 0);
}

TEST_F(UpdateManagerTest, SharedInstanceIsOneObjectOfItsOwn)
{
    UpdateManager* a = get_update_manager();
    EXPECT_EQ(a, get_update_manager());
    // Without a parent, the shared manager is not deleted along with some window.
    EXPECT_EQ(a->parent(), nullptr);
}

}  // namespace
