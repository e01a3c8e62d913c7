// Package download: pieces and progress, the digest, retries, cancel, refusals, the folder.

#include "update_test_support.h"
#include "support/test_timeouts.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTimer>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// The test framework builds a new fixture for each test, so scripts and request counts on the
// server start empty every time.
class DownloadTest : public UpdateTest {
protected:
    // The digest is taken from the body passed here, not from what the server sends. A test that
    // passes another body, such as "x", gets a record whose digest cannot match, which is harmless
    // where the download ends before the check. The version picks the folder the package lands in.
    UpdateInfo record_for(const QString& path, const QByteArray& body, const char* version = "1.4.0")
    {
        UpdateInfo info;
        info.record["version"] = version;
        info.record["download_url"] = server.url(path).toStdString();
        // The double braces make a JSON object with the one key "sha256", which tests then
        // overwrite or erase to get odd records.
        info.record["checksum"] = {{"sha256", sha256_hex(body).toStdString()}};
        return info;
    }
    QString package_path(const QString& version = "1.4.0") const { return update_dir_path(version) + "/update.zip"; }
    SimHttpServer server;
};

TEST_F(DownloadTest, AcceptedPackageReportsPiecesThenTheDigestCheck)
{
    const QByteArray body(20000, 'x');
    server.script("/p.zip", {SimHttpResponse::bytes(body)});
    auto m = make_manager(server.url("/api/version"));
    ConsoleCapture console;
    const auto out = download(*m, record_for("/p.zip", body));
    EXPECT_TRUE(out.success);
    EXPECT_EQ(out.message, QStringLiteral("下载完成"));
    // The percentages fit pieces of 8192 bytes: 8192 of 20000 is 40, 16384 is 81, the rest makes
    // 100. Then -1 marks the start of the digest check and the last 100 its success.
    EXPECT_EQ(out.progress, (QList<int>{40, 81, 100, -1, 100}));
    ASSERT_TRUE(m->downloaded_file);
    EXPECT_EQ(*m->downloaded_file, package_path());
    EXPECT_EQ(read_all(package_path()), body);
    // The package and both folders above it are open to their owner alone.
    EXPECT_EQ(file_mode(package_path()), mode_t(0600));
    EXPECT_EQ(file_mode(update_root_dir()), mode_t(0700));
    EXPECT_EQ(file_mode(update_dir_path("1.4.0")), mode_t(0700));
    EXPECT_TRUE(console.contains("[UpdateManager] Save path: " + package_path()));
    EXPECT_TRUE(console.contains("[DownloadThread] Total size: 20000 bytes"));
    EXPECT_TRUE(console.contains("[DownloadThread] SHA256 verification OK"));
    // No user agent of the program's own on the download.
    EXPECT_FALSE(server.requests().last().header("User-Agent").has_value());
}

TEST_F(DownloadTest, ProgressDividesFirstAndNeedsAContentLength)
{
    SimHttpResponse cut = SimHttpResponse::bytes(QByteArray(29, 'a'));
    // The head promises 100 bytes but the body ends after 29, so the transfer breaks off before
    // any digest is taken and the record's digest for "x" plays no part.
    cut.length = SimHttpResponse::Length::WRONG;
    cut.wrong_length = 100;
    server.script("/cut.zip", {cut});
    auto m = make_manager(server.url("/api/version"));
    const auto partial = download(*m, record_for("/cut.zip", "x"));
    ASSERT_FALSE(partial.progress.isEmpty());
    // In floating point 29 / 100 * 100 is 28.999999999999996, cut to 28. Multiplying first would
    // give 29, so this value pins the order of the two steps.
    EXPECT_EQ(partial.progress.first(), 28);
    EXPECT_TRUE(partial.message.startsWith(QStringLiteral("下载失败: "))) << partial.message.toStdString();
    EXPECT_TRUE(partial.message.contains("IncompleteRead"));

    const QByteArray body(9000, 'b');
    SimHttpResponse no_length = SimHttpResponse::bytes(body);
    no_length.length = SimHttpResponse::Length::ABSENT;
    server.script("/nolen.zip", {no_length});
    const auto out = download(*m, record_for("/nolen.zip", body));
    EXPECT_TRUE(out.success);
    // With no length there is no total to divide by, so no percentage comes during the transfer,
    // only the digest mark and the final 100.
    EXPECT_EQ(out.progress, (QList<int>{-1, 100}));
}

TEST_F(DownloadTest, DigestRules)
{
    const QByteArray body("package bytes");
    server.script("/p.zip", {SimHttpResponse::bytes(body)});
    auto m = make_manager(server.url("/api/version"));

    // Hex digits compare without regard to case, so an upper-case digest is accepted.
    UpdateInfo upper = record_for("/p.zip", body);
    upper.record["checksum"]["sha256"] = sha256_hex(body).toUpper().toStdString();
    EXPECT_TRUE(download(*m, upper).success);

    // A record without a checksum is refused after the transfer, not before it: the request count
    // rises by exactly one, the file is removed, and the failure is not retried as a wrong digest
    // is.
    UpdateInfo none = record_for("/p.zip", body, "1.5.0");
    none.record.erase("checksum");
    const int before = server.request_count("/p.zip");
    const auto out = download(*m, none);
    EXPECT_EQ(out.message, QStringLiteral("文件校验失败，请重新下载"));
    EXPECT_EQ(server.request_count("/p.zip"), before + 1);
    EXPECT_FALSE(QFile::exists(package_path("1.5.0")));
    EXPECT_EQ(*m->downloaded_file, package_path());  // the earlier accepted package stays

    // A checksum that is a string instead of an object, and a digest that is a number instead of
    // text, must both end in the ordinary verification message rather than in an exception from
    // the JSON library.
    for (const char* odd : {R"("not an object")", R"({"sha256": 5})"}) {
        UpdateInfo bad = record_for("/p.zip", body, "1.6.0");
        bad.record["checksum"] = nlohmann::ordered_json::parse(odd);
        EXPECT_EQ(download(*m, bad).message, QStringLiteral("文件校验失败，请重新下载")) << odd;
    }
}

TEST_F(DownloadTest, MismatchIsRetriedThreeTimesWithTheRealWaits)
{
    const QByteArray body("package bytes");
    server.script("/p.zip", {SimHttpResponse::bytes(body)});
    // Built directly instead of through make_manager(), so that the default waits between attempts
    // apply and the elapsed time can be checked.
    auto m = std::make_unique<UpdateManager>(nullptr, server.url("/api/version"));  // the Part's waits
    UpdateInfo info = record_for("/p.zip", body);
    // The trailing space makes an otherwise right digest wrong: the comparison ignores case but
    // does not trim.
    info.record["checksum"]["sha256"] = (sha256_hex(body) + " ").toStdString();
    QElapsedTimer timer;
    timer.start();
    const auto out = download(*m, info, 15000);
    // Only a lower bound is checked, because a loaded machine can make the run longer but never
    // shorter than its waits.
    EXPECT_GE(timer.elapsed(), 4000);
    EXPECT_EQ(out.message, QStringLiteral("文件校验失败，请重新下载"));
    EXPECT_EQ(server.request_count("/p.zip"), 3);
    // Each of the three attempts reports 100 for the single 13-byte body and -1 for its digest.
    // The closing 100 of an accepted package never follows.
    EXPECT_EQ(out.progress, (QList<int>{100, -1, 100, -1, 100, -1}));
    EXPECT_FALSE(QFile::exists(package_path()));
    EXPECT_FALSE(m->downloaded_file);
}

TEST_F(DownloadTest, RefusedConnectionsAreRetriedWithTheRealWaits)
{
    auto m = std::make_unique<UpdateManager>(nullptr, server.url("/api/version"));
    UpdateInfo info = record_for("/p.zip", "x");
    // Replaces the address from record_for(): nothing listens on this port, so each attempt fails
    // at the connect and the scripted server is not involved.
    info.record["download_url"] = QString("http://127.0.0.1:%1/p.zip").arg(refused_loopback_port()).toStdString();
    ConsoleCapture console;
    QElapsedTimer timer;
    timer.start();
    const auto out = download(*m, info, 15000);
    // The waits after connection errors add up to more than those after a wrong digest, at least 6
    // seconds here against 4 in the test above.
    EXPECT_GE(timer.elapsed(), 6000);
    EXPECT_EQ(out.message, QStringLiteral("网络连接失败，请检查网络后重试"));
    EXPECT_TRUE(console.contains("[DownloadThread] Connection error (attempt 3/3): "));
}

TEST_F(DownloadTest, ErrorStatusEndsAfterOneAttemptAndHeadTimeoutsAreRetried)
{
    // An HTTP error status is an answer, not a lost connection, so the download gives up after one
    // request. The path was never scripted, which is what makes the server reply 404.
    auto m = make_manager(server.url("/api/version"));
    const auto missing = download(*m, record_for("/missing.zip", "x"));
    EXPECT_EQ(missing.message,
              QStringLiteral("下载失败: 404 Client Error: Not Found for url: ") + server.url("/missing.zip"));
    EXPECT_EQ(server.request_count("/missing.zip"), 1);

    const QByteArray body(10000, 'z');
    // Two heads that never arrive in time, then a whole package: the third and last attempt
    // succeeds, so earlier time-outs leave no mark on the result.
    server.script("/p.zip", {SimHttpResponse::head_timeout(), SimHttpResponse::head_timeout(), SimHttpResponse::bytes(body)});
    // Short because the test waits this time-out out twice.
    m->download_timeout_ms = 300;
    ConsoleCapture console;
    const auto out = download(*m, record_for("/p.zip", body));
    EXPECT_TRUE(out.success) << out.message.toStdString();
    EXPECT_EQ(server.request_count("/p.zip"), 3);
    EXPECT_TRUE(console.contains("[DownloadThread] Timeout (attempt 2/3): "));
    EXPECT_EQ(*m->downloaded_file, package_path());
}

TEST_F(DownloadTest, CancelActsDuringTheTransferWhileConnectingAndInARetryWait)
{
    const QByteArray body(200000, 'c');
    SimHttpResponse slow = SimHttpResponse::bytes(body);
    // At 8192 bytes a chunk the 200000-byte body takes 25 chunks spread over about 3 seconds,
    // which leaves plenty of transfer to interrupt after the first progress report.
    slow.trickle_total_ms = 3000;
    slow.trickle_chunk = 8192;
    server.script("/slow.zip", {slow});
    auto m = make_manager(server.url("/api/version"));
    m->download_timeout_ms = 5000;
    const auto mid = download(*m, record_for("/slow.zip", body), 8000, [](UpdateManager& mm, const QList<int>& p) {
        // Cancels once, at the first report. Later reports make the list longer and do not match.
        if (p.size() == 1)
            mm.download_thread->cancel();
    });
    EXPECT_EQ(mid.message, QStringLiteral("用户取消下载"));
    // A cancel leaves what was written, unlike a wrong digest or a passed size bound, which remove
    // the file. The manager still records no package, so the partial file is not taken for a
    // finished one.
    EXPECT_TRUE(QFile::exists(package_path()));  // the partial file stays
    EXPECT_LT(QFileInfo(package_path()).size(), body.size());
    EXPECT_FALSE(m->downloaded_file);

    // This listener leaves the connect itself hanging. With a time-out of 60 seconds and 3 seconds
    // for the whole download, only the cancel can end it in time.
    FullBacklogListener full;
    UpdateInfo hanging = record_for("/p.zip", "x", "2.0");
    hanging.record["download_url"] = QString("http://127.0.0.1:%1/p.zip").arg(full.port()).toStdString();
    m->download_timeout_ms = 60000;
    // The timer is set before the download starts but fires only once an event loop runs, by which
    // time the manager has its thread.
    QTimer::singleShot(200, m.get(), [&] { m->download_thread->cancel(); });
    EXPECT_EQ(download(*m, hanging, 3000).message, QStringLiteral("用户取消下载"));

    UpdateInfo refused = record_for("/p.zip", "x", "2.1");
    refused.record["download_url"] = QString("http://127.0.0.1:%1/p.zip").arg(refused_loopback_port()).toStdString();
    // The connection is refused at once, so after 300 ms the thread is in its wait before the next
    // attempt. A wait of 60 seconds means the cancel has to break it, not follow it.
    m->download_error_wait_ms = 60000;
    QTimer::singleShot(300, m.get(), [&] { m->download_thread->cancel(); });
    EXPECT_EQ(download(*m, refused, 3000).message, QStringLiteral("用户取消下载"));
}

TEST_F(DownloadTest, RefusedRequests)
{
    auto m = make_manager(server.url("/api/version"));
    // Without an address nothing starts.
    QSignalSpy finished(m.get(), &UpdateManager::download_finished);
    // An address that is absent, empty or not text counts as missing in each case.
    for (const char* json : {R"({"version": "1.4.0"})", R"({"download_url": ""})", R"({"download_url": 5})"}) {
        finished.clear();
        EXPECT_FALSE(m->download_update(info_from_json(json)));
        // The signal is counted without running an event loop, so it must have been sent before
        // download_update() returned.
        ASSERT_EQ(finished.count(), 1) << json;
        EXPECT_EQ(finished.at(0).at(1).toString(), QStringLiteral("缺少下载地址"));
        EXPECT_TRUE(m->download_thread.isNull());
    }

    // A second download while one runs: refused without a signal.
    SimHttpResponse stall = SimHttpResponse::silent();
    server.script("/stall.zip", {stall});
    // Long enough that the first download is still running when the second is asked for.
    m->download_timeout_ms = 60000;
    ASSERT_TRUE(m->download_update(record_for("/stall.zip", "x")));
    // Drops the signals of the loop above, so that the zero below speaks for the refused second
    // download alone.
    finished.clear();
    ConsoleCapture console;
    EXPECT_FALSE(m->download_update(record_for("/stall.zip", "x", "9.9")));
    EXPECT_EQ(finished.count(), 0);
    EXPECT_TRUE(console.contains("[UpdateManager] "));
    m->download_thread->cancel();
    // The first download has to end here, since the manager refuses the next one while it runs.
    ASSERT_TRUE(finished.wait(REPLY_WAIT_MS));

    // Only http and https.
    UpdateInfo file = record_for("/p.zip", "x", "3.0");
    // The scheme is refused even though the named file exists on an ordinary Linux system, so a
    // record cannot make the program copy a local file into the package folder.
    file.record["download_url"] = "file:///etc/passwd";
    EXPECT_TRUE(download(*m, file).message.startsWith(QStringLiteral("下载失败: ")));
}

TEST_F(DownloadTest, PackageFolderIsPrivateAndNeverReachedThroughASymlink)
{
    const QByteArray body("pkg");
    server.script("/p.zip", {SimHttpResponse::bytes(body)});
    auto m = make_manager(server.url("/api/version"));

    // Names from the record stay directly inside the update folder.
    UpdateInfo odd = record_for("/p.zip", body, "2.0/../../x");
    ASSERT_TRUE(download(*m, odd).success);
    // Each slash of the version becomes an underscore: 2.0/../../x turns into 2.0_.._.._x, a
    // single folder name that cannot climb out of the update folder.
    EXPECT_EQ(*m->downloaded_file, update_root_dir() + "/update_2.0_.._.._x/update.zip");
    UpdateInfo latest = record_for("/p.zip", body);
    // A record without a version is still downloaded, and its folder takes the word "latest"
    // instead.
    latest.record.erase("version");
    ASSERT_TRUE(download(*m, latest).success);
    EXPECT_EQ(*m->downloaded_file, update_root_dir() + "/update_latest/update.zip");

    // A symlink planted where the package goes.
    const QString victim = path("victim");
    ASSERT_TRUE(write_bytes(victim, "keep"));
    // The version folder is real and only the file name inside it is a link, so the folder check
    // passes and opening the package file is what has to fail.
    QDir().mkpath(update_dir_path("5.0"));
    ASSERT_TRUE(QFile::link(victim, update_dir_path("5.0") + "/update.zip"));
    const auto planted = download(*m, record_for("/p.zip", body, "5.0"));
    EXPECT_TRUE(planted.message.startsWith(QStringLiteral("下载失败: "))) << planted.message.toStdString();
    // The link's target keeps its content: the open neither followed the link nor truncated the
    // file behind it.
    EXPECT_EQ(read_all(victim), QByteArray("keep"));

    // A symlinked version folder.
    QDir().mkpath(path("elsewhere"));
    ASSERT_TRUE(QFile::link(path("elsewhere"), update_dir_path("6.0")));
    const auto linked = download(*m, record_for("/p.zip", body, "6.0"));
    EXPECT_TRUE(linked.message.startsWith(QStringLiteral("创建临时目录失败: "))) << linked.message.toStdString();
    // The folder is checked before a thread is started, so this failure comes from the manager
    // itself and has its own message.
    EXPECT_FALSE(linked.started);
}

TEST_F(DownloadTest, ResultSlotStoresOnlyAnAcceptedPath)
{
    // The slot is called directly, so no thread or server takes part.
    UpdateManager m(nullptr, "http://127.0.0.1:1/api/version");
    QSignalSpy spy(&m, &UpdateManager::download_finished);
    m._on_download_finished(false, "m1", "/p1");
    // A path given with a failure is dropped, although the signal is passed on for both results.
    EXPECT_FALSE(m.downloaded_file);
    m._on_download_finished(true, "m2", "/p2");
    EXPECT_EQ(m.downloaded_file.value_or(""), "/p2");
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(1).at(0).toBool(), true);
    EXPECT_EQ(spy.at(1).at(1).toString(), "m2");
}

}  // namespace

namespace {

TEST_F(DownloadTest, AStopDuringTheDigestEndsItWithoutAVerdict)
{
    const QByteArray body(100000, 'd');
    server.script("/p.zip", {SimHttpResponse::bytes(body)});
    // The manager normally makes the folder. Here the thread is used alone, so the test has to.
    QDir().mkpath(path("pkg"));
    DownloadThread thread(server.url("/p.zip"), path("pkg/update.zip"), sha256_hex(body));
    thread.timeout_ms = 2000;
    // On the worker itself, right where the digest begins.
    QObject::connect(&thread, &DownloadThread::progress, &thread, [&](int percent) {
        // The direct connection runs this on the worker. The thread object belongs to the test's
        // thread, so a queued call would wait there for an event loop that never runs, as that
        // thread is blocked in wait().
        if (percent == -1)
            thread.stop();
    }, Qt::DirectConnection);
    ConsoleCapture console;
    thread.start();
    ASSERT_TRUE(thread.wait(REPLY_WAIT_MS));
    // Neither success nor mismatch may be reported, since a digest that was cut short says nothing
    // about the file.
    EXPECT_FALSE(console.contains("[DownloadThread] SHA256 verification OK"));
    EXPECT_TRUE(console.contains("[DownloadThread] Download cancelled by user"));

    // The flag is already set, so the digest stops at its first look at it and gives an empty
    // string instead of the digest of a part. The check treats that as no match. The last call,
    // with no flag, shows that the file on disk was whole all along.
    std::atomic<bool> stop{true};
    EXPECT_EQ(DownloadThread::sha256_of_file(path("pkg/update.zip"), &stop), QString());
    EXPECT_FALSE(DownloadThread::_verify_sha256(path("pkg/update.zip"), sha256_hex(body), &stop));
    EXPECT_TRUE(DownloadThread::_verify_sha256(path("pkg/update.zip"), sha256_hex(body)));
}

}  // namespace

// A head with both a length and a chunked encoding: the encoding decides (libcurl then reports no
// length), so the package is taken, its bytes counted against the bound as they come.
TEST_F(DownloadTest, AChunkedPackageWhoseHeadAlsoStatesALengthIsTaken)
{
    auto m = make_manager(server.url("/api/version"));
    const QByteArray body = "hello";
    // One chunk of 5 bytes and the closing empty chunk: 15 bytes on the wire that decode to the
    // 5-byte package.
    SimHttpResponse chunked = SimHttpResponse::bytes("5\r\nhello\r\n0\r\n\r\n");
    // Keeps the server from stating a length of its own, so the two headers appended below are the
    // ones that count.
    chunked.length = SimHttpResponse::Length::ABSENT;
    chunked.headers.append(qMakePair(QByteArray("Content-Length"), QByteArray("5")));
    chunked.headers.append(qMakePair(QByteArray("Transfer-Encoding"), QByteArray("chunked")));
    server.script("/chunked.zip", {chunked});
    const auto out = download(*m, record_for("/chunked.zip", body, "5.9"));
    EXPECT_EQ(out.message, QStringLiteral("下载完成"));
    EXPECT_EQ(read_all(package_path("5.9")), body);
}

// Without a Content-Length nothing but the declared size (or the fixed cap) bounds the body.
TEST_F(DownloadTest, ThePackageIsBoundedByItsDeclaredSize)
{
    auto m = make_manager(server.url("/api/version"));
    SimHttpResponse declared_long = SimHttpResponse::bytes(QByteArray(200000, 'd'));
    // The stated length has 26 digits, far beyond 64 bits, while the body is only 4 bytes. What is
    // refused is the claim, not the amount received.
    SimHttpResponse huge_length = SimHttpResponse::bytes("tiny");
    huge_length.length = SimHttpResponse::Length::ABSENT;
    huge_length.headers.append(qMakePair(QByteArray("Content-Length"), QByteArray("12345678901234567890123456")));
    // The bound is inclusive: a body of exactly the declared 150000 bytes is accepted, and only a
    // byte more would pass it.
    const QByteArray exact(150000, 'e');
    const struct {
        const char* title;
        SimHttpResponse response;
        std::optional<qint64> file_size;
        QString message;
        bool partial_written;  // the refusal came after bytes were on disk
    } cases[] = {
        {"endless body", SimHttpResponse::endless(), 100000, QStringLiteral("下载失败: 更新包超过 100000 字节"), true},
        {"declared length past the size", declared_long, 1000, QStringLiteral("下载失败: 更新包超过 1000 字节"), false},
        // libcurl cannot hold the length: it is past any bound, refused at the head.
        {"26-digit length", huge_length, std::nullopt, QStringLiteral("下载失败: 更新包超过 2147483648 字节"), false},
        {"exactly the declared size", SimHttpResponse::bytes(exact), exact.size(), QStringLiteral("下载完成"), false},
    };
    int version = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const QString path = QStringLiteral("/b%1.zip").arg(version);
        // Path and version use the same number, raised only here: the first case is /b0.zip with
        // version 5.0. Separate folders keep one case's file out of the next case's checks.
        const QString v = QStringLiteral("5.%1").arg(version++);
        server.script(path, {c.response});
        // The digest matters only for the accepted case. The refused ones end before any check.
        UpdateInfo info = record_for(path, c.response.body, v.toUtf8().constData());
        // With no declared size the fixed cap of 2147483648 bytes applies, which is the number in
        // that case's message.
        if (c.file_size)
            info.record["file_size"] = *c.file_size;
        ConsoleCapture console;
        const auto out = download(*m, info);
        EXPECT_EQ(out.message, c.message);
        EXPECT_EQ(server.request_count(path), 1);  // a refusal is not retried
        if (out.success)
            continue;
        // Holds for the endless body too, whose first bytes had reached the disk before the bound
        // was passed.
        EXPECT_FALSE(QFile::exists(package_path(v)));
        // The line is logged when the package file is opened, so its absence shows that a refusal
        // at the head touched no file.
        EXPECT_EQ(console.contains("[DownloadThread] Writing to: "), c.partial_written);
    }
}

TEST_F(DownloadTest, TheBoundComesFromTheRecordAndNeverPassesTheFixedCap)
{
    const qint64 cap = DownloadThread::MAX_PACKAGE_BYTES;
    EXPECT_EQ(cap, qint64(2147483648));
    // A fraction is not cut off, 1500.5 giving 1501. Text, zero, negative numbers and numbers
    // above the cap all fall back to the cap. 18446744073709551615 is the largest unsigned 64-bit
    // value and would turn negative in a qint64, and the 23-digit number fits no 64-bit integer at
    // all.
    const struct {
        const char* record;
        qint64 bound;
    } cases[] = {
        {R"({"file_size": 1234})", 1234},
        {R"({"size": 99})", 99},
        {R"({"file_size": 0, "size": 99})", cap},  // "file_size" wins, as in the dialog, and 0 bounds nothing
        {R"({"file_size": 1500.5})", 1501},
        {R"({"file_size": "big"})", cap},
        {R"({"file_size": -5})", cap},
        {R"({"file_size": 99999999999999999999999})", cap},
        {R"({"file_size": 18446744073709551615})", cap},
        {R"({})", cap},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        SimHttpServer idle;
        // The server never answers, so the thread is still there when its bound is read.
        idle.script("/p.zip", {SimHttpResponse::silent()});
        auto m = make_manager(idle.url("/api/version"));
        UpdateInfo info = info_from_json(c.record);
        info.record["version"] = "1.4.0";
        info.record["download_url"] = idle.url("/p.zip").toStdString();
        ASSERT_TRUE(m->download_update(info));
        EXPECT_EQ(m->download_thread->max_bytes, c.bound);
        m->download_thread->cancel();
        // The thread must end before the manager and server of this round are destroyed. The
        // pointer may already be cleared by then, which counts as finished.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !m->download_thread || m->download_thread->isFinished(); }, REPLY_WAIT_MS));
    }
}

// A 302 whose Location is empty is not followed: its body is the package, as with any client.
TEST_F(DownloadTest, ARedirectWithAnEmptyLocationIsTheFinalAnswer)
{
    const QByteArray body(10000, 'r');
    SimHttpResponse r = SimHttpResponse::bytes(body);
    r.status = 302;
    r.reason = "Found";
    // The status alone would mean a redirect, but without a target there is nowhere to go, and a
    // 302 is not treated as an error status either.
    r.headers.append(qMakePair(QByteArray("Location"), QByteArray()));
    server.script("/p.zip", {r});
    auto m = make_manager(server.url("/api/version"));
    const auto out = download(*m, record_for("/p.zip", body));
    EXPECT_TRUE(out.success) << out.message.toStdString();
    EXPECT_EQ(read_all(package_path()), body);
}

// A head of thousands of empty Location lines that never ends: the download's cancel ends it, long
// before its time-out, and the next download is taken.
TEST_F(DownloadTest, ACancelEndsADownloadInsideAnUnendingHead)
{
    SimHttpResponse unending = SimHttpResponse::bytes("x");
    unending.status = 302;
    unending.reason = "Found";
    for (int i = 0; i < 4000; ++i)
        unending.headers.append(qMakePair(QByteArray("Location"), QByteArray()));
    unending.behaviour = SimHttpResponse::Behaviour::UNENDING_HEAD;
    server.script("/p.zip", {unending});
    auto m = make_manager(server.url("/api/version"));
    // Twice the wait below: only the cancel can end the download within it.
    m->download_timeout_ms = 2 * REPLY_WAIT_MS;
    QSignalSpy finished(m.get(), &UpdateManager::download_finished);
    ASSERT_TRUE(m->download_update(record_for("/p.zip", "x")));
    // Cancelling earlier could hit the connect instead. Waiting for the head lines to go out puts
    // the cancel inside the head.
    ASSERT_TRUE(server.wait_for_heads_sent(1, REPLY_WAIT_MS));
    m->download_thread->cancel();
    // The count is looked at first because wait() returns true only for a signal that arrives
    // during the wait, not for one already recorded.
    ASSERT_TRUE(finished.count() > 0 || finished.wait(REPLY_WAIT_MS));
    EXPECT_EQ(finished.at(0).at(1).toString(), QStringLiteral("用户取消下载"));

    // Shows that the cancelled transfer left nothing behind that blocks the manager.
    const QByteArray body(500, 'n');
    server.script("/next.zip", {SimHttpResponse::bytes(body)});
    const auto next = download(*m, record_for("/next.zip", body, "1.5.0"));
    EXPECT_TRUE(next.started);
    EXPECT_TRUE(next.success) << next.message.toStdString();
}

// A Location of white space by libcurl's rule (a lone vertical tab or form feed) is no redirect:
// the 302's body is the package, taken at the first attempt.
TEST_F(DownloadTest, ALocationOfAVerticalTabIsTheFinalAnswer)
{
    const QByteArray body(3000, 'v');
    const struct {
        QByteArray location;
        const char* version;
    } cases[] = {{"\v", "1.4.0"}, {"\f", "1.5.0"}};
    // One manager serves both cases. Each has its own version and so its own folder, and the
    // second cannot pass on the first one's file.
    auto m = make_manager(server.url("/api/version"));
    for (const auto& c : cases) {
        SimHttpResponse r = SimHttpResponse::bytes(body);
        r.status = 302;
        r.reason = "Found";
        r.headers.append(qMakePair(QByteArray("Location"), c.location));
        const QString path = QStringLiteral("/%1.zip").arg(c.version);
        server.script(path, {r});
        const auto out = download(*m, record_for(path, body, c.version));
        EXPECT_TRUE(out.success) << c.version << ": " << out.message.toStdString();
        EXPECT_EQ(read_all(package_path(c.version)), body) << c.version;
        EXPECT_EQ(server.request_count(path), 1) << c.version;
    }
}

TEST_F(DownloadTest, HeadsAreTakenAsLibcurlTakesThem)
{
    const QByteArray body(20000, 'h');
    auto m = make_manager(server.url("/api/version"));
    int n = 0;
    for (const auto& [name, response] : heads_taken_as_libcurl_takes_them(body)) {
        // Counts up from 1.4.0 to 1.5.0 and on, giving each head a new folder, so the bytes read
        // back belong to this round although the path on the server stays the same.
        const QString version = QStringLiteral("1.%1.0").arg(4 + n++);
        server.script("/p.zip", {response});
        ConsoleCapture console;
        const auto out = download(*m, record_for("/p.zip", body, version.toUtf8().constData()));
        EXPECT_EQ(out.message, QStringLiteral("下载完成")) << name;
        EXPECT_EQ(read_all(package_path(version)), body) << name;
        EXPECT_FALSE(console.contains("Errno")) << name;
    }
}

// libcurl refuses a head past its limit with the code of a lost connection: the download fails at
// once with libcurl's words and writes nothing.
TEST_F(DownloadTest, AHeadPastLibcurlsLimitEndsTheDownloadWithoutARetry)
{
    const QByteArray body(3000, 'l');
    // The body is valid and matches the record, so the head alone is the cause of the failure.
    server.script("/p.zip", {with_head_past_libcurls_limit(SimHttpResponse::bytes(body))});
    auto m = make_manager(server.url("/api/version"));
    ConsoleCapture console;
    const auto out = download(*m, record_for("/p.zip", body));
    EXPECT_TRUE(out.message.startsWith(QStringLiteral("下载失败: Too large response headers: "))) << out.message.toStdString();
    // A lost connection would have been tried three times. One request and no connection error in
    // the log show that the two are told apart despite the shared code.
    EXPECT_EQ(server.request_count("/p.zip"), 1);
    EXPECT_FALSE(console.contains("[DownloadThread] Connection error"));
    EXPECT_FALSE(QFile::exists(package_path()));
}

// Descriptors of this process open on `path`.
static int open_descriptors_on(const QString& path)
{
    // The links under /proc/self/fd name the resolved file, so the path is resolved as well. For a
    // file that does not exist the result is empty, and the test in the loop then counts nothing.
    const QString target = QFileInfo(path).canonicalFilePath();
    int n = 0;
    for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::Files | QDir::System))
        n += !target.isEmpty() && fd.symLinkTarget() == target;
    return n;
}

// The head libcurl follows past is never the answer: an empty Location is skipped for the next one,
// the bound applies to the final answer alone, and the followed hop's connection is a connection.
TEST_F(DownloadTest, RedirectsAreJudgedAsLibcurlFollowsThem)
{
    const QByteArray body(328, 'k');
    // The head carries an empty Location and then one naming /real.zip. Taking the first as final
    // would save the wrong body and fail the digest.
    const SimHttpResponse second_location = redirect_past_an_empty_location("/real.zip");
    server.script("/p.zip", {second_location});
    server.script("/real.zip", {SimHttpResponse::bytes(body)});
    auto m = make_manager(server.url("/api/version"));
    auto out = download(*m, record_for("/p.zip", body));
    EXPECT_TRUE(out.success) << out.message.toStdString();
    EXPECT_EQ(read_all(package_path()), body);
    EXPECT_EQ(server.request_count("/real.zip"), 1);
    // The finished download has closed its package file, also after a redirect.
    EXPECT_EQ(open_descriptors_on(package_path()), 0);

    // A 1013-byte page on the way to a 328-byte package bounded at 328.
    SimHttpResponse page = SimHttpResponse::redirect("/real.zip");
    page.body = QByteArray(1013, 'p');
    server.script("/page.zip", {page});
    UpdateInfo bounded = record_for("/page.zip", body, "1.5.0");
    // The page on the way is 1013 bytes, above this bound. Judging it by the bound would refuse a
    // package that fits exactly.
    bounded.record["file_size"] = 328;
    out = download(*m, bounded);
    EXPECT_TRUE(out.success) << out.message.toStdString();
    EXPECT_EQ(read_all(package_path("1.5.0")), body);

    // The first hop answers and the second never completes its connect. The short time-out then
    // has to be reported as a connection failure, although one connection had already worked.
    FullBacklogListener full;
    server.script("/away.zip", {SimHttpResponse::redirect(
        QString("http://127.0.0.1:%1/p.zip").arg(full.port()).toUtf8())});
    m->download_timeout_ms = 300;
    out = download(*m, record_for("/away.zip", body, "1.6.0"));
    EXPECT_EQ(out.message, QStringLiteral("网络连接失败，请检查网络后重试"));
}

namespace {

// A name server on loopback that answers every query REFUSED, but only `delay_ms` after it came:
// a host-name lookup through it hangs that long.
class SlowNameServer {
public:
    explicit SlowNameServer(int delay_ms) : _delay(delay_ms)
    {
        for (int attempt = 0; attempt < 50 && _fd < 0; ++attempt) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(53);
            _address = QStringLiteral("127.53.%1.%2").arg(QRandomGenerator::global()->bounded(1, 255))
                           .arg(QRandomGenerator::global()->bounded(1, 255));
            ::inet_pton(AF_INET, _address.toLatin1().constData(), &a.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                _fd = fd;
            else
                ::close(fd);
        }
        if (_fd >= 0)
            _thread = std::thread([this] { serve(); });
    }
    ~SlowNameServer()
    {
        // The order matters: the flag first, then the join, then the close, so the thread never
        // polls a closed descriptor. It sees the flag within one 20 ms poll, and queries still
        // held are dropped unanswered.
        _stop = true;
        if (_thread.joinable())
            _thread.join();
        if (_fd >= 0)
            ::close(_fd);
    }
    bool ok() const { return _fd >= 0; }
    QString address() const { return _address; }

private:
    // A held query with its sender's address, to which the reply goes once the due time has come.
    struct Query {
        QByteArray bytes;
        sockaddr_storage from;
        socklen_t from_len;
        std::chrono::steady_clock::time_point due;
    };
    void serve()
    {
        // One thread both receives and replies. Queries wait in this list, so a held one does not
        // keep later ones from being read and given their own due time.
        std::vector<Query> pending;
        while (!_stop) {
            // The short poll bounds how late a due reply or the stop is noticed when no new query
            // comes in.
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                Query q;
                q.bytes.resize(1500);
                q.from_len = sizeof q.from;
                const ssize_t n = ::recvfrom(_fd, q.bytes.data(), size_t(q.bytes.size()), 0,
                                             reinterpret_cast<sockaddr*>(&q.from), &q.from_len);
                // A DNS header is 12 bytes. Anything shorter is dropped, because the reply below
                // writes to bytes 2 to 11.
                if (n >= 12) {
                    q.bytes.resize(int(n));
                    q.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(_delay);
                    pending.push_back(q);
                }
            }
            const auto now = std::chrono::steady_clock::now();
            for (auto it = pending.begin(); it != pending.end();) {
                if (it->due > now) {
                    ++it;
                    continue;
                }
                // The reply starts as a copy of the query, so it keeps the identifier and question
                // by which the resolver matches it. Flag bytes 01 00 in the query go back as 81
                // 05.
                QByteArray reply = it->bytes;
                reply[2] = char(reply[2] | 0x80);              // a response
                reply[3] = char((reply[3] & 0xf0) | 5);        // REFUSED
                for (int i = 6; i < 12; ++i)
                    reply[i] = 0;                              // no answer, authority or extra records
                ::sendto(_fd, reply.constData(), size_t(reply.size()), 0, reinterpret_cast<sockaddr*>(&it->from),
                         it->from_len);
                it = pending.erase(it);
            }
        }
    }
    int _delay;
    int _fd = -1;
    QString _address;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// Threads of this process named `name`: the resolver thread libcurl starts carries the name of the
// thread that started it.
int threads_named(const QByteArray& name)
{
    int n = 0;
    QDirIterator it(QStringLiteral("/proc/self/task"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        QFile comm(it.next() + "/comm");
        // The kernel ends the name with a line feed, hence the trim, and keeps at most 15
        // characters, which the 14 of "DownloadThread" fit. A thread that ends between the listing
        // and the open is skipped.
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
            ++n;
    }
    return n;
}

// Set only for the child process and tells the test which of its two roles to play.
const char* const HUNG_LOOKUP_ENV = "TORVANE_TEST_HUNG_LOOKUP";
// The .test ending is reserved for testing, so no real host answers to this name.
const char* const HUNG_NAME = "update.hung-lookup.test";

// The part that runs inside the private mount namespace, whose resolver file names the slow server.
void cancel_during_hung_lookup(UpdateManager& m, SimHttpServer& server)
{
    UpdateInfo hung;
    hung.record["version"] = "1.4.0";
    hung.record["download_url"] = QStringLiteral("http://%1:%2/p.zip").arg(HUNG_NAME).arg(server.port()).toStdString();
    // Never compared, because this download is cancelled before a byte arrives.
    hung.record["checksum"] = {{"sha256", "00"}};
    bool finished = false;
    QString message;
    // Declared after the two variables the slot writes to, so it is destroyed first and the
    // connection ends before they do, even when an assertion leaves the function early.
    QObject ctx;
    QObject::connect(&m, &UpdateManager::download_finished, &ctx, [&](bool, const QString& text) {
        finished = true;
        message = text;
    });
    ASSERT_TRUE(m.download_update(hung));
    QThread* const first = m.download_thread.data();
    // The thread is in its lookup (the server holds every query for seconds); cancel it there.
    QTimer::singleShot(200, &m, [&] { m.download_thread->cancel(); });
    // The bound stays under the name server's 6 s hold, with room for a loaded machine.
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 5000)) << "the cancel waited for the lookup";
    EXPECT_EQ(message, QStringLiteral("用户取消下载"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->isFinished(); }, 1000));
    // The lookup was left to finish on its own, not joined.
    EXPECT_GE(threads_named("DownloadThread"), 1);

    // A new download is taken at once and goes through while the old lookup still hangs.
    const QByteArray body(5000, 'n');
    server.script("/p.zip", {SimHttpResponse::bytes(body)});
    UpdateInfo next;
    next.record["version"] = "1.4.1";
    next.record["download_url"] = server.url("/p.zip").toStdString();
    next.record["checksum"] = {{"sha256", sha256_hex(body).toStdString()}};
    // The same slot reports both downloads, so the flag has to be cleared before the second one
    // starts.
    finished = false;
    ASSERT_TRUE(m.download_update(next));
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, REPLY_WAIT_MS));
    EXPECT_EQ(message, QStringLiteral("下载完成"));

    // The forgotten lookup ends (its answer was due first) while the program lives on: under the
    // sanitizers a touch of freed state shows here.
    addrinfo* found = nullptr;
    // This blocks the test's own thread until the name server refuses its query, about 6 seconds.
    // Its query came after the cancelled one, so that answer has gone out by then, and the last
    // check waits for the old lookup's thread to disappear.
    EXPECT_NE(::getaddrinfo(HUNG_NAME, "80", nullptr, &found), 0);
    if (found)
        ::freeaddrinfo(found);
    EXPECT_TRUE(QTest::qWaitFor([] { return threads_named("DownloadThread") == 0; }, REPLY_WAIT_MS));
}

}  // namespace

// libcurl joins a pending resolver thread when a transfer is cleaned up; the cancel has to act
// during the lookup all the same. Needs a private mount namespace for its own resolver file.
TEST_F(DownloadTest, ACancelDuringAHungLookupActsAtOnce)
{
    auto m = make_manager(server.url("/api/version"));
    // The test runs twice. The parent finds the variable unset, starts the slow name server and
    // runs this same test again in a child with its own resolver file. The child takes this
    // branch, with its own fixture and server.
    if (qEnvironmentVariableIsSet(HUNG_LOOKUP_ENV)) {
        cancel_during_hung_lookup(*m, server);
        return;
    }
    if (::geteuid() != 0 || QStandardPaths::findExecutable("unshare").isEmpty())
        GTEST_SKIP() << "needs root and unshare(1) for a private resolver file";
    // It lives in the parent and must outlast the child. Only the mounts are separated, so the
    // child still reaches it over the shared loopback.
    SlowNameServer names(6000);
    if (!names.ok())
        GTEST_SKIP() << "no loopback address for a name server on port 53";
    const QString resolv = path("resolv.conf");
    // A time-out of 30 seconds outlasts the 6-second hold, so the lookup really hangs until the
    // reply, and a single attempt keeps it from asking again.
    ASSERT_TRUE(write_bytes(resolv, "nameserver " + names.address().toLatin1() + "\noptions timeout:30 attempts:1\n"));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(HUNG_LOOKUP_ENV, "1");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The arguments after the script become $0 to $3: sh, the resolver file, the test program and
    // the filter. Private propagation keeps the bind mount from reaching the rest of the system.
    // Because of exec the child's exit code is the test program's own, and 77 is left to mean that
    // the mount was not possible.
    child.start("unshare", {"-m", "--propagation", "private", "sh", "-c",
                            "mount --bind \"$1\" /etc/resolv.conf || exit 77; exec \"$2\" --gtest_filter=\"$3\"", "sh",
                            resolv, QCoreApplication::applicationFilePath(),
                            "DownloadTest.ACancelDuringAHungLookupActsAtOnce"});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QByteArray output = child.readAll();
    // Looked at before the check for zero, so that a system that forbids the mount skips the test
    // instead of failing it.
    if (child.exitCode() == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(child.exitCode(), 0) << output.constData();
    // An exit code of zero is not enough: a run whose filter matched nothing, or whose test was
    // skipped, also ends with zero.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.constData();
}
