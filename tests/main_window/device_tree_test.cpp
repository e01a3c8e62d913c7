// The device tree and the scan, against simulated instruments through the real VISA layer and
// pseudo-terminals; the plug/unplug watch, driven tick by tick.

#include "main_window/device_test_bench.h"

#include "common/text_util.h"
#include "platform/serial/serial_port.h"

#include <QElapsedTimer>
#include <QHeaderView>

using DeviceTreeTest = DeviceWindowTest;

// The text of the key decides, so none of these ports has to exist. Case counts, and a VISA name
// stays a VISA key even with a device path inside it.
TEST_F(DeviceTreeTest, SerialKeyRule)
{
    struct Case {
        const char* key;
        bool serial;
    };
    const Case cases[] = {
        {"COM1", true},
        {"COM12", true},
        {"/dev/ttyUSB0", true},
        {"/dev/ttyACM0", true},
        {"/dev/pts/7", true},
        {"/dev/serial/by-id/usb-FTDI-if00", true},
        {"com1", false},
        {"ASRL/dev/ttyS0::INSTR", false},
        {"TCPIP0::127.0.0.1::hislip0,4880::INSTR", false},
        {"USB0::0x1AB1::0x0E11::DP8C1::INSTR", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MainWindow::_is_serial_key(QString::fromUtf8(c.key)), c.serial) << c.key;
}

// SetUp has waited for the serial snapshot but run no scan, so the tree is empty and the host
// still shows the first instructions.
TEST_F(DeviceTreeTest, PanelLayoutBeforeTheFirstScan)
{
    QTreeWidget* tree = window->device_tree;
    EXPECT_EQ(tree->topLevelItemCount(), 0);
    EXPECT_EQ(tree->headerItem()->text(0), "设备");
    EXPECT_EQ(tree->headerItem()->text(1), "类型");
    EXPECT_EQ(tree->headerItem()->text(2), "状态");
    EXPECT_EQ(tree->columnWidth(1), 140);
    EXPECT_EQ(tree->columnWidth(2), 70);
    EXPECT_EQ(tree->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_FALSE(tree->header()->stretchLastSection());
    EXPECT_EQ(tree->header()->sectionResizeMode(0), QHeaderView::Stretch);
    EXPECT_TRUE(tree->hasMouseTracking());
    EXPECT_EQ(tree->toolTip(), "设备列表\n● = 已连接\n○ = 未连接\n\n选择设备后点击连接/断开按钮");
    EXPECT_EQ(window->btn_scan->text(), "🔍 扫描设备");
    EXPECT_EQ(window->btn_connect->text(), "🔗 连接");
    EXPECT_EQ(window->btn_disconnect->text(), "❌ 断开");
    EXPECT_EQ(host_text(), "📡 请先扫描并连接设备\n\n1. 点击「扫描设备」\n2. Ctrl+点击多选设备\n"
                           "3. 点击「连接」批量连接\n\n菜单栏 → 工具 → IV测试");
}

// Two network instruments and one serial port cover both groups. Each row is checked for its
// stored key, its kind, its shown text and the details kept for the hover text.
TEST_F(DeviceTreeTest, ScanBuildsGroupsRowsDetailsAndSummary)
{
    const QString psu = serve_psu();
    const QString dmm = serve_dmm();
    const QString port = serve_serial_port(QStringLiteral("USB-SERIAL CH340"));

    scan();

    EXPECT_EQ(top_level_texts(), (QStringList{"🔌 VISA设备", "🔗 串口设备"}));
    QTreeWidgetItem* visa_group = window->device_tree->topLevelItem(0);
    EXPECT_TRUE(visa_group->isExpanded());
    // Group rows carry no key, which tells them apart from device rows.
    EXPECT_TRUE(visa_group->data(0, Qt::UserRole).toString().isEmpty());
    ASSERT_EQ(visa_group->childCount(), 2);

    QTreeWidgetItem* psu_row = visa_group->child(0);
    EXPECT_EQ(psu_row->data(0, Qt::UserRole).toString(), psu);
    EXPECT_EQ(psu_row->data(0, Qt::UserRole + 1).toString(), "visa");
    // Manufacturer and model from the identification, joined by a space.
    EXPECT_EQ(psu_row->text(0), "RIGOL TECHNOLOGIES DP832");
    EXPECT_EQ(psu_row->text(1), "电源");
    EXPECT_EQ(mark(psu), "○");
    EXPECT_EQ(mark_color(psu), "#999999");
    // Rows follow the order of the listing, here the order of serving.
    EXPECT_EQ(visa_group->child(1)->data(0, Qt::UserRole).toString(), dmm);
    EXPECT_EQ(visa_group->child(1)->text(1), "万用表");

    QTreeWidgetItem* port_row = row(port);
    ASSERT_NE(port_row, nullptr);
    EXPECT_EQ(port_row->data(0, Qt::UserRole + 1).toString(), "serial");
    EXPECT_EQ(port_row->text(1), "USB转串口");
    // Row texts are cut to 35 characters. With "/dev/pts/7" the text has 27 and stays whole; a
    // longer path may lose its end.
    EXPECT_EQ(port_row->text(0), left_chars(port + " - USB转串口 (CH340)", 35));

    // The details hold the uncut text, whatever the row shows.
    EXPECT_EQ(window->_device_details.value(psu), "资源: " + psu + "\n类型: 电源\n信息: RIGOL TECHNOLOGIES DP832");
    EXPECT_EQ(window->_device_details.value(port),
              "端口: " + port + "\n类型: USB转串口\n描述: " + port + " - USB转串口 (CH340)");

    const QStringList log = log_messages();
    // Other lines may stand between the first and the last, so their number is left open.
    ASSERT_GE(log.size(), 2);
    EXPECT_EQ(log.first(), "正在扫描设备...");
    EXPECT_EQ(log.last(), "扫描完成：2 个VISA设备，1 个串口设备");
    EXPECT_TRUE(logged_with_color("扫描完成：2 个VISA设备，1 个串口设备", "#81c784"));
}

TEST_F(DeviceTreeTest, ScanOfAnEmptyBenchAndOfSerialPortsOnly)
{
    scan();
    // A group appears only when it has a row: an empty scan leaves no headings, and the second
    // scan adds the serial one alone.
    EXPECT_EQ(window->device_tree->topLevelItemCount(), 0);
    EXPECT_TRUE(window->_device_details.isEmpty());
    EXPECT_EQ(log_messages().last(), "扫描完成：0 个VISA设备，0 个串口设备");

    serve_serial_port();
    scan();
    EXPECT_EQ(top_level_texts(), QStringList{"🔗 串口设备"});
    EXPECT_EQ(log_messages().last(), "扫描完成：0 个VISA设备，1 个串口设备");
}

TEST_F(DeviceTreeTest, LongInformationIsCutInTheRowAndWholeInTheHoverText)
{
    auto dmm = make_multimeter("KEITHLEY");
    // The first two fields, manufacturer and model, make up the information; serial number and
    // firmware are left out of it.
    dmm->set_idn("KEITHLEY INSTRUMENTS LONG DIVISION NAME,MODEL DMM6500 EXTRA,04592428,1.7.12b");
    const QString resource = serve(dmm);
    scan();

    const QString info = "KEITHLEY INSTRUMENTS LONG DIVISION NAME MODEL DMM6500 EXTRA";
    QTreeWidgetItem* r = row(resource);
    ASSERT_NE(r, nullptr);
    // The first 35 characters are "KEITHLEY INSTRUMENTS LONG DIVISION " with the trailing space,
    // so a row text that was trimmed after the cut would not match.
    EXPECT_EQ(r->text(0), info.left(35));
    // The scan sets no tool tip; the hover handler fills it from _device_details.
    EXPECT_TRUE(r->toolTip(0).isEmpty());

    window->on_device_item_hover(r);
    EXPECT_EQ(r->toolTip(0), "资源: " + resource + "\n类型: 万用表\n信息: " + info);

    // Group rows and rows without details get no tool tip of their own.
    QTreeWidgetItem* group = window->device_tree->topLevelItem(0);
    window->on_device_item_hover(group);
    EXPECT_TRUE(group->toolTip(0).isEmpty());
    window->_device_details.remove(resource);
    // The earlier tip is cleared first, so a text found afterwards could only come from this hover
    // call.
    r->setToolTip(0, QString());
    window->on_device_item_hover(r);
    EXPECT_TRUE(r->toolTip(0).isEmpty());
}

TEST_F(DeviceTreeTest, SilentResourceCostsTheProbeTimeOutAndIsShownAsUnknown)
{
    auto dmm = make_multimeter("KEITHLEY");
    const QString silent = serve(dmm);
    const QString psu = serve_psu();
    // Set after serving and before the scan: the instrument is listed and reachable but leaves the
    // identification query unanswered.
    dmm->set_fault(Fault::SILENT);

    QElapsedTimer clock;
    clock.start();
    scan();
    const qint64 elapsed = clock.elapsed();

    // 100 ms below the time-out, to leave room for timer inaccuracy.
    EXPECT_GE(elapsed, 1900) << "the probe waits its 2000 ms time-out";
    ASSERT_NE(row(silent), nullptr);
    EXPECT_EQ(row(silent)->text(0), "无法识别");
    EXPECT_EQ(row(silent)->text(1), "未知");
    // The supply comes after the silent instrument in the listing, so this also shows that one
    // time-out does not end the scan.
    EXPECT_EQ(row(psu)->text(1), "电源");
    EXPECT_EQ(log_messages().last(), "扫描完成：2 个VISA设备，0 个串口设备");
}

TEST_F(DeviceTreeTest, ConnectedInstrumentStaysConnectedAcrossScans)
{
    const QString psu = serve_psu();
    scan();
    connect_keys({psu});
    ASSERT_TRUE(window->connected_resources.contains(psu));
    // servers[0] is the supply, the first peer served. Its session count is taken after
    // connecting, so any further session would come from the second scan.
    const int sessions = servers[0]->instrument()->sessions_opened();

    scan();
    EXPECT_EQ(mark(psu), "●");
    EXPECT_EQ(mark_color(psu), "#27ae60");
    // The probe called the same instrument "电源"; the changed text shows where the description now
    // comes from.
    EXPECT_EQ(row(psu)->text(1), "直流电源");   // described from the driver, not probed
    EXPECT_EQ(servers[0]->instrument()->sessions_opened(), sessions);
    EXPECT_EQ(selector_keys(), QStringList{psu});
    EXPECT_EQ(host_text(), "stub:" + driver_text(psu));
}

TEST_F(DeviceTreeTest, VanishedHiddenInstrumentIsDroppedAndTheHostKept)
{
    const QString psu = serve_psu();
    const QString dmm = serve_dmm();
    scan();
    connect_keys({psu, dmm});
    ASSERT_EQ(selector_keys(), (QStringList{psu, dmm}));
    // Holding the driver keeps it alive after the manager has dropped it, so its final state can
    // be read.
    auto psu_driver = window->device_manager->get_device(psu);
    // The instrument connected last is the one shown, so the supply at index 0 is connected but
    // hidden.
    ASSERT_EQ(window->combo_device->currentIndex(), 1);
    const QString dmm_text = driver_text(dmm);

    // The supply's server keeps running; its absence from the listing is all that makes the scan
    // drop it.
    rm->set_listed({dmm});
    clear_log();
    scan();

    EXPECT_FALSE(window->connected_resources.contains(psu));
    EXPECT_EQ(window->device_manager->get_device(psu), nullptr);
    EXPECT_EQ(psu_driver->state.load(), DeviceState::DISCONNECTED);
    // With entry 0 gone, the multimeter moves from index 1 to index 0.
    EXPECT_EQ(selector_keys(), QStringList{dmm});
    EXPECT_TRUE(logged_with_color("检测到设备物理断开: " + psu, "#ffb74d"));
    // The removed entry stood before the shown one: the selector's shift rebuilt the same panel.
    EXPECT_EQ(host_text(), "stub:" + dmm_text);
    EXPECT_EQ(row(psu), nullptr);
    EXPECT_EQ(mark(dmm), "●");
}

TEST_F(DeviceTreeTest, VanishedShownInstrumentReloadsEntryZeroOrShowsTheRedPlaceholder)
{
    const QString psu = serve_psu();
    const QString dmm = serve_dmm();
    scan();
    connect_keys({psu, dmm});
    const QString psu_text = driver_text(psu);
    const int cleaned_before = stubs.cleaned;

    // Removes the multimeter, which is the shown entry 1; the supply at entry 0 has to take its
    // place.
    rm->set_listed({psu});
    scan();
    EXPECT_EQ(selector_keys(), QStringList{psu});
    EXPECT_EQ(window->combo_device->currentIndex(), 0);
    EXPECT_EQ(host_text(), "stub:" + psu_text);
    // Only a rise is required, because the number of reloads on the way is not part of the rule.
    EXPECT_GT(stubs.cleaned, cleaned_before);

    // Nothing is left to fall back on, so the host gets the placeholder instead of a panel.
    rm->set_listed({});
    scan();
    EXPECT_TRUE(selector_keys().isEmpty());
    EXPECT_TRUE(window->connected_resources.isEmpty());
    EXPECT_EQ(host_text(), "📡 设备已断开\n\n1. 确认设备物理连接正常\n2. 点击「扫描设备」重新连接");
    EXPECT_EQ(window->placeholder_label->styleSheet(), "color: #e74c3c; padding: 30px;");
    // Equal counts: every panel built on the way was cleaned up, the last one included.
    EXPECT_EQ(stubs.cleaned, stubs.built);
}

TEST_F(DeviceTreeTest, SerialKeysAreNeverComparedWithTheVisaListing)
{
    const QString port = serve_serial_port();
    scan();
    connect_keys({port});
    ASSERT_TRUE(window->connected_resources.contains(port));
    // A key with no driver and no port behind it. It would be the first to go if serial keys were
    // checked against the VISA listing.
    window->connected_resources.insert(QStringLiteral("COM7"));

    rm->list_fails = true;   // the VISA layer lists nothing at all
    // The listing throws, and the scan treats this as an empty VISA list, the hardest case for
    // keys that are not on it.
    scan();
    EXPECT_TRUE(window->connected_resources.contains(port));
    EXPECT_TRUE(window->connected_resources.contains(QStringLiteral("COM7")));
    EXPECT_NE(window->device_manager->get_serial_device(port), nullptr);
    for (const QString& line : log_messages())
        EXPECT_FALSE(line.startsWith("检测到设备物理断开")) << line.toStdString();
}

TEST_F(DeviceTreeTest, FailingCleanupEndsTheScanWithTheOldRowsAndNoSummary)
{
    const QString psu = serve_psu();
    scan();
    connect_keys({psu});
    // Dropping the shown instrument cleans up its panel, so the exception rises inside the scan.
    StubPanel::fail_cleanup = true;
    rm->set_listed({});
    clear_log();

    scan();
    const QStringList log = log_messages();
    ASSERT_FALSE(log.isEmpty());
    // The loss is logged before the cleanup is tried, so this line is there although the scan
    // fails.
    EXPECT_TRUE(log.contains("检测到设备物理断开: " + psu));
    EXPECT_TRUE(log.last().startsWith("扫描设备失败: ")) << log.last().toStdString();
    // The tree is rebuilt after the dropping step, which the exception prevented.
    EXPECT_NE(row(psu), nullptr);   // the tree of the previous scan
}

// ---- plug/unplug watch ----

TEST_F(DeviceTreeTest, TickWithoutChangeLogsNothingAndDoesNotScan)
{
    serve_serial_port();
    // Stores the port just served as already known; otherwise the first tick would report it as
    // new.
    window->_init_refresh_state();
    clear_log();
    window->_auto_refresh_devices();
    window->_auto_refresh_devices();
    EXPECT_TRUE(log_messages().isEmpty());
    // The port is listed, so a scan would have added its group: the empty tree shows that none
    // ran.
    EXPECT_EQ(window->device_tree->topLevelItemCount(), 0);
}

TEST_F(DeviceTreeTest, BeforeTheFirstScanOnlySerialChangesAreSeen)
{
    serve_psu();
    // The supply is listed already, but the resource manager is first made by a scan.
    window->_auto_refresh_devices();
    EXPECT_TRUE(log_messages().isEmpty()) << "no resource manager yet: the VISA set stays empty";

    const QString port = serve_serial_port();
    window->_auto_refresh_devices();
    const QStringList log = log_messages();
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log.first(), "检测到设备变化 → 新增串口: " + port);
    // The serial change starts a full scan, which finds the supply as well although the tick did
    // not name it.
    EXPECT_EQ(log.last(), "扫描完成：1 个VISA设备，1 个串口设备");
    EXPECT_EQ(window->_last_serial_ports, QSet<QString>{port});

    // The scan made the resource manager: the next tick reports the listed resource as added.
    clear_log();
    // The stored VISA set dates from before that scan, so the supply counts as added now and
    // causes one more scan. The tick after this one finds nothing new.
    window->_auto_refresh_devices();
    ASSERT_FALSE(log_messages().isEmpty());
    EXPECT_EQ(log_messages().first(), "检测到设备变化 → 新增VISA设备: " + rm->listed.first());
    clear_log();
    window->_auto_refresh_devices();
    EXPECT_TRUE(log_messages().isEmpty());
}

TEST_F(DeviceTreeTest, TickNamesAtMostTwoPerPartVisaFirst)
{
    const QString a = serve_psu();
    scan();
    // Takes the first supply into the known VISA set; without this tick its removal could not be
    // reported below.
    window->_auto_refresh_devices();
    clear_log();

    const QString b = serve_dmm();
    const QString c = serve_psu();
    const QString d = serve_dmm();
    // Serving appended three resources to the list; this leaves out the first one. The next tick
    // then sees three added, one removed and one new port.
    rm->set_listed({b, c, d});
    const QString p = serve_serial_port();
    window->_auto_refresh_devices();

    const QStringList log = log_messages();
    ASSERT_FALSE(log.isEmpty());
    const QString line = log.first();
    ASSERT_TRUE(line.startsWith("检测到设备变化 → 新增VISA设备: ")) << line.toStdString();
    const QStringList parts = line.mid(QString("检测到设备变化 → ").size()).split("; ");
    ASSERT_EQ(parts.size(), 3) << line.toStdString();
    // Splitting at comma and space is safe for these names: a resource may hold a comma, as in
    // "hislip0,4880", but no space after it.
    const QStringList added = parts[0].mid(QString("新增VISA设备: ").size()).split(", ");
    EXPECT_EQ(added.size(), 2);
    // The names come from a set without a fixed order, so any two of the three may be shown.
    for (const QString& r : added)
        EXPECT_TRUE(r == b || r == c || r == d) << r.toStdString();
    EXPECT_EQ(parts[1], "移除VISA设备: " + a);
    EXPECT_EQ(parts[2], "新增串口: " + p);
    EXPECT_EQ(log.last(), "扫描完成：3 个VISA设备，1 个串口设备");
    // All three are stored, the one the message left out too, so it is not reported later.
    EXPECT_EQ(window->_last_visa_resources, (QSet<QString>{b, c, d}));
}

TEST_F(DeviceTreeTest, SerialPortRemovedIsReported)
{
    const QString p = serve_serial_port();
    // Makes the port part of the known state, so that clearing the list reads as a removal.
    window->_init_refresh_state();
    ports.clear();
    window->_auto_refresh_devices();
    ASSERT_FALSE(log_messages().isEmpty());
    EXPECT_EQ(log_messages().first(), "检测到设备变化 → 移除串口: " + p);
    EXPECT_TRUE(window->_last_serial_ports.isEmpty());
}

TEST_F(DeviceTreeTest, TheSerialSnapshotIsTakenRightAfterTheFirstPaintOrByAnEarlierTick)
{
    int listings = 0;
    const QString early = serve_serial_port();
    // Counts the calls. The fixture's own window also uses this lister, but its timer is stopped
    // and its snapshot is done, so it adds nothing to the count.
    set_serial_port_lister([&] {
        ++listings;
        return ports;
    });
    // A second window, because SetUp has already waited for the fixture's snapshot.
    auto fresh = std::make_unique<MainWindow>(std::make_unique<DeviceManager>(
        []() -> std::shared_ptr<ResourceManager> { throw VisaError(VI_ERROR_RSRC_NFOUND, "no system VISA"); },
        [this] { return rm; }));
    fresh->_auto_refresh_timer->stop();
    EXPECT_EQ(listings, 0) << "nothing shows the snapshot, so the first paint does not wait for it";
    EXPECT_TRUE(fresh->_serial_snapshot_pending);
    // Runs the event loop for up to 500 rounds of 10 ms, about 5 s, and ends as soon as the
    // snapshot is taken.
    for (int i = 0; i < 500 && fresh->_serial_snapshot_pending; ++i)
        QTest::qWait(10);
    EXPECT_FALSE(fresh->_serial_snapshot_pending);
    EXPECT_EQ(listings, 1);
    EXPECT_EQ(fresh->_last_serial_ports, QSet<QString>{early});

    // A tick that comes first takes the snapshot as its starting point: nothing reads as new.
    auto ticked = std::make_unique<MainWindow>(std::make_unique<DeviceManager>(
        []() -> std::shared_ptr<ResourceManager> { throw VisaError(VI_ERROR_RSRC_NFOUND, "no system VISA"); },
        [this] { return rm; }));
    ticked->_auto_refresh_timer->stop();
    // No event has run since construction, so the snapshot is still pending and the tick has to
    // take it.
    ticked->_auto_refresh_devices();
    EXPECT_FALSE(ticked->_serial_snapshot_pending);
    EXPECT_EQ(ticked->_last_serial_ports, QSet<QString>{early});
    EXPECT_FALSE(ticked->log_text->toPlainText().contains(QStringLiteral("新增串口")));
    // The counting lister refers to the local counter, so the fixture's is put back before that
    // goes out of scope.
    set_serial_port_lister([this] { return ports; });
}

TEST_F(DeviceTreeTest, TickWaitsWhileADeviceOperationRuns)
{
    const QString p = serve_serial_port();
    // Stands for a scan or a connect batch in progress, during which events may deliver a tick.
    window->_device_operation_depth = 1;
    window->_auto_refresh_devices();
    EXPECT_TRUE(log_messages().isEmpty());
    // Had the tick stored the new set, the port would count as known and the later tick would stay
    // silent.
    EXPECT_TRUE(window->_last_serial_ports.isEmpty()) << "sets are not stored, the next tick retries";

    window->_device_operation_depth = 0;
    window->_auto_refresh_devices();
    ASSERT_FALSE(log_messages().isEmpty());
    EXPECT_EQ(log_messages().first(), "检测到设备变化 → 新增串口: " + p);
}

TEST_F(DeviceTreeTest, FailedScanInATickLeavesTheSetsSoTheNextTickRepeats)
{
    const QString psu = serve_psu();
    scan();
    connect_keys({psu});
    window->_auto_refresh_devices();   // the first tick after the first scan: psu added, rescan
    // The instrument to be dropped is the shown one, so the tick's scan fails at the panel's
    // cleanup.
    StubPanel::fail_cleanup = true;
    rm->set_listed({});
    clear_log();

    window->_auto_refresh_devices();
    EXPECT_EQ(log_messages().first(), "检测到设备变化 → 移除VISA设备: " + psu);
    // The sets are stored after a successful scan, so the supply still counts as present.
    EXPECT_EQ(window->_last_visa_resources, QSet<QString>{psu});

    StubPanel::fail_cleanup = false;
    clear_log();
    window->_auto_refresh_devices();
    ASSERT_FALSE(log_messages().isEmpty());
    // The same message again: the second tick compares with the unchanged set, and its scan now
    // succeeds.
    EXPECT_EQ(log_messages().first(), "检测到设备变化 → 移除VISA设备: " + psu);
    EXPECT_TRUE(window->_last_visa_resources.isEmpty());
}

// Each round connects a fresh bench, kills it from the far side and lets one pass find out.
// Connected state, marks, selector and drivers must all follow, and the peers' traffic counts show
// that the pass sent nothing.
TEST_F(DeviceTreeTest, InstrumentsKilledWhileNothingTalksToThemAreDroppedAtTheNextTickWithNothingSent)
{
    enum class Then { TICK, REFRESH };
    const struct {
        const char* name;
        Then then;
        // Without a serial supply in the round, the tick must judge the network drivers by
        // themselves: a hung-up terminal would run the full check that collects them anyway.
        bool with_serial;
    } rounds[] = {
        {"auto-refresh tick", Then::TICK, true},
        {"refresh button", Then::REFRESH, true},
        {"auto-refresh tick, network instruments only", Then::TICK, false},
    };
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.name);
        const Then then = round.then;
        // servers grows over the rounds. The first round uses 0 to 2, the second 3 to 5 and the
        // third 6 and 7; within a round the supply is at first, the multimeter at first + 1 and
        // the terminal at first + 2.
        const size_t first = servers.size();
        const QString psu = serve_psu();
        const QString dmm = serve_dmm();
        const QString port = round.with_serial ? serve_serial_port() : QString();
        kind_answer = QStringLiteral("magnetic_field");
        scan();
        // Stores both lists as known, so the tick sees no added or removed device and logs the
        // disconnections alone.
        window->_take_visa_snapshot();
        window->_take_serial_snapshot();
        QStringList keys{psu, dmm};
        if (round.with_serial)
            keys << port;
        connect_keys(keys);
        ASSERT_EQ(window->connected_resources, QSet<QString>(keys.begin(), keys.end()));
        // The drivers are held here, so their state can still be read after the manager has let
        // them go.
        const auto psu_driver = window->device_manager->get_device(psu);
        const auto dmm_driver = window->device_manager->get_device(dmm);
        const auto supply = round.with_serial ? window->device_manager->get_serial_device(port) : nullptr;
        ASSERT_TRUE(psu_driver && dmm_driver && (supply || !round.with_serial));
        // Traffic after connecting, indexed from 0 in each round: in the second round, server 4
        // belongs to sent[1].
        std::vector<int> sent;
        for (size_t i = first; i < servers.size(); ++i)
            sent.push_back(servers[i]->instrument()->traffic().count());

        // The bench is killed: the network peers drop their connections (and still listen, so a
        // command would be recorded), the terminal's other side closes.
        servers[first]->drop_connections();
        servers[first + 1]->drop_connections();
        if (round.with_serial)
            servers[first + 2]->stop();
        // Once the system has seen the closes, one pass decides.
        ASSERT_TRUE(wait_until([&] {
            return psu_driver->instrument()->peer_closed() && dmm_driver->instrument()->peer_closed() &&
                   (!supply || serial_port_of(*supply)->peer_closed());
        }, 5000));
        // Cleared after the wait, so the log holds just what the one pass writes.
        clear_log();
        if (then == Then::TICK)
            window->_auto_refresh_devices();
        else
            window->update_device_status();

        QStringList expected;
        // The order counts too: the losses are reported in the order of keys, the serial port
        // last.
        for (const QString& key : keys)
            expected << "检测到设备断开: " + key;
        if (then == Then::REFRESH)
            expected << QStringLiteral("状态已更新");
        // The exact list also rules out a scan, whose start and summary lines would show here.
        EXPECT_EQ(log_messages(), expected);
        EXPECT_TRUE(window->connected_resources.isEmpty());
        // The killed devices are still listed and their rows stay; the mark alone changes.
        for (const QString& key : keys)
            EXPECT_EQ(mark(key), "○") << key.toStdString();
        EXPECT_TRUE(selector_keys().isEmpty());
        EXPECT_EQ(psu_driver->state.load(), DeviceState::DISCONNECTED);
        EXPECT_EQ(dmm_driver->state.load(), DeviceState::DISCONNECTED);
        EXPECT_TRUE(window->device_manager->get_all_devices().empty());
        EXPECT_TRUE(window->device_manager->get_all_serial_devices().empty());
        // An unchanged count means the loss was read from the closed connection, not from a
        // command that failed.
        for (size_t i = first; i < servers.size(); ++i)
            EXPECT_EQ(servers[i]->instrument()->traffic().count(), sent[i - first]);

        rm->set_listed({});   // the next round's scan sees only its own bench
        ports.clear();
    }
}
