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

}  // namespace
