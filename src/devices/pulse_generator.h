#pragma once
// Driver of the STM32G474 pulse-generator board on a serial port (115200 baud, 8N1, framed
// binary protocol). Not a BaseDevice.

#include <QString>

#include <atomic>
#include <memory>

#include "devices/base.h"

class SerialPort;

class PulseGenerator : public SerialDevice, public SerialDisconnectable {
public:
    explicit PulseGenerator(const QString& port, int baudrate = 115200);
    ~PulseGenerator() override;

    // Opens the port (0.5 s read and write time-outs), waits 0.1 s and clears both buffers.
    bool connect() override;
    // Closes the port (close errors ignored) and drops it; never fails.
    void disconnect() override;
    QString class_name() const override;

    QString port;
    int baudrate;
    // The open port, or null before connect() and after disconnect().
    std::shared_ptr<SerialPort> serial;
    // Callers may clear it themselves while the port stays open.
    std::atomic<bool> connected{false};
    int timeout_ms = 500;
};
