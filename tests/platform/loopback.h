#pragma once

// A minimal instrument stand-in for the platform tests: a responder on 127.0.0.1 (one thread per
// connection, so a new connection is served while an old one still owes its reply) or on a
// pseudo-terminal, and a bare pseudo-terminal pair. The full simulated instruments live in tests/sim.

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include "support/test_timeouts.h"

class PtyPair;

class LoopbackResponder {
public:
    struct Reply {
        QList<QByteArray> segments;  // sent one by one, each its own write
        bool hold = false;           // wait for release() before sending
        bool close = false;          // close the connection after sending
        int delay_ms = 0;            // a slow instrument: answer this long after the line arrived
        // A late answer on purpose: the segments from this index on go out once the next line has
        // arrived (on any connection; at most 10 s later), or late_ms after the first ones.
        int late_from = -1;
        int late_ms = 0;
        int gap_ms = 0;              // pause between consecutive segments (a slow talker)
        bool late_to_newest = false; // the late part goes to the newest connection (one output, TCP)
        static Reply text(const QByteArray& bytes) { return {{bytes}, false, false}; }
        static Reply none() { return {}; }
    };
    // Called for each received line (without its "\n"), on the responder's threads.
    using Handler = std::function<Reply(const QByteArray& line)>;
    enum class Kind { TCP, PTY };
    // ONE_AT_A_TIME: an instrument that serves one connection at a time. While one is open, its
    // listen queue is kept full, so a second client's handshake goes unanswered (the client retries
    // it after a second) until the open one has been closed by its client.
    enum class Accept { ANY, ONE_AT_A_TIME };

    explicit LoopbackResponder(Handler handler, Kind kind = Kind::TCP, Accept accept = Accept::ANY);
    ~LoopbackResponder();

    int port() const { return port_; }
    // "TCPIP0::127.0.0.1::<port>::SOCKET", or "ASRL<pty>::INSTR"
    QString resource() const;

    QList<QByteArray> received() const;
    // Waits (bounded) until at least n lines arrived / n held-or-not replies were sent.
    bool wait_received(int n, int timeout_ms = REPLY_WAIT_MS) const;
    bool wait_sent(int n, int timeout_ms = REPLY_WAIT_MS) const;
    // Lets one held reply go.
    void release();
    // Connections accepted so far (TCP).
    int connections() const;
    // The most connections open at once, counted as each is accepted: one whose client had not
    // hung up yet counts, however soon it is closed afterwards.
    int max_concurrent_connections() const;
    // Refuses every later connection (the port stays taken, nothing listens).
    void stop_listening();
    // An instrument that greets: these bytes go to every new connection as soon as it is accepted
    // (TCP), before anything it is asked.
    void set_greeting(const QByteArray& bytes);

private:
    void _run();
    // ONE_AT_A_TIME: fills the listen queue, waits until no connection is open, empties it again.
    void _hold_off_until_closed();
    void _serve(int fd, bool socket);
    bool _send_all(int fd, bool socket, const QByteArray& bytes);
    // Waits for the late part's moment; reads this connection's input meanwhile. False: stop.
    bool _wait_late(int fd, const Reply& reply, int lines_before, QByteArray& in, bool& peer_gone);

    Handler handler_;
    Kind kind_;
    Accept accept_;
    std::unique_ptr<PtyPair> pty_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    QList<QByteArray> received_;
    int sent_ = 0;
    int released_ = 0;
    int connections_ = 0;
    int max_concurrent_ = 0;
    QByteArray greeting_;
    std::vector<int> open_fds_;   // connections being served, newest last
    bool stopping_ = false;
    std::thread thread_;
    std::vector<std::thread> connection_threads_;   // under mutex_
};

// A pseudo-terminal pair: the slave is the "port" the code under test opens, the master is the
// instrument side.
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    QString slave_name() const { return slave_name_; }
    int master() const { return master_; }
    // The instrument side: write bytes / read until n bytes or the terminator arrived (bounded).
    void master_write(const QByteArray& bytes);
    QByteArray master_read_until(const QByteArray& terminator, int timeout_ms = REPLY_WAIT_MS);
    void close_master();
    // Keeps the slave open on our side too, so closing the port under test does not hang up the line.
    void close_slave_keeper();

private:
    int master_ = -1;
    int slave_keeper_ = -1;
    QString slave_name_;
};
