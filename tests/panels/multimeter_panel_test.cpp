// MultimeterPanel and PollingWorker against simulated multimeters over loopback TCP.

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QSpinBox>

#include <atomic>
#include <deque>
#include <vector>

#include "devices/multimeter.h"
#include "panel_test_support.h"
#include "panels/multimeter_panel.h"
#include "support/test_timeouts.h"

namespace {

// Operates the panel's own controls, or a polling worker directly, and checks what reaches the
// labels, the emitted records and the simulated meter. A panel test calls start() for the meter
// and its driver, then make_panel(), which records what the panel emits; without start() the panel
// gets no device. MeterPollingTest, the second fixture, uses a driver whose answers are scripted,
// so failures come at chosen readings. Worker results reach a panel when the test thread handles
// events, so a check placed directly after a click sees the state the click itself left.
class MultimeterPanelTest : public ::testing::Test {
protected:
    void start(const QString& maker = "KEYSIGHT")
    {
        sim = make_multimeter(maker);
        bench = std::make_unique<SimBench<Multimeter>>(sim);
    }
    // Replaces the current panel and listens to it. The records in done are kept when a test
    // builds a second panel, so a test that counts from zero clears them itself.
    void make_panel(std::shared_ptr<Multimeter> device)
    {
        panel = std::make_unique<MultimeterPanel>(std::move(device));
        // The panel is also the context object, so the connection ends with it and the lambda runs
        // on the panel's thread, where the vectors need no lock.
        QObject::connect(panel.get(), &MultimeterPanel::measure_done, panel.get(), [this](const ConfigRecord& r) {
            done.push_back(r);
            // The flag is sampled during the signal, because a counted run may already be over by
            // the time the test looks. It tells readings that belong to the run from ones that
            // arrive after it.
            continuous_at_emit.push_back(panel->is_continuous);
        });
    }
    // A test that never called start() has no bench, and its panel is built with a null device.
    void make_panel() { make_panel(bench ? bench->driver : nullptr); }
    void TearDown() override
    {
        // The panel goes first: its worker may still be polling through the driver and the server
        // that the bench holds.
        panel.reset();
        bench.reset();
    }
    QString status() const { return panel->lbl_status_text->text(); }
    // Checks the flag and the controls together, so a stop that resets one of them but forgets
    // another fails.
    bool idle_controls() const
    {
        return !panel->is_continuous && panel->btn_continuous->text() == "🔄 连续测量" &&
               panel->btn_continuous->styleSheet().isEmpty() && !panel->btn_stop->isEnabled();
    }

    std::shared_ptr<SimMultimeter> sim;
    std::unique_ptr<SimBench<Multimeter>> bench;
    std::unique_ptr<MultimeterPanel> panel;
    std::vector<ConfigRecord> done;
    std::vector<bool> continuous_at_emit;
};

TEST_F(MultimeterPanelTest, ConstructionBuildsTheIdlePanelAndSendsNothing)
{
    start();
    make_panel();
    EXPECT_EQ(panel->lbl_device_info->text(), "<b>型号:</b> 34461A<br><b>品牌:</b> Keysight");
    const QStringList functions = {"DC 电压", "AC 电压", "DC 电流", "AC 电流", "电阻", "电容", "频率"};
    ASSERT_EQ(panel->combo_function->count(), functions.size());
    for (int i = 0; i < functions.size(); ++i) EXPECT_EQ(panel->combo_function->itemText(i), functions[i]);
    EXPECT_EQ(panel->combo_function->currentIndex(), 0);
    EXPECT_EQ(panel->combo_speed->currentText(), "正常");
    EXPECT_EQ(panel->combo_speed->count(), 3);
    EXPECT_TRUE(panel->chk_auto_range->isChecked());
    EXPECT_EQ(panel->lbl_value->text(), "--.---- V");
    EXPECT_EQ(panel->lbl_status->text(), "●");
    EXPECT_EQ(panel->lbl_status->styleSheet(), "color: #999; font-size: 18px;");
    EXPECT_EQ(status(), "待机");
    EXPECT_EQ(panel->spin_count->minimum(), 1);
    EXPECT_EQ(panel->spin_count->maximum(), 10000);
    EXPECT_EQ(panel->spin_count->value(), 10);
    EXPECT_FALSE(panel->chk_infinite->isChecked());
    EXPECT_EQ(panel->btn_measure->text(), "📏 单次测量");
    EXPECT_TRUE(idle_controls());
    EXPECT_DOUBLE_EQ(panel->spin_interval->minimum(), 50);
    EXPECT_DOUBLE_EQ(panel->spin_interval->maximum(), 10000);
    EXPECT_DOUBLE_EQ(panel->spin_interval->value(), 200);
    EXPECT_EQ(panel->spin_interval->suffix(), " ms");
    // The worker has to hold the same pause as the spin box before the user touches it, since no
    // change signal has been sent yet.
    EXPECT_EQ(panel->worker->interval(), 200);
    EXPECT_EQ(panel->_current_unit, "V");
    EXPECT_EQ(bench->driver->measure_function(), "DC_VOLTAGE");

    // All spare height goes to the result group (the third item of the panel's layout).
    auto* layout = qobject_cast<QBoxLayout*>(panel->layout());
    // qobject_cast gives null when the panel's layout is not a box layout; the stretch checks
    // below would then dereference it.
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->stretch(0), 0);
    EXPECT_EQ(layout->stretch(2), 1);
    EXPECT_EQ(layout->stretch(3), 0);

    QElapsedTimer t;
    t.start();
    // Traffic arrives on other threads, so the test gives a stray command or an unwanted worker
    // 150 ms to show itself before it claims silence.
    process_events_until(t, 150);
    EXPECT_TRUE(bench->messages().isEmpty()) << bench->messages().join(" | ").toStdString();
    EXPECT_FALSE(panel->worker->isRunning());
    EXPECT_TRUE(done.empty());
}

// A driver kept from an earlier panel still measures what that panel chose: the new panel shows that
// function and unit instead of relabelling the readings as DC volts.
TEST_F(MultimeterPanelTest, ANewPanelShowsTheFunctionTheDriverMeasures)
{
    start();
    ASSERT_TRUE(bench->driver->set_measure_function("RESISTANCE"));
    // The function command must have been handled before the traffic is cleared. If it arrived
    // later, the check for CONF at the end would blame the panel for it.
    ASSERT_TRUE(wait_until([&] { return sim->function() == "RES"; }, REPLY_WAIT_MS));
    sim->traffic().clear();
    make_panel();
    EXPECT_EQ(panel->combo_function->currentText(), "电阻");
    EXPECT_EQ(panel->_current_unit, "Ω");
    EXPECT_EQ(bench->driver->measure_function(), "RESISTANCE");
    panel->btn_measure->click();
    ASSERT_TRUE(wait_until([&] { return done.size() == 1; }));
    EXPECT_EQ(done[0].get_text("unit", ""), "Ω");
    EXPECT_TRUE(panel->lbl_value->text().endsWith(" Ω")) << panel->lbl_value->text().toStdString();
    EXPECT_EQ(bench->messages().filter("CONF").size(), 0) << "building the panel sent a function";
}

TEST_F(MultimeterPanelTest, WithoutDeviceOnlyTheUnitFollowsTheFunction)
{
    make_panel();
    EXPECT_EQ(panel->lbl_device_info->text(), "<b>型号:</b> N/A<br><b>品牌:</b> N/A");
    // Row 6 is the frequency entry. The unit changes although there is no driver to take the
    // function.
    panel->combo_function->setCurrentIndex(6);
    EXPECT_EQ(panel->_current_unit, "Hz");
    // Without a device the click is ignored: the status stays idle rather than hanging on a
    // measurement that can't finish.
    panel->btn_measure->click();
    EXPECT_EQ(status(), "待机");
    EXPECT_FALSE(panel->worker->isRunning());
    // A continuous run starts but the worker only sleeps.
    panel->btn_continuous->click();
    EXPECT_TRUE(panel->is_continuous);
    EXPECT_EQ(status(), "连续测量中");
    panel->btn_stop->click();
    EXPECT_TRUE(idle_controls());
    EXPECT_TRUE(done.empty());
}

TEST_F(MultimeterPanelTest, SettingsReachTheInstrument)
{
    start();
    make_panel();
    // One row of the function box with the names it has elsewhere: key is the driver's name, scpi
    // the one the simulated meter reports, and unit the text the panel appends to readings.
    struct FunctionCase {
        int index;
        const char* key;
        const char* scpi;
        const char* unit;
    };
    // The panel starts on row 0, and Qt sends no change signal when the current row is selected
    // again. Row 0 therefore comes last, so that each step is a real change and DC volts is tested
    // as a switch back.
    const FunctionCase functions[] = {
        {4, "RESISTANCE", "RES", "Ω"}, {2, "DC_CURRENT", "CURR:DC", "A"}, {5, "CAPACITANCE", "CAP", "F"},
        {1, "AC_VOLTAGE", "VOLT:AC", "V"}, {6, "FREQUENCY", "FREQ", "Hz"}, {0, "DC_VOLTAGE", "VOLT:DC", "V"},
    };
    for (const auto& f : functions) {
        panel->combo_function->setCurrentIndex(f.index);
        // The meter handles a command on its own thread after the write has returned.
        EXPECT_TRUE(wait_until([&] { return sim->function() == f.scpi; }, REPLY_WAIT_MS)) << f.scpi;
        EXPECT_EQ(bench->driver->measure_function(), f.key);
        EXPECT_EQ(panel->_current_unit, QString::fromUtf8(f.unit));
    }
    // The slowest entry gives 10 power line cycles and the fastest 0.2. The middle entry is the
    // initial one.
    panel->combo_speed->setCurrentIndex(2);
    EXPECT_TRUE(wait_until([&] { return sim->nplc() == 10.0; }, REPLY_WAIT_MS));
    panel->combo_speed->setCurrentIndex(0);
    EXPECT_TRUE(wait_until([&] { return sim->nplc() == 0.2; }, REPLY_WAIT_MS));
    // The box starts checked, so it is cleared first; checking it at once would change nothing and
    // send nothing.
    panel->chk_auto_range->setChecked(false);
    EXPECT_TRUE(wait_until([&] { return !sim->auto_range(); }, REPLY_WAIT_MS));
    panel->chk_auto_range->setChecked(true);
    EXPECT_TRUE(wait_until([&] { return sim->auto_range(); }, REPLY_WAIT_MS));

    // The fraction is dropped, not rounded: 150.75 ms becomes 150, where rounding would give 151.
    panel->spin_interval->setValue(150.75);
    EXPECT_EQ(panel->worker->interval(), 150);
}

TEST_F(MultimeterPanelTest, ReadoutFormatsAndIgnoredReadings)
{
    struct Case {
        double value;
        const char* text;
    };
    // The magnitude picks the decimals: 3 from 1000 up, 6 from 1 up, 8 below 1. The choice is made
    // before rounding, so 999.9999996 still gets 6 decimals and prints as 1000.000000, while
    // 1.25e-9 is too small for 8 decimals and prints as zero. The sign plays no part: -1000 gets
    // 3.
    const Case cases[] = {
        {1234.5, "1234.500 V"}, {-1000, "-1000.000 V"}, {1.0, "1.000000 V"}, {999.9999996, "1000.000000 V"},
        {0.9999, "0.99990000 V"}, {0.0, "0.00000000 V"}, {-0.5, "-0.50000000 V"}, {1.25e-9, "0.00000000 V"},
    };
    for (const Case& c : cases) EXPECT_EQ(MultimeterPanel::format_value(c.value, "V"), c.text) << c.value;

    // No device here: readings are handed straight to on_measurement_result(), so nothing else can
    // change the readout or the count.
    make_panel();
    ConfigRecord reading;
    reading.set("value", 12.5);
    reading.set("unit", "A");
    panel->on_measurement_result(reading);
    EXPECT_EQ(panel->lbl_value->text(), "12.500000 A");
    EXPECT_EQ(status(), "测量完成");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], reading) << "passed on unchanged";

    ConfigRecord without_unit;
    without_unit.set("value", 2);
    // Row 4 makes ohms the current unit. The old readout keeps its amperes because it was measured
    // as such; the next reading, which carries no unit, takes the ohms.
    panel->combo_function->setCurrentIndex(4);
    EXPECT_EQ(panel->lbl_value->text(), "12.500000 A") << "a function change keeps the readout";
    panel->on_measurement_result(without_unit);
    EXPECT_EQ(panel->lbl_value->text(), "2.000000 Ω");

    // A null value, a text value and a missing value are separate cases, and none may be turned
    // into a number such as 0.
    ConfigRecord null_value;
    null_value.set("value", ConfigValue());
    null_value.set("unit", "V");
    ConfigRecord text_value;
    text_value.set("value", "overload");
    ConfigRecord no_value;
    no_value.set("unit", "V");
    // A run is active so that measure_count would rise if one of the ignored records were counted.
    // The worker adds nothing itself, having no device.
    panel->btn_continuous->click();
    for (const ConfigRecord& r : {ConfigRecord(), null_value, text_value, no_value}) panel->on_measurement_result(r);
    EXPECT_EQ(panel->lbl_value->text(), "2.000000 Ω");
    // Still the two valid readings from above: ignored records are not passed on either.
    EXPECT_EQ(done.size(), 2u);
    EXPECT_EQ(panel->measure_count, 0);
    panel->btn_stop->click();
}

TEST_F(MultimeterPanelTest, CountedRunStopsAfterTheCount)
{
    start();
    make_panel();
    // The second round reuses the panel, so it also shows that the count restarts: a leftover 3
    // could not end up as 1. A count of 1 is the edge where the first reading is also the last.
    for (int count : {3, 1}) {
        SCOPED_TRACE(count);
        done.clear();
        continuous_at_emit.clear();
        panel->spin_count->setValue(count);
        panel->spin_interval->setValue(50);
        panel->btn_continuous->click();
        EXPECT_EQ(panel->btn_continuous->text(), "⏸ 暂停");
        EXPECT_EQ(panel->btn_continuous->styleSheet(), "background-color: #e67e22;");
        EXPECT_TRUE(panel->btn_stop->isEnabled());
        EXPECT_EQ(status(), "连续测量中");
        EXPECT_EQ(panel->lbl_status->styleSheet(), "color: #27ae60; font-size: 18px;");
        ASSERT_TRUE(wait_until([&] { return !panel->is_continuous; }));
        EXPECT_EQ(panel->measure_count, count);
        // At least the count, not exactly: the worker may finish one more reading before the stop
        // reaches it.
        ASSERT_GE(done.size(), size_t(count));
        // The last counted reading is emitted while the run is still marked as active; the run
        // ends only afterwards. For a count of 3, entries 0 to 2 are all true.
        for (int i = 0; i < count; ++i) EXPECT_TRUE(continuous_at_emit[i]) << i;
        EXPECT_TRUE(idle_controls());
        EXPECT_EQ(done[0].get_text("unit", ""), "V");
        EXPECT_NE(panel->lbl_value->text(), "--.---- V");
        // A reading that was already queued when the run stopped is shown but not counted.
        QCoreApplication::processEvents();
        for (size_t i = size_t(count); i < done.size(); ++i) EXPECT_FALSE(continuous_at_emit[i]) << i;
        EXPECT_EQ(panel->measure_count, count);
        EXPECT_FALSE(panel->worker->isRunning());
    }
}

TEST_F(MultimeterPanelTest, EndlessRunAndCountChangesDuringARun)
{
    start();
    make_panel();
    panel->spin_interval->setValue(50);
    panel->spin_count->setValue(2);
    panel->chk_infinite->setChecked(true);
    panel->btn_continuous->click();
    // Four readings with a count of 2 show that the endless box overrides the count.
    ASSERT_TRUE(wait_until([&] { return panel->measure_count >= 4; }));
    EXPECT_TRUE(panel->is_continuous);

    // Unchecking "无限" with the count already passed stops at the next reading.
    const int seen = panel->measure_count;
    panel->chk_infinite->setChecked(false);
    ASSERT_TRUE(wait_until([&] { return !panel->is_continuous; }));
    // One more reading at most: with 4 seen, the count may reach 5, and since 5 is past the limit
    // of 2 the run ends there.
    EXPECT_LE(panel->measure_count, seen + 1);
    EXPECT_EQ(status(), "已停止");

    // The continuous button stops a run and then starts a new one counted from 0.
    panel->spin_count->setValue(1000);
    panel->btn_continuous->click();
    ASSERT_TRUE(wait_until([&] { return panel->measure_count >= 2; }));
    panel->btn_continuous->click();
    EXPECT_TRUE(idle_controls());
    // The worker has finished by the time the click returns, so the next click can start it
    // without waiting.
    EXPECT_FALSE(panel->worker->isRunning());
    panel->btn_continuous->click();
    // No events are handled between the click and this check, so the zero comes from the start
    // itself and no new reading can have raised it.
    EXPECT_EQ(panel->measure_count, 0);
    ASSERT_TRUE(wait_until([&] { return panel->measure_count >= 1; }));
    // The limit is read again at each reading: lowering it below what has already been counted
    // ends the run at the next one.
    panel->spin_count->setValue(1);
    ASSERT_TRUE(wait_until([&] { return !panel->is_continuous; }));
}

TEST_F(MultimeterPanelTest, AContinuousRunCutByADisconnectAddsNoReading)
{
    start();
    make_panel();
    panel->spin_interval->setValue(50);
    panel->chk_infinite->setChecked(true);
    panel->btn_continuous->click();
    ASSERT_TRUE(wait_until([&] { return done.size() >= 2; }));
    bench->server->drop_connections();
    // Taken after the connections are cut, so a reading that was finished just before the cut is
    // included.
    const int readings_before = sim->readings_taken();
    // Five failed readings in a row end the worker; none of them becomes a reading.
    ASSERT_TRUE(panel->worker->wait(5000));
    QCoreApplication::processEvents();
    EXPECT_EQ(sim->readings_taken(), readings_before);
    // One row per reading the meter took: none for the failed ones.
    EXPECT_EQ(int(done.size()), readings_before);
}

TEST_F(MultimeterPanelTest, SingleMeasurement)
{
    start();
    make_panel();
    panel->btn_measure->click();
    // The click sets this text before it returns. The result can't have replaced it yet, because
    // no events have been handled since.
    EXPECT_EQ(status(), "测量中...");
    EXPECT_EQ(panel->lbl_status->styleSheet(), "color: #f39c12; font-size: 18px;");
    ASSERT_TRUE(wait_until([&] { return done.size() == 1; }));
    EXPECT_EQ(status(), "测量完成");
    EXPECT_EQ(panel->lbl_status->styleSheet(), "color: #27ae60; font-size: 18px;");
    // The reading is delivered before the thread has ended, so its arrival alone doesn't prove
    // that the worker is finished.
    ASSERT_TRUE(panel->worker->wait(3000));
    EXPECT_EQ(sim->readings_taken(), 1);

    // Two presses in quick succession give one reading.
    sim->set_slow_ms(100);
    sim->set_fault(Fault::SLOW);
    done.clear();
    panel->btn_measure->click();
    panel->btn_measure->click();
    ASSERT_TRUE(wait_until([&] { return done.size() == 1; }));
    ASSERT_TRUE(panel->worker->wait(3000));
    QCoreApplication::processEvents();
    EXPECT_EQ(done.size(), 1u);
    // The meter's counter is not cleared with done: one reading from the first part and one from
    // the double click.
    EXPECT_EQ(sim->readings_taken(), 2);
}

TEST_F(MultimeterPanelTest, SingleMeasurementDuringAContinuousRunEndsTheWorker)
{
    start();
    make_panel();
    panel->spin_interval->setValue(50);
    panel->chk_infinite->setChecked(true);
    panel->btn_continuous->click();
    ASSERT_TRUE(wait_until([&] { return panel->measure_count >= 1; }));
    panel->btn_measure->click();
    // The run was endless, so the worker can only end here because the single measurement took its
    // place.
    ASSERT_TRUE(panel->worker->wait(3000));
    QCoreApplication::processEvents();
    // The panel's run is separate from the worker's thread: the controls keep showing a run until
    // the stop button is pressed.
    EXPECT_TRUE(panel->is_continuous);
    EXPECT_EQ(panel->btn_continuous->text(), "⏸ 暂停");
    EXPECT_TRUE(panel->btn_stop->isEnabled());
    EXPECT_EQ(status(), "测量中...");
    panel->btn_stop->click();
    EXPECT_TRUE(idle_controls());
    EXPECT_EQ(status(), "已停止");
}

TEST_F(MultimeterPanelTest, ANotConnectedMeterKeepsASingleMeasurementPending)
{
    Watchdog watchdog("pending single measurement", 20);
    start();
    // Only the driver's state is changed; the simulated meter stays reachable, so setting the
    // state back is enough to let the reading through.
    bench->driver->state = DeviceState::ERROR;
    make_panel();
    panel->btn_measure->click();
    QElapsedTimer t;
    t.start();
    // Within these 300 ms the worker must neither give up nor report a failure: the request stays
    // open.
    process_events_until(t, 300);
    EXPECT_TRUE(panel->worker->isRunning());
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(status(), "测量中...");
    bench->driver->state = DeviceState::CONNECTED;
    // No second click is needed: the pending measurement completes once the driver is connected
    // again.
    ASSERT_TRUE(wait_until([&] { return done.size() == 1; }));
    EXPECT_EQ(status(), "测量完成");
}

using ScriptedMeter = ScriptedDriver<Multimeter>;

// Runs the worker against a driver that follows a script, one step per call. Once the steps are
// used up, further calls take normal readings. set_script() also restarts call_count(), so a test
// can compare it with the length of its own script.
class MeterPollingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim = make_multimeter("KEITHLEY");
        server = std::make_unique<SimServer>(sim, SimTransportKind::TCP);
        rm = std::make_shared<SoftwareResourceManager>(QStringList{server->resource_string()});
        meter = std::make_shared<ScriptedMeter>(
            rm, server->resource_string(), "VI_ERROR_TMO (-1073807339): Timeout expired before operation completed.");
        ASSERT_TRUE(meter->connect());
    }
    void TearDown() override
    {
        // The driver disconnects while the server is still there to talk to.
        meter->disconnect();
        meter.reset();
        server.reset();
    }
    std::shared_ptr<SimMultimeter> sim;
    std::unique_ptr<SimServer> server;
    std::shared_ptr<SoftwareResourceManager> rm;
    std::shared_ptr<ScriptedMeter> meter;
};

TEST_F(MeterPollingTest, FiveErrorsWithoutAReadingEndTheWorker)
{
    using S = ScriptedMeter;
    struct Case {
        std::initializer_list<S::Step> steps;
        int calls_until_end;   // 0: still running after the scripted steps
    };
    // Only an unbroken row of failures counts. The last case has eight failures, but the reading
    // after the fourth resets the tally, so it never gets past four. In the other two the fifth
    // failure ends the worker and the final READ is never used.
    const Case cases[] = {
        {{S::THROW, S::THROW, S::THROW, S::THROW, S::THROW, S::READ}, 5},
        {{S::THROW, S::EMPTY, S::THROW, S::EMPTY, S::THROW, S::READ}, 5},   // a reading not taken counts
        {{S::THROW, S::THROW, S::THROW, S::THROW, S::READ, S::THROW, S::THROW, S::THROW, S::THROW}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps.size());
        meter->set_script(c.steps);
        PollingWorker worker(meter, 5);
        // Atomic because the lambda has no context object and so runs on the polling thread, while
        // the test reads the value from its own.
        std::atomic<int> readings{0};
        QObject::connect(&worker, &PollingWorker::result_ready, [&](const ConfigRecord&) { ++readings; });
        worker.start();
        if (c.calls_until_end) {
            ASSERT_TRUE(worker.wait(REPLY_WAIT_MS));
            EXPECT_EQ(meter->call_count(), c.calls_until_end) << "a sixth attempt is never made";
            EXPECT_EQ(readings.load(), 0);
        } else {
            // Nine steps and more than two further calls mean that at least the twelfth call has
            // begun. Calls ten and eleven are then complete, which with the one scripted reading
            // gives the three expected below.
            ASSERT_TRUE(wait_until([&] { return meter->call_count() > int(c.steps.size()) + 2; }));
            EXPECT_TRUE(worker.isRunning());
            worker.stop();
            EXPECT_GE(readings.load(), 3);
        }
    }
}

// A reason an earlier reading left on the polling thread (a set-up inside it that failed while the
// reading was still taken) never names a later reading that failed without one.
TEST_F(MeterPollingTest, AStaleReasonNeverNamesALaterFailedReading)
{
    using S = ScriptedMeter;
    meter->set_script({S::READ, S::EMPTY});
    std::atomic<int> passes{0};
    // The function given here replaces the worker's normal reading. It runs on the polling thread,
    // which matters because the failure reason is kept per thread.
    PollingWorker worker(meter, 5, [this, &passes]() -> ConfigRecord {
        if (++passes == 1) {
            // The unknown function fails and leaves its reason behind, yet the reading after it
            // succeeds, so this pass counts as good.
            EXPECT_FALSE(meter->set_measure_function("NO_SUCH_FUNCTION"));
            return meter->get_measurement();
        }
        // The driver found its instrument gone while answering nothing: the worker gives up at once.
        const ConfigRecord none = meter->get_measurement();
        // The state changes only after the call, so the empty answer comes from the script and the
        // worker finds the lost instrument afterwards.
        meter->state = DeviceState::ERROR;
        return none;
    });
    // Filled on the polling thread without a lock; the test reads it only after wait() has seen
    // that thread end.
    QStringList stopped;
    QObject::connect(&worker, &PollingWorker::polling_stopped, [&](const QString& why) { stopped << why; });
    worker.start();
    ASSERT_TRUE(worker.wait(REPLY_WAIT_MS));
    EXPECT_EQ(passes.load(), 2);
    // One signal with the general text for no data; the reason from the first pass must not appear
    // in it.
    EXPECT_EQ(stopped, QStringList{QStringLiteral("未读到数据")});
    meter->state = DeviceState::CONNECTED;
}

TEST_F(MeterPollingTest, AContinuousRequestRightAfterASinglePassIsNeverLost)
{
    Watchdog watchdog("continuous after single", 60);
    PollingWorker worker(meter, 1);
    std::atomic<int> readings{0};
    QObject::connect(&worker, &PollingWorker::result_ready, [&](const ConfigRecord&) { ++readings; });
    for (int i = 0; i < 30; ++i) {
        // Covers the moment when the thread is finishing its single pass: a start that relied on
        // the thread still running would be swallowed.
        worker.single_measure();
        // Let the pass get to different points before the request comes.
        for (int spin = 0; spin < i * 2000; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
        worker.start();
        const int before = readings.load();
        // Two new readings are needed: the single pass may still deliver one after before was
        // read, so only the second proves that the continuous run is going.
        ASSERT_TRUE(wait_until([&] { return readings.load() >= before + 2; }, REPLY_WAIT_MS)) << "run " << i << " was lost";
        worker.stop();
    }
}

TEST_F(MeterPollingTest, StopRightAfterStartIsNeverLost)
{
    Watchdog watchdog("stop right after start", 20);
    // A pause of ten minutes: only a stop that cuts the pause short lets the watchdog rest.
    PollingWorker worker(meter, 600000);
    for (int i = 0; i < 50; ++i) {
        // Alternates the two ways to start, since a stop may arrive before the new thread has
        // begun in either of them.
        if (i % 2) worker.single_measure();
        else worker.start();
        worker.stop();
        ASSERT_FALSE(worker.isRunning()) << i;
    }
    worker.start();
    ASSERT_TRUE(wait_until([&] { return meter->call_count() > 0; }));
    worker.stop();
    EXPECT_FALSE(worker.isRunning());
}

TEST_F(MeterPollingTest, AWorkerThatGaveUpEndsThePanelsRun)
{
    using S = ScriptedMeter;
    meter->set_script({S::THROW, S::THROW, S::THROW, S::THROW, S::THROW});
    MultimeterPanel panel(meter);
    panel.spin_interval->setValue(50);
    panel.btn_continuous->click();
    ASSERT_TRUE(panel.worker->wait(5000));
    // The thread has ended, but its signal to the panel is still queued; the panel learns of the
    // end here.
    QCoreApplication::processEvents();
    // The panel is told: it no longer shows a run.
    EXPECT_FALSE(panel.is_continuous);
    EXPECT_EQ(panel.btn_continuous->text(), "🔄 连续测量");
    EXPECT_FALSE(panel.btn_stop->isEnabled());
    EXPECT_EQ(panel.lbl_status_text->text(), "测量失败");
    // A new run starts afresh.
    meter->set_script({S::READ});
    panel.btn_continuous->click();
    EXPECT_TRUE(panel.is_continuous);
    EXPECT_EQ(panel.lbl_status_text->text(), "连续测量中");
    {
        // The watchdog covers the stop alone: a stop that hangs after a restart is caught here,
        // apart from the waits above.
        Watchdog watchdog("stop after a restart", 20);
        panel.btn_stop->click();
    }
    EXPECT_EQ(panel.lbl_status_text->text(), "已停止");
}

TEST_F(MultimeterPanelTest, CleanupAndDestructionStopTheWorker)
{
    Watchdog watchdog("multimeter clean-up", 30);
    start();
    make_panel();
    panel->cleanup();
    panel->btn_measure->click();
    panel->btn_continuous->click();
    // Clean-up is final: later clicks on either button must not bring the worker back.
    EXPECT_FALSE(panel->worker->isRunning()) << "a cleaned-up panel starts no worker";
    panel.reset();

    // Destroyed in the middle of a continuous run, without cleanup().
    make_panel();
    panel->chk_infinite->setChecked(true);
    panel->btn_continuous->click();
    ASSERT_TRUE(wait_until([&] { return panel->measure_count >= 1; }));
    panel.reset();
    // Read after the destructor has returned, so a reading finished during the shutdown is not
    // held against it.
    const int taken = sim->readings_taken();
    QElapsedTimer t;
    t.start();
    // Longer than the initial pause of 200 ms, so a worker that survived its panel would take at
    // least one more reading in this time.
    process_events_until(t, 300);
    EXPECT_EQ(sim->readings_taken(), taken);

    // Quick start/stop pairs from the buttons.
    make_panel();
    panel->chk_infinite->setChecked(true);
    for (int i = 0; i < 30; ++i) {
        panel->btn_continuous->click();
        panel->btn_stop->click();
        // Checked in each round, because a stop that misses a worker still starting up would show
        // only now and then.
        ASSERT_FALSE(panel->worker->isRunning()) << i;
    }
}

}  // namespace

TEST_F(MeterPollingTest, ThePanelNeverShowsAMeasurementThatEndedWithoutAReading)
{
    Watchdog watchdog("failed readings in the panel", 30);
    using S = ScriptedMeter;
    // A single measurement that fails.
    meter->set_script({S::THROW});
    {
        MultimeterPanel panel(meter);
        panel.btn_measure->click();
        // Waits for the status to change at all, so that a wrong final text fails in the next
        // check with its value shown instead of timing out.
        ASSERT_TRUE(wait_until([&] { return panel.lbl_status_text->text() != "测量中..."; }));
        EXPECT_EQ(panel.lbl_status_text->text(), "测量失败");
    }
    // A continuous run: one failure in between carries on; five in a row end it and reset the controls.
    meter->set_script({S::READ, S::THROW, S::READ, S::THROW, S::EMPTY, S::THROW, S::THROW, S::THROW});
    MultimeterPanel panel(meter);
    panel.chk_infinite->setChecked(true);
    panel.spin_interval->setValue(panel.spin_interval->minimum());
    panel.btn_continuous->click();
    EXPECT_EQ(panel.lbl_status_text->text(), "连续测量中");
    ASSERT_TRUE(wait_until([&] { return !panel.is_continuous; }, 20000));
    EXPECT_EQ(panel.lbl_status_text->text(), "测量失败");
    EXPECT_EQ(panel.btn_continuous->text(), "🔄 连续测量");
    EXPECT_FALSE(panel.btn_stop->isEnabled());
    EXPECT_FALSE(panel.worker->isRunning());
    // Exactly the script's length: the single failure did not end the run early, and no ninth
    // attempt followed the fifth failure in a row.
    EXPECT_EQ(meter->call_count(), 8);
}
