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
    const qint32 status = status_of([&] {
        if (c.raw) {
            session->write(QString::fromLatin1(c.command));
            got = session->read_raw();
        } else {
            got = session->query(QString::fromLatin1(c.command)).toUtf8();
        }
    });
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
}

}  // namespace
