// Serial ports and ASRL sessions over real pseudo-terminals.

#include "loopback.h"
#include "qt_print.h"

#include "platform/serial/serial_port.h"
#include "platform/visa/software_resource_manager.h"
#include "platform/visa/visa_error.h"

#include <gtest/gtest.h>

#include <future>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

TEST(SerialPort, WriteReadAndBuffers)
{
    PtyPair pty;
    SerialPort port;
    EXPECT_FALSE(port.is_open());
    port.open(pty.slave_name(), 115200, 500, 500);
    EXPECT_TRUE(port.is_open());
    EXPECT_EQ(port.name(), pty.slave_name());
    EXPECT_EQ(port.baudrate(), 115200);

    EXPECT_EQ(port.write(QByteArray("\xAA\x01\x00\x55", 4)), 4);
    EXPECT_EQ(pty.master_read_until(QByteArray("\x55", 1)), QByteArray("\xAA\x01\x00\x55", 4));

    pty.master_write("VOLT 1.5\r\nrest");
    EXPECT_EQ(port.read_until("\r\n", 2000), QByteArray("VOLT 1.5\r\n"));
    // read(n) gives what arrived when the time-out ends, no more than n.
    EXPECT_EQ(port.read(2), QByteArray("re"));
    EXPECT_EQ(port.read(10), QByteArray("st"));
    EXPECT_EQ(port.read(10), QByteArray());
    EXPECT_EQ(port.read_until("\n", 50), QByteArray());

    pty.master_write("stale");
    ASSERT_EQ(port.read(1), QByteArray("s"));  // the rest is now waiting
    EXPECT_EQ(port.bytes_waiting(), 4);
    port.reset_input_buffer();
    EXPECT_EQ(port.bytes_waiting(), 0);
    port.reset_output_buffer();

    port.close();
    EXPECT_FALSE(port.is_open());
    EXPECT_THROW(port.write("x"), SerialError);
    EXPECT_THROW(port.read(1), SerialError);
}

TEST(SerialPort, DiscardingOutputKeepsWhatWasWrittenOnAPty)
{
    // The far end has not read the command yet when the next exchange discards the buffers.
    PtyPair pty;
    SerialPort port;
    port.open(pty.slave_name(), 9600, 500, 500);
    port.write(":VOLT 1.000\n");
    port.reset_output_buffer();
    port.write(":CURR 2.000\n");
    EXPECT_EQ(pty.master_read_until("\n"), QByteArray(":VOLT 1.000\n"));
    EXPECT_EQ(pty.master_read_until("\n"), QByteArray(":CURR 2.000\n"));
}

TEST(SerialPort, OpenIsExclusiveAndErrorsCarryTheOsText)
{
    PtyPair pty;
    SerialPort first, second;
    first.open(pty.slave_name(), 9600, 100, 100);
    try {
        second.open(pty.slave_name(), 9600, 100, 100);
        FAIL() << "a port in use was opened twice";
    } catch (const SerialError& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(pty.slave_name())) << e.what();
    }
    first.close();
    EXPECT_NO_THROW(second.open(pty.slave_name(), 9600, 100, 100));

    SerialPort missing;
    try {
        missing.open("/dev/no-such-port", 9600, 100, 100);
        FAIL();
    } catch (const SerialError& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains("No such file or directory")) << e.what();
    }
    EXPECT_THROW(missing.open(pty.slave_name(), 12345, 100, 100), SerialError);  // no such rate
}

// The exclusive flag belongs to the tty, not to our descriptor: while another descriptor of the
// slave stays open (a simulated bench, a shared adapter) it would outlive our close, and every
// later open by a non-root user would fail with EBUSY. Root ignores the flag, so look at the flag.
TEST(SerialPort, ClosingReleasesTheExclusiveFlagForTheNextOpen)
{
    PtyPair pty;
    const int keeper = ::open(pty.slave_name().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(keeper, 0);
    auto exclusive = [keeper] {
        int flag = -1;
        EXPECT_EQ(::ioctl(keeper, TIOCGEXCL, &flag), 0);
        return flag;
    };
    SerialPort port;
    port.open(pty.slave_name(), 9600, 100, 100);
    EXPECT_EQ(exclusive(), 1) << "held exclusively while open";
    port.close();
    EXPECT_EQ(exclusive(), 0) << "the serial port";

    const QString resource = "ASRL" + pty.slave_name() + "::INSTR";
    SoftwareResourceManager rm(QStringList{resource});
    auto session = rm.open_resource(resource);
    EXPECT_EQ(exclusive(), 1);
    session->close();
    EXPECT_EQ(exclusive(), 0) << "the VISA serial back-end";
    session.reset();
    ::close(keeper);
}

TEST(SerialPort, CloseFromAnotherThreadWakesARead)
{
    PtyPair pty;
    SerialPort port;
    port.open(pty.slave_name(), 9600, 30000, 1000);
    auto blocked = std::async(std::launch::async, [&] {
        try {
            port.read_until("\n", 30000);
        } catch (const SerialError&) {
            return true;
        }
        return false;
    });
    // Either the read is waiting already or it finds the port closed: both end at once.
    port.close();
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(blocked.get());
}

TEST(AsrlSession, QueryAndBlocksOverAPty)
{
    PtyPair pty;
    SoftwareResourceManager rm(QStringList{"ASRL" + pty.slave_name() + "::INSTR"});
    EXPECT_EQ(rm.list_resources(), QStringList{"ASRL" + pty.slave_name() + "::INSTR"});
    auto session = rm.open_resource("ASRL" + pty.slave_name() + "::INSTR");

    auto reply = std::async(std::launch::async, [&] { return session->query("*IDN?"); });
    EXPECT_EQ(pty.master_read_until("\n"), QByteArray("*IDN?\n"));
    pty.master_write("ACME,S1,0,1\n");
    EXPECT_EQ(reply.get(), "ACME,S1,0,1\n");

    const QByteArray data("\n\r\n\r\x00\xff", 6);
    pty.master_write("#16" + data + "\n");
    EXPECT_EQ(session->read_raw(), "#16" + data);

    // The port is taken while the session holds it.
    SerialPort other;
    EXPECT_THROW(other.open(pty.slave_name(), 9600, 100, 100), SerialError);
    try {
        rm.open_resource("ASRL" + pty.slave_name() + "::INSTR");
        FAIL();
    } catch (const VisaError& e) {
        EXPECT_EQ(e.status(), VI_ERROR_RSRC_BUSY);
    }
}

TEST(AsrlSession, SilenceAndHangUp)
{
    PtyPair pty;
    SoftwareResourceManager rm(QStringList{});
    auto session = rm.open_resource("ASRL" + pty.slave_name() + "::INSTR");
    session->set_timeout_ms(100);
    try {
        session->read();
        FAIL();
    } catch (const VisaError& e) {
        EXPECT_EQ(e.status(), VI_ERROR_TMO);
    }
    // The far side going away (an unplugged adapter) is a lost connection.
    pty.close_master();
    try {
        session->read();
        FAIL();
    } catch (const VisaError& e) {
        EXPECT_EQ(e.status(), VI_ERROR_CONN_LOST) << e.what();
    }
}

}  // namespace

namespace {

// A terminal keeps its input across opens: what a closed session was still owed must not reach
// the next one.
TEST(TerminalOpen, DropsWhatWasWaitingBeforeIt)
{
    PtyPair pty;
    pty.master_write("stale reply\n");
    {
        SerialPort port;
        port.open(pty.slave_name(), 9600, 300, 300);
        EXPECT_EQ(port.read_until("\n", 300), QByteArray());
    }
    pty.master_write("stale reply\n");
    SoftwareResourceManager rm{QStringList{}};
    auto session = rm.open_resource(QStringLiteral("ASRL%1::INSTR").arg(pty.slave_name()));
    session->set_timeout_ms(300);
    try {
        const QString got = session->read();
        ADD_FAILURE() << "read what an earlier session was owed: " << got.toStdString();
    } catch (const VisaError& e) {
        EXPECT_EQ(e.status(), VI_ERROR_TMO);
    }
}

// A probe that gave up on a slow "*IDN?" and closed: its answer comes while no session is open,
// or after the next one opened; either way the new session's queries get their own replies.
class LateProbeReply : public ::testing::TestWithParam<bool> {};

TEST_P(LateProbeReply, TheNextSessionsQueriesAreInStep)
{
    const bool before_next_open = GetParam();
    LoopbackResponder responder(
        [](const QByteArray& line) {
            if (line == "*IDN?")
                return LoopbackResponder::Reply{{"ACME,X100,SN42,1.0\n"}, true, false};   // held
            return LoopbackResponder::Reply::text(line.mid(5) + "\n");
        },
        LoopbackResponder::Kind::PTY);
    SoftwareResourceManager rm{QStringList{}};
    {
        auto probe = rm.open_resource(responder.resource());
        probe->set_timeout_ms(200);
        EXPECT_THROW(probe->query("*IDN?"), VisaError);
        probe->close();
    }
    if (before_next_open) {
        responder.release();
        ASSERT_TRUE(responder.wait_sent(1));
    }
    auto session = rm.open_resource(responder.resource());
    session->set_timeout_ms(2000);
    if (!before_next_open) {
        responder.release();
        ASSERT_TRUE(responder.wait_sent(1));
    }
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(session->query(QStringLiteral("ECHO %1").arg(i)), QStringLiteral("%1\n").arg(i));
}

INSTANTIATE_TEST_SUITE_P(Terminal, LateProbeReply, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "AnsweredBeforeTheNextOpen" : "AnsweredAfterTheNextOpen");
});

}  // namespace
