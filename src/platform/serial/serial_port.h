#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <mutex>
#include <memory>
#include <stdexcept>

class Waker;

class SerialError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Opens a serial device for raw 8N1 I/O without flow control at the given rate, exclusively
// (TIOCEXCL and flock), non-blocking, DTR and RTS raised. Returns the descriptor; throws SerialError.
int open_serial_fd(const QString& name, int baudrate);
// Releases the exclusive mode (TIOCNXCL), then closes the descriptor.
void close_serial_fd(int fd);

// A blocking serial port on termios, usable from any thread (calls are serialised internally).
// Opened 8N1, no flow control, exclusively (a second open of a port in use fails).
class SerialPort {
public:
    SerialPort();
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Throws SerialError with the OS text.
    void open(const QString& name, int baudrate, int read_timeout_ms, int write_timeout_ms);
    bool is_open() const;
    // Whether the line hung up (a pseudo-terminal whose other side closed, an unplugged adapter),
    // by a zero-time poll: nothing is read or sent, and a read in progress is not waited for.
    bool peer_closed() const;
    void close();
    QString name() const;
    int baudrate() const;

    // Writes everything within the write time-out and drains; returns the bytes written.
    qint64 write(const QByteArray& data);
    int bytes_waiting();
    // Up to n bytes: returns once n bytes arrived or the read time-out passed (maybe fewer, maybe none).
    QByteArray read(int n);
    // Bytes up to and including the terminator, or what arrived before timeout_ms passed.
    QByteArray read_until(const QByteArray& terminator, int timeout_ms);
    void reset_input_buffer();
    void reset_output_buffer();
    void set_read_timeout_ms(int ms);
    int read_timeout_ms() const;
    void set_write_timeout_ms(int ms);

private:
    int _fd_or_throw() const;

    // A call blocked in a wait is woken by close() from another thread.
    std::unique_ptr<Waker> waker_;
    mutable std::mutex mutex_;   // held through a whole call
    // Held only to publish or close the descriptor and to poll it: a closed number may already
    // belong to another file.
    mutable std::mutex fd_mutex_;
    std::atomic<int> fd_{-1};
    QString name_;
    int baudrate_ = 0;
    bool is_pty_ = false;
    std::atomic<int> read_timeout_ms_{1000};
    std::atomic<int> write_timeout_ms_{1000};
};
