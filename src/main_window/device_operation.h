#pragma once
// Marks a device operation (scan, connect/disconnect batch, health check) as running for the
// auto-refresh tick, which then waits for a later interval. Nested operations count too.

#include "main_window/main_window.h"

class DeviceOperationScope {
public:
    explicit DeviceOperationScope(MainWindow& window) : window_(window) { ++window_._device_operation_depth; }
    ~DeviceOperationScope() { --window_._device_operation_depth; }
    DeviceOperationScope(const DeviceOperationScope&) = delete;
    DeviceOperationScope& operator=(const DeviceOperationScope&) = delete;

private:
    MainWindow& window_;
};
