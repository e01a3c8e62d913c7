#include "panels/panel_widgets.h"

#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

#include "devices/base.h"

QGroupBox* make_device_info_group(const BaseDevice* device, QWidget* parent, QLabel** label)
{
    auto* group = new QGroupBox(QStringLiteral("设备信息"), parent);
    auto* layout = new QVBoxLayout(group);
    QString model = QStringLiteral("N/A");
    QString brand = QStringLiteral("N/A");
    if (device) {
        // The identification comes from the instrument: shown as text, never as markup.
        model = device->model.toHtmlEscaped();
        brand = display_text(device->brand).toHtmlEscaped();
    }
    auto* info = new QLabel(QStringLiteral("<b>型号:</b> ") + model + QStringLiteral("<br><b>品牌:</b> ") + brand, group);
    info->setTextFormat(Qt::RichText);
    info->setFont(QFont(QStringLiteral("Microsoft YaHei"), 10));
    layout->addWidget(info);
    if (label) *label = info;
    return group;
}
