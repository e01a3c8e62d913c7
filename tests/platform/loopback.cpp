/*
 * Plays the instrument's end of a connection for tests: text arrives, is cut at each newline, and
 * a handler's answer goes back with the timing it asks for. On TCP an accept loop starts one
 * serving thread per connection; on a pseudo-terminal a single thread runs the same serving loop
 * on the master side. The threads share the received lines, counters and open descriptors under
 * one mutex, and a condition variable announces changes to them. Shutdown needs two signals, a
 * flag for threads waiting on the condition variable and an eventfd for threads blocked in poll.
 */
#include "loopback.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

LoopbackResponder::LoopbackResponder(Handler handler, Kind kind, Accept accept)
    : handler_(std::move(handler)), kind_(kind), accept_(accept)
{
    // No thread reads this eventfd, so one write leaves it readable and wakes every poll that
    // includes it, however many connections are being served.
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (kind_ == Kind::PTY) {
        pty_ = std::make_unique<PtyPair>();
        thread_ = std::thread([this] { _serve(pty_->master(), false); });
        return;
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A backlog of 0 leaves room for one handshake in the queue: the one _hold_off_until_closed() fills.
    const int backlog = accept_ == Accept::ONE_AT_A_TIME ? 0 : 8;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, backlog) != 0)
        throw std::runtime_error("responder: bind/listen failed");
    // The bind left the port at 0, so the kernel picked a free one; it has to be read back before
    // port() or resource() can name it.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { _run(); });
}

LoopbackResponder::~LoopbackResponder()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that a thread which has just found its wait condition false
        // cannot fall asleep after the notification and miss it.
        stopping_ = true;
    }
    cv_.notify_all();
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
    // The accept loop is joined first because it is what adds to connection_threads_; after this
    // the list can no longer grow.
    thread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Joined from a local copy outside the lock: a connection thread takes mutex_ to remove
        // its descriptor before it ends, so joining with the mutex held would deadlock.
        threads.swap(connection_threads_);
    }
    for (std::thread& t : threads)
        t.join();
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
    ::close(stop_fd_);
}

QString LoopbackResponder::resource() const
{
    if (kind_ == Kind::PTY)
        return QStringLiteral("ASRL%1::INSTR").arg(pty_->slave_name());
    return QStringLiteral("TCPIP0::127.0.0.1::%1::SOCKET").arg(port_);
}

QList<QByteArray> LoopbackResponder::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

bool LoopbackResponder::wait_received(int n, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The count runs from construction, as received_ is never emptied: a test that has already
    // seen one line must ask for 2 to wait for the next. If the time runs out, the result is the
    // condition's value at that moment.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return received_.size() >= n; });
}

bool LoopbackResponder::wait_sent(int n, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts whole replies, not segments. A reply without segments counts too, once its delay or
    // hold is over; one broken off by a failed write or by shutdown does not.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return sent_ >= n; });
}

void LoopbackResponder::release()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Releases add up: one given before any reply is held stays in the count and lets the next
        // held reply through without waiting.
        ++released_;
    }
    cv_.notify_all();
}

int LoopbackResponder::connections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

int LoopbackResponder::max_concurrent_connections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return max_concurrent_;
}

void LoopbackResponder::stop_listening()
{
    // A listening socket shut down stops listening: connects are refused from now on.
    if (listen_fd_ >= 0)
        ::shutdown(listen_fd_, SHUT_RDWR);
}

void LoopbackResponder::set_greeting(const QByteArray& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    greeting_ = bytes;
}

void LoopbackResponder::_run()
{
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno == EINTR)
            continue;
        // Checked before accepting, so a stop wins over a client that connects at the same moment.
        if (fds[1].revents)
            return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These concern a single attempt, such as a client that gave up before being accepted,
            // so the loop goes on.
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
                continue;
            return;   // no longer listening
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++connections_;
            // Counted first: whatever the client reads on this connection comes after its count.
            if (!greeting_.isEmpty())
                _send_all(fd, true, greeting_);
            // Right at accept: a client that opened this one before closing its last is still seen
            // with both (unless its close has come in meanwhile).
            int open = 1;
            // With a zero timeout, poll returns 0 only when no hang-up or error is pending. With
            // two older descriptors of which one has hung up, open ends at 2: the other one and
            // the new one.
            for (int other : open_fds_) {
                pollfd p{other, POLLRDHUP, 0};
                if (::poll(&p, 1, 0) == 0)
                    ++open;
            }
            max_concurrent_ = std::max(max_concurrent_, open);
            // Listed before its thread starts, so the thread finds the descriptor there when it
            // removes it at the end.
            open_fds_.push_back(fd);
            connection_threads_.emplace_back([this, fd] {
                _serve(fd, true);
                {
                    // Removed from the list before it is closed: code that uses open_fds_ under
                    // the mutex never meets a closed descriptor, or a number the kernel has since
                    // given to another connection.
                    std::lock_guard<std::mutex> lock(mutex_);
                    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
                }
                cv_.notify_all();
                ::close(fd);
            });
        }
        if (accept_ == Accept::ONE_AT_A_TIME)
            _hold_off_until_closed();
    }
}

void LoopbackResponder::_hold_off_until_closed()
{
    // A connection of our own fills the one place in the listen queue: the kernel drops every
    // other handshake meanwhile, and the client sends its SYN again later.
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    // This succeeds without an accept, because the kernel completes the handshake for a connection
    // that is still queued.
    if (::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("responder: could not fill its listen queue");
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // New entries in open_fds_ come only from the accept loop, which is the thread waiting
        // here, so the list can only shrink meanwhile.
        cv_.wait(lock, [&] { return open_fds_.empty() || stopping_; });
    }
    // First in the queue, so the next accept takes it.
    const int queued = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (queued >= 0)
        ::close(queued);
    ::close(filler);
}

// Loops because one call may take only part of the bytes. MSG_NOSIGNAL turns a vanished client
// into a false result instead of a SIGPIPE that would end the test process; a terminal needs plain
// write, since send works on sockets only.
bool LoopbackResponder::_send_all(int fd, bool socket, const QByteArray& bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const size_t n = static_cast<size_t>(bytes.size() - done);
        const ssize_t k = socket ? ::send(fd, bytes.constData() + done, n, MSG_NOSIGNAL) : ::write(fd, bytes.constData() + done, n);
        if (k <= 0)
            return false;
        done += k;
    }
    return true;
}

bool LoopbackResponder::_wait_late(int fd, const Reply& reply, int lines_before, QByteArray& in, bool& peer_gone)
{
    if (reply.late_ms > 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        // wait_for gives the value of stopping_, so an elapsed delay returns true (send now) and a
        // shutdown returns false.
        return !cv_.wait_for(lock, std::chrono::milliseconds(reply.late_ms), [&] { return stopping_; });
    }
    // Until the client has sent its next command, here or on a connection of its own.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // When the ten seconds run out the function still returns true, so the late part is sent
    // anyway.
    while (std::chrono::steady_clock::now() < end) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Gone here, yet due on the newest connection: its next line is the moment.
            if (peer_gone && reply.late_to_newest)
                cv_.wait_for(lock, std::chrono::milliseconds(10), [&] { return stopping_ || received_.size() > lines_before; });
            if (stopping_)
                return false;
            // lines_before includes the line being answered: if that was the third, a fourth
            // recorded by another connection's thread ends the wait.
            if (received_.size() > lines_before)
                return true;
        }
        // A next command on this connection shows up in the buffer, not in received_, because this
        // same thread would have to record it. It stays there for _serve() to handle after the
        // reply.
        if (in.contains('\n') || (peer_gone && !reply.late_to_newest))
            return true;
        if (peer_gone)
            continue;
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        // Short slices, because a line arriving on another connection does not wake this poll;
        // received_ is looked at again after each one.
        if (::poll(fds, 2, 10) <= 0)
            continue;
        if (fds[1].revents)
            return false;
        char buf[4096];
        const ssize_t k = ::read(fd, buf, sizeof buf);
        if (k <= 0)
            peer_gone = true;
        else
            in.append(buf, static_cast<int>(k));
    }
    return true;
}

void LoopbackResponder::_serve(int fd, bool socket)
{
    // Carries unfinished input between reads: after "A\nB" the line "A" is answered and "B" waits
    // for its newline.
    QByteArray in;
    char buf[4096];
    bool peer_gone = false;
    for (;;) {
        int nl;
        while ((nl = in.indexOf('\n')) >= 0) {
            const QByteArray line = in.left(nl);
            in.remove(0, nl + 1);
            int lines = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.append(line);
                lines = received_.size();
            }
            cv_.notify_all();
            // Called without the mutex, so a slow handler does not stall other connections. With
            // several connections open, handlers can run at the same time on different threads.
            const Reply reply = handler_(line);
            if (reply.delay_ms > 0) {
                std::unique_lock<std::mutex> lock(mutex_);
                if (cv_.wait_for(lock, std::chrono::milliseconds(reply.delay_ms), [&] { return stopping_; }))
                    return;
            }
            if (reply.hold) {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [&] { return released_ > 0 || stopping_; });
                if (stopping_)
                    return;
                --released_;
            }
            for (int i = 0; i < reply.segments.size(); ++i) {
                // The default late_from of -1 matches no index. With 0 the whole reply is late;
                // with 1 the first segment goes out at once.
                if (i == reply.late_from && !_wait_late(fd, reply, lines, in, peer_gone))
                    return;
                // The newest connection may be this one. The mutex is held while sending so that
                // its thread cannot unlist and close the descriptor halfway; gap_ms does not apply
                // to these segments.
                if (socket && reply.late_to_newest && i >= reply.late_from) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (!open_fds_.empty())
                        _send_all(open_fds_.back(), true, reply.segments[i]);
                    continue;
                }
                if (i > 0 && reply.gap_ms > 0) {
                    std::unique_lock<std::mutex> lock(mutex_);
                    if (cv_.wait_for(lock, std::chrono::milliseconds(reply.gap_ms), [&] { return stopping_; }))
                        return;
                }
                if (!_send_all(fd, socket, reply.segments[i]))
                    return;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++sent_;
            }
            cv_.notify_all();
            // Returning makes the caller close a TCP connection; on a terminal it only ends the
            // serving thread, and the master stays open until the PtyPair is closed.
            if (reply.close || peer_gone)
                return;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        const ssize_t k = ::read(fd, buf, sizeof buf);
        if (k <= 0)
            return;
        in.append(buf, static_cast<int>(k));
    }
}

PtyPair::PtyPair()
{
    int slave = -1;
    char name[256] = {};
    if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    // Raw on both sides: no echo, no line editing, bytes pass unchanged.
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
    slave_name_ = QString::fromLocal8Bit(name);
    // With this descriptor open, reads on the master do not fail when the client closes its port,
    // so one serving loop can outlast several opens of the same terminal.
    slave_keeper_ = slave;
}

PtyPair::~PtyPair()
{
    close_master();
    close_slave_keeper();
}

void PtyPair::master_write(const QByteArray& bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t k = ::write(master_, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (k <= 0)
            throw std::runtime_error("pty master write failed");
        done += k;
    }
}

// Reads one byte at a time so that nothing after the terminator is consumed. On timeout or a
// failed read it returns what has come so far, so the caller has to check the ending.
QByteArray PtyPair::master_read_until(const QByteArray& terminator, int timeout_ms)
{
    QByteArray out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!out.endsWith(terminator)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{master_, POLLIN, 0};
        // After a timeout or an interrupted call the loop works out the remaining time again, so
        // the deadline is not extended.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char c;
        if (::read(master_, &c, 1) != 1)
            break;
        out.append(c);
    }
    return out;
}

void PtyPair::close_master()
{
    if (master_ >= 0)
        ::close(master_);
    // Marks the end as closed, so that the destructor does not close the same number again after a
    // test has called this itself.
    master_ = -1;
}

void PtyPair::close_slave_keeper()
{
    if (slave_keeper_ >= 0)
        ::close(slave_keeper_);
    slave_keeper_ = -1;
}
