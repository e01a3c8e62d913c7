// The magnetic-field steps: the flow context's panel link and the supply behind it.
#include "automation_test_support.h"

#include "common/failure_reason.h"
#include "devices/magnetic_field_supply.h"

namespace {

// Actions are built from the type alone, without a resource or settings, so each runs on its
// defaults. A new set is made on each call, so no case reuses an action that ran in another.
std::vector<std::shared_ptr<BaseAction>> field_steps()
{
    return {create_action(ActionType::SET_MAGNETIC_FIELD), create_action(ActionType::MAGNETIC_FIELD_ON),
            create_action(ActionType::MAGNETIC_FIELD_OFF)};
}

}  // namespace

TEST(MagneticFieldContext, StepsWithoutAConnectedSupplyFail)
{
    auto supply = std::make_shared<MagneticFieldSupply>("/dev/null-port");  // never connected
    auto disconnected = std::make_shared<MagneticFieldPanelLink>();
    // The two links each lack one half of what a step needs: this one holds a supply but is
    // flagged as not connected, the next is flagged as connected but holds no supply.
    disconnected->set(supply, false);
    auto empty_link = std::make_shared<MagneticFieldPanelLink>();
    empty_link->set(nullptr, true);

    struct Case {
        const char* what;
        FlowContext context;
        const char* message;
    };
    // The message depends on whether the panel's key is in the context. Without the key the panel
    // is reported as not found; with it, a null link, a false flag and a null supply all read as
    // not connected. Five contexts times three steps gives 15 runs.
    const std::vector<Case> cases{
        {"no context", FlowContext(), "未找到磁场控制面板"},
        {"other keys", FlowContext{{"other", disconnected}}, "未找到磁场控制面板"},
        {"null entry", FlowContext{{FLOW_CONTEXT_MAGNETIC_FIELD_PANEL, nullptr}}, "磁场电源未连接"},
        {"panel not connected", FlowContext{{FLOW_CONTEXT_MAGNETIC_FIELD_PANEL, disconnected}}, "磁场电源未连接"},
        {"panel without supply", FlowContext{{FLOW_CONTEXT_MAGNETIC_FIELD_PANEL, empty_link}}, "磁场电源未连接"},
    };
    for (const Case& c : cases) {
        for (const auto& action : field_steps()) {
            SCOPED_TRACE(std::string(c.what) + " " + member_name(action->action_type()).toStdString());
            const ActionResult r = action->execute(c.context);
            EXPECT_FALSE(r.success);
            EXPECT_EQ(r.message, QString::fromUtf8(c.message));
            EXPECT_TRUE(r.data.is_null());
        }
    }
    // The supply is shared by the cases above, so this also shows that no refused step, switching
    // on included, left its output state as anything but known off.
    EXPECT_TRUE(supply->output_enabled.known_off());
}

TEST(MagneticFieldContext, LinkAnswersTheSupplyOnlyWhileConnected)
{
    auto supply = std::make_shared<MagneticFieldSupply>();
    MagneticFieldPanelLink link;
    EXPECT_EQ(link.get_device(), nullptr);
    link.set(supply, true);
    EXPECT_EQ(link.get_device(), supply);
    link.set(supply, false);
    EXPECT_EQ(link.get_device(), nullptr);
    // Connect again first: after the false flag above, get_device() is already null, and clear()
    // would prove nothing.
    link.set(supply, true);
    link.clear();
    EXPECT_EQ(link.get_device(), nullptr);
}

TEST(MagneticFieldContext, ASupplyWhosePortIsClosedRefusesWithTheReason)
{
    // The panel says connected, but the port is not open: the driver refuses every command, and
    // each step names why.
    auto supply = std::make_shared<MagneticFieldSupply>("/dev/null-port");
    auto link = std::make_shared<MagneticFieldPanelLink>();
    link->set(supply, true);
    const FlowContext context{{FLOW_CONTEXT_MAGNETIC_FIELD_PANEL, link}};
    // The reason carries the port name given to the constructor, and each step puts its own prefix
    // before it, as in "设置失败: 串口[/dev/null-port]未连接".
    const QString why = QStringLiteral("串口[/dev/null-port]未连接");
    const struct {
        ActionType step;
        const char* failure;
    } cases[] = {
        {ActionType::SET_MAGNETIC_FIELD, "设置失败: "},
        {ActionType::MAGNETIC_FIELD_ON, "开启失败: "},
        {ActionType::MAGNETIC_FIELD_OFF, "关闭失败: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(member_name(c.step).toStdString());
        clear_failure_reason();   // as the runner does before each step
        EXPECT_EQ(create_action(c.step)->execute(context).message, QString::fromUtf8(c.failure) + why);
    }
    // The integer 1 is not accepted as a boolean true. This error is thrown out of execute(), not
    // returned as a failed result like the refusals above.
    const auto wrong = create_action(ActionType::SET_MAGNETIC_FIELD, nullptr, config({{"auto_output_on", 1}}));
    EXPECT_EQ(thrown_text([&] { wrong->execute(context); }), QStringLiteral("参数类型错误: auto_output_on = 1"));
}
