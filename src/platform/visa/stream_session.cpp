#include "platform/visa/stream_session.h"

#include "platform/visa/visa_error.h"

#include <algorithm>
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
    transport_.reset();
}

template <typename F>
auto StreamSession::_guarded(F&& f)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_.load() || !transport_)
        throw VisaError(VI_ERROR_INV_OBJECT);
    try {
        return f();
    } catch (const VisaError& e) {
        out_of_step_ = true;
        // Whatever the transport saw, a call cut short by close() reports the closed session.
        if (closed_.load())
            throw VisaError(VI_ERROR_INV_OBJECT);
        throw;
    } catch (const std::bad_alloc&) {
        out_of_step_ = true;
        throw VisaError(VI_ERROR_ALLOC);
    }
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

qint64 StreamSession::_write_bytes(const QByteArray& bytes)
{
    if (out_of_step_) {
        // A reply that came too late (or the rest of one that was cut short) must not be taken
        // for the answer to this command: drop everything received so far.
        begin_ = end_ = 0;
        stray_terminator_ = false;
        transport_->resync();
        out_of_step_ = false;
    }
    transport_->send(bytes.constData(), static_cast<size_t>(bytes.size()), Deadline::after_ms(timeout_ms_.load()));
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
            return out;
        }
        _take_all(out);
    }
}

QByteArray StreamSession::_read_raw()
{
    const Deadline d = Deadline::after_ms(timeout_ms_.load());
    if (transport_->has_end())
        return block_without_terminator(_read_message(d));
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
    for (qint64 got = first; got < total;) {
        bool end = false;
        got += static_cast<qint64>(transport_->receive(out.data() + got, static_cast<size_t>(total - got), d, &end));
    }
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
    if (buf_[begin_] == '\n') {
        ++begin_;
    } else if (buf_[begin_] == '\r') {
        ++begin_;
        if (_buffered() == 0 && !transport_->wait_input(grace)) {
            stray_terminator_ = true;
            return;
        }
        if (_buffered() == 0)
            _fill(d);
        if (buf_[begin_] == '\n')
            ++begin_;
    }
}

QByteArray StreamSession::_read_unframed(const Deadline& d, QByteArray out)
{
    // No length to go by and no END: the reply ends at a line end after which the peer stays
    // quiet, or at an idle gap. Binary data may hold line ends, so the first one does not end it.
    for (;;) {
        if (_buffered() > 0)
            _take_all(out);
        if (!out.isEmpty()) {
            const int quiet = out.endsWith('\n') ? QUIET_AFTER_TERMINATOR_MS : IDLE_GAP_MS;
            if (!transport_->wait_input(d.capped_ms(quiet)))
                return out;
        }
        _fill(d);
    }
}
