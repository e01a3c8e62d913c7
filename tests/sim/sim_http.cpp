/*
 * Plays scripted HTTP responses over loopback sockets, plain or TLS, and builds ZIP archives with
 * libzip. An acceptor thread gives each connection its own thread, which reads a request head,
 * records it, picks the path's next response and plays it out, delays and broken endings included.
 * Test and connection threads share the scripts, recorded requests and counters under one mutex,
 * and a condition variable wakes those waiting for a count. Stopping sets an atomic flag, then
 * joins the threads before the listening socket closes. Two helpers provide ports that refuse
 * connections or leave them hanging.
 */
#include "sim/sim_http.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <zip.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A TCP socket bound to an ephemeral loopback port, which goes to *port.
int bound_loopback(bool reuse_address, quint16* port)
{
    // Close-on-exec keeps child processes, such as the openssl run below, from inheriting the
    // socket and holding the port open after it is closed here.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Takes effect only if set before bind.
    if (reuse_address)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below reads the choice back into
    // addr.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

int loopback_listener(int backlog, quint16* port)
{
    const int fd = bound_loopback(true, port);
    ::listen(fd, backlog);
    return fd;
}

// Key and self-signed certificate for 127.0.0.1, made once per process.
struct TestCertificate {
    // Deletes the directory and both files when destroyed. The one instance is a function-local
    // static, so the paths stay valid until the process exits.
    QTemporaryDir dir;
    QString cert;
    QString key;
    bool ok = false;
    TestCertificate()
    {
        cert = dir.filePath("cert.pem");
        key = dir.filePath("key.pem");
        QProcess p;
        // -nodes leaves the key without a passphrase, so the server can load it without a prompt.
        // The subjectAltName entry is what clients match when they verify a host given as an IP
        // address.
        p.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                            "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                            "-addext", "subjectAltName=IP:127.0.0.1"});
        ok = p.waitForFinished(20000) && p.exitCode() == 0 && QFile::exists(cert);
    }
};

TestCertificate& test_certificate()
{
    // Built on the first call, and by one thread even if several arrive together. Plain HTTP
    // servers do not call this, so they do not pay for the openssl run.
    static TestCertificate c;
    return c;
}

}  // namespace

// Status, reason and length keep their defaults: 200 OK, with Content-Length worked out from the
// body when it is served.
SimHttpResponse SimHttpResponse::bytes(const QByteArray& body, const QByteArray& content_type)
{
    SimHttpResponse r;
    r.body = body;
    r.headers.append(qMakePair(QByteArray("Content-Type"), content_type));
    return r;
}

// The reason is also the body, so a client that shows either gets the same text.
SimHttpResponse SimHttpResponse::error(int status, const QByteArray& reason)
{
    SimHttpResponse r;
    r.status = status;
    r.reason = reason;
    r.body = reason;
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("text/plain")));
    return r;
}

// The body stays empty, so the reply carries Content-Length: 0 and the connection stays open for
// the follow-up request.
SimHttpResponse SimHttpResponse::redirect(const QByteArray& location, int status)
{
    SimHttpResponse r;
    r.status = status;
    r.reason = status == 301 ? "Moved Permanently" : "Found";
    r.headers.append(qMakePair(QByteArray("Location"), location));
    return r;
}

SimHttpResponse SimHttpResponse::silent()
{
    SimHttpResponse r;
    r.behaviour = Behaviour::SILENT;
    return r;
}

SimHttpResponse SimHttpResponse::close_at_once()
{
    SimHttpResponse r;
    r.behaviour = Behaviour::CLOSE;
    return r;
}

// A non-empty head makes serve() skip building one, and with it the keep-alive decision, so the
// connection closes after the body.
SimHttpResponse SimHttpResponse::raw(const QByteArray& head, const QByteArray& body)
{
    SimHttpResponse r;
    r.raw_head = head;
    r.body = body;
    return r;
}

// The pattern must not be empty: serve() ends the response at once if there is nothing to repeat.
SimHttpResponse SimHttpResponse::endless(const QByteArray& pattern)
{
    SimHttpResponse r = bytes(pattern);
    r.length = Length::ABSENT;
    r.behaviour = Behaviour::ENDLESS;
    return r;
}

// Returns the first match when a header is repeated, nullopt when it is absent.
std::optional<QByteArray> SimHttpRequest::header(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first.toLower() == name.toLower())
            return h.second;
    return std::nullopt;
}

// The mutex guards scripts, served, requests, heads_sent and connections. The listening socket and
// ctx are set before the acceptor starts and released after the threads are joined, so the threads
// read them without a lock.
struct SimHttpServer::Impl {
    int listen_fd = -1;
    std::atomic<bool> stopping{false};
    SSL_CTX* ctx = nullptr;
    std::thread acceptor;
    mutable std::mutex mutex;
    // Signalled when a request is recorded and when a head has gone out. Mutable, like the mutex,
    // because the waiting methods are const.
    mutable std::condition_variable changed;
    std::map<QString, QList<SimHttpResponse>> scripts;
    // How many responses each path has handed out since it was last scripted; doubles as the index
    // of the next one.
    std::map<QString, int> served;
    QList<SimHttpRequest> requests;
    int heads_sent = 0;
    // Finished threads stay here until stop() joins them.
    std::vector<std::thread> connections;

    // Owns the socket and its TLS state. The TLS object is freed first, while its descriptor is
    // still open; SSL_free does not close a descriptor given by SSL_set_fd.
    struct Conn {
        int fd;
        SSL* ssl = nullptr;
        ~Conn()
        {
            if (ssl) {
                SSL_free(ssl);
            }
            ::close(fd);
        }
        // Waits for readable data (or stop); false on stop.
        bool wait_readable(const std::atomic<bool>& stopping)
        {
            // Bytes that OpenSSL has already decrypted are no longer in the socket, so poll would
            // not report them and the wait could last although data is there.
            if (ssl && SSL_pending(ssl) > 0)
                return true;
            while (!stopping) {
                pollfd p{fd, POLLIN, 0};
                // The 20 ms timeout bounds how long a stop goes unnoticed. A hang-up also gives a
                // positive result; the read that follows then reports it.
                const int r = ::poll(&p, 1, 20);
                if (r > 0)
                    return true;
            }
            return false;
        }
        // End of stream and error both come back as -1, so callers need one test for "the client
        // is gone".
        ssize_t recv_some(char* buf, size_t n)
        {
            if (ssl) {
                const int r = SSL_read(ssl, buf, int(n));
                return r > 0 ? r : -1;
            }
            const ssize_t r = ::recv(fd, buf, n, 0);
            return r > 0 ? r : -1;
        }
        // Loops because one write may take only part of the data. Zero bytes succeed without
        // touching the socket, which lets callers pass an empty body.
        bool send_all(const char* data, size_t n)
        {
            size_t done = 0;
            while (done < n) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error return instead
                // of a SIGPIPE that would end the process.
                const ssize_t w = ssl ? SSL_write(ssl, data + done, int(n - done))
                                      : ::send(fd, data + done, n - done, MSG_NOSIGNAL);
                if (w <= 0)
                    return false;
                done += size_t(w);
            }
            return true;
        }
    };

    // Takes the mutex itself, so the caller must not hold it. The counter runs on past the end and
    // the index is clamped: two responses are served as 0, 1, 1, 1 and so on.
    SimHttpResponse next_response(const QString& path)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = scripts.find(path);
        // An empty script counts as an unknown path; without this test the clamp below would give
        // index -1.
        if (it == scripts.end() || it->second.isEmpty())
            return SimHttpResponse::error(404, "Not Found");
        const int index = served[path]++;
        return it->second[std::min(index, int(it->second.size()) - 1)];
    }

    // Holds the connection open, sending nothing, until the client goes or the server stops.
    void stall(Conn& c)
    {
        // What the client sends is read and dropped, because reading is how its close shows up.
        char buf[256];
        while (c.wait_readable(stopping)) {
            if (c.recv_some(buf, sizeof buf) < 0)
                return;
        }
    }

    // Runs on the connection's own thread, one pass of the loop per request. Returning destroys
    // the Conn, which closes the socket.
    void serve(int fd)
    {
        Conn c{fd};
        // The handshake happens here rather than in the acceptor, so a slow client does not hold
        // up other connections.
        if (ctx) {
            c.ssl = SSL_new(ctx);
            SSL_set_fd(c.ssl, fd);
            if (SSL_accept(c.ssl) <= 0)
                return;
        }
        QByteArray buffer;
        for (;;) {
            int end = -1;
            // The whole buffer is searched again after each read, since the four-byte terminator
            // may arrive split over two chunks.
            while ((end = buffer.indexOf("\r\n\r\n")) < 0) {
                if (!c.wait_readable(stopping))
                    return;
                char chunk[4096];
                const ssize_t n = c.recv_some(chunk, sizeof chunk);
                if (n <= 0)
                    return;
                buffer.append(chunk, int(n));
            }
            const QByteArray head = buffer.left(end);
            // What follows the head stays in the buffer as the start of the next request. Request
            // bodies are not parsed, so clients are expected to send none.
            buffer.remove(0, end + 4);
            const QList<QByteArray> lines = head.split('\n');
            SimHttpRequest request;
            // value() gives an empty array for a missing part, so a malformed request line leaves
            // method or path empty instead of reading out of range.
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.path = first.value(1);
            for (int i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const int colon = line.indexOf(':');
                // Skips lines without a colon or with nothing before it.
                if (colon > 0)
                    request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
            }
            const QString path = QString::fromUtf8(request.path);
            // Both parts of a split response are timed from this moment.
            const auto requested = std::chrono::steady_clock::now();
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Recorded before the response is chosen, so requests that are left unanswered
                // count too.
                requests.append(request);
            }
            changed.notify_all();
            SimHttpResponse r = next_response(path);
            if (r.behaviour == SimHttpResponse::Behaviour::SILENT)
                return stall(c);
            if (r.behaviour == SimHttpResponse::Behaviour::CLOSE)
                return;

            QByteArray body = r.body;
            // The file is read afresh for each request; one that cannot be opened gives an empty
            // body.
            if (!r.body_file.isEmpty()) {
                QFile f(r.body_file);
                body = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
            }
            // Leaves before the hook and the head counter below, so neither before_head nor
            // wait_for_heads_sent() applies here.
            if (r.behaviour == SimHttpResponse::Behaviour::REPEATED_HEAD) {
                while (!stopping && c.send_all(r.raw_head.constData(), size_t(r.raw_head.size())))
                    std::this_thread::sleep_for(std::chrono::milliseconds(r.repeat_every_ms));
                return;
            }
            QByteArray out = r.raw_head;
            bool keep_alive = false;
            if (out.isEmpty()) {
                out = "HTTP/1.1 " + QByteArray::number(r.status) + " " + r.reason + "\r\n";
                for (const auto& h : r.headers)
                    out += h.first + ": " + h.second + "\r\n";
                // Only a correct length tells the client where the body ends, so only then can the
                // connection serve another request. Otherwise closing marks the end.
                if (r.length == SimHttpResponse::Length::RIGHT) {
                    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
                    keep_alive = true;
                } else if (r.length == SimHttpResponse::Length::WRONG) {
                    out += "Content-Length: " + QByteArray::number(r.wrong_length) + "\r\n";
                }
                if (!keep_alive || r.behaviour != SimHttpResponse::Behaviour::NORMAL)
                    out += "Connection: close\r\n";
                if (r.behaviour != SimHttpResponse::Behaviour::UNENDING_HEAD)
                    out += "\r\n";
            }
            // Called without the mutex held, so the hook may use script() or requests(). It must
            // not call stop(), which would make this thread join itself.
            if (r.before_head)
                r.before_head();
            if (r.split_at > 0) {
                // The body goes with the rest, so that it comes at once with the head's end.
                out += body;
                // Emptied so that the code further down does not send it a second time.
                body.clear();
                // Sleeping until a fixed time keeps sending time from adding up: with 100 and 500
                // ms, the second part leaves 500 ms after the request, not 600.
                std::this_thread::sleep_until(requested + std::chrono::milliseconds(r.first_after_ms));
                // A split point beyond the response sends it whole here and leaves nothing for the
                // second part.
                const int first = std::min(r.split_at, int(out.size()));
                if (!c.send_all(out.constData(), size_t(first)))
                    return;
                std::this_thread::sleep_until(requested + std::chrono::milliseconds(r.rest_after_ms));
                out.remove(0, first);
            }
            if (!c.send_all(out.constData(), size_t(out.size())))
                return;
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++heads_sent;
            }
            changed.notify_all();
            if (r.behaviour == SimHttpResponse::Behaviour::UNENDING_HEAD)
                return stall(c);
            if (r.behaviour == SimHttpResponse::Behaviour::HEAD_THEN_STALL)
                return stall(c);
            if (r.behaviour == SimHttpResponse::Behaviour::ENDLESS) {
                // The empty test matters: sending nothing succeeds, so the loop would spin until
                // the server stops.
                while (!stopping && !body.isEmpty() && c.send_all(body.constData(), size_t(body.size()))) {
                }
                return;
            }
            if (r.behaviour == SimHttpResponse::Behaviour::PART_THEN_STALL ||
                r.behaviour == SimHttpResponse::Behaviour::PART_THEN_CLOSE) {
                // The head still declares the full length unless scripted otherwise, so the client
                // can tell that the body was cut short.
                const qint64 n = std::min<qint64>(r.part_bytes, body.size());
                if (!c.send_all(body.constData(), size_t(n)))
                    return;
                if (r.behaviour == SimHttpResponse::Behaviour::PART_THEN_STALL)
                    return stall(c);
                return;
            }
            if (r.trickle_total_ms > 0 && !body.isEmpty()) {
                const int chunk = std::max(1, r.trickle_chunk);
                // Rounds up: 150000 bytes in chunks of 65536 make 3 pieces, the last of 18928
                // bytes. Spread over 3000 ms, each is followed by a pause of 1000000 microseconds.
                const int pieces = int((body.size() + chunk - 1) / chunk);
                const auto delay = std::chrono::microseconds(qint64(r.trickle_total_ms) * 1000 / std::max(1, pieces));
                for (qint64 off = 0; off < body.size() && !stopping; off += chunk) {
                    if (!c.send_all(body.constData() + off, size_t(std::min<qint64>(chunk, body.size() - off))))
                        return;
                    std::this_thread::sleep_for(delay);
                }
            } else if (!c.send_all(body.constData(), size_t(body.size()))) {
                return;
            }
            if (!keep_alive)
                return;
        }
    }

    void accept_loop()
    {
        while (!stopping) {
            pollfd p{listen_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // The lock covers the list, which stop() empties from another thread.
            std::lock_guard<std::mutex> lock(mutex);
            connections.emplace_back([this, fd] { serve(fd); });
        }
    }
};

SimHttpServer::SimHttpServer(bool tls) : _impl(std::make_unique<Impl>()), _tls(tls)
{
    if (tls) {
        TestCertificate& cert = test_certificate();
        _cert_file = cert.cert;
        _impl->ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(_impl->ctx, QFile::encodeName(cert.cert).constData(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(_impl->ctx, QFile::encodeName(cert.key).constData(), SSL_FILETYPE_PEM);
    }
    // Listening comes after the TLS set-up and before the acceptor starts, since that thread uses
    // both the socket and ctx.
    _impl->listen_fd = loopback_listener(64, &_port);
    _impl->acceptor = std::thread([this] { _impl->accept_loop(); });
}

SimHttpServer::~SimHttpServer()
{
    // Joins the connection threads first; they may still be using the TLS context freed below.
    stop();
    if (_impl->ctx)
        SSL_CTX_free(_impl->ctx);
}

void SimHttpServer::stop()
{
    // The exchange lets only the first call do the work, so an explicit stop() followed by the
    // destructor is fine.
    if (_impl->stopping.exchange(true))
        return;
    if (_impl->acceptor.joinable())
        _impl->acceptor.join();
    // The acceptor is already joined, so no thread can be added now. The list is taken out under
    // the lock and joined outside it, because connection threads need the mutex to finish their
    // request.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(_impl->mutex);
        threads.swap(_impl->connections);
    }
    for (auto& t : threads)
        t.join();
    ::close(_impl->listen_fd);
}

QString SimHttpServer::base_url() const
{
    return QString("%1://127.0.0.1:%2").arg(_tls ? "https" : "http").arg(_port);
}

void SimHttpServer::script(const QString& path, const QList<SimHttpResponse>& responses)
{
    std::lock_guard<std::mutex> lock(_impl->mutex);
    _impl->scripts[path] = responses;
    // Scripting a path again starts it from its first response.
    _impl->served[path] = 0;
}

QList<SimHttpRequest> SimHttpServer::requests() const
{
    std::lock_guard<std::mutex> lock(_impl->mutex);
    return _impl->requests;
}

int SimHttpServer::request_count(const QString& path) const
{
    int n = 0;
    // requests() takes the lock and returns a copy, so the mutex must not be held here.
    for (const auto& r : requests())
        if (QString::fromUtf8(r.path) == path)
            ++n;
    return n;
}

bool SimHttpServer::wait_for_requests(int count, int timeout_ms) const
{
    // The condition is tested before waiting, so requests that came earlier count. The count
    // covers the server's whole life and all paths; a timeout returns false.
    std::unique_lock<std::mutex> lock(_impl->mutex);
    return _impl->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                   [&] { return _impl->requests.size() >= count; });
}

bool SimHttpServer::wait_for_heads_sent(int count, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(_impl->mutex);
    return _impl->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                   [&] { return _impl->heads_sent >= count; });
}

quint16 refused_loopback_port()
{
    // Bound and never listening: a connection is refused, and since the socket stays bound for the
    // whole process, no server of a test running beside it can be handed this port meanwhile (a
    // closed listener's port could be, and then answered a retry).
    static const quint16 port = [] {
        quint16 p = 0;
        // Without SO_REUSEADDR the port is exclusive; on Linux two sockets that both set it may
        // share a port while neither listens.
        bound_loopback(false, &p);
        return p;
    }();
    return port;
}

FullBacklogListener::FullBacklogListener()
{
    // Nothing accepts from this socket, so connections that fill its queue stay there.
    _fd = loopback_listener(0, &_port);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(_port);
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because connects beyond the queue's places would otherwise hang this
        // constructor.
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        _fillers.push_back(c);
    }
    // Let the handshakes of the queue's places complete.
    pollfd p{_fillers.front(), POLLOUT, 0};
    ::poll(&p, 1, 200);
}

FullBacklogListener::~FullBacklogListener()
{
    for (int c : _fillers)
        ::close(c);
    ::close(_fd);
}

bool write_zip(const QString& path, const QList<ZipEntry>& entries, QString* error)
{
    int code = 0;
    zip_t* za = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!za) {
        if (error)
            *error = "zip_open failed";
        return false;
    }
    // The data must stay alive until zip_close.
    std::vector<QByteArray> keep;
    keep.reserve(size_t(entries.size()));
    for (const ZipEntry& e : entries) {
        const QByteArray name = e.name.toUtf8();
        zip_int64_t index = -1;
        if (e.directory) {
            index = zip_dir_add(za, name.constData(), ZIP_FL_ENC_UTF_8);
        } else {
            keep.push_back(e.data);
            // The final 0 leaves ownership of the bytes with keep; libzip reads them when the
            // archive is closed.
            zip_source_t* src = zip_source_buffer(za, keep.back().constData(), zip_uint64_t(keep.back().size()), 0);
            // A repeated file name replaces the earlier entry instead of failing.
            index = zip_file_add(za, name.constData(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            // The archive owns the source once the entry is added; after a failure it still
            // belongs to the caller.
            if (index < 0)
                zip_source_free(src);
        }
        if (index < 0) {
            if (error)
                *error = QString::fromUtf8(zip_strerror(za));
            // Drops the archive without writing it. The error text is copied first because it
            // belongs to the archive.
            zip_discard(za);
            return false;
        }
        if (!e.directory)
            zip_set_file_compression(za, zip_uint64_t(index), e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        // The Unix mode sits in the upper 16 bits of the attributes: 0100644 is 0x81A4 and becomes
        // 0x81A40000.
        if (e.unix_mode)
            zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, zip_uint32_t(*e.unix_mode) << 16);
        else
            zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_DOS, 0);
        if (e.mtime)
            zip_file_set_mtime(za, zip_uint64_t(index), *e.mtime, 0);
    }
    // Data is compressed and written only now, so a full disk shows up here. A failed close leaves
    // the archive open, hence the discard.
    if (zip_close(za) != 0) {
        if (error)
            *error = QString::fromUtf8(zip_strerror(za));
        zip_discard(za);
        return false;
    }
    return true;
}

// Goes through a temporary file that disappears on return. A failure gives an empty array, without
// the reason.
QByteArray make_zip(const QList<ZipEntry>& entries)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("p.zip");
    if (!write_zip(path, entries))
        return QByteArray();
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
