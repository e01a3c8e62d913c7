#include "update/http_fetch.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

QString status_reason(QByteArray line)
{
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    const int first = line.indexOf(' ');
    const int second = first < 0 ? -1 : line.indexOf(' ', first + 1);
    return second > 0 ? QString::fromLatin1(line.mid(second + 1)) : QString();
}

namespace {

using Clock = std::chrono::steady_clock;

enum class Phase { CONNECTING, AWAITING_HEAD, BODY };

// libcurl 7.88.1 (Debian's) ends a transfer once the header lines of all its heads together (a
// followed redirect's and an interim head's too) pass this many bytes, with CURLE_RECV_ERROR, the
// code it gives a lost connection as well.
constexpr qint64 LIBCURL_MAX_HEAD_BYTES = 300 * 1024;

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
    qint64 head_bytes = 0;     // every header line of the transfer, as libcurl counts them against its limit
    bool body_before_head = false;
    bool in_head = false;
    QString reason;            // of the head being read
    bool has_location = false; // of the head being read
    bool has_length = false;   // of the head being read: a Content-Length line
    bool chunked = false;      // of the head being read: a chunked Transfer-Encoding, which overrides the length
    std::optional<std::pair<FetchFailure, QString>> stopped;  // a cancel or time-out seen in a callback
};

// The cancel or the current phase's time-out, when either is due. Asked between libcurl's steps
// and in its callbacks, since one step can go through a whole long head or a large body.
std::optional<std::pair<FetchFailure, QString>> due(const Transfer& t, Clock::time_point now)
{
    const FetchOptions& o = *t.options;
    if (o.cancel && o.cancel->load())
        return std::make_pair(FetchFailure::CANCELLED, QStringLiteral("cancelled"));
    auto over = [&](Clock::time_point since, int ms) {
        return ms >= 0 && now - since >= std::chrono::milliseconds(ms);
    };
    switch (t.phase) {
    case Phase::CONNECTING:
        if (over(t.phase_start, o.connect_timeout_ms))
            return std::make_pair(FetchFailure::CONNECT,
                                  QStringLiteral("Connection timed out after %1 ms").arg(o.connect_timeout_ms));
        break;
    case Phase::AWAITING_HEAD:
        if (over(t.phase_start, o.head_timeout_ms))
            return std::make_pair(FetchFailure::HEAD_TIMEOUT,
                                  QStringLiteral("Read timed out: no response within %1 ms").arg(o.head_timeout_ms));
        break;
    case Phase::BODY:
        if (over(t.last_byte, o.stall_timeout_ms))
            return std::make_pair(FetchFailure::BODY_STALL,
                                  QStringLiteral("Read timed out: no data for %1 ms").arg(o.stall_timeout_ms));
        break;
    }
    return std::nullopt;
}

// Inside a callback: records what is due, so that the callback stops the transfer.
bool stop_if_due(Transfer* t)
{
    t->stopped = due(*t, Clock::now());
    return t->stopped.has_value();
}

// libcurl's white space (its ISSPACE): blank, tab, LF, vertical tab, form feed, CR.
bool curl_space(char c)
{
    return c == ' ' || c == '\t' || (c >= '\n' && c <= '\r');
}

// Whether one header line of a 3xx head makes libcurl follow it, by libcurl's own rule: the line
// starts "Location:" (any case) and its value, read up to a NUL as libcurl copies it, is more
// than white space. libcurl takes the first such line and skips blank ones, so any one decides.
// Judged from the line alone: asking libcurl's header store on every line walks every stored
// header each time, which a head of thousands of Location lines turns into minutes.
bool location_followed(const char* line, size_t len)
{
    static const char name[] = "location:";
    const size_t name_len = sizeof name - 1;
    if (len < name_len || qstrnicmp(line, name, uint(name_len)) != 0)
        return false;
    for (size_t i = name_len; i < len && line[i] != '\0'; ++i)
        if (!curl_space(line[i]))
            return true;
    return false;
}

// Whether libcurl goes on from the head it has just read: an interim (1xx) head other than a 101,
// or a 3xx with a Location it follows. libcurl asks for no protocol switch, so it takes a 101 for
// the answer and what follows for its body. libcurl cannot be asked at the head's end:
// CURLINFO_REDIRECT_URL stays empty during a followed transfer and CURLINFO_REDIRECT_COUNT counts
// only redirects already taken, so its rule is applied to the head's own lines.
bool libcurl_goes_on(long status, bool has_location)
{
    return (status >= 100 && status < 200 && status != 101) || (status >= 300 && status < 400 && has_location);
}

// libcurl takes a head's first line for its status line when it begins "HTTP/" in any case (a head
// whose first line does not is refused as HTTP/0.9).
bool status_line(const char* line, size_t len)
{
    return len >= 5 && qstrnicmp(line, "HTTP/", 5) == 0;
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
        t->head_bytes += qint64(len);
        if (stop_if_due(t))
            return 0;
        const QByteArray line(data, int(len));
        if (!t->in_head) {
            if (!status_line(data, len))
                return len;  // a trailer or a stray line
            t->in_head = true;
            t->reason = status_reason(line);
            t->has_location = false;
            t->has_length = false;
            t->chunked = false;
            return len;
        }
        // libcurl ends a head at a line that begins with CR or LF, whatever follows on it.
        if (line[0] != '\r' && line[0] != '\n') {
            t->has_location = t->has_location || location_followed(data, len);
            const QByteArray lower = line.toLower();
            t->has_length = t->has_length || lower.startsWith("content-length:");
            t->chunked = t->chunked || (lower.startsWith("transfer-encoding:") && lower.contains("chunked"));
            return len;
        }
        t->in_head = false;
        // libcurl refuses the transfer right after this line: the head is not the answer.
        if (t->head_bytes > LIBCURL_MAX_HEAD_BYTES)
            return len;
        // libcurl's own code for the head (200 for a status line it cannot read).
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        if (libcurl_goes_on(status, t->has_location)) {
            // A followed redirect opens its own connection (or reuses one: the request callback
            // then moves on at once), so its wait is a connection's, not this head's. An interim
            // head leaves the wait for the answer running: a stream of them is no answer.
            if (status >= 300) {
                t->phase = Phase::CONNECTING;
                t->phase_start = Clock::now();
            }
            return len;
        }
        char* url = nullptr;
        curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
        curl_off_t length = -1;
        curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        FetchHead head;
        head.status = status;
        head.reason = t->reason;
        head.url = QString::fromUtf8(url ? url : "");
        head.content_length = length < 0 ? -1 : qint64(length);
        t->result->head = head;
        t->result->head_complete = true;
        t->phase = Phase::BODY;
        t->last_byte = Clock::now();
        const qint64 cap = t->options->max_body_bytes;
        // A length libcurl cannot hold is past any bound; a chunked body has no length to hold
        // (libcurl reports none for it, whatever Content-Length said), and the cap counts its bytes.
        const bool unholdable = t->has_length && !t->chunked && head.content_length < 0;
        if (cap > 0 && (head.content_length > cap || unholdable)) {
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
        // Data arriving is no stall; a cancel or a head time-out still stops it here.
        t->last_byte = Clock::now();
        if (stop_if_due(t))
            return 0;
        // Body bytes belong to a head the program took for the answer; any that come before one
        // (the program and libcurl judging a head apart) are refused, never handed on.
        if (!t->result->head_complete) {
            t->body_before_head = true;
            return 0;
        }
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
    case CURLE_FILESIZE_EXCEEDED: return FetchFailure::TOO_LARGE;
    case CURLE_OPERATION_TIMEDOUT:
        return t.phase == Phase::CONNECTING ? FetchFailure::CONNECT
               : t.phase == Phase::AWAITING_HEAD ? FetchFailure::HEAD_TIMEOUT
                                                 : FetchFailure::BODY_STALL;
    case CURLE_RECV_ERROR:
        // libcurl's refusal of heads past its limit, told apart from a lost connection by the
        // program's own count of the head bytes.
        if (t.head_bytes > LIBCURL_MAX_HEAD_BYTES)
            return FetchFailure::HEAD_TOO_LARGE;
        [[fallthrough]];
    case CURLE_GOT_NOTHING:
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

}  // namespace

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
    // A cancel during a host-name lookup ends the transfer at once: clean-up leaves the pending
    // resolver thread to finish on its own (it frees only libcurl's own data) instead of
    // joining it.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    // The size bound is applied to the final answer's head and body only (on_header, on_write):
    // libcurl's own CURLOPT_MAXFILESIZE_LARGE would also refuse a followed redirect's page.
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
        if (const auto stop = due(t, Clock::now())) {
            std::tie(result.failure, result.error_text) = *stop;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }

    if (result.failure == FetchFailure::NONE && code != CURLE_OK) {
        if (t.stopped) {
            std::tie(result.failure, result.error_text) = *t.stopped;
        } else if (options.cancel && options.cancel->load()) {
            result.failure = FetchFailure::CANCELLED;
            result.error_text = QStringLiteral("cancelled");
        } else if (!t.callback_failure.isEmpty()) {
            result.failure = FetchFailure::OTHER;
            result.error_text = t.callback_failure;
        } else if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
            result.failure = FetchFailure::TOO_LARGE;
            result.error_text = QStringLiteral("response body too large");
        } else if (t.aborted) {
            result.failure = FetchFailure::ABORTED;
            result.error_text = QStringLiteral("aborted");
        } else if (t.downgrade) {
            result.failure = FetchFailure::REFUSED;
            result.error_text = QStringLiteral("Refused redirect from https to http");
        } else if (t.body_before_head) {
            result.failure = FetchFailure::BODY_BEFORE_HEAD;
            result.error_text = QStringLiteral("response body data before any response head");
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
