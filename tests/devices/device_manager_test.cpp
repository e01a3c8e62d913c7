// The registry: connecting VISA resources and serial ports, disconnecting, health checks,
// lookups, destruction, and one run through the bench the way the main window drives it.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/console.h"
#include "device_test_support.h"
#include "devices/magnetic_field_supply.h"
#include "devices/multimeter.h"
#include "devices/power_supply.h"
#include "devices/pulse_generator.h"
#include "platform/serial/serial_port.h"

namespace {

using namespace conn_test;

// Makes a driver fail with a time-out on its next locked query, the way a vanished instrument does.
void break_link(BaseDevice& d)
{
    // Keeps the wait for the failure down to 200 ms. The setting stays on this session, which is
    // of no more use afterwards.
    d.instrument()->set_timeout_ms(200);
    // The result is ignored on purpose: query() reports failure by its return value, and what
    // matters is the state it leaves behind, checked next.
    d.query("NOREPLY?");
    ASSERT_EQ(d.state.load(), DeviceState::ERROR);
}

// One served instrument and a manager that finds it.
struct OneInstrument {
    // The order of these members matters. They are built from top to bottom: the instrument must
    // be served before its resource name exists, and the manager is made from the bench after
    // that. They are destroyed in reverse, so the manager disconnects while the bench is still
    // there.
    LinkBench bench;
    std::shared_ptr<RawReplyInstrument> inst;
    QString res;
    std::unique_ptr<DeviceManager> m;

    // Pass false for initialize to get a manager that has not been initialised yet, for tests
    // about that state.
    explicit OneInstrument(const QByteArray& idn = "RIGOL TECHNOLOGIES,DP832,S,F\n", bool initialize = true)
        : inst(std::make_shared<RawReplyInstrument>(idn)), res(bench.serve(inst)), m(bench.make_manager())
    {
        if (initialize) {
            // EXPECT and not ASSERT, because a fatal assertion returns from its function and
            // cannot be used in a constructor.
            EXPECT_TRUE(m->initialize());
        }
    }
};

TEST(ConnectDevice, NothingBeforeInitialize)
{
    OneInstrument one("RIGOL TECHNOLOGIES,DP832,S,F\n", false);
    auto& inst = one.inst;
    auto& m = one.m;
    const QString res = one.res;
    ConsoleCapture console;
    // Without a resource manager there is nothing to open the name with. The call answers with a
    // null driver and, as the next lines show, opens no session, registers nothing and prints
    // nothing.
    EXPECT_FALSE(m->connect_device(res));
    EXPECT_EQ(inst->sessions_opened(), 0);
    EXPECT_TRUE(m->get_all_devices().empty());
    EXPECT_TRUE(console.lines().isEmpty());
}

// An identification reply, the driver class it must lead to, and the type that driver reports once
// connected. The last two come from different rules and need not agree.
struct ClassCase {
    QByteArray idn;
    const char* driver;
    DeviceType kind;
};

TEST(ConnectDevice, ConnectionRulesChooseTheDriverAndTheDriverSetsItsKind)
{
    // Two decisions in a row. The connection rules pick the class from the probe's reply, then the
    // driver reads the identification itself and sets its own type. For "Acme,2000" the first
    // falls back to PowerSupply while the second finds nothing and says UNKNOWN. For "DL3021" the
    // type is an electronic load, yet the class is PowerSupply.
    const std::vector<ClassCase> cases = {
        {"ITECH Ltd.,IT6302,S,F\n", "PowerSupply", DeviceType::POWER_SUPPLY},
        {"Acme,2000,S,F\n", "PowerSupply", DeviceType::UNKNOWN},
        {"NETZSCH,DSC 214,S,F\n", "ThermalFlowMeter", DeviceType::THERMAL_FLOW_METER},
        {"RIGOL TECHNOLOGIES,DL3021,S,F\n", "PowerSupply", DeviceType::ELECTRONIC_LOAD},
        {"Keysight Technologies,34461A,S,F\n", "Multimeter", DeviceType::MULTIMETER},
        {"RIGOL TECHNOLOGIES,DS1054Z,S,F\n", "Oscilloscope", DeviceType::OSCILLOSCOPE},
        {"HELLO\n", "PowerSupply", DeviceType::POWER_SUPPLY},   // no model: a supply, kind from its constructor
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.idn.toStdString());
        // A new bench for each case, so the session numbers checked below start at 1 every time.
        LinkBench bench;
        auto inst = std::make_shared<RawReplyInstrument>(c.idn);
        const QString res = bench.serve(inst);
        auto m = bench.make_manager();
        ASSERT_TRUE(m->initialize());
        const auto d = m->connect_device(res);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->class_name(), QString::fromUtf8(c.driver));
        EXPECT_EQ(d->device_type, c.kind);
        EXPECT_EQ(d->state.load(), DeviceState::CONNECTED);
        EXPECT_EQ(m->get_device(res), d);
        EXPECT_EQ(m->get_all_devices().keys(), QStringList{res});

        // The probe (session 1) was closed, and 100 ms passed, before the driver (session 2) opened.
        EXPECT_EQ(inst->max_concurrent_sessions(), 1);
        const auto entries = inst->traffic().entries();
        // Fatal, because the lines below index the first two entries.
        ASSERT_GE(entries.size(), 2u);
        EXPECT_EQ(entries[0].session, 1);
        EXPECT_EQ(entries[0].text(), QString("*IDN?"));
        EXPECT_EQ(entries[1].session, 2);
        EXPECT_EQ(entries[1].text(), QString("*IDN?"));
        // Measured between the two messages as the instrument received them. The pause lies
        // between them, so the gap cannot be shorter than the constant.
        EXPECT_GE(gap_ms(entries[0], entries[1]), DeviceManager::CONNECT_PAUSE_MS);
    }
}

TEST(ConnectDevice, LiveDriverIsReusedWithoutAnyTraffic)
{
    OneInstrument one;
    auto& inst = one.inst;
    auto& m = one.m;
    const QString res = one.res;
    const auto first = m->connect_device(res);
    ASSERT_TRUE(first);
    // Both counts are taken after the first connect. A second probe would raise the sessions, and
    // a liveness test by query would raise the messages.
    const int sessions = inst->sessions_opened();
    const int messages = inst->traffic().count();
    // The same pointer, not an equal new driver: windows that borrowed the first one keep sharing
    // it.
    EXPECT_EQ(m->connect_device(res), first);
    EXPECT_EQ(inst->sessions_opened(), sessions);
    EXPECT_EQ(inst->traffic().count(), messages);
}

TEST(ConnectDevice, DeadDriverIsReplacedAndDroppedWhenTheNewOneFails)
{
    OneInstrument one;
    auto& inst = one.inst;
    auto& m = one.m;
    const QString res = one.res;
    const auto old = m->connect_device(res);
    ASSERT_TRUE(old);
    // Leaves the driver registered but in the ERROR state, which is what makes the next connect
    // replace it instead of handing it out again.
    break_link(*old);

    const auto fresh = m->connect_device(res);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(old->state.load(), DeviceState::DISCONNECTED);
    // The replaced driver has given up its session, so whoever still holds it can no longer reach
    // the instrument through it.
    EXPECT_FALSE(old->instrument());
    EXPECT_EQ(m->get_device(res), fresh);
    EXPECT_EQ(m->get_all_devices().size(), 1);
    // The old session was closed before the probe opened: never two sessions to one resource.
    EXPECT_EQ(inst->max_concurrent_sessions(), 1);

    break_link(*fresh);
    // The order counts: the driver is broken while the server still runs, then the server goes, so
    // that connect_device() finds a dead entry and also fails to build a new one.
    one.bench.server(0).stop();
    ConsoleCapture console;
    EXPECT_FALSE(m->connect_device(res));
    // The dead driver is gone although nothing took its place. A failed reconnect must not leave
    // the old entry to be looked up.
    EXPECT_FALSE(m->get_device(res));
    EXPECT_EQ(fresh->state.load(), DeviceState::DISCONNECTED);
    EXPECT_TRUE(console.lines().isEmpty());   // the probe's failure is silent
}

TEST(ConnectDevice, SilentProbeStillBuildsAPowerSupply)
{
    OneInstrument one("Acme,DS1054Z,S,F\n");
    // Session 1 is the probe and session 2 the driver's own. With no reply to the probe there is
    // no model to choose a class by, so the fallback class is built; its own query then succeeds
    // and still sets the type from "DS1054Z".
    one.inst->silence_session(1);   // the probe gets no answer, the driver does
    const auto d = one.m->connect_device(one.res);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->class_name(), QString("PowerSupply"));
    EXPECT_EQ(d->device_type, DeviceType::OSCILLOSCOPE);   // the base rules, in the driver's connect
}

// Drivers for the class table: one whose connect answers false, one whose connect throws.
class RefusingDevice : public TestDevice {
public:
    using TestDevice::TestDevice;
    bool connect() override { return false; }
};
class ThrowingDevice : public TestDevice {
public:
    using TestDevice::TestDevice;
    // The exception must be caught inside connect_device(), which has to answer just as it does
    // for a refusal.
    bool connect() override { throw std::runtime_error("driver broke"); }
};

TEST(ConnectDevice, DriverThatDoesNotConnectIsNotRegistered)
{
    OneInstrument one;
    auto& m = one.m;
    const QString res = one.res;
    ConsoleCapture console;
    // Each factory takes the place of the real supply driver in turn, so both kinds of failure go
    // through the same checks.
    for (DriverFactory factory : {DriverFactory([](auto rm, const QString& r) { return std::make_shared<RefusingDevice>(rm, r); }),
                                  DriverFactory([](auto rm, const QString& r) { return std::make_shared<ThrowingDevice>(rm, r); })}) {
        for (auto& row : m->_device_class_map) {
            // The reply names a DP832, which the connection rules map to POWER_SUPPLY. That row is
            // the one that will be used, and the others can stay as they are.
            if (row.first == DeviceType::POWER_SUPPLY)
                row.second = factory;
        }
        EXPECT_FALSE(m->connect_device(res));
        EXPECT_TRUE(m->get_all_devices().empty());
    }
    EXPECT_TRUE(console.lines().isEmpty());
}

TEST(DisconnectDevice, RegisteredOnlyAndInRegistrationOrder)
{
    LinkBench bench;
    const QString a = bench.serve_idn("RIGOL TECHNOLOGIES,DP832,S,F\n");
    const QString b = bench.serve_idn("Keysight Technologies,34461A,S,F\n");
    auto m = bench.make_manager();
    ASSERT_TRUE(m->initialize());
    // Unknown keys are answered with false, both for a VISA name before anything is connected and
    // for a serial port.
    EXPECT_FALSE(m->disconnect_device(a));
    EXPECT_FALSE(m->disconnect_serial_device("/dev/ttyUSB9"));
    const auto da = m->connect_device(a);
    const auto db = m->connect_device(b);
    ASSERT_TRUE(da && db);
    EXPECT_TRUE(m->disconnect_device(a));
    EXPECT_EQ(da->state.load(), DeviceState::DISCONNECTED);
    EXPECT_FALSE(da->instrument());
    EXPECT_EQ(m->get_all_devices().keys(), QStringList{b});
    // The first call removed the entry, so the second finds nothing to disconnect and says so.
    EXPECT_FALSE(m->disconnect_device(a));
    // A borrower still holding the removed driver gets its failure values, nothing worse.
    EXPECT_EQ(da->query("*IDN?"), QString());
}

TEST(HealthCheck, DropsDeadDriversInRegistrationOrder)
{
    LinkBench bench;
    QStringList res;
    // Served and later connected in this order, which is the order the health check must report
    // in.
    for (const char* idn : {"RIGOL TECHNOLOGIES,DP832,S,F\n", "ITECH Ltd.,IT6302,S,F\n", "Acme,E36312A,S,F\n"})
        res.append(bench.serve_idn(idn));
    auto m = bench.make_manager();
    ASSERT_TRUE(m->initialize());
    std::vector<std::shared_ptr<BaseDevice>> drivers;
    for (const QString& r : res)
        drivers.push_back(m->connect_device(r));
    // Taken once, before anything is dropped. It is a reference to the registry itself, so the
    // later removals show through it without another call.
    const auto& live_view = m->get_all_devices();

    EXPECT_TRUE(m->check_devices_health().isEmpty());
    EXPECT_EQ(live_view.keys(), res);

    // Broken in the order 2, 0, but reported as 0, 2: the list follows registration and not the
    // moment of failure.
    break_link(*drivers[2]);
    break_link(*drivers[0]);
    ConsoleCapture console;
    EXPECT_EQ(m->check_devices_health(), (QStringList{res[0], res[2]}));
    EXPECT_EQ(live_view.keys(), QStringList{res[1]});
    EXPECT_EQ(drivers[0]->state.load(), DeviceState::DISCONNECTED);
    EXPECT_TRUE(console.lines().isEmpty());   // passive: nothing sent, nothing printed
}

TEST(Lookups, LiveViewAndMissingKeys)
{
    OneInstrument one("RIGOL TECHNOLOGIES,DP832,S,F\n", false);
    auto& m = one.m;
    const QString res = one.res;
    // Obtained before initialize() and before any driver exists; the connection made below must
    // still appear in it.
    const auto& view = m->get_all_devices();
    EXPECT_FALSE(m->get_device(res));
    EXPECT_FALSE(m->get_serial_device(res));
    ASSERT_TRUE(m->initialize());
    const auto d = m->connect_device(res);
    EXPECT_EQ(view.get(res), d);
    EXPECT_FALSE(m->get_serial_device(res));   // the serial registry is separate
}

// ---- serial ----

struct SerialBench {
    // The servers live as long as the bench, because a terminal name is of use only while its
    // server runs. Holding them by pointer lets the vector grow without moving them.
    std::vector<std::unique_ptr<SimServer>> servers;
    // Starts another simulated port and returns its name. A test calls this once for each port it
    // needs.
    QString pty()
    {
        servers.push_back(std::make_unique<SimServer>(std::make_shared<RawReplyInstrument>(), SimTransportKind::PTY));
        return servers.back()->pty_name();
    }
};

TEST(ConnectSerialDevice, KindWordChoosesTheDriver)
{
    SerialBench ports;
    const QString p1 = ports.pty();
    const QString p2 = ports.pty();
    const QString p3 = ports.pty();
    DeviceManager m;
    ConsoleCapture console;

    // No kind word is given here, which means a pulse generator at 115200 baud.
    const auto board = std::dynamic_pointer_cast<PulseGenerator>(m.connect_serial_device(p1));
    ASSERT_TRUE(board);
    EXPECT_EQ(board->baudrate, 115200);
    EXPECT_TRUE(board->connected.load());
    ASSERT_TRUE(board->serial);
    EXPECT_TRUE(board->serial->is_open());

    const auto supply = std::dynamic_pointer_cast<MagneticFieldSupply>(m.connect_serial_device(p2, "magnetic_field"));
    ASSERT_TRUE(supply);
    EXPECT_EQ(supply->baudrate, 9600);
    EXPECT_EQ(supply->state.load(), MagneticFieldSupply::DeviceState::CONNECTED);
    EXPECT_TRUE(console.contains("磁场电源已连接: " + p2 + " (9600 baud)"));

    // The kind word is compared with its case: "Magnetic_Field" is not "magnetic_field", so it
    // gets the default driver and not an error.
    EXPECT_TRUE(std::dynamic_pointer_cast<PulseGenerator>(m.connect_serial_device(p3, "Magnetic_Field")));
    EXPECT_EQ(m.get_all_serial_devices().keys(), (QStringList{p1, p2, p3}));

    // A registered port is answered from the registry: closed, or another kind asked, no matter.
    supply->disconnect();
    // The kind word counts only when a driver is built. For a registered port the existing driver
    // comes back as it is, so after its disconnect() the caller receives a supply whose port is
    // closed.
    EXPECT_EQ(m.connect_serial_device(p2, "pulse"), supply);
    EXPECT_EQ(m.connect_serial_device(p1, "magnetic_field"), board);
}

TEST(ConnectSerialDevice, PortThatDoesNotOpenIsNotRegistered)
{
    DeviceManager m;
    ConsoleCapture console;
    EXPECT_FALSE(m.connect_serial_device("/dev/does-not-exist-42"));
    EXPECT_FALSE(m.connect_serial_device("/dev/does-not-exist-42", "magnetic_field"));
    EXPECT_TRUE(m.get_all_serial_devices().empty());
    // One line for each attempt. The general serial failure text must not be added, or the user
    // would read the same failure twice.
    ASSERT_EQ(console.lines().size(), 2);
    EXPECT_TRUE(console.lines()[0].startsWith("连接失败: "));
    EXPECT_TRUE(console.lines()[1].startsWith("连接失败: "));
    EXPECT_FALSE(console.contains("连接串口设备失败"));
}

// A serial driver that only knows close().
class CloseOnlyDriver : public SerialDevice, public SerialClosable {
public:
    bool connect() override { return true; }
    // Counts first and throws afterwards, so a failed attempt is counted too.
    void close() override
    {
        ++closes;
        if (fail)
            throw SerialError("close failed");
    }
    QString class_name() const override { return "CloseOnlyDriver"; }
    int closes = 0;
    bool fail = false;
};

TEST(DisconnectSerialDevice, CloseWhenNoDisconnectAndFailuresReachTheCaller)
{
    DeviceManager m;
    auto driver = std::make_shared<CloseOnlyDriver>();
    // Registered directly, since connect_serial_device() builds only its own driver classes.
    m.register_serial_device("/dev/ttyX", driver);
    driver->fail = true;
    // The error passes through to the caller and the entry stays, so the caller can try again once
    // the cause is gone. Removing the entry before closing would lose the driver while its port
    // might still be open.
    EXPECT_THROW(m.disconnect_serial_device("/dev/ttyX"), SerialError);
    EXPECT_TRUE(m.get_serial_device("/dev/ttyX"));   // still registered
    driver->fail = false;
    EXPECT_TRUE(m.disconnect_serial_device("/dev/ttyX"));
    // One failed close and one that worked. This also shows that close() is what gets called on a
    // driver without a disconnect of its own.
    EXPECT_EQ(driver->closes, 2);
    EXPECT_FALSE(m.get_serial_device("/dev/ttyX"));
}

TEST(DisconnectDevice, TheHookHearsEachKeyWhileItsDriverIsStillOpenAndNeverStopsTheDisconnect)
{
    LinkBench bench;
    const QString a = bench.serve_idn("RIGOL TECHNOLOGIES,DP832,S,F\n");
    const QString b = bench.serve_idn("Keysight Technologies,34461A,S,F\n");
    const QString dead = bench.serve_idn("ITECH Ltd.,IT6302,S,F\n");
    SerialBench ports;
    const QString port = ports.pty();
    auto m = bench.make_manager();
    ASSERT_TRUE(m->initialize());
    for (const QString& r : {a, b, dead})
        ASSERT_TRUE(m->connect_device(r));
    const auto supply = std::dynamic_pointer_cast<MagneticFieldSupply>(m->connect_serial_device(port, "magnetic_field"));
    ASSERT_TRUE(supply);

    // What the hook finds for each key: the driver still registered and open.
    QStringList heard;
    // The hook looks its key up in the registry, so the entry has to be there still and the lookup
    // must not wait for the disconnect in progress. It ends by throwing each time, which must stop
    // neither this disconnect nor the ones after it.
    m->set_before_disconnect([&](const QString& key) {
        bool open = false;
        if (const auto d = m->get_device(key))
            open = d->is_alive();
        else if (m->get_serial_device(key))
            open = supply->_serial() && supply->_serial()->is_open();
        heard << key + (open ? " open" : " closed");
        throw std::runtime_error("a window's trouble");
    });
    // The health check drops a dead driver without it: nothing can be switched off there.
    break_link(*m->get_device(dead));
    // A dropped driver does not go through the hook, as the empty list on the next line shows.
    EXPECT_EQ(m->check_devices_health(), QStringList{dead});
    EXPECT_TRUE(heard.isEmpty());

    EXPECT_TRUE(m->disconnect_device(a));
    EXPECT_EQ(heard, QStringList{a + " open"});
    EXPECT_FALSE(m->get_device(a));
    // The drivers left are handled VISA first, in registration order, then the serial ones. The
    // key a is not heard again because it was already removed.
    m->disconnect_all();
    EXPECT_EQ(heard, (QStringList{a + " open", b + " open", port + " open"}));
    EXPECT_TRUE(m->get_all_devices().empty());
    EXPECT_TRUE(m->get_all_serial_devices().empty());
    EXPECT_FALSE(supply->_serial() && supply->_serial()->is_open());
    // The hook refers to local variables declared after the manager, which are destroyed before
    // it. Clearing it keeps the manager's destructor from calling into them.
    m->set_before_disconnect({});
}

TEST(SerialHealthCheck, ClosedOrMissingPortsAreDropped)
{
    SerialBench ports;
    const QString p_supply = ports.pty();
    const QString p_board = ports.pty();
    const QString p_live = ports.pty();
    DeviceManager m;
    const auto supply = std::dynamic_pointer_cast<MagneticFieldSupply>(m.connect_serial_device(p_supply, "magnetic_field"));
    const auto board = std::dynamic_pointer_cast<PulseGenerator>(m.connect_serial_device(p_board));
    ASSERT_TRUE(m.connect_serial_device(p_live));
    // Put into the registry without connecting, as connect_serial_device() would not register a
    // port that did not open.
    auto never_opened = std::make_shared<MagneticFieldSupply>("/dev/ttyNEVER");
    m.register_serial_device("/dev/ttyNEVER", never_opened);
    // A supply that never opened its port has no port object: it goes.
    EXPECT_EQ(m.check_serial_devices_health(), QStringList{"/dev/ttyNEVER"});
    // The other three are open, so with the unopened one gone a second pass finds nothing more.
    EXPECT_TRUE(m.check_serial_devices_health().isEmpty());
    ConsoleCapture console;
    // Both drivers close themselves without telling the registry, so they stay listed until the
    // next check looks at them.
    supply->disconnect();   // the window closed its own port
    board->disconnect();    // drops its port object
    // Only the supply prints a line when it disconnects. The same single line is expected after
    // the check, which shows that the second disconnect printed nothing.
    EXPECT_EQ(console.lines(), QStringList{"磁场电源已断开"});
    EXPECT_EQ(m.check_serial_devices_health(), (QStringList{p_supply, p_board}));
    // The supply's disconnect ran once more and found nothing to close.
    EXPECT_EQ(console.lines(), QStringList{"磁场电源已断开"});
    EXPECT_EQ(m.get_all_serial_devices().keys(), QStringList{p_live});
}

TEST(SerialRegistry, WindowRegistersItsOwnSupplyInPlace)
{
    DeviceManager m;
    auto a = std::make_shared<MagneticFieldSupply>("/dev/ttyA");
    auto b = std::make_shared<MagneticFieldSupply>("/dev/ttyA", 19200);
    m.register_serial_device("/dev/ttyA", a);
    m.register_serial_device("/dev/ttyB", std::make_shared<PulseGenerator>("/dev/ttyB"));
    // The key is already known, so the driver behind it changes and /dev/ttyA stays ahead of
    // /dev/ttyB. Removing and adding again would put it last.
    m.register_serial_device("/dev/ttyA", b);   // replaces, keeps the position
    EXPECT_EQ(m.get_all_serial_devices().keys(), (QStringList{"/dev/ttyA", "/dev/ttyB"}));
    EXPECT_EQ(m.get_serial_device("/dev/ttyA"), b);
    EXPECT_TRUE(m.unregister_serial_device("/dev/ttyA"));
    // Already removed one line above, so there is nothing left to unregister.
    EXPECT_FALSE(m.unregister_serial_device("/dev/ttyA"));
}

// ---- destruction ----

// Counts close() of the manager handed to the registry.
class CountingResourceManager : public ResourceManager {
public:
    // Listing and opening are passed on to the wrapped manager, so real drivers can be connected
    // through this one.
    explicit CountingResourceManager(std::shared_ptr<ResourceManager> inner) : inner_(std::move(inner)) {}
    QStringList list_resources(const QString& q) override { return inner_->list_resources(q); }
    std::shared_ptr<Session> open_resource(const QString& n) override { return inner_->open_resource(n); }
    // Only counts and does not pass the call on, so the bench's own manager stays open for the
    // bench to look after.
    void close() override { ++closes; }
    int closes = 0;

private:
    std::shared_ptr<ResourceManager> inner_;
};

TEST(Destructor, DisconnectsEverythingThenClosesTheResourceManager)
{
    LinkBench bench;
    const QString res = bench.serve_idn("RIGOL TECHNOLOGIES,DP832,S,F\n");
    SerialBench ports;
    const QString port = ports.pty();
    auto counting = std::make_shared<CountingResourceManager>(bench.resource_manager());
    // Declared outside the block so that the drivers outlive the manager and can be inspected
    // after its destructor has run.
    std::shared_ptr<BaseDevice> visa;
    std::shared_ptr<MagneticFieldSupply> supply;
    {
        // The manager gets its resource manager from this function, and it comes into use with
        // initialize().
        DeviceManager m([counting] { return counting; });
        ASSERT_TRUE(m.initialize());
        visa = m.connect_device(res);
        supply = std::dynamic_pointer_cast<MagneticFieldSupply>(m.connect_serial_device(port, "magnetic_field"));
        ASSERT_TRUE(visa && supply);
    }
    // The destructor disconnected the driver and did not merely release its pointer, which alone
    // would have changed nothing while the test holds another.
    EXPECT_EQ(visa->state.load(), DeviceState::DISCONNECTED);
    EXPECT_FALSE(supply->_serial()->is_open());
    // Exactly one close: zero would leak the resource manager, and two would mean that it was
    // closed again after the disconnects.
    EXPECT_EQ(counting->closes, 1);

    // Never initialised: the serial drivers go, nothing else is closed.
    const QString port2 = ports.pty();
    {
        // With no initialize() there is no resource manager to close, and the destructor must cope
        // with that and still shut the serial port.
        DeviceManager m;
        supply = std::dynamic_pointer_cast<MagneticFieldSupply>(m.connect_serial_device(port2, "magnetic_field"));
        ASSERT_TRUE(supply);
    }
    EXPECT_FALSE(supply->_serial()->is_open());
}

// ---- threads ----

TEST(Concurrency, WorkerLookupsWhileTheGuiThreadConnectsAndChecks)
{
    LinkBench bench;
    const QString res = bench.serve_idn("RIGOL TECHNOLOGIES,DP832,S,F\n");
    auto m = bench.make_manager();
    ASSERT_TRUE(m->initialize());
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    // Plays a window's worker thread: it looks the driver up afresh on each turn, because the
    // entry comes and goes, and skips the turn when it is null.
    auto worker = std::async(std::launch::async, [&] {
        while (!stop.load()) {
            if (auto d = m->get_device(res)) {
                // A borrowed driver stays valid whatever the registry does meanwhile.
                d->query("ECHO ping");
                (void)d->is_alive();
                // Counted after the query, so the main thread knows that the worker has really
                // used a driver and not just found one.
                ++seen;
            }
            // Walks a snapshot, because the registry is changed by the other thread during the
            // loop and the live view could change under the iteration.
            for (const auto& entry : m->get_all_devices().snapshot())
                (void)entry.second->to_string();
        }
    });
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(m->connect_device(res));
        // Disconnects only after the worker has used a driver, so that lookups and registry
        // changes do overlap. Without the wait, a round could be over before the worker came near
        // it.
        ASSERT_TRUE(wait_until([&] { return seen.load() > 0; }));
        m->check_devices_health();
        ASSERT_TRUE(m->disconnect_device(res));
        // Makes the next round wait for fresh use by the worker.
        seen = 0;
    }
    stop = true;
    // Joins the worker, and throws here any exception that ended it.
    worker.get();
}

// ---- the bench, the way the main window drives it ----

TEST(EndToEnd, ScanConnectLookUpCheckDisconnect)
{
    LinkBench bench;
    auto psu = make_power_supply("KEYSIGHT");
    auto dmm = make_multimeter("KEYSIGHT");
    const QString r_psu = bench.serve(psu, SimTransportKind::HISLIP);
    const QString r_dmm = bench.serve(dmm, SimTransportKind::HISLIP);
    SerialBench ports;
    const QString port = ports.pty();
    auto m = bench.make_manager();

    ASSERT_TRUE(m->initialize());
    // Nothing is connected yet, so the types are the labels guessed from the model: "电源" for the
    // supply.
    const QList<VisaResourceRecord> first = m->scan_devices();
    ASSERT_EQ(first.size(), 2);
    EXPECT_EQ(first[0].type, QString("电源"));
    EXPECT_EQ(first[1].type, QString("万用表"));

    auto supply = std::dynamic_pointer_cast<PowerSupply>(m->connect_device(r_psu));
    auto meter = std::dynamic_pointer_cast<Multimeter>(m->connect_device(r_dmm));
    ASSERT_TRUE(supply && meter);
    ASSERT_TRUE(m->connect_serial_device(port, "magnetic_field"));
    // The text is made of brand, model and, in brackets, the display text of the type.
    EXPECT_EQ(supply->to_string(), QString("Keysight E36312A (直流电源)"));

    // Repeating initialize() must leave the connected drivers alone; the scan below and the
    // lookups after it depend on that.
    ASSERT_TRUE(m->initialize());   // the main window asks again before every scan
    const QList<VisaResourceRecord> second = m->scan_devices();
    // Now the record comes with the driver's own words: "直流电源" instead of the guessed "电源", and
    // the same brand and model as in its to_string(). The multimeter's label and display text are
    // the same word, so its type reads alike in both scans.
    EXPECT_EQ(second[0], (VisaResourceRecord{r_psu, "直流电源", "Keysight E36312A"}));
    EXPECT_EQ(second[1].type, QString("万用表"));

    EXPECT_EQ(m->get_device(r_psu), supply);
    EXPECT_TRUE(supply->set_voltage(5.0, 2));
    // Read from the simulator, not from the driver, so this proves that the voltage arrived and
    // that it went to channel 2.
    EXPECT_DOUBLE_EQ(psu->voltage_setpoint(2), 5.0);
    EXPECT_TRUE(m->check_devices_health().isEmpty());
    EXPECT_TRUE(m->check_serial_devices_health().isEmpty());

    // The supply goes away; its next locked exchange notices and the health check collects it.
    bench.server(0).stop();
    // The failed exchange gives an empty string and no exception. It also sets ERROR, and that
    // state is what the check on the registry acts upon.
    EXPECT_EQ(supply->query("*IDN?"), QString());
    EXPECT_EQ(supply->state.load(), DeviceState::ERROR);
    EXPECT_EQ(m->check_devices_health(), QStringList{r_psu});
    // The multimeter has its own server and is untouched by the loss of the supply.
    EXPECT_EQ(m->get_all_devices().keys(), QStringList{r_dmm});

    EXPECT_TRUE(m->disconnect_device(r_dmm));
    EXPECT_TRUE(m->disconnect_serial_device(port));
    EXPECT_TRUE(m->get_all_devices().empty());
    EXPECT_TRUE(m->get_all_serial_devices().empty());
}

}  // namespace
