// Placeholder for the automation page until the flow editor lands: an empty page, and no
// flow worker to stop.

#include "main_window/main_window.h"

#include <QAction>
#include <QWidget>

QWidget* MainWindow::create_flow_page()
{
    return new QWidget();
}

bool MainWindow::_stop_flow_worker(int /*timeout_ms*/)
{
    return true;
}

void MainWindow::_wire_preset_actions(QAction* save_preset, QAction* load_preset, QAction* manage)
{
    for (QAction* action : {save_preset, load_preset, manage})
        action->setEnabled(false);
}
