#include "platform/visa/transport.h"

#include "platform/visa/visa_error.h"
#include "platform/serial/serial_port.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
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

FdTransport::FdTransport(int fd, bool is_socket) : fd_(-1), is_socket_(is_socket)
{
    _adopt_fd(fd);
}

void FdTransport::_adopt_fd(int fd)
{
    // A socket stays blocking: a reply is then one recv() bounded by SO_RCVTIMEO, as cheap as a
    // bare socket; close() wakes it with shutdown(). Terminals are non-blocking and polled.
    if (is_socket_) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0)
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    } else {
        set_nonblocking(fd);
    }
    std::lock_guard<std::mutex> lock(fd_mutex_);
    fd_ = fd;
    armed_ms_ = -1;
    // An interrupt() that came while there was no descriptor still ends this one.
    if (waker_.woken() && is_socket_)
        ::shutdown(fd_, SHUT_RDWR);
}

void FdTransport::_close_fd()
{
    std::lock_guard<std::mutex> lock(fd_mutex_);
    if (fd_ < 0)
        return;
    if (is_socket_)
        ::close(fd_);
    else
        close_serial_fd(fd_);
    fd_ = -1;
}

void FdTransport::interrupt()
{
    waker_.wake();
    std::lock_guard<std::mutex> lock(fd_mutex_);
    if (is_socket_ && fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

bool FdTransport::peer_closed() const
{
    // Under the lock: a closed descriptor's number may already belong to another file.
    std::lock_guard<std::mutex> lock(fd_mutex_);
    if (fd_ < 0 || waker_.woken())
        return false;   // being replaced, or shut down by interrupt() itself
    return peer_hung_up(fd_, is_socket_);
}

namespace {

// The longest single wait of a blocking recv(): SO_RCVTIMEO is armed to this (or to what is left of
// the deadline when that is less), so in steady use it is set once and never touched again, and a
// recv() can never outlast the deadline.
constexpr int RECEIVE_SLICE_MS = 100;

}  // namespace

size_t FdTransport::_receive_socket(char* buf, size_t cap, const Deadline& deadline)
{
    for (;;) {
        if (waker_.woken())
            throw VisaError(VI_ERROR_INV_OBJECT);
        const int ms = deadline.remaining_ms();
        ssize_t k;
        if (ms == 0) {
            k = ::recv(fd_, buf, cap, MSG_DONTWAIT);
        } else {
            const int slice = ms < 0 ? RECEIVE_SLICE_MS : std::min(ms, RECEIVE_SLICE_MS);
            if (armed_ms_ <= 0 || slice < armed_ms_ || (slice == RECEIVE_SLICE_MS && armed_ms_ != slice)) {
                timeval tv{slice / 1000, (slice % 1000) * 1000};
                ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                armed_ms_ = slice;
            }
            k = ::recv(fd_, buf, cap, 0);
        }
        if (k > 0)
            return static_cast<size_t>(k);
        if (waker_.woken())
            throw VisaError(VI_ERROR_INV_OBJECT);
        if (k == 0)
            throw VisaError(VI_ERROR_CONN_LOST, QStringLiteral("(the peer closed the stream)"));
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (ms == 0 || deadline.passed())
                throw VisaError(VI_ERROR_TMO);
            continue;  // a slice passed, or woke a little early
        }
        throw_os_error(errno, "read");
    }
}

FdTransport::~FdTransport()
{
    _close_fd();
}

void FdTransport::_wait(short events, const Deadline& deadline)
{
    switch (wait_fd(fd_, events, waker_, deadline)) {
    case WaitResult::WOKEN: throw VisaError(VI_ERROR_INV_OBJECT);
    case WaitResult::TIMEOUT: throw VisaError(VI_ERROR_TMO);
    case WaitResult::READY: break;
    }
}

void FdTransport::send(const char* data, size_t n, const Deadline& deadline)
{
    size_t done = 0;
    while (done < n) {
        if (waker_.woken())
            throw VisaError(VI_ERROR_INV_OBJECT);
        const ssize_t k = is_socket_ ? ::send(fd_, data + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT)
                                     : ::write(fd_, data + done, n - done);
        if (k > 0) {
            done += static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            throw_os_error(errno, "write");
        _wait(POLLOUT, deadline);
    }
}

size_t FdTransport::receive(char* buf, size_t cap, const Deadline& deadline, bool* end)
{
    *end = false;
    if (is_socket_)
        return _receive_socket(buf, cap, deadline);
    for (;;) {
        if (waker_.woken())
            throw VisaError(VI_ERROR_INV_OBJECT);
        const ssize_t k = ::read(fd_, buf, cap);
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
        _wait(POLLIN, deadline);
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

bool FdTransport::input_waiting()
{
    // Checked before every command: one descriptor, no wait, no clock.
    pollfd p{fd_, POLLIN, 0};
    int rc;
    do
        rc = ::poll(&p, 1, 0);
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}

void FdTransport::resync()
{
    char scratch[4096];
    for (;;) {
        const ssize_t k = is_socket_ ? ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT) : ::read(fd_, scratch, sizeof scratch);
        if (k > 0)
            continue;
        if (k < 0 && errno == EINTR)
            continue;
        return;  // nothing left (EAGAIN), or an error the next call reports
    }
}
