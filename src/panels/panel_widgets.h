#pragma once
// Pieces that every instrument panel builds the same way.

#include <functional>

#include <QList>
#include <QString>

class BaseDevice;
class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QTimer;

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

// A panel's log line, in the run log of the nearest window above it that takes panel lines, or on the
// console ("[level] message") when there is none.
void panel_log(QWidget* panel, const QString& message, const QString& level);

// Readouts greyed as stale (their last values kept), or given their own look back. The label's
// "stale" property tells which.
void show_readouts_stale(const QList<QLabel*>& readouts, bool stale);

// A panel's live polling has ended on failures: the ERROR line "实时监控已停止: <reason>", the
// readouts kept but stale, and the monitor box (when the panel has one) unticked.
void show_polling_stopped(QWidget* panel, const QString& reason, const QList<QLabel*>& readouts,
                          QCheckBox* monitor = nullptr);

// One tick of a panel's timer poll: `poll` runs while the driver is connected (an exception ends that
// tick silently). Once the driver is found failed (its instrument lost, by this tick or by anyone),
// the timer stops and the panel says so as show_polling_stopped does, with the tick's failure reason.
void run_panel_poll(QWidget* panel, const BaseDevice* device, QTimer* timer, const QList<QLabel*>& readouts,
                    const std::function<void()>& poll);
