#include "platform/visa/transport.h"

#include "platform/visa/visa_error.h"

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

Transport::~Transport() = default;

void throw_os_error(int err, const char* operation)
{
    const QString detail = QStringLiteral("(%1: %2)").arg(QLatin1String(operation), os_error_text(err));
    if (err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ESHUTDOWN || err == ECONNABORTED)
        throw VisaError(VI_ERROR_CONN_LOST, detail);
    if (err == ETIMEDOUT)
        throw VisaError(VI_ERROR_TMO, detail);
    throw VisaError(VI_ERROR_IO, detail);
}

FdTransport::FdTransport(int fd, bool is_socket) : fd_(fd), is_socket_(is_socket)
{
    set_nonblocking(fd_);
}

FdTransport::~FdTransport()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void FdTransport::send(const char* data, size_t n, const Deadline& deadline)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t k = is_socket_ ? ::send(fd_, data + done, n - done, MSG_NOSIGNAL) : ::write(fd_, data + done, n - done);
        if (k > 0) {
            done += static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            throw_os_error(errno, "write");
        switch (wait_fd(fd_, POLLOUT, waker_, deadline)) {
        case WaitResult::WOKEN: throw VisaError(VI_ERROR_INV_OBJECT);
        case WaitResult::TIMEOUT: throw VisaError(VI_ERROR_TMO);
        case WaitResult::READY: break;
        }
    }
}

size_t FdTransport::receive(char* buf, size_t cap, const Deadline& deadline, bool* end)
{
    *end = false;
    for (;;) {
        if (waker_.woken())
            throw VisaError(VI_ERROR_INV_OBJECT);
        const ssize_t k = is_socket_ ? ::recv(fd_, buf, cap, 0) : ::read(fd_, buf, cap);
        if (k > 0)
            return static_cast<size_t>(k);
        if (k == 0)
            throw VisaError(VI_ERROR_CONN_LOST, QStringLiteral("(the peer closed the stream)"));
        if (errno == EINTR)
            continue;
        // A terminal whose other side went away reads EIO.
        if (errno == EIO && !is_socket_)
            throw VisaError(VI_ERROR_CONN_LOST, QStringLiteral("(the serial device went away)"));
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            throw_os_error(errno, "read");
        switch (wait_fd(fd_, POLLIN, waker_, deadline)) {
        case WaitResult::WOKEN: throw VisaError(VI_ERROR_INV_OBJECT);
        case WaitResult::TIMEOUT: throw VisaError(VI_ERROR_TMO);
        case WaitResult::READY: break;
        }
    }
}

bool FdTransport::wait_input(const Deadline& deadline)
{
    switch (wait_fd(fd_, POLLIN, waker_, deadline)) {
    case WaitResult::WOKEN: throw VisaError(VI_ERROR_INV_OBJECT);
    case WaitResult::TIMEOUT: return false;
    case WaitResult::READY: return true;
    }
    return false;
}

void FdTransport::resync()
{
    char scratch[4096];
    for (;;) {
        const ssize_t k = is_socket_ ? ::recv(fd_, scratch, sizeof scratch, 0) : ::read(fd_, scratch, sizeof scratch);
        if (k > 0)
            continue;
        if (k < 0 && errno == EINTR)
            continue;
        return;  // nothing left (EAGAIN), or an error the next call reports
    }
}
