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

// One connect attempt to one address within the deadline: the descriptor, or -1 with *err set.
int connect_one(const addrinfo* ai, const Deadline& deadline, int* err)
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
        pollfd p{fd, POLLOUT, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, deadline.remaining_ms());
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            *err = ETIMEDOUT;
            ::close(fd);
            return -1;
        }
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (rc < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
            *err = rc < 0 ? errno : (so_error ? so_error : EIO);
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

}  // namespace

std::unique_ptr<Transport> open_tcp_transport(const QString& host, int port, int timeout_ms)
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
    for (const addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next)
        fd = connect_one(ai, deadline, &err);
    ::freeaddrinfo(list);
    if (fd < 0) {
        throw VisaError(err == ETIMEDOUT ? VI_ERROR_TMO : VI_ERROR_RSRC_NFOUND,
                        QStringLiteral("(%1:%2: %3)").arg(host).arg(port).arg(os_error_text(err)));
    }
    // A query written in two segments would otherwise wait ~40 ms for the delayed ACK.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    return std::make_unique<FdTransport>(fd, true);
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
