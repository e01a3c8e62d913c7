/*
 * Drives a simulated instrument from a test over a loopback TCP socket, one text line at a time.
 * RawLineClient owns a blocking socket and a receive buffer that lasts between calls, so bytes
 * past one newline become the start of the next line. ModelClient runs a server around one
 * instrument in the same process, connects to its port and turns replies into trimmed strings or
 * numbers.
 */
#pragma once
// A bare raw-TCP line client for the simulator's own tests (the VISA layer has its own).
#include "sim/sim.h"
#include "support/test_timeouts.h"

#include <QByteArray>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>

class RawLineClient {
public:
    // A refused connection leaves fd_ at -1 instead of throwing, so check ok() first.
    explicit RawLineClient(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(quint16(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawLineClient()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    RawLineClient(const RawLineClient&) = delete;
    RawLineClient& operator=(const RawLineClient&) = delete;

    bool ok() const { return fd_ >= 0; }
    // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE and ending the test
    // process.
    void send(const QByteArray& bytes) { [[maybe_unused]] auto n = ::send(fd_, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL); }
    // One line including "\n"; nullopt at the time-out; empty at end of stream.
    std::optional<QByteArray> line(int timeout_ms)
    {
        // The deadline is fixed once, so a line that trickles in does not extend the wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const int nl = buf_.indexOf('\n');
            if (nl >= 0) {
                QByteArray l = buf_.left(nl + 1);
                buf_.remove(0, nl + 1);
                return l;
            }
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0)
                return std::nullopt;
            char tmp[4096];
            const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            // An error gives the same empty array as end of stream; a partial line stays in buf_.
            if (n <= 0)
                return QByteArray();
            buf_.append(tmp, int(n));
        }
    }
    std::optional<QByteArray> query(const QByteArray& text, int timeout_ms = REPLY_WAIT_MS)
    {
        send(text + "\n");
        return line(timeout_ms);
    }

private:
    int fd_ = -1;
    QByteArray buf_;
};

// Talks to one model over raw TCP; commands are followed by *OPC? so the state is settled.
class ModelClient {
public:
    explicit ModelClient(std::shared_ptr<SimInstrument> inst)
        : server_(std::move(inst), SimTransportKind::TCP), client_(server_.port())
    {
    }
    // The reply without its line end, or "<time-out>".
    QString q(const QString& text, int timeout_ms = REPLY_WAIT_MS)
    {
        auto r = client_.query(text.toUtf8(), timeout_ms);
        return r ? QString::fromUtf8(*r).trimmed() : QString("<time-out>");
    }
    void w(const QString& text)
    {
        client_.send(text.toUtf8() + "\n");
        q("*OPC?");
    }
    double number(const QString& text) { return q(text).toDouble(); }

private:
    // Must stay before client_: the client's constructor needs the bound port, and destruction in
    // reverse closes the client first.
    SimServer server_;
    RawLineClient client_;
};
