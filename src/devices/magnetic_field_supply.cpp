#include "devices/magnetic_field_supply.h"

#include "common/console.h"
#include "platform/serial/serial_port.h"

#include <exception>

MagneticFieldSupply::MagneticFieldSupply(const QString& port, int baudrate, int timeout_ms)
    : port(port), baudrate(baudrate), timeout_ms(timeout_ms)
{
}

MagneticFieldSupply::~MagneticFieldSupply() = default;

bool MagneticFieldSupply::connect()
{
    try {
        auto serial = std::make_shared<SerialPort>();
        serial->open(port, baudrate, timeout_ms, timeout_ms);
        _serial = std::move(serial);
        state = DeviceState::CONNECTED;
        console_line("磁场电源已连接: " + port + " (" + QString::number(baudrate) + " baud)");
        return true;
    } catch (const SerialError& e) {
        state = DeviceState::ERROR;
        console_line("连接失败: " + QString::fromUtf8(e.what()));
    } catch (const std::exception& e) {
        state = DeviceState::ERROR;
        console_line("未知错误: " + QString::fromUtf8(e.what()));
    }
    return false;
}

void MagneticFieldSupply::disconnect()
{
    if (_serial && _serial->is_open()) {
        _serial->close();
        state = DeviceState::DISCONNECTED;
        console_line("磁场电源已断开");
    }
}

QString MagneticFieldSupply::class_name() const
{
    return "MagneticFieldSupply";
}
