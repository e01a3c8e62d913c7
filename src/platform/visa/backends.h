#pragma once

// The software back-ends' ways of opening a transport. All throw VisaError.

#include "platform/visa/transport.h"

#include <QString>

#include <memory>

// TCP with TCP_NODELAY, connected within timeout_ms.
std::unique_ptr<Transport> open_tcp_transport(const QString& host, int port, int timeout_ms);
// A serial device at 8N1 without flow control.
std::unique_ptr<Transport> open_serial_transport(const QString& device, int baudrate);
// A kernel usbtmc character device ("/dev/usbtmc0").
std::unique_ptr<Transport> open_usbtmc_transport(const QString& device);
// VXI-11 (through liblxi) to the LAN device name on host.
std::unique_ptr<Transport> open_vxi11_transport(const QString& host, const QString& lan_device_name, int timeout_ms);
