// Connecting and disconnecting the selected instruments, and the passive health check.
//
// Batches remember (key, kind) pairs, never tree items: the panel loading inside a batch processes
// events, and a scan run from there rebuilds the tree under the batch. Rows are looked up by key
// after every step.

#include "main_window/main_window.h"

#include "device_manager.h"
#include "devices/magnetic_field_supply.h"
#include "devices/pulse_generator.h"
#include "main_window/device_operation.h"
#include "platform/serial/serial_port.h"
#include "dialogs/message_box.h"

#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <algorithm>

namespace {

// Connects and disconnects the instruments selected in the tree and removes those that turn out to
// be lost. The shared state is connected_resources, a set of keys; row marks, the device selector
// and the tool windows are adjusted as keys enter or leave it. Serial keys take the device
// manager's serial calls and need a kind, while other keys get an entry in the selector. The
// health check joins the manager's findings with what the drivers report about themselves, then
// cleans up after each lost key.
const QString KIND_SERIAL = QStringLiteral("serial");
const QString KIND_MAGNETIC = QStringLiteral("magnetic_field");
const QString KIND_PULSE = QStringLiteral("pulse");

}  // namespace

// Returns the kind for the serial rows, or nothing when the user cancels. A set
// _serial_kind_prompt answers in place of the dialog.
std::optional<QString> MainWindow::_ask_serial_kind()
{
    if (_serial_kind_prompt)
        return _serial_kind_prompt();
    QMessageBox box(this);
    box.setWindowTitle(QStringLiteral("选择设备类型"));
    box.setText(QStringLiteral("请选择要连接的串口设备类型："));
    box.setIcon(QMessageBox::NoIcon);
    QPushButton* pulse = box.addButton(QStringLiteral("脉冲发生器"), QMessageBox::AcceptRole);
    QPushButton* magnetic = box.addButton(QStringLiteral("磁场电源"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    box.exec();
    // The buttons are told apart by pointer. Cancelling or closing the box matches neither one and
    // falls through to the empty result.
    if (box.clickedButton() == magnetic)
        return KIND_MAGNETIC;
    if (box.clickedButton() == pulse)
        return KIND_PULSE;
    return std::nullopt;
}

void MainWindow::connect_devices()
{
    try {
        const QList<QPair<QString, QString>> rows = _selected_device_keys();
        if (device_tree->selectedItems().isEmpty()) {
            message_warning(this, QStringLiteral("提示"), QStringLiteral("请先选择设备（Ctrl+点击多选）"));
            return;
        }
        // Lives until the method returns, so it spans the question below, the whole batch and the
        // early return on cancel.
        DeviceOperationScope operation(*this);

        QString serial_kind = KIND_PULSE;
        // One answer serves the whole batch: with three serial rows selected the question comes
        // once and all three are opened as the same kind. Without a serial row it is not asked.
        const bool any_serial = std::any_of(rows.begin(), rows.end(),
                                            [](const QPair<QString, QString>& r) { return r.second == KIND_SERIAL; });
        if (any_serial) {
            const std::optional<QString> answer = _ask_serial_kind();
            if (!answer)
                return;
            serial_kind = *answer;
        }

        int count = 0;
        for (const auto& [key, kind] : rows) {
            // Keys already connected are left alone and not counted: three selected rows with one
            // connected give a count of at most 2.
            if (connected_resources.contains(key))
                continue;
            if (kind == KIND_SERIAL) {
                const std::shared_ptr<SerialDevice> driver = device_manager->connect_serial_device(key, serial_kind);
                // A port that fails to open ends only its own turn; the remaining rows are still
                // tried.
                if (!driver) {
                    log(QStringLiteral("连接串口失败: ") + key, QStringLiteral("ERROR"));
                    continue;
                }
                connected_resources.insert(key);
                ++count;
                // The row can be missing if the tree was rebuilt meanwhile. The key is already in
                // the set by then, so only the mark is skipped.
                if (QTreeWidgetItem* row = _find_device_row(key))
                    _set_row_status(row, true);
                const QString name = serial_kind == KIND_MAGNETIC ? QStringLiteral("磁场电源") : QStringLiteral("脉冲发生器");
                log(QStringLiteral("已连接") + name + QStringLiteral(": ") + key, QStringLiteral("SUCCESS"));
                if (serial_kind == KIND_MAGNETIC)
                    _field_panel_hand_over(driver);
            } else {
                const std::shared_ptr<BaseDevice> driver = device_manager->connect_device(key);
                if (!driver)
                    continue;
                // The selector may still hold this key, and adding it again would show the
                // instrument twice. Entries are compared by their data, the key, not by their
                // text.
                bool listed = false;
                for (int i = 0; i < combo_device->count(); ++i) {
                    if (combo_device->itemData(i).toString() == key) {
                        listed = true;
                        break;
                    }
                }
                // Recorded before the entry goes in: the first entry of an empty selector loads its
                // panel at once, and a scan run from that loading's event processing must see the
                // instrument as connected.
                connected_resources.insert(key);
                ++count;
                if (!listed)
                    combo_device->addItem(driver->to_string(), key);
                if (QTreeWidgetItem* row = _find_device_row(key))
                    _set_row_status(row, true);
            }
        }

        if (count > 0) {
            log(QStringLiteral("已连接 %1 个设备").arg(count), QStringLiteral("SUCCESS"));
            // New entries are appended, so the last index belongs to the latest instrument added:
            // with 4 entries, index 3 is selected.
            if (combo_device->count() > 0)
                combo_device->setCurrentIndex(combo_device->count() - 1);
        }
    } catch (const std::exception& e) {
        _log_operation_failure(QStringLiteral("连接设备"), e);
    }
}

void MainWindow::disconnect_devices()
{
    try {
        if (device_tree->selectedItems().isEmpty()) {
            message_warning(this, QStringLiteral("提示"), QStringLiteral("请先选择要断开的设备"));
            return;
        }
        const QList<QPair<QString, QString>> rows = _selected_device_keys();
        DeviceOperationScope operation(*this);

        int count = 0;
        for (const auto& [key, kind] : rows) {
            if (!connected_resources.contains(key))
                continue;
            if (kind == KIND_SERIAL) {
                // Decided before the disconnect, which takes the driver out of the registry.
                const auto supply = std::dynamic_pointer_cast<MagneticFieldSupply>(device_manager->get_serial_device(key));
                // A cast of a null driver gives null, so a key without a registered driver is
                // neither supply nor board and is logged under the general name.
                const bool board = std::dynamic_pointer_cast<PulseGenerator>(device_manager->get_serial_device(key)) != nullptr;
                // When the manager refuses, the key stays in the set and the row keeps its mark,
                // so the disconnect can be tried again.
                if (!device_manager->disconnect_serial_device(key))
                    continue;
                connected_resources.remove(key);
                if (QTreeWidgetItem* row = _find_device_row(key))
                    _set_row_status(row, false);
                const QString name = supply ? QStringLiteral("磁场电源") : QStringLiteral("串口设备");
                log(QStringLiteral("已断开") + name + QStringLiteral(": ") + key, QStringLiteral("SUCCESS"));
                ++count;
                if (supply)
                    _field_panel_release_port(key);
                if (board)   // the pulse window must not keep showing a closed port as connected
                    _pulse_window_release_port(key);
            } else {
                device_manager->disconnect_device(key);
                connected_resources.remove(key);
                _remove_selector_entry(key);
                if (QTreeWidgetItem* row = _find_device_row(key))
                    _set_row_status(row, false);
                log(QStringLiteral("已断开设备: ") + key, QStringLiteral("SUCCESS"));
                ++count;
            }
        }

        // The control area is reset once after the batch, and only if something was disconnected.
        if (count > 0) {
            log(QStringLiteral("已断开 %1 个设备").arg(count), QStringLiteral("SUCCESS"));
            _clear_control_host();
            _show_host_label(QStringLiteral("📡 请先扫描并连接设备"), QStringLiteral("color: #666; padding: 30px;"));
        }
    } catch (const std::exception& e) {
        _log_operation_failure(QStringLiteral("断开设备"), e);
    }
}

// Walks the two levels of the tree, groups and their rows, and sets each mark from
// connected_resources in both directions, so stale marks are corrected too.
void MainWindow::_repaint_row_marks()
{
    for (int g = 0; g < device_tree->topLevelItemCount(); ++g) {
        QTreeWidgetItem* group = device_tree->topLevelItem(g);
        if (!group)
            continue;
        for (int c = 0; c < group->childCount(); ++c) {
            QTreeWidgetItem* row = group->child(c);
            _set_row_status(row, connected_resources.contains(row->data(0, Qt::UserRole).toString()));
        }
    }
}

// Three answers: true, false, or empty when the driver gives no basis for a judgement. Callers
// must not read empty as lost.
std::optional<bool> MainWindow::_driver_says_connected(const QString& key) const
{
    if (!device_manager)
        return std::nullopt;
    // A connection the instrument's end closed counts as lost before anything is sent to it.
    if (!_is_serial_key(key)) {
        if (const auto driver = device_manager->get_device(key))
            return driver->is_alive();
        return std::nullopt;
    }
    const std::shared_ptr<SerialDevice> driver = device_manager->get_serial_device(key);
    // Without a driver or a port the line is null and hung_up stays false, so a missing port alone
    // does not count as a loss.
    const std::shared_ptr<SerialPort> line = driver ? serial_port_of(*driver) : nullptr;
    const bool hung_up = line && line->peer_closed();
    // Both conditions are needed: a supply whose state still reads CONNECTED but whose peer has
    // closed the line yields false.
    if (const auto* supply = dynamic_cast<const MagneticFieldSupply*>(driver.get()))
        return supply->state.load() == MagneticFieldSupply::DeviceState::CONNECTED && !hung_up;
    if (driver) {
        // The pulse board keeps no state: otherwise the health check judges its port.
        if (hung_up)
            return false;
        return std::nullopt;
    }
    // Reached when the registry has no driver for this serial key; a tool window may hold one of
    // its own.
    return _tool_window_driver_connected(key);
}

QStringList MainWindow::_keys_lost_by_state() const
{
    QStringList lost;
    for (const QString& key : connected_resources) {
        const std::optional<bool> connected = _driver_says_connected(key);
        // Only a definite false counts as lost; an empty answer leaves the key connected.
        if (connected && !*connected)
            lost << key;
    }
    // Sorting makes the order of the later log lines independent of the set's iteration order.
    std::sort(lost.begin(), lost.end());
    return lost;
}

void MainWindow::update_device_status()
{
    try {
        // The check comes first because it takes lost keys out of the set that the repaint reads.
        // In the other order, lost instruments would keep their connected mark.
        check_device_health();
        _repaint_row_marks();
        log(QStringLiteral("状态已更新"), QStringLiteral("INFO"));
    } catch (const std::exception& e) {
        _log_operation_failure(QStringLiteral("刷新状态"), e);
    }
}

void MainWindow::check_device_health()
{
    if (!device_manager)
        return;
    DeviceOperationScope operation(*this);
    const QStringList disconnected_visa = device_manager->check_devices_health();
    const QStringList disconnected_serial = device_manager->check_serial_devices_health();
    QStringList disconnected = disconnected_visa + disconnected_serial;
    // A driver a tool window holds and disconnected (or lost) leaves as a registered one does.
    for (const QString& key : _keys_lost_by_state()) {
        if (!disconnected.contains(key))
            disconnected << key;
    }
    if (disconnected.isEmpty())
        return;

    // Read before the loop, since removing entries can move the selector to another instrument and
    // hide that the displayed one was lost.
    const QString current_resource = _current_selector_resource();
    bool current_device_disconnected = false;
    for (const QString& resource : disconnected) {
        // Skips keys that are not recorded as connected. As a key leaves the set on its first
        // pass, one reported twice is also handled only once.
        if (!connected_resources.contains(resource))
            continue;
        connected_resources.remove(resource);
        log(QStringLiteral("检测到设备断开: ") + resource, QStringLiteral("WARNING"));
        _remove_selector_entry(resource);
        if (!current_resource.isEmpty() && resource == current_resource)
            current_device_disconnected = true;
        _field_panel_release_port(resource);
        _pulse_window_release_port(resource);
    }
    // Runs once after the loop, when all lost keys have left the set and their selector entries
    // have been removed.
    if (current_device_disconnected)
        _reload_host_after_loss();
    _iv_window_refresh();
}
