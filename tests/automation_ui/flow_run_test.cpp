// Running a flow from the page: the instrument check, the worker's reports in the log, the
// progress bar and the measurement table, stop, edits during a run, closing during a run, and a
// whole flow against the simulated bench.

#include "main_window/flow_worker.h"

#include "flow_test_support.h"

#include <QFileInfo>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>

#include <algorithm>

#include "sim/sim_bench.h"
#include "support/open_watch.h"

namespace {

using namespace flow_test;
using Json = nlohmann::ordered_json;
using Mode = ScriptedAction::Mode;

// Fixture for runs of scripted steps. A typical test appends steps with step(), calls run_flow()
// and waits with wait_idle() before it reads the log, the bar or the table: the worker's reports
// arrive queued, so they show up once the event loop turns.
class FlowRunTest : public FlowWindowTest {
protected:
    void SetUp() override
    {
        FlowWindowTest::SetUp();
        make_window();
    }
    // The closing test resets window itself, so the waits are skipped there. Otherwise idle is
    // awaited first and the worker's end second: the buttons come back with the completion report,
    // while the worker pointer clears later, when the worker is deleted.
    void TearDown() override
    {
        // A run still going would report into a window that is gone; a finished worker deletes itself.
        if (window) {
            EXPECT_TRUE(wait_idle());
            EXPECT_TRUE(wait_until([this] { return window->flow_worker.isNull(); }));
        }
        FlowWindowTest::TearDown();
    }

    // Builds a scripted step and appends it to the page's flow. The page holds the same object
    // that is returned, so a test can release a BLOCK step or read its calls() while the run is
    // going or after it. The default message 好 appears in the log as "延时等待: 好".
    std::shared_ptr<ScriptedAction> step(ActionType type, ActionResult result = ActionResult(true, QStringLiteral("好")),
                                         Mode mode = Mode::RETURN)
    {
        auto a = std::make_shared<ScriptedAction>(type, std::move(result), mode);
        // The launch check wants a device entry on these types. Without one, run_flow() would show
        // a warning box and start nothing.
        if (ActionConfigDialogNeedsDevice(type))
            a->set_config(device("TCPIP::x::INSTR"));
        window->flow_actions.append(a);
        return a;
    }
    // A type missing from this list counts as needing a device, so a new type gets one by default.
    // The five exempt types have to match what _check_flow_devices() lets pass: if the check
    // refused one, the buttons would stay idle and wait_idle() would return at once although
    // nothing ran.
    static bool ActionConfigDialogNeedsDevice(ActionType type)
    {
        return type != ActionType::DELAY && type != ActionType::LOG_DATA && type != ActionType::SET_MAGNETIC_FIELD &&
               type != ActionType::MAGNETIC_FIELD_ON && type != ActionType::MAGNETIC_FIELD_OFF;
    }
    // A configuration with the device entry alone; the other settings stay unset.
    static StepConfig device(const QString& rs)
    {
        StepConfig c;
        c.set("device", rs);
        return c;
    }
    // The run has ended: the page is idle again.
    bool wait_idle() const
    {
        // This can follow run_flow() directly: a launched run has disabled the run button before
        // run_flow() returns, so the idle state from before the launch is not mistaken for the
        // end.
        return wait_until([this] { return window->btn_run_flow->isEnabled() && !window->btn_stop_flow->isEnabled(); });
    }
    // Records every value the progress bar takes.
    void watch_bar()
    {
        // valueChanged fires when the value differs from the one before, so the list holds changes
        // and not calls to setValue(). The window is the connection's context, which ends the
        // connection with it.
        QObject::connect(window->progress_bar, &QProgressBar::valueChanged, window.get(),
                         [this](int v) { bar_values.push_back(v); });
    }
    // Carries over from one run to the next within a test; clear it before a second run whose
    // values are compared.
    std::vector<int> bar_values;
};

// Covers two refusals, an empty flow and steps without an instrument, and checks that neither
// creates a worker nor touches the buttons or the bar.
TEST_F(FlowRunTest, RefusedLaunchesChangeNothing)
{
    window->run_flow();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("提示"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("请先添加步骤"));
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(window->flow_worker, nullptr);

    // Five bare steps, of which the last is then given a device. DELAY and LOG_DATA need none,
    // which leaves SET_POWER and MEASURE. The message counts from 1, so list indexes 1 and 3 are
    // reported as steps 2 and 4.
    for (ActionType t : {ActionType::DELAY, ActionType::SET_POWER, ActionType::LOG_DATA, ActionType::MEASURE, ActionType::POWER_ON})
        window->flow_actions.append(std::make_shared<ScriptedAction>(t));
    window->flow_actions[4]->set_config(device("TCPIP::x::INSTR"));
    // 7 of 9 matches nothing a launch of five steps would set, so a reset of the bar before the
    // check would show below. The maximum goes first because QProgressBar ignores a value outside
    // its range.
    window->progress_bar->setMaximum(9);
    window->progress_bar->setValue(7);
    boxes.clear();
    window->run_flow();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, MessageBoxKind::WARNING);
    EXPECT_EQ(boxes[0].title, QStringLiteral("设备未选择"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("以下步骤未选择仪器，请修改后重试：\n\n步骤 2 (设置电源): 未选择仪器\n步骤 4 (执行测量): 未选择仪器"));
    // One entry in total: the empty flow before it was refused with a box and no log line.
    EXPECT_EQ(log(), (std::vector<LogEntry>{{"流程检查失败: 2 个步骤未选择仪器", "WARNING"}}));
    EXPECT_TRUE(window->btn_run_flow->isEnabled());
    EXPECT_FALSE(window->btn_stop_flow->isEnabled());
    EXPECT_EQ(window->progress_bar->value(), 7);
    EXPECT_EQ(window->flow_worker, nullptr);

    // Steps without instruments of their own pass, with nothing connected at all.
    window->flow_actions.clear();
    for (ActionType t : {ActionType::DELAY, ActionType::LOG_DATA, ActionType::SET_MAGNETIC_FIELD,
                         ActionType::MAGNETIC_FIELD_ON, ActionType::MAGNETIC_FIELD_OFF})
        window->flow_actions.append(std::make_shared<ScriptedAction>(t));
    // The check is called directly, so its verdict, the first member of the result, is read
    // without starting a run.
    EXPECT_TRUE(window->_check_flow_devices().first);
}

// Pins the full log of a good run: a start line, two lines per step and an end line, so four steps
// give 1 + 4 * 2 + 1 = 10 entries.
TEST_F(FlowRunTest, ASuccessfulRunLogsEveryStepAndMovesTheBar)
{
    step(ActionType::DELAY, ActionResult(true, "延时完成"));
    step(ActionType::POWER_ON, ActionResult(true, "已开启"));
    step(ActionType::MEASURE, ActionResult(true, "完成 1 次测量"));
    step(ActionType::POWER_OFF, ActionResult(true, "已关闭"));
    watch_bar();
    window->run_flow();
    // These three checks cannot race with the end of the run: the worker's reports are queued and
    // wait for the event loop, which turns in wait_idle().
    EXPECT_FALSE(window->btn_run_flow->isEnabled());
    EXPECT_TRUE(window->btn_stop_flow->isEnabled());
    EXPECT_EQ(window->progress_bar->maximum(), 4);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(log(), (std::vector<LogEntry>{
                         {"开始执行流程...", "INFO"},
                         {"执行: 延时等待", "INFO"}, {"延时等待: 延时完成", "SUCCESS"},
                         {"执行: 开启电源", "INFO"}, {"开启电源: 已开启", "SUCCESS"},
                         {"执行: 执行测量", "INFO"}, {"执行测量: 完成 1 次测量", "SUCCESS"},
                         {"执行: 关闭电源", "INFO"}, {"关闭电源: 已关闭", "SUCCESS"},
                         {"流程完成", "SUCCESS"}}));
    // The launch sets 0, then each finished step adds one.
    EXPECT_EQ(bar_values, (std::vector<int>{0, 1, 2, 3, 4}));

    // A second run replaces the runner's steps; the bar starts again at 0 of the new count.
    window->flow_actions.removeLast();
    bar_values.clear();
    window->run_flow();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(window->progress_bar->maximum(), 3);
    EXPECT_EQ(bar_values, (std::vector<int>{0, 1, 2, 3}));
    // Steps added to those of the first run would make 4 + 3 = 7 here.
    EXPECT_EQ(window->flow_runner->steps.size(), 3);
}

TEST_F(FlowRunTest, AFailingStepEndsTheRunWithItsReason)
{
    step(ActionType::DELAY);
    step(ActionType::POWER_ON, ActionResult(false, "设备未连接"));
    auto third = step(ActionType::MEASURE);
    step(ActionType::POWER_OFF);
    window->run_flow();
    ASSERT_TRUE(wait_idle());
    // The end line has the same text as after a good run; the level ERROR is what marks the
    // failure. The third and fourth steps leave no lines at all.
    EXPECT_EQ(log(), (std::vector<LogEntry>{{"开始执行流程...", "INFO"},
                                            {"执行: 延时等待", "INFO"},
                                            {"延时等待: 好", "SUCCESS"},
                                            {"执行: 开启电源", "INFO"},
                                            {"开启电源: 设备未连接", "ERROR"},
                                            {"流程完成", "ERROR"}}));
    // The bar counts successful steps: the first moved it to 1 of 4, and the failing second leaves
    // it there.
    EXPECT_EQ(window->progress_bar->value(), 1);
    EXPECT_EQ(window->progress_bar->maximum(), 4);
    EXPECT_EQ(third->calls(), 0);
}

// A stop does not cut a step short here, and after the last step there is nothing left to skip, so
// the run still ends as a success.
TEST_F(FlowRunTest, AStopDuringTheLastStepStillCompletes)
{
    step(ActionType::DELAY);
    auto last = step(ActionType::POWER_OFF, ActionResult(true, "已关闭"), Mode::BLOCK);
    window->run_flow();
    // Returns once the worker is inside the blocked step, so the stop below cannot come before it.
    ASSERT_TRUE(last->wait_entered());
    // The reports arrive queued: the stop comes after the last step's start line.
    ASSERT_TRUE(wait_until([this] { return log().size() == 4u; }));
    // Two clicks give two log lines. With the four lines before them, the step's result and the
    // end line, that makes 4 + 2 + 2 = 8.
    window->stop_flow();
    window->stop_flow();
    EXPECT_FALSE(window->btn_run_flow->isEnabled());  // the buttons come back with the report
    // The release has to follow the stops, or the step could finish before them.
    last->release();
    ASSERT_TRUE(wait_idle());
    const auto entries = log();
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(entries[3], (LogEntry{"执行: 关闭电源", "INFO"}));
    EXPECT_EQ(entries[4], (LogEntry{"用户停止", "WARNING"}));
    EXPECT_EQ(entries[5], (LogEntry{"用户停止", "WARNING"}));
    EXPECT_EQ(entries[6], (LogEntry{"关闭电源: 已关闭", "SUCCESS"}));
    EXPECT_EQ(entries[7], (LogEntry{"流程完成", "SUCCESS"}));
}

// A stop sent before the runner has begun must not be lost when it begins. The first step still
// runs, and the second must not: its calls() stay at 0.
TEST_F(FlowRunTest, AStopRightAfterTheStartEndsTheRunAfterTheStepUnderWay)
{
    auto first = step(ActionType::DELAY, ActionResult(true, "一"), Mode::BLOCK);
    auto second = step(ActionType::DELAY);
    window->run_flow();
    window->stop_flow();  // the worker may not have reached the runner yet
    ASSERT_TRUE(first->wait_entered());
    first->release();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(second->calls(), 0);
    // A stop is no failing step: its line came at the click, nothing more before the end.
    const auto entries = log();
    ASSERT_GE(entries.size(), 2u);
    // The checks look at the last two lines and count the stop line separately, so they do not
    // depend on where it falls among the first step's reports. The end level is ERROR because a
    // step was skipped, unlike a stop during the last step.
    EXPECT_EQ(entries[entries.size() - 2], (LogEntry{"延时等待: 一", "SUCCESS"}));
    EXPECT_EQ(entries.back(), (LogEntry{"流程完成", "ERROR"}));
    EXPECT_EQ(std::count(entries.begin(), entries.end(), LogEntry{"用户停止", "WARNING"}), 1);
}

TEST_F(FlowRunTest, OnlyNumericValuesOfAListBecomeTableRows)
{
    // The first three entries hold a number directly under "value": 1.5, the integer 2 and 3.25.
    // The rest yield no row: null, a missing value, the string "4.0", a boolean, a bare 7, and a
    // number one level down under "data".
    const Json readings = Json::array({{{"value", 1.5}, {"unit", "V"}, {"function", "DC_VOLTAGE"}},
                                       {{"value", 2}, {"unit", "A"}},
                                       {{"value", 3.25}},
                                       {{"value", nullptr}, {"unit", "V"}},
                                       {{"unit", "V"}},
                                       {{"value", "4.0"}, {"unit", "V"}},
                                       {{"value", true}},
                                       7,
                                       {{"device", "TCPIP::x::INSTR"}, {"data", {{"value", 9.0}, {"unit", "V"}}}}});
    step(ActionType::MEASURE, ActionResult(true, "完成 3 次测量", readings));
    // A list whose number sits under "data" adds no row, as in the last entry above.
    step(ActionType::LOG_DATA, ActionResult(true, "ok", Json::array({{{"device", "d"}, {"data", {{"value", 1.0}}}}})));
    // The value is a number, but the result is a single object and not a list, so it adds no row.
    step(ActionType::SCOPE_SCREENSHOT, ActionResult(true, "ok", Json{{"value", 5.0}, {"unit", "V"}}));
    step(ActionType::DELAY, ActionResult(true, "ok", Json::array()));
    // A failed result still has its rows recorded (the run then ends).
    step(ActionType::MEASURE, ActionResult(false, "bad", Json::array({{{"value", 8.0}, {"unit", "Ω"}}})));
    window->run_flow();
    ASSERT_TRUE(wait_idle());
    // An ASSERT, because the lines below index the records up to 2.
    ASSERT_EQ(window->data_records.size(), 3);
    EXPECT_EQ(window->data_records[0].value, std::optional<double>(1.5));
    EXPECT_EQ(window->data_records[0].unit, QStringLiteral("V"));
    EXPECT_EQ(window->data_records[1].value, std::optional<double>(2.0));
    EXPECT_EQ(window->data_records[1].unit, QStringLiteral("A"));
    // A reading without a unit, here 3.25, gets an empty one.
    EXPECT_EQ(window->data_records[2].unit, QString());
    // The device column holds this fixed label for rows from a flow, whichever instrument the step
    // names.
    for (const DataRecord& r : window->data_records)
        EXPECT_EQ(r.device, QStringLiteral("自动化"));
}

// The step throws instead of returning a result. The exception's text takes the place of the
// result message, so the log reads as it does for a step that returned a failure.
TEST_F(FlowRunTest, AFailingStepOnTheWorkersSideIsReportedAsAFailedRun)
{
    // Steps with skip-on-error never come from the page, so an error inside a step ends the run.
    step(ActionType::DELAY, ActionResult(true), Mode::THROW);
    window->run_flow();
    ASSERT_TRUE(wait_idle());
    const auto entries = log();
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries[entries.size() - 3], (LogEntry{"执行: 延时等待", "INFO"}));
    EXPECT_EQ(entries[entries.size() - 2], (LogEntry{"延时等待: 脚本错误", "ERROR"}));
    EXPECT_EQ(entries.back(), (LogEntry{"流程完成", "ERROR"}));
}

// Uses a real step from create_action(), since the message under test is the step's own. The
// fixture sets no magnetic_field_link, so the step finds no panel and fails.
TEST_F(FlowRunTest, AFieldStepWithoutAFieldWindowSaysSo)
{
    window->flow_actions.append(create_action(ActionType::SET_MAGNETIC_FIELD));
    window->run_flow();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(log(), (std::vector<LogEntry>{{"开始执行流程...", "INFO"},
                                            {"执行: 设置磁场", "INFO"},
                                            {"设置磁场: 未找到磁场控制面板", "ERROR"},
                                            {"流程完成", "ERROR"}}));
}

// Hands the outcome to the page's completion slot directly, with no run behind it. The error text
// is logged without a step name in front, followed by the usual end line.
TEST_F(FlowRunTest, TheWorkersOwnErrorReachesTheLog)
{
    // The outcome the worker sends when an error escapes the runner: no step, only its text.
    FlowResult failure;
    failure.error_message = QStringLiteral("流程已在运行中");
    window->on_flow_completed(failure);
    EXPECT_EQ(log(), (std::vector<LogEntry>{{"流程已在运行中", "ERROR"}, {"流程完成", "ERROR"}}));
    EXPECT_TRUE(window->btn_run_flow->isEnabled());
}

// The run keeps its own list of steps from the launch. The page's list can be cut, changed or
// replaced meanwhile without altering which steps run.
TEST_F(FlowRunTest, EditsDuringARunLeaveTheRunAsStarted)
{
    auto first = step(ActionType::DELAY, ActionResult(true, "一"), Mode::BLOCK);
    auto second = step(ActionType::DELAY);
    auto third = step(ActionType::DELAY);
    window->run_flow();
    // The edits have to fall inside the run, so the test first waits until the worker is held in
    // the first step.
    ASSERT_TRUE(first->wait_entered());

    // Index 1 is the second step. It leaves the page's list, yet its calls() must be 1 at the end.
    window->remove_flow_step(1);
    third->set_config(device("changed"));
    // A preset with one delay step; loading it replaces the page's list, hence the size of 1
    // below.
    FlowPreset other{"别的", "", "c", "u", {{QStringLiteral("延时等待"), {}}}};
    ASSERT_TRUE(window->_load_flow_from_preset(other, other.name));
    EXPECT_EQ(window->flow_actions.size(), 1);
    // Loading a flow must not give the run button back while the worker is busy.
    EXPECT_FALSE(window->btn_run_flow->isEnabled());

    first->release();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(second->calls(), 1);
    EXPECT_EQ(third->calls(), 1);
    EXPECT_EQ(log().back(), (LogEntry{"流程完成", "SUCCESS"}));
}

// The context is built anew at each launch: the same step sees 0 entries in the first run and 1 in
// the second, after the link was set between them.
TEST_F(FlowRunTest, TheMagneticFieldLinkGoesIntoTheContext)
{
    auto a = step(ActionType::MAGNETIC_FIELD_ON);
    window->run_flow();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(a->context_size(), 0);

    window->magnetic_field_link = std::make_shared<MagneticFieldPanelLink>();
    window->run_flow();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(a->context_size(), 1);
}

// The delay lasts an hour, so the test can finish only if closing the window interrupts the sleep
// and does not wait for it.
TEST_F(FlowRunTest, ClosingDuringALongDelayEndsTheRunAtOnce)
{
    auto delay = create_action(ActionType::DELAY);
    StepConfig c;
    c.set("delay_seconds", 3600.0);
    delay->set_config(c);
    window->flow_actions.append(delay);
    window->run_flow();
    // Waits for the step's start line, so that the close comes after the delay step has begun and
    // not before the worker reached it.
    ASSERT_TRUE(wait_until([this] { return !log().empty() && log().back().message == QStringLiteral("执行: 延时等待"); }));
    // A QPointer does not own the worker and turns null when the worker is deleted, so it can
    // still be read after the window is gone.
    QPointer<FlowWorker> worker = window->flow_worker;
    ASSERT_FALSE(worker.isNull());
    EXPECT_TRUE(window->close());
    // The sleeping step was woken: the worker's thread is done (it then deletes itself).
    EXPECT_TRUE(worker.isNull() || worker->isFinished());
    // TearDown skips its waits once window is empty, so the test waits for the worker's deletion
    // itself, through a lambda that does not touch the window.
    window.reset();
    EXPECT_TRUE(wait_until([&worker] { return worker.isNull(); }));
}

// ---- against the simulated bench ----

TEST(FlowOnTheBench, SupplyMeterThermalAndScopeStepsThroughTheDeviceManager)
{
    set_dialog_run_handler(nullptr);
    std::vector<MessageBoxRequest> boxes;
    // Answers OK at once and records the request, so that no modal box holds up the test. The
    // handler refers to the local vector and therefore has to be removed before the test returns.
    set_message_box_handler([&boxes](const MessageBoxRequest& r) {
        boxes.push_back(r);
        return QMessageBox::Ok;
    });
    SimulatedBench bench;
    auto psu = bench.supply("RIGOL");
    auto dmm = bench.multimeter("KEITHLEY");
    const QString psu_rs = bench.resource_of(psu, SimTransportKind::HISLIP);
    const QString dmm_rs = bench.resource_of(dmm, SimTransportKind::HISLIP);
    auto thermal = bench.thermal_meter(ThermalDialect::NETZSCH);
    auto scope = bench.scope("TEKTRONIX");
    const QString thermal_rs = bench.resource_of(thermal, SimTransportKind::PTY);
    const QString scope_rs = bench.resource_of(scope, SimTransportKind::HISLIP);
    const QStringList listed{psu_rs, dmm_rs, thermal_rs, scope_rs};
    // The first factory throws, so initialize() can succeed only through the second, which lists
    // the bench's four addresses.
    auto manager = std::make_unique<DeviceManager>(
        []() -> std::shared_ptr<ResourceManager> { throw std::runtime_error("no system VISA in tests"); },
        [listed] { return std::make_shared<SoftwareResourceManager>(listed); });
    ASSERT_TRUE(manager->initialize());
    // The devices are connected before the manager is moved into the window; from then on it is
    // reached through window.device_manager.
    ASSERT_NE(manager->connect_device(psu_rs), nullptr);
    ASSERT_NE(manager->connect_device(dmm_rs), nullptr);
    ASSERT_NE(manager->connect_device(thermal_rs), nullptr);
    ASSERT_NE(manager->connect_device(scope_rs), nullptr);

    // Declared before the window, so the folder outlives it. Presets and the screenshot go there.
    QTemporaryDir tmp;
    MainWindow window(std::move(manager));
    window.preset_manager = std::make_shared<PresetManager>(tmp.filePath("presets"));
    // Drops lines logged while the window was being built.
    window.log_text->clear();
    // Starts from the new step's own configuration and overrides the given settings, so entries
    // not named here keep their defaults.
    auto add = [&window](ActionType type, std::initializer_list<ConfigRecord::Item> settings) {
        auto a = create_action(type, window.device_manager.get());
        StepConfig c = a->get_config();
        for (const auto& s : settings)
            c.set(s.first, s.second);
        a->set_config(c);
        window.flow_actions.append(a);
    };
    add(ActionType::SET_POWER, {{"device", psu_rs}, {"channel", 1}, {"voltage", 5.0}, {"current", 0.1}});
    add(ActionType::POWER_ON, {{"device", psu_rs}, {"channel", 1}});
    // Three readings without a pause, which must become the three data records checked at the end.
    add(ActionType::MEASURE, {{"device", dmm_rs}, {"measure_count", 3}, {"interval_ms", 0.0}});
    add(ActionType::POWER_OFF, {{"device", psu_rs}, {"channel", 1}});
    add(ActionType::THERMAL_SET_TEMPERATURE, {{"device", thermal_rs}, {"temperature", 42.5}});
    const QString shot = tmp.filePath("shot.png");
    add(ActionType::SCOPE_SCREENSHOT, {{"device", scope_rs}, {"save_path", shot}});
    // Forgets the messages exchanged while connecting, so the searches below see what the flow
    // sent.
    psu->traffic().clear();
    dmm->traffic().clear();

    window.run_flow();
    ASSERT_TRUE(wait_until([&window] { return window.btn_run_flow->isEnabled(); }, 20000));
    const auto entries = log_entries(window.log_text);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), (LogEntry{"流程完成", "SUCCESS"})) << entries.size();
    EXPECT_TRUE(boxes.empty());

    // The supply saw the set points and both output switches, in order.
    const QStringList psu_wire = psu->traffic().messages();
    // Gives the position of the first message containing the text, ignoring case, or -1 if there
    // is none.
    const auto index_of = [&psu_wire](const QString& needle) {
        for (int i = 0; i < psu_wire.size(); ++i)
            if (psu_wire[i].contains(needle, Qt::CaseInsensitive))
                return i;
        return -1;
    };
    EXPECT_GE(index_of("VOLT"), 0) << psu_wire.join(" | ").toStdString();
    EXPECT_GE(index_of("CURR"), 0) << psu_wire.join(" | ").toStdString();
    const int on = index_of("ON");
    const int off = index_of("OFF");
    EXPECT_GE(on, 0) << psu_wire.join(" | ").toStdString();
    // This also proves that the OFF message exists: a missing one gives -1, which is not greater
    // than a position of 0 or more.
    EXPECT_GT(off, on) << psu_wire.join(" | ").toStdString();
    // Switching the output off leaves the set point at the 5.0 the first step sent.
    EXPECT_EQ(psu->voltage_setpoint(1), 5.0);
    EXPECT_FALSE(psu->output(1));
    EXPECT_FALSE(dmm->traffic().messages().isEmpty());

    EXPECT_EQ(thermal->target_temperature(), 42.5);
    EXPECT_EQ(scope->screenshots(), 1);
    // QFileInfo reports size 0 for a missing file, so this covers both a file never written and an
    // empty one.
    EXPECT_TRUE(QFileInfo(shot).size() > 0) << shot.toStdString();

    ASSERT_EQ(window.data_records.size(), 3);
    for (const DataRecord& r : window.data_records) {
        EXPECT_EQ(r.unit, QStringLiteral("V"));
        EXPECT_EQ(r.device, QStringLiteral("自动化"));
        EXPECT_TRUE(r.value.has_value());
    }
    // The buttons return before the worker is deleted, so its end is awaited here, before the
    // locals go out of scope.
    EXPECT_TRUE(wait_until([&window] { return window.flow_worker.isNull(); }));
    set_message_box_handler(nullptr);
}

// An instrument's words in a step's failure reach the run log as text: the supply refuses a set
// point with an error entry that holds markup, and the line shows it literally, naming no file.
TEST(FlowOnTheBench, ARefusalHoldingMarkupShowsInTheRunLogAsText)
{
    set_dialog_run_handler(nullptr);
    std::vector<MessageBoxRequest> boxes;
    set_message_box_handler([&boxes](const MessageBoxRequest& r) {
        boxes.push_back(r);
        return QMessageBox::Ok;
    });
    HostileText hostile;
    OpenWatch watch(hostile.file);
    // If the watch were not working, the count of 0 opens at the end would prove nothing.
    ASSERT_TRUE(watch.watching());
    SimulatedBench bench;
    auto psu = bench.supply("RIGOL");
    const QString psu_rs = bench.resource_of(psu, SimTransportKind::HISLIP);
    const QStringList listed{psu_rs};
    auto manager = std::make_unique<DeviceManager>(
        []() -> std::shared_ptr<ResourceManager> { throw std::runtime_error("no system VISA in tests"); },
        [listed] { return std::make_shared<SoftwareResourceManager>(listed); });
    ASSERT_TRUE(manager->initialize());
    ASSERT_NE(manager->connect_device(psu_rs), nullptr);
    const QString refusal = hostile.text;
    // From here on the supply answers a voltage setting with error -222 and the markup as its
    // text. It is installed after connecting, and the text is captured by value.
    psu->on("CH#:VOLTage", [refusal](const ScpiCall&) -> ScpiReply { throw ScpiError{-222, refusal}; });

    QTemporaryDir tmp;
    MainWindow window(std::move(manager));
    window.preset_manager = std::make_shared<PresetManager>(tmp.filePath("presets"));
    window.log_text->clear();
    auto a = create_action(ActionType::SET_POWER, window.device_manager.get());
    StepConfig c = a->get_config();
    // Naming the device is enough; voltage and current keep the step's defaults, as the supply
    // refuses any set point.
    c.set("device", psu_rs);
    a->set_config(c);
    window.flow_actions.append(a);

    window.run_flow();
    ASSERT_TRUE(wait_until([&window] { return window.btn_run_flow->isEnabled(); }, 20000));
    // Painting makes the log lay out and draw its content, the point at which an image named in
    // markup would be fetched. The count of opens is read after this.
    paint_window(window.log_text);
    const QStringList lines = window.log_text->toPlainText().split('\n');
    const auto failed = std::find_if(lines.begin(), lines.end(), [&](const QString& l) { return l.contains("设置失败"); });
    ASSERT_NE(failed, lines.end()) << lines.join(" | ").toStdString();
    // toPlainText() leaves out tags that were taken as markup, so finding the text unchanged
    // between the quotes shows that it was inserted literally.
    EXPECT_TRUE(failed->endsWith(QStringLiteral("设置失败: 电压: -222,\"") + hostile.text + QStringLiteral("\"")))
        << failed->toStdString();
    EXPECT_FALSE(holds_image(window.log_text->document()));
    EXPECT_EQ(watch.opens(), 0);
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(wait_until([&window] { return window.flow_worker.isNull(); }));
    set_message_box_handler(nullptr);
}

}  // namespace
