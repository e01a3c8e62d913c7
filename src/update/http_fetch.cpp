#include "update/http_fetch.h"

#include <curl/curl.h>

#include <chrono>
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
    // Head of the response being read (each redirect hop starts a new one).
    long status = 0;
    QString reason;
    std::optional<QByteArray> content_length;
    bool has_location = false;
    bool in_head = false;
};

bool is_redirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int on_prereq(void* user, char*, char*, int, int)
{
    auto* t = static_cast<Transfer*>(user);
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
}

size_t on_header(char* data, size_t size, size_t n, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    QByteArray line(data, int(len));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.startsWith("HTTP/")) {
        t->in_head = true;
        t->content_length.reset();
        t->has_location = false;
        const QList<QByteArray> parts = line.split(' ');
        t->status = parts.size() > 1 ? parts[1].toLong() : 0;
        const int second = line.indexOf(' ', line.indexOf(' ') + 1);
        t->reason = second > 0 ? QString::fromLatin1(line.mid(second + 1)) : QString();
        return len;
    }
    if (!t->in_head)
        return len;
    if (line.isEmpty()) {
        t->in_head = false;
        if (t->status >= 100 && t->status < 200)
            return len;  // an interim response; the real head follows
        if (is_redirect(t->status) && t->has_location)
            return len;  // libcurl follows it; the next hop brings its own head
        char* url = nullptr;
        curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
        FetchHead head;
        head.status = t->status;
        head.reason = t->reason;
        head.url = QString::fromUtf8(url ? url : "");
        head.content_length = t->content_length;
        t->result->head = head;
        t->result->head_complete = true;
        t->phase = Phase::BODY;
        t->last_byte = Clock::now();
        if (t->options->on_head && !t->options->on_head(head)) {
            t->aborted = true;
            return 0;
        }
        return len;
    }
    const int colon = line.indexOf(':');
    const QByteArray name = colon > 0 ? line.left(colon).trimmed().toLower() : QByteArray();
    if (name == "content-length")
        t->content_length = line.mid(colon + 1).trimmed();
    else if (name == "location")
        t->has_location = true;
    return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    t->last_byte = Clock::now();
    if (t->options->cancel && t->options->cancel->load()) {
        return 0;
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
    CURL* easy = curl_easy_init();
    CURLM* multi = easy ? curl_multi_init() : nullptr;
    if (!easy || !multi) {
        if (easy)
            curl_easy_cleanup(easy);
        result.failure = FetchFailure::NO_CLIENT;
        result.error_text = QStringLiteral("libcurl is not available");
        return result;
    }

    Transfer t;
    t.options = &options;
    t.result = &result;
    t.easy = easy;
    char error_buffer[CURL_ERROR_SIZE] = {0};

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
    curl_slist* header_list = nullptr;
    for (const auto& h : options.headers)
        header_list = curl_slist_append(header_list, (h.first + ": " + h.second).constData());
    if (header_list)
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);

    curl_multi_add_handle(multi, easy);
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

    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(header_list);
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
