// The Tools entry, the health-check link and shutdown with an IV window open.

#include <QAction>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>

#include "iv_test_support.h"
#include "iv_test_window/iv_test_window.h"
#include "main_window/main_window.h"
#include "support/test_timeouts.h"

namespace {

QAction* find_action(QWidget* w, const QString& text)
{
    for (QAction* a : w->findChildren<QAction*>())
        if (a->text() == text)
            return a;
    return nullptr;
}

class IVMainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ps = bench.supply();
        mm = bench.meter();
        window = std::make_unique<MainWindow>(std::move(bench.manager));
        window->_auto_refresh_timer->stop();
    }
    void TearDown() override { window.reset(); }

    IVBench bench;
    BoxRecorder boxes;
    std::shared_ptr<PowerSupply> ps;
    std::shared_ptr<Multimeter> mm;
    std::unique_ptr<MainWindow> window;
};

TEST_F(IVMainWindowTest, ToolsEntryOpensAFreshWindowEachTime)
{
    QAction* entry = find_action(window.get(), QStringLiteral("📈 IV特性测试(&I)"));
    ASSERT_TRUE(entry);
    entry->trigger();
    QPointer<IVTestWindow> first = window->_iv_test_window;
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_FALSE(first->parent());
    EXPECT_FALSE(first->windowIcon().isNull());
    EXPECT_EQ(first->power_supply, ps);
    EXPECT_TRUE(boxes.boxes.isEmpty());
    first->spin_vs->setValue(1.5);
    entry->trigger();
    ASSERT_TRUE(window->_iv_test_window);
    EXPECT_NE(window->_iv_test_window.data(), first.data());
    EXPECT_EQ(window->_iv_test_window->spin_vs->value(), 0.0);
    EXPECT_TRUE(first);  // the earlier window lives on until shutdown
}

TEST_F(IVMainWindowTest, HealthCheckDropRefillsThePickers)
{
    window->open_iv_test();
    IVTestWindow* iv = window->_iv_test_window;
    ASSERT_TRUE(iv);
    ASSERT_EQ(iv->combo_ps->count(), 2);
    ps->state = DeviceState::ERROR;
    window->check_device_health();
    EXPECT_EQ(iv->combo_ps->count(), 1);
    EXPECT_FALSE(iv->power_supply);
    EXPECT_FALSE(iv->btn_start->isEnabled());
}

TEST_F(IVMainWindowTest, ShutdownDuringASweepIsClean)
{
    Watchdog dog("shutdown mid-sweep", 30);
    window->open_iv_test();
    IVTestWindow* iv = window->_iv_test_window;
    ASSERT_TRUE(iv);
    iv->spin_dl->setValue(10);
    iv->start_test();
    ASSERT_TRUE(wait_until([this] { return bench.dp832->output(1); }, REPLY_WAIT_MS));
    window.reset();
    EXPECT_FALSE(bench.dp832->output(1));
}

}  // namespace
