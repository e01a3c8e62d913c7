#include "update/http_fetch.h"

#include <curl/curl.h>

#include "common/number_text.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

enum class Phase { CONNECTING, AWAITING_HEAD, BODY };

struct Transfer {
    const FetchOptions* options = nullptr;
    FetchResult* result = nullptr;
    CURL* easy = nullptr;
    Phase phase = Phase::CONNECTING;
    Clock::time_point phase_start = Clock::now();
    Clock::time_point last_byte = Clock::now();
    bool saw_https = false;
    bool downgrade = false;
    bool aborted = false;
    bool too_large = false;
    qint64 body_bytes = 0;
    QString callback_failure;  // an exception caught inside a callback
    HeadParser head;
};

// Whether a declared length is past the cap; a run of digits too long for 64 bits is too.
bool declared_too_large(const std::optional<QByteArray>& raw, qint64 cap)
{
    if (cap <= 0 || !raw)
        return false;
    const QByteArray v = raw->trimmed();
    if (const auto n = parse_integer(QString::fromLatin1(v)))
        return *n > cap;
    return !v.isEmpty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// libcurl calls these through C frames: nothing may unwind out of them. A failure is recorded
// and the transfer told to stop with the callback's abort value.
template <typename Body, typename R>
R guarded(Transfer* t, R abort_value, Body&& body) noexcept
{
    try {
        return body();
    } catch (const std::exception& e) {
        t->callback_failure = QString::fromUtf8(e.what());
    } catch (...) {
        t->callback_failure = QStringLiteral("unknown exception");
    }
    return abort_value;
}

int on_prereq(void* user, char*, char*, int, int) noexcept
{
    auto* t = static_cast<Transfer*>(user);
    return guarded(t, int(CURL_PREREQFUNC_ABORT), [t]() -> int {
        char* url = nullptr;
        curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
        const QByteArray u = QByteArray(url ? url : "").toLower();
        if (u.startsWith("https:"))
            t->saw_https = true;
        else if (t->saw_https) {
            t->downgrade = true;
            return CURL_PREREQFUNC_ABORT;
        }
        t->phase = Phase::AWAITING_HEAD;
        t->phase_start = Clock::now();
        return CURL_PREREQFUNC_OK;
    });
}

size_t on_header(char* data, size_t size, size_t n, void* user) noexcept
{
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    return guarded(t, size_t(0), [&]() -> size_t {
        if (t->head.feed(QByteArray(data, int(len))) != HeadParser::Line::FINAL)
            return len;
        char* url = nullptr;
        curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
        FetchHead head;
        head.status = t->head.status;
        head.reason = t->head.reason;
        head.url = QString::fromUtf8(url ? url : "");
        head.content_length = t->head.content_length;
        t->result->head = head;
        t->result->head_complete = true;
        t->phase = Phase::BODY;
        t->last_byte = Clock::now();
        if (declared_too_large(head.content_length, t->options->max_body_bytes)) {
            t->too_large = true;
            return 0;
        }
        if (t->options->on_head && !t->options->on_head(head)) {
            t->aborted = true;
            return 0;
        }
        return len;
    });
}

size_t on_write(char* data, size_t size, size_t n, void* user) noexcept
{
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    return guarded(t, size_t(0), [&]() -> size_t {
        t->last_byte = Clock::now();
        if (t->options->cancel && t->options->cancel->load())
            return 0;
        const qint64 cap = t->options->max_body_bytes;
        if (cap > 0) {
            t->body_bytes += qint64(len);
            if (t->body_bytes > cap) {
                t->too_large = true;
                return 0;
            }
        }
        if (t->options->on_body) {
            if (!t->options->on_body(data, len)) {
                t->aborted = true;
                return 0;
            }
        } else {
            t->result->body.append(data, int(len));
        }
        return len;
    });
}

bool bad_header_value(const QByteArray& v)
{
    return v.contains('\r') || v.contains('\n') || v.contains('\0');
}

FetchFailure classify(CURLcode code, const Transfer& t)
{
    switch (code) {
    case CURLE_OK: return FetchFailure::NONE;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return FetchFailure::REFUSED;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return FetchFailure::CONNECT;
    case CURLE_TOO_MANY_REDIRECTS: return FetchFailure::REDIRECTS;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE: return FetchFailure::TLS;
    case CURLE_PARTIAL_FILE: return FetchFailure::BODY_CUT_SHORT;
    case CURLE_OPERATION_TIMEDOUT:
        return t.phase == Phase::CONNECTING ? FetchFailure::CONNECT
               : t.phase == Phase::AWAITING_HEAD ? FetchFailure::HEAD_TIMEOUT
                                                 : FetchFailure::BODY_STALL;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        if (t.phase == Phase::CONNECTING)
            return FetchFailure::CONNECT;
        return t.phase == Phase::AWAITING_HEAD ? FetchFailure::LOST_BEFORE_HEAD : FetchFailure::BODY_LOST;
    default: return FetchFailure::OTHER;
    }
}

struct CurlHandles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    bool added = false;
    CurlHandles() : easy(curl_easy_init()), multi(easy ? curl_multi_init() : nullptr) {}
    ~CurlHandles()
    {
        if (added)
            curl_multi_remove_handle(multi, easy);
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
        curl_slist_free_all(headers);
    }
    CurlHandles(const CurlHandles&) = delete;
    CurlHandles& operator=(const CurlHandles&) = delete;
};

bool is_redirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HeadParser::Line HeadParser::feed(QByteArray line)
{
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.startsWith("HTTP/")) {
        _in_head = true;
        content_length.reset();
        has_location = false;
        const QList<QByteArray> parts = line.split(' ');
        status = parts.size() > 1 ? parts[1].toLong() : 0;
        const int second = line.indexOf(' ', line.indexOf(' ') + 1);
        reason = second > 0 ? QString::fromLatin1(line.mid(second + 1)) : QString();
        return Line::FIELD;
    }
    if (!_in_head)
        return Line::OUTSIDE;
    if (line.isEmpty()) {
        _in_head = false;
        if (status >= 100 && status < 200)
            return Line::PASSED_OVER;  // an interim response; the real head follows
        if (is_redirect(status) && has_location)
            return Line::PASSED_OVER;  // libcurl follows it; the next hop brings its own head
        return Line::FINAL;
    }
    const int colon = line.indexOf(':');
    const QByteArray name = colon > 0 ? line.left(colon).trimmed().toLower() : QByteArray();
    if (name == "content-length")
        content_length = line.mid(colon + 1).trimmed();
    else if (name == "location")
        has_location = true;
    return Line::FIELD;
}

FetchOptions fetch_options(const QString& url, int timeout_ms, const QString& ca_file, const std::atomic<bool>* cancel)
{
    FetchOptions options;
    options.url = url;
    options.connect_timeout_ms = timeout_ms;
    options.head_timeout_ms = timeout_ms;
    options.stall_timeout_ms = timeout_ms;
    options.max_redirects = 30;
    options.ca_file = ca_file;
    options.cancel = cancel;
    return options;
}

void http_global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

FetchResult http_fetch(const FetchOptions& options)
{
    FetchResult result;
    for (const auto& h : options.headers) {
        if (bad_header_value(h.first) || bad_header_value(h.second)) {
            result.failure = FetchFailure::BAD_HEADER;
            result.error_text = QStringLiteral("Invalid return character or leading space in header: ") +
                                QString::fromLatin1(h.first);
            return result;
        }
    }
    http_global_init();
    char error_buffer[CURL_ERROR_SIZE] = {0};  // outlives the handles that write into it
    CurlHandles handles;
    CURL* const easy = handles.easy;
    CURLM* const multi = handles.multi;
    if (!easy || !multi) {
        result.failure = FetchFailure::NO_CLIENT;
        result.error_text = QStringLiteral("libcurl is not available");
        return result;
    }

    Transfer t;
    t.options = &options;
    t.result = &result;
    t.easy = easy;

    const QByteArray url = options.url.toUtf8();
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, options.max_redirects);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    const QByteArray ca = options.ca_file.toLocal8Bit();
    if (!ca.isEmpty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca.constData());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(options.connect_timeout_ms));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    // No header of libcurl's own beyond what HTTP needs: no default User-Agent is set, and
    // "Accept: */*" stays as every client sends it.
    for (const auto& h : options.headers) {
        curl_slist* grown = curl_slist_append(handles.headers, (h.first + ": " + h.second).constData());
        if (!grown) {
            result.failure = FetchFailure::NO_CLIENT;
            result.error_text = QStringLiteral("libcurl is not available");
            return result;
        }
        handles.headers = grown;
    }
    if (handles.headers)
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handles.headers);

    curl_multi_add_handle(multi, easy);
    handles.added = true;
    CURLcode code = CURLE_OK;
    bool done = false;
    t.phase_start = Clock::now();
    while (!done) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                code = msg->data.result;
                done = true;
            }
        }
        if (done || running == 0) {
            done = true;
            break;
        }
        if (options.cancel && options.cancel->load()) {
            result.failure = FetchFailure::CANCELLED;
            result.error_text = QStringLiteral("cancelled");
            break;
        }
        const auto now = Clock::now();
        auto over = [&](Clock::time_point since, int ms) {
            return ms >= 0 && now - since >= std::chrono::milliseconds(ms);
        };
        if (t.phase == Phase::CONNECTING && over(t.phase_start, options.connect_timeout_ms)) {
            result.failure = FetchFailure::CONNECT;
            result.error_text = QStringLiteral("Connection timed out after %1 ms").arg(options.connect_timeout_ms);
            break;
        }
        if (t.phase == Phase::AWAITING_HEAD && over(t.phase_start, options.head_timeout_ms)) {
            result.failure = FetchFailure::HEAD_TIMEOUT;
            result.error_text = QStringLiteral("Read timed out: no response within %1 ms").arg(options.head_timeout_ms);
            break;
        }
        if (t.phase == Phase::BODY && over(t.last_byte, options.stall_timeout_ms)) {
            result.failure = FetchFailure::BODY_STALL;
            result.error_text = QStringLiteral("Read timed out: no data for %1 ms").arg(options.stall_timeout_ms);
            break;
        }
        curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }

    if (result.failure == FetchFailure::NONE && code != CURLE_OK) {
        if (options.cancel && options.cancel->load()) {
            result.failure = FetchFailure::CANCELLED;
            result.error_text = QStringLiteral("cancelled");
        } else if (!t.callback_failure.isEmpty()) {
            result.failure = FetchFailure::OTHER;
            result.error_text = t.callback_failure;
        } else if (t.too_large) {
            result.failure = FetchFailure::TOO_LARGE;
            result.error_text = QStringLiteral("response body too large");
        } else if (t.aborted) {
            result.failure = FetchFailure::ABORTED;
            result.error_text = QStringLiteral("aborted");
        } else if (t.downgrade) {
            result.failure = FetchFailure::REFUSED;
            result.error_text = QStringLiteral("Refused redirect from https to http");
        } else {
            result.failure = classify(code, t);
            result.error_text = QString::fromUtf8(error_buffer[0] ? error_buffer : curl_easy_strerror(code));
        }
    }
    if (result.failure == FetchFailure::NONE && !result.head_complete) {
        result.failure = FetchFailure::LOST_BEFORE_HEAD;
        result.error_text = QStringLiteral("no response");
    }

    return result;
}

QString http_status_error(const FetchHead& head)
{
    if (head.status >= 400 && head.status < 500)
        return QStringLiteral("%1 Client Error: %2 for url: %3").arg(head.status).arg(head.reason, head.url);
    if (head.status >= 500 && head.status < 600)
        return QStringLiteral("%1 Server Error: %2 for url: %3").arg(head.status).arg(head.reason, head.url);
    return QString();
}
