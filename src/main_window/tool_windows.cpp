// The Tools-menu windows (IV test, magnetic field, pulse test) and the reports through which the
// magnetic-field and pulse windows tell the main window about connections they made themselves.
//
// A window class that is not part of the program yet makes its opener take the failure path (the
// critical box), and its links below find no window.

#include "main_window/main_window.h"

#include "common/console.h"
#include "common/text_util.h"
#include "device_manager.h"
#include "devices/magnetic_field_supply.h"
#include "devices/pulse_generator.h"
#include "dialogs/message_box.h"
#include "iv_test_window/iv_test_window.h"
#include "magnetic_field_window.h"
#include "panels/magnetic_field_panel.h"
#include "platform/serial/serial_port.h"
#include "pulse_test_window/pulse_test_window.h"

#include <QDeadlineTimer>
#include <QStatusBar>
#include <QWidget>

#include <algorithm>

#include <stdexcept>
#include <utility>

void MainWindow::_tool_window_unavailable(const QString& class_name)
{
    throw std::runtime_error(QStringLiteral("%1 不可用：此版本未包含该窗口").arg(class_name).toStdString());
}

namespace {

void print_trace(const char* operation, const std::exception& e)
{
    console_line(QStringLiteral("[MainWindow] %1: %2").arg(QString::fromLatin1(operation), QString::fromUtf8(e.what())));
}

}  // namespace

void MainWindow::open_iv_test()
{
    try {
        // A failed construction keeps the earlier window.
        auto* w = new IVTestWindow(device_manager.get(), nullptr);
        _tool_windows.append(w);
        _iv_test_window = w;
        _set_window_icon(w, QStringLiteral("iv_test.png"));
        w->show();
    } catch (const std::exception& e) {
        print_trace("open_iv_test", e);
        message_critical(this, QStringLiteral("错误"), QStringLiteral("IV测试窗口打开失败:\n") + QString::fromUtf8(e.what()));
    }
}

void MainWindow::open_magnetic_field()
{
    try {
        // The first registered supply is the one handed in, connected or not.
        std::shared_ptr<MagneticFieldSupply> shared_supply;
        bool external_connected = false;
        for (const auto& [port, driver] : device_manager->get_all_serial_devices().snapshot()) {
            if (auto supply = std::dynamic_pointer_cast<MagneticFieldSupply>(driver)) {
                shared_supply = supply;
                external_connected = supply->state == MagneticFieldSupply::DeviceState::CONNECTED;
                break;
            }
        }
        auto* window = new MagneticFieldWindow(nullptr, device_manager.get(), shared_supply, external_connected);
        magnetic_field_window = window;
        // Flows reach the supply through the newest panel's link, also after its window closed.
        magnetic_field_link = window->get_field_panel()->link();
        _tool_windows.append(window);  // closed and deleted at shutdown, before the device manager
        _set_window_icon(window, QStringLiteral("magnetic_field.png"));
        connect(window, &MagneticFieldWindow::connection_changed, this,
                &MainWindow::_on_magnetic_field_connection_changed);
        window->show();
    } catch (const std::exception& e) {
        print_trace("open_magnetic_field", e);
        message_critical(this, QStringLiteral("错误"), QStringLiteral("无法打开磁场控制窗口:\n") + QString::fromUtf8(e.what()));
    }
}

void MainWindow::open_pulse_test()
{
    try {
        std::shared_ptr<PulseGenerator> shared_board;
        bool external_connected = false;
        for (const auto& [port, driver] : device_manager->get_all_serial_devices().snapshot()) {
            if (auto board = std::dynamic_pointer_cast<PulseGenerator>(driver)) {
                shared_board = board;
                external_connected = board->connected;
                break;
            }
        }
        auto* window = new PulseTestWindow(nullptr, shared_board, external_connected);
        _tool_windows.append(window);   // closed and deleted at shutdown, whatever happens below
        _set_window_icon(window, QStringLiteral("pulse.png"));
        connect(window, &PulseTestWindow::connection_changed, this, &MainWindow::_on_pulse_connection_changed);
        window->setModal(false);
        window->show();
        _pulse_test_window = window;
    } catch (const std::exception& e) {
        print_trace("open_pulse_test", e);
        message_critical(this, QStringLiteral("错误"),
                         QStringLiteral("无法打开脉冲测试功能\n\n错误详情: ") + left_chars(QString::fromUtf8(e.what()), 150) +
                             QStringLiteral("\n\n可能的原因:\n1. Qt 5界面库问题\n2. 内存不足\n3. 系统兼容性问题"));
    }
}

void MainWindow::_on_magnetic_field_connection_changed(bool connected)
{
    const std::optional<QString> port = _field_panel_port();
    if (port && !port->isEmpty()) {
        if (connected) {
            connected_resources.insert(*port);
            log(QStringLiteral("磁场电源已连接: ") + *port, QStringLiteral("SUCCESS"));
        } else {
            connected_resources.remove(*port);
            log(QStringLiteral("磁场电源已断开: ") + *port, QStringLiteral("INFO"));
        }
    }
    update_device_status();
}

void MainWindow::_on_pulse_connection_changed(bool connected)
{
    const std::optional<QString> port = _pulse_window_port();
    if (port) {
        if (connected) {
            connected_resources.insert(*port);
            log(QStringLiteral("脉冲板已连接: ") + *port, QStringLiteral("SUCCESS"));
        } else {
            connected_resources.remove(*port);
            log(QStringLiteral("脉冲板已断开: ") + *port, QStringLiteral("INFO"));
        }
    }
    update_device_status();
}

// ---- links to the windows (none exists yet) ----

std::optional<QString> MainWindow::_field_panel_port() const
{
    MagneticFieldPanel* panel = magnetic_field_window ? magnetic_field_window->get_field_panel() : nullptr;
    if (panel && panel->device)
        return panel->device->port;
    return std::nullopt;
}

void MainWindow::_field_panel_hand_over(const std::shared_ptr<SerialDevice>& supply)
{
    MagneticFieldPanel* panel = magnetic_field_window ? magnetic_field_window->get_field_panel() : nullptr;
    if (auto field_supply = std::dynamic_pointer_cast<MagneticFieldSupply>(supply); panel && field_supply)
        panel->set_device(field_supply, true);
}

void MainWindow::_field_panel_release_port(const QString& port)
{
    try {
        MagneticFieldPanel* panel = magnetic_field_window ? magnetic_field_window->get_field_panel() : nullptr;
        if (panel && panel->device && panel->device->port == port)
            panel->set_device(nullptr, false);
    } catch (...) {
        // A tool window's trouble never stops the caller's check.
    }
}

std::optional<QString> MainWindow::_pulse_window_port() const
{
    if (_pulse_test_window && _pulse_test_window->pulse_gen)
        return _pulse_test_window->pulse_gen->port;
    return std::nullopt;
}

void MainWindow::_pulse_window_release_port(const QString& port)
{
    try {
        if (_pulse_test_window && _pulse_test_window->pulse_gen && _pulse_test_window->pulse_gen->port == port)
            _pulse_test_window->on_connection_changed(false);
    } catch (...) {
        // A tool window's trouble never stops the caller's check.
    }
}

std::optional<bool> MainWindow::_tool_window_driver_connected(const QString& port) const
{
    MagneticFieldPanel* panel = magnetic_field_window ? magnetic_field_window->get_field_panel() : nullptr;
    // A hung-up port is a lost one, as for a registered driver.
    if (panel && panel->device && panel->device->port == port) {
        const auto serial = panel->device->_serial();
        return panel->device->state.load() == MagneticFieldSupply::DeviceState::CONNECTED && !(serial && serial->peer_closed());
    }
    if (_pulse_test_window && _pulse_test_window->pulse_gen && _pulse_test_window->pulse_gen->port == port) {
        const auto serial = _pulse_test_window->pulse_gen->serial;
        return serial && serial->is_open() && !serial->peer_closed();
    }
    return std::nullopt;
}

void MainWindow::_iv_window_refresh()
{
    if (_iv_test_window)
        _iv_test_window->update_devices();
}

namespace {

// Asks the window's running sweep to end for `reason`; a sweep that was asked joins the one wait.
void ask_sweep_end(IVTestWindow* iv, const QString& reason, QList<QPointer<IVTestWindow>>& asked, int& bound_ms)
{
    if (iv && !reason.isEmpty() && iv->ask_sweep_end(reason)) {
        asked.append(iv);
        bound_ms = std::max(bound_ms, iv->end_wait_ms);
    }
}

}  // namespace

void MainWindow::_end_runs_using(const QString& key)
{
    if (!device_manager)
        return;
    const std::shared_ptr<BaseDevice> visa = device_manager->get_device(key);
    // Every window this one opened: an older one may still be running. The sweeps are all asked
    // first, so that they end side by side within one bound.
    const QList<QPointer<QWidget>> windows = _tool_windows;
    QList<QPointer<IVTestWindow>> asked;
    int bound_ms = 0;
    for (const QPointer<QWidget>& w : windows) {
        try {
            if (auto* iv = qobject_cast<IVTestWindow*>(w.data()); iv && visa)
                ask_sweep_end(iv, iv->sweep_end_reason_for(visa.get()), asked, bound_ms);
            else if (auto* field = qobject_cast<MagneticFieldWindow*>(w.data()); field && field->get_field_panel())
                field->get_field_panel()->end_scan_for_disconnect(key);
        } catch (...) {
            // A tool window's trouble never stops the disconnect.
        }
    }
    // The tree's status lines say where an output may still be on.
    _wait_sweep_ends(asked, bound_ms);
}

QStringList MainWindow::_wait_sweep_ends(const QList<QPointer<IVTestWindow>>& asked, int bound_ms)
{
    QStringList left_on;
    const QDeadlineTimer deadline(std::max(bound_ms, 0));
    for (const QPointer<IVTestWindow>& iv : asked) {
        if (!iv)
            continue;
        try {
            switch (iv->wait_sweep_end(deadline)) {
            case IVTestWindow::SweepEnd::NOT_ENDED:
                left_on << QStringLiteral("IV测试未能及时结束，电源输出可能仍开启: ") + iv->sweep_output_text();
                break;
            case IVTestWindow::SweepEnd::OUTPUT_MAY_BE_ON:
                left_on << QStringLiteral("IV测试关闭输出失败，电源输出可能仍开启: ") + iv->sweep_output_text();
                break;
            case IVTestWindow::SweepEnd::NONE:
            case IVTestWindow::SweepEnd::OFF:
                break;
            }
        } catch (...) {
        }
    }
    return left_on;
}

QStringList MainWindow::_end_sweeps_for_close()
{
    QList<QPointer<IVTestWindow>> asked;
    int bound_ms = 0;
    for (const QPointer<QWidget>& w : _tool_windows)
        ask_sweep_end(qobject_cast<IVTestWindow*>(w.data()), QStringLiteral("程序关闭"), asked, bound_ms);
    if (asked.isEmpty())
        return {};
    // A blocking wait paints nothing: what the program is doing is on screen before it begins.
    // No event loop runs meanwhile, since panels' and windows' timers would reach the instruments
    // the sweeps hold.
    const QString waiting = QStringLiteral("正在停止IV测试...");
    log(waiting, QStringLiteral("WARNING"));
    if (status_bar)
        status_bar->showMessage(waiting);
    if (isVisible())
        repaint();
    return _wait_sweep_ends(asked, bound_ms);
}

void MainWindow::_close_tool_windows()
{
    const QList<QPointer<QWidget>> windows = std::exchange(_tool_windows, {});
    for (const QPointer<QWidget>& w : windows) {
        if (w) {
            w->close();
            delete w.data();
        }
    }
}
