// Discovery: choosing the resource manager, the VISA scan records, the serial scan records.

#include <gtest/gtest.h>

#include "common/console.h"
#include "device_test_support.h"
#include "platform/serial/port_lister.h"

namespace {

using namespace conn_test;

// A resource manager factory that always fails. The declared return type is what lets it stand in
// for either factory of a DeviceManager, although it never returns.
std::shared_ptr<ResourceManager> no_library()
{
    throw VisaError(VI_ERROR_LIBRARY_NFOUND);
}

TEST(Initialize, SystemLibraryFirstThenSoftwareThenNothing)
{
    auto system_rm = std::make_shared<SoftwareResourceManager>(QStringList{}, false);
    auto software_rm = std::make_shared<SoftwareResourceManager>(QStringList{}, false);

    DeviceManager system_first([&] { return system_rm; }, [&] { return software_rm; });
    // Construction alone selects nothing: rm() is empty until initialize() has run the factories.
    EXPECT_FALSE(system_first.rm());
    EXPECT_TRUE(system_first.initialize());
    EXPECT_EQ(system_first.rm(), system_rm);

    DeviceManager fallback(no_library, [&] { return software_rm; });
    EXPECT_TRUE(fallback.initialize());
    EXPECT_EQ(fallback.rm(), software_rm);

    // Nothing at all: false, and what was there stays.
    bool software_works = true;
    // One manager is initialised twice. The flag, captured by reference, lets the first call
    // succeed and the second fail, so rm() can be compared with what the first call left behind.
    DeviceManager none(no_library, [&]() -> std::shared_ptr<ResourceManager> {
        if (!software_works)
            throw std::runtime_error("no software VISA either");
        return software_rm;
    });
    // Captures from before the first initialize(), so neither the fallback nor the complete
    // failure may print a line.
    ConsoleCapture console;
    EXPECT_TRUE(none.initialize());
    software_works = false;
    EXPECT_FALSE(none.initialize());
    EXPECT_EQ(none.rm(), software_rm);
    EXPECT_TRUE(console.lines().isEmpty());
}

TEST(ScanDevices, WithoutResourceManagerOrResources)
{
    // initialize() is deliberately not called here, so the scan has no resource manager to ask.
    // The second half has one, but its listing is empty; both cases must end in empty lists, not
    // an exception.
    DeviceManager before_init(no_library, no_library);
    EXPECT_TRUE(before_init.scan_devices().isEmpty());
    EXPECT_TRUE(before_init.available_resources().isEmpty());

    LinkBench empty;
    auto m = empty.make_manager();
    ASSERT_TRUE(m->initialize());
    EXPECT_TRUE(m->scan_devices().isEmpty());
    EXPECT_TRUE(m->available_resources().isEmpty());
}

TEST(ScanDevices, ProbeRecordsInListingOrder)
{
    LinkBench bench;
    // The blanks around the fields and the CR LF must not reach the record: " RIGOL TECHNOLOGIES ,
    // DP832 ,..." is expected as "RIGOL TECHNOLOGIES DP832", the first two fields trimmed and
    // joined by one blank.
    auto psu = std::make_shared<RawReplyInstrument>(" RIGOL TECHNOLOGIES , DP832 ,DP8C1,00.01\r\n");
    const QString r_psu = bench.serve(psu);
    const QString r_two = bench.serve_idn("Acme,DSC 214\n");              // two fields are enough
    const QString r_empty_brand = bench.serve_idn(",34461A,S,F\n");       // info starts with the blank
    const QString r_no_comma = bench.serve_idn("HELLO\n");
    const QString r_blank = bench.serve_idn("   \n");
    // Kept in a variable because each call picks its port anew; the listing and the expected
    // record have to name the same one.
    const QString r_refused = refused_resource();
    bench.add_resource(r_refused);
    auto m = bench.make_manager();
    ASSERT_TRUE(m->initialize());

    ConsoleCapture console;
    const QList<VisaResourceRecord> records = m->scan_devices();
    // Two kinds of unknown are told apart: an instrument that answered without usable fields gets
    // an empty info text, while a failed exchange, here the refused connection, gets "无法识别".
    const QList<VisaResourceRecord> expected = {
        {r_psu, "电源", "RIGOL TECHNOLOGIES DP832"},
        {r_two, "热流仪", "Acme DSC 214"},
        {r_empty_brand, "万用表", " 34461A"},
        {r_no_comma, "未知", ""},
        {r_blank, "未知", ""},
        {r_refused, "未知", "无法识别"},
    };
    EXPECT_EQ(records, expected);
    // Resources that could not be identified stay available too, in the order they were listed.
    EXPECT_EQ(m->available_resources(), (QStringList{r_psu, r_two, r_empty_brand, r_no_comma, r_blank, r_refused}));
    EXPECT_TRUE(console.lines().isEmpty());
    // The probe asked once and closed its session again.
    EXPECT_EQ(psu->traffic().messages(), QStringList{"*IDN?"});
    // The simulator notices the closed session on its own side, possibly after scan_devices() has
    // returned, so the count is polled instead of read once.
    EXPECT_TRUE(wait_until([&] { return psu->open_sessions() == 0; }));
}

TEST(ScanDevices, SilentResourceIsUnrecognisedAndTheScanGoesOn)
{
    LinkBench bench;
    // With an empty reply table the connection is accepted but "*IDN?" goes unanswered, so the
    // probe fails while reading, not while connecting. It is served first so that the supply's
    // record proves the scan carried on.
    const QString r_silent = bench.serve(std::make_shared<RawReplyInstrument>());
    const QString r_psu = bench.serve_idn("ITECH Ltd.,IT6302,S,F\n");
    auto m = bench.make_manager();
    ASSERT_TRUE(m->initialize());
    const QList<VisaResourceRecord> expected = {
        {r_silent, "未知", "无法识别"},
        {r_psu, "电源", "ITECH Ltd. IT6302"},
    };
    EXPECT_EQ(m->scan_devices(), expected);
}

TEST(ScanDevices, ConnectedResourceIsDescribedFromItsDriverAndNeverOpened)
{
    LinkBench bench;
    auto psu = std::make_shared<RawReplyInstrument>("RIGOL TECHNOLOGIES,DP832,S,F\n");
    const QString r_psu = bench.serve(psu);
    auto short_idn = std::make_shared<RawReplyInstrument>("Acme,IT6302,S\n");   // identity never read
    const QString r_short = bench.serve(short_idn);
    auto m = bench.make_manager();
    ASSERT_TRUE(m->initialize());

    // First scan probes: the scan label.
    EXPECT_EQ(m->scan_devices().at(0), (VisaResourceRecord{r_psu, "电源", "RIGOL TECHNOLOGIES DP832"}));
    ASSERT_TRUE(m->connect_device(r_psu));
    ASSERT_TRUE(m->connect_device(r_short));
    // Counted after the first scan and both connects, which open sessions of their own. Any
    // increase from here on could only come from the second scan.
    const int psu_sessions = psu->sessions_opened();
    const int short_sessions = short_idn->sessions_opened();

    // Second scan: the driver's kind text and brand, no session opened.
    const QList<VisaResourceRecord> expected = {
        {r_psu, "直流电源", "RIGOL DP832"},
        {r_short, "直流电源", "未知品牌"},   // no trailing blank
    };
    EXPECT_EQ(m->scan_devices(), expected);
    EXPECT_EQ(psu->sessions_opened(), psu_sessions);
    EXPECT_EQ(short_idn->sessions_opened(), short_sessions);
}

// A resource manager that can be selected but not used: initialize() accepts it, and the error
// only appears once the scan asks for the listing.
class FailingListing : public ResourceManager {
public:
    QStringList list_resources(const QString&) override { throw VisaError(VI_ERROR_SYSTEM_ERROR); }
    std::shared_ptr<Session> open_resource(const QString&) override { throw VisaError(VI_ERROR_RSRC_NFOUND); }
    void close() override {}
};

TEST(ScanDevices, ListingFailureGivesEmptyList)
{
    auto rm = std::make_shared<FailingListing>();
    DeviceManager m([rm] { return rm; });
    ASSERT_TRUE(m.initialize());
    EXPECT_TRUE(m.scan_devices().isEmpty());
}

// Puts a serial-port lister in place for one test.
struct PortListerGuard {
    // The lister is set through a free function and would outlast the test, so the destructor
    // clears it even when a failed assertion leaves the test early.
    explicit PortListerGuard(std::function<QList<SerialPortInfo>()> lister) { set_serial_port_lister(std::move(lister)); }
    ~PortListerGuard() { set_serial_port_lister(nullptr); }
};

TEST(ScanSerialPorts, FirstMatchingRuleLabelsThePort)
{
    // Several ports satisfy more than one rule, which makes the order visible. ttyUSB0 has Arduino
    // in its description and CH340 in its hwid, and CH340 wins; ttyUSB2 is described as "USB
    // Serial", yet the CP210 in its hwid beats the general USB label. The lower-case "cp2102" and
    // "arduino" show that case does not matter.
    const QList<SerialPortInfo> ports = {
        {"/dev/ttyUSB0", "Arduino Uno", "USB VID:PID=1A86:7523 CH340"},     // rule 1 beats Arduino
        {"/dev/ttyUSB1", "Silicon Labs cp2102", ""},
        {"/dev/ttyUSB2", "USB Serial", "USB VID:PID=10C4:EA60 CP2104"},      // CP210 in the hwid
        {"/dev/ttyUSB3", "FT232R USB UART", "USB VID:PID=0403:6001"},
        {"/dev/ttyUSB4", "usb serial device", "FTDI in hwid only"},          // rules 3/4 read desc only
        {"/dev/ttyACM0", "Genuino arduino Mega", "USB VID:PID=2341:0042"},
        {"/dev/ttyS0", "ttyS0", ""},
        {"/dev/ttyS1", "FTDI adapter", ""},
    };
    PortListerGuard guard([ports] { return ports; });
    DeviceManager m(no_library, no_library);
    // The last field is the display label: a recognised adapter or board replaces the port's
    // description, while the general USB and plain serial cases keep it, as in "/dev/ttyS0 -
    // ttyS0".
    const QList<SerialPortRecord> expected = {
        {"/dev/ttyUSB0", "Arduino Uno", "USB VID:PID=1A86:7523 CH340", "USB转串口", "/dev/ttyUSB0 - USB转串口 (CH340)"},
        {"/dev/ttyUSB1", "Silicon Labs cp2102", "", "USB转串口", "/dev/ttyUSB1 - USB转串口 (CP210x)"},
        {"/dev/ttyUSB2", "USB Serial", "USB VID:PID=10C4:EA60 CP2104", "USB转串口", "/dev/ttyUSB2 - USB转串口 (CP210x)"},
        {"/dev/ttyUSB3", "FT232R USB UART", "USB VID:PID=0403:6001", "USB转串口", "/dev/ttyUSB3 - USB转串口 (FTDI)"},
        {"/dev/ttyUSB4", "usb serial device", "FTDI in hwid only", "USB串口", "/dev/ttyUSB4 - usb serial device"},
        {"/dev/ttyACM0", "Genuino arduino Mega", "USB VID:PID=2341:0042", "Arduino", "/dev/ttyACM0 - Arduino"},
        {"/dev/ttyS0", "ttyS0", "", "串口", "/dev/ttyS0 - ttyS0"},
        {"/dev/ttyS1", "FTDI adapter", "", "USB转串口", "/dev/ttyS1 - USB转串口 (FTDI)"},
    };
    EXPECT_EQ(m.scan_serial_ports(), expected);
    // The scan result is also kept in the manager, so it can be read again without another
    // enumeration.
    EXPECT_EQ(m.available_ports(), expected);
}

TEST(ScanSerialPorts, EnumerationFailureGivesEmptyList)
{
    // The return type must be spelled out: a lambda that only throws would be deduced as returning
    // void and could not be converted to the lister's function type.
    PortListerGuard guard([]() -> QList<SerialPortInfo> { throw std::runtime_error("enumeration failed"); });
    DeviceManager m(no_library, no_library);
    EXPECT_TRUE(m.scan_serial_ports().isEmpty());
    EXPECT_TRUE(m.available_ports().isEmpty());
}

}  // namespace
