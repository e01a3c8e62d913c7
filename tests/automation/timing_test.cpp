// Delays, the abort signal, and settings edited while a step runs.
#include "automation_test_support.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Uses the steady clock, which does not jump when the system time is set.
double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A raised signal stays raised until it is cleared, so it is cleared on both sides of a test;
// otherwise one abort would end the sleeps of later tests.
class AbortGuard {
public:
    AbortGuard() { flow_abort_signal().clear(); }
    ~AbortGuard() { flow_abort_signal().clear(); }
};

}  // namespace

TEST(DelayStep, SleepsItsLengthOnTheWallClock)
{
    AbortGuard guard;
    const auto t0 = std::chrono::steady_clock::now();
    const ActionResult r = DelayAction(nullptr, 0.5).execute();
    EXPECT_GE(seconds_since(t0), 0.5);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.message, QStringLiteral("延时 0.5 秒完成"));

    const auto t1 = std::chrono::steady_clock::now();
    // A negative length returns at once and succeeds, with the message showing the length as
    // given.
    EXPECT_EQ(DelayAction(nullptr, -1.0).execute().message, QStringLiteral("延时 -1.0 秒完成"));
    EXPECT_LT(seconds_since(t1), 0.25);

    // Sub-millisecond lengths are kept, not truncated to 0 ms.
    const auto t2 = std::chrono::steady_clock::now();
    abortable_sleep(0.0005);
    EXPECT_GE(seconds_since(t2), 0.0005);
}

TEST(DelayStep, LengthsTheClockCannotHoldThrow)
{
    AbortGuard guard;
    EXPECT_THROW(abortable_sleep(1e300), std::overflow_error);
    EXPECT_THROW(abortable_sleep(std::nan("")), std::invalid_argument);
    // 1e19 exceeds the largest signed 64-bit value, about 9.22e18. The error must come through the
    // step unchanged.
    const auto big = create_action(ActionType::DELAY, nullptr, config({{"delay_seconds", 1e19}}));
    EXPECT_THROW(big->execute(), std::overflow_error);
}

TEST(DelayStep, AbortSignalWakesALongDelay)
{
    AbortGuard guard;
    DelayAction action(nullptr, 3600.0);
    std::atomic<bool> started{false};
    QString error;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread worker([&] {
        started = true;
        error = thrown_text([&] { action.execute(); });
    });
    // Only shows that the worker runs, not that it sleeps yet. Either order works, because a
    // signal raised earlier ends a later sleep too.
    while (!started)
        std::this_thread::yield();
    flow_abort_signal().raise();
    // Joining also makes it valid to read the error text, which the worker writes without a lock.
    worker.join();
    EXPECT_LT(seconds_since(t0), 5.0);
    EXPECT_EQ(error, QStringLiteral("程序关闭，流程已中止"));
    // Once raised, later sleeps end at once.
    EXPECT_THROW(abortable_sleep(10.0), std::runtime_error);
}

// One thread replaces and reads the settings while the other keeps executing the same step; each
// run must still succeed.
TEST(StepSettings, EditedOnOneThreadWhileAnotherRuns)
{
    AbortGuard guard;
    auto action = create_action(ActionType::DELAY, nullptr, config({{"delay_seconds", 0.0}}));
    std::atomic<bool> stop{false};
    std::thread runner([&] {
        while (!stop) {
            const ActionResult r = action->execute();
            EXPECT_TRUE(r.success);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // The lengths alternate between 0 and one microsecond, so runs stay short and overlap many
        // edits.
        action->set_config(config({{"delay_seconds", i % 2 ? 0.0 : 1e-6}}));
        (void)action->get_display_config();
        (void)action->get_config();
    }
    stop = true;
    runner.join();
}
