#pragma once

#include <QList>
#include <QStringList>
#include <QString>

#include <functional>

struct SerialPortInfo {
    QString device;       // "/dev/ttyUSB0"
    QString description;
    QString hwid;         // "USB VID:PID=1A86:7523 SER=... LOCATION=..." or empty
};

// The injected lister if one is set, else the system's ports plus the serial ports named in the
// resource list file (pseudo-terminals are not enumerated by the system).
QList<SerialPortInfo> list_serial_ports();
// nullptr restores the default.
void set_serial_port_lister(std::function<QList<SerialPortInfo>()> lister);

// The system's ports only (QSerialPortInfo).
QList<SerialPortInfo> list_system_serial_ports();
// The serial ports (ASRL<device>::INSTR) among resource strings, as configured ports.
QList<SerialPortInfo> configured_serial_ports(const QStringList& resources);
