// The HTTP client under both updater threads: which head is the answer, the body bound, and heads
// built to keep the client busy.

#include "sim/sim_http.h"
#include "support/test_timeouts.h"
#include "update/http_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

// A 302 with a body of its own and these header lines.
SimHttpResponse found(const QList<QPair<QByteArray, QByteArray>>& headers)
{
    SimHttpResponse r = SimHttpResponse::bytes("moved");
    r.status = 302;
    r.reason = "Found";
    r.headers += headers;
    return r;
}

// A 302 of `lines` empty Location lines.
SimHttpResponse empty_locations(int lines)
{
    QList<QPair<QByteArray, QByteArray>> headers;
    for (int i = 0; i < lines; ++i)
        headers.append(qMakePair(QByteArray("Location"), QByteArray()));
    return found(headers);
}

struct Fetched {
    FetchResult result;
    QList<long> heads;  // the statuses handed to on_head
};

Fetched fetch(const SimHttpServer& server, const QString& path, int timeout_ms = with_room_ms(2000),
              qint64 max_body_bytes = 0, const std::atomic<bool>* cancel = nullptr)
{
    Fetched f;
    FetchOptions options = fetch_options(server.url(path), timeout_ms, QString(), cancel);
    options.max_body_bytes = max_body_bytes;
    options.on_head = [&f](const FetchHead& head) {
        f.heads.append(head.status);
        return true;
    };
    f.result = http_fetch(options);
    return f;
}

// libcurl follows a 3xx at its first Location with more than white space (blank, tab, CR, LF,
// vertical tab, form feed), in any case of the name; the program's answer is the head it stops at,
// handed over once.
TEST(HttpFetch, TheAnswerIsTheHeadLibcurlStopsAt)
{
    using Headers = QList<QPair<QByteArray, QByteArray>>;
    const QByteArray location = "Location";
    const struct {
        const char* name;
        Headers headers;
        bool followed;
    } cases[] = {
        {"empty", {{location, ""}}, false},
        {"lone vertical tab", {{location, "\v"}}, false},
        {"lone form feed", {{location, "\f"}}, false},
        {"every white space", {{location, "\t\v\f \t"}}, false},
        {"another name", {{"X-Location", "/next"}}, false},
        {"a blank before the colon", {{"Location ", "/next"}}, false},
        {"plain", {{location, "/next"}}, true},
        {"lower-case name", {{"location", "/next"}}, true},
        {"after an empty one", {{location, ""}, {location, "/next"}}, true},
        {"after a vertical tab", {{location, "\v"}, {"Cache-Control", "no-store"}, {location, "/next"}}, true},
        {"before an empty one", {{location, "/next"}, {location, ""}}, true},
        {"behind white space", {{location, "\v\f/next"}}, true},
    };
    SimHttpServer server;
    server.script("/next", {SimHttpResponse::bytes("doc")});
    for (const auto& c : cases) {
        server.script("/r", {found(c.headers)});
        const int before = server.request_count("/next");
        const Fetched f = fetch(server, "/r");
        EXPECT_TRUE(f.result.ok()) << c.name << ": " << f.result.error_text.toStdString();
        EXPECT_EQ(f.heads, QList<long>{c.followed ? 200L : 302L}) << c.name;
        EXPECT_EQ(f.result.head.status, c.followed ? 200 : 302) << c.name;
        EXPECT_EQ(f.result.body, QByteArray(c.followed ? "doc" : "moved")) << c.name;
        EXPECT_EQ(server.request_count("/next") - before, c.followed ? 1 : 0) << c.name;
    }
}

// A chunked body has no length to refuse on its head: its bytes are counted as they come, with or
// without a Content-Length beside the encoding.
TEST(HttpFetch, AChunkedBodyPastTheBoundIsRefused)
{
    const auto chunked = [](const QList<QByteArray>& chunks, const QByteArray& length) {
        QByteArray body;
        for (const QByteArray& c : chunks)
            body += QByteArray::number(c.size(), 16) + "\r\n" + c + "\r\n";
        body += "0\r\n\r\n";
        SimHttpResponse r = SimHttpResponse::bytes(body);
        r.length = SimHttpResponse::Length::ABSENT;
        if (!length.isEmpty())
            r.headers.append(qMakePair(QByteArray("Content-Length"), length));
        r.headers.append(qMakePair(QByteArray("Transfer-Encoding"), QByteArray("chunked")));
        return r;
    };
    const QByteArray piece(400, 'c');
    const struct {
        const char* name;
        SimHttpResponse response;
        bool refused;
    } cases[] = {
        {"past the bound", chunked({piece, piece, piece}, ""), true},
        {"past the bound, a small length beside it", chunked({piece, piece, piece}, "10"), true},
        {"one byte past", chunked({piece, piece, "c"}, ""), true},
        {"at the bound", chunked({piece, piece}, ""), false},
    };
    SimHttpServer server;
    for (const auto& c : cases) {
        server.script("/doc", {c.response});
        const Fetched f = fetch(server, "/doc", with_room_ms(2000), 800);
        EXPECT_EQ(f.result.failure, c.refused ? FetchFailure::TOO_LARGE : FetchFailure::NONE)
            << c.name << ": " << f.result.error_text.toStdString();
        EXPECT_LE(f.result.body.size(), 800) << c.name;
        if (!c.refused) {
            EXPECT_EQ(f.result.body, piece + piece) << c.name;
        }
    }
}

// Every header line costs the same small work, however many came before it: a head of thousands
// of Location lines is read at once, one that never ends meets its time-out, and a cancel is seen
// while it is arriving.
TEST(HttpFetch, AHeadOfThousandsOfLocationLinesIsReadInBoundedTime)
{
    SimHttpServer server;
    // Each fetch on a thread of its own, waited for with the bound for a hang: a head whose lines
    // cost more the more came before it keeps one libcurl step busy for minutes.
    std::atomic<bool> cancel{false};
    const auto ends = [&](const QString& path, int timeout_ms) {
        auto fetched = std::async(std::launch::async, [&, path, timeout_ms] {
            return fetch(server, path, timeout_ms, 0, &cancel);
        });
        const bool ended = fetched.wait_for(std::chrono::milliseconds(REPLY_WAIT_MS)) == std::future_status::ready;
        cancel = true;   // a fetch still running is not waited out for its time-out
        return std::make_pair(ended, fetched.get());
    };

    server.script("/long", {empty_locations(5000)});
    const auto [long_ended, done] = ends("/long", with_room_ms(5000));
    EXPECT_TRUE(long_ended);
    EXPECT_TRUE(done.result.ok()) << done.result.error_text.toStdString();
    EXPECT_EQ(done.heads, QList<long>{302});
    EXPECT_EQ(done.result.body, QByteArray("moved"));

    SimHttpResponse unending = empty_locations(5000);
    unending.behaviour = SimHttpResponse::Behaviour::UNENDING_HEAD;
    server.script("/unending", {unending});
    cancel = false;
    const auto [timed_out_ended, timed_out] = ends("/unending", 1000);
    EXPECT_TRUE(timed_out_ended);
    EXPECT_EQ(timed_out.result.failure, FetchFailure::HEAD_TIMEOUT) << timed_out.result.error_text.toStdString();
    EXPECT_TRUE(timed_out.heads.isEmpty());

    // Cancelled once all its lines are on their way; its time-out is far beyond the wait.
    cancel = false;
    const int sent_before = 2;  // the two heads above
    std::thread canceller([&] {
        server.wait_for_heads_sent(sent_before + 1, REPLY_WAIT_MS);
        cancel = true;
    });
    const auto [cancelled_ended, cancelled] = ends("/unending", 4 * REPLY_WAIT_MS);
    canceller.join();
    EXPECT_TRUE(cancelled_ended);
    EXPECT_EQ(cancelled.result.failure, FetchFailure::CANCELLED);
}

// A head of exactly `size` bytes, its empty line included: `lines` (the status line and any header
// lines, each with its CRLF), then padding lines.
QByteArray head_of_size(const QByteArray& lines, qint64 size)
{
    QByteArray head = lines;
    qint64 left = size - head.size() - 2;
    while (left > 0) {
        // "X-Pad: " + padding + CRLF is at least 10 bytes; the last line takes what is left.
        qint64 n = std::min<qint64>(left, 1000);
        if (left - n > 0 && left - n < 10)
            n = left - 10;
        head += "X-Pad: " + QByteArray(int(n - 9), 'p') + "\r\n";
        left -= n;
    }
    return head + "\r\n";
}

// libcurl takes a head's first line for its status line when it begins "HTTP/" in any case, gives
// the code it can read (200 where it cannot), ends a head at a line that begins with CR or LF, and
// takes an unrequested 101 for the answer, its body what follows up to the close. The program's
// answer is the head libcurl takes for it, handed over once.
TEST(HttpFetch, HeadsAreJudgedAsLibcurlJudgesThem)
{
    const QByteArray length3 = "Content-Length: 3\r\n\r\n";
    const QByteArray early_hints = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n";
    const struct {
        const char* name;
        QByteArray head;
        long status;
        QByteArray body;  // after the head, up to the close
        QByteArray expected_body;
    } cases[] = {
        {"lower-case status line", "http/1.1 200 OK\r\n" + length3, 200, "doc", "doc"},
        {"mixed-case status line", "Http/1.1 200 OK\r\n" + length3, 200, "doc", "doc"},
        {"a status line libcurl cannot read is a 200", "http/1.1 404 Not Found\r\n" + length3, 200, "doc", "doc"},
        {"an unrequested 101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", 101, "doc", "doc"},
        {"a lower-case status line after an interim head", early_hints + "http/1.1 200 OK\r\n" + length3, 200,
         "doc", "doc"},
        {"a lower-case interim head is a 200", "http/1.1 103 Early Hints\r\n\r\n", 200,
         "HTTP/1.1 200 OK\r\n" + length3 + "doc", "HTTP/1.1 200 OK\r\n" + length3 + "doc"},
        {"a header line beginning with HTTP/ is a header", "HTTP/1.1 302 Found\r\nLocation: /next\r\nHTTP/1.1 200 OK: x\r\n" + length3,
         200, "abc", "next"},
        {"a line beginning with CR ends the head", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\rX-B: 2\r\n", 200, "\r\ndoc",
         "\r\ndoc"},
    };
    SimHttpServer server;
    server.script("/next", {SimHttpResponse::bytes("next")});
    for (const auto& c : cases) {
        server.script("/h", {SimHttpResponse::raw(c.head, c.body)});
        const Fetched f = fetch(server, "/h");
        EXPECT_TRUE(f.result.ok()) << c.name << ": " << f.result.error_text.toStdString();
        EXPECT_EQ(f.heads, QList<long>{c.status}) << c.name;
        EXPECT_EQ(f.result.body, c.expected_body) << c.name;
    }
}

// libcurl refuses a transfer once the header lines of all its heads together pass 307 200 bytes,
// with the code of a lost connection; the program tells the two apart by its own count, and never
// takes a head libcurl refuses for the answer.
TEST(HttpFetch, HeadsPastLibcurlsLimitAreTheirOwnFailure)
{
    const qint64 limit = 307200;
    const QByteArray final_lines = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n";
    const struct {
        const char* name;
        QByteArray head;
        bool refused;
    } cases[] = {
        {"at the limit", head_of_size(final_lines, limit), false},
        {"its empty line past the limit", head_of_size(final_lines, limit + 1), true},
        {"far past the limit", head_of_size(final_lines, 2 * limit), true},
        {"an interim head and the answer together",
         head_of_size("HTTP/1.1 103 Early Hints\r\n", limit / 2) + head_of_size(final_lines, limit / 2 + 1), true},
    };
    SimHttpServer server;
    for (const auto& c : cases) {
        server.script("/h", {SimHttpResponse::raw(c.head, "doc")});
        const Fetched f = fetch(server, "/h");
        EXPECT_EQ(f.result.failure, c.refused ? FetchFailure::HEAD_TOO_LARGE : FetchFailure::NONE)
            << c.name << ": " << f.result.error_text.toStdString();
        EXPECT_EQ(f.heads, c.refused ? QList<long>{} : QList<long>{200}) << c.name;
    }
    // libcurl's own words for it: its count is the program's.
    server.script("/h", {SimHttpResponse::raw(head_of_size(final_lines, limit + 1), "doc")});
    EXPECT_EQ(fetch(server, "/h").result.error_text.toStdString(), "Too large response headers: 307201 > 307200");

    // A followed redirect's head counts with the answer's.
    server.script("/r", {SimHttpResponse::raw(
                            head_of_size("HTTP/1.1 302 Found\r\nLocation: /answer\r\nContent-Length: 0\r\n", limit / 2))});
    server.script("/answer", {SimHttpResponse::raw(head_of_size(final_lines, limit / 2 + 1), "doc")});
    const Fetched redirected = fetch(server, "/r");
    EXPECT_EQ(redirected.result.failure, FetchFailure::HEAD_TOO_LARGE) << redirected.result.error_text.toStdString();
    EXPECT_EQ(server.request_count("/answer"), 1);
    EXPECT_TRUE(redirected.heads.isEmpty());
}

// A head that arrives, and ends its transfer, within one step of libcurl still meets a cancel or
// the head's time-out that came before it: no body callback is left to look at either.
TEST(HttpFetch, AHeadThatEndsItsTransferInOneStepStillMeetsACancelOrTheTimeOut)
{
    SimHttpServer server;
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

    std::atomic<bool> cancel{false};
    SimHttpResponse after_cancel = SimHttpResponse::raw(head);
    after_cancel.before_head = [&cancel] { cancel = true; };
    server.script("/cancel", {after_cancel});
    const FetchResult cancelled = http_fetch(fetch_options(server.url("/cancel"), REPLY_WAIT_MS, QString(), &cancel));
    EXPECT_EQ(cancelled.failure, FetchFailure::CANCELLED) << cancelled.error_text.toStdString();
    EXPECT_FALSE(cancelled.head_complete);

    // The status line shortly before the time-out, so that the client's next wait begins then and
    // ends with the rest of the head, shortly after it.
    const int head_timeout_ms = 500;
    SimHttpResponse late = SimHttpResponse::raw(head);
    late.split_at = head.indexOf('\n') + 1;
    late.first_after_ms = head_timeout_ms - 15;
    late.rest_after_ms = head_timeout_ms + 15;
    server.script("/late", {late});
    FetchOptions options = fetch_options(server.url("/late"), REPLY_WAIT_MS, QString(), nullptr);
    options.head_timeout_ms = head_timeout_ms;
    const FetchResult timed_out = http_fetch(options);
    EXPECT_EQ(timed_out.failure, FetchFailure::HEAD_TIMEOUT) << timed_out.error_text.toStdString();
    EXPECT_FALSE(timed_out.head_complete);
}

// Body bytes that arrived while the program was busy with the ones before (a write slower than the
// stall time) are data arriving, not a stall.
TEST(HttpFetch, ABodyChunkAfterASlowWriteIsNoStall)
{
    SimHttpServer server;
    // Several of libcurl's reads, all waiting on the socket once the first has been handed over.
    const QByteArray body(64 * 1024, 'b');
    server.script("/p", {SimHttpResponse::bytes(body)});
    FetchOptions options = fetch_options(server.url("/p"), REPLY_WAIT_MS, QString(), nullptr);
    options.stall_timeout_ms = 200;
    QByteArray written;
    options.on_body = [&](const char* data, size_t size) {
        if (written.isEmpty())
            std::this_thread::sleep_for(std::chrono::milliseconds(3 * options.stall_timeout_ms));  // the slow write
        written.append(data, int(size));
        return true;
    };
    const FetchResult r = http_fetch(options);
    EXPECT_TRUE(r.ok()) << r.error_text.toStdString();
    EXPECT_EQ(written, body);
}

}  // namespace
