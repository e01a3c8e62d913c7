// Sessions over real loopback TCP: framing, blocks, time-outs, lost peers, resynchronisation,
// concurrency and close() from another thread.

#include "loopback.h"
#include "qt_print.h"

#include "platform/visa/software_resource_manager.h"
#include "platform/visa/visa_error.h"
#include "support/test_timeouts.h"
#include "support/visa_status.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>

#include <atomic>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Reply = LoopbackResponder::Reply;

const QByteArray IDN = "ACME,X100,SN42,1.0\n";

// 10 MB dense with line feeds and carriage returns, so a reader that stops at them fails.
QByteArray block_payload(int size)
{
    QByteArray p(size, Qt::Uninitialized);
    // Through the raw pointer: QByteArray::operator[] checks for a detach per byte, which takes
    // seconds under ThreadSanitizer and made the responder miss the first reply's time-out.
    char* d = p.data();
    for (int i = 0; i < size; ++i)
        d[i] = (i % 3 == 0) ? '\n' : (i % 5 == 0) ? '\r' : static_cast<char>(i * 7);
    return p;
}

QByteArray definite_block(const QByteArray& data)
{
    const QByteArray len = QByteArray::number(data.size());
    return "#" + QByteArray::number(len.size()) + len + data;
}

Reply instrument(const QByteArray& line)
{
    if (line == "*IDN?")
        return Reply::text(IDN);
    if (line.startsWith("ECHO "))
        return Reply::text(line.mid(5) + "\n");
    if (line == "SPLIT?") {
        Reply r;
        for (char c : QByteArray("1.25,2.50,3.75,-4.00e-3\n"))
            r.segments.append(QByteArray(1, c));
        return r;
    }
    if (line == "BIGLINE?")
        return Reply::text(QByteArray(300000, 'x') + "\n");
    if (line == "BLOCK?") {
        // Built on first use only, not in the first reply of every test.
        static const QByteArray big = block_payload(10 * 1000 * 1000);
        return Reply{{definite_block(big).left(4000000), definite_block(big).mid(4000000), "\n"}, false, false};
    }
    if (line == "SHORTBLOCK?")
        return Reply::text("#15hello\r\n");
    if (line == "BLOCK0?")
        return Reply::text("#0abc\n");
    if (line == "PNG?")
        return Reply::text(QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "\n");
    if (line == "LATETERM?")
        return Reply{{"#13abc"}, false, false};
    if (line == "TERM")
        return Reply{{"\n"}, true, false};
    if (line == "HUGE?")
        return Reply::text("#9999999999abc\n");
    if (line == "BADUTF8?")
        return Reply::text("\xff\xfe ok\n");
    if (line == "LATE?") {
        Reply late{{"late reply\n"}, false, false};
        late.late_from = 0;   // once the next command has been sent
        return late;
    }
    if (line == "CLOSE?")
        return Reply{{}, false, true};
    if (line == "SLOW?") {
        Reply slow = Reply::text("late reply\n");
        slow.delay_ms = 400;   // four receive slices of silence
        return slow;
    }
    return Reply::none();  // silent
}

class SocketSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = rm.open_resource(responder.resource());
        ASSERT_TRUE(session);
        session->set_timeout_ms(REPLY_WAIT_MS);
    }

    LoopbackResponder responder{instrument};
    SoftwareResourceManager rm{QStringList{}};
    std::shared_ptr<Session> session;
};

TEST_F(SocketSession, QueryWriteAndRead)
{
    EXPECT_EQ(session->query("*IDN?"), QString::fromUtf8(IDN));
    EXPECT_EQ(session->write("*IDN?"), 6);  // termination counted
    EXPECT_EQ(session->read(), QString::fromUtf8(IDN));
    EXPECT_EQ(session->query("SPLIT?"), "1.25,2.50,3.75,-4.00e-3\n");
    EXPECT_EQ(session->query("BIGLINE?").size(), 300001);
    EXPECT_EQ(session->query("BADUTF8?"), QString(QChar(0xFFFD)) + QChar(0xFFFD) + " ok\n");
    EXPECT_EQ(session->resource_name(), responder.resource());
    ASSERT_TRUE(responder.wait_received(5));
    EXPECT_EQ(responder.received().first(), "*IDN?");
}

TEST_F(SocketSession, ReadRawHonoursBlocks)
{
    session->set_timeout_ms(10000);
    session->write("BLOCK?");
    const QByteArray raw = session->read_raw();
    const QByteArray expected = definite_block(block_payload(10 * 1000 * 1000));
    ASSERT_EQ(raw.size(), expected.size());
    EXPECT_TRUE(raw == expected);
    // The block's line end was swallowed: the next reply is intact.
    EXPECT_EQ(session->query("*IDN?"), QString::fromUtf8(IDN));

    session->write("SHORTBLOCK?");
    EXPECT_EQ(session->read_raw(), QByteArray("#15hello"));
    session->write("BLOCK0?");
    EXPECT_EQ(session->read_raw(), QByteArray("#0abc\n"));
    // Not a block: the whole reply as sent, line ends inside binary data included.
    session->write("PNG?");
    EXPECT_EQ(session->read_raw(), QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\n", 17));
    session->write("ECHO 1.5");
    EXPECT_EQ(session->read_raw(), QByteArray("1.5\n"));
    EXPECT_EQ(session->query("*IDN?"), QString::fromUtf8(IDN));
}

TEST_F(SocketSession, BlockLineEndArrivingLateIsNotTakenForTheNextReply)
{
    session->write("LATETERM?");
    EXPECT_EQ(session->read_raw(), QByteArray("#13abc"));
    session->write("TERM");        // the responder now holds the "\n" of the block...
    responder.release();           // ...and sends it after the block was returned
    ASSERT_TRUE(responder.wait_sent(2));
    EXPECT_EQ(session->query("*IDN?"), QString::fromUtf8(IDN));
    EXPECT_EQ(responder.connections(), 1) << "a late line end alone costs no reconnect";
}

TEST_F(SocketSession, OversizedBlockIsRefusedAndTheSessionRecovers)
{
    session->write("HUGE?");
    try {
        session->read_raw();
        FAIL() << "accepted a 10 GB block header";
    } catch (const VisaError& e) {
        EXPECT_EQ(e.status(), VI_ERROR_IO);
    }
    EXPECT_EQ(session->query("*IDN?"), QString::fromUtf8(IDN));
}

TEST_F(SocketSession, SilentPeerTimesOut)
{
    session->set_timeout_ms(100);
    EXPECT_EQ(session->timeout_ms(), 100);
    try {
        session->query("SILENT?");
        FAIL() << "no time-out";
    } catch (const VisaError& e) {
        EXPECT_EQ(e.status(), VI_ERROR_TMO);
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith("VI_ERROR_TMO (-1073807339): Timeout expired before operation completed."));
    }
    EXPECT_TRUE(session->is_open());
}

// The socket waits in short slices under the session's time-out: silence longer than one slice is
// no time-out, and the time-out itself comes at the deadline, not at the end of a slice.
TEST_F(SocketSession, TimeOutIsTheSessionsNotTheLengthOfOneWait)
{
    session->set_timeout_ms(REPLY_WAIT_MS);
    QString reply;
    const qint32 status = status_of([&] { reply = session->query("SLOW?"); });
    EXPECT_EQ(status, VI_SUCCESS);
    EXPECT_EQ(reply, "late reply\n");

    session->set_timeout_ms(350);
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(status_of([&] { session->query("SILENT?"); }), VI_ERROR_TMO);
    EXPECT_GE(timer.elapsed(), 349);
}

// The late reply goes out only after the next command has been sent: the session must not take
// it for that command's answer. It opens a new connection (the old one closed first), and the
// late reply dies with the old one.
TEST_F(SocketSession, LateReplyDoesNotLeakIntoTheNextQuery)
{
    EXPECT_EQ(session->connection_count(), 1u);
    session->set_timeout_ms(100);
    EXPECT_EQ(status_of([&] { session->query("LATE?"); }), VI_ERROR_TMO);
    EXPECT_EQ(session->connection_count(), 1u) << "it reconnects at the next call";
    session->set_timeout_ms(REPLY_WAIT_MS);
    EXPECT_EQ(session->query("*IDN?"), QString::fromUtf8(IDN));
    EXPECT_EQ(session->query("ECHO 2"), "2\n");
    EXPECT_EQ(responder.connections(), 2);
    // A caller that noted the count before its command can tell its later read went out anew.
    EXPECT_EQ(session->connection_count(), 2u);
    EXPECT_TRUE(session->is_open());
    EXPECT_EQ(session->resource_name(), responder.resource());
}

// Getting back in step closes the old connection before it opens the new one. An instrument that
// serves one connection at a time answers the new one only once the old one is closed: a reopen
// that connected first would wait in vain, and fail.
TEST(SocketReopen, AnInstrumentServingOneConnectionAtATimeAnswersTheNewOne)
{
    LoopbackResponder responder(instrument, LoopbackResponder::Kind::TCP, LoopbackResponder::Accept::ONE_AT_A_TIME);
    SoftwareResourceManager rm{QStringList{}};
    auto session = rm.open_resource(responder.resource());
    session->set_timeout_ms(100);
    EXPECT_EQ(status_of([&] { session->query("SILENT?"); }), VI_ERROR_TMO);
    session->set_timeout_ms(2000);
    QString reply;
    EXPECT_EQ(status_of([&] { reply = session->query("*IDN?"); }), VI_SUCCESS);
    EXPECT_EQ(reply, QString::fromUtf8(IDN));
    EXPECT_EQ(session->query("ECHO 1"), "1\n");
    EXPECT_EQ(responder.connections(), 2);
    EXPECT_EQ(responder.max_concurrent_connections(), 1);
}

// A reopen that cannot connect loses the session for good, with the reason, not "not found".
TEST_F(SocketSession, AFailedReopenIsALostConnection)
{
    session->set_timeout_ms(100);
    EXPECT_EQ(status_of([&] { session->query("SILENT?"); }), VI_ERROR_TMO);
    responder.stop_listening();
    try {
        session->query("*IDN?");
        FAIL() << "no error";
    } catch (const VisaError& e) {
        EXPECT_EQ(e.status(), VI_ERROR_CONN_LOST);
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains("Connection refused")) << e.what();
    }
    EXPECT_EQ(status_of([&] { session->write("*RST"); }), VI_ERROR_CONN_LOST);
    EXPECT_EQ(status_of([&] { session->read(); }), VI_ERROR_CONN_LOST);
    EXPECT_TRUE(session->is_open()) << "still the driver's session, lost";
    EXPECT_EQ(responder.connections(), 1);
}

TEST_F(SocketSession, PeerClosingIsALostConnection)
{
    try {
        session->query("CLOSE?");
        FAIL() << "no error";
    } catch (const VisaError& e) {
        EXPECT_EQ(e.status(), VI_ERROR_CONN_LOST);
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith("VI_ERROR_CONN_LOST (-1073807194): The connection for the given session has been lost."));
    }
    // And it stays lost: no silent reconnect.
    EXPECT_EQ(status_of([&] { session->query("*IDN?"); }), VI_ERROR_CONN_LOST);
    EXPECT_EQ(status_of([&] { session->write("*RST"); }), VI_ERROR_CONN_LOST);
    EXPECT_EQ(responder.connections(), 1);
    EXPECT_TRUE(session->is_open());
}

TEST_F(SocketSession, TwoThreadsGetTheirOwnReplies)
{
    std::atomic<int> wrong{0};
    auto hammer = [&](int id) {
        for (int i = 0; i < 300; ++i) {
            const QString tag = QStringLiteral("t%1-%2").arg(id).arg(i);
            if (session->query("ECHO " + tag) != tag + "\n")
                ++wrong;
        }
    };
    std::thread a(hammer, 1), b(hammer, 2);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SocketSession, CloseFromAnotherThreadWakesABlockedRead)
{
    session->set_timeout_ms(30000);
    auto blocked = std::async(std::launch::async, [&] { return status_of([&] { session->query("SILENT?"); }); });
    ASSERT_TRUE(responder.wait_received(1));
    session->close();
    ASSERT_EQ(blocked.wait_for(std::chrono::milliseconds(REPLY_WAIT_MS)), std::future_status::ready);
    EXPECT_EQ(blocked.get(), VI_ERROR_INV_OBJECT);
    EXPECT_FALSE(session->is_open());
}

TEST_F(SocketSession, CallsOnAClosedSessionAreInvalidObject)
{
    session->close();
    session->close();  // twice is harmless
    EXPECT_EQ(status_of([&] { session->write("*RST"); }), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(status_of([&] { session->write_raw("x"); }), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(status_of([&] { session->read(); }), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(status_of([&] { session->query("*IDN?"); }), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(status_of([&] { session->read_raw(); }), VI_ERROR_INV_OBJECT);
}

TEST_F(SocketSession, ClosingTheManagerClosesItsSessions)
{
    auto second = rm.open_resource(responder.resource());
    rm.close();
    EXPECT_FALSE(session->is_open());
    EXPECT_FALSE(second->is_open());
    EXPECT_EQ(status_of([&] { rm.open_resource(responder.resource()); }), VI_ERROR_INV_OBJECT);
}

// Whether a connection from here to 127.0.0.1:port waits for its handshake (SYN sent).
bool connect_pending_to(int port)
{
    QFile f("/proc/net/tcp");
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray remote = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> cols = line.simplified().split(' ');
        if (cols.size() > 3 && cols[2] == remote && cols[3] == "02")
            return true;
    }
    return false;
}

// A listener that never accepts, with room for one connection: the session's first connection
// fills it, so the reopen's handshake goes unanswered until close() ends it.
TEST(SocketReopen, CloseFromAnotherThreadWakesAReopen)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);

    SoftwareResourceManager rm{QStringList{}};
    auto session = rm.open_resource(QStringLiteral("TCPIP0::127.0.0.1::%1::SOCKET").arg(port));
    session->set_timeout_ms(100);
    auto status = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const VisaError& e) {
            return e.status();
        }
        return VI_SUCCESS;
    };
    EXPECT_EQ(status([&] { session->query("*IDN?"); }), VI_ERROR_TMO);
    auto reopening = std::async(std::launch::async, [&] { return status([&] { session->query("*IDN?"); }); });
    QElapsedTimer waited;
    waited.start();
    while (!connect_pending_to(port) && waited.elapsed() < 5000)
        std::this_thread::yield();
    ASSERT_TRUE(connect_pending_to(port)) << "no reopen under way";
    session->close();
    ASSERT_EQ(reopening.wait_for(std::chrono::milliseconds(1000)), std::future_status::ready)
        << "the reopen ran on to its connect time-out";
    EXPECT_EQ(reopening.get(), VI_ERROR_INV_OBJECT);
    EXPECT_FALSE(session->is_open());
    ::close(listener);
}

}  // namespace

TEST(BlockMessage, AWholeMessageLosesOnlyTheLineEndAfterADefiniteBlock)
{
    const std::pair<QByteArray, QByteArray> cases[] = {
        {"#15hello\n", "#15hello"},
        {"#15hello\r\n", "#15hello"},
        {"#15hello", "#15hello"},
        {"#15he\nlo\n", "#15he\nlo"},          // a line end inside the data stays
        {"#15hello\nX", "#15hello\nX"},        // more than a line end follows: not a lone block
        {"#15hel\n", "#15hel\n"},              // shorter than announced
        {"#0abc\n", "#0abc\n"},                // indefinite block
        {"#x5hello\n", "#x5hello\n"},
        {"1.5\n", "1.5\n"},
        {"", ""},
    };
    for (const auto& [message, expected] : cases)
        EXPECT_EQ(block_without_terminator(message), expected) << message.toStdString();
}
