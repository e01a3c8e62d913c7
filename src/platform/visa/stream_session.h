#pragma once

// A Session over a Transport: the reply framing (line replies, IEEE 488.2 blocks, END) and the
// session rules (one call at a time, time-out, close from any thread) shared by all back-ends.
//
// A reply is only ever handed to the exchange it belongs to. A failed exchange (time-out, a reply
// over the size cap, a raw reply without length that had to be cut by timing) leaves the session
// out of step, with a note of what the instrument still owes. The next call first gets back in
// step: an END-marked transport clears (resync()); a TCP connection is closed and opened again,
// so late bytes die with the old one; a terminal drops input until what is owed has arrived
// (the rest of a block by its count, the rest of a line up to its line end, a whole reply), or
// until the line has been quiet for the session's time-out (an unframed reply: for
// UNFRAMED_QUIET_MS at most). A line that keeps sending for twice the time-out fails that call
// with VI_ERROR_TMO and the session stays out of step. A lost connection stays lost.
//
// Bytes nobody asked for put the session out of step just the same, where they can be seen: input
// already waiting when a command is about to be written (a second reply line, a reply later than
// every bound), and data after a block's count that is not its line end (the block itself is still
// returned). Such bytes cost one reconnect (socket) or one drain (terminal) before the command goes
// out; a block's line end that comes late is dropped. At most one recovery per call, so no peer can
// keep a command from being sent. Bytes still on their way at that check cannot be told from the
// command's reply and are read as it: a reply line that follows a moment after its first, or a late
// reply that arrives just after the check, answers the next query while commands follow each other
// closely. An instrument that greets every new connection never gets a reply of its own: each
// command finds the last reply waiting and reconnects, and the new connection's greeting answers it
// (or, with commands back to back, the previous command's reply does). An instrument whose one
// output follows the newest connection can likewise hand a reopened connection one late reply; the
// next command, spaced after it, finds it waiting and is back in step. END-marked transports are not
// checked: their END frames each reply.

#include "platform/visa/session.h"
#include "platform/visa/transport.h"
#include "platform/visa/visa_error.h"

#include <atomic>
#include <memory>
#include <mutex>

constexpr int DEFAULT_SESSION_TIMEOUT_MS = 2000;
// No single reply may grow beyond this.
constexpr qint64 MAX_REPLY_BYTES = 256LL * 1024 * 1024;

class StreamSession : public Session {
public:
    StreamSession(const QString& resource_name, std::unique_ptr<Transport> transport,
                  int timeout_ms = DEFAULT_SESSION_TIMEOUT_MS);
    ~StreamSession() override;

    qint64 write(const QString& text) override;
    qint64 write_raw(const QByteArray& bytes) override;
    QString read() override;
    QString query(const QString& text) override;
    QByteArray read_raw() override;
    QByteArray read_line() override;

    int timeout_ms() const override { return timeout_ms_.load(); }
    void set_timeout_ms(int ms) override { timeout_ms_.store(ms < 0 ? 0 : ms); }

    void close() override;
    bool is_open() const override { return !closed_.load(); }
    bool peer_closed() const override;
    QString resource_name() const override { return resource_name_; }
    quint64 connection_count() const override { return connections_.load(); }

private:
    // What a failed exchange left on its way (terminals drop it before the next call).
    enum class Owed {
        NOTHING,
        REPLY,       // a whole reply, not begun: its first bytes tell its framing
        LINE,        // the rest of a line, up to its line end
        BYTES,       // owed_bytes_ more of a definite block, then its line end
        TERMINATOR,  // the line end after a block
        UNKNOWN,     // an unframed reply (or a write cut short): ends when the line goes quiet
    };

    template <typename F>
    auto _guarded(F&& f);
    void _get_in_step();
    void _discard_owed();
    void _drop_owed_from_buffer();
    qint64 _write_bytes(const QByteArray& bytes);
    QByteArray _read_reply();
    QByteArray _read_line();
    QByteArray _read_raw();
    QByteArray _read_message(const Deadline& d);
    QByteArray _read_unframed(const Deadline& d, QByteArray out);
    void _swallow_terminator(const Deadline& d);
    void _skip_stray_terminator(const Deadline& d);
    bool _unasked_input();

    // The receive buffer: unread bytes are buf_[begin_, end_).
    size_t _buffered() const { return end_ - begin_; }
    void _fill(const Deadline& d);
    bool _ensure(size_t n, const Deadline& d);
    void _take_all(QByteArray& out);

    const QString resource_name_;
    // Shared so that peer_closed() on another thread keeps a transport that close() lets go of
    // alive for its poll; the pointer itself changes only under both mutex_ and transport_mutex_.
    std::shared_ptr<Transport> transport_;
    mutable std::mutex transport_mutex_;
    std::atomic<int> timeout_ms_;
    std::atomic<bool> closed_{false};
    std::atomic<quint64> connections_{1};
    std::mutex mutex_;

    std::unique_ptr<char[]> buf_;
    size_t begin_ = 0, end_ = 0;
    std::atomic<bool> out_of_step_{false};  // a failed exchange may have left reply bytes behind
    Owed owed_ = Owed::NOTHING;    // what the exchange in progress (or the failed one) still owes
    qint64 owed_bytes_ = 0;
    bool stray_terminator_ = false;  // a block's line end did not arrive within the grace
    bool recovered_ = false;         // this call has already got back in step once
    std::unique_ptr<VisaError> lost_;  // the connection was lost: every later call reports it
};
