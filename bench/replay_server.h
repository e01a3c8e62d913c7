#pragma once
// The minimal server of the benchmarks: it answers queries from bytes prepared once, without
// copying them, over SOCKET (one send of the prepared reply) or HiSLIP (each message a 16-byte
// header and a pointer into the prepared reply), one thread per connection; commands that are no
// query get no reply. So a benchmark against it measures the client, not the server.
//
// The replies are a list of (query, reply) pairs: a query is answered by the next pair in the list
// (from where the last answer was, round again at the end) that has its text, so a recorded
// conversation is replayed in its order (a query asked twice with two replies gets each in turn)
// and a list of distinct queries answers them in any order. A query that is not in the list gets no
// reply and is counted.

#include "bare_clients.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bare_wire {

class MinimalServer {
public:
    using Replies = std::vector<std::pair<QByteArray, QByteArray>>;   // query (no line end), whole reply

    MinimalServer(Replies replies, bool hislip) : hislip_(hislip), replies_(std::move(replies))
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 8) != 0)
            throw std::runtime_error("bind/listen");
        socklen_t len_a = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len_a);
        port_ = ntohs(a.sin_port);
        std::thread([this] { run(); }).detach();
    }
    int port() const { return port_; }
    QString resource() const
    {
        return hislip_ ? QStringLiteral("TCPIP0::127.0.0.1::hislip0,%1::INSTR").arg(port_)
                       : QStringLiteral("TCPIP0::127.0.0.1::%1::SOCKET").arg(port_);
    }
    // Queries answered with nothing because the list does not hold them.
    int unknown_queries() const { return unknown_; }

private:
    // The reply to `line`, or nullptr (no reply) for a command or an unknown query.
    const QByteArray* answer(const char* line, size_t n, size_t& at)
    {
        if (std::memchr(line, '?', n) == nullptr)
            return nullptr;
        for (size_t k = 0; k < replies_.size(); ++k) {
            const size_t i = (at + k) % replies_.size();
            const QByteArray& q = replies_[i].first;
            if (size_t(q.size()) == n && std::memcmp(q.constData(), line, n) == 0) {
                at = i + 1;
                return &replies_[i].second;
            }
        }
        ++unknown_;
        return nullptr;
    }
    void run()
    {
        for (;;) {
            const int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0)
                return;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::thread([this, fd] {
                if (hislip_)
                    serve_hislip(fd);
                else
                    serve_socket(fd);
                ::close(fd);
            }).detach();
        }
    }
    void serve_socket(int fd)
    {
        std::string in;
        char buf[4096];
        size_t at = 0;
        for (;;) {
            size_t nl;
            while ((nl = in.find('\n')) != std::string::npos) {
                const QByteArray* reply = answer(in.data(), nl, at);
                in.erase(0, nl + 1);
                if (reply && !send_all(fd, reply->constData(), size_t(reply->size())))
                    return;
            }
            const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
            if (k <= 0)
                return;
            in.append(buf, static_cast<size_t>(k));
        }
    }
    void serve_hislip(int fd)
    {
        quint8 type = 0;
        quint32 param = 0;
        QByteArray payload;
        if (!read_hislip(fd, type, param, payload))
            return;
        if (type == 0) {   // Initialize: the synchronous channel
            send_hislip(fd, 1, 0, (0x0100u << 16) | 1u, nullptr, 0);
            size_t at = 0;
            while (read_hislip(fd, type, param, payload)) {
                if (type != 7)
                    continue;
                const size_t n = size_t(payload.size()) - (payload.endsWith('\n') ? 1 : 0);
                const QByteArray* reply = answer(payload.constData(), n, at);
                if (!reply)
                    continue;
                const char* p = reply->constData();
                const size_t total = size_t(reply->size());
                const size_t chunk = (1u << 20) - 16;
                for (size_t sent = 0; sent < total || sent == 0; sent += chunk) {
                    const size_t k = std::min(chunk, total - sent);
                    if (!send_hislip(fd, sent + k >= total ? 7 : 6, 0, param, p + sent, k))
                        return;
                    if (total == 0)
                        break;
                }
            }
            return;
        }
        if (type != 17)   // AsyncInitialize
            return;
        send_hislip(fd, 18, 0, 0, nullptr, 0);
        while (read_hislip(fd, type, param, payload)) {
            if (type == 15) {
                char size[8] = {0, 0, 0, 0, 0, 0x10, 0, 0};   // 1 MiB
                send_hislip(fd, 16, 0, 0, size, 8);
            }
        }
    }

    bool hislip_;
    Replies replies_;
    std::atomic<int> unknown_{0};
    int listen_ = -1;
    int port_ = 0;
};

}  // namespace bare_wire
