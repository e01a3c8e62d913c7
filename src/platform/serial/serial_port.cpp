/*
 * Turns blocking serial calls into loops over a non-blocking termios descriptor: try the system
 * call, then wait_fd on the port and the Waker until one Deadline ends. open() must come first, as
 * I/O calls on a closed port throw SerialError. I/O calls hold mutex_ from start to end, while
 * fd_mutex_ only guards publishing, closing and polling the descriptor; where both are taken,
 * mutex_ comes first. close() wakes before it locks, so a call blocked in a wait lets go of
 * mutex_.
 */
#include "platform/serial/serial_port.h"

#include "platform/visa/fd_io.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace {

const char* const NOT_OPEN = "Attempting to use a port that is not open";

[[noreturn]] void throw_serial(const QString& what, int err)
{
    throw SerialError(QStringLiteral("%1: [Errno %2] %3").arg(what).arg(err).arg(os_error_text(err)).toStdString());
}

// B0 doubles as the answer for a rate not in the table. It must not reach termios, where an output
// speed of B0 means hang up, so open_serial_fd rejects it before it opens anything.
speed_t speed_for(int baudrate)
{
    switch (baudrate) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    default: return B0;
    }
}

// One read of up to n bytes, waiting for data until the deadline; 0 when the deadline passed first.
ssize_t read_some(int fd, char* buf, size_t n, Waker& waker, const Deadline& deadline)
{
    // Reading comes before waiting, so data that has already arrived is returned even when the
    // deadline has passed. After a READY that stands for a hang-up, the next read() reports it.
    for (;;) {
        const ssize_t k = ::read(fd, buf, n);
        if (k > 0)
            return k;
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && errno != EAGAIN)
            throw_serial(QStringLiteral("read failed"), errno);
        if (k == 0)
            throw SerialError("device reports readiness to read but returned no data (device disconnected?)");
        const WaitResult w = wait_fd(fd, POLLIN, waker, deadline);
        if (w == WaitResult::WOKEN)
            throw SerialError(NOT_OPEN);
        if (w == WaitResult::TIMEOUT)
            return 0;
    }
}

}  // namespace

void close_serial_fd(int fd)
{
    // TIOCEXCL lasts until the tty's last close, not ours: a pty whose other side keeps its slave
    // open would refuse every later open by a non-root user.
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
}

int open_serial_fd(const QString& name, int baudrate)
{
    const speed_t speed = speed_for(baudrate);
    if (speed == B0)
        throw SerialError(QStringLiteral("Invalid baud rate: %1").arg(baudrate).toStdString());
    const QByteArray path = name.toLocal8Bit();
    // O_NOCTTY keeps the port from becoming the process's controlling terminal, O_NONBLOCK keeps
    // open() from waiting for a carrier signal, and O_CLOEXEC keeps executed child programs from
    // holding the port.
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw_serial(QStringLiteral("could not open port %1").arg(name), errno);
    auto fail = [&](const QString& what) {
        // Saved first, because the calls inside close_serial_fd may overwrite errno.
        const int err = errno;
        close_serial_fd(fd);
        throw_serial(QStringLiteral("could not open port %1: %2").arg(name, what), err);
    };
    // Exclusive use: flock keeps out other programs that honour it, TIOCEXCL refuses further opens.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            errno = EBUSY;
        fail(QStringLiteral("port is in use"));
    }
    if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY)
        fail(QStringLiteral("TIOCEXCL"));
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        fail(QStringLiteral("tcgetattr"));
    ::cfmakeraw(&tio);
    // cfmakeraw leaves stop bits, hardware flow control and IXOFF/IXANY as an earlier user set
    // them, so they are cleared here. CLOCAL ignores the modem status lines and CREAD enables the
    // receiver.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // VMIN 1 makes an empty non-blocking read report EAGAIN, so a read of 0 means the line hung up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0)
        fail(QStringLiteral("tcsetattr"));
    // Many adapters power the far side from these lines; state them instead of inheriting them.
    int lines = TIOCM_DTR | TIOCM_RTS;
    // Terminals without modem lines, such as pseudo-terminals, answer ENOTTY or EINVAL, which is
    // no reason to refuse them.
    if (::ioctl(fd, TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL)
        fail(QStringLiteral("TIOCMBIS"));
    // A terminal keeps its input across opens: what an earlier session was still owed must not
    // answer this one's first query.
    ::tcflush(fd, TCIFLUSH);
    return fd;
}

SerialPort::SerialPort() : waker_(std::make_unique<Waker>()) {}

SerialPort::~SerialPort()
{
    close();
}

void SerialPort::open(const QString& name, int baudrate, int read_timeout_ms, int write_timeout_ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0)
        throw SerialError(QStringLiteral("Port is already open.").toStdString());
    const int fd = open_serial_fd(name, baudrate);
    // The Waker still carries the wake of the last close(); without the reset the first wait would
    // end as WOKEN.
    waker_->reset();
    name_ = name;
    baudrate_ = baudrate;
    read_timeout_ms_ = read_timeout_ms;
    write_timeout_ms_ = write_timeout_ms;
    // Unix98 pseudo-terminal slaves have majors 136..143.
    struct stat st {};
    is_pty_ = ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
    // Published last: is_open() and peer_closed() do not take mutex_, so they must not see the
    // descriptor before the rest is set up.
    std::lock_guard<std::mutex> published(fd_mutex_);
    fd_ = fd;
}

bool SerialPort::is_open() const
{
    return fd_ >= 0;
}

void SerialPort::close()
{
    if (fd_ < 0)
        return;
    // Without this, the lock below would sit out the time-out of a read in progress. The Waker
    // stays woken until the next open().
    waker_->wake();
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> closing(fd_mutex_);
    // Two threads may both pass the check at the top; the exchange lets just one of them close the
    // descriptor, and the other gets -1.
    const int fd = fd_.exchange(-1);
    if (fd >= 0)
        close_serial_fd(fd);
}

bool SerialPort::peer_closed() const
{
    // Holding fd_mutex_ through the poll stops close() from releasing the number meanwhile. mutex_
    // is left alone, as a read may hold it for its whole time-out.
    std::lock_guard<std::mutex> lock(fd_mutex_);
    const int fd = fd_;
    if (fd < 0 || waker_->woken())
        return false;
    return peer_hung_up(fd, false);
}

QString SerialPort::name() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
}

int SerialPort::baudrate() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return baudrate_;
}

// The caller holds mutex_, which close() needs before it closes, so the descriptor stays valid to
// the end of the call. A woken Waker means a close() has begun, so no new work is started.
int SerialPort::_fd_or_throw() const
{
    const int fd = fd_;
    if (fd < 0 || waker_->woken())
        throw SerialError(NOT_OPEN);
    return fd;
}

qint64 SerialPort::write(const QByteArray& data)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int fd = _fd_or_throw();
    // One deadline for the whole buffer: with 1000 ms, a first part that takes 700 ms leaves 300
    // ms for the rest.
    const Deadline deadline = Deadline::after_ms(write_timeout_ms_);
    qint64 done = 0;
    while (done < data.size()) {
        const ssize_t k = ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (k > 0) {
            done += k;
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && errno != EAGAIN)
            throw_serial(QStringLiteral("write failed"), errno);
        const WaitResult w = wait_fd(fd, POLLOUT, *waker_, deadline);
        if (w == WaitResult::WOKEN)
            throw SerialError(NOT_OPEN);
        if (w == WaitResult::TIMEOUT)
            throw SerialError("Write timeout");
    }
    ::tcdrain(fd);
    return done;
}

int SerialPort::bytes_waiting()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int fd = _fd_or_throw();
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) != 0)
        throw_serial(QStringLiteral("FIONREAD failed"), errno);
    return n;
}

QByteArray SerialPort::read(int n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int fd = _fd_or_throw();
    QByteArray out;
    if (n <= 0)
        return out;
    const Deadline deadline = Deadline::after_ms(read_timeout_ms_);
    out.resize(n);
    int have = 0;
    while (have < n) {
        const ssize_t k = read_some(fd, out.data() + have, static_cast<size_t>(n - have), *waker_, deadline);
        if (k == 0)
            break;
        have += static_cast<int>(k);
    }
    // On a time-out the buffer shrinks to what came: 3 of 10 bytes give a 3-byte result.
    out.resize(have);
    return out;
}

QByteArray SerialPort::read_until(const QByteArray& terminator, int timeout_ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int fd = _fd_or_throw();
    const Deadline deadline = Deadline::after_ms(timeout_ms);
    QByteArray out;
    char c;
    // One byte at a time, so nothing past the terminator is taken: with "\r\n" as terminator,
    // "OK\r\nA" returns "OK\r\n" and leaves "A" for the next read. An empty terminator never
    // matches, so collecting goes on until the time-out.
    while (terminator.isEmpty() || !out.endsWith(terminator)) {
        if (read_some(fd, &c, 1, *waker_, deadline) == 0)
            break;
        out.append(c);
    }
    return out;
}

void SerialPort::reset_input_buffer()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ::tcflush(_fd_or_throw(), TCIFLUSH);
}

void SerialPort::reset_output_buffer()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int fd = _fd_or_throw();
    // Writes drain, so nothing of ours waits here. On a pseudo-terminal the flush would instead
    // discard what the far end has not read yet (the previous command).
    if (!is_pty_)
        ::tcflush(fd, TCOFLUSH);
}

// The time-outs are atomics set without mutex_: read() and write() fetch theirs once at the start,
// so a change does not wait for a running call and applies from the next one.
void SerialPort::set_read_timeout_ms(int ms) { read_timeout_ms_ = ms; }
int SerialPort::read_timeout_ms() const { return read_timeout_ms_; }
void SerialPort::set_write_timeout_ms(int ms) { write_timeout_ms_ = ms; }
