#include "devices/pulse_generator.h"

#include "common/console.h"
#include "platform/serial/serial_port.h"

#include <QThread>

#include <exception>

PulseGenerator::PulseGenerator(const QString& port, int baudrate) : port(port), baudrate(baudrate) {}

PulseGenerator::~PulseGenerator() = default;

bool PulseGenerator::connect()
{
    try {
        auto port_object = std::make_shared<SerialPort>();
        port_object->open(port, baudrate, timeout_ms, timeout_ms);
        serial = port_object;
        // The board needs a moment after the port opens before it takes frames.
        QThread::msleep(100);
        port_object->reset_input_buffer();
        port_object->reset_output_buffer();
        connected = true;
        return true;
    } catch (const std::exception& e) {
        console_line("连接失败: " + QString::fromUtf8(e.what()));
        return false;
    }
}

void PulseGenerator::disconnect()
{
    if (serial) {
        try {
            serial->close();
        } catch (...) {
            // The port is dropped even when it will not close cleanly.
        }
        serial.reset();
    }
    connected = false;
}

QString PulseGenerator::class_name() const
{
    return "PulseGenerator";
}
