// The IV test window offscreen over the simulated bench.

#include <QComboBox>
#include <QElapsedTimer>
#include <QDoubleSpinBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QTextEdit>

#include <qcustomplot.h>

#include "dialogs/text_prompt.h"
#include "iv_test_support.h"
#include "iv_test_window/iv_test_window.h"
#include "iv_test_window/thinned_curve.h"
#include "support/open_watch.h"
#include "support/typed_entry.h"
#include "support/reachable_buttons.h"
#include "support/test_timeouts.h"

namespace {

QStringList log_lines(const IVTestWindow& w)
{
    return w.log_text->toPlainText().split('\n', Qt::SkipEmptyParts);
}

// The text has to be the whole message after the "] " of the line's prefix, so a longer one with
// the same ending does not count.
int count_lines(const IVTestWindow& w, const QString& text)
{
    int n = 0;
    for (const QString& l : log_lines(w))
        n += l.endsWith(QStringLiteral("] ") + text) ? 1 : 0;
    return n;
}

QStringList items(const QComboBox* c)
{
    QStringList out;
    for (int i = 0; i < c->count(); ++i)
        out << c->itemText(i);
    return out;
}

// Reads the points in the curve's stored order, which for QCPCurve follows the point parameter and
// not the key.
QVector<double> curve_keys(const QCPCurve* c)
{
    QVector<double> out;
    for (auto it = c->data()->constBegin(); it != c->data()->constEnd(); ++it)
        out << it->key;
    return out;
}

// The window works on bench.manager, so it is declared after bench and TearDown destroys it first,
// before the bench disconnects and stops. boxes records the message boxes in the meantime.
class IVWindowTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        window.reset();
    }
    // Connect the instruments a test needs before calling this, since the pickers are filled as
    // the window opens. Calling it again builds the new window before the old one is destroyed;
    // reset window first to avoid the overlap.
    IVTestWindow& open()
    {
        window = std::make_unique<IVTestWindow>(bench.manager.get());
        return *window;
    }
    IVBench bench;
    BoxRecorder boxes;
    std::unique_ptr<IVTestWindow> window;
};

TEST_F(IVWindowTest, FreshWindowShowsTheDefaults)
{
    IVTestWindow& w = open();
    EXPECT_EQ(w.windowTitle(), "IV特性测试");
    // The designed sizes hold for the content; the window keeps to the 800x600 offscreen screen.
    EXPECT_EQ(w.findChild<QScrollArea*>("window_scroll")->widget()->minimumSize(), QSize(1400, 1050));
    EXPECT_TRUE(QRect(0, 0, 800, 600).contains(QRect(w.pos(), w.minimumSize())));
    EXPECT_TRUE(QRect(0, 0, 800, 600).contains(w.geometry()));
    EXPECT_GE(w.width(), 790);  // as large as the screen lets it be
    EXPECT_EQ(w.windowFlags() & Qt::WindowType_Mask, Qt::Window);
    EXPECT_EQ(w.spin_vs->text(), "0.000");
    EXPECT_EQ(w.spin_ve->text(), "5.000");
    EXPECT_EQ(w.spin_vst->text(), "0.200");
    EXPECT_EQ(w.spin_cl->text(), "0.020");
    EXPECT_EQ(w.spin_cl->minimum(), 0.001);
    EXPECT_EQ(w.spin_dl->text(), "0.20");
    EXPECT_EQ(w.spin_dl->minimum(), 0.01);
    EXPECT_EQ(w.combo_mf->currentText(), "DC电流");
    // (5 - 0) / 0.2 + 1 = 26 points, counting both ends.
    EXPECT_EQ(w.lbl_est->text(), "预估: 26 点");
    EXPECT_EQ(w.lbl_st->text(), "就绪");
    EXPECT_FALSE(w.btn_stop->isEnabled());
    EXPECT_EQ(w.stats_label->text(), "点数: 0 | 电压: -- ~ -- V | 测量: -- ~ -- | 标注: 0");
    for (QLineEdit* e : {w.edit_title, w.edit_xlabel, w.edit_ylabel}) {
        EXPECT_FALSE(e->isEnabled());
        EXPECT_TRUE(e->text().isEmpty());
    }
    EXPECT_EQ(w.plot_widget->yAxis->range(), QCPRange(0, 1));
    EXPECT_EQ(w.plot_widget->xAxis->label(), "电压 (V)");
    EXPECT_EQ(w.plot_widget->yAxis->label(), "测量值");
    EXPECT_EQ(w.data_table->columnCount(), 3);
    EXPECT_EQ(w.data_table->horizontalHeaderItem(2)->text(), "测量值");
    EXPECT_TRUE(w.log_text->toPlainText().isEmpty());
    EXPECT_TRUE(w.curve->data()->isEmpty());
    // The estimate follows start, end and step, and a zero step keeps the text.
    w.spin_vst->setValue(0.1);
    EXPECT_EQ(w.lbl_est->text(), "预估: 51 点");
    w.spin_vst->setValue(0);
    EXPECT_EQ(w.lbl_est->text(), "预估: 51 点");
}

TEST_F(IVWindowTest, OnASmallScreenEveryButtonCanBeScrolledTo)
{
    IVTestWindow& w = open();
    w.show();
    EXPECT_EQ(unreachable_buttons(&w), QString());
    // At least eight buttons must exist, or the empty result above would prove little.
    const QList<QAbstractButton*> buttons = w.findChildren<QAbstractButton*>();
    EXPECT_GE(buttons.size(), 8);
}

TEST_F(IVWindowTest, EmptyRegistryWaitsWithDefaultChannels)
{
    // The simulated instruments are running, but none is connected, so the manager has nothing to
    // offer.
    IVTestWindow& w = open();
    EXPECT_EQ(items(w.combo_ps), QStringList({"-- 请选择电源 --"}));
    EXPECT_EQ(items(w.combo_mm), QStringList({"-- 请选择万用表 --"}));
    EXPECT_EQ(items(w.combo_ch), QStringList({"通道 1", "通道 2", "通道 3"}));
    EXPECT_EQ(w.combo_ch->toolTip(), "电源输出通道号 (默认3通道)");
    EXPECT_EQ(w.lbl_dv->text(), "等待选择设备");
    EXPECT_EQ(w.lbl_dv->styleSheet(), "color:#e74c3c;");
    EXPECT_FALSE(w.btn_start->isEnabled());
    EXPECT_TRUE(w.log_text->toPlainText().isEmpty());
    // Start without instruments: the box, nothing else.
    w.start_test();
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "错误");
    EXPECT_EQ(boxes.boxes[0].text, "请先选择电源和万用表");
    EXPECT_FALSE(w.worker);
}

TEST_F(IVWindowTest, SoleInstrumentsArePickedAndChannelsFollowTheSupply)
{
    // With exactly one supply and one meter connected, the window picks both by itself; the second
    // supply below shows that an existing choice is kept.
    auto ps = bench.supply();
    auto mm = bench.meter();
    IVTestWindow& w = open();
    EXPECT_EQ(w.power_supply, ps);
    EXPECT_EQ(w.multimeter, mm);
    EXPECT_EQ(w.lbl_dv->text(), "✓ 设备已就绪");
    EXPECT_TRUE(w.btn_start->isEnabled());
    EXPECT_EQ(count_lines(w, "设备已就绪"), 1);
    EXPECT_EQ(w.combo_ps->currentText(), ps->to_string().left(35));
    EXPECT_EQ(items(w.combo_ch), QStringList({"通道 1", "通道 2", "通道 3"}));
    EXPECT_EQ(w.combo_ch->toolTip(), "电源输出通道号 (DP832，共3通道)");

    // The chosen channel survives a refill while the same supply stays chosen.
    w.combo_ch->setCurrentIndex(2);
    w.update_devices();
    EXPECT_EQ(w.combo_ch->currentData().toInt(), 3);
    // Each refill that finds both instruments ready logs the line again.
    EXPECT_EQ(count_lines(w, "设备已就绪"), 2);

    // A second supply: the choice stays; switching supply resets the channel.
    auto k2200 = bench.connect<PowerSupply>(bench.bench.supply("KEITHLEY"));
    w.update_devices();
    EXPECT_EQ(w.combo_ps->count(), 3);
    EXPECT_EQ(w.power_supply, ps);
    EXPECT_EQ(w.combo_ch->currentData().toInt(), 3);
    // Index 0 is the placeholder, so 2 is the supply connected last.
    w.combo_ps->setCurrentIndex(2);
    EXPECT_EQ(w.power_supply, k2200);
    EXPECT_EQ(items(w.combo_ch), QStringList({"通道 1"}));
    EXPECT_EQ(w.combo_ch->toolTip(), "电源输出通道号 (2200-20-5，共1通道)");
    // Going back does not bring channel 3 back: the selection lasts only while the supply stays
    // chosen.
    w.combo_ps->setCurrentIndex(1);
    EXPECT_EQ(w.combo_ch->currentData().toInt(), 1);
}

TEST_F(IVWindowTest, PickerTextIsCutTo35Characters)
{
    auto ps = bench.supply();
    // Set before the window opens, because the picker text is built from it then.
    ps->model = QStringLiteral("DP832-WITH-A-VERY-LONG-MODEL-NAME-FOR-TESTS");
    IVTestWindow& w = open();
    ASSERT_GT(ps->to_string().size(), 35);
    EXPECT_EQ(w.combo_ps->itemText(1), ps->to_string().left(35));
    // The entry's data holds the full resource string, so cutting the text does not affect which
    // driver it stands for.
    EXPECT_EQ(w.combo_ps->itemData(1).toString(), ps->resource_string);
}

TEST_F(IVWindowTest, TwoSuppliesKeepThePlaceholderAndTicksRefill)
{
    bench.supply();
    bench.connect<PowerSupply>(bench.bench.supply("KEITHLEY"));
    bench.meter();
    IVTestWindow& w = open();
    // With two candidates nothing is picked, and since no supply was chosen none can be reported
    // as lost.
    EXPECT_EQ(w.combo_ps->currentIndex(), 0);
    EXPECT_FALSE(w.power_supply);
    EXPECT_FALSE(w.btn_start->isEnabled());
    EXPECT_EQ(count_lines(w, "设备已就绪"), 0);
    EXPECT_EQ(count_lines(w, "电源设备已断开"), 0);
    // A tick with a supply registered and none chosen refills; the placeholder stays.
    w._auto_refresh_devices();
    EXPECT_EQ(w.combo_ps->currentIndex(), 0);
    EXPECT_EQ(w.combo_ps->count(), 3);
}

TEST_F(IVWindowTest, DroppedSupplyRefillsOnTheNextTick)
{
    auto ps = bench.supply();
    bench.meter();
    IVTestWindow& w = open();
    ASSERT_EQ(w.power_supply, ps);
    // Removes the driver from the registry. The change notice clears the choice at once, and the
    // list itself is refilled by the next tick.
    bench.manager->disconnect_device(ps->resource_string);
    w.on_device_changed();
    EXPECT_FALSE(w.power_supply);
    EXPECT_EQ(w.lbl_dv->text(), "等待选择设备");
    EXPECT_EQ(count_lines(w, "电源设备已断开"), 0);  // gone from the registry: no warning
    w._auto_refresh_devices();
    EXPECT_EQ(items(w.combo_ps), QStringList({"-- 请选择电源 --"}));
}

TEST_F(IVWindowTest, DeadButRegisteredDriversWarnInOrder)
{
    auto ps = bench.supply();
    auto mm = bench.meter();
    IVTestWindow& w = open();
    // Marking the drivers as failed leaves them registered, the case in which the window warns;
    // the supply is reported before the meter.
    ps->state = DeviceState::ERROR;
    mm->state = DeviceState::ERROR;
    w.on_device_changed();
    EXPECT_FALSE(w.btn_start->isEnabled());
    const QStringList lines = log_lines(w);
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines[lines.size() - 2].endsWith("电源设备已断开"));
    EXPECT_TRUE(lines.last().endsWith("万用表设备已断开"));
    // A refill's health check drops them instead of warning.
    w.update_devices();
    EXPECT_EQ(w.combo_ps->count(), 1);
    EXPECT_EQ(w.combo_mm->count(), 1);
}

class IVWindowSweepTest : public IVWindowTest {
protected:
    void SetUp() override
    {
        ps = bench.supply();
        mm = bench.meter();
        open();
        window->spin_dl->setValue(0.01);
    }
    bool wait_finished(int ms = 20000)
    {
        // start_test switches both buttons before it returns, so this cannot be true too early
        // when called after it. The buttons change back only when the window handles the worker's
        // end.
        return wait_until([this] { return window->btn_start->isEnabled() && !window->btn_stop->isEnabled(); }, ms);
    }
    std::shared_ptr<PowerSupply> ps;
    std::shared_ptr<Multimeter> mm;
};

TEST_F(IVWindowSweepTest, FullSweepFillsTableCurveAndLocks)
{
    IVTestWindow& w = *window;
    w.start_test();
    EXPECT_FALSE(w.btn_start->isEnabled());
    EXPECT_TRUE(w.btn_stop->isEnabled());
    ASSERT_TRUE(wait_finished());
    EXPECT_EQ(w.data_table->rowCount(), 26);
    EXPECT_EQ(w.data_table->horizontalHeaderItem(2)->text(), "测量电流");
    EXPECT_EQ(w.data_table->item(0, 0)->text(), "1");
    EXPECT_EQ(w.data_table->item(1, 1)->text(), "0.2000 V");
    EXPECT_EQ(w.data_table->item(25, 2)->text(), "20.000000 mA");
    EXPECT_EQ(w.pbar->value(), 100);
    EXPECT_EQ(w.lbl_st->text(), "完成，共 26 点");
    EXPECT_EQ(w.curve->data()->size(), 26);
    // The locked range is the data plus a tenth of its span on each side: 5 V gives 0.5 V.
    EXPECT_NEAR(w.plot_widget->xAxis->range().lower, -0.5, 1e-9);
    EXPECT_NEAR(w.plot_widget->xAxis->range().upper, 5.5, 1e-9);
    EXPECT_EQ(w._val_prefix, "m");
    EXPECT_TRUE(w.edit_title->isEnabled());
    EXPECT_EQ(w.edit_xlabel->text(), "电压 (V)");
    EXPECT_EQ(w.edit_ylabel->text(), "DC电流 (mA)");
    EXPECT_EQ(w.plot_widget->interactions(), QCP::Interactions());
    EXPECT_EQ(count_lines(w, "已锁定坐标范围，可编辑标题和轴标签"), 1);
    EXPECT_EQ(count_lines(w, "完成，共 26 点"), 1);
    EXPECT_TRUE(w.stats_label->text().startsWith("点数: 26 | 电压: 0.000 ~ 5.000 V | 测量: "));
    EXPECT_FALSE(bench.dp832->output(1));
    // The edits act on the plot once unlocked.
    w.edit_xlabel->setText("U");
    EXPECT_EQ(w.plot_widget->xAxis->label(), "U");
    w.edit_title->setText("diode");
    EXPECT_EQ(w.plot_title->text(), "diode");
    // A new start clears the edits, the title and the data, and unlocks.
    w.start_test();
    EXPECT_TRUE(w.plot_title->text().isEmpty());
    EXPECT_FALSE(w.edit_xlabel->isEnabled());
    EXPECT_EQ(w.plot_widget->xAxis->label(), "U");  // a disabled edit leaves the label alone
    EXPECT_EQ(w.plot_widget->interactions(), QCP::Interactions(QCP::iRangeDrag | QCP::iRangeZoom));
    EXPECT_TRUE(w.voltages.isEmpty());
    w.stop_test();
    ASSERT_TRUE(wait_finished());
}

TEST_F(IVWindowSweepTest, TheAxisEditsFollowTheLiveLabelsWhileTheSweepRuns)
{
    IVTestWindow& w = *window;
    w.spin_dl->setValue(1.0);  // slow enough to look while it runs
    w.start_test();
    ASSERT_TRUE(wait_until([&] { return w.voltages.size() >= 2; }, REPLY_WAIT_MS));
    EXPECT_TRUE(w.btn_stop->isEnabled());
    EXPECT_FALSE(w.edit_xlabel->isEnabled());
    EXPECT_EQ(w.edit_xlabel->text(), w.plot_widget->xAxis->label());
    EXPECT_EQ(w.edit_ylabel->text(), w.plot_widget->yAxis->label());
    EXPECT_EQ(w.edit_xlabel->text(), "电压 (mV)");  // 0 and 0.2 V so far
    EXPECT_TRUE(w.edit_title->text().isEmpty());
    w.stop_test();
    ASSERT_TRUE(wait_finished(10000));
}

TEST_F(IVWindowSweepTest, ASweepThatCannotRunIsRefusedBeforeAnyCommandOrClear)
{
    IVTestWindow& w = *window;
    // A previous, unsaved run with a label and an edited title.
    w.start_test();
    ASSERT_TRUE(wait_finished());
    w._add_ann(w.voltages[5], w.values[5]);
    w.edit_title->setText("diode");
    // Snapshot of what the window shows of a run, compared as a whole. est is left empty on both
    // sides because the spin boxes set for each case change the estimate.
    const struct Shown {
        int rows, curve_points, markers, pbar;
        QString stats, title, xlabel, est;
        bool start, stop, edits;
        bool operator==(const Shown& o) const
        {
            return std::tie(rows, curve_points, markers, pbar, stats, title, xlabel, est, start, stop, edits) ==
                   std::tie(o.rows, o.curve_points, o.markers, o.pbar, o.stats, o.title, o.xlabel, o.est, o.start, o.stop,
                            o.edits);
        }
    } before{w.data_table->rowCount(), w.curve->data()->size(), w.annotation_scatter->data()->size(), w.pbar->value(),
             w.stats_label->text(), w.plot_title->text(), w.edit_xlabel->text(), QString(), w.btn_start->isEnabled(),
             w.btn_stop->isEnabled(), w.edit_title->isEnabled()};
    // Makes sure there is something to lose: a snapshot of an empty window would match even after
    // a clear.
    ASSERT_EQ(before.rows, 26);
    ASSERT_TRUE(before.stats.endsWith("标注: 1"));
    auto shown = [&w] {
        return Shown{w.data_table->rowCount(), w.curve->data()->size(), w.annotation_scatter->data()->size(),
                     w.pbar->value(), w.stats_label->text(), w.plot_title->text(), w.edit_xlabel->text(), QString(),
                     w.btn_start->isEnabled(), w.btn_stop->isEnabled(), w.edit_title->isEnabled()};
    };
    // Kept only to compare identity and never dereferenced; it may be null if the finished worker
    // is already gone.
    const IVTestWorker* previous_worker = w.worker.data();

    const struct {
        const char* name;
        double vs, ve, vst;
        const char* text;
    } cases[] = {
        {"direction", 5, 0, 0.5, "错误: 电压步进方向与起止电压不符"},
        // The boxes offer -60 V; the supply takes 0 to 60 V: refused before the limit goes out.
        {"negative start", -1, 1, 0.5, "错误: 起始电压超出范围(0~60V): -1.0V"},
        {"negative end", 1, -0.5, -0.5, "错误: 终止电压超出范围(0~60V): -0.5V"},
        {"zero step", 0, 5, 0, "错误: 电压步进不能为0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each setter updates the estimate, so the order start, end, step decides which text
        // remains after the last case.
        w.spin_vs->setValue(c.vs);
        w.spin_ve->setValue(c.ve);
        w.spin_vst->setValue(c.vst);
        // Emptied before the start, so a single command sent to either instrument shows up.
        bench.dp832->traffic().clear();
        bench.dmm->traffic().clear();
        w.start_test();
        EXPECT_EQ(w.worker.data(), previous_worker);  // no worker started
        EXPECT_EQ(w.lbl_st->text(), c.text);
        EXPECT_TRUE(log_lines(w).last().endsWith(c.text));
        EXPECT_TRUE(w.log_text->toHtml().contains("#e57373"));
        EXPECT_EQ(count_lines(w, "完成，共 0 点"), 0);
        EXPECT_TRUE(bench.dp832->traffic().messages().isEmpty());
        EXPECT_TRUE(bench.dmm->traffic().messages().isEmpty());
        // Nothing of the previous run changed.
        EXPECT_TRUE(shown() == before);
        EXPECT_EQ(w.voltages.size(), 26);
        EXPECT_EQ(w.test_data.size(), 26);
        EXPECT_EQ(w.user_annotations.size(), 1);
        EXPECT_EQ(w.plot_widget->interactions(), QCP::Interactions());
    }
    // The estimate stays that of 0 → 5 V in -0.5 V steps, set on the way (none for a zero step).
    EXPECT_EQ(w.lbl_est->text(), "预估: 0 点");
}

// The supply's words end the run's log line as text: its refusal holds markup and an image, and the
// log shows the entry literally and never opens the file it names.
TEST_F(IVWindowSweepTest, ASuppliesRefusalHoldingMarkupShowsInTheLogAndTheStatusAsText)
{
    IVTestWindow& w = *window;
    HostileText hostile;
    OpenWatch watch(hostile.file);
    ASSERT_TRUE(watch.watching());
    const QString refusal = hostile.text;
    // Makes the simulated supply refuse the current limit, with the text as the SCPI error's
    // description.
    bench.dp832->on("CH#:CURRent", [refusal](const ScpiCall&) -> ScpiReply { throw ScpiError{-222, refusal}; });
    w.start_test();
    ASSERT_TRUE(wait_finished());
    const QString entry = "-222,\"" + hostile.text + "\"";
    const QStringList lines = log_lines(w);
    // Searched for rather than taken from the end, since other lines may follow the entry.
    const auto ended = std::find_if(lines.begin(), lines.end(), [&](const QString& l) { return l.endsWith(entry); });
    EXPECT_NE(ended, lines.end()) << lines.join(" | ").toStdString();
    EXPECT_TRUE(w.lbl_st->text().endsWith(entry)) << w.lbl_st->text().toStdString();
    // The whole window laid out and painted as shown: its log and its status line.
    lay_out(w.log_text->document());
    // A text document loads its images when it is laid out or painted. Without either, zero opens
    // would prove nothing.
    paint_window(&w);
    EXPECT_FALSE(holds_image(w.log_text->document()));
    EXPECT_EQ(watch.opens(), 0);
}

TEST_F(IVWindowSweepTest, TypedParametersBeyondTheRangeStartAsTheBound)
{
    IVTestWindow& w = *window;
    // Above the maximum, started without the box losing focus (as a shortcut would).
    type_into(&w, w.spin_vst, "50");
    EXPECT_EQ(w.spin_vst->text(), "50");
    // The text is typed but not committed, so start_test has to settle the box itself before
    // reading it, which brings 50 down to the maximum of 10.
    w.start_test();
    EXPECT_EQ(w.spin_vst->text(), "10.000");
    ASSERT_TRUE(w.worker);
    EXPECT_EQ(w.worker->config.v_step, 10.0);
    ASSERT_TRUE(wait_finished());
    // 0 V is the only point: the next step, 10 V, is beyond 5 V.
    EXPECT_EQ(w.data_table->rowCount(), 1);
    // Below the minimum, started by a click.
    type_into(&w, w.spin_dl, "-3");
    QTest::mouseClick(w.btn_start, Qt::LeftButton);
    EXPECT_EQ(w.spin_dl->text(), "0.01");
    ASSERT_TRUE(w.worker);
    EXPECT_EQ(w.worker->config.measure_delay, 0.01);
    ASSERT_TRUE(wait_finished());
}

TEST_F(IVWindowSweepTest, ARefreshDuringASweepKeepsStartDisabled)
{
    IVTestWindow& w = *window;
    // A 10 s delay holds the sweep after the output goes on, so the checks run while it is under
    // way.
    w.spin_dl->setValue(10);
    w.start_test();
    ASSERT_TRUE(wait_until([this] { return bench.dp832->output(1); }, REPLY_WAIT_MS));
    // Both instruments ready, the sweep still running: no second start on top of it.
    w.update_devices();
    EXPECT_EQ(w.lbl_dv->text(), "✓ 设备已就绪");
    // Readiness alone would enable the button, as it does at the end of this test; the running
    // worker must override it.
    EXPECT_FALSE(w.btn_start->isEnabled());
    w.on_device_changed();
    EXPECT_FALSE(w.btn_start->isEnabled());
    w.stop_test();
    ASSERT_TRUE(wait_finished(5000));
    w.update_devices();
    EXPECT_TRUE(w.btn_start->isEnabled());
}

TEST_F(IVWindowSweepTest, SaveDuringASweepAndAnnotationsClearedAtTheNextStart)
{
    IVTestWindow& w = *window;
    // This fixture installs no prompt handler, so the test sets one that accepts the default name
    // and removes it at its end.
    set_text_prompt_handler([](QWidget*, const QString&, const QString&, const QString& t) { return std::optional<QString>(t); });
    w.start_test();
    ASSERT_TRUE(wait_until([&] { return w.voltages.size() >= 3; }, REPLY_WAIT_MS));
    w.save_current_series();
    ASSERT_EQ(w.saved_series.size(), 1);
    // Read from the record, because the live run keeps growing while events are handled.
    const int saved = w.saved_series[0]->voltages.size();
    ASSERT_TRUE(wait_finished());
    EXPECT_EQ(w.saved_series[0]->voltages.size(), saved);
    // Fewer than 26 confirms that the save came mid-sweep.
    EXPECT_LT(saved, 26);
    w._add_ann(w.voltages[5], w.values[5]);
    w._add_ann(w.voltages[9], w.values[9]);
    // The markers go but the saved record stays, though the live vectors are cleared for the new
    // run.
    w.start_test();
    EXPECT_TRUE(w.user_annotations.isEmpty());
    EXPECT_EQ(w.annotation_scatter->data()->size(), 0);
    ASSERT_TRUE(wait_finished());
    EXPECT_EQ(w.saved_series[0]->voltages.size(), saved);
    set_text_prompt_handler(nullptr);
}

TEST_F(IVWindowSweepTest, StoppedSweepDoesNotLock)
{
    IVTestWindow& w = *window;
    w.spin_dl->setValue(10);
    w.start_test();
    ASSERT_TRUE(wait_until([this] { return bench.dp832->output(1); }, REPLY_WAIT_MS));
    w.stop_test();
    EXPECT_EQ(count_lines(w, "正在停止..."), 1);
    // Five seconds is less than the 10 s delay, so the stop has to interrupt the wait and not sit
    // it out.
    ASSERT_TRUE(wait_finished(5000));
    EXPECT_EQ(w.pbar->value(), 0);
    EXPECT_EQ(w.lbl_st->text(), "已中止");
    EXPECT_TRUE(log_lines(w).last().endsWith("已中止"));
    EXPECT_TRUE(w.log_text->toHtml().contains("#e57373"));
    EXPECT_FALSE(w.edit_title->isEnabled());
    EXPECT_NE(w.plot_widget->interactions(), QCP::Interactions());
    EXPECT_FALSE(bench.dp832->output(1));
}

TEST_F(IVWindowSweepTest, EveryEndOfARunRedrawsEveryRecordedPoint)
{
    const struct {
        bool ok;
        const char* text;
    } ends[] = {{true, "完成，共 12 点"}, {false, "已中止"}, {false, "错误: 万用表已断开"}};
    for (const auto& e : ends) {
        SCOPED_TRACE(e.text);
        // Destroys the old window before the next is built, and gives each ending a window without
        // points.
        window.reset();
        IVTestWindow& w = open();
        // 12 points: the live rule redraws at 10, not at 11 or 12.
        for (int i = 0; i < 12; ++i)
            w.on_data_point(i, 0.1 * i, 0.001 * i, "A");
        // The table takes each point at once, while the curve and the statistics wait for a
        // redraw; points 11 and 12 are in the table only until on_finished.
        EXPECT_EQ(w.curve->data()->size(), 10);
        EXPECT_TRUE(w.stats_label->text().startsWith("点数: 10 |"));
        EXPECT_EQ(w.data_table->rowCount(), 12);
        w.on_finished(e.ok, e.text);
        EXPECT_EQ(w.curve->data()->size(), 12);
        EXPECT_TRUE(w.stats_label->text().startsWith("点数: 12 | 电压: 0.000 ~ 1.100 V")) << w.stats_label->text().toStdString();
        // Only a completed run locks the axes.
        EXPECT_EQ(w.edit_ylabel->isEnabled(), e.ok);
    }
}

TEST_F(IVWindowSweepTest, AStopOrALostMeterMidSweepLeavesCurveAndStatisticsEqualToTheTable)
{
    IVTestWindow& w = *window;
    w.spin_dl->setValue(0.1);  // slow enough to end it midway
    for (const char* end : {"stop", "lost meter"}) {
        SCOPED_TRACE(end);
        w.start_test();
        // Twelve points lie past the live redraw at 10, so unless a later one has just come, some
        // are left for the ending to draw.
        ASSERT_TRUE(wait_until([&] { return w.voltages.size() >= 12; }, REPLY_WAIT_MS));
        if (QString(end) == "stop")
            w.stop_test();
        else
            mm->disconnect();
        ASSERT_TRUE(wait_finished());
        // Counted after the end, because points may still arrive between the request and the
        // finish.
        const int rows = w.data_table->rowCount();
        EXPECT_LT(rows, 26);
        EXPECT_EQ(w.curve->data()->size(), rows);
        EXPECT_TRUE(w.stats_label->text().startsWith(QStringLiteral("点数: %1 |").arg(rows)));
    }
    // From the second round, which must stay last: the meter is not connected again after it.
    EXPECT_EQ(w.lbl_st->text(), "错误: 万用表已断开");
}

TEST_F(IVWindowSweepTest, TheLabelCountFollowsEveryChange)
{
    IVTestWindow& w = *window;
    for (int i = 0; i < 4; ++i)
        w.on_data_point(i, 0.5 * i, 0.001 * i, "A");
    // Takes what follows the label in the statistics line, so the checks do not depend on the
    // ranges before it.
    auto count_shown = [&w] { return w.stats_label->text().section(QStringLiteral("标注: "), 1); };
    w._add_ann(w.voltages[1], w.values[1]);
    w._add_ann(w.voltages[2], w.values[2]);
    EXPECT_EQ(count_shown(), "2");
    EXPECT_TRUE(w.stats_label->text().startsWith("点数: 4 |"));
    w._rm_ann(w.user_annotations[0]);
    EXPECT_EQ(count_shown(), "1");
    w._add_ann(w.voltages[3], w.values[3]);
    w.clear_annotations();
    EXPECT_EQ(count_shown(), "0");
    w._add_ann(w.voltages[3], w.values[3]);
    EXPECT_EQ(count_shown(), "1");
    // A new run takes its labels away.
    w.spin_dl->setValue(5);
    w.start_test();
    EXPECT_EQ(w.stats_label->text(), "点数: 0 | 电压: -- ~ -- V | 测量: -- ~ -- | 标注: 0");
    w.stop_test();
    ASSERT_TRUE(wait_finished());
}

TEST_F(IVWindowSweepTest, TheLiveFitFollowsTheMarkersAfterAPrefixChange)
{
    IVTestWindow& w = *window;
    w.on_data_point(0, 0.0, 1e-6, "A");
    w.on_data_point(1, 0.5, 5e-6, "A");
    ASSERT_EQ(w._val_prefix, "\u03bc");
    w._add_ann(0.5, 5e-6);  // marker at 5 μA
    w.on_data_point(2, 1.0, 2e-3, "A");  // the axis turns to mA: the marker moves to 0.005
    ASSERT_EQ(w._val_prefix, "m");
    // 5e-6 A times the new factor 1000. The markers have to be rescaled before the axis is fitted,
    // or the old 5 would count as 5 mA and stretch it.
    EXPECT_NEAR(w.annotation_scatter->data()->constBegin()->value, 0.005, 1e-12);
    // Framed around the data (top 2 mA), not around the marker's old place at 5.
    EXPECT_NEAR(w.plot_widget->yAxis->range().upper, 2.0, 1e-9);
}

TEST_F(IVWindowSweepTest, DownwardCurveKeepsSweepOrder)
{
    IVTestWindow& w = *window;
    // Falling voltages: a container sorted by key would hand them back as 2, 3, 4, 5 and lose the
    // sweep's direction.
    const double vs[] = {5, 4, 3, 2};
    for (int i = 0; i < 4; ++i)
        w.on_data_point(i, vs[i], 0.001 * (4 - i), "A");
    EXPECT_EQ(curve_keys(w.curve), QVector<double>({5, 4, 3, 2}));
}

TEST_F(IVWindowSweepTest, LockTable)
{
    // Where the data has a span, the margin is a tenth of it: -2 to 3 mA spans 5 and becomes -2.5
    // to 3.5. Where it has none, 0.1 in the base unit is added on each side and then scaled: 1 mA
    // ± 0.1 A gives 1 ± 100, so -99 to 101, and 1.5 μA gives 1.5 ± 100000.
    const struct {
        std::vector<double> v;
        std::vector<double> a;
        QCPRange x;
        QCPRange y;
        const char* ylabel;
    } cases[] = {
        {{0, 5}, {-0.002, 0.003}, {-0.5, 5.5}, {-2.5, 3.5}, "DC电流 (mA)"},
        {{2.5}, {0.001}, {2.4, 2.6}, {-99, 101}, "DC电流 (mA)"},
        {{0, 1}, {0.0000015, 0.0000015}, {-0.1, 1.1}, {-99998.5, 100001.5}, "DC电流 (μA)"},
    };
    for (const auto& c : cases) {
        IVTestWindow& w = *window;
        w.voltages.clear();
        w.values.clear();
        for (size_t i = 0; i < c.v.size(); ++i) {
            w.voltages.append(c.v[i]);
            w.values.append(c.a[i]);
        }
        w.current_unit = "A";
        // Redrawn before it is locked, the order a completed run follows; the locked range is in
        // the unit the redraw has chosen.
        w.update_curve();
        w._lock_axis();
        EXPECT_NEAR(w.plot_widget->xAxis->range().lower, c.x.lower, 1e-9);
        EXPECT_NEAR(w.plot_widget->xAxis->range().upper, c.x.upper, 1e-9);
        EXPECT_NEAR(w.plot_widget->yAxis->range().lower, c.y.lower, 1e-6);
        EXPECT_NEAR(w.plot_widget->yAxis->range().upper, c.y.upper, 1e-6);
        EXPECT_EQ(w.edit_ylabel->text(), QString::fromUtf8(c.ylabel));
    }
}

TEST_F(IVWindowSweepTest, UpdateCurveLabelsAndStatistics)
{
    IVTestWindow& w = *window;
    w.on_data_point(0, 0.0, 1.2e-6, "A");
    w.on_data_point(1, 0.5, 0.0025, "A");
    EXPECT_EQ(w.plot_widget->xAxis->label(), "电压 (mV)");
    EXPECT_EQ(w.plot_widget->yAxis->label(), "DC电流 (mA)");
    // The two ends of the measured range each get their own prefix, whereas the axis uses one for
    // all, taken from the largest value.
    EXPECT_EQ(w.stats_label->text(), "点数: 2 | 电压: 0.000 ~ 0.500 V | 测量: 1.200000 μA ~ 2.500000 mA | 标注: 0");
    // 0.5 V is below 1, hence keys in mV: 0.5 × 1000 = 500.
    EXPECT_EQ(curve_keys(w.curve), QVector<double>({0, 500}));
    // Following the sweep, the disabled edits show the live labels; no handler runs for it.
    int handled = 0;
    // Counts textChanged. The update below changes the text from mV to V, so a count of zero means
    // the window sets it with signals held back, and its own edit handlers do not run.
    for (QLineEdit* e : {w.edit_xlabel, w.edit_ylabel})
        QObject::connect(e, &QLineEdit::textChanged, [&handled] { ++handled; });
    w.combo_mf->setCurrentIndex(0);
    // At 1.0 V the voltage axis leaves mV, while the readings, at most 0.003, stay in milli.
    w.on_data_point(2, 1.0, 0.003, "V");
    EXPECT_EQ(w.plot_widget->yAxis->label(), "DC电压 (mV)");
    EXPECT_EQ(w.edit_xlabel->text(), "电压 (V)");
    EXPECT_EQ(w.edit_ylabel->text(), "DC电压 (mV)");
    EXPECT_FALSE(w.edit_xlabel->isEnabled());
    EXPECT_FALSE(w.edit_ylabel->isEnabled());
    EXPECT_EQ(handled, 0);
}

TEST_F(IVWindowSweepTest, ReturnAndEnterPressNoButton)
{
    IVTestWindow& w = *window;
    w.show();
    // Start is the button a dialog would press on Return, and here it is both enabled and focused.
    w.btn_start->setFocus();
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        QKeyEvent ev(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(&w, &ev);
    }
    // Gives a press that was queued the chance to act before the checks.
    QCoreApplication::processEvents();
    EXPECT_FALSE(w.worker);
    EXPECT_TRUE(w.btn_start->isEnabled());
}

TEST_F(IVWindowSweepTest, EscapeAndCloseMidSweepLeaveTheOutputOff)
{
    Watchdog dog("escape and close mid-sweep", 60);
    IVTestWindow& w = *window;
    w.spin_dl->setValue(10);
    // Both ways of closing run on the same window, so the second round also shows that it can be
    // shown and started again.
    for (int round = 0; round < 2; ++round) {
        w.show();
        w.start_test();
        ASSERT_TRUE(wait_until([this] { return bench.dp832->output(1); }, REPLY_WAIT_MS));
        QElapsedTimer t;
        t.start();
        if (round == 0)
            QTest::keyClick(&w, Qt::Key_Escape);
        else
            w.close();
        // Far below the 10 s delay, so closing must cut the worker's wait short.
        EXPECT_LT(t.elapsed(), 2500);
        EXPECT_FALSE(w.isVisible());
        // The thread has ended by the time the key press or close returns.
        EXPECT_FALSE(w.worker->isRunning());
        EXPECT_FALSE(bench.dp832->output(1));
        // The end report still has to pass through the event loop, so the buttons and the status
        // change only now.
        ASSERT_TRUE(wait_finished(5000));
        EXPECT_EQ(w.lbl_st->text(), "已中止");
    }
}

TEST_F(IVWindowSweepTest, DestroyedMidSweepStopsItsWorker)
{
    Watchdog dog("destroy mid-sweep", 30);
    window->spin_dl->setValue(10);
    window->start_test();
    ASSERT_TRUE(wait_until([this] { return bench.dp832->output(1); }, REPLY_WAIT_MS));
    // Null once the worker is deleted, which is how the test sees it go with the window.
    QPointer<IVTestWorker> worker = window->worker;
    window.reset();
    EXPECT_FALSE(worker);
    EXPECT_FALSE(bench.dp832->output(1));
}

TEST_F(IVWindowSweepTest, DestroyedWhileADriverCallHangsWaitsTwoSecondsAndLeavesTheWorkerAlone)
{
    Watchdog dog("destroy during a hung driver call", 60);
    IVTestWindow& w = *window;
    std::atomic<int> reports{0};
    // The meter answers every query 4 s late: the worker sits inside a driver call.
    bench.dmm->set_slow_ms(4000);
    bench.dmm->set_fault(Fault::SLOW);
    w.start_test();
    // Connecting cleared the traffic, so the first message is the worker's own query, now held for
    // 4 s.
    ASSERT_TRUE(bench.dmm->traffic().wait_for_count(1, REPLY_WAIT_MS));
    QPointer<IVTestWorker> worker = w.worker;
    // Connected to the worker and not the window, so it still counts after the window is gone. It
    // runs on the worker's thread, hence the atomic counter.
    QObject::connect(worker.data(), &IVTestWorker::sweep_finished, worker.data(), [&reports] { reports++; },
                     Qt::DirectConnection);
    window.reset();
    // The window did not wait out the hung call, and did not delete the worker under its running
    // thread: it finishes alone and then goes.
    ASSERT_TRUE(worker);
    EXPECT_TRUE(worker->isRunning());
    // Restores quick answers so that the worker can finish its remaining steps.
    bench.dmm->set_fault(Fault::NONE);
    // reports is a local that the worker's thread writes to, so the test must not return before
    // the worker is gone.
    ASSERT_TRUE(wait_until([&] { return worker.isNull(); }, 30000));
    EXPECT_EQ(reports.load(), 1);
    // The worker turns the output off itself, with no window left to ask for it.
    EXPECT_FALSE(bench.dp832->output(1));
}

}  // namespace
