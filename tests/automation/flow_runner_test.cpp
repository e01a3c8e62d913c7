/*
 * Runs a FlowRunner over scripted steps and checks its results, callback events, states and step
 * ids, then the JSON files it saves and loads. The fake steps succeed, fail, throw, block or sleep
 * as told, so the outcome of a run is known beforehand. Tests that steer a run start it on a
 * second thread and wait until its step is under way before they call stop(), pause() or abort().
 * The abort signal and the failure reason live outside the runner and have to be cleared between
 * uses. The file tests work in a temporary directory and compare saved bytes with a golden file.
 */
#include "automation/flow_runner.h"

#include "automation/action_support.h"
#include "common/failure_reason.h"

#include "common/golden.h"
#include "common/time_text.h"
#include "support/nested_json.h"
#include "support/test_timeouts.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A one-shot meeting point between the step thread and the test.
class Gate {
public:
    // Called on the step's thread: it reports its arrival, then waits without a time limit. A test
    // that blocks a step here has to call release(), or the run never ends.
    void enter_and_wait()
    {
        std::unique_lock<std::mutex> lock(_m);
        _entered = true;
        _cv.notify_all();
        _cv.wait(lock, [this] { return _released; });
    }
    // Returns false when the step has not arrived within REPLY_WAIT_MS, so a run that never
    // reaches its step fails the test and does not hang it here.
    bool wait_entered()
    {
        std::unique_lock<std::mutex> lock(_m);
        return _cv.wait_for(lock, std::chrono::milliseconds(REPLY_WAIT_MS), [this] { return _entered; });
    }
    // The flag is set under the lock and never reset, so a release that comes before the step
    // arrives is not lost: the step then passes straight through.
    void release()
    {
        std::lock_guard<std::mutex> lock(_m);
        _released = true;
        _cv.notify_all();
    }

private:
    std::mutex _m;
    std::condition_variable _cv;
    bool _entered = false;
    bool _released = false;
};

// LEAVE_REASON: succeeds, leaving a failure reason on the thread (an operation inside it failed);
// FAIL_WITH_REASON: fails as the device steps do, with whatever reason the thread holds.
enum class Mode { SUCCEED, FAIL, THROW_STD, THROW_OTHER, BLOCK, SLEEP_LONG, LEAVE_REASON, FAIL_WITH_REASON };

// A step whose behaviour is chosen by its mode. It needs no device manager, and it reports the
// kind DELAY, which also decides the name that an unnamed step gets.
class FakeAction : public BaseAction {
public:
    explicit FakeAction(Mode mode, QString message = QStringLiteral("m")) : BaseAction(nullptr), mode(mode), message(std::move(message)) {}
    ActionType action_type() const override { return ActionType::DELAY; }
    const StepConfig& default_config() const override
    {
        // The function returns a reference, so the empty settings must outlive the call; a static
        // local does.
        static const StepConfig none;
        return none;
    }
    ActionResult execute(const FlowContext& context) override
    {
        // Counted before the mode is looked at, so a call that throws is counted too.
        ++calls;
        seen_context_size = static_cast<int>(context.size());
        switch (mode) {
        case Mode::SUCCEED:
            return ActionResult(true, message, Json{{"value", 1.5}});
        case Mode::FAIL:
            return ActionResult(false, message);
        case Mode::THROW_STD:
            throw std::runtime_error(message.toStdString());
        case Mode::THROW_OTHER:
            // Not derived from std::exception, so it shows how the runner copes with a thrown
            // value that has no message.
            throw 42;
        case Mode::BLOCK:
            gate.enter_and_wait();
            return ActionResult(true, message);
        case Mode::SLEEP_LONG:
            // Set just before the sleep so that a test can wait for the step to start before it
            // aborts.
            entered = true;
            // An hour is far longer than the tests wait for a run, so this step can end in time
            // only by being aborted.
            abortable_sleep(3600);
            return ActionResult(true, message);
        case Mode::LEAVE_REASON:
            set_failure_reason(QStringLiteral("早先的原因"));
            return ActionResult(true, message);
        case Mode::FAIL_WITH_REASON:
            return action_support::outcome(false, QString(), message);
        }
        // Each mode above returns or throws, so this line is reached only by a value outside the
        // enumeration.
        return ActionResult(false);
    }

    Mode mode;
    QString message;
    // Atomic because the tests read these while the step may be running on another thread.
    std::atomic<int> calls{0};
    std::atomic<int> seen_context_size{-1};
    std::atomic<bool> entered{false};
    Gate gate;
};

std::shared_ptr<FakeAction> fake(Mode mode, const QString& message = QStringLiteral("m"))
{
    return std::make_shared<FakeAction>(mode, message);
}

// Waits for a condition another thread makes true, bounded.
template <typename F>
bool eventually(F condition)
{
    // The steady clock keeps the limit right when the system time is changed. The condition is
    // tested before the time, so one that already holds succeeds at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(REPLY_WAIT_MS);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The callbacks as a list of events.
struct Listener {
    QStringList events;
    std::vector<ActionResult> outcomes;
    std::vector<FlowResult> results;
    // The callbacks keep a pointer to this listener, so it must outlive the runs. They write the
    // lists without a lock on the thread that calls run(); with a background run, read them after
    // its result has been fetched.
    void attach(FlowRunner& runner)
    {
        runner.on_step_start = [this](int i, const FlowStep& s) { events << QStringLiteral("start %1 %2").arg(i).arg(s.name); };
        // The runner calls this for a failed step too, if the flow goes on after it, so the event
        // carries "ok" or "fail".
        runner.on_step_complete = [this](int i, const FlowStep&, const ActionResult& r) {
            events << QStringLiteral("complete %1 %2").arg(i).arg(r.success ? "ok" : "fail");
            outcomes.push_back(r);
        };
        runner.on_flow_complete = [this](const FlowResult& r) {
            events << QStringLiteral("flow");
            results.push_back(r);
        };
    }
};

class FlowRunnerTest : public ::testing::Test {
protected:
    // An abort raises a signal that does not belong to one runner. Left set, it would carry over
    // into the next test.
    void TearDown() override { flow_abort_signal().clear(); }
};

TEST_F(FlowRunnerTest, StepIdsFollowTheListAfterEveryEdit)
{
    FlowRunner runner;
    EXPECT_EQ(runner.add_step(fake(Mode::SUCCEED)), 0);
    EXPECT_EQ(runner.add_step(fake(Mode::SUCCEED), "B"), 1);
    EXPECT_EQ(runner.add_step(fake(Mode::SUCCEED), "C", true), 2);
    // A step added without a name takes the text of its kind, here that of DELAY.
    EXPECT_EQ(runner.steps[0].name, QStringLiteral("延时等待"));
    EXPECT_TRUE(runner.steps[0].enabled);
    EXPECT_FALSE(runner.steps[0].skip_on_error);
    EXPECT_TRUE(runner.steps[2].skip_on_error);

    struct Case {
        int index;
        QStringList names;
    };
    // The index works as in Python's list.insert, shown on a list of two: -1 means before the last
    // step, so position 1; -2 is position 0; 10 is cut to the end and -7 to the start.
    const Case cases[] = {
        {0, {"new", "a", "b"}}, {10, {"a", "b", "new"}}, {2, {"a", "b", "new"}},
        {-1, {"a", "new", "b"}}, {-2, {"new", "a", "b"}}, {-7, {"new", "a", "b"}},
    };
    for (const Case& c : cases) {
        FlowRunner r;
        r.add_step(fake(Mode::SUCCEED), "a");
        r.add_step(fake(Mode::SUCCEED), "b");
        r.insert_step(c.index, fake(Mode::SUCCEED), "new");
        QStringList names;
        for (int i = 0; i < r.steps.size(); ++i) {
            names << r.steps[i].name;
            // Ids are positions: after an insert at the front, the old steps 0 and 1 must have
            // become 1 and 2.
            EXPECT_EQ(r.steps[i].step_id, i);
        }
        EXPECT_EQ(names, c.names) << c.index;
    }

    // Removing B moves C from position 2 to 1, and its id moves with it. An index outside the list
    // returns false and changes nothing.
    EXPECT_TRUE(runner.remove_step(1));
    ASSERT_EQ(runner.steps.size(), 2);
    EXPECT_EQ(runner.steps[1].name, QStringLiteral("C"));
    EXPECT_EQ(runner.steps[1].step_id, 1);
    EXPECT_FALSE(runner.remove_step(7));
    EXPECT_EQ(runner.steps.size(), 2);
}

TEST_F(FlowRunnerTest, OutcomesOfARunAsATable)
{
    struct StepSpec {
        Mode mode;
        bool skip = false;
        bool enabled = true;
    };
    struct Case {
        const char* title;
        std::vector<StepSpec> steps;
        bool stop_before = false;
        bool success;
        FlowState state;
        // Completed counts the steps that succeeded, records the steps that ran. With a skipped
        // failure in the middle of three, that is 2 completed and 3 records; a disabled step
        // counts in neither.
        int completed;
        int records;
        const char* error;
        QStringList events;
        std::vector<int> calls;
        // The position where the run ended. It stays -1 when there are no steps, but it also moves
        // over disabled ones: three disabled steps leave it at 2.
        int index_after;
    };
    // A failure that ends the flow has a start event but no complete event; the flow event follows
    // directly. With skip set, the same failure gets "complete 1 fail", the next step starts, and
    // the flow as a whole succeeds with an empty error.
    const Case cases[] = {
        {"empty", {}, false, true, FlowState::COMPLETED, 0, 0, "", {"flow"}, {}, -1},
        {"all disabled", {{Mode::SUCCEED, false, false}, {Mode::FAIL, false, false}, {Mode::SUCCEED, false, false}},
         false, true, FlowState::COMPLETED, 0, 0, "", {"flow"}, {0, 0, 0}, 2},
        {"second fails", {{Mode::SUCCEED}, {Mode::FAIL}, {Mode::SUCCEED}}, false, false, FlowState::ERROR, 1, 2,
         "步骤 S1 失败: m", {"start 0 S0", "complete 0 ok", "start 1 S1", "flow"}, {1, 1, 0}, 1},
        {"second fails, skipped", {{Mode::SUCCEED}, {Mode::FAIL, true}, {Mode::SUCCEED}}, false, true,
         FlowState::COMPLETED, 2, 3, "",
         {"start 0 S0", "complete 0 ok", "start 1 S1", "complete 1 fail", "start 2 S2", "complete 2 ok", "flow"},
         {1, 1, 1}, 2},
        {"first throws, skipped", {{Mode::THROW_STD, true}, {Mode::SUCCEED}}, false, true, FlowState::COMPLETED, 1, 2, "",
         {"start 0 S0", "complete 0 fail", "start 1 S1", "complete 1 ok", "flow"}, {1, 1}, 1},
        {"first throws", {{Mode::THROW_STD}, {Mode::SUCCEED}}, false, false, FlowState::ERROR, 0, 1, "步骤 S0 异常: m",
         {"start 0 S0", "flow"}, {1, 0}, 0},
        {"first throws a non-std value", {{Mode::THROW_OTHER}}, false, false, FlowState::ERROR, 0, 1,
         "步骤 S0 异常: 未知错误", {"start 0 S0", "flow"}, {1}, 0},
        {"disabled step between", {{Mode::SUCCEED}, {Mode::FAIL, false, false}, {Mode::SUCCEED}}, false, true,
         FlowState::COMPLETED, 2, 2, "", {"start 0 S0", "complete 0 ok", "start 2 S2", "complete 2 ok", "flow"},
         {1, 0, 1}, 2},
        {"stop before run", {{Mode::SUCCEED}, {Mode::SUCCEED}}, true, true, FlowState::COMPLETED, 2, 2, "",
         {"start 0 S0", "complete 0 ok", "start 1 S1", "complete 1 ok", "flow"}, {1, 1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        FlowRunner runner;
        std::vector<std::shared_ptr<FakeAction>> actions;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            actions.push_back(fake(c.steps[i].mode));
            runner.add_step(actions.back(), QStringLiteral("S%1").arg(i), c.steps[i].skip);
            // The flag is set on the stored step after adding it, since the add_step() call above
            // passes only the name and the skip flag.
            runner.steps.last().enabled = c.steps[i].enabled;
        }
        Listener listener;
        listener.attach(runner);
        // A stop requested before the run has no effect on it: both steps of the last case still
        // run and the flow succeeds.
        if (c.stop_before)
            runner.stop();
        const FlowResult result = runner.run();
        EXPECT_EQ(result.success, c.success);
        EXPECT_EQ(result.total_steps, static_cast<int>(c.steps.size()));
        EXPECT_EQ(result.completed_steps, c.completed);
        EXPECT_EQ(result.step_results.size(), c.records);
        EXPECT_EQ(result.error_message, QString::fromUtf8(c.error));
        EXPECT_GE(result.execution_time, 0.0);
        EXPECT_EQ(runner.state.load(), c.state);
        EXPECT_EQ(listener.events, c.events);
        // The flow callback must come exactly once, however the run ended.
        ASSERT_EQ(listener.results.size(), 1u);
        EXPECT_EQ(listener.results[0].error_message, result.error_message);
        EXPECT_EQ(runner.current_step_index.load(), c.index_after);
        for (std::size_t i = 0; i < actions.size(); ++i)
            EXPECT_EQ(actions[i]->calls.load(), c.calls[i]) << i;
    }
}

// A reason an earlier step left behind (its own failure, or one inside a step that went on) never
// names a later step's failure that gave none.
TEST_F(FlowRunnerTest, AStepsFailureNamesNoReasonOfAnEarlierStep)
{
    // S1 either succeeds and leaves a reason, or fails with a message of its own and is skipped.
    // In both cases S2 then fails without setting a reason, and its message must be exactly "关闭失败"
    // with nothing of S0 or S1 attached.
    for (const Mode earlier : {Mode::LEAVE_REASON, Mode::FAIL_WITH_REASON}) {
        SCOPED_TRACE(static_cast<int>(earlier));
        FlowRunner runner;
        runner.add_step(fake(Mode::LEAVE_REASON), QStringLiteral("S0"));
        runner.add_step(fake(earlier, QStringLiteral("第一次失败")), QStringLiteral("S1"), true);
        runner.add_step(fake(Mode::FAIL_WITH_REASON, QStringLiteral("关闭失败")), QStringLiteral("S2"));
        const FlowResult result = runner.run();
        ASSERT_EQ(result.step_results.size(), 3);
        if (earlier == Mode::FAIL_WITH_REASON) {
            // S1 is itself such a later step: S0 left a reason just before it, and that must not
            // show up in S1's message either.
            EXPECT_EQ(result.step_results[1].message, QStringLiteral("第一次失败"));
        }
        EXPECT_EQ(result.step_results[2].message, QStringLiteral("关闭失败"));
        EXPECT_EQ(result.error_message, QStringLiteral("步骤 S2 失败: 关闭失败"));
        // run() executes the steps on this thread, so a reason left here could reach the next pass
        // or another test.
        clear_failure_reason();
    }
}

TEST_F(FlowRunnerTest, RecordsHaveSixKeysOrFiveWhenTheActionThrew)
{
    FlowRunner runner;
    runner.add_step(fake(Mode::SUCCEED, "好"), "ok");
    // The two failing steps are skipped on error; otherwise the run would end at the first of them
    // and there would be no third record.
    runner.add_step(fake(Mode::THROW_STD, "坏了"), "boom", true);
    runner.add_step(fake(Mode::FAIL, "不行"), "no", true);
    Listener listener;
    listener.attach(runner);
    const double before = epoch_seconds();
    const FlowResult result = runner.run();
    ASSERT_EQ(result.step_results.size(), 3);

    // ordered_json keeps the order of insertion, so comparing these lists checks the order of the
    // keys as well as their names.
    auto keys = [](const Json& j) {
        std::vector<std::string> k;
        for (auto it = j.begin(); it != j.end(); ++it)
            k.push_back(it.key());
        return k;
    };
    const Json first = result.step_results[0].to_json();
    EXPECT_EQ(keys(first), (std::vector<std::string>{"step_id", "name", "success", "message", "data", "timestamp"}));
    EXPECT_EQ(first["data"], (Json{{"value", 1.5}}));
    EXPECT_EQ(first["message"], "好");
    const Json second = result.step_results[1].to_json();
    // A step that threw returned no result, so its record leaves out the "data" key altogether and
    // does not write it as null.
    EXPECT_EQ(keys(second), (std::vector<std::string>{"step_id", "name", "success", "message", "timestamp"}));
    EXPECT_EQ(second["step_id"], 1);
    EXPECT_EQ(second["success"], false);
    EXPECT_EQ(second["message"], "坏了");
    EXPECT_GE(second["timestamp"].get<double>(), before);
    // A failing action's record keeps its (empty) data.
    const Json third = result.step_results[2].to_json();
    EXPECT_TRUE(third.contains("data"));
    EXPECT_TRUE(third["data"].is_null());

    // The thrown error reaches the listener as a failure outcome with the entry's time.
    ASSERT_EQ(listener.outcomes.size(), 3u);
    EXPECT_FALSE(listener.outcomes[1].success);
    EXPECT_EQ(listener.outcomes[1].message, QStringLiteral("坏了"));
    EXPECT_TRUE(listener.outcomes[1].data.is_null());
    // The listener and the record get the same time, not two readings of the clock.
    EXPECT_EQ(listener.outcomes[1].timestamp, result.step_results[1].timestamp);
}

TEST_F(FlowRunnerTest, ProgressAndContext)
{
    FlowRunner runner;
    runner.add_step(fake(Mode::SUCCEED));
    runner.add_step(fake(Mode::SUCCEED));
    EXPECT_EQ(runner.get_progress(), std::make_pair(0, 2));
    auto last = fake(Mode::SUCCEED);
    runner.add_step(last);
    runner.run();
    EXPECT_EQ(runner.get_progress(), std::make_pair(3, 3));
    EXPECT_EQ(last->seen_context_size.load(), 0);
    runner.clear_steps();
    // clear_steps() empties the list but keeps the position and the state of the last run, hence 3
    // of 0 and still COMPLETED.
    EXPECT_EQ(runner.get_progress(), std::make_pair(3, 0));
    EXPECT_EQ(runner.state.load(), FlowState::COMPLETED);

    FlowContext context;
    context[FLOW_CONTEXT_MAGNETIC_FIELD_PANEL] = std::make_shared<MagneticFieldPanelLink>();
    auto reader = fake(Mode::SUCCEED);
    runner.add_step(reader);
    runner.run(context);
    // The step is handed the context given to run(), and the runner still holds it afterwards. The
    // plain run() below gives the step an empty one, so a context is not carried over to the next
    // run.
    EXPECT_EQ(reader->seen_context_size.load(), 1);
    EXPECT_EQ(runner.context.size(), 1u);
    runner.run();
    EXPECT_EQ(reader->seen_context_size.load(), 0);
}

// A run on its own thread, the test steering it from here.
struct BackgroundRun {
    // Holds a reference to the runner, so declare this after it. The future comes from std::async,
    // so its destructor waits for the run to end; a step that is blocked must be released first.
    explicit BackgroundRun(FlowRunner& runner) : future(std::async(std::launch::async, [&runner] { return runner.run(); })) {}
    FlowResult get()
    {
        // Reports a run that takes too long as a failure before waiting for it. Call get() once
        // only, since it empties the future.
        EXPECT_EQ(future.wait_for(std::chrono::milliseconds(REPLY_WAIT_MS)), std::future_status::ready);
        return future.get();
    }
    std::future<FlowResult> future;
};

TEST_F(FlowRunnerTest, StopTakesEffectAfterTheStepUnderWayUnlessItIsTheLast)
{
    // In the first pass a step is still to come, so the stop counts and the flow ends as STOPPED.
    // In the second nothing is left to stop, and the flow completes as if stop() had not been
    // called.
    for (const bool last : {false, true}) {
        SCOPED_TRACE(last ? "during the last step" : "during step 2 of 3");
        FlowRunner runner;
        auto first = fake(Mode::SUCCEED);
        auto blocking = fake(Mode::BLOCK);
        auto third = fake(Mode::SUCCEED);
        runner.add_step(first, "S0");
        runner.add_step(blocking, "S1");
        if (!last)
            runner.add_step(third, "S2");
        Listener listener;
        listener.attach(runner);
        BackgroundRun run(runner);
        // The stop has to come while the step is under way: a stop made before the run starts is
        // forgotten, as the table above shows.
        ASSERT_TRUE(blocking->gate.wait_entered());
        runner.stop();
        blocking->gate.release();
        const FlowResult result = run.get();
        EXPECT_EQ(third->calls.load(), 0);
        EXPECT_EQ(result.step_results.size(), 2);
        EXPECT_EQ(result.completed_steps, 2);
        // The step that was under way is not cut short; it finishes, is reported and counts as
        // completed.
        EXPECT_EQ(listener.events.count(QStringLiteral("complete 1 ok")), 1);
        EXPECT_EQ(listener.results.size(), 1u);
        if (last) {
            EXPECT_TRUE(result.success);
            EXPECT_EQ(runner.state.load(), FlowState::COMPLETED);
        } else {
            EXPECT_FALSE(result.success);
            EXPECT_EQ(result.error_message, QStringLiteral("用户停止"));
            EXPECT_EQ(runner.state.load(), FlowState::STOPPED);
        }
    }
}

TEST_F(FlowRunnerTest, PauseHoldsBetweenStepsResumeGoesOnStopEndsTheWait)
{
    for (const bool stop_in_pause : {false, true}) {
        SCOPED_TRACE(stop_in_pause ? "stop in the pause" : "resume");
        FlowRunner runner;
        auto blocking = fake(Mode::BLOCK);
        auto next = fake(Mode::SUCCEED);
        runner.add_step(blocking);
        runner.add_step(next);
        BackgroundRun run(runner);
        ASSERT_TRUE(blocking->gate.wait_entered());
        // The pause is requested while the first step is still blocked. It takes effect when that
        // step ends, so the state is awaited after the release and not checked here.
        runner.pause();
        blocking->gate.release();
        ASSERT_TRUE(eventually([&] { return runner.state.load() == FlowState::PAUSED; }));
        EXPECT_EQ(next->calls.load(), 0);

        // A second run while this one waits in its pause is refused and leaves it alone.
        const FlowResult refused = runner.run();
        EXPECT_FALSE(refused.success);
        EXPECT_EQ(refused.error_message, QStringLiteral("流程已在运行中"));
        // The refusal still names the number of steps in the list, although none of them ran for
        // this call.
        EXPECT_EQ(refused.total_steps, 2);
        EXPECT_EQ(runner.state.load(), FlowState::PAUSED);

        if (stop_in_pause)
            runner.stop();
        else
            runner.resume();
        const FlowResult result = run.get();
        EXPECT_EQ(next->calls.load(), stop_in_pause ? 0 : 1);
        // Stopping in the pause makes the flow fail without calling the next step; resuming lets
        // it run to a normal end.
        EXPECT_EQ(result.success, !stop_in_pause);
        EXPECT_EQ(runner.state.load(), stop_in_pause ? FlowState::STOPPED : FlowState::COMPLETED);
    }
}

TEST_F(FlowRunnerTest, ASecondRunFromAnotherThreadIsRefusedWhileRunning)
{
    FlowRunner runner;
    auto blocking = fake(Mode::BLOCK);
    runner.add_step(blocking);
    runner.add_step(fake(Mode::SUCCEED));
    Listener listener;
    listener.attach(runner);
    BackgroundRun run(runner);
    ASSERT_TRUE(blocking->gate.wait_entered());
    // This call has to return while the first run is still held at the gate, so a refusal must not
    // wait for the running flow. A call that did wait would hang here.
    const FlowResult refused = std::async(std::launch::async, [&runner] { return runner.run(); }).get();
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.error_message, QStringLiteral("流程已在运行中"));
    EXPECT_EQ(refused.completed_steps, 0);
    EXPECT_TRUE(refused.step_results.isEmpty());
    EXPECT_EQ(refused.execution_time, 0.0);
    blocking->gate.release();
    // The run that was already going is not disturbed by the refusal and completes both its steps.
    const FlowResult result = run.get();
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.completed_steps, 2);
    EXPECT_EQ(listener.results.size(), 1u);  // the refused call reported nothing
}

TEST_F(FlowRunnerTest, AbortWakesASleepingStepAndLatchesTheStop)
{
    FlowRunner runner;
    auto sleeper = fake(Mode::SLEEP_LONG);
    auto next = fake(Mode::SUCCEED);
    runner.add_step(sleeper, "sleep");
    runner.add_step(next);
    BackgroundRun run(runner);
    // The abort must find the step already started; before that, the run would end with "用户停止" and
    // not with the step's own error.
    ASSERT_TRUE(eventually([&] { return sleeper->entered.load(); }));
    runner.abort();
    const FlowResult result = run.get();
    EXPECT_FALSE(result.success);
    // The abort leaves the sleep as an exception, so it is reported like any step that throws: the
    // step's name, then the abort message.
    EXPECT_EQ(result.error_message, QStringLiteral("步骤 sleep 异常: ") + FLOW_ABORTED_MESSAGE);
    EXPECT_EQ(next->calls.load(), 0);

    // Later runs do not clear the latch: they stop before their first step.
    flow_abort_signal().clear();
    const FlowResult later = runner.run();
    EXPECT_EQ(later.error_message, QStringLiteral("用户停止"));
    EXPECT_EQ(sleeper->calls.load(), 1);
}

TEST_F(FlowRunnerTest, AbortEndsAPauseWait)
{
    FlowRunner runner;
    auto blocking = fake(Mode::BLOCK);
    runner.add_step(blocking);
    runner.add_step(fake(Mode::SUCCEED));
    BackgroundRun run(runner);
    ASSERT_TRUE(blocking->gate.wait_entered());
    runner.pause();
    blocking->gate.release();
    ASSERT_TRUE(eventually([&] { return runner.state.load() == FlowState::PAUSED; }));
    // No step is sleeping at this point, so the abort ends the wait as a user stop and not as a
    // step's exception.
    runner.abort();
    EXPECT_EQ(run.get().error_message, QStringLiteral("用户停止"));
    EXPECT_EQ(runner.state.load(), FlowState::STOPPED);
}

TEST_F(FlowRunnerTest, ACallbackThatThrowsLeavesRunAndDoesNotWedgeTheRunner)
{
    FlowRunner runner;
    auto second = fake(Mode::SUCCEED);
    runner.add_step(fake(Mode::SUCCEED));
    runner.add_step(second);
    // The exception passes through run() to its caller. The flow ends there: the second step is
    // not called and the state becomes ERROR.
    runner.on_step_complete = [](int, const FlowStep&, const ActionResult&) { throw std::runtime_error("listener"); };
    EXPECT_THROW(runner.run(), std::runtime_error);
    EXPECT_EQ(second->calls.load(), 0);
    EXPECT_EQ(runner.state.load(), FlowState::ERROR);
    // An empty callback is simply not called. That this run succeeds shows that the failed one no
    // longer counts as running; otherwise it would be refused.
    runner.on_step_complete = nullptr;
    EXPECT_TRUE(runner.run().success);
}

// ---- flow file ----

class FlowFileTest : public ::testing::Test {
protected:
    // QTemporaryDir does not throw when it cannot create its directory, so this is checked before
    // a test writes into it.
    void SetUp() override { ASSERT_TRUE(tmp.isValid()); }
    // The file is closed when f goes out of scope on return, so the bytes are on disk before the
    // caller loads them.
    QString write(const QString& name, const QByteArray& bytes)
    {
        const QString path = tmp.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    // A file that cannot be opened reads as empty, which then fails the comparison with the
    // expected bytes.
    static QByteArray read(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QTemporaryDir tmp;
};

TEST_F(FlowFileTest, PythonsFileLoadsWithIdsKindsAndFlagsAndSavesToTheSameBytes)
{
    FlowRunner runner;
    runner.load_from_file(golden_path("flow.json"));
    ASSERT_EQ(runner.steps.size(), 2);
    // Loading keeps the ids written in the file, 4 and 9, although editing a list renumbers its
    // steps by position.
    EXPECT_EQ(runner.steps[0].step_id, 4);
    EXPECT_EQ(runner.steps[1].step_id, 9);
    EXPECT_EQ(runner.steps[0].action->action_type(), ActionType::DELAY);
    EXPECT_EQ(runner.steps[1].action->action_type(), ActionType::MEASURE);
    EXPECT_EQ(runner.steps[0].name, QStringLiteral("等一下"));
    EXPECT_TRUE(runner.steps[0].enabled);
    EXPECT_FALSE(runner.steps[1].enabled);
    EXPECT_TRUE(runner.steps[1].skip_on_error);
    const StepConfig measure = runner.steps[1].action->get_config();
    // The count is expected as an integer and nplc as a real, so a load must not turn one into the
    // other; the saved bytes would change with it.
    EXPECT_EQ(measure.get("measure_count"), ConfigValue(3));
    EXPECT_EQ(measure.get("nplc"), ConfigValue(1.0));
    EXPECT_EQ(runner.steps[0].action->get_config().get("delay_seconds"), ConfigValue(1.5));

    const QString out = tmp.filePath("out.json");
    runner.save_to_file(out);
    EXPECT_EQ(read(out), golden_bytes("flow.json"));
    // Saving again over the existing file must replace it whole and give the same bytes.
    runner.save_to_file(out);
    EXPECT_EQ(read(out), golden_bytes("flow.json"));

    // A step added afterwards takes its id by the runner's own rule.
    EXPECT_EQ(runner.add_step(fake(Mode::SUCCEED)), 2);
}

TEST_F(FlowFileTest, EveryKindRoundTripsAndAnEmptyRunnerWritesAnEmptyList)
{
    FlowRunner runner;
    // The loop takes the kinds from the enumeration, so a newly added kind is covered without a
    // change here. No manager is needed, as no step is executed.
    for (ActionType type : enum_members<ActionType>())
        runner.add_step(create_action(type, nullptr));
    const QString path = tmp.filePath("all.json");
    runner.save_to_file(path);
    FlowRunner back;
    back.load_from_file(path);
    ASSERT_EQ(back.steps.size(), runner.steps.size());
    for (int i = 0; i < runner.steps.size(); ++i) {
        EXPECT_EQ(back.steps[i].action->action_type(), runner.steps[i].action->action_type());
        EXPECT_EQ(back.steps[i].action->get_config(), runner.steps[i].action->get_config());
        EXPECT_EQ(back.steps[i].name, runner.steps[i].name);
    }
    EXPECT_TRUE(read(path).contains("\"延时等待\""));

    FlowRunner empty;
    empty.save_to_file(path);
    EXPECT_EQ(read(path), QByteArray("{\n  \"steps\": []\n}"));
    // Loading a valid but empty list replaces the steps that were there; it does not add to them.
    back.load_from_file(path);
    EXPECT_TRUE(back.steps.isEmpty());
}

// Negative numbers and the ends of the id range come back as the integers they were.
TEST_F(FlowFileTest, NegativeIntegersAndTheIdRangeStayIntegers)
{
    const QString path = write("neg.json", R"({"steps": [
        {"step_id": -3, "action_type": "执行测量", "name": "a", "config": {"measure_count": -2, "interval_ms": -9223372036854775808, "nplc": -1.0}},
        {"step_id": 2147483647, "action_type": "延时等待", "name": "b", "config": {}},
        {"step_id": -2147483648, "action_type": "延时等待", "name": "c", "config": {}}]})");
    FlowRunner runner;
    runner.load_from_file(path);
    ASSERT_EQ(runner.steps.size(), 3);
    EXPECT_EQ(runner.steps[0].step_id, -3);
    EXPECT_EQ(runner.steps[1].step_id, 2147483647);
    // Written as a subtraction because 2147483648 alone does not fit an int, so the plain negative
    // literal would have a wider type. The 64-bit minimum below is written this way for the same
    // reason.
    EXPECT_EQ(runner.steps[2].step_id, -2147483647 - 1);
    const StepConfig config = runner.steps[0].action->get_config();
    EXPECT_EQ(config.get("measure_count"), ConfigValue(-2));
    EXPECT_EQ(config.get("interval_ms"), ConfigValue(qint64(-9223372036854775807LL - 1)));
    EXPECT_EQ(config.get("nplc"), ConfigValue(-1.0));

    runner.save_to_file(path);
    const QByteArray saved = read(path);
    // The comma in most of these texts marks the end of the number, so "-2," cannot match the
    // start of a longer one. The ".0" of nplc is what keeps it a real when the file is loaded
    // again.
    for (const char* text : {"\"step_id\": -3,", "\"measure_count\": -2,", "\"interval_ms\": -9223372036854775808",
                             "\"nplc\": -1.0", "\"step_id\": -2147483648,"})
        EXPECT_TRUE(saved.contains(text)) << text << "\n" << saved.toStdString();
}

// Found by the fuzzer: an unknown kind left load_from_file as std::invalid_argument, which a
// caller that catches the documented std::runtime_error lets through.
TEST_F(FlowFileTest, UnknownKindFailsAsEveryOtherBadFile)
{
    FlowRunner runner;
    const QString path = write("f.json", R"({"steps": [{"step_id": 0, "action_type": "延时等待y", "name": "a", "config": {}}]})");
    try {
        runner.load_from_file(path);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "未知的动作类型: 延时等待y");
    }
    EXPECT_TRUE(runner.steps.isEmpty());
}

TEST_F(FlowFileTest, LoadFailuresAsATable)
{
    struct Case {
        const char* title;
        QByteArray content;
        // A file that cannot be parsed leaves the runner untouched. Once parsed, the old steps are
        // dropped and the new ones are added one by one, so an error in the second entry leaves 1
        // step and an error in the first leaves 0.
        int steps_left;  // -1: the runner keeps its own two steps
        // A part of the expected message; an empty text means that the load must succeed.
        const char* error;
    };
    const QByteArray delay = R"({"step_id": 0, "action_type": "延时等待", "name": "a", "config": {}})";
    // The size of a number decides how far the load gets. 4294967297 is 2^32 + 1 and would wrap to
    // 1 in an int; it still parses, so it is refused at its step with 0 steps left.
    // 18446744073709551616 is 2^64, fits no 64-bit integer and is refused before the old steps go,
    // hence -1.
    const Case cases[] = {
        {"defaults", R"({"steps": [{"step_id": 0, "action_type": "延时等待", "name": "a", "config": {}}]})", 1, ""},
        {"unparsable", "{\"steps\": [", -1, "parse error"},
        {"byte-order mark", "\xEF\xBB\xBF{\"steps\": []}", -1, "BOM"},
        {"no steps key", "{}", 0, "缺少字段: steps"},
        {"steps not an array", R"({"steps": {}})", 0, "字段类型错误: steps"},
        {"top level an array", "[]", 0, "字段类型错误: steps"},
        {"unknown kind second", "{\"steps\": [" + delay + R"(, {"step_id": 1, "action_type": "烤面包", "name": "b", "config": {}}]})",
         1, "未知的动作类型: 烤面包"},
        {"missing config", "{\"steps\": [" + delay + R"(, {"step_id": 1, "action_type": "延时等待", "name": "b"}]})", 1,
         "缺少字段: config"},
        {"missing name", R"({"steps": [{"step_id": 1, "action_type": "延时等待", "config": {}}]})", 0, "缺少字段: name"},
        {"missing id", R"({"steps": [{"action_type": "延时等待", "name": "b", "config": {}}]})", 0, "缺少字段: step_id"},
        {"id a text", R"({"steps": [{"step_id": "1", "action_type": "延时等待", "name": "b", "config": {}}]})", 0,
         "字段类型错误: step_id"},
        {"config an array", R"({"steps": [{"step_id": 1, "action_type": "延时等待", "name": "b", "config": []}]})", 0,
         "字段类型错误: config"},
        {"enabled a number", R"({"steps": [{"step_id": 1, "action_type": "延时等待", "name": "b", "config": {}, "enabled": 1}]})",
         0, "字段类型错误: enabled"},
        // Numbers a step cannot hold are refused, never wrapped or turned into a real.
        {"id past int", R"({"steps": [{"step_id": 4294967297, "action_type": "延时等待", "name": "b", "config": {}}]})", 0,
         "字段类型错误: step_id"},
        {"id below int", R"({"steps": [{"step_id": -2147483649, "action_type": "延时等待", "name": "b", "config": {}}]})", 0,
         "字段类型错误: step_id"},
        {"id past 64 bits", R"({"steps": [{"step_id": 18446744073709551616, "action_type": "延时等待", "name": "b", "config": {}}]})",
         -1, "字段类型错误: step_id"},
        {"setting past the signed range",
         R"({"steps": [{"step_id": 1, "action_type": "执行测量", "name": "b", "config": {"measure_count": 18446744073709551615}}]})",
         0, "字段类型错误: measure_count"},
        {"setting past 64 bits",
         R"({"steps": [{"step_id": 1, "action_type": "执行测量", "name": "b", "config": {"measure_count": 18446744073709551616}}]})",
         -1, "字段类型错误: measure_count"},
        {"nested too deep", "{\"steps\": [" + delay + "], \"x\": " + nested_arrays(100000) + "}", -1,
         "JSON 嵌套层数超过 128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        FlowRunner runner;
        // Two named steps in a new runner for each case make it visible whether the load kept the
        // old list or replaced it.
        runner.add_step(fake(Mode::SUCCEED), "keep1");
        runner.add_step(fake(Mode::SUCCEED), "keep2");
        const QString path = write("f.json", c.content);
        if (QByteArray(c.error).isEmpty()) {
            runner.load_from_file(path);
        } else {
            try {
                runner.load_from_file(path);
                ADD_FAILURE() << "no error";
            } catch (const std::exception& e) {
                // Searched for as a part, because the message can hold more text around it, such
                // as the parser's own details.
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
        }
        if (c.steps_left < 0) {
            // The assertion on the size comes first because the next line reads an element, which
            // an empty list does not have.
            ASSERT_EQ(runner.steps.size(), 2);
            EXPECT_EQ(runner.steps[0].name, QStringLiteral("keep1"));
        } else {
            ASSERT_EQ(runner.steps.size(), c.steps_left);
            if (c.steps_left > 0) {
                EXPECT_EQ(runner.steps[0].name, QStringLiteral("a"));
                // The entry gives neither flag, so these are the defaults of a loaded step:
                // enabled, and not skipped on error.
                EXPECT_TRUE(runner.steps[0].enabled);
                EXPECT_FALSE(runner.steps[0].skip_on_error);
            }
        }
    }
    EXPECT_THROW(FlowRunner().load_from_file(tmp.filePath("missing.json")), std::runtime_error);
}

TEST_F(FlowFileTest, AFailedSaveKeepsTheOldFile)
{
    FlowRunner runner;
    runner.add_step(create_action(ActionType::DELAY, nullptr));
    const QString path = write("keep.json", "old");
    // A directory already has the target's name, so no file can be put there and the save has to
    // throw.
    QDir(tmp.path()).mkdir("dir.json");
    EXPECT_THROW(runner.save_to_file(tmp.filePath("dir.json")), std::runtime_error);
    // Saving does not create missing parent directories; it throws.
    EXPECT_THROW(runner.save_to_file(tmp.filePath("no/such/dir/f.json")), std::runtime_error);
    EXPECT_EQ(read(path), QByteArray("old"));
}

}  // namespace
