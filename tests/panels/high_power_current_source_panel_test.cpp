// The current-source panel against the simulated source reached through DeviceManager; message
// boxes answered through the seam.

#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

#include <atomic>
#include <thread>

#include "devices/high_power_current_source.h"
#include "panel_test_support.h"
#include "panels/high_power_current_source_panel.h"
#include "panels/panel_widgets.h"
#include "platform/visa/visa_error.h"
#include "support/test_timeouts.h"

namespace {

const QString KEITHLEY_2280 = "KEITHLEY INSTRUMENTS,MODEL 2280S-60-3,1,1";

// A driver whose current reading can throw and whose current protection can be refused.
class ScriptedSource : public HighPowerCurrentSource {
public:
    using HighPowerCurrentSource::HighPowerCurrentSource;
    double measure_current() override
    {
        if (throw_current)
            throw std::runtime_error("scripted failure");
        return HighPowerCurrentSource::measure_current();
    }
    bool set_current_protection(double current) override
    {
        return refuse_current_protection ? false : HighPowerCurrentSource::set_current_protection(current);
    }
    std::atomic<bool> throw_current{false};
    bool refuse_current_protection = false;
};

struct SourceBench {
    explicit SourceBench(const QString& idn = KEITHLEY_2280)
        : sim(std::make_shared<SimCurrentSource>(idn)), bench(sim), driver(bench.driver)
    {
    }
    std::shared_ptr<ScriptedSource> scripted_driver()
    {
        driver->disconnect();
        auto d = std::make_shared<ScriptedSource>(bench.manager->rm(), bench.server->resource_string());
        if (!d->connect())
            throw std::runtime_error("connect failed");
        sim->traffic().clear();
        return d;
    }
    QStringList settled(const std::shared_ptr<HighPowerCurrentSource>& d)
    {
        d->query("*OPC?");
        QStringList m = sim->traffic().messages();
        if (!m.isEmpty() && m.last() == "*OPC?")
            m.removeLast();
        sim->traffic().clear();
        return m;
    }
    // A panel for `d` with its timer stopped; the output read it made when it was built is forgotten.
    std::unique_ptr<HighPowerCurrentSourcePanel> quiet_panel(const std::shared_ptr<HighPowerCurrentSource>& d)
    {
        auto panel = std::make_unique<HighPowerCurrentSourcePanel>(d);
        panel->update_timer->stop();
        settled(d);
        return panel;
    }

    std::shared_ptr<SimCurrentSource> sim;
    SimBench<HighPowerCurrentSource> bench;
    std::shared_ptr<HighPowerCurrentSource> driver;
};

struct Ranges {
    double current_max, vprot_max, vprot_value, iprot_max, iprot_value;
};

void expect_ranges(const HighPowerCurrentSourcePanel& p, const Ranges& r)
{
    EXPECT_EQ(p.spin_current->minimum(), 0.0);
    EXPECT_EQ(p.spin_current->maximum(), r.current_max);
    EXPECT_EQ(p.spin_current->decimals(), 3);
    EXPECT_EQ(p.spin_current->singleStep(), 0.1);
    EXPECT_EQ(p.spin_v_prot->minimum(), 0.1);
    EXPECT_DOUBLE_EQ(p.spin_v_prot->maximum(), r.vprot_max);
    EXPECT_EQ(p.spin_v_prot->value(), r.vprot_value);
    EXPECT_DOUBLE_EQ(p.spin_i_prot->maximum(), r.iprot_max);
    EXPECT_EQ(p.spin_i_prot->value(), r.iprot_value);
    EXPECT_EQ(p.lbl_actual_current->text(), "--.--- A");
    EXPECT_EQ(p.lbl_actual_voltage->text(), "--.-- V");
    EXPECT_EQ(p.lbl_actual_power->text(), "--.-- W");
}

void expect_output_button(const HighPowerCurrentSourcePanel& p, bool on)
{
    EXPECT_EQ(p.btn_output->text(), on ? "关闭输出" : "开启输出");
    EXPECT_TRUE(p.btn_output->styleSheet().contains(on ? "#f44336" : "#4CAF50"));
}

bool shows_output(const HighPowerCurrentSourcePanel& p, bool on)
{
    return p.btn_output->text() == (on ? "关闭输出" : "开启输出") &&
           p.btn_output->styleSheet().contains(on ? "#f44336" : "#4CAF50");
}

TEST(CurrentSourcePanelConstruction, WithoutADriver)
{
    BoxRecorder boxes;
    HighPowerCurrentSourcePanel panel(nullptr);
    EXPECT_EQ(panel.lbl_device_info->text(), "<b>型号:</b> N/A<br><b>品牌:</b> N/A");
    EXPECT_EQ(panel.lbl_spec, nullptr);
    expect_ranges(panel, {500.0, 100.0, 60.0, 500.0, 100.0});
    expect_output_button(panel, false);
    QSignalSpy changed(&panel, &HighPowerCurrentSourcePanel::current_changed);
    panel.btn_set_current->click();
    panel.btn_output->click();
    panel.btn_set_protect->click();
    panel.update_display();
    EXPECT_TRUE(boxes.boxes.isEmpty());
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(panel.lbl_actual_current->text(), "--.--- A");
}

TEST(CurrentSourcePanelConstruction, RangesFollowTheModelLimits)
{
    {
        // The driver's default limits: a model no rule knows (not connected: no traffic is needed).
        HighPowerCurrentSourcePanel panel(std::make_shared<HighPowerCurrentSource>(nullptr, "x"));
        EXPECT_EQ(panel.lbl_spec->text(), "<b>最大电流:</b> 100.0A | <b>最大电压:</b> 60.0V | <b>最大功率:</b> 5000.0W");
        expect_ranges(panel, {100.0, 63.0, 60.0, 105.0, 100.0});
        expect_output_button(panel, false);
    }
    SourceBench b;
    b.sim->set_output(true);   // switched on before the panel was built
    QElapsedTimer t;
    t.start();
    HighPowerCurrentSourcePanel panel(b.driver);
    EXPECT_EQ(panel.lbl_device_info->text(), "<b>型号:</b> MODEL 2280S-60-3<br><b>品牌:</b> Keithley");
    EXPECT_EQ(panel.lbl_spec->text(), "<b>最大电流:</b> 6.0A | <b>最大电压:</b> 192.0V | <b>最大功率:</b> 250.0W");
    // 6.0 x 1.05 is rounded to the two decimals in force: 6.30, and 100.0 is brought into it.
    expect_ranges(panel, {6.0, 201.6, 60.0, 6.3, 6.3});
    // The output was read before the button was shown: a running source is not shown idle.
    expect_output_button(panel, true);
    panel.spin_current->setValue(6.5);
    EXPECT_EQ(panel.spin_current->value(), 6.0);

    process_events_until(t, 400);
    EXPECT_EQ(b.sim->traffic().messages(), QStringList{"OUTP?"}) << "one output read before the first poll";
    ASSERT_TRUE(wait_until([&] { return panel.lbl_actual_current->text() != "--.--- A"; }));
    EXPECT_EQ(b.sim->traffic().messages().mid(1, 3), (QStringList{"MEAS:CURR?", "MEAS:VOLT?", "MEAS:POW?"}));
    expect_output_button(panel, true);
}

TEST(CurrentSourcePanelConstruction, AnOutputThatCannotBeReadIsNotShownOff)
{
    SourceBench b;
    ASSERT_TRUE(b.driver->output_on());
    b.driver->instrument()->set_timeout_ms(200);
    b.sim->set_fault(Fault::SILENT);
    HighPowerCurrentSourcePanel panel(b.driver);
    panel.update_timer->stop();
    EXPECT_TRUE(b.driver->output_enabled.known_on());
    expect_output_button(panel, true);
}

TEST(CurrentSourcePanelPolls, FormatsAndTheOutputButtonFollowsOtherThreads)
{
    SourceBench b;
    const auto shown = b.quiet_panel(b.driver);
    HighPowerCurrentSourcePanel& panel = *shown;
    b.sim->set_reply_override("MEAS:CURR?", "12.3456");
    b.sim->set_reply_override("MEAS:VOLT?", "-0.0004");
    b.sim->set_reply_override("MEAS:POW?", "0");
    panel.update_display();
    EXPECT_EQ(panel.lbl_actual_current->text(), "12.346 A");
    EXPECT_EQ(panel.lbl_actual_voltage->text(), "-0.00 V");
    EXPECT_EQ(panel.lbl_actual_power->text(), "0.00 W");
    b.sim->set_reply_override("MEAS:CURR?", "-0.0004");
    b.sim->set_reply_override("MEAS:POW?", "1.5");
    panel.update_display();
    EXPECT_EQ(panel.lbl_actual_current->text(), "-0.000 A");
    EXPECT_EQ(panel.lbl_actual_power->text(), "1.50 W");

    // An automation step switches the output on another thread: the button shows it with the
    // polling stopped, and a press switches it off.
    std::thread flow([&] { b.driver->output_on(); });
    flow.join();
    ASSERT_TRUE(wait_until([&] { return shows_output(panel, true); }));
    b.settled(b.driver);
    panel.btn_output->click();
    expect_output_button(panel, false);
    EXPECT_EQ(b.settled(b.driver), (QStringList{"OUTP OFF", "SYST:ERR?"}));
    EXPECT_FALSE(b.sim->output());
    std::thread flow_off([&] {
        b.driver->output_on();
        b.driver->output_off();
    });
    flow_off.join();
    EXPECT_TRUE(wait_until([&] { return shows_output(panel, false); }));
    expect_output_button(panel, false);
}

TEST(CurrentSourcePanelPolls, AReadingThatCannotBeTakenKeepsEachReadoutsLastRealValue)
{
    SourceBench b;
    const auto shown = b.quiet_panel(b.driver);
    HighPowerCurrentSourcePanel& panel = *shown;
    ASSERT_TRUE(b.driver->set_current(1.5));
    ASSERT_TRUE(b.driver->output_on());
    panel.update_display();
    ASSERT_EQ(panel.lbl_actual_power->text(), "22.50 W");
    struct Row {
        const char* command;
        const char* reply;
    };
    // One readout after another cannot be read: it and the later ones of that tick keep their
    // values, the earlier ones show the new reading.
    for (const Row& row : {Row{"MEAS:POW?", "1.5 W"}, Row{"MEAS:VOLT?", "15 V"}, Row{"MEAS:CURR?", ""}}) {
        SCOPED_TRACE(row.command);
        b.sim->clear_reply_overrides();
        b.sim->set_reply_override("MEAS:CURR?", "2.0");
        b.sim->set_reply_override("MEAS:VOLT?", "20.0");
        b.sim->set_reply_override(row.command, row.reply);
        const QString before_current = panel.lbl_actual_current->text();
        const QString before_voltage = panel.lbl_actual_voltage->text();
        const QString before_power = panel.lbl_actual_power->text();
        panel.update_display();
        const QString command = QString::fromLatin1(row.command);
        EXPECT_EQ(panel.lbl_actual_power->text(), before_power);
        EXPECT_EQ(panel.lbl_actual_voltage->text(), command == "MEAS:POW?" ? QString("20.00 V") : before_voltage);
        EXPECT_EQ(panel.lbl_actual_current->text(), command == "MEAS:CURR?" ? before_current : QString("2.000 A"));
        const QStringList sent = b.settled(b.driver);
        EXPECT_EQ(sent.last(), command) << "the tick ends at the unreadable reply";
    }
    EXPECT_EQ(panel.lbl_actual_power->text(), "22.50 W");
    EXPECT_EQ(panel.lbl_actual_voltage->text(), "20.00 V");
    EXPECT_EQ(panel.lbl_actual_current->text(), "2.000 A");

    // A lost link: every readout keeps its last real value, the button its state.
    b.sim->clear_reply_overrides();
    b.driver->instrument()->set_timeout_ms(200);
    b.sim->set_fault(Fault::SILENT);
    panel.update_display();
    EXPECT_EQ(b.driver->state.load(), DeviceState::ERROR);
    EXPECT_EQ(panel.lbl_actual_current->text(), "2.000 A");
    EXPECT_EQ(panel.lbl_actual_voltage->text(), "20.00 V");
    EXPECT_EQ(panel.lbl_actual_power->text(), "22.50 W");
    EXPECT_TRUE(wait_until([&] { return shows_output(panel, true); }));
}

TEST(CurrentSourcePanelPolls, NotConnectedAndAThrowSkipTheRestOfTheTick)
{
    SourceBench b;
    auto d = b.scripted_driver();
    const auto shown = b.quiet_panel(d);
    HighPowerCurrentSourcePanel& panel = *shown;
    d->state = DeviceState::ERROR;
    panel.update_display();
    EXPECT_TRUE(b.settled(d).isEmpty());
    d->state = DeviceState::CONNECTED;

    d->output_enabled.store(true);
    d->throw_current = true;
    panel.update_display();
    EXPECT_EQ(panel.lbl_actual_voltage->text(), "--.-- V");
    EXPECT_EQ(panel.lbl_actual_power->text(), "--.-- W");
    // The button needs no reading: it follows the flag also when the ticks fail.
    EXPECT_TRUE(wait_until([&] { return shows_output(panel, true); }));
    EXPECT_TRUE(b.settled(d).isEmpty());
    d->throw_current = false;
    panel.update_display();
    EXPECT_EQ(b.settled(d), (QStringList{"MEAS:CURR?", "MEAS:VOLT?", "MEAS:POW?"}));
}

// The bench, the box recorder and a quiet panel with spies on its two signals.
struct CommandBench {
    SourceBench b;
    BoxRecorder boxes;
    std::unique_ptr<HighPowerCurrentSourcePanel> shown = b.quiet_panel(b.driver);
    QSignalSpy currents{shown.get(), &HighPowerCurrentSourcePanel::current_changed};
    QSignalSpy outputs{shown.get(), &HighPowerCurrentSourcePanel::output_changed};

    std::tuple<SourceBench&, BoxRecorder&, HighPowerCurrentSourcePanel&, QSignalSpy&, QSignalSpy&> parts()
    {
        return {b, boxes, *shown, currents, outputs};
    }
};

TEST(CurrentSourcePanelCommands, CurrentOutputAndProtection)
{
    CommandBench c;
    auto [b, boxes, panel, currents, outputs] = c.parts();

    panel.spin_current->setValue(3.0);
    panel.btn_set_current->click();
    ASSERT_EQ(currents.count(), 1);
    EXPECT_EQ(currents[0][0].toDouble(), 3.0);
    panel.btn_output->click();
    ASSERT_EQ(outputs.count(), 1);
    EXPECT_TRUE(outputs[0][0].toBool());
    EXPECT_EQ(panel.btn_output->text(), "关闭输出");
    panel.spin_i_prot->setValue(3.2);
    panel.btn_set_protect->click();
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].kind, MessageBoxKind::INFORMATION);
    EXPECT_EQ(boxes.boxes[0].title, "成功");
    EXPECT_EQ(boxes.boxes[0].text, "保护设置已应用\n电压保护: 60.0V\n电流保护: 3.2A");
    EXPECT_EQ(b.settled(b.driver), (QStringList{"SOUR:CURR 3.000000", "SYST:ERR?", "OUTP ON", "SYST:ERR?",
                                                "SOUR:VOLT:PROT 60.000", "SYST:ERR?", "SOUR:CURR:PROT 3.200",
                                                "SYST:ERR?"}));

    // Refusals: a set point while not connected, a switch while not connected.
    b.driver->state = DeviceState::ERROR;
    panel.btn_set_current->click();
    EXPECT_EQ(currents.count(), 1);
    EXPECT_EQ(boxes.boxes.last().text, "电流设置失败\n设备未连接");
    panel.btn_output->click();
    EXPECT_EQ(outputs.count(), 1);
    EXPECT_EQ(panel.btn_output->text(), "关闭输出");
    ASSERT_EQ(boxes.boxes.size(), 3);
    EXPECT_EQ(boxes.boxes.last().text, "输出设置失败\n设备未连接");
    // Both limits refused for one reason: it is named once.
    panel.btn_set_protect->click();
    ASSERT_EQ(boxes.boxes.size(), 4);
    EXPECT_EQ(boxes.boxes.last().text, "保护设置失败\n设备未连接");
}

TEST(CurrentSourcePanelCommands, WhatTheInstrumentRefusesIsShownWithItsText)
{
    // Within the driver's family row, beyond the 2280S-60-3's 60 V / 3.2 A: the instrument says no.
    CommandBench c;
    auto [b, boxes, panel, currents, outputs] = c.parts();
    const QString out_of_range = "-222,\"Data out of range\"";

    panel.spin_current->setValue(5.0);
    panel.btn_set_current->click();
    EXPECT_EQ(currents.count(), 0);
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].kind, MessageBoxKind::WARNING);
    EXPECT_EQ(boxes.boxes[0].text, "电流设置失败\n" + out_of_range);
    EXPECT_EQ(b.driver->current_setpoint.value(), 0.0);

    panel.spin_v_prot->setValue(100.0);
    panel.spin_i_prot->setValue(6.0);
    panel.btn_set_protect->click();
    ASSERT_EQ(boxes.boxes.size(), 2);
    EXPECT_EQ(boxes.boxes[1].text, "保护设置失败\n" + out_of_range);
    EXPECT_EQ(b.driver->voltage_protection.value(), 60.0);
    EXPECT_EQ(b.sim->voltage_protection(), 60.0);
    EXPECT_EQ(b.sim->current_protection(), 3.2);

    b.sim->set_inhibit(true);
    panel.btn_output->click();
    ASSERT_EQ(boxes.boxes.size(), 3);
    EXPECT_EQ(boxes.boxes[2].text, "输出设置失败\n-221,\"Settings conflict\"");
    EXPECT_EQ(outputs.count(), 0);
    expect_output_button(panel, false);
    EXPECT_TRUE(b.driver->output_enabled.known_off());
    EXPECT_FALSE(b.sim->output());
}

TEST(CurrentSourcePanelCommands, PartialProtectionFailureKeepsTheAcceptedLimit)
{
    SourceBench b;
    BoxRecorder boxes;
    auto d = b.scripted_driver();
    d->refuse_current_protection = true;
    HighPowerCurrentSourcePanel panel(d);
    panel.update_timer->stop();
    panel.spin_v_prot->setValue(12.5);
    panel.btn_set_protect->click();
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].kind, MessageBoxKind::WARNING);
    EXPECT_EQ(boxes.boxes[0].text, "保护设置失败");
    b.settled(d);
    EXPECT_EQ(b.sim->voltage_protection(), 12.5);
}

}  // namespace

TEST(CurrentSourcePanelPolls, ALostSourceEndsThePollingAndThePanelSaysSo)
{
    SourceBench b;
    PanelLogHost host;
    auto panel = std::make_unique<HighPowerCurrentSourcePanel>(b.driver, &host);
    ASSERT_TRUE(wait_until([&] { return panel->lbl_actual_power->text().endsWith(" W"); }, REPLY_WAIT_MS));
    const QString current = panel->lbl_actual_current->text();

    b.bench.server->stop();
    ASSERT_TRUE(wait_until([&] { return !panel->update_timer->isActive(); }, 20000));
    EXPECT_EQ(b.driver->state.load(), DeviceState::ERROR);
    ASSERT_EQ(host.lines.size(), 1);
    EXPECT_TRUE(host.lines[0].startsWith("ERROR 实时监控已停止: VI_ERROR_CONN_LOST")) << host.lines[0].toStdString();
    EXPECT_EQ(panel->lbl_actual_current->text(), current);
    for (QLabel* label : {panel->lbl_actual_current, panel->lbl_actual_voltage, panel->lbl_actual_power})
        EXPECT_TRUE(label->property("stale").toBool());
    panel.reset();
}

namespace {

// A flow's switch on the worker thread while the panel is shown, with the polling running and after it
// stopped: the label follows without a tick, and a press right after sends what the label offered.
TEST(CurrentSourcePanelOutput, TheLabelFollowsAFlowAndAPressSendsWhatItOffers)
{
    for (const bool polling : {true, false}) {
        SCOPED_TRACE(polling ? "polling" : "polling ended");
        SourceBench b;
        HighPowerCurrentSourcePanel panel(b.driver);
        if (!polling)
            panel.update_timer->stop();
        for (const bool on : {true, false}) {
            std::thread flow([&] { on ? b.driver->output_on() : b.driver->output_off(); });
            flow.join();
            ASSERT_TRUE(wait_until([&] { return shows_output(panel, on); }));
            b.settled(b.driver);
            panel.btn_output->click();
            QStringList sent = b.settled(b.driver).filter("OUTP");
            EXPECT_EQ(sent, QStringList{on ? "OUTP OFF" : "OUTP ON"});
            EXPECT_EQ(b.sim->output(), !on);
            expect_output_button(panel, !on);
        }
    }
}

TEST(CurrentSourcePanelOutput, APressBeforeTheRepaintSendsWhatTheLabelShows)
{
    // The flow switches on and the press comes before the button could repaint: the label still
    // offers on, so on is sent, never the off that the cache alone would have chosen.
    SourceBench b;
    const auto shown = b.quiet_panel(b.driver);
    HighPowerCurrentSourcePanel& panel = *shown;
    std::thread flow([&] { b.driver->output_on(); });
    flow.join();
    ASSERT_EQ(panel.btn_output->text(), "开启输出");
    b.settled(b.driver);
    panel.btn_output->click();
    EXPECT_EQ(b.settled(b.driver), (QStringList{"OUTP ON", "SYST:ERR?"}));
    EXPECT_TRUE(b.sim->output());
    expect_output_button(panel, true);
}

// The error queue's reply comes later than the time-out (as a 6.5 s reply does against 5 s): the
// driver reads the state back once and the panel shows what it found.
TEST(CurrentSourcePanelOutput, ADelayedErrorQueueReplyIsSettledByTheReadBack)
{
    const QString timeout = VisaError(VI_ERROR_TMO).text();
    struct Row {
        const char* name;
        const char* silent_query;   // the read-back that gets no reply, or none
        bool output;                // the output button, else the current set point
    };
    const Row rows[] = {
        {"switch, read back", nullptr, true},
        {"switch, both reads fail", "OUTP?", true},
        {"set point, read back", nullptr, false},
        {"set point, both reads fail", "SOUR:CURR?", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CommandBench c;
        auto [b, boxes, panel, currents, outputs] = c.parts();
        ASSERT_TRUE(b.driver->set_current(1.0));   // the queue has answered once
        // Long enough for a read-back reply on a loaded machine; the held reply expires whatever it is.
        b.driver->instrument()->set_timeout_ms(2000);
        if (row.silent_query)
            b.sim->set_header_fault(row.silent_query, Fault::SILENT);
        b.sim->hold_header("SYST:ERR?");
        if (row.output) {
            panel.btn_output->click();
        } else {
            panel.spin_current->setValue(2.5);
            panel.btn_set_current->click();
        }
        b.sim->release_held();
        b.sim->clear_header_faults();
        EXPECT_TRUE(b.sim->output() == row.output);
        if (!row.silent_query) {
            EXPECT_TRUE(boxes.boxes.isEmpty()) << boxes.texts().join("|").toStdString();
            EXPECT_EQ(row.output ? outputs.count() : currents.count(), 1);
            expect_output_button(panel, row.output);
            continue;
        }
        ASSERT_EQ(boxes.boxes.size(), 1);
        const QString first = row.output ? "输出设置失败\n" : "电流设置失败\n";
        EXPECT_EQ(boxes.boxes[0].text, first + "结果未知: " + timeout + "; 读回失败: " + timeout);
        EXPECT_EQ(outputs.count() + currents.count(), 0);
        if (row.output) {
            // Unknown: the last face, greyed as stale.
            EXPECT_FALSE(b.driver->output_enabled.value().has_value());
            EXPECT_EQ(panel.btn_output->text(), "开启输出");
            EXPECT_TRUE(panel.btn_output->property("stale").toBool());
            EXPECT_TRUE(panel.btn_output->styleSheet().contains("#BDBDBD"));
        } else {
            EXPECT_FALSE(b.driver->current_setpoint.value().has_value());
        }
    }
}

}  // namespace

