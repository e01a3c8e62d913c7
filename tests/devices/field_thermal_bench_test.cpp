// The field supply, the thermal flow meters and the current source reached the way the main
// window reaches them: through DeviceManager against the whole simulated bench.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "common/console.h"
#include "device_manager.h"
#include "devices/high_power_current_source.h"
#include "devices/magnetic_field_supply.h"
#include "devices/thermal_flow_meter.h"
#include "platform/qt_print.h"
#include "platform/serial/port_lister.h"
#include "platform/serial/serial_port.h"
#include "platform/visa/software_resource_manager.h"
#include "platform/visa/visa_error.h"
#include "sim/sim_bench.h"

namespace {

// Owns the simulated bench and a manager connected to it. Its constructor also sets two
// process-wide overrides, the coil data directory and the serial port lister, so only one instance
// should be alive at a time.
struct WholeBench {
    WholeBench()
    {
        MagneticFieldSupply::set_data_dir_override(coil_dir.path());
        const QStringList resources = bench.resources();
        auto rm = std::make_shared<SoftwareResourceManager>(resources, false);
        manager = std::make_unique<DeviceManager>(
            []() -> std::shared_ptr<ResourceManager> { throw VisaError(VI_ERROR_LIBRARY_NFOUND); },
            [rm]() -> std::shared_ptr<ResourceManager> { return rm; });
        const QString port = field_port();
        // The port is captured by value because the lister is called long after this constructor's
        // locals are gone.
        set_serial_port_lister([port] { return QList<SerialPortInfo>{{port, "pty", {}}}; });
        // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot
        // be used in a constructor.
        EXPECT_TRUE(manager->initialize());
    }
    ~WholeBench()
    {
        // The destructor body runs before the members are destroyed, so both overrides are
        // withdrawn while the temporary directory still exists.
        set_serial_port_lister(nullptr);
        MagneticFieldSupply::set_data_dir_override({});
    }
    QString resource_of(const std::shared_ptr<SimInstrument>& inst, SimTransportKind kind) const
    {
        return bench.resource_of(inst, kind);
    }
    QString field_port() const
    {
        const QString rs = resource_of(bench.field_supply(), SimTransportKind::PTY);
        // Strips the four characters of "ASRL" and the seven of "::INSTR". For
        // "ASRL/dev/pts/3::INSTR", 21 characters long, this is mid(4, 10), which gives
        // "/dev/pts/3".
        return rs.mid(4, rs.size() - 4 - 7);
    }

    // Members are destroyed in reverse order: the manager with its devices goes first, then the
    // simulators they talk to, and the directory last.
    QTemporaryDir coil_dir;
    SimulatedBench bench;
    std::unique_ptr<DeviceManager> manager;
};

TEST(FieldThermalBench, ScanLabelsConnectedKindsAndConsoleLines)
{
    WholeBench w;
    const auto records = w.manager->scan_devices();
    int thermal = 0;
    for (const auto& r : records) {
        if (r.type == "热流仪")
            ++thermal;
    }
    EXPECT_EQ(thermal, 8);
    const QString source_rs = w.resource_of(w.bench.current_source(), SimTransportKind::HISLIP);
    const auto source_row = std::find_if(records.begin(), records.end(),
                                         [&](const VisaResourceRecord& r) { return r.resource == source_rs; });
    // Fatal, because the next check dereferences the iterator.
    ASSERT_NE(source_row, records.end());
    EXPECT_EQ(source_row->type, "大功率电流源");

    ConsoleCapture console;
    const auto source = std::dynamic_pointer_cast<HighPowerCurrentSource>(w.manager->connect_device(source_rs));
    ASSERT_TRUE(source);
    EXPECT_EQ(source->device_type, DeviceType::HIGH_POWER_CURRENT_SOURCE);
    EXPECT_EQ(source->max_current, 6.0);
    EXPECT_TRUE(console.contains("电流源型号: MODEL 2280S-60-3, 最大电流: 6.0A"));

    const QString netzsch_rs = w.resource_of(w.bench.thermal_meter(ThermalDialect::NETZSCH), SimTransportKind::PTY);
    const auto meter = std::dynamic_pointer_cast<ThermalFlowMeter>(w.manager->connect_device(netzsch_rs));
    ASSERT_TRUE(meter);
    EXPECT_EQ(meter->device_type, DeviceType::THERMAL_FLOW_METER);
    EXPECT_EQ(meter->brand, DeviceBrand::NETZSCH);
    EXPECT_EQ(meter->to_string(), "Netzsch DSC 214 Polyma (热流仪)");
    EXPECT_TRUE(console.contains("[热流仪] 已识别品牌: Netzsch, 加载专用命令集"));
    EXPECT_TRUE(console.contains("[热流仪] 规格: 温度 -170~600°C, 升温速率 ≤200°C/min"));
    EXPECT_TRUE(meter->set_temperature(100));
    // Still 25.0 right after a set point of 100: the query reports the measured temperature, not
    // the requested one.
    EXPECT_EQ(meter->query_temperature(), 25.0);

    // Once connected, the scan shows the driver's kind.
    for (const auto& r : w.manager->scan_devices()) {
        if (r.resource == source_rs) {
            EXPECT_EQ(r.type, "大功率电流源");
        }
    }
}

TEST(FieldThermalBench, FieldSupplyConnectsAsASerialDeviceAndAClosedPortIsDropped)
{
    WholeBench w;
    const QString port = w.field_port();
    ConsoleCapture console;
    const auto supply = std::dynamic_pointer_cast<MagneticFieldSupply>(w.manager->connect_serial_device(port, "magnetic_field"));
    ASSERT_TRUE(supply);
    EXPECT_EQ(console.lines(), QStringList{"磁场电源已连接: " + port + " (9600 baud)"});
    EXPECT_TRUE(supply->set_field(100.0));
    // The reply to this query shows that the supply has handled the commands sent before it on the
    // same line, so the simulator's set point can be read next without a wait.
    EXPECT_EQ(supply->query_output_status(), QString("OFF"));   // orders after the set points
    // The driver is given a field but sends a current: 100.0 has to arrive at the supply as 2.513.
    EXPECT_EQ(w.bench.field_supply()->current_setpoint(), 2.513);
    EXPECT_TRUE(w.manager->check_serial_devices_health().isEmpty());

    // Closes the port underneath the driver without telling the manager. The next health check has
    // to find this out itself, report the port and drop the device, after which the lookup comes
    // back empty.
    supply->_serial()->close();   // the adapter went away
    EXPECT_EQ(w.manager->check_serial_devices_health(), QStringList{port});
    EXPECT_FALSE(w.manager->get_serial_device(port));
}

}  // namespace
