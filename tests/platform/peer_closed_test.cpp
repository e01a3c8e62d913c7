// Whether a session's connection was closed by the instrument's end, asked without a byte on the
// wire and from another thread than the one talking: stream sessions over loopback TCP and a pty,
// and the serial port. The races against a reopen and a close() are meant for ThreadSanitizer.

#include "loopback.h"
#include "qt_print.h"

#include "platform/serial/serial_port.h"
#include "platform/visa/backends.h"
#include "platform/visa/software_resource_manager.h"
#include "platform/visa/stream_session.h"
#include "platform/visa/visa_error.h"
#include "support/closed_watch.h"
#include "support/test_timeouts.h"
#include "support/visa_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Reply = LoopbackResponder::Reply;
using Kind = LoopbackResponder::Kind;

// The instrument's end of one connection, driven by the test: a TCP connection it accepted, or a
// pseudo-terminal's master side.
class HandPeer {
public:
    explicit HandPeer(Kind kind) : kind_(kind)
    {
        if (kind_ == Kind::PTY) {
            pty_ = std::make_unique<PtyPair>();
            return;
        }
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0)
            throw std::runtime_error("hand peer: bind/listen failed");
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~HandPeer()
    {
        close_end();
        if (listen_fd_ >= 0)
            ::close(listen_fd_);
    }

    // A stream session on this peer; `transport` is left pointing at its transport.
    std::unique_ptr<StreamSession> open_session(Transport** transport)
    {
        std::unique_ptr<Transport> t = kind_ == Kind::PTY ? open_serial_transport(pty_->slave_name(), 9600)
                                                          : open_tcp_transport("127.0.0.1", port_, 5000);
        *transport = t.get();
        auto session = std::make_unique<StreamSession>(QStringLiteral("HAND"), std::move(t), 1000);
        if (kind_ == Kind::TCP) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1)
                throw std::runtime_error("hand peer: no connection");
            conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        return session;
    }

    void send(const QByteArray& bytes)
    {
        if (kind_ == Kind::PTY)
            pty_->master_write(bytes);
        else
            ASSERT_EQ(::send(conn_fd_, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL), bytes.size());
    }
    void shut_write() { ::shutdown(conn_fd_, SHUT_WR); }
    void close_end()
    {
        if (pty_)
            pty_->close_master();
        if (conn_fd_ >= 0)
            ::close(conn_fd_);
        conn_fd_ = -1;
    }
    // What the session sent to this end so far (it must send nothing to be judged).
    QByteArray received()
    {
        const int fd = kind_ == Kind::PTY ? pty_->master() : conn_fd_;
        pollfd p{fd, POLLIN, 0};
        if (fd < 0 || ::poll(&p, 1, 0) != 1 || !(p.revents & POLLIN))
            return {};
        char buf[256];
        const ssize_t k = ::read(fd, buf, sizeof buf);
        return k > 0 ? QByteArray(buf, int(k)) : QByteArray();
    }

private:
    Kind kind_;
    std::unique_ptr<PtyPair> pty_;
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    int port_ = 0;
};

struct PeerCase {
    const char* name;
    Kind kind;
    std::function<void(HandPeer&)> act;
    bool closed;
    bool input_waits = false;   // the peer sent bytes nobody asked for and stays
};

TEST(PeerClosed, WhatTheInstrumentsEndDidDecidesWithoutAByteSent)
{
    const std::vector<PeerCase> cases = {
        {"socket left alone", Kind::TCP, [](HandPeer&) {}, false},
        {"socket with unasked bytes waiting", Kind::TCP, [](HandPeer& p) { p.send("UNASKED\n"); }, false, true},
        {"socket closed", Kind::TCP, [](HandPeer& p) { p.close_end(); }, true},
        {"socket whose peer shut only its sending side", Kind::TCP, [](HandPeer& p) { p.shut_write(); }, true},
        {"socket closed with its last bytes unread", Kind::TCP,
         [](HandPeer& p) {
             p.send("LAST\n");
             p.close_end();
         },
         true},
        {"terminal left alone", Kind::PTY, [](HandPeer&) {}, false},
        {"terminal with unasked bytes waiting", Kind::PTY, [](HandPeer& p) { p.send("UNASKED\n"); }, false, true},
        {"terminal whose other side closed", Kind::PTY, [](HandPeer& p) { p.close_end(); }, true},
        {"terminal closed with bytes unread", Kind::PTY,
         [](HandPeer& p) {
             p.send("LAST\n");
             p.close_end();
         },
         true},
    };
    for (const PeerCase& c : cases) {
        SCOPED_TRACE(c.name);
        HandPeer peer(c.kind);
        Transport* transport = nullptr;
        auto session = peer.open_session(&transport);
        EXPECT_FALSE(session->peer_closed());
        c.act(peer);
        if (c.closed) {
            EXPECT_TRUE(poll_until([&] { return session->peer_closed(); }));
        } else {
            // The bytes have reached this side and wait there, unread.
            if (c.input_waits) {
                ASSERT_TRUE(transport->wait_input(Deadline::after_ms(5000)));
            }
            EXPECT_FALSE(session->peer_closed());
            EXPECT_TRUE(peer.received().isEmpty());
        }
        // Asked again, the answer holds; and nothing went out meanwhile.
        EXPECT_EQ(session->peer_closed(), c.closed);
        if (!c.closed) {
            EXPECT_TRUE(peer.received().isEmpty());
        }
        session->close();
        EXPECT_FALSE(session->peer_closed());   // a closed session is not judged
    }
}

TEST(PeerClosed, ASocketOutOfStepIsNotJudgedByTheConnectionItWillReplace)
{
    LoopbackResponder responder([](const QByteArray& line) {
        if (line == "LATE?")
            return Reply{{"LATE\n"}, true, true};   // held, then sent, then the connection closes
        if (line.startsWith("ECHO "))
            return Reply::text(line.mid(5) + "\n");
        return Reply::none();
    });
    std::unique_ptr<Transport> owned = open_tcp_transport("127.0.0.1", responder.port(), 5000);
    Transport* transport = owned.get();
    StreamSession session(responder.resource(), std::move(owned), 200);
    EXPECT_EQ(status_of([&] { session.query("LATE?"); }), VI_ERROR_TMO);
    // The late reply comes on the old connection, then the instrument closes it.
    responder.release();
    ASSERT_TRUE(poll_until([&] { return transport->peer_closed(); }));
    EXPECT_FALSE(session.peer_closed());   // its next call connects anew
    session.set_timeout_ms(5000);
    EXPECT_EQ(session.query("ECHO 1"), QString("1\n"));
    EXPECT_FALSE(session.peer_closed());
    EXPECT_EQ(responder.connections(), 2);
}

TEST(PeerClosed, AskedDuringReopensOnAnotherThread)
{
    LoopbackResponder responder([](const QByteArray& line) {
        if (line.startsWith("ECHO "))
            return Reply::text(line.mid(5) + "\n");
        return Reply::none();   // a query that times out: the next call reconnects
    });
    SoftwareResourceManager rm{QStringList{}};
    auto session = rm.open_resource(responder.resource());
    ClosedWatch watch([&] { return session->peer_closed(); });
    for (int i = 0; i < 15; ++i) {
        session->set_timeout_ms(30);
        EXPECT_EQ(status_of([&] { session->query("SILENT?"); }), VI_ERROR_TMO);
        session->set_timeout_ms(5000);
        EXPECT_EQ(session->query(QStringLiteral("ECHO %1").arg(i)), QStringLiteral("%1\n").arg(i));
    }
    const int said_closed = watch.stop();
    EXPECT_GT(watch.asked(), 0);
    // Every connection this session gave up was closed by this side, never by the instrument.
    EXPECT_EQ(said_closed, 0);
    EXPECT_GE(responder.connections(), 16);
}

TEST(PeerClosed, AskedWhileAnotherThreadClosesTheSession)
{
    for (Kind kind : {Kind::TCP, Kind::PTY}) {
        SCOPED_TRACE(kind == Kind::TCP ? "socket" : "terminal");
        LoopbackResponder responder([](const QByteArray&) { return Reply::none(); }, kind);
        SoftwareResourceManager rm{QStringList{}};
        for (int round = 0; round < 10; ++round) {
            std::shared_ptr<Session> session = rm.open_resource(responder.resource());
            session->set_timeout_ms(10000);
            ClosedWatch watch([&] { return session->peer_closed(); });
            // A call blocked in the transport, cut short by the close().
            auto blocked = std::async(std::launch::async, [&] { return status_of([&] { session->query("SILENT?"); }); });
            ASSERT_TRUE(responder.wait_received(round + 1));
            session->close();
            EXPECT_EQ(blocked.get(), VI_ERROR_INV_OBJECT);
            // Shutting down its own end is no close by the instrument.
            EXPECT_EQ(watch.stop(), 0);
            EXPECT_FALSE(session->peer_closed());
        }
    }
}

TEST(SerialPortPeerClosed, HangUpWaitingInputAndClose)
{
    PtyPair pty;
    SerialPort port;
    EXPECT_FALSE(port.peer_closed());   // not open
    port.open(pty.slave_name(), 9600, 500, 500);
    EXPECT_FALSE(port.peer_closed());
    pty.master_write("UNASKED\n");
    ASSERT_TRUE(poll_until([&] { return port.bytes_waiting() > 0; }));
    EXPECT_FALSE(port.peer_closed());   // input waiting is no hang-up
    pty.close_master();
    EXPECT_TRUE(poll_until([&] { return port.peer_closed(); }));
    EXPECT_TRUE(port.is_open());        // the flag alone cannot tell
    port.close();
    EXPECT_FALSE(port.peer_closed());
}

TEST(SerialPortPeerClosed, AskedDuringAReadAndAClose)
{
    for (int round = 0; round < 10; ++round) {
        PtyPair pty;
        SerialPort port;
        port.open(pty.slave_name(), 9600, 10000, 500);
        ClosedWatch watch([&] { return port.peer_closed(); });
        // A read holds the port's call lock until the close() wakes it (or, when the close()
        // comes first, finds the port closed): either way it ends in a SerialError.
        auto blocked = std::async(std::launch::async, [&] {
            try {
                port.read(1);
                return false;
            } catch (const SerialError&) {
                return true;
            }
        });
        ASSERT_TRUE(poll_until([&] { return watch.asked() > 0; }));
        port.close();
        EXPECT_TRUE(blocked.get());
        EXPECT_EQ(watch.stop(), 0);
    }
}

}  // namespace
