#pragma once
// The one registry of connected instruments: VISA drivers by resource string, serial drivers by
// port name. It scans, classifies, connects, disconnects and checks health; everyone else borrows
// drivers from it. The registries are locked and edited only through the operations below, so the
// flow worker may look drivers up while the GUI thread connects and disconnects.

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/ordered_registry.h"
#include "devices/base.h"

class ResourceManager;
class SerialPort;

// One row of the VISA scan.
struct VisaResourceRecord {
    QString resource;
    QString type;   // scan-list label, or the connected driver's kind text
    QString info;   // "<brand> <model>", "" or "无法识别"

    bool operator==(const VisaResourceRecord& o) const
    {
        return resource == o.resource && type == o.type && info == o.info;
    }
};

// One row of the serial-port scan.
struct SerialPortRecord {
    QString port;   // device path, "/dev/ttyUSB0"
    QString desc;
    QString hwid;   // empty when the port has none
    QString type;   // "USB转串口", "Arduino", "USB串口" or "串口"
    QString info;

    bool operator==(const SerialPortRecord& o) const
    {
        return port == o.port && desc == o.desc && hwid == o.hwid && type == o.type && info == o.info;
    }
};

// The port a serial driver talks through (the field supply's, the pulse board's), or null.
std::shared_ptr<SerialPort> serial_port_of(const SerialDevice& driver);

// Makes a resource manager; throws (VisaError or any std::exception) when it cannot.
using ResourceManagerFactory = std::function<std::shared_ptr<ResourceManager>()>;
// Builds a VISA driver for (resource manager, resource string).
using DriverFactory = std::function<std::shared_ptr<BaseDevice>(std::shared_ptr<ResourceManager>, const QString&)>;
// Told the key (resource string or port) of a registered driver about to be closed, while it is
// still registered and open.
using BeforeDisconnectHook = std::function<void(const QString& key)>;

class DeviceManager {
public:
    using DeviceRegistry = OrderedRegistry<std::shared_ptr<BaseDevice>>;
    using SerialRegistry = OrderedRegistry<std::shared_ptr<SerialDevice>>;

    // initialize() tries system_factory first, then software_factory; an empty factory means the
    // platform's own (open_system_resource_manager / open_software_resource_manager).
    explicit DeviceManager(ResourceManagerFactory system_factory = {}, ResourceManagerFactory software_factory = {});
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // ---- discovery ----
    bool initialize();
    QList<VisaResourceRecord> scan_devices();
    QList<SerialPortRecord> scan_serial_ports();

    // ---- connections ----
    // The registered driver if it is alive (no I/O), else a newly connected one, or null.
    std::shared_ptr<BaseDevice> connect_device(const QString& resource_string);
    // device_type "magnetic_field" builds a MagneticFieldSupply, anything else a PulseGenerator.
    std::shared_ptr<SerialDevice> connect_serial_device(const QString& port, const QString& device_type = "pulse");
    bool disconnect_device(const QString& resource_string);
    // Passes on what the driver's disconnect()/close() throws; the entry then stays registered.
    bool disconnect_serial_device(const QString& port);
    void disconnect_all();
    // Called by the two disconnects above before they close a driver, so that a run switching one
    // of its outputs (set by the window that owns the runs) ends first. What it throws is dropped.
    // The health checks do not call it: the drivers they drop are dead already.
    void set_before_disconnect(BeforeDisconnectHook hook);

    // ---- passive health checks: drop dead drivers, answer their keys in registration order ----
    QStringList check_devices_health();
    QStringList check_serial_devices_health();

    // ---- lookups (no I/O) ----
    std::shared_ptr<BaseDevice> get_device(const QString& resource_string) const;
    std::shared_ptr<SerialDevice> get_serial_device(const QString& port) const;
    // The live registries, read-only: iterate snapshot(), look up with get()/contains().
    const DeviceRegistry& get_all_devices() const;
    const SerialRegistry& get_all_serial_devices() const;

    // The magnetic-field window registers a supply it opened itself (replacing any entry under the
    // port, keeping its position) and removes that entry again without touching the driver.
    void register_serial_device(const QString& port, std::shared_ptr<SerialDevice> driver);
    bool unregister_serial_device(const QString& port);

    // The resource manager of the last successful initialize(), or null.
    std::shared_ptr<ResourceManager> rm() const;
    // Every resource string of the last VISA listing / the records of the last serial scan.
    QStringList available_resources() const;
    QList<SerialPortRecord> available_ports() const;

    // ---- classification rules (pure) ----
    DeviceType _identify_device_type_from_model(const QString& model) const;
    QString _guess_device_type(const QString& model) const;
    bool _is_thermal_flow_meter(const QString& model) const;

    // Pause between closing the connection probe and the driver opening its own session.
    static constexpr int CONNECT_PAUSE_MS = 100;

    // DeviceType -> driver class; kinds without a row get PowerSupply.
    std::vector<std::pair<DeviceType, DriverFactory>> _device_class_map;

private:
    DriverFactory _driver_factory_for(DeviceType type) const;

    ResourceManagerFactory _system_factory;
    ResourceManagerFactory _software_factory;

    // Tells the hook that key is about to be closed.
    void _before_disconnect(const QString& key);

    // Serialises the operations that change the registries (lookups never wait for it).
    std::recursive_mutex _ops_mutex;
    mutable std::mutex _mutex;  // guards _rm, _available_resources, _available_ports, _before_disconnect_hook
    BeforeDisconnectHook _before_disconnect_hook;
    std::shared_ptr<ResourceManager> _rm;
    QStringList _available_resources;
    QList<SerialPortRecord> _available_ports;

    DeviceRegistry devices;
    SerialRegistry serial_devices;
};
