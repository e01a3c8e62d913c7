// Power-supply and multimeter steps end to end: real drivers against the simulators.
#include "automation_test_support.h"

#include <chrono>
#include <functional>
#include <thread>


using PowerActions = SupplyMeterTest;

TEST_F(PowerActions, OutputOnAndOffOnChannelTwo)
{
    const ActionResult on = step(ActionType::POWER_ON, config({{"channel", 2}}), psu_res)->execute();
    EXPECT_TRUE(on.success);
    EXPECT_EQ(on.message, QStringLiteral("电源已开启 (通道2)"));
    EXPECT_TRUE(on.data.is_null());
    EXPECT_TRUE(psu->output(2));
    EXPECT_FALSE(psu->output(1));

    const ActionResult off = step(ActionType::POWER_OFF, config({{"channel", 2}}), psu_res)->execute();
    EXPECT_TRUE(off.success);
    EXPECT_EQ(off.message, QStringLiteral("电源已关闭 (通道2)"));
    EXPECT_FALSE(psu->output(2));
    // Each switch is followed by the driver's read of the error queue.
    EXPECT_EQ(psu->traffic().messages(), (QStringList{"OUTP CH2,ON", "SYST:ERR?", "OUTP CH2,OFF", "SYST:ERR?"}))
        << joined(psu->traffic().messages());
}

TEST_F(PowerActions, RefusedSwitchReportsFailure)
{
    // Channel 4 does not exist on the DP832: the driver refuses before sending anything.
    const ActionResult on = step(ActionType::POWER_ON, config({{"channel", 4}}), psu_res)->execute();
    EXPECT_FALSE(on.success);
    EXPECT_EQ(on.message, QStringLiteral("开启失败: 通道超出范围(1-3): 4"));
    const ActionResult off = step(ActionType::POWER_OFF, config({{"channel", 4}}), psu_res)->execute();
    EXPECT_EQ(off.message, QStringLiteral("关闭失败: 通道超出范围(1-3): 4"));
}

TEST_F(PowerActions, SetPowerSendsBothSettings)
{
    const ActionResult ok = step(ActionType::SET_POWER, StepConfig(), psu_res)->execute();
    EXPECT_TRUE(ok.success);
    EXPECT_EQ(ok.message, QStringLiteral("电压=5.0V 电流=1.0A (通道1)"));
    EXPECT_DOUBLE_EQ(psu->voltage_setpoint(1), 5.0);
    EXPECT_DOUBLE_EQ(psu->current_limit(1), 1.0);

    psu->traffic().clear();
    const ActionResult refused =
        step(ActionType::SET_POWER, config({{"voltage", 70.0}, {"current", 0.5}, {"channel", 2}}), psu_res)->execute();
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.message, QStringLiteral("设置失败: 电压: 电压超出范围(最大60V): 70.0V"));
    // The voltage is refused by the driver; the current limit still goes out.
    const QStringList sent = psu->traffic().messages();
    EXPECT_FALSE(sent.join("|").contains("VOLT")) << joined(sent);
    EXPECT_TRUE(sent.contains("CH2:CURR 0.5")) << joined(sent);
    EXPECT_DOUBLE_EQ(psu->current_limit(2), 0.5);

    const ActionResult integer = step(ActionType::SET_POWER, config({{"voltage", 12}}), psu_res)->execute();
    EXPECT_EQ(integer.message, QStringLiteral("电压=12V 电流=1.0A (通道1)"));
}

TEST_F(PowerActions, SetPowerNamesEachRefusedSetting)
{
    struct Case {
        double voltage, current;
        const char* message;
    };
    // DP832 channel 1: 30 V, 3 A.
    const Case cases[] = {
        {70.0, 20.0, "设置失败: 电压: 电压超出范围(最大60V): 70.0V; 电流: 电流超出范围(最大10A): 20.0A"},
        {35.0, 5.0, "设置失败: 电压: -222,\"Data out of range\"; 电流: -222,\"Data out of range\""},
        {5.0, 5.0, "设置失败: 电流: -222,\"Data out of range\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const ActionResult r =
            step(ActionType::SET_POWER, config({{"voltage", c.voltage}, {"current", c.current}}), psu_res)->execute();
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.message, QString::fromUtf8(c.message));
    }
}

// A switch or set point whose error-queue reply comes after the time-out: the step reports what the
// driver's read-back found. Each case waits the 3000 ms time-out (twice with a silent read-back).
TEST_F(PowerActions, SupplyStepsReportTheReadBacksOutcomeAfterALateErrorQueue)
{
    const QString tmo = QStringLiteral("VI_ERROR_TMO (-1073807339): Timeout expired before operation completed.");
    struct Case {
        const char* name;
        ActionType type;
        const char* silent_query;
        bool success;
        QString message;
    };
    const Case cases[] = {
        {"switch on, read back", ActionType::POWER_ON, "", true, "电源已开启 (通道1)"},
        {"switch off, read-back silent", ActionType::POWER_OFF, "OUTP?", false,
         "关闭失败: 结果未知: " + tmo + "; 读回失败: " + tmo},
        {"set point, read back", ActionType::SET_POWER, "", true, "电压=5.0V 电流=1.0A (通道1)"},
    };
    // The error queue has answered once: its silence from now on is a time-out, not a missing queue.
    ASSERT_TRUE(step(ActionType::POWER_OFF, config({{"channel", 1}}), psu_res)->execute().success);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.silent_query)
            psu->set_header_fault(c.silent_query, Fault::SILENT);
        psu->hold_header("SYST:ERR?");
        const ActionResult r = step(c.type, config({{"channel", 1}}), psu_res)->execute();
        psu->release_held();
        psu->clear_header_faults();
        EXPECT_EQ(r.success, c.success);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST_F(PowerActions, PowerStepOnAMultimeterThrowsTheMissingOperation)
{
    const auto action = step(ActionType::POWER_ON, StepConfig(), dmm_res);
    EXPECT_EQ(thrown_text([&] { action->execute(); }), QStringLiteral("该设备不支持此操作: output_on (Multimeter)"));
    const auto set = step(ActionType::SET_POWER, StepConfig(), dmm_res);
    EXPECT_EQ(thrown_text([&] { set->execute(); }), QStringLiteral("该设备不支持此操作: set_voltage (Multimeter)"));
    EXPECT_TRUE(dmm->traffic().messages().isEmpty()) << joined(dmm->traffic().messages());
}

TEST_F(PowerActions, MeasureThreeTimesWithGaps)
{
    output_volts(2.5);
    const auto action = step(ActionType::MEASURE, config({{"measure_count", 3}, {"interval_ms", 100}}), dmm_res);
    const ActionResult r = action->execute();
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.message, QStringLiteral("完成 3 次测量"));
    ASSERT_TRUE(r.data.is_array());
    ASSERT_EQ(r.data.size(), 3u);
    for (const auto& reading : r.data) {
        EXPECT_DOUBLE_EQ(reading["value"].get<double>(), 2.5);
        EXPECT_EQ(reading["unit"], "V");
        EXPECT_EQ(reading["function"], "DC_VOLTAGE");
        EXPECT_TRUE(reading["nplc"].is_number_float());
    }

    const auto entries = dmm->traffic().entries();
    QStringList sent;
    std::vector<TrafficEntry> reads;
    for (const auto& e : entries) {
        sent << e.text();
        if (e.text() == "READ?")
            reads.push_back(e);
    }
    // Function first, then the NPLC of that function, then the readings.
    ASSERT_GE(sent.size(), 5) << joined(sent);
    EXPECT_TRUE(sent[0].startsWith("CONF:VOLT:DC")) << joined(sent);
    EXPECT_EQ(sent.filter("NPLC 1.0").size(), 1) << joined(sent);
    EXPECT_LT(sent.indexOf(QRegExp(".*NPLC.*")), sent.indexOf("READ?")) << joined(sent);
    ASSERT_EQ(reads.size(), 3u) << joined(sent);
    EXPECT_GE(gap_ms(reads[0], reads[1]), 100.0);
    EXPECT_GE(gap_ms(reads[1], reads[2]), 100.0);
}

TEST_F(PowerActions, MeasureCountsOnlyReadingsThatWereTaken)
{
    const auto none = step(ActionType::MEASURE, config({{"measure_count", 0}}), dmm_res)->execute();
    EXPECT_TRUE(none.success);
    EXPECT_EQ(none.message, QStringLiteral("完成 0 次测量"));
    EXPECT_EQ(none.data, nlohmann::ordered_json::array());

    // A supply offers neither the function nor the NPLC setting: it is only read.
    const auto supply = step(ActionType::MEASURE, config({{"measure_count", 1}}), psu_res)->execute();
    EXPECT_EQ(supply.message, QStringLiteral("完成 1 次测量"));
    ASSERT_EQ(supply.data.size(), 1u);
    EXPECT_TRUE(supply.data[0].contains("voltage_actual"));
    EXPECT_FALSE(psu->traffic().messages().join("|").contains("CONF")) << joined(psu->traffic().messages());
}

TEST_F(PowerActions, MeasureFailsAtAReadingNotTakenKeepingTheReadingsTaken)
{
    const auto meter = connect_scripted_meter();
    meter->set_script({ScriptedMeter::READ, ScriptedMeter::EMPTY, ScriptedMeter::READ});
    const ActionResult r = step(ActionType::MEASURE, config({{"measure_count", 3}, {"interval_ms", 0}}), dmm_res)->execute();
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.message.startsWith(QStringLiteral("测量失败"))) << r.message.toStdString();
    EXPECT_EQ(r.data.size(), 1u);
    EXPECT_EQ(meter->call_count(), 2) << "no reading after the failed one";
}

TEST_F(PowerActions, MeasureOnAStoppedMeterFailsWithTheMetersReason)
{
    output_volts(2.5);
    ASSERT_TRUE(step(ActionType::MEASURE, StepConfig(), dmm_res)->execute().success);
    dmm->set_fault(Fault::CLOSE);
    const ActionResult r = step(ActionType::MEASURE, config({{"measure_count", 3}}), dmm_res)->execute();
    EXPECT_FALSE(r.success);
    // The function selection met the hang-up first: the step ends there with the meter's reason.
    EXPECT_TRUE(r.message.startsWith(QStringLiteral("设置测量功能失败: VI_ERROR_CONN_LOST"))) << r.message.toStdString();
    EXPECT_EQ(r.data, nlohmann::ordered_json::array());
    EXPECT_EQ(dmm->traffic().messages().count("READ?"), 1) << "no reading after the failed set-up";
}

TEST_F(PowerActions, ASetUpTheMeterRefusedFailsTheStepWithItsReason)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        StepConfig settings;
        const char* message;   // the start of the step's message
    };
    const std::vector<Case> cases{
        {"refused function", [&] {
             dmm->on("CONFigure:CURRent:AC", ScpiArgs{0, 1},
                     [](const ScpiCall&) -> ScpiReply { throw ScpiError{-221, "Settings conflict"}; });
         },
         config({{"measure_function", "AC_CURRENT"}}), "设置测量功能失败: -221,\"Settings conflict\""},
        {"NPLC that is no number", [] {}, config({{"nplc", "fast"}}), "设置NPLC失败: NPLC必须是数值: fast"},
        {"meter not connected", [&] { bench.manager().get_device(dmm_res)->state = DeviceState::ERROR; },
         StepConfig(), "设置测量功能失败: 设备未连接"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        dmm->traffic().clear();
        const ActionResult r = step(ActionType::MEASURE, c.settings, dmm_res)->execute();
        EXPECT_FALSE(r.success);
        EXPECT_TRUE(r.message.startsWith(QString::fromUtf8(c.message))) << r.message.toStdString();
        EXPECT_EQ(r.data, nlohmann::ordered_json::array());
        EXPECT_FALSE(dmm->traffic().messages().contains("READ?")) << joined(dmm->traffic().messages());
    }
}

TEST_F(PowerActions, AFunctionWithoutAnIntegrationTimeGetsNoNplcAndMeasures)
{
    // The step's NPLC (1.0 by default) would be refused by a meter for these functions (the
    // simulated meter fails the test on it): none goes out. A refused NPLC of a DC function fails.
    for (const char* function : {"AC_VOLTAGE", "AC_CURRENT", "FREQUENCY"}) {
        SCOPED_TRACE(function);
        dmm->traffic().clear();
        const ActionResult r = step(ActionType::MEASURE, config({{"measure_function", function}}), dmm_res)->execute();
        EXPECT_TRUE(r.success) << r.message.toStdString();
        EXPECT_EQ(r.data.size(), 1u);
        EXPECT_TRUE(dmm->traffic().messages().contains("READ?")) << joined(dmm->traffic().messages());
        for (const QString& m : dmm->traffic().messages())
            EXPECT_FALSE(m.contains("NPLC")) << m.toStdString();
    }
    dmm->on("[SENSe:]VOLTage[:DC]:NPLCycles", ScpiArgs{1, 1},
            [](const ScpiCall&) -> ScpiReply { throw ScpiError{-222, "Data out of range"}; });
    const ActionResult dc = step(ActionType::MEASURE, config({{"measure_function", "DC_VOLTAGE"}}), dmm_res)->execute();
    EXPECT_FALSE(dc.success);
    EXPECT_TRUE(dc.message.startsWith("设置NPLC失败: -222")) << dc.message.toStdString();
}

namespace {

// A step clock whose pauses run `during_pause` first: another part of the program acting on the
// instruments between two readings of a step.
class HookClock : public StepClock {
public:
    explicit HookClock(std::function<void()> during_pause) : _during_pause(std::move(during_pause)) {}
    double now() override { return 0.0; }
    void sleep(double) override { _during_pause(); }

private:
    std::function<void()> _during_pause;
};

template <typename F>
bool within_seconds(F condition, int seconds = 20)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

// Another thread (an IV sweep, a panel) switches the meter to DC current between the step's readings:
// the step fails naming the change, and no reading in amperes is recorded as one of its volts.
TEST_F(PowerActions, MeasureFailsNamingAFunctionAnotherThreadChanged)
{
    output_volts(2.5);
    const auto meter = std::dynamic_pointer_cast<Multimeter>(bench.manager().get_device(dmm_res));
    ASSERT_TRUE(meter);
    struct Case {
        const char* name;
        bool in_flight;   // the change is still waiting for the meter's error queue when the step reads on
    };
    for (const Case c : {Case{"changed before the next reading", false}, Case{"being changed as it reads", true}}) {
        SCOPED_TRACE(c.name);
        std::thread other;
        auto during_pause = [&] {
            if (other.joinable())
                return;
            if (c.in_flight)
                dmm->hold_header("SYST:ERR?");
            other = std::thread([&] { meter->set_measure_function("DC_CURRENT"); });
            if (!c.in_flight) {
                other.join();
                return;
            }
            // The other thread is inside its dialogue (holding the meter) until its reply is let go.
            EXPECT_TRUE(within_seconds([&] { return dmm->held_count() == 1; }));
            dmm->clear_header_faults();
            dmm->release_held();
        };
        auto action = step(ActionType::MEASURE, config({{"measure_count", 3}, {"interval_ms", 100}}), dmm_res);
        action->set_clock(std::make_shared<HookClock>(during_pause));
        dmm->traffic().clear();
        const ActionResult r = action->execute();
        if (other.joinable())
            other.join();
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.message, QStringLiteral("万用表测量功能已被更改: DC_CURRENT"));
        ASSERT_EQ(r.data.size(), 1u) << r.data.dump();
        EXPECT_EQ(r.data[0]["unit"], "V");
        EXPECT_EQ(dmm->traffic().messages().count("READ?"), 1) << joined(dmm->traffic().messages());
        EXPECT_EQ(meter->measure_function(), "DC_CURRENT");
    }
}
