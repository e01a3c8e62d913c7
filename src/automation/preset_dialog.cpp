/*
 * Lets the user browse, create and delete stored presets, pick one to load, and type the name and
 * description for saving one. In PresetManagerDialog the work meets in refresh_list: construction,
 * creation and deletion call it, and it rebuilds the rows and passes the first one to
 * on_preset_selected. That method reads the full preset through the manager into selected_preset,
 * which the load button and get_selected_preset depend on. init_ui must run before refresh_list,
 * which fills the widgets it creates. SavePresetDialog only collects text, handed out by
 * get_preset_info.
 */
#include "automation/preset_dialog.h"

#include "common/console.h"
#include "common/text_util.h"
#include "common/time_text.h"
#include "dialogs/message_box.h"
#include "dialogs/text_prompt.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

PresetManagerDialog::PresetManagerDialog(PresetManager* manager, QWidget* parent)
    : QDialog(parent), preset_manager(manager)
{
    setWindowTitle(QStringLiteral("流程预设管理"));
    setMinimumSize(700, 500);
    init_ui();
    // Already queries the store during construction, so the manager pointer must not be null.
    refresh_list();
}

void PresetManagerDialog::init_ui()
{
    // Passing this installs the layout on the dialog. The widgets below are created without a
    // parent and get one when their layout is attached, so Qt deletes them with the dialog.
    auto* layout = new QHBoxLayout(this);

    auto* list_group = new QGroupBox(QStringLiteral("预设列表"));
    auto* list_layout = new QVBoxLayout(list_group);
    list_widget = new QListWidget();
    list_layout->addWidget(list_widget);
    auto* list_buttons = new QHBoxLayout();
    btn_new = new QPushButton(QStringLiteral("新建"));
    btn_delete = new QPushButton(QStringLiteral("删除"));
    list_buttons->addWidget(btn_new);
    list_buttons->addWidget(btn_delete);
    list_layout->addLayout(list_buttons);
    layout->addWidget(list_group, 1);

    auto* detail_group = new QGroupBox(QStringLiteral("预设详情"));
    auto* detail_layout = new QVBoxLayout(detail_group);
    auto* grid = new QGridLayout();
    edit_name = new QLineEdit();
    edit_name->setReadOnly(true);
    edit_desc = new QTextEdit();
    edit_desc->setReadOnly(true);
    edit_desc->setAcceptRichText(false);
    edit_desc->setMaximumHeight(60);
    lbl_created = new QLabel(QStringLiteral("--"));
    lbl_created->setTextFormat(Qt::PlainText);   // read from the preset's file
    lbl_steps = new QLabel(QStringLiteral("--"));
    grid->addWidget(new QLabel(QStringLiteral("名称:")), 0, 0);
    grid->addWidget(edit_name, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("描述:")), 1, 0);
    grid->addWidget(edit_desc, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("创建时间:")), 2, 0);
    grid->addWidget(lbl_created, 2, 1);
    grid->addWidget(new QLabel(QStringLiteral("步骤数:")), 3, 0);
    grid->addWidget(lbl_steps, 3, 1);
    detail_layout->addLayout(grid);

    auto* steps_group = new QGroupBox(QStringLiteral("步骤列表"));
    auto* steps_layout = new QVBoxLayout(steps_group);
    step_list = new QListWidget();
    steps_layout->addWidget(step_list);
    detail_layout->addWidget(steps_group);

    auto* load_row = new QHBoxLayout();
    load_row->addStretch();
    btn_load = new QPushButton(QStringLiteral("加载预设"));
    // Enter triggers loading unless another auto-default button, such as the one for creating or
    // deleting, has the focus.
    btn_load->setDefault(true);
    load_row->addWidget(btn_load);
    detail_layout->addLayout(load_row);
    layout->addWidget(detail_group, 2);

    // Only a click drives the details: keyboard navigation moves the highlight alone.
    connect(list_widget, &QListWidget::itemClicked, this, &PresetManagerDialog::on_preset_selected);
    connect(btn_new, &QPushButton::clicked, this, &PresetManagerDialog::new_preset);
    connect(btn_delete, &QPushButton::clicked, this, &PresetManagerDialog::delete_preset);
    connect(btn_load, &QPushButton::clicked, this, &PresetManagerDialog::load_preset);
}

void PresetManagerDialog::refresh_list()
{
    list_widget->clear();
    QList<PresetSummary> presets;
    // A listing that throws leaves presets empty, so the code below takes the same path as for an
    // empty folder and clears the details.
    try {
        presets = preset_manager->list_presets();
    } catch (const std::exception& e) {
        console_line(QStringLiteral("读取预设列表失败: ") + QString::fromUtf8(e.what()));
    }
    for (const PresetSummary& summary : presets) {
        auto* item = new QListWidgetItem(summary.name + QStringLiteral(" (") + QString::number(summary.step_count) +
                                         QStringLiteral("步)"));
        // The label also carries the step count, as in "abc (3步)", so the bare name "abc" is kept
        // in the item's data for lookups and deletion.
        item->setData(Qt::UserRole, summary.name);
        list_widget->addItem(item);
    }
    if (list_widget->count() > 0) {
        list_widget->setCurrentRow(0);
        // setCurrentRow does not emit itemClicked, so the handler is called directly to fill the
        // details for the first row.
        on_preset_selected(list_widget->item(0));
    } else {
        // Nothing listed any more: a deleted preset must not stay loadable.
        _clear_details();
    }
}

void PresetManagerDialog::_clear_details()
{
    // Without a selected preset, load_preset does nothing, so the emptied pane cannot be accepted.
    selected_preset.reset();
    edit_name->clear();
    edit_desc->clear();
    lbl_created->setText(QStringLiteral("--"));
    lbl_steps->setText(QStringLiteral("--"));
    step_list->clear();
}

// Rows hold only a name, so the steps and the other fields are read from the preset's file at each
// selection.
void PresetManagerDialog::on_preset_selected(QListWidgetItem* item)
{
    if (!item)
        return;
    const auto preset = preset_manager->load_preset(item->data(Qt::UserRole).toString());
    if (!preset)
        return;
    selected_preset = preset;
    edit_name->setText(preset->name);
    // Set as plain text so that markup in a stored description appears literally instead of being
    // rendered.
    edit_desc->setPlainText(preset->description);
    lbl_created->setText(preset->created_at);
    lbl_steps->setText(QString::number(preset->steps.size()));
    step_list->clear();
    for (int i = 0; i < preset->steps.size(); ++i)
        step_list->addItem(QString::number(i + 1) + QStringLiteral(". ") + preset->steps[i].action_type);
}

void PresetManagerDialog::new_preset()
{
    const std::optional<QString> name =
        prompt_text(this, QStringLiteral("新建预设"), QStringLiteral("预设名称:"), QString());
    // Taken as typed: a name of blanks only is a name.
    if (!name || name->isEmpty())
        return;
    // The lookup goes by file name, not by the exact text: with "a_b" stored, "a b" is taken too,
    // because both map to a_b.json and saving would overwrite that file.
    if (preset_manager->load_preset(*name)) {
        message_warning(this, QStringLiteral("错误"), QStringLiteral("预设名称已存在"));
        return;
    }
    // The step list stays empty, so the new entry is listed with 0 steps.
    FlowPreset preset;
    preset.name = *name;
    preset.description = QStringLiteral("新建预设");
    preset.created_at = timestamp_full();
    preset.updated_at = timestamp_full();
    if (!preset_manager->save_preset(preset))
        return;
    // The listing puts the newest updated_at first, so the preset just saved normally lands in the
    // first row and is opened.
    refresh_list();
    message_information(this, QStringLiteral("成功"), QStringLiteral("预设 '") + *name + QStringLiteral("' 已创建"));
}

void PresetManagerDialog::delete_preset()
{
    // Deletion follows the highlighted row, which after keyboard navigation can differ from the
    // preset in the details. The question below therefore names the preset concerned.
    QListWidgetItem* item = list_widget->currentItem();
    if (!item)
        return;
    const QString name = item->data(Qt::UserRole).toString();
    const auto answer = message_question(this, QStringLiteral("确认删除"),
                                         QStringLiteral("确定要删除预设 '") + name + QStringLiteral("' 吗？"),
                                         QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    if (preset_manager->delete_preset(name))
        refresh_list();
}

// Reads nothing from disk: it closes the dialog as accepted and leaves the preset in
// selected_preset. With none selected, the click has no effect and the dialog stays open.
void PresetManagerDialog::load_preset()
{
    if (selected_preset)
        accept();
}

// Returns a copy, or nothing if no preset was opened. Cancelling does not clear the selection, so
// the caller must check the dialog's result before using it.
std::optional<FlowPreset> PresetManagerDialog::get_selected_preset() const
{
    return selected_preset;
}

SavePresetDialog::SavePresetDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("保存预设"));
    setMinimumWidth(400);
    init_ui();
}

void SavePresetDialog::init_ui()
{
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout();
    edit_name = new QLineEdit();
    edit_desc = new QTextEdit();
    edit_desc->setAcceptRichText(false);
    edit_desc->setMaximumHeight(80);
    grid->addWidget(new QLabel(QStringLiteral("预设名称:")), 0, 0);
    grid->addWidget(edit_name, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("描述:")), 1, 0);
    grid->addWidget(edit_desc, 1, 1);
    layout->addLayout(grid);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    btn_save = new QPushButton(QStringLiteral("保存"));
    btn_cancel = new QPushButton(QStringLiteral("取消"));
    buttons->addWidget(btn_save);
    buttons->addWidget(btn_cancel);
    layout->addLayout(buttons);

    // Saving accepts whatever was typed, so an empty name reaches the caller as an empty string.
    connect(btn_save, &QPushButton::clicked, this, &QDialog::accept);
    connect(btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

PresetInfo SavePresetDialog::get_preset_info() const
{
    return {strip_whitespace(edit_name->text()), strip_whitespace(edit_desc->toPlainText())};
}
