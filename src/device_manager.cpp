/*
 * Keeps VISA and serial instruments in two registries and carries them through scanning,
 * classification, connection, health checks and release. initialize() has to succeed before VISA
 * scans or connections do anything, because both need the resource manager it stores. A VISA
 * connection reads the model through a short-lived probe session, picks a driver factory from it,
 * and registers the driver once connect() has succeeded. Operations that change the registries
 * hold _ops_mutex throughout, while _mutex is held only briefly around the resource manager, the
 * scan lists and the hook.
 */
#include "device_manager.h"

#include "common/console.h"
#include "common/text_util.h"
#include "devices/high_power_current_source.h"
#include "devices/magnetic_field_supply.h"
#include "devices/multimeter.h"
#include "devices/oscilloscope.h"
#include "devices/power_supply.h"
#include "devices/pulse_generator.h"
#include "devices/thermal_flow_meter.h"
#include "platform/serial/port_lister.h"
#include "platform/serial/serial_port.h"
#include "platform/visa/resource_manager.h"
#include "platform/visa/session.h"

#include <QThread>

#include <exception>
#include <initializer_list>

namespace {

// The comparison is case-sensitive, so the caller passes upper-case text and the markers are
// written in upper case.
bool contains_any(const QString& upper, std::initializer_list<const char*> markers)
{
    for (const char* m : markers) {
        if (upper.contains(QString::fromUtf8(m)))
            return true;
    }
    return false;
}

// The factory only constructs the driver; connect_device() calls connect() on the result and
// decides whether to keep it.
template <typename Driver>
DriverFactory factory_of()
{
    return [](std::shared_ptr<ResourceManager> rm, const QString& resource) -> std::shared_ptr<BaseDevice> {
        return std::make_shared<Driver>(std::move(rm), resource);
    };
}

// Clean-up steps whose failure must not stop what follows them.
template <typename F>
void ignoring_failures(F&& step)
{
    try {
        step();
    } catch (...) {
    }
}

// The connection and scan-label rules share their rows; they differ only in what they answer.
enum class ModelRow { MULTIMETER, POWER_SUPPLY, ELECTRONIC_LOAD, THERMAL, OSCILLOSCOPE, CURRENT_SOURCE, NONE };

}  // namespace

// ELECTRONIC_LOAD has no row here, so connecting a model classified as a load goes through the
// PowerSupply fallback of _driver_factory_for().
DeviceManager::DeviceManager(ResourceManagerFactory system_factory, ResourceManagerFactory software_factory)
    : _device_class_map{
          {DeviceType::MULTIMETER, factory_of<Multimeter>()},
          {DeviceType::POWER_SUPPLY, factory_of<PowerSupply>()},
          {DeviceType::OSCILLOSCOPE, factory_of<Oscilloscope>()},
          {DeviceType::THERMAL_FLOW_METER, factory_of<ThermalFlowMeter>()},
          {DeviceType::HIGH_POWER_CURRENT_SOURCE, factory_of<HighPowerCurrentSource>()},
      },
      _system_factory(system_factory ? std::move(system_factory) : ResourceManagerFactory(open_system_resource_manager)),
      _software_factory(software_factory ? std::move(software_factory)
                                         : ResourceManagerFactory(open_software_resource_manager))
{
}

// disconnect_all() passes on what a driver throws, and an exception leaving a destructor would end
// the program, so it is caught here. Drivers are released before the manager because their
// sessions were built on it.
DeviceManager::~DeviceManager()
{
    try {
        disconnect_all();
    } catch (...) {
        // Clean-up ends at the first driver that will not let go; the resource manager stays open.
        return;
    }
    if (const auto manager = rm())
        ignoring_failures([&] { manager->close(); });
}

// ---- discovery ----

bool DeviceManager::initialize()
{
    // A factory that throws and one that returns null are treated alike: the next is tried. When
    // both fail, a manager stored by an earlier call stays in place.
    for (const ResourceManagerFactory* factory : {&_system_factory, &_software_factory}) {
        try {
            auto manager = (*factory)();
            if (!manager)
                continue;
            // Taken after the factory has returned, so a slow start-up of the VISA library does
            // not block rm() or the list getters.
            std::lock_guard<std::mutex> lock(_mutex);
            _rm = std::move(manager);
            return true;
        } catch (...) {
            // Try the next implementation.
        }
    }
    return false;
}

QList<VisaResourceRecord> DeviceManager::scan_devices()
{
    // The local shared_ptr keeps this manager alive for the whole scan, even if initialize()
    // stores another one meanwhile.
    const auto manager = rm();
    if (!manager)
        return {};
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Emptied before the listing, so a listing that throws leaves no resources from the
        // previous scan behind.
        _available_resources.clear();
    }
    QList<VisaResourceRecord> records;
    try {
        const QStringList resources = manager->list_resources();
        for (const QString& resource : resources) {
            {
                // Locked for each append and not across the loop, because a silent instrument can
                // hold up its query for the full timeout and available_resources() would wait with
                // it.
                std::lock_guard<std::mutex> lock(_mutex);
                _available_resources.append(resource);
            }
            // A connected instrument is never opened a second time: USB supplies answer "!Err"
            // and drop the connection when they are.
            if (const auto driver = devices.get(resource)) {
                records.append({resource, display_text(driver->device_type),
                                strip_whitespace(display_text(driver->brand) + " " + driver->model)});
                continue;
            }
            // This default row stands when the instrument answers with fewer than two
            // comma-separated fields.
            VisaResourceRecord record{resource, "未知", QString()};
            // The inner try confines a failure to its own row; without it one silent instrument
            // would reach the outer catch and discard the whole scan.
            try {
                auto probe = manager->open_resource(resource);
                probe->set_timeout_ms(2000);
                const QString reply = strip_whitespace(probe->query("*IDN?"));
                probe->close();
                const QStringList parts = reply.split(',');
                // A reply of "Maker,DP8,1,2" gives brand "Maker" and model "DP8", which is
                // labelled "电源" because it contains "DP" without "DPO". Later fields are ignored.
                if (parts.size() >= 2) {
                    const QString brand = strip_whitespace(parts[0]);
                    const QString model = strip_whitespace(parts[1]);
                    record.type = _guess_device_type(model);
                    record.info = brand + " " + model;
                }
            } catch (...) {
                record.info = "无法识别";
            }
            records.append(record);
        }
    } catch (...) {
        return {};
    }
    return records;
}

QList<SerialPortRecord> DeviceManager::scan_serial_ports()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _available_ports.clear();
    }
    QList<SerialPortRecord> records;
    try {
        for (const SerialPortInfo& info : list_serial_ports()) {
            SerialPortRecord record{info.device, info.description, info.hwid, QString(), QString()};
            const QString d = info.description.toUpper();
            const QString h = info.hwid.toUpper();
            // The specific chip names are tested before the plain "USB" below, since a description
            // such as "USB-SERIAL CH340" contains both and the first match wins.
            if (d.contains("CH340") || h.contains("CH340")) {
                record.type = "USB转串口";
                record.info = info.device + " - USB转串口 (CH340)";
            } else if (d.contains("CP210") || h.contains("CP210")) {
                record.type = "USB转串口";
                record.info = info.device + " - USB转串口 (CP210x)";
            } else if (d.contains("FTDI") || d.contains("FT232")) {
                record.type = "USB转串口";
                record.info = info.device + " - USB转串口 (FTDI)";
            } else if (d.contains("ARDUINO")) {
                record.type = "Arduino";
                record.info = info.device + " - Arduino";
            } else if (d.contains("USB")) {
                record.type = "USB串口";
                record.info = info.device + " - " + info.description;
            } else {
                record.type = "串口";
                record.info = info.device + " - " + info.description;
            }
            {
                std::lock_guard<std::mutex> lock(_mutex);
                _available_ports.append(record);
            }
            records.append(record);
        }
    } catch (...) {
        return {};
    }
    return records;
}

// ---- connections ----

DriverFactory DeviceManager::_driver_factory_for(DeviceType type) const
{
    for (const auto& row : _device_class_map) {
        if (row.first == type)
            return row.second;
    }
    return factory_of<PowerSupply>();
}

std::shared_ptr<BaseDevice> DeviceManager::connect_device(const QString& resource_string)
{
    // Held across the probe, the pause and the driver's connect(), so a second caller for the same
    // resource waits and then finds the registered driver instead of opening another session.
    std::lock_guard<std::recursive_mutex> ops(_ops_mutex);
    const auto manager = rm();
    if (!manager)
        return nullptr;

    if (const auto existing = devices.get(resource_string)) {
        // A live driver is handed back without a word to the instrument: a second session on a
        // USB supply makes it report an error and drop the first.
        if (existing->is_alive())
            return existing;
        // A dead driver may well fail to disconnect. The failure is dropped so that its entry is
        // still removed and a fresh connection can be tried.
        ignoring_failures([&] { existing->disconnect(); });
        devices.remove(resource_string);
    }

    try {
        QString model;
        {
            // The block ends the probe's lifetime before the pause, so the handle is gone as well
            // as closed when the driver opens its session.
            auto probe = manager->open_resource(resource_string);
            probe->set_timeout_ms(5000);
            // Caught here so that a failed query still reaches the close() below and the
            // connection goes on. The empty model matches no row and is classified as
            // POWER_SUPPLY.
            try {
                const QStringList parts = strip_whitespace(probe->query("*IDN?")).split(',');
                if (parts.size() >= 2)
                    model = strip_whitespace(parts[1]);
            } catch (...) {
                // No identity: classified from the empty model.
            }
            probe->close();
        }
        // The probe is closed, and the instrument gets a moment, before the driver opens its own session.
        QThread::msleep(CONNECT_PAUSE_MS);

        const DeviceType detected = _identify_device_type_from_model(model);
        auto driver = _driver_factory_for(detected)(manager, resource_string);
        // Registration waits for a successful connect(), so lookups never find a driver from a
        // failed attempt; it is simply dropped.
        if (!driver || !driver->connect())
            return nullptr;
        devices.insert(resource_string, driver);
        return driver;
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<SerialDevice> DeviceManager::connect_serial_device(const QString& port, const QString& device_type)
{
    std::lock_guard<std::recursive_mutex> ops(_ops_mutex);
    // A registered port is answered as it stands, without a liveness test and whatever device_type
    // asks for. Dropping dead serial drivers is left to check_serial_devices_health().
    if (const auto existing = serial_devices.get(port))
        return existing;
    try {
        std::shared_ptr<SerialDevice> driver;
        if (device_type == "magnetic_field")
            driver = std::make_shared<MagneticFieldSupply>(port);
        else
            driver = std::make_shared<PulseGenerator>(port);
        if (!driver->connect())
            return nullptr;
        serial_devices.insert(port, driver);
        return driver;
    } catch (const std::exception& e) {
        console_line("连接串口设备失败: " + QString::fromUtf8(e.what()));
    } catch (...) {
        console_line("连接串口设备失败: unknown error");
    }
    return nullptr;
}

bool DeviceManager::disconnect_device(const QString& resource_string)
{
    std::lock_guard<std::recursive_mutex> ops(_ops_mutex);
    const auto driver = devices.get(resource_string);
    if (!driver)
        return false;
    // The order matters: the hook may still use the open driver, and the entry is removed only
    // after disconnect() returns. If disconnect() throws, the exception reaches the caller and the
    // driver stays registered for another attempt.
    _before_disconnect(resource_string);
    driver->disconnect();
    devices.remove(resource_string);
    return true;
}

namespace {

// disconnect() if the driver has it, else close(); a driver with neither is only dropped.
void release_serial_driver(SerialDevice& driver)
{
    if (auto* d = dynamic_cast<SerialDisconnectable*>(&driver))
        d->disconnect();
    else if (auto* c = dynamic_cast<SerialClosable*>(&driver))
        c->close();
}

}  // namespace

bool DeviceManager::disconnect_serial_device(const QString& port)
{
    std::lock_guard<std::recursive_mutex> ops(_ops_mutex);
    const auto driver = serial_devices.get(port);
    if (!driver)
        return false;
    // Runs with _ops_mutex held by this thread. The mutex is recursive, so a hook may call back
    // into the manager from the same thread, but one that waits for another thread's connect or
    // disconnect would hang.
    _before_disconnect(port);
    release_serial_driver(*driver);
    serial_devices.remove(port);
    return true;
}

void DeviceManager::set_before_disconnect(BeforeDisconnectHook hook)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _before_disconnect_hook = std::move(hook);
}

void DeviceManager::_before_disconnect(const QString& key)
{
    BeforeDisconnectHook hook;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Copied under the lock and called after it is released: _mutex is not recursive, so a
        // hook calling rm() or set_before_disconnect() would otherwise deadlock.
        hook = _before_disconnect_hook;
    }
    // A window's trouble never keeps an instrument connected.
    if (hook)
        ignoring_failures([&] { hook(key); });
}

void DeviceManager::disconnect_all()
{
    // Each disconnect below locks this mutex again, which works because it is recursive; holding
    // it here keeps other threads from connecting anything midway. VISA drivers go first, and the
    // first exception ends the walk with the remaining drivers still registered.
    std::lock_guard<std::recursive_mutex> ops(_ops_mutex);
    for (const QString& resource : devices.keys())
        disconnect_device(resource);
    for (const QString& port : serial_devices.keys())
        disconnect_serial_device(port);
}

// ---- health checks ----

std::shared_ptr<SerialPort> serial_port_of(const SerialDevice& driver)
{
    // The driver kind is found at run time; a kind not named here yields null, which
    // check_serial_devices_health() takes as dead.
    if (const auto* supply = dynamic_cast<const MagneticFieldSupply*>(&driver))
        return supply->_serial();
    if (const auto* board = dynamic_cast<const PulseGenerator*>(&driver))
        return board->serial;
    return nullptr;
}

QStringList DeviceManager::check_devices_health()
{
    std::lock_guard<std::recursive_mutex> ops(_ops_mutex);
    QStringList removed;
    // Iterates over a snapshot because entries are removed from the registry inside the loop.
    for (const auto& [resource, driver] : devices.snapshot()) {
        if (driver && driver->is_alive())
            continue;
        // A C++17 lambda cannot capture a structured binding by name, hence the copy into d. A
        // null entry skips this step and is just removed.
        if (driver)
            ignoring_failures([d = driver] { d->disconnect(); });
        devices.remove(resource);
        removed.append(resource);
    }
    return removed;
}

QStringList DeviceManager::check_serial_devices_health()
{
    std::lock_guard<std::recursive_mutex> ops(_ops_mutex);
    QStringList removed;
    for (const auto& [port, driver] : serial_devices.snapshot()) {
        bool alive = false;
        // An exception while looking at the port counts as a dead line, so one bad driver cannot
        // stop the check of the others.
        try {
            // Judged by the port object alone, no traffic: open, and its line not hung up.
            const auto line = driver ? serial_port_of(*driver) : nullptr;
            alive = line && line->is_open() && !line->peer_closed();
        } catch (...) {
            alive = false;
        }
        if (alive)
            continue;
        // dynamic_cast on a null pointer gives null, so an empty entry passes through here and is
        // only removed.
        if (auto* d = dynamic_cast<SerialDisconnectable*>(driver.get()))
            ignoring_failures([&] { d->disconnect(); });
        serial_devices.remove(port);
        removed.append(port);
    }
    return removed;
}

// ---- lookups ----

std::shared_ptr<BaseDevice> DeviceManager::get_device(const QString& resource_string) const
{
    return devices.get(resource_string);
}

std::shared_ptr<SerialDevice> DeviceManager::get_serial_device(const QString& port) const
{
    return serial_devices.get(port);
}

const DeviceManager::DeviceRegistry& DeviceManager::get_all_devices() const
{
    // A reference to the member itself, so it must not outlive this manager and its contents
    // change as devices come and go.
    return devices;
}

const DeviceManager::SerialRegistry& DeviceManager::get_all_serial_devices() const
{
    return serial_devices;
}

void DeviceManager::register_serial_device(const QString& port, std::shared_ptr<SerialDevice> driver)
{
    std::lock_guard<std::recursive_mutex> ops(_ops_mutex);
    // A null driver is ignored, leaving an existing entry under the port untouched.
    if (driver)
        serial_devices.insert(port, std::move(driver));
}

bool DeviceManager::unregister_serial_device(const QString& port)
{
    std::lock_guard<std::recursive_mutex> ops(_ops_mutex);
    return serial_devices.remove(port);
}

std::shared_ptr<ResourceManager> DeviceManager::rm() const
{
    // Handing out a shared_ptr copy lets callers work with the manager after the lock is released.
    std::lock_guard<std::mutex> lock(_mutex);
    return _rm;
}

QStringList DeviceManager::available_resources() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _available_resources;
}

QList<SerialPortRecord> DeviceManager::available_ports() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _available_ports;
}

// ---- classification ----

namespace {

// Rows are tried from top to bottom and the first match wins, so their order is part of the rule:
// moving a row or adding a short marker can change the class of models matched further down. An
// empty model gives NONE.
ModelRow model_row(const QString& model, const DeviceManager& manager)
{
    const QString s = model.toUpper();
    if (contains_any(s, {"344", "DMM", "3446", "3447"}))
        return ModelRow::MULTIMETER;
    // "DPO" is excluded because it contains "DP": a "DPO4" has to fall through to the oscilloscope
    // row.
    if (contains_any(s, {"E36", "PS", "IT6", "2200"}) || (s.contains("DP") && !s.contains("DPO")))
        return ModelRow::POWER_SUPPLY;
    if (s.contains("DL"))
        return ModelRow::ELECTRONIC_LOAD;
    // Must stay above the oscilloscope row, whose "DS" marker would also match thermal models such
    // as "DSC 3".
    if (manager._is_thermal_flow_meter(s))
        return ModelRow::THERMAL;
    if (contains_any(s, {"DS", "MSO", "DPO", "TDS", "TBS", "MDO", "DSO"}))
        return ModelRow::OSCILLOSCOPE;
    // The current source's own rating markers: without this row no current source could connect.
    if (contains_any(s, {"N690", "N790", "N890", "2260", "2280", "2380", "GEN", "IT60", "IT80", "62000", "6200P"}))
        return ModelRow::CURRENT_SOURCE;
    return ModelRow::NONE;
}

}  // namespace

DeviceType DeviceManager::_identify_device_type_from_model(const QString& model) const
{
    // There is no default label, so a compiler with switch warnings on can point out a ModelRow
    // added without an answer here.
    switch (model_row(model, *this)) {
    case ModelRow::MULTIMETER: return DeviceType::MULTIMETER;
    case ModelRow::POWER_SUPPLY: return DeviceType::POWER_SUPPLY;
    case ModelRow::ELECTRONIC_LOAD: return DeviceType::ELECTRONIC_LOAD;
    case ModelRow::THERMAL: return DeviceType::THERMAL_FLOW_METER;
    case ModelRow::OSCILLOSCOPE: return DeviceType::OSCILLOSCOPE;
    case ModelRow::CURRENT_SOURCE: return DeviceType::HIGH_POWER_CURRENT_SOURCE;
    case ModelRow::NONE: break;
    }
    // An unrecognised model is still given a driver kind, so that connecting can be attempted,
    // whereas the scan list labels the same model "未知".
    return DeviceType::POWER_SUPPLY;
}

QString DeviceManager::_guess_device_type(const QString& model) const
{
    switch (model_row(model, *this)) {
    case ModelRow::MULTIMETER: return "万用表";
    case ModelRow::POWER_SUPPLY: return "电源";
    case ModelRow::ELECTRONIC_LOAD: return "电子负载";
    case ModelRow::THERMAL: return "热流仪";
    case ModelRow::OSCILLOSCOPE: return "示波器";
    case ModelRow::CURRENT_SOURCE: return "大功率电流源";
    case ModelRow::NONE: break;
    }
    return "未知";
}

bool DeviceManager::_is_thermal_flow_meter(const QString& model) const
{
    // Matched as substrings at any position, with spaces kept as they are, which is why several
    // names appear both with and without one: "DSC 2" would not match "DSC2".
    static const char* const markers[] = {
        "DSC 2", "DSC2", "STA 4", "STA4", "STA 2", "STA2",
        "Q20", "Q200", "Q600", "Q800", "DISCOVERY",
        "PT1600", "L75", "L76", "L81",
        "DSC 1", "DSC1", "DSC 3", "DSC3", "DSC 5", "DSC5", "TGA/DSC", "TMA",
        "DSC 8", "DSC8", "STA 6", "STA6", "TGA 4",
        "DSC-", "DTG-", "TMA-", "STA-",
        "STA7000", "DSC7000", "TMA7000",
        "HS-DSC", "JW-BK", "DZ-DSC", "JB-DSC", "XAZ",
    };
    // Upper-cased here as well, because this method is public and can be called with a model in
    // its original case.
    const QString s = model.toUpper();
    for (const char* m : markers) {
        if (s.contains(QString::fromUtf8(m)))
            return true;
    }
    return false;
}
