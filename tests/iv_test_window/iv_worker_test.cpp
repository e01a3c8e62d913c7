// The sweep worker against the simulated bench through the real drivers.

#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cmath>
#include <limits>
#include <thread>

#include "automation/automation.h"
#include "common/number_text.h"
#include "iv_test_support.h"
#include "support/test_timeouts.h"

namespace {

double expected_current(const SimPowerSupply& psu, double v, double limit)
{
    return std::min(sim_load_current(psu.channel(1).load, v), limit);
}

bool has_output_on(const QStringList& cmds)
{
    return cmds.contains(QStringLiteral("OUTP CH1,ON"));
}

class IVWorkerTest : public ::testing::Test {
protected:
    IVBench bench;
    std::shared_ptr<PowerSupply> ps = bench.supply();
    std::shared_ptr<Multimeter> mm = bench.meter();
};

TEST_F(IVWorkerTest, DefaultSweepSendsEveryStepAndRecordsEveryPass)
{
    const SweepRecord rec = run_sweep(ps, mm, fast_config());
    // The supply saw the limit, the start, the output, each pass's voltage (start + i·step, in
    // whole microvolts: no running sum's 0.6000000000000001), then off.
    QStringList expected = {"CH1:CURR 0.02", "CH1:VOLT 0.0", "OUTP CH1,ON"};
    std::vector<double> vs = {0.0};
    for (int i = 1; i < 26; ++i) {
        vs.push_back(i / 5.0);
        expected << QStringLiteral("CH1:VOLT ") + format_shortest(i / 5.0);
    }
    expected << "OUTP CH1,OFF";
    EXPECT_EQ(supply_commands(bench.dp832), expected);
    EXPECT_TRUE(expected.contains("CH1:VOLT 0.6"));
    EXPECT_TRUE(expected.contains("CH1:VOLT 3.0"));

    ASSERT_EQ(rec.points.size(), 26u);
    for (int i = 0; i < 26; ++i) {
        const auto& [idx, volt, value, unit] = rec.points[size_t(i)];
        EXPECT_EQ(idx, i);
        EXPECT_EQ(volt, vs[size_t(i)]);
        EXPECT_EQ(unit, "A");
        const double want = expected_current(*bench.dp832, volt, 0.02);
        EXPECT_NEAR(value, want, 1e-6 * want + 1e-12) << volt;
    }
    // The device clamps at the limit from about 3 V on.
    EXPECT_NEAR(std::get<2>(rec.points.back()), 0.02, 1e-9);
    ASSERT_EQ(rec.progress.size(), 26u);
    EXPECT_EQ(rec.progress.front(), std::make_pair(1, 26));
    EXPECT_EQ(rec.progress.back(), std::make_pair(26, 26));
    EXPECT_EQ(rec.statuses, QStringList({"初始化设备...", "开始测试: 0.0V → 5.0V", "开始采集..."}));
    ASSERT_EQ(rec.finished.size(), 1u);
    EXPECT_EQ(rec.finished[0], std::make_pair(true, QStringLiteral("完成，共 26 点")));
    EXPECT_FALSE(bench.dp832->output(1));
    EXPECT_EQ(bench.dmm->function(), "CURR:DC");
}

TEST_F(IVWorkerTest, SweepTable)
{
    const struct Case {
        const char* name;
        double vs, ve, vst;
        size_t points;
        bool output_on;
        bool ok;
        std::pair<int, int> last_progress;  // (0, 0): none
        const char* skip_status;           // "" for none
    } cases[] = {
        // The rounding end (-2.2e-15 V) goes out as 0 V itself, so the sweep keeps its end point.
        {"downward", 5, 0, -0.2, 26, true, true, {26, 26}, ""},
        {"start equals end", 1, 1, 0.2, 1, true, true, {1, 1}, ""},
        // Short of a whole step by less than 1 mV: the pass that would pass the end does not run.
        {"range just short of a whole step", 0, 0.9995, 0.5, 2, true, true, {2, 2}, ""},
        // The channel's own maximum (30 V) is below the driver's: that pass is skipped, not the sweep.
        {"beyond the channel's maximum skipped", 28, 31, 1, 3, true, true, {4, 4}, "电压设置失败，跳过: 31.0V"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bench.dp832->traffic().clear();
        const SweepRecord rec = run_sweep(ps, mm, fast_config(c.vs, c.ve, c.vst));
        const QStringList cmds = supply_commands(bench.dp832);
        EXPECT_EQ(rec.points.size(), c.points);
        EXPECT_EQ(has_output_on(cmds), c.output_on);
        EXPECT_EQ(cmds.last(), "OUTP CH1,OFF");
        for (const QString& cmd : cmds)
            EXPECT_FALSE(cmd.startsWith("CH1:VOLT -")) << cmd.toStdString();
        ASSERT_EQ(rec.finished.size(), 1u);
        EXPECT_EQ(rec.finished[0].first, c.ok) << rec.finished[0].second.toStdString();
        if (!c.ok) {
            EXPECT_TRUE(rec.finished[0].second.startsWith("错误: "));
        }
        if (c.last_progress.second == 0)
            EXPECT_TRUE(rec.progress.empty());
        else
            EXPECT_EQ(rec.progress.back(), c.last_progress);
        EXPECT_EQ(rec.statuses.contains(QString::fromUtf8(c.skip_status)), *c.skip_status != 0);
        // Indices count passes from 0.
        for (size_t i = 0; i < rec.points.size() && c.skip_status[0] == 0; ++i)
            EXPECT_EQ(std::get<0>(rec.points[i]), int(i));
        EXPECT_FALSE(bench.dp832->output(1));
    }
}

TEST_F(IVWorkerTest, SweepsKeepTheirEndPointAndSendNoSumDigits)
{
    const struct {
        const char* name;
        double vs, ve, vst;
        size_t points;
        double last;
    } cases[] = {
        // The channel's maximum: a running sum sends 30.00000000000003, which the supply refuses.
        {"up to the channel maximum", 28, 30, 0.1, 21, 30.0},
        {"downward, step not dividing the span", 5, 0, -0.3, 17, 0.2},
        {"downward to zero", 5, 0, -0.2, 26, 0.0},
        // 0.3 + 3·(-0.1) is -5.6e-17, which rounds to -0: sent and recorded as 0.
        {"downward to zero from 0.3", 0.3, 0, -0.1, 4, 0.0},
        // 1 mV steps: the end is the last pass, sent once; nothing past it (30.001 V, 0.011 V).
        {"1 mV steps up", 0, 0.01, 0.001, 11, 0.01},
        {"1 mV steps up to the channel maximum", 29.99, 30, 0.001, 11, 30.0},
        {"1 mV steps down to zero", 0.01, 0, -0.001, 11, 0.0},
        {"range just short of a whole step", 0, 0.9995, 0.5, 2, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bench.dp832->traffic().clear();
        const SweepRecord rec = run_sweep(ps, mm, fast_config(c.vs, c.ve, c.vst));
        ASSERT_EQ(rec.finished.size(), 1u);
        EXPECT_EQ(rec.finished[0], std::make_pair(true, QStringLiteral("完成，共 %1 点").arg(c.points)));
        ASSERT_EQ(rec.points.size(), c.points);
        // The estimate counts the passes that run.
        EXPECT_EQ(rec.progress.back(), std::make_pair(int(c.points), int(c.points)));
        const double last = std::get<1>(rec.points.back());
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(std::count_if(rec.points.begin(), rec.points.end(), [&](const auto& p) { return std::get<1>(p) == c.last; }),
                  1);
        EXPECT_FALSE(std::signbit(last));
        const QStringList cmds = supply_commands(bench.dp832);
        ASSERT_GE(cmds.size(), 2);
        EXPECT_EQ(cmds[cmds.size() - 2], QStringLiteral("CH1:VOLT ") + format_shortest(c.last));
        // Every pass goes out as the decimal it stands for and is recorded as sent.
        QStringList volts;
        for (const QString& cmd : cmds)
            if (cmd.startsWith("CH1:VOLT "))
                volts << cmd.mid(9);
        // The start goes out before the output comes on, then each later pass once.
        ASSERT_EQ(volts.size(), int(c.points));
        for (size_t i = 0; i < rec.points.size(); ++i) {
            const double want = round_decimal(c.vs + double(i) * c.vst, 6);
            EXPECT_EQ(std::get<1>(rec.points[i]), want == 0.0 ? 0.0 : want) << i;
            EXPECT_EQ(volts[int(i)], format_shortest(std::get<1>(rec.points[i])));
        }
        EXPECT_FALSE(volts.join(' ').contains("-0.0"));
    }
}

TEST_F(IVWorkerTest, SweepsThatCannotRunSendNothing)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    IVSweepConfig zero = fast_config(0, 5, 0);
    IVSweepConfig not_finite = fast_config(0, nan, 0.2);
    IVSweepConfig below_a_microvolt = fast_config(0, 5, 4e-7);
    const struct {
        const char* name;
        IVSweepConfig cfg;
        bool with_supply;
        const char* text;
    } cases[] = {
        {"zero step", zero, true, "错误: 电压步进不能为0"},
        {"step below 1 µV", below_a_microvolt, true, "错误: 电压步进不能为0"},
        // A step leading away from the end would run no pass: refused, not "完成，共 0 点".
        {"upward step from above the end", fast_config(5, 0, 0.5), true, "错误: 电压步进方向与起止电压不符"},
        {"downward step from below the end", fast_config(0, 5, -0.2), true, "错误: 电压步进方向与起止电压不符"},
        // Past the end by any whole microvolt is past it.
        {"upward step from 1 µV above the end", fast_config(1.000001, 1, 0.5), true, "错误: 电压步进方向与起止电压不符"},
        {"upward step from 0.5 mV above the end", fast_config(1.0005, 1, 0.5), true, "错误: 电压步进方向与起止电压不符"},
        {"downward step from 0.5 mV below the end", fast_config(0.9995, 1, -0.5), true, "错误: 电压步进方向与起止电压不符"},
        // The supply's own bounds, before the limit or the meter function goes out.
        {"negative start", fast_config(-1, 1, 0.5), true, "错误: 起始电压超出范围(0~60V): -1.0V"},
        {"negative end", fast_config(0.4, -0.2, -0.2), true, "错误: 终止电压超出范围(0~60V): -0.2V"},
        {"end above the supply's maximum", fast_config(50, 60.5, 0.5), true, "错误: 终止电压超出范围(0~60V): 60.5V"},
        {"not a number", not_finite, true, "错误: 参数不是有效数字"},
        {"no supply", fast_config(), false, "错误: 未选择电源"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bench.dp832->traffic().clear();
        bench.dmm->traffic().clear();
        const SweepRecord rec = run_sweep(c.with_supply ? ps : nullptr, mm, c.cfg);
        EXPECT_TRUE(bench.dp832->traffic().messages().isEmpty());
        EXPECT_TRUE(bench.dmm->traffic().messages().isEmpty());
        EXPECT_TRUE(rec.statuses.isEmpty());
        ASSERT_EQ(rec.finished.size(), 1u);
        EXPECT_EQ(rec.finished[0], std::make_pair(false, QString::fromUtf8(c.text)));
    }
}

TEST_F(IVWorkerTest, RefusedChannelEndsBeforeTheOutputComesOn)
{
    auto k2200 = bench.connect<PowerSupply>(bench.bench.supply("KEITHLEY"));
    ASSERT_EQ(int(k2200->total_channels), 1);
    IVSweepConfig cfg = fast_config();
    cfg.channel = 2;
    const SweepRecord rec = run_sweep(k2200, mm, cfg);
    for (const QString& m : bench.bench.supply("KEITHLEY")->traffic().messages())
        EXPECT_FALSE(m.startsWith("OUTP ON") || m.startsWith("OUTP 1")) << m.toStdString();
    ASSERT_EQ(rec.finished.size(), 1u);
    EXPECT_FALSE(rec.finished[0].first);
    EXPECT_TRUE(rec.finished[0].second.startsWith("错误: "));
    EXPECT_TRUE(rec.points.empty());
}

TEST_F(IVWorkerTest, StopWakesALongSettleAndSwitchesTheOutputOff)
{
    Watchdog dog("stop during settle", 30);
    IVSweepConfig cfg = fast_config();
    cfg.measure_delay = 10.0;
    SweepRecord rec;
    IVTestWorker worker(ps, mm, cfg);
    record_sweep(worker, rec);
    worker.start();
    ASSERT_TRUE(bench.dp832->traffic().wait_for_count(3, REPLY_WAIT_MS));  // limit, start voltage, output on
    ASSERT_TRUE(wait_until([&] { return bench.dp832->output(1); }, REPLY_WAIT_MS));
    QElapsedTimer t;
    t.start();
    worker.stop();
    ASSERT_TRUE(worker.wait(REPLY_WAIT_MS));
    EXPECT_LT(t.elapsed(), 3000);
    EXPECT_FALSE(bench.dp832->output(1));
    EXPECT_EQ(bench.dmm->readings_taken(), 0);
    EXPECT_TRUE(rec.points.empty());
    ASSERT_EQ(rec.finished.size(), 1u);
    EXPECT_EQ(rec.finished[0], std::make_pair(false, QStringLiteral("已中止")));
}

TEST_F(IVWorkerTest, StopDuringTheSettleOfALaterPassTakesNoReadingForIt)
{
    Watchdog dog("stop during a later settle", 30);
    IVSweepConfig cfg = fast_config();
    cfg.measure_delay = 1.5;  // the window in which the stop lands
    SweepRecord rec;
    IVTestWorker worker(ps, mm, cfg);
    record_sweep(worker, rec);
    worker.start();
    // The second pass has set its voltage and settles: stop now.
    ASSERT_TRUE(bench.dp832->traffic().wait_for_message(QStringLiteral("CH1:VOLT 0.2"), REPLY_WAIT_MS));
    worker.stop();
    ASSERT_TRUE(worker.wait(REPLY_WAIT_MS));
    EXPECT_EQ(bench.dmm->readings_taken(), 1);
    ASSERT_EQ(rec.points.size(), 1u);
    EXPECT_EQ(std::get<1>(rec.points[0]), 0.0);
    EXPECT_EQ(rec.progress, (std::vector<std::pair<int, int>>{{1, 26}}));
    EXPECT_EQ(supply_commands(bench.dp832).last(), "OUTP CH1,OFF");
    EXPECT_FALSE(bench.dp832->output(1));
    ASSERT_EQ(rec.finished.size(), 1u);
    EXPECT_EQ(rec.finished[0], std::make_pair(false, QStringLiteral("已中止")));
}

TEST_F(IVWorkerTest, AnInstrumentLostMidSweepEndsTheSweepWithItsError)
{
    Watchdog dog("disconnect mid-sweep", 60);
    const struct {
        bool supply;
        const char* message;
    } cases[] = {
        // A supply that is gone cannot be switched off: the line says so.
        {true, "错误: 电源已断开; 关闭输出失败，输出可能仍开启: 设备未连接"},
        {false, "错误: 万用表已断开"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ps = bench.supply();
        mm = bench.meter();
        bench.dp832->traffic().clear();
        SweepRecord rec;
        IVTestWorker worker(ps, mm, fast_config());
        record_sweep(worker, rec);
        worker.start();
        ASSERT_TRUE(bench.dp832->traffic().wait_for_count(8, REPLY_WAIT_MS));
        if (c.supply)
            ps->disconnect();
        else
            mm->disconnect();
        ASSERT_TRUE(worker.wait(REPLY_WAIT_MS));
        ASSERT_EQ(rec.finished.size(), 1u);
        EXPECT_EQ(rec.finished[0], std::make_pair(false, QString::fromUtf8(c.message)));
        EXPECT_LT(rec.points.size(), 26u);
    }
}

// ---- failed readings ----

// Answers NaN for its first `nan_calls` readings, then reads the meter.
class NanMeter : public Multimeter {
public:
    using Multimeter::Multimeter;
    ConfigRecord get_measurement() override
    {
        if (nan_calls-- > 0) {
            ConfigRecord r;
            r.set("value", std::numeric_limits<double>::quiet_NaN());
            return r;
        }
        return Multimeter::get_measurement();
    }
    std::atomic<int> nan_calls{0};
};

class IVWorkerReadingTest : public IVWorkerTest {
protected:
    template <typename M, typename... Args>
    std::shared_ptr<M> own_meter(Args&&... args)
    {
        const QString res = bench.resource(bench.dmm);
        auto m = std::make_shared<M>(std::make_shared<SoftwareResourceManager>(QStringList{res}), res,
                                     std::forward<Args>(args)...);
        if (!m->connect())
            throw std::runtime_error("meter connect failed");
        return m;
    }
};

TEST_F(IVWorkerReadingTest, EmptyRecordsAreRetriedAndThrowsLeaveAnIndexGap)
{
    using Scripted = ScriptedDriver<Multimeter>;
    auto meter = own_meter<Scripted>(std::string("VI_ERROR_TMO (-1073807339): Timeout expired before operation completed."));
    meter->set_script({Scripted::EMPTY, Scripted::EMPTY, Scripted::READ, Scripted::THROW, Scripted::THROW, Scripted::THROW});
    const SweepRecord rec = run_sweep(ps, meter, fast_config(0, 0.4, 0.2));
    ASSERT_EQ(rec.points.size(), 2u);
    EXPECT_EQ(std::get<0>(rec.points[0]), 0);
    EXPECT_EQ(std::get<0>(rec.points[1]), 2);  // the second pass's three failures left a gap
    EXPECT_EQ(meter->call_count(), 7);
    EXPECT_EQ(rec.progress.back(), std::make_pair(3, 3));
    EXPECT_EQ(rec.finished[0], std::make_pair(true, QStringLiteral("完成，共 2 点")));
}

TEST_F(IVWorkerReadingTest, NotANumberIsAFailedReading)
{
    auto meter = own_meter<NanMeter>();
    meter->nan_calls = 3;
    const SweepRecord rec = run_sweep(ps, meter, fast_config(0, 0.2, 0.2));
    ASSERT_EQ(rec.points.size(), 1u);
    EXPECT_EQ(std::get<0>(rec.points[0]), 1);
    for (const auto& p : rec.points)
        EXPECT_TRUE(std::isfinite(std::get<2>(p)));
}

}  // namespace

namespace {

// A flow step run on a thread of its own (as the flow worker runs it) while the sweep records its
// third point; the sweep thread waits for it, so the step lands between two readings.
struct MidSweepStep {
    const char* name;
    ActionType type;
    std::vector<std::pair<const char*, ConfigValue>> settings;
    bool meter_step;
    const char* failure;   // "" when the sweep must not notice
};

}  // namespace

TEST_F(IVWorkerTest, AFlowChangingWhatTheSweepReliesOnEndsItNamingTheChange)
{
    const MidSweepStep cases[] = {
        {"meter function", ActionType::MEASURE, {{"measure_function", "DC_VOLTAGE"}}, true,
         "错误: 万用表测量功能已被更改: DC_VOLTAGE"},
        {"output off", ActionType::POWER_OFF, {{"channel", 1}}, false, "错误: 输出已被关闭"},
        // Another channel of the same supply is not the sweep's: it runs to its end.
        {"other channel", ActionType::SET_POWER, {{"channel", 2}, {"voltage", 9.0}, {"current", 0.5}}, false, ""},
        {"other channel's output", ActionType::POWER_OFF, {{"channel", 2}}, false, ""},
    };
    for (const MidSweepStep& c : cases) {
        SCOPED_TRACE(c.name);
        StepConfig settings;
        settings.set("device", bench.resource(c.meter_step ? std::shared_ptr<SimInstrument>(bench.dmm)
                                                           : std::shared_ptr<SimInstrument>(bench.dp832)));
        for (const auto& [key, value] : c.settings)
            settings.set(key, value);
        const auto step = create_action(c.type, bench.manager.get(), settings);
        ASSERT_TRUE(step);

        SweepRecord rec;
        IVTestWorker worker(ps, mm, fast_config());
        record_sweep(worker, rec);
        QObject::connect(
            &worker, &IVTestWorker::data_point, &worker,
            [&step](int index, double, double, const QString&) {
                if (index != 2)
                    return;
                std::thread flow([&step] { step->execute(); });
                flow.join();
            },
            Qt::DirectConnection);
        bench.dp832->traffic().clear();
        worker.start();
        ASSERT_TRUE(worker.wait(20000));

        ASSERT_EQ(rec.finished.size(), 1u);
        if (*c.failure) {
            EXPECT_EQ(rec.finished[0], std::make_pair(false, QString::fromUtf8(c.failure)));
            // The points before the change are kept, none after it, and each in the sweep's unit.
            ASSERT_EQ(rec.points.size(), 3u);
            EXPECT_EQ(worker.data_points.size(), 3u);
            // Switched off as a stop does.
            EXPECT_EQ(supply_commands(bench.dp832).last(), "OUTP CH1,OFF");
        } else {
            EXPECT_EQ(rec.finished[0], std::make_pair(true, QStringLiteral("完成，共 26 点")));
            EXPECT_EQ(rec.points.size(), 26u);
        }
        for (const auto& point : rec.points)
            EXPECT_EQ(std::get<3>(point), "A");
        EXPECT_FALSE(bench.dp832->output(1));
    }
}

TEST_F(IVWorkerTest, ASetPointChangedBetweenTheSweepsSetAndItsReadingEndsTheSweep)
{
    // A long settle after each set: the flow's set point lands inside it, before the reading.
    IVSweepConfig cfg = fast_config(0, 1, 0.5);
    cfg.measure_delay = 1.0;
    StepConfig settings;
    settings.set("device", bench.resource(bench.dp832));
    settings.set("channel", 1);
    settings.set("voltage", 9.0);
    settings.set("current", 0.02);
    const auto step = create_action(ActionType::SET_POWER, bench.manager.get(), settings);

    SweepRecord rec;
    IVTestWorker worker(ps, mm, cfg);
    record_sweep(worker, rec);
    worker.start();
    // The second pass's set point has reached the supply: the flow's lands inside its settle.
    ASSERT_TRUE(bench.dp832->traffic().wait_for_message(QStringLiteral("CH1:VOLT 0.5"), REPLY_WAIT_MS));
    step->execute();
    ASSERT_TRUE(worker.wait(20000));
    ASSERT_EQ(rec.finished.size(), 1u);
    EXPECT_EQ(rec.finished[0], std::make_pair(false, QStringLiteral("错误: 电源设定电压已被更改: 9.0V")));
    ASSERT_EQ(rec.points.size(), 1u);
    EXPECT_EQ(std::get<1>(rec.points[0]), 0.0);
    EXPECT_FALSE(bench.dp832->output(1));
}

TEST_F(IVWorkerTest, AStartVoltageTheSupplyRefusesEndsNamingItsReason)
{
    // Within the driver's 0–60 V but above the DP832 channel's own 30 V: the instrument refuses it.
    const SweepRecord rec = run_sweep(ps, mm, fast_config(35, 36, 0.5));
    ASSERT_EQ(rec.finished.size(), 1u);
    EXPECT_FALSE(rec.finished[0].first);
    const QString text = rec.finished[0].second;
    EXPECT_TRUE(text.startsWith("错误: 设置起始电压失败: ")) << text.toStdString();
    EXPECT_TRUE(text.contains("Data out of range")) << text.toStdString();
    EXPECT_FALSE(has_output_on(supply_commands(bench.dp832)));
    EXPECT_TRUE(rec.points.empty());
}

namespace {

// Runs `during_reading` inside the sweep's second reading, before the meter is read.
class HeldMeter : public Multimeter {
public:
    using Multimeter::Multimeter;
    ConfigRecord get_measurement() override
    {
        if (++calls == 2 && during_reading)
            during_reading();
        return Multimeter::get_measurement();
    }
    std::atomic<int> calls{0};
    std::function<void()> during_reading;
};

}  // namespace

TEST_F(IVWorkerReadingTest, ASupplySetPointDuringAReadingWaitsForIt)
{
    auto meter = own_meter<HeldMeter>();
    std::thread panel;
    std::atomic<bool> panel_set{false};
    bool sent_during_reading = true;
    meter->during_reading = [&] {
        // A supply panel's set point on its own thread, while the sweep is reading at 0.2 V. The
        // bound is what it would take to go out if nothing held it back.
        panel = std::thread([&] { panel_set = ps->set_voltage(9.0, 1); });
        sent_during_reading = bench.dp832->traffic().wait_for_message(QStringLiteral("CH1:VOLT 9.0"), 1500);
    };
    bench.dp832->traffic().clear();
    const SweepRecord rec = run_sweep(ps, meter, fast_config(0, 0.4, 0.2));
    ASSERT_TRUE(panel.joinable());
    panel.join();
    EXPECT_FALSE(sent_during_reading);
    // Once the reading is taken the set point goes out; the reading itself was of 0.2 V.
    EXPECT_TRUE(panel_set);
    EXPECT_TRUE(bench.dp832->traffic().messages().contains("CH1:VOLT 9.0"));
    ASSERT_GE(rec.points.size(), 2u);
    EXPECT_EQ(std::get<1>(rec.points[1]), 0.2);
    const double want = std::min(sim_load_current(bench.dp832->channel(1).load, 0.2), 0.02);
    EXPECT_NEAR(std::get<2>(rec.points[1]), want, 1e-6 * want + 1e-12);
    ASSERT_EQ(rec.finished.size(), 1u);
}

TEST_F(IVWorkerReadingTest, AnOutputThatDoesNotSwitchOffAtTheEndIsNoCompletedSweep)
{
    // Two passes: during the last reading the supply starts refusing, so the final off fails.
    auto meter = own_meter<HeldMeter>();
    meter->during_reading = [&] { bench.dp832->set_header_reply("SYST:ERR?", "-200,\"Execution error\"\n"); };
    const SweepRecord rec = run_sweep(ps, meter, fast_config(0, 0.2, 0.2));
    EXPECT_EQ(rec.points.size(), 2u);
    EXPECT_EQ(supply_commands(bench.dp832).last(), "OUTP CH1,OFF");
    ASSERT_EQ(rec.finished.size(), 1u);
    EXPECT_FALSE(rec.finished[0].first);
    EXPECT_TRUE(rec.finished[0].second.startsWith("错误: 关闭输出失败")) << rec.finished[0].second.toStdString();
    EXPECT_TRUE(rec.finished[0].second.contains("-200,\"Execution error\"")) << rec.finished[0].second.toStdString();
}

TEST_F(IVWorkerReadingTest, AnErrorEndWhoseOffFailsSaysTheOutputMayStillBeOnOnceTheSweepSwitchedItOn)
{
    const QByteArray refusal = "-200,\"Execution error\"\n";
    // After the switch-on: the meter is lost during a reading, and the supply refuses the off.
    {
        auto meter = own_meter<HeldMeter>();
        meter->during_reading = [&] {
            bench.dp832->set_header_reply("SYST:ERR?", refusal);
            meter->state = DeviceState::ERROR;
        };
        const SweepRecord rec = run_sweep(ps, meter, fast_config());
        EXPECT_EQ(supply_commands(bench.dp832).last(), "OUTP CH1,OFF");
        ASSERT_EQ(rec.finished.size(), 1u);
        const QString text = rec.finished[0].second;
        EXPECT_TRUE(text.startsWith("错误: 万用表已断开; 关闭输出失败，输出可能仍开启: ")) << text.toStdString();
        EXPECT_TRUE(text.contains("-200,\"Execution error\"")) << text.toStdString();
    }
    // Before it: the output is not the sweep's, and its end names only what failed.
    bench.dp832->clear_header_faults();
    ps->set_output(false, 1);
    bench.dp832->set_header_reply("SYST:ERR?", refusal);
    bench.dp832->traffic().clear();
    const SweepRecord rec = run_sweep(ps, mm, fast_config());
    EXPECT_TRUE(supply_commands(bench.dp832).contains("OUTP CH1,OFF"));
    EXPECT_FALSE(has_output_on(supply_commands(bench.dp832)));
    ASSERT_EQ(rec.finished.size(), 1u);
    const QString text = rec.finished[0].second;
    EXPECT_TRUE(text.startsWith("错误: 设置限流失败: ")) << text.toStdString();
    EXPECT_TRUE(text.contains("-200,\"Execution error\"")) << text.toStdString();
    EXPECT_FALSE(text.contains("关闭输出失败")) << text.toStdString();
}

// ---- a sweep's end once asked: no switch-on after a stop, no further read attempts, the outcome ----

namespace {

int count_of(const QStringList& messages, const QString& m)
{
    return static_cast<int>(std::count(messages.begin(), messages.end(), m));
}

}  // namespace

TEST_F(IVWorkerTest, AStopDuringTheStartEndsAsAStopDoesWithNoSwitchOnSent)
{
    Watchdog dog("stop during the start", 60);
    // The start voltage's check is under way when the stop comes.
    bench.dp832->hold_input(QStringLiteral("CH1:VOLT"));
    SweepRecord rec;
    IVTestWorker worker(ps, mm, fast_config());
    record_sweep(worker, rec);
    worker.start();
    ASSERT_TRUE(poll_until([&] { return bench.dp832->input_held_count() > 0; }));
    worker.stop(QStringLiteral("电源已断开"));
    bench.dp832->release_input();
    ASSERT_TRUE(worker.wait(REPLY_WAIT_MS));
    const QStringList cmds = supply_commands(bench.dp832);
    EXPECT_FALSE(has_output_on(cmds)) << cmds.join(" | ").toStdString();
    EXPECT_EQ(cmds.last(), "OUTP CH1,OFF");
    ASSERT_EQ(rec.finished.size(), 1u);
    EXPECT_EQ(rec.finished[0], std::make_pair(false, QStringLiteral("已中止: 电源已断开")));
    EXPECT_FALSE(worker.output_may_be_on());
    EXPECT_TRUE(rec.points.empty());
}

TEST_F(IVWorkerTest, AStopInsideAReadingThatGetsNoAnswerWaitsForNoFurtherAttempt)
{
    Watchdog dog("stop inside a silent reading", 60);
    IVSweepConfig cfg = fast_config();
    SweepRecord rec;
    IVTestWorker worker(ps, mm, cfg);
    record_sweep(worker, rec);
    bench.dmm->hold_header(QStringLiteral("READ?"));
    worker.start();
    ASSERT_TRUE(poll_until([&] { return bench.dmm->held_count() > 0; }));
    worker.stop(QStringLiteral("万用表已断开"));
    ASSERT_TRUE(worker.wait(REPLY_WAIT_MS));
    bench.dmm->release_held();
    // One reading went out; the stop came before a second one could.
    EXPECT_EQ(count_of(bench.dmm->traffic().messages(), QStringLiteral("READ?")), 1);
    EXPECT_FALSE(bench.dp832->output(1));
    ASSERT_EQ(rec.finished.size(), 1u);
    EXPECT_EQ(rec.finished[0], std::make_pair(false, QStringLiteral("已中止: 万用表已断开")));
    EXPECT_FALSE(worker.output_may_be_on());
}

TEST_F(IVWorkerTest, ASwitchOnCountsAsSentWhateverItsOutcome)
{
    Watchdog dog("switch-on of unknown outcome", 120);
    // The limit's and the start voltage's checks are answered; from the switch-on on the supply
    // answers neither its error queue nor the read-back: the switch-on's outcome is unknown, and
    // so is the off that follows.
    bench.dp832->set_header_fault(QStringLiteral("SYST:ERR?"), Fault::SILENT, 2);
    bench.dp832->set_header_fault(QStringLiteral("OUTP?"), Fault::SILENT);
    SweepRecord rec;
    IVTestWorker worker(ps, mm, fast_config());
    record_sweep(worker, rec);
    worker.start();
    ASSERT_TRUE(worker.wait(REPLY_WAIT_MS));
    ASSERT_EQ(rec.finished.size(), 1u);
    const QString text = rec.finished[0].second;
    EXPECT_TRUE(text.startsWith("错误: 开启输出失败: ")) << text.toStdString();
    EXPECT_TRUE(text.contains("; 关闭输出失败，输出可能仍开启: ")) << text.toStdString();
    EXPECT_TRUE(worker.output_may_be_on());
}

TEST_F(IVWorkerReadingTest, AStopForADisconnectWhoseOffFailsSaysTheOutputMayStillBeOn)
{
    auto meter = own_meter<HeldMeter>();
    SweepRecord rec;
    IVTestWorker worker(ps, meter, fast_config());
    record_sweep(worker, rec);
    // Inside the second reading: the meter is about to go, and the supply now refuses the off.
    meter->during_reading = [&] {
        bench.dp832->set_header_reply("SYST:ERR?", "-200,\"Execution error\"\n");
        worker.stop(QStringLiteral("万用表已断开"));
    };
    worker.start();
    ASSERT_TRUE(worker.wait(REPLY_WAIT_MS));
    EXPECT_EQ(supply_commands(bench.dp832).last(), "OUTP CH1,OFF");
    ASSERT_EQ(rec.finished.size(), 1u);
    const QString text = rec.finished[0].second;
    EXPECT_TRUE(text.startsWith("错误: 万用表已断开; 关闭输出失败，输出可能仍开启: ")) << text.toStdString();
    EXPECT_TRUE(text.contains("-200,\"Execution error\"")) << text.toStdString();
    EXPECT_TRUE(worker.output_may_be_on());
}

