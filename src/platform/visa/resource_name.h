#pragma once

// Parsing of VISA resource strings into what a back-end needs to open them.

#include <QString>

#include <optional>

struct ResourceAddress {
    enum class Kind { SOCKET, VXI11, HISLIP, SERIAL, USB };
    Kind kind = Kind::SOCKET;
    int board = 0;
    QString host;              // TCPIP
    int port = 0;              // SOCKET port; HiSLIP port (HISLIP_DEFAULT_PORT unless given)
    QString lan_device_name;   // VXI-11 ("inst0" unless given)
    QString hislip_sub_address;// "hislip0"
    QString serial_device;     // "/dev/ttyUSB0"
    quint16 vendor_id = 0, product_id = 0;  // USB
    QString usb_serial;
    int usb_interface = -1;    // -1: not given
};

// nullopt for a string that names no resource this layer knows.
std::optional<ResourceAddress> parse_resource_name(const QString& name);

// The canonical listing form of a usbtmc device: "USB0::0x1AB1::0x0E11::SERIAL[::n]::INSTR".
QString usb_resource_name(quint16 vendor_id, quint16 product_id, const QString& serial, int interface_number);
