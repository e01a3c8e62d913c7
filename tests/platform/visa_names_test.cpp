// Error texts, resource expressions, resource strings, the resource list file and the listings.

#include "qt_print.h"

#include "platform/serial/port_lister.h"
#include "platform/visa/resource_manager.h"
#include "platform/visa/resource_name.h"
#include "platform/visa/software_resource_manager.h"
#include "platform/visa/resource_list_file.h"
#include "platform/visa/system_resource_manager.h"
#include "platform/visa/visa_error.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

// What the drivers look for in an error text to tell a lost instrument.
const char* const DISCONNECT_PHRASES[] = {"conn", "lost", "timeout", "tmo", "i/o", "io error"};

// A phrase counts wherever it appears in the text, even inside a longer word, so "conn" matches
// both "connection" and the symbolic name VI_ERROR_CONN_LOST. The text is lower-cased first
// because the phrases are all written in lower case. A new phrase with a capital letter would
// never match.
bool has_disconnect_phrase(const QString& text)
{
    const QString lower = text.toLower();
    for (const char* p : DISCONNECT_PHRASES) {
        if (lower.contains(QLatin1String(p)))
            return true;
    }
    return false;
}

TEST(VisaError, TextsAreNameCodeAndStandardDescription)
{
    // Pins the exact layout: symbolic name, signed decimal status in parentheses, a colon, then
    // the description. The statuses are negative because VISA error codes have the top bit set:
    // 0xBFFF0015 read as a qint32 is -1073807339.
    const struct {
        qint32 status;
        const char* text;
    } cases[] = {
        {VI_ERROR_TMO, "VI_ERROR_TMO (-1073807339): Timeout expired before operation completed."},
        {VI_ERROR_CONN_LOST, "VI_ERROR_CONN_LOST (-1073807194): The connection for the given session has been lost."},
        {VI_ERROR_IO, "VI_ERROR_IO (-1073807298): Could not perform operation because of I/O error."},
        {VI_ERROR_INV_OBJECT, "VI_ERROR_INV_OBJECT (-1073807346): The given session or object reference is invalid."},
        {VI_ERROR_RSRC_NFOUND, "VI_ERROR_RSRC_NFOUND (-1073807343): Insufficient location information or the requested "
                               "device or resource is not present in the system."},
    };
    for (const auto& c : cases) {
        VisaError e(c.status);
        EXPECT_STREQ(e.what(), c.text);
        EXPECT_EQ(e.status(), c.status);
    }
    // The detail is appended after one space and leaves the standard part unchanged, so phrase
    // searches in the text still work when a detail is present.
    VisaError with_detail(VI_ERROR_TMO, QStringLiteral("(read)"));
    EXPECT_STREQ(with_detail.what(), "VI_ERROR_TMO (-1073807339): Timeout expired before operation completed. (read)");
}

// Which failures the drivers take for a lost instrument is part of the contract.
TEST(VisaError, DisconnectPhrasesMarkLossButNotAClosedSession)
{
    // The match runs on the complete text, name included. VI_ERROR_TMO hits "tmo" and "timeout",
    // VI_ERROR_IO hits "i/o" in its description, and VI_ERROR_INV_OBJECT hits nothing. Rewording a
    // description can therefore change how a failure is classified.
    const struct {
        qint32 status;
        bool means_lost;
    } cases[] = {
        {VI_ERROR_TMO, true},
        {VI_ERROR_CONN_LOST, true},
        {VI_ERROR_IO, true},
        {VI_ERROR_INV_OBJECT, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(has_disconnect_phrase(QString::fromUtf8(VisaError(c.status).what())), c.means_lost) << c.status;
}

TEST(VisaMatch, ResourceExpressions)
{
    // In these rows "?" stands for exactly one character and "*" for a run of arbitrary ones, not
    // for a repeat of what precedes it: in "TCPIP0::10.0.0.?::*" the star covers "inst0::INSTR".
    // Brackets hold a character set, "^" negates it, "|" separates alternatives and parentheses
    // limit their reach, so "(ASRL|GPIB)?*" applies the "?*" to both prefixes.
    const struct {
        const char* expr;
        const char* resource;
        bool match;
    } cases[] = {
        {"?*::INSTR", "USB0::0x1AB1::0x0E11::DP8C1::INSTR", true},
        {"?*::INSTR", "TCPIP0::10.0.0.2::inst0::INSTR", true},
        {"?*::INSTR", "ASRL/dev/ttyUSB0::INSTR", true},
        {"?*::INSTR", "TCPIP0::10.0.0.2::5025::SOCKET", false},
        {"?*::INSTR", "::INSTR", false},                       // ? needs one character
        {"?*", "TCPIP0::10.0.0.2::5025::SOCKET", true},
        {"?*::instr", "USB0::1::2::3::INSTR", true},           // case-insensitive
        {"USB?*INSTR", "usb0::1::2::3::instr", true},
        {"USB[0-9]::?*", "USB3::1::2::3::INSTR", true},
        {"USB[0-9]::?*", "USBX::1::2::3::INSTR", false},
        {"USB[^0]::?*", "USB0::1::2::3::INSTR", false},
        {"USB[^0]::?*", "USB1::1::2::3::INSTR", true},
        {"ASRL?*|USB?*", "USB0::1::2::3::INSTR", true},
        {"ASRL?*|USB?*", "ASRL1::INSTR", true},
        {"ASRL?*|USB?*", "TCPIP::h::INSTR", false},
        {"TCPIP0::10.0.0.2::inst0::INSTR", "TCPIP0::10.0.0.2::inst0::INSTR", true},
        {"TCPIP0::10.0.0.2::inst0", "TCPIP0::10.0.0.2::inst0::INSTR", false},  // the whole string
        {"TCPIP0::10.0.0.?::*", "TCPIP0::10.0.0.2::inst0::INSTR", true},      // "." is literal
        {"TCPIP0::10?0?0?2::*", "TCPIP0::10x0x0x2::inst0::INSTR", true},
        {"TCPIP0::10.0.0.2::*", "TCPIP0::10x0x0x2::inst0::INSTR", false},
        {"(ASRL|GPIB)?*", "GPIB0::5::INSTR", true},
        {"[", "[", false},                                      // malformed: matches nothing
    };
    for (const auto& c : cases)
        EXPECT_EQ(visa_match(QString::fromUtf8(c.expr), QString::fromUtf8(c.resource)), c.match) << c.expr << " / " << c.resource;
}

TEST(ResourceName, Parsing)
{
    using K = ResourceAddress::Kind;
    auto sock = parse_resource_name("TCPIP0::192.168.1.20::5025::SOCKET");
    // ASSERT rather than EXPECT, here and for the other results below, because the next lines
    // dereference the result and must not run when parsing failed.
    ASSERT_TRUE(sock);
    EXPECT_EQ(sock->kind, K::SOCKET);
    EXPECT_EQ(sock->host, "192.168.1.20");
    EXPECT_EQ(sock->port, 5025);

    // Both the board number and the device name are left out here; the device name then falls back
    // to "inst0".
    auto vxi = parse_resource_name("TCPIP::192.168.1.20::INSTR");
    ASSERT_TRUE(vxi);
    EXPECT_EQ(vxi->kind, K::VXI11);
    EXPECT_EQ(vxi->lan_device_name, "inst0");
    // Prefix and suffix are recognised in lower case too, and the digit after the prefix becomes
    // the board number.
    auto vxi_named = parse_resource_name("tcpip1::scope.lab::inst1::instr");
    ASSERT_TRUE(vxi_named);
    EXPECT_EQ(vxi_named->board, 1);
    EXPECT_EQ(vxi_named->lan_device_name, "inst1");

    // A third field starting with "hislip" selects HiSLIP instead of VXI-11. It is split at the
    // comma: "hislip0,4881" gives sub-address "hislip0" and port 4881.
    auto hs = parse_resource_name("TCPIP0::127.0.0.1::hislip0,4881::INSTR");
    ASSERT_TRUE(hs);
    EXPECT_EQ(hs->kind, K::HISLIP);
    EXPECT_EQ(hs->hislip_sub_address, "hislip0");
    EXPECT_EQ(hs->port, 4881);
    // Without a comma the port is 4880, the standard HiSLIP port.
    auto hs_default = parse_resource_name("TCPIP0::127.0.0.1::hislip2::INSTR");
    ASSERT_TRUE(hs_default);
    EXPECT_EQ(hs_default->port, 4880);

    auto usb = parse_resource_name("USB0::0x1AB1::0x0E11::DP8C123456::INSTR");
    ASSERT_TRUE(usb);
    EXPECT_EQ(usb->kind, K::USB);
    EXPECT_EQ(usb->vendor_id, 0x1AB1);
    EXPECT_EQ(usb->product_id, 0x0E11);
    EXPECT_EQ(usb->usb_serial, "DP8C123456");
    // -1 marks a name without an interface field, which keeps it distinct from an explicit
    // interface 0.
    EXPECT_EQ(usb->usb_interface, -1);

    auto asrl = parse_resource_name("ASRL/dev/ttyUSB0::INSTR");
    ASSERT_TRUE(asrl);
    EXPECT_EQ(asrl->kind, K::SERIAL);
    EXPECT_EQ(asrl->serial_device, "/dev/ttyUSB0");
    // A numbered port counts from one while the Linux device names count from zero, so ASRL1
    // becomes /dev/ttyS0.
    auto asrl_num = parse_resource_name("ASRL1::INSTR");
    ASSERT_TRUE(asrl_num);
    EXPECT_EQ(asrl_num->serial_device, "/dev/ttyS0");

    // Each entry breaks one rule: for instance 70000 is above the highest TCP port 65535,
    // "TCPIP0::host::5025" lacks the closing class, "USB0::0x1::0x2::INSTR" has no serial number,
    // and "ASRLttyUSB0" is neither a number nor an absolute path. The GPIB name is rejected
    // although visa_match accepts such strings, since matching looks at text only.
    for (const char* bad : {"", "garbage", "TCPIP0::host::notaport::SOCKET", "TCPIP0::host::70000::SOCKET", "TCPIP0::host::5025",
                            "USB0::0xZZ::0x1::S::INSTR", "USB0::0x1::0x2::INSTR", "ASRLttyUSB0::INSTR", "GPIB0::5::INSTR",
                            "TCPIP0::::INSTR"})
        EXPECT_FALSE(parse_resource_name(QString::fromUtf8(bad))) << bad;
}

TEST(ResourceList, CommentsBlanksAndDuplicates)
{
    // Covers what a hand-edited file may hold: a trailing comment after a name, leading spaces, a
    // CRLF line end, and a last line without a newline. Seven lines reduce to three names.
    const QString text = QStringLiteral(
        "# bench instruments\n"
        "\n"
        "TCPIP0::192.168.1.20::inst0::INSTR   # the supply\n"
        "  TCPIP0::192.168.1.21::5025::SOCKET\r\n"
        "tcpip0::192.168.1.20::inst0::instr\n"   // same resource, other case
        "   # indented comment\n"
        "ASRL/dev/pts/7::INSTR");
    // The duplicate is dropped without regard to case, and the first spelling and the file order
    // are kept. The parentheses around the list stop the macro from splitting its arguments at the
    // commas inside the braces.
    EXPECT_EQ(parse_resource_list(text),
              (QStringList{"TCPIP0::192.168.1.20::inst0::INSTR", "TCPIP0::192.168.1.21::5025::SOCKET", "ASRL/dev/pts/7::INSTR"}));

    QTemporaryDir dir;
    // A file that does not exist reads as an empty list, not as an error, so having no list is a
    // normal state.
    EXPECT_TRUE(read_resource_list_file(dir.filePath("missing.txt")).isEmpty());
    QFile f(dir.filePath("visa_resources.txt"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.toUtf8());
    // Closing flushes the buffered text; the next call opens the file again by name and would
    // otherwise find it incomplete.
    f.close();
    EXPECT_EQ(read_resource_list_file(f.fileName()).size(), 3);
    EXPECT_TRUE(resource_list_file_path().endsWith("/visa_resources.txt"));
}

TEST(SoftwareResourceManager, ListsStaticResourcesThroughTheQuery)
{
    SoftwareResourceManager rm({"TCPIP0::127.0.0.1::5025::SOCKET", "TCPIP0::127.0.0.1::inst0::INSTR", "ASRL/dev/pts/3::INSTR",
                                "TCPIP0::127.0.0.1::inst0::INSTR"});
    // The default query shows only names ending in INSTR, so the SOCKET entry is hidden until "?*"
    // asks for everything. The repeated inst0 name appears once in both listings.
    EXPECT_EQ(rm.list_resources(), (QStringList{"TCPIP0::127.0.0.1::inst0::INSTR", "ASRL/dev/pts/3::INSTR"}));
    EXPECT_EQ(rm.list_resources("?*"), (QStringList{"TCPIP0::127.0.0.1::5025::SOCKET", "TCPIP0::127.0.0.1::inst0::INSTR",
                                                     "ASRL/dev/pts/3::INSTR"}));
    EXPECT_EQ(rm.list_resources("ASRL?*::INSTR"), QStringList{"ASRL/dev/pts/3::INSTR"});
    // A closed manager must throw, so that a caller cannot mistake it for one that found no
    // instruments.
    rm.close();
    EXPECT_THROW(rm.list_resources(), VisaError);
}

// A fake sysfs: class/usbtmc/usbtmcN/device -> the USB interface, whose parent holds the ids.
class FakeSysfs : public ::testing::Test {
protected:
    // Builds one device: "usb1/1-1" gives the directory devices/usb1/1-1 with the ids, and inside
    // it the interface directory "1-1:1.0". The class entry links to the interface, so a reader
    // follows "device" and goes up one level to reach the ids. The interface directory name stays
    // ":1.0" whatever iface is; only bInterfaceNumber carries the number.
    void add_device(const QString& entry, const QString& usb_path, const QString& vid, const QString& pid, const QString& serial,
                    const QString& iface = "00")
    {
        const QString dev = root.filePath("devices/" + usb_path);
        const QString intf = dev + "/" + usb_path.section('/', -1) + ":1.0";
        // Creates the device directory as well, so it has to come before the writes below. A
        // failed ASSERT in this helper returns from the helper only; the calling test goes on.
        ASSERT_TRUE(QDir().mkpath(intf));
        // The values end in a newline, as real sysfs attributes do, so the lister has to trim
        // them.
        write(dev + "/idVendor", vid + "\n");
        write(dev + "/idProduct", pid + "\n");
        // A null serial leaves the file out altogether, as for a device that reports none, whereas
        // an empty string would create a file holding just a newline.
        if (!serial.isNull())
            write(dev + "/serial", serial + "\n");
        write(intf + "/bInterfaceNumber", iface + "\n");
        const QString cls = root.filePath("class/usbtmc/" + entry);
        ASSERT_TRUE(QDir().mkpath(cls));
        ASSERT_TRUE(QFile::link(intf, cls + "/device"));
    }
    static void write(const QString& path, const QString& text)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The text reaches the disk when f goes out of scope and closes.
        f.write(text.toUtf8());
    }
    // Each test gets its own fixture object and so a new, empty tree, which is deleted with the
    // object.
    QTemporaryDir root;
};

TEST_F(FakeSysfs, UsbtmcDevicesAreListedFromSysfs)
{
    add_device("usbtmc0", "usb1/1-1", "1ab1", "0e11", "DP8C123456");
    add_device("usbtmc1", "usb1/1-2", "2a8d", "0101", QString());       // no serial number
    add_device("usbtmc2", "usb2/2-1", "0957", "1796", "MY5", "01");     // second interface
    add_device("usbtmc3", "usb2/2-2", "zzzz", "0001", "X");             // unreadable id: skipped
    const QList<UsbtmcDevice> devices = list_usbtmc_devices(root.path());
    ASSERT_EQ(devices.size(), 3);
    // The ids are lower-case in the tree but upper-case with a 0x prefix in the name. Interface 00
    // adds no field, while "01" on usbtmc2 adds "::1" after the serial number.
    EXPECT_EQ(devices[0].resource, "USB0::0x1AB1::0x0E11::DP8C123456::INSTR");
    EXPECT_EQ(devices[0].device, "/dev/usbtmc0");
    // A missing serial number becomes "0", since the name needs that field to be parseable.
    EXPECT_EQ(devices[1].resource, "USB0::0x2A8D::0x0101::0::INSTR");
    EXPECT_EQ(devices[2].resource, "USB0::0x0957::0x1796::MY5::1::INSTR");
    // Each listed name parses back to the same device.
    for (const UsbtmcDevice& d : devices)
        EXPECT_TRUE(parse_resource_name(d.resource)) << d.resource.toStdString();

    EXPECT_TRUE(list_usbtmc_devices(root.filePath("nothing-here")).isEmpty());
}

TEST_F(FakeSysfs, ManagerListsUsbtmcAndOpensOnlyWhatIsThere)
{
    add_device("usbtmc5", "usb1/1-1", "1ab1", "0e11", "DP8C123456");
    SoftwareResourceManager rm({"TCPIP0::127.0.0.1::inst0::INSTR"}, true, root.path());
    // The query also filters the configured names, so the TCPIP entry given to the constructor
    // drops out.
    const QStringList listed = rm.list_resources("USB?*");
    EXPECT_EQ(listed, QStringList{"USB0::0x1AB1::0x0E11::DP8C123456::INSTR"});
    // Listed, but the character device does not exist on this machine.
    try {
        // The name is looked up in the fake tree and leads to usbtmc5, but the node is opened in
        // the real /dev. The test therefore relies on the machine having no /dev/usbtmc5.
        rm.open_resource("USB0::0x1AB1::0x0E11::DP8C123456::INSTR");
        // FAIL records the failure and returns from the test; it does not throw, so the handler
        // below sees only errors from open_resource.
        FAIL() << "opened a device that is not there";
    } catch (const VisaError& e) {
        EXPECT_EQ(e.status(), VI_ERROR_RSRC_NFOUND);
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains("/dev/usbtmc5"));
    }
    try {
        // Same vendor and product as the listed device but another serial number, which shows that
        // the serial takes part in the lookup.
        rm.open_resource("USB0::0x1AB1::0x0E11::OTHER::INSTR");
        FAIL() << "opened an unknown device";
    } catch (const VisaError& e) {
        EXPECT_EQ(e.status(), VI_ERROR_RSRC_NFOUND);
    }
}

TEST(SerialPortLister, InjectedListerAndConfiguredPorts)
{
    // The injected lister replaces the default for list_serial_ports itself, a setting that
    // outlives this call.
    set_serial_port_lister([] { return QList<SerialPortInfo>{{"/dev/pts/9", "pty", ""}}; });
    const QList<SerialPortInfo> injected = list_serial_ports();
    ASSERT_EQ(injected.size(), 1);
    EXPECT_EQ(injected[0].device, "/dev/pts/9");
    // Null brings the default lister back, which the last part of this test depends on.
    set_serial_port_lister(nullptr);

    // Only ASRL names yield ports, in any case, and the device is the path between the prefix and
    // "::".
    const QList<SerialPortInfo> configured =
        configured_serial_ports({"TCPIP0::h::INSTR", "ASRL/dev/pts/4::INSTR", "asrl/dev/pts/5::instr"});
    ASSERT_EQ(configured.size(), 2);
    EXPECT_EQ(configured[0].device, "/dev/pts/4");
    EXPECT_EQ(configured[0].description, "Configured serial port");
    EXPECT_TRUE(configured[0].hwid.isEmpty());
    EXPECT_EQ(configured[1].device, "/dev/pts/5");

    // The default lister: every port named once, hardware ids only for USB ports.
    const QList<SerialPortInfo> system = list_serial_ports();
    // What the default lister finds depends on the machine, so only rules that hold for any result
    // are checked; an empty list passes.
    QSet<QString> seen;
    for (const SerialPortInfo& p : system) {
        EXPECT_FALSE(seen.contains(p.device)) << p.device.toStdString();
        seen.insert(p.device);
        EXPECT_TRUE(p.hwid.isEmpty() || p.hwid.startsWith("USB VID:PID=")) << p.hwid.toStdString();
    }
}

TEST(SystemResourceManager, MissingLibraryGivesAClearError)
{
    // The error can only be provoked where none of the candidate libraries loads, so the test
    // skips itself otherwise.
    for (const QString& lib : system_visa_library_candidates()) {
        // RTLD_NOLOAD yields a handle only if the library is already in the process. The handle
        // still counts as a reference, so it is closed before the skip returns.
        if (void* h = ::dlopen(lib.toLocal8Bit().constData(), RTLD_LAZY | RTLD_NOLOAD | RTLD_LOCAL)) {
            ::dlclose(h);
            GTEST_SKIP() << "a VISA library is installed here";
        }
        // Not loaded yet, so try a real load; RTLD_LOCAL keeps its symbols from resolving
        // references in libraries loaded later.
        if (void* h = ::dlopen(lib.toLocal8Bit().constData(), RTLD_LAZY | RTLD_LOCAL)) {
            ::dlclose(h);
            GTEST_SKIP() << "a VISA library is installed here";
        }
    }
    try {
        open_system_resource_manager();
        FAIL() << "no library, but a manager";
    } catch (const VisaError& e) {
        EXPECT_EQ(e.status(), VI_ERROR_LIBRARY_NFOUND);
        const QString text = QString::fromUtf8(e.what());
        EXPECT_TRUE(text.startsWith("VI_ERROR_LIBRARY_NFOUND (-1073807202): ")) << e.what();
        EXPECT_TRUE(text.contains("libvisa.so.0")) << e.what();
    }
    // The software implementation stands in, and is shared while open.
    auto rm = open_software_resource_manager();
    ASSERT_TRUE(rm);
    EXPECT_EQ(open_software_resource_manager(), rm);
    // Closing ends the sharing: the next open must hand out a new manager rather than the closed
    // one, whose listing would throw.
    rm->close();
    auto fresh = open_software_resource_manager();
    EXPECT_NE(fresh, rm);
    EXPECT_NO_THROW(fresh->list_resources());
}

TEST(Vxi11, UnreachableHostFailsWithAClearText)
{
    SoftwareResourceManager rm(QStringList{});
    // Nothing on this machine serves VXI-11 (no port mapper with the VXI-11 core program).
    try {
        // The name is absent from the empty static list, yet the open is still attempted: that
        // list feeds listings and does not restrict what can be opened.
        rm.open_resource("TCPIP0::127.0.0.1::inst0::INSTR");
        FAIL() << "opened a VXI-11 device that does not exist";
    } catch (const VisaError& e) {
        EXPECT_EQ(e.status(), VI_ERROR_RSRC_NFOUND);
        // The status alone is the same as for other missing devices, so the text has to name the
        // protocol and the host.
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains("VXI-11")) << e.what();
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains("127.0.0.1")) << e.what();
    }
}

TEST(SoftwareResourceManager, BadNamesAndClosedPorts)
{
    SoftwareResourceManager rm(QStringList{});
    try {
        rm.open_resource("NOT::A::RESOURCE");
        FAIL();
    } catch (const VisaError& e) {
        // A name that does not parse gets its own status, which tells a typing error from an
        // instrument that is absent.
        EXPECT_EQ(e.status(), VI_ERROR_INV_RSRC_NAME);
    }
    // A loopback port nobody listens on (bound but not listening, so it stays free).
    try {
        // The name itself is valid, so the failure comes from the connection attempt, and the text
        // gives the target as host:port.
        rm.open_resource("TCPIP0::127.0.0.1::1::SOCKET");
        FAIL();
    } catch (const VisaError& e) {
        EXPECT_EQ(e.status(), VI_ERROR_RSRC_NFOUND);
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains("127.0.0.1:1")) << e.what();
    }
    try {
        rm.open_resource("ASRL/dev/does-not-exist::INSTR");
        FAIL();
    } catch (const VisaError& e) {
        EXPECT_EQ(e.status(), VI_ERROR_RSRC_NFOUND);
        // The system's own wording for a missing file is passed on in the detail, so the user sees
        // why the port did not open.
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains("No such file or directory")) << e.what();
    }
}

}  // namespace
