// PowerSupply against the simulated supplies (RIGOL, Keysight, Keithley, ITECH) over raw TCP and HiSLIP.

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "common/console.h"
#include "common/failure_reason.h"
#include "devices/power_supply.h"
#include "devices/scpi_error_queue.h"
#include "devices/driver_test_bench.h"
#include "device_manager.h"
#include "support/test_timeouts.h"

namespace {

// The cast does no run-time check, so the bench must have been built around a SimPowerSupply. The
// result shares ownership with the bench, so a test can go on inspecting the simulator through it.
std::shared_ptr<SimPowerSupply> sim_supply(SimBench& bench)
{
    return std::static_pointer_cast<SimPowerSupply>(bench.instrument);
}

// The reason a read gave instead of a value; a read that gave a value fails the test.
template <typename Read>
std::string read_refusal(Read&& read)
{
    try {
        const auto value = read();
        ADD_FAILURE() << "the read gave a value: " << ::testing::PrintToString(value);
    } catch (const std::runtime_error& e) {
        // Only std::runtime_error and what derives from it counts as a refusal. Another exception
        // type passes through the helper and fails the test by itself.
        return e.what();
    }
    // Reached only after ADD_FAILURE, which does not stop the test. A caller that compares the
    // text then sees an empty reason.
    return {};
}

// ---------------------------------------------------------------------------------------------
// Without an instrument

TEST(PowerSupplyOffline, ChannelCountFollowsTheModelTable)
{
    struct Row {
        const char* model;
        int channels;
    };
    // Near-identical names pin the table down: E36312A has three channels while E3632A has one.
    // The lower-case e36312a gives the same 3 as its upper-case form, and an empty model name
    // falls to one channel.
    const Row rows[] = {
        {"E36312A", 3}, {"E3632A", 1},     {"E3630A", 3},     {"DP832A", 3},    {"DP821A", 1},
        {"IT6302", 3},  {"IT6322", 3},     {"2230G-30-1", 3}, {"2231A-30-3", 3}, {"2200-20-5", 1},
        {"E3646A", 1},  {"DP711", 1},      {"", 1},           {"e36312a", 3},   {"dp832", 3},
        {"IT6100", 1},  {"E36313A", 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.model);
        // Nothing here connects, so a null resource manager is enough. The resource string is only
        // stored.
        PowerSupply ps(nullptr, "TCPIP0::127.0.0.1::1::SOCKET");
        ps.model = QString::fromUtf8(row.model);
        ConsoleCapture console;
        // The count comes from the model field, so the model must be set before this call. On a
        // real connection the identity supplies it.
        ps._init_channel_count();
        EXPECT_EQ(ps.total_channels, row.channels);
        EXPECT_EQ(joined(console.lines()), joined(QStringList{QStringLiteral("电源型号: %1, 通道数: %2")
                                                   .arg(QString::fromUtf8(row.model))
                                                   .arg(row.channels)}));
    }
}

// Without a session the two setters print one line each, the switches, reset, self-test and
// protection calls return false silently, and the reads throw. The test keeps these three ways of
// failing apart.
TEST(PowerSupplyOffline, UnconnectedDriverAnswersNeutralValues)
{
    PowerSupply ps(nullptr, "TCPIP0::127.0.0.1::1::SOCKET");
    EXPECT_EQ(ps.device_type, DeviceType::POWER_SUPPLY);
    EXPECT_EQ(ps.state.load(), DeviceState::DISCONNECTED);
    ConsoleCapture console;
    EXPECT_FALSE(ps.set_voltage(5.0));
    EXPECT_FALSE(ps.set_current_limit(1.0));
    EXPECT_EQ(joined(console.lines()), joined((QStringList{"无法获取仪器对象", "无法获取仪器对象"})));
    console.clear();
    EXPECT_FALSE(ps.output_on());
    EXPECT_FALSE(ps.output_off());
    EXPECT_FALSE(ps.reset());
    EXPECT_FALSE(ps.self_test());
    EXPECT_FALSE(ps.enable_overvoltage_protection());
    // QString compares null and empty strings as equal, so this accepts either. For this method an
    // empty text means that no error was found.
    EXPECT_EQ(ps._check_scpi_error(nullptr), QString());
    EXPECT_TRUE(console.lines().isEmpty());

    // Nothing was read, so no read gives a value: not even a zero.
    ps.voltage_setpoint = 2.5;
    // Both remembered values are non-zero, so a failed read that stored a default of 0 in either
    // of them would show in the checks below.
    ps.current_limit = 0.25;
    EXPECT_EQ(read_refusal([&] { return ps.get_voltage(); }), "设备未连接");
    EXPECT_EQ(read_refusal([&] { return ps.get_current_actual(); }), "设备未连接");
    EXPECT_EQ(read_refusal([&] { return ps.is_output_on(); }), "设备未连接");
    EXPECT_EQ(read_refusal([&] { return ps.get_measurement(); }), "设备未连接");
    EXPECT_EQ(ps.voltage_setpoint, 2.5) << "the remembered set points stay";
    EXPECT_EQ(ps.current_limit, 0.25);
    EXPECT_TRUE(console.lines().isEmpty());
}

TEST(PowerSupplyOffline, SelectChannelChecksTheRangeAndSendsNothing)
{
    PowerSupply ps(nullptr, "TCPIP0::127.0.0.1::1::SOCKET");
    EXPECT_FALSE(ps.select_channel(2));   // one channel until a model says otherwise
    // The count is set by hand because no model was read. Channels 1 to 3 are now valid, and each
    // refusal below must leave current_channel at 3.
    ps.total_channels = 3;
    EXPECT_TRUE(ps.select_channel(3));
    EXPECT_EQ(ps.current_channel, 3);
    EXPECT_FALSE(ps.select_channel(4));
    // Zero is refused here, although the setters and read-backs take a channel argument of 0 to
    // mean the current channel.
    EXPECT_FALSE(ps.select_channel(0));
    EXPECT_FALSE(ps.select_channel(-1));
    EXPECT_EQ(ps.current_channel, 3);
}

TEST(PowerSupplyOffline, FunctionListIsFreshOnEveryCall)
{
    PowerSupply ps(nullptr, "x");
    QStringList a = ps.get_supported_functions();
    const QStringList expected{"OUTPUT_ON",       "OUTPUT_OFF",      "SET_VOLTAGE",          "SET_CURRENT",
                               "MEASURE_VOLTAGE", "MEASURE_CURRENT", "OVERVOLTAGE_PROTECTION",
                               "OVERCURRENT_PROTECTION"};
    EXPECT_EQ(a, expected);
    // Emptying the returned list must not reach the next caller, so the second call has to give
    // the full list again.
    a.clear();
    EXPECT_EQ(ps.get_supported_functions(), expected);
}

// ---------------------------------------------------------------------------------------------
// Against the simulated supplies, over both transports

class PowerSupplySim : public ::testing::TestWithParam<SimTransportKind> {
protected:
    // A connected driver on a fresh simulated supply of the maker; the connection's traffic is forgotten.
    std::shared_ptr<PowerSupply> connect_supply(const QString& maker)
    {
        // The new bench is built first and the assignment then destroys the previous one. After a
        // second call, drivers and sessions from the earlier bench no longer have a server behind
        // them, so take what you need from them before.
        bench = std::make_unique<SimBench>(make_power_supply(maker), GetParam());
        return connect_on<PowerSupply>(*bench);
    }
    // Null until a test builds a bench, so it may not be used before connect_supply or an explicit
    // assignment. It is a pointer so that a test can replace the whole rig in each turn of a loop.
    std::unique_ptr<SimBench> bench;
};

// One run on a freshly connected supply. The expected list holds every message the instrument
// receives from run, in order and without the connection's own traffic, so an additional command
// fails the case as surely as a missing one.
struct SequenceCase {
    const char* name;
    const char* maker;
    std::function<void(PowerSupply&)> run;
    QStringList expected;
};

// These sequences fix the driver's wire protocol. A set point or output switch is one command
// followed by reads of SYST:ERR? until the queue reports no error, which is one read when the
// command is accepted. Queries are not followed by such a read, and a channel selection goes out
// only when the cached one differs.
TEST_P(PowerSupplySim, CommandSequencesPerDialect)
{
    const SequenceCase cases[] = {
        {"keysight set and switch on channel 2", "KEYSIGHT",
         [](PowerSupply& ps) {
             // Naming channel 2 once makes it current, so the later calls need no channel
             // argument. INST:NSEL 2 appears a single time because the driver remembers what it
             // has selected.
             EXPECT_TRUE(ps.set_voltage(5.0, 2));
             EXPECT_TRUE(ps.set_current_limit(1.0));
             EXPECT_TRUE(ps.output_on());
             // The repeated switch is sent again. The driver does not skip a command because its
             // remembered state already matches.
             EXPECT_TRUE(ps.output_on());
         },
         {"INST:NSEL 2", "VOLT 5.0", "SYST:ERR?", "CURR 1.0", "SYST:ERR?", "OUTP ON", "SYST:ERR?", "OUTP ON", "SYST:ERR?"}},
        {"keithley behaves like keysight", "KEITHLEY",
         [](PowerSupply& ps) {
             // The selection is sent even for channel 1, since nothing is cached after a connect
             // and the driver does not assume which channel the instrument has active.
             EXPECT_TRUE(ps.set_voltage(5.0, 1));
             EXPECT_TRUE(ps.set_current_limit(1.0));
             EXPECT_TRUE(ps.output_off());
         },
         {"INST:NSEL 1", "VOLT 5.0", "SYST:ERR?", "CURR 1.0", "SYST:ERR?", "OUTP OFF", "SYST:ERR?"}},
        {"rigol names the channel in each command", "RIGOL",
         [](PowerSupply& ps) {
             // This dialect puts the channel into the command text, as in CH3:VOLT 3.3 and OUTP
             // CH3,ON. No selection is sent, so the cached one plays no part.
             EXPECT_TRUE(ps.set_voltage(3.3, 3));
             EXPECT_TRUE(ps.set_current_limit(0.5));
             EXPECT_TRUE(ps.output_on());
             EXPECT_TRUE(ps.output_off());
         },
         {"CH3:VOLT 3.3", "SYST:ERR?", "CH3:CURR 0.5", "SYST:ERR?", "OUTP CH3,ON", "SYST:ERR?", "OUTP CH3,OFF", "SYST:ERR?"}},
        {"itech of three channels selects before setting and switching", "ITECH",
         [](PowerSupply& ps) {
             EXPECT_TRUE(ps.set_voltage(5.0, 2));
             EXPECT_TRUE(ps.set_output(true));
             EXPECT_EQ(ps.current_channel, 2);
             // Giving channel 1 here moves the current channel, so the output_off that follows
             // switches channel 1 off and leaves channel 2 on. That is why INST:NSEL 1 precedes
             // CURR 0.5 and no further selection precedes OUTP OFF.
             EXPECT_TRUE(ps.set_current_limit(0.5, 1));
             EXPECT_TRUE(ps.output_off());
         },
         {"INST:NSEL 2", "VOLT 5.0", "SYST:ERR?", "OUTP ON", "SYST:ERR?", "INST:NSEL 1", "CURR 0.5", "SYST:ERR?",
          "OUTP OFF", "SYST:ERR?"}},
        {"keysight channel switching selects only on a change", "KEYSIGHT",
         [](PowerSupply& ps) {
             ps.set_voltage(1.0, 1);
             ps.set_voltage(2.0, 2);
             // The measurement stays on channel 2 and needs no selection. The next call goes back
             // to channel 1 and must select again.
             ps.get_voltage_actual();
             ps.set_voltage(3.0, 1);
             // Channel 0 stands for the current channel, which is 1 after the previous call, so
             // VOLT 4.0 goes out without a selection.
             ps.set_voltage(4.0, 0);
         },
         {"INST:NSEL 1", "VOLT 1.0", "SYST:ERR?", "INST:NSEL 2", "VOLT 2.0", "SYST:ERR?", "MEAS:VOLT?", "INST:NSEL 1", "VOLT 3.0", "SYST:ERR?",
          "VOLT 4.0", "SYST:ERR?"}},
        {"keysight read-back selects once", "KEYSIGHT",
         [](PowerSupply& ps) {
             ps.get_voltage(2);
             ps.get_voltage(2);
             // With no argument this read stays on channel 2, so three queries share one
             // selection. The next read moves to channel 3, and the output query after it reuses
             // that selection.
             ps.get_current_limit();
             ps.get_current_actual(3);
             ps.get_output_status(3);
         },
         {"INST:NSEL 2", "VOLT?", "VOLT?", "CURR?", "INST:NSEL 3", "MEAS:CURR?", "OUTP?"}},
        {"itech read-backs select the channel", "ITECH",
         [](PowerSupply& ps) {
             ps.get_voltage(2);
             ps.is_output_on();
         },
         {"INST:NSEL 2", "VOLT?", "OUTP?"}},
        {"rigol read-backs carry the channel", "RIGOL",
         [](PowerSupply& ps) {
             ps.get_voltage_actual(3);
             ps.get_voltage_setpoint();
             // Reads move the current channel as setters do: after this one the two reads without
             // an argument ask for CH2, where the set point read before it still asked for CH3.
             ps.get_current_limit(2);
             ps.get_current_actual();
             ps.get_output_status();
         },
         {"MEAS:VOLT? CH3", "CH3:VOLT?", "CH2:CURR?", "MEAS:CURR? CH2", "OUTP? CH2"}},
        {"keysight records: one selection, then three queries each", "KEYSIGHT",
         [](PowerSupply& ps) {
             ps.get_measurement();
             ps.get_measurement();
         },
         {"INST:NSEL 1", "MEAS:VOLT?", "MEAS:CURR?", "OUTP?", "MEAS:VOLT?", "MEAS:CURR?", "OUTP?"}},
        {"rigol record", "RIGOL", [](PowerSupply& ps) { ps.get_measurement(); },
         {"MEAS:VOLT? CH1", "MEAS:CURR? CH1", "OUTP? CH1"}},
        {"protection, reset and self-test carry no channel", "KEYSIGHT",
         [](PowerSupply& ps) {
             // The field is written directly, so channel 2 is current but not selected on the
             // instrument. The expected traffic has no INST:NSEL 2, which shows that none of these
             // commands triggers a selection. None is followed by an error-queue read either.
             ps.current_channel = 2;
             EXPECT_TRUE(ps.enable_overvoltage_protection());
             EXPECT_TRUE(ps.enable_overvoltage_protection(false));
             EXPECT_TRUE(ps.set_overvoltage_limit(5.0));
             // The 60 V bound of set_voltage does not apply to the protection threshold, so 100.0
             // is passed on.
             EXPECT_TRUE(ps.set_overvoltage_limit(100.0));
             EXPECT_TRUE(ps.clear_protection());
             EXPECT_TRUE(ps.self_test());
             EXPECT_TRUE(ps.reset());
         },
         {"VOLT:PROT:STAT ON", "VOLT:PROT:STAT OFF", "VOLT:PROT 5.0", "VOLT:PROT 100.0", "OUTP:PROT:CLE", "*TST?",
          "*RST"}},
        {"quick setup with and without switching on", "KEYSIGHT",
         [](PowerSupply& ps) {
             EXPECT_TRUE(ps.quick_setup(5.0, 1.0));
             EXPECT_TRUE(ps.quick_setup(6.0, 0.5, false));
             // 70 V is stopped in the driver, so no VOLT command goes out. CURR 0.2 and OUTP ON
             // are still sent, which leaves the output on at the 6.0 V of the previous setup while
             // the call returns false.
             EXPECT_FALSE(ps.quick_setup(70.0, 0.2));   // voltage refused, the rest still runs
         },
         {"INST:NSEL 1", "VOLT 5.0", "SYST:ERR?", "CURR 1.0", "SYST:ERR?", "OUTP ON", "SYST:ERR?", "VOLT 6.0", "SYST:ERR?", "CURR 0.5", "SYST:ERR?", "CURR 0.2", "SYST:ERR?", "OUTP ON", "SYST:ERR?"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new supply for each case gives an empty selection cache and current channel 1, which
        // the expected lists start from.
        auto ps = connect_supply(c.maker);
        c.run(*ps);
        // The last message may be a plain write without a reply, such as *RST. Waiting for the
        // traffic to settle keeps the comparison from running before it has arrived.
        EXPECT_EQ(joined(bench->settled(ps->instrument())), joined(c.expected));
        EXPECT_EQ(ps->state.load(), DeviceState::CONNECTED);
    }
}

TEST_P(PowerSupplySim, ValuesLandOnTheAddressedChannel)
{
    struct Row {
        const char* maker;
        int channel;
    };
    // KEITHLEY is addressed on channel 1 because its simulated model has just that one. KEYSIGHT
    // and RIGOL use a higher channel, so a value that landed on the default channel would be
    // noticed.
    for (const Row row : {Row{"KEYSIGHT", 2}, Row{"RIGOL", 3}, Row{"KEITHLEY", 1}, Row{"ITECH", 1}}) {
        SCOPED_TRACE(row.maker);
        auto ps = connect_supply(row.maker);
        auto sim = sim_supply(*bench);
        ConsoleCapture console;
        ASSERT_TRUE(ps->set_voltage(4.5, row.channel));
        // No channel is given here or for the switch. Both must follow the channel that
        // set_voltage has just made current.
        ASSERT_TRUE(ps->set_current_limit(0.25));
        ASSERT_TRUE(ps->output_on());
        bench->settled(ps->instrument());
        EXPECT_EQ(sim->voltage_setpoint(row.channel), 4.5);
        EXPECT_EQ(sim->current_limit(row.channel), 0.25);
        EXPECT_TRUE(sim->output(row.channel));
        EXPECT_EQ(ps->voltage_setpoint, 4.5);
        EXPECT_EQ(ps->current_limit, 0.25);
        EXPECT_TRUE(ps->output_enabled);
        const QString n = QString::number(row.channel);
        EXPECT_EQ(joined(console.lines()), joined((QStringList{"电压已设置: 4.5V (通道" + n + ")", "电流限制已设置: 0.25A (通道" + n + ")",
                                                "输出已开启 (通道" + n + ")"})));

        // The read-backs report what the simulator holds.
        EXPECT_EQ(ps->get_voltage(), 4.5);
        // The read must agree with the simulator and not merely with the driver's memory. The
        // getters ask the instrument and store what it answers.
        EXPECT_EQ(ps->get_current_limit(), 0.25);
        EXPECT_TRUE(ps->get_output_status());
        const ConfigRecord r = ps->get_measurement();
        const SimChannelOutput live = sim->live(row.channel);
        // The reading travels as decimal text, so it is compared within 0.001. The fallback of -1
        // keeps a missing key from passing as a live value of 0.
        EXPECT_NEAR(r.get_double("voltage_actual", -1), live.voltage, 1e-3);
        EXPECT_NEAR(r.get_double("current_actual", -1), live.current, 1e-3);
        EXPECT_EQ(r.get("output_enabled"), ConfigValue(true));
        EXPECT_EQ(r.get("channel"), ConfigValue(row.channel));

        ASSERT_TRUE(ps->output_off());
        bench->settled(ps->instrument());
        EXPECT_FALSE(sim->output(row.channel));
        // The remembered state has to follow the switch in both directions; it was checked as true
        // after output_on above.
        EXPECT_FALSE(ps->output_enabled);
    }
}

TEST_P(PowerSupplySim, NumberTextInCommandsAndMessages)
{
    struct Row {
        double value;
        const char* text;
    };
    // One connection serves all rows. RIGOL needs no selection, so each row's traffic is the set
    // command and one error-queue read.
    auto ps = connect_supply("RIGOL");
    // Numbers are written as the shortest text that reads back to the same double, with .0 kept
    // for whole values. So 0.1 + 0.2 + 0.3 appears as 0.6000000000000001 and 0.00005 as 5e-05,
    // with an exponent of at least two digits. Command and console line must use the same text.
    for (const Row row : {Row{5.0, "5.0"}, Row{0.1 + 0.2 + 0.3, "0.6000000000000001"}, Row{0.00005, "5e-05"},
                          Row{0.0, "0.0"}, Row{12.5, "12.5"}, Row{1.5e-7, "1.5e-07"}}) {
        SCOPED_TRACE(row.text);
        bench->clear();
        ConsoleCapture console;
        EXPECT_TRUE(ps->set_voltage(row.value));
        EXPECT_EQ(joined(bench->settled(ps->instrument())),
                  joined(QStringList{QStringLiteral("CH1:VOLT ") + row.text, "SYST:ERR?"}));
        EXPECT_EQ(joined(console.lines()), joined(QStringList{QStringLiteral("电压已设置: %1V (通道1)").arg(row.text)}));
    }
    bench->clear();
    // The protection threshold goes through the same number formatting, here checked on a value
    // that needs an exponent.
    EXPECT_TRUE(ps->set_overvoltage_limit(0.00005));
    EXPECT_EQ(joined(bench->settled(ps->instrument())), joined(QStringList{"VOLT:PROT 5e-05"}));
}

TEST_P(PowerSupplySim, RefusedValuesAndChannelsSendNothing)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Every call must return false and print exactly the given line. Read rows return a bool as
    // well, so that they fit the same table.
    struct Row {
        const char* name;
        std::function<bool(PowerSupply&)> call;
        QString line;
    };
    // The order of the range checks shows in the special values: minus infinity is reported as
    // negative, while NaN and plus infinity are reported as above the maximum. NaN must be
    // refused, although it is neither below 0 nor above 60 in a comparison.
    const Row rows[] = {
        {"negative voltage", [](PowerSupply& ps) { return ps.set_voltage(-0.5); }, "电压不能为负值: -0.5V"},
        {"voltage above 60", [](PowerSupply& ps) { return ps.set_voltage(60.01); }, "电压超出范围(最大60V): 60.01V"},
        {"NaN voltage", [nan](PowerSupply& ps) { return ps.set_voltage(nan); }, "电压超出范围(最大60V): nanV"},
        {"infinite voltage", [inf](PowerSupply& ps) { return ps.set_voltage(inf); }, "电压超出范围(最大60V): infV"},
        {"minus infinite voltage", [inf](PowerSupply& ps) { return ps.set_voltage(-inf); }, "电压不能为负值: -infV"},
        {"current below 1 mA", [](PowerSupply& ps) { return ps.set_current_limit(0.0009); },
         "电流不能小于0.001A: 0.0009A"},
        {"current above 10 A", [](PowerSupply& ps) { return ps.set_current_limit(10.01); },
         "电流超出范围(最大10A): 10.01A"},
        {"NaN current", [nan](PowerSupply& ps) { return ps.set_current_limit(nan); }, "电流超出范围(最大10A): nanA"},
        {"voltage on channel 4 of 3", [](PowerSupply& ps) { return ps.set_voltage(1.0, 4); },
         "设置电压失败: 通道超出范围(1-3): 4"},
        {"current on channel -1", [](PowerSupply& ps) { return ps.set_current_limit(1.0, -1); },
         "设置电流失败: 通道超出范围(1-3): -1"},
        {"switch on channel 5", [](PowerSupply& ps) { return ps.output_on(5); }, "开启输出失败: 通道超出范围(1-3): 5"},
        {"switch off channel 9", [](PowerSupply& ps) { return ps.set_output(false, 9); },
         "关闭输出失败: 通道超出范围(1-3): 9"},
        // A read that gives no value fails with the same reason.
        {"read-back of channel 4",
         [](PowerSupply& ps) {
             // True means that the reason was not the expected one, so the EXPECT_FALSE in the
             // loop checks the exact text of the exception for this row.
             return read_refusal([&] { return ps.get_voltage_actual(4); }) != "通道超出范围(1-3): 4";
         },
         "读取失败: 通道超出范围(1-3): 4"},
        {"output state of channel 7",
         [](PowerSupply& ps) {
             return read_refusal([&] { return ps.get_output_status(7); }) != "通道超出范围(1-3): 7";
         },
         "读取失败: 通道超出范围(1-3): 7"},
    };
    auto ps = connect_supply("KEYSIGHT");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Starting from channel 2 shows that a channel outside 1 to 3 does not become current. A
        // valid channel does, even when the value given with it is refused.
        ps->current_channel = 2;
        bench->clear();
        ConsoleCapture console;
        // Each row gets its own scope and console capture, so the reason and the line that are
        // checked belong to this call.
        FailureReasonScope reason;
        EXPECT_FALSE(row.call(*ps));
        EXPECT_EQ(joined(console.lines()), joined(QStringList{row.line}));
        // The reason the caller's box shows: the line without the operation's name.
        EXPECT_FALSE(reason.reason().isEmpty());
        // For channel 4 the line is the operation's name, a colon and the reason about the range
        // 1-3; the reason must be its tail. Every string ends with an empty one, which is why the
        // reason is first checked to be non-empty.
        EXPECT_TRUE(row.line.endsWith(reason.reason())) << reason.reason().toStdString();
        EXPECT_TRUE(bench->settled(ps->instrument()).isEmpty());
        EXPECT_EQ(ps->current_channel, 2);
        EXPECT_EQ(ps->voltage_setpoint, 0.0);
    }

    // The bounds themselves pass and are sent; this 25 V / 1 A channel then refuses 60 V and 10 A itself.
    bench->clear();
    // Channel 2 is selected only now, because the refused calls above returned before any
    // selection. The refusal of 60 V costs two error-queue reads: the first returns the entry, the
    // second finds the queue empty.
    EXPECT_FALSE(ps->set_voltage(60.0));
    EXPECT_TRUE(ps->set_voltage(0.0));
    EXPECT_TRUE(ps->set_current_limit(0.001));
    EXPECT_FALSE(ps->set_current_limit(10.0));
    EXPECT_EQ(joined(bench->settled(ps->instrument())),
              joined((QStringList{"INST:NSEL 2", "VOLT 60.0", "SYST:ERR?", "SYST:ERR?", "VOLT 0.0", "SYST:ERR?",
                                  "CURR 0.001", "SYST:ERR?", "CURR 10.0", "SYST:ERR?", "SYST:ERR?"})));
}

// Callers rely on a named channel being the current one afterwards, whatever the result of the
// call. The driver records it before it checks the value or looks for a session, while the
// selection command waits until there is something to send.
TEST_P(PowerSupplySim, GivenChannelBecomesCurrentEvenWhenTheCallFails)
{
    struct Row {
        const char* name;
        bool connected;   // false: the driver is in ERROR, so there is no session to talk to
        std::function<void(PowerSupply&)> call;
        int channel_after;
    };
    // A new driver starts on channel 1. An outcome of 2 or 3 therefore shows that the argument was
    // taken, and 1 shows that the current channel was kept.
    const Row rows[] = {
        {"refused voltage", true, [](PowerSupply& ps) { EXPECT_FALSE(ps.set_voltage(-0.5, 2)); }, 2},
        {"refused current", true, [](PowerSupply& ps) { EXPECT_FALSE(ps.set_current_limit(20.0, 3)); }, 3},
        {"set point without session", false, [](PowerSupply& ps) { EXPECT_FALSE(ps.set_voltage(5.0, 2)); }, 2},
        {"switch without session", false, [](PowerSupply& ps) { EXPECT_FALSE(ps.output_on(3)); }, 3},
        {"read-back without session", false,
         [](PowerSupply& ps) { EXPECT_EQ(read_refusal([&] { return ps.get_current_limit(2); }), "设备未连接"); }, 2},
        {"output state without session", false,
         [](PowerSupply& ps) { EXPECT_EQ(read_refusal([&] { return ps.get_output_status(3); }), "设备未连接"); }, 3},
        {"channel 0 keeps the current one", false,
         [](PowerSupply& ps) { read_refusal([&] { return ps.get_voltage_setpoint(0); }); }, 1},
        {"no channel keeps the current one", false, [](PowerSupply& ps) { ps.set_voltage(5.0); }, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto ps = connect_supply("KEYSIGHT");
        if (!row.connected)
            ps->state = DeviceState::ERROR;
        row.call(*ps);
        EXPECT_EQ(ps->current_channel, row.channel_after);
        // Not even a selection may go out. In the first row channel 2 becomes current while the
        // instrument still has no INST:NSEL 2.
        EXPECT_TRUE(bench->settled(ps->instrument()).isEmpty());
        EXPECT_EQ(ps->voltage_setpoint, 0.0);
        EXPECT_EQ(ps->current_limit, 0.0);
    }
}

TEST_P(PowerSupplySim, SettleGapsAfterSetAndSelectionCommands)
{
    auto ps = connect_supply("KEYSIGHT");
    ps->set_voltage(5.0, 2);
    ps->output_on();
    // This query gives OUTP ON a later message to measure its gap against. Its reply also shows
    // that the commands before it have arrived.
    ps->get_voltage_actual();
    ASSERT_TRUE(bench->instrument->traffic().wait_for_count(4, REPLY_WAIT_MS));
    const auto e = bench->entries();
    // Lower bounds only (with a little tolerance for the clocks): the instrument needs the pause.
    EXPECT_GE(gap_after(e, "INST:NSEL 2"), 45.0);
    // The pause is 50 ms, so 45 leaves 5 ms for clock differences. There is no upper limit,
    // because a loaded machine may stretch any gap.
    EXPECT_GE(gap_after(e, "VOLT 5.0"), 45.0);
    EXPECT_GE(gap_after(e, "OUTP ON"), 45.0);

    bench->clear();
    ps->quick_setup(3.0, 0.5);
    ps->get_voltage_actual();
    const auto q = bench->entries();
    EXPECT_GE(gap_after(q, "VOLT 3.0"), 45.0);
    EXPECT_GE(gap_after(q, "CURR 0.5"), 45.0);
    // 50 ms settle + 100 ms before switching on; the error-queue read lies between.
    for (size_t i = 0; i + 2 < q.size(); ++i)
        if (q[i].text() == "CURR 0.5") {
            // The message at i + 1 is SYST:ERR?, so the switch is found at i + 2. The limit of 145
            // is the 50 ms and the 100 ms together, less the same 5 ms tolerance.
            EXPECT_EQ(q[i + 2].text(), "OUTP ON");
            EXPECT_GE(gap_ms(q[i], q[i + 2]), 145.0);
        }
    EXPECT_GE(gap_after(q, "OUTP ON"), 45.0);
}

// A reply must be a plain decimal number, with an optional sign and exponent and white space
// around it. A looser parser would turn 5.000V or 1,2 into a wrong reading without any sign of
// trouble.
TEST_P(PowerSupplySim, StrictNumberParsingOfReplies)
{
    struct Row {
        const char* reply;
        double value;   // when accepted; a refused reply is a failed read and the stored limit stays
        bool accepted;
    };
    const Row rows[] = {
        {"+1.2500E+01", 12.5, true}, {"  3.5\t", 3.5, true}, {"1e-3", 0.001, true},  {"-0.25", -0.25, true},
        {"5.000V", 0.0, false},      {"1,2", 0.0, false},    {"", 0.0, false},       {"ERR", 0.0, false},
        {"1.2.3", 0.0, false},       {"0x10", 0.0, false},
        // float() reads these; an instrument's reply grammar does not.
        {"1_0", 0.0, false},         {"\u0661\u0662", 0.0, false}, {"inf", 0.0, false}, {"nan", 0.0, false},
    };
    auto ps = connect_supply("KEYSIGHT");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reply);
        // The pattern is written in SCPI notation: capitals form the short keyword and brackets
        // mark optional parts. It therefore covers the CURR? that the driver sends.
        answer_with(*bench->instrument, "[SOURce#:]CURRent[:LEVel][:IMMediate][:AMPLitude]?", row.reply);
        // No row has 7.0 as its value, so the check below can tell a stored reply from an
        // untouched limit.
        ps->current_limit = 7.0;
        ConsoleCapture console;
        if (row.accepted)
            EXPECT_EQ(ps->get_current_limit(), row.value);
        else
            EXPECT_EQ(read_refusal([&] { return ps->get_current_limit(); }),
                      "无法解析回复: '" + std::string(row.reply) + "'");
        // An accepted reply also updates the remembered limit. A refused one must not, or a
        // garbled reply would replace a known value.
        EXPECT_EQ(ps->current_limit, row.accepted ? row.value : 7.0);
        EXPECT_TRUE(console.lines().isEmpty());
    }
}

TEST_P(PowerSupplySim, OutputStateAndSelfTestReplies)
{
    struct OutputRow {
        const char* reply;
        std::optional<bool> on;   // none: no reading
    };
    auto ps = connect_supply("ITECH");
    // NR1 with or without a sign and the words in any case are the states; a reply that names
    // neither is no reading: it fails and what was known stays.
    const std::vector<OutputRow> outputs = {
        {"1", true},   {"0", false},  {"ON", true},        {"OFF", false},      {"on", true},
        {"Off", false}, {"+1", true}, {"+0", false},       {" 1", true},        {" 1\r", true},
        {"2", std::nullopt},          {"ONX", std::nullopt}, {"", std::nullopt}, {"+ON", std::nullopt},
    };
    for (const OutputRow& row : outputs) {
        SCOPED_TRACE(row.reply);
        answer_with(*bench->instrument, "OUTPut[:STATe]?", row.reply);
        if (row.on) {
            // The opposite state is stored first, so the check two lines below holds only if the
            // read itself wrote the field.
            ps->output_enabled = !*row.on;
            EXPECT_EQ(ps->is_output_on(), *row.on);
            EXPECT_EQ(ps->output_enabled, *row.on);
            EXPECT_EQ(ps->channel_output(1), row.on);
        } else {
            // Taken before the read so that it can be compared afterwards. It must hold a value,
            // otherwise an unchanged unknown would prove little.
            const std::optional<bool> known = ps->channel_output(1);
            ASSERT_TRUE(known);
            EXPECT_EQ(read_refusal([&] { return ps->is_output_on(); }),
                      "无法解析回复: '" + std::string(row.reply) + "'");
            EXPECT_EQ(ps->channel_output(1), known);
        }
    }
    struct Row {
        const char* reply;
        bool on;
    };
    // Only the text 0, once trimmed, counts as a pass. +0 is a failure here, although the output
    // query and the error queue accept a signed zero, and an empty reply fails as well.
    for (const Row row : {Row{"0", true}, Row{" 0 \r", true}, Row{"1", false}, Row{"+0", false}, Row{"", false}}) {
        SCOPED_TRACE(row.reply);
        answer_with(*bench->instrument, "*TST?", row.reply);
        EXPECT_EQ(ps->self_test(), row.on);
    }
}

TEST_P(PowerSupplySim, ScpiErrorQueue)
{
    auto ps = connect_supply("KEYSIGHT");
    auto sim = sim_supply(*bench);
    auto inst = ps->_get_instrument();
    ASSERT_TRUE(inst);
    EXPECT_EQ(ps->_check_scpi_error(inst), QString());   // "+0,..." is no error
    sim->push_error(-222, "Data out of range");
    const QString err = ps->_check_scpi_error(inst);
    // The entry is returned as the instrument sent it, code and quoted text together, because this
    // text later becomes the failure reason shown to the caller.
    EXPECT_EQ(err, "-222,\"Data out of range\"");
    // An empty reply counts as no error, so it yields an empty text and not a failure.
    answer_with(*bench->instrument, "SYSTem:ERRor[:NEXT]?", "");
    EXPECT_EQ(ps->_check_scpi_error(inst), QString());
}

// The decision rests on the code before the comma, trimmed and with an optional sign. +0 followed
// by text is no error, whereas 00.5, 0x0 and the bare words No error are reported as errors. A
// malformed reply is therefore not mistaken for success.
TEST(ScpiErrorReply, OnlyALeadingZeroOrNothingMeansNoError)
{
    for (const char* none : {"", "  \n", "0,\"No error\"", "+0,\"No error\"", "-0,\"No error\"", "0", " +0 ,\"x\""})
        EXPECT_TRUE(is_no_error_reply(QString::fromUtf8(none))) << none;
    for (const char* error : {"-222,\"Data out of range\"", "+100,\"x\"", "1", "No error", "0x0,\"x\"", "00.5"})
        EXPECT_FALSE(is_no_error_reply(QString::fromUtf8(error))) << error;
}

TEST_P(PowerSupplySim, SetPointsAndSwitchesTheInstrumentRefusesAreFailures)
{
    struct Row {
        const char* maker;
        int channel;
        double volts_ok, volts_refused;    // within and beyond the channel's rating
        double amps_ok, amps_refused;
    };
    // The refused values exceed the channel's rating but stay below the driver's own limits of 60
    // V and 10 A. They are thus really sent, and it is the instrument that turns them down.
    for (const Row row : {Row{"RIGOL", 1, 9.0, 35.0, 1.0, 3.5}, Row{"KEYSIGHT", 1, 5.0, 7.0, 1.0, 6.0},
                          Row{"ITECH", 3, 4.0, 6.0, 2.0, 3.5}}) {
        SCOPED_TRACE(row.maker);
        auto ps = connect_supply(row.maker);
        auto sim = sim_supply(*bench);
        // Accepted values are stored first, so the checks below can show that a refusal leaves
        // them in place both in the driver and in the simulator.
        ASSERT_TRUE(ps->set_voltage(row.volts_ok, row.channel));
        ASSERT_TRUE(ps->set_current_limit(row.amps_ok));
        ConsoleCapture console;
        {
            // The scope ends before the current is tried, so the reason checked inside it belongs
            // to the voltage alone.
            FailureReasonScope reason;
            EXPECT_FALSE(ps->set_voltage(row.volts_refused));
            EXPECT_EQ(reason.reason(), "-222,\"Data out of range\"") << "the instrument's reason reaches the caller";
        }
        EXPECT_FALSE(ps->set_current_limit(row.amps_refused));
        EXPECT_EQ(joined(console.lines()), joined(QStringList{"设置电压失败: -222,\"Data out of range\"",
                                                              "设置电流失败: -222,\"Data out of range\""}));
        EXPECT_EQ(ps->voltage_setpoint, row.volts_ok) << "a refused value is not stored";
        EXPECT_EQ(ps->current_limit, row.amps_ok);
        bench->settled(ps->instrument());
        EXPECT_EQ(sim->voltage_setpoint(row.channel), row.volts_ok);
        EXPECT_EQ(sim->current_limit(row.channel), row.amps_ok);
        EXPECT_EQ(sim->queued_errors(), 0) << "the queue is read empty";
        // So the next accepted command is not blamed for the old entry.
        console.clear();
        EXPECT_TRUE(ps->set_voltage(row.volts_ok));
        // One line means just the success message. A leftover -222 entry would have turned this
        // accepted command into a failure.
        EXPECT_EQ(console.lines().size(), 1);
    }
}

TEST_P(PowerSupplySim, ErrorQueueIsReadUntilEmptyAtMostTenEntries)
{
    auto ps = connect_supply("KEYSIGHT");
    auto sim = sim_supply(*bench);
    // This selects channel 1 and empties the queue before the entries are pushed, so the traffic
    // below contains only the switch and its error reads.
    ASSERT_TRUE(ps->set_voltage(1.0, 1));
    // A switch refused with several entries: the first one is the failure's text, all are read.
    for (int i = 0; i < 3; ++i)
        sim->push_error(-221 - i, "Settings conflict");
    bench->clear();
    ConsoleCapture console;
    ps->output_enabled = false;
    EXPECT_FALSE(ps->output_on());
    EXPECT_FALSE(ps->output_enabled);
    // The pushed codes are -221, -222 and -223. The queue hands them out oldest first, and the
    // oldest is the one reported.
    EXPECT_EQ(joined(console.lines()), joined(QStringList{"开启输出失败: -221,\"Settings conflict\""}));
    // Three entries need four reads, since only the reply that reports no error ends the loop.
    EXPECT_EQ(joined(bench->settled(ps->instrument())),
              joined(QStringList{"OUTP ON", "SYST:ERR?", "SYST:ERR?", "SYST:ERR?", "SYST:ERR?"}));

    // A queue that never empties is read ten times, not forever.
    answer_with(*bench->instrument, "SYSTem:ERRor[:NEXT]?", "-350,\"Queue overflow\"");
    bench->clear();
    EXPECT_FALSE(ps->output_off());
    // Every read returns another entry, so the limit alone ends the loop. The command still counts
    // as refused, and the driver stays connected.
    EXPECT_EQ(bench->settled(ps->instrument()).count("SYST:ERR?"), ScpiErrorQueue::MAX_ENTRIES);
    EXPECT_EQ(ps->state.load(), DeviceState::CONNECTED);
}

// One transport is enough: the connect waits the session's whole 3000 ms time-out.
TEST(PowerSupplyErrorQueue, AnInstrumentWithoutAQueueIsAskedOnceAndItsCommandsCount)
{
    SimBench bench(make_power_supply("RIGOL"), SimTransportKind::TCP);
    bench.instrument->set_error_queue(false);
    // The driver is built and connected by hand, because the test counts the queries sent during
    // the connect and connect_on forgets that traffic.
    auto ps = std::make_shared<PowerSupply>(bench.rm, bench.resource);
    ASSERT_TRUE(ps->connect());
    // Asked once, at connect, where emptying it found no queue.
    EXPECT_EQ(bench.messages().count("SYST:ERR?"), 1) << joined(bench.messages());
    bench.clear();
    // The instrument answered *IDN?, so its silence on SYST:ERR? at connect can be taken to mean
    // that it has no error queue. The next test covers the case in which it did not even identify
    // itself.
    EXPECT_TRUE(ps->identified);
    ConsoleCapture console;
    EXPECT_TRUE(ps->set_voltage(5.0, 2));
    EXPECT_TRUE(ps->output_on());
    EXPECT_EQ(ps->state.load(), DeviceState::CONNECTED) << "a silent queue never marks the supply failed";
    EXPECT_EQ(joined(console.lines()), joined(QStringList{"电压已设置: 5.0V (通道2)", "输出已开启 (通道2)"}));
    // No SYST:ERR? follows either command. Asking again would cost a whole time-out for every set
    // point.
    EXPECT_EQ(joined(bench.settled(ps->instrument())), joined(QStringList{"CH2:VOLT 5.0", "OUTP CH2,ON"}));
}

// Slow on purpose: the identity query waits its 5000 ms and the queue its 3000 ms.
TEST(PowerSupplyErrorQueue, AnInstrumentThatNeverIdentifiedItselfHasASilentQueueSettledByTheReadBack)
{
    SimBench bench(make_power_supply("KEITHLEY"), SimTransportKind::TCP);
    // The faults are set before the connect, which then runs through both time-outs and still has
    // to succeed.
    bench.instrument->set_header_fault("*IDN?", Fault::SILENT);
    bench.instrument->set_error_queue(false);
    auto ps = connect_on<PowerSupply>(bench);
    ASSERT_EQ(ps->state.load(), DeviceState::CONNECTED);
    EXPECT_FALSE(ps->identified);
    ConsoleCapture console;
    FailureReasonScope reason;
    // The silence proves nothing: the set point counts only because the instrument reads it back.
    EXPECT_TRUE(ps->set_voltage(5.0));
    // The expected lines take the time-out text from VisaError, as they must match the driver's
    // wording exactly.
    const QString tmo = VisaError(VI_ERROR_TMO).text();
    EXPECT_EQ(joined(console.lines()),
              joined(QStringList{"设置电压警告: 读回确认已生效 (" + tmo + ")", "电压已设置: 5.0V (通道1)"}));
    EXPECT_EQ(ps->voltage_setpoint, 5.0);
    // After the unanswered error query the driver selects channel 1 and asks VOLT?. The answer of
    // 5.0 matches what was set, which makes the call a success with a warning.
    EXPECT_EQ(joined(bench.settled(ps->instrument())),
              joined(QStringList{"VOLT 5.0", "SYST:ERR?", "INST:NSEL 1", "VOLT?"}));
}

TEST(PowerSupplyPlainDialect, OneChannelSupplyKeepsItsPlainCommands)
{
    // Built directly so that the supply has a single channel, rated 20 V and 5 A. The ITECH supply
    // from make_power_supply has three.
    auto sim = std::make_shared<SimPowerSupply>("ITECH Ltd.,IT6121,800001,1.0", SupplyDialect::PLAIN,
                                                std::vector<SimChannelRating>{{20, 5}});
    SimBench bench(sim, SimTransportKind::TCP);
    auto ps = connect_on<PowerSupply>(bench);
    ASSERT_EQ(ps->total_channels, 1);
    // Even with the channel named, no INST:NSEL is sent to this model. A selection goes out to an
    // ITECH supply only when it has more than one channel.
    EXPECT_TRUE(ps->set_voltage(5.0, 1));
    EXPECT_TRUE(ps->output_on());
    EXPECT_EQ(joined(bench.settled(ps->instrument())), joined(QStringList{"VOLT 5.0", "SYST:ERR?", "OUTP ON", "SYST:ERR?"}));
}

TEST_P(PowerSupplySim, PlainSupplyOfThreeChannelsSetsTheNamedChannel)
{
    auto ps = connect_supply("ITECH");
    auto sim = sim_supply(*bench);
    ConsoleCapture console;
    EXPECT_GT(ps->get_voltage(1), -1.0);   // the read-back leaves channel 1 active on the instrument
    EXPECT_TRUE(ps->set_voltage(5.0, 2));
    EXPECT_TRUE(ps->output_on(2));
    bench->settled(ps->instrument());
    EXPECT_EQ(sim->voltage_setpoint(2), 5.0);
    // Channel 1 was the active one, so a command sent without a new selection would have changed
    // it. Both the named channel and this one are checked.
    EXPECT_EQ(sim->voltage_setpoint(1), 0.0);
    EXPECT_TRUE(sim->output(2));
    EXPECT_FALSE(sim->output(1));
    EXPECT_EQ(joined(console.lines()), joined(QStringList{"电压已设置: 5.0V (通道2)", "输出已开启 (通道2)"}));

    // A selection that did not go out is not cached, and the command that needed it is not sent.
    ps->set_instrument(FaultyWriteSession::failing(ps->instrument(), "INST:NSEL", VI_ERROR_IO));
    bench->clear();
    console.clear();
    EXPECT_FALSE(ps->set_voltage(3.0, 3));
    // The cache still names channel 2, which the instrument really has active. Caching 3 would
    // make the next command for channel 3 skip its selection and change channel 2.
    EXPECT_EQ(ps->_selected_channel, std::optional<int>(2));
    EXPECT_TRUE(bench->settled(ps->instrument()).isEmpty());
    EXPECT_EQ(sim->voltage_setpoint(3), 0.0);
    ASSERT_FALSE(console.lines().isEmpty());
    // The locked write prints its own line about the failed selection first, so only the last line
    // is compared.
    EXPECT_EQ(console.lines().last().toStdString(), "设置电压失败: 无法选择通道3");
}

TEST_P(PowerSupplySim, ZeroByteWriteIsAFailureWithoutMessage)
{
    auto ps = connect_supply("KEYSIGHT");
    // The commands still reach the simulator, as the traffic at the end shows. Only the reported
    // byte count is zero, and the driver must take that as a failed write.
    ps->set_instrument(FaultyWriteSession::zero_count(ps->instrument()));
    ConsoleCapture console;
    ps->output_enabled = false;
    EXPECT_FALSE(ps->output_on(1));
    EXPECT_FALSE(ps->output_enabled);
    // Set to the opposite of what is requested next, so that a failed switch that still updated
    // the field would be noticed.
    ps->output_enabled = true;
    EXPECT_FALSE(ps->output_off());
    EXPECT_TRUE(ps->output_enabled);
    EXPECT_FALSE(ps->set_voltage(5.0));
    EXPECT_EQ(ps->voltage_setpoint, 0.0);
    EXPECT_FALSE(ps->reset());
    // The selection went out through the locked write, whose count is not consulted.
    EXPECT_EQ(joined(console.lines()), joined(QStringList{}));
    // No SYST:ERR? appears, because a write that reports zero bytes ends the call before the error
    // queue is asked.
    EXPECT_EQ(joined(bench->settled(ps->instrument())), joined((QStringList{"INST:NSEL 1", "OUTP ON", "OUTP OFF", "VOLT 5.0", "*RST"})));
}

// One transport is enough here: the wait is the session's whole 3000 ms time-out.
TEST(PowerSupplyTimeOut, RawQueryTimeOutKeepsTheDriverConnected)
{
    SimBench bench(make_power_supply("KEYSIGHT"), SimTransportKind::TCP);
    auto ps = connect_on<PowerSupply>(bench);
    ps->get_voltage_actual();   // the selection is cached now
    bench.instrument->set_fault(Fault::SILENT);
    ConsoleCapture console;
    EXPECT_EQ(read_refusal([&] { return ps->get_voltage_actual(); }),
              "VI_ERROR_TMO (-1073807339): Timeout expired before operation completed.");
    // A raw query that times out says nothing certain about the connection, so the state stays
    // CONNECTED. A time-out in the locked write marks the driver as failed.
    EXPECT_EQ(ps->state.load(), DeviceState::CONNECTED);
    EXPECT_TRUE(console.lines().isEmpty());
    EXPECT_TRUE(ps->is_alive());
}

// A set point or switch whose error-queue reply comes only after the time-out (or never): one read-back
// decides. A disagreeing one decides "not taken" only on the command's own connection. Each case waits
// the session's whole 3000 ms time-out (twice when the read-back is silent too).
struct UnknownOutcomeCase {
    const char* name;
    SimTransportKind kind;      // TCP reconnects after the time-out; HiSLIP stays on its connection
    const char* maker;
    const char* dropped;        // a command the instrument loses ("": none)
    const char* silent_query;   // the read-back query it leaves unanswered ("": none)
    // Sends the one command whose outcome is in doubt and returns the driver's verdict, which is
    // compared with ok.
    std::function<bool(PowerSupply&)> act;
    bool ok;
    const char* line;           // the driver's line; %1 stands for the time-out's text
    const char* read_back;      // the query that settled it
    // Checks what the driver remembers afterwards. It runs before the header faults are cleared,
    // so a read that used silent_query would wait for its time-out again.
    std::function<void(PowerSupply&)> check_cache;
};

// The driver reads the setting back once. A matching value is success with a warning. A different
// value is a failure on the same connection but an unknown outcome after a reconnect, and a failed
// read-back is unknown too. An unknown outcome erases the channel's remembered value so that no
// old one is shown as current.
TEST(PowerSupplyTimeOut, ASettingWhoseErrorQueueReplyIsLateIsDecidedByOneReadBack)
{
    constexpr SimTransportKind TCP = SimTransportKind::TCP;
    constexpr SimTransportKind HISLIP = SimTransportKind::HISLIP;
    const auto switch_on = [](PowerSupply& ps) { return ps.output_on(1); };
    const auto set_5 = [](PowerSupply& ps) { return ps.set_voltage(5.0, 1); };
    const UnknownOutcomeCase cases[] = {
        {"switch taken", TCP, "RIGOL", "", "", switch_on, true, "开启输出警告: 读回确认已生效 (%1)", "OUTP? CH1",
         [](PowerSupply& ps) { EXPECT_EQ(ps.channel_output(1), std::optional<bool>(true)); }},
        {"switch lost, same connection", HISLIP, "RIGOL", "OUTP", "", switch_on, false,
         "开启输出失败: 仪器读回 关闭，与设定 开启 不符 (%1)", "OUTP? CH1",
         [](PowerSupply& ps) { EXPECT_EQ(ps.channel_output(1), std::optional<bool>(false)); }},
        // On a new connection the old state may only mean the old connection's command is still unread.
        {"switch lost, after a reconnect", TCP, "RIGOL", "OUTP", "",
         [](PowerSupply& ps) {
             ps.output_enabled = true;   // as another channel left it
             return ps.output_on(1);
         },
         false, "开启输出失败: 结果未知: %1; 读回 关闭", "OUTP? CH1",
         [](PowerSupply& ps) {
             EXPECT_EQ(ps.channel_output(1), std::nullopt);
             EXPECT_TRUE(ps.output_enabled) << "the untrusted read is not cached either";
         }},
        {"switch unknown", TCP, "RIGOL", "", "OUTP?", switch_on, false, "开启输出失败: 结果未知: %1; 读回失败: %1",
         "OUTP? CH1", [](PowerSupply& ps) { EXPECT_EQ(ps.channel_output(1), std::nullopt); }},
        // The instrument rounds to the digits it shows: still taken.
        {"set point taken, rounded", TCP, "RIGOL", "", "", [](PowerSupply& ps) { return ps.set_voltage(1.23456, 1); },
         true, "设置电压警告: 读回确认已生效 (%1)", "CH1:VOLT?",
         [](PowerSupply& ps) { EXPECT_EQ(ps.channel_voltage_setpoint(1), std::optional<double>(1.23456)); }},
        {"set point lost, same connection", HISLIP, "KEYSIGHT", "VOLT", "", set_5, false,
         "设置电压失败: 仪器读回 1.0V，与设定 5.0V 不符 (%1)", "VOLT?",
         [](PowerSupply& ps) { EXPECT_EQ(ps.channel_voltage_setpoint(1), std::optional<double>(1.0)); }},
        {"set point lost, after a reconnect", TCP, "KEYSIGHT", "VOLT", "", set_5, false,
         "设置电压失败: 结果未知: %1; 读回 1.0V", "VOLT?",
         [](PowerSupply& ps) {
             EXPECT_EQ(ps.channel_voltage_setpoint(1), std::nullopt);
             // The unknown value must also be null in the record, where the old 1.0 V or the
             // requested 5.0 V would look like a fact.
             EXPECT_TRUE(ps.get_measurement().get("voltage_set").is_null());
         }},
        {"current unknown", TCP, "KEYSIGHT", "", "CURR?", [](PowerSupply& ps) { return ps.set_current_limit(0.5, 1); },
         false, "设置电流失败: 结果未知: %1; 读回失败: %1", "CURR?",
         [](PowerSupply& ps) {
             EXPECT_EQ(ps.channel_current_limit(1), std::nullopt);
             EXPECT_EQ(ps.channel_voltage_setpoint(1), std::optional<double>(1.0)) << "only that value is unknown";
             // A reading's record gives no value for it, not the last one sent.
             const ConfigRecord m = ps.get_measurement();
             EXPECT_TRUE(m.get("current_set").is_null());
             EXPECT_EQ(m.get_double("voltage_set", -1.0), 1.0);
         }},
        {"voltage unknown", TCP, "KEYSIGHT", "", "VOLT?", set_5, false, "设置电压失败: 结果未知: %1; 读回失败: %1",
         "VOLT?",
         [](PowerSupply& ps) {
             EXPECT_EQ(ps.channel_voltage_setpoint(1), std::nullopt);
             EXPECT_EQ(ps.get_measurement().get_double("current_set", -1.0), 1.0) << "only that value is unknown";
             // Nor does another channel's later set point come back as channel 1's.
             ASSERT_TRUE(ps.set_voltage(2.0, 2));
             // Channel 2 has just received 2.0 V, and going back to channel 1 must not bring that
             // value along. The unknown state belongs to the channel and outlasts the switch.
             ASSERT_TRUE(ps.select_channel(1));
             const ConfigRecord m = ps.get_measurement();
             EXPECT_EQ(m.get_int("channel", 0), 1);
             EXPECT_TRUE(m.get("voltage_set").is_null()) << m.get_double("voltage_set", -1.0);
         }},
    };
    const QString tmo = VisaError(VI_ERROR_TMO).text();
    for (const UnknownOutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimBench bench(make_power_supply(c.maker), c.kind);
        auto ps = connect_on<PowerSupply>(bench);
        auto sim = sim_supply(bench);
        // Known first, and the error queue has answered once.
        ASSERT_TRUE(ps->set_voltage(1.0, 1));
        // The starting state is 1.0 V, 1.0 A and off, which differs from everything the cases
        // request. If a command is lost, the read-back is therefore bound to disagree.
        ASSERT_TRUE(ps->set_current_limit(1.0, 1));
        ASSERT_TRUE(ps->output_off(1));
        bench.clear();
        // Dropping a command does not drop its query: with OUTP silenced, OUTP? is still answered.
        // The lost cases depend on this for their read-back.
        if (*c.dropped)
            sim->set_header_fault(c.dropped, Fault::SILENT);
        if (*c.silent_query)
            sim->set_header_fault(c.silent_query, Fault::SILENT);
        // A raw socket's late reply dies with its connection; HiSLIP would answer the read-back only
        // after a held reply, so its error read stays unanswered.
        if (c.kind == TCP)
            sim->hold_header("SYST:ERR?");
        else
            sim->set_header_fault("SYST:ERR?", Fault::SILENT);
        ConsoleCapture console;
        FailureReasonScope reason;
        EXPECT_EQ(c.act(*ps), c.ok);
        // The held reply is released only once the call has returned, so it arrives well after the
        // time-out.
        sim->release_held();
        // QString::arg replaces every occurrence of the marker, so a line that contains %1 twice
        // gets the time-out text in both places.
        const QString line = QString::fromUtf8(c.line).arg(tmo);
        EXPECT_TRUE(console.lines().contains(line)) << joined(console.lines());
        if (!c.ok) {
            // The reason is everything after the first separator. Where the read-back fails too,
            // the separator occurs a second time inside the reason, and section keeps that part
            // because it runs to the end of the line.
            EXPECT_EQ(reason.reason(), line.section(QStringLiteral("失败: "), 1));
        }
        EXPECT_EQ(bench.messages().count(c.read_back), 1) << "read back once: " << joined(bench.messages());
        EXPECT_EQ(ps->state.load(), DeviceState::CONNECTED);
        c.check_cache(*ps);

        // The late reply never answers a later exchange.
        sim->clear_header_faults();
        // If the late error reply were still in the stream, it would be read as the answer to this
        // query and shift every later exchange by one.
        EXPECT_NEAR(ps->get_voltage_setpoint(1), sim->voltage_setpoint(1), 1e-4);
        EXPECT_EQ(ps->get_output_status(1), sim->output(1));
    }
}

TEST_P(PowerSupplySim, OverVoltageSettingsHaveNoQuerySoATimeOutLeavesThemUnknown)
{
    auto ps = connect_supply("KEYSIGHT");
    ps->set_instrument(FaultyWriteSession::failing(ps->instrument(), "VOLT:PROT", VI_ERROR_TMO));
    FailureReasonScope reason;
    EXPECT_FALSE(ps->set_overvoltage_limit(5.0));
    EXPECT_EQ(reason.reason(), "结果未知: " + VisaError(VI_ERROR_TMO).text());
    // Both calls fail with the same text. Without clearing it, the second check could pass on the
    // reason left by the first.
    clear_failure_reason();
    EXPECT_FALSE(ps->enable_overvoltage_protection());
    EXPECT_EQ(reason.reason(), "结果未知: " + VisaError(VI_ERROR_TMO).text());
    EXPECT_EQ(joined(bench->settled(ps->instrument())), "") << "nothing is read back";
}

TEST_P(PowerSupplySim, LostConnectionDuringRawCommandMarksTheDriver)
{
    auto ps = connect_supply("KEYSIGHT");
    // Gives the driver a selected channel and a known set point, so that the end of the test can
    // show that the lost connection changed neither.
    ASSERT_TRUE(ps->set_voltage(1.0, 1));
    bench->server->drop_connections();

    // The session reports the connection lost: the raw read fails with it and the driver is marked
    // failed, as the locked I/O marks it (a time-out on the same read would change no state).
    ConsoleCapture console;
    // Only the error name is searched for, as the rest of the text is not what this test is about.
    EXPECT_NE(read_refusal([&] { return ps->get_voltage_actual(); }).find("VI_ERROR_CONN_LOST"), std::string::npos);
    EXPECT_EQ(ps->state.load(), DeviceState::ERROR);
    EXPECT_FALSE(ps->is_alive());

    // From now on nothing is sent to it.
    console.clear();
    EXPECT_FALSE(ps->set_voltage(2.0));
    EXPECT_FALSE(ps->set_voltage(3.0, 2));
    EXPECT_EQ(joined(console.lines()), joined(QStringList{"无法获取仪器对象", "无法获取仪器对象"}));
    // The call for channel 2 found no session, so neither its selection nor its value may be
    // remembered. Channel 1 keeps what was confirmed before the loss.
    EXPECT_EQ(ps->_selected_channel, std::optional<int>(1));
    EXPECT_EQ(ps->channel_voltage_setpoint(1), std::optional<double>(1.0));
    EXPECT_EQ(ps->channel_voltage_setpoint(2), std::nullopt);
}

TEST_P(PowerSupplySim, TimeOutDuringSelectionVersusDuringTheCommand)
{
    const QString tmo = VisaError(VI_ERROR_TMO).text();

    // The selection goes through the locked write: a time-out there marks the driver failed, is not cached,
    // and the set point that needed it is not sent to whatever channel is active.
    auto ps = connect_supply("KEYSIGHT");
    // The plain session is kept aside because the driver gets a wrapper that fails. The bench uses
    // the plain one to check what really arrived.
    auto real = ps->instrument();
    ps->set_instrument(FaultyWriteSession::failing(real, "INST:NSEL", VI_ERROR_TMO));
    ConsoleCapture console;
    EXPECT_FALSE(ps->set_voltage(3.0, 2));
    EXPECT_EQ(joined(console.lines()), joined({"[设备断开] 发送命令失败: " + tmo, "设置电压失败: 无法选择通道2"}));
    EXPECT_EQ(ps->state.load(), DeviceState::ERROR);
    EXPECT_EQ(ps->_selected_channel, std::nullopt);
    EXPECT_EQ(ps->voltage_setpoint, 0.0);
    EXPECT_EQ(joined(bench->settled(real)), "");

    // A time-out of the raw set command leaves its outcome unknown: the set point is read back, and the
    // instrument's value (the command never arrived) makes it a failure naming both; the state stays CONNECTED.
    ps = connect_supply("KEYSIGHT");
    real = ps->instrument();
    // Writes of VOLT fail, but VOLT? still gets through on the same connection. Its answer of 0.0
    // therefore proves that 3.0 V was not taken, and 0.0 becomes the remembered value.
    ps->set_instrument(FaultyWriteSession::failing(real, "VOLT", VI_ERROR_TMO));
    console.clear();
    EXPECT_FALSE(ps->set_voltage(3.0, 2));
    EXPECT_EQ(joined(console.lines()), joined({"设置电压失败: 仪器读回 0.0V，与设定 3.0V 不符 (" + tmo + ")"}));
    EXPECT_EQ(ps->state.load(), DeviceState::CONNECTED);
    EXPECT_EQ(ps->_selected_channel, std::optional<int>(2));
    EXPECT_EQ(ps->channel_voltage_setpoint(2), std::optional<double>(0.0)) << "the read-back decides the cache";
    EXPECT_EQ(joined(bench->settled(real)), "INST:NSEL 2 | VOLT?");

    // Read-backs whose selection fails send nothing, print nothing of their own and fail with the reason.
    ps = connect_supply("ITECH");
    real = ps->instrument();
    ps->set_instrument(FaultyWriteSession::failing(real, "INST:NSEL", VI_ERROR_INV_OBJECT));
    console.clear();
    ps->output_enabled = true;
    const std::string refused = "无法选择通道2: " + VisaError(VI_ERROR_INV_OBJECT).text().toStdString();
    EXPECT_EQ(read_refusal([&] { return ps->get_voltage(2); }), refused);
    // Called without a channel, yet the reason names channel 2: the failed read before it had
    // already made that channel current.
    EXPECT_EQ(read_refusal([&] { return ps->is_output_on(); }), refused);
    EXPECT_TRUE(ps->output_enabled);
    EXPECT_EQ(ps->state.load(), DeviceState::CONNECTED);   // no disconnect phrase
    EXPECT_EQ(console.lines().size(), 2);                  // the two lines of the locked write
    EXPECT_EQ(joined(bench->settled(real)), "");
}

TEST_P(PowerSupplySim, ResetForgetsTheSelectionCache)
{
    auto ps = connect_supply("KEYSIGHT");
    ASSERT_TRUE(ps->set_voltage(2.0, 2));
    ASSERT_TRUE(ps->reset());
    bench->settled(ps->instrument());
    bench->clear();
    // The current channel is still 2 after the reset, but the driver no longer assumes that the
    // instrument has it selected. A reset may change the active channel, so the selection goes out
    // again before the query.
    EXPECT_EQ(ps->get_voltage(), 0.0);   // the simulated supply's reset value, read on channel 2 again
    EXPECT_EQ(joined(bench->settled(ps->instrument())), joined((QStringList{"INST:NSEL 2", "VOLT?"})));
}

TEST_P(PowerSupplySim, ConcurrentCallersNeverSplitASelectionFromItsCommand)
{
    auto ps = connect_supply("KEYSIGHT");
    auto sim = sim_supply(*bench);
    // Channel 1 gets 1.0 to 2.75 V and channel 2 gets 10.0 to 11.75 V in steps of 0.25. The two
    // ranges do not overlap, so each VOLT message reveals the channel it was meant for.
    constexpr int ROUNDS = 8;
    auto drive = [&](int channel, double base) {
        for (int i = 0; i < ROUNDS; ++i)
            ps->set_voltage(base + i * 0.25, channel);
    };
    std::thread a(drive, 1, 1.0);
    std::thread b(drive, 2, 10.0);
    // The reader follows whichever channel is current at the time, which adds selections and
    // queries between the writers' commands and gives a split more chances to appear.
    std::thread reader([&] {
        for (int i = 0; i < ROUNDS; ++i)
            ps->get_measurement();
    });
    a.join();
    b.join();
    reader.join();
    const QStringList traffic = bench->settled(ps->instrument());
    // Each channel's own thread writes its values in order, so its last value must stand: 2.75 V
    // here and 11.75 V on channel 2, however the threads interleave.
    EXPECT_EQ(sim->voltage_setpoint(1), 1.0 + (ROUNDS - 1) * 0.25);
    EXPECT_EQ(sim->voltage_setpoint(2), 10.0 + (ROUNDS - 1) * 0.25);
    // Every voltage of channel 1 lies below 10 V, every one of channel 2 above: check each against the
    // channel that was selected when it arrived.
    int selected = 0;
    // The log is replayed as the instrument saw it. Starting from 0 makes a VOLT command that
    // arrives before any selection fail as well.
    for (const QString& m : traffic) {
        if (m.startsWith("INST:NSEL ")) {
            selected = m.mid(10).toInt();
        } else if (m.startsWith("VOLT ")) {
            // VOLT and its space are five characters, so the number starts at index 5. The space
            // also keeps the query VOLT? out of this branch.
            EXPECT_EQ(selected, m.mid(5).toDouble() < 10.0 ? 1 : 2) << m.toStdString();
        }
    }
}

// Entries another program or the front panel left in the queue are read and logged at connect, once,
// and never taken as the first command's refusal.
TEST_P(PowerSupplySim, EntriesQueuedBeforeConnectAreLoggedAndBlameNoCommand)
{
    for (const char* maker : {"RIGOL", "KEYSIGHT", "KEITHLEY", "ITECH"}) {
        SCOPED_TRACE(maker);
        // The bench is built here and not by connect_supply, because the entries must be queued
        // before the driver connects.
        bench = std::make_unique<SimBench>(make_power_supply(maker), GetParam());
        auto sim = sim_supply(*bench);
        sim->push_error(-113, "Undefined header");
        sim->push_error(-222, "Data out of range");
        ConsoleCapture console;
        auto ps = std::make_shared<PowerSupply>(bench->rm, bench->resource);
        ASSERT_TRUE(ps->connect());
        EXPECT_EQ(console.lines().filter(QStringLiteral("连接前")),
                  QStringList{"[警告] 连接前仪器错误队列中已有: -113,\"Undefined header\"; -222,\"Data out of range\""});
        // The connect has to read the queue to its end. An entry left behind would be taken as the
        // refusal of the set_voltage below.
        EXPECT_EQ(sim->queued_errors(), 0);
        console.clear();
        EXPECT_TRUE(ps->set_voltage(1.5, 1)) << failure_reason().toStdString();
        EXPECT_EQ(joined(console.lines()), joined(QStringList{"电压已设置: 1.5V (通道1)"}));
        bench->settled(ps->instrument());
        EXPECT_EQ(sim->voltage_setpoint(1), 1.5);
        EXPECT_EQ(ps->channel_voltage_setpoint(1), std::optional<double>(1.5));
    }
}

// Runs each PowerSupplySim test once per transport. The generated suffix makes the failing
// transport visible in the test name; GoogleTest requires such names to be unique and to consist
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Transports, PowerSupplySim,
                         ::testing::Values(SimTransportKind::TCP, SimTransportKind::HISLIP),
                         [](const auto& info) { return std::string(transport_name(info.param)); });

TEST(PowerSupplyErrorQueue, TheConnectDrainIsBoundedAndNeverFailsTheConnect)
{
    struct Row {
        const char* name;
        // Runs on the simulator before the connect, so that the connect itself meets the prepared
        // queue.
        std::function<void(SimPowerSupply&)> setup;
        int reads;             // SYST:ERR? queries at connect
        QString warning;       // the one warning line ("": none)
    };
    const Row rows[] = {
        {"empty queue", [](SimPowerSupply&) {}, 1, ""},
        // A full queue (its last entry turned into the overflow) empties within the bound.
        {"full queue",
         [](SimPowerSupply& sim) {
             // Pushes five entries more than the queue holds. The connect then needs one read per
             // stored entry and one more for the reply that reports no error, hence the size plus
             // one.
             for (int i = 0; i < int(ScpiInstrument::ERROR_QUEUE_SIZE) + 5; ++i)
                 sim.push_error(-221, "Settings conflict");
         },
         int(ScpiInstrument::ERROR_QUEUE_SIZE) + 1, "-350,\"Queue overflow\""},
        {"queue that never empties",
         [](SimPowerSupply& sim) { answer_with(sim, "SYSTem:ERRor[:NEXT]?", "-350,\"Queue overflow\""); },
         CONNECT_DRAIN_REPLIES, "-350,\"Queue overflow\""},
        {"reply that does not parse", [](SimPowerSupply& sim) { answer_with(sim, "SYSTem:ERRor[:NEXT]?", "ERR"); }, 1,
         "[警告] 连接前仪器错误队列中已有: ERR"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SimBench bench(make_power_supply("KEYSIGHT"), SimTransportKind::TCP);
        row.setup(*sim_supply(bench));
        ConsoleCapture console;
        auto ps = std::make_shared<PowerSupply>(bench.rm, bench.resource);
        ASSERT_TRUE(ps->connect());
        EXPECT_EQ(ps->state.load(), DeviceState::CONNECTED);
        // Nothing but the connect has run, so the count is the number of reads the drain made. A
        // reply without a code, such as ERR, ends it after one read, while a queue that keeps
        // answering is stopped by CONNECT_DRAIN_REPLIES.
        EXPECT_EQ(bench.settled(ps->instrument()).count("SYST:ERR?"), row.reads);
        const QStringList warnings = console.lines().filter(QStringLiteral("连接前"));
        if (row.warning.isEmpty()) {
            EXPECT_TRUE(warnings.isEmpty()) << joined(warnings);
        } else {
            ASSERT_EQ(warnings.size(), 1);
            // All entries share one warning line in the order they were read, so its end shows the
            // last one. For the full queue that is the overflow entry.
            EXPECT_TRUE(warnings[0].endsWith(row.warning)) << warnings[0].toStdString();
        }
    }
}

// A refusal already read is the command's answer, whatever the next read of the queue does. One
// transport: the second read waits the session's whole 3000 ms time-out.
TEST(PowerSupplyErrorQueue, ARefusalAlreadyReadStandsWhenTheNextReadTimesOut)
{
    SimBench bench(make_power_supply("KEYSIGHT"), SimTransportKind::TCP);
    auto ps = connect_on<PowerSupply>(bench);
    ASSERT_TRUE(ps->set_voltage(1.0, 1));
    // The last argument lets one SYST:ERR? be answered before the silence begins. The refusal is
    // thus read first, and the read that would confirm an empty queue times out.
    bench.instrument->set_header_fault("SYST:ERR?", Fault::SILENT, 1);
    bench.clear();
    ConsoleCapture console;
    FailureReasonScope reason;
    EXPECT_FALSE(ps->set_voltage(7.0, 1));   // beyond channel 1's 6 V
    EXPECT_EQ(reason.reason(), "-222,\"Data out of range\"");
    EXPECT_EQ(joined(console.lines()), joined(QStringList{"设置电压失败: -222,\"Data out of range\""}));
    // The outcome is known here, so the accepted 1.0 V stays remembered. An unknown outcome would
    // have erased it.
    EXPECT_EQ(ps->channel_voltage_setpoint(1), std::optional<double>(1.0));
    EXPECT_EQ(joined(bench.messages()), joined(QStringList{"VOLT 7.0", "SYST:ERR?", "SYST:ERR?"})) << "no read-back";
}

// A raw-socket supply whose error read timed out reconnects; an instrument that serves each connection on
// its own answers the new one before it has read the old one's command. The old value read back there is
// no proof the command was lost.
TEST(PowerSupplyReconnect, AnOldValueReadOnANewConnectionIsAnUnknownOutcome)
{
    for (const char* maker : {"KEITHLEY", "ITECH"}) {
        SCOPED_TRACE(maker);
        SimBench bench(make_power_supply(maker), SimTransportKind::TCP);
        auto ps = connect_on<PowerSupply>(bench);
        auto sim = sim_supply(bench);
        ASSERT_TRUE(ps->set_voltage(5.0, 1));
        // Remembered so that the test can show exactly one reconnect between the set command and
        // its read-back.
        const quint64 connections = ps->instrument()->connection_count();
        // The instrument receives the VOLT command but does not execute it yet. It can still
        // answer the new connection, and there it reports the old 5.0 V.
        sim->hold_input("VOLT");
        ConsoleCapture console;
        FailureReasonScope reason;
        const QString tmo = VisaError(VI_ERROR_TMO).text();
        EXPECT_FALSE(ps->set_voltage(5.5, 1));
        EXPECT_EQ(reason.reason(), "结果未知: " + tmo + "; 读回 5.0V");
        EXPECT_EQ(joined(console.lines()), joined({"设置电压失败: 结果未知: " + tmo + "; 读回 5.0V"}));
        EXPECT_EQ(ps->instrument()->connection_count(), connections + 1) << "the read-back went out on a new connection";
        // The 5.0 V that was read back is not stored either, because the pending 5.5 V may still
        // take effect, as it does below.
        EXPECT_EQ(ps->channel_voltage_setpoint(1), std::nullopt);
        EXPECT_TRUE(ps->get_measurement().get("voltage_set").is_null());
        EXPECT_EQ(ps->state.load(), DeviceState::CONNECTED);
        // The old connection's command is executed once the instrument gets to it.
        sim->release_input();
        // The simulator executes the command on its own time, so the value is polled for. That it
        // arrives at 5.5 V shows why the earlier read-back could not settle the outcome.
        EXPECT_TRUE(poll_until([&] { return sim->voltage_setpoint(1) == 5.5; }));
    }
}

// A reading gives the set values of the channel read, as this driver knows them, never another channel's.
TEST(PowerSupplyReading, EachChannelCarriesItsOwnSetValues)
{
    struct Model {
        const char* name;
        std::function<std::shared_ptr<SimPowerSupply>()> make;
    };
    const Model models[] = {
        {"DP832", [] { return make_power_supply("RIGOL"); }},
        {"E36312A", [] { return make_power_supply("KEYSIGHT"); }},
        {"2230G-30-1",
         [] {
             auto sim = std::make_shared<SimPowerSupply>("Keithley instruments,2230G-30-1,9203000001,1.16-1.04",
                                                         SupplyDialect::SELECT_CHANNEL,
                                                         std::vector<SimChannelRating>{{30, 1.5}, {30, 1.5}, {6, 5}});
             // This identity reports an empty queue without the plus sign, so the driver has to
             // accept both forms.
             sim->set_no_error_reply(QStringLiteral("0,\"No error\""));
             return sim;
         }},
    };
    // The set values of channel n's reading: none where the driver does not know them.
    const auto set_values = [](PowerSupply& ps, int n) {
        EXPECT_TRUE(ps.select_channel(n));
        const ConfigRecord r = ps.get_measurement();
        EXPECT_EQ(r.get_int("channel", 0), n);
        // Null becomes an empty optional, so an unknown value stays distinct from any number,
        // including the fallback.
        const auto value = [&](const char* key) {
            return r.get(key).is_null() ? std::optional<double>() : std::optional<double>(r.get_double(key, -1.0));
        };
        return std::make_pair(value("voltage_set"), value("current_set"));
    };
    using Set = std::pair<std::optional<double>, std::optional<double>>;
    const Set none{std::nullopt, std::nullopt};
    for (const Model& model : models) {
        SCOPED_TRACE(model.name);
        SimBench bench(model.make(), SimTransportKind::TCP);
        auto ps = connect_on<PowerSupply>(bench);
        ASSERT_EQ(ps->total_channels, 3);
        // A flow's "SET_POWER CH2 7 V / 0.5 A", then "POWER_ON CH1".
        ASSERT_TRUE(ps->set_voltage(7.0, 2));
        ASSERT_TRUE(ps->set_current_limit(0.5, 2));
        ASSERT_TRUE(ps->output_on(1));
        // Switching channel 1 on made it current, but the 7 V and 0.5 A belong to channel 2.
        // Reporting them here would describe settings that channel 1 was not given.
        EXPECT_EQ(set_values(*ps, 1), none);
        EXPECT_EQ(set_values(*ps, 2), Set(7.0, 0.5));
        EXPECT_EQ(set_values(*ps, 3), none);
        // One value set, one read back: each only on its own channel.
        ASSERT_TRUE(ps->set_voltage(3.0, 1));
        // A read-back is the other way for the driver to learn a set value. It makes the limit of
        // channel 3 known, while its voltage stays unknown.
        EXPECT_EQ(ps->get_current_limit(3), sim_supply(bench)->current_limit(3));
        EXPECT_EQ(set_values(*ps, 1), Set(3.0, std::nullopt));
        EXPECT_EQ(set_values(*ps, 2), Set(7.0, 0.5));
        EXPECT_EQ(set_values(*ps, 3), Set(std::nullopt, sim_supply(bench)->current_limit(3)));
        // After a reset the driver knows no set value of any channel.
        ASSERT_TRUE(ps->reset());
        // Taking a reading does not query the set values, so asking channel after channel cannot
        // make them known again. They stay null until the next set command or read-back.
        for (int n = 1; n <= 3; ++n)
            EXPECT_EQ(set_values(*ps, n), none) << "channel " << n;
    }
}

// ---------------------------------------------------------------------------------------------
// End to end through the device manager

TEST(PowerSupplyEndToEnd, EachDialectThroughTheDeviceManager)
{
    struct Row {
        const char* maker;
        int channels;
        int channel;
    };
    for (const Row row : {Row{"RIGOL", 3, 2}, Row{"KEYSIGHT", 3, 3}, Row{"KEITHLEY", 1, 1}, Row{"ITECH", 3, 1}}) {
        SCOPED_TRACE(row.maker);
        auto sim = make_power_supply(row.maker);
        SimServer server(sim, SimTransportKind::HISLIP);
        const QString resource = server.resource_string();
        auto rm = std::make_shared<SoftwareResourceManager>(QStringList{resource});
        // The first factory throws as if no system VISA were installed. The manager must then
        // initialise with the software resource manager from the second one.
        DeviceManager manager([]() -> std::shared_ptr<ResourceManager> { throw std::runtime_error("no system VISA"); },
                              [rm] { return rm; });
        ASSERT_TRUE(manager.initialize());
        // The manager chooses the driver class from what the instrument answers. The cast gives
        // null if it chose another class, and the test stops there.
        auto ps = std::dynamic_pointer_cast<PowerSupply>(manager.connect_device(resource));
        ASSERT_TRUE(ps);
        EXPECT_EQ(ps->total_channels, row.channels);
        EXPECT_EQ(ps->device_type, DeviceType::POWER_SUPPLY);
        EXPECT_TRUE(ps->set_voltage(2.5, row.channel));
        EXPECT_TRUE(ps->set_current_limit(0.5, row.channel));
        EXPECT_TRUE(ps->set_output(true, row.channel));
        // There is no SimBench here to wait for the traffic. The reply to *OPC? comes only after
        // the earlier commands have been handled, so the simulator can be inspected afterwards.
        ps->instrument()->query("*OPC?");   // everything sent so far has been handled
        EXPECT_EQ(sim->voltage_setpoint(row.channel), 2.5);
        EXPECT_TRUE(sim->output(row.channel));
        const ConfigRecord r = ps->get_measurement();
        EXPECT_NEAR(r.get_double("voltage_actual", -1), sim->live(row.channel).voltage, 1e-3);
        EXPECT_EQ(r.get("output_enabled"), ConfigValue(true));
        EXPECT_TRUE(manager.disconnect_device(resource));
        EXPECT_EQ(ps->state.load(), DeviceState::DISCONNECTED);
        // The test still holds the driver after the manager has let go of it. Such a pointer must
        // refuse reads just as a driver that was not connected does.
        EXPECT_EQ(read_refusal([&] { return ps->get_voltage_actual(); }), "设备未连接");
    }
}

}  // namespace
