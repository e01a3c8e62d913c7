// Waiting for a condition and logging a reading, end to end against the simulators.
#include "automation_test_support.h"


namespace {

class WaitAndLog : public SupplyMeterTest {
protected:
    std::shared_ptr<BaseAction> wait(const StepConfig& s, const QString& device)
    {
        auto action = step(ActionType::WAIT_CONDITION, s, device);
        action->set_clock(clock);
        return action;
    }

    int reads() { return dmm->traffic().messages().count("READ?"); }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

}  // namespace

TEST_F(WaitAndLog, ConditionMetAtTheFirstReading)
{
    output_volts(5.2);
    const ActionResult r = wait(config({{"compare_op", ">"}, {"threshold", 5.0}}), dmm_res)->execute();
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.message, QStringLiteral("条件满足: 5.2 > 5.0"));
    EXPECT_TRUE(r.data.is_null());
    EXPECT_EQ(reads(), 1);
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(WaitAndLog, ComparisonTable)
{
    struct Row {
        const char* op;
        double volts;
        bool holds;
        double threshold = 5.0;
    };
    const std::vector<Row> rows{
        {"==", 5.00005, true}, {"==", 5.0002, false}, {"==", 4.99995, true}, {">=", 5.0, true},
        {"<=", 5.0, true},     {"<", 5.0, false},     {">", 5.0, false},     {"!=", 1.0, false},
        // Exactly the tolerance away is not equal: the difference must lie strictly below it.
        {"==", 0.0001, false, 0.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.op) + " " + std::to_string(row.volts));
        output_volts(row.volts);
        dmm->traffic().clear();
        const ActionResult r =
            wait(config({{"compare_op", row.op}, {"threshold", row.threshold}, {"timeout", 1.0}}), dmm_res)->execute();
        EXPECT_EQ(r.success, row.holds) << r.message.toStdString();
        // Polls at 0, 0.5 and 1.0 s; the time-out is strictly greater than.
        EXPECT_EQ(reads(), row.holds ? 1 : 3);
        if (!row.holds) {
            EXPECT_EQ(r.message, QStringLiteral("等待超时 (1.0秒)"));
        }
    }
}

TEST_F(WaitAndLog, TimeOutTable)
{
    output_volts(1.0);
    struct Row {
        ConfigValue timeout;
        int reads;
        const char* message;
    };
    const std::vector<Row> rows{
        {-1.0, 0, "等待超时 (-1.0秒)"}, {0.0, 1, "等待超时 (0.0秒)"}, {0.4, 1, "等待超时 (0.4秒)"},
        {0.5, 2, "等待超时 (0.5秒)"},   {60, 121, "等待超时 (60秒)"},
    };
    for (const Row& row : rows) {
        dmm->traffic().clear();
        clock = std::make_shared<FakeClock>();
        const ActionResult r = wait(config({{"timeout", row.timeout}}), dmm_res)->execute();
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.message, QString::fromUtf8(row.message));
        EXPECT_EQ(reads(), row.reads) << row.timeout.to_display_text().toStdString();
        for (double s : clock->sleeps())
            EXPECT_EQ(s, 0.5);
    }
}

TEST_F(WaitAndLog, ReadingWithoutAValueFailsAtOnce)
{
    // A supply's reading holds no "value": the condition cannot be judged.
    const ActionResult supply = wait(config({{"compare_op", "<"}}), psu_res)->execute();
    EXPECT_FALSE(supply.success);
    EXPECT_EQ(supply.message, QStringLiteral("读数中没有测量值，无法判断条件"));
    EXPECT_TRUE(clock->sleeps().empty());

    // A reading the meter could not take fails with the meter's reason, as the measure and data-log
    // steps on it do; one it gave no reason for still fails as a failed reading.
    dmm->set_fault(Fault::CLOSE);
    const ActionResult lost = wait(config({{"compare_op", "<"}}), dmm_res)->execute();
    EXPECT_FALSE(lost.success);
    EXPECT_TRUE(lost.message.startsWith(QStringLiteral("测量失败: VI_ERROR_CONN_LOST"))) << lost.message.toStdString();
    dmm->set_fault(Fault::NONE);
    auto meter = connect_scripted_meter();
    ASSERT_TRUE(meter);
    meter->set_script({ScriptedMeter::EMPTY});
    const ActionResult failed = wait(config({{"compare_op", "<"}}), dmm_res)->execute();
    EXPECT_EQ(failed.message, QStringLiteral("测量失败"));

    // A reading that throws passes the error on.
    meter->set_script({ScriptedMeter::THROW});
    const auto action = wait(StepConfig(), dmm_res);
    EXPECT_EQ(thrown_text([&] { action->execute(); }), QStringLiteral("scripted failure"));
}

TEST_F(WaitAndLog, LogDataKeepsTheReadingAsReturned)
{
    output_volts(3.0);
    auto action = create_action(ActionType::LOG_DATA, &bench.manager(), config({{"device", dmm_res}, {"log_message", "x"}}));
    const ActionResult r = action->execute();
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.message, QStringLiteral("已记录 1 条数据"));
    ASSERT_EQ(r.data.size(), 1u);
    EXPECT_EQ(r.data[0]["device"], dmm_res.toStdString());
    EXPECT_DOUBLE_EQ(r.data[0]["data"]["value"].get<double>(), 3.0);
    EXPECT_EQ(r.data[0]["data"]["unit"], "V");
    EXPECT_EQ(r.data[0].begin().key(), "device");

    const ActionResult supply =
        create_action(ActionType::LOG_DATA, &bench.manager(), config({{"device", psu_res}}))->execute();
    ASSERT_EQ(supply.data.size(), 1u);
    EXPECT_EQ(supply.data[0]["data"]["channel"], 1);  // ints stay ints
    EXPECT_TRUE(supply.data[0]["data"]["voltage_actual"].is_number_float());

    const ActionResult none = create_action(ActionType::LOG_DATA, &bench.manager())->execute();
    EXPECT_TRUE(none.success);
    EXPECT_EQ(none.message, QStringLiteral("已记录 0 条数据"));
    EXPECT_EQ(none.data, nlohmann::ordered_json::array());
}

TEST_F(WaitAndLog, StepsThatReadALostSupplyFailWithTheReason)
{
    // A supply whose link is gone may still hold its output: its reading is a failure, never zeros.
    output_volts(12.0);
    psu->set_fault(Fault::CLOSE);
    const auto log = create_action(ActionType::LOG_DATA, &bench.manager(), config({{"device", psu_res}}));

    // Through the runner the step fails and names why.
    FlowRunner runner(&bench.manager());
    runner.add_step(log, QStringLiteral("记录电源"));
    const FlowResult result = runner.run();
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.error_message.startsWith("步骤 记录电源 异常: VI_ERROR_CONN_LOST"))
        << result.error_message.toStdString();

    // The lost connection marked the supply failed: every later step that reads it fails too.
    for (const ActionType type : {ActionType::LOG_DATA, ActionType::MEASURE, ActionType::WAIT_CONDITION}) {
        SCOPED_TRACE(display_text(type).toStdString());
        const auto action = type == ActionType::WAIT_CONDITION ? wait(StepConfig(), psu_res) : step(type, StepConfig(), psu_res);
        std::optional<ActionResult> r;
        const QString thrown = thrown_text([&] { r = action->execute(); });
        EXPECT_TRUE(!thrown.isEmpty() || (r && !r->success)) << "the step reported success";
    }
}

TEST_F(WaitAndLog, LogDataOnAMeterWhoseReadingFailedFailsWithTheReason)
{
    output_volts(3.0);
    dmm->set_fault(Fault::CLOSE);
    const auto log = create_action(ActionType::LOG_DATA, &bench.manager(), config({{"device", dmm_res}}));
    EXPECT_TRUE(thrown_text([&] { log->execute(); }).startsWith("测量失败: VI_ERROR_CONN_LOST"));

    // A reading not taken for a reason the meter did not give still fails.
    dmm->set_fault(Fault::NONE);
    auto meter = connect_scripted_meter();
    ASSERT_TRUE(meter);
    meter->set_script({ScriptedMeter::EMPTY});
    EXPECT_EQ(thrown_text([&] { log->execute(); }), QStringLiteral("测量失败"));
}

TEST_F(WaitAndLog, StepsFedAGarbledSupplyReplyFailWithIt)
{
    psu->set_fault(Fault::GARBAGE);
    for (const ActionType type : {ActionType::LOG_DATA, ActionType::MEASURE}) {
        SCOPED_TRACE(display_text(type).toStdString());
        const auto action = type == ActionType::LOG_DATA
                                ? create_action(type, &bench.manager(), config({{"device", psu_res}}))
                                : step(type, StepConfig(), psu_res);
        EXPECT_TRUE(thrown_text([&] { action->execute(); }).startsWith(QStringLiteral("无法解析回复: '")));
    }
}
