#include "platform/visa/backends.h"

#include "platform/serial/serial_port.h"
#include "platform/visa/visa_error.h"

#include <cerrno>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One connect attempt to one address within the deadline: the descriptor, or -1 with *err set
// (0 when the waker was woken meanwhile).
int connect_one(const addrinfo* ai, const Deadline& deadline, const Waker& waker, int* err)
{
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            *err = errno;
            ::close(fd);
            return -1;
        }
        const WaitResult w = wait_fd(fd, POLLOUT, waker, deadline);
        if (w != WaitResult::READY) {
            *err = w == WaitResult::WOKEN ? 0 : ETIMEDOUT;
            ::close(fd);
            return -1;
        }
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
            *err = so_error ? so_error : errno ? errno : EIO;
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// A connected socket with TCP_NODELAY; throws VisaError (VI_ERROR_INV_OBJECT when woken).
int connect_tcp(const QString& host, int port, int timeout_ms, const Waker& waker)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const QByteArray h = host.toUtf8();
    const QByteArray p = QByteArray::number(port);
    const int gai = ::getaddrinfo(h.constData(), p.constData(), &hints, &list);
    if (gai != 0)
        throw VisaError(VI_ERROR_RSRC_NFOUND, QStringLiteral("(%1: %2)").arg(host, QString::fromLocal8Bit(gai_strerror(gai))));
    const Deadline deadline = Deadline::after_ms(timeout_ms);
    int fd = -1, err = 0;
    for (const addrinfo* ai = list; ai && fd < 0 && !waker.woken(); ai = ai->ai_next)
        fd = connect_one(ai, deadline, waker, &err);
    ::freeaddrinfo(list);
    if (fd < 0 && waker.woken())
        throw VisaError(VI_ERROR_INV_OBJECT);
    if (fd < 0) {
        throw VisaError(err == ETIMEDOUT ? VI_ERROR_TMO : VI_ERROR_RSRC_NFOUND,
                        QStringLiteral("(%1:%2: %3)").arg(host).arg(port).arg(os_error_text(err)));
    }
    // A query written in two segments would otherwise wait ~40 ms for the delayed ACK.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    return fd;
}

// A TCP connection that knows its peer, so it can be opened again after a failed exchange.
class TcpTransport : public FdTransport {
public:
    TcpTransport(int fd, const QString& host, int port, int connect_timeout_ms)
        : FdTransport(fd, true), host_(host), port_(port), connect_timeout_ms_(connect_timeout_ms)
    {
    }

    bool can_reopen() const override { return true; }

    void reopen() override
    {
        // The old connection goes first: an instrument may refuse (or garble) a second session.
        _close_fd();
        if (waker_.woken())
            throw VisaError(VI_ERROR_INV_OBJECT);
        int fd = -1;
        try {
            fd = connect_tcp(host_, port_, connect_timeout_ms_, waker_);
        } catch (const VisaError& e) {
            if (e.status() == VI_ERROR_INV_OBJECT)
                throw;
            // The link is gone for good from here: the drivers' disconnect handling takes over.
            throw VisaError(VI_ERROR_CONN_LOST, QStringLiteral("(reconnecting after a failed exchange: %1)").arg(e.text()));
        }
        _adopt_fd(fd);
    }

private:
    const QString host_;
    const int port_;
    const int connect_timeout_ms_;
};

}  // namespace

std::unique_ptr<Transport> open_tcp_transport(const QString& host, int port, int timeout_ms)
{
    const Waker never_woken;
    return std::make_unique<TcpTransport>(connect_tcp(host, port, timeout_ms, never_woken), host, port, timeout_ms);
}

std::unique_ptr<Transport> open_serial_transport(const QString& device, int baudrate)
{
    try {
        return std::make_unique<FdTransport>(open_serial_fd(device, baudrate), false);
    } catch (const SerialError& e) {
        const int code = QString::fromUtf8(e.what()).contains(QLatin1String("in use")) ? VI_ERROR_RSRC_BUSY : VI_ERROR_RSRC_NFOUND;
        throw VisaError(code, QStringLiteral("(%1)").arg(QString::fromUtf8(e.what())));
    }
}
