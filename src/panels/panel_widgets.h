#pragma once
// Pieces that every instrument panel builds the same way.

#include <functional>
#include <optional>

#include <QList>
#include <QObject>
#include <QString>

class BaseDevice;
class PanelLogTarget;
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

// An on/off switch button whose face follows the driver's cached state: a GUI timer reads `state`
// every FOLLOW_MS (no instrument traffic; the drivers keep it lock-free) and repaints on any change,
// whoever switched (this panel, a flow step on the worker thread, a sweep). A press is decided by
// the face last painted, never by the button's text or a fresh read: a face that offers off sends
// off. An unknown state (a switch whose outcome a time-out hid) keeps the last face, greyed.
class SwitchButton : public QObject {
    Q_OBJECT
public:
    static constexpr int FOLLOW_MS = 100;

    struct Faces {
        QString on_text;    // shown while on: offers to switch off
        QString off_text;   // shown while off: offers to switch on
        QString on_look;
        QString off_look;
    };
    // "关闭输出" / "开启输出" with the two looks.
    static Faces output_faces(const QString& on_look, const QString& off_look);

    using StateReader = std::function<std::optional<bool>()>;
    // Paints at once and then follows `state`; owned by the button.
    SwitchButton(QPushButton* button, Faces faces, StateReader state);

    // Reads the state and repaints now (after this panel's own switch, a channel change).
    void refresh();
    // The state last painted (none: unknown).
    std::optional<bool> painted() const { return painted_; }
    // Whether the face now shown offers to switch off (the state a press asks for is the other one).
    bool offers_off() const { return offers_off_; }
    QPushButton* button() const { return button_; }

private:
    void _paint(std::optional<bool> state);

    QPushButton* button_;
    Faces faces_;
    StateReader state_;
    std::optional<bool> painted_;
    bool offers_off_ = false;
    bool painted_once_ = false;
};

// A panel's log line, in the run log of the nearest window above it that takes panel lines, or on the
// console ("[level] message") when there is none.
void panel_log(QWidget* panel, const QString& message, const QString& level);
// The nearest window above the panel that takes panel lines, or none.
PanelLogTarget* panel_log_target(const QWidget* panel);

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
