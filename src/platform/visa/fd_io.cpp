/*
 * Gives descriptor-based I/O one way to wait: wait_fd polls the descriptor together with a Waker's
 * eventfd for the time a Deadline has left. wake() may come from another thread and stays in force
 * for later waits until reset(). The other helpers probe for a hung-up peer, advise huge pages for
 * large buffers, and wrap errno text and O_NONBLOCK.
 */
#include "platform/visa/fd_io.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

Deadline Deadline::after_ms(int ms)
{
    if (ms < 0)
        return never();
    return at(Clock::now() + std::chrono::milliseconds(ms));
}

int Deadline::remaining_ms() const
{
    if (infinite_)
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(at_ - Clock::now()).count();
    if (left <= 0)
        return 0;
    // Rounded up, as 0 would make poll return at once and wait_fd spin through the last fraction:
    // 1200 microseconds left give 2 ms, 1 microsecond gives 1 ms.
    return static_cast<int>((left + 999) / 1000);
}

Deadline Deadline::capped_ms(int ms) const
{
    Deadline other = after_ms(ms);
    if (infinite_)
        return other;
    return other.at_ < at_ ? other : *this;
}

Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Waker::~Waker()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void Waker::wake()
{
    // The flag goes first, so a thread that poll lets go because of the eventfd finds it set.
    woken_.store(true);
    if (fd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
    }
}

void Waker::reset()
{
    if (fd_ >= 0) {
        // Reading sets the eventfd's counter back to zero; EFD_NONBLOCK keeps this from blocking
        // when it was never woken.
        uint64_t value = 0;
        [[maybe_unused]] ssize_t n = ::read(fd_, &value, sizeof value);
    }
    woken_.store(false);
}

WaitResult wait_fd(int fd, short events, const Waker& waker, const Deadline& deadline)
{
    for (;;) {
        if (waker.woken())
            return WaitResult::WOKEN;
        pollfd fds[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
        const int nfds = waker.fd() >= 0 ? 2 : 1;
        const int rc = ::poll(fds, nfds, deadline.remaining_ms());
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return WaitResult::READY;  // let the caller's read/write report the error
        }
        // A wake outranks ready data, so the caller starts no further I/O on a descriptor about to
        // be closed.
        if (waker.woken() || (nfds == 2 && fds[1].revents))
            return WaitResult::WOKEN;
        if (rc > 0 && fds[0].revents)
            return WaitResult::READY;
        if (deadline.passed())
            return WaitResult::TIMEOUT;
    }
}

bool peer_hung_up(int fd, bool is_socket, bool errors_count)
{
    // Terminals never report POLLRDHUP; hang-ups and errors are reported whatever is asked for.
    pollfd p{fd, short(is_socket ? POLLRDHUP : 0), 0};
    int rc;
    do {
        rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0)
        return false;
    return (p.revents & (POLLHUP | (errors_count ? POLLERR : 0) | (is_socket ? POLLRDHUP : 0))) != 0;
}

void advise_huge_pages(void* data, size_t bytes)
{
    constexpr uintptr_t HUGE_PAGE = uintptr_t(2) << 20;
    // Smaller buffers come from memory glibc keeps and hands out again (its mmap threshold grows
    // up to 32 MiB): already faulted in, and huge-page advice would only add compaction.
    constexpr size_t FRESH_MAPPING = size_t(32) << 20;
    if (!data || bytes < FRESH_MAPPING)
        return;
    // Start rounded up, end rounded down, so no huge page shared with a neighbour is advised: 40
    // MiB at address 5 MiB gives the range from 6 to 44 MiB.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(HUGE_PAGE - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

QString os_error_text(int err)
{
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    const char* text = strerror_r(err, buf, sizeof buf);
    return QString::fromLocal8Bit(text);
}

bool set_nonblocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}
