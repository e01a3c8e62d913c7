#pragma once

#include <QByteArray>
#include <QString>

// One open instrument connection. Implementations serialise their own calls with an internal
// mutex, so two threads sharing a session never interleave on the wire. Errors are VisaError.
class Session {
public:
    virtual ~Session();

    // Adds the write termination "\n"; returns the bytes written including it.
    virtual qint64 write(const QString& text) = 0;
    virtual qint64 write_raw(const QByteArray& bytes) = 0;
    // One reply decoded as UTF-8 (invalid bytes replaced), exactly as received, line end included.
    virtual QString read() = 0;
    // write + read under one lock.
    virtual QString query(const QString& text) = 0;
    // One whole reply as bytes, aware of IEEE 488.2 blocks (does not stop at "\n" inside them).
    virtual QByteArray read_raw() = 0;
    // One reply as bytes up to its line end (or END), the line end included, not decoded. A block
    // header at its start does not end it: its count is not used (an ASCII waveform's header).
    virtual QByteArray read_line() = 0;

    virtual int timeout_ms() const = 0;
    virtual void set_timeout_ms(int ms) = 0;

    virtual void close() = 0;
    virtual bool is_open() const = 0;
    // Any thread, also during a call: whether the instrument's end already closed the connection,
    // as far as the operating system knows. Sends and reads nothing and waits for no call. False
    // where the back-end cannot tell (the system VISA library, VXI-11), and for a session that is
    // closed, or out of step and connecting anew at its next call.
    virtual bool peer_closed() const { return false; }
    virtual QString resource_name() const = 0;
    // Any thread: how many connections this session has opened to its instrument, from 1. Grows
    // only where the session reconnects to get back in step (a raw socket); a caller that notes it
    // before a command and finds it changed later knows its command went out on a connection that
    // is gone. Constant where a session stays on its connection (or cannot tell, as the system
    // VISA library).
    virtual quint64 connection_count() const { return 1; }
};

// The whole length ("#", width digit, count, data) of the definite-length IEEE 488.2 block that
// `bytes` starts with, -1 when they do not start with a whole block header.
qint64 definite_block_length(const char* bytes, qint64 n);

// A whole END-marked message taken by read_raw(): a definite-length IEEE 488.2 block followed by
// nothing but its line end ("\n" or "\r\n") becomes exactly the block, the line end dropped, as
// the stream back-ends hand it over. Anything else comes back unchanged. The line end is cut off
// in place: a message passed in by move is not copied.
QByteArray block_without_terminator(QByteArray message);
