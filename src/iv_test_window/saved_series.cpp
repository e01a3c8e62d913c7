// Saved series of the live window and the opening of composite windows.

#include "iv_test_window/composite_plot_window.h"
#include "iv_test_window/iv_test_window.h"

#include "dialogs/color_prompt.h"
#include "dialogs/message_box.h"
#include "dialogs/popup_menu.h"
#include "dialogs/text_prompt.h"

#include <QBrush>
#include <QComboBox>
#include <QListWidget>
#include <QListWidgetItem>

namespace {

// Saving and renaming both build the list text here, so an entry keeps its form. The bullet is
// part of the text and therefore takes the item's foreground colour.
QString entry_text(const QString& name, int points)
{
    return QStringLiteral("● ") + name + QStringLiteral(" (") + QString::number(points) + QStringLiteral("点)");
}

}  // namespace

QString composite_color_for(int n)
{
    // From the current count, no cycling: past the table every series takes the first colour.
    return n >= 0 && n < COMPOSITE_COLORS.size() ? COMPOSITE_COLORS[n] : COMPOSITE_COLORS[0];
}

// Copies the live data together with the unit, factors and prefixes in force now, so the record
// can be scaled later without the live window. The record and its list item are appended together,
// because the context menu finds a record by its row.
void IVTestWindow::save_current_series()
{
    if (voltages.isEmpty() || values.isEmpty()) {
        message_warning(this, QStringLiteral("提示"), QStringLiteral("当前无测试数据"));
        return;
    }
    const int n = saved_series.size();
    // The count falls after a deletion: with three series saved and the first deleted, n is 2 and
    // the third colour is handed out again.
    const QString color = composite_color_for(n);
    const std::optional<QString> name = prompt_text(this, QStringLiteral("保存数据"), QStringLiteral("数据名称:"),
                                                    QStringLiteral("第") + QString::number(n + 1) + QStringLiteral("组数据"));
    if (!name)
        return;
    auto s = std::make_shared<SavedSeries>();
    s->name = *name;
    s->color = color;
    s->voltages = voltages;
    s->values = values;
    s->unit = current_unit;
    s->v_factor = _v_factor;
    s->val_factor = _val_factor;
    s->v_prefix = _v_prefix;
    s->val_prefix = _val_prefix;
    s->measure_name = combo_mf->currentText();
    saved_series.append(s);
    auto* item = new QListWidgetItem(entry_text(s->name, voltages.size()));
    item->setForeground(QBrush(QColor(s->color)));
    saved_list->addItem(item);
    log(QStringLiteral("已保存: ") + s->name + QStringLiteral(" (") + QString::number(voltages.size()) + QStringLiteral("点)"),
        QStringLiteral("SUCCESS"));
}

void IVTestWindow::_saved_ctx_menu(const QPoint& pos)
{
    QListWidgetItem* item = saved_list->itemAt(pos);
    if (!item)
        return;
    // The row doubles as the index into saved_series, which holds as long as both are changed
    // together.
    const int i = saved_list->row(item);
    if (i < 0 || i >= saved_series.size())
        return;
    const QString rename = QStringLiteral("重命名");
    const QString recolor = QStringLiteral("改颜色");
    const QString remove = QStringLiteral("删除");
    const std::optional<QString> chosen = popup_menu({rename, recolor, remove}, saved_list->viewport()->mapToGlobal(pos));
    if (!chosen)
        return;
    // The edits below go through the shared pointer into the record itself, and the list item is
    // then updated by hand to match.
    const std::shared_ptr<SavedSeries> s = saved_series[i];
    if (*chosen == rename) {
        const std::optional<QString> name = prompt_text(this, QStringLiteral("重命名"), QStringLiteral("名称:"), s->name);
        if (name && !name->isEmpty()) {
            s->name = *name;
            item->setText(entry_text(s->name, s->voltages.size()));
        }
    } else if (*chosen == recolor) {
        const QColor c = prompt_color(QColor(s->color), this, QStringLiteral("选择颜色"));
        if (c.isValid()) {
            // Stored as #rrggbb text, the form from which QColor is built again for the item.
            s->color = c.name();
            item->setForeground(QBrush(QColor(s->color)));
        }
    } else if (*chosen == remove) {
        saved_series.removeAt(i);
        // takeItem only detaches the item from the list, so it must be deleted here. Removing the
        // same position from both sides keeps the later rows and indexes in step.
        delete saved_list->takeItem(i);
    }
}

void IVTestWindow::show_composite()
{
    if (saved_series.isEmpty()) {
        message_warning(this, QStringLiteral("提示"), QStringLiteral("无已保存数据，请先临时保存测试数据"));
        return;
    }
    // A list of its own over the same records: renames reach this window, deletions do not.
    auto* w = new CompositePlotWindow(QList<std::shared_ptr<SavedSeries>>(saved_series), this);
    // show() returns at once, so several composite windows can be open together, each listing the
    // series saved when it was opened.
    w->show();
}
