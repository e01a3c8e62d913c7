/*
 * Each accepted client gets its own connection to the target port and two queues, one for each
 * way. A reader thread stamps what it receives with the time it falls due, and a writer thread
 * holds the front chunk until then and sends it on. The queue's mutex and condition variable join
 * the two. Shutdown depends on its order: raise the stop flag, end the acceptor, wake the readers
 * and writers, join them, and only then close their sockets.
 */
#include "sim/sim_relay.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int loopback_socket()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("relay: no socket");
    // With Nagle's algorithm off, small chunks are not held back beyond the delay the relay itself
    // adds.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(quint16(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// One direction of one connection: what was read, held until its time has come.
struct Direction {
    struct Chunk {
        Clock::time_point due;
        QByteArray bytes;   // empty: the sender hung up
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Chunk> chunks;
};

}  // namespace

struct SimDelayRelay::Impl {
    int target_port = 0;
    std::chrono::milliseconds delay{0};
    int listen_fd = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::mutex fds_mutex;
    std::vector<int> fds;   // every connected socket, shut down at the end
    std::vector<std::thread> threads;
    // Held by pointer because the threads keep references to a Direction while this vector grows
    // and moves its elements.
    std::vector<std::unique_ptr<Direction>> directions;
    std::thread acceptor;

    void read_into(int from, Direction& d)
    {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            std::lock_guard<std::mutex> lock(d.mutex);
            // A hang-up and a receive error both queue an empty chunk, so the end of the stream
            // waits its turn behind the data and takes the same delay.
            d.chunks.push_back({Clock::now() + delay, n > 0 ? QByteArray(buffer, int(n)) : QByteArray()});
            d.changed.notify_all();
            if (n <= 0)
                return;
        }
    }

    void write_from(Direction& d, int to)
    {
        for (;;) {
            Direction::Chunk chunk;
            {
                std::unique_lock<std::mutex> lock(d.mutex);
                d.changed.wait(lock, [&] { return stopping || !d.chunks.empty(); });
                if (stopping)
                    return;
                // With a delay of 10 ms, chunks read at 0 and 3 ms leave at 10 and 13 ms. A newly
                // queued chunk wakes this wait but does not end it; only the due time or stopping
                // does.
                const Clock::time_point due = d.chunks.front().due;
                // The link's own delay, not a wait for an event: nothing can arrive sooner.
                if (d.changed.wait_until(lock, due, [&] { return bool(stopping); }))
                    return;
                chunk = std::move(d.chunks.front());
                d.chunks.pop_front();
            }
            // Only the sending half is closed, so replies can still flow the other way.
            if (chunk.bytes.isEmpty()) {
                ::shutdown(to, SHUT_WR);
                return;
            }
            const char* p = chunk.bytes.constData();
            qint64 left = chunk.bytes.size();
            while (left > 0) {
                // send may take part of the chunk, hence the loop. MSG_NOSIGNAL turns a closed
                // peer into an error return instead of a SIGPIPE that would end the test program.
                const ssize_t k = ::send(to, p, size_t(left), MSG_NOSIGNAL);
                if (k <= 0)
                    return;
                p += k;
                left -= k;
            }
        }
    }

    void accept_loop()
    {
        for (;;) {
            const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            // The destructor's shutdown of the listening socket makes accept4 fail, which ends the
            // loop; a client that slipped in after the flag was raised is closed here.
            if (client < 0 || stopping) {
                if (client >= 0)
                    ::close(client);
                return;
            }
            const int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            const int server = loopback_socket();
            const sockaddr_in to = loopback(target_port);
            // When the target refuses, the client just sees its connection close, and the relay
            // goes on accepting.
            if (::connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
                ::close(server);
                ::close(client);
                continue;
            }
            std::lock_guard<std::mutex> lock(fds_mutex);
            fds.push_back(client);
            fds.push_back(server);
            directions.push_back(std::make_unique<Direction>());
            Direction& up = *directions.back();
            directions.push_back(std::make_unique<Direction>());
            Direction& down = *directions.back();
            threads.emplace_back([this, client, &up] { read_into(client, up); });
            threads.emplace_back([this, server, &up] { write_from(up, server); });
            threads.emplace_back([this, server, &down] { read_into(server, down); });
            threads.emplace_back([this, client, &down] { write_from(down, client); });
        }
    }
};

SimDelayRelay::SimDelayRelay(int target_port, int one_way_ms) : impl_(std::make_unique<Impl>())
{
    impl_->target_port = target_port;
    impl_->delay = std::chrono::milliseconds(one_way_ms);
    impl_->listen_fd = loopback_socket();
    // Port 0 lets the kernel pick a free port, which getsockname then reads back.
    const sockaddr_in any = loopback(0);
    socklen_t len = sizeof any;
    sockaddr_in bound{};
    if (::bind(impl_->listen_fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
        ::listen(impl_->listen_fd, 8) != 0 ||
        ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        ::close(impl_->listen_fd);
        throw std::runtime_error("relay: cannot listen on 127.0.0.1");
    }
    impl_->port = ntohs(bound.sin_port);
    // Started last, since the accept loop reads the target port, the delay and the listening
    // socket without a lock.
    impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

SimDelayRelay::~SimDelayRelay()
{
    impl_->stopping = true;
    ::shutdown(impl_->listen_fd, SHUT_RDWR);
    impl_->acceptor.join();
    ::close(impl_->listen_fd);
    {
        // Shutting the sockets down unblocks recv and send. Taking each queue's mutex before
        // notifying means a writer has either yet to check the flag or is already waiting, so the
        // wake-up cannot be missed.
        std::lock_guard<std::mutex> lock(impl_->fds_mutex);
        for (int fd : impl_->fds)
            ::shutdown(fd, SHUT_RDWR);
        for (auto& d : impl_->directions) {
            std::lock_guard<std::mutex> dl(d->mutex);
            d->changed.notify_all();
        }
    }
    for (std::thread& t : impl_->threads)
        t.join();
    // Closed only after the joins, so no thread can use a descriptor number that has been given to
    // something else.
    for (int fd : impl_->fds)
        ::close(fd);
}

int SimDelayRelay::port() const
{
    return impl_->port;
}

QString SimDelayRelay::resource_string() const
{
    return QStringLiteral("TCPIP0::127.0.0.1::%1::SOCKET").arg(impl_->port);
}
