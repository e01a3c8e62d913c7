/*
 * Checks that a failure reason is stored per thread, is added as a second line to a message, and
 * is gone once taken.
 */
#include "common/failure_reason.h"

#include <gtest/gtest.h>

#include <thread>

TEST(FailureReason, ReasonIsKeptPerThreadAndTakenOnce)
{
    FailureReasonScope scope;
    set_failure_reason(QStringLiteral("-222,\"Data out of range\""));
    // A worker failing meanwhile on its own thread does not replace this thread's reason.
    std::thread worker([] { set_failure_reason(QStringLiteral("VI_ERROR_TMO")); });
    worker.join();
    // Building the text only reads the reason, so the take below still finds it.
    EXPECT_EQ(scope.text(QStringLiteral("电压设置失败")), QStringLiteral("电压设置失败\n-222,\"Data out of range\""));
    EXPECT_EQ(take_failure_reason(), QStringLiteral("-222,\"Data out of range\""));
    EXPECT_TRUE(failure_reason().isEmpty());
}

TEST(FailureReason, AScopeStartsEmptyAndAnEmptyReasonLeavesTheFirstLineAlone)
{
    set_failure_reason(QStringLiteral("left over"));
    FailureReasonScope scope;
    // Opening the scope dropped the older reason, so a stale one cannot be attached to a new
    // failure.
    EXPECT_TRUE(scope.reason().isEmpty());
    EXPECT_EQ(scope.text(QStringLiteral("保存失败")), QStringLiteral("保存失败"));
    EXPECT_EQ(with_reason(QStringLiteral("a"), QString()), QStringLiteral("a"));
}
