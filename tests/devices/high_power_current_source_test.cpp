// The high-power current source driver against the simulated source over HiSLIP: model limits,
// set-point and protection bounds, replies and the readings record.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/console.h"
#include "common/failure_reason.h"
#include "devices/high_power_current_source.h"
#include "driver_test_bench.h"
#include "platform/qt_print.h"
#include "sim/sim.h"

#include <stdexcept>

namespace {

// Connects a driver to a simulated source and then clears the console and the message log, so a
// test sees only what its own calls cause. Each test builds its own bench, so no cached value or
// fault passes from one test to the next.
struct SourceBench {
    // The second comma-separated field of the identity is the model text. The default "MODEL
    // 2280S-60-3" gives limits of 6 A, 192 V and 250 W, and the bounds used by the tests below
    // follow from these.
    explicit SourceBench(const QString& idn = "KEITHLEY INSTRUMENTS,MODEL 2280S-60-3,1,1",
                         SimTransportKind kind = SimTransportKind::HISLIP)
        : sim(std::make_shared<SimCurrentSource>(idn)), bench(sim, kind),
          source(std::make_shared<HighPowerCurrentSource>(bench.rm, bench.resource))
    {
        // gtest's ASSERT macros return from the function and cannot be used in a constructor. A
        // failed connect therefore marks the test as failed, but its body still runs.
        EXPECT_TRUE(source->connect());
        // Must be copied before the clear below, which would otherwise lose the lines printed
        // during connect.
        connect_lines = console.lines();
        console.clear();
        bench.clear();
    }
    // Fetches the session from the driver at each call instead of keeping one, so it follows a
    // session swapped in with set_instrument.
    QStringList settled() { return bench.settled(source->instrument()); }

    ConsoleCapture console;
    // Members are initialised in declaration order: bench takes sim, and source takes the resource
    // manager and resource of bench. These three must stay in this order.
    std::shared_ptr<SimCurrentSource> sim;
    SimBench bench;
    std::shared_ptr<HighPowerCurrentSource> source;
    QStringList connect_lines;
};

// Sets the model text directly and runs only the limit lookup, with no resource manager and no
// connection. Some texts fit more than one rule, so the table also fixes which rule wins.
TEST(CurrentSourceModel, RulesInOrder)
{
    struct Case {
        const char* model;
        double current, voltage, power;
    };
    // "2260 GEN" expects the 2260 limits (120 A, 80 V, 1080 W) and not those of the GEN rows (300
    // A, 80 V, 15000 W), so the 2260 rule has to be tried first. "regenerative" and "it6018c" show
    // that letter case does not matter and that a match may lie inside a word.
    const Case cases[] = {
        {"N6700", 100.0, 60.0, 5000.0},   // no rule: the defaults stay
        {"N7900", 200.0, 60.0, 10000.0},
        {"N8900", 400.0, 80.0, 20000.0},
        {"MODEL 2260B-80-13", 120.0, 80.0, 1080.0},
        {"MODEL 2280S-60-3", 6.0, 192.0, 250.0},
        {"2380-500-15", 200.0, 500.0, 2500.0},
        {"GENESYS 80-190", 300.0, 80.0, 15000.0},
        {"regenerative", 300.0, 80.0, 15000.0},
        {"it6018c", 200.0, 80.0, 12000.0},
        {"IT8000", 500.0, 100.0, 30000.0},
        {"62000H", 150.0, 100.0, 6000.0},
        {"2260 GEN", 120.0, 80.0, 1080.0},
        {"", 100.0, 60.0, 5000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        // A new driver for each row: a model without a rule leaves the limits untouched, so a
        // shared one would show the previous row's numbers in the rows that expect the defaults.
        HighPowerCurrentSource s(nullptr, "x");
        s.model = QString::fromUtf8(c.model);
        ConsoleCapture console;
        s._init_specifications();
        EXPECT_EQ(s.max_current, c.current);
        EXPECT_EQ(s.max_voltage, c.voltage);
        EXPECT_EQ(s.max_power, c.power);
        // The limits line is printed once even when no rule matched and the defaults stay.
        EXPECT_EQ(console.lines().size(), 1);
    }
    // Reconnecting to a model without a rule keeps the previous model's limits.
    HighPowerCurrentSource s(nullptr, "x");
    // The first lookup sets 400 A, 80 V and 20000 W. The second finds no rule for "Other" and must
    // print those same numbers, not the defaults of 100 A, 60 V and 5000 W.
    s.model = "N8900";
    s._init_specifications();
    s.model = "Other";
    // Capture starts after the first lookup, so the list holds the second line alone.
    ConsoleCapture console;
    s._init_specifications();
    EXPECT_EQ(console.lines(), QStringList{"电流源型号: Other, 最大电流: 400.0A, 最大电压: 80.0V, 最大功率: 20000.0W"});
}

TEST(CurrentSourceConnect, TheBenchModelSetsItsLimits)
{
    SourceBench b;
    EXPECT_EQ(b.source->device_type, DeviceType::HIGH_POWER_CURRENT_SOURCE);
    EXPECT_EQ(b.connect_lines, QStringList{"电流源型号: MODEL 2280S-60-3, 最大电流: 6.0A, 最大电压: 192.0V, 最大功率: 250.0W"});
    // The maker is shown as "Keithley" although the identity says "KEITHLEY INSTRUMENTS"; the
    // model text is shown unchanged.
    EXPECT_EQ(b.source->to_string(), "Keithley MODEL 2280S-60-3 (大功率电流源)");
    EXPECT_EQ(b.source->get_supported_functions().size(), 8);
}

// Entries left in the queue before this program connected are logged once at connect and never taken as
// the first command's refusal.
TEST(CurrentSourceConnect, EntriesQueuedBeforeConnectAreLoggedAndBlameNoCommand)
{
    for (const SimTransportKind kind : {SimTransportKind::TCP, SimTransportKind::HISLIP}) {
        SCOPED_TRACE(transport_name(kind));
        // Built by hand because SourceBench connects in its constructor, and the error has to be
        // queued before that.
        auto sim = std::make_shared<SimCurrentSource>();
        sim->push_error(-221, "Settings conflict");
        SimBench bench(sim, kind);
        ConsoleCapture console;
        auto source = std::make_shared<HighPowerCurrentSource>(bench.rm, bench.resource);
        ASSERT_TRUE(source->connect());
        // Connecting also prints the limits line, so the filter keeps just the lines about earlier
        // entries.
        EXPECT_EQ(console.lines().filter(QStringLiteral("连接前")),
                  QStringList{"[警告] 连接前仪器错误队列中已有: -221,\"Settings conflict\""});
        // Connecting has to empty the queue. If the -221 stayed, the error read after set_current
        // would find it and report a good command as refused.
        EXPECT_EQ(sim->queued_errors(), 0);
        console.clear();
        bench.clear();
        EXPECT_TRUE(source->set_current(2.0));
        EXPECT_TRUE(source->output_on());
        EXPECT_EQ(console.lines(), (QStringList{"电流已设置: 2.0A", "电流源输出已开启"}));
        EXPECT_EQ(source->current_setpoint.value(), 2.0);
        EXPECT_TRUE(source->output_enabled.known_on());
        // One error read for each command shows that neither met a leftover entry; a refusal would
        // have caused a further read.
        EXPECT_EQ(bench.settled(source->instrument()), (QStringList{"SOUR:CURR 2.000000", "SYST:ERR?", "OUTP ON", "SYST:ERR?"}));
    }
}

TEST(CurrentSourceSetPoints, BoundsAndTraffic)
{
    SourceBench b;
    auto& s = *b.source;
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // The driver's own bounds (the "2280" row: 6 A, 192 V x 1.1): nothing is sent.
    EXPECT_FALSE(s.set_current(6.000001));
    EXPECT_FALSE(s.set_current(-0.5));
    // NaN compares false with every number, so a plain "value > maximum" test would let it
    // through. It has to be refused, and with the range message rather than the negative one.
    EXPECT_FALSE(s.set_current(nan));
    EXPECT_FALSE(s.set_current(inf));
    EXPECT_FALSE(s.set_voltage_protection(0.0));
    // The bound is 192 x 1.1 = 211.2 V, so 211.21 lies just above it.
    EXPECT_FALSE(s.set_voltage_protection(211.21));
    EXPECT_FALSE(s.set_voltage_protection(nan));
    EXPECT_FALSE(s.set_current_protection(-1.0));
    EXPECT_TRUE(b.settled().isEmpty());
    // One line for each refused call, in call order. The offending value is printed as given, so
    // 6.000001 is not rounded to the 6.0 it exceeds.
    EXPECT_EQ(b.console.lines(),
              (QStringList{"电流超出设备范围(最大6.0A): 6.000001A", "电流不能为负值: -0.5A",
                           "电流超出设备范围(最大6.0A): nanA", "电流超出设备范围(最大6.0A): infA",
                           "电压保护值超出范围: 0.0V", "电压保护值超出范围: 211.21V", "电压保护值超出范围: nanV",
                           "电流保护值超出范围: -1.0A"}));

    // Each accepted command is followed by one read of the error queue.
    b.console.clear();
    b.bench.clear();
    // Zero is a valid set point, while a voltage protection of zero was refused above.
    EXPECT_TRUE(s.set_current(0.0));
    EXPECT_TRUE(s.set_current(3.2));
    EXPECT_TRUE(s.set_voltage_protection(60.0));
    EXPECT_TRUE(s.set_current_protection(3.2));
    // The set point is sent with six decimals and the protection levels with three. An accepted
    // command needs a single error read, because the first answer already says that the queue is
    // empty.
    EXPECT_EQ(b.settled(), (QStringList{"SOUR:CURR 0.000000", "SYST:ERR?", "SOUR:CURR 3.200000", "SYST:ERR?",
                                        "SOUR:VOLT:PROT 60.000", "SYST:ERR?", "SOUR:CURR:PROT 3.200", "SYST:ERR?"}));
    EXPECT_EQ(b.console.lines(), (QStringList{"电流已设置: 0.0A", "电流已设置: 3.2A", "电压保护已设置: 60.0V",
                                              "电流保护已设置: 3.2A"}));
    EXPECT_EQ(s.current_setpoint.value(), 3.2);
}

TEST(CurrentSourceSetPoints, WhatTheTableRowAllowsAndTheInstrumentRefusesIsReportedWithItsText)
{
    // The 2280S-60-3 is rated 60 V / 3.2 A: values within the family row go out and are refused.
    SourceBench b;
    auto& s = *b.source;
    // These starting values differ from those the rows try to set, so the "kept" checks can tell
    // an untouched value from one that was overwritten.
    ASSERT_TRUE(s.set_current(1.0));
    ASSERT_TRUE(s.set_voltage_protection(50.0));
    ASSERT_TRUE(s.set_current_protection(2.0));
    ASSERT_TRUE(s.output_on());
    // The inhibit refuses switching on but still lets the output be switched off. The last row
    // thus starts from a known off state and gets -221 for its OUTP ON.
    b.sim->set_inhibit(true);
    ASSERT_TRUE(s.output_off());
    b.console.clear();
    b.bench.clear();
    const QString out_of_range = "-222,\"Data out of range\"";
    // "line" is the full console text, and "kept" compares the driver's cached value and the
    // simulator's own state with the values set before the loop.
    struct Row {
        const char* name;
        std::function<bool()> call;
        QString sent;
        QString line;
        std::function<bool()> kept;
    };
    // Each number passes the driver's bound and exceeds the instrument's: 5.0 A is under 6 but
    // over 3.2, 100 V is under 211.2 but over 60, and 6.6 A is exactly 6 x 1.1.
    const Row rows[] = {
        {"set point", [&] { return s.set_current(5.0); }, "SOUR:CURR 5.000000", "设置电流失败: " + out_of_range,
         [&] { return s.current_setpoint.value() == 1.0 && b.sim->current_setpoint() == 1.0; }},
        {"voltage protection", [&] { return s.set_voltage_protection(100.0); }, "SOUR:VOLT:PROT 100.000",
         "设置电压保护失败: " + out_of_range,
         [&] { return s.voltage_protection.value() == 50.0 && b.sim->voltage_protection() == 50.0; }},
        {"current protection", [&] { return s.set_current_protection(6.6); }, "SOUR:CURR:PROT 6.600",
         "设置电流保护失败: " + out_of_range,
         [&] { return s.current_protection.value() == 2.0 && b.sim->current_protection() == 2.0; }},
        {"output held off", [&] { return s.output_on(); }, "OUTP ON", "设置输出失败: -221,\"Settings conflict\"",
         [&] { return s.output_enabled.known_off() && !b.sim->output(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FailureReasonScope reason;
        EXPECT_FALSE(row.call());
        // Cuts the line after its first ": ", so "设置电流失败: -222,..." leaves "-222,...". The
        // caller's reason is the console line without its prefix.
        EXPECT_EQ(reason.reason(), row.line.section(": ", 1));
        EXPECT_EQ(b.console.lines(), QStringList{row.line});
        // The first error read fetches the refusal and the second finds the queue empty. Stopping
        // after one read could leave an entry to be blamed on the next command.
        EXPECT_EQ(b.settled(), (QStringList{row.sent, "SYST:ERR?", "SYST:ERR?"}));
        EXPECT_TRUE(row.kept());
        EXPECT_EQ(b.sim->queued_errors(), 0);
        b.console.clear();
        b.bench.clear();
    }
}

TEST(CurrentSourceSetPoints, EachRefusalLeavesItsReasonForTheCaller)
{
    SourceBench b;
    auto& s = *b.source;
    struct Row {
        const char* name;
        std::function<bool()> call;
        QString reason;
    };
    // The rows share one driver, and the last one puts it in the ERROR state. It has to stay last,
    // since any row after it would be refused as not connected.
    const Row rows[] = {
        {"current above the model", [&] { return s.set_current(6.5); }, "电流超出设备范围(最大6.0A): 6.5A"},
        {"current above the rating", [&] { return s.set_current(5.0); }, "-222,\"Data out of range\""},
        {"negative current", [&] { return s.set_current(-1.0); }, "电流不能为负值: -1.0A"},
        {"voltage protection", [&] { return s.set_voltage_protection(300.0); }, "电压保护值超出范围: 300.0V"},
        {"not connected", [&] { s.state = DeviceState::ERROR; return s.set_current(1.0); }, "设备未连接"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FailureReasonScope reason;
        EXPECT_FALSE(row.call());
        EXPECT_EQ(reason.reason(), row.reason);
    }
    // A link lost under a write names itself.
    s.state = DeviceState::CONNECTED;
    // Wraps the live session so that writes of SOUR:CURR fail with a lost connection. The state is
    // set back to CONNECTED first, otherwise the call would stop at the connection check and never
    // reach the write.
    s.set_instrument(FaultyWriteSession::failing(s.instrument(), "SOUR:CURR", VI_ERROR_CONN_LOST));
    FailureReasonScope reason;
    EXPECT_FALSE(s.set_current(1.0));
    EXPECT_EQ(reason.reason(), VisaError(VI_ERROR_CONN_LOST).text());
    // A lost link is not just reported: it also takes the driver out of the connected state.
    EXPECT_EQ(s.state.load(), DeviceState::ERROR);
}

TEST(CurrentSourceSetPoints, DefaultLimitsAcceptTenPercentMore)
{
    // A model without a rating in the simulator takes everything the driver lets through.
    SourceBench b("Vendor,Unrated,1,1");
    // With the default limits of 60 V and 100 A, the protection bounds are 66 V and 110 A. The set
    // point gets no such margin: it is tested here at exactly 100 A, and the 6 A model refuses
    // 6.000001.
    EXPECT_TRUE(b.source->set_voltage_protection(66.0));
    EXPECT_FALSE(b.source->set_voltage_protection(66.01));
    EXPECT_TRUE(b.source->set_current_protection(110.0));
    EXPECT_TRUE(b.source->set_current(100.0));
    EXPECT_TRUE(b.source->output_on());
    b.settled();
    EXPECT_EQ(b.sim->current_setpoint(), 100.0);
    EXPECT_EQ(b.sim->current_protection(), 110.0);
    EXPECT_TRUE(b.sim->output());
}

TEST(CurrentSourceReplies, OutputNumbersResetAndSelfTest)
{
    SourceBench b;
    auto& s = *b.source;
    ASSERT_TRUE(s.set_current(2.0));
    ASSERT_TRUE(s.output_on());
    EXPECT_EQ(s.is_output_on(), true);
    // The three readings agree on a simulated load of 10 ohm: 2 A gives 20 V and 40 W. With the
    // protection at 10 V, the same load draws 10 / 10 = 1 A.
    EXPECT_EQ(s.get_current_actual(), 2.0);
    EXPECT_EQ(s.get_voltage_actual(), 20.0);
    EXPECT_EQ(s.get_power_actual(), 40.0);
    // The load is clamped at the voltage protection.
    ASSERT_TRUE(s.set_voltage_protection(10.0));
    EXPECT_EQ(s.get_voltage_actual(), 10.0);
    EXPECT_EQ(s.get_current_actual(), 1.0);

    // The reply is matched with its letter case: "ON" and "True" mean on, but "on" does not. An
    // empty reply counts as off, and this is cached like any other answer.
    const std::pair<const char*, bool> on_replies[] = {{"1", true}, {"ON", true}, {"True", true},
                                                       {"0", false}, {"on", false}, {"", false}};
    for (const auto& [reply, on] : on_replies) {
        b.sim->set_reply_override("OUTP?", reply);
        EXPECT_EQ(s.is_output_on(), on) << reply;
        EXPECT_EQ(s.output_enabled.value(), on) << reply;
    }
    // A number followed by a unit is not read up to the blank: the whole reply fails to parse and
    // the caller gets 0.0, not 12.3.
    b.sim->set_reply_override("MEAS:VOLT?", "12.3 V");
    EXPECT_EQ(s.get_voltage_actual(), 0.0);
    b.sim->set_reply_override("SOUR:CURR?", "+1.5E+00");
    EXPECT_EQ(s.get_current_setpoint(), 1.5);
    EXPECT_EQ(s.current_setpoint.value(), 1.5);
    // The caller gets 0.0 for an unreadable reply, but the cache keeps the 1.5 from the last good
    // read, so a garbled answer never replaces a known set point.
    b.sim->set_reply_override("SOUR:CURR?", "x");
    EXPECT_EQ(s.get_current_setpoint(), 0.0);
    EXPECT_EQ(s.current_setpoint.value(), 1.5);
    // "+0" is not accepted as a pass, even though it is numerically zero.
    b.sim->set_reply_override("*TST?", "+0");
    EXPECT_FALSE(s.self_test());
    b.sim->clear_reply_overrides();
    EXPECT_TRUE(s.self_test());

    // The reply loop above left the flag at off. Forcing it on makes sure that the off state
    // checked below comes from reset() itself.
    s.output_enabled.store(true);
    EXPECT_TRUE(s.reset());
    EXPECT_EQ(s.current_setpoint.value(), 0.0);
    EXPECT_TRUE(s.output_enabled.known_off());
    b.settled();
    EXPECT_FALSE(b.sim->output());
}

// When its query fails, is_output_on() answers with the cached flag. The first good read puts true
// in that cache, and both failed reads must return it unchanged.
TEST(CurrentSourceReplies, AFailedOutputReadKeepsTheFlag)
{
    SourceBench b;
    auto& s = *b.source;
    ASSERT_TRUE(s.output_on());
    ASSERT_EQ(s.is_output_on(), true);
    // A reply lost to a time-out never shows a live output as off.
    s.instrument()->set_timeout_ms(200);
    b.sim->set_fault(Fault::SILENT);
    EXPECT_EQ(s.is_output_on(), true);
    EXPECT_TRUE(s.output_enabled.known_on());
    // Nor does a link that is gone.
    EXPECT_EQ(s.is_output_on(), true);
    EXPECT_TRUE(s.output_enabled.known_on());
    // The simulator's output is still on, so reporting it as off would have been wrong.
    EXPECT_TRUE(b.sim->output());
}

// With no resource manager there is no session. Setters return false, readings return 0.0, and
// nothing is printed.
TEST(CurrentSourceReplies, NotConnectedFailsQuietly)
{
    HighPowerCurrentSource s(nullptr, "x");
    ConsoleCapture console;
    EXPECT_FALSE(s.set_output(true));
    // Nothing was sent, so the output stays known to be off and does not become unknown.
    EXPECT_TRUE(s.output_enabled.known_off());
    EXPECT_FALSE(s.set_current(1.0));
    EXPECT_EQ(s.get_current_actual(), 0.0);
    // Values other than the defaults, so that a reset() which cleared the cache without reaching
    // an instrument would be noticed.
    s.current_setpoint.store(3.0);
    s.output_enabled.store(true);
    EXPECT_FALSE(s.reset());
    EXPECT_EQ(s.current_setpoint.value(), 3.0);
    EXPECT_TRUE(console.lines().isEmpty());
}

TEST(CurrentSourceRecord, ElevenKeysWithAFreshOutputQuery)
{
    SourceBench b;
    ASSERT_TRUE(b.source->set_current(1.0));
    // Changes the simulator behind the driver's back. The cached flag is still off, so the true in
    // the record can only come from a new OUTP? query.
    b.sim->set_output(true);   // switched at the front panel
    b.settled();
    b.bench.clear();
    const ConfigRecord r = b.source->get_measurement();
    EXPECT_EQ(r.keys(), (QStringList{"current_set", "current_actual", "voltage_actual", "power_actual",
                                     "output_enabled", "voltage_protection", "current_protection", "max_current",
                                     "max_voltage", "max_power", "timestamp"}));
    // Four queries fill the record. The set point, the protection levels and the limits are taken
    // from the driver without asking the instrument.
    EXPECT_EQ(b.settled(), (QStringList{"MEAS:CURR?", "MEAS:VOLT?", "MEAS:POW?", "OUTP?"}));
    EXPECT_EQ(r.get("output_enabled"), ConfigValue(true));
    EXPECT_EQ(r.get("current_actual"), ConfigValue(1.0));
    EXPECT_EQ(r.get("max_voltage"), ConfigValue(192.0));
}

TEST(CurrentSourceRecord, AValueThatCouldNotBeReadIsAFailureNeverAZero)
{
    // A flow step stores this record: a lost or garbled reading must not land there as 0.0.
    const auto failure_of = [](HighPowerCurrentSource& source) -> QString {
        try {
            source.get_measurement();
        } catch (const std::runtime_error& e) {
            return QString::fromUtf8(e.what());
        }
        // Returned when no exception came. It matches neither expected prefix, so a record made
        // from bad readings fails the test and shows this text.
        return QStringLiteral("<recorded>");
    };
    SourceBench garbled;
    garbled.sim->set_fault(Fault::GARBAGE);
    const QString garbled_reason = failure_of(*garbled.source);
    EXPECT_TRUE(garbled_reason.startsWith(QStringLiteral("无法解析回复: '"))) << garbled_reason.toStdString();

    SourceBench lost;
    lost.sim->set_fault(Fault::CLOSE);
    const QString lost_reason = failure_of(*lost.source);
    EXPECT_TRUE(lost_reason.startsWith(QStringLiteral("VI_ERROR_CONN_LOST"))) << lost_reason.toStdString();
    // The panel's own readout keeps its neutral answers (it checks the link first).
    EXPECT_EQ(lost.source->read_measurement().current_actual, 0.0);
}

// A switch or set point whose error-queue read times out (its reply comes late, or never) has an unknown
// outcome: one read-back decides what the driver caches and reports; a value without a query becomes
// unknown. A read-back that disagrees decides "not taken" only on the command's own connection: a raw
// socket reconnects after the time-out, and there it is unknown.
TEST(CurrentSourceUnknownOutcome, ADelayedErrorQueueReplyIsSettledByOneReadBack)
{
    const QString timeout = VisaError(VI_ERROR_TMO).text();
    constexpr SimTransportKind TCP = SimTransportKind::TCP;
    constexpr SimTransportKind HISLIP = SimTransportKind::HISLIP;
    // "setup" prepares the simulator after the starting values are in place, "sent" is the exact
    // message list including the read-back, and "cached" looks at the driver's stored values
    // without a new query.
    struct Row {
        const char* name;
        SimTransportKind kind;
        std::function<void(SourceBench&)> setup;
        std::function<bool(HighPowerCurrentSource&)> call;
        bool ok;
        QStringList sent;
        QString reason;   // the start of the reason left for the failure box
        std::function<bool(HighPowerCurrentSource&)> cached;
    };
    const auto nothing = [](SourceBench&) {};
    const auto inhibit = [](SourceBench& b) { b.sim->set_inhibit(true); };
    const auto switch_on = [](HighPowerCurrentSource& s) { return s.output_on(); };
    // 5 A is within the driver's 6 A limit but above the 3.2 A rating, so it is sent and refused,
    // and the read-back finds the earlier 1.0.
    const auto set_5 = [](HighPowerCurrentSource& s) { return s.set_current(5.0); };
    // The pairs of refused rows differ in transport. On HiSLIP, a read-back of 0 after OUTP ON
    // proves the refusal and is cached as off. Over TCP the same 0 comes from a new connection and
    // proves nothing about the command, so the cache becomes unknown.
    const Row rows[] = {
        {"switch taken", TCP, nothing, switch_on, true, {"OUTP ON", "SYST:ERR?", "OUTP?"}, "",
         [](auto& s) { return s.output_enabled.known_on(); }},
        {"switch refused, same connection", HISLIP, inhibit, switch_on, false, {"OUTP ON", "SYST:ERR?", "OUTP?"},
         "仪器读回 0, 与设定不符 (" + timeout + ")", [](auto& s) { return s.output_enabled.known_off(); }},
        {"switch refused, after a reconnect", TCP, inhibit, switch_on, false, {"OUTP ON", "SYST:ERR?", "OUTP?"},
         "结果未知: " + timeout + "; 读回 0", [](auto& s) { return !s.output_enabled.value().has_value(); }},
        {"switch, read-back silent", TCP, [](SourceBench& b) { b.sim->set_header_fault("OUTP?", Fault::SILENT); },
         switch_on, false, {"OUTP ON", "SYST:ERR?", "OUTP?"}, "结果未知: " + timeout + "; 读回失败: " + timeout,
         [](auto& s) { return !s.output_enabled.value().has_value(); }},
        {"set point taken", TCP, nothing, [](auto& s) { return s.set_current(2.5); }, true,
         {"SOUR:CURR 2.500000", "SYST:ERR?", "SOUR:CURR?"}, "",
         [](auto& s) { return s.current_setpoint.value() == 2.5; }},
        {"set point refused, same connection", HISLIP, nothing, set_5, false,
         {"SOUR:CURR 5.000000", "SYST:ERR?", "SOUR:CURR?"}, "仪器读回 1.0",
         [](auto& s) { return s.current_setpoint.value() == 1.0; }},
        {"set point refused, after a reconnect", TCP, nothing, set_5, false,
         {"SOUR:CURR 5.000000", "SYST:ERR?", "SOUR:CURR?"}, "结果未知: " + timeout + "; 读回 1.0",
         [](auto& s) { return !s.current_setpoint.value().has_value(); }},
        {"set point, read-back silent", TCP,
         [](SourceBench& b) { b.sim->set_header_fault("SOUR:CURR?", Fault::SILENT); },
         [](auto& s) { return s.set_current(2.5); }, false, {"SOUR:CURR 2.500000", "SYST:ERR?", "SOUR:CURR?"},
         "结果未知: " + timeout + "; 读回失败: " + timeout,
         [](auto& s) { return !s.current_setpoint.value().has_value(); }},
        {"protection level (no query)", TCP, nothing, [](auto& s) { return s.set_voltage_protection(20.0); }, false,
         {"SOUR:VOLT:PROT 20.000", "SYST:ERR?"}, "结果未知 (无法读回): " + timeout,
         [](auto& s) { return !s.voltage_protection.value().has_value() && s.current_protection.value() == 3.2; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new bench for each row, since the time-out, the faults and any reconnect would
        // otherwise carry over.
        SourceBench b("KEITHLEY INSTRUMENTS,MODEL 2280S-60-3,1,1", row.kind);
        auto& s = *b.source;
        // The queue has answered before, so its silence is a time-out and not a missing queue.
        ASSERT_TRUE(s.set_current(1.0));
        // The protection row checks this 3.2 again: losing track of the voltage protection must
        // not disturb the current protection.
        ASSERT_TRUE(s.set_current_protection(3.2));
        // Long enough for a read-back reply on a loaded machine; the held reply expires whatever it is.
        s.instrument()->set_timeout_ms(2000);
        row.setup(b);
        // A raw socket's late reply dies with its connection; HiSLIP would answer the read-back only
        // after a held reply, so its error read stays unanswered.
        if (row.kind == TCP)
            b.sim->hold_header("SYST:ERR?");
        else
            b.sim->set_header_fault("SYST:ERR?", Fault::SILENT);
        b.console.clear();
        b.bench.clear();
        FailureReasonScope reason;
        EXPECT_EQ(row.call(s), row.ok);
        b.sim->release_held();
        b.sim->clear_header_faults();
        EXPECT_TRUE(row.cached(s));
        // A command confirmed by its read-back counts as a success and leaves no failure reason.
        // The time-out appears just as a console warning.
        if (row.ok) {
            EXPECT_TRUE(reason.reason().isEmpty()) << reason.reason().toStdString();
            ASSERT_FALSE(b.console.lines().isEmpty());
            EXPECT_TRUE(b.console.lines()[0].startsWith("[警告] ")) << b.console.lines()[0].toStdString();
            EXPECT_TRUE(b.console.lines()[0].contains(timeout));
        } else {
            EXPECT_TRUE(reason.reason().startsWith(row.reason)) << reason.reason().toStdString();
            EXPECT_TRUE(reason.reason().contains(timeout)) << reason.reason().toStdString();
        }
        // Neither the error query that timed out nor the read-back is sent a second time.
        EXPECT_EQ(b.bench.messages(), row.sent);
    }
}

TEST(CurrentSourceUnknownOutcome, AWriteThatTimesOutIsReadBackOnTheSessionItself)
{
    // The write's time-out marks the source lost; the read-back still asks the instrument once.
    const QString timeout = VisaError(VI_ERROR_TMO).text();
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "silent");
        SourceBench b("KEITHLEY INSTRUMENTS,MODEL 2280S-60-3,1,1", SimTransportKind::TCP);
        auto& s = *b.source;
        // The output has to be really on, so that a read-back of 1 contradicts the off command
        // that never arrives.
        ASSERT_TRUE(s.output_on());
        // Long enough for a read-back reply on a loaded machine; the held reply expires whatever it is.
        s.instrument()->set_timeout_ms(2000);
        // The wrapper fails the OUTP OFF write before it reaches the simulator, while the OUTP?
        // query still passes through to it.
        s.set_instrument(FaultyWriteSession::failing(s.instrument(), "OUTP", VI_ERROR_TMO));
        if (!answered)
            b.sim->set_header_fault("OUTP?", Fault::SILENT);
        b.bench.clear();
        FailureReasonScope reason;
        EXPECT_FALSE(s.output_off());
        // Holds in both cases: a good answer to the read-back does not bring the driver back to
        // the connected state.
        EXPECT_EQ(s.state.load(), DeviceState::ERROR);
        EXPECT_EQ(b.bench.messages(), QStringList{"OUTP?"}) << "the off never went out";
        if (answered) {
            // The instrument answered 1, so the output is known to be still on and the reason
            // names the mismatch. Without an answer, the flag may claim neither on nor off.
            EXPECT_TRUE(s.output_enabled.known_on());
            EXPECT_EQ(reason.reason(), "仪器读回 1, 与设定不符 (" + timeout + ")");
        } else {
            EXPECT_FALSE(s.output_enabled.value().has_value());
            EXPECT_EQ(reason.reason(), "结果未知: " + timeout + "; 读回失败: " + timeout);
            EXPECT_TRUE(b.console.contains("设置输出失败: 结果未知: "));
            // The panel's reading names the output as not known.
            EXPECT_TRUE(s.read_measurement().to_record().get("output_enabled").is_null());
        }
    }
}

}  // namespace
