// The thermal flow meter panel against a simulated meter (an ASRL resource on a pty) reached
// through DeviceManager; message boxes answered through the seam.

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTimer>

#include <atomic>
#include <thread>

#include "devices/thermal_flow_meter.h"
#include "panel_test_support.h"
#include "panels/panel_widgets.h"
#include "support/faulty_write_session.h"
#include "platform/visa/visa_error.h"
#include "panels/thermal_flow_meter_panel.h"
#include "support/test_timeouts.h"

namespace {

// A driver whose heating-power reading can be told to throw.
class ThrowingThermal : public ThermalFlowMeter {
public:
    using ThermalFlowMeter::ThermalFlowMeter;
    // The flag is checked before the base call, so a scripted failure puts no POWER? on the line:
    // a poll that hits it leaves TEMP? as its last message.
    std::optional<double> query_heating_power() override
    {
        if (throw_power)
            throw std::runtime_error("scripted failure");
        return ThermalFlowMeter::query_heating_power();
    }
    // Starts false so that a panel can be built and settled normally before the test arms the
    // failure.
    std::atomic<bool> throw_power{false};
};

// A NETZSCH DSC 214 (600 °C maximum) on a pty, connected through the device manager.
struct MeterBench {
    // Brings the whole chain up or throws, so a test body never starts with a null driver. The
    // initialiser list builds the simulator side; the body then connects to it and drops the
    // traffic this caused.
    MeterBench()
        : sim(std::make_shared<SimThermalMeter>(ThermalDialect::NETZSCH, "NETZSCH,DSC 214 Polyma,1,1")),
          server(std::make_unique<SimServer>(sim, SimTransportKind::PTY)), resource(server->resource_string())
    {
        // The factory lambda is handed to the manager, so it captures its own copy of the string
        // instead of reaching back into the bench.
        const QString rs = resource;
        // The first factory throws, standing for a machine without a system VISA library. The
        // second lists the pty as its one resource, so initialize() has to succeed on the software
        // side alone.
        manager = std::make_unique<DeviceManager>(
            []() -> std::shared_ptr<ResourceManager> { throw std::runtime_error("no system VISA library"); },
            [rs] { return std::make_shared<SoftwareResourceManager>(QStringList{rs}); });
        if (!manager->initialize())
            throw std::runtime_error("initialize failed");
        // The cast gives null both when no device came back and when the device is of another
        // class, so the one check below covers both.
        driver = std::dynamic_pointer_cast<ThermalFlowMeter>(manager->connect_device(resource));
        if (!driver)
            throw std::runtime_error("connect failed");
        sim->traffic().clear();
    }
    // Takes the client side down before the port it talks to. Resetting the server is harmless
    // when a test has already done so to simulate a lost meter.
    ~MeterBench()
    {
        driver.reset();
        manager.reset();
        server.reset();
    }
    // A driver of the scripted kind on the same resource manager, connected instead.
    std::shared_ptr<ThrowingThermal> throwing_driver()
    {
        // The bench's own driver lets go of the port before the second one opens it. `driver`
        // stays non-null but disconnected afterwards, so a test must go on with the returned
        // driver.
        driver->disconnect();
        auto d = std::make_shared<ThrowingThermal>(manager->rm(), resource);
        if (!d->connect())
            throw std::runtime_error("connect failed");
        // The traffic of connecting is dropped, so a test that builds a panel next sees the
        // panel's own reads from the first message on.
        sim->traffic().clear();
        return d;
    }
    // Traffic once everything sent so far has been handled.
    QStringList settled(const std::shared_ptr<ThermalFlowMeter>& d)
    {
        // The round trip works as a barrier: it uses the same session as the earlier writes, so
        // once its reply is back they have been received too. The query is then taken off the
        // list, but only if it really is the last entry, so that a genuine message is not lost
        // when the query itself was not recorded.
        d->query("*IDN?");
        QStringList m = sim->traffic().messages();
        if (!m.isEmpty() && m.last() == "*IDN?")
            m.removeLast();
        return m;
    }
    // A panel for `d` with its timer stopped; what it read when it was built is forgotten.
    std::unique_ptr<ThermalFlowMeterPanel> quiet_panel(const std::shared_ptr<ThermalFlowMeter>& d)
    {
        // The timer is stopped before control returns to the event loop, so no tick can come
        // between construction and the stop. Settling before the clear matters as well: otherwise
        // a read made during construction could still turn up in the log afterwards.
        auto panel = std::make_unique<ThermalFlowMeterPanel>(d);
        panel->update_timer->stop();
        settled(d);
        sim->traffic().clear();
        return panel;
    }

    // The declaration order is also the initialisation order: the server is built from sim, and
    // resource is asked from the server. Moving these members would make the constructor read one
    // that is not built yet.
    std::shared_ptr<SimThermalMeter> sim;
    std::unique_ptr<SimServer> server;
    QString resource;
    std::unique_ptr<DeviceManager> manager;
    std::shared_ptr<ThermalFlowMeter> driver;
};

TEST(ThermalPanelConstruction, WithoutADriverEverythingIsInert)
{
    // Set up before the panel so that a message box raised by construction or by one of the clicks
    // would be recorded. The test expects silence: no box, no signal, and labels still at their
    // placeholders.
    BoxRecorder boxes;
    ThermalFlowMeterPanel panel(nullptr);
    EXPECT_EQ(panel.lbl_device_info->text(), "<b>型号:</b> N/A<br><b>品牌:</b> N/A");
    EXPECT_EQ(panel.spin_target_temp->minimum(), -200.0);
    EXPECT_EQ(panel.spin_target_temp->maximum(), 1000.0);
    EXPECT_EQ(panel.spin_target_temp->value(), 25.0);
    EXPECT_EQ(panel.spin_target_temp->decimals(), 1);
    EXPECT_EQ(panel.spin_target_power->maximum(), 5000.0);
    EXPECT_EQ(panel.spin_target_power->decimals(), 2);
    EXPECT_EQ(panel.combo_mode->count(), 2);
    EXPECT_EQ(panel.update_timer->interval(), 500);
    EXPECT_TRUE(panel.update_timer->isActive());
    QSignalSpy any(&panel, &ThermalFlowMeterPanel::output_changed);
    panel.btn_set_temp->click();
    panel.btn_set_power->click();
    panel.btn_start_measure->click();
    panel.btn_output->click();
    panel.update_display();
    EXPECT_TRUE(boxes.boxes.isEmpty());
    EXPECT_EQ(any.count(), 0);
    EXPECT_EQ(panel.lbl_actual_temp->text(), "--.-- °C");
    EXPECT_EQ(panel.btn_start_measure->text(), "▶ 开始测量");
}

TEST(ThermalPanelConstruction, ReadsTheStatesOnceThenFirstPollsAt500Ms)
{
    MeterBench b;
    // Started before the panel is built, so the 400 ms window below ends before the 500 ms timer
    // can first fire, however long construction takes. The window therefore holds just the two
    // state reads.
    QElapsedTimer t;
    t.start();
    ThermalFlowMeterPanel panel(b.driver);
    EXPECT_EQ(panel.lbl_device_info->text(), "<b>型号:</b> DSC 214 Polyma<br><b>品牌:</b> Netzsch");
    EXPECT_EQ(panel.btn_output->text(), "开启输出");
    EXPECT_EQ(panel.btn_start_measure->text(), "▶ 开始测量");
    process_events_until(t, 400);
    EXPECT_EQ(b.sim->traffic().messages(), (QStringList{"OUTP?", "STATUS?"}));
    // Heat flow is the last of the three queries in a poll, so once its label has left the
    // placeholder the other two labels are filled in as well.
    ASSERT_TRUE(wait_until([&] { return panel.lbl_heat_flow->text() != "--.-- W/m²"; }));
    // Skips the two state reads and takes exactly one poll, so further ticks that arrive during
    // the wait do not matter.
    EXPECT_EQ(b.sim->traffic().messages().mid(2, 3), (QStringList{"TEMP?", "POWER?", "HF?"}));
    EXPECT_EQ(panel.lbl_actual_temp->text(), "25.00 °C");
    EXPECT_EQ(panel.lbl_actual_power->text(), "0.00 W");
    EXPECT_EQ(panel.lbl_heat_flow->text(), "0.0000 W/m²");
}

TEST(ThermalPanelPolls, FormatsRecordsAndKeptLabels)
{
    MeterBench b;
    ThermalFlowMeterPanel panel(b.driver);
    panel.update_timer->stop();
    QList<ConfigRecord> records;
    QObject::connect(&panel, &ThermalFlowMeterPanel::measurement_done, [&](const ConfigRecord& r) { records << r; });

    b.sim->set_reply_override("TEMP?", "-12.3");
    b.sim->set_reply_override("POWER?", "12.3456");
    // Chosen to round to zero: with four decimals the label reads -0.0000, sign kept, while the
    // record carries the unrounded -0.00004. In the same way 12.3456 shows as 12.35 but is
    // recorded in full.
    b.sim->set_reply_override("HF?", "-0.00004");
    panel.update_display();
    EXPECT_EQ(panel.lbl_actual_temp->text(), "-12.30 °C");
    EXPECT_EQ(panel.lbl_actual_power->text(), "12.35 W");
    EXPECT_EQ(panel.lbl_heat_flow->text(), "-0.0000 W/m²");
    ASSERT_EQ(records.count(), 1);
    const ConfigRecord first = records[0];
    // The record lists heat flow first although it is queried last; the comparison of the key
    // lists fixes this order.
    EXPECT_EQ(first.keys(), (QStringList{"heat_flow", "temperature", "power"}));
    EXPECT_EQ(first.get("heat_flow"), ConfigValue(-0.00004));
    EXPECT_EQ(first.get("temperature"), ConfigValue(-12.3));
    EXPECT_EQ(first.get("power"), ConfigValue(12.3456));

    // No number in the temperature reply: its label keeps its text, the record holds null.
    b.sim->set_reply_override("TEMP?", "25.3 C");
    b.sim->set_reply_override("HF?", "1.5");
    panel.update_display();
    EXPECT_EQ(panel.lbl_actual_temp->text(), "-12.30 °C");
    ASSERT_EQ(records.count(), 2);
    // "25.3 C" is not read as 25.3: the trailing text makes the whole reply unusable. A missing
    // temperature still lets the record out with a null in it, whereas a missing heat flow, tried
    // next, holds the record back.
    EXPECT_TRUE(records[1].get("temperature").is_null());
    EXPECT_EQ(records[1].get("heat_flow"), ConfigValue(1.5));

    // No heat flow: the other labels update, nothing is emitted.
    b.sim->set_reply_override("TEMP?", "30");
    b.sim->set_reply_override("HF?", "");
    panel.update_display();
    EXPECT_EQ(panel.lbl_actual_temp->text(), "30.00 °C");
    EXPECT_EQ(panel.lbl_heat_flow->text(), "1.5000 W/m²");
    EXPECT_EQ(records.count(), 2);
}

TEST(ThermalPanelPolls, NotConnectedMeansNoTrafficUntilItReturns)
{
    MeterBench b;
    const auto shown = b.quiet_panel(b.driver);
    ThermalFlowMeterPanel& panel = *shown;
    // Only the state flag is changed and the link stays up, so the silence comes from the state
    // check and not from a dead port. That is also why setting the flag back is enough to resume
    // polling on the same panel.
    b.driver->state = DeviceState::ERROR;
    panel.update_display();
    EXPECT_TRUE(b.settled(b.driver).isEmpty()) << "nothing while not CONNECTED";
    EXPECT_EQ(panel.lbl_actual_temp->text(), "--.-- °C");
    b.driver->state = DeviceState::CONNECTED;
    panel.update_display();
    EXPECT_EQ(b.settled(b.driver), (QStringList{"TEMP?", "POWER?", "HF?"}));
}

TEST(ThermalPanelPolls, AThrowEndsThePollSilently)
{
    MeterBench b;
    auto d = b.throwing_driver();
    const auto shown = b.quiet_panel(d);
    ThermalFlowMeterPanel& panel = *shown;
    QList<ConfigRecord> records;
    QObject::connect(&panel, &ThermalFlowMeterPanel::measurement_done, [&](const ConfigRecord& r) { records << r; });
    // Armed only now, since the panel has been built and its first reads are done. The poll asks
    // for temperature first, so that label is already updated when the power reading throws, while
    // the power label keeps its placeholder.
    d->throw_power = true;
    panel.update_display();
    EXPECT_EQ(panel.lbl_actual_temp->text(), "25.00 °C");
    EXPECT_EQ(panel.lbl_actual_power->text(), "--.-- W");
    EXPECT_EQ(records.count(), 0);
    EXPECT_EQ(b.settled(d), QStringList{"TEMP?"}) << "no heat-flow query after the throw";
}

// The output and the measure button, as a flow and a press see them.
struct SwitchCase {
    const char* name;
    // Pointers to members let one test body run against either switch: the button is picked from
    // the panel, the switching calls from the driver, and the resulting state from the simulator.
    QPushButton* ThermalFlowMeterPanel::*button;
    const char* on_text;    // shown while on: offers to switch off
    const char* off_text;
    const char* on_command;
    const char* off_command;
    bool (ThermalFlowMeter::*switch_on)();
    bool (ThermalFlowMeter::*switch_off)();
    bool (SimThermalMeter::*sim_state)() const;
};

// Each label is paired with the opposite command: while "关闭输出" is shown, a press sends OUTP OFF.
// The tests rely on that pairing, so a new row must keep it.
const SwitchCase switch_cases[] = {
    {"output", &ThermalFlowMeterPanel::btn_output, "关闭输出", "开启输出", "OUTP ON", "OUTP OFF",
     &ThermalFlowMeter::output_on, &ThermalFlowMeter::output_off, &SimThermalMeter::output},
    {"measure", &ThermalFlowMeterPanel::btn_start_measure, "⏹ 停止测量", "▶ 开始测量", "START", "STOP",
     &ThermalFlowMeter::start_measurement, &ThermalFlowMeter::stop_measurement, &SimThermalMeter::running},
};

// A flow step switches on its worker thread while the panel is shown, with the polling running and after
// it stopped: the label follows without a tick, and a press right after sends what the label offered.
TEST(ThermalPanelSwitches, TheLabelsFollowAFlowAndAPressSendsWhatTheyOffer)
{
    for (const SwitchCase& sc : switch_cases) {
        // With the timer stopped, a label that still follows must have been updated by the
        // driver's change itself and not by a poll.
        for (const bool polling : {true, false}) {
            SCOPED_TRACE(std::string(sc.name) + (polling ? ", polling" : ", polling ended"));
            MeterBench b;
            ThermalFlowMeterPanel panel(b.driver);
            if (!polling)
                panel.update_timer->stop();
            QSignalSpy outputs(&panel, &ThermalFlowMeterPanel::output_changed);
            QPushButton* button = panel.*sc.button;
            // In the first round the flow switches on and the press switches off again. In the
            // second the flow's off repeats what the press has just done, and the press then
            // switches on.
            for (const bool on : {true, false}) {
                // Joined at once, so the driver's call has finished before the wait begins; what
                // remains to wait for is the label on this thread.
                std::thread flow([&] { ((*b.driver).*(on ? sc.switch_on : sc.switch_off))(); });
                flow.join();
                ASSERT_TRUE(wait_until([&] { return button->text() == (on ? sc.on_text : sc.off_text); }));
                b.settled(b.driver);
                b.sim->traffic().clear();
                button->click();
                // Drops the TEMP?, POWER? and HF? of a running poll. STATUS? does not match the
                // pattern but OUTP? would, so the comparison also shows that a successful output
                // press is not followed by a read-back.
                const QStringList sent = b.settled(b.driver).filter(QRegularExpression("^(OUTP|START|STOP)"));
                EXPECT_EQ(sent, QStringList{on ? sc.off_command : sc.on_command});
                EXPECT_EQ(((*b.sim).*sc.sim_state)(), !on);
                EXPECT_EQ(button->text(), on ? sc.off_text : sc.on_text);
            }
            // The flow switched twice and the button was pressed twice, yet two signals are
            // expected: output_changed reports presses, not changes made by a flow. The values
            // follow the presses, off and then on.
            if (sc.button == &ThermalFlowMeterPanel::btn_output) {
                ASSERT_EQ(outputs.count(), 2);
                EXPECT_FALSE(outputs[0][0].toBool());
                EXPECT_TRUE(outputs[1][0].toBool());
            }
        }
    }
}

TEST(ThermalPanelSwitches, APressBeforeTheRepaintSendsWhatTheLabelShows)
{
    // The flow switches on and the press comes before the button could repaint: its label still
    // offers on, so on is sent, never the off that the driver's state alone would have chosen.
    for (const SwitchCase& sc : switch_cases) {
        SCOPED_TRACE(sc.name);
        MeterBench b;
        const auto shown = b.quiet_panel(b.driver);
        QPushButton* button = (*shown).*sc.button;
        std::thread flow([&] { ((*b.driver).*sc.switch_on)(); });
        flow.join();
        // Confirms the premise: the worker has finished, but this thread has run no events since,
        // so the label is still the old one. Waiting here for the label would defeat the test.
        ASSERT_EQ(button->text(), sc.off_text);
        b.settled(b.driver);
        b.sim->traffic().clear();
        button->click();
        // The switch is already on, so this is a second, redundant on command. It leaves the meter
        // on, and the label catches up with that state. With the timer stopped, no filter is
        // needed.
        EXPECT_EQ(b.settled(b.driver), QStringList{sc.on_command});
        EXPECT_TRUE(((*b.sim).*sc.sim_state)());
        EXPECT_EQ(button->text(), sc.on_text);
    }
}

// A write that times out: a set point has no query (unknown), a switch is read back once; a read-back
// that gets no reply leaves the switch unknown, its button greyed.
TEST(ThermalPanelSwitches, AnOutcomeATimeOutHidIsShownAsSuch)
{
    const QString timeout = VisaError(VI_ERROR_TMO).text();
    MeterBench b;
    BoxRecorder boxes;
    const auto shown = b.quiet_panel(b.driver);
    ThermalFlowMeterPanel& panel = *shown;
    QSignalSpy temps(&panel, &ThermalFlowMeterPanel::temperature_changed);
    // Shortens the wait for the read-back that goes unanswered further down.
    b.driver->instrument()->set_timeout_ms(500);
    // The real session is wrapped, so other messages still reach the simulator. The space in "TEMP
    // " keeps the set point apart from the TEMP? query.
    b.driver->set_instrument(FaultyWriteSession::failing(b.driver->instrument(), "TEMP ", VI_ERROR_TMO));
    panel.spin_target_temp->setValue(150.0);
    panel.btn_set_temp->click();
    ASSERT_EQ(boxes.texts(), QStringList{"温度设置失败\n结果未知 (无法读回): " + timeout});
    EXPECT_EQ(temps.count(), 0);
    // The target is left without a value, neither the old one nor 150, because the write may or
    // may not have reached the meter. For the same reason no temperature_changed was emitted.
    EXPECT_FALSE(b.driver->target_temperature.value().has_value());

    // Puts the driver back to CONNECTED whatever the first failure left behind, so that the next
    // press really attempts its write.
    b.driver->state = DeviceState::CONNECTED;
    b.driver->set_instrument(FaultyWriteSession::failing(b.driver->instrument(), "OUTP ON", VI_ERROR_TMO));
    // Silences the meter for the press alone, so the single read-back of the output fails too.
    // Without this the read-back would settle the state and the switch would not end up unknown.
    b.sim->set_fault(Fault::SILENT);
    panel.btn_output->click();
    b.sim->set_fault(Fault::NONE);
    ASSERT_EQ(boxes.boxes.size(), 2);
    // Only the start is compared: the reason for the write and the fact that the read-back failed
    // are fixed, while the read-back's own reason is left open.
    EXPECT_TRUE(boxes.boxes[1].text.startsWith("输出设置失败\n结果未知: " + timeout + "; 读回失败: "))
        << boxes.boxes[1].text.toStdString();
    EXPECT_FALSE(b.driver->output_enabled.value().has_value());
    EXPECT_EQ(panel.btn_output->text(), "开启输出");
    // The label alone cannot show an unknown state, since it still reads as an offer to switch on.
    // The stale property is what sets it apart from a plain off.
    EXPECT_TRUE(panel.btn_output->property("stale").toBool());
}

TEST(ThermalPanelConstruction, AMeterAlreadyHeatingAndMeasuringIsShownRunning)
{
    MeterBench b;
    ASSERT_TRUE(b.driver->set_heating_power(10.0));
    ASSERT_TRUE(b.driver->output_on());
    ASSERT_TRUE(b.driver->start_measurement());
    // Disconnected and connected again: a fresh driver knows nothing but what it reads.
    auto fresh = b.throwing_driver();
    // Before the panel exists the fresh driver believes the output is off although the meter is
    // heating. Whatever the panel shows as running below must therefore come from its own reads.
    ASSERT_TRUE(fresh->output_enabled.known_off());
    ThermalFlowMeterPanel panel(fresh);
    panel.update_timer->stop();
    EXPECT_EQ(panel.btn_output->text(), "关闭输出");
    EXPECT_TRUE(panel.measure_switch->offers_off());
    EXPECT_EQ(panel.btn_start_measure->text(), "⏹ 停止测量");
    EXPECT_TRUE(panel.btn_start_measure->styleSheet().contains("#e74c3c"));
    // The set points cannot be asked for: the defaults stay.
    EXPECT_EQ(panel.spin_target_temp->value(), 25.0);
    EXPECT_EQ(panel.spin_target_power->value(), 0.0);
    // The exact list also shows that construction does not try to ask for the set points.
    EXPECT_EQ(b.settled(fresh), (QStringList{"OUTP?", "STATUS?"}));
    b.sim->traffic().clear();
    panel.btn_start_measure->click();
    panel.btn_output->click();
    EXPECT_EQ(b.settled(fresh), (QStringList{"STOP", "OUTP OFF"}));
    EXPECT_FALSE(b.sim->running());
    EXPECT_FALSE(b.sim->output());
}

TEST(ThermalPanelConstruction, AStateThatCannotBeReadIsNotShownOff)
{
    MeterBench b;
    ASSERT_TRUE(b.driver->output_on());
    ASSERT_TRUE(b.driver->start_measurement());
    // Both state reads made by the panel have to wait out this timeout, so it is kept short.
    b.driver->instrument()->set_timeout_ms(200);
    b.sim->set_fault(Fault::SILENT);
    ThermalFlowMeterPanel panel(b.driver);
    panel.update_timer->stop();
    // The reads went unanswered: what the driver last switched stands.
    EXPECT_TRUE(b.driver->output_enabled.known_on());
    // Assuming off on a failed read would make the buttons offer on for a meter that is in fact
    // heating and measuring.
    EXPECT_TRUE(b.driver->is_measuring.known_on());
    EXPECT_EQ(panel.btn_output->text(), "关闭输出");
    EXPECT_EQ(panel.btn_start_measure->text(), "⏹ 停止测量");
}

TEST(ThermalPanelCommands, SetPointsAndTheirSignals)
{
    MeterBench b;
    BoxRecorder boxes;
    const auto shown = b.quiet_panel(b.driver);
    ThermalFlowMeterPanel& panel = *shown;
    QSignalSpy temps(&panel, &ThermalFlowMeterPanel::temperature_changed);
    QSignalSpy powers(&panel, &ThermalFlowMeterPanel::power_changed);

    // Changing the value sends nothing; the click does. The list checked at the end would show an
    // extra message otherwise.
    panel.spin_target_temp->setValue(150.0);
    panel.btn_set_temp->click();
    panel.spin_target_power->setValue(12.5);
    panel.btn_set_power->click();
    ASSERT_EQ(temps.count(), 1);
    EXPECT_EQ(temps[0][0].toDouble(), 150.0);
    ASSERT_EQ(powers.count(), 1);
    EXPECT_EQ(powers[0][0].toDouble(), 12.5);

    // Above the DSC 214's 600 °C: refused by the driver, nothing sent, no signal.
    panel.spin_target_temp->setValue(700.0);
    // The spin box allows up to 1000, wider than this model's range, so 700 gets past the widget
    // and it is the driver that must refuse it.
    panel.btn_set_temp->click();
    EXPECT_EQ(temps.count(), 1);
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "错误");
    EXPECT_EQ(boxes.boxes[0].text, "温度设置失败\n温度超出范围 (-170~600°C): 700.0°C");
    EXPECT_EQ(boxes.boxes[0].kind, MessageBoxKind::WARNING);
    // The refused value is left in the box, so the user can correct it instead of starting over.
    EXPECT_EQ(panel.spin_target_temp->value(), 700.0);

    // The mode selector sends nothing.
    panel.combo_mode->setCurrentIndex(1);
    // Set points go out with fixed decimals, two for temperature and three for power: 150.0
    // becomes "150.00" and 12.5 becomes "12.500". The refused 700 left no trace.
    EXPECT_EQ(b.settled(b.driver), (QStringList{"TEMP 150.00", "POWER 12.500"}));
    EXPECT_EQ(b.sim->target_temperature(), 150.0);
}

TEST(ThermalPanelCommands, MeasurementToggleFollowsTheDriversResult)
{
    MeterBench b;
    BoxRecorder boxes;
    const auto shown = b.quiet_panel(b.driver);
    ThermalFlowMeterPanel& panel = *shown;

    // A failed start changes nothing; its reason is shown.
    b.driver->state = DeviceState::ERROR;
    panel.btn_start_measure->click();
    EXPECT_TRUE(b.driver->is_measuring.known_off());
    EXPECT_EQ(panel.btn_start_measure->text(), "▶ 开始测量");
    ASSERT_EQ(boxes.texts(), QStringList{"开始测量失败\n设备未连接"});

    b.driver->state = DeviceState::CONNECTED;
    panel.btn_start_measure->click();
    EXPECT_TRUE(b.driver->is_measuring.known_on());
    EXPECT_EQ(panel.btn_start_measure->text(), "⏹ 停止测量");
    EXPECT_TRUE(panel.btn_start_measure->styleSheet().contains("#e74c3c"));
    panel.btn_start_measure->click();
    EXPECT_TRUE(b.driver->is_measuring.known_off());
    EXPECT_EQ(panel.btn_start_measure->text(), "▶ 开始测量");
    // The start refused while the state was ERROR is absent here, so it failed before anything was
    // written. The two presses that worked added no message box either.
    EXPECT_EQ(b.settled(b.driver), (QStringList{"START", "STOP"}));
    EXPECT_EQ(boxes.boxes.size(), 1);
}

}  // namespace

TEST(ThermalPanelPolls, ALostMeterEndsThePollingAndThePanelSaysSo)
{
    MeterBench b;
    PanelLogHost host;
    auto panel = std::make_unique<ThermalFlowMeterPanel>(b.driver, &host);
    ASSERT_TRUE(wait_until([&] { return panel->lbl_heat_flow->text().endsWith(" W/m²"); }, REPLY_WAIT_MS));
    const QString heat_flow = panel->lbl_heat_flow->text();

    b.server.reset();   // the meter's port goes away
    // Nothing in the test stops the timer, so this ends only when the panel gives up by itself.
    // The 20 s are a ceiling, not an expected duration.
    ASSERT_TRUE(wait_until([&] { return !panel->update_timer->isActive(); }, 20000));
    EXPECT_EQ(b.driver->state.load(), DeviceState::ERROR);
    // Exactly one line: the loss is reported once, when polling ends, and not again for each query
    // that failed.
    ASSERT_EQ(host.lines.size(), 1);
    EXPECT_TRUE(host.lines[0].startsWith("ERROR 实时监控已停止: ")) << host.lines[0].toStdString();
    // The prefix check above would also pass with nothing after the colon, so this one makes sure
    // a reason is given.
    EXPECT_NE(host.lines[0], "ERROR 实时监控已停止: ");
    // The last real values stay, shown as stale.
    EXPECT_EQ(panel->lbl_heat_flow->text(), heat_flow);
    for (QLabel* label : {panel->lbl_actual_temp, panel->lbl_actual_power, panel->lbl_heat_flow})
        EXPECT_TRUE(label->property("stale").toBool());
    panel.reset();
}

TEST(ThermalPanelPolls, AFailedPollNamesItsFirstFailureNotALaterOne)
{
    MeterBench b;
    PanelLogHost host;
    auto panel = std::make_unique<ThermalFlowMeterPanel>(b.driver, &host);
    // No events have run since construction, so no tick has happened yet and the very first poll
    // meets the closed port.
    b.server.reset();   // the meter's port goes away before the first poll
    ASSERT_TRUE(wait_until([&] { return !panel->update_timer->isActive(); }, 20000));
    // The first query failed on the line; the ones after it would only have said "设备未连接".
    ASSERT_EQ(host.lines.size(), 1);
    EXPECT_TRUE(host.lines[0].startsWith("ERROR 实时监控已停止: VI_ERROR_CONN_LOST")) << host.lines[0].toStdString();
    EXPECT_FALSE(host.lines[0].contains("设备未连接")) << host.lines[0].toStdString();
    panel.reset();
}
