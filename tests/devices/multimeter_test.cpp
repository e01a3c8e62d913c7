// Multimeter against the simulated Keithley (DMM6500) and generic (34461A) meters over raw TCP and HiSLIP.

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <functional>

#include "common/console.h"
#include "common/time_text.h"
#include "device_manager.h"
#include "devices/driver_test_bench.h"
#include "devices/multimeter.h"

namespace {

// The cast has no runtime check, so the bench handed in must have been built with make_multimeter.
// The returned pointer shares ownership with the bench, so the simulator stays alive as long as
// either holds it.
std::shared_ptr<SimMultimeter> sim_meter(SimBench& bench)
{
    return std::static_pointer_cast<SimMultimeter>(bench.instrument);
}

// ---------------------------------------------------------------------------------------------
// Without an instrument

TEST(MultimeterOffline, FunctionTables)
{
    // The order of this list is part of the check. The loop below compares by index, so entry i
    // has to name the same function in the Keithley table and in the unit table.
    const QStringList keys{"DC_VOLTAGE", "AC_VOLTAGE", "DC_CURRENT", "AC_CURRENT", "RESISTANCE",
                           "CAPACITANCE", "FREQUENCY", "DIODE", "CONTINUITY"};
    Multimeter m(nullptr, "x");
    EXPECT_EQ(m.get_supported_functions(), keys);
    // A fatal check, because the loop runs to the size of FUNCTION_MAP and indexes the Keithley
    // table with the same counter. A shorter Keithley table would be read past its end.
    ASSERT_EQ(Multimeter::KEITHLEY_FUNC_MAP.size(), Multimeter::FUNCTION_MAP.size());
    for (size_t i = 0; i < Multimeter::FUNCTION_MAP.size(); ++i) {
        EXPECT_EQ(Multimeter::KEITHLEY_FUNC_MAP[i].first, keys[int(i)]);
        EXPECT_EQ(Multimeter::UNIT_MAP[i].first, keys[int(i)]);
        // The two dialects share the function words, but the Keithley entry carries the double
        // quotes as part of its text, since the word is sent as a string parameter. DC_VOLTAGE is
        // VOLT:DC in one table and the same word inside quotes in the other.
        EXPECT_EQ(Multimeter::KEITHLEY_FUNC_MAP[i].second, "\"" + Multimeter::FUNCTION_MAP[i].second + "\"");
    }
    EXPECT_EQ(Multimeter::lookup(Multimeter::KEITHLEY_FUNC_MAP, "DC_VOLTAGE"), QString("\"VOLT:DC\""));
    EXPECT_EQ(Multimeter::lookup(Multimeter::UNIT_MAP, "RESISTANCE"), QString("Ω"));
    EXPECT_EQ(Multimeter::lookup(Multimeter::FUNCTION_MAP, "TEMPERATURE"), std::nullopt);
}

// The driver gets a null resource manager and is never connected. Set-up calls must then return
// false and readings 0.0. The console is looked at after the whole run of calls, so a print by one
// of them fails the single check that follows.
TEST(MultimeterOffline, UnconnectedDriverAnswersNeutralValues)
{
    Multimeter m(nullptr, "x");
    EXPECT_EQ(m.device_type, DeviceType::MULTIMETER);
    ConsoleCapture console;
    EXPECT_FALSE(m.set_measure_function("RESISTANCE"));
    EXPECT_FALSE(m.set_nplc(10.0));
    EXPECT_FALSE(m.set_range(10.0, false));
    EXPECT_FALSE(m.set_range());
    EXPECT_EQ(m.read_value(), 0.0);
    EXPECT_EQ(m.fetch_value(), 0.0);
    m.trigger_measurement();
    EXPECT_FALSE(m.is_measuring());
    EXPECT_FALSE(m.reset());
    EXPECT_FALSE(m.self_test());
    EXPECT_FALSE(m.set_display(false));
    EXPECT_FALSE(m.configure_measurement("DC_CURRENT"));
    EXPECT_TRUE(console.lines().isEmpty());

    // No reading was taken, so there is no record to show or store.
    EXPECT_TRUE(m.get_measurement().empty());
    EXPECT_FALSE(m.get_reading().has_value());

    // An unknown key is refused before anything else, with or without a session.
    EXPECT_FALSE(m.set_measure_function("TEMPERATURE"));
    EXPECT_EQ(joined(console.lines()), joined(QStringList{"未知的测量功能: TEMPERATURE"}));
    // The refused key leaves the function where it was, here the value a new driver starts with.
    EXPECT_EQ(m.measure_function(), "DC_VOLTAGE");
}

// ---------------------------------------------------------------------------------------------
// Against the simulated meters, over both transports

struct MeterParam {
    SimTransportKind kind;
    const char* maker;   // "KEITHLEY" or "KEYSIGHT" (the generic dialect)
};

// Each case builds its own bench, driver and simulator, so no state passes from one test to the
// next. Tests act through meter and look at the result through sim, which is the same object as
// bench->instrument under its concrete type.
class MultimeterSim : public ::testing::TestWithParam<MeterParam> {
protected:
    void SetUp() override
    {
        bench = std::make_unique<SimBench>(make_multimeter(GetParam().maker), GetParam().kind);
        // The base connection alone: the preparation's pauses are tested once, by ConnectPreparesTheMeterPerBrand.
        meter = std::make_shared<Multimeter>(bench->rm, bench->resource);
        ASSERT_TRUE(meter->BaseDevice::connect());
        // Drops what the connect itself sent, so the traffic lists expected by the tests can start
        // with their own first command.
        bench->clear();
        sim = sim_meter(*bench);
    }
    bool keithley() const { return QString(GetParam().maker) == "KEITHLEY"; }
    // Gives the commands the meter has received since the last clear. A plain write brings back no
    // reply, so tests call this before they read simulator state that a write should have changed.
    // It does not empty the record: ConnectPreparesTheMeterPerBrand still reads the entries after
    // it.
    QStringList settled() { return bench->settled(meter->instrument()); }

    std::unique_ptr<SimBench> bench;
    std::shared_ptr<Multimeter> meter;
    std::shared_ptr<SimMultimeter> sim;
};

TEST_P(MultimeterSim, ConnectPreparesTheMeterPerBrand)
{
    // A second driver on the fixture's bench. The fixture's own meter made only the base
    // connection, so the full preparation has to be watched on a new one.
    auto fresh = std::make_shared<Multimeter>(bench->rm, bench->resource);
    bench->clear();
    ASSERT_TRUE(fresh->connect());
    fresh->set_display(true);   // one more command, to measure the pause after the last step
    const QStringList expected = keithley() ? QStringList{"*IDN?", "*CLS", "*RST", "*CLS", "*LANG SCPI", "DISP ON"}
                                            : QStringList{"*IDN?", "*CLS", "*RST", "*CLS", "DISP ON"};
    EXPECT_EQ(joined(bench->settled(fresh->instrument())), joined(expected));
    const auto e = bench->entries();
    // The indexes follow the expected list: e[1] is the first *CLS, e[2] the *RST, e[3] the second
    // *CLS, and e[4] either *LANG SCPI or DISP ON. The longest wait comes after *RST. The bounds
    // are lower limits only, so a slow machine cannot fail them.
    EXPECT_GE(gap_ms(e[1], e[2]), 45.0);
    EXPECT_GE(gap_ms(e[2], e[3]), 295.0);
    EXPECT_GE(gap_ms(e[3], e[4]), 45.0);
    if (keithley()) {
        // Only the Keithley list has a sixth entry, so e[5] may be read only inside this branch.
        EXPECT_GE(gap_ms(e[4], e[5]), 95.0);
        EXPECT_TRUE(sim->scpi_language());
    }
    EXPECT_EQ(fresh->brand, keithley() ? DeviceBrand::KEITHLEY : DeviceBrand::KEYSIGHT);
}

TEST_P(MultimeterSim, FunctionNplcAndRangeCommands)
{
    struct Row {
        const char* name;
        std::function<bool(Multimeter&)> call;
        // These lists hold the set-up commands alone. The error-queue reads that come between them
        // are added in the loop.
        QStringList keithley_sent, generic_sent;
        QString sim_function;
    };
    // Number types matter in these rows: 10.0 goes out as 10.0, the integer 1 as 1, and 1e4 as
    // 10000.0. The dialects differ in the function and NPLC commands, while range and display
    // commands are the same. With auto range on, the fixed range of 5.0 in the DC current row is
    // not sent.
    const Row rows[] = {
        {"resistance", [](Multimeter& m) { return m.set_measure_function("RESISTANCE"); },
         {":SENS:FUNC \"RES\""}, {"CONF:RES"}, "RES"},
        {"nplc ten as float on DC current",
         [](Multimeter& m) { return m.set_measure_function("DC_CURRENT") && m.set_nplc(10.0); },
         {":SENS:FUNC \"CURR:DC\"", ":SENS:CURR:DC:NPLC 10.0"}, {"CONF:CURR:DC", "SENS:CURR:DC:NPLC 10.0"},
         "CURR:DC"},
        {"nplc one fifth", [](Multimeter& m) { return m.set_nplc(0.2); }, {":SENS:VOLT:DC:NPLC 0.2"},
         {"SENS:VOLT:DC:NPLC 0.2"}, "VOLT:DC"},
        {"nplc integer one", [](Multimeter& m) { return m.set_nplc(1); }, {":SENS:VOLT:DC:NPLC 1"},
         {"SENS:VOLT:DC:NPLC 1"}, "VOLT:DC"},
        {"auto range", [](Multimeter& m) { return m.set_range(); }, {"SENS:VOLT:DC:RANG:AUTO ON"},
         {"SENS:VOLT:DC:RANG:AUTO ON"}, "VOLT:DC"},
        {"fixed range ten as float", [](Multimeter& m) { return m.set_range(10.0, false); },
         {"SENS:VOLT:DC:RANG 10.0"}, {"SENS:VOLT:DC:RANG 10.0"}, "VOLT:DC"},
        {"fixed range integer", [](Multimeter& m) { return m.set_range(100, false); }, {"SENS:VOLT:DC:RANG 100"},
         {"SENS:VOLT:DC:RANG 100"}, "VOLT:DC"},
        {"auto range off without a value", [](Multimeter& m) { return m.set_range(ConfigValue(), false); },
         {"SENS:VOLT:DC:RANG:AUTO OFF"}, {"SENS:VOLT:DC:RANG:AUTO OFF"}, "VOLT:DC"},
        {"configure resistance", [](Multimeter& m) { return m.configure_measurement("RESISTANCE", 10, false, 1e4); },
         {":SENS:FUNC \"RES\"", ":SENS:RES:NPLC 10", "SENS:RES:RANG 10000.0"},
         {"CONF:RES", "SENS:RES:NPLC 10", "SENS:RES:RANG 10000.0"}, "RES"},
        {"configure DC current with auto range",
         [](Multimeter& m) { return m.configure_measurement("DC_CURRENT", 1.0, true, 5.0); },
         {":SENS:FUNC \"CURR:DC\"", ":SENS:CURR:DC:NPLC 1.0", "SENS:CURR:DC:RANG:AUTO ON"},
         {"CONF:CURR:DC", "SENS:CURR:DC:NPLC 1.0", "SENS:CURR:DC:RANG:AUTO ON"}, "CURR:DC"},
        {"AC voltage", [](Multimeter& m) { return m.set_measure_function("AC_VOLTAGE"); },
         {":SENS:FUNC \"VOLT:AC\""}, {"CONF:VOLT:AC"}, "VOLT:AC"},
        {"display off", [](Multimeter& m) { return m.set_display(false); }, {"DISP OFF"}, {"DISP OFF"}, "VOLT:DC"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one meter, and several of them choose no function yet expect VOLT:DC in
        // their command. Going back to DC voltage first makes the rows independent of their order.
        // Settling before the clear keeps this command out of the row's traffic.
        ASSERT_TRUE(meter->set_measure_function("DC_VOLTAGE"));
        settled();
        bench->clear();
        EXPECT_TRUE(row.call(*meter));
        // Every set-up command is followed by one read of the (empty) error queue.
        QStringList expected;
        for (const QString& command : keithley() ? row.keithley_sent : row.generic_sent) {
            expected << command;
            // The display command is sent without a read of the error queue. A resistance set-up
            // on the Keithley gives two messages, the function command and SYST:ERR?, while
            // display off gives one.
            if (!command.startsWith("DISP"))
                expected << "SYST:ERR?";
        }
        EXPECT_EQ(joined(settled()), joined(expected));
        EXPECT_EQ(sim->function(), row.sim_function);
    }
}

TEST_P(MultimeterSim, SetupFieldsKeepTheValuesAsSent)
{
    ConsoleCapture console;
    ASSERT_TRUE(meter->set_measure_function("RESISTANCE"));
    EXPECT_EQ(joined(console.lines()), joined(QStringList{QString("测量功能已切换: RESISTANCE (品牌: %1)")
                                               .arg(keithley() ? "Keithley" : "Keysight")}));
    ASSERT_TRUE(meter->set_nplc(1));
    // The field keeps the type it was given, not just the value. An integer 1 stays an integer and
    // prints as 1, while 10.0 prints as 10.0 in the message below.
    EXPECT_TRUE(meter->nplc().is_int());
    settled();
    EXPECT_EQ(sim->nplc(), 1.0);
    ASSERT_TRUE(meter->set_nplc(10.0));
    EXPECT_EQ(meter->nplc(), ConfigValue(10.0));
    EXPECT_EQ(console.lines().mid(1), (QStringList{"NPLC已设置: 1", "NPLC已设置: 10.0"}));
    ASSERT_TRUE(meter->set_range(1000.0, false));
    EXPECT_EQ(meter->measure_range(), "1000.0");
    settled();
    EXPECT_EQ(sim->range(), 1000.0);
    ASSERT_TRUE(meter->set_range(ConfigValue(), false));   // auto off keeps the present range
    EXPECT_EQ(meter->measure_range(), "1000.0");
    ASSERT_TRUE(meter->set_range());
    EXPECT_EQ(meter->measure_range(), "AUTO");
    settled();
    EXPECT_TRUE(sim->auto_range());

    const ConfigRecord r = meter->get_measurement();
    EXPECT_EQ(r.keys(), (QStringList{"value", "unit", "function", "range", "nplc", "timestamp"}));
    EXPECT_EQ(r.get("unit"), ConfigValue("Ω"));
    EXPECT_EQ(r.get("function"), ConfigValue("RESISTANCE"));
    EXPECT_EQ(r.get("range"), ConfigValue("AUTO"));
    EXPECT_EQ(r.get("nplc"), ConfigValue(10.0));
    // The second argument is the fallback for a record without the key. Using -1 keeps a missing
    // value from passing as a plain zero reading.
    EXPECT_NEAR(r.get_double("value", -1), sim->true_value(), 1e-6);

    // A value that is no number never reaches the command text.
    bench->clear();
    console.clear();
    EXPECT_FALSE(meter->set_nplc("1;*RST"));
    EXPECT_FALSE(meter->set_range("10;*RST", false));
    EXPECT_EQ(console.lines().size(), 2);
    EXPECT_TRUE(console.lines()[0].startsWith("设置NPLC失败: "));
    EXPECT_TRUE(console.lines()[1].startsWith("设置量程失败: "));
    // Empty traffic shows that both values were refused before any write, since even the
    // error-queue read that follows a set-up is absent. The unchanged NPLC below shows that the
    // field moves only when a set-up succeeds.
    EXPECT_TRUE(settled().isEmpty());
    EXPECT_EQ(meter->nplc(), ConfigValue(10.0));

    // After a reset the records still report what the driver last sent.
    ASSERT_TRUE(meter->set_measure_function("DC_CURRENT"));
    ASSERT_TRUE(meter->reset());
    EXPECT_EQ(meter->get_measurement().get("unit"), ConfigValue("A"));
}

TEST_P(MultimeterSim, ReadingRepliesAreParsedStrictly)
{
    struct Row {
        const char* reply;
        double value;
        bool accepted;
    };
    // Blanks and a carriage return around the number are dropped, so " -2.5 \r" reads as -2.5.
    // Anything else beside the number refuses the whole reply: "5.000V" gives 0.0, not 5.0. The
    // large +9.9E+37 is passed on as an ordinary number.
    const Row rows[] = {
        {"+1.23456789E-03", 0.00123456789, true}, {" -2.5 \r", -2.5, true}, {"+9.9E+37", 9.9e37, true},
        {"5.000V", 0.0, false},                  {"1,2", 0.0, false},     {"", 0.0, false},
        {"-113,\"Undefined header\"", 0.0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reply);
        answer_with(*bench->instrument, "READ?", row.reply);
        ConsoleCapture console;
        EXPECT_EQ(meter->read_value(), row.value);
        if (row.accepted) {
            EXPECT_TRUE(console.lines().isEmpty());
        } else {
            // A refused reply returns 0.0, which is also a possible reading, so the printed
            // message is what tells the two apart.
            ASSERT_EQ(console.lines().size(), 1);
            EXPECT_TRUE(console.lines()[0].startsWith("测量失败: ")) << console.lines()[0].toStdString();
        }
    }
}

TEST_P(MultimeterSim, TriggeredMeasurementAndAbort)
{
    meter->trigger_measurement();
    EXPECT_TRUE(meter->is_measuring());
    // Changing the function while a triggered measurement is pending ends that measurement first,
    // which is why the flag is already down on the next line.
    ASSERT_TRUE(meter->set_measure_function("FREQUENCY"));
    EXPECT_FALSE(meter->is_measuring());
    meter->trigger_measurement();
    const double v = meter->fetch_value();
    EXPECT_FALSE(meter->is_measuring());
    EXPECT_NEAR(v, sim->true_value(), 1e-6);
    const QString conf = keithley() ? ":SENS:FUNC \"FREQ\"" : "CONF:FREQ";
    // ABOR has to come before the new function command. The second INIT is collected by FETC?, and
    // neither of these two is followed by an error-queue read.
    EXPECT_EQ(joined(settled()), joined((QStringList{"INIT", "ABOR", conf, "SYST:ERR?", "INIT", "FETC?"})));

    // A reply that is no number still clears the flag.
    meter->trigger_measurement();
    // The pattern is written in SCPI form, with the short form in capitals, so it also matches the
    // FETC? that the driver sends.
    answer_with(*bench->instrument, "FETCh?", "garbage");
    ConsoleCapture console;
    EXPECT_EQ(meter->fetch_value(), 0.0);
    EXPECT_FALSE(meter->is_measuring());
    ASSERT_EQ(console.lines().size(), 1);
    EXPECT_TRUE(console.lines()[0].startsWith("获取测量值失败: "));
}

TEST_P(MultimeterSim, SelfTestAndUnknownFunction)
{
    EXPECT_TRUE(meter->self_test());
    answer_with(*bench->instrument, "*TST?", "1");
    EXPECT_FALSE(meter->self_test());
    // "+0" is zero as a number and still does not count as a pass, so a reply of zero value is not
    // enough by itself.
    answer_with(*bench->instrument, "*TST?", "+0");
    EXPECT_FALSE(meter->self_test());
    bench->clear();
    ConsoleCapture console;
    // The function is the first step of the combined set-up, so its refusal means the NPLC of 1.0
    // is never sent.
    EXPECT_FALSE(meter->configure_measurement("TEMPERATURE", 1.0));
    EXPECT_EQ(joined(console.lines()), joined(QStringList{"未知的测量功能: TEMPERATURE"}));
    EXPECT_TRUE(settled().isEmpty());
    EXPECT_EQ(meter->measure_function(), "DC_VOLTAGE");
}

TEST_P(MultimeterSim, TimeOutReportsAndKeepsTheMeterConnected)
{
    // Both calls below wait out the full time-out, so it is shortened to keep the test quick.
    meter->instrument()->set_timeout_ms(200);
    sim->set_fault(Fault::SILENT);
    ConsoleCapture console;
    EXPECT_EQ(meter->read_value(), 0.0);
    EXPECT_FALSE(meter->self_test());
    // The single line comes from read_value(). The failed self-test prints nothing and only
    // returns false.
    ASSERT_EQ(console.lines().size(), 1);
    EXPECT_TRUE(console.lines()[0].startsWith("测量失败: VI_ERROR_TMO")) << console.lines()[0].toStdString();
    // A time-out alone is not a lost connection, so the state does not change. A dropped
    // connection does move it to ERROR, as AFailedReadingGivesNoRecord checks.
    EXPECT_EQ(meter->state.load(), DeviceState::CONNECTED);
    EXPECT_TRUE(meter->is_alive());
}

TEST_P(MultimeterSim, SetUpsTheMeterRefusesAreFailures)
{
    const double too_long = keithley() ? 100.0 : 200.0;   // beyond the DMM6500's 15 and the 34461A's 100 NPLC
    ASSERT_TRUE(meter->set_nplc(10.0));
    ASSERT_TRUE(meter->set_range(100.0, false));
    ConsoleCapture console;
    EXPECT_FALSE(meter->set_nplc(too_long));
    EXPECT_FALSE(meter->set_range(2000.0, false));
    // The write itself succeeds for both values. The refusal is found in the error-queue read
    // after it, and the queue's answer becomes the message text.
    EXPECT_EQ(joined(console.lines()), joined(QStringList{"设置NPLC失败: -222,\"Data out of range\"",
                                                          "设置量程失败: -222,\"Data out of range\""}));
    EXPECT_EQ(meter->nplc(), ConfigValue(10.0)) << "the record keeps reporting what the meter measures with";
    EXPECT_EQ(meter->measure_range(), "100.0");
    settled();
    EXPECT_EQ(sim->nplc(), 10.0);
    EXPECT_EQ(sim->range(), 100.0);
    // The read that found each refusal also took it out of the queue. An entry left behind would
    // be blamed on the next set-up.
    EXPECT_EQ(sim->queued_errors(), 0);

    // A refused step ends a combined set-up there.
    bench->clear();
    console.clear();
    EXPECT_FALSE(meter->configure_measurement("DC_CURRENT", too_long, false, 1.0));
    const QStringList sent = settled();
    // The function was accepted, the NPLC was refused, and the range step was not reached. The
    // accepted step is not rolled back, so DC_CURRENT stays on record below.
    EXPECT_TRUE(sent.filter("RANG").isEmpty()) << joined(sent);
    EXPECT_EQ(meter->measure_function(), "DC_CURRENT");

    // A refused function keeps the old one on record.
    answer_with(*bench->instrument, "SYSTem:ERRor[:NEXT]?", "-221,\"Settings conflict\"");
    console.clear();
    EXPECT_FALSE(meter->set_measure_function("RESISTANCE"));
    EXPECT_EQ(meter->measure_function(), "DC_CURRENT");
    ASSERT_EQ(console.lines().size(), 1);
    EXPECT_EQ(console.lines()[0].toStdString(), "设置测量功能失败: -221,\"Settings conflict\"");
}

TEST_P(MultimeterSim, AFailedReadingGivesNoRecord)
{
    // Shows first that a healthy meter gives a record, so the empty ones below come from the
    // scripted reply.
    ASSERT_FALSE(meter->get_measurement().empty());
    answer_with(*bench->instrument, "READ?", "ERR");
    ConsoleCapture console;
    EXPECT_TRUE(meter->get_measurement().empty());
    EXPECT_FALSE(meter->get_reading().has_value());
    EXPECT_EQ(meter->read_value(), 0.0) << "a caller that only reads a number still gets the neutral value";
    // One line for each of the three failed readings: get_measurement(), get_reading() and
    // read_value().
    EXPECT_EQ(console.lines().size(), 3);

    // A lost connection: no record either, and the session's report of the loss marks the meter failed.
    bench->server->drop_connections();
    EXPECT_TRUE(meter->get_measurement().empty());
    EXPECT_EQ(meter->state.load(), DeviceState::ERROR);
}

// Both dialects run over both transports. The generator joins transport and maker with an
// underscore, because gtest wants unique names made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Meters, MultimeterSim,
                         ::testing::Values(MeterParam{SimTransportKind::TCP, "KEITHLEY"},
                                           MeterParam{SimTransportKind::TCP, "KEYSIGHT"},
                                           MeterParam{SimTransportKind::HISLIP, "KEITHLEY"},
                                           MeterParam{SimTransportKind::HISLIP, "KEYSIGHT"}),
                         [](const auto& info) {
                             return std::string(transport_name(info.param.kind)) + "_" + info.param.maker;
                         });

TEST(MultimeterConnect, PreparationFailureIsOnlyAWarning)
{
    SimBench bench(make_multimeter("KEITHLEY"), SimTransportKind::TCP);
    // The meter hangs up on the message after the first *CLS (the *RST): the rest of the preparation fails.
    auto inst = bench.instrument;
    // The handler is stored in the instrument, so it captures a raw pointer. Capturing the shared
    // pointer there would make the instrument own itself and never be freed.
    inst->on("*CLS", [raw = inst.get()](const ScpiCall&) {
        raw->set_fault(Fault::CLOSE);
        return ScpiReply::none();
    });
    auto meter = std::make_shared<Multimeter>(bench.rm, bench.resource);
    ConsoleCapture console;
    // The base connection had already succeeded, so connect() still returns true. The failed
    // preparation shows only in the state, the one warning and the absent language command.
    EXPECT_TRUE(meter->connect());
    // The hang-up is a lost connection: the meter is marked failed, so nothing treats it as live.
    EXPECT_EQ(meter->state.load(), DeviceState::ERROR);
    ASSERT_EQ(console.lines().size(), 1);
    EXPECT_TRUE(console.lines()[0].startsWith("万用表初始化警告: ")) << console.lines()[0].toStdString();
    EXPECT_FALSE(inst->traffic().messages().contains("*LANG SCPI"));
}

TEST(MultimeterConnect, FailedBaseConnectSendsNothing)
{
    SimBench bench(make_multimeter("KEYSIGHT"), SimTransportKind::TCP);
    // The resource names a HiSLIP device, while the bench serves raw TCP, so the open fails. The
    // zero count below shows that the bench's meter received no message.
    auto meter = std::make_shared<Multimeter>(bench.rm, "TCPIP0::127.0.0.1::hislip9,1::INSTR");
    ConsoleCapture console;
    EXPECT_FALSE(meter->connect());
    EXPECT_EQ(meter->state.load(), DeviceState::ERROR);
    EXPECT_TRUE(console.lines().size() == 1 && console.lines()[0].startsWith("连接失败: "));
    EXPECT_EQ(bench.instrument->traffic().count(), 0);
}

// ---------------------------------------------------------------------------------------------
// End to end through the device manager

TEST(MultimeterEndToEnd, BothDialectsThroughTheDeviceManager)
{
    for (const char* maker : {"KEITHLEY", "KEYSIGHT"}) {
        SCOPED_TRACE(maker);
        auto sim = make_multimeter(maker);
        auto psu = make_power_supply("KEYSIGHT");
        // The meter is wired to channel 1 of a simulated supply set to 3.3 V, so the expected
        // reading comes from another instrument and not from the meter's own defaults.
        sim->connect_to(psu, 1);
        psu->set_channel(1, SimChannelState{3.3, 1.0, true, 33.0, false, false, SimLoad{}});
        SimServer server(sim, SimTransportKind::TCP);
        const QString resource = server.resource_string();
        auto rm = std::make_shared<SoftwareResourceManager>(QStringList{resource});
        // The first factory throws, so initialize() can succeed only by falling back to the second
        // one, whose manager lists just this server's resource.
        DeviceManager manager([]() -> std::shared_ptr<ResourceManager> { throw std::runtime_error("no system VISA"); },
                              [rm] { return rm; });
        ASSERT_TRUE(manager.initialize());
        auto meter = std::dynamic_pointer_cast<Multimeter>(manager.connect_device(resource));
        ASSERT_TRUE(meter);
        EXPECT_EQ(meter->device_type, DeviceType::MULTIMETER);
        ASSERT_TRUE(meter->configure_measurement("DC_VOLTAGE", 1.0));
        const ConfigRecord r = meter->get_measurement();
        EXPECT_NEAR(r.get_double("value", -1), 3.3, 1e-6);
        EXPECT_EQ(r.get("unit"), ConfigValue("V"));
        EXPECT_TRUE(manager.disconnect_device(resource));
        // The test still holds the driver after the manager has let it go. Reading through it then
        // gives the neutral 0.0.
        EXPECT_EQ(meter->read_value(), 0.0);
    }
}

}  // namespace

// One transport: the first set-up waits one (shortened) time-out.
TEST(MultimeterErrorQueue, AMeterWithoutAQueueIsAskedOnceAndItsSetUpsCount)
{
    SimBench bench(make_multimeter("KEYSIGHT"), SimTransportKind::TCP);
    bench.instrument->set_error_queue(false);
    auto meter = std::make_shared<Multimeter>(bench.rm, bench.resource);
    ASSERT_TRUE(meter->BaseDevice::connect());
    meter->instrument()->set_timeout_ms(300);
    bench.clear();
    // The error query gets no answer and times out, yet the set-up counts as done. The driver
    // remembers this: the range command after it goes out with no SYST:ERR?, and the state stays
    // CONNECTED.
    EXPECT_TRUE(meter->set_nplc(10.0));
    EXPECT_TRUE(meter->set_range());
    EXPECT_EQ(meter->nplc(), ConfigValue(10.0));
    EXPECT_EQ(meter->state.load(), DeviceState::CONNECTED);
    EXPECT_EQ(joined(bench.settled(meter->instrument())),
              joined(QStringList{"SENS:VOLT:DC:NPLC 10.0", "SYST:ERR?", "SENS:VOLT:DC:RANG:AUTO ON"}));
}
