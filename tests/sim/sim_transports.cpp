// Transports of the simulated instruments: raw TCP, HiSLIP and pseudo-terminals.
// Plain POSIX sockets, one thread per connection, so the servers need no Qt event loop.
#include "sim/sim.h"

#include "platform/visa/hislip_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <climits>
#include <stdexcept>
#include <vector>

namespace {

// Writes the pieces in order with as few gathered writes as the kernel takes (no copies).
bool send_all(int fd, std::vector<iovec> parts)
{
    // Index of the first piece not fully sent. Leading empty pieces are skipped, so an all-empty
    // list succeeds without a system call.
    size_t at = 0;
    while (at < parts.size() && parts[at].iov_len == 0)
        ++at;
    while (at < parts.size()) {
        msghdr m{};
        m.msg_iov = parts.data() + at;
        // sendmsg() refuses more than IOV_MAX entries; the rest goes out in later rounds.
        m.msg_iovlen = std::min<size_t>(parts.size() - at, IOV_MAX);
        ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd pfd{fd, POLLOUT, 0};
                // A full buffer on a non-blocking socket gets up to 5 s to drain before the send
                // counts as failed.
                if (::poll(&pfd, 1, 5000) <= 0)
                    return false;
                continue;
            }
            return false;
        }
        // Steps over what a partial write has finished. With pieces of 16 and 100 bytes and n =
        // 50, the first is done, n drops to 34, and the second then starts 34 bytes in with 66
        // left. Empty pieces are passed here too, since n is never below their length of 0.
        while (at < parts.size() && size_t(n) >= parts[at].iov_len) {
            n -= ssize_t(parts[at].iov_len);
            ++at;
        }
        if (at < parts.size()) {
            parts[at].iov_base = static_cast<char*>(parts[at].iov_base) + n;
            parts[at].iov_len -= size_t(n);
        }
    }
    return true;
}

// iovec has no const form, but sendmsg() only reads through it. The piece borrows the data, which
// must outlive the send.
iovec piece(const char* data, size_t n)
{
    return {const_cast<char*>(data), n};
}

bool send_all(int fd, const QByteArray& bytes)
{
    return send_all(fd, std::vector<iovec>{piece(bytes.constData(), size_t(bytes.size()))});
}

// With the default wait this is a pure poll. On a socket, end of stream also counts as readable,
// so true does not promise that bytes will follow.
bool readable(int fd, int wait_ms = 0)
{
    if (fd < 0)
        return false;
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, wait_ms) > 0 && (pfd.revents & POLLIN);
}

// Asks the kernel to stamp every received segment (see recv_stamped).
void enable_rx_timestamps(int fd)
{
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
}

// recv() that also answers when the kernel received the bytes, on the steady clock (t_ns 0 when
// the kernel gave no stamp). The traffic log's gaps are taken from these stamps, not
// from when this thread got to run: on a loaded machine a reader thread may wake many
// milliseconds late, and a command that gets no reply would then look sent late.
ssize_t recv_stamped(int fd, char* buf, size_t cap, qint64& t_ns)
{
    iovec iov{buf, cap};
    // The CMSG macros read cmsghdr structures in place, so the buffer needs their alignment.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, 0);
    // At end of stream or on error t_ns keeps its former value.
    if (n <= 0)
        return n;
    t_ns = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS)
            continue;
        timespec ts{};
        // Copied because CMSG_DATA need not be aligned for a timespec.
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        // The stamp is on the real-time clock: move it onto the steady clock by the clocks' offset now.
        timespec real_now{};
        ::clock_gettime(CLOCK_REALTIME, &real_now);
        const qint64 steady_now = monotonic_ns();
        // Age of the bytes in nanoseconds. A stamp of 10.9 s read at 11.1 s gives 1 s + (0.1 -
        // 0.9) s = 200 ms, so the arrival is 200 ms before steady_now. A real-time clock set back
        // in between would make the age negative; the clamp to 0 keeps the arrival out of the
        // future.
        const qint64 age = (qint64(real_now.tv_sec) - qint64(ts.tv_sec)) * 1000000000LL
                           + (qint64(real_now.tv_nsec) - qint64(ts.tv_nsec));
        t_ns = steady_now - std::max<qint64>(age, 0);
    }
    return n;
}

// Reads exactly n bytes; false on end of stream or error. t_ns: arrival of the last bytes.
bool recv_exact(int fd, char* out, qint64 n, qint64& t_ns)
{
    while (n > 0) {
        // One call asks for at most 1 MiB; the loop gathers the rest, and each successful call
        // replaces t_ns.
        ssize_t r = recv_stamped(fd, out, size_t(std::min<qint64>(n, 1 << 20)), t_ns);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        out += r;
        n -= r;
    }
    return true;
}

// The peer has hung up (or we shut the socket down ourselves).
bool hung_up(int fd)
{
    if (fd < 0)
        return true;
    // POLLRDHUP has to be asked for, while POLLHUP and POLLERR are reported anyway. Nothing is
    // read, so waiting input stays for the reader.
    pollfd pfd{fd, POLLRDHUP, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// A socket whose shutdown may come from another thread while its own thread reads it.
struct GuardedFd {
    std::mutex mutex;
    int fd = -1;
    // Wakes a thread blocked in recv on this socket but keeps the descriptor number taken. The
    // number is released only in close(), which the serving thread calls when it has finished
    // reading.
    void shutdown()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
    }
    void close()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (fd >= 0)
            ::close(fd);
        // With -1 in place, a late shutdown() does nothing instead of hitting an unrelated
        // descriptor that got the same number.
        fd = -1;
    }
    bool hung_up()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The :: is needed: without it the name would find this member function, not the free one.
        return ::hung_up(fd);
    }
};

// close() only shuts the socket down. The reader thread in start_tcp then sees end of stream,
// closes the descriptor and takes the connection off the list.
class TcpConnection : public SimConnection {
public:
    explicit TcpConnection(int fd) { sock.fd = fd; }
    SimTransportKind kind() const override { return SimTransportKind::TCP; }
    void send(const QByteArray& bytes) override { send_parts({bytes}); }
    void send_parts(const QList<QByteArray>& parts) override
    {
        // The pieces point into parts, which the caller keeps alive until send_all returns.
        std::vector<iovec> iov;
        for (const QByteArray& p : parts)
            iov.push_back(piece(p.constData(), size_t(p.size())));
        // Held for the whole reply, so replies from two threads cannot mix on the wire.
        std::lock_guard<std::mutex> lock(send_mutex);
        // After a failed send the stream may stop in mid-reply, so the connection is ended rather
        // than reused.
        if (!send_all(sock.fd, std::move(iov)))
            sock.shutdown();
    }
    void close() override { sock.shutdown(); }
    bool input_within(int wait_ms) override { return readable(sock.fd, wait_ms); }
    bool peer_closed() override { return sock.hung_up(); }

    GuardedFd sock;
    std::mutex send_mutex;
};

// The synchronous channel of one HiSLIP session, as the instrument sees it.
class HislipConnection : public SimConnection {
public:
    SimTransportKind kind() const override { return SimTransportKind::HISLIP; }
    void send(const QByteArray& bytes) override { send_parts({bytes}); }
    // Each message is its 16-byte header and pointers into the pieces: the data are not copied.
    void send_parts(const QList<QByteArray>& parts) override
    {
        // Held until the last message is out, so no other send or protocol error lands between the
        // messages of one reply.
        std::lock_guard<std::mutex> lock(send_mutex);
        // Room for the header, whichever way the client counts its maximum.
        const qint64 chunk = qint64(std::clamp<quint64>(client_max - std::min<quint64>(client_max, HISLIP_HEADER_SIZE), 1, 1u << 20));
        qint64 total = 0;
        for (const QByteArray& p : parts)
            total += p.size();
        int part = 0;
        qint64 offset = 0;   // into parts[part]
        qint64 pos = 0;
        // With the default client_max the chunk is 1048576 - 16 = 1048560 bytes, so a reply of
        // 2000000 bytes goes out as Data with 1048560 and DataEnd with 951440. Testing at the end
        // lets an empty reply still send one DataEnd without payload.
        do {
            const qint64 n = std::min<qint64>(chunk, total - pos);
            const bool last = pos + n >= total;
            // The reply carries the id of the latest message received, which lets the client match
            // it to its query.
            const QByteArray head = hislip_message(last ? HislipType::DataEnd : HislipType::Data, 0, message_id);
            char header[HISLIP_HEADER_SIZE];
            std::memcpy(header, head.constData(), HISLIP_HEADER_SIZE);
            // The header was built without a payload, so the length is written here, most
            // significant byte first, into bytes 8 to 15. For n = 0x0102, byte 14 becomes 1 and
            // byte 15 becomes 2.
            for (int i = 0; i < 8; ++i)
                header[8 + i] = char((quint64(n) >> (56 - 8 * i)) & 0xFF);
            std::vector<iovec> iov{piece(header, HISLIP_HEADER_SIZE)};
            // Fills one message from as many pieces as it takes; part and offset carry over to the
            // next one. Pieces of 10 and 30 bytes with a chunk of 16 give 10 + 6, then 16, then 8.
            // An empty piece gives k = 0 and is stepped over by the offset test below.
            for (qint64 left = n; left > 0;) {
                const QByteArray& p = parts[part];
                const qint64 k = std::min<qint64>(left, p.size() - offset);
                if (k > 0)
                    iov.push_back(piece(p.constData() + offset, size_t(k)));
                left -= k;
                offset += k;
                if (offset == p.size()) {
                    ++part;
                    offset = 0;
                }
            }
            if (!send_all(sync.fd, std::move(iov))) {
                // close() takes only the two sockets' own mutexes, so calling it with send_mutex
                // held cannot lock up.
                close();
                return;
            }
            pos += n;
        } while (pos < total);
    }
    void send_protocol_error(const QString& text) override
    {
        std::lock_guard<std::mutex> lock(send_mutex);
        send_all(sync.fd, hislip_message(HislipType::Error, 0, 0, text.toUtf8()));
    }
    // Ends both channels, which wakes the threads reading them; those threads release the
    // descriptors.
    void close() override
    {
        sync.shutdown();
        async.shutdown();
    }
    bool input_within(int wait_ms) override { return readable(sync.fd, wait_ms); }
    bool peer_closed() override { return sync.hung_up(); }

    GuardedFd sync;
    GuardedFd async;
    std::mutex send_mutex;
    quint32 message_id = 0;
    // Holds until the client announces its own maximum on the asynchronous channel.
    quint64 client_max = 1u << 20;
    quint16 id = 0;
};

// Port 0 lets the kernel pick a free port; bound_port is read back from the socket and so is right
// in both cases. Throws when the socket cannot be made, bound or listened on.
int listen_loopback(int port, int& bound_port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket() failed");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 16) < 0) {
        // Taken before close(), which may change errno.
        const std::string err = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + err);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound_port = ntohs(addr.sin_port);
    return fd;
}

// This is the size announced to the client. read_message enforces the larger limit below, so a
// message between 16 and 64 MiB is still read.
constexpr quint64 SERVER_MAX_MESSAGE_SIZE = 16u << 20;
constexpr quint64 SERVER_PAYLOAD_LIMIT = 64u << 20;

}  // namespace

// State shared by the server's threads. main_thread runs accept_loop or pty_loop, and each
// accepted socket gets a worker. The mutex guards the worker list, the connection lists and the
// next session id.
struct SimServer::Impl {
    std::shared_ptr<SimInstrument> instrument;
    SimTransportKind kind = SimTransportKind::TCP;
    QString sub_address;
    int listen_fd = -1;
    // A pipe that ends the waits: stop() writes one byte that is never read, so the read end stays
    // readable for any later poll too.
    int wake[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::thread main_thread;

    struct Worker {
        std::thread thread;
        // Shared with the thread, because the Worker itself moves when the vector grows or is
        // swapped out.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex;
    std::vector<Worker> workers;
    std::vector<std::shared_ptr<TcpConnection>> tcp;
    std::map<quint16, std::shared_ptr<HislipConnection>> hislip;
    quint16 next_hislip_id = 1;
    // Listed so that drop_connections can reach them; otherwise a client that connects and stays
    // silent would keep stop() waiting for its worker.
    std::vector<std::shared_ptr<GuardedFd>> pending;   // HiSLIP sockets before Initialize

    // pty
    int master = -1;
    // Kept open for the server's life: on Linux, reading the master fails with EIO once no slave
    // is open, which would end pty_loop when a client closes the port.
    int slave = -1;
    std::shared_ptr<SimConnection> pty_conn;

    void spawn(std::function<void()> body)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Reap finished workers so a long-running bench does not pile up threads.
        for (auto it = workers.begin(); it != workers.end();) {
            // The flag is set after body() has returned and let go of this mutex, so joining under
            // the lock cannot wait for a thread that needs it.
            if (*it->done) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers.push_back({std::thread([body = std::move(body), done] {
                               body();
                               *done = true;
                           }),
                           done});
    }

    // Blocks until fd has input; false once the server stops.
    bool wait_input(int fd)
    {
        for (;;) {
            pollfd pfd[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(pfd, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            // Stopping wins over input that is already waiting.
            if (stopping || (pfd[1].revents & POLLIN))
                return false;
            if (pfd[0].revents & POLLIN)
                return true;
        }
    }

    void accept_loop()
    {
        while (wait_input(listen_fd)) {
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // Short replies go out at once instead of being held back to be merged with later
            // ones.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            enable_rx_timestamps(fd);
            if (kind == SimTransportKind::TCP)
                start_tcp(fd);
            else
                start_hislip(fd);
        }
    }

    void start_tcp(int fd)
    {
        auto c = std::make_shared<TcpConnection>(fd);
        {
            // Listed before its thread starts, so drop_connections can reach it from the
            // beginning.
            std::lock_guard<std::mutex> lock(mutex);
            tcp.push_back(c);
        }
        spawn([this, c] {
            instrument->session_opened(*c);
            char buf[65536];
            for (;;) {
                // The arrival time is stored in the connection before on_bytes runs, so it belongs
                // to the bytes being handed over.
                ssize_t n = recv_stamped(c->sock.fd, buf, sizeof buf, c->rx_t_ns);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                // Raw TCP has no message boundaries, so the end flag is always false and a read
                // may hold part of a command or several.
                instrument->on_bytes(*c, QByteArray(buf, int(n)), false);
            }
            // The instrument lets go of the session while the connection object and its descriptor
            // still exist.
            instrument->session_closed(*c);
            c->sock.close();
            std::lock_guard<std::mutex> lock(mutex);
            tcp.erase(std::remove(tcp.begin(), tcp.end(), c), tcp.end());
        });
    }

    static void fatal(int fd, int code, const QString& text)
    {
        send_all(fd, hislip_message(HislipType::FatalError, quint8(code), 0, text.toUtf8()));
    }

    // Reads one message; false on end of stream, a bad header (FatalError sent) or a payload
    // beyond what we accept.
    static bool read_message(int fd, HislipHeader& h, QByteArray& payload, qint64* t_ns = nullptr)
    {
        // Set by the header and overwritten by the payload, so the caller gets the arrival of the
        // message's last bytes.
        qint64 stamp = 0;
        char head[HISLIP_HEADER_SIZE];
        if (!recv_exact(fd, head, HISLIP_HEADER_SIZE, stamp))
            return false;
        if (!hislip_parse_header(head, h)) {
            fatal(fd, 1, "Poorly formed message header");
            return false;
        }
        // Checked before the resize, so a huge length in a header allocates nothing, and the
        // narrowing to int below cannot overflow.
        if (h.length > SERVER_PAYLOAD_LIMIT) {
            fatal(fd, 0, "Message too large");
            return false;
        }
        payload.resize(int(h.length));
        if (h.length > 0 && !recv_exact(fd, payload.data(), qint64(h.length), stamp))
            return false;
        if (t_ns)
            *t_ns = stamp;
        return true;
    }

    void start_hislip(int fd)
    {
        auto guard = std::make_shared<GuardedFd>();
        guard->fd = fd;
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending.push_back(guard);
        }
        spawn([this, guard] {
            HislipHeader h;
            QByteArray payload;
            // The first message decides the socket's role: Initialize opens a session,
            // AsyncInitialize joins an existing one, and another valid type is refused. This
            // worker then serves the socket until it ends.
            const bool ok = read_message(guard->fd, h, payload);
            {
                std::lock_guard<std::mutex> lock(mutex);
                pending.erase(std::remove(pending.begin(), pending.end(), guard), pending.end());
            }
            if (ok && h.type == quint8(HislipType::Initialize))
                serve_sync(guard->fd, payload);
            else if (ok && h.type == quint8(HislipType::AsyncInitialize))
                serve_async(guard->fd, quint16(h.parameter & 0xFFFF));
            else if (ok)
                fatal(guard->fd, 3, "Invalid initialization sequence");
            guard->close();
        });
    }

    void serve_sync(int fd, const QByteArray& sub)
    {
        if (QString::fromLatin1(sub).compare(sub_address, Qt::CaseInsensitive) != 0) {
            fatal(fd, 3, "Unknown sub-address " + QString::fromLatin1(sub));
            return;
        }
        auto c = std::make_shared<HislipConnection>();
        // The session gets its own descriptor for the same socket, because both it and the guard
        // in start_hislip close theirs. A shutdown through either one ends the socket for both.
        c->sync.fd = ::dup(fd);
        {
            std::lock_guard<std::mutex> lock(mutex);
            c->id = next_hislip_id++;
            // The 16-bit counter wraps from 65535 to 0, and 0 is not given out as an id.
            if (next_hislip_id == 0)
                next_hislip_id = 1;
            hislip[c->id] = c;
        }
        // Sent after the session is listed, because the client uses the id at once to open its
        // second channel. The id sits in the low half of the parameter: id 5 gives 0x01000005.
        send_all(fd, hislip_message(HislipType::InitializeResponse, 0, (0x0100u << 16) | c->id));
        instrument->session_opened(*c);
        HislipHeader h;
        QByteArray payload;
        while (read_message(c->sync.fd, h, payload, &c->rx_t_ns)) {
            switch (HislipType(h.type)) {
            case HislipType::Data:
            case HislipType::DataEnd:
                // Stored before on_bytes, since a reply sent from within that call already carries
                // it.
                c->message_id = h.parameter;
                instrument->on_bytes(*c, payload, h.type == quint8(HislipType::DataEnd));
                break;
            case HislipType::Error:
            case HislipType::FatalError:
                // A client's error report gets no answer, and the session goes on.
                break;
            default:
                send_all(c->sync.fd, hislip_message(HislipType::Error, 1, 0, "Unrecognized message type"));
            }
        }
        instrument->session_closed(*c);
        c->close();   // a lost channel is a lost session
        c->sync.close();
        std::lock_guard<std::mutex> lock(mutex);
        // A serve_async thread still running holds its own reference, so the connection outlives
        // this entry.
        hislip.erase(c->id);
    }

    void serve_async(int fd, quint16 id)
    {
        std::shared_ptr<HislipConnection> c;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = hislip.find(id);
            // A session takes one asynchronous channel at a time; a second request for the same id
            // is refused like an unknown id.
            if (it != hislip.end() && it->second->async.fd < 0) {
                c = it->second;
                c->async.fd = ::dup(fd);
            }
        }
        if (!c) {
            fatal(fd, 3, "No such session");
            return;
        }
        send_all(fd, hislip_message(HislipType::AsyncInitializeResponse, 0, (quint32('T') << 8) | quint32('V')));
        HislipHeader h;
        QByteArray payload;
        while (read_message(fd, h, payload)) {
            switch (HislipType(h.type)) {
            case HislipType::AsyncMaximumMessageSize:
                // A payload of another length leaves client_max alone but is still answered. The
                // floor of 16 leaves no room beyond the header, and send_parts then falls back to
                // one data byte per message.
                if (payload.size() == 8)
                    c->client_max = std::max<quint64>(16, hislip_read_u64(payload));
                send_all(fd, hislip_message(HislipType::AsyncMaximumMessageSizeResponse, 0, 0,
                                            hislip_u64(SERVER_MAX_MESSAGE_SIZE)));
                break;
            case HislipType::AsyncStatusQuery:
                send_all(fd, hislip_message(HislipType::AsyncStatusResponse, 0, 0));
                break;
            default:
                send_all(fd, hislip_message(HislipType::Error, 1, 0, "Unrecognized message type"));
            }
        }
        // Losing this channel also shuts the synchronous one, so serve_sync's read ends and the
        // session closes.
        c->close();
        c->async.close();
    }

    void pty_loop()
    {
        char buf[4096];
        // There is no accept step here: one connection object serves the line for the server's
        // whole life, whichever client has it open.
        while (wait_input(master)) {
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return;
            instrument->on_bytes(*pty_conn, QByteArray(buf, int(n)), false);
        }
    }
};

namespace {

// Borrows the master descriptor; SimServer::stop() closes it after the reading thread has ended.
class PtyConnection : public SimConnection {
public:
    explicit PtyConnection(int master) : master_(master) {}
    SimTransportKind kind() const override { return SimTransportKind::PTY; }
    void send(const QByteArray& bytes) override
    {
        const char* p = bytes.constData();
        qint64 left = bytes.size();
        // write() may take only part of the bytes, so the loop goes on from where it stopped. On
        // an error the rest of the reply is dropped.
        while (left > 0) {
            ssize_t n = ::write(master_, p, size_t(left));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            p += n;
            left -= n;
        }
    }
    // A serial line cannot be closed from the instrument's side; the fault just drops the input.
    void close() override {}
    bool input_within(int wait_ms) override { return readable(master_, wait_ms); }

private:
    int master_;
};

}  // namespace

SimServer::SimServer(std::shared_ptr<SimInstrument> instrument, SimTransportKind kind, int port,
                     const QString& hislip_sub_address)
    : instrument_(std::move(instrument)), kind_(kind), sub_address_(hislip_sub_address), impl_(new Impl)
{
    // Filled in before the thread starts, because the thread reads these fields without a lock.
    impl_->instrument = instrument_;
    impl_->kind = kind;
    impl_->sub_address = hislip_sub_address;
    // The pipe must exist before the thread, whose first wait already polls it.
    if (::pipe2(impl_->wake, O_CLOEXEC) < 0)
        throw std::runtime_error("pipe2() failed");
    if (kind == SimTransportKind::PTY) {
        char name[256] = {};
        if (::openpty(&impl_->master, &impl_->slave, name, nullptr, nullptr) < 0)
            throw std::runtime_error("openpty() failed");
        // Raw bytes both ways: no echo, no line editing, no CR/LF translation.
        termios t{};
        ::tcgetattr(impl_->slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(impl_->slave, TCSANOW, &t);
        ::fcntl(impl_->master, F_SETFD, FD_CLOEXEC);
        ::fcntl(impl_->slave, F_SETFD, FD_CLOEXEC);
        // The path of the slave side, which a client opens as its serial port; resource_string()
        // builds the address from it.
        pty_name_ = QString::fromLocal8Bit(name);
        impl_->pty_conn = std::make_shared<PtyConnection>(impl_->master);
        // Opened before the loop starts, so the first bytes meet an open session.
        instrument_->session_opened(*impl_->pty_conn);
        impl_->main_thread = std::thread([this] { impl_->pty_loop(); });
        return;
    }
    // Already listening when the constructor goes on, so a client may connect to port_ before the
    // accept thread first runs; the kernel queues it.
    impl_->listen_fd = listen_loopback(port, port_);
    impl_->main_thread = std::thread([this] { impl_->accept_loop(); });
}

SimServer::~SimServer()
{
    stop();
}

QString SimServer::resource_string() const
{
    // A sub-address of hislip0 on port 4880 gives "hislip0,4880" in the third field, while raw TCP
    // puts the port there alone.
    switch (kind_) {
    case SimTransportKind::TCP:
        return QString("TCPIP0::127.0.0.1::%1::SOCKET").arg(port_);
    case SimTransportKind::HISLIP:
        return QString("TCPIP0::127.0.0.1::%1,%2::INSTR").arg(sub_address_).arg(port_);
    case SimTransportKind::PTY:
        return "ASRL" + pty_name_ + "::INSTR";
    }
    return {};
}

// Only shuts the sockets down, so it does not wait for the workers, which tidy up afterwards. The
// server goes on accepting, and a pseudo-terminal is not affected.
void SimServer::drop_connections()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto& c : impl_->tcp)
        c->close();
    for (auto& kv : impl_->hislip)
        kv.second->close();
    for (auto& g : impl_->pending)
        g->shutdown();
}

void SimServer::stop()
{
    // The exchange lets one caller through, so the destructor does nothing after an explicit
    // stop().
    if (!impl_ || impl_->stopping.exchange(true))
        return;
    if (impl_->wake[1] >= 0) {
        const char b = 1;
        [[maybe_unused]] ssize_t n = ::write(impl_->wake[1], &b, 1);
    }
    // Joined first: once the accept loop has ended no new connection can appear, so the steps
    // below see the final lists.
    if (impl_->main_thread.joinable())
        impl_->main_thread.join();
    drop_connections();
    std::vector<Impl::Worker> workers;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Taken out under the lock but joined without it, because workers lock the same mutex to
        // remove their connections and would otherwise never finish.
        workers.swap(impl_->workers);
    }
    for (auto& w : workers)
        w.thread.join();
    // The reading thread has ended, so no input can reach the instrument after its session closes.
    if (impl_->pty_conn)
        instrument_->session_closed(*impl_->pty_conn);
    // Closed last, since the threads joined above were polling these descriptors.
    for (int* fd : {&impl_->listen_fd, &impl_->master, &impl_->slave, &impl_->wake[0], &impl_->wake[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}
