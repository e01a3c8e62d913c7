// The magnetic-field supply against the simulated coil supply on a real pseudo-terminal: the
// command exchange, output control, set points and field conversion, the coil settings file and
// two threads sharing one supply.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "common/console.h"
#include "common/failure_reason.h"
#include "common/number_text.h"
#include "devices/magnetic_field_supply.h"
#include "device_test_support.h"
#include "platform/serial/serial_port.h"
#include "platform/qt_print.h"
#include "sim/sim.h"
#include "support/nested_json.h"
#include "support/stalled_line.h"
#include "support/test_timeouts.h"

namespace {

using conn_test::wait_until;

// Coil settings in a directory of the test's own: cases run as parallel processes.
class CoilDir {
public:
    // The directory member is declared last but is still constructed before this body runs, so its
    // path is valid here. The override belongs to the class and not to one supply, so it must be
    // set before a supply is constructed.
    CoilDir() { MagneticFieldSupply::set_data_dir_override(dir.path() + "/data"); }
    // The override would outlive this object, so it is reset here, before the member's own
    // destructor removes the directory.
    ~CoilDir() { MagneticFieldSupply::set_data_dir_override({}); }
    QString file() const { return dir.path() + "/data/magnetic_field_config.json"; }
    // A failed assertion leaves just this function, and the calling test goes on. Opening for
    // writing truncates, so a second call replaces the whole file.
    void write(const QByteArray& bytes) const
    {
        QDir().mkpath(dir.path() + "/data");
        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QTemporaryDir dir;
};

// A supply connected to the simulator; the connection's traffic and console lines forgotten.
struct CoilBench {
    // The time-out is the supply's reply wait. Cases about silence pass a short one, since they
    // have to wait it out.
    explicit CoilBench(int timeout_ms = with_room_ms(1000))
        : sim(std::make_shared<SimFieldSupply>()), server(sim, SimTransportKind::PTY),
          supply(std::make_unique<MagneticFieldSupply>(server.pty_name(), 9600, timeout_ms))
    {
        EXPECT_TRUE(supply->connect());
        // The line printed by connecting is dropped, so cases can compare the console with what
        // they caused themselves.
        console.clear();
    }
    // The traffic once the sim has handled everything sent so far (a query orders after it).
    QStringList settled()
    {
        // Commands travel in order on one line, so once the extra query has been counted,
        // everything sent before it has arrived too. That query is then taken off the end of the
        // list.
        const int before = sim->traffic().count();
        supply->send_command("*IDN?", true);
        EXPECT_TRUE(sim->traffic().wait_for_count(before + 1, REPLY_WAIT_MS));
        QStringList m = sim->traffic().messages();
        m.removeLast();
        return m;
    }

    // The order of the members matters. The directory comes first because the supply's constructor
    // loads the settings file, and the server must exist before the supply can be given its port
    // name. On the way out the supply is destroyed before the server.
    CoilDir coil;
    std::shared_ptr<SimFieldSupply> sim;
    SimServer server;
    std::unique_ptr<MagneticFieldSupply> supply;
    ConsoleCapture console;
};

// ---- the command exchange ----

struct ExchangeCase {
    const char* name;
    QByteArray raw;                 // exact reply bytes
    // An empty string and no value differ here: a bare line end is a reply with nothing in it,
    // while std::nullopt means that no reply came.
    std::optional<QString> reply;   // what send_command answers
};

TEST(FieldSupplyExchange, RepliesAsTheyArrive)
{
    const QByteArray long_line = QByteArray(300, 'x') + "\n";
    // Trimming touches just the two ends. In "a\nb" the inner line feed stays, because bytes that
    // arrive in the same write are returned with the reply.
    const ExchangeCase cases[] = {
        {"only CR LF", "\r\n", QString()},
        {"one and CR LF", "1\r\n", QString("1")},
        {"300 bytes before the line feed", long_line, QString(300, 'x')},
        {"bytes after the line feed in one write", "a\nb", QString("a\nb")},
        {"blanks around", "  5.025 \r\n", QString("5.025")},
    };
    // A reply ends at its first line feed: the reply wait would run for ten minutes.
    constexpr int TEN_MINUTES_MS = 600000;
    CoilBench b(TEN_MINUTES_MS);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        b.sim->set_next_raw_reply(c.raw);
        // The query runs on its own thread so the test can limit how long it waits for an answer.
        auto reply = std::async(std::launch::async, [&b] { return b.supply->send_command(":MEAS?", true); });
        // A query that misses the line feed would block get(), and the future's destructor as
        // well, for ten minutes. Setting the time-out to zero lets such a query end, so the case
        // fails instead of hanging.
        const bool at_line_feed = reply.wait_for(std::chrono::milliseconds(REPLY_WAIT_MS)) == std::future_status::ready;
        if (!at_line_feed)
            b.supply->timeout_ms = 0;  // ends the wait the line feed should have ended
        EXPECT_TRUE(at_line_feed) << "the query waited on after its line feed";
        EXPECT_EQ(reply.get(), c.reply);
        // Restored for the next reply, which must again be ended by its line feed and not by a
        // short wait.
        b.supply->timeout_ms = TEN_MINUTES_MS;
    }
    EXPECT_TRUE(b.console.lines().isEmpty()) << b.console.lines().join("|").toStdString();
}

TEST(FieldSupplyExchange, SilenceIsNoReplyAndNoError)
{
    CoilBench b(200);
    b.sim->set_fault(Fault::SILENT);
    // Running out of time is an ordinary result here: no exception and no console line.
    EXPECT_EQ(b.supply->send_command(":MEAS?", true), std::nullopt);
    EXPECT_TRUE(b.console.lines().isEmpty());
    // Writes never read.
    EXPECT_EQ(b.supply->send_command(":VOLT 1.000"), std::nullopt);
}

TEST(FieldSupplyExchange, CrLfLineEndsAreTrimmed)
{
    CoilBench b;
    b.sim->set_crlf(true);
    EXPECT_EQ(b.supply->query_output_status(), QString("OFF"));
    // The supply's own word is returned, trimmed but not translated: "0" is not turned into "OFF".
    b.sim->set_numeric_output(true);
    EXPECT_EQ(b.supply->query_output_status(), QString("0"));
}

TEST(FieldSupplyExchange, InvalidUtf8IsAnErrorWithItsConsoleLine)
{
    CoilBench b;
    // The literal is split because a hex escape takes in every hex digit that follows, so the "5"
    // would otherwise become part of the second escape.
    b.sim->set_next_raw_reply("\xff\xfe" "5\n");
    EXPECT_THROW(b.supply->send_command(":MEAS?", true), std::runtime_error);
    ASSERT_EQ(b.console.lines().size(), 1);
    EXPECT_TRUE(b.console.lines()[0].startsWith("命令发送异常: "));
    // The operations built on it catch it.
    b.console.clear();
    // 0xC3 opens a two-byte UTF-8 sequence, and 0x28 cannot continue it.
    b.sim->set_next_raw_reply("\xc3\x28\n");
    EXPECT_EQ(b.supply->query_voltage(), std::nullopt);
    EXPECT_TRUE(b.console.contains("查询电压失败: "));
}

TEST(FieldSupplyExchange, ZeroTimeOutWritesAndReadsNothing)
{
    CoilBench b(0);
    EXPECT_EQ(b.supply->send_command(":MEAS?", true), std::nullopt);
    EXPECT_TRUE(b.sim->traffic().wait_for_message(":MEAS?", REPLY_WAIT_MS));
}

TEST(FieldSupplyExchange, NotConnectedRaisesWithoutAConsoleLine)
{
    CoilDir coil;
    MagneticFieldSupply supply("/dev/ttyNONE9");
    ConsoleCapture console;
    // EXPECT_THROW would check just the type; the catch block allows the message to be compared as
    // well.
    try {
        supply.send_command(":OUTP?", true);
        FAIL() << "no error";
    } catch (const FieldSupplyNotConnected& e) {
        EXPECT_STREQ(e.what(), "串口[/dev/ttyNONE9]未连接");
    }
    EXPECT_TRUE(console.lines().isEmpty());
    // Unlike the raw send_command(), the setters catch the error, print it with their own prefix
    // and return false. The status query answers "未知" without a line, so two lines are expected in
    // the end.
    EXPECT_FALSE(supply.set_output(true));
    EXPECT_TRUE(supply.output_enabled.known_off());
    EXPECT_EQ(supply.query_output_status(), QString("未知"));
    EXPECT_FALSE(supply.set_voltage(1.0));
    EXPECT_EQ(console.lines(), (QStringList{"设置输出失败: 串口[/dev/ttyNONE9]未连接",
                                            "设置电压失败: 串口[/dev/ttyNONE9]未连接"}));
}

TEST(FieldSupplyExchange, LateReplyIsDroppedByTheNextDiscard)
{
    // The reply is delayed by 400 ms and the query gives up after 150 ms, so the answer arrives
    // when nobody is waiting for it.
    CoilBench b(150);
    b.sim->set_slow_ms(400);
    b.sim->set_fault(Fault::SLOW);
    EXPECT_EQ(b.supply->send_command(":OUTP?", true), std::nullopt);
    // The late "OFF" lands in the port's input buffer...
    ASSERT_TRUE(wait_until([&] { return b.supply->_serial()->bytes_waiting() > 0; }, REPLY_WAIT_MS));
    b.sim->set_fault(Fault::NONE);
    // The fresh answer now reads "0", so it cannot be mistaken for the stale "OFF".
    b.sim->set_numeric_output(true);
    // ...and the next command's discard removes it.
    EXPECT_EQ(b.supply->send_command(":OUTP?", true), QString("0"));
}

TEST(FieldSupplyExchange, ALateReplyNeverAnswersTheNextQuery)
{
    const int time_out = with_room_ms(500);
    CoilBench b(time_out);
    // 200 Gs asks for 5.025 A. Through the 2.2 Ω coil that takes 11.055 V, below the 12 V set
    // point, so the current limit decides. The two readings differ, and a swapped reply would be
    // noticed.
    ASSERT_TRUE(b.supply->set_voltage_and_field(12.0, 200.0));
    ASSERT_TRUE(b.supply->output_on());
    b.settled();
    ASSERT_EQ(b.sim->live_current(), 5.025);
    b.console.clear();
    // The voltage's reply comes after its query gave up, while the next query is being asked.
    b.sim->hold_next_reply();
    EXPECT_EQ(b.supply->query_voltage(), std::nullopt);
    ASSERT_TRUE(b.sim->wait_for_held_reply(REPLY_WAIT_MS));
    // A quarter of the time-out places the late voltage inside the next query's wait. Discarding
    // old input just before sending would be too early to catch it.
    b.sim->release_reply(time_out / 4);
    EXPECT_EQ(b.supply->query_current(), 5.025) << "the late voltage answered the current's query";
    EXPECT_EQ(b.supply->query_voltage(), 11.055);
    EXPECT_TRUE(b.console.lines().isEmpty()) << b.console.lines().join("|").toStdString();

    // A reply that never comes (a query the supply does not know) costs the next query one quiet
    // read time-out, then it is answered.
    expect_unknown_commands({":MEAS:POW?"});
    EXPECT_EQ(b.supply->send_command(":MEAS:POW?", true), std::nullopt);
    EXPECT_EQ(b.supply->query_current(), 5.025);
}

TEST(FieldSupplyExchange, AHungUpPortIsALostLinkWithItsReason)
{
    CoilBench b(300);
    ASSERT_TRUE(b.supply->output_on());
    b.console.clear();
    b.server.stop();   // the far end goes away
    EXPECT_THROW(b.supply->send_command(":OUTP?", true), SerialError);
    ASSERT_FALSE(b.console.lines().isEmpty());
    EXPECT_TRUE(b.console.lines()[0].startsWith("串口通信失败: ")) << b.console.lines()[0].toStdString();
    // The link is lost, and nobody can tell what the output does now.
    EXPECT_EQ(b.supply->state.load(), MagneticFieldSupply::DeviceState::ERROR);
    // No value means neither known on nor known off; keeping the last "on" would claim something
    // that can no longer be checked.
    EXPECT_EQ(b.supply->output_enabled.value(), std::nullopt);
    EXPECT_TRUE(b.supply->link_failure().contains("Input/output error")) << b.supply->link_failure().toStdString();
    b.console.clear();
    {
        FailureReasonScope reason;
        // With the link gone the switch must fail, and the reason it hands on is the original port
        // error rather than a general "not connected".
        EXPECT_FALSE(b.supply->set_output(false));
        EXPECT_TRUE(reason.reason().contains("Input/output error")) << reason.reason().toStdString();
    }
    EXPECT_EQ(b.supply->query_output_status(), QString("未知"));
    // A new connect clears the loss.
    b.supply->disconnect();
    // disconnect() is enough to empty the stored reason; no reconnect is made here.
    EXPECT_EQ(b.supply->link_failure(), QString());
}

// The bench's line stalled, with what filling it printed cleared.
struct StalledCoilLine : StalledLine {
    // The base constructor fills the line first, then the body clears the console, so a case sees
    // just the lines of its own calls.
    explicit StalledCoilLine(CoilBench& b) : StalledLine(*b.sim, b.supply->_serial()) { b.console.clear(); }
};

TEST(FieldSupplyOutcomes, ASetPointWhoseWriteTimesOutIsUnknown)
{
    // One setter with its console prefix and the cached values it must give up. The field set
    // point has no flag of its own, because it becomes unknown together with the current.
    struct Case {
        const char* name;
        std::function<bool(MagneticFieldSupply&)> set;
        const char* prefix;
        bool voltage_unknown, current_unknown;
    };
    const Case cases[] = {
        {"voltage", [](MagneticFieldSupply& s) { return s.set_voltage(5.0); }, "设置电压失败: ", true, false},
        {"current", [](MagneticFieldSupply& s) { return s.set_current(1.0); }, "设置电流失败: ", false, true},
        {"voltage and field", [](MagneticFieldSupply& s) { return s.set_voltage_and_field(5.0, 40.0); }, "设置失败: ",
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoilBench b(200);
        // Known set points come first, so a NaN afterwards can come just from the write that timed
        // out, and the value not involved can be seen to stay.
        ASSERT_TRUE(b.supply->set_voltage_and_field(3.0, 20.0));
        {
            StalledCoilLine stalled(b);
            FailureReasonScope reason;
            EXPECT_FALSE(c.set(*b.supply));
            // The reason carries no prefix; the console line is the setter's prefix followed by
            // the same text.
            EXPECT_EQ(reason.reason(), "设定结果未知: Write timeout");
            EXPECT_TRUE(b.console.contains(QString::fromUtf8(c.prefix) + "设定结果未知: Write timeout"))
                << b.console.lines().join("|").toStdString();
        }
        // No query reads a set value back: the cache says it does not know.
        EXPECT_EQ(std::isnan(b.supply->voltage_setpoint.load()), c.voltage_unknown);
        EXPECT_EQ(std::isnan(b.supply->current_setpoint.load()), c.current_unknown);
        EXPECT_EQ(std::isnan(b.supply->field_setpoint.load()), c.current_unknown);
        // The record shows an unknown set point as a missing value instead of passing the NaN on.
        EXPECT_EQ(b.supply->get_measurement().field_setpoint.has_value(), !c.current_unknown);
        // A time-out is no lost link.
        EXPECT_EQ(b.supply->state.load(), MagneticFieldSupply::DeviceState::CONNECTED);
    }
}

TEST(FieldSupplyOutcomes, ASwitchWhoseWriteTimesOutIsReadBackOnce)
{
    CoilBench b(200);
    ASSERT_TRUE(b.supply->output_on());
    {
        // The read-back's own write times out too: the output state is unknown, with both reasons.
        StalledCoilLine stalled(b);
        FailureReasonScope reason;
        // Two writes fail in this one call: the switch itself and the query that should find out
        // what became of it. The reason names both in that order.
        EXPECT_FALSE(b.supply->output_off());
        EXPECT_EQ(reason.reason(), "输出状态未知: Write timeout; 读回失败: Write timeout");
        EXPECT_EQ(b.supply->output_enabled.value(), std::nullopt);
        EXPECT_EQ(b.supply->get_measurement().output_enabled, std::nullopt);
    }
    // A read that answers settles it again.
    EXPECT_EQ(b.supply->query_output_status(), QString("ON"));
    EXPECT_TRUE(b.supply->output_enabled.known_on());
}

TEST(FieldSupplyOutcomes, ASwitchWhoseWriteTimesOutIsDecidedByAReadBackThatAnswers)
{
    // The output stays on in both cases, so the read-back says ON each time. Asked for on, that is
    // success with a warning; asked for off, it is a failure.
    struct Case {
        const char* name;
        bool enabled;
        bool result;
        const char* line;
    };
    // The output is on and the switch never reaches the supply.
    const Case cases[] = {
        {"read back as asked", true, true, "[WARNING] 设置输出超时，读回输出为ON: Write timeout"},
        {"read back as before", false, false, "设置输出失败: 读回输出为ON (Write timeout)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoilBench b(with_room_ms(250));
        ASSERT_TRUE(b.supply->output_on());
        StalledCoilLine stalled(b);
        // set_output() needs a thread of its own, because the line has to be released between its
        // timed-out write and its read-back. The reason scope is opened on the thread that makes
        // the call.
        auto switched = std::async(std::launch::async, [&b, &c] {
            FailureReasonScope reason;
            const bool done = b.supply->set_output(c.enabled);
            return std::make_pair(done, reason.reason());
        });
        // The switch's write has timed out: the supply reads its line again before the read-back.
        ASSERT_TRUE(poll_until([&b] { return b.console.contains("串口通信失败: Write timeout"); }));
        // Releasing the line earlier could let the switch through, and there would be no time-out
        // to recover from.
        b.sim->release_input();
        const auto [done, reason] = switched.get();
        EXPECT_EQ(done, c.result);
        // A switch confirmed by the read-back leaves no failure reason, although its warning was
        // printed.
        EXPECT_EQ(reason, c.result ? QString() : QString("读回输出为ON (Write timeout)"));
        EXPECT_TRUE(b.console.contains(c.line)) << b.console.lines().join("|").toStdString();
        // The cache holds what the supply said.
        EXPECT_TRUE(b.supply->output_enabled.known_on());
        EXPECT_TRUE(b.sim->output());
    }
}

// ---- link and output ----

TEST(FieldSupplyLink, ConnectDisconnectAndReconnect)
{
    CoilBench b;
    EXPECT_EQ(b.supply->state.load(), MagneticFieldSupply::DeviceState::CONNECTED);
    b.supply->disconnect();
    EXPECT_EQ(b.supply->state.load(), MagneticFieldSupply::DeviceState::DISCONNECTED);
    // The port object remains after disconnecting and is merely closed, so it can still be asked
    // whether it is open.
    ASSERT_TRUE(b.supply->_serial());
    EXPECT_FALSE(b.supply->_serial()->is_open());
    b.supply->disconnect();   // nothing open: no message
    EXPECT_EQ(b.console.lines(), QStringList{"磁场电源已断开"});

    // A port still held is closed first, so the exclusive open does not refuse the reconnect.
    ASSERT_TRUE(b.supply->connect());
    // This second connect runs while the port is already held.
    EXPECT_TRUE(b.supply->connect());
    EXPECT_EQ(b.console.lines().last(), "磁场电源已连接: " + b.server.pty_name() + " (9600 baud)");
    EXPECT_EQ(b.supply->query_output_status(), QString("OFF"));
}

TEST(FieldSupplyLink, FailedConnectIsErrorAndDisconnectLeavesIt)
{
    CoilDir coil;
    MagneticFieldSupply supply("/dev/ttyNONE9");
    ConsoleCapture console;
    {
        // The reason is left for the window that reports the failure.
        FailureReasonScope reason;
        EXPECT_FALSE(supply.connect());
        EXPECT_TRUE(reason.reason().contains("/dev/ttyNONE9")) << reason.reason().toStdString();
        // The console line is the prefix plus the very reason left in the scope, so both places
        // tell the same story.
        EXPECT_EQ(console.lines(), QStringList{"连接失败: " + reason.reason()});
    }
    EXPECT_EQ(supply.state.load(), MagneticFieldSupply::DeviceState::ERROR);
    ASSERT_EQ(console.lines().size(), 1);
    supply.disconnect();
    // Nothing was open to close, so disconnect() neither prints nor replaces ERROR with
    // DISCONNECTED.
    EXPECT_EQ(supply.state.load(), MagneticFieldSupply::DeviceState::ERROR);
    {
        FieldSupplyGuard guard(supply);   // never connected: leaving does nothing
        EXPECT_EQ(&guard.supply(), &supply);
    }
    EXPECT_EQ(console.lines().size(), 1);
}

TEST(FieldSupplyLink, GuardDisconnectsWhenAnErrorEndsTheScope)
{
    CoilBench b;
    // The exception passes through the guard's scope, so its destructor runs during unwinding,
    // before the error is caught.
    EXPECT_THROW(
        {
            FieldSupplyGuard guard(*b.supply);
            throw std::runtime_error("step failed");
        },
        std::runtime_error);
    EXPECT_EQ(b.supply->state.load(), MagneticFieldSupply::DeviceState::DISCONNECTED);
}

TEST(FieldSupplyOutput, SwitchesAndRemembersWhatItCommanded)
{
    CoilBench b;
    EXPECT_TRUE(b.supply->output_on());
    EXPECT_TRUE(b.supply->output_enabled.known_on());
    EXPECT_EQ(b.supply->query_output_status(), QString("ON"));
    EXPECT_TRUE(b.supply->output_off());
    EXPECT_TRUE(b.supply->output_enabled.known_off());
    // Raw output commands do not touch the remembered state.
    b.supply->send_command(":OUTP ON");
    EXPECT_TRUE(b.supply->output_enabled.known_off());
    EXPECT_EQ(b.console.lines(), (QStringList{"输出已开启", "输出已关闭"}));
    // The one ":OUTP?" comes from the status query above. A switch whose write succeeds is not
    // read back.
    EXPECT_EQ(b.settled(), (QStringList{":OUTP ON", ":OUTP?", ":OUTP OFF", ":OUTP ON"}));
    EXPECT_EQ(b.supply->get_supported_functions().size(), 8);
}

TEST(FieldSupplyOutput, SilentSupplyStillConnectsAndSwitches)
{
    CoilBench b(100);
    b.sim->set_fault(Fault::SILENT);
    // Switching just writes, so a supply that does not answer cannot make it fail.
    EXPECT_TRUE(b.supply->set_output(true));
    EXPECT_TRUE(b.supply->output_enabled.known_on());
    // Connected but unanswered gives no value, which differs from the "未知" returned when there is
    // no connection.
    EXPECT_EQ(b.supply->query_output_status(), std::nullopt);
    EXPECT_EQ(b.supply->query_current(), std::nullopt);
}

// ---- set points ----

struct FieldCase {
    // A field request with the exact commands and console lines it must cause, in order. An empty
    // traffic list means that the request was refused before anything was sent.
    const char* name;
    double field;
    bool auto_voltage;
    double resistance;
    bool result;
    QStringList traffic;
    QStringList console;
};

TEST(FieldSupplySetField, TrafficAndConsoleLines)
{
    // 200 Gs × 0.025125 gives 5.025 A, and 5.025 A × 2.2 Ω × 1.2 gives 13.266 V. With 10 Ω the
    // same sum is 60.30 V, so 30 V is sent instead. For -150 Gs the size 3.76875 A is rounded to
    // 3.769 A, which converts back to 150.01 Gs. The long 13.266000000000002 is the unrounded
    // double; the command carries three decimals.
    const FieldCase cases[] = {
        {"200 Gs with the defaults", 200.0, true, 2.2, true,
         {":VOLT 13.266", ":CURR 5.025"},
         {"电压已设置: 13.266000000000002V", "自动设置电压: 13.27V (电流5.025A)",
          "电流已设置: 5.025A (等效磁场: 200.0Gs)", "磁场已设置: 200.0Gs → 5.025A"}},
        {"the 30 V cap", 200.0, true, 10.0, true,
         {":VOLT 30.000", ":CURR 5.025"},
         {"所需电压60.30V超过电源最大值30.0V", "电压已设置: 30.0V", "自动设置电压: 30.00V (电流5.025A)",
          "电流已设置: 5.025A (等效磁场: 200.0Gs)", "磁场已设置: 200.0Gs → 5.025A"}},
        {"negative field, auto voltage off", -150.0, false, 2.2, true,
         {":CURR 3.769"},
         {"电流已设置: 3.769A (等效磁场: 150.01Gs)", "磁场已设置: -150.0Gs → 3.769A"}},
        {"no resistance: no voltage", 40.0, true, 0.0, true,
         {":CURR 1.005"},
         {"电流已设置: 1.005A (等效磁场: 40.0Gs)", "磁场已设置: 40.0Gs → 1.005A"}},
        {"just above the maximum", 200.01, true, 2.2, false, {}, {"磁场超出范围: |200.01| > 200.0Gs"}},
        {"NaN", std::nan(""), true, 2.2, false, {}, {"磁场超出范围: |nan| > 200.0Gs"}},
        {"infinity", -std::numeric_limits<double>::infinity(), true, 2.2, false, {},
         {"磁场超出范围: |-inf| > 200.0Gs"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bench for each case, so the cached set points start at 0.0 and the traffic holds
        // one request.
        CoilBench b;
        b.supply->coil_resistance = c.resistance;
        EXPECT_EQ(b.supply->set_field(c.field, c.auto_voltage), c.result);
        EXPECT_EQ(b.console.lines(), c.console);
        EXPECT_EQ(b.settled(), c.traffic);
        // The cache keeps the field as asked for, sign included, and not the value converted back
        // from the rounded current. After a refusal it still holds its initial 0.0.
        if (c.result)
            EXPECT_EQ(b.supply->field_setpoint.load(), c.field);
        else
            EXPECT_EQ(b.supply->field_setpoint.load(), 0.0);
    }
}

TEST(FieldSupplySetField, ExactlyThirtyVoltsPassesWithoutTheLimitLine)
{
    CoilBench b;
    // The largest resistance whose automatic voltage for 40 Gs stays at or below 30.0 V.
    const double current = b.supply->field_to_current(40.0);
    // 25 V across the coil times 1.2 is exactly 30 V on paper, but rounding may land just above
    // it. The loop lowers the resistance one representable step at a time until the product fits.
    double r = 25.0 / current;
    while ((current * r) * 1.2 > 30.0)
        r = std::nextafter(r, 0.0);
    b.supply->coil_resistance = r;
    // The factors are multiplied in the same order and grouping as in the loop, since another
    // grouping could differ in the last bit and the comparison below is exact.
    const double v = (current * r) * 1.2;
    EXPECT_TRUE(b.supply->set_field(40.0));
    EXPECT_FALSE(b.console.contains("超过电源最大值"));
    EXPECT_EQ(b.supply->voltage_setpoint.load(), v);
    // value(0) gives an empty string when nothing was sent, so the case fails there instead of
    // reading past the list.
    EXPECT_EQ(b.settled().value(0), ":VOLT " + format_fixed(v, 3));
}

TEST(FieldSupplySetField, EachFailedStepPrintsItsOwnLine)
{
    CoilBench b;
    b.supply->disconnect();
    b.console.clear();
    // A failed voltage step does not stop the current step, so both errors are printed. The
    // figures in between are 100 Gs → 2.513 A, and 2.513 × 2.2 × 1.2 = 6.63 V.
    EXPECT_FALSE(b.supply->set_field(100.0));
    const QString missing = "串口[" + b.server.pty_name() + "]未连接";
    EXPECT_EQ(b.console.lines(), (QStringList{"设置电压失败: " + missing, "自动设置电压: 6.63V (电流2.513A)",
                                              "设置电流失败: " + missing}));
    // The current and field caches change just when the command went out, so both keep their
    // initial value.
    EXPECT_EQ(b.supply->current_setpoint.load(), 0.0);
    EXPECT_EQ(b.supply->field_setpoint.load(), 0.0);
}

TEST(FieldSupplySetPoints, VoltageCurrentAndCombined)
{
    CoilBench b;
    EXPECT_TRUE(b.supply->set_voltage(0.0));
    // 0.0625 is exact in binary and lies halfway between two three-decimal values; it is sent as
    // 0.062, the even neighbour.
    EXPECT_TRUE(b.supply->set_current(0.0625));
    EXPECT_TRUE(b.supply->set_voltage_and_field(12.0, 200.0));
    EXPECT_EQ(b.supply->voltage_setpoint.load(), 12.0);
    EXPECT_EQ(b.supply->current_setpoint.load(), 5.025);
    // The command for -200 Gs is the same as for +200 Gs, as the current is sent without a sign.
    // The direction survives just in the field set point.
    EXPECT_TRUE(b.supply->set_voltage_and_field(12.0, -200.0));
    EXPECT_EQ(b.supply->field_setpoint.load(), -200.0);
    EXPECT_EQ(b.settled(), (QStringList{":VOLT 0.000", ":CURR 0.062", ":APPL 12.000,5.025", ":APPL 12.000,5.025"}));
    EXPECT_EQ(b.console.lines()[2], "已设置: 12.0V, 5.025A (200.0Gs)");
    EXPECT_EQ(b.sim->voltage_setpoint(), 12.0);
    EXPECT_EQ(b.sim->current_setpoint(), 5.025);
}

TEST(FieldSupplySetField, AVoltageThatDidNotTakeFailsTheFieldWithItsReason)
{
    // A resistance that makes the automatic voltage no number (0 A through it): the current still
    // goes out, as each step is tried, but the field is not reported as set.
    CoilBench b;
    b.supply->coil_resistance = std::numeric_limits<double>::infinity();
    FailureReasonScope reason;
    EXPECT_FALSE(b.supply->set_field(0.0));
    // The automatic voltage came out as NaN, which the voltage check refuses with the same text as
    // a negative value.
    EXPECT_EQ(reason.reason(), "电压不能为负数");
    EXPECT_EQ(b.settled(), QStringList{":CURR 0.000"});
    for (const QString& line : b.console.lines())
        EXPECT_FALSE(line.startsWith("磁场已设置")) << line.toStdString();
}

TEST(FieldSupplySetPoints, RefusalsSendNothing)
{
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    CoilBench b;
    // Each entry pairs a call with the single line it must print. NaN is listed for every setter
    // because a plain "less than zero" test would let it through. 200.5 Gs lies just beyond the
    // default 200 Gs.
    const std::pair<std::function<bool()>, const char*> refused[] = {
        {[&] { return b.supply->set_voltage(-0.001); }, "电压不能为负数"},
        {[&] { return b.supply->set_voltage(nan); }, "电压不能为负数"},
        {[&] { return b.supply->set_voltage(inf); }, "电压不能为负数"},
        {[&] { return b.supply->set_current(-1.0); }, "电流不能为负数"},
        {[&] { return b.supply->set_current(nan); }, "电流不能为负数"},
        {[&] { return b.supply->set_voltage_and_field(-1.0, 10.0); }, "参数超出范围"},
        {[&] { return b.supply->set_voltage_and_field(5.0, 200.5); }, "参数超出范围"},
        {[&] { return b.supply->set_voltage_and_field(nan, 10.0); }, "参数超出范围"},
        {[&] { return b.supply->set_voltage_and_field(5.0, nan); }, "参数超出范围"},
    };
    for (const auto& [call, line] : refused) {
        b.console.clear();
        EXPECT_FALSE(call());
        EXPECT_EQ(b.console.lines(), QStringList{QString::fromUtf8(line)});
    }
    // Checked once after the whole table: had any of the calls sent something, it would be in this
    // list.
    EXPECT_TRUE(b.settled().isEmpty());
    EXPECT_EQ(b.supply->voltage_setpoint.load(), 0.0);
}

TEST(FieldSupplyReadings, QueriesAndTheRecord)
{
    CoilBench b;
    ASSERT_TRUE(b.supply->set_field(100.0));
    ASSERT_TRUE(b.supply->output_on());
    // 6.634 V leaves the coil its 2.513 A, which takes 5.529 V.
    EXPECT_EQ(b.supply->query_current(), 2.513);
    EXPECT_EQ(b.supply->query_voltage(), 5.529);
    // 2.513 A / 0.025125 gives 100.02 Gs. The measured field differs a little from the 100.0 Gs
    // asked for, because the current was rounded to three decimals.
    EXPECT_EQ(b.supply->query_field(), 100.02);
    const FieldSupplyReading r = b.supply->get_measurement();
    EXPECT_EQ(r.voltage, 5.529);
    EXPECT_EQ(r.field_gauss, 100.02);
    EXPECT_EQ(r.output_enabled, true);
    EXPECT_EQ(r.field_setpoint, 100.0);
    // The order of the keys is compared too, so moving a field in the record breaks this check.
    EXPECT_EQ(r.to_record().keys(),
              (QStringList{"voltage", "current", "field_gauss", "output_enabled", "field_setpoint", "timestamp"}));
    // The time changes from run to run, so just its length is checked.
    EXPECT_EQ(r.timestamp.size(), 8);

    // A measured 0.0 A: no field in the record, 0.0 from query_field.
    ASSERT_TRUE(b.supply->output_off());
    EXPECT_EQ(b.supply->query_field(), 0.0);
    EXPECT_EQ(b.supply->get_measurement().field_gauss, std::nullopt);

    // A number followed by a unit is a failed query; white space only is no value, silently.
    b.console.clear();
    // The raw reply stands in for the answer to the next query. The text must be a number from end
    // to end; reading "1.5 A" as 1.5 would hide a damaged reply.
    b.sim->set_next_raw_reply("1.5 A\n");
    EXPECT_EQ(b.supply->query_current(), std::nullopt);
    EXPECT_TRUE(b.console.lines().value(0).startsWith("查询电流失败: "));
    b.console.clear();
    b.sim->set_next_raw_reply(" \r\n");
    EXPECT_EQ(b.supply->query_current(), std::nullopt);
    EXPECT_TRUE(b.console.lines().isEmpty());
}

TEST(FieldSupplyConversions, RoundingTable)
{
    CoilDir coil;
    MagneticFieldSupply s;
    // 100 × 0.025125 is 2.5125, which becomes 2.513. Converting that back gives 100.02, so the two
    // conversions are not exact inverses.
    EXPECT_EQ(s.field_to_current(100), 2.513);
    EXPECT_EQ(s.current_to_field(2.513), 100.02);
    EXPECT_EQ(s.field_to_current(200), 5.025);
    EXPECT_EQ(s.get_max_current(), 5.025);
    // The conversion keeps the sign; it is set_field() that sends the current without it.
    EXPECT_EQ(s.field_to_current(-150), -3.769);
    // A zero factor would mean dividing by zero when going from current to field, so both
    // directions answer 0.0.
    s.current_per_gauss = 0.0;
    EXPECT_EQ(s.current_to_field(3.0), 0.0);
    EXPECT_EQ(s.field_to_current(100), 0.0);
}

// ---- coil settings file ----

TEST(FieldSupplyCoilFile, SavesTheGoldenBytesAndLoadsThemBack)
{
    CoilDir coil;
    MagneticFieldSupply s;
    ConsoleCapture console;
    EXPECT_EQ(s.config_file, coil.file());
    EXPECT_TRUE(s.save_config());   // creates the missing "data" directory
    QFile f(coil.file());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The comparison is byte for byte: key order, two-space indent, "200.0" with its decimal, the
    // Chinese model name as plain UTF-8 and no line feed at the end.
    EXPECT_EQ(f.readAll(), QByteArray("{\n  \"max_field_gauss\": 200.0,\n  \"current_per_gauss\": 0.025125,\n"
                                      "  \"model\": \"SCPI电源\",\n  \"coil_resistance\": 2.2\n}"));
    EXPECT_EQ(console.lines(), QStringList{"线圈配置已保存: 最大磁场=200.0Gs, 比例=0.025125A/Gs, 电阻=2.2Ω"});

    s.max_field_gauss = 150.5;
    s.current_per_gauss = 0.03;
    // Zero is a legal resistance and must come back as 0.0, not be taken for a missing value and
    // replaced by the default 2.2.
    s.coil_resistance = 0.0;
    s.model = "Coil-X";
    ASSERT_TRUE(s.save_config());
    MagneticFieldSupply t;   // the constructor loads it
    EXPECT_EQ(t.max_field_gauss.load(), 150.5);
    EXPECT_EQ(t.current_per_gauss.load(), 0.03);
    EXPECT_EQ(t.coil_resistance.load(), 0.0);
    EXPECT_EQ(t.model, "Coil-X");
    EXPECT_EQ(console.lines().last(), "线圈配置已加载: 最大磁场=150.5Gs, 比例=0.03A/Gs, 电阻=0.0Ω");
}

TEST(FieldSupplyCoilFile, MissingKeysTakeDefaultsAndExtraKeysAreIgnored)
{
    CoilDir coil;
    // Constructed before the file exists, so the load below is the first one that finds it.
    MagneticFieldSupply s;
    s.model = "Other";
    // The maximum is written as an integer and still has to load as 300.0; the CR LF line ends
    // must do no harm.
    coil.write("{\r\n  \"max_field_gauss\": 300,\r\n  \"extra\": [1, 2]\r\n}");
    EXPECT_TRUE(s.load_config());
    EXPECT_EQ(s.max_field_gauss.load(), 300.0);
    // A missing key resets its value to the default; it does not keep the "Other" set before the
    // load.
    EXPECT_EQ(s.model, "SCPI电源");
    EXPECT_EQ(s.current_per_gauss.load(), 0.025125);
}

TEST(FieldSupplyCoilFile, RefusalsChangeNothing)
{
    // Each file must be refused as a whole. Several of them hold a usable maximum of 100.0 next to
    // the fault, which would show if values were applied before the check was complete. The object
    // itself counts as a level, so 128 nested arrays make 129.
    const std::pair<const char*, QByteArray> files[] = {
        {"a list", "[1, 2]"},
        {"not JSON", "{max_field_gauss: 1"},
        {"a string for a number", "{\"coil_resistance\": \"2.2\"}"},
        {"null for a number", "{\"max_field_gauss\": null}"},
        {"a number for the model", "{\"model\": 5}"},
        {"zero current per gauss", "{\"current_per_gauss\": 0}"},
        {"negative maximum", "{\"max_field_gauss\": -1.0}"},
        {"overflowing number", "{\"max_field_gauss\": 1e999}"},
        {"byte-order mark", "\xef\xbb\xbf{\"max_field_gauss\": 100.0}"},
        {"nested 100 000 levels", "{\"max_field_gauss\": 100.0, \"x\": " + nested_arrays(100000) + "}"},
        {"nested 129 levels", "{\"max_field_gauss\": 100.0, \"x\": " + nested_arrays(128) + "}"},
        {"an integer past 64 bits", "{\"max_field_gauss\": 100000000000000000000}"},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        CoilDir coil;
        MagneticFieldSupply s;
        // These differ from both the defaults and the file's 100.0, so a reset or a partial load
        // would be noticed.
        s.max_field_gauss = 123.0;
        s.model = "Kept";
        // Written after the supply was constructed, so its constructor has not already tried to
        // load the bad file.
        coil.write(bytes);
        ConsoleCapture console;
        const FailureReasonScope failure;
        EXPECT_FALSE(s.load_config());
        ASSERT_EQ(console.lines().size(), 1);
        EXPECT_TRUE(console.lines()[0].startsWith("加载配置失败: ")) << console.lines()[0].toStdString();
        // The printed reason is handed on for the box that reports the failure.
        EXPECT_EQ("加载配置失败: " + failure.reason(), console.lines()[0]);
        EXPECT_EQ(s.max_field_gauss.load(), 123.0);
        EXPECT_EQ(s.current_per_gauss.load(), 0.025125);
        EXPECT_EQ(s.model, "Kept");
    }
    // The refusal of a deep file names its reason; 128 levels in all still load.
    {
        CoilDir coil;
        MagneticFieldSupply s;
        coil.write("{\"max_field_gauss\": 100.0, \"x\": " + nested_arrays(128) + "}");
        ConsoleCapture console;
        EXPECT_FALSE(s.load_config());
        EXPECT_EQ(console.lines(), QStringList{"加载配置失败: " + coil.file() + ": JSON 嵌套层数超过 128"});
        // The new text replaces the refused file. 127 arrays plus the object make 128 levels,
        // exactly the limit.
        coil.write("{\"max_field_gauss\": 100.0, \"x\": " + nested_arrays(127) + "}");
        EXPECT_TRUE(s.load_config());
        EXPECT_EQ(s.max_field_gauss.load(), 100.0);
    }
    // No file: false, silently.
    CoilDir empty;
    MagneticFieldSupply s;
    ConsoleCapture console;
    // A file that is not there is a normal first start and prints nothing, unlike a file that
    // cannot be used.
    EXPECT_FALSE(s.load_config());
    EXPECT_TRUE(console.lines().isEmpty());
}

TEST(FieldSupplyCoilFile, NegativeResistanceMeansNoAutomaticVoltage)
{
    CoilDir coil;
    // The file is written before the supply is constructed, so here the constructor does the
    // loading.
    coil.write("{\"coil_resistance\": -1.0}");
    MagneticFieldSupply s;
    // The value is kept as read, while a negative maximum field makes the whole file be refused.
    EXPECT_EQ(s.coil_resistance.load(), -1.0);
}

// ---- two threads on one supply ----

TEST(FieldSupplyThreads, TwoThreadsQueryingAtOnceEachGetTheirOwnReply)
{
    CoilBench b;
    // 5.5 V could drive 2.5 A through the 2.2 Ω coil, so the 1.0 A limit decides and the voltage
    // settles at 2.2 V. "ON", 2.2 and 1.0 cannot be confused with each other.
    ASSERT_TRUE(b.supply->set_voltage(5.5));
    ASSERT_TRUE(b.supply->set_current(1.0));
    ASSERT_TRUE(b.supply->output_on());
    // Both threads count into this, so it has to be atomic.
    std::atomic<int> wrong{0};
    auto worker = std::async(std::launch::async, [&] {
        for (int i = 0; i < 40; ++i)
            if (b.supply->query_output_status() != QString("ON"))
                ++wrong;
    });
    for (int i = 0; i < 40; ++i) {
        // One measurement asks for more than one value, which gives the other thread's status
        // query chances to slip in between. A reply taken by the wrong thread changes one of these
        // readings.
        const FieldSupplyReading r = b.supply->get_measurement();
        if (r.voltage != 2.2 || r.current != 1.0)
            ++wrong;
    }
    // Waits for the worker, so its last mismatches are counted before the total is checked.
    worker.get();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(FieldSupplyThreads, DisconnectDuringAWaitReturnsPromptly)
{
    CoilBench b(20000);
    b.sim->set_fault(Fault::SILENT);
    auto worker = std::async(std::launch::async, [&] { return b.supply->query_voltage(); });
    // The query must be on the line before disconnect() is called, or the case would merely test a
    // supply that is not connected.
    ASSERT_TRUE(b.sim->traffic().wait_for_message(":MEAS?", REPLY_WAIT_MS));
    b.supply->disconnect();
    // Far less than the 20 s reply wait.
    ASSERT_EQ(worker.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The interrupted query ends as one without a value; the closing of the port does not escape
    // as an exception.
    EXPECT_EQ(worker.get(), std::nullopt);
    // The worker's failure must not turn the deliberate disconnect into ERROR.
    EXPECT_EQ(b.supply->state.load(), MagneticFieldSupply::DeviceState::DISCONNECTED);
}

}  // namespace
