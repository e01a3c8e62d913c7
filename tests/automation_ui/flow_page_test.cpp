// The automation page: layout, catalogue, step table editing, preset bar and the File-menu entries.

#include "automation/preset_dialog.h"
#include "common/console.h"
#include "main_window/action_config_dialog.h"

#include "flow_test_support.h"
#include "support/file_size_limit.h"

#include <cerrno>

#include <QAction>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QListWidget>
#include <QGroupBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <QVBoxLayout>

#include "common/text_util.h"

namespace {

using namespace flow_test;

// Adds table, combo and menu helpers to a fixture that owns the window. Dialogs are answered from
// a queue, so a test queues its answer before the call that opens one; message boxes land in boxes
// and log lines in log(), where they are compared afterwards.
class FlowPageTest : public FlowWindowTest {
protected:
    void SetUp() override
    {
        // The base prepares the environment first; the window is created on top of it.
        FlowWindowTest::SetUp();
        make_window();
    }

    QWidget* page() const { return window->tab_widget->widget(1); }
    QStringList column(int c) const
    {
        QStringList out;
        for (int r = 0; r < window->flow_table->rowCount(); ++r)
            out << (window->flow_table->item(r, c) ? window->flow_table->item(r, c)->text() : QString("<none>"));
        return out;
    }
    QStringList combo_items() const
    {
        QStringList out;
        for (int i = 0; i < window->combo_preset->count(); ++i)
            out << window->combo_preset->itemText(i);
        return out;
    }
    // Appends straight to the list, past the settings dialog and the log. The table does not
    // follow until refresh_flow_table is called.
    std::shared_ptr<ScriptedAction> add_scripted(ActionType type, StepConfig config = {})
    {
        auto a = std::make_shared<ScriptedAction>(type);
        a->set_config(config);
        window->flow_actions.append(a);
        return a;
    }
    // Buttons are 0 for up, 1 for down and 2 for delete, in the order they were created. A move or
    // removal rebuilds the rows, so fetch the button anew instead of keeping the pointer.
    QPushButton* row_button(int row, int b) const
    {
        return window->flow_table->cellWidget(row, 4)->findChildren<QPushButton*>()[b];
    }
    QAction* file_entry(const QString& text) const
    {
        // Looks in the first menu of the bar and compares the full text, including the "&" of the
        // mnemonic. Null means no such entry, so callers assert the result before using it.
        for (QAction* a : window->menuBar()->actions()[0]->menu()->actions())
            if (a->text() == text)
                return a;
        return nullptr;
    }
    // A preset written straight into the store.
    void store_preset(const QString& name, const QList<PresetStep>& steps, const QString& updated = "2026-01-01 00:00:00")
    {
        // The update time matters: the combo lists later times first, and tests choose it to fix
        // the position of a preset.
        FlowPreset p{name, QStringLiteral("d"), "2026-01-01 00:00:00", updated, steps};
        // An ASSERT in a helper returns from the helper alone; the calling test records the
        // failure but runs on.
        ASSERT_TRUE(window->preset_manager->save_preset(p));
    }
    // A config with a single key, for steps whose other settings play no part.
    static StepConfig one(const QString& key, ConfigValue v)
    {
        StepConfig c;
        c.set(key, std::move(v));
        return c;
    }
};

// Pins down the look of a fresh page: order of the groups, table columns, scroll area, and the
// state of the controls before a flow has run.
TEST_F(FlowPageTest, LayoutOfThePage)
{
    EXPECT_EQ(window->tab_widget->tabText(1), QStringLiteral("⚡ 自动化流程"));
    auto* layout = qobject_cast<QVBoxLayout*>(page()->layout());
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->contentsMargins(), QMargins(10, 10, 10, 10));
    QStringList groups;
    for (int i = 0; i < layout->count(); ++i) {
        auto* g = qobject_cast<QGroupBox*>(layout->itemAt(i)->widget());
        ASSERT_NE(g, nullptr);
        groups << g->title();
        // The group of the step table is second and takes the spare height; the others keep their
        // natural size.
        EXPECT_EQ(layout->stretch(i), i == 1 ? 1 : 0);
    }
    EXPECT_EQ(groups, (QStringList{"预设选择", "流程步骤 (双击编辑 | 按钮调整)", "添加步骤（按仪器分类）", "执行控制"}));

    QTableWidget* t = window->flow_table;
    EXPECT_EQ(t->columnCount(), 5);
    EXPECT_EQ(t->rowCount(), 0);
    QStringList headers;
    for (int c = 0; c < 5; ++c)
        headers << t->horizontalHeaderItem(c)->text();
    EXPECT_EQ(headers, (QStringList{"序号", "动作", "设备", "配置", "操作"}));
    // Column 3 holds the configuration and stretches, which is why no width is checked for it
    // below.
    const QHeaderView::ResizeMode modes[] = {QHeaderView::Fixed, QHeaderView::Fixed, QHeaderView::Interactive,
                                             QHeaderView::Stretch, QHeaderView::Fixed};
    for (int c = 0; c < 5; ++c)
        EXPECT_EQ(t->horizontalHeader()->sectionResizeMode(c), modes[c]) << c;
    EXPECT_EQ(t->columnWidth(0), 50);
    EXPECT_EQ(t->columnWidth(1), 100);
    EXPECT_EQ(t->columnWidth(2), 160);
    EXPECT_EQ(t->columnWidth(4), 130);
    EXPECT_TRUE(t->alternatingRowColors());
    EXPECT_EQ(t->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(t->contextMenuPolicy(), Qt::CustomContextMenu);
    EXPECT_EQ(t->toolTip(), QStringLiteral("自动化流程步骤列表\n\u2022 双击步骤可编辑配置\n\u2022 右键菜单可快速操作\n\u2022 点击按钮调整顺序或删除"));

    auto* scroll = page()->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->maximumHeight(), 300);
    EXPECT_TRUE(scroll->widgetResizable());
    EXPECT_EQ(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(scroll->frameShape(), QFrame::NoFrame);

    EXPECT_EQ(window->combo_preset->minimumWidth(), 200);
    EXPECT_EQ(window->combo_preset->toolTip(), QStringLiteral("选择已保存的预设流程\n可快速加载常用测试流程"));
    EXPECT_EQ(combo_items(), QStringList{"-- 选择预设 --"});

    EXPECT_EQ(window->btn_run_flow->text(), QStringLiteral("\u25B6 运行流程"));
    EXPECT_TRUE(window->btn_run_flow->isEnabled());
    EXPECT_EQ(window->btn_run_flow->minimumHeight(), 40);
    EXPECT_TRUE(window->btn_run_flow->styleSheet().contains("background-color: #27ae60; font-size: 14px; font-weight: bold;"));
    EXPECT_EQ(window->btn_stop_flow->text(), QStringLiteral("⏹ 停止"));
    // With nothing running, run is enabled and stop is not.
    EXPECT_FALSE(window->btn_stop_flow->isEnabled());
    EXPECT_EQ(window->btn_stop_flow->styleSheet(), QString());
    EXPECT_EQ(window->progress_bar->minimumHeight(), 25);
    EXPECT_EQ(window->progress_bar->toolTip(), QStringLiteral("流程执行进度"));
}

// Clicks through the catalogue and checks that a button opens the settings of its own kind. The
// expected list is in page order, because buttons and entries are matched by index.
TEST_F(FlowPageTest, EveryCatalogueButtonAddsItsOwnKind)
{
    struct Entry {
        const char* category;
        const char* text;
        const char* tooltip;
        ActionType type;
    };
    // Variation selectors spelled out: "⚙️", "🌡️" and "▶️" carry U+FE0F, the others none.
    const Entry expected[] = {
        {"📋 通用", "\u23F1 延时等待", "等待指定时间后继续执行", ActionType::DELAY},
        {"📋 通用", "📝 记录数据", "记录当前测量数据", ActionType::LOG_DATA},
        {"📏 万用表", "📏 执行测量", "执行测量并记录数据", ActionType::MEASURE},
        {"📏 万用表", "\u23F3 等待条件", "等待测量值满足条件", ActionType::WAIT_CONDITION},
        {"\u26A1 直流电源", "🔌 开启输出", "开启电源输出", ActionType::POWER_ON},
        {"\u26A1 直流电源", "⭕ 关闭输出", "关闭电源输出", ActionType::POWER_OFF},
        {"\u26A1 直流电源", "\u2699\uFE0F 设置电源", "设置电源电压和限流", ActionType::SET_POWER},
        {"🔋 大功率电流源", "🔌 开启输出", "开启电流源输出", ActionType::CURRENT_SOURCE_OUTPUT_ON},
        {"🔋 大功率电流源", "⭕ 关闭输出", "关闭电流源输出", ActionType::CURRENT_SOURCE_OUTPUT_OFF},
        {"🔋 大功率电流源", "\u2699\uFE0F 设置电流", "设置电流源输出电流", ActionType::CURRENT_SOURCE_SET_CURRENT},
        {"🧲 磁场控制", "\u2699\uFE0F 设置磁场", "设置磁场强度和电压", ActionType::SET_MAGNETIC_FIELD},
        {"🧲 磁场控制", "🔆 开启输出", "开启磁场输出", ActionType::MAGNETIC_FIELD_ON},
        {"🧲 磁场控制", "🔅 关闭输出", "关闭磁场输出", ActionType::MAGNETIC_FIELD_OFF},
        {"📸 示波器", "📸 屏幕截图", "保存示波器屏幕截图", ActionType::SCOPE_SCREENSHOT},
        {"📸 示波器", "📊 记录波形", "导出示波器波形数据（CSV）", ActionType::SCOPE_WAVEFORM},
        {"\U0001F321\uFE0F 热流仪", "\U0001F321\uFE0F 设置温度", "设置热流仪目标温度", ActionType::THERMAL_SET_TEMPERATURE},
        {"\U0001F321\uFE0F 热流仪", "🔥 设置功率", "设置热流仪加热功率", ActionType::THERMAL_SET_POWER},
        {"\U0001F321\uFE0F 热流仪", "🔌 开启输出", "开启热流仪输出", ActionType::THERMAL_OUTPUT_ON},
        {"\U0001F321\uFE0F 热流仪", "⭕ 关闭输出", "关闭热流仪输出", ActionType::THERMAL_OUTPUT_OFF},
        {"\U0001F321\uFE0F 热流仪", "\u25B6\uFE0F 开始测量", "开始热流测量", ActionType::THERMAL_START_MEASURE},
        {"\U0001F321\uFE0F 热流仪", "\u23F9 停止测量", "停止热流测量", ActionType::THERMAL_STOP_MEASURE},
    };
    auto* content = page()->findChild<QScrollArea*>()->widget();
    std::vector<std::pair<QString, QPushButton*>> buttons;
    // Direct children only, so that a group box nested deeper would not be taken for a category.
    for (auto* cat : content->findChildren<QGroupBox*>(QString(), Qt::FindDirectChildrenOnly)) {
        EXPECT_EQ(cat->styleSheet(), QStringLiteral("QGroupBox { font-size: 11px; } QGroupBox::title { subcontrol-origin: "
                                                    "margin; left: 6px; padding: 0 3px; }"));
        // The category title is kept with the button because the text alone is ambiguous: "🔌 开启输出"
        // appears under supplies, current source and thermal.
        for (auto* b : cat->findChildren<QPushButton*>())
            buttons.emplace_back(cat->title(), b);
    }
    // Keeps expected[i] in range in the loop below and catches a button that was added or lost.
    ASSERT_EQ(buttons.size(), std::size(expected));
    std::vector<ActionType> opened;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const Entry& e = expected[i];
        SCOPED_TRACE(e.text);
        EXPECT_EQ(buttons[i].first, QString::fromUtf8(e.category));
        EXPECT_EQ(buttons[i].second->text(), QString::fromUtf8(e.text));
        EXPECT_EQ(buttons[i].second->toolTip(), QString::fromUtf8(e.tooltip));
        EXPECT_EQ(buttons[i].second->minimumHeight(), 26);
        EXPECT_EQ(buttons[i].second->styleSheet(), QStringLiteral("padding: 1px 6px; font-size: 11px;"));
        // Queued before the click, since the dialog asks for its answer while click() is still
        // running. It notes the kind and cancels, so the flow stays empty through all the clicks.
        dialog_answers.push_back([&opened](QDialog* d) {
            opened.push_back(static_cast<ActionConfigDialog*>(d)->action_type);
            return int(QDialog::Rejected);
        });
        buttons[i].second->click();
        // One more entry per click means exactly one dialog opened, and it makes opened[i] valid.
        ASSERT_EQ(opened.size(), i + 1);
        EXPECT_EQ(opened[i], e.type);
    }
    // Every dialog was cancelled: nothing added, nothing logged.
    EXPECT_TRUE(window->flow_actions.isEmpty());
    EXPECT_TRUE(log().empty());
}

TEST_F(FlowPageTest, AddingAStepAppendsItAndLogsIt)
{
    // A step already in the list shows that the new one goes to the end, not to the front.
    add_scripted(ActionType::MEASURE);
    window->refresh_flow_table();
    accept_next<ActionConfigDialog>([](ActionConfigDialog& d) { d.spin_delay->setValue(2.5); });
    window->add_flow_action(ActionType::DELAY);
    ASSERT_EQ(window->flow_actions.size(), 2);
    EXPECT_EQ(window->flow_actions[1]->action_type(), ActionType::DELAY);
    EXPECT_EQ(window->flow_actions[1]->get_config().get("delay_seconds"), ConfigValue(2.5));
    EXPECT_EQ(column(0), (QStringList{"1", "2"}));
    EXPECT_EQ(column(1), (QStringList{"执行测量", "延时等待"}));
    EXPECT_EQ(column(3)[1], window->flow_actions[1]->get_display_config());
    // The step added by the helper left no log line, so this one comes from add_flow_action.
    EXPECT_EQ(log(), (std::vector<LogEntry>{{"添加: 延时等待", "INFO"}}));

    // The row's three buttons.
    const QStringList texts = {"\u23EB", "\u23EC", "\U0001F5D1\uFE0F"};
    const QStringList tips = {"上移此步骤", "下移此步骤", "删除此步骤"};
    for (int b = 0; b < 3; ++b) {
        QPushButton* btn = row_button(1, b);
        EXPECT_EQ(btn->text(), texts[b]);
        EXPECT_EQ(btn->toolTip(), tips[b]);
        EXPECT_EQ(btn->maximumWidth(), 36);
        EXPECT_EQ(btn->minimumHeight(), 28);
        EXPECT_EQ(btn->styleSheet(), QStringLiteral("font-size: 18px; background: transparent; border: none;"));
        EXPECT_TRUE(btn->isEnabled());
    }
    const auto* cell_layout = window->flow_table->cellWidget(1, 4)->layout();
    EXPECT_EQ(cell_layout->contentsMargins(), QMargins(2, 2, 2, 2));
    EXPECT_EQ(cell_layout->spacing(), 2);

    // Cancelled: list, table and log untouched.
    reject_next();
    // The single log entry checked below is still the one from the accepted step.
    window->add_flow_action(ActionType::POWER_ON);
    EXPECT_EQ(window->flow_actions.size(), 2);
    EXPECT_EQ(log().size(), 1u);
}

// Drives the row buttons through moves and removals and compares the list by pointer, which proves
// that steps are reordered and not recreated.
TEST_F(FlowPageTest, MovingAndRemovingStepsAndTheirBoundaries)
{
    auto a = add_scripted(ActionType::DELAY);
    auto b = add_scripted(ActionType::MEASURE);
    auto c = add_scripted(ActionType::POWER_ON);
    window->refresh_flow_table();

    // Boundaries change nothing and rebuild nothing.
    QTableWidgetItem* first_item = window->flow_table->item(0, 0);
    // The first row cannot go up and the last cannot go down. The same item pointer afterwards
    // shows that the table was not rebuilt.
    row_button(0, 0)->click();
    row_button(2, 1)->click();
    EXPECT_EQ(window->flow_table->item(0, 0), first_item);
    EXPECT_EQ(window->flow_actions, (QList<std::shared_ptr<BaseAction>>{a, b, c}));

    // Selects a row so that the check after the move can show the rebuild drops the selection.
    window->flow_table->selectRow(2);
    // Moving row 1 up turns a, b, c into b, a, c. The numbers in column 0 stay 1 to 3, as they
    // belong to the place and not to the step.
    row_button(1, 0)->click();
    EXPECT_EQ(window->flow_actions, (QList<std::shared_ptr<BaseAction>>{b, a, c}));
    EXPECT_EQ(column(0), (QStringList{"1", "2", "3"}));
    EXPECT_EQ(column(1), (QStringList{"执行测量", "延时等待", "开启电源"}));
    EXPECT_TRUE(window->flow_table->selectedItems().isEmpty());

    row_button(0, 1)->click();
    EXPECT_EQ(window->flow_actions, (QList<std::shared_ptr<BaseAction>>{a, b, c}));

    row_button(0, 2)->click();
    EXPECT_EQ(window->flow_actions, (QList<std::shared_ptr<BaseAction>>{b, c}));
    EXPECT_EQ(column(0), (QStringList{"1", "2"}));
    // Indices outside the list, too large or negative, are ignored.
    window->remove_flow_step(5);
    window->remove_flow_step(-1);
    EXPECT_EQ(window->flow_actions.size(), 2);
    // From the bottom up, so the first removal does not shift the row the second one aims at.
    row_button(1, 2)->click();
    row_button(0, 2)->click();
    EXPECT_EQ(window->flow_table->rowCount(), 0);
    // Moving and removing neither ask a question nor write to the log.
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(log().empty());
}

TEST_F(FlowPageTest, EditingKeepsTheActionAndItsPlace)
{
    add_scripted(ActionType::DELAY);
    // Made by the factory with its default settings, since the test compares the voltage and the
    // text of the configuration column.
    auto action = create_action(ActionType::SET_POWER, window->device_manager.get());
    window->flow_actions.append(action);
    window->refresh_flow_table();

    reject_next();
    // The column of the double click makes no difference: 3 here and 0 below open the same dialog.
    window->on_flow_table_double_click(1, 3);
    EXPECT_EQ(action->get_config().get("voltage"), ConfigValue(5.0));

    // Copied before the edit, because the action's own config changes once the dialog is accepted.
    const StepConfig before = action->get_config();
    StepConfig seen;
    accept_next<ActionConfigDialog>([&seen](ActionConfigDialog& d) {
        // Taken while the dialog is open; the dialog may be gone once the call returns.
        seen = d.existing_config;
        d.spin_voltage->setValue(12.5);
    });
    window->on_flow_table_double_click(1, 0);
    EXPECT_EQ(seen, before);
    // The same pointer in the same place: the step gets new settings and is not replaced by a new
    // object.
    EXPECT_EQ(window->flow_actions[1], action);
    EXPECT_EQ(action->get_config().get("voltage"), ConfigValue(12.5));
    EXPECT_EQ(column(3)[1], action->get_display_config());
    EXPECT_EQ(column(0), (QStringList{"1", "2"}));

    // Rows outside the list open nothing.
    window->on_flow_table_double_click(2, 0);
    window->on_flow_table_double_click(-1, 0);
    // Both queued answers were used by the two edits above, and the calls outside the list needed
    // none.
    EXPECT_TRUE(dialog_answers.empty());
    EXPECT_TRUE(log().empty());
}

// Builds the menu without showing it, so its entries can be checked and triggered while nothing
// blocks.
TEST_F(FlowPageTest, ContextMenuEntriesFollowTheRow)
{
    EXPECT_EQ(window->_build_flow_context_menu(0), nullptr);
    window->show_flow_context_menu(QPoint(10, 10));  // empty table: returns without a menu

    add_scripted(ActionType::DELAY);
    window->refresh_flow_table();
    auto enabled = [this](int row) {
        // The builder hands the menu to its caller, so the test owns it. Enabled entries are
        // marked "+" and disabled ones "-".
        std::unique_ptr<QMenu> menu(window->_build_flow_context_menu(row));
        QStringList out;
        for (QAction* a : menu->actions())
            out << a->text() + (a->isEnabled() ? "+" : "-");
        return out;
    };
    // A single step is first and last at once, so neither move is possible.
    EXPECT_EQ(enabled(0), (QStringList{"编辑+", "上移-", "下移-", "删除+"}));
    add_scripted(ActionType::MEASURE);
    add_scripted(ActionType::POWER_ON);
    window->refresh_flow_table();
    EXPECT_EQ(enabled(1), (QStringList{"编辑+", "上移+", "下移+", "删除+"}));
    EXPECT_EQ(enabled(2), (QStringList{"编辑+", "上移+", "下移-", "删除+"}));
    EXPECT_EQ(window->_build_flow_context_menu(3), nullptr);

    // Below the last row: no menu (this would block otherwise).
    const int below = window->flow_table->rowViewportPosition(2) + window->flow_table->rowHeight(2) + 5;
    // Must hold before the call below: a point on a row would open a real menu and hang the test.
    ASSERT_EQ(window->flow_table->rowAt(below), -1);
    window->show_flow_context_menu(QPoint(10, below));

    // "编辑" opens the row's dialog pre-filled; "删除" removes the row under the pointer.
    window->flow_actions[1]->set_config(one("device", "x"));
    std::unique_ptr<QMenu> menu(window->_build_flow_context_menu(1));
    StepConfig seen;
    dialog_answers.push_back([&seen](QDialog* d) {
        seen = static_cast<ActionConfigDialog*>(d)->existing_config;
        return int(QDialog::Rejected);
    });
    menu->actions()[0]->trigger();
    EXPECT_EQ(seen, one("device", "x"));
    // Held before the deletion, to recognise the step that moves up from index 2 to index 1.
    const auto third = window->flow_actions[2];
    menu->actions()[3]->trigger();
    EXPECT_EQ(window->flow_actions.size(), 2);
    EXPECT_EQ(window->flow_actions[1], third);
}

TEST_F(FlowPageTest, TheDeviceCellShowsTheInstrumentAtRebuildTime)
{
    FakeInstrumentBench bench({{DeviceType::POWER_SUPPLY, "RIGOL DP832 一二三四五六七八九十 (直流电源)"}});
    // Replaces the window from SetUp with one that uses this bench's manager; connecting has to
    // come after that.
    make_window(bench.make_manager());
    FakeInstrumentBench::connect(*window->device_manager, bench.resources());
    const QString missing = QStringLiteral("TCPIP0::192.0.2.77::hislip0,4880::INSTR");
    add_scripted(ActionType::DELAY);
    add_scripted(ActionType::POWER_ON, one("device", bench.resources()[0]));
    add_scripted(ActionType::POWER_ON, one("device", missing));
    add_scripted(ActionType::LOG_DATA, one("device", 5));  // not a resource text
    window->refresh_flow_table();
    // Cut at 25 characters the name ends in "(直": 12 for the model with its space, 10 numerals, a
    // space, the bracket and one more. An instrument that is not connected shows its resource, cut
    // alike, and a device setting that is no text shows nothing.
    EXPECT_EQ(column(2), (QStringList{"", left_chars("RIGOL DP832 一二三四五六七八九十 (直流电源)", 25), left_chars(missing, 25), ""}));
    EXPECT_EQ(code_point_length(column(2)[1]), 25);

    // A disconnection shows at the next rebuild only.
    window->device_manager->disconnect_device(bench.resources()[0]);
    EXPECT_EQ(column(2)[1], left_chars("RIGOL DP832 一二三四五六七八九十 (直流电源)", 25));
    window->refresh_flow_table();
    // With the instrument gone the name is no longer known, so the cell falls back to the
    // resource.
    EXPECT_EQ(column(2)[1], left_chars(bench.resources()[0], 25));
}

// ---- preset bar ----

TEST_F(FlowPageTest, SaveFailuresAndSuccess)
{
    // Empty flow: a warning and no dialog.
    window->save_current_preset();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("提示"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("请先添加流程步骤"));
    EXPECT_EQ(boxes[0].kind, MessageBoxKind::WARNING);

    // Steps from the factory, because the saved preset is read back below and compared with their
    // settings.
    window->flow_actions.append(create_action(ActionType::DELAY));
    window->flow_actions.append(create_action(ActionType::MEASURE));
    window->refresh_flow_table();

    // The dialog cancelled: nothing at all.
    boxes.clear();
    reject_next();
    window->save_current_preset();
    EXPECT_TRUE(boxes.empty());

    // A name of white space only.
    accept_next<SavePresetDialog>([](SavePresetDialog& d) { d.edit_name->setText(" \u3000\t"); });
    // The name is trimmed before it is judged, and the ideographic space U+3000 counts as white
    // space too.
    window->save_current_preset();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("错误"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("请输入预设名称"));
    // Hidden files are listed as well, so a leftover temporary file would also be found.
    EXPECT_TRUE(QDir(presets_dir()).entryList(QDir::Files | QDir::Hidden).isEmpty());

    // The store cannot write: the preset's path is a directory.
    ASSERT_TRUE(QDir(presets_dir()).mkdir("坏.json"));
    boxes.clear();
    accept_next<SavePresetDialog>([](SavePresetDialog& d) { d.edit_name->setText("坏"); });
    {
        // Captures the console for this one save, so the single printed line can be compared
        // exactly.
        ConsoleCapture console;
        window->save_current_preset();
        ASSERT_EQ(boxes.size(), 1u);
        // The store's reason on the box's second line, as it printed it.
        const QString bad = window->preset_manager->get_preset_path("坏");
        EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("保存失败\n") + bad + ": ")) << boxes[0].text.toStdString();
        // section from field 1 is the text after the first line break, that is path and reason
        // without the heading "保存失败".
        EXPECT_EQ(console.lines(), QStringList{"保存预设失败: " + boxes[0].text.section('\n', 1)});
    }
    EXPECT_EQ(combo_items(), QStringList{"-- 选择预设 --"});
    EXPECT_TRUE(log().empty());

    // A full disk says so, in the system's words.
    boxes.clear();
    accept_next<SavePresetDialog>([](SavePresetDialog& d) { d.edit_name->setText("满"); });
    {
        // Files cannot grow beyond 8 bytes inside this block, so writing the preset fails with
        // EFBIG. The limit ends with the block, and the save after it can succeed.
        const FileSizeLimit limit(8);
        window->save_current_preset();
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("保存失败\n") + window->preset_manager->get_preset_path("满") + ": " +
                                 qt_error_string(EFBIG));

    boxes.clear();
    accept_next<SavePresetDialog>([](SavePresetDialog& d) {
        d.edit_name->setText("  温控 A  ");
        d.edit_desc->setPlainText("\n说明\n");
    });
    window->save_current_preset();
    EXPECT_TRUE(boxes.empty());
    // Name and description are trimmed: the blanks around "温控 A" and the line breaks around the
    // description are gone from the stored preset.
    EXPECT_EQ(log(), (std::vector<LogEntry>{{"预设 '温控 A' 保存成功", "SUCCESS"}}));
    EXPECT_EQ(combo_items(), (QStringList{"-- 选择预设 --", "温控 A (2步)"}));
    // A successful save leaves the placeholder selected, not the new preset.
    EXPECT_EQ(window->combo_preset->currentIndex(), 0);
    const auto saved = window->preset_manager->load_preset("温控 A");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->description, QStringLiteral("说明"));
    ASSERT_EQ(saved->steps.size(), 2);
    // A step's kind is stored as its display text, which is what loading has to turn back into an
    // action.
    EXPECT_EQ(saved->steps[0].action_type, QStringLiteral("延时等待"));
    EXPECT_EQ(saved->steps[1].config, window->flow_actions[1]->get_config());

    // The same name again replaces it without a question, listed once with its new count.
    window->flow_actions.append(create_action(ActionType::POWER_OFF));
    // Its old date puts it last, behind the preset just saved, and its presence shows that the
    // overwrite touches one preset alone.
    store_preset("旧的", {}, "2000-01-01 00:00:00");
    accept_next<SavePresetDialog>([](SavePresetDialog& d) { d.edit_name->setText("温控 A"); });
    window->save_current_preset();
    EXPECT_EQ(combo_items(), (QStringList{"-- 选择预设 --", "温控 A (3步)", "旧的 (0步)"}));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(FlowPageTest, LoadingFromTheComboReplacesTheFlowOrChangesNothing)
{
    // The placeholder is still selected, so there is nothing to load.
    window->load_selected_preset();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("提示"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("请选择预设"));

    QList<PresetStep> five;
    // Delays from 0.5 to 4.5 seconds, a different one per step, so a mixed-up order would show.
    for (int i = 0; i < 5; ++i)
        five.append({QStringLiteral("延时等待"), one("delay_seconds", 0.5 + i)});
    // The dates fall from call to call, which fixes the combo: 1 five steps, 2 empty, 3 broken
    // step, 4 empty name, 5 to be deleted. The indices used below rely on this.
    store_preset("五步", five, "2026-05-05 00:00:00");
    store_preset("空", {}, "2026-04-04 00:00:00");
    store_preset("坏步骤", {{QStringLiteral("延时等待"), {}}, {QStringLiteral("烤面包"), {}}}, "2026-03-03 00:00:00");
    store_preset("", {}, "2026-02-02 00:00:00");
    store_preset("将删除", {}, "2026-01-01 00:00:00");
    window->refresh_preset_combo();
    EXPECT_EQ(combo_items(), (QStringList{"-- 选择预设 --", "五步 (5步)", "空 (0步)", "坏步骤 (2步)", " (0步)", "将删除 (0步)"}));

    auto a = create_action(ActionType::MEASURE);
    auto b = create_action(ActionType::POWER_ON);
    window->flow_actions = {a, b};
    window->refresh_flow_table();
    // Starts from an empty log, so the check after the failed load is meaningful.
    window->log_text->clear();
    boxes.clear();

    // All or nothing: an unknown kind leaves flow, table and log as they were.
    window->combo_preset->setCurrentIndex(3);
    // The preset's first step is valid and its second is unknown. A load that replaced the flow as
    // it went would have lost the two old steps by then.
    window->load_selected_preset();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("错误"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("加载失败: 未知的动作类型: 烤面包"));
    EXPECT_EQ(window->flow_actions, (QList<std::shared_ptr<BaseAction>>{a, b}));
    EXPECT_EQ(column(1), (QStringList{"执行测量", "开启电源"}));
    EXPECT_TRUE(log().empty());

    // The empty name looks like the placeholder.
    boxes.clear();
    window->combo_preset->setCurrentIndex(4);
    // The combo tells the placeholder by its empty name, so a preset with an empty name cannot be
    // loaded from here.
    window->load_selected_preset();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("请选择预设"));

    // Gone since the combo was filled.
    boxes.clear();
    ASSERT_TRUE(window->preset_manager->delete_preset("将删除"));
    // The combo was not refreshed after the deletion, so it still offers the name.
    window->combo_preset->setCurrentIndex(5);
    window->load_selected_preset();
    ASSERT_EQ(boxes.size(), 1u);
    // No second line here: a preset that is gone gives no further reason, unlike the refused file
    // below.
    EXPECT_EQ(boxes[0].text, QStringLiteral("加载失败"));
    EXPECT_EQ(window->flow_actions.size(), 2);

    // A file the store refuses: its reason on the second line.
    {
        // Written past the store, with a number where the description should be text. The block
        // ends before the store reads the file, and the QFile destructor closes it and flushes the
        // content.
        QFile f(window->preset_manager->get_preset_path("desc"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"({"name": "desc", "description": 5, "created_at": "", "updated_at": "", "steps": []})");
    }
    window->refresh_preset_combo();
    // Found by its stored name, since its position depends on how an empty update time sorts.
    window->combo_preset->setCurrentIndex(window->combo_preset->findData("desc"));
    boxes.clear();
    window->load_selected_preset();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("加载失败\n字段类型错误: description"));
    EXPECT_EQ(window->flow_actions.size(), 2);
    window->refresh_preset_combo();

    // Five over two: exactly the five, new objects, stored settings.
    boxes.clear();
    window->combo_preset->setCurrentIndex(1);
    window->load_selected_preset();
    EXPECT_TRUE(boxes.empty());
    ASSERT_EQ(window->flow_actions.size(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(window->flow_actions[i]->get_config().get("delay_seconds"), ConfigValue(0.5 + i));
    EXPECT_EQ(column(0), (QStringList{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(log(), (std::vector<LogEntry>{{"已加载预设: 五步", "SUCCESS"}}));
    // Loading keeps the preset selected, unlike saving, which returns to the placeholder.
    EXPECT_EQ(window->combo_preset->currentIndex(), 1);

    // An empty preset empties the flow and still logs.
    window->combo_preset->setCurrentIndex(2);
    // An empty preset is a valid one: it clears the flow instead of being refused.
    window->load_selected_preset();
    EXPECT_TRUE(window->flow_actions.isEmpty());
    EXPECT_EQ(window->flow_table->rowCount(), 0);
    EXPECT_EQ(log().back(), (LogEntry{"已加载预设: 空", "SUCCESS"}));
}

// Opens the same dialog class in two ways, to manage and to load. Just the second one may replace
// the flow, and both refresh the combo when the dialog closes.
TEST_F(FlowPageTest, TheManagerDialogLoadsOnlyWhenOpenedToLoad)
{
    store_preset("甲", {{QStringLiteral("延时等待"), one("delay_seconds", 2.0)}}, "2026-02-02 00:00:00");
    auto kept = create_action(ActionType::MEASURE);
    window->flow_actions = {kept};

    // Managing: a preset created there shows up in the combo; the dialog's load button loads nothing.
    dialog_answers.push_back([this](QDialog* d) {
        auto* dialog = dynamic_cast<PresetManagerDialog*>(d);
        EXPECT_NE(dialog, nullptr);
        // ASSERT cannot be used in a lambda that returns a value, so a wrong dialog type is
        // answered by hand with a rejection.
        if (!dialog)
            return int(QDialog::Rejected);
        // The dialog works on the window's own store, which is why a preset created in it reaches
        // the combo.
        EXPECT_EQ(dialog->preset_manager, window->preset_manager.get());
        FlowPreset created{"乙", "", "2026-03-03 00:00:00", "2026-03-03 00:00:00", {}};
        dialog->preset_manager->save_preset(created);
        dialog->refresh_list();
        dialog->btn_load->click();
        return dialog->result();
    });
    window->manage_presets();
    EXPECT_EQ(window->flow_actions, QList<std::shared_ptr<BaseAction>>{kept});
    EXPECT_EQ(combo_items(), (QStringList{"-- 选择预设 --", "乙 (0步)", "甲 (1步)"}));

    // Cancelled while loading: the combo is refreshed all the same.
    store_preset("丙", {}, "2026-04-04 00:00:00");
    // The preset stored just before is not in the combo yet; the refresh after the cancelled
    // dialog brings it to four entries with the placeholder.
    reject_next();
    window->load_preset_dialog();
    EXPECT_EQ(window->flow_actions, QList<std::shared_ptr<BaseAction>>{kept});
    EXPECT_EQ(combo_items().size(), 4);

    // Accepted on a clicked preset: that preset replaces the flow, logged by its stored name.
    dialog_answers.push_back([](QDialog* d) {
        auto* dialog = static_cast<PresetManagerDialog*>(d);
        // Looks the preset up by the name in the item's data, as its row depends on the sort
        // order, and selects it through the slot directly.
        for (int i = 0; i < dialog->list_widget->count(); ++i)
            if (dialog->list_widget->item(i)->data(Qt::UserRole).toString() == QStringLiteral("甲"))
                dialog->on_preset_selected(dialog->list_widget->item(i));
        // Accepts with the preset selected above; without a selection there would be nothing to
        // hand back.
        dialog->btn_load->click();
        return dialog->result();
    });
    window->load_preset_dialog();
    ASSERT_EQ(window->flow_actions.size(), 1);
    EXPECT_EQ(window->flow_actions[0]->get_config().get("delay_seconds"), ConfigValue(2.0));
    EXPECT_EQ(log().back(), (LogEntry{"已加载预设: 甲", "SUCCESS"}));
}

// Checks that menu entries and keys lead to the same commands. With an empty flow, saving answers
// with its warning, which is proof enough that the command was reached and needs no dialog.
TEST_F(FlowPageTest, FileMenuEntriesAndShortcutsReachTheCommands)
{
    QAction* save = file_entry(QStringLiteral("保存预设(&S)"));
    QAction* load = file_entry(QStringLiteral("加载预设(&L)"));
    QAction* manage = file_entry(QStringLiteral("管理预设(&M)"));
    ASSERT_TRUE(save && load && manage);
    for (QAction* a : {save, load, manage})
        EXPECT_TRUE(a->isEnabled());
    EXPECT_EQ(save->shortcut(), QKeySequence("Ctrl+S"));
    EXPECT_EQ(load->shortcut(), QKeySequence("Ctrl+O"));

    save->trigger();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("请先添加流程步骤"));

    std::vector<QString> opened;
    // Notes the class of the dialog and cancels it. It is queued again before each command that
    // opens one, because an answer is used up by one dialog.
    auto record = [&opened](QDialog* d) {
        opened.push_back(QString::fromLatin1(d->metaObject()->className()));
        return int(QDialog::Rejected);
    };
    dialog_answers.push_back(record);
    load->trigger();
    dialog_answers.push_back(record);
    manage->trigger();
    EXPECT_EQ(opened, (std::vector<QString>{"PresetManagerDialog", "PresetManagerDialog"}));

    // The keys themselves, on the active window.
    window->activateWindow();
    // Qt delivers window shortcuts to the active window, so the key clicks below would do nothing
    // before this holds.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    boxes.clear();
    QTest::keyClick(window.get(), Qt::Key_S, Qt::ControlModifier);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("请先添加流程步骤"));
    dialog_answers.push_back(record);
    QTest::keyClick(window.get(), Qt::Key_O, Qt::ControlModifier);
    // Two dialogs from the menu and one from Ctrl+O.
    EXPECT_EQ(opened.size(), 3u);
}

}  // namespace

TEST_F(FlowPageTest, AnUnreadablePresetFolderLeavesThePlaceholderAloneAndSaysWhy)
{
    store_preset("五步", {}, "2026-05-05 00:00:00");
    window->refresh_preset_combo();
    // The preset has to be listed first, or the later check for a lone placeholder would prove
    // nothing.
    ASSERT_EQ(combo_items().size(), 2);
    // A plain file where the folder should be cannot be listed.
    QDir(presets_dir()).removeRecursively();
    QFile blocker(presets_dir());
    // Opening for writing creates the file, which now occupies the folder's path.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ConsoleCapture console;
    window->refresh_preset_combo();
    // The entry listed before is gone: a failed read empties the combo down to the placeholder and
    // does not keep stale names.
    EXPECT_EQ(combo_items(), (QStringList{"-- 选择预设 --"}));
    EXPECT_TRUE(console.contains(QStringLiteral("读取预设列表失败: 无法读取预设目录"))) << console.lines().join('|').toStdString();
}
