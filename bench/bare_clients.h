/*
 * Sends queries over blocking loopback TCP connections and waits for each reply, either as plain
 * lines and blocks or as HiSLIP messages. The free functions hide partial sends and receives and
 * turn HiSLIP headers into bytes and back; they report a broken connection as false, while the two
 * client classes throw when a receive fails. Both classes connect in their constructor and close
 * in their destructor. HiSLIP needs its synchronous channel first, because the reply there carries
 * the session number that the asynchronous channel must present.
 */
#pragma once
// Bare loopback clients for the benchmarks: the floor a VISA layer is measured against. Blocking
// sockets, no framing beyond what the protocol needs, every reply received straight into the
// buffer it ends up in.

#include <QByteArray>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace bare_wire {

// The kernel may take only part of the data, so the loop goes on from where the last call stopped.
// MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would end the
// process.
inline bool send_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Sends all parts in as few calls as the kernel takes.
inline bool send_parts(int fd, std::vector<iovec> parts)
{
    size_t at = 0;
    while (at < parts.size()) {
        msghdr m{};
        m.msg_iov = parts.data() + at;
        // One sendmsg call accepts at most IOV_MAX parts, so a longer list goes out over several
        // rounds.
        m.msg_iovlen = std::min<size_t>(parts.size() - at, IOV_MAX);
        ssize_t k = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        // Skips the parts sent whole, then trims the one cut short: with parts of 16 and 100 bytes
        // and k = 50, the first is passed, k drops to 34 and the second keeps its last 66 bytes.
        // An empty part is passed too, since 0 >= 0, so a message without payload also ends the
        // loop.
        while (at < parts.size() && size_t(k) >= parts[at].iov_len)
            k -= ssize_t(parts[at++].iov_len);
        if (at < parts.size()) {
            parts[at].iov_base = static_cast<char*>(parts[at].iov_base) + k;
            parts[at].iov_len -= size_t(k);
        }
    }
    return true;
}

// False also covers a peer that closes before n bytes have come; what arrived until then stays in
// p.
inline bool recv_all(int fd, char* p, size_t n)
{
    while (n > 0) {
        const ssize_t k = ::recv(fd, p, n, 0);
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

inline int connect_loopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Numbers go most significant byte first: param 0x01005456 becomes 01 00 54 56 at h[4] to h[7],
// and the payload length fills h[8] to h[15].
inline void hislip_header(unsigned char* h, quint8 type, quint8 control, quint32 param, quint64 n)
{
    h[0] = 'H';
    h[1] = 'S';
    h[2] = type;
    h[3] = control;
    for (int i = 0; i < 4; ++i)
        h[4 + i] = static_cast<unsigned char>(param >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i)
        h[8 + i] = static_cast<unsigned char>(n >> (56 - 8 * i));
}

inline bool read_hislip(int fd, quint8& type, quint32& param, QByteArray& payload)
{
    unsigned char h[16];
    if (!recv_all(fd, reinterpret_cast<char*>(h), 16) || h[0] != 'H' || h[1] != 'S')
        return false;
    type = h[2];
    param = 0;
    for (int i = 0; i < 4; ++i)
        param = (param << 8) | h[4 + i];
    quint64 n = 0;
    for (int i = 0; i < 8; ++i)
        n = (n << 8) | h[8 + i];
    payload.resize(static_cast<int>(n));
    return n == 0 || recv_all(fd, payload.data(), static_cast<size_t>(n));
}

inline bool send_hislip(int fd, quint8 type, quint8 control, quint32 param, const char* data, size_t n)
{
    unsigned char h[16];
    hislip_header(h, type, control, param, n);
    // Header and payload leave in one call without being joined in a buffer. The cast is only
    // there because iovec has no const pointer; sendmsg just reads the data.
    return send_parts(fd, {{h, 16}, {const_cast<char*>(data), n}});
}


// The socket floor: a blocking socket, one send per query, recv until the line end. A block is
// received as a careful client does: header parsed, the announced size allocated once, the data
// received into it, the line end consumed.
class BareSocket {
public:
    explicit BareSocket(int port) : fd_(connect_loopback(port)) {}
    ~BareSocket() { ::close(fd_); }
    // Returns the reply's length with its line end. Chunks overwrite each other in buf_, and the
    // end is seen only as a chunk's last byte, so just one reply may be outstanding.
    size_t query_line(const char* cmd, size_t n)
    {
        send_all(fd_, cmd, n);
        size_t got = 0;
        for (;;) {
            const ssize_t k = ::recv(fd_, buf_.data(), buf_.size(), 0);
            if (k <= 0)
                throw std::runtime_error("recv");
            got += static_cast<size_t>(k);
            if (buf_[static_cast<size_t>(k) - 1] == '\n')
                return got;
        }
    }
    QByteArray query_block(const char* cmd, size_t n)
    {
        send_all(fd_, cmd, n);
        char head[11];
        if (!recv_all(fd_, head, 2) || head[0] != '#')
            throw std::runtime_error("no block");
        // For "#3500" the digit count w is 3 and len is 500, so out takes 505 bytes, header
        // included.
        const int w = head[1] - '0';
        if (!recv_all(fd_, head + 2, size_t(w)))
            throw std::runtime_error("recv");
        const qint64 len = QByteArray(head + 2, w).toLongLong();
        QByteArray out(int(2 + w + len), Qt::Uninitialized);
        std::memcpy(out.data(), head, size_t(2 + w));
        // Left unread, the line end would become the first byte of the next reply.
        char nl;
        if (!recv_all(fd_, out.data() + 2 + w, size_t(len)) || !recv_all(fd_, &nl, 1))
            throw std::runtime_error("recv");
        return out;
    }

private:
    int fd_ = -1;
    std::vector<char> buf_ = std::vector<char>(1 << 16);
};

// The HiSLIP floor: both channels opened by hand, one DataEnd per query, every payload received
// straight into the reply (its size known from the block header), the block's line end dropped.
class BareHislip {
public:
    explicit BareHislip(int port) : sync_(connect_loopback(port))
    {
        QByteArray payload;
        quint8 type = 0;
        quint32 param = 0;
        send_hislip(sync_, 0, 0, (0x0100u << 16) | ('T' << 8) | 'V', "hislip0", 7);
        if (!read_hislip(sync_, type, param, payload) || type != 1)
            throw std::runtime_error("HiSLIP: no InitializeResponse");
        async_ = connect_loopback(port);
        // The low 16 bits of the InitializeResponse parameter are the session number, which ties
        // this connection to the synchronous one.
        send_hislip(async_, 17, 0, param & 0xffffu, nullptr, 0);
        if (!read_hislip(async_, type, param, payload) || type != 18)
            throw std::runtime_error("HiSLIP: no AsyncInitializeResponse");
        const char size[8] = {0, 0, 0, 0, 0, 0x10, 0, 0};
        send_hislip(async_, 15, 0, 0, size, 8);
        if (!read_hislip(async_, type, param, payload) || type != 16)
            throw std::runtime_error("HiSLIP: no AsyncMaximumMessageSizeResponse");
    }
    ~BareHislip()
    {
        ::close(async_);
        ::close(sync_);
    }
    QByteArray query(const QByteArray& text, bool block = false)
    {
        const quint32 id = id_;
        // Message ids advance by two and wrap as unsigned values: from 0xffffff00, 128 queries
        // lead to 0.
        id_ += 2;
        // Control bit 0 tells the server that the previous reply was received in full, so the
        // first query sends 0.
        send_hislip(sync_, 7, rmt_ ? 1 : 0, id, text.constData(), size_t(text.size()));
        QByteArray out;
        for (;;) {
            unsigned char h[16];
            if (!recv_all(sync_, reinterpret_cast<char*>(h), 16) || h[0] != 'H' || h[1] != 'S')
                throw std::runtime_error("HiSLIP header");
            quint32 param = 0;
            for (int i = 0; i < 4; ++i)
                param = (param << 8) | h[4 + i];
            quint64 n = 0;
            for (int i = 0; i < 8; ++i)
                n = (n << 8) | h[8 + i];
            const int old = out.size();
            size_t head = 0;
            // With at least 11 payload bytes, the longest header ('#', a digit, nine digits) can
            // be read without running into the next message.
            if (block && old == 0 && n >= 11) {
                // The block header first, then room for the whole block at once.
                char first[11];
                if (!recv_all(sync_, first, sizeof first))
                    throw std::runtime_error("HiSLIP payload");
                head = sizeof first;
                // "#41000" gives width 4 and reserves 2 + 4 + 1000 + 2 = 1008 bytes, so later
                // messages append without moving the data. Otherwise width falls outside 1 to 9
                // and out simply grows.
                const int width = first[0] == '#' ? first[1] - '0' : 0;
                if (width >= 1 && width <= 9)
                    out.reserve(int(2 + width + QByteArray(first + 2, width).toLongLong() + 2));
                out.append(first, int(head));
            }
            out.resize(old + int(n));
            if (n > head && !recv_all(sync_, out.data() + old + head, size_t(n) - head))
                throw std::runtime_error("HiSLIP payload");
            // Types 2 and 3 are FatalError and Error; a reply is complete only at a DataEnd (7)
            // with this query's id.
            if (h[2] == 2 || h[2] == 3)
                throw std::runtime_error("HiSLIP error");
            if (h[2] == 7 && param == id)
                break;
        }
        rmt_ = true;
        if (block && out.endsWith('\n'))
            out.chop(1);
        return out;
    }

private:
    int sync_ = -1;
    int async_ = -1;
    quint32 id_ = 0xffffff00u;
    bool rmt_ = false;
};

}  // namespace bare_wire
