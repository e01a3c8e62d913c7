#include "platform/visa/hislip_session.h"

#include "platform/visa/fd_io.h"
#include "platform/visa/visa_error.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// Anything larger in one header is a corrupt stream, not a message.
constexpr quint64 PAYLOAD_SANITY_LIMIT = 256u << 20;
constexpr quint16 CLIENT_VENDOR_ID = (quint16('T') << 8) | quint16('V');
constexpr quint32 PROTOCOL_VERSION = 0x0100;

int connect_with_deadline(const QString& host, int port, const Deadline& deadline)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const QByteArray h = host.toUtf8();
    const QByteArray p = QByteArray::number(port);
    if (int rc = ::getaddrinfo(h.constData(), p.constData(), &hints, &found); rc != 0)
        throw VisaError(VI_ERROR_RSRC_NFOUND,
                        QString("HiSLIP: cannot resolve %1: %2").arg(host, QString::fromLocal8Bit(gai_strerror(rc))));
    int last_error = ETIMEDOUT;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc < 0 && errno == EINPROGRESS) {
            pollfd pfd{fd, POLLOUT, 0};
            rc = ::poll(&pfd, 1, deadline.remaining_ms());
            int err = ETIMEDOUT;
            if (rc > 0) {
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            }
            rc = err == 0 ? 0 : -1;
            errno = err;
        }
        if (rc == 0) {
            ::freeaddrinfo(found);
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        last_error = errno;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    throw VisaError(VI_ERROR_RSRC_NFOUND,
                    QString("HiSLIP: cannot connect to %1:%2: %3").arg(host).arg(port).arg(os_error_text(last_error)));
}

}  // namespace

QByteArray hislip_u64(quint64 v)
{
    QByteArray out(8, '\0');
    for (int i = 7; i >= 0; --i) {
        out[i] = char(v & 0xFF);
        v >>= 8;
    }
    return out;
}

quint64 hislip_read_u64(const QByteArray& bytes)
{
    quint64 v = 0;
    for (int i = 0; i < 8 && i < bytes.size(); ++i)
        v = (v << 8) | quint8(bytes[i]);
    return v;
}

QByteArray hislip_message(HislipType type, quint8 control, quint32 parameter, const QByteArray& payload)
{
    QByteArray out;
    out.reserve(HISLIP_HEADER_SIZE + payload.size());
    out += "HS";
    out += char(quint8(type));
    out += char(control);
    for (int shift = 24; shift >= 0; shift -= 8)
        out += char((parameter >> shift) & 0xFF);
    out += hislip_u64(quint64(payload.size()));
    out += payload;
    return out;
}

bool hislip_parse_header(const char* b, HislipHeader& out)
{
    if (b[0] != 'H' || b[1] != 'S')
        return false;
    out.type = quint8(b[2]);
    out.control = quint8(b[3]);
    out.parameter = (quint32(quint8(b[4])) << 24) | (quint32(quint8(b[5])) << 16) | (quint32(quint8(b[6])) << 8) |
                    quint32(quint8(b[7]));
    out.length = hislip_read_u64(QByteArray::fromRawData(b + 8, 8));
    return true;
}

// ---------------------------------------------------------------------------------------------

HislipSession::HislipSession(const QString& host, int port, const QString& sub_address, int timeout_ms)
    : timeout_ms_(timeout_ms), host_(host), port_(port), sub_address_(sub_address)
{
    resource_name_ = port == HISLIP_DEFAULT_PORT ? QString("TCPIP0::%1::%2::INSTR").arg(host, sub_address)
                                                 : QString("TCPIP0::%1::%2,%3::INSTR").arg(host, sub_address).arg(port);
    const Deadline deadline = Deadline::after_ms(std::max(timeout_ms, 1));
    try {
        sync_fd_ = connect_with_deadline(host, port, deadline);
        _send(sync_fd_, hislip_message(HislipType::Initialize, 0, (PROTOCOL_VERSION << 16) | CLIENT_VENDOR_ID,
                                       sub_address.toLatin1()),
              deadline);
        HislipHeader h;
        QByteArray payload = _next_message(h, deadline);
        if (h.type == quint8(HislipType::FatalError))
            throw VisaError(VI_ERROR_RSRC_NFOUND,
                            QString("HiSLIP server refused the session (%1): %2").arg(h.control).arg(QString::fromUtf8(payload)));
        if (h.type != quint8(HislipType::InitializeResponse))
            throw VisaError(VI_ERROR_IO, QString("HiSLIP: unexpected message type %1 during Initialize").arg(h.type));
        session_id_ = quint16(h.parameter & 0xFFFF);

        async_fd_ = connect_with_deadline(host, port, deadline);
        _send(async_fd_, hislip_message(HislipType::AsyncInitialize, 0, session_id_), deadline);
        payload = _next_async_message(h, deadline);
        if (h.type != quint8(HislipType::AsyncInitializeResponse))
            throw VisaError(VI_ERROR_IO, QString("HiSLIP: async channel refused (%1): %2").arg(h.type).arg(QString::fromUtf8(payload)));

        _send(async_fd_, hislip_message(HislipType::AsyncMaximumMessageSize, 0, 0, hislip_u64(CLIENT_MAX_MESSAGE_SIZE)),
              deadline);
        payload = _next_async_message(h, deadline);
        if (h.type == quint8(HislipType::AsyncMaximumMessageSizeResponse) && payload.size() == 8)
            server_max_ = std::max<quint64>(16, hislip_read_u64(payload));
        open_ = true;
    } catch (...) {
        _close_fds();
        throw;
    }
}

HislipSession::~HislipSession()
{
    close();
}

void HislipSession::_close_fds()
{
    open_ = false;
    for (int* fd : {&sync_fd_, &async_fd_}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    sync_rx_.clear();
    sync_rx_pos_ = 0;
    async_rx_.clear();
    async_rx_pos_ = 0;
}

void HislipSession::_lost(const QString& why)
{
    _close_fds();
    throw VisaError(VI_ERROR_CONN_LOST, "HiSLIP: " + why);
}

void HislipSession::_send(int fd, const QByteArray& bytes, const Deadline& deadline)
{
    const char* p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        ssize_t n = ::send(fd, p, size_t(left), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            left -= n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const WaitResult w = wait_fd(fd, POLLOUT, waker_, deadline);
            if (w == WaitResult::READY)
                continue;
            if (w == WaitResult::WOKEN)
                throw VisaError(VI_ERROR_INV_OBJECT, "(HiSLIP session is closed)");
            if (left < bytes.size())   // half a message on the wire: the stream is unusable
                _lost("time-out in the middle of a message");
            throw VisaError(VI_ERROR_TMO);
        }
        _lost("send failed: " + os_error_text(errno));
    }
}

void HislipSession::_check_async()
{
    // Nothing is expected on the asynchronous channel between requests: only its loss matters.
    char junk[256];
    for (;;) {
        const ssize_t n = ::recv(async_fd_, junk, sizeof junk, MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            _lost("the asynchronous channel was closed by the instrument");
        return;
    }
}

bool HislipSession::_fill(int fd, QByteArray& buffer, int& offset, qint64 need, const Deadline& deadline, bool watch_async)
{
    if (offset > 0 && offset == buffer.size()) {
        buffer.resize(0);
        offset = 0;
    }
    while (buffer.size() - offset < need) {
        if (watch_async && async_fd_ >= 0)
            _check_async();
        const qint64 want = std::max<qint64>(65536, need - (buffer.size() - offset));
        const int old = buffer.size();
        buffer.resize(old + int(std::min<qint64>(want, 1 << 24)));
        const ssize_t n = ::recv(fd, buffer.data() + old, size_t(buffer.size() - old), MSG_DONTWAIT);
        const int err = errno;
        buffer.resize(old + int(std::max<ssize_t>(n, 0)));
        if (n > 0)
            continue;
        if (n == 0)
            _lost("the connection was closed by the instrument");
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)
            _lost("receive failed: " + os_error_text(err));
        switch (wait_fd(fd, POLLIN, waker_, deadline)) {
        case WaitResult::READY:
            break;
        case WaitResult::TIMEOUT:
            return false;
        case WaitResult::WOKEN:
            throw VisaError(VI_ERROR_INV_OBJECT, "(HiSLIP session is closed)");
        }
    }
    return true;
}

QByteArray HislipSession::_next_message(HislipHeader& header, const Deadline& deadline)
{
    if (sync_fd_ < 0)
        throw VisaError(VI_ERROR_INV_OBJECT);
    if (!_fill(sync_fd_, sync_rx_, sync_rx_pos_, HISLIP_HEADER_SIZE, deadline, true))
        throw VisaError(VI_ERROR_TMO);
    if (!hislip_parse_header(sync_rx_.constData() + sync_rx_pos_, header))
        _lost("malformed message header");
    if (header.length > PAYLOAD_SANITY_LIMIT)
        _lost(QString("message of %1 bytes refused").arg(header.length));
    const qint64 total = HISLIP_HEADER_SIZE + qint64(header.length);
    if (sync_rx_.capacity() < sync_rx_pos_ + total)
        sync_rx_.reserve(int(sync_rx_pos_ + total));
    if (!_fill(sync_fd_, sync_rx_, sync_rx_pos_, total, deadline, true))
        throw VisaError(VI_ERROR_TMO);   // the rest stays buffered for the next read
    QByteArray payload = sync_rx_.mid(sync_rx_pos_ + HISLIP_HEADER_SIZE, int(header.length));
    sync_rx_pos_ += int(total);
    return payload;
}

QByteArray HislipSession::_next_async_message(HislipHeader& header, const Deadline& deadline)
{
    if (!_fill(async_fd_, async_rx_, async_rx_pos_, HISLIP_HEADER_SIZE, deadline, false))
        throw VisaError(VI_ERROR_TMO, "(HiSLIP asynchronous channel)");
    if (!hislip_parse_header(async_rx_.constData() + async_rx_pos_, header) || header.length > 1u << 16)
        _lost("malformed message header on the asynchronous channel");
    const qint64 total = HISLIP_HEADER_SIZE + qint64(header.length);
    if (!_fill(async_fd_, async_rx_, async_rx_pos_, total, deadline, false))
        throw VisaError(VI_ERROR_TMO, "(HiSLIP asynchronous channel)");
    QByteArray payload = async_rx_.mid(async_rx_pos_ + HISLIP_HEADER_SIZE, int(header.length));
    async_rx_pos_ += int(total);
    return payload;
}

qint64 HislipSession::_write_locked(const QByteArray& bytes)
{
    if (sync_fd_ < 0)
        throw VisaError(VI_ERROR_INV_OBJECT, "(HiSLIP session is closed)");
    const Deadline deadline = Deadline::after_ms(timeout_ms_);
    const qint64 chunk = qint64(std::max<quint64>(1, std::min<quint64>(server_max_, 1u << 24)));
    qint64 pos = 0;
    bool first = true;
    do {
        const qint64 n = std::min<qint64>(chunk, bytes.size() - pos);
        const bool last = pos + n >= bytes.size();
        // RMT-delivered: the previous reply was read in full.
        const quint8 control = first && rmt_delivered_ ? 1 : 0;
        _send(sync_fd_,
              hislip_message(last ? HislipType::DataEnd : HislipType::Data, control, message_id_,
                             bytes.mid(int(pos), int(n))),
              deadline);
        last_sent_id_ = message_id_;
        message_id_ += 2;
        first = false;
        pos += n;
    } while (pos < bytes.size());
    rmt_delivered_ = false;
    partial_.clear();
    return bytes.size();
}

QByteArray HislipSession::_read_locked()
{
    const Deadline deadline = Deadline::after_ms(timeout_ms_);
    for (;;) {
        HislipHeader h;
        QByteArray payload = _next_message(h, deadline);
        switch (HislipType(h.type)) {
        case HislipType::Data:
        case HislipType::DataEnd:
            // A reply to an older message (one whose read timed out) is dropped.
            if (h.parameter != last_sent_id_)
                break;
            partial_ += payload;
            if (h.type == quint8(HislipType::DataEnd)) {
                rmt_delivered_ = true;
                QByteArray out;
                out.swap(partial_);
                return out;
            }
            break;
        case HislipType::Error:
            partial_.clear();
            throw VisaError(VI_ERROR_IO,
                            QString("HiSLIP error %1 from the instrument: %2").arg(h.control).arg(QString::fromUtf8(payload)));
        case HislipType::FatalError:
            _close_fds();
            throw VisaError(VI_ERROR_CONN_LOST, QString("HiSLIP fatal error %1 from the instrument: %2")
                                                    .arg(h.control)
                                                    .arg(QString::fromUtf8(payload)));
        default:
            break;
        }
    }
}

qint64 HislipSession::write(const QString& text)
{
    return write_raw(text.toUtf8() + "\n");
}

qint64 HislipSession::write_raw(const QByteArray& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return _write_locked(bytes);
}

QString HislipSession::read()
{
    return QString::fromUtf8(read_raw());
}

QByteArray HislipSession::read_raw()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (sync_fd_ < 0)
        throw VisaError(VI_ERROR_INV_OBJECT, "(HiSLIP session is closed)");
    return _read_locked();
}

QString HislipSession::query(const QString& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    _write_locked(text.toUtf8() + "\n");
    return QString::fromUtf8(_read_locked());
}

int HislipSession::timeout_ms() const
{
    return timeout_ms_;
}

void HislipSession::set_timeout_ms(int ms)
{
    timeout_ms_ = ms;
}

void HislipSession::close()
{
    waker_.wake();   // a read blocked in another thread gives up at once
    std::lock_guard<std::mutex> lock(mutex_);
    _close_fds();
}

bool HislipSession::is_open() const
{
    return open_;
}

QString HislipSession::resource_name() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return resource_name_;
}

void HislipSession::set_resource_name(const QString& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    resource_name_ = name;
}

std::shared_ptr<Session> open_hislip_session(const QString& host, int port, const QString& sub_address, int timeout_ms)
{
    return std::make_shared<HislipSession>(host, port, sub_address, timeout_ms);
}
