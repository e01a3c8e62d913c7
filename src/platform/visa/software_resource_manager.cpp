/*
 * Lists instruments and opens sessions to them by VISA resource name. A listing joins static names
 * (given, or read from the resource list file) with usbtmc devices found in sysfs and the system's
 * serial ports, then filters them by the query. Opening parses the name and picks a transport by
 * its kind; a USB name is turned into a device path by the same sysfs scan. The manager holds its
 * sessions weakly, so close() can shut those still alive, and once closed it refuses to list or
 * open. Callers of the accessor at the end share one manager until it is closed or released.
 */
#include "platform/visa/software_resource_manager.h"

#include "platform/serial/port_lister.h"
#include "platform/visa/backends.h"
#include "platform/visa/hislip_session.h"
#include "platform/visa/resource_list_file.h"
#include "platform/visa/resource_name.h"
#include "platform/visa/stream_session.h"
#include "platform/visa/visa_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

namespace {

constexpr int SERIAL_DEFAULT_BAUDRATE = 9600;

// A file that cannot be opened reads as empty text, which the number parsing in the caller then
// rejects.
QString read_sysfs_text(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.read(4096)).trimmed();
}

}  // namespace

QList<UsbtmcDevice> list_usbtmc_devices(const QString& sysfs_root)
{
    QList<UsbtmcDevice> devices;
    const QDir class_dir(sysfs_root + QStringLiteral("/class/usbtmc"));
    // Sorted by name, so usbtmc10 comes before usbtmc2; open_resource() takes the first match in
    // this order.
    const QStringList entries = class_dir.entryList(QStringList{QStringLiteral("usbtmc*")}, QDir::Dirs | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& entry : entries) {
        // <class>/usbtmcN/device is the USB interface; its parent is the USB device.
        const QString interface_dir = QFileInfo(class_dir.filePath(entry + QStringLiteral("/device"))).canonicalFilePath();
        if (interface_dir.isEmpty())
            continue;
        // Stepping up to the parent only works on the resolved path: through the class link it
        // would lead back to usbtmcN.
        const QString device_dir = QFileInfo(interface_dir).path();
        bool ok_v = false, ok_p = false;
        const uint vid = read_sysfs_text(device_dir + QStringLiteral("/idVendor")).toUInt(&ok_v, 16);
        const uint pid = read_sysfs_text(device_dir + QStringLiteral("/idProduct")).toUInt(&ok_p, 16);
        // The range check keeps the casts to quint16 below from cutting off bits.
        if (!ok_v || !ok_p || vid > 0xFFFF || pid > 0xFFFF)
            continue;
        QString serial = read_sysfs_text(device_dir + QStringLiteral("/serial"));
        // A serial number with the separator in it would not parse back; such devices are rare.
        if (serial.isEmpty() || serial.contains(QLatin1String("::")))
            serial = QStringLiteral("0");
        bool ok_i = false;
        const int iface = read_sysfs_text(interface_dir + QStringLiteral("/bInterfaceNumber")).toInt(&ok_i, 16);
        devices.append({usb_resource_name(static_cast<quint16>(vid), static_cast<quint16>(pid), serial, ok_i ? iface : 0),
                        QStringLiteral("/dev/") + entry});
    }
    return devices;
}

SoftwareResourceManager::SoftwareResourceManager() = default;

SoftwareResourceManager::SoftwareResourceManager(const QStringList& static_resources, bool discover, const QString& sysfs_root)
    : static_resources_(static_resources), discover_(discover), sysfs_root_(sysfs_root)
{
}

SoftwareResourceManager::~SoftwareResourceManager()
{
    close();
}

QStringList SoftwareResourceManager::list_resources(const QString& query)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            throw VisaError(VI_ERROR_INV_OBJECT);
    }
    QStringList all;
    QSet<QString> seen;
    // A given list replaces the file even when it is empty.
    const QStringList statics = static_resources_ ? *static_resources_ : read_resource_list_file(resource_list_file_path());
    for (const QString& r : statics)
        append_unique_resource(all, seen, r);
    if (discover_) {
        for (const UsbtmcDevice& d : list_usbtmc_devices(sysfs_root_))
            append_unique_resource(all, seen, d.resource);
        for (const SerialPortInfo& p : list_system_serial_ports())
            append_unique_resource(all, seen, QStringLiteral("ASRL%1::INSTR").arg(p.device));
    }
    QStringList matching;
    for (const QString& r : all) {
        if (visa_match(query, r))
            matching.append(r);
    }
    return matching;
}

// The lock is not held while a transport opens, so a slow connection does not block close() or
// is_closed(). That is why closed_ is checked before and after.
std::shared_ptr<Session> SoftwareResourceManager::open_resource(const QString& name)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            throw VisaError(VI_ERROR_INV_OBJECT);
    }
    const auto a = parse_resource_name(name);
    if (!a)
        throw VisaError(VI_ERROR_INV_RSRC_NAME, QStringLiteral("(%1)").arg(name));
    const int timeout = DEFAULT_SESSION_TIMEOUT_MS;
    std::shared_ptr<Session> session;
    switch (a->kind) {
    case ResourceAddress::Kind::SOCKET:
        session = std::make_shared<StreamSession>(name, open_tcp_transport(a->host, a->port, timeout), timeout);
        break;
    case ResourceAddress::Kind::HISLIP:
        session = open_hislip_session(a->host, a->port, a->hislip_sub_address, timeout);
        // Keep the caller's spelling, as every other back-end does.
        if (auto* h = dynamic_cast<HislipSession*>(session.get()))
            h->set_resource_name(name);
        break;
    case ResourceAddress::Kind::VXI11:
        session = std::make_shared<StreamSession>(name, open_vxi11_transport(a->host, a->lan_device_name, timeout), timeout);
        break;
    case ResourceAddress::Kind::SERIAL:
        session = std::make_shared<StreamSession>(name, open_serial_transport(a->serial_device, SERIAL_DEFAULT_BAUDRATE), timeout);
        break;
    case ResourceAddress::Kind::USB: {
        // Points into devices, which must therefore outlive the open below.
        const UsbtmcDevice* found = nullptr;
        const QList<UsbtmcDevice> devices = list_usbtmc_devices(sysfs_root_);
        for (const UsbtmcDevice& d : devices) {
            const auto listed = parse_resource_name(d.resource);
            // A negative interface in the asked name accepts any interface. A listed name without
            // one counts as interface 0, so asking for 0 finds it and asking for 1 does not.
            if (listed && listed->vendor_id == a->vendor_id && listed->product_id == a->product_id &&
                listed->usb_serial.compare(a->usb_serial, Qt::CaseInsensitive) == 0 &&
                (a->usb_interface < 0 || qMax(listed->usb_interface, 0) == a->usb_interface)) {
                found = &d;
                break;
            }
        }
        if (!found)
            throw VisaError(VI_ERROR_RSRC_NFOUND, QStringLiteral("(%1)").arg(name));
        session = std::make_shared<StreamSession>(name, open_usbtmc_transport(found->device), timeout);
        break;
    }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // close() may have run during the open and could not see this session yet, so it is closed
    // here.
    if (closed_) {
        session->close();
        throw VisaError(VI_ERROR_INV_OBJECT);
    }
    // Forget sessions that are gone, keep the rest for close().
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(), [](const std::weak_ptr<Session>& w) { return w.expired(); }),
                    sessions_.end());
    sessions_.push_back(session);
    return session;
}

void SoftwareResourceManager::close()
{
    // The sessions are closed outside the lock, because closing a StreamSession waits for its
    // running call. Setting closed_ and taking the list under one lock means that a concurrent
    // open_resource() is either in this list or sees closed_. A second call finds the list empty.
    std::vector<std::weak_ptr<Session>> sessions;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        sessions.swap(sessions_);
    }
    // Closing the manager closes every session it opened, as VISA does.
    for (const auto& w : sessions) {
        if (auto s = w.lock())
            s->close();
    }
}

bool SoftwareResourceManager::is_closed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

std::shared_ptr<ResourceManager> open_software_resource_manager()
{
    static std::mutex m;
    // Weak, so the manager goes away with its last user; the next call then makes a new one.
    static std::weak_ptr<SoftwareResourceManager> current;
    std::lock_guard<std::mutex> lock(m);
    auto rm = current.lock();
    if (!rm || rm->is_closed()) {
        rm = std::make_shared<SoftwareResourceManager>();
        current = rm;
    }
    return rm;
}
