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

namespace {

const QString KEITHLEY_2280 = "KEITHLEY INSTRUMENTS,MODEL 2280S-60-3,1,1";

// A driver whose current reading can throw and whose current protection can be refused.
class ScriptedSource : public HighPowerCurrentSource {
public:
    using HighPowerCurrentSource::HighPowerCurrentSource;
    double get_current_actual() override
    {
        if (throw_current)
            throw std::runtime_error("scripted failure");
        return HighPowerCurrentSource::get_current_actual();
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
    EXPECT_EQ(p.btn_output->text(), "开启输出");
    EXPECT_TRUE(p.btn_output->styleSheet().contains("#4CAF50"));
}

TEST(CurrentSourcePanelConstruction, WithoutADriver)
{
    BoxRecorder boxes;
    HighPowerCurrentSourcePanel panel(nullptr);
    EXPECT_EQ(panel.lbl_device_info->text(), "<b>型号:</b> N/A<br><b>品牌:</b> N/A");
    EXPECT_EQ(panel.lbl_spec, nullptr);
    expect_ranges(panel, {500.0, 100.0, 60.0, 500.0, 100.0});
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
    }
    SourceBench b;
    b.driver->output_enabled = true;   // shown only once a tick has read the source
    QElapsedTimer t;
    t.start();
    HighPowerCurrentSourcePanel panel(b.driver);
    EXPECT_EQ(panel.lbl_device_info->text(), "<b>型号:</b> MODEL 2280S-60-3<br><b>品牌:</b> Keithley");
    EXPECT_EQ(panel.lbl_spec->text(), "<b>最大电流:</b> 6.0A | <b>最大电压:</b> 192.0V | <b>最大功率:</b> 250.0W");
    // 6.0 x 1.05 is rounded to the two decimals in force: 6.30, and 100.0 is brought into it.
    expect_ranges(panel, {6.0, 201.6, 60.0, 6.3, 6.3});
    panel.spin_current->setValue(6.5);
    EXPECT_EQ(panel.spin_current->value(), 6.0);

    process_events_until(t, 400);
    EXPECT_TRUE(b.sim->traffic().messages().isEmpty()) << "no traffic before the first poll";
    ASSERT_TRUE(wait_until([&] { return panel.lbl_actual_current->text() != "--.--- A"; }));
    EXPECT_EQ(b.sim->traffic().messages().mid(0, 3), (QStringList{"MEAS:CURR?", "MEAS:VOLT?", "MEAS:POW?"}));
    // From the first tick on, the button follows the driver's flag.
    EXPECT_EQ(panel.btn_output->text(), "关闭输出");
}

TEST(CurrentSourcePanelPolls, FormatsAndTheOutputButtonFollowsOtherThreads)
{
    SourceBench b;
    HighPowerCurrentSourcePanel panel(b.driver);
    panel.update_timer->stop();
    b.sim->set_reply_override("MEAS:CURR?", "12.3456");
    b.sim->set_reply_override("MEAS:VOLT?", "-0.0004");
    b.sim->set_reply_override("MEAS:POW?", "0");
    panel.update_display();
    EXPECT_EQ(panel.lbl_actual_current->text(), "12.346 A");
    EXPECT_EQ(panel.lbl_actual_voltage->text(), "-0.00 V");
    EXPECT_EQ(panel.lbl_actual_power->text(), "0.00 W");
    b.sim->set_reply_override("MEAS:CURR?", "-0.0004");
    b.sim->set_reply_override("MEAS:POW?", "not a number");
    panel.update_display();
    EXPECT_EQ(panel.lbl_actual_current->text(), "-0.000 A");
    EXPECT_EQ(panel.lbl_actual_power->text(), "0.00 W") << "a reply that is no number reads 0.0 while connected";

    // An automation step switches the output on another thread: the next tick shows it.
    std::thread flow([&] { b.driver->output_on(); });
    flow.join();
    panel.update_display();
    EXPECT_EQ(panel.btn_output->text(), "关闭输出");
    EXPECT_TRUE(panel.btn_output->styleSheet().contains("#f44336"));
}

TEST(CurrentSourcePanelPolls, NotConnectedAndAThrowSkipTheRestOfTheTick)
{
    SourceBench b;
    auto d = b.scripted_driver();
    HighPowerCurrentSourcePanel panel(d);
    panel.update_timer->stop();
    d->state = DeviceState::ERROR;
    panel.update_display();
    EXPECT_TRUE(b.settled(d).isEmpty());
    d->state = DeviceState::CONNECTED;

    d->output_enabled = true;
    d->throw_current = true;
    panel.update_display();
    EXPECT_EQ(panel.lbl_actual_voltage->text(), "--.-- V");
    EXPECT_EQ(panel.lbl_actual_power->text(), "--.-- W");
    EXPECT_EQ(panel.btn_output->text(), "开启输出");
    EXPECT_TRUE(b.settled(d).isEmpty());
    d->throw_current = false;
    panel.update_display();
    EXPECT_EQ(b.settled(d), (QStringList{"MEAS:CURR?", "MEAS:VOLT?", "MEAS:POW?"}));
}

TEST(CurrentSourcePanelPolls, ALostLinkKeepsTheLastRealReadings)
{
    SourceBench b;
    HighPowerCurrentSourcePanel panel(b.driver);
    panel.update_timer->stop();
    ASSERT_TRUE(b.driver->set_current(1.5));
    ASSERT_TRUE(b.driver->output_on());
    panel.update_display();
    ASSERT_EQ(panel.lbl_actual_current->text(), "1.500 A");
    ASSERT_EQ(panel.lbl_actual_voltage->text(), "15.00 V");
    ASSERT_EQ(panel.lbl_actual_power->text(), "22.50 W");

    b.driver->instrument()->set_timeout_ms(200);
    b.sim->set_fault(Fault::SILENT);
    panel.update_display();
    EXPECT_EQ(b.driver->state.load(), DeviceState::ERROR);
    EXPECT_EQ(panel.lbl_actual_current->text(), "1.500 A");
    EXPECT_EQ(panel.lbl_actual_voltage->text(), "15.00 V");
    EXPECT_EQ(panel.lbl_actual_power->text(), "22.50 W");
    EXPECT_EQ(panel.btn_output->text(), "关闭输出");
}

TEST(CurrentSourcePanelCommands, CurrentOutputAndProtection)
{
    SourceBench b;
    BoxRecorder boxes;
    HighPowerCurrentSourcePanel panel(b.driver);
    panel.update_timer->stop();
    QSignalSpy currents(&panel, &HighPowerCurrentSourcePanel::current_changed);
    QSignalSpy outputs(&panel, &HighPowerCurrentSourcePanel::output_changed);

    panel.spin_current->setValue(6.0);
    panel.btn_set_current->click();
    ASSERT_EQ(currents.count(), 1);
    EXPECT_EQ(currents[0][0].toDouble(), 6.0);
    panel.btn_output->click();
    ASSERT_EQ(outputs.count(), 1);
    EXPECT_TRUE(outputs[0][0].toBool());
    EXPECT_EQ(panel.btn_output->text(), "关闭输出");
    panel.btn_set_protect->click();
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].kind, MessageBoxKind::INFORMATION);
    EXPECT_EQ(boxes.boxes[0].title, "成功");
    EXPECT_EQ(boxes.boxes[0].text, "保护设置已应用\n电压保护: 60.0V\n电流保护: 6.3A");
    EXPECT_EQ(b.settled(b.driver), (QStringList{"SOUR:CURR 6.000000", "OUTP ON", "SOUR:VOLT:PROT 60.000",
                                                "SOUR:CURR:PROT 6.300"}));

    // Refusals: a set point while not connected, a switch while not connected.
    b.driver->state = DeviceState::ERROR;
    panel.btn_set_current->click();
    EXPECT_EQ(currents.count(), 1);
    EXPECT_EQ(boxes.boxes.last().text, "电流设置失败\n设备未连接");
    panel.btn_output->click();
    EXPECT_EQ(outputs.count(), 1);
    EXPECT_EQ(panel.btn_output->text(), "关闭输出");
    EXPECT_EQ(boxes.boxes.size(), 2);
    // Both limits refused for one reason: it is named once.
    panel.btn_set_protect->click();
    ASSERT_EQ(boxes.boxes.size(), 3);
    EXPECT_EQ(boxes.boxes.last().text, "保护设置失败\n设备未连接");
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
    ASSERT_TRUE(wait_until([&] { return panel->lbl_actual_power->text().endsWith(" W"); }, 5000));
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
