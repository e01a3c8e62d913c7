// The main window's frame: title, geometry, columns, tabs, theme, menus, status bar, icons, close.

#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QImage>
#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QTimer>
#include <QtTest/QTest>

#include "shell_test_support.h"
#include "support/test_timeouts.h"

namespace {

using ShellFrameTest = ShellWindowTest;

// Size and position are read from normalGeometry(), because on a maximised window geometry() gives
// the maximised rectangle and would say nothing about where a restore leads.
TEST_F(ShellFrameTest, OpensMaximisedWithTitleAndRestoreGeometry)
{
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Torvane V1.3.0"));
    EXPECT_TRUE(window->isMaximized());
    EXPECT_TRUE(window->isVisible());
    // The designed 1280×1080 at (100, 100), clipped into the 800×600 offscreen screen as far as the
    // layout lets it be.
    const QRect area = window->screen()->availableGeometry();
    // The designed rectangle ends at 100 + 1080 = 1180. On a screen at least that tall its height
    // would need no clipping, and the checks below would fail although the window did nothing
    // wrong, so the test stops here instead.
    ASSERT_LT(area.height(), 1180);
    const QRect normal = window->normalGeometry();
    // Clipping gives up the (100, 100) offset before the size: the window moves to the corner of
    // the work area. The size is only required to be below the designed one, since the layout's
    // minimum may still be larger than the screen.
    EXPECT_EQ(normal.topLeft(), area.topLeft());
    EXPECT_LT(normal.width(), 1280);
    EXPECT_LT(normal.height(), 1080);
    // QMainWindow::statusBar() creates a bar when none is installed, so equality shows that the
    // member points at the bar the window really displays.
    EXPECT_EQ(window->status_bar, window->statusBar());
    EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("就绪 | 工具菜单: 脉冲测试 | IV测试"));
}

TEST_F(ShellFrameTest, SplitterHoldsThreeColumnsWhoseSidesNeverGoBelow370)
{
    // The search is limited to direct children, so a splitter nested inside one of the pages can't
    // be picked up in place of the column splitter.
    auto* splitter = window->centralWidget()->findChild<QSplitter*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_NE(splitter, nullptr);
    ASSERT_EQ(splitter->count(), 3);
    EXPECT_EQ(splitter->widget(0)->minimumWidth(), 370);
    EXPECT_EQ(splitter->widget(2)->minimumWidth(), 370);
    // A minimum width alone doesn't hold a column open: QSplitter lets a collapsible child snap to
    // zero width. Both outer columns therefore need this switched off as well.
    EXPECT_FALSE(splitter->isCollapsible(0));
    EXPECT_FALSE(splitter->isCollapsible(2));
    EXPECT_TRUE(splitter->widget(1)->isAncestorOf(window->tab_widget));
    EXPECT_TRUE(splitter->widget(2)->isAncestorOf(window->data_table));
    // Dragging the first handle far to the left stops at the left column's minimum.
    QList<int> sizes = splitter->sizes();
    // The total stays the same: the left column's width is handed to the middle. With sizes of
    // 400, 500 and 370 the request would be 0, 900 and 370, and the splitter has to raise the 0 to
    // at least 370.
    splitter->setSizes({0, sizes[0] + sizes[1], sizes[2]});
    EXPECT_GE(splitter->sizes()[0], 370);
    // The run log lies below the splitter, across the full width.
    EXPECT_FALSE(splitter->isAncestorOf(window->log_text));
    EXPECT_TRUE(window->centralWidget()->isAncestorOf(window->log_text));
}

TEST_F(ShellFrameTest, CentreTabsInOrderWithTheControlPageCurrent)
{
    ASSERT_NE(window->tab_widget, nullptr);
    // The count is asserted before the indexed reads, so an added or dropped tab is reported as
    // such and not as a wrong caption.
    ASSERT_EQ(window->tab_widget->count(), 2);
    EXPECT_EQ(window->tab_widget->tabText(0), QStringLiteral("📊 设备控制"));
    EXPECT_EQ(window->tab_widget->tabText(1), QStringLiteral("⚡ 自动化流程"));
    EXPECT_EQ(window->tab_widget->currentIndex(), 0);
    EXPECT_TRUE(window->tab_widget->documentMode());
}

TEST_F(ShellFrameTest, ThemeIsTheTwentyRulesInOrder)
{
    // Order is part of what is checked, because among style sheet rules of equal weight the later
    // one wins. Selected and hover rules therefore follow the base rule of their widget.
    const QStringList expected = {
        "QMainWindow { background-color: #e8e8e8; }",
        "QFrame { background-color: white; }",
        "QGroupBox { font-weight: bold; border: 1px solid #ccc; border-radius: 5px; margin-top: 10px; padding-top: 10px; }",
        "QPushButton { background-color: #4A90D9; color: white; border: none; padding: 8px 12px; border-radius: 4px; font-weight: bold; }",
        "QPushButton:hover { background-color: #357ABD; }",
        "QPushButton:disabled { background-color: #bdc3c7; }",
        "QTabWidget::pane { border: 1px solid #ddd; border-radius: 4px; background: white; }",
        "QTabBar::tab { background-color: #e0e0e0; padding: 10px 25px; margin-right: 2px; border-top-left-radius: 4px; border-top-right-radius: 4px; font-weight: bold; }",
        "QTabBar::tab:selected { background-color: #4A90D9; color: white; }",
        "QTreeWidget, QTableWidget { border: 1px solid #ddd; border-radius: 4px; background: white; }",
        "QComboBox, QSpinBox, QDoubleSpinBox, QLineEdit { padding: 5px; border: 1px solid #ccc; border-radius: 4px; background: white; }",
        "QComboBox::item { background-color: white; color: #333; }",
        "QComboBox::item:selected { background-color: #4A90D9; color: white; }",
        "QProgressBar { border: 1px solid #ccc; border-radius: 4px; text-align: center; }",
        "QProgressBar::chunk { background-color: #27ae60; border-radius: 3px; }",
        "QMenuBar { background-color: #f5f5f5; border-bottom: 1px solid #ddd; }",
        "QMenuBar::item:selected { background-color: #4A90D9; color: white; }",
        "QMenu { background-color: white; border: 1px solid #ddd; }",
        "QMenu::item:selected { background-color: #4A90D9; color: white; }",
        "QToolTip { background-color: white; color: #333; border: 1px solid #ccc; border-radius: 4px; padding: 6px; font-size: 12px; }",
    };
    // Splitting at each line break requires one rule per line with no break after the last, which
    // would add an empty 21st element and fail the comparison.
    EXPECT_EQ(window->styleSheet().split('\n'), expected);
}

// Renders an open list and looks at pixels, since the style sheet's text alone can't show whether
// the popup's view really applies the item rules.
TEST_F(ShellFrameTest, TheHighlightedEntryOfADropDownListIsReadable)
{
    // A list under the window's style sheet, as the device, channel and function selectors are.
    auto* combo = new QComboBox(window->centralWidget());
    // The first item added to an empty combo box becomes current, so the popup opens with row 0
    // highlighted, and selecting row 1 below is a real change.
    combo->addItems({"通道 1", "通道 2", "通道 3"});
    combo->show();
    combo->showPopup();
    QAbstractItemView* view = combo->view();
    // The popup's view lives in a top-level window of its own. Grabbing it before it is exposed
    // could catch a list that isn't laid out yet.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view->window()));
    view->setCurrentIndex(view->model()->index(1, 0));
    // The ::item:selected rule follows the selection, not the current index, so the row is
    // selected explicitly as well.
    view->selectionModel()->select(view->currentIndex(), QItemSelectionModel::ClearAndSelect);
    // The viewport is grabbed, not the whole view, because visualRect() answers in viewport
    // coordinates; the row's position can then index the image directly.
    const QImage image = view->viewport()->grab().toImage();
    const QRect row = view->visualRect(view->currentIndex());
    // An empty rectangle means that the row isn't visible, and the pixel reads below would then
    // say nothing about it.
    ASSERT_FALSE(row.isEmpty());
    // The bar behind the highlighted text carries the theme's colour, not the list's white.
    const QColor bar = image.pixelColor(row.left() + 2, row.center().y());
    // Both sides go through name(), which yields lower-case #rrggbb, so the spelling of the hex
    // digits doesn't matter.
    EXPECT_EQ(bar.name(), QColor("#4A90D9").name());
    // And its text is drawn in a colour of its own on that bar.
    bool text_pixels = false;
    // Stops at the first pixel lighter than the bar. #4A90D9 has a lightness of about 145 of 255,
    // so white text passes at 255, while the list's normal #333 text, at 51, would not.
    for (int x = row.left(); x < row.right() && !text_pixels; ++x)
        for (int y = row.top(); y < row.bottom() && !text_pixels; ++y)
            text_pixels = image.pixelColor(x, y) != bar && image.pixelColor(x, y).lightness() > bar.lightness();
    EXPECT_TRUE(text_pixels) << "the highlighted entry shows its text";
    combo->hidePopup();
    // Deleted here and not left to its parent, so the extra box is gone before the window is torn
    // down.
    delete combo;
}

// "-" stands for a separator; shortcuts in portable text.
struct MenuEntry {
    // Keeps the & that marks the mnemonic, so a changed Alt key shows up as a difference too.
    QString text;
    // Empty for an entry without a shortcut and for a separator.
    QString shortcut;
};

// Flattens a menu into comparable rows in display order. Separators keep a row of their own, so a
// moved or missing one shifts the rows after it and is noticed. Portable text gives "Ctrl+S"
// whatever the platform's own notation is.
QList<MenuEntry> entries_of(QMenu* menu)
{
    QList<MenuEntry> out;
    for (QAction* a : menu->actions())
        out.append({a->isSeparator() ? QStringLiteral("-") : a->text(), a->shortcut().toString(QKeySequence::PortableText)});
    return out;
}

TEST_F(ShellFrameTest, MenuBarHasThreeMenusWithEntriesSeparatorsAndShortcuts)
{
    const QList<QAction*> menus = window->menuBar()->actions();
    // Asserted, as the fixed indices below would otherwise run past the list.
    ASSERT_EQ(menus.size(), 3);
    EXPECT_EQ(menus[0]->text(), QStringLiteral("文件(&F)"));
    EXPECT_EQ(menus[1]->text(), QStringLiteral("工具(&T)"));
    EXPECT_EQ(menus[2]->text(), QStringLiteral("帮助(&H)"));

    // The outer index is the menu's position in the bar, the inner one the entry's position,
    // separators counted: the file menu has eight rows, three of them separators.
    const QList<QList<MenuEntry>> expected = {
        {{"保存预设(&S)", "Ctrl+S"}, {"加载预设(&L)", "Ctrl+O"}, {"-", ""}, {"管理预设(&M)", ""}, {"-", ""},
         {"导出日志(&E)", ""}, {"-", ""}, {"退出(&X)", "Ctrl+Q"}},
        {{"⚡ 脉冲测试(&P)", ""}, {"🧲 磁场控制(&M)", ""}, {"📈 IV特性测试(&I)", ""}, {"-", ""}, {"🔍 扫描设备(&D)", ""}},
        {{"关于(&A)", ""}},
    };
    for (int m = 0; m < 3; ++m) {
        const QList<MenuEntry> got = entries_of(menus[m]->menu());
        // A length mismatch ends the test before the loop can index past the shorter expected
        // list.
        ASSERT_EQ(got.size(), expected[m].size()) << "menu " << m;
        for (int i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, expected[m][i].text) << "menu " << m << " entry " << i;
            EXPECT_EQ(got[i].shortcut, expected[m][i].shortcut) << "menu " << m << " entry " << i;
        }
        for (QAction* a : menus[m]->menu()->actions()) {
            if (a->isSeparator())
                continue;
            // Entries belong to the window, not to the menu that shows them, so they live as long
            // as the window does.
            EXPECT_EQ(a->parent(), window.get());
            EXPECT_TRUE(a->icon().isNull());
            // The tips are required to be empty, which is the very case that the status text test
            // below exercises while browsing.
            EXPECT_TRUE(a->statusTip().isEmpty());
            EXPECT_FALSE(a->isCheckable());
        }
    }
}

// Finds an entry by its full text, mnemonic included, and returns the first match, or null when
// there is none, so callers assert before use. Each menu bar entry must carry a menu, since its
// actions are read directly.
QAction* find_action(MainWindow& w, const QString& text)
{
    for (QAction* menu : w.menuBar()->actions())
        for (QAction* a : menu->menu()->actions())
            if (a->text() == text)
                return a;
    return nullptr;
}

// Highlighting an action makes Qt send a status tip event, and QMainWindow's default handling
// shows that tip in the bar. With an empty tip this would wipe the permanent text, so the window
// has to keep it through each hover.
TEST_F(ShellFrameTest, StatusTextSurvivesBrowsingTheMenus)
{
    const QString text = QStringLiteral("就绪 | 工具菜单: 脉冲测试 | IV测试");
    for (QAction* menu_action : window->menuBar()->actions()) {
        QMenu* menu = menu_action->menu();
        // popup() returns at once, where exec() would block the test until the menu closed.
        menu->popup(window->mapToGlobal(QPoint(10, 10)));
        for (QAction* a : menu->actions()) {
            if (a->isSeparator())
                continue;
            menu->setActiveAction(a);  // hover: Qt hands the entry's empty status tip to the bar
            EXPECT_EQ(window->statusBar()->currentMessage(), text) << a->text().toStdString();
        }
        menu->hide();
        // Checked again after hiding, because leaving the menu is another moment at which the text
        // could be replaced.
        EXPECT_EQ(window->statusBar()->currentMessage(), text) << menu_action->text().toStdString();
    }
}

TEST_F(ShellFrameTest, ExitEntryClosesThroughTheCloseHandler)
{
    ASSERT_NE(window->_auto_refresh_timer, nullptr);
    // Establishes the starting state: without a running timer, finding it stopped after the close
    // would prove nothing.
    EXPECT_TRUE(window->_auto_refresh_timer->isActive());
    EXPECT_EQ(window->_auto_refresh_timer->interval(), 2500);
    QAction* quit = find_action(*window, QStringLiteral("退出(&X)"));
    ASSERT_NE(quit, nullptr);
    // trigger() emits the signal synchronously, so the effects can be checked without waiting.
    quit->trigger();
    // The window is hidden but must still exist: the fixture's unique_ptr owns it, and the next
    // line reads one of its members. Deleting it on close would break both.
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->_auto_refresh_timer->isActive());
    // Any message box raised while closing would have been recorded in this list by the fixture's
    // handler.
    EXPECT_TRUE(boxes.isEmpty()) << "closing asks nothing";
}

TEST_F(ShellFrameTest, CtrlQClosesTheActiveWindow)
{
    // A window shortcut only fires in the active window, so activation is requested and awaited
    // before the key is sent. Otherwise the key press could go unanswered for reasons unrelated to
    // the menu.
    window->activateWindow();
    QApplication::setActiveWindow(window.get());
    QTRY_VERIFY_WITH_TIMEOUT(window->isActiveWindow(), REPLY_WAIT_MS);
    QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(window->isVisible());
    // The same end state as through the menu entry: the shortcut, too, must stop the timer and not
    // merely hide the window.
    EXPECT_FALSE(window->_auto_refresh_timer->isActive());
}

#ifndef TORVANE_HAVE_UPDATER  // with the updater, the About dialog (tests/update)
TEST_F(ShellFrameTest, AboutShowsTheFixedTextWhileNoUpdaterIsBuilt)
{
    QAction* about = find_action(*window, QStringLiteral("关于(&A)"));
    ASSERT_NE(about, nullptr);
    about->trigger();
    // The handler answers at once, so the box is already recorded when trigger() returns; the
    // assertion also protects the reads of boxes[0].
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0].kind, MessageBoxKind::ABOUT);
    EXPECT_EQ(boxes[0].parent, window.get());
    EXPECT_EQ(boxes[0].title, QStringLiteral("关于"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("<h3>Torvane V1.3.0</h3><p>多品牌、多仪器集成自动化测试平台</p>"));
}
#endif

TEST_F(ShellFrameTest, IconsComeFromTheIconsFolderBesideTheProgramWhenPresent)
{
    EXPECT_EQ(window->_icons_dir, QDir(QCoreApplication::applicationDirPath()).filePath("icons"));

    // A folder without the files: the default icon stays, silently.
    window->_icons_dir = tmp.path();
    // A fresh top-level widget has no icon of its own and reports the application's, which may
    // itself be null. Both outcomes are accepted below as "unchanged".
    QWidget other;
    window->_set_window_icon(&other, "iv_test.png");
    EXPECT_TRUE(other.windowIcon().cacheKey() == QApplication::windowIcon().cacheKey() || other.windowIcon().isNull());

    // With the file present the window takes it.
    QImage img(16, 16, QImage::Format_ARGB32);
    img.fill(Qt::red);
    // Saved into the temporary folder that _icons_dir now points at, so the second call with the
    // same name finds it.
    ASSERT_TRUE(img.save(path("iv_test.png")));
    window->_set_window_icon(&other, "iv_test.png");
    EXPECT_FALSE(other.windowIcon().isNull());
    // The icon is requested at the size it was saved in, so no scaling blends the colours and the
    // middle pixel has to be pure red.
    EXPECT_EQ(other.windowIcon().pixmap(16, 16).toImage().pixelColor(8, 8), QColor(Qt::red));
}

TEST_F(ShellFrameTest, WindowIconIsTheAppIconWhenShipped)
{
    const QString app_icon = QDir(window->_icons_dir).filePath("app_icon.png");
    // The picture is a resource copied next to the program, so its absence skips the test and
    // doesn't fail it.
    if (!QFile::exists(app_icon))
        GTEST_SKIP() << "resources not copied beside the test programs";
    EXPECT_FALSE(window->windowIcon().isNull());
    // QIcon doesn't scale a pixmap up beyond its source, so getting the full 32×32 also shows that
    // the picture is large enough.
    EXPECT_EQ(window->windowIcon().pixmap(32, 32).toImage().size(), QSize(32, 32));
}

}  // namespace
