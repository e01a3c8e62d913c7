// Fails a test whose simulators met a command they do not implement, unless the test declared it
// with expect_unknown_commands(...). Linked into every test program: a driver that sends what no
// real instrument takes would hang or fail on the bench, so it must not pass here.

#include "sim/sim_registry.h"

#include <gtest/gtest.h>

namespace {

class UnknownCommandListener : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override { SimRegistry::instance().reset(); }

    // Runs before the result printer's OnTestEnd, so the failure belongs to this test.
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        for (const SimUnknownCommand& u : SimRegistry::instance().take_undeclared()) {
            ADD_FAILURE() << "simulator " << u.simulator.toStdString() << " received a command it does not implement: \""
                          << u.command.toStdString()
                          << "\"; a real instrument refuses it (-113 \"Undefined header\", no reply). Mend the driver "
                             "or the simulator, or, if the test sends it on purpose, declare it in the test with "
                             "expect_unknown_commands({\""
                          << u.command.toStdString() << "\"}) from sim/sim_registry.h";
        }
    }
};

[[maybe_unused]] const bool listener_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new UnknownCommandListener);
    return true;
}();

}  // namespace
