// The magnetic-field tool window with the main window: the opener's hand-in, the tree's connect,
// disconnect and health check reaching the panel, the panel's reports, the flow link used from
// another thread, and shutdown during a scan.
#include "main_window/device_test_bench.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QTextEdit>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QLayout>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>

#include <atomic>
#include <optional>
#include <thread>

#include "automation/actions.h"
#include "devices/magnetic_field_supply.h"
#include "magnetic_field_window.h"
#include "panels/magnetic_field_panel.h"
#include "platform/serial/serial_port.h"
#include "sim/sim_field_thermal_models.h"
#include "support/reachable_buttons.h"
#include "support/test_timeouts.h"

namespace {

class FieldWindowTest : public DeviceWindowTest {
protected:
    void SetUp() override
    {
        DeviceWindowTest::SetUp();
        MagneticFieldSupply::set_data_dir_override(data.path() + "/data");
        coil = std::make_shared<SimFieldSupply>();
        servers.push_back(std::make_unique<SimServer>(coil, SimTransportKind::PTY));
        port = servers.back()->pty_name();
        ports.append({port, "coil", QString()});
        kind_answer = QStringLiteral("magnetic_field");
    }
    void TearDown() override
    {
        DeviceWindowTest::TearDown();
        MagneticFieldSupply::set_data_dir_override({});
    }
    MagneticFieldPanel* panel() const
    {
        return window->magnetic_field_window ? window->magnetic_field_window->get_field_panel() : nullptr;
    }
    std::shared_ptr<MagneticFieldSupply> tree_connect()
    {
        scan();
        connect_keys({port});
        return std::dynamic_pointer_cast<MagneticFieldSupply>(window->device_manager->get_serial_device(port));
    }

    QTemporaryDir data;
    std::shared_ptr<SimFieldSupply> coil;
    QString port;
};

}  // namespace

TEST_F(FieldWindowTest, WindowRelaysEveryReportAndKeepsItsPanelAfterClose)
{
    MagneticFieldWindow w(nullptr, window->device_manager.get());
    EXPECT_EQ(w.windowTitle(), "磁场控制");
    // The designed minimum on the content; the window on the 800x600 offscreen screen, placed
    // within it and every button within reach.
    // (taller where its rows need it: they are never squeezed over each other)
    const QWidget* content = w.findChild<QScrollArea*>("window_scroll")->widget();
    EXPECT_EQ(content->minimumSize(), QSize(1200, 900).expandedTo(content->layout()->minimumSize()));
    EXPECT_GE(content->minimumHeight(), 900);
    EXPECT_LE(w.minimumWidth(), 800);
    EXPECT_LE(w.minimumHeight(), 600);
    EXPECT_TRUE(QRect(0, 0, 800, 600).contains(w.geometry()));
    w.show();
    EXPECT_EQ(unreachable_buttons(&w), QString());
    QSignalSpy relayed(&w, &MagneticFieldWindow::connection_changed);
    MagneticFieldPanel* p = w.get_field_panel();
    emit p->connection_changed(true);
    emit p->connection_changed(false);
    ASSERT_EQ(relayed.count(), 2);
    EXPECT_TRUE(relayed.at(0).at(0).toBool());
    EXPECT_FALSE(relayed.at(1).at(0).toBool());

    p->combo_port->setCurrentIndex(p->combo_port->findData(port));
    p->btn_connect->click();
    ASSERT_TRUE(p->connected);
    const auto own = p->device;
    w.close();
    EXPECT_FALSE(own->_serial()->is_open());
    EXPECT_EQ(w.get_field_panel(), p);
    EXPECT_EQ(relayed.count(), 3);  // the connect; closing reports nothing
}

TEST_F(FieldWindowTest, OpenerHandsInTheFirstRegisteredSupply)
{
    // Nothing registered: the window opens without a supply.
    window->open_magnetic_field();
    ASSERT_TRUE(panel());
    QTest::qWait(300);
    EXPECT_FALSE(panel()->connected);
    ASSERT_TRUE(window->magnetic_field_link);
    EXPECT_EQ(window->magnetic_field_link, panel()->link());

    // A registered supply that is not connected is handed in with the flag false.
    auto idle = std::make_shared<MagneticFieldSupply>("/dev/nonexistent-coil");
    window->device_manager->register_serial_device("/dev/nonexistent-coil", idle);
    window->open_magnetic_field();
    QTest::qWait(300);
    EXPECT_FALSE(panel()->connected);
    window->device_manager->unregister_serial_device("/dev/nonexistent-coil");

    // A connected one is adopted 200 ms later and reported to the log.
    const auto supply = tree_connect();
    ASSERT_TRUE(supply);
    clear_log();
    window->open_magnetic_field();
    ASSERT_TRUE(wait_until([&] { return panel()->connected; }, REPLY_WAIT_MS));
    EXPECT_EQ(panel()->device, supply);
    EXPECT_TRUE(log_messages().contains("磁场电源已连接: " + port)) << log_messages().join("|").toStdString();
    EXPECT_EQ(window->magnetic_field_link->get_device(), supply);
}

TEST_F(FieldWindowTest, HandedInSupplyIsAdoptedBeforeTheFirstReadoutTick)
{
    const auto supply = tree_connect();
    ASSERT_TRUE(supply);
    MagneticFieldWindow w(nullptr, window->device_manager.get(), supply, true);
    MagneticFieldPanel* p = w.get_field_panel();
    EXPECT_FALSE(p->connected);
    // What the first display tick finds: with the supply adopted, it already reads it.
    std::optional<bool> connected_at_first_tick;
    QObject::connect(p->timer, &QTimer::timeout, p, [&] {
        if (!connected_at_first_tick)
            connected_at_first_tick = p->connected;
    });
    ASSERT_TRUE(wait_until([&] { return connected_at_first_tick.has_value(); }, REPLY_WAIT_MS));
    EXPECT_TRUE(*connected_at_first_tick);
    EXPECT_EQ(p->device, supply);
    w.close();
}

TEST_F(FieldWindowTest, TreeConnectDisconnectAndHealthCheckReachThePanel)
{
    window->open_magnetic_field();
    const auto supply = tree_connect();
    ASSERT_TRUE(supply);
    EXPECT_EQ(panel()->device, supply);  // handed over by the tree's connect
    EXPECT_TRUE(panel()->connected);

    disconnect_keys({port});
    EXPECT_EQ(panel()->device, nullptr);
    EXPECT_FALSE(panel()->connected);
    EXPECT_EQ(window->magnetic_field_link->get_device(), nullptr);

    // The health check drops a supply whose port closed, and the panel lets go of it.
    const auto again = tree_connect();
    ASSERT_TRUE(again);
    ASSERT_EQ(panel()->device, again);
    again->_serial()->close();
    window->update_device_status();
    EXPECT_EQ(panel()->device, nullptr);
    EXPECT_EQ(window->device_manager->get_serial_device(port), nullptr);
}

TEST_F(FieldWindowTest, PanelDisconnectIsReportedWithItsPort)
{
    window->open_magnetic_field();
    scan();
    MagneticFieldPanel* p = panel();
    p->refresh_ports();
    p->combo_port->setCurrentIndex(p->combo_port->findData(port));
    p->btn_connect->click();
    ASSERT_TRUE(p->connected);
    EXPECT_TRUE(window->connected_resources.contains(port));
    EXPECT_TRUE(log_messages().contains("磁场电源已连接: " + port));
    clear_log();
    p->btn_connect->click();
    EXPECT_FALSE(window->connected_resources.contains(port));
    EXPECT_TRUE(log_messages().contains("磁场电源已断开: " + port)) << log_messages().join("|").toStdString();
}

TEST_F(FieldWindowTest, FlowThreadUsesTheLinkWhileTheGuiChangesTheSupply)
{
    window->open_magnetic_field();
    const auto link = window->magnetic_field_link;
    std::atomic<bool> stop{false};
    std::atomic<int> uses{0};
    std::thread flow([&] {
        while (!stop) {
            if (const auto supply = link->get_device()) {
                supply->output_on();
                supply->output_off();
            }
            ++uses;
        }
    });
    for (int i = 0; i < 3; ++i) {
        const auto supply = tree_connect();  // adopted through the hand-over
        ASSERT_TRUE(supply);
        QTest::qWait(20);
        disconnect_keys({port});  // released
        MagneticFieldPanel* p = panel();
        p->combo_port->setCurrentIndex(p->combo_port->findData(port));
        p->btn_connect->click();  // an own supply
        QTest::qWait(20);
        p->btn_connect->click();
    }
    stop = true;
    flow.join();
    EXPECT_GT(uses.load(), 0);
}

TEST_F(FieldWindowTest, ShutdownDuringAScanSwitchesTheOutputOff)
{
    QTemporaryDir folder;
    window->open_magnetic_field();
    MagneticFieldPanel* p = panel();
    p->combo_port->setCurrentIndex(p->combo_port->findData(port));
    p->btn_connect->click();
    ASSERT_TRUE(p->connected);
    p->edit_save_dir->setText(folder.path());
    p->btn_scan->click();
    ASSERT_TRUE(p->_scan_running);
    ASSERT_TRUE(coil->traffic().wait_for_message(":OUTP ON", REPLY_WAIT_MS));
    window.reset();
    EXPECT_TRUE(coil->traffic().wait_for_message(":OUTP OFF", REPLY_WAIT_MS));
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::Files).isEmpty());
}

TEST_F(FieldWindowTest, TheTreeTurnsGreyWhenTheWindowDisconnectsItsSupply)
{
    window->open_magnetic_field();
    const auto supply = tree_connect();
    ASSERT_TRUE(supply);
    ASSERT_EQ(panel()->device, supply);
    EXPECT_EQ(mark(port), "●");

    // The window's own button lets go of the supply the tree handed over.
    panel()->btn_connect->click();
    ASSERT_FALSE(panel()->connected);
    window->_auto_refresh_devices();   // the next tick at the latest
    EXPECT_EQ(mark(port), "○");
    EXPECT_FALSE(window->connected_resources.contains(port));
    EXPECT_FALSE(selector_keys().contains(port));
}

TEST_F(FieldWindowTest, AKilledBenchUnderTheWindowShowsTheLinkLost)
{
    window->open_magnetic_field();
    const auto supply = tree_connect();
    ASSERT_TRUE(supply);
    MagneticFieldPanel* p = panel();
    ASSERT_EQ(p->device, supply);
    ASSERT_TRUE(window->connected_resources.contains(port));
    // A flow sets 80 Gs with the output on.
    std::thread flow([&] {
        StepConfig field;
        field.set("field_gauss", 80.0);
        field.set("voltage", 5.0);
        field.set("auto_output_on", true);
        const auto step = create_action(ActionType::SET_MAGNETIC_FIELD, nullptr, field);
        EXPECT_TRUE(step->execute(FlowContext{{FLOW_CONTEXT_MAGNETIC_FIELD_PANEL, p->link()}}).success);
    });
    flow.join();
    ASSERT_TRUE(wait_until([&] { return p->lbl_current_actual->text() == "2.010 A"; }, REPLY_WAIT_MS))
        << p->lbl_current_actual->text().toStdString();
    ASSERT_EQ(p->btn_output->text(), "关闭输出");
    const QString voltage_shown = p->lbl_voltage_actual->text();
    const auto window_log = [p] { return p->log_text->toPlainText().split('\n'); };

    servers.back()->stop();   // the bench is killed: its terminal goes away
    ASSERT_TRUE(wait_until([&] { return p->lbl_status->text() == "⚠ 连接已断开"; }, REPLY_WAIT_MS))
        << p->lbl_status->text().toStdString();
    EXPECT_EQ(supply->state.load(), MagneticFieldSupply::DeviceState::ERROR);
    EXPECT_TRUE(window_log().last().endsWith("连接已断开: write failed: [Errno 5] Input/output error"))
        << window_log().last().toStdString();
    EXPECT_TRUE(p->log_text->toHtml().contains("#e57373")) << "logged at ERROR";
    // The last readings stay, greyed as stale; the readout has stopped.
    EXPECT_EQ(p->lbl_voltage_actual->text(), voltage_shown);
    EXPECT_EQ(p->lbl_current_actual->text(), "2.010 A");
    for (QLabel* readout : {p->lbl_voltage_actual, p->lbl_current_actual, p->lbl_current_field})
        EXPECT_TRUE(readout->property("stale").toBool()) << readout->text().toStdString();
    EXPECT_FALSE(p->timer->isActive());
    // Nobody knows what the coil does now: the switch keeps its word, greyed.
    EXPECT_EQ(p->btn_output->text(), "关闭输出");
    EXPECT_TRUE(p->btn_output->property("stale").toBool());

    // A switch and a set point fail in the window's log with their reason.
    p->btn_output->click();
    EXPECT_TRUE(window_log().last().endsWith("关闭输出失败: write failed: [Errno 5] Input/output error"))
        << window_log().last().toStdString();
    p->btn_set_voltage->click();
    EXPECT_TRUE(window_log().last().endsWith("设置电压失败: write failed: [Errno 5] Input/output error"))
        << window_log().last().toStdString();

    // The main window's tick drops the supply by its state.
    window->_auto_refresh_devices();
    EXPECT_FALSE(window->connected_resources.contains(port));
}

TEST_F(FieldWindowTest, AScanWhoseInstrumentIsDisconnectedFromTheTreeEndsWithTheOutputOff)
{
    const QString meter = serve_dmm();
    window->open_magnetic_field();
    const auto supply = tree_connect();
    ASSERT_TRUE(supply);
    MagneticFieldPanel* p = panel();
    ASSERT_EQ(p->device, supply);
    connect_keys({meter});
    ASSERT_TRUE(window->device_manager->get_device(meter));
    p->check_trigger->setChecked(true);
    p->refresh_multimeter_list();
    p->combo_multimeter->setCurrentIndex(p->combo_multimeter->findData(meter));
    ASSERT_GE(p->combo_multimeter->currentIndex(), 0);

    const struct {
        const char* name;
        bool supply;
        const char* end_line;
    } cases[] = {{"the scan's meter", false, "扫描失败: 万用表已断开"}, {"the supply", true, "扫描失败: 电源已断开"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        p->edit_save_dir->setText(folder.path());
        coil->traffic().clear();
        p->btn_scan->click();
        ASSERT_TRUE(p->_scan_running);
        ASSERT_TRUE(coil->traffic().wait_for_message(":OUTP ON", REPLY_WAIT_MS));
        ASSERT_TRUE(wait_until([&] { return coil->output(); }, REPLY_WAIT_MS));

        disconnect_keys({c.supply ? port : meter});
        EXPECT_FALSE(p->_scan_running);
        // The off went out on the open port, before the tree closed anything.
        EXPECT_TRUE(coil->traffic().wait_for_message(":OUTP OFF", REPLY_WAIT_MS));
        EXPECT_TRUE(wait_until([&] { return !coil->output(); }, REPLY_WAIT_MS));
        EXPECT_EQ(window->device_manager->get_device(meter), nullptr);
        const QString panel_log = p->log_text->toPlainText();
        EXPECT_TRUE(panel_log.contains(QString::fromUtf8(c.end_line))) << panel_log.toStdString();
        EXPECT_TRUE(panel_log.contains("电源输出已关闭")) << panel_log.toStdString();
        EXPECT_FALSE(panel_log.contains("电源输出关闭失败")) << panel_log.toStdString();
        // No automatic save for a scan that did not finish.
        EXPECT_TRUE(QDir(folder.path()).entryList(QDir::Files).isEmpty());
    }
    EXPECT_FALSE(supply->_serial()->is_open());
    EXPECT_EQ(window->device_manager->get_serial_device(port), nullptr);
}

TEST_F(FieldWindowTest, ASupplySilentForThreeReadoutsIsLostAndAReconnectBringsTheReadoutsBack)
{
    window->open_magnetic_field();
    const auto supply = tree_connect();
    ASSERT_TRUE(supply);
    MagneticFieldPanel* p = panel();
    ASSERT_EQ(p->device, supply);
    ASSERT_TRUE(supply->set_voltage_and_field(12.0, 200.0));
    ASSERT_TRUE(supply->output_on());
    ASSERT_TRUE(wait_until([&] { return p->lbl_current_actual->text() == "5.025 A"; }, REPLY_WAIT_MS))
        << p->lbl_current_actual->text().toStdString();

    supply->timeout_ms = 100;
    coil->set_fault(Fault::SILENT);
    ASSERT_TRUE(wait_until([&] { return p->lbl_status->text() != "● 已连接"; }, REPLY_WAIT_MS));
    // The driver says so, not only the window: lost with the reason, nobody knows the output.
    EXPECT_EQ(supply->state.load(), MagneticFieldSupply::DeviceState::ERROR);
    EXPECT_EQ(supply->link_failure(), ":MEAS:CURR? 无应答");
    EXPECT_EQ(supply->output_enabled.value(), std::nullopt);
    EXPECT_TRUE(p->log_text->toPlainText().contains("连接已断开: :MEAS:CURR? 无应答"));

    // The tree's tick lets it go, from the registry too.
    window->_auto_refresh_devices();
    EXPECT_FALSE(window->connected_resources.contains(port));
    EXPECT_EQ(window->device_manager->get_serial_device(port), nullptr);
    EXPECT_EQ(mark(port), "○");
    EXPECT_EQ(p->device, nullptr);

    // The supply answers again and the user connects it again from the tree.
    coil->set_fault(Fault::NONE);
    const auto again = tree_connect();
    ASSERT_TRUE(again);
    EXPECT_NE(again, supply);
    ASSERT_EQ(p->device, again);
    EXPECT_EQ(p->lbl_status->text(), "● 已连接");
    ASSERT_TRUE(again->set_voltage_and_field(12.0, 100.0));
    ASSERT_TRUE(wait_until([&] { return p->lbl_current_actual->text() == "2.513 A"; }, REPLY_WAIT_MS))
        << p->lbl_current_actual->text().toStdString();
    for (QLabel* readout : {p->lbl_voltage_actual, p->lbl_current_actual, p->lbl_current_field})
        EXPECT_FALSE(readout->property("stale").toBool()) << readout->text().toStdString();
    EXPECT_TRUE(p->timer->isActive());
}
