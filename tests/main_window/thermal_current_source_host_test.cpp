// The host with the real thermal flow meter and current-source panels: loading, heat-flow rows in
// the measurement table, and the end of a replaced panel's polling.

#include "main_window/device_test_bench.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QtTest/QTest>

#include "devices/high_power_current_source.h"
#include "devices/thermal_flow_meter.h"
#include "panels/high_power_current_source_panel.h"
#include "panels/thermal_flow_meter_panel.h"

namespace {

// Keeps the simulated devices at hand as members, so a test can look at their traffic while the
// servers share ownership of them.
class ThermalCurrentHostTest : public DeviceWindowTest {
protected:
    void SetUp() override
    {
        DeviceWindowTest::SetUp();
        // Has to follow the base set-up, since it works on the window, and precede any selection,
        // which loads its panel from this table.
        window->_init_panel_table();   // the real panels
    }
    // A thermal flow meter on a pty, listed as its ASRL resource.
    QString serve_meter()
    {
        meter = std::make_shared<SimThermalMeter>(ThermalDialect::GENERIC, "和晟,HS-DSC-101,1,1");
        servers.push_back(std::make_unique<SimServer>(meter, SimTransportKind::PTY));
        const QString resource = servers.back()->resource_string();
        // Must be listed before scan() runs, so tests call this helper first.
        rm->listed << resource;
        return resource;
    }
    QString serve_source()
    {
        source = std::make_shared<SimCurrentSource>();
        return serve(source);
    }
    void select_entry(const QString& key)
    {
        // indexOf() gives -1 for an unknown key, and setCurrentIndex(-1) would quietly clear the
        // selection, so the helper stops before that.
        const int i = selector_keys().indexOf(key);
        ASSERT_GE(i, 0);
        window->combo_device->setCurrentIndex(i);
    }

    std::shared_ptr<SimThermalMeter> meter;
    std::shared_ptr<SimCurrentSource> source;
};

TEST_F(ThermalCurrentHostTest, HeatFlowPollsBecomeTableRowsUntilThePanelIsReplaced)
{
    const QString meter_rs = serve_meter();
    const QString source_rs = serve_source();
    scan();
    connect_keys({meter_rs, source_rs});
    select_entry(meter_rs);
    // value(0) yields null when nothing is hosted, and the cast yields null for another panel
    // type, so one assertion covers both cases.
    auto* panel = dynamic_cast<ThermalFlowMeterPanel*>(hosted().value(0));
    ASSERT_NE(panel, nullptr) << host_text().toStdString();
    EXPECT_TRUE(logged_with_color("已加载热流仪面板", "#81c784"));

    // Counted right before the two calls, so rows from earlier timer polls are left out and each
    // call must account for exactly one new row.
    const int before = int(window->data_records.size());
    panel->update_display();
    panel->update_display();
    ASSERT_EQ(int(window->data_records.size()), before + 2);
    const auto& row = window->data_records.back();
    EXPECT_EQ(row.unit, "W/m²");
    EXPECT_EQ(row.device, driver_text(meter_rs));
    EXPECT_EQ(row.device, "和晟 HS-DSC-101 (热流仪)");
    // Compared as an optional: a row without a reading would differ from one that measured 0.0.
    EXPECT_EQ(row.value, std::optional<double>(0.0));

    // Another selection deletes the panel, and with it its 500 ms polls.
    QPointer<ThermalFlowMeterPanel> guard(panel);
    select_entry(source_rs);
    // Deletion through deleteLater() waits for an event loop, so the pending deletes are delivered
    // by hand. The QPointer turning null then proves that the panel is gone and not just hidden.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(guard.isNull());
    auto* source_panel = dynamic_cast<HighPowerCurrentSourcePanel*>(hosted().value(0));
    ASSERT_NE(source_panel, nullptr) << host_text().toStdString();
    EXPECT_TRUE(logged_with_color("已加载电流源面板", "#81c784"));
    // Cleared only after the old panel has been destroyed, so whatever arrives from here on would
    // come from a poll that outlived it.
    meter->traffic().clear();
    QElapsedTimer t;
    t.start();
    // 700 ms covers a whole 500 ms polling period with some margin. The short waits keep the event
    // loop running, without which a surviving timer couldn't fire and the test would pass for
    // nothing.
    while (t.elapsed() < 700)
        QTest::qWait(20);
    EXPECT_TRUE(meter->traffic().messages().isEmpty());
}

TEST_F(ThermalCurrentHostTest, CurrentSourcePanelAddsNoRows)
{
    const QString source_rs = serve_source();
    scan();
    connect_keys({source_rs});
    auto* panel = dynamic_cast<HighPowerCurrentSourcePanel*>(hosted().value(0));
    ASSERT_NE(panel, nullptr) << host_text().toStdString();
    const int before = int(window->data_records.size());
    panel->update_display();
    // The same explicit poll that adds a row for the heat flow meter must leave the table alone
    // here, though the label below is filled in.
    EXPECT_EQ(int(window->data_records.size()), before);
    EXPECT_EQ(panel->lbl_actual_current->text(), "0.000 A");
}

}  // namespace
