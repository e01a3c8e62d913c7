/*
 * Builds the labels, groups and button styles that instrument panels share, and keeps what they
 * show in step with the driver. SwitchButton reads a state callback from a timer and repaints only
 * on a change. run_panel_poll carries out one polling tick and, once the driver is in ERROR, hands
 * over to show_polling_stopped, which logs through panel_log and greys the readouts. Dynamic
 * properties on the labels remember their stale flag and live style between calls.
 */
#include "panels/panel_widgets.h"

#include <QCheckBox>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVariant>
#include <QVBoxLayout>

#include <utility>

#include "common/console.h"
#include "common/failure_reason.h"
#include "devices/base.h"
#include "panels/panel_log.h"

namespace {

const char* const STALE_PROPERTY = "stale";
const char* const LIVE_STYLE_PROPERTY = "live_style";
const QString STALE_LOOK = QStringLiteral("color: #9E9E9E;");
// A switch whose state is unknown: its last face, greyed (laid over that face's own look, so its
// font and shape stay).
const QString UNKNOWN_BUTTON_GREY = QStringLiteral(
    " QPushButton { background-color: #BDBDBD; color: #616161; }"
    " QPushButton:hover { background-color: #9E9E9E; }");

}  // namespace

DeviceIdentityHtml device_identity_html(const BaseDevice* device)
{
    if (!device)
        return {QStringLiteral("N/A"), QStringLiteral("N/A")};
    return {device->model.toHtmlEscaped(), display_text(device->brand).toHtmlEscaped()};
}

QGroupBox* make_device_info_group(const BaseDevice* device, QWidget* parent, QLabel** label)
{
    auto* group = new QGroupBox(QStringLiteral("设备信息"), parent);
    auto* layout = new QVBoxLayout(group);
    const DeviceIdentityHtml id = device_identity_html(device);
    auto* info = new QLabel(QStringLiteral("<b>型号:</b> ") + id.model + QStringLiteral("<br><b>品牌:</b> ") + id.brand,
                            group);
    // Rich text is needed for the bold captions, which is why the values must arrive escaped: a
    // model "A<B" comes in as "A&lt;B" and shows as typed.
    info->setTextFormat(Qt::RichText);
    info->setFont(QFont(QStringLiteral("Microsoft YaHei"), 10));
    layout->addWidget(info);
    if (label) *label = info;
    return group;
}

QLabel* make_readout_label(const QString& text, int points, const QString& style)
{
    // Created without a parent, so the caller must place it in a layout or otherwise take
    // ownership.
    auto* label = new QLabel(text);
    QFont font(QStringLiteral("Consolas"), points);
    font.setBold(true);
    label->setFont(font);
    label->setStyleSheet(style);
    return label;
}

QString button_look(const QString& background, const QString& hover, const QString& extra)
{
    // `extra` must end with a semicolon because " color: white;" follows it directly: "font-size:
    // 16px;" gives "...; font-size: 16px; color: white; ...". The fixed declarations come later
    // and win over the same property in `extra`.
    const QString more = extra.isEmpty() ? QString() : QStringLiteral(" ") + extra;
    return QStringLiteral("QPushButton { background-color: %1;%2 color: white; font-weight: bold; border-radius: 8px; }"
                          " QPushButton:hover { background-color: %3; }")
        .arg(background, more, hover);
}

SwitchButton::Faces SwitchButton::output_faces(const QString& on_look, const QString& off_look)
{
    return {QStringLiteral("关闭输出"), QStringLiteral("开启输出"), on_look, off_look};
}

SwitchButton::SwitchButton(QPushButton* button, Faces faces, StateReader state)
    : QObject(button), button_(button), faces_(std::move(faces)), state_(std::move(state))
{
    refresh();
    // The timer is a child of this object, which is a child of the button, so deleting the button
    // also ends the polling.
    auto* timer = new QTimer(this);
    timer->setInterval(FOLLOW_MS);
    connect(timer, &QTimer::timeout, this, &SwitchButton::refresh);
    timer->start();
}

void SwitchButton::refresh()
{
    std::optional<bool> state;
    try {
        // A missing reader, like one that throws, counts as an unknown state.
        state = state_ ? state_() : std::nullopt;
    } catch (...) {
        state = std::nullopt;
    }
    // painted_ starts as nullopt, which equals an unknown first reading; without painted_once_ the
    // button would then never get its first text and style.
    if (painted_once_ && state == painted_)
        return;
    _paint(state);
}

void SwitchButton::_paint(std::optional<bool> state)
{
    painted_once_ = true;
    painted_ = state;
    // Unknown leaves offers_off_ alone: after on, the button still offers to switch off, only
    // greyed. Before any known state it shows the greyed off face.
    if (state)
        offers_off_ = *state;
    button_->setText(offers_off_ ? faces_.on_text : faces_.off_text);
    const QString& look = offers_off_ ? faces_.on_look : faces_.off_look;
    // The grey rules are appended last so that their colours override those of the look before
    // them.
    button_->setStyleSheet(state ? look : look + UNKNOWN_BUTTON_GREY);
    button_->setProperty(STALE_PROPERTY, !state.has_value());
}

PanelLogTarget* panel_log_target(const QWidget* panel)
{
    // The search starts at the parent, so a panel that is itself a log target is not its own host.
    // The dynamic_cast is a cross-cast, since PanelLogTarget is unrelated to QWidget.
    for (QWidget* w = panel ? panel->parentWidget() : nullptr; w; w = w->parentWidget()) {
        if (auto* target = dynamic_cast<PanelLogTarget*>(w))
            return target;
    }
    return nullptr;
}

void panel_log(QWidget* panel, const QString& message, const QString& level)
{
    if (PanelLogTarget* target = panel_log_target(panel)) {
        try {
            target->log(message, level);
            return;
        } catch (...) {
            // a failing host log ends in the console line below
        }
    }
    console_line(QStringLiteral("[") + level + QStringLiteral("] ") + message);
}

void show_readouts_stale(const QList<QLabel*>& readouts, bool stale)
{
    for (QLabel* label : readouts) {
        // Skipping labels already in the wanted state protects the saved style: greying twice
        // would store the grey look as the live one, and it could never be restored. A label
        // without the property reads as not stale.
        if (!label || label->property(STALE_PROPERTY).toBool() == stale)
            continue;
        if (stale) {
            label->setProperty(LIVE_STYLE_PROPERTY, label->styleSheet());
            label->setStyleSheet(STALE_LOOK);
        } else {
            label->setStyleSheet(label->property(LIVE_STYLE_PROPERTY).toString());
        }
        label->setProperty(STALE_PROPERTY, stale);
    }
}

void show_polling_stopped(QWidget* panel, const QString& reason, const QList<QLabel*>& readouts, QCheckBox* monitor)
{
    panel_log(panel, QStringLiteral("实时监控已停止: ") + reason, QStringLiteral("ERROR"));
    show_readouts_stale(readouts, true);
    if (monitor)
        monitor->setChecked(false);
}

void run_panel_poll(QWidget* panel, const BaseDevice* device, QTimer* timer, const QList<QLabel*>& readouts,
                    const std::function<void()>& poll)
{
    if (!device)
        return;
    // Opened before the poll so that a failure during this tick can be named when the reason is
    // read below.
    FailureReasonScope reason;
    if (device->state.load() == DeviceState::CONNECTED) {
        try {
            poll();
        } catch (...) {
        }
    }
    // The state is read again because the poll itself may have moved the driver to ERROR. An
    // inactive timer means polling has already ended, so the stop is not reported twice.
    if (device->state.load() != DeviceState::ERROR || (timer && !timer->isActive()))
        return;
    if (timer)
        timer->stop();
    // The reason can be empty, for instance when the driver was already in ERROR and no poll ran
    // in this tick; a general disconnection text then stands in.
    const QString why = reason.reason();
    show_polling_stopped(panel, why.isEmpty() ? QStringLiteral("设备连接已断开") : why, readouts);
}
