#pragma once

// The byte pipe under a StreamSession. A session calls one transport from one thread at a time
// (under its lock), except interrupt(), which any thread may call to wake a blocked call.
// Failures are VisaError: a deadline → VI_ERROR_TMO; end of stream, EPIPE, ECONNRESET →
// VI_ERROR_CONN_LOST; other OS errors → VI_ERROR_IO; woken by interrupt() → VI_ERROR_INV_OBJECT.

#include "platform/visa/fd_io.h"

#include <QString>

#include <cstddef>
#include <memory>
#include <mutex>

class Transport {
public:
    virtual ~Transport();

    // Sends all n bytes before the deadline.
    virtual void send(const char* data, size_t n, const Deadline& deadline) = 0;
    // Receives 1..cap bytes. *end is set when the transport marks the end of a message with them
    // (always false on END-less transports).
    virtual size_t receive(char* buf, size_t cap, const Deadline& deadline, bool* end) = 0;
    // Whether input is (or becomes, before the deadline) available; false on deadline.
    virtual bool wait_input(const Deadline& deadline) = 0;
    // Whether input (or a hang-up the next receive reports) is waiting now; reads nothing.
    virtual bool input_waiting() { return wait_input(Deadline::after_ms(0)); }
    // Whether replies end with the transport's own END mark (usbtmc, VXI-11) rather than only by content.
    virtual bool has_end() const = 0;
    // Brings the peer and the input back in step after a failed exchange (drops stale input).
    virtual void resync() = 0;
    // Whether reopen() is the way back in step: a connection whose late bytes die with it (TCP).
    virtual bool can_reopen() const { return false; }
    // Closes the connection, then opens a new one to the same peer (never two at once). Failing
    // that: VI_ERROR_CONN_LOST with the reason, or VI_ERROR_INV_OBJECT after an interrupt().
    virtual void reopen() {}
    // Any thread: makes the blocked and every later call fail with VI_ERROR_INV_OBJECT.
    virtual void interrupt() = 0;
    // Any thread, while a call may be in progress: whether the operating system already knows the
    // other end closed the connection. Sends and reads nothing and never waits for a call; a
    // descriptor being replaced, or one this side interrupted, is not judged. False where the
    // transport cannot tell.
    virtual bool peer_closed() const { return false; }
};

// A transport over a non-blocking descriptor (a TCP socket or a terminal); owns the descriptor.
class FdTransport : public Transport {
public:
    FdTransport(int fd, bool is_socket);
    ~FdTransport() override;

    void send(const char* data, size_t n, const Deadline& deadline) override;
    size_t receive(char* buf, size_t cap, const Deadline& deadline, bool* end) override;
    bool wait_input(const Deadline& deadline) override;
    bool input_waiting() override;
    bool has_end() const override { return false; }
    void resync() override;
    void interrupt() override;
    bool peer_closed() const override;

protected:
    // Closes the descriptor now (and stops interrupt() from touching its number).
    void _close_fd();
    // Takes over a new descriptor (after _close_fd()).
    void _adopt_fd(int fd);

    // Waits for the descriptor; throws on the deadline or a close().
    void _wait(short events, const Deadline& deadline);
    size_t _receive_socket(char* buf, size_t cap, const Deadline& deadline);

    int fd_;   // written only by the session's thread, under fd_mutex_
    bool is_socket_;
    mutable std::mutex fd_mutex_;   // interrupt() and peer_closed() on another thread against a descriptor being replaced
    int armed_ms_ = -1;  // the SO_RCVTIMEO in force
    Waker waker_;
};

// Throws the VisaError for errno err of an I/O call.
[[noreturn]] void throw_os_error(int err, const char* operation);
