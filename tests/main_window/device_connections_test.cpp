// Connect and disconnect batches from the tree, and the passive health check, against simulated
// instruments (HiSLIP on 127.0.0.1) and pseudo-terminals.

#include "main_window/device_test_bench.h"

#include "devices/magnetic_field_supply.h"
#include "devices/pulse_generator.h"
#include "panels/power_supply_panel.h"
#include "support/test_timeouts.h"

#include <QCheckBox>

using DeviceConnectionsTest = DeviceWindowTest;

TEST_F(DeviceConnectionsTest, NothingSelectedWarns)
{
    serve_psu();
    scan();
    clear_log();
    window->device_tree->clearSelection();

    window->connect_devices();
    window->disconnect_devices();

    ASSERT_EQ(boxes.size(), 2);
    EXPECT_EQ(boxes[0].kind, MessageBoxKind::WARNING);
    EXPECT_EQ(boxes[0].title, "提示");
    EXPECT_EQ(boxes[0].text, "请先选择设备（Ctrl+点击多选）");
    EXPECT_EQ(boxes[1].title, "提示");
    EXPECT_EQ(boxes[1].text, "请先选择要断开的设备");
    EXPECT_TRUE(log_messages().isEmpty());
}

TEST_F(DeviceConnectionsTest, VisaBatchAsksNothingAndEndsOnTheLastEntry)
{
    const QString psu = serve_psu();
    const QString dmm = serve_dmm();
    scan();
    clear_log();

    // The group row is selected too: it is passed over.
    select({psu, dmm});
    window->device_tree->topLevelItem(0)->setSelected(true);
    window->connect_devices();

    EXPECT_EQ(kind_questions, 0);
    EXPECT_EQ(window->connected_resources, (QSet<QString>{psu, dmm}));
    EXPECT_EQ(mark(psu), "●");
    EXPECT_EQ(mark_color(dmm), "#27ae60");
    EXPECT_EQ(selector_keys(), (QStringList{psu, dmm}));
    EXPECT_EQ(window->combo_device->itemText(0), driver_text(psu));
    EXPECT_EQ(window->combo_device->currentIndex(), 1);
    EXPECT_EQ(host_text(), "stub:" + driver_text(dmm));
    // The first entry loaded its panel at once, the last one at the end of the batch.
    EXPECT_EQ(stubs.built, 2);
    EXPECT_EQ(stubs.cleaned, 1);
    EXPECT_TRUE(log_messages().contains("已连接 2 个设备"));
    EXPECT_TRUE(logged_with_color("已连接 2 个设备", "#81c784"));

    // Pressing connect again on connected rows does nothing and logs nothing.
    clear_log();
    window->connect_devices();
    EXPECT_TRUE(log_messages().isEmpty());
    EXPECT_EQ(selector_keys().size(), 2);
}

TEST_F(DeviceConnectionsTest, SerialRowsAskOnceForTheBatchKind)
{
    const QString psu = serve_psu();
    const QString p1 = serve_serial_port();
    const QString p2 = serve_serial_port();
    scan();
    clear_log();

    kind_answer = QStringLiteral("magnetic_field");
    connect_keys({p1, psu, p2});

    EXPECT_EQ(kind_questions, 1);
    EXPECT_TRUE(std::dynamic_pointer_cast<MagneticFieldSupply>(window->device_manager->get_serial_device(p1)));
    EXPECT_TRUE(std::dynamic_pointer_cast<MagneticFieldSupply>(window->device_manager->get_serial_device(p2)));
    EXPECT_EQ(window->connected_resources, (QSet<QString>{p1, p2, psu}));
    EXPECT_EQ(selector_keys(), QStringList{psu}) << "serial instruments never get an entry";
    const QStringList log = log_messages();
    EXPECT_TRUE(log.contains("已连接磁场电源: " + p1));
    EXPECT_TRUE(log.contains("已连接磁场电源: " + p2));
    EXPECT_EQ(log.last(), "已连接 3 个设备");
    EXPECT_EQ(mark(p1), "●");
}

TEST_F(DeviceConnectionsTest, PulseKindAndAnAlreadyHeldPortKeepTheirDriver)
{
    const QString p = serve_serial_port();
    scan();
    connect_keys({p});
    ASSERT_TRUE(std::dynamic_pointer_cast<PulseGenerator>(window->device_manager->get_serial_device(p)));
    EXPECT_TRUE(log_messages().contains("已连接脉冲发生器: " + p));

    // Held by the device manager but not marked connected: the held driver comes back, the log
    // names the kind chosen.
    window->connected_resources.remove(p);
    kind_answer = QStringLiteral("magnetic_field");
    clear_log();
    connect_keys({p});
    EXPECT_TRUE(std::dynamic_pointer_cast<PulseGenerator>(window->device_manager->get_serial_device(p)));
    EXPECT_TRUE(log_messages().contains("已连接磁场电源: " + p));
    EXPECT_EQ(kind_questions, 2);

    // A connected serial row still asks the question, and is then skipped.
    clear_log();
    connect_keys({p});
    EXPECT_EQ(kind_questions, 3);
    EXPECT_TRUE(log_messages().isEmpty());
}

TEST_F(DeviceConnectionsTest, CancelledQuestionConnectsNothing)
{
    const QString psu = serve_psu();
    const QString p = serve_serial_port();
    scan();
    clear_log();
    kind_answer = std::nullopt;

    connect_keys({psu, p});

    EXPECT_TRUE(window->connected_resources.isEmpty());
    EXPECT_EQ(window->device_manager->get_device(psu), nullptr);
    EXPECT_EQ(window->device_manager->get_serial_device(p), nullptr);
    EXPECT_TRUE(selector_keys().isEmpty());
    EXPECT_TRUE(log_messages().isEmpty());
    EXPECT_EQ(servers[0]->instrument()->traffic().count(), 1) << "only the scan's probe";
}

TEST_F(DeviceConnectionsTest, FailingConnectsLeaveTheirRowsUnconnected)
{
    const QString gone = serve_psu();
    const QString psu = serve_psu();
    ports.append({QStringLiteral("/dev/ttyTORVANE_MISSING0"), QStringLiteral("n/a"), QString()});
    scan();
    servers[0]->stop();   // listed, but nobody answers any more
    clear_log();

    connect_keys({gone, QStringLiteral("/dev/ttyTORVANE_MISSING0")});
    EXPECT_EQ(mark(gone), "○");
    EXPECT_EQ(mark(QStringLiteral("/dev/ttyTORVANE_MISSING0")), "○");
    EXPECT_EQ(log_messages(), QStringList{"连接串口失败: /dev/ttyTORVANE_MISSING0"});
    EXPECT_TRUE(logged_with_color("连接串口失败: /dev/ttyTORVANE_MISSING0", "#e57373"));
    EXPECT_TRUE(window->connected_resources.isEmpty());

    // A VISA failure beside a success: the summary counts the success only.
    clear_log();
    connect_keys({gone, psu});
    EXPECT_EQ(log_messages(), (QStringList{"已加载电源面板", "已连接 1 个设备"}));
    EXPECT_EQ(selector_keys(), QStringList{psu});
}

TEST_F(DeviceConnectionsTest, OnlySerialSuccessStillSelectsTheLastEntry)
{
    const QString psu = serve_psu();
    const QString dmm = serve_dmm();
    const QString p = serve_serial_port();
    scan();
    connect_keys({psu, dmm});
    window->combo_device->setCurrentIndex(0);
    ASSERT_EQ(host_text(), "stub:" + driver_text(psu));

    connect_keys({p});
    EXPECT_EQ(window->combo_device->currentIndex(), 1);
    EXPECT_EQ(host_text(), "stub:" + driver_text(dmm));
}

TEST_F(DeviceConnectionsTest, DisconnectBatchUndoesTheConnection)
{
    const QString psu = serve_psu();
    const QString dmm = serve_dmm();
    const QString p = serve_serial_port();
    scan();
    connect_keys({psu, dmm, p});
    auto dmm_driver = window->device_manager->get_device(dmm);
    const int cleaned = stubs.cleaned;
    clear_log();

    // The shown instrument goes: the selector moves to the neighbour, whose panel is loaded and
    // then replaced by the placeholder.
    disconnect_keys({dmm, p});

    EXPECT_EQ(window->connected_resources, QSet<QString>{psu});
    EXPECT_EQ(window->device_manager->get_device(dmm), nullptr);
    EXPECT_EQ(dmm_driver->state.load(), DeviceState::DISCONNECTED);
    EXPECT_EQ(window->device_manager->get_serial_device(p), nullptr);
    EXPECT_EQ(selector_keys(), QStringList{psu});
    EXPECT_EQ(mark(dmm), "○");
    EXPECT_EQ(mark_color(p), "#999999");
    EXPECT_EQ(log_messages(), (QStringList{"已加载电源面板", "已断开设备: " + dmm, "已断开串口设备: " + p, "已断开 2 个设备"}));
    EXPECT_EQ(host_text(), "📡 请先扫描并连接设备");
    EXPECT_EQ(window->placeholder_label->styleSheet(), "color: #666; padding: 30px;");
    EXPECT_EQ(stubs.cleaned, stubs.built);
    EXPECT_GT(stubs.cleaned, cleaned);

    // Rows that are not connected: nothing changes, nothing is logged, the host is left alone.
    clear_log();
    disconnect_keys({dmm});
    EXPECT_TRUE(log_messages().isEmpty());
    EXPECT_EQ(host_text(), "📡 请先扫描并连接设备");

    // Connecting it again gives it exactly one entry.
    connect_keys({dmm});
    EXPECT_EQ(selector_keys(), (QStringList{psu, dmm}));
}

TEST_F(DeviceConnectionsTest, DisconnectingOnlyASerialDeviceStillEmptiesTheHost)
{
    const QString psu = serve_psu();
    const QString p = serve_serial_port();
    kind_answer = QStringLiteral("magnetic_field");
    scan();
    connect_keys({psu, p});
    ASSERT_EQ(host_text(), "stub:" + driver_text(psu));
    clear_log();

    disconnect_keys({p});
    EXPECT_EQ(log_messages(), (QStringList{"已断开磁场电源: " + p, "已断开 1 个设备"}));
    EXPECT_EQ(host_text(), "📡 请先扫描并连接设备");
    EXPECT_EQ(window->combo_device->currentIndex(), 0) << "the shown instrument stays current";
    EXPECT_TRUE(window->connected_resources.contains(psu));
}

TEST_F(DeviceConnectionsTest, SerialPortNotHeldByTheDeviceManagerIsLeftAlone)
{
    const QString p = serve_serial_port();
    scan();
    window->connected_resources.insert(p);   // as a pulse window's own board reports it
    clear_log();
    disconnect_keys({p});
    EXPECT_TRUE(window->connected_resources.contains(p));
    EXPECT_TRUE(log_messages().isEmpty());
}

TEST_F(DeviceConnectionsTest, HealthCheckDropsAnInstrumentWhoseConnectionWasLost)
{
    const QString psu = serve_psu();
    const QString dmm = serve_dmm();
    scan();
    connect_keys({psu, dmm});   // dmm shown, entry 1
    clear_log();

    // Nothing failed: only the repaint and its line.
    window->update_device_status();
    EXPECT_EQ(log_messages(), QStringList{"状态已更新"});

    // The psu's simulator drops the connection; the next command marks the driver failed.
    servers[0]->drop_connections();
    auto psu_driver = window->device_manager->get_device(psu);
    psu_driver->query("*IDN?");
    ASSERT_EQ(psu_driver->state.load(), DeviceState::ERROR);
    const QString dmm_text = driver_text(dmm);
    clear_log();

    window->update_device_status();

    // The removed entry stood before the shown one: the shift rebuilds the shown panel.
    EXPECT_EQ(log_messages(), (QStringList{"检测到设备断开: " + psu, "已加载万用表面板", "状态已更新"}));
    EXPECT_TRUE(logged_with_color("检测到设备断开: " + psu, "#ffb74d"));
    EXPECT_EQ(window->device_manager->get_device(psu), nullptr);
    EXPECT_EQ(selector_keys(), QStringList{dmm});
    EXPECT_EQ(host_text(), "stub:" + dmm_text);
    EXPECT_EQ(mark(psu), "○");
    EXPECT_EQ(mark(dmm), "●");
}

TEST_F(DeviceConnectionsTest, HealthCheckOfTheShownInstrumentReloadsEntryZeroTwice)
{
    const QString psu = serve_psu();
    const QString dmm = serve_dmm();
    const QString p = serve_serial_port();
    scan();
    connect_keys({psu, dmm, p});   // dmm shown
    servers[1]->drop_connections();
    window->device_manager->get_device(dmm)->query("*IDN?");
    // The pulse board's port closes under it.
    std::dynamic_pointer_cast<PulseGenerator>(window->device_manager->get_serial_device(p))->disconnect();
    clear_log();

    window->update_device_status();

    // VISA before serial; the selector's own change loads entry 0, the check loads it once more.
    EXPECT_EQ(log_messages(), (QStringList{"检测到设备断开: " + dmm, "已加载电源面板", "检测到设备断开: " + p,
                                           "已加载电源面板", "状态已更新"}));
    EXPECT_EQ(host_text(), "stub:" + driver_text(psu));
    EXPECT_EQ(window->connected_resources, QSet<QString>{psu});
    EXPECT_EQ(mark(p), "○");

    // The last one goes too: the red placeholder.
    servers[0]->drop_connections();
    window->device_manager->get_device(psu)->query("*IDN?");
    window->update_device_status();
    EXPECT_EQ(host_text(), "📡 设备已断开\n\n1. 确认设备物理连接正常\n2. 点击「扫描设备」重新连接");
    EXPECT_EQ(stubs.cleaned, stubs.built);
}

TEST_F(DeviceConnectionsTest, FailedDriverNotConnectedThroughTheWindowIsDroppedSilently)
{
    const QString psu = serve_psu();
    scan();
    connect_keys({psu});
    window->connected_resources.remove(psu);
    servers[0]->drop_connections();
    window->device_manager->get_device(psu)->query("*IDN?");
    clear_log();

    window->update_device_status();
    EXPECT_EQ(window->device_manager->get_device(psu), nullptr);
    EXPECT_EQ(log_messages(), QStringList{"状态已更新"});
    EXPECT_EQ(selector_keys(), QStringList{psu}) << "no selector change for a key the window did not hold";
}

// A scan run from the event processing inside a batch rebuilds the tree under it: the batch goes
// on by key and marks the rows of the new tree.
TEST_F(DeviceConnectionsTest, NestedScanDuringABatchRebuildsRowsSafely)
{
    const QString psu = serve_psu();
    const QString dmm = serve_dmm();
    const QString p = serve_serial_port();
    scan();
    const QString extra = serve_psu();   // appears in the listing during the batch

    int nested_scans = 0;
    QTimer::singleShot(0, window.get(), [&] {
        ++nested_scans;
        window->scan_devices();
    });
    connect_keys({psu, dmm, p});

    EXPECT_EQ(nested_scans, 1);
    EXPECT_EQ(window->connected_resources, (QSet<QString>{psu, dmm, p}));
    EXPECT_NE(row(extra), nullptr) << "the tree is the nested scan's";
    EXPECT_EQ(mark(psu), "●");
    EXPECT_EQ(mark(dmm), "●");
    EXPECT_EQ(mark(p), "●");
    EXPECT_EQ(mark(extra), "○");
    EXPECT_EQ(selector_keys(), (QStringList{psu, dmm}));
    EXPECT_EQ(host_text(), "stub:" + driver_text(dmm));
    EXPECT_EQ(hosted().size(), 1);

    // The same during a disconnect batch.
    QTimer::singleShot(0, window.get(), [&] {
        ++nested_scans;
        window->scan_devices();
    });
    disconnect_keys({dmm, psu});
    EXPECT_EQ(nested_scans, 2);
    EXPECT_EQ(window->connected_resources, QSet<QString>{p});
    EXPECT_EQ(mark(psu), "○");
    EXPECT_EQ(host_text(), "📡 请先扫描并连接设备");
}

TEST_F(DeviceConnectionsTest, AKilledBenchUnderAPollingSupplyPanelIsSaidAndDropped)
{
    window->_init_panel_table();   // the real supply panel
    enum class Then { TICK, REFRESH };
    for (const Then then : {Then::TICK, Then::REFRESH}) {
        SCOPED_TRACE(then == Then::TICK ? "auto-refresh tick" : "refresh button");
        const QString psu = serve_psu();
        scan();
        window->_take_visa_snapshot();   // the tick below compares the listing with this one
        connect_keys({psu});
        auto* panel = dynamic_cast<PowerSupplyPanel*>(hosted().value(0));
        ASSERT_NE(panel, nullptr) << host_text().toStdString();
        ASSERT_TRUE(wait_until([&] { return panel->lbl_voltage_actual->text().endsWith(" V") &&
                                            !panel->lbl_voltage_actual->text().startsWith("--"); }, 5000));
        clear_log();

        servers.back()->stop();
        ASSERT_TRUE(wait_until([&] { return !panel->chk_monitor->isChecked(); }, REPLY_WAIT_MS));
        // The panel says so: the ERROR line with the reason, the box unticked, the readouts stale.
        ASSERT_FALSE(log_messages().isEmpty());
        const QString stopped = log_messages()[0];
        EXPECT_TRUE(stopped.startsWith("实时监控已停止: VI_ERROR_CONN_LOST")) << stopped.toStdString();
        EXPECT_TRUE(logged_with_color(stopped, "#e57373"));
        EXPECT_TRUE(panel->lbl_voltage_actual->property("stale").toBool());
        EXPECT_EQ(window->device_manager->get_device(psu)->state.load(), DeviceState::ERROR);

        // Then the tree and the refresh treat it as lost, with their usual lines.
        clear_log();
        if (then == Then::TICK)
            window->_auto_refresh_devices();
        else
            window->update_device_status();
        const QStringList expected = then == Then::TICK
                                         ? QStringList{"检测到设备断开: " + psu}
                                         : QStringList{"检测到设备断开: " + psu, "状态已更新"};
        EXPECT_EQ(log_messages().mid(0, 1), expected.mid(0, 1));
        EXPECT_EQ(log_messages().last(), expected.last());
        EXPECT_EQ(mark(psu), "○");
        EXPECT_FALSE(window->connected_resources.contains(psu));
        EXPECT_FALSE(selector_keys().contains(psu));
        EXPECT_EQ(window->device_manager->get_device(psu), nullptr);
        rm->set_listed({});   // the next round's scan probes only its own bench
    }
}

TEST_F(DeviceConnectionsTest, TheTreeFollowsADriverAnotherWindowDisconnectedAtTheNextTick)
{
    const QString psu = serve_psu();
    const QString dmm = serve_dmm();
    scan();
    window->_take_visa_snapshot();
    connect_keys({psu, dmm});
    clear_log();

    // A tool window lets go of the supply on its own; the tree learns it from the state alone.
    window->device_manager->get_device(psu)->disconnect();
    servers[0]->instrument()->traffic().clear();
    window->_auto_refresh_devices();
    // As the health check: the entry before the shown one goes, the shown panel is built anew.
    EXPECT_EQ(log_messages(), (QStringList{"检测到设备断开: " + psu, "已加载万用表面板"}));
    EXPECT_EQ(mark(psu), "○");
    EXPECT_EQ(mark(dmm), "●");
    EXPECT_EQ(selector_keys(), QStringList{dmm});
    EXPECT_TRUE(servers[0]->instrument()->traffic().messages().isEmpty());

    // Nothing changed: the tick logs nothing.
    clear_log();
    window->_auto_refresh_devices();
    EXPECT_TRUE(log_messages().isEmpty());
    EXPECT_EQ(mark(dmm), "●");
}
