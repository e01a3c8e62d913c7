// The control page: the current-device selector and the host of the one device panel that fits
// the selected instrument.

#include "main_window/main_window.h"

#include "device_manager.h"
#include "devices/base.h"
#include "devices/high_power_current_source.h"
#include "devices/multimeter.h"
#include "devices/oscilloscope.h"
#include "devices/power_supply.h"
#include "devices/thermal_flow_meter.h"
#include "panels/high_power_current_source_panel.h"
#include "panels/panels.h"
#include "panels/thermal_flow_meter_panel.h"

#include <QApplication>
#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QScrollArea>
#include <QThread>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace {

// A hosted panel's cleanup(), kept as a child of the panel so that it lives and goes with it.
class CleanupHook : public QObject {
public:
    CleanupHook(std::function<void()> f, QObject* panel) : QObject(panel), run(std::move(f)) {}
    // Emptied by _clear_control_host() before it is called, so a cleanup runs at most once even if
    // the host is cleared again before the panel is deleted.
    std::function<void()> run;
};

// Falls back to false; the specialization below is chosen only when calling cleanup() on a T
// compiles, so a panel without that method is not an error.
template <typename T, typename = void>
struct has_cleanup : std::false_type {};
template <typename T>
struct has_cleanup<T, std::void_t<decltype(std::declval<T&>().cleanup())>> : std::true_type {};

// Constructs PanelT from the driver cast to DriverT; the cleanup() is recorded when the class has one.
template <typename PanelT, typename DriverT>
MainWindow::HostedPanel make_panel(MainWindow* window, const std::shared_ptr<BaseDevice>& device)
{
    // Gives null when the instrument's type entry and its driver class disagree. The throw below
    // then reaches _load_device_panel(), which shows the text in the host. The device itself must
    // not be null, as its repr() goes into that text.
    auto driver = std::dynamic_pointer_cast<DriverT>(device);
    if (!driver)
        throw std::runtime_error(QStringLiteral("%1 不是 %2 的驱动").arg(device->repr(),
                                 QString::fromLatin1(PanelT::staticMetaObject.className())).toStdString());
    // The window is only the first parent: adding the panel to control_layout later moves it under
    // control_stack.
    auto* panel = new PanelT(driver, window);
    MainWindow::HostedPanel hosted;
    hosted.widget = panel;
    // This must be if constexpr: with a plain if, panel->cleanup() would have to compile for
    // panels that lack it. The raw pointer in the lambda is sound because the hook holding it is a
    // child of the panel.
    if constexpr (has_cleanup<PanelT>::value)
        hosted.cleanup = [panel] { panel->cleanup(); };
    return hosted;
}

// Gives nullopt for a value that is not a number, so the data table receives "no value" rather
// than a made-up 0.
std::optional<double> record_number(const ConfigRecord& record, const QString& key)
{
    const ConfigValue v = record.get(key);
    if (v.is_number())
        return v.as_double();
    return std::nullopt;
}

}  // namespace

// Pairs each device type with a factory for its panel and the line logged after loading.
// _load_device_panel() takes the first entry whose type matches, so a second entry for the same
// type would never be used.
void MainWindow::_init_panel_table()
{
    // Starting from empty keeps a repeated call from adding the entries twice.
    _panel_table.clear();
    _panel_table.push_back({DeviceType::MULTIMETER,
        [](MainWindow* window, const std::shared_ptr<BaseDevice>& device, const QString& device_text) {
            HostedPanel hosted = make_panel<MultimeterPanel, Multimeter>(window, device);
            // The window is the connection's context object, so the link ends when either the
            // panel or the window is destroyed. device_text is captured by value: records carry
            // the text the device had when its panel was loaded.
            QObject::connect(static_cast<MultimeterPanel*>(hosted.widget), &MultimeterPanel::measure_done, window,
                             [window, device_text](const ConfigRecord& reading) {
                                 window->add_data_record(record_number(reading, "value"),
                                                         reading.get_text("unit", QString()), device_text);
                             });
            return hosted;
        },
        QStringLiteral("已加载万用表面板")});
    _panel_table.push_back({DeviceType::POWER_SUPPLY,
        [](MainWindow* window, const std::shared_ptr<BaseDevice>& device, const QString&) {
            return make_panel<PowerSupplyPanel, PowerSupply>(window, device);
        },
        QStringLiteral("已加载电源面板")});
    _panel_table.push_back({DeviceType::OSCILLOSCOPE,
        [](MainWindow* window, const std::shared_ptr<BaseDevice>& device, const QString&) {
            HostedPanel hosted = make_panel<OscilloscopePanel, Oscilloscope>(window, device);
            auto* panel = static_cast<OscilloscopePanel*>(hosted.widget);
            QObject::connect(panel, &OscilloscopePanel::screenshot_saved, window, [window](const QString& path) {
                window->log(QStringLiteral("截图已保存: ") + path, QStringLiteral("SUCCESS"));
            });
            QObject::connect(panel, &OscilloscopePanel::waveform_saved, window, [window](const QString& path) {
                window->log(QStringLiteral("波形已导出: ") + path, QStringLiteral("SUCCESS"));
            });
            return hosted;
        },
        QStringLiteral("已加载示波器面板")});
    _panel_table.push_back({DeviceType::THERMAL_FLOW_METER,
        [](MainWindow* window, const std::shared_ptr<BaseDevice>& device, const QString& device_text) {
            HostedPanel hosted = make_panel<ThermalFlowMeterPanel, ThermalFlowMeter>(window, device);
            // Heat flow lands in the table as W/m², whatever unit the instrument reports in.
            QObject::connect(static_cast<ThermalFlowMeterPanel*>(hosted.widget), &ThermalFlowMeterPanel::measurement_done,
                             window, [window, device_text](const ConfigRecord& reading) {
                                 window->add_data_record(record_number(reading, "heat_flow"), QStringLiteral("W/m²"),
                                                         device_text);
                             });
            return hosted;
        },
        QStringLiteral("已加载热流仪面板")});
    _panel_table.push_back({DeviceType::HIGH_POWER_CURRENT_SOURCE,
        [](MainWindow* window, const std::shared_ptr<BaseDevice>& device, const QString&) {
            return make_panel<HighPowerCurrentSourcePanel, HighPowerCurrentSource>(window, device);
        },
        QStringLiteral("已加载电流源面板")});
}

QWidget* MainWindow::create_control_page()
{
    // The table must be filled before the selector can emit, since a selection looks its panel up
    // there.
    _init_panel_table();

    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(10, 10, 10, 10);

    auto* group = new QGroupBox(QStringLiteral("当前设备"));
    auto* group_layout = new QHBoxLayout(group);
    combo_device = new QComboBox();
    combo_device->setToolTip(QStringLiteral("选择当前要控制的设备\n连接设备后会自动添加到列表"));
    // Connected while the selector is still empty: the first item added becomes current and emits
    // this signal, which loads its panel without a click.
    connect(combo_device, qOverload<int>(&QComboBox::currentIndexChanged), this, &MainWindow::on_device_selected);
    group_layout->addWidget(combo_device, 1);
    layout->addWidget(group);

    control_scroll = new QScrollArea();
    // Lets control_stack follow the size of the scroll area instead of staying at its own size
    // hint.
    control_scroll->setWidgetResizable(true);
    control_scroll->setFrameShape(QFrame::NoFrame);
    control_stack = new QWidget();
    control_layout = new QVBoxLayout(control_stack);
    control_layout->setContentsMargins(0, 0, 0, 0);
    control_scroll->setWidget(control_stack);
    layout->addWidget(control_scroll, 1);

    _show_host_label(QStringLiteral("📡 请先扫描并连接设备\n\n1. 点击「扫描设备」\n2. Ctrl+点击多选设备\n"
                                    "3. 点击「连接」批量连接\n\n菜单栏 → 工具 → IV测试"),
                     QStringLiteral("color: #666; padding: 30px;"));
    return page;
}

void MainWindow::_show_host_label(const QString& text, const QString& style)
{
    auto* label = new QLabel(text);
    label->setAlignment(Qt::AlignCenter);
    label->setFont(QFont(QStringLiteral("Microsoft YaHei"), 11));
    label->setStyleSheet(style);
    placeholder_label = label;
    control_layout->addWidget(label);
}

// Empties the host. Each widget's recorded cleanup runs at once, while the widget itself is
// deleted later by the event loop. An exception from a cleanup passes to the caller and leaves the
// remaining items in the layout.
void MainWindow::_clear_control_host()
{
    if (!control_layout)
        return;
    while (control_layout->count() > 0) {
        // takeAt() hands over the layout item, which the unique_ptr deletes; deleting the item
        // does not delete its widget, so that is handled separately below.
        const std::unique_ptr<QLayoutItem> item(control_layout->takeAt(0));
        QWidget* w = item->widget();
        if (!w)
            continue;
        // The widget goes also when its cleanup() fails (the failure still ends the caller's step).
        const std::unique_ptr<QWidget, void (*)(QWidget*)> later(w, [](QWidget* x) { x->deleteLater(); });
        for (QObject* child : w->children()) {
            // CleanupHook has no Q_OBJECT macro, so qobject_cast cannot identify it and
            // dynamic_cast is used.
            if (auto* hook = dynamic_cast<CleanupHook*>(child)) {
                // The hook is emptied before the call, so a cleanup that leads back here does not
                // start a second time.
                const std::function<void()> run = std::exchange(hook->run, nullptr);
                if (run)
                    run();
                // A panel gets one hook at most. Leaving here also means the child list is not
                // walked further after a cleanup that may have changed it.
                break;
            }
        }
    }
}

void MainWindow::on_device_selected(int index)
{
    // The pause below processes events; a selection arriving then is handled after this one, so
    // the host never ends up with two panels.
    if (_selecting_device) {
        // Only the latest request is kept: if 0 and then 1 arrive while 2 is loading, 1 is loaded
        // next and 0 is skipped.
        _pending_selection = index;
        return;
    }
    _selecting_device = true;
    std::optional<int> next = index;
    // Reached from the selector's signal: a failure of the host's clean-up ends here, in the log.
    try {
        while (next) {
            const int i = *next;
            // Cleared before the load, so a value found afterwards can only have arrived during
            // it.
            _pending_selection.reset();
            _load_device_panel(i);
            next = _pending_selection;
        }
    } catch (const std::exception& e) {
        _log_operation_failure(QStringLiteral("加载设备面板"), e);
    } catch (...) {
        log(QStringLiteral("加载设备面板失败"), QStringLiteral("ERROR"));
    }
    _pending_selection.reset();
    // Reached after failures too, as both handlers above swallow the exception; otherwise each
    // later selection would only be stored and never loaded.
    _selecting_device = false;
}

// Swaps the host's content for the panel of the entry at index. A bad index, an entry without a
// resource or an unknown device returns before the host is touched, so the old content stays.
void MainWindow::_load_device_panel(int index)
{
    if (index < 0 || !combo_device || index >= combo_device->count())
        return;
    const QString resource = combo_device->itemData(index).toString();
    if (resource.isEmpty())
        return;
    // Holding the shared_ptr keeps the driver alive through the event processing below, even if
    // the manager drops it meanwhile.
    const std::shared_ptr<BaseDevice> device = device_manager->get_device(resource);
    if (!device)
        return;

    _clear_control_host();
    // This blocks the GUI thread, so events arriving in these 150 ms wait for processEvents().
    // From there on the code relies on resource, not index, because the selector's entries may
    // have shifted.
    QThread::msleep(150);
    QApplication::processEvents();
    // Those events may have run a scan, a batch or a tick: an instrument dropped meanwhile gets no
    // panel (whoever dropped it filled the host), and whatever was put in gives way to this one.
    if (device_manager->get_device(resource) != device)
        return;
    _clear_control_host();

    // Failures while building the panel are shown in the host itself; those from the two clean-ups
    // above lie outside this try and end in on_device_selected().
    try {
        const QString device_text = device->to_string();
        const PanelEntry* entry = nullptr;
        for (const PanelEntry& e : _panel_table) {
            if (e.type == device->device_type) {
                entry = &e;
                break;
            }
        }
        if (entry) {
            HostedPanel hosted = entry->create(this, device, device_text);
            // The panel owns the hook as its parent, so no pointer to it is kept here.
            if (hosted.cleanup)
                new CleanupHook(std::move(hosted.cleanup), hosted.widget);
            control_layout->addWidget(hosted.widget);
            log(entry->loaded_message, QStringLiteral("SUCCESS"));
        } else {
            auto* label = new QLabel(QStringLiteral("设备: %1\n型号: %2").arg(device_text, device->model));
            label->setTextFormat(Qt::PlainText);   // the model is the instrument's reply
            label->setAlignment(Qt::AlignCenter);
            control_layout->addWidget(label);
        }
    } catch (const std::exception& e) {
        // The text is read as UTF-8, matching the toStdString() with which make_panel() builds its
        // message.
        auto* label = new QLabel(QStringLiteral("错误: ") + QString::fromUtf8(e.what()));
        label->setTextFormat(Qt::PlainText);   // a failure may quote an instrument
        label->setAlignment(Qt::AlignCenter);
        label->setStyleSheet(QStringLiteral("color: red;"));
        control_layout->addWidget(label);
    }
}

QString MainWindow::_current_selector_resource() const
{
    if (!combo_device || combo_device->currentIndex() < 0)
        return QString();
    return combo_device->currentData().toString();
}

// Removes the first entry whose data equals key and tells whether there was one. The selector must
// already exist.
bool MainWindow::_remove_selector_entry(const QString& key)
{
    const int count = combo_device->count();
    for (int i = 0; i < count; ++i) {
        if (combo_device->itemData(i).toString() == key) {
            // Removing the current entry can emit currentIndexChanged, so on_device_selected() may
            // run inside this call. Returning right after also keeps the count read above from
            // going stale.
            combo_device->removeItem(i);
            return true;
        }
    }
    return false;
}

void MainWindow::_reload_host_after_loss()
{
    // Cleared here first because _load_device_panel() may return early without clearing, which
    // would leave the lost device's panel in place.
    _clear_control_host();
    if (combo_device->count() > 0) {
        combo_device->setCurrentIndex(0);
        // setCurrentIndex(0) emits nothing when 0 is already current, so the load is asked for
        // directly. During a running load this only records 0 as the pending selection.
        on_device_selected(0);
    } else {
        _show_host_label(QStringLiteral("📡 设备已断开\n\n1. 确认设备物理连接正常\n2. 点击「扫描设备」重新连接"),
                         QStringLiteral("color: #e74c3c; padding: 30px;"));
    }
}
