// The Tools entry, the health-check link and shutdown with an IV window open.

#include <QAction>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QMenuBar>
#include <QPushButton>
#include <QLabel>
#include <QTableWidget>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItem>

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

    // Both instruments connected through the device tree, as a user does.
    void tree_connect()
    {
        window->scan_devices();
        select({bench.resource(bench.dp832), bench.resource(bench.dmm)});
        window->connect_devices();
        ASSERT_TRUE(window->connected_resources.contains(bench.resource(bench.dp832)));
        ASSERT_TRUE(window->connected_resources.contains(bench.resource(bench.dmm)));
    }
    void select(const QStringList& keys)
    {
        window->device_tree->clearSelection();
        for (const QString& key : keys) {
            QTreeWidgetItem* row = window->_find_device_row(key);
            ASSERT_TRUE(row) << key.toStdString();
            row->setSelected(true);
        }
    }
    // A sweep of the IV window under way: its output on and a few points in.
    IVTestWindow* sweep_under_way()
    {
        window->open_iv_test();
        IVTestWindow* iv = window->_iv_test_window;
        EXPECT_TRUE(iv);
        if (!iv)
            return nullptr;
        iv->spin_dl->setValue(0.3);
        iv->start_test();
        EXPECT_TRUE(wait_until([&] { return iv->data_table->rowCount() >= 2; }, REPLY_WAIT_MS));
        EXPECT_TRUE(bench.dp832->output(1));
        return iv;
    }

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

TEST_F(IVMainWindowTest, AnInstrumentOfARunningSweepDisconnectedFromTheTreeEndsItWithTheOutputOff)
{
    Watchdog dog("tree disconnect mid-sweep", 60);
    const struct {
        bool supply;
        const char* end_line;
    } cases[] = {{true, "已中止: 电源已断开"}, {false, "已中止: 万用表已断开"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end_line);
        tree_connect();
        IVTestWindow* iv = sweep_under_way();
        ASSERT_TRUE(iv);
        const QString key = bench.resource(c.supply ? std::shared_ptr<SimInstrument>(bench.dp832)
                                                    : std::shared_ptr<SimInstrument>(bench.dmm));
        select({key});
        window->disconnect_devices();
        // The sweep switched its output off before the instrument went, and the disconnect went on.
        EXPECT_FALSE(bench.dp832->output(1));
        EXPECT_EQ(window->device_manager->get_device(key), nullptr);
        EXPECT_FALSE(window->connected_resources.contains(key));
        // Its own end line names the disconnect; it arrives once the GUI thread runs again.
        ASSERT_TRUE(wait_until([&] { return iv->lbl_st->text() == QString::fromUtf8(c.end_line); }, REPLY_WAIT_MS))
            << iv->lbl_st->text().toStdString();
        EXPECT_FALSE(iv->btn_stop->isEnabled());
        EXPECT_FALSE(iv->log_text->toPlainText().contains("输出可能仍开启"));
    }
}

TEST_F(IVMainWindowTest, ASweepThatDoesNotEndWithinTheBoundLetsTheDisconnectGoOnAndSaysTheOutputMayBeOn)
{
    Watchdog dog("tree disconnect of a hung meter", 60);
    tree_connect();
    IVTestWindow* iv = sweep_under_way();
    ASSERT_TRUE(iv);
    iv->end_wait_ms = 200;
    // The meter stops answering inside a reading: the sweep cannot end until that reading times out.
    bench.dmm->hold_header("READ?");
    ASSERT_TRUE(wait_until([&] { return bench.dmm->held_count() > 0; }, REPLY_WAIT_MS));
    const QString meter = bench.resource(bench.dmm);
    select({meter});
    window->disconnect_devices();
    EXPECT_EQ(window->device_manager->get_device(meter), nullptr);
    // The status says so until the sweep's own end line names the disconnect and its off.
    EXPECT_TRUE(iv->lbl_st->text() == "错误: 万用表已断开; 测试未能及时结束，输出可能仍开启" ||
                iv->lbl_st->text() == "已中止: 万用表已断开")
        << iv->lbl_st->text().toStdString();
    EXPECT_TRUE(iv->log_text->toPlainText().contains("错误: 万用表已断开; 测试未能及时结束，输出可能仍开启"));
    bench.dmm->release_held();
    // The sweep ends on its own later and still switches its output off.
    ASSERT_TRUE(wait_until([&] { return !iv->btn_stop->isEnabled(); }, REPLY_WAIT_MS));
    EXPECT_FALSE(bench.dp832->output(1));
    EXPECT_EQ(iv->lbl_st->text(), "已中止: 万用表已断开");
}

}  // namespace
