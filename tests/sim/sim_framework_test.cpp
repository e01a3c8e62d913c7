// The simulator framework: command-table matching, the traffic log, transports and faults.
#include "sim/sim.h"
#include "sim/sim_test_client.h"

#include <gtest/gtest.h>

#include <QThread>

#include <fcntl.h>
#include <termios.h>

namespace {

class EchoInstrument : public ScpiInstrument {
public:
    EchoInstrument() : ScpiInstrument("TORVANE,ECHO,42,0.1")
    {
        on("[SOURce:]VOLTage[:LEVel]", [this](const ScpiCall& c) {
            volts = c.number(0).value_or(-1);
            return ScpiReply::none();
        });
        on("[SOURce:]VOLTage[:LEVel]?", [this](const ScpiCall&) { return ScpiReply::text(QString::number(volts)); });
        on("SOURce:CURRent", [this](const ScpiCall& c) {
            amps = c.number(0).value_or(-1);
            return ScpiReply::none();
        });
        on("BLOCk?", [](const ScpiCall&) { return ScpiReply::block("hello"); });
        on("ECHO?", ScpiArgs{0, ScpiArgs::MANY}, [](const ScpiCall& c) { return ScpiReply::text(c.args.join('|')); });
    }
    double volts = 0, amps = 0;
};

}  // namespace

TEST(ScpiPattern, ShortLongOptionalSuffixAndQueryForms)
{
    struct Case {
        const char* pattern;
        const char* header;
        bool query;
        bool match;
        std::vector<int> suffixes;
    };
    const Case cases[] = {
        {"[SOURce:]VOLTage[:LEVel][:IMMediate]", "VOLT", false, true, {}},
        {"[SOURce:]VOLTage[:LEVel][:IMMediate]", "sour:volt:lev:imm", false, true, {}},
        {"[SOURce:]VOLTage[:LEVel][:IMMediate]", ":SOURCE:VOLTAGE", false, true, {}},
        {"[SOURce:]VOLTage[:LEVel][:IMMediate]", "VOLTA", false, false, {}},        // neither form
        {"[SOURce:]VOLTage[:LEVel][:IMMediate]", "VOLT:PROT", false, false, {}},
        {"[SOURce:]VOLTage[:LEVel][:IMMediate]?", "VOLT", true, true, {}},
        {"[SOURce:]VOLTage[:LEVel][:IMMediate]", "VOLT", true, false, {}},          // query vs command
        {"CH#:VOLTage", "CH3:VOLT", false, true, {3}},
        {"CH#:VOLTage", "ch:volt", false, true, {1}},
        {"[SENSe#:]VOLTage:DC:NPLCycles", "VOLT:DC:NPLC", false, true, {1}},
        {"[SENSe#:]VOLTage:DC:NPLCycles", "SENS2:VOLT:DC:NPLC", false, true, {2}},
        {"[SENSe:]VOLTage:DC:NPLCycles", "SENS:VOLT:NPLC", false, false, {}},       // DC is required
        {"INSTrument:NSELect", "INST:NSEL", false, true, {}},
        {"INSTrument:NSELect", "INST2:NSEL", false, false, {}},                     // no suffix there
        {"*IDN?", "*idn", true, true, {}},
        {"*IDN?", "*IDN", false, false, {}},
        // The short form is the upper-case part before the first lower-case letter; nothing between.
        {"CH#:SCAle", "ch2:sca", false, true, {2}},
        {"CH#:SCAle", "Ch2:ScAlE", false, true, {2}},
        {"CH#:SCAle", "CH2:SCAL", false, false, {}},
        {"MEASure:CURSOR_A:XPOS?", "MEAS:CURSOR_A:XPOS", true, true, {}},
        {"MEASure:CURSOR_A:XPOS?", "MEAS:CURSORA:XPOS", true, false, {}},   // a word with one form
    };
    for (const Case& c : cases) {
        auto m = ScpiPattern(c.pattern).match(c.header, c.query);
        EXPECT_EQ(bool(m), c.match) << c.pattern << " / " << c.header;
        if (m && c.match) {
            EXPECT_EQ(*m, c.suffixes) << c.pattern << " / " << c.header;
        }
    }
    // The header in long forms, as an instrument names it in a reply.
    QString long_header;
    ASSERT_TRUE(ScpiPattern("[SOURce#:]VOLTage[:LEVel]").match("sour2:volt", false, &long_header));
    EXPECT_EQ(long_header, "SOURCE2:VOLTAGE");
}

TEST(ScpiEngine, CompoundsErrorsAndOneReplyLinePerQueryLine)
{
    auto inst = std::make_shared<EchoInstrument>();
    SimServer server(inst, SimTransportKind::TCP);
    RawLineClient c(server.port());
    ASSERT_TRUE(c.ok());

    EXPECT_EQ(c.query("*IDN?"), QByteArray("TORVANE,ECHO,42,0.1\n"));
    inst->set_idn("OTHER,MODEL,1,2");
    EXPECT_EQ(c.query("*idn?"), QByteArray("OTHER,MODEL,1,2\n"));

    // Two queries in one line: one reply line, the answers joined by ';'.
    EXPECT_EQ(c.query(":VOLT 2.5;:VOLT?;*OPC?"), QByteArray("2.5;1\n"));
    // A relative header after ';' continues from the previous path (SOUR:VOLT -> SOUR:CURR).
    c.send("SOUR:VOLT 1;CURR 0.25\n");
    EXPECT_EQ(c.query("*OPC?"), QByteArray("1\n"));
    EXPECT_EQ(inst->amps, 0.25);
    EXPECT_EQ(c.query("ECHO? \"a,b\", c"), QByteArray("\"a,b\"|c\n"));

    // Unknown headers queue -113 and a query line holding one gets no reply at all, not even for
    // the queries it knows; the rest of the line after the unknown header is dropped.
    expect_unknown_commands({"BOGUS?", "NOPE 1", "NOPE?"});
    EXPECT_EQ(c.query("BOGUS?", 200), std::nullopt);
    c.send("NOPE 1;VOLT 7\n");
    EXPECT_EQ(c.query("*OPC?;NOPE?;VOLT?", 200), std::nullopt);
    EXPECT_EQ(c.query("SYST:ERR?"), QByteArray("-113,\"Undefined header\"\n"));
    EXPECT_EQ(c.query("SYST:ERR?"), QByteArray("-113,\"Undefined header\"\n"));
    EXPECT_EQ(c.query("SYST:ERR?"), QByteArray("-113,\"Undefined header\"\n"));
    EXPECT_EQ(c.query("SYST:ERR?"), QByteArray("+0,\"No error\"\n"));
    EXPECT_EQ(inst->unknown_commands(), (QStringList{"BOGUS?", "NOPE 1", "NOPE?"}));
    EXPECT_EQ(inst->volts, 1.0);

    // Parameters a header does not take are refused before its handler runs; a refused query
    // is not answered.
    c.send("SOUR:CURR 1,2\n");
    c.send("SOUR:CURR\n");
    EXPECT_EQ(c.query("VOLT? 3", 200), std::nullopt);
    EXPECT_EQ(c.query("SYST:ERR?"), QByteArray("-108,\"Parameter not allowed\"\n"));
    EXPECT_EQ(c.query("SYST:ERR?"), QByteArray("-109,\"Missing parameter\"\n"));
    EXPECT_EQ(c.query("SYST:ERR?"), QByteArray("-108,\"Parameter not allowed\"\n"));
    EXPECT_EQ(inst->amps, 0.25);

    // Binary block replies; "\r\n" line ends are accepted.
    EXPECT_EQ(c.query("BLOCK?\r"), QByteArray("#15hello\n"));
}

TEST(TrafficLog, RecordsEveryMessagePerSessionWithMonotonicTimes)
{
    auto inst = std::make_shared<EchoInstrument>();
    SimServer server(inst, SimTransportKind::TCP);
    RawLineClient a(server.port());
    RawLineClient b(server.port());
    a.send("VOLT 1\n");
    ASSERT_TRUE(inst->traffic().wait_for_count(1, REPLY_WAIT_MS));
    QThread::msleep(60);   // the gap under test
    b.send("VOLT 2\nVOLT?\n");
    ASSERT_TRUE(b.line(REPLY_WAIT_MS));
    a.send("*CLS\n");
    ASSERT_TRUE(inst->traffic().wait_for_message("*CLS", REPLY_WAIT_MS));

    const auto e = inst->traffic().entries();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(inst->traffic().messages(), (QStringList{"VOLT 1", "VOLT 2", "VOLT?", "*CLS"}));
    EXPECT_EQ(inst->traffic().messages_of(e[0].session), (QStringList{"VOLT 1", "*CLS"}));
    EXPECT_EQ(inst->traffic().messages_of(e[1].session), (QStringList{"VOLT 2", "VOLT?"}));
    EXPECT_NE(e[0].session, e[1].session);
    for (size_t i = 1; i < e.size(); ++i)
        EXPECT_LE(e[i - 1].t_ns, e[i].t_ns);
    EXPECT_GE(gap_ms(e[0], e[1]), 55.0);
    EXPECT_FALSE(inst->traffic().wait_for_count(5, 20));
    inst->traffic().clear();
    EXPECT_EQ(inst->traffic().count(), 0);
}

// A long soak keeps only the latest messages: the oldest go first, by number and by bytes.
TEST(TrafficLog, KeepsTheLatestMessagesWithinItsBounds)
{
    TrafficLog log;
    const int n = int(TrafficLog::MAX_ENTRIES) + 5;
    for (int i = 0; i < n; ++i)
        log.record(1, QByteArray::number(i));
    EXPECT_EQ(log.count(), n);
    EXPECT_TRUE(log.wait_for_count(n, 0));
    const auto e = log.entries();
    ASSERT_EQ(e.size(), TrafficLog::MAX_ENTRIES);
    EXPECT_EQ(e.front().message, QByteArray("5"));
    EXPECT_EQ(e.back().message, QByteArray::number(n - 1));

    log.clear();
    const QByteArray long_message(1 << 20, 'x');
    const int long_count = int(TrafficLog::MAX_BYTES / long_message.size()) + 3;
    for (int i = 0; i < long_count; ++i)
        log.record(1, long_message + QByteArray::number(i));
    const auto kept = log.entries();
    qint64 bytes = 0;
    for (const auto& k : kept)
        bytes += k.message.size();
    EXPECT_LE(bytes, TrafficLog::MAX_BYTES);
    EXPECT_EQ(kept.back().message, long_message + QByteArray::number(long_count - 1));
    EXPECT_EQ(log.count(), long_count);
    // One message past the byte bound alone is kept, so the latest is always there.
    log.record(1, QByteArray(int(TrafficLog::MAX_BYTES) + 1, 'y'));
    EXPECT_EQ(log.entries().size(), 1u);
}

// A message longer than the input buffer is refused with -223 and dropped to its end, however it
// arrives; the next message is read as usual.
TEST(ScpiEngine, AMessagePastTheInputBufferIsRefusedAndDropped)
{
    auto inst = std::make_shared<EchoInstrument>();
    {
        SimServer server(inst, SimTransportKind::TCP);
        RawLineClient c(server.port());
        ASSERT_TRUE(c.ok());
        const QByteArray too_long = "VOLT 1" + QByteArray(SimInstrument::MAX_MESSAGE_BYTES, ' ');
        const struct {
            const char* title;
            QList<QByteArray> pieces;
        } cases[] = {
            {"one piece", {too_long + "\n"}},
            {"in pieces, the end with the next query", {too_long.left(70000), too_long.mid(70000)}},
            {"far past the buffer", {QByteArray(3 * SimInstrument::MAX_MESSAGE_BYTES, 'z'), QByteArray("?z\n")}},
        };
        for (const auto& cs : cases) {
            SCOPED_TRACE(cs.title);
            inst->traffic().clear();
            for (const QByteArray& piece : cs.pieces)
                c.send(piece);
            if (!cs.pieces.back().endsWith('\n'))
                c.send("\n");
            EXPECT_EQ(c.query("VOLT?"), QByteArray("0\n"));   // the refused "VOLT 1" was not applied
            EXPECT_EQ(c.query("SYST:ERR?"), QByteArray("-223,\"Too much data\"\n"));
            EXPECT_EQ(c.query("SYST:ERR?"), QByteArray("+0,\"No error\"\n"));
            EXPECT_EQ(inst->traffic().messages(), (QStringList{"VOLT?", "SYST:ERR?", "SYST:ERR?"}));
        }
        // Exactly the buffer's size is a message like any other.
        const QByteArray at_cap = "VOLT 3" + QByteArray(SimInstrument::MAX_MESSAGE_BYTES - 6, ' ');
        c.send(at_cap + "\n");
        EXPECT_EQ(c.query("VOLT?"), QByteArray("3\n"));
    }
}

// A "?" inside a quoted string makes no query: the command is executed and never answered.
TEST(ScpiEngine, AQuotedQuestionMarkIsNoQuery)
{
    auto inst = std::make_shared<EchoInstrument>();
    inst->on("LABel", [](const ScpiCall&) { return ScpiReply::none(); });
    SimServer server(inst, SimTransportKind::TCP);
    RawLineClient c(server.port());
    c.send("LAB \"A?B\"\n");
    c.send("LAB 'why?';VOLT 4\n");
    EXPECT_EQ(c.query("*IDN?"), QByteArray("TORVANE,ECHO,42,0.1\n"));   // no empty line before it
    EXPECT_EQ(inst->volts, 4.0);
    EXPECT_EQ(c.query("ECHO? \"x?y\""), QByteArray("\"x?y\"\n"));
    EXPECT_FALSE(scpi_is_query_line("LAB \"A?B\""));
    EXPECT_TRUE(scpi_is_query_line("LAB \"A?B\";VOLT?"));
    EXPECT_TRUE(scpi_is_query_line("*IDN?"));
}

TEST(Faults, EachFaultOverRawTcp)
{
    auto inst = std::make_shared<EchoInstrument>();
    SimServer server(inst, SimTransportKind::TCP);
    RawLineClient c(server.port());

    inst->set_fault(Fault::SILENT);
    EXPECT_EQ(c.query("*IDN?", 150), std::nullopt);
    EXPECT_TRUE(inst->traffic().wait_for_message("*IDN?", REPLY_WAIT_MS));   // received, not answered

    inst->set_fault(Fault::GARBAGE);
    auto g = c.query("VOLT?");
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->contains('\xff'));

    inst->set_fault(Fault::MULTI_LINE);
    inst->set_extra_lines(2);
    EXPECT_EQ(c.query("ECHO? x"), QByteArray("x\n"));
    EXPECT_EQ(c.line(REPLY_WAIT_MS), QByteArray("x\n"));
    EXPECT_EQ(c.line(REPLY_WAIT_MS), QByteArray("x\n"));

    inst->set_fault(Fault::SLOW);
    inst->set_slow_ms(200);
    EXPECT_EQ(c.query("ECHO? slow", 50), std::nullopt);
    EXPECT_EQ(c.line(REPLY_WAIT_MS), QByteArray("slow\n"));

    inst->set_fault(Fault::CLOSE);
    EXPECT_EQ(c.query("*IDN?"), QByteArray());   // end of stream
    inst->set_fault(Fault::NONE);
    RawLineClient again(server.port());
    EXPECT_EQ(again.query("*OPC?"), QByteArray("1\n"));
}

TEST(Faults, SecondConcurrentSessionGetsErrAndSessionsAreCounted)
{
    auto inst = std::make_shared<EchoInstrument>();
    inst->set_reject_second_session(true);
    SimServer server(inst, SimTransportKind::TCP);
    auto first = std::make_unique<RawLineClient>(server.port());
    EXPECT_EQ(first->query("*OPC?"), QByteArray("1\n"));
    {
        RawLineClient second(server.port());
        EXPECT_EQ(second.query("*IDN?"), QByteArray("!Err\n"));
        EXPECT_EQ(first->query("*OPC?"), QByteArray("1\n"));
        EXPECT_EQ(inst->max_concurrent_sessions(), 2);
    }
    first.reset();
    // Alone again: a new session is served normally.
    for (int i = 0; i < 200 && inst->open_sessions() > 0; ++i)
        QThread::msleep(10);
    RawLineClient third(server.port());
    EXPECT_EQ(third.query("*OPC?"), QByteArray("1\n"));
    EXPECT_EQ(inst->sessions_opened(), 3);
}

TEST(Faults, InterleavingDetectorSeesAMessageDuringAnotherQuery)
{
    auto inst = std::make_shared<EchoInstrument>();
    SimServer server(inst, SimTransportKind::TCP);
    RawLineClient a(server.port());
    RawLineClient b(server.port());
    inst->set_slow_ms(800);   // a's dialogue: long enough for b to fall inside it on a loaded machine
    inst->set_fault(Fault::SLOW);
    a.send("ECHO? a\n");
    ASSERT_TRUE(inst->traffic().wait_for_message("ECHO? a", REPLY_WAIT_MS));
    b.send("VOLT 3\n");                  // falls inside a's dialogue
    EXPECT_EQ(a.line(REPLY_WAIT_MS), QByteArray("a\n"));
    ASSERT_TRUE(inst->traffic().wait_for_message("VOLT 3", REPLY_WAIT_MS));
    EXPECT_EQ(inst->interleave_count(), 1);

    // One after the other: nothing counted.
    inst->reset_interleave_count();
    inst->set_fault(Fault::NONE);
    EXPECT_EQ(a.query("ECHO? 1"), QByteArray("1\n"));
    EXPECT_EQ(b.query("ECHO? 2"), QByteArray("2\n"));
    EXPECT_EQ(inst->interleave_count(), 0);
}

TEST(PtyTransport, AnswersOnThePseudoTerminal)
{
    auto inst = std::make_shared<EchoInstrument>();
    SimServer server(inst, SimTransportKind::PTY);
    ASSERT_TRUE(server.pty_name().startsWith("/dev/pts/"));
    EXPECT_EQ(server.resource_string(), "ASRL" + server.pty_name() + "::INSTR");

    const int fd = ::open(server.pty_name().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "*IDN?\n", 6), 6);
    QByteArray got;
    while (!got.endsWith('\n')) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 2000), 0) << got.constData();
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, int(n));
    }
    ::close(fd);
    EXPECT_EQ(got, QByteArray("TORVANE,ECHO,42,0.1\n"));
}
