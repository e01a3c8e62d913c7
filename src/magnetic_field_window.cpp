/*
 * Builds a window around one panel, handing it the device manager and the external device, and
 * emits the panel's connection reports again as its own. Closing the window runs the panel's
 * cleanup before the close is accepted.
 */
#include "magnetic_field_window.h"

#include <QCloseEvent>
#include <QVBoxLayout>

#include "dialogs/window_fit.h"
#include "panels/magnetic_field_panel.h"

MagneticFieldWindow::MagneticFieldWindow(QWidget* parent, DeviceManager* device_manager_,
                                         std::shared_ptr<MagneticFieldSupply> external_device, bool external_connected)
    : QMainWindow(parent), device_manager(device_manager_)
{
    setWindowFlags(Qt::Window);
    setWindowTitle(QStringLiteral("磁场控制"));
    auto* central = new QWidget();
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(5, 5, 5, 5);
    field_panel = new MagneticFieldPanel(this, device_manager, std::move(external_device), external_connected);
    layout->addWidget(field_panel);
    fit_to_screen(this, central, QSize(1200, 900), QSize(1580, 1280), QPoint(100, 50));
    // Connected once the panel exists, so a report emitted inside the panel's own constructor
    // would not be passed on.
    connect(field_panel, &MagneticFieldPanel::connection_changed, this, &MagneticFieldWindow::_on_connection_changed);
}

void MagneticFieldWindow::_on_connection_changed(bool connected)
{
    emit connection_changed(connected);
}

void MagneticFieldWindow::closeEvent(QCloseEvent* event)
{
    if (field_panel)
        field_panel->cleanup();
    event->accept();
}
