#pragma once
// Magnetic-field supply: a programmable DC supply feeding a coil pair, driven over a serial port
// with line-terminated SCPI text. Not a BaseDevice; it keeps a state enumeration of its own.

#include <QString>

#include <atomic>
#include <memory>

#include "common/enum_table.h"
#include "devices/base.h"

class SerialPort;

class MagneticFieldSupply : public SerialDevice, public SerialDisconnectable {
public:
    // Same members and texts as the shared DeviceState, without BUSY; compare by member name.
    enum class DeviceState { DISCONNECTED, CONNECTED, ERROR };

    explicit MagneticFieldSupply(const QString& port = "/dev/ttyS0", int baudrate = 9600, int timeout_ms = 1000);
    ~MagneticFieldSupply() override;

    // Opens the port 8N1 without flow control; a port that opens counts as connected.
    bool connect() override;
    // Closes an open port (a close failure reaches the caller); _serial keeps the closed port.
    void disconnect() override;
    QString class_name() const override;

    QString port;
    int baudrate;
    int timeout_ms;
    // The port of the last successful connect(), open or closed; null before.
    std::shared_ptr<SerialPort> _serial;
    std::atomic<DeviceState> state{DeviceState::DISCONNECTED};
};

TORVANE_ENUM_TABLE(MagneticFieldSupply::DeviceState,
    {MagneticFieldSupply::DeviceState::DISCONNECTED, "DISCONNECTED", "未连接"},
    {MagneticFieldSupply::DeviceState::CONNECTED, "CONNECTED", "已连接"},
    {MagneticFieldSupply::DeviceState::ERROR, "ERROR", "错误"})
