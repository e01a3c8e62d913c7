#include "panels/panel_widgets.h"

#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "devices/base.h"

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
    info->setTextFormat(Qt::RichText);
    info->setFont(QFont(QStringLiteral("Microsoft YaHei"), 10));
    layout->addWidget(info);
    if (label) *label = info;
    return group;
}

QLabel* make_readout_label(const QString& text, int points, const QString& style)
{
    auto* label = new QLabel(text);
    QFont font(QStringLiteral("Consolas"), points);
    font.setBold(true);
    label->setFont(font);
    label->setStyleSheet(style);
    return label;
}

QString button_look(const QString& background, const QString& hover, const QString& extra)
{
    const QString more = extra.isEmpty() ? QString() : QStringLiteral(" ") + extra;
    return QStringLiteral("QPushButton { background-color: %1;%2 color: white; font-weight: bold; border-radius: 8px; }"
                          " QPushButton:hover { background-color: %3; }")
        .arg(background, more, hover);
}

void show_output_button(QPushButton* button, bool on, const QString& on_look, const QString& off_look)
{
    button->setText(on ? QStringLiteral("关闭输出") : QStringLiteral("开启输出"));
    button->setStyleSheet(on ? on_look : off_look);
}
