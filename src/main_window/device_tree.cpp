// The device column: the tree of scanned instruments, the scan itself and the plug/unplug watch.

#include "main_window/main_window.h"

#include "dialogs/message_box.h"

#include "common/text_util.h"
#include "device_manager.h"
#include "main_window/device_operation.h"
#include "platform/serial/port_lister.h"
#include "platform/visa/resource_manager.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QBrush>
#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QVBoxLayout>

namespace {

// Rows carry the device key as hidden item data, and hovering, selecting and finding a row work
// from that key, not from the shortened text on screen. A scan first lets go of connected VISA
// instruments that are no longer listed, then empties the tree and rebuilds it from what the
// device manager finds. The refresh tick compares the present VISA and serial sets with the
// remembered ones and runs the same scan when they differ. A scan holds a DeviceOperationScope, so
// a tick delivered while it processes events returns at once.
constexpr int KEY_ROLE = Qt::UserRole;
// Holds "visa" or "serial", as the scan sets it. Group headings get neither role, so an empty key
// is what tells a heading from a device row.
constexpr int KIND_ROLE = Qt::UserRole + 1;
// Limits the first column's text; the full info stays in _device_details for the tool tip.
constexpr int NAME_CHARS = 35;

// A null manager also gives an empty set, so a caller cannot tell "nothing attached" from "could
// not ask".
QSet<QString> listed_visa_resources(const std::shared_ptr<ResourceManager>& rm)
{
    QSet<QString> result;
    if (!rm)
        return result;
    try {
        for (const QString& r : rm->list_resources())
            result.insert(r);
    } catch (const std::exception&) {
        result.clear();   // a failed listing counts as an empty one
    }
    return result;
}

// "<prefix><at most two of them, joined by ", ">"
QString change_part(const QString& prefix, const QSet<QString>& names)
{
    QStringList shown;
    for (const QString& n : names) {
        // Keeps the log line short: of COM3, COM4 and COM5 two are named and the third is left out
        // without a sign. QSet has no fixed order, so which two appear may vary.
        if (shown.size() == 2)
            break;
        shown << n;
    }
    return prefix + shown.join(QStringLiteral(", "));
}

void add_device_row(QTreeWidgetItem* group, const QString& key, const QString& kind, const QString& type,
                    const QString& info, bool connected)
{
    // The parent given to the constructor appends the row and owns it. The third column starts
    // blank because _set_row_status fills it below.
    auto* row = new QTreeWidgetItem(group, QStringList{left_chars(info, NAME_CHARS), type, QString()});
    row->setData(0, KEY_ROLE, key);
    row->setData(0, KIND_ROLE, kind);
    MainWindow::_set_row_status(row, connected);
}

}  // namespace

// The returned frame has no parent yet, so the caller must place it. The tree and three of the
// buttons are kept in members; the scan and the row lookups use device_tree without a null check,
// so this has to run before them.
QWidget* MainWindow::create_device_panel()
{
    auto* frame = new QFrame();
    frame->setFrameStyle(QFrame::StyledPanel | QFrame::Raised);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(10, 10, 10, 10);

    auto* title = new QLabel(QStringLiteral("🔌 设备管理"));
    QFont title_font(QStringLiteral("Microsoft YaHei"), 12);
    title_font.setBold(true);
    title->setFont(title_font);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);

    auto* hint = new QLabel(QStringLiteral("💡 Ctrl+点击多选设备"));
    hint->setStyleSheet(QStringLiteral("color: #666; font-size: 10px;"));
    hint->setAlignment(Qt::AlignCenter);
    hint->setToolTip(QStringLiteral("按住Ctrl键可以同时选择多个设备进行批量连接"));
    layout->addWidget(hint);

    device_tree = new QTreeWidget();
    device_tree->setHeaderLabels({QStringLiteral("设备"), QStringLiteral("类型"), QStringLiteral("状态")});
    device_tree->setColumnWidth(0, 290);
    device_tree->setColumnWidth(1, 140);
    device_tree->setColumnWidth(2, 70);
    device_tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Without this the narrow status column would take the spare width; the stretch mode on column
    // 0 gives it to the device text instead.
    device_tree->header()->setStretchLastSection(false);
    device_tree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    device_tree->setAnimated(false);
    device_tree->setToolTip(QStringLiteral("设备列表\n● = 已连接\n○ = 未连接\n\n选择设备后点击连接/断开按钮"));
    // Qt emits itemEntered only while mouse tracking is on, so the hover tool tips depend on this
    // line.
    device_tree->setMouseTracking(true);
    connect(device_tree, &QTreeWidget::itemEntered, this,
            [this](QTreeWidgetItem* item, int) { on_device_item_hover(item); });
    layout->addWidget(device_tree);

    auto* group = new QGroupBox(QStringLiteral("操作"));
    auto* group_layout = new QVBoxLayout(group);
    btn_scan = new QPushButton(QStringLiteral("🔍 扫描设备"));
    btn_scan->setToolTip(QStringLiteral("扫描所有连接的仪器设备\n包括USB、LAN、串口设备"));
    connect(btn_scan, &QPushButton::clicked, this, [this] { scan_devices(); });
    group_layout->addWidget(btn_scan);

    auto* btn_scan_refresh = new QPushButton(QStringLiteral("🔄 刷新状态"));
    btn_scan_refresh->setToolTip(QStringLiteral("刷新设备连接状态显示"));
    connect(btn_scan_refresh, &QPushButton::clicked, this, [this] { update_device_status(); });
    group_layout->addWidget(btn_scan_refresh);

    auto* row = new QHBoxLayout();
    btn_connect = new QPushButton(QStringLiteral("🔗 连接"));
    btn_connect->setToolTip(QStringLiteral("连接选中的设备\n支持Ctrl+多选批量连接"));
    connect(btn_connect, &QPushButton::clicked, this, [this] { connect_devices(); });
    btn_disconnect = new QPushButton(QStringLiteral("❌ 断开"));
    btn_disconnect->setToolTip(QStringLiteral("断开选中的设备连接"));
    connect(btn_disconnect, &QPushButton::clicked, this, [this] { disconnect_devices(); });
    row->addWidget(btn_connect);
    row->addWidget(btn_disconnect);
    group_layout->addLayout(row);
    layout->addWidget(group);
    return frame;
}

// Tool tips are filled in when the mouse reaches a row, from the text the last scan stored under
// its key. A key without stored text leaves the row's tool tip as it is.
void MainWindow::on_device_item_hover(QTreeWidgetItem* item)
{
    if (!item)
        return;
    const QString key = item->data(0, KEY_ROLE).toString();
    if (key.isEmpty())
        return;
    const QString details = _device_details.value(key);
    if (!details.isEmpty())
        item->setToolTip(0, plain_tool_tip(details));
}

// Decides by the name's start, with case: "COM3" and "/dev/ttyUSB0" are serial, and anything else
// is treated as a VISA resource.
bool MainWindow::_is_serial_key(const QString& key)
{
    return key.startsWith(QLatin1String("COM")) || key.startsWith(QLatin1String("/dev/"));
}

void MainWindow::_set_row_status(QTreeWidgetItem* item, bool connected)
{
    item->setText(2, connected ? QStringLiteral("●") : QStringLiteral("○"));
    item->setForeground(2, QBrush(QColor(connected ? QStringLiteral("#27ae60") : QStringLiteral("#999"))));
}

// Looks through the children of each group, since device rows sit one level below the headings.
// The pointer is good only until the next scan, which deletes the rows.
QTreeWidgetItem* MainWindow::_find_device_row(const QString& key) const
{
    if (key.isEmpty())
        return nullptr;
    for (int g = 0; g < device_tree->topLevelItemCount(); ++g) {
        QTreeWidgetItem* group = device_tree->topLevelItem(g);
        for (int c = 0; c < group->childCount(); ++c) {
            if (group->child(c)->data(0, KEY_ROLE).toString() == key)
                return group->child(c);
        }
    }
    return nullptr;
}

// Returns copies of key and kind, not row pointers, so the list stays usable if a scan rebuilds
// the tree while a caller works through it. Selected headings are skipped.
QList<QPair<QString, QString>> MainWindow::_selected_device_keys() const
{
    QList<QPair<QString, QString>> keys;
    for (QTreeWidgetItem* item : device_tree->selectedItems()) {
        const QString key = item->data(0, KEY_ROLE).toString();
        if (!key.isEmpty())
            keys.append({key, item->data(0, KIND_ROLE).toString()});
    }
    return keys;
}

void MainWindow::_log_operation_failure(const QString& operation, const std::exception& error)
{
    log(operation + QStringLiteral("失败: ") + QString::fromUtf8(error.what()), QStringLiteral("ERROR"));
}

// The button's way into a scan, with failures logged here. The refresh tick calls _run_scan
// directly, because it needs the exception to reach its own handler.
void MainWindow::scan_devices()
{
    try {
        _run_scan();
    } catch (const std::exception& e) {
        _log_operation_failure(QStringLiteral("扫描设备"), e);
    }
}

void MainWindow::_run_scan()
{
    // Must come before processEvents: a refresh tick delivered there sees a depth above zero and
    // returns instead of starting a second scan. The destructor lowers the depth again on an
    // exception too.
    DeviceOperationScope operation(*this);
    log(QStringLiteral("正在扫描设备..."), QStringLiteral("INFO"));
    // Lets the log line above appear before the listing calls hold up the window.
    QApplication::processEvents();

    const bool visa_ok = device_manager->initialize();
    const QSet<QString> current_resources =
        visa_ok ? listed_visa_resources(device_manager->rm()) : QSet<QString>();

    // Connected VISA instruments that are no longer listed were unplugged or switched off.
    QStringList disconnected_resources;
    // Lost keys are only collected in this loop; connected_resources is changed in the next one,
    // so no set is altered while it is being walked.
    const QSet<QString> connected_snapshot = connected_resources;
    for (const QString& key : connected_snapshot) {
        // Serial keys are left out because the VISA listing says nothing about them.
        if (!_is_serial_key(key) && !current_resources.contains(key))
            disconnected_resources << key;
    }

    if (!disconnected_resources.isEmpty()) {
        // Read before the loop removes selector entries, so each lost key is compared with what
        // was on display when the loss was found.
        const QString current_display_resource = _current_selector_resource();
        bool display_device_disconnected = false;
        for (const QString& key : disconnected_resources) {
            connected_resources.remove(key);
            if (device_manager->get_device(key)) {
                try {
                    device_manager->disconnect_device(key);
                } catch (...) {
                    // the instrument is gone either way
                }
            }
            _remove_selector_entry(key);
            if (key == current_display_resource)
                display_device_disconnected = true;
            log(QStringLiteral("检测到设备物理断开: ") + key, QStringLiteral("WARNING"));
        }
        // Done once after the loop, however many instruments were lost, when the selector entries
        // are already gone.
        if (display_device_disconnected)
            _reload_host_after_loss();
    }

    // Deletes the rows, so item pointers taken earlier are invalid from here on. The details are
    // emptied with them, or vanished devices would keep their text.
    device_tree->clear();
    _device_details = QMap<QString, QString>();

    const QList<VisaResourceRecord> visa_devices = visa_ok ? device_manager->scan_devices() : QList<VisaResourceRecord>();
    // Runs whether or not VISA could be initialised, so serial ports still show up without it.
    const QList<SerialPortRecord> serial_ports = device_manager->scan_serial_ports();

    // A heading is created only when it has devices to hold, so the tree shows no empty group.
    if (!visa_devices.isEmpty()) {
        auto* group = new QTreeWidgetItem(device_tree, QStringList{QStringLiteral("🔌 VISA设备"), QString(), QString()});
        group->setExpanded(true);
        for (const VisaResourceRecord& r : visa_devices) {
            add_device_row(group, r.resource, QStringLiteral("visa"), r.type, r.info,
                           connected_resources.contains(r.resource));
            // The three texts go into one arg call, which fills the places in a single pass; with
            // chained calls a "%2" inside a device's own text would be replaced as well.
            _device_details.insert(r.resource, QStringLiteral("资源: %1\n类型: %2\n信息: %3").arg(r.resource, r.type, r.info));
        }
    }
    if (!serial_ports.isEmpty()) {
        auto* group = new QTreeWidgetItem(device_tree, QStringList{QStringLiteral("🔗 串口设备"), QString(), QString()});
        group->setExpanded(true);
        for (const SerialPortRecord& p : serial_ports) {
            add_device_row(group, p.port, QStringLiteral("serial"), p.type, p.info, connected_resources.contains(p.port));
            _device_details.insert(p.port, QStringLiteral("端口: %1\n类型: %2\n描述: %3").arg(p.port, p.type, p.info));
        }
    }

    log(QStringLiteral("扫描完成：%1 个VISA设备，%2 个串口设备").arg(visa_devices.size()).arg(serial_ports.size()),
        QStringLiteral("SUCCESS"));
}

// Sets the starting point for the tick's comparison, so devices attached before it are not
// reported as new.
void MainWindow::_init_refresh_state()
{
    _take_visa_snapshot();
    _take_serial_snapshot();
}

void MainWindow::_take_visa_snapshot()
{
    try {
        // Without a resource manager the remembered set is left as it was, not emptied.
        if (device_manager && device_manager->rm())
            _last_visa_resources = listed_visa_resources(device_manager->rm());
    } catch (...) {
        _last_visa_resources.clear();
    }
}

void MainWindow::_take_serial_snapshot()
{
    // Cleared before the listing, so a failed listing uses up the request too and leaves an empty
    // set behind.
    _serial_snapshot_pending = false;
    QSet<QString> ports;
    try {
        for (const SerialPortInfo& p : list_serial_ports())
            ports.insert(p.device);
    } catch (...) {
        ports.clear();
    }
    _last_serial_ports = ports;
}

void MainWindow::_auto_refresh_devices()
{
    // A batch, scan or health check is running (this tick came from its event processing): the
    // next tick compares again.
    if (_device_operation_depth > 0)
        return;
    // The marks follow every driver's state, whoever changed it: a driver that says it is no longer
    // connected, or whose connection the instrument's end closed (a hung-up port for a serial
    // driver), leaves as the health check lets it go. Read from states and the system, no traffic.
    try {
        // The health check runs only if some driver's state already says it is lost. The repaint
        // follows it, so the marks show the result.
        if (!_keys_lost_by_state().isEmpty())
            check_device_health();
        _repaint_row_marks();
    } catch (const std::exception& e) {
        _log_operation_failure(QStringLiteral("刷新状态"), e);
    }
    // Taken before the comparison, so port changes made before a requested snapshot become the new
    // starting point and are not reported.
    if (_serial_snapshot_pending)
        _take_serial_snapshot();
    try {
        const QSet<QString> current_visa = listed_visa_resources(device_manager->rm());
        QSet<QString> current_serial;
        for (const SerialPortInfo& p : list_serial_ports())
            current_serial.insert(p.device);

        const bool visa_changed = current_visa != _last_visa_resources;
        const bool serial_changed = current_serial != _last_serial_ports;
        if (visa_changed || serial_changed) {
            QStringList change_type;
            if (visa_changed) {
                // Set differences give both directions: with {A, B} remembered and {B, C} listed
                // now, C is added and A removed.
                const QSet<QString> added = current_visa - _last_visa_resources;
                const QSet<QString> removed = _last_visa_resources - current_visa;
                if (!added.isEmpty())
                    change_type << change_part(QStringLiteral("新增VISA设备: "), added);
                if (!removed.isEmpty())
                    change_type << change_part(QStringLiteral("移除VISA设备: "), removed);
            }
            if (serial_changed) {
                const QSet<QString> added = current_serial - _last_serial_ports;
                const QSet<QString> removed = _last_serial_ports - current_serial;
                if (!added.isEmpty())
                    change_type << change_part(QStringLiteral("新增串口: "), added);
                if (!removed.isEmpty())
                    change_type << change_part(QStringLiteral("移除串口: "), removed);
            }
            log(QStringLiteral("检测到设备变化 → ") + change_type.join(QStringLiteral("; ")), QStringLiteral("INFO"));
            // An exception here skips the two assignments below, which is what makes the next tick
            // try again.
            _run_scan();
        }
        // These are the sets read before the scan, so a device that appears while it runs still
        // counts as a change at the next tick.
        _last_visa_resources = current_visa;
        _last_serial_ports = current_serial;
    } catch (const std::exception&) {
        // silent: the sets stay as they were, so the next tick sees the change again
    }
}
