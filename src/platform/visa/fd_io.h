#pragma once

// Small POSIX helpers shared by the socket, serial and usbtmc back-ends: deadlines, a waker that
// lets close() on another thread interrupt a blocked wait, and waiting on a descriptor.

#include <QString>

#include <atomic>
#include <chrono>
#include <cstddef>

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // ms < 0: no deadline.
    static Deadline after_ms(int ms);
    static Deadline at(Clock::time_point t) { Deadline d; d.at_ = t; return d; }
    static Deadline never() { Deadline d; d.infinite_ = true; return d; }

    // Milliseconds left (rounded up), 0 when passed, -1 when there is no deadline (poll's convention).
    int remaining_ms() const;
    bool passed() const { return !infinite_ && Clock::now() >= at_; }
    // The earlier of this deadline and now + ms.
    Deadline capped_ms(int ms) const;

private:
    Clock::time_point at_{};
    bool infinite_ = false;
};

// An eventfd that stays signalled once woken.
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    void wake();
    // Back to the unwoken state (only while no call waits on it).
    void reset();
    bool woken() const { return woken_.load(); }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::atomic<bool> woken_{false};
};

enum class WaitResult { READY, TIMEOUT, WOKEN };

// Waits until fd reports one of events (POLLIN/POLLOUT; errors and hang-ups count as ready, so the
// following read/write reports them), the deadline passes or the waker is woken.
WaitResult wait_fd(int fd, short events, const Waker& waker, const Deadline& deadline);

// Whether the other end of fd is known to have closed, by a zero-time poll that reads nothing:
// a hang-up or an error, and on a socket also a peer that shut its sending side (POLLRDHUP),
// even with its last bytes still unread. Waiting input alone is no closed connection.
// errors_count false: only a hang-up counts (a device node whose error flag also follows a failed
// transfer, as a USB-TMC node's does after a time-out).
bool peer_hung_up(int fd, bool is_socket, bool errors_count = true);

// Asks the kernel to back the whole 2 MiB pages inside a large, freshly reserved buffer with huge
// pages: a buffer past glibc's largest mmap threshold (32 MiB) is new memory on every call, and
// faulting it in 4 KiB at a time costs more than filling it. Only advice: nothing happens where
// the kernel declines, or for smaller buffers.
void advise_huge_pages(void* data, size_t bytes);

// strerror_r as a QString.
QString os_error_text(int err);

// Sets O_NONBLOCK; false on failure.
bool set_nonblocking(int fd);
