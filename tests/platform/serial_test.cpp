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
