// Sizing a tool window for the screen it opens on.

#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QTabBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "dialogs/window_fit.h"
#include "support/wheel_event.h"

TEST(WindowFit, AWindowCutInOneDirectionMakesRoomForTheScrollBarInTheOther)
{
    // Only too tall: 14 px wider, so the vertical bar leaves the designed width to the content.
    EXPECT_EQ(fit_window({960, 1100}, {960, 1200}, std::nullopt, {0, 0, 1366, 740}, 14).size, QSize(974, 740));
    // Cut both ways: the area is all there is.
    EXPECT_EQ(fit_window({1400, 1050}, {1500, 1050}, std::nullopt, {0, 0, 1366, 740}, 14).size, QSize(1366, 740));
    // Not cut: nothing added.
    EXPECT_EQ(fit_window({1200, 800}, {1400, 900}, std::nullopt, {0, 0, 1920, 1160}, 14).size, QSize(1400, 900));
}

TEST(WindowFit, DesignedSizesHoldOnALargeAreaAndAreBoundedOnASmallOne)
{
    const struct {
        const char* name;
        QSize minimum, size;
        std::optional<QPoint> position;
        QRect available;
        QSize want_minimum, want_size;
        std::optional<QPoint> want_position;
    } cases[] = {
        {"IV window, large", {1400, 1050}, {1500, 1050}, std::nullopt, {0, 0, 1920, 1160}, {1400, 1050}, {1500, 1050}, std::nullopt},
        {"IV window, laptop", {1400, 1050}, {1500, 1050}, std::nullopt, {0, 0, 1366, 740}, {1366, 740}, {1366, 740}, std::nullopt},
        {"field window, large", {1200, 900}, {1580, 1280}, QPoint(100, 50), {0, 0, 2560, 1400}, {1200, 900}, {1580, 1280}, QPoint(100, 50)},
        // Clipped into the area: moved up and left as far as it must, no farther.
        {"field window, 1920x1200", {1200, 900}, {1580, 1280}, QPoint(100, 50), {0, 0, 1920, 1170}, {1200, 900}, {1580, 1170}, QPoint(100, 0)},
        {"field window, small", {1200, 900}, {1580, 1280}, QPoint(100, 50), {0, 0, 800, 600}, {800, 600}, {800, 600}, QPoint(0, 0)},
        {"area not at the origin", {1200, 900}, {1580, 1280}, QPoint(100, 50), {1920, 30, 1024, 738}, {1024, 738}, {1024, 738}, QPoint(1920, 30)},
        {"pulse window, only too tall", {960, 1100}, {960, 1200}, std::nullopt, {0, 0, 1920, 1160}, {960, 1100}, {960, 1160}, std::nullopt},
        {"composite window, 800x600", {1200, 800}, {1400, 900}, std::nullopt, {0, 0, 800, 600}, {800, 600}, {800, 600}, std::nullopt},
        // The main window keeps its designed geometry where it fits and is clipped into a laptop's screen.
        {"main window, 1920x1200", {0, 0}, {1280, 1080}, QPoint(100, 100), {0, 0, 1920, 1200}, {0, 0}, {1280, 1080}, QPoint(100, 100)},
        {"main window, 1366x768", {0, 0}, {1280, 1080}, QPoint(100, 100), {0, 27, 1366, 714}, {0, 0}, {1280, 714}, QPoint(86, 27)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const WindowFit fit = fit_window(c.minimum, c.size, c.position, c.available);
        EXPECT_EQ(fit.minimum, c.want_minimum);
        EXPECT_EQ(fit.size, c.want_size);
        EXPECT_EQ(fit.position, c.want_position);
        if (fit.position) {
            EXPECT_TRUE(c.available.contains(QRect(*fit.position, fit.size)));
        }
    }
}

TEST(WindowFit, TheWheelOverABoxWithoutFocusScrollsTheWindow)
{
    QWidget window;
    auto* content = new QWidget();
    auto* layout = new QVBoxLayout(content);
    auto* spin = new QDoubleSpinBox();
    spin->setValue(5);
    auto* combo = new QComboBox();
    combo->addItems({"a", "b", "c"});
    layout->addWidget(spin);
    layout->addWidget(combo);
    layout->addStretch();
    QScrollArea* scroll = fit_to_screen(&window, content, QSize(400, 3000), QSize(400, 3000));
    window.show();
    EXPECT_FALSE(wheel_down(spin));
    EXPECT_FALSE(wheel_down(combo));
    EXPECT_EQ(spin->value(), 5.0);
    EXPECT_EQ(combo->currentIndex(), 0);
    EXPECT_EQ(spin->focusPolicy(), Qt::StrongFocus);  // the wheel gives no focus either
    // A box being edited keeps the wheel.
    QApplication::setActiveWindow(&window);
    spin->setFocus();
    ASSERT_TRUE(spin->hasFocus());
    EXPECT_TRUE(wheel_down(spin));
    EXPECT_EQ(spin->value(), 4.0);
    EXPECT_NE(scroll, nullptr);
}

TEST(WindowFit, BoxesBuiltLaterAndBoxesInAnyScrollAreaLeaveTheWheelToTheArea)
{
    // A fitted window whose boxes come after the fit, and a plain scroll area of another window.
    QWidget fitted;
    auto* content = new QWidget();
    auto* fitted_layout = new QVBoxLayout(content);
    fit_to_screen(&fitted, content, QSize(400, 3000), QSize(400, 3000));
    fitted.show();
    QWidget plain;
    auto* plain_layout = new QVBoxLayout(&plain);
    auto* area = new QScrollArea();
    area->setWidgetResizable(true);
    auto* inner = new QWidget();
    auto* inner_layout = new QVBoxLayout(inner);
    area->setWidget(inner);
    plain_layout->addWidget(area);
    auto* outside = new QDoubleSpinBox();   // beside the area, not in it
    outside->setValue(5);
    plain_layout->addWidget(outside);
    plain.resize(400, 300);
    plain.show();

    struct Built {
        QDoubleSpinBox* spin;
        QComboBox* combo;
        QTabBar* tabs;
    };
    auto build = [](QVBoxLayout* layout) {
        Built b{new QDoubleSpinBox(), new QComboBox(), new QTabBar()};
        b.spin->setValue(5);
        b.combo->addItems({"a", "b", "c"});
        for (const char* t : {"1", "2", "3"})
            b.tabs->addTab(t);
        layout->insertWidget(0, b.tabs);
        layout->insertWidget(0, b.combo);
        layout->insertWidget(0, b.spin);
        for (QWidget* w : std::initializer_list<QWidget*>{b.spin, b.combo, b.tabs})
            w->show();
        return b;
    };
    for (QVBoxLayout* layout : {fitted_layout, inner_layout}) {
        SCOPED_TRACE(layout == fitted_layout ? "built after the fit" : "plain scroll area");
        const Built b = build(layout);
        for (QWidget* w : std::initializer_list<QWidget*>{b.spin, b.combo, b.tabs}) {
            SCOPED_TRACE(w->metaObject()->className());
            EXPECT_FALSE(takes_wheel_focus(w));
            EXPECT_FALSE(wheel_down(w));
        }
        EXPECT_EQ(b.spin->value(), 5.0);
        EXPECT_EQ(b.combo->currentIndex(), 0);
        EXPECT_EQ(b.tabs->currentIndex(), 0);
    }
    // Outside any scroll area a box keeps Qt's behaviour.
    EXPECT_TRUE(takes_wheel_focus(outside));
    EXPECT_TRUE(wheel_down(outside));
    EXPECT_EQ(outside->value(), 4.0);
    // Moved into an area once shown elsewhere: it is the place that counts.
    outside->setParent(nullptr);
    inner_layout->addWidget(outside);
    outside->show();
    EXPECT_FALSE(takes_wheel_focus(outside));
    EXPECT_FALSE(wheel_down(outside));
    EXPECT_EQ(outside->value(), 4.0);
}

TEST(WindowFit, APlacedWindowKeepsItsDesignedGeometryWhereItFitsAndNeverGoesBelowItsLayout)
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();   // 800×600 offscreen
    ASSERT_LT(area.height(), 1180);
    QWidget fits;
    place_on_screen(&fits, QSize(400, 300), QPoint(100, 100));
    EXPECT_EQ(fits.geometry(), QRect(100, 100, 400, 300));

    QWidget large;
    place_on_screen(&large, QSize(1280, 1080), QPoint(100, 100));
    EXPECT_EQ(large.geometry().size(), QSize(1280, 1080).boundedTo(area.size()));
    EXPECT_TRUE(area.contains(large.geometry()));

    // A layout wider than the screen: as wide as it needs, from the area's left edge.
    QWidget wide;
    auto* layout = new QVBoxLayout(&wide);
    auto* child = new QWidget();
    child->setMinimumSize(area.width() + 200, 100);
    layout->addWidget(child);
    place_on_screen(&wide, QSize(1280, 1080), QPoint(100, 100));
    EXPECT_EQ(wide.geometry().size(), QSize(wide.minimumSizeHint().width(), area.height()));
    EXPECT_EQ(wide.geometry().topLeft(), QPoint(area.left(), area.top()));
}
