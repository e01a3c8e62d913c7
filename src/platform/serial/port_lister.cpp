/*
 * Lists serial ports by merging what Qt enumerates with the serial entries of the resource list
 * file, without repeating a device path. For USB ports it also composes a hardware id from the USB
 * identifiers and the port's place in sysfs. A lister installed through set_serial_port_lister
 * replaces the whole merge; it is shared by all threads and guarded by lister_mutex.
 */
#include "platform/serial/port_lister.h"

#include "platform/visa/resource_name.h"
#include "platform/visa/resource_list_file.h"

#include <QFile>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <QSet>

#include <mutex>

namespace {

std::mutex lister_mutex;
// Hold lister_mutex while using the returned reference. The static is built on first call, so it
// exists even for a caller that runs during static initialisation.
std::function<QList<SerialPortInfo>()>& injected_lister()
{
    static std::function<QList<SerialPortInfo>()> lister;
    return lister;
}

// The USB port path of a tty ("1-1.2", or "1-1.2:1.0" on devices with several interfaces), from sysfs.
QString usb_location(const QString& port_name)
{
    // For example, ttyUSB0 resolves to .../1-1.2/1-1.2:1.0/ttyUSB0; the last part has no colon, so
    // the path moves up to 1-1.2:1.0 and device_dir ends in 1-1.2. A missing link gives an empty
    // path.
    QString path = QFileInfo(QStringLiteral("/sys/class/tty/%1/device").arg(port_name)).canonicalFilePath();
    if (path.isEmpty())
        return {};
    // usb-serial adapters (ttyUSB) hang one level below their interface, ACM devices are the interface.
    if (!QFileInfo(path).fileName().contains(QLatin1Char(':')))
        path = QFileInfo(path).path();
    const QString interface_name = QFileInfo(path).fileName();
    const QString device_dir = QFileInfo(path).path();
    // Still no colon means the parent isn't a USB interface, so there is no location to report.
    if (!interface_name.contains(QLatin1Char(':')))
        return {};
    QFile f(device_dir + QStringLiteral("/bNumInterfaces"));
    // An unreadable count is taken as one interface, which yields the plain device name.
    const int interfaces = f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toInt() : 1;
    return interfaces > 1 ? interface_name : QFileInfo(device_dir).fileName();
}

QString hardware_id(const QSerialPortInfo& info)
{
    if (!info.hasVendorIdentifier())
        return {};
    // Pads to four upper-case digits: 0x1a becomes "001A".
    const auto hex4 = [](quint16 v) { return QStringLiteral("%1").arg(v, 4, 16, QLatin1Char('0')).toUpper(); };
    QString hwid = QStringLiteral("USB VID:PID=%1:%2")
                       .arg(hex4(info.vendorIdentifier()), hex4(info.hasProductIdentifier() ? info.productIdentifier() : 0));
    if (!info.serialNumber().isEmpty())
        hwid += QStringLiteral(" SER=") + info.serialNumber();
    const QString location = usb_location(info.portName());
    if (!location.isEmpty())
        hwid += QStringLiteral(" LOCATION=") + location;
    return hwid;
}

}  // namespace

QList<SerialPortInfo> list_system_serial_ports()
{
    QList<SerialPortInfo> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        SerialPortInfo p;
        p.device = info.systemLocation();
        p.description = info.description().isEmpty() ? QStringLiteral("n/a") : info.description();
        p.hwid = hardware_id(info);
        ports.append(p);
    }
    return ports;
}

// Names that don't parse and addresses of other kinds are skipped; the order of the rest is kept.
QList<SerialPortInfo> configured_serial_ports(const QStringList& resources)
{
    QList<SerialPortInfo> ports;
    for (const QString& r : resources) {
        const auto a = parse_resource_name(r);
        if (a && a->kind == ResourceAddress::Kind::SERIAL)
            ports.append({a->serial_device, QStringLiteral("Configured serial port"), QString()});
    }
    return ports;
}

QList<SerialPortInfo> list_serial_ports()
{
    std::function<QList<SerialPortInfo>()> lister;
    {
        // Only the copy is made under the lock. The call happens after release, so a lister may
        // itself call set_serial_port_lister without deadlocking.
        std::lock_guard<std::mutex> lock(lister_mutex);
        lister = injected_lister();
    }
    if (lister)
        return lister();
    QList<SerialPortInfo> ports = list_system_serial_ports();
    // System ports go in first, so their description and hardware id win over a configured entry
    // with the same path. Paths are compared as exact text.
    QSet<QString> seen;
    for (const SerialPortInfo& p : ports)
        seen.insert(p.device);
    for (const SerialPortInfo& p : configured_serial_ports(read_resource_list_file(resource_list_file_path()))) {
        if (!seen.contains(p.device)) {
            seen.insert(p.device);
            ports.append(p);
        }
    }
    return ports;
}

// An empty function brings back the normal listing.
void set_serial_port_lister(std::function<QList<SerialPortInfo>()> lister)
{
    std::lock_guard<std::mutex> lock(lister_mutex);
    injected_lister() = std::move(lister);
}
