// The control page's host: which widget each selection puts there, clean-up of the one it
// replaces, and the tool-window openers' failure path while those windows are not built.

#include "main_window/device_test_bench.h"

#include "common/config_value.h"
#include "magnetic_field_window.h"
#include "panels/multimeter_panel.h"
#include "panels/panels.h"
#include "panels/power_supply_panel.h"
#include "sim/sim_oscilloscope.h"
#include "support/open_watch.h"
#include "support/test_timeouts.h"
#include "support/wheel_event.h"

#include <QAbstractSpinBox>
#include <QDoubleSpinBox>
#include <QPointer>
#include <QSpinBox>
#include <QTabBar>
#include <QtTest/QTest>

using DevicePanelHostTest = DeviceWindowTest;

TEST_F(DevicePanelHostTest, SwitchingCleansUpTheOldPanelBeforeTheNewOne)
{
    const QString psu = serve_psu();
    const QString dmm = serve_dmm();
    scan();
    connect_keys({psu, dmm});
    ASSERT_EQ(host_text(), "stub:" + driver_text(dmm));
    const int built = stubs.built;
    const int cleaned = stubs.cleaned;
    QPointer<StubPanel> old_panel = live_stubs.last();

    window->combo_device->setCurrentIndex(0);
    EXPECT_EQ(host_text(), "stub:" + driver_text(psu));
    EXPECT_EQ(stubs.built, built + 1);
    EXPECT_EQ(stubs.cleaned, cleaned + 1);
    EXPECT_EQ(old_panel->cleanups, 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old_panel.isNull()) << "the replaced panel is deleted";

    // Selecting the entry that is already current reloads nothing.
    window->combo_device->setCurrentIndex(0);
    EXPECT_EQ(stubs.built, built + 1);
}

TEST_F(DevicePanelHostTest, SelectionsThatLoadNothingLeaveTheHost)
{
    const QString psu = serve_psu();
    scan();
    connect_keys({psu});
    const QString shown = host_text();
    const int built = stubs.built;

    window->on_device_selected(-1);
    window->on_device_selected(7);
    window->combo_device->addItem(QStringLiteral("无资源"), QString());
    window->on_device_selected(1);
    window->combo_device->addItem(QStringLiteral("已注销"), QStringLiteral("TCPIP0::10.0.0.9::hislip0::INSTR"));
    window->on_device_selected(2);

    EXPECT_EQ(host_text(), shown);
    EXPECT_EQ(stubs.built, built);
}

TEST_F(DevicePanelHostTest, TypesWithoutAPanelAndFailingPanels)
{
    const QString psu = serve_psu();
    scan();
    connect_keys({psu});
    auto driver = window->device_manager->get_device(psu);
    clear_log();

    driver->device_type = DeviceType::UNKNOWN;
    window->on_device_selected(0);
    EXPECT_EQ(host_text(), "设备: " + driver->to_string() + "\n型号: " + driver->model);
    EXPECT_TRUE(log_messages().isEmpty());

    // A driver of another class than the panel's: the red error label.
    driver->device_type = DeviceType::OSCILLOSCOPE;
    window->on_device_selected(0);
    EXPECT_EQ(host_text(), "错误: " + driver->repr() + " 不是 OscilloscopePanel 的驱动");
    auto* label = qobject_cast<QLabel*>(hosted().value(0));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->styleSheet(), "color: red;");

    // A panel constructor that throws.
    for (MainWindow::PanelEntry& entry : window->_panel_table) {
        if (entry.type == DeviceType::POWER_SUPPLY)
            entry.create = [](MainWindow*, const std::shared_ptr<BaseDevice>&, const QString&) -> MainWindow::HostedPanel {
                throw std::runtime_error("面板构造失败");
            };
    }
    driver->device_type = DeviceType::POWER_SUPPLY;
    window->on_device_selected(0);
    EXPECT_EQ(host_text(), "错误: 面板构造失败");
    EXPECT_TRUE(log_messages().isEmpty());
}

// The host's labels show an instrument's identification and a panel's failure as text: markup in
// them neither takes effect nor opens the file it names.
TEST_F(DevicePanelHostTest, HostLabelsShowOutsideTextAsText)
{
    HostileText hostile;
    OpenWatch watch(hostile.file);
    ASSERT_TRUE(watch.watching());
    auto sim = make_power_supply("RIGOL");
    sim->set_idn("RIGOL TECHNOLOGIES," + hostile.text + ",DP8A0001,00.01.14");
    const QString psu = serve(sim);
    scan();
    connect_keys({psu});
    auto driver = window->device_manager->get_device(psu);
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->model, hostile.text);

    driver->device_type = DeviceType::UNKNOWN;
    window->on_device_selected(0);
    EXPECT_EQ(host_text(), "设备: " + driver->to_string() + "\n型号: " + hostile.text);
    auto* label = qobject_cast<QLabel*>(hosted().value(0));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    paint_window(label);

    for (MainWindow::PanelEntry& entry : window->_panel_table) {
        if (entry.type == DeviceType::POWER_SUPPLY)
            entry.create = [&hostile](MainWindow*, const std::shared_ptr<BaseDevice>&, const QString&) -> MainWindow::HostedPanel {
                throw std::runtime_error(hostile.text.toStdString());
            };
    }
    driver->device_type = DeviceType::POWER_SUPPLY;
    window->on_device_selected(0);
    EXPECT_EQ(host_text(), "错误: " + hostile.text);
    label = qobject_cast<QLabel*>(hosted().value(0));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    paint_window(label);
    EXPECT_EQ(watch.opens(), 0);
}

TEST_F(DevicePanelHostTest, ASelectionDuringThePauseWaitsForTheOuterOne)
{
    const QString psu = serve_psu();
    const QString dmm = serve_dmm();
    scan();
    connect_keys({psu, dmm});
    const QString psu_text = driver_text(psu);
    clear_log();

    // Arrives while the selection of entry 1 pauses and processes events.
    QTimer::singleShot(0, window.get(), [this] { window->combo_device->setCurrentIndex(0); });
    window->on_device_selected(1);

    EXPECT_EQ(hosted().size(), 1);
    EXPECT_EQ(host_text(), "stub:" + psu_text);
    EXPECT_EQ(log_messages(), (QStringList{"已加载万用表面板", "已加载电源面板"}));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(stubs.cleaned + 1, stubs.built);
}

TEST_F(DevicePanelHostTest, MultimeterReadingsReachTheMeasurementTable)
{
    // The real panel table entry, with its connection to add_data_record.
    window->_init_panel_table();
    const QString dmm = serve_dmm();
    scan();
    connect_keys({dmm});
    const QString dmm_text = driver_text(dmm);
    ASSERT_EQ(log_messages().mid(log_messages().size() - 2),
              (QStringList{"已加载万用表面板", "已连接 1 个设备"}));
    auto* panel = dynamic_cast<MultimeterPanel*>(hosted().value(0));
    ASSERT_NE(panel, nullptr) << host_text().toStdString();

    ConfigRecord reading;
    reading.set("value", 1.25);
    reading.set("unit", "V");
    emit panel->measure_done(reading);
    ConfigRecord empty;
    emit panel->measure_done(empty);

    ASSERT_EQ(window->data_records.size(), 2);
    EXPECT_EQ(window->data_records[0].value, std::optional<double>(1.25));
    EXPECT_EQ(window->data_records[0].unit, "V");
    EXPECT_EQ(window->data_records[0].device, dmm_text);
    EXPECT_EQ(window->data_records[1].value, std::nullopt);
    EXPECT_EQ(window->data_records[1].unit, "");

    // Disconnecting the shown multimeter stops the panel (cleanup, then deletion).
    QPointer<QWidget> guard(panel);
    disconnect_keys({dmm});
    EXPECT_TRUE(panel->cleaned_up) << "the real panel's cleanup() runs before its deletion";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
}

TEST_F(DevicePanelHostTest, MagneticFieldOpenerShowsItsWindow)
{
    window->open_magnetic_field();

    EXPECT_TRUE(boxes.isEmpty());
    ASSERT_TRUE(window->magnetic_field_window);
    EXPECT_TRUE(window->magnetic_field_window->isVisible());
    EXPECT_TRUE(log_messages().isEmpty());
}

TEST_F(DevicePanelHostTest, ConnectionReportsWithoutAWindowOnlyRefreshTheStatus)
{
    const QString psu = serve_psu();
    scan();
    connect_keys({psu});
    clear_log();

    window->_on_magnetic_field_connection_changed(true);
    window->_on_pulse_connection_changed(false);

    EXPECT_EQ(log_messages(), (QStringList{"状态已更新", "状态已更新"}));
    EXPECT_EQ(window->connected_resources, QSet<QString>{psu});
}

TEST_F(DevicePanelHostTest, FailingCleanupOnASwitchIsLoggedAndStopsTheSwitch)
{
    const QString psu = serve_psu();
    const QString dmm = serve_dmm();
    scan();
    connect_keys({psu, dmm});
    const int built = stubs.built;
    StubPanel::fail_cleanup = true;
    clear_log();

    window->combo_device->setCurrentIndex(0);   // through the selector's signal

    EXPECT_EQ(log_messages(), QStringList{"加载设备面板失败: cleanup failed"});
    EXPECT_TRUE(logged_with_color("加载设备面板失败: cleanup failed", "#e57373"));
    EXPECT_EQ(stubs.built, built);
    EXPECT_TRUE(hosted().isEmpty());
    StubPanel::fail_cleanup = false;
    window->combo_device->setCurrentIndex(1);
    EXPECT_EQ(host_text(), "stub:" + driver_text(dmm));
}

// A selection outside any batch pauses and processes events: a plug/unplug tick or a queued
// click may run a scan or a disconnect in between. The host still ends with one widget, and no
// panel is built for an instrument that went meanwhile.
TEST_F(DevicePanelHostTest, HostHoldsOneWidgetWhenAnOperationRunsDuringThePause)
{
    const QString psu = serve_psu();
    const QString p = serve_serial_port();
    scan();
    connect_keys({psu, p});
    window->_auto_refresh_devices();   // first tick after the first scan: the sets follow the lists
    const QString psu_text = driver_text(psu);
    ASSERT_EQ(host_text(), "stub:" + psu_text);

    // A disconnect batch of a serial device puts its placeholder in; the selection's panel follows.
    QTimer::singleShot(0, window.get(), [&] { disconnect_keys({p}); });
    window->on_device_selected(0);
    EXPECT_EQ(hosted().size(), 1);
    EXPECT_EQ(host_text(), "stub:" + psu_text);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(stubs.cleaned + 1, stubs.built);

    // A tick's scan drops the instrument being loaded: its red placeholder stays, no panel is built.
    const int built = stubs.built;
    QTimer::singleShot(0, window.get(), [&] {
        rm->set_listed({});
        window->_auto_refresh_devices();
    });
    window->on_device_selected(0);
    EXPECT_EQ(hosted().size(), 1);
    EXPECT_EQ(host_text(), "📡 设备已断开\n\n1. 确认设备物理连接正常\n2. 点击「扫描设备」重新连接");
    EXPECT_EQ(stubs.built, built);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(stubs.cleaned, stubs.built);
}

TEST_F(DevicePanelHostTest, ClosingShutsEverythingDownOnce)
{
    window->_init_panel_table();   // the real supply panel, with its polling worker
    const QString psu = serve_psu();
    scan();
    connect_keys({psu});
    auto* panel = dynamic_cast<PowerSupplyPanel*>(hosted().value(0));
    ASSERT_NE(panel, nullptr) << host_text().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->worker->isRunning(); }, REPLY_WAIT_MS));
    window->_auto_refresh_timer->start();
    auto* tool = new QWidget();
    QPointer<QWidget> tool_guard(tool);
    window->_tool_windows.append(tool);

    window->close();
    EXPECT_FALSE(window->_auto_refresh_timer->isActive());
    EXPECT_TRUE(panel->cleaned_up);
    EXPECT_FALSE(panel->worker->isRunning()) << "a hidden window leaves no worker polling";
    EXPECT_TRUE(tool_guard.isNull()) << "tool windows are closed and deleted";
    EXPECT_TRUE(window->device_manager->get_all_devices().empty()) << "every instrument is disconnected";

    // The destructor does not run the routine a second time.
    auto* late = new QWidget();
    QPointer<QWidget> late_guard(late);
    window->_tool_windows.append(late);
    window.reset();
    EXPECT_FALSE(late_guard.isNull());
    delete late;
}

TEST_F(DevicePanelHostTest, AWheelOverAHostedScopePanelScrollsItAndChangesNoSetting)
{
    const QString scope = serve(make_oscilloscope("RIGOL"));
    scan();
    connect_keys({scope});
    auto* panel = dynamic_cast<OscilloscopePanel*>(hosted().value(0));
    ASSERT_NE(panel, nullptr) << host_text().toStdString();
    // A panel added to the shown host appears with the next turn of the event loop.
    ASSERT_TRUE(wait_until([panel] { return panel->isVisible(); }, REPLY_WAIT_MS));

    // The trigger tab, whose boxes "✓ 应用触发设置" sends, shown only now that it is chosen.
    panel->tab_settings->setCurrentIndex(2);
    ASSERT_TRUE(wait_until([panel] { return panel->combo_trigger_type->isVisible(); }, REPLY_WAIT_MS));
    // Every box and tab bar the panel shows, the trigger boxes among them.
    QList<QWidget*> guarded;
    for (QWidget* w : panel->findChildren<QWidget*>()) {
        if (w->isVisible() && (qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QComboBox*>(w) ||
                               qobject_cast<QTabBar*>(w)))
            guarded << w;
    }
    ASSERT_TRUE(guarded.contains(panel->combo_trigger_type));
    ASSERT_GE(guarded.size(), 6);
    auto state = [](QWidget* w) -> double {
        if (auto* s = qobject_cast<QDoubleSpinBox*>(w))
            return s->value();
        if (auto* s = qobject_cast<QSpinBox*>(w))
            return s->value();
        if (auto* c = qobject_cast<QComboBox*>(w))
            return c->currentIndex();
        return qobject_cast<QTabBar*>(w)->currentIndex();
    };
    for (QWidget* w : guarded) {
        SCOPED_TRACE((w->metaObject()->className() + QStringLiteral(" ") + w->objectName()).toStdString());
        const double before = state(w);
        EXPECT_FALSE(takes_wheel_focus(w));
        EXPECT_FALSE(wheel_down(w));
        EXPECT_EQ(state(w), before);
    }
}
