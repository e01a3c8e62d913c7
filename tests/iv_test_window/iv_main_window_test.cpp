// The Tools entry, the health-check link and shutdown with an IV window open.

#include <QAction>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QLabel>
#include <QTableWidget>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <functional>
#include <iostream>
#include <thread>

#include "iv_test_support.h"
#include "iv_test_window/iv_test_window.h"
#include "main_window/main_window.h"
#include "common/console.h"
#include "main_window/program_entry.h"
#include "support/test_timeouts.h"

namespace {

// The text must match exactly, so a caller passes the whole label with its emoji and the & of the
// mnemonic. The search covers nested children too, and with no match the result is nullptr, which
// the caller has to check.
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
        // Both handles are fetched before bench.manager is moved into the window below; they share
        // ownership, so a test can still reach the instruments after the window has dropped them.
        ps = bench.supply();
        mm = bench.meter();
        window = std::make_unique<MainWindow>(std::move(bench.manager));
        // A stopped timer cannot fire while a test waits, so a test decides by itself when devices
        // are checked, as HealthCheckDropRefillsThePickers does.
        window->_auto_refresh_timer->stop();
    }
    // Destroys the window while the bench and the box recorder still exist. A test that has
    // already reset the window leaves a null pointer here, and the second reset does nothing.
    void TearDown() override { window.reset(); }

    // Both instruments connected through the device tree, as a user does.
    void tree_connect()
    {
        // The scan comes first because select() looks up rows in the tree. An ASSERT that fails in
        // this helper leaves only the helper; the test itself goes on with the failure recorded.
        window->scan_devices();
        select({bench.resource(bench.dp832), bench.resource(bench.dmm)});
        window->connect_devices();
        ASSERT_TRUE(window->connected_resources.contains(bench.resource(bench.dp832)));
        ASSERT_TRUE(window->connected_resources.contains(bench.resource(bench.dmm)));
    }
    void select(const QStringList& keys)
    {
        // Clearing first makes the given keys the whole selection, so a following
        // disconnect_devices() does not also take rows chosen by an earlier call.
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
        // EXPECT with an explicit return stands in for ASSERT here, because a gtest ASSERT can
        // only be used in a function returning void. Callers therefore check the returned pointer
        // themselves.
        EXPECT_TRUE(iv);
        if (!iv)
            return nullptr;
        iv->spin_dl->setValue(0.3);
        iv->start_test();
        EXPECT_TRUE(wait_until([&] { return iv->data_table->rowCount() >= 2; }, REPLY_WAIT_MS));
        EXPECT_TRUE(bench.dp832->output(1));
        return iv;
    }

    // Members are destroyed in reverse order, so the bench, declared first, outlives the recorder,
    // the instrument handles and the window that talk to it.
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
    // A QPointer turns null when its object is destroyed. That is what lets the last check of this
    // test tell whether the first window survived the second trigger.
    QPointer<IVTestWindow> first = window->_iv_test_window;
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    // Without a parent the window is a top-level one, and Qt's parent ownership will not delete
    // it; the main window has to see to its end.
    EXPECT_FALSE(first->parent());
    EXPECT_FALSE(first->windowIcon().isNull());
    EXPECT_EQ(first->power_supply, ps);
    EXPECT_TRUE(boxes.boxes.isEmpty());
    // A value other than the default is set in the first window, so that 0.0 in the second shows
    // its fields start afresh instead of being carried over.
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
    // The state is changed directly through the shared handle, and the explicit health check that
    // follows has to notice it. The picker then goes from two entries to one, the chosen supply is
    // cleared and the start button is disabled.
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
    // The output has to be seen on first; otherwise the final check would also pass for a sweep
    // that had never switched it on.
    ASSERT_TRUE(wait_until([this] { return bench.dp832->output(1); }, REPLY_WAIT_MS));
    window.reset();
    // Read without polling: by the time the destructor returns, the output must already be off.
    EXPECT_FALSE(bench.dp832->output(1));
}

TEST_F(IVMainWindowTest, AnInstrumentOfARunningSweepDisconnectedFromTheTreeEndsItWithTheOutputOff)
{
    Watchdog dog("tree disconnect mid-sweep", 60);
    const struct {
        bool supply;
        const char* end_line;
    } cases[] = {{true, "已中止: 电源已断开"}, {false, "已中止: 万用表已断开"}};
    // Each round connects again whatever the previous one disconnected and starts its sweep in a
    // new IV window. The first round drops the supply, the second the meter, and both must leave
    // the supply's output off.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end_line);
        tree_connect();
        IVTestWindow* iv = sweep_under_way();
        ASSERT_TRUE(iv);
        // The two branches of a conditional need a common type, so both instruments are converted
        // to a pointer to their shared base before the resource is looked up.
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
    // Shortens the wait for the sweep to 200 ms, so the disconnect gives up while the reading is
    // still held, which is the case under test.
    iv->end_wait_ms = 200;
    // The meter stops answering inside a reading: the sweep cannot end until that reading times out.
    bench.dmm->hold_header("READ?");
    // Only a held READ? proves that the sweep is inside a reading. Disconnecting earlier could let
    // it end within the bound and miss the case.
    ASSERT_TRUE(wait_until([&] { return bench.dmm->held_count() > 0; }, REPLY_WAIT_MS));
    const QString meter = bench.resource(bench.dmm);
    select({meter});
    window->disconnect_devices();
    EXPECT_EQ(window->device_manager->get_device(meter), nullptr);
    // The status says so until the sweep's own end line names the disconnect and its off.
    EXPECT_TRUE(iv->lbl_st->text() == "错误: 万用表已断开; 测试未能及时结束，输出可能仍开启" ||
                iv->lbl_st->text() == "已中止: 万用表已断开")
        << iv->lbl_st->text().toStdString();
    // The status label may already show the later end line, but the log keeps earlier lines, so
    // the warning is required here without an alternative.
    EXPECT_TRUE(iv->log_text->toPlainText().contains("错误: 万用表已断开; 测试未能及时结束，输出可能仍开启"));
    // Released only after the disconnect has been checked; from here the worker can finish its
    // reading and reach its own end.
    bench.dmm->release_held();
    // The sweep ends on its own later and still switches its output off.
    ASSERT_TRUE(wait_until([&] { return !iv->btn_stop->isEnabled(); }, REPLY_WAIT_MS));
    EXPECT_FALSE(bench.dp832->output(1));
    EXPECT_EQ(iv->lbl_st->text(), "已中止: 万用表已断开");
}


// ---- the program's end and the tree's disconnect under a running sweep ----

// How a test makes the sweep's end slow.
enum class Stall { METER_SILENT, METER_SLOW, SUPPLY_STALLED };

const char* stall_name(Stall s)
{
    switch (s) {
    case Stall::METER_SILENT:
        return "meter reading held";
    case Stall::METER_SLOW:
        return "meter answers after 4.5 s";
    case Stall::SUPPLY_STALLED:
        return "supply input held, then answers";
    }
    return "";
}

// How the program ends.
enum class End { CLOSE, UNATTENDED, DESTRUCTOR };

const char* end_name(End e)
{
    static const char* const names[] = {"Close", "Unattended", "Destructor"};
    // The enumerator's value is the index, so the table must keep the order of End: CLOSE is 0 and
    // gives "Close". The words also become part of test names, where gtest accepts no spaces or
    // punctuation.
    return names[int(e)];
}

class IVProgramEndTest : public IVMainWindowTest {
protected:
    void TearDown() override
    {
        // Joined first, because destroying a std::thread that is still joinable terminates the
        // process. The holds are then lifted before the base class destroys the window, so its
        // shutdown does not have to wait on a held instrument.
        if (_releaser.joinable())
            _releaser.join();
        bench.dmm->release_held();
        bench.dp832->release_input();
        IVMainWindowTest::TearDown();
    }
    // Makes the running sweep's end slow, and waits until it is inside the slow exchange.
    void stall(Stall how)
    {
        // Needs a sweep already under way, since each case waits for traffic that only the sweep
        // produces. As in the other helpers, a failed ASSERT returns from here and not from the
        // test.
        switch (how) {
        case Stall::METER_SILENT:
            bench.dmm->hold_header(QStringLiteral("READ?"));
            ASSERT_TRUE(wait_until([&] { return bench.dmm->held_count() > 0; }, REPLY_WAIT_MS));
            break;
        case Stall::METER_SLOW: {
            // The delay is set before the fault is switched on, so no reading is slowed by a delay
            // other than 4500 ms.
            bench.dmm->set_slow_ms(4500);
            bench.dmm->set_fault(Fault::SLOW);
            // Counted after the fault is in force, so the next message to arrive is handled under
            // it. With 7 messages so far, the wait is for the eighth.
            const int sent = bench.dmm->traffic().count();
            // The next reading is on its way.
            ASSERT_TRUE(bench.dmm->traffic().wait_for_count(sent + 1, REPLY_WAIT_MS));
            break;
        }
        case Stall::SUPPLY_STALLED:
            bench.dp832->hold_input(QStringLiteral("CH1:VOLT"));
            ASSERT_TRUE(wait_until([&] { return bench.dp832->input_held_count() > 0; }, REPLY_WAIT_MS));
            // The supply reads again once the sweep's off has reached it.
            _releaser = std::thread([this] {
                if (bench.dp832->traffic().wait_for_message(QStringLiteral("OUTP CH1,OFF"), REPLY_WAIT_MS))
                    bench.dp832->release_input();
            });
            break;
        }
    }
    void end_program(End how)
    {
        // The time is only printed, not checked; the Watchdog in each test is the upper limit.
        // Just the DESTRUCTOR case leaves window null, which is why callers test it before looking
        // at the device manager.
        QElapsedTimer took;
        took.start();
        switch (how) {
        case End::CLOSE:
            window->close();
            break;
        case End::UNATTENDED:
            close_program_unattended();
            break;
        case End::DESTRUCTOR:
            window.reset();
            break;
        }
        std::cout << "[ program end took " << took.elapsed() << " ms ]" << std::endl;
    }
    // The IV window alone closed during a reading the meter holds: its own close waited its 2 s
    // and hid it, and the sweep still runs with the output on.
    IVTestWindow* closed_during_held_reading()
    {
        IVTestWindow* iv = sweep_under_way();
        if (!iv)
            return nullptr;
        stall(Stall::METER_SILENT);
        iv->close();
        EXPECT_FALSE(iv->isVisible());
        // Read once, so the expectation and the returned value agree even if the worker ends in
        // between. A null result tells the caller that the situation it wanted did not come about.
        const bool running = iv->worker && iv->worker->isRunning();
        EXPECT_TRUE(running);
        EXPECT_TRUE(bench.dp832->output(1));
        return running ? iv : nullptr;
    }
    std::thread _releaser;
};

struct ProgramEndCase {
    Stall stall;
    End end;
};

std::string program_end_case_name(const ::testing::TestParamInfo<ProgramEndCase>& info)
{
    // Indexed by the value of Stall, so the order must follow that enum. METER_SLOW with CLOSE
    // gives "MeterSlowClose"; gtest requires names that are unique within the suite.
    static const char* const stalls[] = {"MeterSilent", "MeterSlow", "SupplyStalled"};
    return std::string(stalls[int(info.param.stall)]) + end_name(info.param.end);
}

// gtest finds this overload through the parameter's namespace and uses it to print the case in
// words instead of as raw bytes.
void PrintTo(const ProgramEndCase& c, std::ostream* os)
{
    *os << stall_name(c.stall) << ", " << end_name(c.end);
}

class IVProgramEndPathTest : public IVProgramEndTest, public ::testing::WithParamInterface<ProgramEndCase> {};

TEST_P(IVProgramEndPathTest, TheProgramEndsADelayedSweepWithItsOutputOff)
{
    Watchdog dog("program end under a slow sweep", 90);
    const ProgramEndCase c = GetParam();
    SCOPED_TRACE(stall_name(c.stall));
    IVTestWindow* iv = sweep_under_way();
    ASSERT_TRUE(iv);
    stall(c.stall);
    // Capturing starts before the program end, since the lines checked below are written during
    // it.
    ConsoleCapture console;
    end_program(c.end);
    // Once joined, the helper thread no longer touches the bench that the checks below read.
    if (_releaser.joinable())
        _releaser.join();
    // The sweep switched its output off before its instruments went, and the program said nothing
    // about an output left on.
    EXPECT_TRUE(supply_commands(bench.dp832).contains("OUTP CH1,OFF"));
    // Polled, because a supply whose input was held may still be working through its commands when
    // the program end returns.
    EXPECT_TRUE(wait_until([&] { return !bench.dp832->output(1); }, REPLY_WAIT_MS));
    EXPECT_TRUE(boxes.boxes.isEmpty()) << boxes.texts().join(" | ").toStdString();
    EXPECT_FALSE(console.contains(QStringLiteral("输出可能仍开启")));
    // While it waited it said so.
    EXPECT_TRUE(console.contains(QStringLiteral("输出已关闭 (通道1)")));
    if (window) {
        EXPECT_TRUE(window->device_manager->get_all_devices().keys().isEmpty());
    }
}

// Five of the nine combinations: the silent meter meets every way to end, while the slow meter and
// the stalled supply are tried with a close only.
INSTANTIATE_TEST_SUITE_P(Stalls, IVProgramEndPathTest,
                         ::testing::Values(ProgramEndCase{Stall::METER_SILENT, End::CLOSE},
                                           ProgramEndCase{Stall::METER_SLOW, End::CLOSE},
                                           ProgramEndCase{Stall::SUPPLY_STALLED, End::CLOSE},
                                           ProgramEndCase{Stall::METER_SILENT, End::UNATTENDED},
                                           ProgramEndCase{Stall::METER_SILENT, End::DESTRUCTOR}),
                         program_end_case_name);

namespace {

// Notes what the status bar showed each time it was painted, and whether a sweep still ran then.
class PaintWatch : public QObject {
public:
    PaintWatch(QStatusBar* bar, std::function<bool()> sweep_running) : bar_(bar), running_(std::move(sweep_running))
    {
        bar_->installEventFilter(this);
    }
    // The filter runs before the status bar handles the event, so the message noted is the one
    // about to be drawn. Returning false passes every event on, and the bar still paints itself.
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (o == bar_ && e->type() == QEvent::Paint && running_())
            painted_while_running << bar_->currentMessage();
        return false;
    }
    QStringList painted_while_running;

private:
    QStatusBar* bar_;
    std::function<bool()> running_;
};

}  // namespace

TEST_F(IVProgramEndTest, TheCloseShowsThatItWaitsBeforeTheWaitBegins)
{
    Watchdog dog("program end paints its wait", 60);
    IVTestWindow* iv = sweep_under_way();
    ASSERT_TRUE(iv);
    stall(Stall::METER_SILENT);
    // The worker may be deleted during the close; the QPointer then turns null and the lambda
    // below reports false instead of touching a dead object.
    QPointer<IVTestWorker> worker = iv->worker;
    PaintWatch watch(window->status_bar, [&] { return worker && worker->isRunning(); });
    window->close();
    // Setting the message alone would not be enough: a blocked GUI thread paints nothing. Finding
    // the text in a paint made while the worker ran shows that the bar was redrawn in time.
    EXPECT_TRUE(watch.painted_while_running.contains(QStringLiteral("正在停止IV测试...")))
        << watch.painted_while_running.join(" | ").toStdString();
    EXPECT_TRUE(window->log_text->toPlainText().contains(QStringLiteral("正在停止IV测试...")));
    EXPECT_FALSE(bench.dp832->output(1));
}

TEST_F(IVProgramEndTest, AProgramEndAfterTheIVWindowAloneWasClosedStillWaitsForItsSweep)
{
    Watchdog dog("program end after the IV window closed", 90);
    ASSERT_TRUE(closed_during_held_reading());
    // The IV window is already hidden, yet its worker still runs, so the main window must wait for
    // sweeps by their state and not by visibility. The output is read right after the close,
    // without polling.
    window->close();
    EXPECT_TRUE(supply_commands(bench.dp832).contains("OUTP CH1,OFF"));
    EXPECT_FALSE(bench.dp832->output(1));
    EXPECT_TRUE(boxes.boxes.isEmpty()) << boxes.texts().join(" | ").toStdString();
}

TEST_F(IVProgramEndTest, ClosingTheIVWindowAloneLetsItsSweepSwitchTheOutputOffItself)
{
    Watchdog dog("IV window closed during a held reading", 90);
    IVTestWindow* iv = closed_during_held_reading();
    ASSERT_TRUE(iv);
    // Its sessions stay open: once the reading is answered the worker ends and switches off.
    bench.dmm->release_held();
    ASSERT_TRUE(wait_until([&] { return !iv->worker->isRunning(); }, REPLY_WAIT_MS));
    EXPECT_FALSE(bench.dp832->output(1));
    // The label changes in the GUI thread after the worker has stopped, hence a second wait. The
    // text names no instrument, unlike the end line after a tree disconnect.
    EXPECT_TRUE(wait_until([&] { return iv->lbl_st->text() == QStringLiteral("已中止"); }, REPLY_WAIT_MS))
        << iv->lbl_st->text().toStdString();
}

struct UnconfirmedCase {
    End end;
    int bound_ms;  // 0: the program's own
    const char* warning;
};

std::string unconfirmed_case_name(const ::testing::TestParamInfo<UnconfirmedCase>& info)
{
    // The bound tells apart two cases with the same end: CLOSE with 0 is "CloseOffUnknown", CLOSE
    // with 300 is "CloseNotEndedInTime".
    return std::string(end_name(info.param.end)) + (info.param.bound_ms > 0 ? "NotEndedInTime" : "OffUnknown");
}

void PrintTo(const UnconfirmedCase& c, std::ostream* os)
{
    *os << end_name(c.end) << ", bound " << c.bound_ms << " ms";
}

class IVProgramEndUnconfirmedTest : public IVProgramEndTest, public ::testing::WithParamInterface<UnconfirmedCase> {};

TEST_P(IVProgramEndUnconfirmedTest, AnOffThatCannotBeConfirmedIsNamedOnceBeforeTheProgramEnds)
{
    Watchdog dog("program end with both instruments silent", 90);
    const UnconfirmedCase c = GetParam();
    IVTestWindow* iv = sweep_under_way();
    ASSERT_TRUE(iv);
    if (c.bound_ms > 0)
        iv->end_wait_ms = c.bound_ms;
    const QString supply = ps->to_string() + QStringLiteral(" 通道1");
    // Both instruments stop answering: the reading times out, and so do the off and its read-back.
    stall(Stall::METER_SILENT);
    // The supply falls silent only after the meter is known to hold a reading. The other way
    // round, the sweep could fail on the supply before it ever reached that reading.
    bench.dp832->set_fault(Fault::SILENT);
    // Starts at -1 so that a box that was never shown cannot be mistaken for one shown with no
    // devices left.
    int devices_at_box = -1;
    // Takes the recorder's place but still appends to its list, so the box checks keep working; in
    // addition it notes how many devices remain at the moment the box appears.
    set_message_box_handler([&](const MessageBoxRequest& r) {
        boxes.boxes.append(r);
        devices_at_box = window->device_manager->get_all_devices().keys().size();
        return QMessageBox::Ok;
    });
    ConsoleCapture console;
    end_program(c.end);
    const QString warning = QString::fromUtf8(c.warning) + supply;
    // Only a close by the user reports through a box, and exactly one. The other two ends must
    // open none and write the same text to the console as a line of its own.
    if (c.end == End::CLOSE) {
        ASSERT_EQ(boxes.boxes.size(), 1) << boxes.texts().join(" | ").toStdString();
        EXPECT_EQ(boxes.boxes[0].kind, MessageBoxKind::WARNING);
        EXPECT_EQ(boxes.boxes[0].text, warning);
        // Shown once nothing is left to drive: every instrument is already released.
        EXPECT_EQ(devices_at_box, 0);
    } else {
        EXPECT_TRUE(boxes.boxes.isEmpty());
        EXPECT_TRUE(console.lines().contains(warning)) << console.lines().join(" | ").toStdString();
    }
    if (window) {
        EXPECT_TRUE(window->device_manager->get_all_devices().keys().isEmpty());
    }
}

// The two wordings follow the bound. With the program's own bound the sweep ends but its off
// fails; with 300 ms the wait is over before the held reading has timed out.
INSTANTIATE_TEST_SUITE_P(
    Ends, IVProgramEndUnconfirmedTest,
    ::testing::Values(UnconfirmedCase{End::CLOSE, 0, "IV测试关闭输出失败，电源输出可能仍开启: "},
                      UnconfirmedCase{End::UNATTENDED, 0, "IV测试关闭输出失败，电源输出可能仍开启: "},
                      UnconfirmedCase{End::CLOSE, 300, "IV测试未能及时结束，电源输出可能仍开启: "},
                      UnconfirmedCase{End::DESTRUCTOR, 300, "IV测试未能及时结束，电源输出可能仍开启: "}),
    unconfirmed_case_name);

TEST_F(IVProgramEndTest, ATreeDisconnectUnderASlowOrSilentMeterEndsTheSweepWithTheOutputOff)
{
    Watchdog dog("tree disconnect under a slow meter", 120);
    for (const Stall how : {Stall::METER_SILENT, Stall::METER_SLOW}) {
        SCOPED_TRACE(stall_name(how));
        tree_connect();
        IVTestWindow* iv = sweep_under_way();
        ASSERT_TRUE(iv);
        stall(how);
        const QString supply = bench.resource(bench.dp832);
        select({supply});
        window->disconnect_devices();
        // The sweep needed more than the window's own 2 s to end, and it ended before its supply went.
        EXPECT_FALSE(bench.dp832->output(1));
        EXPECT_TRUE(supply_commands(bench.dp832).contains("OUTP CH1,OFF"));
        EXPECT_EQ(window->device_manager->get_device(supply), nullptr);
        ASSERT_TRUE(wait_until([&] { return iv->lbl_st->text() == QStringLiteral("已中止: 电源已断开"); }, REPLY_WAIT_MS))
            << iv->lbl_st->text().toStdString();
        EXPECT_FALSE(iv->log_text->toPlainText().contains("输出可能仍开启"));
        // Clearing the fault undoes METER_SLOW and releasing undoes METER_SILENT, so the meter
        // answers normally again before it is disconnected and reused.
        bench.dmm->set_fault(Fault::NONE);
        bench.dmm->release_held();
        // The meter too, so the next round connects both afresh.
        select({bench.resource(bench.dmm)});
        window->disconnect_devices();
        // Without this, the OUTP CH1,OFF of the first round would still be in the record and
        // satisfy the second round's check.
        bench.dp832->traffic().clear();
    }
}

TEST_F(IVProgramEndTest, ATreeDisconnectReachesEveryIVWindowAnOlderRunningOneIncluded)
{
    Watchdog dog("tree disconnect with two IV windows", 60);
    tree_connect();
    IVTestWindow* older = sweep_under_way();
    ASSERT_TRUE(older);
    // A newer window, idle: the older one's sweep still runs.
    window->open_iv_test();
    // The main window's pointer now names the newer window, so the disconnect has to reach the
    // older one some other way. The raw pointer stays usable because earlier windows live until
    // shutdown.
    ASSERT_NE(window->_iv_test_window.data(), older);
    const QString supply = bench.resource(bench.dp832);
    select({supply});
    window->disconnect_devices();
    EXPECT_FALSE(bench.dp832->output(1));
    ASSERT_TRUE(wait_until([&] { return older->lbl_st->text() == QStringLiteral("已中止: 电源已断开"); }, REPLY_WAIT_MS))
        << older->lbl_st->text().toStdString();
}

}  // namespace
