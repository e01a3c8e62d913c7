#pragma once
// Pieces that every instrument panel builds the same way.

class BaseDevice;
class QGroupBox;
class QLabel;
class QWidget;

// The "设备信息" group with model and brand of `device` ("N/A" without one). The label is returned
// through `label` so the panel can keep it as its field.
QGroupBox* make_device_info_group(const BaseDevice* device, QWidget* parent, QLabel** label);
