// Stream sessions (raw SOCKET and ASRL over a pty) against a peer that answers late on purpose:
// the late exchange fails, and every later exchange gets its own reply.
//
// Over a socket the late part goes out once the next command has arrived (the session must have
// opened a new connection by then). A terminal has no second connection, so there the late part
// comes by time: after the failed exchange, within the bound the session waits for what is owed.

#include "loopback.h"
#include "qt_print.h"

#include "platform/visa/software_resource_manager.h"
#include "platform/visa/visa_error.h"
#include "support/visa_status.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

namespace {

using Reply = LoopbackResponder::Reply;
using Kind = LoopbackResponder::Kind;

constexpr int TIMEOUT_MS = 1000;

struct LateCase {
    const char* name;
    QByteArray command;
    bool raw;                  // read with read_raw(), else query()
    QList<QByteArray> segments;
    int late_from;             // the segments from here on come late
    int pty_late_ms;           // ...on a terminal: this long after the first ones
    qint32 status;             // of the late exchange
};

// One command and its reply: a raw reply after a write, or a query's line.
QByteArray exchange(Session& session, const char* command, bool raw)
{
    if (!raw)
        return session.query(QString::fromLatin1(command)).toUtf8();
    session.write(QString::fromLatin1(command));
    return session.read_raw();
}

QByteArray filler(int n)
{
    QByteArray b(n, 'x');
    for (int i = 0; i < n; i += 7)
        b[i] = '\n';   // line ends inside block data must not end anything
    return b;
}

const std::vector<LateCase>& late_cases()
{
    static const std::vector<LateCase> cases = {
        {"LineAfterTheTimeOut", "SLOWLINE?", false, {"OLDLINE\n"}, 0, TIMEOUT_MS * 3 / 2, VI_ERROR_TMO},
        {"RestOfALine", "MIDLINE?", false, {"PART", "IAL\n"}, 1, TIMEOUT_MS * 3 / 2, VI_ERROR_TMO},
        {"RestOfABlock", "MIDBLOCK?", true, {"#45000" + filler(4500), filler(500) + "\n"}, 1, TIMEOUT_MS * 3 / 2,
         VI_ERROR_TMO},
        // Refused by its header: the data keep coming (a pause on the line shorter than the quiet bound).
        {"BlockOverTheCap", "HUGEBLOCK?", true, {"#9999999999" + filler(3000), filler(3000) + "\n"}, 1,
         TIMEOUT_MS / 2, VI_ERROR_IO},
        // No length: cut by timing and returned, yet not trusted.
        {"IndefiniteBlockThatPauses", "BLOCK0?", true, {"#0abc\n", "def\nghi\n"}, 1, TIMEOUT_MS / 5, VI_SUCCESS},
    };
    return cases;
}

struct Param {
    Kind kind;
    LateCase c;
};

void PrintTo(const Param& p, std::ostream* os)
{
    *os << (p.kind == Kind::TCP ? "socket, " : "pty, ") << p.c.name;
}

std::string param_name(const ::testing::TestParamInfo<Param>& info)
{
    return std::string(info.param.kind == Kind::TCP ? "Socket_" : "Pty_") + info.param.c.name;
}

std::vector<Param> all_params()
{
    std::vector<Param> out;
    for (Kind k : {Kind::TCP, Kind::PTY})
        for (const LateCase& c : late_cases())
            out.push_back({k, c});
    return out;
}

LoopbackResponder::Handler hostile(Kind kind)
{
    return [kind](const QByteArray& line) {
        if (line.startsWith("ECHO "))
            return Reply::text(line.mid(5) + "\n");
        for (const LateCase& c : late_cases()) {
            if (line == c.command) {
                Reply r{c.segments, false, false};
                r.late_from = c.late_from;
                r.late_ms = kind == Kind::PTY ? c.pty_late_ms : 0;
                return r;
            }
        }
        if (line == "BABBLE?") {
            // A line that keeps coming for four time-outs before it ends.
            Reply r;
            for (int i = 0; i < 40; ++i)
                r.segments.append("babble ");
            r.segments.append("\n");
            r.gap_ms = TIMEOUT_MS / 10;
            return r;
        }
        if (line == "SHORTCOUNT?")
            return Reply::text("#9000000005" "1.0,2.0,3.0,4.0,-5.5e-3\n");
        if (line == "LONGCOUNT?")
            return Reply::text("#9000099999" "1.0,2.0\n");
        return Reply::none();
    };
}

class LateAnswers : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override
    {
        session = rm.open_resource(responder.resource());
        session->set_timeout_ms(TIMEOUT_MS);
    }
    // ECHO 1..3 come back in order; the first may wait for what is owed (at most the bound of
    // twice the time-out), the later ones do not wait for the time-out at all.
    void expect_echoes_in_order()
    {
        for (int i = 1; i <= 3; ++i) {
            QElapsedTimer timer;
            timer.start();
            QString reply;
            EXPECT_EQ(status_of([&] { reply = session->query(QStringLiteral("ECHO %1").arg(i)); }), VI_SUCCESS) << i;
            EXPECT_EQ(reply, QStringLiteral("%1\n").arg(i));
            EXPECT_LT(timer.elapsed(), i == 1 ? 2 * TIMEOUT_MS : TIMEOUT_MS) << "ECHO " << i;
        }
    }

    LoopbackResponder responder{hostile(GetParam().kind), GetParam().kind};
    SoftwareResourceManager rm{QStringList{}};
    std::shared_ptr<Session> session;
};

TEST_P(LateAnswers, TheLateExchangeFailsAndEveryLaterOneGetsItsOwnReply)
{
    const LateCase& c = GetParam().c;
    QByteArray got;
    const qint32 status = status_of([&] { got = exchange(*session, c.command, c.raw); });
    EXPECT_EQ(status, c.status);
    if (status == VI_SUCCESS) {
        EXPECT_TRUE(got.startsWith("#0abc")) << got.toStdString();
    }
    expect_echoes_in_order();
    EXPECT_TRUE(session->is_open());
    EXPECT_EQ(session->resource_name(), responder.resource());
}

INSTANTIATE_TEST_SUITE_P(HostilePeer, LateAnswers, ::testing::ValuesIn(all_params()), param_name);

// The ASCII waveform reply is read up to its line end, whatever its header's count says.
class LineRead : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        session = rm.open_resource(responder.resource());
        session->set_timeout_ms(TIMEOUT_MS);
    }
    LoopbackResponder responder{hostile(GetParam()), GetParam()};
    SoftwareResourceManager rm{QStringList{}};
    std::shared_ptr<Session> session;
};

TEST_P(LineRead, ABlockHeaderWithAWrongCountNeitherCutsNorStallsTheReply)
{
    session->write("SHORTCOUNT?");
    EXPECT_EQ(session->read_line(), QByteArray("#9000000005" "1.0,2.0,3.0,4.0,-5.5e-3\n"));
    QElapsedTimer timer;
    timer.start();
    session->write("LONGCOUNT?");
    EXPECT_EQ(session->read_line(), QByteArray("#9000099999" "1.0,2.0\n"));
    EXPECT_LT(timer.elapsed(), TIMEOUT_MS) << "waited for bytes the count announced";
    EXPECT_EQ(session->query("ECHO 1"), "1\n");
    session->write("ECHO 2");
    EXPECT_EQ(session->read_line(), QByteArray("2\n"));
}

INSTANTIATE_TEST_SUITE_P(HostilePeer, LineRead, ::testing::Values(Kind::TCP, Kind::PTY),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param == Kind::TCP ? "Socket" : "Pty");
                         });

// A terminal that keeps sending the rest of a failed reply: waiting for it is bounded (twice the
// time-out), that command fails, and once the line has ended the session is back in step.
TEST(TerminalInStep, ALineThatKeepsSendingFailsTheNextCommandForAWhileOnly)
{
    LoopbackResponder responder(hostile(Kind::PTY), Kind::PTY);
    SoftwareResourceManager rm{QStringList{}};
    auto session = rm.open_resource(responder.resource());
    session->set_timeout_ms(TIMEOUT_MS);
    EXPECT_EQ(status_of([&] { session->query("BABBLE?"); }), VI_ERROR_TMO);
    QElapsedTimer timer;
    timer.start();
    try {
        session->query("ECHO 1");
        FAIL() << "a reply was taken while the line still sent an earlier one";
    } catch (const VisaError& e) {
        EXPECT_EQ(e.status(), VI_ERROR_TMO);
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains("still sending")) << e.what();
    }
    EXPECT_LT(timer.elapsed(), 3 * TIMEOUT_MS);
    EXPECT_EQ(session->query("ECHO 2"), "2\n");
    EXPECT_EQ(session->query("ECHO 3"), "3\n");
    const QList<QByteArray> got = responder.received();
    EXPECT_FALSE(got.contains("ECHO 1")) << "the failed command was not sent";
    EXPECT_EQ(session->connection_count(), 1u) << "a terminal drains on the same line";
}

}  // namespace

namespace {

// Bytes nobody asked for: each case leaves something behind an exchange that succeeded (or
// failed), and the queries after it must each get their own reply, in order.
struct UnaskedCase {
    const char* name;
    QByteArray command;
    bool raw;            // read with read_raw(), else query()
    QByteArray reply;    // what the exchange itself returns
    bool fails;          // the exchange times out (its reply comes later than every bound)
};

const std::vector<UnaskedCase>& unasked_cases()
{
    static const std::vector<UnaskedCase> cases = {
        {"SecondReplyLine", "DOUBLE?", false, "FIRST\n", false},
        {"BlockLongerThanItsCount", "LONGBLOCK?", true, "#15HELLO", false},
        {"BlockLongerThanItsCountAfterCarriageReturn", "CRBLOCK?", true, "#15HELLO", false},
        // Its reply goes out once the next command has come (on a terminal that is after the
        // bound the session waits for what it is owed).
        {"ReplyLaterThanTheBound", "LATE?", false, "", true},
    };
    return cases;
}

struct UnaskedParam {
    Kind kind;
    UnaskedCase c;
};

void PrintTo(const UnaskedParam& p, std::ostream* os)
{
    *os << (p.kind == Kind::TCP ? "socket, " : "pty, ") << p.c.name;
}

LoopbackResponder::Reply talkative(const QByteArray& line)
{
    if (line.startsWith("ECHO "))
        return Reply::text(line.mid(5) + "\n");
    if (line == "DOUBLE?")
        return Reply::text("FIRST\nSECOND\n");
    if (line == "LONGBLOCK?")
        return Reply::text("#15HELLOWORLD\n");
    if (line == "CRBLOCK?")
        return Reply::text("#15HELLO\rWORLD\n");
    if (line == "LATE?") {
        Reply r = Reply::text("late reply\n");
        r.late_from = 0;
        return r;
    }
    if (line == "LATETERM?")
        return Reply{{"#13abc"}, false, false};
    if (line == "TERM")
        return Reply{{"\r\n"}, true, false};
    return Reply::none();
}

class UnaskedBytes : public ::testing::TestWithParam<UnaskedParam> {
protected:
    void SetUp() override
    {
        session = rm.open_resource(responder.resource());
        session->set_timeout_ms(TIMEOUT_MS);
    }
    void TearDown() override
    {
        if (GetParam().kind == Kind::TCP) {
            EXPECT_EQ(responder.max_concurrent_connections(), 1);
        }
    }
    void expect_echoes_in_order(int from, int to)
    {
        for (int i = from; i <= to; ++i)
            EXPECT_EQ(session->query(QStringLiteral("ECHO %1").arg(i)), QStringLiteral("%1\n").arg(i)) << "ECHO " << i;
    }

    LoopbackResponder responder{talkative, GetParam().kind};
    SoftwareResourceManager rm{QStringList{}};
    std::shared_ptr<Session> session;
};

TEST_P(UnaskedBytes, TheQueriesAfterItGetTheirOwnReplies)
{
    const UnaskedCase& c = GetParam().c;
    QByteArray got;
    const qint32 status = status_of([&] { got = exchange(*session, c.command, c.raw); });
    EXPECT_EQ(status, c.fails ? VI_ERROR_TMO : VI_SUCCESS);
    EXPECT_EQ(got, c.reply);
    if (c.fails) {
        // A command with no reply of its own lets the late one go out; the next query finds it waiting.
        session->write("*CLS");
    }
    ASSERT_TRUE(responder.wait_sent(1));
    expect_echoes_in_order(1, 3);
    if (GetParam().kind == Kind::TCP) {
        EXPECT_EQ(responder.connections(), 2) << "one reconnect, then in step";
    }
}

std::vector<UnaskedParam> unasked_params()
{
    std::vector<UnaskedParam> out;
    for (Kind k : {Kind::TCP, Kind::PTY})
        for (const UnaskedCase& c : unasked_cases())
            out.push_back({k, c});
    return out;
}

INSTANTIATE_TEST_SUITE_P(StreamSession, UnaskedBytes, ::testing::ValuesIn(unasked_params()),
                         [](const ::testing::TestParamInfo<UnaskedParam>& info) {
                             return std::string(info.param.kind == Kind::TCP ? "Socket_" : "Pty_") + info.param.c.name;
                         });

// What follows a block's count answers nothing, not even a read that no command asked for.
class BlockPastItsCount : public ::testing::TestWithParam<Kind> {};

TEST_P(BlockPastItsCount, LeavesNothingForALaterRead)
{
    LoopbackResponder responder(talkative, GetParam());
    SoftwareResourceManager rm{QStringList{}};
    auto session = rm.open_resource(responder.resource());
    session->set_timeout_ms(TIMEOUT_MS);
    session->write("LONGBLOCK?");
    EXPECT_EQ(session->read_raw(), QByteArray("#15HELLO"));
    session->set_timeout_ms(200);
    QString got;
    EXPECT_EQ(status_of([&] { got = session->read(); }), VI_ERROR_TMO) << got.toStdString();
    session->set_timeout_ms(TIMEOUT_MS);
    EXPECT_EQ(session->query("ECHO 1"), "1\n");
    EXPECT_EQ(session->query("ECHO 2"), "2\n");
}

INSTANTIATE_TEST_SUITE_P(StreamSession, BlockPastItsCount, ::testing::Values(Kind::TCP, Kind::PTY),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param == Kind::TCP ? "Socket" : "Pty");
                         });

// A block's line end that comes after the grace is no reply: dropped without a reconnect.
class LateBlockLineEnd : public ::testing::TestWithParam<Kind> {};

TEST_P(LateBlockLineEnd, StaysInStepWithoutAReconnect)
{
    LoopbackResponder responder(talkative, GetParam());
    SoftwareResourceManager rm{QStringList{}};
    auto session = rm.open_resource(responder.resource());
    session->set_timeout_ms(TIMEOUT_MS);
    session->write("LATETERM?");
    EXPECT_EQ(session->read_raw(), QByteArray("#13abc"));
    session->write("TERM");   // the responder holds the block's "\r\n"...
    responder.release();      // ...and sends it after the block was returned
    ASSERT_TRUE(responder.wait_sent(2));
    EXPECT_EQ(session->query("ECHO 1"), "1\n");
    EXPECT_EQ(session->query("ECHO 2"), "2\n");
    EXPECT_EQ(responder.connections(), GetParam() == Kind::TCP ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(StreamSession, LateBlockLineEnd, ::testing::Values(Kind::TCP, Kind::PTY),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param == Kind::TCP ? "Socket" : "Pty");
                         });

// An instrument with one output that follows the newest connection hands the reopened connection
// the late reply: that one query gets it, and the next one, spaced after it, is in step again.
TEST(NewestConnection, OneLateReplyOnTheReopenedConnectionThenInStep)
{
    LoopbackResponder responder([](const QByteArray& line) {
        if (line == "LATE?") {
            Reply r = Reply::text("late reply\n");
            r.late_from = 0;
            r.late_to_newest = true;
            return r;
        }
        Reply r = Reply::text(line.mid(5) + "\n");
        r.hold = line == "ECHO 1";   // answered only once the late reply is out
        return r;
    });
    SoftwareResourceManager rm{QStringList{}};
    auto session = rm.open_resource(responder.resource());
    session->set_timeout_ms(TIMEOUT_MS);
    EXPECT_EQ(status_of([&] { session->query("LATE?"); }), VI_ERROR_TMO);
    std::thread releaser([&] {
        if (responder.wait_sent(1, 10000))
            responder.release();
    });
    session->set_timeout_ms(10000);
    EXPECT_EQ(session->query("ECHO 1"), "late reply\n") << "the one reply such an instrument can shift";
    releaser.join();
    ASSERT_TRUE(responder.wait_sent(2));
    EXPECT_EQ(session->query("ECHO 2"), "2\n");
    EXPECT_EQ(session->query("ECHO 3"), "3\n");
    EXPECT_EQ(responder.connections(), 3);
    EXPECT_EQ(responder.max_concurrent_connections(), 1);
}

}  // namespace

namespace {

// An instrument that greets every new connection: every command that finds the greeting (or the
// last reply) waiting reconnects, and the new connection greets again. Each command costs one
// reconnect, never more: a greeting that has come by the time the command goes out is dropped,
// not answered by yet another reconnect. Whether it has come is a race the session cannot steer,
// so the round is repeated: each one is cheap.
TEST(GreetingPeer, CostsAtMostOneReconnectPerCommand)
{
    LoopbackResponder responder([](const QByteArray& line) {
        // Data past the count: a block read leaves the session out of step.
        return line == "PING" ? Reply::text("#13abcJUNK\n") : Reply::none();
    });
    responder.set_greeting("HELLO\n");
    SoftwareResourceManager rm{QStringList{}};
    auto session = rm.open_resource(responder.resource());
    constexpr int ROUNDS = 400;
    int greeted = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        SCOPED_TRACE(i);
        session->set_timeout_ms(TIMEOUT_MS);
        const int before = responder.connections();
        // Out of step from the last round: this command reconnects first.
        session->write("PING");
        // The greeting, or the reply when the greeting had come before the command and was
        // dropped: either came on the newest connection, so every connection made for this
        // command has been counted.
        const QString line = session->read();
        EXPECT_TRUE(line == "HELLO\n" || line == "#13abcJUNK\n") << line.toStdString();
        greeted += line == "HELLO\n";
        ASSERT_LE(responder.connections() - before, 1);
        // Out of step again: the block past its count, or nothing left to read in time.
        session->set_timeout_ms(5);
        status_of([&] { session->read_raw(); });
    }
    EXPECT_GT(greeted, 0) << "the greeting answered no command: the round tested nothing";
}

}  // namespace
