#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 (optionally over TLS) for the updater's tests, the
// demo bench and its own tests; plus ZIP packages built with libzip.
//
//   SimHttpServer server;                                  // or SimHttpServer server(true) for TLS
//   server.script("/api/version", {SimHttpResponse::json("{\"version\": \"1.4.0\"}")});
//   server.script("/pkg.zip", {SimHttpResponse::head_timeout(), SimHttpResponse::bytes(zip)});
//   server.url("/api/version");                            // "http://127.0.0.1:40123/api/version"
//   server.ca_file();                                      // the self-signed certificate (TLS)
//   server.requests();                                     // method, path, headers of each request
//
// A path's responses are used in order; the last one repeats. Unknown paths answer 404.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

struct SimHttpResponse {
    enum class Behaviour {
        NORMAL,
        SILENT,           // read the request, never answer (until the client goes)
        CLOSE,            // read the request, close without a byte
        HEAD_THEN_STALL,  // send the head, then nothing
        PART_THEN_STALL,  // head and `part_bytes` of the body, then nothing
        PART_THEN_CLOSE,  // head and `part_bytes` of the body, then close
        ENDLESS,          // the head, then the body over and over until the client goes
        UNENDING_HEAD,    // the status line and headers without the empty line that ends a head, then nothing
        REPEATED_HEAD,    // `raw_head` over and over, one every `repeat_every_ms`, until the client goes
    };
    enum class Length { RIGHT, ABSENT, WRONG };

    int status = 200;
    QByteArray reason = "OK";
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QString body_file;          // served instead of body when set
    Length length = Length::RIGHT;
    qint64 wrong_length = 0;
    Behaviour behaviour = Behaviour::NORMAL;
    qint64 part_bytes = 0;
    int trickle_total_ms = 0;   // > 0: the body is spread over about this long
    int trickle_chunk = 65536;
    // Sent as the whole head (every line up to the empty one included, for a hostile one too)
    // instead of one built from the fields above; the connection then closes after the body.
    QByteArray raw_head;
    int repeat_every_ms = 100;
    // > 0: the response in two parts, timed from the request: its first `split_at` bytes (head
    // included) `first_after_ms` after it, the rest `rest_after_ms` after it.
    int split_at = 0;
    int first_after_ms = 0;
    int rest_after_ms = 0;
    // Run on the server's thread right before the head goes out.
    std::function<void()> before_head;

    static SimHttpResponse bytes(const QByteArray& body, const QByteArray& content_type = "application/octet-stream");
    static SimHttpResponse json(const QByteArray& body) { return bytes(body, "application/json"); }
    static SimHttpResponse error(int status, const QByteArray& reason);
    static SimHttpResponse redirect(const QByteArray& location, int status = 302);
    static SimHttpResponse silent();
    static SimHttpResponse close_at_once();
    // A body without a length that never ends (the head may still declare one in `headers`).
    static SimHttpResponse endless(const QByteArray& pattern = QByteArray(65536, 'z'));
    static SimHttpResponse head_timeout() { return silent(); }
    // `head` sent as it is, then `body`, then the connection closes.
    static SimHttpResponse raw(const QByteArray& head, const QByteArray& body = QByteArray());
};

struct SimHttpRequest {
    QByteArray method;
    QByteArray path;
    QList<QPair<QByteArray, QByteArray>> headers;
    std::optional<QByteArray> header(const QByteArray& name) const;  // case-insensitive
};

class SimHttpServer {
public:
    explicit SimHttpServer(bool tls = false);
    ~SimHttpServer();
    SimHttpServer(const SimHttpServer&) = delete;
    SimHttpServer& operator=(const SimHttpServer&) = delete;

    quint16 port() const { return _port; }
    QString base_url() const;             // "http://127.0.0.1:port" or "https://…"
    QString url(const QString& path) const { return base_url() + path; }
    QString ca_file() const { return _cert_file; }

    void script(const QString& path, const QList<SimHttpResponse>& responses);
    QList<SimHttpRequest> requests() const;
    int request_count(const QString& path) const;
    bool wait_for_requests(int count, int timeout_ms) const;
    // Until `count` heads (or, for UNENDING_HEAD, all its header lines) have been sent.
    bool wait_for_heads_sent(int count, int timeout_ms) const;
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
    quint16 _port = 0;
    bool _tls = false;
    QString _cert_file;
};

// A loopback port with nothing listening (connections are refused), the same for the whole process
// and never handed to another socket meanwhile.
quint16 refused_loopback_port();

// A listener with backlog 0 whose queue is full: further connects hang until they time out.
class FullBacklogListener {
public:
    FullBacklogListener();
    ~FullBacklogListener();
    quint16 port() const { return _port; }

private:
    int _fd = -1;
    std::vector<int> _fillers;
    quint16 _port = 0;
};

// One entry of a ZIP package.
struct ZipEntry {
    ZipEntry(const QString& name_, const QByteArray& data_, bool deflate_ = true,
             std::optional<quint32> unix_mode_ = 0100644, std::optional<std::time_t> mtime_ = std::nullopt,
             bool directory_ = false)
        : name(name_), data(data_), deflate(deflate_), unix_mode(unix_mode_), mtime(mtime_), directory(directory_)
    {
    }
    QString name;
    QByteArray data;
    bool deflate = true;
    // Unix mode with its file type (S_IFREG | 0755, S_IFLNK | 0777, …); nullopt: no Unix
    // attributes, as a Windows tool writes them. libzip's own default would be a Unix 0666.
    std::optional<quint32> unix_mode = 0100644;
    std::optional<std::time_t> mtime;
    bool directory = false;
};
bool write_zip(const QString& path, const QList<ZipEntry>& entries, QString* error = nullptr);
QByteArray make_zip(const QList<ZipEntry>& entries);
