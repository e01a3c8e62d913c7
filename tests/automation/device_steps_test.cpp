// Thermal-flow-meter, current-source and field-supply steps end to end: real drivers against the
// simulators, over a pseudo-terminal and HiSLIP.
#include "automation_test_support.h"

#include <QTemporaryDir>

#include <functional>

#include "common/console.h"

#include "devices/magnetic_field_supply.h"
#include "sim/sim_field_thermal_models.h"
#include "platform/visa/visa_error.h"
#include "support/faulty_write_session.h"
#include "support/test_timeouts.h"

namespace {

// Both instruments are connected in SetUp and found again by their resource strings, because a
// step gets its driver from the manager through the "device" setting. The meter is served over a
// pseudo-terminal and the source over HiSLIP.
class DeviceSteps : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both add() calls come before the first connect(): that call builds the manager with a
        // copy of the resource list, so an instrument added later would not be listed.
        meter = std::make_shared<SimThermalMeter>(ThermalDialect::LINSEIS, "Linseis,PT1600,LS-1600-022,2.3");
        source = std::make_shared<SimCurrentSource>();
        meter_res = bench.add(meter, SimTransportKind::PTY);
        source_res = bench.add(source, SimTransportKind::HISLIP);
        bench.connect(meter_res);
        bench.connect(source_res);
    }

    // The settings come in by value, so the device name goes into a copy. The step is built,
    // executed once and dropped; what execute() throws passes through to the test.
    ActionResult run(ActionType type, StepConfig s, const QString& device)
    {
        s.set("device", device);
        return create_action(type, &bench.manager(), s)->execute();
    }

    // Waits until the instrument has handled everything sent so far (a query orders after it).
    void settle(const QString& device) { bench.manager().get_device(device)->query("*IDN?"); }

    ActionBench bench;
    std::shared_ptr<SimThermalMeter> meter;
    std::shared_ptr<SimCurrentSource> source;
    QString meter_res;
    QString source_res;
};

}  // namespace

TEST_F(DeviceSteps, ThermalSetPointsAndSwitches)
{
    const ActionResult hot = run(ActionType::THERMAL_SET_TEMPERATURE, config({{"temperature", 1500.0}}), meter_res);
    EXPECT_FALSE(hot.success);
    EXPECT_EQ(hot.message, QStringLiteral("设置失败: 温度超出范围 (-200.0~1000.0°C): 1500.0°C"));
    // The refusal is made on this side of the link: 1500.0 is above the 1000.0 limit, and the
    // meter has recorded no message.
    EXPECT_TRUE(meter->traffic().messages().isEmpty()) << joined(meter->traffic().messages());

    const ActionResult warm = run(ActionType::THERMAL_SET_TEMPERATURE, config({{"temperature", 37.5}}), meter_res);
    EXPECT_TRUE(warm.success);
    EXPECT_EQ(warm.message, QStringLiteral("热流仪温度已设置: 37.5°C"));
    // The simulator handles commands on its own side of the link, so its set point may lag behind
    // the step's return. Reading it without this query in between would be a race.
    settle(meter_res);
    EXPECT_DOUBLE_EQ(meter->target_temperature(), 37.5);

    // An integer setting is reported as an integer: 37 gives "37°C", whereas the real 1500.0 above
    // gave "1500.0°C".
    const ActionResult integer = run(ActionType::THERMAL_SET_TEMPERATURE, config({{"temperature", 37}}), meter_res);
    EXPECT_EQ(integer.message, QStringLiteral("热流仪温度已设置: 37°C"));

    // The refused value goes first and the accepted one second, so the 120.0 found after settling
    // shows that the refusal did not block the next step.
    EXPECT_EQ(run(ActionType::THERMAL_SET_POWER, config({{"power", -1.0}}), meter_res).message,
              QStringLiteral("设置失败: 功率超出范围 (0~5000.0W): -1.0W"));
    EXPECT_EQ(run(ActionType::THERMAL_SET_POWER, config({{"power", 120.0}}), meter_res).message,
              QStringLiteral("热流仪功率已设置: 120.0W"));
    settle(meter_res);
    EXPECT_DOUBLE_EQ(meter->power_setpoint(), 120.0);

    struct Row {
        ActionType type;
        const char* message;
    };
    // The last two steps undo the first two, so after the loop the output and the measurement must
    // both be off again. The rows need this order.
    for (const Row& row : {Row{ActionType::THERMAL_OUTPUT_ON, "热流仪输出已开启"},
                           Row{ActionType::THERMAL_START_MEASURE, "热流仪已开始测量"},
                           Row{ActionType::THERMAL_STOP_MEASURE, "热流仪已停止测量"},
                           Row{ActionType::THERMAL_OUTPUT_OFF, "热流仪输出已关闭"}}) {
        const ActionResult r = run(row.type, StepConfig(), meter_res);
        EXPECT_TRUE(r.success);
        EXPECT_EQ(r.message, QString::fromUtf8(row.message));
    }
    settle(meter_res);
    EXPECT_FALSE(meter->output());
    EXPECT_FALSE(meter->running());
}

TEST_F(DeviceSteps, CurrentSourceSetPointAndOutput)
{
    const ActionResult ok = run(ActionType::CURRENT_SOURCE_SET_CURRENT, config({{"current", 1.0}}), source_res);
    EXPECT_TRUE(ok.success);
    EXPECT_EQ(ok.message, QStringLiteral("电流源电流已设置: 1.0A"));
    settle(source_res);
    EXPECT_DOUBLE_EQ(source->current_setpoint(), 1.0);

    // The accepted 1.0 A step left its messages here. They have to go, or the check that the
    // refused step sent nothing would fail.
    source->traffic().clear();
    // Above the model's 6 A: refused before anything is sent.
    const ActionResult high = run(ActionType::CURRENT_SOURCE_SET_CURRENT, config({{"current", 7.5}}), source_res);
    EXPECT_FALSE(high.success);
    EXPECT_EQ(high.message, QStringLiteral("设置失败: 电流超出设备范围(最大6.0A): 7.5A"));
    EXPECT_TRUE(source->traffic().messages().isEmpty()) << joined(source->traffic().messages());

    EXPECT_EQ(run(ActionType::CURRENT_SOURCE_OUTPUT_ON, StepConfig(), source_res).message, QStringLiteral("电流源输出已开启"));
    // Settling between the two switches lets the test see the output on; checked later, it could
    // already be off again.
    settle(source_res);
    EXPECT_TRUE(source->output());
    EXPECT_EQ(run(ActionType::CURRENT_SOURCE_OUTPUT_OFF, StepConfig(), source_res).message, QStringLiteral("电流源输出已关闭"));
    settle(source_res);
    EXPECT_FALSE(source->output());

    // Within the driver's limit, above the 2280S-60-3's 3.2 A: sent, refused by the instrument
    // with its text, and the old set point stays.
    ConsoleCapture console;
    const ActionResult refused = run(ActionType::CURRENT_SOURCE_SET_CURRENT, config({{"current", 5.0}}), source_res);
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.message, QStringLiteral("设置失败: -222,\"Data out of range\""));
    // The same instrument error appears twice with different openings: "设置失败" in the step's result
    // and "设置电流失败" on the console.
    EXPECT_TRUE(console.contains(QStringLiteral("设置电流失败: -222,\"Data out of range\""))) << joined(console.lines());
    settle(source_res);
    EXPECT_DOUBLE_EQ(source->current_setpoint(), 1.0);
    // The output was switched off above. With the inhibit set, the simulator answers the switch
    // with -221, and the output must still be off afterwards.
    source->set_inhibit(true);
    const ActionResult held = run(ActionType::CURRENT_SOURCE_OUTPUT_ON, StepConfig(), source_res);
    EXPECT_FALSE(held.success);
    EXPECT_EQ(held.message, QStringLiteral("开启失败: -221,\"Settings conflict\""));
    EXPECT_TRUE(console.contains(QStringLiteral("设置输出失败: -221,\"Settings conflict\""))) << joined(console.lines());
    EXPECT_FALSE(source->output());
}

// A step reports the outcome the panels show when a time-out hid it: settled by the read-back, or
// failed saying it is unknown.
TEST(DeviceStepsUnknownOutcome, AnOutcomeATimeOutHidIsReportedAsThePanelsShowIt)
{
    // Taken from VisaError rather than written out, so the expected messages below hold the same
    // wording that the driver gets for a time-out.
    const QString timeout = VisaError(VI_ERROR_TMO).text();
    ActionBench bench;
    auto meter = std::make_shared<SimThermalMeter>(ThermalDialect::LINSEIS, "Linseis,PT1600,LS-1600-022,2.3");
    auto source = std::make_shared<SimCurrentSource>();
    const QString meter_res = bench.add(meter, SimTransportKind::PTY);
    // Over a socket the session gets back in step by reconnecting, while the late reply is still owed.
    const QString source_res = bench.add(source, SimTransportKind::TCP);
    bench.connect(meter_res);
    auto driver = bench.connect(source_res);
    const auto run = [&](ActionType type, StepConfig s, const QString& device) {
        s.set("device", device);
        return create_action(type, &bench.manager(), s)->execute();
    };
    ASSERT_TRUE(run(ActionType::CURRENT_SOURCE_SET_CURRENT, config({{"current", 1.0}}), source_res).success);
    // Long enough for a read-back reply on a loaded machine; the held reply expires whatever it is.
    driver->instrument()->set_timeout_ms(2000);
    // With the reply to the error query held back, the step cannot learn that way whether its
    // switch was accepted. The read-back still works and finds the output on, so the step reports
    // plain success.
    source->hold_header("SYST:ERR?");
    const ActionResult on = run(ActionType::CURRENT_SOURCE_OUTPUT_ON, StepConfig(), source_res);
    source->release_held();
    EXPECT_TRUE(on.success) << on.message.toStdString();
    EXPECT_EQ(on.message, QStringLiteral("电流源输出已开启"));
    EXPECT_TRUE(source->output());

    // Now the OUTP? read-back stays silent as well, so nothing can settle the outcome. The message
    // carries the time-out text twice: once for the switch and once for the failed read-back.
    source->hold_header("SYST:ERR?");
    source->set_header_fault("OUTP?", Fault::SILENT);
    const ActionResult off = run(ActionType::CURRENT_SOURCE_OUTPUT_OFF, StepConfig(), source_res);
    source->release_held();
    source->clear_header_faults();
    EXPECT_FALSE(off.success);
    EXPECT_EQ(off.message, "关闭失败: 结果未知: " + timeout + "; 读回失败: " + timeout);

    auto thermal = bench.manager().get_device(meter_res);
    // The meter's session is wrapped so that the SET:TEMP write fails with a time-out. The
    // expected message says this set point cannot be read back, so it holds one time-out text and
    // no read-back failure.
    thermal->set_instrument(FaultyWriteSession::failing(thermal->instrument(), "SET:TEMP", VI_ERROR_TMO));
    const ActionResult warm = run(ActionType::THERMAL_SET_TEMPERATURE, config({{"temperature", 37.5}}), meter_res);
    EXPECT_FALSE(warm.success);
    EXPECT_EQ(warm.message, "设置失败: 结果未知 (无法读回): " + timeout);
}

TEST_F(DeviceSteps, StepsOnTheWrongInstrumentThrowTheMissingOperation)
{
    // Building a step for the wrong instrument works; the mismatch shows when it is executed, as
    // an exception that names the operation and the driver class and not as a failed ActionResult.
    const auto power = create_action(ActionType::POWER_ON, &bench.manager(), config({{"device", source_res}}));
    EXPECT_EQ(thrown_text([&] { power->execute(); }),
              QStringLiteral("该设备不支持此操作: output_on (HighPowerCurrentSource)"));
    // The source does have an output, switched by CURRENT_SOURCE_OUTPUT_ON, yet the general power
    // step and the thermal step must both refuse to touch it.
    const auto thermal = create_action(ActionType::THERMAL_OUTPUT_ON, &bench.manager(), config({{"device", source_res}}));
    EXPECT_EQ(thrown_text([&] { thermal->execute(); }),
              QStringLiteral("该设备不支持此操作: output_on (HighPowerCurrentSource)"));
    const auto current = create_action(ActionType::CURRENT_SOURCE_SET_CURRENT, &bench.manager(), config({{"device", meter_res}}));
    EXPECT_EQ(thrown_text([&] { current->execute(); }), QStringLiteral("该设备不支持此操作: set_current (ThermalFlowMeter)"));
    EXPECT_TRUE(source->traffic().messages().isEmpty()) << joined(source->traffic().messages());
}

// ---- the field supply, through the panel's link ----

namespace {

// The field supply is not looked up in a DeviceManager. The steps reach it through the panel link
// that run() puts into the flow context.
class FieldSteps : public ::testing::Test {
protected:
    FieldSteps()
        : sim(std::make_shared<SimFieldSupply>()), server(sim, SimTransportKind::PTY),
          supply(std::make_shared<MagneticFieldSupply>(server.pty_name(), 9600, 1000))
    {
        // The override belongs to the class and not to one supply, so the destructor takes it
        // back; otherwise later tests would still point into a removed temporary directory.
        MagneticFieldSupply::set_data_dir_override(dir.path() + "/data");
    }
    ~FieldSteps() override { MagneticFieldSupply::set_data_dir_override({}); }
    void SetUp() override
    {
        // Connecting happens here and not in the constructor because ASSERT_TRUE needs a function
        // that returns void.
        ASSERT_TRUE(supply->connect());
        link->set(supply, true);
        sim->traffic().clear();
    }
    // Traffic once the simulator has handled everything sent so far.
    QStringList settled()
    {
        const int before = sim->traffic().count();
        supply->send_command("*IDN?", true);
        EXPECT_TRUE(sim->traffic().wait_for_count(before + 1, REPLY_WAIT_MS));
        QStringList m = sim->traffic().messages();
        // The last message is the *IDN? sent above to mark the end, not something the step under
        // test sent.
        m.removeLast();
        return m;
    }
    ActionResult run(ActionType type, const StepConfig& s = StepConfig())
    {
        return create_action(type, nullptr, s)->execute(FlowContext{{FLOW_CONTEXT_MAGNETIC_FIELD_PANEL, link}});
    }

    // Members are initialised in this order: the server needs the simulator, and the supply needs
    // the server's pseudo-terminal name. Destruction runs the other way, so the supply goes before
    // its server.
    QTemporaryDir dir;
    std::shared_ptr<SimFieldSupply> sim;
    SimServer server;
    std::shared_ptr<MagneticFieldSupply> supply;
    std::shared_ptr<MagneticFieldPanelLink> link = std::make_shared<MagneticFieldPanelLink>();
};

}  // namespace

TEST_F(FieldSteps, SetFieldThenSwitchTheOutputOn)
{
    // No auto_output_on is given, and the expected traffic still ends with the switch: the step
    // turns the output on by default, after the set point.
    const ActionResult r = run(ActionType::SET_MAGNETIC_FIELD, config({{"field_gauss", 100.0}, {"voltage", 5.0}}));
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.message, QStringLiteral("磁场设置: 100.0Gs @ 5.0V"));
    // 100 Gs at 0.025125 A/Gs is 2.513 A (rounded to 3 places).
    EXPECT_EQ(settled(), (QStringList{":APPL 5.000,2.513", ":OUTP ON"}));
    EXPECT_TRUE(sim->output());
    EXPECT_DOUBLE_EQ(sim->current_setpoint(), 2.513);
}

namespace {

// A supply whose link goes down after the set point, right before the output switch.
class LinkLostBeforeTheSwitch : public MagneticFieldSupply {
public:
    LinkLostBeforeTheSwitch(const QString& port, std::function<void()> hang_up)
        : MagneticFieldSupply(port, 9600, 1000), _hang_up(std::move(hang_up))
    {
    }
    bool set_output(bool enabled) override
    {
        // The hook runs when the step has already sent its set point and before the base class
        // sends the switch, so the base class writes to a link that is gone.
        _hang_up();
        return MagneticFieldSupply::set_output(enabled);
    }

private:
    std::function<void()> _hang_up;
};

}  // namespace

TEST_F(FieldSteps, OutputThatWillNotSwitchOnFailsTheStep)
{
    // The fixture's supply lets go first, so that two drivers do not share one pseudo-terminal.
    supply->disconnect();
    auto lossy = std::make_shared<LinkLostBeforeTheSwitch>(server.pty_name(), [this] {
        // The server may stop only once the set point has arrived; stopped earlier, it could lose
        // that command and the 2.513 A check below would fail.
        EXPECT_TRUE(sim->traffic().wait_for_message(":APPL 5.000,2.513", REPLY_WAIT_MS));
        server.stop();
    });
    ASSERT_TRUE(lossy->connect());
    link->set(lossy, true);
    ConsoleCapture console;
    const ActionResult r = run(ActionType::SET_MAGNETIC_FIELD, config({{"field_gauss", 100.0}, {"voltage", 5.0}}));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, QStringLiteral("开启失败: write failed: [Errno 5] Input/output error"));
    EXPECT_TRUE(console.contains(QStringLiteral("设置输出失败: "))) << joined(console.lines());
    // The set point went out before the link was lost and stays.
    EXPECT_DOUBLE_EQ(sim->current_setpoint(), 2.513);
    EXPECT_DOUBLE_EQ(lossy->field_setpoint, 100.0);
    EXPECT_FALSE(sim->output());
    // The messages are read directly because settled() needs an answer to *IDN?, which the stopped
    // server cannot give.
    EXPECT_EQ(sim->traffic().messages(), QStringList{":APPL 5.000,2.513"});
}

TEST_F(FieldSteps, SettingWithoutTheOutputSwitch)
{
    const ActionResult r = run(ActionType::SET_MAGNETIC_FIELD,
                               config({{"field_gauss", 50.0}, {"voltage", 5.0}, {"auto_output_on", false}}));
    EXPECT_EQ(r.message, QStringLiteral("磁场设置: 50.0Gs @ 5.0V"));
    // 50 Gs at 0.025125 A/Gs is 1.25625 A, sent as 1.256. With auto_output_on false, no :OUTP
    // follows.
    EXPECT_EQ(settled(), QStringList{":APPL 5.000,1.256"});
}

TEST_F(FieldSteps, RefusedFieldSendsNothingAndNegativeFieldKeepsItsSign)
{
    const ActionResult refused = run(ActionType::SET_MAGNETIC_FIELD, config({{"field_gauss", 500.0}}));
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.message, QStringLiteral("设置失败: 参数超出范围"));
    EXPECT_TRUE(settled().isEmpty());

    // No voltage is given, so the message shows the default of 5.0 V.
    const ActionResult negative = run(ActionType::SET_MAGNETIC_FIELD, config({{"field_gauss", -50.0}}));
    EXPECT_TRUE(negative.success);
    EXPECT_EQ(negative.message, QStringLiteral("磁场设置: -50.0Gs @ 5.0V"));
    EXPECT_DOUBLE_EQ(supply->field_setpoint, -50.0);
}

TEST_F(FieldSteps, OutputOnAndOff)
{
    EXPECT_EQ(run(ActionType::MAGNETIC_FIELD_ON).message, QStringLiteral("磁场输出已开启"));
    EXPECT_EQ(settled(), QStringList{":OUTP ON"});
    EXPECT_TRUE(sim->output());
    // Without this, the second list would also hold :OUTP ON and the *IDN? of the first settled().
    sim->traffic().clear();
    EXPECT_EQ(run(ActionType::MAGNETIC_FIELD_OFF).message, QStringLiteral("磁场输出已关闭"));
    EXPECT_EQ(settled(), QStringList{":OUTP OFF"});
    EXPECT_FALSE(sim->output());
}
