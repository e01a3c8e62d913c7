#pragma once
// Pieces that every instrument panel builds the same way.

#include <QString>

class BaseDevice;
class QGroupBox;
class QLabel;
class QPushButton;

class QWidget;

// Model and brand of `device` escaped for a rich-text label ("N/A" each without one): the
// identification comes from the instrument and is shown as text, never as markup.
struct DeviceIdentityHtml {
    QString model;
    QString brand;
};
DeviceIdentityHtml device_identity_html(const BaseDevice* device);

// The "设备信息" group with model and brand of `device` ("N/A" without one). The label is returned
// through `label` so the panel can keep it as its field.
QGroupBox* make_device_info_group(const BaseDevice* device, QWidget* parent, QLabel** label);

// A readout label: "Consolas", bold, at `points`, with its style sheet.
QLabel* make_readout_label(const QString& text, int points, const QString& style);

// A button style sheet: white bold text, 8 px radius, the background and its hover colour;
// `extra` adds declarations to the plain rule ("font-size: 16px;").
QString button_look(const QString& background, const QString& hover, const QString& extra = QString());

// The output switch's two faces: "关闭输出" with `on_look` while on, "开启输出" with `off_look` otherwise.
void show_output_button(QPushButton* button, bool on, const QString& on_look, const QString& off_look);
