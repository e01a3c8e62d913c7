// The pulse-board driver against the simulated board on a pseudo-terminal, through the real serial
// layer: connection, the command exchange with its faults, setters, configure, run control and
// the two queries.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QThread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <functional>
#include <limits>

#include "common/console.h"
#include "common/failure_reason.h"
#include "devices/pulse_generator.h"
#include "platform/serial/port_lister.h"
#include "platform/serial/serial_port.h"
#include "sim/sim.h"
#include "support/test_timeouts.h"

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// In this form byte n starts at character 3n, which the setter table below uses to find a payload
// inside a frame.
std::string spaced(const QByteArray& bytes)
{
    return bytes.toHex(' ').toUpper().toStdString();
}

// Each test gets its own simulated board, a server that puts it on a pseudo-terminal, and a driver
// opened on that terminal. A test typically arranges a fault or a payload on the board, calls the
// driver, then checks the return value, the driver's stored params or status, the console lines or
// the requests the board recorded.
class PulseBoardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gen.connect());
        gen._response_timeout_ms = with_room_ms(150);   // failures need not wait the full half second
    }

    // Every request frame the board received, in order.
    std::vector<std::string> frames() const
    {
        std::vector<std::string> out;
        for (const auto& e : board->traffic().entries())
            out.push_back(spaced(e.message));
        return out;
    }
    std::vector<int> commands() const { return board->request_commands(); }
    // Bounded wait until the port holds input (a late reply has arrived).
    bool wait_input(int timeout_ms)
    {
        // Only the sleeps are counted, in steps of 5 ms, so the real wait is a little longer than
        // timeout_ms. The bytes are left unread for the next exchange to deal with.
        for (int i = 0; i < timeout_ms; i += 5) {
            if (gen.serial->bytes_waiting() > 0)
                return true;
            QThread::msleep(5);
        }
        return false;
    }

    // The order of these members matters: the server needs the board, and the driver needs the
    // server's terminal name. Destruction runs the other way, so the driver goes before the
    // terminal it has open.
    std::shared_ptr<SimPulseBoard> board = std::make_shared<SimPulseBoard>();
    std::unique_ptr<SimServer> server = std::make_unique<SimServer>(board, SimTransportKind::PTY);
    PulseGenerator gen{server->pty_name()};
};

}  // namespace

TEST_F(PulseBoardTest, ConnectionLifecycleAndTextForms)
{
    EXPECT_TRUE(gen.connected);
    EXPECT_EQ(gen.repr(), "<PulseGenerator port=" + server->pty_name() + " connected=True>");
    EXPECT_EQ(gen.text(), "脉冲板 @ " + server->pty_name());

    gen.disconnect();
    EXPECT_FALSE(gen.serial);
    EXPECT_FALSE(gen.connected);
    gen.disconnect();   // twice: only clears the flag again
    EXPECT_FALSE(gen.connected);
    EXPECT_EQ(gen.repr(), "<PulseGenerator port=" + server->pty_name() + " connected=False>");

    // Reconnect after a disconnect, then with the port still held and the flag cleared: the held
    // port is released first, so the exclusive open succeeds and exchanges work.
    ASSERT_TRUE(gen.connect());
    gen.connected = false;
    // Keeps a handle on the old port, so that its closing can still be checked once connect() has
    // put a new one in gen.serial.
    const auto first = gen.serial;
    ASSERT_TRUE(gen.connect());
    EXPECT_TRUE(gen.connected);
    EXPECT_NE(gen.serial, first);
    EXPECT_FALSE(first->is_open());
    EXPECT_TRUE(gen.start());

    ConsoleCapture console;
    PulseGenerator missing("/dev/does-not-exist-pulse");
    EXPECT_FALSE(missing.connect());
    // Only the prefix of the message is compared. value(0) gives an empty string when nothing was
    // printed, so a missing line fails the check instead of reading past the end of the list.
    EXPECT_TRUE(console.lines().value(0).startsWith("连接失败: ")) << console.lines().join("|").toStdString();
    EXPECT_FALSE(missing.serial);
    EXPECT_FALSE(missing.connected);
    missing.disconnect();
    EXPECT_FALSE(missing.connected);
}

TEST_F(PulseBoardTest, ClosingReleasesTheExclusiveMode)
{
    // The simulator keeps its slave open, so the tty outlives our descriptor: the flag must be
    // cleared by us, or a non-root user could never open the port again.
    gen.disconnect();
    // O_NOCTTY keeps the terminal from becoming the test's controlling terminal. Root may open a
    // terminal even in exclusive mode, so a successful open proves little and the flag itself is
    // read with TIOCGEXCL.
    const int fd = ::open(server->pty_name().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    int excl = -1;
    ASSERT_EQ(::ioctl(fd, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0);
    ::close(fd);
}

TEST_F(PulseBoardTest, ExchangeTable)
{
    // arrange sets one fault or prepared reply on the board, then a single status query runs. A
    // refusal still hands back the payload with ok false, while a time-out gives an empty one. A
    // null payload means that its content is not compared.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool ok;
        const char* console;     // first console line, or "" for none
        const char* payload;     // hex of the payload handed back
    };
    // Replies for another command and garbage before the header are passed over within the same
    // wait. A damaged frame makes the parser empty its buffer, so the driver sees nothing usable
    // and runs into its time-out: a bad CRC, a bad tail and plain silence all print the same line.
    // The cut frame is 12 of 21 bytes and is still being waited for when time runs out.
    const std::vector<Case> cases = {
        {"plain status query", [] {}, true, "", "00 00 00 00 00 00 00 00 00 00"},
        {"bit 7 in the reply", [&] { board->set_reply_bit7(true); }, true, "", "00 00 00 00 00 00 00 00 00 00"},
        {"foreign reply in its own write", [&] { board->set_foreign_reply(SimPulseBoard::ForeignReply::OWN_WRITE); },
         true, "", "00 00 00 00 00 00 00 00 00 00"},
        {"foreign reply in the same write",
         [&] { board->set_foreign_reply(SimPulseBoard::ForeignReply::SAME_WRITE); }, true, "",
         "00 00 00 00 00 00 00 00 00 00"},
        {"byte by byte", [&] { board->set_byte_by_byte(true); }, true, "", "00 00 00 00 00 00 00 00 00 00"},
        {"leading garbage 00", [&] { board->set_leading_garbage(hex("00")); }, true, "",
         "00 00 00 00 00 00 00 00 00 00"},
        {"leading garbage AA AA", [&] { board->set_leading_garbage(hex("AAAA")); }, true, "",
         "00 00 00 00 00 00 00 00 00 00"},
        {"five bytes of garbage", [&] { board->set_leading_garbage(hex("0102030405")); }, true, "",
         "00 00 00 00 00 00 00 00 00 00"},
        {"refused with status 2", [&] { board->set_status_override(0x20, 2); }, false, "命令执行失败，状态码: 0x2",
         "00 00 00 00 00 00 00 00 00 00"},
        {"refused with status 0x2A", [&] { board->set_status_override(0x20, 0x2A); }, false,
         "命令执行失败，状态码: 0x2a", "00 00 00 00 00 00 00 00 00 00"},
        {"silence", [&] { board->set_fault(Fault::SILENT); }, false, "响应超时", ""},
        {"bad CRC", [&] { board->set_next_reply(hex("AA5501200100 00FFFFAA7D")); }, false, "响应超时", ""},
        {"bad tail", [&] { board->set_next_reply(SimPulseBoard::reply_frame(0x20, 0).left(10) + hex("7E")); }, false,
         "响应超时", ""},
        {"cut frame", [&] { board->set_next_reply(SimPulseBoard::reply_frame(0x20, 0, QByteArray(10, 0)).left(12)); },
         false, "响应超时", ""},
        {"length 257 then a good frame",
         [&] {
             // 01 01 is a length of 257, one more than the parser accepts. It empties the buffer,
             // and the good frame sent right behind is lost with it.
             board->set_next_reply(hex("AA5501200101") + SimPulseBoard::reply_frame(0x20, 0, QByteArray(10, 0)));
         },
         false, "响应超时", ""},
        {"length 256 is a reply", [&] { board->set_next_reply(SimPulseBoard::reply_frame(0x20, 0, QByteArray(255, 1))); },
         true, "", nullptr},
        {"address 02", [&] { board->set_next_reply(SimPulseBoard::frame(0x20, QByteArray(11, 0), 2)); }, true, "",
         "00 00 00 00 00 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        board->clear_faults();
        c.arrange();
        ConsoleCapture console;
        const auto [ok, payload] = gen._send_command(VorlanCommand::GET_STATUS);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(console.lines().value(0).toStdString(), std::string(c.console));
        if (c.payload) {
            EXPECT_EQ(spaced(payload), c.payload);
        }
        // Whatever went wrong, the next exchange is clean.
        board->clear_faults();
        EXPECT_TRUE(gen._send_command(VorlanCommand::GET_STATUS).first);
    }
}

TEST_F(PulseBoardTest, ExchangeWithoutAPortAndWithTheFlagCleared)
{
    ConsoleCapture console;
    PulseGenerator never("/dev/null-pulse");
    // A marker in the receive buffer: it must survive, which shows that the refusal comes before
    // the exchange clears old input.
    never.protocol.rx_buffer = "kept";
    EXPECT_EQ(never._send_command(0x20), std::make_pair(false, QByteArray()));
    EXPECT_EQ(console.lines(), QStringList{"错误：串口未连接"});
    EXPECT_EQ(never.protocol.rx_buffer, "kept");
    EXPECT_FALSE(never.start());
    EXPECT_EQ(never.query_status(), nullptr);

    gen.connected = false;   // a caller's flag: the open port is still used
    board->traffic().clear();
    EXPECT_TRUE(gen.start());
    EXPECT_EQ(commands(), std::vector<int>{0x10});
}

TEST_F(PulseBoardTest, LateReplyIsDroppedByTheNextDiscard)
{
    // Late past the driver's own time-out, whatever room this build gives it.
    board->set_slow_ms(2 * gen._response_timeout_ms);
    board->set_fault(Fault::SLOW);
    ConsoleCapture console;
    EXPECT_FALSE(gen._send_command(VorlanCommand::GET_STATUS).first);
    EXPECT_EQ(console.lines(), QStringList{"响应超时"});
    // The test must go on only when the late bytes are really in the port; otherwise they could
    // arrive after the next exchange has discarded old input, and the case would not be tested.
    ASSERT_TRUE(wait_input(REPLY_WAIT_MS)) << "the late reply arrives after the wait";
    board->set_fault(Fault::NONE);
    // The late status reply must not be taken for the answer to STOP (nor confuse it).
    board->force_state(1, 5);
    EXPECT_TRUE(gen.stop());
    EXPECT_EQ(gen.status.state, PulseState::IDLE);
}

TEST_F(PulseBoardTest, HangUpIsACommunicationError)
{
    // Stopping the server hangs up the terminal, so the driver meets an input/output error rather
    // than silence and prints a different line from the time-out.
    server->stop();
    ConsoleCapture console;
    EXPECT_FALSE(gen._send_command(VorlanCommand::START).first);
    ASSERT_FALSE(console.lines().isEmpty());
    EXPECT_TRUE(console.lines()[0].startsWith("通信错误: ")) << console.lines()[0].toStdString();
}

TEST_F(PulseBoardTest, SetterTable)
{
    // The frame text has three forms: a whole frame, a payload after '*', or "" when nothing may
    // be sent. A '*' alone asks only that exactly one frame went out.
    struct Case {
        const char* name;
        std::function<bool(PulseGenerator&)> call;
        bool ok;
        const char* frame;     // the one request sent, or "" for none
        const char* console;   // the refusal line, or ""
    };
    // NaN compares false with every bound, so a test written as below minimum or above maximum
    // would let it through; the range check has to refuse it.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Limits are inclusive and tried on both sides: dead time 10 and 10000 pass, 9 and 10001 do
    // not. Out-of-range values are refused before anything is sent. Integers travel little-endian,
    // so 200000, which is 0x30D40, goes out as 40 0D 03 00.
    const std::vector<Case> cases = {
        {"frequency 1000", [](auto& g) { return g.set_frequency(1000.0); }, true,
         "AA 55 01 02 04 00 00 00 7A 44 43 CE AA 7D", ""},
        {"frequency at FREQ_MIN", [](auto& g) { return g.set_frequency(0.1); }, true, "*CD CC CC 3D", ""},
        {"frequency at FREQ_MAX", [](auto& g) { return g.set_frequency(3000000.0); }, true, "*", ""},
        {"frequency 0.09", [](auto& g) { return g.set_frequency(0.09); }, false, "", "频率超出范围: 0.09Hz"},
        {"frequency 10 MHz", [](auto& g) { return g.set_frequency(10000000.0); }, false, "",
         "频率超出范围: 10000000.0Hz"},
        {"frequency NaN", [nan](auto& g) { return g.set_frequency(nan); }, false, "", "频率超出范围: nanHz"},
        {"width 100", [](auto& g) { return g.set_pulse_width(100); }, true, "*64 00 00 00 00 00 00 00", ""},
        {"width 60 s", [](auto& g) { return g.set_pulse_width(60000000000LL); }, true, "*00 58 47 F8 0D 00 00 00", ""},
        {"width 99", [](auto& g) { return g.set_pulse_width(99); }, false, "", "脉宽超出范围: 99ns"},
        {"width 60 s + 1 ns", [](auto& g) { return g.set_pulse_width(60000000001LL); }, false, "",
         "脉宽超出范围: 60000000001ns"},
        {"dead time 10", [](auto& g) { return g.set_dead_time(10); }, true, "*0A 00", ""},
        {"dead time 10000", [](auto& g) { return g.set_dead_time(10000); }, true, "*10 27", ""},
        {"dead time 9", [](auto& g) { return g.set_dead_time(9); }, false, "", "死区时间超出范围: 9ns"},
        {"dead time 10001", [](auto& g) { return g.set_dead_time(10001); }, false, "", "死区时间超出范围: 10001ns"},
        {"mode burst", [](auto& g) { return g.set_mode(PulseMode::BURST); }, true,
         "AA 55 01 01 01 00 01 F4 FB AA 7D", ""},
        {"bias 5 V", [](auto& g) { return g.set_bias(BiasSetting::BIAS_5V); }, true,
         "AA 55 01 07 01 00 01 6D DC AA 7D", ""},
        {"count 0", [](auto& g) { return g.set_pulse_count(0); }, true, "*00 00 00 00", ""},
        {"count 2^32-1", [](auto& g) { return g.set_pulse_count(4294967295LL); }, true, "*FF FF FF FF", ""},
        {"start delay 5", [](auto& g) { return g.set_start_delay(5); }, true, "*05 00 00 00", ""},
        {"interval 200000", [](auto& g) { return g.set_pulse_interval(200000); }, true, "*40 0D 03 00", ""},
        {"start", [](auto& g) { return g.start(); }, true, "AA 55 01 10 00 00 D7 35 AA 7D", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        board->traffic().clear();
        ConsoleCapture console;
        EXPECT_EQ(c.call(gen), c.ok);
        // Taken before the clean-up below, whose stop() sends one more request.
        const std::vector<std::string> sent = frames();
        const std::string expected = c.frame;
        if (expected.empty()) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            if (expected[0] == '*') {   // only the payload is given: it follows the 6 head bytes
                const std::string payload = expected.substr(1);
                if (!payload.empty()) {
                    // Six head bytes take 18 characters, three for each byte with its space. Only
                    // as many characters as the expected payload has are compared, so the CRC and
                    // tail behind it are left out.
                    EXPECT_EQ(sent[0].substr(18, payload.size()), payload);
                }
            } else {
                EXPECT_EQ(sent[0], expected);
            }
        }
        EXPECT_EQ(console.lines().value(0).toStdString(), std::string(c.console));
        if (!c.ok)
            board->force_state(0);
        board->clear_faults();
        // The start row leaves the board running; stopping after each row gives the next one an
        // idle board.
        gen.stop();
    }
}

TEST_F(PulseBoardTest, SettersStoreOnlyWhatTheBoardAccepted)
{
    ASSERT_TRUE(gen.set_frequency(0.1));
    EXPECT_EQ(gen.params.frequency, 0.1);   // the double, not its float neighbour
    board->set_status_override(0x03, 2);
    EXPECT_FALSE(gen.set_pulse_width(5000));
    EXPECT_EQ(gen.params.pulse_width, 1000);
    board->traffic().clear();
    // These values fail while being packed into their u32 field, which throws, unlike the range
    // checks of frequency, width and dead time, which return false. Packing comes before sending,
    // so no frame leaves and the stored count stays at its default.
    EXPECT_THROW(gen.set_pulse_count(-1), std::out_of_range);
    EXPECT_THROW(gen.set_start_delay(4294967296LL), std::out_of_range);
    EXPECT_THROW(gen.set_pulse_interval(-5), std::out_of_range);
    EXPECT_EQ(board->traffic().count(), 0);
    EXPECT_EQ(gen.params.pulse_count, 1);
}

TEST_F(PulseBoardTest, RunControlUpdatesTheStatusOnlyWhenAccepted)
{
    ASSERT_TRUE(gen.start());
    EXPECT_EQ(gen.status.state, PulseState::RUNNING);
    EXPECT_TRUE(gen.status.output_enabled);
    ASSERT_TRUE(gen.pause());
    EXPECT_EQ(gen.status.state, PulseState::PAUSED);
    ASSERT_TRUE(gen.resume());
    EXPECT_EQ(gen.status.state, PulseState::RUNNING);
    EXPECT_TRUE(gen.status.output_enabled);
    EXPECT_FALSE(gen.start());   // the board refuses a second start: ERR_STATE
    // With no reply the driver cannot know whether the board stopped, so it leaves the last
    // confirmed state in place.
    board->set_fault(Fault::SILENT);
    EXPECT_FALSE(gen.stop());
    EXPECT_EQ(gen.status.state, PulseState::RUNNING);
    EXPECT_TRUE(gen.status.output_enabled);
    board->set_fault(Fault::NONE);
    ASSERT_TRUE(gen.stop());
    EXPECT_EQ(gen.status.state, PulseState::IDLE);
    EXPECT_FALSE(gen.status.output_enabled);
    ConsoleCapture console;
    // The driver does not judge the order of run commands itself: resume from idle is sent, and
    // the board refuses it with status 4.
    EXPECT_FALSE(gen.resume());
    EXPECT_EQ(console.lines(), QStringList{"命令执行失败，状态码: 0x4"});
}

TEST_F(PulseBoardTest, ConfigureOrderAndFailures)
{
    PulseParams cont;
    ASSERT_TRUE(gen.configure(cont));
    // Frequency, width, dead time and bias go first and the mode last. A continuous set-up leaves
    // out the three burst settings. The traffic was not cleared after SetUp, so this list also
    // shows that connecting sends no request.
    EXPECT_EQ(commands(), (std::vector<int>{0x02, 0x03, 0x08, 0x07, 0x01}));

    PulseParams burst;
    burst.mode = PulseMode::BURST;
    burst.pulse_count = 10;
    burst.pulse_interval = 200000;
    board->traffic().clear();
    ASSERT_TRUE(gen.configure(burst));
    // Burst adds 0x05, 0x06 and 0x04 between the bias and the mode, so the board has all the
    // values by the time the mode is switched.
    EXPECT_EQ(commands(), (std::vector<int>{0x02, 0x03, 0x08, 0x07, 0x05, 0x06, 0x04, 0x01}));
    EXPECT_EQ(board->params().pulse_count, 10u);
    EXPECT_EQ(board->params().mode, 1);

    // Above FREQ_MAX: not sent, the rest is, and the result is false.
    PulseParams fast = burst;
    fast.frequency = 5000000.0;
    board->traffic().clear();
    ConsoleCapture console;
    EXPECT_FALSE(gen.configure(fast));
    EXPECT_EQ(commands(), (std::vector<int>{0x03, 0x08, 0x07, 0x05, 0x06, 0x04, 0x01}));
    EXPECT_EQ(console.lines(), QStringList{"频率超出范围: 5000000.0Hz"});

    // The board refuses the width alone: everything is sent, the width keeps its old value.
    PulseParams next;
    next.frequency = 2000.0;
    next.pulse_width = 3000;
    next.dead_time = 200;
    board->set_status_override(0x03, 2);
    board->traffic().clear();
    EXPECT_FALSE(gen.configure(next));
    EXPECT_EQ(commands(), (std::vector<int>{0x02, 0x03, 0x08, 0x07, 0x01}));
    EXPECT_EQ(gen.params.pulse_width, 1000);
    EXPECT_EQ(gen.params.frequency, 2000.0);
    EXPECT_EQ(gen.params.dead_time, 200);
    board->clear_faults();

    // A start delay its u32 field cannot hold throws after four frames.
    for (qint64 delay : {qint64(-1), qint64(4294967296LL)}) {
        SCOPED_TRACE(delay);
        PulseParams bad = burst;
        bad.start_delay = delay;
        bad.frequency = 3000.0;
        board->traffic().clear();
        EXPECT_THROW(gen.configure(bad), std::out_of_range);
        EXPECT_EQ(commands(), (std::vector<int>{0x02, 0x03, 0x08, 0x07}));
        // The settings sent before the throw stay in force and are stored: nothing is rolled back.
        EXPECT_EQ(gen.params.frequency, 3000.0);
    }
}

TEST_F(PulseBoardTest, ConfigureNamesTheFirstRefusalWhenSeveralSettingsAreRefused)
{
    // Settings are tried in the order of the test above, and the first refusal is the one kept. In
    // the second row the board refuses the width with status 3, and only after it does the
    // driver's range check refuse the dead time 20000, so the reason names status 3.
    const struct {
        const char* name;
        double frequency;
        qint64 dead_time;
        bool board_refuses_width;
        const char* reason;
    } cases[] = {
        {"two range refusals", 5000000.0, 5, false, "频率超出范围: 5000000.0Hz"},
        {"the board's refusal, then a range refusal", 2000.0, 20000, true, "命令执行失败，状态码: 0x3"},
        {"a range refusal, then the board's", 0.01, 200, true, "频率超出范围: 0.01Hz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PulseParams p;
        p.frequency = c.frequency;
        p.dead_time = c.dead_time;
        if (c.board_refuses_width)
            board->set_status_override(0x03, 3);
        // A stale reason is planted first: keeping the first refusal must not mean keeping a text
        // from before the call.
        set_failure_reason(QStringLiteral("left over from an earlier call"));
        EXPECT_FALSE(gen.configure(p));
        EXPECT_EQ(failure_reason().toStdString(), std::string(c.reason));
        board->clear_faults();
    }
}

TEST_F(PulseBoardTest, StatusQueryPayloads)
{
    // query_status() returns a pointer to the driver's own record, not a copy, so the next
    // successful query changes what the pointer shows.
    PulseStatus* first = gen.query_status();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, &gen.status);
    EXPECT_EQ(gen.query_status(), first);   // the same record every time

    board->set_status_payload(hex("02 01 05000000 07000000"));
    ASSERT_NE(gen.query_status(), nullptr);
    EXPECT_EQ(gen.status.state, PulseState::PAUSED);
    EXPECT_TRUE(gen.status.output_enabled);
    EXPECT_EQ(gen.status.pulse_output, 5u);
    EXPECT_EQ(gen.status.total_pulses, 7u);

    board->set_status_payload(hex("01 02 09000000 09000000"));
    ASSERT_NE(gen.query_status(), nullptr);
    EXPECT_TRUE(gen.status.output_enabled) << "any non-zero output byte";

    // A copy, because the record itself may change. The three replies below (too short, unknown
    // state, refused) all offer a pulse count of 1, while the record must keep 9.
    const PulseStatus before = gen.status;
    board->set_status_payload(hex("01 01 01000000 010000"));   // 9 bytes
    EXPECT_EQ(gen.query_status(), nullptr);
    board->set_status_payload(hex("07 00 01000000 01000000"));  // state 7
    EXPECT_THROW(gen.query_status(), EnumValueError);
    board->set_status_payload(hex("01 01 01000000 01000000"));
    board->set_status_override(0x20, 4);   // refused, payload ignored
    EXPECT_EQ(gen.query_status(), nullptr);
    EXPECT_EQ(gen.status.state, before.state);
    EXPECT_EQ(gen.status.pulse_output, before.pulse_output);
}

TEST_F(PulseBoardTest, ParameterQueryLayouts)
{
    // Offsets: mode 0, frequency 1, width 5 as u64, dead time 13 as u32, bias 17, start delay 18,
    // interval 22, count 26, output count 30; 34 bytes in all.
    const QByteArray defaults = hex("00 0000 7A44 E803000000000000 64000000 00 00000000 E8030000 01000000 00000000");
    ASSERT_EQ(defaults.size(), 34);
    EXPECT_EQ(spaced(SimPulseBoard::params_payload(SimPulseBoard::Params{}, 0)), spaced(defaults));

    SimPulseBoard::Params p;
    p.mode = 1;
    p.frequency = 0.1f;
    p.pulse_width = 60000000000ULL;
    p.dead_time = 500;
    p.bias = 1;
    p.start_delay = 7;
    p.pulse_interval = 200000;
    p.pulse_count = 10;
    QByteArray payload = SimPulseBoard::params_payload(p, 4);
    // Offset 13 is 1 + 4 + 8. The setter sends dead time in two bytes and stops at 10000, but the
    // query reads four bytes and applies no such range, so 70000 comes through.
    payload.replace(13, 4, vorlan_u32(70000));   // a dead time the setter could never send
    board->set_params_payload(payload);
    PulseParams* got = gen.query_params();
    ASSERT_EQ(got, &gen.params);
    EXPECT_EQ(got->mode, PulseMode::BURST);
    EXPECT_EQ(got->frequency, 0.10000000149011612);
    EXPECT_EQ(got->pulse_width, 60000000000LL);
    EXPECT_EQ(got->dead_time, 70000);
    EXPECT_EQ(got->bias, BiasSetting::BIAS_5V);
    EXPECT_EQ(got->start_delay, 7);
    EXPECT_EQ(got->pulse_interval, 200000);
    EXPECT_EQ(got->pulse_count, 10);
    EXPECT_EQ(got->pulse_output, 4u);

    // Short layout (30 bytes; 33 reads the same, its last 3 bytes ignored).
    const QByteArray short_defaults = hex("00 0000 7A44 E8030000 64000000 00 00000000 E8030000 01000000 00000000");
    for (const QByteArray& shortp : {short_defaults, short_defaults + hex("FFFFFF")}) {
        SCOPED_TRACE(shortp.size());
        board->set_params_payload(shortp);
        ASSERT_NE(gen.query_params(), nullptr);
        EXPECT_EQ(gen.params.mode, PulseMode::CONTINUOUS);
        EXPECT_EQ(gen.params.frequency, 1000.0);
        EXPECT_EQ(gen.params.pulse_width, 1000);
        EXPECT_EQ(gen.params.dead_time, 100);
        EXPECT_EQ(gen.params.pulse_interval, 1000);
        EXPECT_EQ(gen.params.pulse_count, 1);
    }
    board->set_params_payload(short_defaults.left(29));
    EXPECT_EQ(gen.query_params(), nullptr);

    // Bias 2: mode, frequency, width and dead time are already overwritten.
    QByteArray bad_bias = SimPulseBoard::params_payload(p, 0);
    bad_bias[17] = 2;
    board->set_params_payload(bad_bias);
    // Reset to defaults so that the checks below show which fields were stored before the throw:
    // fields are stored one by one in payload order, and the count stays 1 although 10 was sent.
    gen.params = PulseParams{};
    EXPECT_THROW(gen.query_params(), EnumValueError);
    EXPECT_EQ(gen.params.mode, PulseMode::BURST);
    EXPECT_EQ(gen.params.pulse_width, 60000000000LL);
    EXPECT_EQ(gen.params.dead_time, 500);
    EXPECT_EQ(gen.params.bias, BiasSetting::BIAS_0V);
    EXPECT_EQ(gen.params.pulse_count, 1);
}

TEST_F(PulseBoardTest, SimulatedBoardRunsABurstToCompletion)
{
    PulseParams burst;
    burst.mode = PulseMode::BURST;
    burst.pulse_width = 10000;   // 10 us
    burst.pulse_interval = 20000;
    burst.pulse_count = 3;
    ASSERT_TRUE(gen.configure(burst));
    ASSERT_TRUE(gen.start());
    bool completed = false;
    bool saw_gap = false;
    // Up to 200 polls with 10 ms between them, so about two seconds at least before giving up.
    // saw_gap stays true once a poll has found the board waiting between pulses.
    for (int i = 0; i < 200 && !completed; ++i) {
        const PulseStatus* s = gen.query_status();
        ASSERT_NE(s, nullptr);
        saw_gap = saw_gap || s->state == PulseState::WAITING_INTERVAL;
        completed = s->state == PulseState::COMPLETED;
        if (!completed)
            QThread::msleep(10);
    }
    ASSERT_TRUE(completed);
    EXPECT_TRUE(saw_gap);
    EXPECT_EQ(gen.status.pulse_output, 3u);
    EXPECT_FALSE(gen.pause()) << "nothing to pause after completion";
    ASSERT_TRUE(gen.start()) << "a completed burst starts again";
    ASSERT_TRUE(gen.stop());
    // Asks the board itself, as stop() alone has already set the driver's own status to idle.
    ASSERT_NE(gen.query_status(), nullptr);
    EXPECT_EQ(gen.status.state, PulseState::IDLE);
    EXPECT_EQ(gen.status.pulse_output, 0u);
}

TEST(PulsePorts, ListingComesFromTheSerialLister)
{
    set_serial_port_lister([] {
        return QList<SerialPortInfo>{{"/dev/ttyUSB0", "CH340", ""}, {"/dev/ttyS1", "", ""}};
    });
    const auto ports = list_available_ports();
    // Undone before the first ASSERT, which could leave the test early and the fake lister in
    // place for later tests.
    set_serial_port_lister(nullptr);
    ASSERT_EQ(ports.size(), 2);
    EXPECT_EQ(ports[0], qMakePair(QString("/dev/ttyUSB0"), QString("CH340")));
    EXPECT_EQ(ports[1].first, "/dev/ttyS1");
}
