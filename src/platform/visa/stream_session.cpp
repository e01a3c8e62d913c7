#include "platform/visa/stream_session.h"

#include "platform/visa/visa_error.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace {

constexpr size_t BUF_SIZE = 64 * 1024;
// How long a block's trailing line end may lag behind its data.
constexpr int TERMINATOR_GRACE_MS = 50;
// A raw reply that is not a block ends at a line end after which the peer stays quiet this long...
constexpr int QUIET_AFTER_TERMINATOR_MS = 50;
// ...or, without a line end, once the peer has been quiet this long.
constexpr int IDLE_GAP_MS = 200;
// A terminal after such a reply: the rest (if any) is taken to have come once the line has been
// quiet this long (at most the session's time-out).
constexpr int UNFRAMED_QUIET_MS = 500;

[[noreturn]] void throw_too_long()
{
    throw VisaError(VI_ERROR_IO, QStringLiteral("(reply longer than 256 MiB)"));
}

}  // namespace

StreamSession::StreamSession(const QString& resource_name, std::unique_ptr<Transport> transport, int timeout_ms)
    : resource_name_(resource_name), transport_(std::move(transport)), timeout_ms_(timeout_ms),
      buf_(new char[BUF_SIZE])
{
}

StreamSession::~StreamSession()
{
    close();
}

void StreamSession::close()
{
    if (closed_.exchange(true))
        return;
    transport_->interrupt();
    // Wait for a call that is still inside the transport, then release it.
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Transport> released;
    {
        std::lock_guard<std::mutex> pointer(transport_mutex_);
        released = std::move(transport_);
    }
}

bool StreamSession::peer_closed() const
{
    if (closed_.load())
        return false;
    std::shared_ptr<Transport> transport;
    {
        std::lock_guard<std::mutex> pointer(transport_mutex_);
        transport = transport_;
    }
    if (!transport)
        return false;
    // Its next call connects anew: the old connection says nothing about the new one.
    if (out_of_step_.load() && transport->can_reopen())
        return false;
    return transport->peer_closed();
}

template <typename F>
auto StreamSession::_guarded(F&& f)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_.load() || !transport_)
        throw VisaError(VI_ERROR_INV_OBJECT);
    if (lost_)
        throw *lost_;
    recovered_ = false;
    try {
        if (out_of_step_)
            _get_in_step();
        return f();
    } catch (const VisaError& e) {
        out_of_step_ = true;
        // Whatever the transport saw, a call cut short by close() reports the closed session.
        if (closed_.load())
            throw VisaError(VI_ERROR_INV_OBJECT);
        if (e.status() == VI_ERROR_CONN_LOST)
            lost_ = std::make_unique<VisaError>(e);
        throw;
    } catch (const std::bad_alloc&) {
        out_of_step_ = true;
        throw VisaError(VI_ERROR_ALLOC);
    }
}

void StreamSession::_get_in_step()
{
    recovered_ = true;
    stray_terminator_ = false;
    if (transport_->has_end()) {
        begin_ = end_ = 0;
        transport_->resync();
    } else if (transport_->can_reopen()) {
        // Late bytes die with the old connection; a reopen that fails is a lost connection.
        begin_ = end_ = 0;
        // Counted before it is tried: the old connection is gone either way.
        ++connections_;
        transport_->reopen();
    } else {
        _discard_owed();
    }
    out_of_step_ = false;
    owed_ = Owed::NOTHING;
}

void StreamSession::_drop_owed_from_buffer()
{
    const char* at = buf_.get() + begin_;
    switch (owed_) {
    case Owed::NOTHING:
        return;
    case Owed::REPLY: {
        // Its first bytes tell how it ends.
        if (at[0] != '#') {
            owed_ = Owed::LINE;
            return;
        }
        if (_buffered() < 2)
            return;
        if (at[1] < '1' || at[1] > '9') {
            owed_ = Owed::UNKNOWN;
            return;
        }
        if (_buffered() < size_t(2 + (at[1] - '0')))
            return;
        const qint64 total = definite_block_length(at, qint64(_buffered()));
        if (total < 0) {
            owed_ = Owed::UNKNOWN;
        } else {
            owed_ = Owed::BYTES;
            owed_bytes_ = total;
        }
        return;
    }
    case Owed::LINE: {
        const void* nl = std::memchr(at, '\n', _buffered());
        if (!nl) {
            begin_ = end_ = 0;
            return;
        }
        begin_ += size_t(static_cast<const char*>(nl) - at) + 1;
        owed_ = Owed::NOTHING;
        return;
    }
    case Owed::BYTES: {
        const size_t n = size_t(std::min<qint64>(owed_bytes_, qint64(_buffered())));
        begin_ += n;
        owed_bytes_ -= qint64(n);
        if (owed_bytes_ == 0)
            owed_ = Owed::TERMINATOR;
        return;
    }
    case Owed::TERMINATOR:
        if (at[0] == '\r') {
            ++begin_;   // the "\n" may follow
        } else {
            if (at[0] == '\n')
                ++begin_;
            owed_ = Owed::NOTHING;
        }
        return;
    case Owed::UNKNOWN:
        begin_ = end_ = 0;
        return;
    }
}

void StreamSession::_discard_owed()
{
    // A terminal has no other way back in step than waiting for what is owed, or for silence.
    const int t = timeout_ms_.load();
    const Deadline limit = Deadline::after_ms(t > INT_MAX / 2 ? INT_MAX : 2 * t);
    for (;;) {
        while (_buffered() > 0 && owed_ != Owed::NOTHING) {
            const Owed before = owed_;
            const size_t at = begin_;
            _drop_owed_from_buffer();
            if (owed_ == before && begin_ == at && _buffered() > 0)
                break;   // a block header not yet whole
        }
        if (owed_ == Owed::NOTHING)
            break;
        const int quiet = owed_ == Owed::TERMINATOR ? std::min(t, TERMINATOR_GRACE_MS)
                          : owed_ == Owed::UNKNOWN  ? std::min(t, UNFRAMED_QUIET_MS)
                                                    : t;
        const Deadline quiet_end = Deadline::after_ms(quiet);
        if (!transport_->wait_input(limit.capped_ms(quiet))) {
            if (!quiet_end.passed())   // the bound came first, with the line still busy
                throw VisaError(VI_ERROR_TMO, QStringLiteral("(the instrument is still sending an earlier reply)"));
            // Quiet: nothing more is coming (a block's line end may still: drop it if it does).
            stray_terminator_ = owed_ == Owed::TERMINATOR;
            break;
        }
        _fill(limit);
    }
    // Anything else that came meanwhile answers nothing that is still asked.
    begin_ = end_ = 0;
    transport_->resync();
}

qint64 StreamSession::write(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    bytes.append('\n');
    return _guarded([&] { return _write_bytes(bytes); });
}

qint64 StreamSession::write_raw(const QByteArray& bytes)
{
    return _guarded([&] { return _write_bytes(bytes); });
}

QString StreamSession::read()
{
    return QString::fromUtf8(_guarded([&] { return _read_reply(); }));
}

QString StreamSession::query(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    bytes.append('\n');
    return QString::fromUtf8(_guarded([&] {
        _write_bytes(bytes);
        return _read_reply();
    }));
}

QByteArray StreamSession::read_raw()
{
    return _guarded([&] { return _read_raw(); });
}

QByteArray StreamSession::read_line()
{
    return _guarded([&] { return _read_line(); });
}

qint64 StreamSession::_write_bytes(const QByteArray& bytes)
{
    // A command cut short may still be answered, in part or whole.
    owed_ = Owed::UNKNOWN;
    if (!transport_->has_end() && _unasked_input()) {
        // Whatever it is, it would answer this command: get back in step first, once per call
        // (an instrument that talks after every connection costs one reconnect, never a loop).
        if (!recovered_) {
            _get_in_step();
            owed_ = Owed::UNKNOWN;
        } else {
            // Already back in step once in this call: what came since is dropped as it stands.
            begin_ = end_ = 0;
            transport_->resync();
        }
    }
    transport_->send(bytes.constData(), static_cast<size_t>(bytes.size()), Deadline::after_ms(timeout_ms_.load()));
    owed_ = Owed::NOTHING;
    return bytes.size();
}

void StreamSession::_fill(const Deadline& d)
{
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (end_ == BUF_SIZE) {
        std::memmove(buf_.get(), buf_.get() + begin_, _buffered());
        end_ -= begin_;
        begin_ = 0;
    }
    bool end = false;
    end_ += transport_->receive(buf_.get() + end_, BUF_SIZE - end_, d, &end);
}

bool StreamSession::_ensure(size_t n, const Deadline& d)
{
    while (_buffered() < n)
        _fill(d);
    return true;
}

void StreamSession::_take_all(QByteArray& out)
{
    if (out.size() + static_cast<qint64>(_buffered()) > MAX_REPLY_BYTES)
        throw_too_long();
    out.append(buf_.get() + begin_, static_cast<int>(_buffered()));
    begin_ = end_ = 0;
}

bool StreamSession::_unasked_input()
{
    for (;;) {
        if (_buffered() == 0) {
            if (!transport_->input_waiting())
                return false;
            _fill(Deadline::after_ms(0));   // a peer that closed reports its lost connection here
        }
        if (!stray_terminator_)
            return true;
        // A block's line end that came after its grace is no reply: dropped as the next read would.
        if (buf_[begin_] == '\n') {
            ++begin_;
            stray_terminator_ = false;
        } else if (buf_[begin_] == '\r') {
            ++begin_;
            if (_buffered() > 0) {
                if (buf_[begin_] == '\n')
                    ++begin_;
                stray_terminator_ = false;
            }
        } else {
            stray_terminator_ = false;
        }
        if (_buffered() > 0)
            return true;
    }
}

void StreamSession::_skip_stray_terminator(const Deadline& d)
{
    if (!stray_terminator_)
        return;
    stray_terminator_ = false;
    _ensure(1, d);
    if (buf_[begin_] == '\r') {
        _ensure(2, d);
        if (buf_[begin_ + 1] == '\n')
            begin_ += 2;
    } else if (buf_[begin_] == '\n') {
        ++begin_;
    }
}

QByteArray StreamSession::_read_message(const Deadline& d)
{
    // END-marked transports: the reply is everything up to END.
    QByteArray out;
    for (;;) {
        if (out.size() >= MAX_REPLY_BYTES)
            throw_too_long();
        const int old = out.size();
        const int room = static_cast<int>(std::max<qint64>(BUF_SIZE, std::min<qint64>(old, MAX_REPLY_BYTES - old)));
        out.resize(old + room);
        bool end = false;
        const size_t k = transport_->receive(out.data() + old, static_cast<size_t>(room), d, &end);
        out.resize(old + static_cast<int>(k));
        if (end)
            return out;
    }
}

QByteArray StreamSession::_read_reply()
{
    const Deadline d = Deadline::after_ms(timeout_ms_.load());
    if (transport_->has_end())
        return _read_message(d);
    owed_ = Owed::REPLY;
    _skip_stray_terminator(d);
    QByteArray out;
    for (;;) {
        if (_buffered() == 0)
            _fill(d);
        const char* start = buf_.get() + begin_;
        const void* nl = std::memchr(start, '\n', _buffered());
        if (nl) {
            const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
            if (out.size() + static_cast<qint64>(n) > MAX_REPLY_BYTES)
                throw_too_long();
            out.append(start, static_cast<int>(n));
            begin_ += n;
            owed_ = Owed::NOTHING;
            return out;
        }
        owed_ = Owed::LINE;
        _take_all(out);
    }
}

QByteArray StreamSession::_read_line()
{
    const Deadline d = Deadline::after_ms(timeout_ms_.load());
    if (transport_->has_end())
        return _read_message(d);
    owed_ = Owed::REPLY;
    _skip_stray_terminator(d);
    if (_buffered() == 0)
        _fill(d);
    // A block header at the start sizes the room (the line end may come far later or sooner).
    qint64 room = std::max<qint64>(BUF_SIZE, qint64(_buffered()));
    const qint64 block = definite_block_length(buf_.get() + begin_, qint64(_buffered()));
    if (block > 0)
        room = std::max(room, std::min(block + 2, MAX_REPLY_BYTES));
    QByteArray out;
    out.reserve(int(room));
    advise_huge_pages(out.data(), size_t(out.capacity()));
    {
        const char* start = buf_.get() + begin_;
        const void* nl = std::memchr(start, '\n', _buffered());
        const size_t n = nl ? size_t(static_cast<const char*>(nl) - start) + 1 : _buffered();
        out.append(start, int(n));
        begin_ += n;
        if (nl) {
            owed_ = Owed::NOTHING;
            return out;
        }
    }
    owed_ = Owed::LINE;
    // The buffer is empty from here: the rest is received in place.
    for (;;) {
        const qint64 old = out.size();
        if (old >= MAX_REPLY_BYTES)
            throw_too_long();
        if (out.capacity() - old < qint64(BUF_SIZE / 4)) {
            out.reserve(int(std::min<qint64>(std::max<qint64>(2 * qint64(out.capacity()), old + BUF_SIZE), MAX_REPLY_BYTES)));
            advise_huge_pages(out.data(), size_t(out.capacity()));
        }
        const qint64 cap = std::min<qint64>(out.capacity(), MAX_REPLY_BYTES) - old;
        out.resize(int(old + cap));
        bool end = false;
        size_t k = 0;
        try {
            k = transport_->receive(out.data() + old, size_t(cap), d, &end);
        } catch (...) {
            out.resize(int(old));
            throw;
        }
        const void* nl = std::memchr(out.constData() + old, '\n', k);
        if (!nl) {
            out.resize(int(old + qint64(k)));
            continue;
        }
        const qint64 line = qint64(static_cast<const char*>(nl) - out.constData()) + 1;
        const qint64 extra = old + qint64(k) - line;
        if (extra > 0) {
            // Bytes after the reply, unasked: keep what fits for the next read; more than that
            // means the peer is out of step with us.
            if (extra <= qint64(BUF_SIZE)) {
                std::memcpy(buf_.get(), out.constData() + line, size_t(extra));
                begin_ = 0;
                end_ = size_t(extra);
            } else {
                out_of_step_ = true;
                owed_ = Owed::UNKNOWN;
                out.resize(int(line));
                return out;
            }
        }
        out.resize(int(line));
        owed_ = Owed::NOTHING;
        return out;
    }
}

QByteArray StreamSession::_read_raw()
{
    const Deadline d = Deadline::after_ms(timeout_ms_.load());
    if (transport_->has_end())
        return block_without_terminator(_read_message(d));
    owed_ = Owed::REPLY;
    _skip_stray_terminator(d);

    _ensure(1, d);
    if (buf_[begin_] != '#')
        return _read_unframed(d, {});
    _ensure(2, d);
    const char width = buf_[begin_ + 1];
    if (width < '1' || width > '9')
        return _read_unframed(d, {});  // "#0" indefinite block, or no block at all
    const size_t n = static_cast<size_t>(width - '0');
    _ensure(2 + n, d);
    const qint64 total = definite_block_length(buf_.get() + begin_, static_cast<qint64>(_buffered()));
    if (total < 0)
        return _read_unframed(d, {});
    if (total > MAX_REPLY_BYTES)
        throw_too_long();

    // Room for what the header announces (within the cap) at once: the data are received in
    // place, with no reallocation on the way. Untouched room costs no memory.
    QByteArray out;
    out.reserve(static_cast<int>(total));
    advise_huge_pages(out.data(), static_cast<size_t>(out.capacity()));
    const qint64 first = std::min<qint64>(total, static_cast<qint64>(_buffered()));
    out.append(buf_.get() + begin_, static_cast<int>(first));
    begin_ += static_cast<size_t>(first);
    out.resize(static_cast<int>(total));
    owed_ = Owed::BYTES;
    for (qint64 got = first; got < total;) {
        owed_bytes_ = total - got;
        bool end = false;
        got += static_cast<qint64>(transport_->receive(out.data() + got, static_cast<size_t>(total - got), d, &end));
    }
    owed_ = Owed::NOTHING;
    _swallow_terminator(d);
    return out;
}

void StreamSession::_swallow_terminator(const Deadline& d)
{
    const Deadline grace = d.capped_ms(TERMINATOR_GRACE_MS);
    if (_buffered() == 0 && !transport_->wait_input(grace)) {
        stray_terminator_ = true;  // it may still come: drop it at the start of the next reply
        return;
    }
    if (_buffered() == 0)
        _fill(d);
    if (buf_[begin_] == '\r') {
        ++begin_;
        if (_buffered() == 0 && !transport_->wait_input(grace)) {
            stray_terminator_ = true;
            return;
        }
        if (_buffered() == 0)
            _fill(d);
    }
    if (buf_[begin_] == '\n') {
        ++begin_;
        return;
    }
    // Data past the count: the block is what its count framed; the rest answers nothing asked.
    out_of_step_ = true;
    owed_ = Owed::UNKNOWN;
}

QByteArray StreamSession::_read_unframed(const Deadline& d, QByteArray out)
{
    // No length to go by and no END: the reply ends at a line end after which the peer stays
    // quiet, or at an idle gap. Binary data may hold line ends, so the first one does not end it.
    // Such a cut is only a guess: the rest may still come, so the session is out of step after it.
    owed_ = Owed::UNKNOWN;
    for (;;) {
        if (_buffered() > 0)
            _take_all(out);
        if (!out.isEmpty()) {
            const int quiet = out.endsWith('\n') ? QUIET_AFTER_TERMINATOR_MS : IDLE_GAP_MS;
            if (!transport_->wait_input(d.capped_ms(quiet))) {
                out_of_step_ = true;
                return out;
            }
        }
        _fill(d);
    }
}
