// The automation page: preset bar, step table, action catalogue and run control, with the
// commands behind them (step editing, presets, run, stop and the worker's reports).

#include "main_window/main_window.h"

#include "automation/flow_runner.h"
#include "automation/preset_dialog.h"
#include "automation/preset_manager.h"
#include "common/console.h"
#include "common/failure_reason.h"
#include "common/text_util.h"
#include "common/time_text.h"
#include "device_manager.h"
#include "devices/base.h"
#include "dialogs/dialog_run.h"
#include "dialogs/message_box.h"
#include "main_window/action_config_dialog.h"
#include "main_window/flow_worker.h"

#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QVBoxLayout>

#include <set>
#include <utility>
#include <vector>

namespace {

// The code works on one shared list, flow_actions, and redraws the table from it after each edit,
// so a table row number is also a list index. Steps come in one at a time through the
// configuration dialog or together from a preset, which is built completely before it replaces the
// list. A run first checks that the steps which need an instrument have one, then gives the list
// to a FlowWorker thread. The worker's signals come back to the window, which logs them, moves the
// progress bar, records readings and finally restores the buttons.
constexpr int DEVICE_CELL_CHARS = 25;

// One button of the catalogue. The texts point to UTF-8 string literals, which live as long as the
// program, so nothing here has to free them.
struct CatalogueEntry {
    const char* text;
    ActionType type;
    const char* tooltip;
};

// Becomes one titled box on the page, with its entries as a single row of buttons in the order
// given.
struct CatalogueCategory {
    const char* title;
    std::vector<CatalogueEntry> entries;
};

// The catalogue's own order, not ActionType's.
const std::vector<CatalogueCategory>& catalogue()
{
    // Built at the first call and kept, so the returned reference stays valid. Captions such as
    // "开启输出" occur in several categories; the ActionType is what tells those buttons apart.
    static const std::vector<CatalogueCategory> categories = {
        {"📋 通用",
         {{"⏱ 延时等待", ActionType::DELAY, "等待指定时间后继续执行"},
          {"📝 记录数据", ActionType::LOG_DATA, "记录当前测量数据"}}},
        {"📏 万用表",
         {{"📏 执行测量", ActionType::MEASURE, "执行测量并记录数据"},
          {"⏳ 等待条件", ActionType::WAIT_CONDITION, "等待测量值满足条件"}}},
        {"⚡ 直流电源",
         {{"🔌 开启输出", ActionType::POWER_ON, "开启电源输出"},
          {"⭕ 关闭输出", ActionType::POWER_OFF, "关闭电源输出"},
          {"⚙\xEF\xB8\x8F 设置电源", ActionType::SET_POWER, "设置电源电压和限流"}}},
        {"🔋 大功率电流源",
         {{"🔌 开启输出", ActionType::CURRENT_SOURCE_OUTPUT_ON, "开启电流源输出"},
          {"⭕ 关闭输出", ActionType::CURRENT_SOURCE_OUTPUT_OFF, "关闭电流源输出"},
          {"⚙\xEF\xB8\x8F 设置电流", ActionType::CURRENT_SOURCE_SET_CURRENT, "设置电流源输出电流"}}},
        {"🧲 磁场控制",
         {{"⚙\xEF\xB8\x8F 设置磁场", ActionType::SET_MAGNETIC_FIELD, "设置磁场强度和电压"},
          {"🔆 开启输出", ActionType::MAGNETIC_FIELD_ON, "开启磁场输出"},
          {"🔅 关闭输出", ActionType::MAGNETIC_FIELD_OFF, "关闭磁场输出"}}},
        {"📸 示波器",
         {{"📸 屏幕截图", ActionType::SCOPE_SCREENSHOT, "保存示波器屏幕截图"},
          {"📊 记录波形", ActionType::SCOPE_WAVEFORM, "导出示波器波形数据（CSV）"}}},
        {"🌡\xEF\xB8\x8F 热流仪",
         {{"🌡\xEF\xB8\x8F 设置温度", ActionType::THERMAL_SET_TEMPERATURE, "设置热流仪目标温度"},
          {"🔥 设置功率", ActionType::THERMAL_SET_POWER, "设置热流仪加热功率"},
          {"🔌 开启输出", ActionType::THERMAL_OUTPUT_ON, "开启热流仪输出"},
          {"⭕ 关闭输出", ActionType::THERMAL_OUTPUT_OFF, "关闭热流仪输出"},
          {"▶\xEF\xB8\x8F 开始测量", ActionType::THERMAL_START_MEASURE, "开始热流测量"},
          {"⏹ 停止测量", ActionType::THERMAL_STOP_MEASURE, "停止热流测量"}}},
    };
    return categories;
}

// The kinds that need an instrument before a run (the check's own copy of the dialog's table).
const std::set<ActionType>& device_needed_types()
{
    // A kind missing here passes the check with no instrument chosen, so a new step that needs one
    // must be added. Delay and data logging are absent, and so are the three magnetic field kinds;
    // run_flow hands over magnetic_field_link through the context instead.
    static const std::set<ActionType> types = {
        ActionType::POWER_ON,
        ActionType::POWER_OFF,
        ActionType::SET_POWER,
        ActionType::MEASURE,
        ActionType::WAIT_CONDITION,
        ActionType::SCOPE_SCREENSHOT,
        ActionType::SCOPE_WAVEFORM,
        ActionType::THERMAL_SET_TEMPERATURE,
        ActionType::THERMAL_SET_POWER,
        ActionType::THERMAL_OUTPUT_ON,
        ActionType::THERMAL_OUTPUT_OFF,
        ActionType::THERMAL_START_MEASURE,
        ActionType::THERMAL_STOP_MEASURE,
        ActionType::CURRENT_SOURCE_SET_CURRENT,
        ActionType::CURRENT_SOURCE_OUTPUT_ON,
        ActionType::CURRENT_SOURCE_OUTPUT_OFF,
    };
    return types;
}

}  // namespace

// Creates the widgets the other methods use through members, such as flow_table, combo_preset and
// the run buttons, so it has to run before them. The page is returned without a parent and the
// caller must place it.
QWidget* MainWindow::create_flow_page()
{
    // Comes before any worker is created: its reports cross from one thread to another as queued
    // calls, and Qt can queue only argument types it knows.
    register_flow_worker_types();
    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(10, 10, 10, 10);

    auto* preset_group = new QGroupBox(QStringLiteral("预设选择"));
    auto* preset_layout = new QHBoxLayout(preset_group);
    combo_preset = new QComboBox();
    combo_preset->setMinimumWidth(200);
    combo_preset->setToolTip(QStringLiteral("选择已保存的预设流程\n可快速加载常用测试流程"));
    // Possible only now that the combo box exists; it adds the placeholder entry and the saved
    // presets.
    refresh_preset_combo();
    auto* btn_load_preset = new QPushButton(QStringLiteral("加载"));
    btn_load_preset->setToolTip(QStringLiteral("加载选中的预设流程"));
    connect(btn_load_preset, &QPushButton::clicked, this,
            [this] { _guarded(QStringLiteral("加载预设"), [this] { load_selected_preset(); }); });
    auto* btnSave = new QPushButton(QStringLiteral("保存"));
    btnSave->setToolTip(QStringLiteral("保存当前流程为预设\n下次可直接加载使用"));
    connect(btnSave, &QPushButton::clicked, this,
            [this] { _guarded(QStringLiteral("保存预设"), [this] { save_current_preset(); }); });
    preset_layout->addWidget(new QLabel(QStringLiteral("预设:")));
    preset_layout->addWidget(combo_preset, 1);
    preset_layout->addWidget(btn_load_preset);
    preset_layout->addWidget(btnSave);
    layout->addWidget(preset_group);

    auto* flow_group = new QGroupBox(QStringLiteral("流程步骤 (双击编辑 | 按钮调整)"));
    auto* flow_layout = new QVBoxLayout(flow_group);
    flow_table = new QTableWidget();
    flow_table->setColumnCount(5);
    flow_table->setHorizontalHeaderLabels({QStringLiteral("序号"), QStringLiteral("动作"), QStringLiteral("设备"),
                                           QStringLiteral("配置"), QStringLiteral("操作")});
    QHeaderView* header = flow_table->horizontalHeader();
    // Number, action and button columns keep their widths, the device column can be dragged, and
    // the configuration column takes what is left. That is why column 3 gets no width below.
    header->setSectionResizeMode(0, QHeaderView::Fixed);
    header->setSectionResizeMode(1, QHeaderView::Fixed);
    header->setSectionResizeMode(2, QHeaderView::Interactive);
    header->setSectionResizeMode(3, QHeaderView::Stretch);
    header->setSectionResizeMode(4, QHeaderView::Fixed);
    flow_table->setColumnWidth(0, 50);
    flow_table->setColumnWidth(1, 100);
    flow_table->setColumnWidth(2, 160);
    flow_table->setColumnWidth(4, 130);
    flow_table->setAlternatingRowColors(true);
    flow_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The column is passed on but not used: a double click anywhere in a row opens that step's
    // dialog.
    connect(flow_table, &QTableWidget::cellDoubleClicked, this, [this](int row, int column) {
        _guarded(QStringLiteral("编辑步骤"), [this, row, column] { on_flow_table_double_click(row, column); });
    });
    // Under this policy Qt sends customContextMenuRequested in place of its default menu handling,
    // so the connection below depends on it.
    flow_table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(flow_table, &QTableWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        _guarded(QStringLiteral("步骤菜单"), [this, pos] { show_flow_context_menu(pos); });
    });
    flow_table->setToolTip(QStringLiteral("自动化流程步骤列表\n• 双击步骤可编辑配置\n• 右键菜单可快速操作\n• 点击按钮调整顺序或删除"));
    flow_layout->addWidget(flow_table);
    // The stretch factor gives spare height to the step table; the other groups are added without
    // one.
    layout->addWidget(flow_group, 1);

    auto* action_group = new QGroupBox(QStringLiteral("添加步骤（按仪器分类）"));
    auto* action_outer_layout = new QVBoxLayout(action_group);
    action_outer_layout->setContentsMargins(6, 6, 6, 6);
    auto* action_scroll = new QScrollArea();
    // Lets the content follow the width of the scroll area. The horizontal bar is switched off
    // below, so the catalogue scrolls up and down once it is taller than the 300 pixel limit.
    action_scroll->setWidgetResizable(true);
    action_scroll->setMaximumHeight(300);
    action_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    action_scroll->setFrameShape(QFrame::NoFrame);
    auto* action_content = new QWidget();
    auto* action_layout = new QVBoxLayout(action_content);
    action_layout->setSpacing(4);
    action_layout->setContentsMargins(2, 2, 2, 2);
    // In its scroll area before it is filled: the area measures what it is handed, and a measurement
    // before the theme is thrown away with the theme's fonts.
    action_scroll->setWidget(action_content);

    // Returns a row layout that has no owner yet; addLayout at the call takes it over and gives
    // its buttons their parent.
    const auto create_action_row = [this](const std::vector<CatalogueEntry>& entries) {
        auto* row = new QHBoxLayout();
        row->setSpacing(4);
        for (const CatalogueEntry& entry : entries) {
            auto* btn = new QPushButton(QString::fromUtf8(entry.text));
            btn->setToolTip(QString::fromUtf8(entry.tooltip));
            btn->setMinimumHeight(26);
            btn->setStyleSheet(QStringLiteral("padding: 1px 6px; font-size: 11px;"));
            // A copy for the click handler, so that it does not depend on the loop's entry when
            // the click comes later.
            const ActionType type = entry.type;
            connect(btn, &QPushButton::clicked, this,
                    [this, type](bool) { _guarded(QStringLiteral("添加步骤"), [this, type] { add_flow_action(type); }); });
            row->addWidget(btn);
        }
        // Takes up the spare width at the end, so the buttons stay together on the left instead of
        // spreading out.
        row->addStretch();
        return row;
    };
    for (const CatalogueCategory& category : catalogue()) {
        auto* cat = new QGroupBox(QString::fromUtf8(category.title));
        cat->setStyleSheet(QStringLiteral(
            "QGroupBox { font-size: 11px; } QGroupBox::title { subcontrol-origin: margin; left: 6px; padding: 0 3px; }"));
        auto* cat_l = new QVBoxLayout(cat);
        cat_l->setSpacing(3);
        cat_l->setContentsMargins(6, 6, 6, 6);
        cat_l->addLayout(create_action_row(category.entries));
        action_layout->addWidget(cat);
    }
    // Keeps the category boxes at the top when the area is taller than they are.
    action_layout->addStretch();
    action_outer_layout->addWidget(action_scroll);
    layout->addWidget(action_group);

    auto* exec_group = new QGroupBox(QStringLiteral("执行控制"));
    auto* exec_layout = new QHBoxLayout(exec_group);
    btn_run_flow = new QPushButton(QStringLiteral("\u25B6 运行流程"));
    btn_run_flow->setToolTip(QStringLiteral("按顺序执行流程中的所有步骤\n运行前请确保设备已连接"));
    connect(btn_run_flow, &QPushButton::clicked, this,
            [this] { _guarded(QStringLiteral("运行流程"), [this] { run_flow(); }); });
    btn_run_flow->setMinimumHeight(40);
    btn_run_flow->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #27ae60; font-size: 14px; font-weight: bold; }\n"
        "QPushButton:hover { background-color: #2ecc71; }"));
    btn_stop_flow = new QPushButton(QStringLiteral("⏹ 停止"));
    btn_stop_flow->setToolTip(QStringLiteral("停止当前正在运行的流程"));
    connect(btn_stop_flow, &QPushButton::clicked, this,
            [this] { _guarded(QStringLiteral("停止流程"), [this] { stop_flow(); }); });
    // Stop starts disabled because nothing is running. run_flow and on_flow_completed switch the
    // two buttons in opposite directions, so one of them is available at a time.
    btn_stop_flow->setEnabled(false);
    btn_stop_flow->setMinimumHeight(40);
    progress_bar = new QProgressBar();
    progress_bar->setMinimumHeight(25);
    progress_bar->setToolTip(QStringLiteral("流程执行进度"));
    exec_layout->addWidget(btn_run_flow);
    exec_layout->addWidget(btn_stop_flow);
    exec_layout->addWidget(progress_bar, 1);
    layout->addWidget(exec_group);

    return page;
}

// Connects actions that the caller has already created. The load action opens the preset dialog,
// while the page's own load button takes the choice in the combo box.
void MainWindow::_wire_preset_actions(QAction* save_preset, QAction* load_preset, QAction* manage)
{
    connect(save_preset, &QAction::triggered, this,
            [this] { _guarded(QStringLiteral("保存预设"), [this] { save_current_preset(); }); });
    connect(load_preset, &QAction::triggered, this,
            [this] { _guarded(QStringLiteral("加载预设"), [this] { load_preset_dialog(); }); });
    connect(manage, &QAction::triggered, this,
            [this] { _guarded(QStringLiteral("管理预设"), [this] { manage_presets(); }); });
}

// ---- step list ----

void MainWindow::add_flow_action(ActionType action_type)
{
    // Starts from an empty StepConfig. The action is created only after the dialog is accepted, so
    // a cancel leaves the list and the table untouched.
    ActionConfigDialog dialog(action_type, device_manager.get(), StepConfig(), this);
    if (run_dialog(&dialog) != QDialog::Accepted)
        return;
    const StepConfig config = dialog.get_config();
    auto action = create_action(action_type, device_manager.get());
    action->set_config(config);
    // New steps go to the end of the flow; the move buttons change their place afterwards.
    flow_actions.append(action);
    refresh_flow_table();
    log(QStringLiteral("添加: ") + action->display_name(), "INFO");
}

// Rebuilds the whole table instead of patching rows, because the buttons in each row remember the
// index they were created with. Code that changes flow_actions has to call this, or the buttons
// would act on the wrong step.
void MainWindow::refresh_flow_table()
{
    // Drops the old rows together with their button cells before new ones are added.
    flow_table->setRowCount(0);
    for (int i = 0; i < flow_actions.size(); ++i) {
        const std::shared_ptr<BaseAction>& action = flow_actions[i];
        flow_table->insertRow(i);
        flow_table->setItem(i, 0, new QTableWidgetItem(QString::number(i + 1)));
        flow_table->setItem(i, 1, new QTableWidgetItem(action->display_name()));
        // The step stores a resource name. If the device manager has a device for it, the cell
        // shows that device's own text, otherwise the bare name; a step without a resource gets an
        // empty cell.
        const QString resource = action->get_config().get_text("device");
        QString device_text;
        if (!resource.isEmpty()) {
            const auto device = device_manager->get_device(resource);
            device_text = left_chars(device ? device->to_string() : resource, DEVICE_CELL_CHARS);
        }
        flow_table->setItem(i, 2, new QTableWidgetItem(device_text));
        flow_table->setItem(i, 3, new QTableWidgetItem(action->get_display_config()));

        auto* cell = new QWidget();
        auto* cell_layout = new QHBoxLayout(cell);
        cell_layout->setContentsMargins(2, 2, 2, 2);
        cell_layout->setSpacing(2);
        const std::pair<const char*, const char*> buttons[] = {
            {"⏫", "上移此步骤"}, {"⏬", "下移此步骤"}, {"🗑\xEF\xB8\x8F", "删除此步骤"}};
        using StepSlot = void (MainWindow::*)(int);
        // Runs parallel to the buttons array: position b gives both the caption and the method.
        // Another button needs an entry in both and a higher loop limit.
        const StepSlot step_slots[] = {&MainWindow::move_step_up, &MainWindow::move_step_down, &MainWindow::remove_flow_step};
        for (int b = 0; b < 3; ++b) {
            auto* btn = new QPushButton(QString::fromUtf8(buttons[b].first));
            btn->setToolTip(QString::fromUtf8(buttons[b].second));
            btn->setMaximumWidth(36);
            btn->setMinimumHeight(28);
            btn->setStyleSheet(QStringLiteral("font-size: 18px; background: transparent; border: none;"));
            // Copied into the handler together with i, since b and both arrays are gone by the
            // time of a click.
            const auto slot = step_slots[b];
            connect(btn, &QPushButton::clicked, this,
                    [this, slot, i](bool) { _guarded(QStringLiteral("调整步骤"), [this, slot, i] { (this->*slot)(i); }); });
            cell_layout->addWidget(btn);
        }
        flow_table->setCellWidget(i, 4, cell);
    }
}

// Index 0 has nothing above it and is ignored, as is an index outside the list. Index 2 changes
// places with index 1.
void MainWindow::move_step_up(int index)
{
    if (index <= 0 || index >= flow_actions.size())
        return;
    flow_actions.swapItemsAt(index - 1, index);
    refresh_flow_table();
}

// The last step cannot move: with three steps, index 1 changes places with index 2, while index 2
// meets the limit 3 - 1 and returns. An empty list gives a limit of -1, so nothing passes.
void MainWindow::move_step_down(int index)
{
    if (index < 0 || index >= flow_actions.size() - 1)
        return;
    flow_actions.swapItemsAt(index, index + 1);
    refresh_flow_table();
}

// The steps behind the removed one each move up a place, and the redraw gives them new numbers and
// new button indexes.
void MainWindow::remove_flow_step(int index)
{
    if (index < 0 || index >= flow_actions.size())
        return;
    flow_actions.removeAt(index);
    refresh_flow_table();
}

// Also serves the context menu's edit entry, which passes column 0.
void MainWindow::on_flow_table_double_click(int row, int /*column*/)
{
    if (row < 0 || row >= flow_actions.size())
        return;
    // Holds its own shared pointer, so the action stays alive while the dialog runs, even if the
    // list changes meanwhile.
    const std::shared_ptr<BaseAction> action = flow_actions[row];
    ActionConfigDialog dialog(action->action_type(), device_manager.get(), action->get_config(), this);
    if (run_dialog(&dialog) != QDialog::Accepted)
        return;
    // Changes the existing action in place, so the step keeps its position; a cancelled dialog
    // never gets here.
    action->set_config(dialog.get_config());
    refresh_flow_table();
}

// Returns null when the row is not a step, as for a click below the last row, where rowAt gives
// -1. Otherwise the caller gets a new menu and is the one to delete it.
QMenu* MainWindow::_build_flow_context_menu(int row)
{
    if (row < 0 || row >= flow_actions.size())
        return nullptr;
    auto* menu = new QMenu(this);
    // Shared wiring for the four entries: each handler receives the window and the row the menu
    // was opened on, and runs inside _guarded.
    const auto add = [this, menu, row](const QString& text, bool enabled, auto handler) {
        QAction* action = menu->addAction(text);
        action->setEnabled(enabled);
        connect(action, &QAction::triggered, this,
                [this, row, handler] { _guarded(QStringLiteral("步骤菜单"), [this, row, handler] { handler(this, row); }); });
    };
    add(QStringLiteral("编辑"), true, [](MainWindow* w, int r) { w->on_flow_table_double_click(r, 0); });
    // These conditions match the limits in move_step_up and move_step_down, so an entry that would
    // do nothing is shown disabled.
    add(QStringLiteral("上移"), row > 0, [](MainWindow* w, int r) { w->move_step_up(r); });
    add(QStringLiteral("下移"), row < flow_actions.size() - 1, [](MainWindow* w, int r) { w->move_step_down(r); });
    add(QStringLiteral("删除"), true, [](MainWindow* w, int r) { w->remove_flow_step(r); });
    return menu;
}

void MainWindow::show_flow_context_menu(const QPoint& pos)
{
    // Deletes the menu when the method returns. It has the window as parent, so without this each
    // right click would leave a menu behind until the window closes.
    std::unique_ptr<QMenu> menu(_build_flow_context_menu(flow_table->rowAt(pos.y())));
    if (menu)
        menu->exec(flow_table->viewport()->mapToGlobal(pos));
}

// ---- presets ----

void MainWindow::refresh_preset_combo()
{
    // Refilling also loses the current choice, so after a refresh the combo box is back on the
    // placeholder.
    combo_preset->clear();
    // The empty data marks "no choice": load_selected_preset reads the data and asks the user to
    // pick a preset when it is empty.
    combo_preset->addItem(QStringLiteral("-- 选择预设 --"), QString());
    QList<PresetSummary> presets;
    try {
        presets = preset_manager->list_presets();
    } catch (const std::exception& e) {
        // The folder itself cannot be read: the placeholder stays alone.
        console_line(QStringLiteral("读取预设列表失败: ") + QString::fromUtf8(e.what()));
    }
    // The caption carries the step count while the data holds the bare name: a preset "A" with 3
    // steps shows as "A (3步)" and is loaded as "A".
    for (const PresetSummary& summary : presets)
        combo_preset->addItem(summary.name + QStringLiteral(" (") + QString::number(summary.step_count) +
                                  QStringLiteral("步)"),
                              summary.name);
}

// Ends without saving when the flow is empty, the dialog is cancelled or the name is empty. An
// empty name is noticed only after the dialog has closed, so the user has to start the save again.
void MainWindow::save_current_preset()
{
    if (flow_actions.isEmpty()) {
        message_warning(this, QStringLiteral("提示"), QStringLiteral("请先添加流程步骤"));
        return;
    }
    SavePresetDialog dialog(this);
    if (run_dialog(&dialog) != QDialog::Accepted)
        return;
    const PresetInfo info = dialog.get_preset_info();
    if (info.name.isEmpty()) {
        message_warning(this, QStringLiteral("错误"), QStringLiteral("请输入预设名称"));
        return;
    }
    FlowPreset preset;
    preset.name = info.name;
    preset.description = info.description;
    preset.created_at = timestamp_full();
    preset.updated_at = timestamp_full();
    // Writes each step in its stored form, which _load_flow_from_preset turns back into an action
    // through action_from_stored.
    for (const auto& action : flow_actions)
        preset.steps.append(stored_step(*action));
    // Created before save_preset so that it spans the call; the warning takes its text from it,
    // with the general message passed in.
    const FailureReasonScope reason;
    if (!preset_manager->save_preset(preset)) {
        message_warning(this, QStringLiteral("错误"), reason.text(QStringLiteral("保存失败")));
        return;
    }
    log(QStringLiteral("预设 '") + info.name + QStringLiteral("' 保存成功"), "SUCCESS");
    // Makes a new preset selectable, or a changed step count visible, without reopening the page.
    refresh_preset_combo();
}

// Shared by the combo box and the dialog. Returns false after it has shown the warning itself;
// shown_name is used for the log line alone.
bool MainWindow::_load_flow_from_preset(const FlowPreset& preset, const QString& shown_name)
{
    // Every action first: a step that cannot be built leaves the flow, the table and the log as
    // they were.
    QList<std::shared_ptr<BaseAction>> actions;
    try {
        for (const PresetStep& step : preset.steps)
            actions.append(action_from_stored(step.action_type, step.config, device_manager.get()));
    } catch (const std::exception& e) {
        message_warning(this, QStringLiteral("错误"), QStringLiteral("加载失败: ") + QString::fromUtf8(e.what()));
        return false;
    }
    // Replaces the present flow and does not add to it, so steps that were not saved are gone
    // after a load.
    flow_actions.clear();
    flow_actions.append(actions);
    refresh_flow_table();
    log(QStringLiteral("已加载预设: ") + shown_name, "SUCCESS");
    return true;
}

void MainWindow::load_selected_preset()
{
    const QString name = combo_preset->currentData().toString();
    if (name.isEmpty()) {
        message_warning(this, QStringLiteral("提示"), QStringLiteral("请选择预设"));
        return;
    }
    // Has to exist before load_preset runs, as in save_current_preset, because the warning below
    // reads the reason from it.
    const FailureReasonScope reason;
    const auto preset = preset_manager->load_preset(name);
    if (!preset) {
        message_warning(this, QStringLiteral("错误"), reason.text(QStringLiteral("加载失败")));
        return;
    }
    _load_flow_from_preset(*preset, name);
}

void MainWindow::load_preset_dialog()
{
    {
        // The inner block ends the dialog's life before the combo box is refilled.
        PresetManagerDialog dialog(preset_manager.get(), this);
        if (run_dialog(&dialog) == QDialog::Accepted) {
            // An accepted dialog can still return no preset; then the flow stays as it is.
            if (const auto preset = dialog.get_selected_preset())
                _load_flow_from_preset(*preset, preset->name);
        }
    }
    // Runs after a cancel too, so changes made to the presets in the dialog show up either way.
    refresh_preset_combo();
}

void MainWindow::manage_presets()
{
    {
        PresetManagerDialog dialog(preset_manager.get(), this);
        // The result is ignored: this entry is for managing, so even an accepted dialog loads
        // nothing into the flow.
        run_dialog(&dialog);
    }
    refresh_preset_combo();
}

// ---- run control ----

std::pair<bool, QStringList> MainWindow::_check_flow_devices() const
{
    // Gathers a line for each step at fault instead of stopping at the first, so the user can
    // correct them in one go. The flag in the result is true when the list is empty.
    QStringList errors;
    for (int i = 0; i < flow_actions.size(); ++i) {
        const auto& action = flow_actions[i];
        const StepConfig config = action->get_config();
        // Tests only that an instrument is chosen, not that it is connected. The message counts
        // from 1, so index 2 is reported as step 3, matching the table.
        if (device_needed_types().count(action->action_type()) && config.get_text("device").isEmpty())
            errors << QStringLiteral("步骤 %1 (%2): 未选择仪器").arg(i + 1).arg(action->display_name());
    }
    return {errors.isEmpty(), errors};
}

// Both checks come before any widget changes, so a refused run leaves the buttons and the progress
// bar as they were.
void MainWindow::run_flow()
{
    if (flow_actions.isEmpty()) {
        message_warning(this, QStringLiteral("提示"), QStringLiteral("请先添加步骤"));
        return;
    }
    const auto [ok, errors] = _check_flow_devices();
    if (!ok) {
        message_warning(this, QStringLiteral("设备未选择"),
                        QStringLiteral("以下步骤未选择仪器，请修改后重试：\n\n") + errors.join(QLatin1Char('\n')));
        log(QStringLiteral("流程检查失败: %1 个步骤未选择仪器").arg(errors.size()), "WARNING");
        return;
    }
    // Switched before the worker starts, so a second click cannot begin another run;
    // on_flow_completed switches them back.
    btn_run_flow->setEnabled(false);
    btn_stop_flow->setEnabled(true);
    // One unit per step. Completion sets index + 1, so with four steps the last one, index 3,
    // brings the bar to 4 of 4.
    progress_bar->setMaximum(flow_actions.size());
    progress_bar->setValue(0);
    log(QStringLiteral("开始执行流程..."), "INFO");

    FlowContext context;
    // The entry is added only when there is a link, so without one the context holds no such key.
    if (magnetic_field_link)
        context[FLOW_CONTEXT_MAGNETIC_FIELD_PANEL] = magnetic_field_link;

    // Every worker deletes itself once its thread has ended (the previous one has sent its last
    // report by now; one left running at shutdown ends alone).
    flow_worker = new FlowWorker(flow_runner, flow_actions, context);
    connect(flow_worker, &QThread::finished, flow_worker, &QObject::deleteLater);
    // With the window as receiver, a report sent from the worker's thread is queued and handled in
    // the window's own thread, where widgets may be touched. The same holds for the two
    // connections below.
    connect(flow_worker, &FlowWorker::step_started, this, [this](int index, const FlowStep& step) {
        _guarded(QStringLiteral("流程报告"), [&] { on_step_started(index, step); });
    });
    connect(flow_worker, &FlowWorker::step_completed, this, [this](int index, const FlowStep& step, const ActionResult& r) {
        _guarded(QStringLiteral("流程报告"), [&] { on_step_completed(index, step, r); });
    });
    connect(flow_worker, &FlowWorker::flow_completed, this, [this](const FlowResult& result) {
        _guarded(QStringLiteral("流程报告"), [&] { on_flow_completed(result); });
    });
    // Comes last, so the reports are connected before the thread can send its first one.
    flow_worker->start();
}

void MainWindow::on_step_started(int /*index*/, const FlowStep& step)
{
    log(QStringLiteral("执行: ") + step.name, "INFO");
}

void MainWindow::on_step_completed(int index, const FlowStep& step, const ActionResult& result)
{
    log(step.name + QStringLiteral(": ") + result.message, result.success ? "SUCCESS" : "ERROR");
    // The index starts at 0, so finishing index 1 of four steps shows 2 of 4. The bar moves for a
    // reported failure as well as for a success.
    progress_bar->setValue(index + 1);
    // Readings are expected as a JSON array; a result with other data has been logged above and
    // adds no record.
    if (!result.data.is_array())
        return;
    for (const auto& item : result.data) {
        // One unusable entry is passed over and the rest of the array is still read.
        if (!item.is_object())
            continue;
        // For example, {"value": 1.5, "unit": "V"} becomes a record of 1.5 with unit V, while
        // {"value": true} or an object without "value" is skipped.
        const auto value = item.find("value");
        // Only a number is a reading (a bool or a text is not).
        if (value == item.end() || !value->is_number())
            continue;
        const auto unit = item.find("unit");
        // A missing unit, or one that is not text, does not cost the reading: it is recorded with
        // an empty unit.
        const QString unit_text = unit != item.end() && unit->is_string()
                                      ? utf8_text(unit->get_ref<const std::string&>())
                                      : QString();
        // Whole numbers are converted to double here, so 5 and 5.0 give the same record.
        add_data_record(std::optional<double>(value->get<double>()), unit_text, QStringLiteral("自动化"));
    }
}

void MainWindow::on_flow_completed(const FlowResult& result)
{
    // Done first and for any outcome, so the user can start again after a failure or a stop as
    // well.
    btn_run_flow->setEnabled(true);
    btn_stop_flow->setEnabled(false);
    if (!result.success) {
        // The step that ended the run never gets its completion line, so its reason goes here; the
        // worker's own error has only the outcome's text. A stop was logged at the click.
        if (!result.step_results.isEmpty() && !result.step_results.last().success) {
            // Preferred over error_message, because it names the step along with its reason.
            const StepResultRecord& failed = result.step_results.last();
            log(failed.name + QStringLiteral(": ") + failed.message, "ERROR");
        } else if (!result.error_message.isEmpty() && result.error_message != QString::fromUtf8(FLOW_STOPPED_TEXT)) {
            // Reached when no step was recorded or the last one succeeded, and never for the plain
            // stop text, which would repeat what stop_flow logged.
            log(result.error_message, "ERROR");
        }
    }
    // Written however the run ended; success or failure shows only in the level.
    log(QStringLiteral("流程完成"), result.success ? "SUCCESS" : "ERROR");
}

// Asks for the stop and returns without waiting. The buttons stay as they are until
// on_flow_completed arrives, so a new run cannot be started from the page while the old one is
// still ending.
void MainWindow::stop_flow()
{
    if (flow_worker) {
        // Both the runner and the worker are told; the line in the log is written even when there
        // is no worker.
        flow_runner->stop();
        flow_worker->request_stop();
    }
    log(QStringLiteral("用户停止"), "WARNING");
}

// Returns true once the thread has ended, or if there was none, and false when the time ran out
// with the thread still running. Unlike stop_flow it blocks the calling thread while it waits.
bool MainWindow::_stop_flow_worker(int timeout_ms)
{
    if (!flow_worker || flow_worker->isFinished())
        return true;
    // The stop ends the run between steps; the abort wakes a sleeping step at once.
    flow_runner->stop();
    flow_runner->abort();
    // A negative timeout means to wait without a limit. It needs its own branch, because the cast
    // below would turn it into a huge unsigned number; 3000 waits three seconds at most.
    if (timeout_ms < 0)
        return flow_worker->wait();
    return flow_worker->wait(static_cast<unsigned long>(timeout_ms));
}
