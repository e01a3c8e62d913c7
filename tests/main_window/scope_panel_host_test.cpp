// The host's oscilloscope row: the real panel over a simulated scope, its two run-log lines, its own
// lines on the console, and its clean-up when it leaves.

#include "main_window/device_test_bench.h"

#include "common/console.h"
#include "panels/panels.h"
#include "sim/sim_oscilloscope.h"

#include <QPointer>
#include <QTimer>

using ScopePanelHostTest = DeviceWindowTest;

TEST_F(ScopePanelHostTest, EachSimulatedScopeGetsItsPanelAndItsTwoLogLines)
{
    for (const char* maker : {"TEKTRONIX", "KEYSIGHT", "RIGOL"}) {
        SCOPED_TRACE(maker);
        const QString scope = serve(make_oscilloscope(maker));
        scan();
        clear_log();
        connect_keys({scope});
        EXPECT_TRUE(log_messages().contains("已加载示波器面板")) << log_messages().join(" | ").toStdString();
        EXPECT_TRUE(logged_with_color("已加载示波器面板", "#81c784"));
        auto* panel = dynamic_cast<OscilloscopePanel*>(hosted().value(0));
        ASSERT_NE(panel, nullptr) << host_text().toStdString();
        EXPECT_EQ(panel->device, window->device_manager->get_device(scope));
        EXPECT_EQ(panel->parentWidget(), window->control_stack);

        clear_log();
        emit panel->screenshot_saved("/tmp/scope_screenshot_20260101_120000.png");
        emit panel->waveform_saved("/tmp/waveform_20260101_120000.csv");
        EXPECT_EQ(log_messages(), (QStringList{"截图已保存: /tmp/scope_screenshot_20260101_120000.png",
                                               "波形已导出: /tmp/waveform_20260101_120000.csv"}));
        EXPECT_TRUE(logged_with_color("截图已保存: ", "#81c784"));
        EXPECT_TRUE(logged_with_color("波形已导出: ", "#81c784"));
        clear_log();

        // Hosted in the content widget, the panel's own lines reach the console, not the run log.
        ConsoleCapture console;
        panel->on_run();
        EXPECT_TRUE(console.lines().contains("[INFO] 示波器开始运行 ✓")) << console.lines().join(" | ").toStdString();
        EXPECT_TRUE(log_messages().isEmpty());

        // Disconnecting the shown scope stops the panel's timer before the panel goes.
        panel->is_continuous_measure = true;
        panel->timer->start(500);
        QPointer<OscilloscopePanel> guard(panel);
        disconnect_keys({scope});
        ASSERT_FALSE(guard.isNull()) << "deleted later";
        EXPECT_FALSE(guard->timer->isActive());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(guard.isNull());
    }
}

// A hosted scope's refusals and failures reach the run log the user looks at, in the level's colour and
// in the scope's own words shown whole; its confirmations stay on the console.
TEST_F(ScopePanelHostTest, AHostedScopesRefusalReachesTheRunLogAsText)
{
    const std::shared_ptr<SimOscilloscope> sim = make_oscilloscope("KEYSIGHT");
    const QString scope = serve(sim);
    scan();
    connect_keys({scope});
    auto* panel = dynamic_cast<OscilloscopePanel*>(hosted().value(0));
    ASSERT_NE(panel, nullptr) << host_text().toStdString();
    clear_log();
    ConsoleCapture console;

    panel->combo_ch_coupling.at(2)->setCurrentText("AC");
    EXPECT_TRUE(log_messages().isEmpty()) << "a change the scope took logs nothing";
    // This scope words its refusal with markup characters: shown once as they are, never as "&lt;".
    sim->on("CHANnel#:COUPling", ScpiArgs{1, 1}, [](const ScpiCall&) -> ScpiReply {
        throw ScpiError{-221, "Settings conflict; <CH2> coupling: a < b & c"};
    });
    panel->combo_ch_coupling.at(2)->setCurrentText("DC");
    const QString refusal = "CH2 耦合设置失败: -221,\"Settings conflict; <CH2> coupling: a < b & c\" ✗";
    EXPECT_EQ(log_messages(), QStringList{refusal});
    EXPECT_TRUE(logged_with_color(refusal, "#e57373"));
    EXPECT_TRUE(console.lines().contains("[ERROR] " + refusal)) << console.lines().join(" | ").toStdString();
    EXPECT_EQ(panel->combo_ch_coupling.at(2)->currentText(), "AC");
    EXPECT_EQ(sim->channel(2).coupling, "AC");

    clear_log();
    panel->on_run();
    EXPECT_TRUE(console.lines().contains("[INFO] 示波器开始运行 ✓"));
    panel->_log("CH1 部分设置应用失败 ✗", "WARNING");
    EXPECT_EQ(log_messages(), QStringList{"CH1 部分设置应用失败 ✗"});
    EXPECT_TRUE(logged_with_color("CH1 部分设置应用失败 ✗", "#ffb74d"));
}
