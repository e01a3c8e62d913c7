/*
 * Runs the client side of a HiSLIP session over two Transports. The constructor does the whole
 * handshake: it opens the synchronous channel, gets a session id, ties the asynchronous channel to
 * it and exchanges size limits. Writes go out as Data messages closed by a DataEnd, and a read
 * gathers payloads until the DataEnd that answers the last message sent. Receive state lives in
 * members, so a read that times out is carried on by the next one. Reads and writes hold mutex_
 * around the _locked methods; a broken stream ends the session through _shut.
 */
#include "platform/visa/hislip_session.h"

#include "platform/visa/backends.h"
#include "platform/visa/stream_session.h"
#include "platform/visa/visa_error.h"

#include <algorithm>
#include <cstring>

namespace {

// Anything larger in one header is a corrupt stream, not a message.
constexpr quint64 PAYLOAD_SANITY_LIMIT = 256u << 20;
// Headers are received through a buffer of this size.
constexpr int STAGING_BYTES = 16 * 1024;
// Two ASCII codes packed high byte first, 0x5456. With the version in the upper half, the
// Initialize parameter becomes 0x01005456.
constexpr quint16 CLIENT_VENDOR_ID = (quint16('T') << 8) | quint16('V');
constexpr quint32 PROTOCOL_VERSION = 0x0100;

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
    // The cast to quint8 matters where char is signed: a byte of 0x80 or more would otherwise set
    // all the higher bits. Fewer than 8 bytes count as the low end, so 01 2C alone gives 300.
    for (int i = 0; i < 8 && i < bytes.size(); ++i)
        v = (v << 8) | quint8(bytes[i]);
    return v;
}

// Builds the 16-byte header, numbers most significant byte first: "HS", type, control, 4 bytes of
// parameter, 8 bytes of payload length. The payload follows.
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

// Reads 16 bytes from b, which the caller must have. When the first two are not "HS" it returns
// false and leaves out untouched.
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
    : HislipSession([&](int budget) { return open_tcp_transport(host, port, budget); }, host, port, sub_address,
                    timeout_ms)
{
}

HislipSession::HislipSession(const ChannelOpener& open_channel, const QString& host, int port,
                             const QString& sub_address, int timeout_ms)
    : timeout_ms_(timeout_ms), host_(host), port_(port), sub_address_(sub_address)
{
    // The port is named only when it is not the default: host h, sub-address hislip0 and port 5000
    // give TCPIP0::h::hislip0,5000::INSTR.
    resource_name_ = port == HISLIP_DEFAULT_PORT ? QString("TCPIP0::%1::%2::INSTR").arg(host, sub_address)
                                                 : QString("TCPIP0::%1::%2,%3::INSTR").arg(host, sub_address).arg(port);
    // At least 1 ms, because after_ms takes a negative value as no deadline at all. The one
    // deadline covers both connections and every exchange of the handshake.
    const int budget = std::max(timeout_ms, 1);
    const Deadline deadline = Deadline::after_ms(budget);
    sync_ = open_channel(budget);
    _send(*sync_,
          hislip_message(HislipType::Initialize, 0, (PROTOCOL_VERSION << 16) | CLIENT_VENDOR_ID, sub_address.toLatin1()),
          deadline);
    HislipHeader h;
    QByteArray payload = _next_message(h, deadline);
    if (h.type == quint8(HislipType::FatalError))
        throw VisaError(VI_ERROR_RSRC_NFOUND, QString("(HiSLIP server refused the session, error %1: %2)")
                                                  .arg(h.control)
                                                  .arg(QString::fromUtf8(payload)));
    if (h.type != quint8(HislipType::InitializeResponse))
        throw VisaError(VI_ERROR_IO, QString("(HiSLIP: message type %1 in answer to Initialize)").arg(h.type));
    session_id_ = quint16(h.parameter & 0xFFFF);

    // The second connection has to wait for the session id, which AsyncInitialize carries so that
    // the server can pair the two channels.
    async_ = open_channel(std::max(deadline.remaining_ms(), 1));
    _send(*async_, hislip_message(HislipType::AsyncInitialize, 0, session_id_), deadline);
    payload = _next_async_message(h, deadline);
    if (h.type != quint8(HislipType::AsyncInitializeResponse))
        throw VisaError(VI_ERROR_IO, QString("(HiSLIP: asynchronous channel refused, message type %1: %2)")
                                         .arg(h.type)
                                         .arg(QString::fromUtf8(payload)));

    _send(*async_, hislip_message(HislipType::AsyncMaximumMessageSize, 0, 0, hislip_u64(CLIENT_MAX_MESSAGE_SIZE)),
          deadline);
    // Any other answer leaves server_max_ as it was. At the floor of 16, _write_locked sends one
    // payload byte per message.
    payload = _next_async_message(h, deadline);
    if (h.type == quint8(HislipType::AsyncMaximumMessageSizeResponse) && payload.size() == 8)
        server_max_ = std::max<quint64>(16, hislip_read_u64(payload));
    open_ = true;
}

HislipSession::~HislipSession()
{
    close();
}

// Keeps the Transport objects, since close() and peer_closed() use them without mutex_. The lost
// flag selects the error later calls get from _refuse_closed. During the constructor async_ may
// still be null.
void HislipSession::_shut(bool lost)
{
    open_ = false;
    lost_ = lost;
    for (Transport* t : {sync_.get(), async_.get()})
        if (t)
            t->interrupt();
    sync_rx_.clear();
    sync_rx_pos_ = 0;
    async_rx_.clear();
    async_rx_pos_ = 0;
    partial_.clear();
    in_message_ = false;
}

void HislipSession::_refuse_closed() const
{
    if (lost_)
        throw VisaError(VI_ERROR_CONN_LOST, "(HiSLIP connection was lost)");
    throw VisaError(VI_ERROR_INV_OBJECT, "(HiSLIP session is closed)");
}

void HislipSession::_lost(const QString& why)
{
    // A close() on another thread also ends the peer's side: that is no lost connection.
    if (closing_) {
        _shut(false);
        throw VisaError(VI_ERROR_INV_OBJECT, "(HiSLIP session is closed)");
    }
    _shut(true);
    throw VisaError(VI_ERROR_CONN_LOST, "(HiSLIP: " + why + ")");
}

// A failed send ends the session whatever the reason, a time-out included, unlike a timed-out
// read, which can be resumed. Unless the session was being closed, this caller sees the original
// error and later ones a lost connection.
void HislipSession::_send(Transport& channel, const QByteArray& bytes, const Deadline& deadline)
{
    try {
        channel.send(bytes.constData(), size_t(bytes.size()), deadline);
    } catch (const VisaError& e) {
        if (closing_ || e.status() == VI_ERROR_INV_OBJECT) {
            _shut(false);
            throw VisaError(VI_ERROR_INV_OBJECT, "(HiSLIP session is closed)");
        }
        // Part of a message may be on the wire: the stream cannot be trusted any more.
        _shut(true);
        throw;
    }
}

void HislipSession::_check_async()
{
    // Nothing is expected on the asynchronous channel between requests: only its loss matters.
    char junk[256];
    bool end = false;
    // The zero deadline makes this a look, not a wait: messages that have come in are thrown away,
    // and the end of the channel shows up as an error from receive.
    while (async_->wait_input(Deadline::after_ms(0))) {
        try {
            async_->receive(junk, sizeof junk, Deadline::after_ms(0), &end);
        } catch (const VisaError& e) {
            if (e.status() == VI_ERROR_TMO)
                return;
            if (e.status() == VI_ERROR_INV_OBJECT)
                throw;
            _lost("the asynchronous channel was closed by the instrument");
        }
    }
}

// Callers take 0 as a time-out. VI_ERROR_INV_OBJECT passes through unchanged, and other failures
// end the session. The end flag is not used, as message bounds come from the headers.
size_t HislipSession::_receive(Transport& channel, char* buf, size_t cap, const Deadline& deadline)
{
    bool end = false;
    try {
        return channel.receive(buf, cap, deadline, &end);
    } catch (const VisaError& e) {
        if (e.status() == VI_ERROR_TMO)
            return 0;
        if (e.status() == VI_ERROR_INV_OBJECT)
            throw;
        _lost(e.status() == VI_ERROR_CONN_LOST ? QString("the connection was closed by the instrument") : e.text());
    }
}

// The offset marks the first unused byte in buffer. One receive may bring payload or further
// headers along; they stay there for _take_payload or the next call. A time-out throws but keeps
// the bytes: with 10 of 16 there, the next call needs only 6 more.
void HislipSession::_next_header(Transport& channel, QByteArray& buffer, int& offset, HislipHeader& header,
                                 const Deadline& deadline, quint64 payload_limit)
{
    if (offset > 0 && offset == buffer.size()) {
        buffer.resize(0);
        offset = 0;
    }
    if (buffer.size() - offset < HISLIP_HEADER_SIZE && offset > 0) {
        buffer.remove(0, offset);
        offset = 0;
    }
    while (buffer.size() - offset < HISLIP_HEADER_SIZE) {
        // Staged in small steps: whatever payload comes along is copied once, the rest of it is
        // received where it belongs.
        const int old = buffer.size();
        buffer.resize(old + STAGING_BYTES);
        const size_t n = _receive(channel, buffer.data() + old, STAGING_BYTES, deadline);
        buffer.resize(old + int(n));
        if (n == 0)
            throw VisaError(VI_ERROR_TMO);
    }
    if (!hislip_parse_header(buffer.constData() + offset, header))
        _lost("malformed message header");
    // Checked before anything is allocated for it; the limit also keeps the later casts of the
    // length to int in range.
    if (header.length > payload_limit)
        _lost(QString("message of %1 bytes refused").arg(header.length));
    offset += HISLIP_HEADER_SIZE;
}

// dst is the start of the payload, or null to discard it; done counts what is already taken and is
// updated even on a time-out (false). For 40000 bytes after a first receive of 16384, 16368 are
// copied from the buffer and 23632 go straight to dst.
bool HislipSession::_take_payload(Transport& channel, QByteArray& buffer, int& offset, char* dst, quint64 n,
                                  quint64& done, const Deadline& deadline)
{
    const quint64 staged = std::min<quint64>(n - done, quint64(buffer.size() - offset));
    if (staged > 0) {
        if (dst)
            std::memcpy(dst + done, buffer.constData() + offset, size_t(staged));
        offset += int(staged);
        done += staged;
    }
    char scratch[STAGING_BYTES];
    while (done < n) {
        const size_t want = size_t(std::min<quint64>(n - done, dst ? (1u << 24) : sizeof scratch));
        const size_t k = _receive(channel, dst ? dst + done : scratch, want, deadline);
        if (k == 0)
            return false;
        done += k;
    }
    return true;
}

// Serves the handshake. A time-out inside the payload loses the header already taken, so it cannot
// be resumed; the constructor then fails as a whole.
QByteArray HislipSession::_next_on(Transport& channel, QByteArray& buffer, int& offset, HislipHeader& header,
                                   const Deadline& deadline, quint64 payload_limit)
{
    _next_header(channel, buffer, offset, header, deadline, payload_limit);
    QByteArray payload(int(header.length), Qt::Uninitialized);
    quint64 done = 0;
    if (!_take_payload(channel, buffer, offset, payload.data(), header.length, done, deadline))
        throw VisaError(VI_ERROR_TMO);
    return payload;
}

QByteArray HislipSession::_next_message(HislipHeader& header, const Deadline& deadline)
{
    return _next_on(*sync_, sync_rx_, sync_rx_pos_, header, deadline, PAYLOAD_SANITY_LIMIT);
}

QByteArray HislipSession::_next_async_message(HislipHeader& header, const Deadline& deadline)
{
    return _next_on(*async_, async_rx_, async_rx_pos_, header, deadline, 1u << 16);
}

qint64 HislipSession::_write_locked(const QByteArray& bytes)
{
    if (!open_)
        _refuse_closed();
    const Deadline deadline = Deadline::after_ms(timeout_ms_);
    // Whether the announced size counts the header is read differently by servers: leave room for it.
    const qint64 chunk = qint64(std::clamp<quint64>(server_max_ - std::min<quint64>(server_max_, HISLIP_HEADER_SIZE), 1, 1u << 24));
    qint64 pos = 0;
    bool first = true;
    // A do loop, so empty input still sends one empty DataEnd. With server_max_ 1040 the chunk is
    // 1024, and 2500 bytes go as 1024, 1024 and 452, each with a message id 2 higher.
    do {
        const qint64 n = std::min<qint64>(chunk, bytes.size() - pos);
        const bool last = pos + n >= bytes.size();
        // RMT-delivered: the previous reply was read in full.
        const quint8 control = first && rmt_delivered_ ? 1 : 0;
        _send(*sync_,
              hislip_message(last ? HislipType::DataEnd : HislipType::Data, control, message_id_,
                             bytes.mid(int(pos), int(n))),
              deadline);
        // After the loop this is the id of the DataEnd, the one _read_locked expects on the reply.
        last_sent_id_ = message_id_;
        message_id_ += 2;
        first = false;
        pos += n;
    } while (pos < bytes.size());
    // in_message_ and current_done_ are left alone: if an old reply stopped 400 bytes into 1000,
    // the next read must still take the other 600 off the wire before it finds a header.
    rmt_delivered_ = false;
    reply_failed_ = false;
    partial_.clear();
    keep_payload_ = false;   // the rest of an old reply still on the way is dropped
    return bytes.size();
}

void HislipSession::_receive_reply_payload(const Deadline& deadline)
{
    const quint64 n = current_.length;
    QByteArray* into = keep_payload_ ? &partial_ : _control_message() ? &control_payload_ : nullptr;
    char* dst = nullptr;
    if (into) {
        // Resumes where a time-out stopped. With 1000 bytes from earlier messages and 400 of this
        // one's 600, size is 1400 and old 1000; the buffer grows to 1600 and filling goes on at
        // 1400. If 100 more arrive, it is cut to 1500.
        const qint64 old = into->size() - qint64(current_done_);
        // What a block header announces is reserved at the reply's first bytes, so the payloads
        // land in place without a reallocation.
        if (keep_payload_ && old == 0 && current_done_ == 0) {
            // sync_rx_ may already hold the start of the payload. A block header there can
            // announce more than this one message carries, so the reserve follows the larger
            // figure, up to the cap.
            qint64 want = qint64(n);
            if (sync_rx_.size() > sync_rx_pos_)
                want = std::max(want, definite_block_length(sync_rx_.constData() + sync_rx_pos_,
                                                            sync_rx_.size() - sync_rx_pos_) + 2);
            into->reserve(int(std::min<qint64>(want, MAX_REPLY_BYTES + 2)));
            advise_huge_pages(into->data(), size_t(into->capacity()));
        } else if (into->capacity() < old + qint64(n)) {
            // A reply of unknown length grows four-fold: few reallocations, and room never
            // touched costs no memory.
            into->reserve(int(std::min<qint64>(std::max<qint64>(old + qint64(n), 4 * qint64(into->capacity())),
                                               MAX_REPLY_BYTES + 2)));
            advise_huge_pages(into->data(), size_t(into->capacity()));
        }
        into->resize(int(old + qint64(n)));
        dst = into->data() + old;
    }
    quint64 done = current_done_;
    const bool whole = _take_payload(*sync_, sync_rx_, sync_rx_pos_, dst, n, done, deadline);
    // Stored before the time-out is thrown, so the next read knows how far this payload got.
    current_done_ = done;
    if (into)
        into->resize(int(into->size() - qint64(n) + qint64(done)));
    if (!whole)
        throw VisaError(VI_ERROR_TMO);   // the rest of the message comes with the next read
    in_message_ = false;
}

bool HislipSession::_control_message() const
{
    return current_.type == quint8(HislipType::Error) || current_.type == quint8(HislipType::FatalError);
}

// The caller holds mutex_. One deadline spans all messages of the reply. After a time-out inside a
// payload in_message_ is still true, and the loop goes on with that payload instead of reading a
// header. Types other than data and errors are taken and ignored.
QByteArray HislipSession::_read_locked()
{
    if (!open_)
        _refuse_closed();
    const Deadline deadline = Deadline::after_ms(timeout_ms_);
    _check_async();
    for (;;) {
        if (!in_message_) {
            _next_header(*sync_, sync_rx_, sync_rx_pos_, current_, deadline, PAYLOAD_SANITY_LIMIT);
            in_message_ = true;
            current_done_ = 0;
            control_payload_.clear();
            const bool data = current_.type == quint8(HislipType::Data) || current_.type == quint8(HislipType::DataEnd);
            // A reply to an older message (one whose read timed out) is dropped, and so is the
            // rest of a reply whose read failed: it would come without its beginning.
            keep_payload_ = data && current_.parameter == last_sent_id_ && !reply_failed_;
            // The total is tested before the payload is stored. reply_failed_ then drops the
            // remaining messages of this reply until the next write resets it.
            if (keep_payload_ && qint64(partial_.size()) + qint64(current_.length) > MAX_REPLY_BYTES) {
                partial_ = QByteArray();
                keep_payload_ = false;
                reply_failed_ = true;
                // The payload is still taken off the wire, so the session stays in step.
                _receive_reply_payload(deadline);
                throw VisaError(VI_ERROR_IO, QStringLiteral("(reply longer than 256 MiB)"));
            }
        }
        _receive_reply_payload(deadline);
        if (keep_payload_ && current_.type == quint8(HislipType::DataEnd)) {
            rmt_delivered_ = true;
            QByteArray out;
            out.swap(partial_);
            // A 100-byte reply may keep up to 16584 bytes of room; beyond that the surplus is
            // given back.
            if (out.capacity() > 2 * out.size() + STAGING_BYTES)
                out.squeeze();   // a header announced far more than came
            return out;
        }
        // The session stays open after an Error, but the reply is over: what still comes of it is
        // dropped until the next write.
        if (current_.type == quint8(HislipType::Error)) {
            partial_.clear();
            reply_failed_ = true;
            throw VisaError(VI_ERROR_IO, QString("(HiSLIP error %1 from the instrument: %2)")
                                             .arg(current_.control)
                                             .arg(QString::fromUtf8(control_payload_)));
        }
        if (current_.type == quint8(HislipType::FatalError)) {
            const QString text = QString::fromUtf8(control_payload_);
            _shut(true);
            throw VisaError(VI_ERROR_CONN_LOST,
                            QString("(HiSLIP fatal error %1 from the instrument: %2)").arg(current_.control).arg(text));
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

// Passes the message through block_without_terminator, and so does read(); read_line() and query()
// do not.
QByteArray HislipSession::read_raw()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return block_without_terminator(_read_locked());
}

QByteArray HislipSession::read_line()
{
    // The message ends at END: a line end inside it is data.
    std::lock_guard<std::mutex> lock(mutex_);
    return _read_locked();
}

QString HislipSession::query(const QString& text)
{
    // Held across both halves: a write from another thread in between would change last_sent_id_,
    // and this reply would be dropped as an old one.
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

// closing_ is set before the interrupts so that the errors they cause in a blocked call are
// reported as a closed session. After a lost connection, close() also turns the later errors into
// that one.
void HislipSession::close()
{
    // Interrupt first, without the lock: a read blocked in another thread gives up at once.
    closing_ = true;
    for (Transport* t : {sync_.get(), async_.get()})
        if (t)
            t->interrupt();
    std::lock_guard<std::mutex> lock(mutex_);
    _shut(false);   // closed on purpose from now on
}

bool HislipSession::is_open() const
{
    return open_;
}

bool HislipSession::peer_closed() const
{
    // The channels are set once by the constructor and live until the destructor; each polls
    // under its own small lock, never the session's.
    if (!open_.load() || closing_.load())
        return false;
    return sync_->peer_closed() || async_->peer_closed();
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
