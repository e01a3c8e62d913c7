// The per-vendor driver variants and their factories.

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <functional>

#include "common/console.h"
#include "devices/driver_test_bench.h"
#include "devices/itech.h"
#include "devices/keithley.h"
#include "devices/keysight.h"
#include "devices/oscilloscope.h"
#include "devices/rigol.h"

namespace {

using Factory = std::function<std::shared_ptr<BaseDevice>(std::shared_ptr<ResourceManager>, const QString&,
                                                          const QString&)>;

// A placeholder address: the drivers built on it get no resource manager and are never connected.
const QString RESOURCE = "TCPIP0::127.0.0.1::5025::SOCKET";

// Checks which driver class each factory picks from the model text, including lower-case names,
// names that fit two rules and names that fit none.
TEST(VendorFactories, ModelTable)
{
    struct Row {
        const char* factory;
        Factory make;
        const char* model;
        const char* built;   // class name, "" for no driver
    };
    // Converting the functions to one type lets them sit in a single table; the name beside each
    // is there for the failure message.
    const Factory itech = create_itech_device, keithley = create_keithley_device,
                  keysight = create_keysight_device, rigol = create_rigol_device;
    // Names that fit two rules fix which comes first: "IT6-IT8" becomes a power supply,
    // "2000/2200" and "344-E36" multimeters. A model outside the rules gives no driver instead of
    // a general one.
    const Row rows[] = {
        {"itech", itech, "IT6302", "ITechPowerSupply"},
        {"itech", itech, "it632", "ITechPowerSupply"},
        {"itech", itech, "IT8512+", "ITechElectronicLoad"},
        {"itech", itech, "IT6-IT8", "ITechPowerSupply"},
        {"itech", itech, "M3400", ""},
        {"itech", itech, "", ""},
        {"keithley", keithley, "2000", "KeithleyMultimeter"},
        {"keithley", keithley, "MODEL 2100", "KeithleyMultimeter"},
        {"keithley", keithley, "2200-20-5", "KeithleyPowerSupply"},
        {"keithley", keithley, "2000/2200", "KeithleyMultimeter"},
        {"keithley", keithley, "2230G-30-1", ""},
        {"keithley", keithley, "2231A", ""},
        {"keysight", keysight, "34461A", "KeysightMultimeter"},
        {"keysight", keysight, "E36312A", "KeysightPowerSupply"},
        {"keysight", keysight, "e3631", "KeysightPowerSupply"},
        {"keysight", keysight, "DSOX1204G", "Oscilloscope"},
        {"keysight", keysight, "MSOX3054T", "Oscilloscope"},
        {"keysight", keysight, "InfiniiVision", "Oscilloscope"},
        {"keysight", keysight, "344-E36", "KeysightMultimeter"},
        {"keysight", keysight, "N6705C", ""},
        {"rigol", rigol, "DM3068", "RigolMultimeter"},
        {"rigol", rigol, "DP832", "RigolPowerSupply"},
        {"rigol", rigol, "DS1054Z", "Oscilloscope"},
        {"rigol", rigol, "MSO5074", "Oscilloscope"},
        {"rigol", rigol, "dsa815", "Oscilloscope"},
        {"rigol", rigol, "DG4102", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.factory) + " " + row.model);
        const auto driver = row.make(nullptr, RESOURCE, QString::fromUtf8(row.model));
        if (QString(row.built).isEmpty()) {
            EXPECT_EQ(driver, nullptr);
            // The rest of the loop dereferences the driver, so a row that expects none has to
            // leave here.
            continue;
        }
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(driver->class_name(), row.built);
        EXPECT_EQ(driver->resource_string, RESOURCE);
        EXPECT_EQ(driver->state.load(), DeviceState::DISCONNECTED);
        EXPECT_EQ(driver->instrument(), nullptr);
        // The class name is only text, so the cast confirms the actual type. The factories build
        // the general Oscilloscope even for Rigol models, not RigolOscilloscope, which is why the
        // brand is still unknown before connecting.
        if (QString(row.built) == "Oscilloscope") {
            EXPECT_NE(std::dynamic_pointer_cast<Oscilloscope>(driver), nullptr);
            EXPECT_EQ(driver->device_type, DeviceType::OSCILLOSCOPE);
            EXPECT_EQ(driver->brand, DeviceBrand::UNKNOWN);
        }
    }
}

// Builds each variant directly, without a factory or a connection, and compares its fixed
// identity, its default record and its function list.
TEST(VendorVariants, FixedIdentityRecordsAndLists)
{
    const QStringList supply_list{"OUTPUT_ON", "OUTPUT_OFF", "SET_VOLTAGE", "SET_CURRENT"};
    const QStringList meter_list{"DC_VOLTAGE", "AC_VOLTAGE", "DC_CURRENT", "AC_CURRENT",
                                 "RESISTANCE", "CAPACITANCE", "FREQUENCY"};
    ConfigRecord supply;
    supply.set("voltage", 0);
    supply.set("current", 0);
    supply.set("output", false);
    ConfigRecord meter;
    // A null value means no reading yet, unlike the supply and load records, which start at 0.
    meter.set("value", ConfigValue());
    meter.set("unit", "V");
    meter.set("function", "DC_VOLTAGE");
    ConfigRecord load;
    load.set("voltage", 0);
    load.set("current", 0);
    load.set("power", 0);
    ConfigRecord scope;
    scope.set("channel", 1);
    scope.set("vpp", 0);
    scope.set("frequency", 0);

    struct Row {
        std::shared_ptr<BaseDevice> driver;
        DeviceBrand brand;
        DeviceType type;
        ConfigRecord record;
        QStringList functions;
    };
    // Variants of the same kind share an expected record and mostly a list. The Keithley
    // multimeter has its own, with TEMPERATURE where the other two have CAPACITANCE.
    const Row rows[] = {
        {std::make_shared<ITechPowerSupply>(nullptr, RESOURCE), DeviceBrand::ITECH, DeviceType::POWER_SUPPLY, supply,
         supply_list},
        {std::make_shared<ITechElectronicLoad>(nullptr, RESOURCE), DeviceBrand::ITECH, DeviceType::ELECTRONIC_LOAD,
         load, QStringList{"LOAD_ON", "LOAD_OFF", "SET_CURRENT", "SET_RESISTANCE"}},
        {std::make_shared<KeithleyMultimeter>(nullptr, RESOURCE), DeviceBrand::KEITHLEY, DeviceType::MULTIMETER, meter,
         QStringList{"DC_VOLTAGE", "AC_VOLTAGE", "DC_CURRENT", "AC_CURRENT", "RESISTANCE", "FREQUENCY", "TEMPERATURE"}},
        {std::make_shared<KeithleyPowerSupply>(nullptr, RESOURCE), DeviceBrand::KEITHLEY, DeviceType::POWER_SUPPLY,
         supply, supply_list},
        {std::make_shared<KeysightMultimeter>(nullptr, RESOURCE), DeviceBrand::KEYSIGHT, DeviceType::MULTIMETER, meter,
         meter_list},
        {std::make_shared<KeysightPowerSupply>(nullptr, RESOURCE), DeviceBrand::KEYSIGHT, DeviceType::POWER_SUPPLY,
         supply, supply_list},
        {std::make_shared<RigolMultimeter>(nullptr, RESOURCE), DeviceBrand::RIGOL, DeviceType::MULTIMETER, meter,
         meter_list},
        {std::make_shared<RigolPowerSupply>(nullptr, RESOURCE), DeviceBrand::RIGOL, DeviceType::POWER_SUPPLY, supply,
         supply_list},
        {std::make_shared<RigolOscilloscope>(nullptr, RESOURCE), DeviceBrand::RIGOL, DeviceType::OSCILLOSCOPE, scope,
         QStringList{"RUN", "STOP", "AUTO_SCALE", "SCREENSHOT"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.driver->class_name().toStdString());
        EXPECT_EQ(row.driver->brand, row.brand);
        EXPECT_EQ(row.driver->device_type, row.type);
        EXPECT_EQ(row.driver->state.load(), DeviceState::DISCONNECTED);
        ConfigRecord first = row.driver->get_measurement();
        EXPECT_EQ(first, row.record);
        first.set("voltage", 5.0);   // the next record is a new one
        // For a supply the line above overwrote a field and for a multimeter it added one. Neither
        // may show here, which would happen if the driver handed out a record it keeps.
        EXPECT_EQ(row.driver->get_measurement(), row.record);
        EXPECT_EQ(row.driver->get_supported_functions(), row.functions);
        EXPECT_EQ(row.driver->repr(), "<" + row.driver->class_name() + ": " + RESOURCE + ">");

        // Not connected: reset and self-test fail silently.
        ConsoleCapture console;
        EXPECT_FALSE(row.driver->reset());
        EXPECT_FALSE(row.driver->self_test());
        EXPECT_TRUE(console.lines().isEmpty());
    }
}

// The parameter is the transport, so the test below runs once over each kind listed at the end of
// the file.
class VendorSim : public ::testing::TestWithParam<SimTransportKind> {};

TEST_P(VendorSim, ResetAndSelfTestGoThroughTheLockedIo)
{
    SimBench bench(make_power_supply("KEYSIGHT"), GetParam());
    auto driver = create_keysight_device(bench.rm, bench.resource, "E36312A");
    // Fatal, as are the connect check and the later line count, because the statements after them
    // use the result and would crash without it.
    ASSERT_NE(driver, nullptr);
    ASSERT_TRUE(driver->connect());
    // The identity read at connect replaces the variant's own fields.
    EXPECT_EQ(driver->model, "E36312A");
    EXPECT_EQ(driver->brand, DeviceBrand::KEYSIGHT);
    // Forgets the connection traffic, so the log compared below holds only the four commands sent
    // from here on.
    bench.clear();

    EXPECT_TRUE(driver->self_test());
    EXPECT_TRUE(driver->reset());
    // Any answer other than a pass has to fail the self-test: first an error code, then an empty
    // reply. The simulator's normal answer was accepted just before.
    answer_with(*bench.instrument, "*TST?", "1");
    EXPECT_FALSE(driver->self_test());
    answer_with(*bench.instrument, "*TST?", "");
    EXPECT_FALSE(driver->self_test());
    // The reset has no reply of its own, so the comparison waits for the log to settle. It also
    // shows that each call sent exactly one command.
    EXPECT_EQ(joined(bench.settled(driver->instrument())), joined((QStringList{"*TST?", "*RST", "*TST?", "*TST?"})));

    // A time-out in the locked query marks the driver failed.
    driver->instrument()->set_timeout_ms(200);
    // From here the simulator stops answering. The time-out was cut to 200 ms first, so the
    // self-test gives up quickly instead of waiting out the usual limit.
    bench.instrument->set_fault(Fault::SILENT);
    ConsoleCapture console;
    EXPECT_FALSE(driver->self_test());
    // The time-out changes the driver's state and does not just fail this one call, which is why
    // the reset further down is refused without being tried.
    EXPECT_EQ(driver->state.load(), DeviceState::ERROR);
    ASSERT_EQ(console.lines().size(), 1);
    EXPECT_TRUE(console.lines()[0].startsWith("[设备断开] 查询失败: VI_ERROR_TMO")) << console.lines()[0].toStdString();
    console.clear();
    EXPECT_FALSE(driver->reset());   // refused at once, nothing printed
    EXPECT_TRUE(console.lines().isEmpty());
}

// The transport name becomes part of the test name. gtest accepts only letters, digits and
// underscores there and wants the names to differ, so a new transport needs a name that fits.
INSTANTIATE_TEST_SUITE_P(Transports, VendorSim, ::testing::Values(SimTransportKind::TCP, SimTransportKind::HISLIP),
                         [](const auto& info) { return std::string(transport_name(info.param)); });

}  // namespace
