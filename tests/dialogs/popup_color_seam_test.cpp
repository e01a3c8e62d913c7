// The popup-menu and colour-prompt seams hand their question to the installed handler.

#include <QColor>
#include <QPoint>

#include <gtest/gtest.h>

#include "dialogs/color_prompt.h"
#include "dialogs/popup_menu.h"

namespace {

TEST(PopupMenuSeam, AnswersOneOfTheEntriesOrNone)
{
    QStringList seen;
    QPoint where;
    std::optional<QString> answer = QStringLiteral("改颜色");
    set_popup_menu_handler([&](const QStringList& actions, const QPoint& pos) {
        seen = actions;
        where = pos;
        // Captured by reference, so assigning to answer below changes the next reply without
        // installing a new handler.
        return answer;
    });
    EXPECT_EQ(popup_menu({"重命名", "改颜色"}, QPoint(3, 4)), QStringLiteral("改颜色"));
    EXPECT_EQ(seen, QStringList({"重命名", "改颜色"}));
    EXPECT_EQ(where, QPoint(3, 4));
    // A reply that is not among the offered entries comes back as nullopt, the same as a menu
    // closed without a choice.
    answer = QStringLiteral("not offered");
    EXPECT_EQ(popup_menu({"重命名"}, QPoint()), std::nullopt);
    answer.reset();
    EXPECT_EQ(popup_menu({"重命名"}, QPoint()), std::nullopt);
    // The handler refers to locals of this test and must be gone before they are.
    set_popup_menu_handler(nullptr);
}

TEST(ColorPromptSeam, PassesInitialColourAndTitle)
{
    QColor initial;
    QString title;
    set_color_prompt_handler([&](const QColor& c, QWidget*, const QString& t) {
        initial = c;
        title = t;
        return QColor(QStringLiteral("#123456"));
    });
    // Two different colours keep the directions apart: #e74c3c goes to the handler, #123456 comes
    // back.
    EXPECT_EQ(prompt_color(QColor(QStringLiteral("#e74c3c")), nullptr, QStringLiteral("选择颜色")).name(), "#123456");
    EXPECT_EQ(initial.name(), "#e74c3c");
    EXPECT_EQ(title, "选择颜色");
    set_color_prompt_handler(nullptr);
}

}  // namespace
