// PowerSupplyPanel and PollingWorker against simulated supplies over loopback TCP.

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

#include <atomic>
#include <deque>
#include <memory>
#include <thread>

#include "automation/automation.h"
#include "common/console.h"
#include "devices/power_supply.h"
#include "panel_test_support.h"
#include "panels/power_supply_panel.h"
#include "support/test_timeouts.h"

namespace {

// shown_output() answers an optional, and the tests compare it with an engaged true or false. The
// third answer, std::nullopt, stands for an output whose state is not known, which must not be
// mixed up with off.
const std::optional<bool> KNOWN_ON(true);
const std::optional<bool> KNOWN_OFF(false);

std::string joined(const QStringList& lines) { return lines.join(" | ").toStdString(); }

// *IDN? answered by an empty line, as by a resource a scan lists as 无法识别.
void answer_with_empty_identity(ScpiInstrument& inst)
{
    // The handler has to be installed before a SimBench is built on the instrument, because the
    // bench connects in its constructor and the identity is asked for by then.
    inst.on(QStringLiteral("*IDN?"), [](const ScpiCall&) { return ScpiReply::text(QString()); });
}

// Matches by prefix, where QStringList::indexOf would need the whole message. The position serves
// order checks (0 means the very first exchange since the traffic was cleared), and -1 serves as
// proof that no such message was sent.
int index_of_first(const QStringList& messages, const QString& prefix)
{
    for (int i = 0; i < messages.size(); ++i)
        if (messages[i].startsWith(prefix)) return i;
    return -1;
}

// Holds one simulated supply, the bench that connects to it and the panel under test. A test calls
// start() or builds the bench itself, then make_panel(), and usually settle(). Changes to the
// supply that must be seen while connecting go in before the bench; those the first read-back must
// see go in before the event loop runs.
class PowerSupplyPanelTest : public ::testing::Test {
protected:
    // The bench clears the traffic once it is connected, so messages() begins empty and whatever
    // appears later was caused by the test or the panel. Tests that call this in a loop drop the
    // old panel and bench first.
    void start(const QString& maker)
    {
        sim = make_power_supply(maker);
        bench = std::make_unique<SimBench<PowerSupply>>(sim);
    }
    // A DP832 whose channel 1 is on at 12.5 V, limit 0.75 A, into 100 Ω: it reads 12.50 V and 0.125 A.
    void start_rigol_live_at_12v5()
    {
        start("RIGOL");
        // 12.5 V into 100 Ω draws 0.125 A, well under the 0.75 A limit, so the supply holds its
        // voltage. Set point and live voltage agree here, while the limit and the live current
        // differ.
        set_live(1, 12.5, 0.75, 100.0);
    }
    // Channel ch on at `volts`, limited to `amps`, into a resistive load.
    void set_live(int ch, double volts, double amps, double ohms)
    {
        // The state is taken as a local copy, changed and written back in one call, so fields not
        // named here keep what the simulator had and the four new values arrive together.
        SimChannelState state = sim->channel(ch);
        state.voltage_setpoint = volts;
        state.current_limit = amps;
        state.output = true;
        state.load.resistance_ohm = ohms;
        sim->set_channel(ch, state);
    }
    // Without a bench the panel gets a null driver, which is how the tests without a device are
    // made.
    void make_panel() { panel = std::make_unique<PowerSupplyPanel>(bench ? bench->driver : nullptr); }
    // Waits for the first read-back and the worker's start, so that tests begin in the steady state:
    // a timer of the start delay set after the panel's own fires after them (equal delays run in
    // the order they were started). Elapsed time alone is no proof on a loaded machine, where
    // building the panel or waking the event loop can take longer than any margin.
    void settle()
    {
        // The timer's lambda shares ownership of the flag. If the wait below gives up first, a
        // timer that fires later still writes to living memory instead of a dead local.
        auto passed = std::make_shared<bool>(false);
        QTimer::singleShot(PowerSupplyPanel::WORKER_START_DELAY_MS, [passed] { *passed = true; });
        // The wait processes events, which is what lets the panel's own timers fire. A failed
        // ASSERT returns from settle() alone, not from the test that called it.
        ASSERT_TRUE(wait_until([&] { return *passed; }));
    }
    void TearDown() override
    {
        // The panel goes first because its worker may still be using the driver. The bench then
        // disconnects before it stops the server.
        panel.reset();
        bench.reset();
    }

    std::shared_ptr<SimPowerSupply> sim;
    std::unique_ptr<SimBench<PowerSupply>> bench;
    std::unique_ptr<PowerSupplyPanel> panel;
    // As a fixture member it answers message boxes from before the test body until after TearDown,
    // so a warning raised while the panel is taken down cannot open a dialog either. It keeps
    // collecting over a whole test, so looping tests that compare texts must clear it themselves.
    BoxRecorder boxes;
};

TEST_F(PowerSupplyPanelTest, WithoutDriverShowsDefaultsAndIgnoresCommands)
{
    make_panel();
    EXPECT_EQ(panel->lbl_device_info->text(), "<b>型号:</b> N/A<br><b>品牌:</b> N/A");
    ASSERT_EQ(panel->combo_channel->count(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(panel->combo_channel->itemText(i), QString("通道 %1").arg(i + 1));
        // The item data carries the channel number, which counts from 1, while the combo index
        // counts from 0. Tests below therefore pick channel 2 with index 1.
        EXPECT_EQ(panel->combo_channel->itemData(i).toInt(), i + 1);
    }
    EXPECT_EQ(panel->combo_channel->toolTip(), "选择电源输出通道（共3通道）");
    EXPECT_EQ(panel->lbl_voltage_actual->text(), "--.-- V");
    EXPECT_EQ(panel->lbl_current_actual->text(), "--.-- A");
    EXPECT_EQ(panel->btn_output->text(), "开启输出");
    EXPECT_TRUE(panel->btn_output->styleSheet().contains("#4CAF50"));
    EXPECT_TRUE(panel->chk_monitor->isChecked());

    // Set-point ranges: values outside are clamped by the spin boxes.
    EXPECT_DOUBLE_EQ(panel->spin_voltage->value(), 0.0);
    EXPECT_DOUBLE_EQ(panel->spin_voltage->singleStep(), 0.1);
    EXPECT_EQ(panel->spin_voltage->decimals(), 2);
    EXPECT_EQ(panel->spin_voltage->suffix(), " V");
    panel->spin_voltage->setValue(75);
    EXPECT_DOUBLE_EQ(panel->spin_voltage->value(), 60.0);
    EXPECT_DOUBLE_EQ(panel->spin_current->value(), 0.001);
    EXPECT_DOUBLE_EQ(panel->spin_current->singleStep(), 0.01);
    EXPECT_EQ(panel->spin_current->decimals(), 3);
    panel->spin_current->setValue(0);
    // The lower bound is 0.001 and not zero, so a request for 0 ends at 0.001, just as 12 ends at
    // the upper bound of 10.
    EXPECT_DOUBLE_EQ(panel->spin_current->value(), 0.001);
    panel->spin_current->setValue(12);
    EXPECT_DOUBLE_EQ(panel->spin_current->value(), 10.0);

    ConsoleCapture console;
    panel->btn_set_voltage->click();
    panel->btn_set_current->click();
    panel->btn_output->click();
    panel->btn_read_config->click();
    // With no driver at all a press does nothing and says nothing. That differs from a driver that
    // is present but disconnected, where each refused command raises a warning box.
    EXPECT_TRUE(boxes.boxes.isEmpty());
    EXPECT_TRUE(console.lines().isEmpty());
    // Without a driver the output counts as known to be off. A supply that exists but cannot be
    // reached gives std::nullopt instead.
    EXPECT_EQ(panel->shown_output(), KNOWN_OFF);

    // Waiting past the worker's start delay makes the next check meaningful: before that moment
    // the worker would not be running in any case.
    settle();
    EXPECT_FALSE(panel->worker->isRunning());
}

TEST_F(PowerSupplyPanelTest, ChannelsAndIdentityComeFromTheDriver)
{
    struct Case {
        const char* maker;
        int channels;
        const char* info;
    };
    // One model with several channels and one with a single channel, so that the channel list is
    // shown to come from the driver and not from the default of three used without a device.
    const Case cases[] = {
        {"RIGOL", 3, "<b>型号:</b> DP832<br><b>品牌:</b> RIGOL"},
        {"KEITHLEY", 1, "<b>型号:</b> 2200-20-5<br><b>品牌:</b> Keithley"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maker);
        start(c.maker);
        make_panel();
        EXPECT_EQ(panel->lbl_device_info->text(), c.info);
        ASSERT_EQ(panel->combo_channel->count(), c.channels);
        EXPECT_EQ(panel->combo_channel->itemData(c.channels - 1).toInt(), c.channels);
        EXPECT_EQ(panel->combo_channel->toolTip(), QString("选择电源输出通道（共%1通道）").arg(c.channels));
        // The panel is shut down and destroyed before its bench, the same order as in TearDown, so
        // that the next maker starts with nothing left of this one.
        panel->cleanup();
        panel.reset();
        bench.reset();
    }
}

TEST_F(PowerSupplyPanelTest, IdentificationIsShownAsTextNotMarkup)
{
    sim = make_power_supply("RIGOL");
    // Set before the bench connects, so that the driver picks up the tagged model name. The label
    // uses markup of its own for the bold captions, so text from the instrument has to be escaped,
    // or its tags would take effect instead of being shown.
    sim->set_idn("RIGOL TECHNOLOGIES,<i>DP832</i>,DP8A0001,00.01.14");
    bench = std::make_unique<SimBench<PowerSupply>>(sim);
    make_panel();
    EXPECT_EQ(panel->lbl_device_info->text(),
              "<b>型号:</b> &lt;i&gt;DP832&lt;/i&gt;<br><b>品牌:</b> RIGOL");
}

TEST_F(PowerSupplyPanelTest, ReadBackAt100msThenWorkerPollsAndShowsLiveValues)
{
    start_rigol_live_at_12v5();

    make_panel();
    // No event has been processed since the constructor returned, so delayed work has not run yet.
    // Anything in the traffic here would have been sent by the constructor itself.
    EXPECT_TRUE(bench->messages().isEmpty()) << "construction talks to the supply";
    EXPECT_FALSE(panel->worker->isRunning());

    // The placeholder gives way when the first measurement arrives. By then both the read-back and
    // at least one poll are in the traffic, so their order can be compared.
    ASSERT_TRUE(wait_until([&] { return panel->lbl_voltage_actual->text() != "--.-- V"; }));
    const QStringList messages = bench->messages();
    const int read_back = index_of_first(messages, "CH1:VOLT?");
    const int first_poll = index_of_first(messages, "MEAS:");
    ASSERT_GE(read_back, 0) << messages.join(" | ").toStdString();
    ASSERT_GE(first_poll, 0);
    EXPECT_EQ(read_back, 0) << "the read-back is the first exchange";
    EXPECT_LT(read_back, first_poll);
    EXPECT_TRUE(panel->worker->isRunning());

    // The spin boxes show the set points (12.5 V and the 0.75 A limit), the labels below show what
    // is measured. The current tells the two sources apart: 0.75 in the spin box against 0.125 on
    // the label.
    EXPECT_DOUBLE_EQ(panel->spin_voltage->value(), 12.5);
    EXPECT_DOUBLE_EQ(panel->spin_current->value(), 0.75);
    EXPECT_EQ(panel->shown_output(), KNOWN_ON);
    EXPECT_EQ(panel->btn_output->text(), "关闭输出");
    EXPECT_TRUE(panel->btn_output->styleSheet().contains("#f44336"));
    EXPECT_TRUE(panel->btn_output->styleSheet().contains("#da190b"));
    EXPECT_EQ(panel->lbl_voltage_actual->text(), "12.50 V");
    EXPECT_EQ(panel->lbl_current_actual->text(), "0.125 A");

    // Turning monitoring off returns only once the worker has ended; on again starts one worker.
    panel->chk_monitor->setChecked(false);
    EXPECT_FALSE(panel->worker->isRunning());
    panel->chk_monitor->setChecked(true);
    EXPECT_TRUE(panel->worker->isRunning());
}

TEST_F(PowerSupplyPanelTest, DisconnectedSupplyGetsNoWorkerUntilMonitoringIsSwitchedOnAgain)
{
    start("RIGOL");
    // Disconnected before the panel exists, so both the delayed read-back and the delayed worker
    // start meet a driver that is not connected.
    bench->driver->disconnect();
    make_panel();
    settle();
    EXPECT_FALSE(panel->worker->isRunning());
    EXPECT_EQ(panel->lbl_voltage_actual->text(), "--.-- V");
    // An unreachable supply reads back nothing: the spin boxes keep their bounds, the output is unknown.
    EXPECT_DOUBLE_EQ(panel->spin_voltage->value(), 0.0);
    EXPECT_DOUBLE_EQ(panel->spin_current->value(), 0.001);
    EXPECT_EQ(panel->shown_output(), std::nullopt);
    EXPECT_EQ(panel->btn_output->text(), "开启输出");

    // Ticking the box by hand starts the worker even though the supply is unreachable, unlike the
    // delayed start above, which left it off.
    panel->chk_monitor->setChecked(false);
    panel->chk_monitor->setChecked(true);
    EXPECT_TRUE(panel->worker->isRunning()) << "idles while the supply is not connected";
    EXPECT_TRUE(bench->messages().isEmpty());
    EXPECT_EQ(panel->lbl_voltage_actual->text(), "--.-- V");
}

TEST_F(PowerSupplyPanelTest, CommandsPrintReportAndSwitchTheButton)
{
    start("RIGOL");
    make_panel();
    panel->chk_monitor->setChecked(false);   // no read-back on the channel change below
    // Channel 2 is chosen so that a command sent to the default channel would be noticed; the
    // check that output 1 stays off depends on this.
    panel->combo_channel->setCurrentIndex(1);
    QSignalSpy voltage_spy(panel.get(), &PowerSupplyPanel::voltage_changed);
    QSignalSpy current_spy(panel.get(), &PowerSupplyPanel::current_changed);
    QSignalSpy output_spy(panel.get(), &PowerSupplyPanel::output_changed);
    ConsoleCapture console;

    panel->spin_voltage->setValue(5);
    panel->btn_set_voltage->click();
    panel->spin_current->setValue(0.5);
    panel->btn_set_current->click();
    panel->btn_output->click();
    // The supply handles a command on its own thread after the write has returned.
    EXPECT_TRUE(wait_until([&] { return sim->output(2); }, REPLY_WAIT_MS));
    // The output command was sent last, so the wait for it also covers the two set points, which
    // can be read here without waits of their own.
    EXPECT_DOUBLE_EQ(sim->voltage_setpoint(2), 5.0);
    EXPECT_DOUBLE_EQ(sim->current_limit(2), 0.5);
    EXPECT_FALSE(sim->output(1));
    ASSERT_EQ(voltage_spy.count(), 1);
    EXPECT_DOUBLE_EQ(voltage_spy[0][0].toDouble(), 5.0);
    ASSERT_EQ(current_spy.count(), 1);
    EXPECT_DOUBLE_EQ(current_spy[0][0].toDouble(), 0.5);
    ASSERT_EQ(output_spy.count(), 1);
    EXPECT_TRUE(output_spy[0][0].toBool());
    EXPECT_EQ(panel->shown_output(), KNOWN_ON);
    EXPECT_EQ(panel->btn_output->text(), "关闭输出");
    // The driver's line, then the panel's own: both, in this order.
    EXPECT_EQ(console.lines(), (QStringList{"电压已设置: 5.0V (通道2)", "电压已设置: 5.0V (通道2)",
                                            "电流限制已设置: 0.5A (通道2)", "电流限制已设置: 0.5A (通道2)",
                                            "输出已开启 (通道2)", "输出已开启 (通道2)"}));

    console.clear();
    panel->btn_output->click();
    EXPECT_TRUE(wait_until([&] { return !sim->output(2); }, REPLY_WAIT_MS));
    EXPECT_EQ(console.lines(), (QStringList{"输出已关闭 (通道2)", "输出已关闭 (通道2)"}));
    EXPECT_EQ(panel->btn_output->text(), "开启输出");
    EXPECT_TRUE(panel->btn_output->styleSheet().contains("#45a049"));
    EXPECT_TRUE(boxes.boxes.isEmpty());

    // Refused commands: a warning box each, no line, no signal, the output state kept.
    panel->btn_output->click();
    // The output is left on before the link is cut. The refused press further down would switch it
    // off, so a panel that changed its state too early would show it as off.
    ASSERT_EQ(panel->shown_output(), KNOWN_ON);
    bench->driver->disconnect();
    console.clear();
    panel->btn_set_voltage->click();
    panel->btn_set_current->click();
    panel->btn_output->click();
    // Each box has the panel's own sentence on the first line and the driver's reason on the
    // second. The boxes come in the order of the three presses.
    EXPECT_EQ(boxes.texts(), QStringList({"电压设置失败\n设备未连接", "电流设置失败\n设备未连接", "输出控制失败\n设备未连接"}));
    for (const auto& box : boxes.boxes) {
        EXPECT_EQ(box.title, "错误");
        EXPECT_EQ(box.kind, MessageBoxKind::WARNING);
        EXPECT_EQ(box.parent, panel.get());
    }
    for (const QString& line : console.lines()) {   // the driver prints its own failures
        EXPECT_FALSE(line.contains("已设置")) << line.toStdString();
        EXPECT_FALSE(line.startsWith("输出已")) << line.toStdString();
    }
    EXPECT_EQ(voltage_spy.count(), 1);
    // The three signals are the earlier on, off and on again. The refused press added none.
    EXPECT_EQ(output_spy.count(), 3);
    EXPECT_EQ(panel->shown_output(), KNOWN_ON);
    EXPECT_EQ(panel->btn_output->text(), "关闭输出");
}

TEST_F(PowerSupplyPanelTest, ASetPointTheSupplyRefusesShowsAsAFailure)
{
    start("RIGOL");   // DP832: channel 1 is rated 30 V
    make_panel();
    panel->chk_monitor->setChecked(false);
    // An accepted value comes first, so that there is a known set point of 9 V which the refused
    // command must leave untouched.
    panel->spin_voltage->setValue(9);
    panel->btn_set_voltage->click();
    ASSERT_TRUE(boxes.boxes.isEmpty());
    QSignalSpy voltage_spy(panel.get(), &PowerSupplyPanel::voltage_changed);
    ConsoleCapture console;
    // 35 V lies inside the spin box range, which ends at 60, but above the channel's rating. The
    // value therefore reaches the supply and is refused there instead of being clamped in the
    // panel.
    panel->spin_voltage->setValue(35);
    panel->btn_set_voltage->click();
    // The Part's text first, the instrument's own reason on the next line.
    EXPECT_EQ(boxes.texts(), QStringList{"电压设置失败\n-222,\"Data out of range\""});
    EXPECT_EQ(voltage_spy.count(), 0);
    // The driver's failure line stands alone: the panel adds its own line after a success and uses
    // the box for a failure.
    EXPECT_EQ(console.lines(), QStringList{"设置电压失败: -222,\"Data out of range\""});
    EXPECT_DOUBLE_EQ(sim->voltage_setpoint(1), 9.0);
}

TEST_F(PowerSupplyPanelTest, ALostSupplySaysSoAndKeepsItsLastRealReadoutStale)
{
    // A supply whose link is lost may still hold its output: the panel must not say 0 V, nor look live.
    start_rigol_live_at_12v5();
    PanelLogHost host;
    panel = std::make_unique<PowerSupplyPanel>(bench->driver, &host);
    ASSERT_TRUE(wait_until([&] { return panel->lbl_voltage_actual->text() == "12.50 V"; }));
    ASSERT_EQ(panel->shown_output(), KNOWN_ON);
    // Remembered while the readout is fresh, so that the end of the test can check that the same
    // look returns after the grey one.
    const QString live_look = panel->lbl_voltage_actual->styleSheet();

    bench->server->stop();
    // The panel unticks the box by itself once the worker has given up on the lost link. Waiting
    // for that also means the handling of the loss has begun before the checks below.
    ASSERT_TRUE(wait_until([&] { return !panel->chk_monitor->isChecked(); }, REPLY_WAIT_MS));
    EXPECT_FALSE(panel->worker->isRunning());
    // The loss is logged as a single line, however many polls failed before the worker ended.
    ASSERT_EQ(host.lines.size(), 1);
    EXPECT_TRUE(host.lines[0].startsWith("ERROR 实时监控已停止: VI_ERROR_CONN_LOST")) << host.lines[0].toStdString();
    EXPECT_EQ(bench->driver->state.load(), DeviceState::ERROR);
    for (QLabel* label : {panel->lbl_voltage_actual, panel->lbl_current_actual}) {
        // The stale mark is a property as well as a colour, and the old numbers stay in place: the
        // last real reading is kept but cannot be taken for a live one.
        EXPECT_TRUE(label->property("stale").toBool());
        EXPECT_EQ(label->styleSheet(), "color: #9E9E9E;");
    }
    EXPECT_EQ(panel->lbl_voltage_actual->text(), "12.50 V");
    EXPECT_EQ(panel->lbl_current_actual->text(), "0.125 A");

    // The read-back fails as a whole: every widget stays as it was, the reason goes to the console.
    ConsoleCapture console;
    panel->btn_read_config->click();
    EXPECT_DOUBLE_EQ(panel->spin_voltage->value(), 12.5);
    EXPECT_DOUBLE_EQ(panel->spin_current->value(), 0.75);
    EXPECT_EQ(panel->shown_output(), KNOWN_ON);
    EXPECT_EQ(panel->btn_output->text(), "关闭输出");
    EXPECT_EQ(console.lines(), QStringList{"读取配置失败: 设备未连接"});
    EXPECT_TRUE(boxes.boxes.isEmpty());

    // A fresh reading gives the readouts their own look back.
    ConfigRecord reading;
    reading.set("voltage_actual", 1.0);
    reading.set("current_actual", 0.5);
    // The worker has ended, so the reading is handed to the slot directly.
    panel->on_measurement_result(reading);
    EXPECT_FALSE(panel->lbl_voltage_actual->property("stale").toBool());
    EXPECT_EQ(panel->lbl_voltage_actual->styleSheet(), live_look);
    // The log host is a local of this test and would be gone before TearDown runs. The panel holds
    // a pointer to it and so has to be destroyed here.
    panel.reset();
}

TEST_F(PowerSupplyPanelTest, AnInstrumentThatNeverIdentifiedItselfIsToldItTookTheSetPointsOnlyByTheReadBack)
{
    // An empty *IDN? reply and no answer to SYST:ERR?: only the set-point read-back says they were applied.
    sim = make_power_supply("KEITHLEY");
    answer_with_empty_identity(*sim);
    // Without an error queue the driver's check after each set point runs into a time-out, so
    // success can be told only by reading the set point back.
    sim->set_error_queue(false);
    bench = std::make_unique<SimBench<PowerSupply>>(sim);
    ASSERT_FALSE(bench->driver->identified);
    make_panel();
    panel->chk_monitor->setChecked(false);
    QSignalSpy voltage_spy(panel.get(), &PowerSupplyPanel::voltage_changed);
    ConsoleCapture console;
    // The preset applies a voltage and a current, and each goes through the time-out and the
    // read-back. That is why two warning lines are expected below, yet no box, since both values
    // did take effect.
    panel->btn_quick_5v->click();
    const QString tmo = QStringLiteral("VI_ERROR_TMO (-1073807339): Timeout expired before operation completed.");
    EXPECT_TRUE(boxes.boxes.isEmpty()) << boxes.texts().join(" | ").toStdString();
    EXPECT_EQ(voltage_spy.count(), 1);
    EXPECT_TRUE(console.lines().contains("设置电压警告: 读回确认已生效 (" + tmo + ")"))
        << console.lines().join(" | ").toStdString();
    EXPECT_TRUE(console.lines().contains("设置电流警告: 读回确认已生效 (" + tmo + ")"));
    EXPECT_EQ(bench->driver->channel_voltage_setpoint(1), std::optional<double>(5.0));
    // The query in the traffic shows that the confirmation came from the instrument and not from a
    // value the driver remembered. This single-channel model is asked without a channel prefix.
    EXPECT_TRUE(sim->traffic().messages().contains("VOLT?")) << sim->traffic().messages().join(" | ").toStdString();
}

TEST_F(PowerSupplyPanelTest, QuickPresetAppliesVoltageThenCurrentAndLeavesTheOutput)
{
    start("RIGOL");
    make_panel();
    settle();
    // The first read-back is over after settle(), so clearing here leaves the preset's commands
    // and the polls as the only traffic.
    sim->traffic().clear();
    panel->btn_quick_3v3->click();
    EXPECT_EQ(panel->spin_voltage->text(), "3.30 V");
    EXPECT_EQ(panel->spin_current->text(), "0.500 A");
    // The current is sent second, so once it has arrived the voltage command must be in the list
    // too.
    ASSERT_TRUE(sim->traffic().wait_for_message("CH1:CURR 0.5", REPLY_WAIT_MS));
    const QStringList messages = bench->messages();
    const int volt = messages.indexOf("CH1:VOLT 3.3");
    const int curr = messages.indexOf("CH1:CURR 0.5");
    ASSERT_GE(volt, 0) << messages.join(" | ").toStdString();
    EXPECT_GT(curr, volt);
    // The prefix matches a switch in either direction. A query has a question mark directly after
    // its header and does not match, so polling cannot upset this check.
    EXPECT_EQ(index_of_first(messages, "OUTP CH"), -1);
    EXPECT_FALSE(sim->output(1));
}

TEST_F(PowerSupplyPanelTest, QuickSetupSwitchesOnlyAnOutputThatIsOff)
{
    start("RIGOL");
    make_panel();
    settle();
    panel->spin_voltage->setValue(4);
    panel->spin_current->setValue(0.2);
    panel->btn_quick_setup->click();
    EXPECT_TRUE(wait_until([&] { return sim->output(1); }, REPLY_WAIT_MS));
    EXPECT_DOUBLE_EQ(sim->voltage_setpoint(1), 4.0);
    EXPECT_EQ(panel->shown_output(), KNOWN_ON);

    sim->traffic().clear();
    panel->spin_voltage->setValue(6);
    // The output is on by now, so the same button sends set points and no switch. A plain toggle
    // would turn the load off here.
    panel->btn_quick_setup->click();
    EXPECT_TRUE(wait_until([&] { return sim->voltage_setpoint(1) == 6.0; }, REPLY_WAIT_MS));
    EXPECT_EQ(index_of_first(bench->messages(), "OUTP CH"), -1);
    EXPECT_TRUE(sim->output(1));

    // With every apply failing the switch is still tried.
    ASSERT_TRUE(bench->driver->output_off(1));
    bench->driver->disconnect();
    panel->btn_quick_setup->click();
    EXPECT_EQ(boxes.texts(), QStringList({"电压设置失败\n设备未连接", "电流设置失败\n设备未连接", "输出控制失败\n设备未连接"}));
}

TEST_F(PowerSupplyPanelTest, ChannelChangeReadsBackOnlyWhileMonitoring)
{
    start("RIGOL");
    SimChannelState ch2 = sim->channel(2);
    ch2.voltage_setpoint = 7.25;
    sim->set_channel(2, ch2);
    make_panel();
    settle();

    panel->chk_monitor->setChecked(false);
    sim->traffic().clear();
    QElapsedTimer t;
    t.start();
    panel->combo_channel->setCurrentIndex(1);
    // 250 ms is well past the 100 ms after which a channel change reads back while monitoring, so
    // an empty traffic list means that no read-back was scheduled.
    process_events_until(t, 250);
    EXPECT_TRUE(bench->messages().isEmpty()) << bench->messages().join(" | ").toStdString();

    // Going back to channel 1 while monitoring is still off causes no read-back, so the change to
    // channel 2 two lines on is the one being tested.
    panel->combo_channel->setCurrentIndex(0);
    panel->chk_monitor->setChecked(true);
    panel->combo_channel->setCurrentIndex(1);
    EXPECT_FALSE(bench->messages().contains("CH2:VOLT?")) << "the read-back waits 100 ms";
    // 7.25 V is set on channel 2 alone, so the value in the spin box proves which channel was
    // read.
    ASSERT_TRUE(wait_until([&] { return panel->spin_voltage->value() == 7.25; }));
    EXPECT_TRUE(bench->messages().contains("CH2:CURR?"));
}

TEST_F(PowerSupplyPanelTest, ReadoutFormats)
{
    make_panel();
    struct Case {
        ConfigRecord record;
        const char* volts;
        const char* amps;
    };
    auto record = [](std::initializer_list<std::pair<const char*, ConfigValue>> items) {
        ConfigRecord r;
        for (const auto& [k, v] : items) r.set(k, v);
        return r;
    };
    // A missing voltage shows as 0.00 and an integer is accepted like a double. Negative zero
    // keeps its sign. 0.125 is exact in binary and therefore a true tie, which ends at 0.12, while
    // 0.0005 is stored slightly above the half and rounds up to 0.001.
    const Case cases[] = {
        {record({{"voltage_actual", 12.0}, {"current_actual", 0.5}}), "12.00 V", "0.500 A"},
        {record({{"voltage_actual", 3.3}, {"current_actual", 0.1234}}), "3.30 V", "0.123 A"},
        {record({{"current_actual", 1.0}}), "0.00 V", "1.000 A"},
        {record({{"voltage_actual", 5}, {"current_actual", -0.0}}), "5.00 V", "-0.000 A"},
        {record({{"voltage_actual", 0.125}, {"current_actual", 0.0005}}), "0.12 V", "0.001 A"},
    };
    for (const Case& c : cases) {
        panel->on_measurement_result(c.record);
        EXPECT_EQ(panel->lbl_voltage_actual->text(), c.volts);
        EXPECT_EQ(panel->lbl_current_actual->text(), c.amps);
    }
    // An empty record changes nothing, so the last case's 0.12 V stays. That differs from a record
    // that lacks one value, where the missing one is shown as zero.
    panel->on_measurement_result(ConfigRecord());
    EXPECT_EQ(panel->lbl_voltage_actual->text(), "0.12 V");
}

using ScriptedSupply = ScriptedDriver<PowerSupply>;

// Drives PollingWorker without a panel. The driver's readings follow a script, so failures come in
// an exact order, while connecting still goes through a simulated server. Each test sets its
// script and then starts a worker on the shared driver; the driver disconnects before the server
// is destroyed.
class SupplyPollingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim = make_power_supply("RIGOL");
        server = std::make_unique<SimServer>(sim, SimTransportKind::TCP);
        rm = std::make_shared<SoftwareResourceManager>(QStringList{server->resource_string()});
        supply = std::make_shared<ScriptedSupply>(
            rm, server->resource_string(), "VI_ERROR_IO (-1073807298): Could not perform operation");
        // If the connection fails, the test body is skipped, but TearDown still runs.
        ASSERT_TRUE(supply->connect());
    }
    void TearDown() override
    {
        supply->disconnect();
        supply.reset();
        server.reset();
    }
    void script(std::initializer_list<ScriptedSupply::Step> steps) { supply->set_script(steps); }

    std::shared_ptr<SimPowerSupply> sim;
    std::unique_ptr<SimServer> server;
    std::shared_ptr<SoftwareResourceManager> rm;
    std::shared_ptr<ScriptedSupply> supply;
};

TEST_F(SupplyPollingTest, FiveFailuresInARowEndTheWorker)
{
    using S = ScriptedSupply;
    struct Case {
        std::initializer_list<S::Step> steps;
        int calls_until_end;   // 0: still running after all scripted steps
    };
    // The first two scripts offer a good reading as sixth step that must not be reached. The third
    // has four failures, one reading and four more failures: eight in all, but the reading sets
    // the count back to zero, so it never gets to five.
    const Case cases[] = {
        {{S::THROW, S::THROW, S::THROW, S::THROW, S::THROW, S::READ}, 5},
        {{S::EMPTY, S::EMPTY, S::EMPTY, S::EMPTY, S::EMPTY, S::READ}, 5},   // a reading not taken counts
        {{S::THROW, S::THROW, S::THROW, S::THROW, S::READ, S::THROW, S::THROW, S::THROW, S::THROW}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps.size());
        script(c.steps);   // also restarts the call count
        PollingWorker worker(supply, 5);
        QSignalSpy spy(&worker, &PollingWorker::result_ready);
        worker.start();
        if (c.calls_until_end) {
            // The worker ends by itself here; wait() answers false if its thread is still running
            // when the time is up.
            ASSERT_TRUE(worker.wait(REPLY_WAIT_MS));
            EXPECT_EQ(supply->call_count(), c.calls_until_end) << "no attempt after the fifth failure";
            QCoreApplication::processEvents();
            EXPECT_EQ(spy.count(), 0);
        } else {
            // The third script has nine steps, so this waits for a twelfth call. Calls 10 and 11
            // are then complete, and with the reading at step 5 that makes the three results
            // expected below.
            ASSERT_TRUE(wait_until([&] { return supply->call_count() > int(c.steps.size()) + 2; }));
            EXPECT_TRUE(worker.isRunning());
            worker.stop();
            EXPECT_GE(spy.count(), 3);
        }
    }
}

TEST_F(SupplyPollingTest, IdleCyclesReadAndCountNothing)
{
    using S = ScriptedSupply;
    script({S::THROW, S::THROW, S::THROW, S::THROW, S::THROW});
    // The state is set directly and the link is left alone, so the worker sees a driver that is
    // not connected while the script stands ready to fail.
    supply->state = DeviceState::ERROR;
    PollingWorker worker(supply, 5);
    worker.start();
    QElapsedTimer t;
    t.start();
    // 100 ms leaves room for many cycles of 5 ms. If idle cycles counted as failures, the worker
    // would have ended long before this.
    process_events_until(t, 100);
    EXPECT_EQ(supply->call_count(), 0);
    EXPECT_TRUE(worker.isRunning());
    supply->state = DeviceState::CONNECTED;
    ASSERT_TRUE(worker.wait(REPLY_WAIT_MS));
    // Exactly five calls after the state changed: the idle time neither used up script steps nor
    // brought the limit closer.
    EXPECT_EQ(supply->call_count(), 5);
}

TEST_F(SupplyPollingTest, StopRightAfterStartIsNeverLost)
{
    Watchdog watchdog("stop right after start", 20);
    PollingWorker worker(supply, PowerSupplyPanel::POLL_INTERVAL_MS);
    for (int i = 0; i < 50; ++i) {
        worker.start();
        // The stop may arrive before the new thread has entered its loop. It must still take
        // effect, or the worker would go on polling and stop() would not leave it ended. Fifty
        // rounds give that timing many chances to occur.
        worker.stop();
        ASSERT_FALSE(worker.isRunning()) << i;
    }
    // A stop cuts the pause short: with a pause of ten minutes only that lets the watchdog rest.
    PollingWorker slow(supply, 600000);
    slow.start();
    // One read has begun, so the worker is at or close to its long pause when the stop comes.
    ASSERT_TRUE(wait_until([&] { return supply->call_count() > 0; }));
    slow.stop();
    EXPECT_FALSE(slow.isRunning());
}

TEST_F(PowerSupplyPanelTest, CleanupRightAfterConstructionKeepsTheWorkerOff)
{
    Watchdog watchdog("cleanup right after construction", 20);
    start("RIGOL");
    make_panel();
    // No event has been processed yet, so the delayed read-back and the delayed worker start are
    // both still pending. Cleaning up has to keep them from taking effect later.
    panel->cleanup();
    settle();
    EXPECT_FALSE(panel->worker->isRunning());
    EXPECT_TRUE(bench->messages().isEmpty()) << bench->messages().join(" | ").toStdString();
    panel->chk_monitor->setChecked(false);
    panel->chk_monitor->setChecked(true);
    // After a clean-up the check box no longer starts the worker, although ticking it does so on a
    // panel that is merely disconnected.
    EXPECT_FALSE(panel->worker->isRunning());
    panel->cleanup();   // a second clean-up and a close are harmless
    panel->close();
}

TEST_F(PowerSupplyPanelTest, DestroyingARunningPanelStopsItsWorker)
{
    Watchdog watchdog("destroying a polling panel", 20);
    start("RIGOL");
    make_panel();
    ASSERT_TRUE(wait_until([&] { return panel->worker->isRunning(); }));
    // A measurement seen in the traffic shows that the worker is really polling and not just
    // started, so the destructor has to end it in the middle of its work.
    ASSERT_TRUE(sim->traffic().wait_for_message("MEAS:VOLT? CH1", REPLY_WAIT_MS));
    panel.reset();
    // The bench is still connected and the server still runs, so a poll from a surviving worker
    // would raise this count.
    const int count = sim->traffic().count();
    QElapsedTimer t;
    t.start();
    process_events_until(t, 700);
    EXPECT_EQ(sim->traffic().count(), count) << "nothing polls after the panel is gone";
}

// The supply answers set points and live values differently; while the worker polls and the GUI keeps
// reading back, each value must land in its own widget.
TEST_F(PowerSupplyPanelTest, ReadBacksDuringPollingNeverSwapReplies)
{
    Watchdog watchdog("reply swap check", 60);
    start("KEYSIGHT");
    SimChannelState ch1 = sim->channel(1);
    ch1.voltage_setpoint = 5.0;
    ch1.current_limit = 1.0;
    ch1.output = true;
    // 5 V into 2 Ω would draw 2.5 A, so the 1 A limit takes over and the live voltage becomes 1 A
    // times 2 Ω, which is 2 V. The live current equals the limit, so it is the voltages that would
    // give a swap away.
    ch1.load.resistance_ohm = 2.0;   // current limited: 2.0 V live against the 5.0 V set point
    sim->set_channel(1, ch1);
    ASSERT_NEAR(sim->live(1).voltage, 2.0, 1e-9);
    // Slow replies lengthen every exchange, which gives the worker's and the GUI's requests far
    // more chances to meet.
    sim->set_slow_ms(15);
    sim->set_fault(Fault::SLOW);

    make_panel();
    std::atomic<int> wrong_readings{0};
    std::atomic<int> readings{0};
    QObject::connect(panel->worker.get(), &PollingWorker::result_ready, panel.get(),
                     [&](const ConfigRecord& r) {
                         ++readings;
                         // The default of -1 makes a missing value count as wrong, since neither
                         // expected value is negative.
                         if (r.get_double("voltage_actual", -1) != 2.0 || r.get_double("current_actual", -1) != 1.0)
                             ++wrong_readings;
                     });
    ASSERT_TRUE(wait_until([&] { return readings > 0; }, REPLY_WAIT_MS));
    for (int i = 0; i < 15; ++i) {
        panel->btn_read_config->click();
        // The spin box is checked with no events processed since the click, so the read-back must
        // be complete when click() returns, even with a poll under way.
        EXPECT_DOUBLE_EQ(panel->spin_voltage->value(), 5.0) << i;
        EXPECT_DOUBLE_EQ(panel->spin_current->value(), 1.0) << i;
        EXPECT_EQ(panel->shown_output(), KNOWN_ON) << i;
        QCoreApplication::processEvents();
        EXPECT_EQ(panel->lbl_voltage_actual->text(), "2.00 V") << i;
    }
    // The connected lambda refers to locals of this test. Ending the worker and then delivering
    // what is still queued makes the counters final before they are compared.
    panel->cleanup();
    QCoreApplication::processEvents();
    EXPECT_GT(readings.load(), 1);
    EXPECT_EQ(wrong_readings.load(), 0);
    EXPECT_EQ(sim->interleave_count(), 0);
}

}  // namespace

namespace {

// A flow step run on a thread of its own, as the flow worker runs it.
void run_flow_step(DeviceManager& manager, ActionType type, const QString& resource, int channel)
{
    StepConfig settings;
    settings.set("device", resource);
    settings.set("channel", channel);
    const auto step = create_action(type, &manager, settings);
    // The join blocks the calling thread, so the panel's timers and slots cannot run during the
    // step. On return the supply has been switched but the panel has not yet shown it, and later
    // tests build on that gap.
    std::thread flow([&step] { EXPECT_TRUE(step->execute().success); });
    flow.join();
}

}  // namespace

TEST_F(PowerSupplyPanelTest, AFlowsSwitchIsShownAtTheNextTickAndAPressDoesWhatTheLabelSays)
{
    start("RIGOL");
    make_panel();
    settle();
    ASSERT_EQ(panel->btn_output->text(), "开启输出");
    const QString resource = bench->server->resource_string();

    run_flow_step(*bench->manager, ActionType::POWER_ON, resource, 1);
    ASSERT_TRUE(sim->output(1));
    ASSERT_TRUE(wait_until([&] { return panel->btn_output->text() == "关闭输出"; }));
    EXPECT_TRUE(panel->btn_output->styleSheet().contains("#f44336"));

    // Drops the flow's own ON command, which would otherwise fail the check that the press sent
    // none.
    sim->traffic().clear();
    panel->btn_output->click();
    EXPECT_TRUE(wait_until([&] { return !sim->output(1); }, REPLY_WAIT_MS));
    EXPECT_FALSE(bench->messages().contains("OUTP CH1,ON"));
    EXPECT_TRUE(bench->messages().contains("OUTP CH1,OFF"));
    EXPECT_EQ(panel->btn_output->text(), "开启输出");

    // With monitoring off no tick comes; the button still follows at the first one after.
    panel->chk_monitor->setChecked(false);
    run_flow_step(*bench->manager, ActionType::POWER_ON, resource, 1);
    panel->chk_monitor->setChecked(true);
    ASSERT_TRUE(wait_until([&] { return panel->btn_output->text() == "关闭输出"; }));
}

TEST_F(PowerSupplyPanelTest, AFlowSwitchingAnotherChannelLeavesTheShownOneAlone)
{
    start_rigol_live_at_12v5();
    make_panel();
    ASSERT_TRUE(wait_until([&] { return panel->lbl_voltage_actual->text() == "12.50 V"; }));
    ASSERT_EQ(panel->btn_output->text(), "关闭输出");

    // Besides switching, the step leaves the driver's current channel at 2 while the panel shows
    // channel 1. Polls that relied on the driver's channel would now read the wrong output.
    run_flow_step(*bench->manager, ActionType::POWER_OFF, bench->server->resource_string(), 2);
    // Ticks after the step: the shown channel's button and readouts stay its own.
    QSignalSpy ticks(panel->worker.get(), &PollingWorker::result_ready);
    // The first result may belong to a poll that began before the spy was connected. The second
    // one comes from a later poll, so the checks below see a reading taken after the step.
    ASSERT_TRUE(wait_until([&] { return ticks.count() >= 2; }));
    EXPECT_EQ(panel->btn_output->text(), "关闭输出");
    EXPECT_EQ(panel->lbl_voltage_actual->text(), "12.50 V");
    EXPECT_TRUE(sim->output(1));
    // The panel's reading hands the driver's channel back: the flow's next step keeps channel 2.
    EXPECT_EQ(panel->device->current_channel.load(), 2);

    // Channel 2 shown: its own state, and a press switches channel 2 on.
    panel->combo_channel->setCurrentIndex(1);
    // The button is right as soon as the channel changes, with no events processed in between, so
    // its state comes from what the driver already knows and not from a new query.
    EXPECT_EQ(panel->btn_output->text(), "开启输出");
    sim->traffic().clear();
    panel->btn_output->click();
    EXPECT_TRUE(wait_until([&] { return sim->output(2); }, REPLY_WAIT_MS));
    EXPECT_TRUE(sim->output(1));
}

TEST_F(PowerSupplyPanelTest, TheReadBackChangesNoWidgetUnlessAllThreeReadsSucceed)
{
    struct Case {
        const char* name;
        bool all_garbled;   // else only the third read (the output state)
        const char* line;
    };
    const Case cases[] = {
        {"third read garbled", false, "读取配置失败: 无法解析回复: 'BOGUS'"},
        {"every reply garbled", true, "读取配置失败: 无法解析回复: '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The live values differ from the panel's defaults in all three widgets, so a partly
        // applied read-back would show. The garbling is added after the bench has connected, which
        // needs proper replies.
        start_rigol_live_at_12v5();
        if (c.all_garbled)
            sim->set_fault(Fault::GARBAGE);
        else
            sim->on("OUTPut[:STATe]?", ScpiArgs{0, ScpiArgs::MANY}, [](const ScpiCall&) { return ScpiReply::text("BOGUS"); });
        ConsoleCapture console;
        make_panel();
        ASSERT_TRUE(wait_until([&] { return !console.lines().isEmpty(); }));
        // Compared by prefix, because the second case stops at the opening quote and leaves the
        // garbled text itself open.
        EXPECT_TRUE(console.lines()[0].startsWith(c.line)) << console.lines()[0].toStdString();
        if (!c.all_garbled) {
            // These two queries were answered properly. That the spin boxes still show their
            // defaults means the values were held back until the third read had succeeded.
            EXPECT_TRUE(bench->messages().contains("CH1:VOLT?"));
            EXPECT_TRUE(bench->messages().contains("CH1:CURR?"));
        }
        EXPECT_DOUBLE_EQ(panel->spin_voltage->value(), 0.0);
        EXPECT_DOUBLE_EQ(panel->spin_current->value(), 0.001);
        EXPECT_EQ(panel->btn_output->text(), "开启输出");
        panel->cleanup();
        panel.reset();
        bench.reset();
    }
}

TEST_F(PowerSupplyPanelTest, AFlowsSwitchIsFollowedWithOrWithoutMonitoringAndAPressSendsWhatTheLabelSays)
{
    for (const bool monitoring : {true, false}) {
        SCOPED_TRACE(monitoring ? "monitoring ticked" : "monitoring unticked");
        start_rigol_live_at_12v5();
        make_panel();
        ASSERT_TRUE(wait_until([&] { return panel->btn_output->text() == "关闭输出"; }));
        panel->chk_monitor->setChecked(monitoring);
        const QString resource = bench->server->resource_string();

        // Pressed at once after the flow's switch, before the panel has shown it: the label still
        // offers off, and off is what goes out.
        run_flow_step(*bench->manager, ActionType::POWER_OFF, resource, 1);
        ASSERT_FALSE(sim->output(1));
        // The flow has just sent the same OFF command. Without clearing, the wait below would be
        // met by the flow's message instead of the one from the press.
        sim->traffic().clear();
        panel->btn_output->click();
        ASSERT_TRUE(sim->traffic().wait_for_message("OUTP CH1,OFF", REPLY_WAIT_MS)) << joined(bench->messages());
        EXPECT_FALSE(bench->messages().contains("OUTP CH1,ON"));
        EXPECT_FALSE(sim->output(1));

        // The label follows the flow's switches from the driver, with no traffic of its own, and a
        // press right after it sends what it offered.
        struct Round {
            ActionType flow;
            const char* label;
            const char* press_sends;
            bool output_after;
        };
        // The output is off when the rounds begin. In the first, the flow turns it on and the
        // press sends OFF. In the second, the flow's OFF finds it off already, the label offers
        // on, and the press sends ON.
        for (const Round& r : {Round{ActionType::POWER_ON, "关闭输出", "OUTP CH1,OFF", false},
                               Round{ActionType::POWER_OFF, "开启输出", "OUTP CH1,ON", true}}) {
            run_flow_step(*bench->manager, r.flow, resource, 1);
            // Removes the flow's switch from the list, so that the single switch counted at the
            // end of the round is the one from the press.
            sim->traffic().clear();
            ASSERT_TRUE(wait_until([&] { return panel->btn_output->text() == r.label; }));
            // With polling off the traffic has to stay empty while the label is awaited. With
            // polling on, measurements appear there and the check would not hold.
            if (!monitoring) {
                EXPECT_TRUE(bench->messages().isEmpty()) << joined(bench->messages());
            }
            panel->btn_output->click();
            ASSERT_TRUE(sim->traffic().wait_for_message(r.press_sends, REPLY_WAIT_MS)) << joined(bench->messages());
            EXPECT_EQ(bench->messages().filter("OUTP CH1,").size(), 1) << joined(bench->messages());
            EXPECT_TRUE(wait_until([&] { return sim->output(1) == r.output_after; }));
        }
        panel->cleanup();
        panel.reset();
        bench.reset();
    }
}

TEST_F(PowerSupplyPanelTest, ALateErrorQueueReplyIsSettledByTheReadBackOrShownUnknown)
{
    // Each case waits the session's 3000 ms time-out (twice when the read-back is silent too).
    const QString tmo = QStringLiteral("VI_ERROR_TMO (-1073807339): Timeout expired before operation completed.");
    struct Case {
        const char* name;
        const char* silent_query;   // the read-back left unanswered ("": it answers)
        bool press_output;          // else the voltage's 应用 with 5 V
        QStringList boxes;
        bool unknown_look;
    };
    // In the first two cases the error check times out but the read-back answers, so the command
    // counts as done and no box appears. In the third the read-back is silent as well: the box
    // names both failures and the output becomes unknown.
    const Case cases[] = {
        {"set point read back", "", false, {}, false},
        {"switch read back", "", true, {}, false},
        {"switch, read-back silent", "OUTP?", true,
         {"输出控制失败\n结果未知: " + tmo + "; 读回失败: " + tmo}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start("RIGOL");
        make_panel();
        settle();
        panel->chk_monitor->setChecked(false);
        ASSERT_EQ(panel->btn_output->text(), "开启输出");
        panel->spin_voltage->setValue(5);
        // The error queue has answered once: its silence now is a time-out, not a missing queue.
        ASSERT_TRUE(bench->driver->set_current_limit(1.0, 1));
        if (*c.silent_query)
            sim->set_header_fault(c.silent_query, Fault::SILENT);
        // The reply is held back until after the press has returned, so the driver's error check
        // meets a real time-out and the late reply turns up when nobody waits for it any more.
        sim->hold_header("SYST:ERR?");
        QSignalSpy voltage_spy(panel.get(), &PowerSupplyPanel::voltage_changed);
        (c.press_output ? panel->btn_output : panel->btn_set_voltage)->click();
        sim->release_held();
        EXPECT_EQ(boxes.texts(), c.boxes);
        EXPECT_EQ(panel->btn_output->property("stale").toBool(), c.unknown_look);
        if (c.unknown_look) {
            EXPECT_EQ(panel->shown_output(), std::nullopt);
            EXPECT_EQ(panel->btn_output->text(), "开启输出") << "the last face, greyed";
            EXPECT_TRUE(panel->btn_output->styleSheet().contains("#BDBDBD"));
        } else if (c.press_output) {
            EXPECT_EQ(panel->btn_output->text(), "关闭输出");
            EXPECT_EQ(panel->shown_output(), KNOWN_ON);
        } else {
            // The panel reports the new voltage as for an ordinary success, since the read-back
            // confirmed it.
            EXPECT_EQ(voltage_spy.count(), 1);
            EXPECT_EQ(bench->driver->channel_voltage_setpoint(1), std::optional<double>(5.0));
        }
        panel->cleanup();
        panel.reset();
        bench.reset();
        // The recorder belongs to the fixture and outlives the round, so the third case's box
        // would otherwise stay in the list.
        boxes.boxes.clear();
    }
}

// An output whose switch left it unknown keeps the face it had (greyed): a live output that may still
// be on is never shown as off, and a press of that face still sends off. Waits the session's 3000 ms
// time-out twice (the error read and the silent read-back).
TEST_F(PowerSupplyPanelTest, AnUnknownOutputKeepsTheLastFaceAndItsPressSendsOff)
{
    start("RIGOL");
    make_panel();
    settle();
    panel->chk_monitor->setChecked(false);
    // Switched on first, so that the last known face is the one offering off. Starting from an off
    // output could not tell a kept face from a fallback to off.
    panel->btn_output->click();
    ASSERT_EQ(panel->shown_output(), KNOWN_ON);
    ASSERT_EQ(panel->btn_output->text(), "关闭输出");
    const QString on_look = panel->btn_output->styleSheet();

    // The off's error read times out and its read-back gets no answer: the outcome is unknown.
    sim->set_header_fault("OUTP?", Fault::SILENT);
    sim->hold_header("SYST:ERR?");
    panel->btn_output->click();
    sim->release_held();
    // The supply answers again from here on, so the later press can succeed and the state can
    // become known once more.
    sim->clear_header_faults();
    EXPECT_EQ(bench->driver->channel_output(1), std::nullopt);
    EXPECT_EQ(panel->shown_output(), std::nullopt);
    EXPECT_EQ(panel->btn_output->text(), "关闭输出") << "the last face, never the off one";
    EXPECT_TRUE(panel->btn_output->property("stale").toBool());
    // The grey rules are added after the unchanged style of the on state, so the button keeps its
    // look underneath.
    EXPECT_TRUE(panel->btn_output->styleSheet().startsWith(on_look)) << "the on look, greyed";
    EXPECT_TRUE(panel->btn_output->styleSheet().contains("#BDBDBD"));
    ASSERT_EQ(boxes.texts().size(), 1);

    // The follow timer's repaint keeps it so.
    panel->update_output_button();
    EXPECT_EQ(panel->btn_output->text(), "关闭输出");

    // Its press does what it says.
    bench->instrument->traffic().clear();
    panel->btn_output->click();
    // value(0) gives an empty string when nothing was sent, so a missing command shows as a failed
    // comparison and not as an access out of range. The switch must be the first message, ahead of
    // its error check.
    EXPECT_EQ(bench->messages().value(0), "OUTP CH1,OFF");
    EXPECT_FALSE(sim->output(1));
    EXPECT_EQ(panel->shown_output(), KNOWN_OFF);
    EXPECT_EQ(panel->btn_output->text(), "开启输出");
}

TEST_F(PowerSupplyPanelTest, AChannelChangeChangesThePolledChannel)
{
    start_rigol_live_at_12v5();
    // 3.3 V into 10 Ω draws 0.33 A, under the 1 A limit. Both readouts therefore differ from
    // channel 1's 12.50 V and 0.125 A, and a mix of the two channels would be seen.
    set_live(2, 3.3, 1.0, 10.0);
    make_panel();
    ASSERT_TRUE(wait_until([&] { return panel->lbl_voltage_actual->text() == "12.50 V"; }));

    panel->combo_channel->setCurrentIndex(1);
    // The readouts under "通道 2" are channel 2's own.
    ASSERT_TRUE(wait_until([&] { return panel->lbl_voltage_actual->text() == "3.30 V"; }))
        << panel->lbl_voltage_actual->text().toStdString();
    EXPECT_EQ(panel->lbl_current_actual->text(), "0.330 A");
    EXPECT_TRUE(bench->messages().contains("MEAS:VOLT? CH2"));
    // Channel 2 is already on display, so the polls made for channel 1 can be dropped. Two further
    // ticks must then pass without a single measurement of channel 1.
    sim->traffic().clear();
    QSignalSpy ticks(panel->worker.get(), &PollingWorker::result_ready);
    ASSERT_TRUE(wait_until([&] { return ticks.count() >= 2; }));
    EXPECT_FALSE(bench->messages().contains("MEAS:VOLT? CH1")) << joined(bench->messages());
    EXPECT_EQ(panel->lbl_voltage_actual->text(), "3.30 V");
}
