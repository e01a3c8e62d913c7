#pragma once
// One HTTP(S) GET over libcurl for both updater threads: http and https only (every redirect
// too, https never down to http), peer verification on, at most `max_redirects` redirects, and
// time-outs per phase (connecting, waiting for the head, a stall between body bytes) rather than
// for the whole transfer. Runs on the calling thread; nothing in it touches Qt's event loop.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <atomic>
#include <functional>
#include <optional>

enum class FetchFailure {
    NONE,
    NO_CLIENT,         // curl_easy_init failed
    CONNECT,           // refused, unresolvable, unreachable, no connection in time, a proxy failure
    LOST_BEFORE_HEAD,  // connected, the connection ended before the status line and headers
    HEAD_TIMEOUT,      // connected, no complete head in time
    BODY_STALL,        // body bytes stopped arriving for the stall time
    BODY_CUT_SHORT,    // the body ended before its Content-Length
    BODY_LOST,         // the connection broke while the body was arriving
    REFUSED,           // a scheme other than http/https, or https redirected to http
    BAD_HEADER,        // a header value with CR, LF or NUL (nothing sent)
    TLS,               // certificate or handshake failure
    REDIRECTS,         // more than max_redirects redirects
    CANCELLED,         // the cancel flag was seen
    ABORTED,           // the caller's head or body callback said stop
    TOO_LARGE,         // the body is longer than max_body_bytes (declared or as it arrived)
    HEAD_TOO_LARGE,    // the heads together are past libcurl's limit (300 KiB)
    BODY_BEFORE_HEAD,  // body data before any head taken for the answer (refused, never handed on)
    OTHER,             // also a failure inside one of our callbacks (its text in error_text)
};

struct FetchHead {
    long status = 0;                   // libcurl's status code of the final response
    QString reason;                    // from the final status line
    QString url;                       // final URL
    qint64 content_length = -1;        // libcurl's length of the final response; -1: none or unholdable
};

struct FetchOptions {
    QString url;
    QList<QPair<QByteArray, QByteArray>> headers;  // sent as "Name: value"
    int connect_timeout_ms = 10000;
    int head_timeout_ms = 10000;
    int stall_timeout_ms = 10000;
    long max_redirects = 30;
    QString ca_file;  // code-only trust anchor (tests); empty: the system store
    const std::atomic<bool>* cancel = nullptr;
    // > 0: a body longer than this (by its Content-Length or as it arrives) ends the transfer
    // with TOO_LARGE before the rest is read.
    qint64 max_body_bytes = 0;
    // Called once the final response's head is complete; false stops the transfer (ABORTED).
    std::function<bool(const FetchHead&)> on_head;
    // Body bytes as they arrive; false stops the transfer (ABORTED). Without it the body is
    // collected in FetchResult::body.
    std::function<bool(const char* data, size_t size)> on_body;
};

struct FetchResult {
    FetchFailure failure = FetchFailure::NONE;
    QString error_text;   // libcurl's words (or ours for a phase time-out)
    FetchHead head;
    bool head_complete = false;
    QByteArray body;      // only when no on_body was given
    bool ok() const { return failure == FetchFailure::NONE; }
};

// Options for url with one time-out for every phase, at most 30 redirects.
FetchOptions fetch_options(const QString& url, int timeout_ms, const QString& ca_file, const std::atomic<bool>* cancel);

// curl_global_init, once per process; call it on the GUI thread before the first fetch.
void http_global_init();

FetchResult http_fetch(const FetchOptions& options);

// The reason phrase of a status line ("HTTP/1.1 404 Not Found\r\n" → "Not Found"), the line end
// cut; libcurl keeps only the code.
QString status_reason(QByteArray line);

// "404 Client Error: Not Found for url: http://…" for 400..599, empty otherwise.
QString http_status_error(const FetchHead& head);
