// The magnetic-field panel against the simulated coil supply on a pseudo-terminal: construction,
// connection and sharing, readout, set points, output, menu entries.
#include "field_panel_test_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextEdit>

#include "automation/actions.h"
#include "common/console.h"
#include "common/number_text.h"
#include "panels/panel_widgets.h"
#include "support/open_watch.h"
#include "support/typed_entry.h"
#include "support/test_timeouts.h"

#include <thread>

TEST_F(FieldPanelTest, BuiltWithoutASupply)
{
    make_panel();
    EXPECT_EQ(panel->lbl_status->text(), "○ 未连接");
    for (QPushButton* b : {panel->btn_set_field, panel->btn_set_voltage, panel->btn_set_current, panel->btn_output,
                           panel->btn_scan, panel->btn_stop_scan})
        EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
    for (QPushButton* b : {panel->btn_connect, panel->btn_refresh, panel->btn_config, panel->btn_quick})
        EXPECT_TRUE(b->isEnabled()) << b->text().toStdString();
    EXPECT_EQ(panel->combo_port->itemData(0).toString(), port);
    EXPECT_EQ(panel->combo_port->itemText(0), port + " - 模拟线圈电源");
    EXPECT_EQ(panel->combo_baud->currentText(), "115200");
    EXPECT_EQ(panel->edit_save_dir->text(), home.path() + "/Desktop");
    EXPECT_EQ(panel->lbl_equiv_current->text(), "等效电流: -- A");
    EXPECT_EQ(panel->get_device(), nullptr);
    EXPECT_EQ(panel->link()->get_device(), nullptr);

    // The menus, in order, with their separators.
    QStringList menus;
    for (QAction* a : panel->menu_bar->actions()) {
        QStringList entries;
        for (QAction* e : a->menu()->actions())
            entries << (e->isSeparator() ? "-" : e->text());
        menus << a->text() + ": " + entries.join(",");
    }
    EXPECT_EQ(menus, (QStringList{
                         "设置: 电源预设配置,-,加载配置,保存配置",
                         "保护: 过压保护(OVP)设置,过流保护(OCP)设置,-,查询保护状态,清除保护状态",
                         "系统: 设置波特率,-,查询设备ID,查询SCPI版本,-,复位设备(*RST),-,本地模式,远程模式,锁定模式,-,开启蜂鸣器,关闭蜂鸣器",
                         "存储: 保存当前配置到组...,从组加载配置...,-,查询当前存储位置"}));
}

TEST_F(FieldPanelTest, DefaultFolderWithoutADesktop)
{
    QDir(home.path() + "/Desktop").removeRecursively();
    // The build puts the folder beside the program; the panel makes it again when it is gone.
    const QString folder = QCoreApplication::applicationDirPath() + "/panels";
    QDir().rmdir(folder);
    ASSERT_FALSE(QFileInfo::exists(folder)) << "not empty: " << folder.toStdString();
    make_panel();
    EXPECT_EQ(panel->edit_save_dir->text(), folder);
    EXPECT_TRUE(QFileInfo(folder).isDir());

    // A scan with that folder writes its file there.
    connect_own();
    panel->spin_scan_start->setValue(10);
    panel->spin_scan_end->setValue(10);
    panel->btn_scan->click();
    EXPECT_FALSE(panel->_scan_running);
    EXPECT_EQ(QFileInfo(panel->_scan_save_path).absolutePath(), folder);
    EXPECT_TRUE(QFile::remove(panel->_scan_save_path)) << joined_lines(log_lines());
}

TEST_F(FieldPanelTest, OwnSupplyConnectsRegistersAndDisconnects)
{
    make_panel();
    QSignalSpy changes(panel.get(), &MagneticFieldPanel::connection_changed);
    connect_own();
    EXPECT_EQ(changes.count(), 1);
    EXPECT_TRUE(changes.at(0).at(0).toBool());
    EXPECT_EQ(panel->btn_connect->text(), "断开");
    EXPECT_EQ(panel->lbl_status->text(), "● 已连接");
    EXPECT_TRUE(panel->btn_scan->isEnabled());
    EXPECT_EQ(panel->get_device(), panel->device);
    EXPECT_EQ(panel->link()->get_device(), panel->device);
    EXPECT_EQ(manager->get_serial_device(port), panel->device);
    EXPECT_EQ(panel->lbl_coil_info->text(), "最大: 200.0 Gs | 比例: 0.025125 A/Gs | 电阻: 2.2 Ω");
    EXPECT_EQ(log_lines(), (QStringList{"已连接: " + port}));

    // During the false notification `device` still names the closed supply; right after it is gone.
    QString port_seen;
    QObject::connect(panel.get(), &MagneticFieldPanel::connection_changed, [&](bool on) {
        if (!on && panel->device)
            port_seen = panel->device->port;
    });
    panel->btn_connect->click();
    EXPECT_EQ(port_seen, port);
    EXPECT_EQ(panel->device, nullptr);
    EXPECT_FALSE(panel->connected);
    EXPECT_EQ(panel->link()->get_device(), nullptr);
    EXPECT_EQ(manager->get_serial_device(port), nullptr);
    EXPECT_EQ(panel->lbl_status->text(), "○ 未连接");
    EXPECT_FALSE(panel->btn_scan->isEnabled());
    EXPECT_EQ(log_lines().last(), "已断开连接");
}

TEST_F(FieldPanelTest, FailedConnectKeepsTheUnopenedSupplyAndNamesTheReason)
{
    // The port is held elsewhere (as by a supply the device tree connected as another kind).
    SerialPort held;
    held.open(port, 9600, 100, 100);
    struct Case {
        const char* name;
        QString port;
        const char* reason_part;
    };
    const Case cases[] = {
        {"no such port", "/dev/nonexistent-coil", "No such file or directory"},
        {"port in use", port, "port is in use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString p = c.port;
        set_serial_port_lister([p] { return QList<SerialPortInfo>{{p, "无", ""}}; });
        boxes.boxes.clear();
        make_panel();
        panel->btn_connect->click();
        EXPECT_FALSE(panel->connected);
        ASSERT_TRUE(panel->device);
        EXPECT_EQ(panel->get_device(), nullptr);
        EXPECT_EQ(panel->link()->get_device(), nullptr);
        ASSERT_EQ(log_lines().size(), 1);
        const QString line = log_lines()[0];
        EXPECT_TRUE(line.startsWith("连接失败: could not open port " + c.port)) << line.toStdString();
        EXPECT_TRUE(line.contains(c.reason_part)) << line.toStdString();
        EXPECT_TRUE(panel->log_text->toHtml().contains("#e57373")) << "logged at ERROR";
        ASSERT_EQ(boxes.boxes.size(), 1);
        EXPECT_EQ(boxes.boxes[0].title, "连接失败");
        EXPECT_EQ(boxes.boxes[0].text, "无法连接到设备\n" + line.mid(QString("连接失败: ").size()));
        EXPECT_TRUE(manager->get_all_serial_devices().snapshot().empty());
    }
}

TEST_F(FieldPanelTest, HandedInSupplyIsAdoptedBeforeTheFirstReadout)
{
    const auto shared = registered_supply();
    make_panel(shared, true);
    QSignalSpy changes(panel.get(), &MagneticFieldPanel::connection_changed);
    EXPECT_FALSE(panel->connected);  // the refresh during the build adopts nothing
    ASSERT_TRUE(wait_until([&] { return panel->connected; }, REPLY_WAIT_MS));
    EXPECT_TRUE(panel->_external_device);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(log_lines(), QStringList{"使用已连接的设备: " + port});
    // Only the output is read before the button is shown.
    EXPECT_EQ(sim->traffic().messages(), QStringList{":OUTP?"});
    // Then the readout polls every 500 ms.
    sim->traffic().clear();
    ASSERT_TRUE(wait_until([&] { return sim->traffic().messages().contains(":MEAS?"); }, REPLY_WAIT_MS));
    EXPECT_EQ(panel->link()->get_device(), shared);

    // Cleanup keeps an adopted supply open and reachable; the registry keeps it.
    panel->cleanup();
    EXPECT_TRUE(panel->connected);
    EXPECT_TRUE(shared->_serial()->is_open());
    EXPECT_EQ(panel->link()->get_device(), shared);
    panel.reset();
}

TEST_F(FieldPanelTest, ConstructionFlagsDecideTheAdoption)
{
    const auto shared = registered_supply();
    make_panel(shared, false);
    QTest::qWait(300);
    EXPECT_FALSE(panel->connected);
    panel.reset();
    make_panel(nullptr, true);
    QTest::qWait(300);
    // The refresh finds the registered supply only when the user presses it.
    EXPECT_FALSE(panel->connected);
    panel->btn_refresh->click();
    EXPECT_TRUE(panel->connected);
    EXPECT_EQ(panel->combo_port->currentData().toString(), port);
}

TEST_F(FieldPanelTest, SetDeviceTransitions)
{
    const auto shared = registered_supply();
    make_panel();
    // Own supply, then the host pushes another open supply: it is adopted, the own one stays open.
    auto other_sim = std::make_shared<SimFieldSupply>();
    SimServer other_server(other_sim, SimTransportKind::PTY);
    auto other = std::make_shared<MagneticFieldSupply>(other_server.pty_name(), 9600, 1000);
    ASSERT_TRUE(other->connect());

    panel->set_device(shared, true);
    EXPECT_TRUE(panel->connected);
    EXPECT_EQ(panel->link()->get_device(), shared);
    QSignalSpy changes(panel.get(), &MagneticFieldPanel::connection_changed);
    panel->set_device(other, true);
    EXPECT_EQ(panel->device, other);
    EXPECT_EQ(panel->link()->get_device(), other);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_TRUE(shared->_serial()->is_open());

    // A supply whose port is closed is not adopted.
    auto closed = std::make_shared<MagneticFieldSupply>("/dev/nonexistent-coil");
    panel->set_device(closed, true);
    EXPECT_EQ(panel->device, other);

    // Release: nothing closed, nothing logged, nothing emitted.
    const int lines = log_lines().size();
    panel->set_device(nullptr, true);
    EXPECT_EQ(panel->device, nullptr);
    EXPECT_FALSE(panel->connected);
    EXPECT_EQ(panel->link()->get_device(), nullptr);
    EXPECT_TRUE(other->_serial()->is_open());
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(log_lines().size(), lines);
    EXPECT_EQ(panel->lbl_status->text(), "○ 未连接");

    panel->set_device(other, false);
    EXPECT_EQ(panel->device, nullptr);
}

TEST_F(FieldPanelTest, CleanupClosesAnOwnSupplyAndStaysQuiet)
{
    make_panel();
    connect_own();
    const auto own = panel->device;
    panel->cleanup();
    EXPECT_FALSE(panel->connected);
    EXPECT_EQ(panel->device, own);
    EXPECT_FALSE(own->_serial()->is_open());
    EXPECT_EQ(panel->link()->get_device(), nullptr);
    EXPECT_EQ(manager->get_serial_device(port), own);  // the registry entry stays
    EXPECT_FALSE(panel->timer->isActive());
    // The folder dialog does not start the readout again.
    directory_answer = home.path();
    panel->btn_select_dir->click();
    EXPECT_FALSE(panel->timer->isActive());
}

TEST_F(FieldPanelTest, ReadoutShowsVoltageCurrentAndField)
{
    make_panel();
    connect_own();
    panel->device->send_command(":APPL 12.0,5.025");
    panel->device->send_command(":OUTP ON");
    ASSERT_TRUE(wait_until([&] { return panel->lbl_current_actual->text() == "5.025 A"; }, REPLY_WAIT_MS))
        << panel->lbl_current_actual->text().toStdString();
    EXPECT_EQ(panel->lbl_voltage_actual->text(), "11.05 V");  // 11.055 lies just below the tie
    EXPECT_EQ(panel->lbl_current_field->text(), "200.0 Gs");

    // No reply: the labels keep their text and the field falls back to "-- Gs".
    panel->device->timeout_ms = 100;
    sim->set_fault(Fault::SILENT);
    ASSERT_TRUE(wait_until([&] { return panel->lbl_current_field->text() == "-- Gs"; }, REPLY_WAIT_MS));
    EXPECT_EQ(panel->lbl_current_actual->text(), "5.025 A");
    // Ticks in a row without any reading: the window says the link is lost, readouts kept but stale.
    ASSERT_TRUE(wait_until([&] { return panel->lbl_status->text() == "⚠ 连接已断开"; }, REPLY_WAIT_MS));
    EXPECT_EQ(log_lines().last(), "连接已断开: :MEAS:CURR? 无应答");
    EXPECT_TRUE(panel->lbl_current_actual->property("stale").toBool());
    EXPECT_EQ(panel->lbl_current_actual->text(), "5.025 A");
    EXPECT_FALSE(panel->timer->isActive());
    // The verdict is the driver's: lost with the reason, its port let go for the reconnect.
    EXPECT_EQ(panel->device->state.load(), MagneticFieldSupply::DeviceState::ERROR);
    EXPECT_EQ(panel->device->link_failure(), ":MEAS:CURR? 无应答");
    EXPECT_EQ(panel->device->output_enabled.value(), std::nullopt);
    EXPECT_FALSE(panel->device->_serial()->is_open());
    sim->set_fault(Fault::NONE);
    // Connecting again brings the readout back.
    panel->btn_connect->click();
    connect_own();
    EXPECT_EQ(panel->lbl_status->text(), "● 已连接");
    EXPECT_FALSE(panel->lbl_current_actual->property("stale").toBool());
    EXPECT_TRUE(panel->timer->isActive());
}

TEST_F(FieldPanelTest, ASupplyReleasedForADeadLinkSaysSoWithItsReason)
{
    // The main window's health check can release a supply whose port hung up before the window's
    // own readout has noticed: the window still says the link is lost, and why.
    const auto shared = registered_supply();
    make_panel(shared, true);
    ASSERT_TRUE(wait_until([&] { return panel->connected; }, REPLY_WAIT_MS));
    ASSERT_TRUE(wait_until([&] { return panel->lbl_current_actual->text() != "-- A"; }, REPLY_WAIT_MS));
    panel->timer->stop();
    const QString shown = panel->lbl_current_actual->text();
    coil_server.reset();
    ASSERT_TRUE(wait_until([&] { return shared->_serial()->peer_closed(); }, REPLY_WAIT_MS));
    panel->set_device(nullptr, false);
    EXPECT_TRUE(log_lines().contains("连接已断开: 串口已挂断")) << log_lines().join(" | ").toStdString();
    EXPECT_EQ(panel->lbl_status->text(), "○ 未连接");
    EXPECT_EQ(panel->lbl_current_actual->text(), shown);
    EXPECT_TRUE(panel->lbl_current_actual->property("stale").toBool());
}

TEST_F(FieldPanelTest, ASupplyReleasedWhileItsLinkIsFineLogsNoLoss)
{
    const auto shared = registered_supply();
    make_panel(shared, true);
    ASSERT_TRUE(wait_until([&] { return panel->connected; }, REPLY_WAIT_MS));
    panel->set_device(nullptr, false);
    for (const QString& line : log_lines())
        EXPECT_FALSE(line.startsWith("连接已断开")) << line.toStdString();
    EXPECT_FALSE(panel->lbl_current_actual->property("stale").toBool());
}

TEST_F(FieldPanelTest, SetPointsAndOutput)
{
    make_panel();
    connect_own();
    panel->timer->stop();
    QSignalSpy fields(panel.get(), &MagneticFieldPanel::field_changed);
    panel->spin_field->setValue(-50);
    EXPECT_EQ(panel->lbl_equiv_current->text(), "等效电流: 1.256 A");
    panel->btn_set_field->click();
    EXPECT_EQ(log_lines().last(), "磁场已设置: -50.0 Gs (电流: 1.256 A, 电压: 3.32 V)");
    ASSERT_EQ(fields.count(), 1);
    EXPECT_EQ(fields.at(0).at(0).toDouble(), -50.0);
    EXPECT_EQ(settled(), (QStringList{":VOLT 3.316", ":CURR 1.256"}));

    sim->traffic().clear();
    panel->combo_quick->setCurrentIndex(3);
    panel->btn_quick->click();
    EXPECT_EQ(panel->spin_field->value(), 150.0);
    EXPECT_EQ(log_lines().last(), "磁场已设置: 150.0 Gs (电流: 3.769 A, 电压: 9.95 V)");

    panel->spin_voltage->setValue(12.5);
    panel->btn_set_voltage->click();
    EXPECT_EQ(log_lines().last(), "电压已设置: 12.5 V");
    panel->spin_current->setValue(1.25);
    panel->btn_set_current->click();
    EXPECT_EQ(log_lines().last(), "电流已设置: 1.25 A");

    QSignalSpy outputs(panel.get(), &MagneticFieldPanel::output_changed);
    panel->btn_output->click();
    EXPECT_EQ(panel->btn_output->text(), "关闭输出");
    EXPECT_TRUE(panel->btn_output->styleSheet().contains("#f44336"));
    panel->btn_output->click();
    EXPECT_EQ(panel->btn_output->text(), "开启输出");
    ASSERT_EQ(outputs.count(), 2);
    EXPECT_TRUE(outputs.at(0).at(0).toBool());
    EXPECT_FALSE(outputs.at(1).at(0).toBool());

    // A field beyond the coil's limit through set_field_value: clamped on screen, refused by the supply.
    flush();
    panel->set_field_value(250);
    EXPECT_EQ(panel->spin_field->value(), 200.0);
    EXPECT_TRUE(settled().isEmpty());
}

TEST_F(FieldPanelTest, ATypedFieldBeyondTheRangeIsShownAndSentAsTheBound)
{
    make_panel();
    connect_own();
    panel->timer->stop();
    flush();
    // Sent by a click (the focus moves to the button) and by a send that leaves it in the box.
    const struct {
        const char* typed;
        bool click;
        const char* shown;
        double sent;
    } cases[] = {{"500", true, "200.0 Gs", 200}, {"-500", false, "-200.0 Gs", -200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        type_into(panel.get(), panel->spin_field, QString::fromUtf8(c.typed));
        EXPECT_EQ(panel->spin_field->text(), QString::fromUtf8(c.typed) + " Gs");  // kept while typing
        if (c.click)
            QTest::mouseClick(panel->btn_set_field, Qt::LeftButton);
        else
            panel->btn_set_field->click();
        EXPECT_EQ(panel->spin_field->text(), QString::fromUtf8(c.shown));
        EXPECT_TRUE(log_lines().last().startsWith(QStringLiteral("磁场已设置: %1 Gs").arg(format_shortest(c.sent))))
            << log_lines().last().toStdString();
        EXPECT_EQ(settled().last(), ":CURR 5.025");  // 200 Gs at the coil's ratio
    }
}

TEST_F(FieldPanelTest, OutputStatusRepliesDecideTheSwitch)
{
    make_panel();
    connect_own();
    panel->timer->stop();
    struct Row {
        bool shown_on;        // what the button says before the press
        QByteArray reply;
        const char* sent;     // the switch sent after ":OUTP?", or nothing
        const char* label;    // the button after the press
    };
    // A press does what the button says; an answer that says otherwise is shown, nothing switched.
    // An answer it cannot read never holds back switching off.
    const Row rows[] = {
        {true, "on\n", ":OUTP OFF", "开启输出"},  {true, "1\n", ":OUTP OFF", "开启输出"},
        {false, "0\n", ":OUTP ON", "关闭输出"},   {false, "OFF\n", ":OUTP ON", "关闭输出"},
        {false, "\n", ":OUTP ON", "关闭输出"},    {false, "ON\n", nullptr, "关闭输出"},
        {true, "OFF\n", nullptr, "开启输出"},     {true, "\n", ":OUTP OFF", "开启输出"},
        {true, "?\n", ":OUTP OFF", "开启输出"},
    };
    QSignalSpy outputs(panel.get(), &MagneticFieldPanel::output_changed);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reply.toStdString() + (row.shown_on ? " shown on" : " shown off"));
        panel->device->output_enabled.store(row.shown_on);
        panel->output_switch->refresh();
        ASSERT_EQ(panel->btn_output->text(), row.shown_on ? "关闭输出" : "开启输出");
        flush();
        const int emitted = outputs.count();
        sim->set_next_raw_reply(row.reply);
        panel->btn_output->click();
        const QStringList sent = settled();
        EXPECT_EQ(sent, row.sent ? QStringList({":OUTP?", row.sent}) : QStringList{":OUTP?"}) << joined_lines(sent);
        EXPECT_EQ(panel->btn_output->text(), QString::fromUtf8(row.label));
        EXPECT_EQ(outputs.count(), emitted + (row.sent ? 1 : 0));
    }
}

TEST_F(FieldPanelTest, AnOutputStatusWithoutAReplyNeverHoldsBackSwitchingOff)
{
    make_panel();
    connect_own();
    panel->timer->stop();
    panel->device->timeout_ms = 100;
    struct Row {
        bool shown_on;
        const char* sent;        // after the unanswered ":OUTP?"
        const char* last_line;   // of the window's log
    };
    const Row rows[] = {
        {true, ":OUTP OFF", "输出已关闭"},
        {false, nullptr, "未开启输出: 输出状态查询无应答"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shown_on ? "offers off" : "offers on");
        ASSERT_TRUE(panel->device->set_output(row.shown_on));
        panel->output_switch->refresh();
        ASSERT_EQ(panel->output_switch->offers_off(), row.shown_on);
        flush();
        sim->set_next_raw_reply(QByteArray());   // ":OUTP?" gets no byte; the switch still works
        panel->btn_output->click();
        const QStringList sent = settled();
        EXPECT_EQ(sent, row.sent ? QStringList({":OUTP?", row.sent}) : QStringList{":OUTP?"}) << joined_lines(sent);
        EXPECT_FALSE(sim->output());
        EXPECT_EQ(log_lines().last(), QString::fromUtf8(row.last_line));
        EXPECT_EQ(panel->btn_output->text(), "开启输出");
    }
}

TEST_F(FieldPanelTest, OutputButtonFollowsFlowStepsAndAPressDoesWhatItSays)
{
    // The switch face follows on its own timer, well within 250 ms of a change.
    static_assert(SwitchButton::FOLLOW_MS <= 125);
    make_panel();
    connect_own();
    // No readout ticks: the face follows the driver's cached state, with no traffic.
    panel->timer->stop();
    const auto run_step = [this](ActionType type, StepConfig settings = StepConfig()) {
        std::thread flow([&] {
            const auto step = create_action(type, nullptr, settings);
            EXPECT_TRUE(step->execute(FlowContext{{FLOW_CONTEXT_MAGNETIC_FIELD_PANEL, panel->link()}}).success);
        });
        flow.join();
    };
    struct Row {
        const char* name;
        ActionType step;
        StepConfig settings;
        bool on_after_step;
        const char* press_sends;
    };
    StepConfig field;
    field.set("field_gauss", 100.0);
    field.set("voltage", 5.0);
    field.set("auto_output_on", true);
    const Row rows[] = {
        {"磁场输出开启", ActionType::MAGNETIC_FIELD_ON, StepConfig(), true, ":OUTP OFF"},
        {"磁场输出关闭 after the window's own switch on", ActionType::MAGNETIC_FIELD_OFF, StepConfig(), false,
         ":OUTP ON"},
        {"设置磁场 with automatic output on", ActionType::SET_MAGNETIC_FIELD, field, true, ":OUTP OFF"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.on_after_step) {
            panel->btn_output->click();
            ASSERT_EQ(panel->btn_output->text(), "关闭输出");
        }
        run_step(row.step, row.settings);
        settled();
        ASSERT_EQ(sim->output(), row.on_after_step);
        sim->traffic().clear();
        const QString label = row.on_after_step ? "关闭输出" : "开启输出";
        EXPECT_TRUE(wait_until([&] { return panel->btn_output->text() == label; }, REPLY_WAIT_MS))
            << panel->btn_output->text().toStdString();
        EXPECT_TRUE(panel->btn_output->styleSheet().contains(row.on_after_step ? "#f44336" : "#4CAF50"));
        EXPECT_TRUE(sim->traffic().messages().isEmpty()) << joined_lines(sim->traffic().messages());
        // At once afterwards, a press sends what the label says.
        panel->btn_output->click();
        EXPECT_EQ(settled(), (QStringList{":OUTP?", row.press_sends}));
        EXPECT_EQ(sim->output(), !row.on_after_step);
        EXPECT_EQ(panel->btn_output->text(), row.on_after_step ? "开启输出" : "关闭输出");
        if (sim->output())
            panel->btn_output->click();
        settled();
        ASSERT_FALSE(sim->output());
    }
}

TEST_F(FieldPanelTest, ASupplyWhoseOutputIsOnIsShownOnWhenTheWindowTakesIt)
{
    const auto shared = registered_supply();
    shared->send_command(":OUTP ON");   // switched on before this window existed
    ASSERT_FALSE(shared->output_enabled.known_on());
    make_panel(shared, true);
    ASSERT_TRUE(wait_until([&] { return panel->connected; }, REPLY_WAIT_MS));
    EXPECT_TRUE(shared->output_enabled.known_on());
    EXPECT_EQ(panel->btn_output->text(), "关闭输出");
    panel->timer->stop();
    flush();
    panel->btn_output->click();
    EXPECT_EQ(settled(), (QStringList{":OUTP?", ":OUTP OFF"}));
    EXPECT_FALSE(sim->output());

    // No answer to the output read: the button shows what the supply last knew, not an assumption.
    panel->disconnect_device();
    shared->output_enabled.store(true);
    ASSERT_TRUE(shared->connect());
    shared->timeout_ms = 100;
    sim->set_fault(Fault::SILENT);
    panel->set_device(shared, true);
    sim->set_fault(Fault::NONE);
    ASSERT_TRUE(panel->connected);
    EXPECT_TRUE(shared->output_enabled.known_on()) << "the flag is not set off by assumption";
    EXPECT_EQ(panel->btn_output->text(), "关闭输出");
}

TEST_F(FieldPanelTest, EveryMenuEntryWhileDisconnected)
{
    make_panel();
    int triggered = 0;
    for (QAction* menu : panel->menu_bar->actions()) {
        for (QAction* e : menu->menu()->actions()) {
            if (e->isSeparator())
                continue;
            e->trigger();
            ++triggered;
        }
    }
    EXPECT_EQ(triggered, 19);
    // The two settings-file entries ask for a path; every other one warns.
    EXPECT_EQ(file_dialog_titles, (QStringList{"加载配置", "保存配置"}));
    ASSERT_EQ(boxes.boxes.size(), 17);
    for (const auto& b : boxes.boxes) {
        EXPECT_EQ(b.title, "未连接");
        EXPECT_EQ(b.text, "请先连接设备");
    }
    EXPECT_TRUE(sim->traffic().messages().isEmpty());
}

// The supply's replies show as text: the query's box is plain and holds the reply as it came, the
// log line too, and the file an <img> in the reply names is never opened.
TEST_F(FieldPanelTest, AQueryReplyHoldingMarkupShowsAsTextInItsBoxAndTheLog)
{
    make_panel();
    connect_own();
    HostileText hostile;
    OpenWatch watch(hostile.file);
    ASSERT_TRUE(watch.watching());
    const struct {
        void (MagneticFieldPanel::*query)();
        const char* title;
        const char* box_prefix;
        const char* log_prefix;
    } cases[] = {
        {&MagneticFieldPanel::query_device_id, "设备ID", "", "设备ID: "},
        {&MagneticFieldPanel::query_scpi_version, "SCPI版本", "SCPI版本: ", "SCPI版本: "},
        {&MagneticFieldPanel::query_memory_position, "存储位置", "当前存储位置: ", "存储位置: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        boxes.boxes.clear();
        sim->set_next_raw_reply(hostile.text.toUtf8() + "\n");
        (panel.get()->*c.query)();
        ASSERT_EQ(boxes.boxes.size(), 1);
        EXPECT_EQ(boxes.boxes[0].title, QString::fromUtf8(c.title));
        EXPECT_EQ(boxes.boxes[0].text, QString::fromUtf8(c.box_prefix) + hostile.text);
        const std::unique_ptr<QMessageBox> box = make_message_box(boxes.boxes[0]);
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        paint_window(box.get());
        EXPECT_EQ(log_lines().last(), QString::fromUtf8(c.log_prefix) + hostile.text);
    }
    paint_window(panel->log_text);
    EXPECT_FALSE(holds_image(panel->log_text->document()));
    EXPECT_EQ(watch.opens(), 0);
}

TEST_F(FieldPanelTest, LogLineMarkupIsText)
{
    make_panel();
    panel->log("<b>x</b> & y", "ODD");
    const QString html = panel->log_text->toHtml();
    EXPECT_TRUE(html.contains("#d4d4d4")) << html.toStdString();
    EXPECT_TRUE(panel->log_text->toPlainText().endsWith("] <b>x</b> & y"));
}
