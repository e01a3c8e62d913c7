/*
 * Drives the preset manager dialog through its real buttons and lists over a store of preset files
 * in a temporary folder, then checks the smaller save dialog on its own. The fixture puts itself
 * between the dialog and the user: message boxes and text prompts go to handlers that record the
 * request and return what the test prepared. A test therefore sets up stored presets and answers
 * first, then builds the dialog, acts on it, and compares widgets, recorded boxes and files on
 * disk. Much of the checking concerns which preset counts as selected after creating, deleting,
 * moving by key or clicking.
 */
#include "automation/preset_dialog.h"

#include "dialogs/message_box.h"
#include "dialogs/text_prompt.h"
#include "support/open_watch.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include <deque>

namespace {

// Builds a record with a single setting, so a step's configuration can be written inline in a
// preset's step list.
ConfigRecord one(const QString& key, ConfigValue v)
{
    ConfigRecord r;
    r.set(key, v);
    return r;
}

// The caller chooses the update time because the list order depends on it; the creation time is
// fixed and the description is derived from the name, so tests can predict both.
FlowPreset make_preset(const QString& name, const QString& updated, QList<PresetStep> steps = {})
{
    FlowPreset p;
    p.name = name;
    p.description = QStringLiteral("描述 ") + name;
    p.created_at = QStringLiteral("2020-01-01 00:00:00");
    p.updated_at = updated;
    p.steps = std::move(steps);
    return p;
}

// A store in a temporary folder; boxes and prompts answered from queues and recorded.
class PresetDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs against a
        // missing folder.
        ASSERT_TRUE(tmp.isValid());
        store = std::make_unique<PresetManager>(tmp.filePath("presets"));
        set_message_box_handler([this](const MessageBoxRequest& r) {
            boxes.push_back(r);
            return answer;
        });
        // An empty queue returns no value, which means cancel, while a queued empty string means
        // confirmed without text. Each prompt uses up one answer, so a second unexpected prompt in
        // a test is cancelled.
        set_text_prompt_handler([this](QWidget*, const QString& title, const QString& label, const QString& text) {
            prompts.push_back({title, label, text});
            std::optional<QString> next;
            if (!typed.empty()) {
                next = typed.front();
                typed.pop_front();
            }
            return next;
        });
    }
    void TearDown() override
    {
        // Both handlers capture this fixture, so they must be removed before it is destroyed; a
        // later box or prompt would otherwise write into dead members.
        set_message_box_handler(nullptr);
        set_text_prompt_handler(nullptr);
    }

    // Serves the preset list and the step list alike, giving the visible texts from top to bottom.
    QStringList entries(QListWidget* list) const
    {
        QStringList out;
        for (int i = 0; i < list->count(); ++i)
            out << list->item(i)->text();
        return out;
    }
    // Sends a real mouse click, as opposed to setting the current row, since the dialog treats the
    // two differently. The item is scrolled into view first, and the click goes to the viewport
    // because visualItemRect is in viewport coordinates.
    void click(QListWidget* list, int row)
    {
        QListWidgetItem* item = list->item(row);
        list->scrollToItem(item);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
    }
    // Replaces the preset's file with text that is not valid JSON while leaving the file in place.
    // The file is closed when f goes out of scope, so the next read sees the broken content.
    void corrupt(const QString& name) const
    {
        QFile f(store->get_preset_path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("{broken");
    }

    // Gives three, one and no steps with falling update times, so the expected order is the order
    // of saving. A failed ASSERT leaves only this helper, not the calling test.
    void three_presets()
    {
        ASSERT_TRUE(store->save_preset(make_preset("温控流程", "2026-03-03 00:00:00",
                                                   {{"设置电源", one("voltage", 5.0)},
                                                    {"执行测量", one("measure_count", 3)},
                                                    {"烤面包", ConfigRecord()}})));
        ASSERT_TRUE(store->save_preset(make_preset("第二", "2026-02-02 00:00:00", {{"延时等待", ConfigRecord()}})));
        ASSERT_TRUE(store->save_preset(make_preset("第三", "2026-01-01 00:00:00")));
    }

    struct Prompt {
        QString title, label, text;
    };
    QTemporaryDir tmp;
    std::unique_ptr<PresetManager> store;
    std::vector<MessageBoxRequest> boxes;
    std::vector<Prompt> prompts;
    std::deque<QString> typed;  // empty: the prompt is cancelled
    // One value answers each box until the test changes it; the deletion tests set Yes or No
    // before clicking.
    QMessageBox::StandardButton answer = QMessageBox::Ok;
};

TEST_F(PresetDialogTest, EmptyStoreShowsPlaceholdersAndOnlyNewWorks)
{
    PresetManagerDialog dialog(store.get());
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("流程预设管理"));
    EXPECT_EQ(dialog.minimumSize(), QSize(700, 500));
    QStringList groups;
    for (auto* g : dialog.findChildren<QGroupBox*>())
        groups << g->title();
    // findChildren follows the object tree, so this pins the order of the groups there as well as
    // their titles.
    EXPECT_EQ(groups, (QStringList{"预设列表", "预设详情", "步骤列表"}));
    EXPECT_TRUE(dialog.btn_load->isDefault());
    EXPECT_TRUE(dialog.edit_name->isReadOnly());
    EXPECT_TRUE(dialog.edit_desc->isReadOnly());
    EXPECT_EQ(dialog.edit_desc->maximumHeight(), 60);

    EXPECT_EQ(dialog.list_widget->count(), 0);
    EXPECT_EQ(dialog.edit_name->text(), QString());
    EXPECT_EQ(dialog.lbl_created->text(), QStringLiteral("--"));
    EXPECT_EQ(dialog.lbl_steps->text(), QStringLiteral("--"));
    EXPECT_FALSE(dialog.get_selected_preset().has_value());

    // With nothing selected, both buttons must do nothing: not even the deletion question appears.
    // A dialog that has not finished also reports Rejected.
    dialog.btn_delete->click();
    dialog.btn_load->click();
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);

    typed = {QStringLiteral("新的")};
    dialog.btn_new->click();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].title, QStringLiteral("新建预设"));
    EXPECT_EQ(prompts[0].label, QStringLiteral("预设名称:"));
    EXPECT_EQ(prompts[0].text, QString());
    EXPECT_EQ(entries(dialog.list_widget), QStringList{"新的 (0步)"});
    // The new preset becomes the selected one without a click, so Load can accept straight away.
    ASSERT_TRUE(dialog.get_selected_preset().has_value());
    EXPECT_EQ(dialog.get_selected_preset()->name, QStringLiteral("新的"));
    dialog.btn_load->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST_F(PresetDialogTest, ListShowsNewestFirstWithItsDetails)
{
    three_presets();
    PresetManagerDialog dialog(store.get());
    EXPECT_EQ(entries(dialog.list_widget), (QStringList{"温控流程 (3步)", "第二 (1步)", "第三 (0步)"}));
    // The item carries the bare name as data because its visible text has the step count appended.
    EXPECT_EQ(dialog.list_widget->item(1)->data(Qt::UserRole).toString(), QStringLiteral("第二"));
    EXPECT_EQ(dialog.list_widget->currentRow(), 0);
    // The first entry's details appear on opening, before any click.
    EXPECT_EQ(dialog.edit_name->text(), QStringLiteral("温控流程"));
    EXPECT_EQ(dialog.edit_desc->toPlainText(), QStringLiteral("描述 温控流程"));
    EXPECT_EQ(dialog.lbl_created->text(), QStringLiteral("2020-01-01 00:00:00"));
    EXPECT_EQ(dialog.lbl_steps->text(), QStringLiteral("3"));
    // Stored kind texts unchanged, also one that names no kind.
    EXPECT_EQ(entries(dialog.step_list), (QStringList{"1. 设置电源", "2. 执行测量", "3. 烤面包"}));
}

// A preset's file is outside text: its details show as they are stored, and markup in them
// names no file that is opened.
TEST_F(PresetDialogTest, DetailsFromTheFileShowAsText)
{
    HostileText hostile;
    // Watching starts before the preset is saved and the dialog built, so an open during
    // construction counts too.
    OpenWatch watch(hostile.file);
    ASSERT_TRUE(watch.watching());
    FlowPreset p = make_preset("外来", "2026-03-03 00:00:00");
    p.description = hostile.text;
    p.created_at = hostile.text;
    ASSERT_TRUE(store->save_preset(p));
    PresetManagerDialog dialog(store.get());
    EXPECT_EQ(dialog.edit_desc->toPlainText(), hostile.text);
    EXPECT_EQ(dialog.lbl_created->text(), hostile.text);
    // A label's default format guesses whether its text is markup; plain text rules that guess
    // out.
    EXPECT_EQ(dialog.lbl_created->textFormat(), Qt::PlainText);
    // Rich text may fetch its resources only when it is laid out or drawn, so the window is
    // painted before the opens are counted.
    paint_window(&dialog);
    EXPECT_EQ(watch.opens(), 0);
}

TEST_F(PresetDialogTest, NewPresetPromptOutcomes)
{
    ASSERT_TRUE(store->save_preset(make_preset("a b", "2020-01-01 00:00:00")));
    ASSERT_TRUE(store->save_preset(make_preset("坏", "2020-01-01 00:00:00")));
    corrupt("坏");
    PresetManagerDialog dialog(store.get());
    // The refused cases are compared with this snapshot, so none of them may add, drop or reorder
    // an entry.
    const QStringList before = entries(dialog.list_widget);

    struct Case {
        std::deque<QString> typed;
        const char* warning;  // null: no box
    };
    const Case refused[] = {
        {{}, nullptr},                   // cancelled
        {{QString()}, nullptr},          // confirmed empty
        {{"a b"}, "预设名称已存在"},       // taken
        {{"a.b"}, "预设名称已存在"},       // another name, the same file
    };
    for (const Case& c : refused) {
        // Each case gets its own queue and an empty box record, so the box count below belongs to
        // that case alone.
        typed = c.typed;
        boxes.clear();
        dialog.new_preset();
        if (c.warning) {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].kind, MessageBoxKind::WARNING);
            EXPECT_EQ(boxes[0].title, QStringLiteral("错误"));
            EXPECT_EQ(boxes[0].text, QString::fromUtf8(c.warning));
            EXPECT_EQ(boxes[0].parent, &dialog);
        } else {
            EXPECT_TRUE(boxes.empty());
        }
        EXPECT_EQ(entries(dialog.list_widget), before);
    }
    // Still just the two files saved at the start: no refused name has left a file behind.
    EXPECT_EQ(QDir(store->preset_dir).entryList(QDir::Files).size(), 2);

    // An unreadable file is free: the new empty preset replaces it and is listed first.
    boxes.clear();
    typed = {QStringLiteral("坏")};
    dialog.new_preset();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, MessageBoxKind::INFORMATION);
    EXPECT_EQ(boxes[0].title, QStringLiteral("成功"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("预设 '坏' 已创建"));
    EXPECT_EQ(dialog.list_widget->item(0)->text(), QStringLiteral("坏 (0步)"));
    const auto created = store->load_preset("坏");
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->description, QStringLiteral("新建预设"));
    EXPECT_TRUE(created->steps.isEmpty());
    EXPECT_FALSE(created->created_at.isEmpty());
    // The times are compared as strings; this matches time order as long as both have the same
    // fixed-width, year-first form.
    EXPECT_GE(created->updated_at, created->created_at);
    EXPECT_EQ(dialog.edit_desc->toPlainText(), QStringLiteral("新建预设"));
    EXPECT_EQ(dialog.lbl_steps->text(), QStringLiteral("0"));

    // A name of blanks is taken as typed.
    typed = {QStringLiteral("  ")};
    // Unlike the save dialog tested below, this prompt does not trim: two blanks are a name with a
    // file of its own.
    dialog.new_preset();
    EXPECT_TRUE(QFile::exists(store->get_preset_path("  ")));
}

TEST_F(PresetDialogTest, DeleteAsksAndNoKeepsEverything)
{
    three_presets();
    PresetManagerDialog dialog(store.get());
    // The same entry is deleted twice, first answered No and then Yes, so the second half also
    // shows that the refusal left it selected.
    answer = QMessageBox::No;
    dialog.btn_delete->click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, MessageBoxKind::QUESTION);
    EXPECT_EQ(boxes[0].title, QStringLiteral("确认删除"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("确定要删除预设 '温控流程' 吗\uFF1F"));
    EXPECT_EQ(boxes[0].buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(dialog.list_widget->count(), 3);
    EXPECT_TRUE(store->load_preset("温控流程").has_value());

    answer = QMessageBox::Yes;
    dialog.btn_delete->click();
    EXPECT_FALSE(store->load_preset("温控流程").has_value());
    EXPECT_EQ(entries(dialog.list_widget), (QStringList{"第二 (1步)", "第三 (0步)"}));
    // After the deletion the next entry, now first, is selected without a click.
    EXPECT_EQ(dialog.get_selected_preset()->name, QStringLiteral("第二"));
}

// The dialog keeps two positions: the highlighted row and the preset whose details are shown. Down
// moves the highlight from row 0 to row 1 while the details stay with the first preset; a click
// moves both.
TEST_F(PresetDialogTest, KeyboardMovesOnlyTheHighlightAClickShows)
{
    three_presets();
    PresetManagerDialog dialog(store.get());
    dialog.show();
    // Keys need a window that is really on screen and a list that has the focus.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    dialog.list_widget->setFocus();
    QTest::keyClick(dialog.list_widget, Qt::Key_Down);
    EXPECT_EQ(dialog.list_widget->currentRow(), 1);
    EXPECT_EQ(dialog.edit_name->text(), QStringLiteral("温控流程"));

    // Delete names the highlighted entry; load hands over the one shown.
    answer = QMessageBox::No;
    dialog.btn_delete->click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("确定要删除预设 '第二' 吗\uFF1F"));

    click(dialog.list_widget, 2);
    EXPECT_EQ(dialog.edit_name->text(), QStringLiteral("第三"));
    // The first preset's three steps must be gone, since the clicked one has none.
    EXPECT_EQ(dialog.step_list->count(), 0);

    // A preset whose file went bad meanwhile: the click changes nothing.
    corrupt("第二");
    click(dialog.list_widget, 1);
    EXPECT_EQ(dialog.edit_name->text(), QStringLiteral("第三"));
    dialog.btn_load->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // The row clicked last is the second, but Load returns the third, the last preset that could
    // be read.
    EXPECT_EQ(dialog.get_selected_preset()->name, QStringLiteral("第三"));
}

TEST_F(PresetDialogTest, DeletingTheLastPresetClearsTheDetails)
{
    ASSERT_TRUE(store->save_preset(make_preset("唯一", "2026-01-01 00:00:00", {{"延时等待", ConfigRecord()}})));
    PresetManagerDialog dialog(store.get());
    // Establishes that something was selected, so the empty fields below result from the deletion.
    ASSERT_TRUE(dialog.get_selected_preset().has_value());
    answer = QMessageBox::Yes;
    dialog.btn_delete->click();
    EXPECT_EQ(dialog.list_widget->count(), 0);
    EXPECT_FALSE(dialog.get_selected_preset().has_value());
    EXPECT_EQ(dialog.edit_name->text(), QString());
    EXPECT_EQ(dialog.edit_desc->toPlainText(), QString());
    EXPECT_EQ(dialog.lbl_created->text(), QStringLiteral("--"));
    EXPECT_EQ(dialog.lbl_steps->text(), QStringLiteral("--"));
    EXPECT_EQ(dialog.step_list->count(), 0);
    dialog.btn_load->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

// The file has no name field, so the list falls back to its file name, extension included. That
// listed name does not lead back to the file, so there is nothing to select, and deletion leaves
// the file alone even when confirmed.
TEST_F(PresetDialogTest, AListedNameWithoutItsFileCanBeNeitherShownNorDeleted)
{
    QFile f(QDir(store->preset_dir).filePath("外来.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"created_at": "c", "updated_at": "u", "steps": []})");
    // Closing writes the buffered text out before the dialog reads the folder.
    f.close();
    PresetManagerDialog dialog(store.get());
    EXPECT_EQ(entries(dialog.list_widget), QStringList{"外来.json (0步)"});
    EXPECT_FALSE(dialog.get_selected_preset().has_value());
    answer = QMessageBox::Yes;
    dialog.btn_delete->click();
    // One box in all: no further one follows the answer Yes.
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(f.exists());
    EXPECT_EQ(dialog.list_widget->count(), 1);
}

TEST(SavePresetDialog, TrimsPythonsWhiteSpaceOnly)
{
    SavePresetDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("保存预设"));
    EXPECT_EQ(dialog.minimumWidth(), 400);
    EXPECT_EQ(dialog.edit_desc->maximumHeight(), 80);
    EXPECT_EQ(dialog.get_preset_info().name, QString());
    EXPECT_EQ(dialog.get_preset_info().description, QString());

    struct Case {
        QString typed, expected;
    };
    // Covers ideographic and other Unicode spaces and separators such as U+001C and U+0085, which
    // are stripped, and U+200B and U+FEFF, which stay. Only the ends are trimmed: the blank inside
    // the first case and the second line's indentation in the last survive.
    const Case cases[] = {
        {" \t\u3000名称 一\u3000 ", "名称 一"},
        {"  \t \u3000", ""},
        {"\u001c\u001fx\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f", "x"},
        {"\u200bx\ufeff", "\u200bx\ufeff"},
        {"\n\n第一行\n  第二行 \n\n", "第一行\n  第二行"},
    };
    for (const Case& c : cases) {
        // A line edit holds one line: the multi-line case is the description's alone.
        const bool one_line = !c.typed.contains('\n');
        // The name is emptied for the multi-line case, so the expected name there is empty too.
        dialog.edit_name->setText(one_line ? c.typed : QString());
        dialog.edit_desc->setPlainText(c.typed);
        const PresetInfo info = dialog.get_preset_info();
        EXPECT_EQ(info.description, c.expected) << c.typed.toStdString();
        EXPECT_EQ(info.name, one_line ? c.expected : QString()) << c.typed.toStdString();
    }
    // The fields themselves stay as typed.
    EXPECT_EQ(dialog.edit_desc->toPlainText(), QStringLiteral("\n\n第一行\n  第二行 \n\n"));
}

TEST(SavePresetDialog, SaveAcceptsCancelRejects)
{
    SavePresetDialog dialog;
    // Save accepts although the name is empty; the dialog itself does not insist on one.
    dialog.btn_save->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // Cancel acts on the same object, so its Rejected has to replace the Accepted left by Save.
    dialog.btn_cancel->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

}  // namespace
