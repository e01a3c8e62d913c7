// The oscilloscope panel's frame over the simulated scopes: construction, run control, the measurement
// pause, logging, the channel and timebase tabs and the time units.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <thread>

#include "common/number_text.h"
#include "panels/oscilloscope_workers.h"
#include "panels/panel_log.h"
#include "platform/visa/session.h"
#include "scope_panel_test_support.h"
#include "support/test_timeouts.h"

namespace {

// Each bench test builds a ScopePanelBench, which joins a driver to a simulated scope, makes a
// panel on it, then calls handlers or edits controls as a user would. The outcome is checked from
// several sides: the commands the simulator received, read with settled(rig), the console lines
// held by a ConsoleCapture, and the state of the widgets, the driver's mirror and the simulator.
// Tests call rig.clear() before a step whose traffic they compare, so earlier commands do not
// count. Failures come from closing the driver's session, from faults set on the simulator, or
// from values the scope refuses.
const QString GREEN_STATUS = QStringLiteral("color: #27ae60; font-weight: bold; font-size: 12px;");
const QString RED_STATUS = QStringLiteral("color: #e74c3c; font-weight: bold; font-size: 12px;");
const QString ORANGE_STATUS = QStringLiteral("color: #f39c12; font-weight: bold; font-size: 12px;");
// The style is compared as one whole string. Adjacent literals are joined with nothing between
// them, so a space or line break added to either half makes the comparison fail.
const QString SINGLE_LOOK = QStringLiteral("QPushButton { background-color: #f39c12; font-weight: bold; }"
                                           "QPushButton:hover { background-color: #e67e22; }");

// Both arguments are inserted as they are, without escaping. A caller that expects markup
// characters in the identity must pass the escaped form, as the identity test does with
// "MDO34&lt;i&gt;&amp;amp;".
QString info_text(const QString& model, const QString& brand)
{
    return QStringLiteral("<b>型号:</b> ") + model + QStringLiteral(" &nbsp;&nbsp;<b>品牌:</b> ") + brand;
}

// A session closed under the driver: every command fails with the driver's own console line.
void break_session(ScopePanelBench& rig) { rig.bench.driver->instrument()->close(); }
// Reconnects first and clears afterwards, so nothing recorded up to that point shows up in the
// next traffic comparison. If the reconnect fails, ASSERT_TRUE returns from this helper and not
// from the calling test: the clear is skipped and the test carries on with the failure recorded.
void mend_session(ScopePanelBench& rig)
{
    ASSERT_TRUE(rig.bench.driver->connect());
    rig.clear();
}

}  // namespace

// ---- construction ----

TEST(ScopePanelConstruction, WithoutADriverEverythingTakesThePanelDefaults)
{
    // The capture is opened before the panel is built, so the check for an empty console near the
    // end covers construction as well as the handlers.
    ConsoleCapture console;
    OscilloscopePanel panel(nullptr);

    EXPECT_EQ(panel.lbl_device_info->text(), info_text("N/A", "N/A"));
    EXPECT_EQ(panel.lbl_device_info->textFormat(), Qt::RichText);
    EXPECT_EQ(panel.lbl_run_status->text(), "● 运行中");
    EXPECT_EQ(panel.lbl_run_status->styleSheet(), GREEN_STATUS);
    // The buttons are enabled even though no driver is present. Nothing in the widgets blocks a
    // click, so the handlers themselves have to cope with the missing driver, which the calls at
    // the end of this test exercise.
    for (QPushButton* b : {panel.btn_run, panel.btn_stop, panel.btn_single, panel.btn_auto}) {
        EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();
        EXPECT_EQ(b->minimumHeight(), 35);
        EXPECT_FALSE(b->isCheckable());
    }
    EXPECT_EQ(panel.btn_run->text(), "▶ 运行");
    EXPECT_EQ(panel.btn_stop->text(), "⏹ 停止");
    EXPECT_EQ(panel.btn_single->text(), "📍 单次触发");
    EXPECT_EQ(panel.btn_single->styleSheet(), "");
    EXPECT_EQ(panel.btn_single->toolTip(), "单次触发模式\n采集一次波形后停止");
    EXPECT_EQ(panel.btn_auto->text(), "🔄 自动设置");
    EXPECT_EQ(panel.btn_run->styleSheet(), "QPushButton { background-color: #27ae60; font-weight: bold; }"
                                           "QPushButton:hover { background-color: #2ecc71; }");

    EXPECT_EQ(tab_titles(panel.tab_settings), (QStringList{"📡 通道", "⏱ 时基", "⚡ 触发"}));
    EXPECT_EQ(panel.tab_settings->currentIndex(), 0);
    EXPECT_EQ(tab_titles(panel.ch_tabs), (QStringList{"CH1", "CH2", "CH3", "CH4"}));
    // A wrong count has to end the test here, because the loop below reads entries 1 to 4 with
    // at(), which throws when an entry is missing.
    ASSERT_EQ(panel.ch_widgets.size(), 4u);
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        // The panel's channel containers are addressed by channel number, starting at 1, while tab
        // positions start at 0. Channel 3 is therefore ch_widgets.at(3) but tab 2.
        EXPECT_EQ(panel.ch_widgets.at(n), panel.ch_tabs->widget(n - 1));
        const QString ch = QStringLiteral("ch%1").arg(n);
        // The object names are part of what is tested: for channel 3 the lookup is
        // "chk_ch3_enable", and it has to lead to the very widget the member holds. The capability
        // test uses that same name to see whether a third channel was built.
        auto* enable = panel.findChild<QCheckBox*>("chk_" + ch + "_enable");
        ASSERT_NE(enable, nullptr);
        EXPECT_EQ(enable, panel.chk_ch_enable.at(n));
        // Channels 1 and 2 start ticked, 3 and 4 clear. Other tests depend on this, because a
        // check box signals only a real change: they untick CH1, or tick CH3 or CH4, to make the
        // panel react.
        EXPECT_EQ(enable->isChecked(), n <= 2);
        auto* coupling = panel.findChild<QComboBox*>("combo_" + ch + "_coupling");
        ASSERT_NE(coupling, nullptr);
        EXPECT_EQ(combo_items(coupling), (QStringList{"DC", "AC", "GND"}));
        EXPECT_EQ(coupling->currentText(), "DC");
        auto* scale = panel.findChild<QDoubleSpinBox*>("spin_" + ch + "_scale");
        ASSERT_NE(scale, nullptr);
        EXPECT_EQ(scale->value(), 1.0);
        EXPECT_EQ(scale->decimals(), 3);
        EXPECT_EQ(scale->suffix(), " V/div");
        EXPECT_EQ(scale->minimum(), 0.001);
        EXPECT_EQ(scale->maximum(), 100.0);
        auto* offset = panel.findChild<QDoubleSpinBox*>("spin_" + ch + "_offset");
        ASSERT_NE(offset, nullptr);
        EXPECT_EQ(offset->value(), 0.0);
        EXPECT_EQ(offset->decimals(), 2);
        EXPECT_EQ(offset->suffix(), " V");
        EXPECT_EQ(offset->minimum(), -100.0);
        EXPECT_EQ(offset->maximum(), 100.0);
        auto* bw = panel.findChild<QComboBox*>("combo_" + ch + "_bw");
        ASSERT_NE(bw, nullptr);
        EXPECT_EQ(combo_items(bw), (QStringList{"全带宽", "20MHz"}));
        auto* probe = panel.findChild<QComboBox*>("combo_" + ch + "_probe");
        ASSERT_NE(probe, nullptr);
        EXPECT_EQ(combo_items(probe), (QStringList{"1X", "10X", "100X"}));
        EXPECT_EQ(probe->currentText(), "10X");
    }

    EXPECT_EQ(panel.findChild<QDoubleSpinBox*>("spin_timebase_value"), panel.spin_timebase_value);
    EXPECT_EQ(panel.spin_timebase_value->value(), 1.0);
    EXPECT_EQ(panel.spin_timebase_value->minimum(), 0.001);
    EXPECT_EQ(panel.spin_timebase_value->maximum(), 10000.0);
    // The microsecond entry is spelled with the Greek letter mu, U+03BC. The micro sign U+00B5
    // looks the same but is a different string, so selecting by that text finds no entry here.
    EXPECT_EQ(combo_items(panel.combo_timebase_unit), (QStringList{"ns", "\u03bcs", "ms", "s"}));
    EXPECT_EQ(panel.combo_timebase_unit->currentText(), "ms");
    EXPECT_EQ(panel.spin_timebase_pos_value->value(), 0.0);
    EXPECT_EQ(panel.spin_timebase_pos_value->minimum(), -1000000.0);
    EXPECT_EQ(panel.combo_timebase_pos_unit->currentText(), "ms");
    EXPECT_EQ(combo_items(panel.combo_timebase_mode), QStringList{"MAIN"});
    EXPECT_TRUE(panel.combo_record_length->isEditable());
    EXPECT_EQ(combo_items(panel.combo_record_length), (QStringList{"1000", "5000", "10000", "100000"}));
    EXPECT_EQ(panel.combo_record_length->currentText(), "5000");
    for (const char* name : {"combo_timebase_unit", "spin_timebase_pos_value", "combo_timebase_pos_unit",
                             "combo_timebase_mode", "combo_record_length", "lbl_device_info", "lbl_run_status",
                             "btn_run", "btn_stop", "btn_single", "btn_auto", "tab_settings", "ch_tabs"})
        EXPECT_NE(panel.findChild<QWidget*>(name), nullptr) << name;

    EXPECT_FALSE(panel.is_continuous_measure);
    EXPECT_FALSE(panel.is_single_mode);
    EXPECT_FALSE(panel._measuring);
    EXPECT_TRUE(panel._measure_thread.isNull());
    ASSERT_NE(panel.timer, nullptr);
    EXPECT_FALSE(panel.timer->isActive());
    // Without a QObject parent the timer is not deleted as a child of the panel, so its lifetime
    // does not follow from the widget tree.
    EXPECT_EQ(panel.timer->parent(), nullptr);
    // The value is in QTimer's milliseconds, so 2 seconds. The pause tests show that a resume
    // starts the timer with whatever this field holds at that moment.
    EXPECT_EQ(panel._refresh_interval, 2000);

    // Without a driver every handler does nothing at all: no log line, no timer.
    panel.on_run();
    panel.on_stop();
    panel.on_single_toggle();
    panel.on_auto_setup();
    panel.on_force_trigger();
    panel.on_channel_enable(1, false);
    panel.on_channel_coupling(1, "AC");
    panel.on_channel_bandwidth(1, "20MHz");
    panel.on_channel_probe(1, "1X");
    panel.apply_channel_settings(1);
    panel.apply_timebase_settings();
    panel.read_timebase_settings();
    // These two edits reach the handlers through the widgets' signals instead of a direct call.
    // Both are real changes, CH1 from ticked to clear and CH2 from DC to GND, so the signals do
    // fire.
    panel.chk_ch_enable.at(1)->setChecked(false);
    panel.combo_ch_coupling.at(2)->setCurrentText("GND");
    EXPECT_TRUE(console.lines().isEmpty()) << console.lines().join(" | ").toStdString();
    EXPECT_FALSE(panel.timer->isActive());
    EXPECT_EQ(panel.lbl_run_status->text(), "● 运行中");
}

TEST(ScopePanelConstruction, EachModelGetsItsCapabilitiesAndTheScopeHearsNothing)
{
    const QStringList wide{"全带宽", "20MHz", "200MHz", "250MHz", "350MHz", "500MHz", "1GHz"};
    // An empty model leaves the choice to the bench, and shown_model then says which identity is
    // expected, for example MDO34 for TEKTRONIX. The brand is the display form, which differs in
    // case from the maker passed in for two of the three makers.
    struct Row {
        const char* maker;
        const char* model;
        QString shown_model;
        QString brand;
        QStringList channel_tabs;
        QStringList bandwidths;
        QStringList modes;
        QString record_length;   // the second entry of the model's list
    };
    const QStringList four{"CH1", "CH2", "CH3", "CH4"};
    const QStringList three_modes{"MAIN", "XY", "ROLL"};
    for (const Row& row : std::vector<Row>{
             {"TEKTRONIX", "", "MDO34", "Tektronix", four, wide, three_modes, "1000"},
             {"TEKTRONIX", "MDO32", "MDO32", "Tektronix", {"CH1", "CH2"}, wide, three_modes, "1000"},
             {"RIGOL", "", "DS1054Z", "RIGOL", four, {"全带宽", "20MHz", "200MHz", "350MHz"}, three_modes, "2000"},
             {"KEYSIGHT", "", "DSO-X 3034T", "Keysight", four, wide, three_modes, "250"},
         }) {
        SCOPED_TRACE(std::string(row.maker) + " " + row.model);
        ScopePanelBench rig(row.maker, row.model);
        auto panel = rig.make_panel();
        EXPECT_EQ(settled(rig), QStringList()) << "construction sends nothing";
        rig.clear();
        // The capabilities are ready although construction sent nothing, so building a panel needs
        // no query for them. Code that fills the tabs from the scope's replies would break the
        // empty traffic check above.
        EXPECT_TRUE(rig.bench.driver->capabilities_initialized());

        EXPECT_EQ(panel->lbl_device_info->text(), info_text(row.shown_model, row.brand));
        EXPECT_TRUE(panel->btn_auto->isEnabled());
        EXPECT_EQ(tab_titles(panel->ch_tabs), row.channel_tabs);
        // For the MDO32 these containers hold two entries, not four. Code that handles a channel
        // number has to allow for a channel that has no widgets.
        EXPECT_EQ(int(panel->ch_widgets.size()), row.channel_tabs.size());
        EXPECT_EQ(int(panel->chk_ch_enable.size()), row.channel_tabs.size());
        EXPECT_EQ(combo_items(panel->combo_ch_bw.at(1)), row.bandwidths);
        EXPECT_EQ(panel->combo_ch_bw.at(1)->currentText(), "全带宽");
        EXPECT_EQ(combo_items(panel->combo_timebase_mode), row.modes);
        EXPECT_EQ(panel->combo_record_length->currentText(), row.record_length);
        EXPECT_EQ(panel->findChild<QWidget*>("chk_ch3_enable") != nullptr, row.channel_tabs.size() > 2);
        EXPECT_EQ(tab_titles(panel->tab_settings), (QStringList{"📡 通道", "⏱ 时基", "⚡ 触发"}));

        // A second panel over the same driver builds alike and has its own timer.
        auto second = rig.make_panel();
        // Each of the two panels needs its own timer; with a shared one, pausing one panel for a
        // command would also stop the other's measurement.
        EXPECT_NE(second->timer.get(), panel->timer.get());
        EXPECT_EQ(tab_titles(second->ch_tabs), row.channel_tabs);
        EXPECT_EQ(settled(rig), QStringList());
    }
}

TEST(ScopePanelConstruction, TheIdentityIsShownAsTextNotMarkup)
{
    // The label is rich text, so an unescaped "<i>" would be taken as a tag and vanish from view.
    // Escaping turns "<i>" into "&lt;i&gt;" and the literal "&amp;" into "&amp;amp;", which the
    // label then shows as the original characters.
    ScopePanelBench rig("TEKTRONIX", "MDO34<i>&amp;");
    auto panel = rig.make_panel();
    EXPECT_EQ(panel->lbl_device_info->text(), info_text("MDO34&lt;i&gt;&amp;amp;", "Tektronix"));
    // The model refinement still sees the model.
    EXPECT_EQ(tab_titles(panel->ch_tabs).size(), 4);

    // A driver that was never identified: empty model, the unknown brand's text.
    auto unknown = std::make_shared<Oscilloscope>(nullptr, QStringLiteral("TCPIP0::127.0.0.1::hislip0::INSTR"));
    OscilloscopePanel bare(unknown);
    EXPECT_EQ(bare.lbl_device_info->text(), info_text("", "未知品牌"));
}

// ---- run control ----

TEST(ScopePanelRunControl, TheStateMachineFollowsOnlySuccessfulCommands)
{
    enum Act { RUN, STOP, SINGLE, AUTO, FORCE };
    struct Step {
        Act act;
        bool broken;              // the session is closed under the driver
        QStringList traffic;      // Tektronix
        QString status;           // "" = unchanged from the previous step
        QString status_style;
        bool single_mode;
        QStringList lines;
    };
    // Each command goes after one clear of the report and is followed by one read of the event status register.
    const QStringList tek_run{"*CLS", "ACQuire:STOPAfter RUNSTOP", "ACQuire:STATE ON", "*ESR?"};
    const QStringList tek_single{"*CLS", "ACQuire:STOPAfter SEQUENCE", "ACQuire:STATE ON", "*ESR?"};
    // The steps form one sequence on one panel, so each row starts from the state the row before
    // it left; inserting or moving a row changes the expectations after it. Note the second row:
    // STOP changes the label but leaves single mode on. The third row's press therefore tries to
    // go back to continuous, because the toggle picks its direction from is_single_mode and not
    // from the status label.
    const std::vector<Step> steps{
        {SINGLE, false, tek_single, "● 单次触发", ORANGE_STATUS, true, {"[INFO] 已切换为单次触发 (再按恢复连续)"}},
        {STOP, false, {"*CLS", "ACQuire:STATE OFF", "*ESR?"}, "● 已停止", RED_STATUS, true, {"[INFO] 示波器已停止 ✓"}},
        // Back to continuous fails: nothing changes, and the failure is logged with its reason.
        {SINGLE, true, {}, "● 已停止", RED_STATUS, true, {"[ERROR] 切换连续采集失败: 切换连续模式失败: VI_ERROR_"}},
        {SINGLE, false, tek_run, "● 运行中", GREEN_STATUS, false, {"[INFO] 已切换为连续采集"}},
        {SINGLE, true, {}, "● 运行中", GREEN_STATUS, false, {"[ERROR] 单次触发失败: 单次触发失败: VI_ERROR_"}},
        {SINGLE, false, tek_single, "● 单次触发", ORANGE_STATUS, true, {"[INFO] 已切换为单次触发 (再按恢复连续)"}},
        {RUN, true, {}, "● 单次触发", ORANGE_STATUS, true, {"[ERROR] 示波器运行失败: 运行失败: VI_ERROR_"}},
        {RUN, false, tek_run, "● 运行中", GREEN_STATUS, false, {"[INFO] 示波器开始运行 ✓"}},
        {STOP, true, {}, "● 运行中", GREEN_STATUS, false, {"[ERROR] 示波器停止失败: 停止失败: VI_ERROR_"}},
        {AUTO, false, {"*CLS", "AUTOSet EXECute", "*ESR?"}, "● 运行中", GREEN_STATUS, false, {"[INFO] 自动设置完成 ✓"}},
        {AUTO, true, {}, "● 运行中", GREEN_STATUS, false, {"[ERROR] 自动设置失败: 自动设置失败: VI_ERROR_"}},
        {FORCE, false, {"*CLS", "TRIGGER FORCE", "*ESR?", "TRIGGER:STATE?"}, "● 运行中", GREEN_STATUS, false,
         {"[INFO] 强制触发 ✓"}},
        {FORCE, true, {}, "● 运行中", GREEN_STATUS, false, {"[ERROR] 强制触发失败: 强制触发失败: VI_ERROR_"}},
    };
    ScopePanelBench rig("TEKTRONIX");
    auto panel = rig.make_panel();
    if (!panel->lbl_trigger_state)   // the trigger tab builds it; the frame only writes it
        panel->lbl_trigger_state = new QLabel(QStringLiteral("触发状态: --"), panel.get());
    int i = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(i++);
        if (step.broken)
            break_session(rig);
        // Opened after the session is closed and anew for each step, so the line counts below hold
        // what this one action wrote.
        ConsoleCapture console;
        switch (step.act) {
        case RUN: panel->on_run(); break;
        case STOP: panel->on_stop(); break;
        case SINGLE: panel->on_single_toggle(); break;
        case AUTO: panel->on_auto_setup(); break;
        case FORCE: panel->on_force_trigger(); break;
        }
        // A broken session's lines carry the driver's reason after the prefix given.
        const QStringList lines = panel_lines(console);
        // The sizes must agree before the loop indexes both lists. Lines of a broken step are
        // compared by prefix, because the text after "VI_ERROR_" is the reason reported by the
        // session and is not fixed in the table.
        ASSERT_EQ(lines.size(), step.lines.size()) << lines.join(" | ").toStdString();
        for (int k = 0; k < lines.size(); ++k) {
            if (step.broken)
                EXPECT_TRUE(lines[k].startsWith(step.lines[k])) << lines[k].toStdString();
            else
                EXPECT_EQ(lines[k], step.lines[k]);
        }
        // The driver's lines are what remains of the console after the panel's lines are taken
        // away. A failed force expects two of them and the UNKNOWN label below, which fits a state
        // query that is still tried after the force and fails as well. The traffic column is not
        // compared for a broken step.
        if (step.broken) {
            // The driver reports its failure itself, once.
            EXPECT_EQ(console.lines().size() - panel_lines(console).size(), step.act == FORCE ? 2 : 1)
                << console.lines().join(" | ").toStdString();
            mend_session(rig);
        } else {
            EXPECT_EQ(settled(rig), step.traffic);
        }
        EXPECT_EQ(panel->lbl_run_status->text(), step.status);
        EXPECT_EQ(panel->lbl_run_status->styleSheet(), step.status_style);
        EXPECT_EQ(panel->is_single_mode, step.single_mode);
        // The button names what the next press will do, not the present mode: in single mode it
        // offers the return to continuous acquisition.
        EXPECT_EQ(panel->btn_single->text(), step.single_mode ? "🔁 恢复连续" : "📍 单次触发");
        EXPECT_EQ(panel->btn_single->styleSheet(), step.single_mode ? SINGLE_LOOK : QString());
        if (step.act == FORCE) {
            EXPECT_EQ(panel->lbl_trigger_state->text(), step.broken ? "触发状态: UNKNOWN" : "触发状态: TRIGGER");
        }
        rig.clear();
    }
    // The totals confirm that failed commands had no effect on the scope. Auto setup and force
    // trigger were each called twice, once with the session closed, and the simulator counted one
    // of each. The last successful run command also still holds, since the later stop failed.
    EXPECT_EQ(rig.sim->acquisition(), "RUN");
    EXPECT_EQ(rig.sim->auto_setups(), 1);
    EXPECT_EQ(rig.sim->forced_triggers(), 1);
    EXPECT_FALSE(panel->timer->isActive()) << "continuous measurement was never on";
}

TEST(ScopePanelRunControl, EachDialectGoesOutAndAFailedStateQueryShowsUnknown)
{
    // The field back is what a second press of the single button sends; in all three dialects it
    // equals run. The field state_header is the query that the fault is attached to further down,
    // so it must be spelled exactly as the driver sends it.
    struct Row {
        const char* maker;
        QStringList run, stop, single, back, autoset, force;
        QString state_header;
    };
    for (const Row& row : std::vector<Row>{
             {"RIGOL", {"*CLS", "RUN", "SYST:ERR?"}, {"*CLS", "STOP", "SYST:ERR?"}, {"*CLS", "SINGle", "SYST:ERR?"},
              {"*CLS", "RUN", "SYST:ERR?"}, {"*CLS", "AUTO", "SYST:ERR?"},
              {"*CLS", "TRIGger:FORCe", "SYST:ERR?", "TRIGger:STATe?"}, "TRIGger:STATe?"},
             {"KEYSIGHT", {"*CLS", "RUN", "SYST:ERR?"}, {"*CLS", "STOP", "SYST:ERR?"}, {"*CLS", "SINGle", "SYST:ERR?"},
              {"*CLS", "RUN", "SYST:ERR?"}, {"*CLS", "AUToscale", "SYST:ERR?"},
              {"*CLS", "TRIGger:FORCe", "SYST:ERR?", "TRIGger:STATe?"}, "TRIGger:STATe?"},
             {"TEKTRONIX", {"*CLS", "ACQuire:STOPAfter RUNSTOP", "ACQuire:STATE ON", "*ESR?"},
              {"*CLS", "ACQuire:STATE OFF", "*ESR?"}, {"*CLS", "ACQuire:STOPAfter SEQUENCE", "ACQuire:STATE ON", "*ESR?"},
              {"*CLS", "ACQuire:STOPAfter RUNSTOP", "ACQuire:STATE ON", "*ESR?"}, {"*CLS", "AUTOSet EXECute", "*ESR?"},
              {"*CLS", "TRIGGER FORCE", "*ESR?", "TRIGGER:STATE?"}, "TRIGGER:STATE?"},
         }) {
        SCOPED_TRACE(row.maker);
        ScopePanelBench rig(row.maker);
        auto panel = rig.make_panel();
        if (!panel->lbl_trigger_state)
            panel->lbl_trigger_state = new QLabel(QStringLiteral("触发状态: --"), panel.get());
        // The calls are ordered so that every checked acquisition state differs from the one
        // before: STOP, then SINGLE, then RUN. A command that had no effect would leave the old
        // state and be caught.
        panel->on_stop();
        EXPECT_EQ(settled(rig), row.stop);
        EXPECT_EQ(rig.sim->acquisition(), "STOP");
        rig.clear();
        panel->on_single_toggle();
        EXPECT_EQ(settled(rig), row.single);
        EXPECT_EQ(rig.sim->acquisition(), "SINGLE");
        rig.clear();
        panel->on_single_toggle();
        EXPECT_EQ(settled(rig), row.back);
        EXPECT_EQ(rig.sim->acquisition(), "RUN");
        rig.clear();
        panel->on_run();
        EXPECT_EQ(settled(rig), row.run);
        rig.clear();
        panel->on_auto_setup();
        EXPECT_EQ(settled(rig), row.autoset);
        rig.clear();

        // The instrument answers the state query with a HiSLIP error: the force still counts.
        rig.sim->set_header_fault(row.state_header, Fault::PROTOCOL_ERROR);
        ConsoleCapture console;
        panel->on_force_trigger();
        EXPECT_EQ(settled(rig), row.force);
        EXPECT_EQ(rig.sim->forced_triggers(), 1);
        // The failed state query appears in the driver's own console line and in the label. The
        // panel still reports the force as done, because the force command itself was accepted.
        EXPECT_EQ(panel_lines(console), QStringList{"[INFO] 强制触发 ✓"});
        EXPECT_TRUE(console.contains("查询触发状态失败: "));
        EXPECT_EQ(panel->lbl_trigger_state->text(), "触发状态: UNKNOWN");
    }
}

TEST(ScopePanelRunControl, ADriverWithoutSessionFailsQuietlyButThePanelLogs)
{
    // This driver is created with no session and is never connected, so no command can leave it.
    // That differs from a session closed later, where the failure lines carry a VI_ERROR_ reason.
    auto unconnected = std::make_shared<Oscilloscope>(nullptr, QStringLiteral("TCPIP0::127.0.0.1::hislip0::INSTR"));
    OscilloscopePanel panel(unconnected);
    panel.lbl_trigger_state = panel.lbl_trigger_state ? panel.lbl_trigger_state : new QLabel(&panel);
    ConsoleCapture console;
    panel.on_run();
    panel.on_stop();
    panel.on_single_toggle();
    panel.on_auto_setup();
    panel.on_force_trigger();
    // Five handlers are called but four lines are expected: in this situation the single toggle
    // writes nothing. The whole console is compared, not just the panel's lines, so this also
    // shows that the driver adds none of its own.
    EXPECT_EQ(console.lines(), (QStringList{"[ERROR] 示波器运行失败 ✗", "[ERROR] 示波器停止失败 ✗",
                                            "[ERROR] 自动设置失败 ✗", "[ERROR] 强制触发失败 ✗"}));
    EXPECT_EQ(panel.lbl_trigger_state->text(), "触发状态: UNKNOWN");
    EXPECT_EQ(panel.lbl_run_status->text(), "● 运行中");
    EXPECT_FALSE(panel.is_single_mode);
}

// ---- measurement pause ----

TEST(ScopePanelPause, TheTimerStopsAndRestartsWithTheCurrentInterval)
{
    ScopePanelBench rig("RIGOL");
    auto panel = rig.make_panel();

    // Off: the pause leaves the timer alone and the resume does nothing.
    EXPECT_FALSE(panel->_pause_continuous_measure());
    panel->_resume_continuous_measure(false);
    EXPECT_FALSE(panel->timer->isActive());

    panel->is_continuous_measure = true;
    panel->timer->start(500);
    {
        // The guard pauses on construction and resumes when it leaves scope, so the restart uses
        // the interval as it stands at the closing brace. The timer was started with 500, the
        // field is changed to 5000 inside the block, and 5000 is what the timer runs with
        // afterwards.
        const OscilloscopePanel::MeasurePause pause(*panel);
        EXPECT_FALSE(panel->timer->isActive()) << "stopped before the first command";
        panel->_refresh_interval = 5000;
    }
    EXPECT_TRUE(panel->timer->isActive());
    EXPECT_EQ(panel->timer->interval(), 5000);

    // Continuous measurement switched off meanwhile: no restart.
    {
        const OscilloscopePanel::MeasurePause pause(*panel);
        panel->is_continuous_measure = false;
    }
    EXPECT_FALSE(panel->timer->isActive());
    panel->is_continuous_measure = true;
    // The timer is already stopped here, and the pause still returns true. The result follows
    // is_continuous_measure and not whether the timer was running, so the matching resume starts a
    // timer that was idle before the pause.
    EXPECT_TRUE(panel->_pause_continuous_measure());
    EXPECT_FALSE(panel->timer->isActive());
    panel->_resume_continuous_measure(true);
    EXPECT_TRUE(panel->timer->isActive());

    // Every paused handler restarts it with the interval of the moment, after failures too; the
    // immediate channel commands and the single toggle leave it running as it was.
    using Handler = std::function<void()>;
    // These handlers are expected to pause and resume by themselves. A handler that gains or loses
    // its pause has to move between this list and the three calls at the end of the test.
    const std::vector<std::pair<const char*, Handler>> paused{
        {"run", [&] { panel->on_run(); }},
        {"stop", [&] { panel->on_stop(); }},
        {"auto", [&] { panel->on_auto_setup(); }},
        {"force", [&] { panel->on_force_trigger(); }},
        {"channel apply", [&] { panel->apply_channel_settings(1); }},
        {"timebase apply", [&] { panel->apply_timebase_settings(); }},
        {"timebase read", [&] { panel->read_timebase_settings(); }},
    };
    // The interval rises by one per case, from 1001 to 1014 over seven handlers and two passes,
    // while the timer is reset to 500 each time. A leftover value from an earlier case therefore
    // cannot pass for a restart by the present handler.
    int interval = 1000;
    for (bool broken : {false, true}) {
        for (const auto& [name, handler] : paused) {
            SCOPED_TRACE(std::string(name) + (broken ? " failing" : ""));
            panel->timer->start(500);
            panel->_refresh_interval = ++interval;
            if (broken)
                break_session(rig);
            handler();
            // The session is mended after the handler has returned and before the timer is
            // checked, so the restart must have happened in the failing handler itself.
            if (broken)
                mend_session(rig);
            EXPECT_TRUE(panel->timer->isActive());
            EXPECT_EQ(panel->timer->interval(), interval);
        }
    }
    // This is the opposite check: the field says 7000 and the timer runs at 500. A pause and
    // resume inside any of the three calls below would leave 7000 in the timer, so an interval of
    // 500 proves that they did not touch it.
    panel->timer->start(500);
    panel->_refresh_interval = 7000;
    panel->on_single_toggle();
    panel->on_channel_enable(3, true);
    panel->on_channel_probe(3, "1X");
    EXPECT_TRUE(panel->timer->isActive());
    EXPECT_EQ(panel->timer->interval(), 500);
}

TEST(ScopePanelPause, ACommandDuringASlowBatchWaitsForItAndNeverInterleaves)
{
    Watchdog watchdog("command during a slow batch", 60);
    ScopePanelBench rig("RIGOL");
    auto panel = rig.make_panel();
    // The delay keeps the batch busy long enough for the stop command to arrive in the middle of
    // it. With immediate replies the batch could be over before on_stop is called, and the test
    // would show nothing about waiting.
    rig.sim->set_slow_ms(150);
    rig.sim->set_fault(Fault::SLOW);
    rig.sim->reset_interleave_count();
    auto driver = rig.bench.driver;
    std::thread batch([driver] { driver->measure_channel_batch(1); });
    // The stop may be issued only once the batch has put its first command on the wire. Without
    // this wait the two threads would race, and the stop could go out ahead of the batch, which
    // would make the order checked below a matter of chance.
    ASSERT_TRUE(rig.sim->traffic().wait_for_count(1, REPLY_WAIT_MS));
    panel->on_stop();
    batch.join();
    rig.sim->set_fault(Fault::NONE);
    const QStringList sent = settled(rig);
    ASSERT_GE(sent.size(), 2);
    // Only the tail is compared, because the batch's own commands come first and their number is
    // not what this test is about. The stop and its error query must be the last two entries, with
    // nothing from the batch after or between them.
    EXPECT_EQ(sent.mid(sent.size() - 2), (QStringList{"STOP", "SYST:ERR?"})) << sent.join(" | ").toStdString();
    EXPECT_EQ(sent.count("STOP"), 1);
    EXPECT_EQ(rig.sim->interleave_count(), 0);
}

TEST(ScopePanelPause, ACommandWaitsForThePanelsOwnMeasurement)
{
    Watchdog watchdog("command during the panel's measurement", 60);
    ScopePanelBench rig("RIGOL");
    auto panel = rig.make_panel();
    rig.sim->set_slow_ms(150);
    rig.sim->set_fault(Fault::SLOW);
    rig.sim->reset_interleave_count();
    // The measurement runs outside this thread: the call returns with _measuring already set while
    // the replies are still outstanding. The stop below is thus issued by the same thread that
    // will later have to handle the measurement's completion.
    panel->refresh_measurements();
    ASSERT_TRUE(panel->_measuring);
    ASSERT_TRUE(rig.sim->traffic().wait_for_count(1, REPLY_WAIT_MS));
    panel->on_stop();
    // The batch's completion is handled only after the command: the flag is still up.
    EXPECT_TRUE(panel->_measuring);
    rig.sim->set_fault(Fault::NONE);
    // Removing the fault first lets the rest of the batch run at full speed. The flag drops once
    // this thread gets round to handling the completion, so it has to be waited for before the
    // traffic is judged.
    EXPECT_TRUE(wait_until([&] { return !panel->_measuring; }, 20000));
    const QStringList sent = settled(rig);
    EXPECT_EQ(sent.count("STOP"), 1);
    ASSERT_GE(sent.size(), 2);
    EXPECT_EQ(sent.mid(sent.size() - 2), (QStringList{"STOP", "SYST:ERR?"})) << sent.join(" | ").toStdString();
    EXPECT_EQ(rig.sim->interleave_count(), 0);
}

TEST(ScopePanelPause, CleanupStopsTheTimerAndMayRunTwice)
{
    ScopePanelBench rig("KEYSIGHT");
    auto panel = rig.make_panel();
    panel->is_continuous_measure = true;
    panel->timer->start(500);
    // The flag is raised by hand although no measurement was started, so cleanup has to lower it
    // without a running measurement to wait for. The second call then repeats the whole path on a
    // panel that is already cleaned up.
    panel->_measuring = true;
    panel->cleanup();
    EXPECT_FALSE(panel->timer->isActive());
    EXPECT_FALSE(panel->_measuring);
    EXPECT_TRUE(panel->is_continuous_measure) << "the flag keeps its value";
    panel->cleanup();
    EXPECT_FALSE(panel->timer->isActive());
    EXPECT_EQ(settled(rig), QStringList());
}

// ---- logging ----

namespace {

// It is a widget so that it can stand as the panel's parent or a further ancestor, and a log
// target so that the panel can hand it lines. Entries are stored as level, bar, message, for
// example "WARNING|b", which lets a test check both in one comparison.
class LogHost : public QWidget, public PanelLogTarget {
public:
    void log(const QString& message, const QString& level) override
    {
        // The throw comes before the line is stored, so a failing host records nothing. Tests use
        // this to tell a line that was lost here from one that was delivered.
        if (fail)
            throw std::runtime_error("log view gone");
        lines << level + "|" + message;
    }
    QStringList lines;
    bool fail = false;
};

}  // namespace

TEST(ScopePanelLog, LinesGoToAHostThatLogsElseToTheConsole)
{
    // Both possible parents are declared before the panel, so the panel is destroyed first and
    // detaches itself. In the reverse order a parent would try to delete a child that lives on the
    // stack.
    LogHost host;
    QWidget plain;
    OscilloscopePanel panel(nullptr, &host);
    ConsoleCapture console;
    panel._log("a");
    panel._log("b", "WARNING");
    EXPECT_EQ(host.lines, (QStringList{"INFO|a", "WARNING|b"}));
    EXPECT_TRUE(console.lines().isEmpty());

    // The host now throws from its log. The exception must not leave _log, and the line has to
    // turn up on the console instead of being lost.
    host.fail = true;
    panel._log("c", "ERROR");
    EXPECT_EQ(console.lines(), QStringList{"[ERROR] c"});

    // Placed in a widget without a log (the host's content widget): the console.
    console.clear();
    panel.setParent(&plain);
    panel._log("d", "SUCCESS");
    panel._log("e", "CUSTOM");
    EXPECT_EQ(console.lines(), (QStringList{"[SUCCESS] d", "[CUSTOM] e"}));
    panel.setParent(nullptr);
}

// Hosted below a window that logs (the main window's control page): every line on the console, and the
// warnings and errors also in the window's log, handed on as they are (the log shows them as text).
TEST(ScopePanelLog, WarningsAndErrorsAlsoReachAWindowAboveTheHost)
{
    LogHost window;
    // The panel sits two levels below the logging window, with a plain widget between them. That
    // makes the console its main log and the window a second receiver. Both widgets are created on
    // the heap because the window deletes them with itself.
    auto* content = new QWidget(&window);
    auto* panel = new OscilloscopePanel(nullptr, content);
    ConsoleCapture console;
    panel->_log("已切换为连续采集");
    panel->_log("CH1 部分设置应用失败 ✗", "WARNING");
    panel->_log("触发设置应用失败 (脉冲): -222,\"Level <min> & max\" ✗", "ERROR");
    panel->_log("f", "SUCCESS");
    EXPECT_EQ(console.lines(), (QStringList{"[INFO] 已切换为连续采集", "[WARNING] CH1 部分设置应用失败 ✗",
                                            "[ERROR] 触发设置应用失败 (脉冲): -222,\"Level <min> & max\" ✗",
                                            "[SUCCESS] f"}));
    // Of the four lines, the INFO and SUCCESS ones stay out of the window's log. The text with
    // "<min> & max" arrives unescaped, so a log view that renders rich text has to escape it
    // itself.
    EXPECT_EQ(window.lines, (QStringList{"WARNING|CH1 部分设置应用失败 ✗",
                                         "ERROR|触发设置应用失败 (脉冲): -222,\"Level <min> & max\" ✗"}));

    // A window log that fails loses nothing: the line is on the console already.
    window.lines.clear();
    window.fail = true;
    console.clear();
    panel->_log("g", "ERROR");
    // Exactly one line is expected. The console had it before the window was tried, so the
    // window's failure must not trigger a second console write the way a failing direct parent
    // does.
    EXPECT_EQ(console.lines(), QStringList{"[ERROR] g"});
    EXPECT_TRUE(window.lines.isEmpty());

    // A parent that logs takes every line, and the console none.
    window.fail = false;
    // With the window as direct parent the rule changes: it now takes INFO lines too, and the
    // console gets none, although the same window received only warnings and errors while it was
    // further up.
    panel->setParent(&window);
    console.clear();
    panel->_log("h <b>");
    EXPECT_EQ(window.lines, QStringList{"INFO|h <b>"});
    EXPECT_TRUE(console.lines().isEmpty());
}

// ---- channel tab ----

TEST(ScopePanelChannels, ImmediateCommandsGoOutAtOnceAndBuildingSendsNone)
{
    // The field expected is one flat list covering all the edits in order. An accepted edit adds
    // three entries: the clear, the command and one read of the report. On the Tektronix the
    // refused GND coupling adds more, because *ESR? signals an event and EVMsg? is then read
    // twice, once for event 224 and once more to find the end.
    struct Row {
        const char* maker;
        QStringList expected;   // each command after one clear of the instrument's report and followed by one read
        QStringList lines;
        const char* coupling;   // channel 2's afterwards
    };
    // An MDO34 has no GND coupling: it refuses it and keeps DC.
    for (const Row& row : std::vector<Row>{
             {"TEKTRONIX",
              {"*CLS", "SELECT:CH1 OFF", "*ESR?", "*CLS", "SELECT:CH1 ON", "*ESR?", "*CLS", "CH2:COUPLING GND",
               "*ESR?", "EVMsg?", "EVMsg?", "*CLS", "CH1:BANDWIDTH 20M", "*ESR?", "*CLS", "CH1:BANDWIDTH 200M",
               "*ESR?", "*CLS", "CH1:BANDWIDTH 500MHz", "*ESR?", "*CLS", "CH1:BANDWIDTH OFF", "*ESR?", "*CLS",
               "CH3:PROBE 100", "*ESR?", "*CLS", "CH3:PROBE 1", "*ESR?", "*CLS", "CH3:PROBE 10", "*ESR?"},
              {"[ERROR] CH2 耦合设置失败: 224,\"Illegal parameter value\" ✗"},
              "DC"},
             {"RIGOL",
              {"*CLS", "CHANnel1:DISPlay OFF", "SYST:ERR?", "*CLS", "CHANnel1:DISPlay ON", "SYST:ERR?", "*CLS",
               "CHANnel2:COUPling GND", "SYST:ERR?", "*CLS", "CHANnel1:BANDwidth 20M", "SYST:ERR?", "*CLS",
               "CHANnel1:BANDwidth 200M", "SYST:ERR?", "*CLS", "CHANnel1:BANDwidth OFF", "SYST:ERR?", "*CLS",
               "CHANnel3:PROBe 100", "SYST:ERR?", "*CLS", "CHANnel3:PROBe 1", "SYST:ERR?", "*CLS",
               "CHANnel3:PROBe 10", "SYST:ERR?"},
              {},
              "GND"},
         }) {
        SCOPED_TRACE(row.maker);
        ScopePanelBench rig(row.maker);
        auto panel = rig.make_panel();
        ConsoleCapture console;
        // The timer runs at 500, which differs from the default refresh interval of 2000. If one
        // of the immediate commands paused and resumed the measurement, the interval check at the
        // end would no longer find 500.
        panel->is_continuous_measure = true;
        panel->timer->start(500);
        panel->chk_ch_enable.at(1)->setChecked(false);
        panel->chk_ch_enable.at(1)->setChecked(true);
        panel->combo_ch_coupling.at(2)->setCurrentText("GND");
        QComboBox* bw = panel->combo_ch_bw.at(1);
        // The texts in the box are not what goes out. "20MHz" and "200MHz" are sent as 20M and
        // 200M, "500MHz" travels unchanged, and the full bandwidth entry becomes OFF. Changing an
        // entry's text therefore changes the command as well.
        bw->setCurrentText("20MHz");
        bw->setCurrentText("200MHz");
        // The entry is in the Tektronix list but not in RIGOL's, which is why RIGOL's expected
        // traffic has no 500 MHz command.
        if (bw->findText("500MHz") >= 0)
            bw->setCurrentText("500MHz");
        bw->setCurrentText("全带宽");
        // The box starts at 10X, and selecting the current entry signals nothing. Going through
        // 100X and 1X first makes the final 10X a real change, so all three ratios are sent.
        panel->combo_ch_probe.at(3)->setCurrentText("100X");
        panel->combo_ch_probe.at(3)->setCurrentText("1X");
        panel->combo_ch_probe.at(3)->setCurrentText("10X");
        // Scale and offset edits travel only with the apply button.
        panel->spin_ch_scale.at(1)->setValue(0.5);
        panel->spin_ch_offset.at(1)->setValue(-1.25);
        EXPECT_EQ(settled(rig), row.expected);
        EXPECT_EQ(panel_lines(console), row.lines) << "accepted immediate commands log nothing";
        EXPECT_EQ(panel->timer->interval(), 500);
        EXPECT_TRUE(panel->timer->isActive());
        EXPECT_EQ(rig.sim->channel(2).coupling, row.coupling);
        EXPECT_EQ(panel->combo_ch_coupling.at(2)->currentText(), row.coupling) << "the box shows the scope's";
        EXPECT_EQ(rig.sim->channel(3).probe, 10.0);
    }
    EXPECT_EQ(OscilloscopePanel::_bandwidth_code("全带宽"), "FULL");
    EXPECT_EQ(OscilloscopePanel::_bandwidth_code("1GHz"), "1GHz");
    // A text that is no known ratio falls back to 10, the ratio the box starts with. It is not
    // parsed for its digits, which would give 1000.
    EXPECT_EQ(OscilloscopePanel::_probe_ratio("1000X"), 10);
}

// A change the scope did not take, refused or never sent: an ERROR line, and the control shows the
// driver's value (the last one the scope took, not the panel's default) without sending it again.
TEST(ScopePanelChannels, AnImmediateChangeNotTakenIsLoggedAndItsControlShowsTheScopesValue)
{
    ScopePanelBench rig("KEYSIGHT");
    auto panel = rig.make_panel();
    QCheckBox* display = panel->chk_ch_enable.at(1);
    QComboBox* coupling = panel->combo_ch_coupling.at(2);
    QComboBox* bw = panel->combo_ch_bw.at(1);
    QComboBox* probe = panel->combo_ch_probe.at(3);
    // All four controls are first moved away from their defaults with commands the scope accepts.
    // A revert to the panel's default is then visible as an error: the probe, for example, must
    // return to 100X and not to the initial 10X.
    display->setChecked(false);
    coupling->setCurrentText("AC");
    bw->setCurrentText("20MHz");
    probe->setCurrentText("100X");
    rig.clear();
    ConsoleCapture console;

    // A DSO-X 3034T has no GND coupling: refused in its words, the box back at AC.
    coupling->setCurrentText("GND");
    // The error query goes out twice: the first reply is the refusal, and the second finds the
    // queue empty. An accepted command needs just one.
    EXPECT_EQ(settled(rig), (QStringList{"*CLS", "CHANnel2:COUPling GND", "SYST:ERR?", "SYST:ERR?"}));
    EXPECT_EQ(panel_lines(console), QStringList{"[ERROR] CH2 耦合设置失败: -224,\"Illegal parameter value\" ✗"});
    EXPECT_EQ(rig.sim->channel(2).coupling, "AC");
    EXPECT_EQ(coupling->currentText(), "AC");

    // Commands that cannot be sent: each its failure line, each control back at the driver's value.
    break_session(rig);
    console.clear();
    display->setChecked(true);
    bw->setCurrentText("全带宽");
    probe->setCurrentText("1X");
    const QStringList lines = panel_lines(console);
    // Three edits must give exactly three lines. If putting a control back to the driver's value
    // sent that value again, the resend would fail on the closed session too and add a line of its
    // own.
    ASSERT_EQ(lines.size(), 3) << lines.join(" | ").toStdString();
    EXPECT_TRUE(lines[0].startsWith("[ERROR] CH1 显示设置失败: 设置通道显示失败: ")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith("[ERROR] CH1 带宽设置失败: 设置通道带宽失败: ")) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith("[ERROR] CH3 探头比设置失败: 设置探头比失败: ")) << lines[2].toStdString();
    EXPECT_FALSE(display->isChecked());
    EXPECT_EQ(bw->currentText(), "20MHz");
    EXPECT_EQ(probe->currentText(), "100X");
    mend_session(rig);
    EXPECT_EQ(settled(rig), QStringList()) << "showing the driver's value sends nothing";

    // Back from the driver's words to the boxes' texts.
    EXPECT_EQ(OscilloscopePanel::_bandwidth_text("full"), "全带宽");
    EXPECT_EQ(OscilloscopePanel::_bandwidth_text("200M"), "200MHz");
    EXPECT_EQ(OscilloscopePanel::_bandwidth_text("350MHz"), "350MHz");
    // Whole numbers print without a fraction whether they are held as an integer or a double, so
    // 10 gives "10X" and 100.0 gives "100X". The ratio 2.5 keeps its fraction although no box
    // entry has that text, and an unset value gives an empty text.
    EXPECT_EQ(OscilloscopePanel::_probe_text(ConfigValue(10)), "10X");
    EXPECT_EQ(OscilloscopePanel::_probe_text(ConfigValue(100.0)), "100X");
    EXPECT_EQ(OscilloscopePanel::_probe_text(ConfigValue(2.5)), "2.5X");
    EXPECT_EQ(OscilloscopePanel::_probe_text(ConfigValue()), "");
}

TEST(ScopePanelChannels, ApplySendsDisplayCouplingScaleAndOffsetAndFoldsTheResults)
{
    ScopePanelBench rig("RIGOL");
    auto panel = rig.make_panel();
    panel->chk_ch_enable.at(3)->setChecked(true);
    panel->combo_ch_coupling.at(3)->setCurrentText("AC");
    // The bandwidth goes out with this edit, as does the coupling. The apply below sends the
    // coupling again but not the bandwidth or the probe ratio, so neither of those two appears in
    // its expected traffic.
    panel->combo_ch_bw.at(3)->setCurrentText("20MHz");
    settled(rig);
    rig.clear();
    panel->spin_ch_scale.at(3)->setValue(0.5);
    panel->spin_ch_offset.at(3)->setValue(-1.25);
    // The boxes keep to their ranges.
    panel->spin_ch_scale.at(4)->setValue(0.0001);
    EXPECT_EQ(panel->spin_ch_scale.at(4)->value(), 0.001);
    panel->spin_ch_scale.at(4)->setValue(1000);
    EXPECT_EQ(panel->spin_ch_scale.at(4)->value(), 100.0);
    panel->spin_ch_offset.at(4)->setValue(-500);
    EXPECT_EQ(panel->spin_ch_offset.at(4)->value(), -100.0);

    {
        ConsoleCapture console;
        panel->apply_channel_settings(3);
        // One clear of the error queue, four settings, one read of it.
        EXPECT_EQ(settled(rig), (QStringList{"*CLS", "CHANnel3:DISPlay ON", "CHANnel3:COUPling AC", "CHANnel3:SCALe 0.5",
                                             "CHANnel3:OFFSet -1.25", "SYST:ERR?"}));
        EXPECT_EQ(panel_lines(console), QStringList{"[INFO] CH3 设置已应用 ✓"});
        EXPECT_EQ(rig.sim->channel(3).scale, 0.5);
        EXPECT_EQ(rig.sim->channel(3).offset, -1.25);
    }
    rig.clear();
    {
        // The first command cannot be sent: the other three are not tried, and the apply names them.
        ConsoleCapture console;
        break_session(rig);
        panel->apply_channel_settings(3);
        const QStringList lines = panel_lines(console);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].startsWith("[ERROR] CH3 设置应用失败: 设置通道显示失败: VI_ERROR_")) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].endsWith("; 未发送: 通道耦合、通道比例、通道偏移 ✗")) << lines[0].toStdString();
        EXPECT_EQ(console.lines().size(), 3) << "the failed send, what was not sent, and the error";
        mend_session(rig);
    }
    {
        // A channel without a page: no setting is sent and the success line is written.
        ConsoleCapture console;
        panel->apply_channel_settings(7);
        // Not even the *CLS that opens a normal apply goes out.
        EXPECT_EQ(settled(rig), QStringList{});
        EXPECT_EQ(panel_lines(console), QStringList{"[INFO] CH7 设置已应用 ✓"});
    }
    // The apply button of the page carries its channel.
    rig.clear();
    // The search is limited to the page of channel 2, since the other pages have a button with the
    // same text. The click must then address channel 2 with that page's untouched defaults, 1.0
    // and 0.0.
    for (QPushButton* b : panel->ch_widgets.at(2)->findChildren<QPushButton*>())
        if (b->text() == "✓ 应用设置")
            b->click();
    EXPECT_EQ(settled(rig), (QStringList{"*CLS", "CHANnel2:DISPlay ON", "CHANnel2:COUPling DC", "CHANnel2:SCALe 1.0",
                                         "CHANnel2:OFFSet 0.0", "SYST:ERR?"}));
}

// ---- timebase tab and time units ----

TEST(ScopePanelTimebase, ApplySendsAllFourAndSkipsALengthThatIsNoWholeNumber)
{
    // The length text decides whether a points command is sent. Surrounding blanks, a plus sign
    // and underscores are accepted, so "  20000 " gives 20000 and "+1_000" gives 1000. The texts
    // "abc", "2e4" and "1000.0" and an empty text are no whole numbers: the command is left out,
    // without a warning, and the other three settings still go.
    struct Row {
        double value;
        const char* unit;
        double pos;
        const char* pos_unit;
        QString length_text;
        QStringList tail;        // what follows scale and position
        QString line;
    };
    const auto s = [](double v) { return format_shortest(v); };
    for (const Row& row : std::vector<Row>{
             {1.0, "ms", 0.0, "ms", "5000", {"TIMebase:MODE MAIN", "ACQuire:POINts 5000", "SYST:ERR?"},
              "[INFO] 时基已应用: 1.0ms/div ✓"},
             {2.5, "\u03bcs", -3, "\u03bcs", "  20000 ", {"TIMebase:MODE MAIN", "ACQuire:POINts 20000", "SYST:ERR?"},
              "[INFO] 时基已应用: 2.5\u03bcs/div ✓"},
             // Beyond the DSO-X 3034T's 50 s/div and 1 ns/div: the scope refuses the scale, in its words;
             // the read-back names it.
             {10000, "s", 1.5, "s", "abc",
              {"TIMebase:MODE MAIN", "SYST:ERR?", "SYST:ERR?", "TIMebase:SCALE?", "TIMebase:POSition?", "TIMebase:MODE?"},
              "[ERROR] 时基设置应用失败: 时基 (读回 +1.000000E-03): -222,\"Data out of range\" ✗"},
             {0.001, "ns", 2, "ns", "",
              {"TIMebase:MODE MAIN", "SYST:ERR?", "SYST:ERR?", "TIMebase:SCALE?", "TIMebase:POSition?", "TIMebase:MODE?"},
              "[ERROR] 时基设置应用失败: 时基 (读回 +1.000000E-03): -222,\"Data out of range\" ✗"},
             {5, "ms", 0, "ms", "2e4", {"TIMebase:MODE MAIN", "SYST:ERR?"}, "[INFO] 时基已应用: 5.0ms/div ✓"},
             {5, "ms", 0, "ms", "1000.0", {"TIMebase:MODE MAIN", "SYST:ERR?"}, "[INFO] 时基已应用: 5.0ms/div ✓"},
             {5, "ms", 0, "ms", "+1_000", {"TIMebase:MODE MAIN", "ACQuire:POINts 1000", "SYST:ERR?"},
              "[INFO] 时基已应用: 5.0ms/div ✓"},
         }) {
        SCOPED_TRACE(row.length_text.toStdString());
        ScopePanelBench rig("KEYSIGHT");
        auto panel = rig.make_panel();
        // Unlike the channel tab's coupling or probe boxes, these edits send nothing by
        // themselves. No clear stands between them and the comparison, so a command sent early
        // would show up ahead of the *CLS.
        panel->spin_timebase_value->setValue(row.value);
        panel->combo_timebase_unit->setCurrentText(row.unit);
        panel->spin_timebase_pos_value->setValue(row.pos);
        panel->combo_timebase_pos_unit->setCurrentText(row.pos_unit);
        panel->combo_record_length->setCurrentText(row.length_text);
        // The number is compared as text in its shortest exact form, so the test forms the same
        // product as the panel's conversion, for example 2.5 * 1e-6. Dividing by a million instead
        // could differ in the last binary digit and print differently.
        const double factor = QString(row.unit) == "ms" ? 0.001 : QString(row.unit) == "s" ? 1.0
                            : QString(row.unit) == "ns" ? 1e-9 : 1e-6;
        const double pos_factor = QString(row.pos_unit) == "ms" ? 0.001 : QString(row.pos_unit) == "s" ? 1.0
                                : QString(row.pos_unit) == "ns" ? 1e-9 : 1e-6;
        ConsoleCapture console;
        panel->apply_timebase_settings();
        // One clear of the error queue, the commands, then one read of it for them all.
        QStringList expected{"*CLS", "TIMebase:SCALE " + s(row.value * factor),
                             "TIMebase:POSition " + s(row.pos * pos_factor)};
        // In the two refused rows the tail goes on after the error queue is emptied with two
        // reads: scale, position and mode are queried back. The record length is not among them,
        // because their texts "abc" and empty sent none. The value read back, +1.000000E-03, is
        // the 1 ms/div the scope still holds.
        expected << row.tail;
        EXPECT_EQ(settled(rig), expected);
        EXPECT_EQ(panel_lines(console), QStringList{row.line});
    }
}

TEST(ScopePanelTimebase, ApplyInEachDialectAndABrokenSessionFailsWithItsReason)
{
    // No control is edited here, so the commands show the panel's starting values in each dialect:
    // 1 ms/div as 0.001, position 0.0, and the record length preselected for the model, 1000 for
    // the Tektronix and 2000 for the RIGOL.
    for (const auto& [maker, expected] : std::vector<std::pair<const char*, QStringList>>{
             {"TEKTRONIX", {"*CLS", "HORIZONTAL:SCALE 0.001", "HORIZONTAL:POSITION 0.0", "HORIZONTAL:MODE MAIN",
                            "HORIZONTAL:RECORDLENGTH 1000", "*ESR?"}},
             {"RIGOL", {"*CLS", "TIMebase:SCALe 0.001", "TIMebase:OFFSet 0.0", "TIMebase:MODE MAIN",
                        "ACQuire:POINts 2000", "SYST:ERR?"}},
         }) {
        SCOPED_TRACE(maker);
        ScopePanelBench rig(maker);
        auto panel = rig.make_panel();
        ConsoleCapture console;
        panel->apply_timebase_settings();
        EXPECT_EQ(settled(rig), expected);
        EXPECT_EQ(panel_lines(console), QStringList{"[INFO] 时基已应用: 1.0ms/div ✓"});
        rig.clear();

        // A failed send ends the apply: the rest is not sent and the line names it.
        console.clear();
        break_session(rig);
        panel->apply_timebase_settings();
        const QStringList lines = panel_lines(console);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].startsWith("[ERROR] 时基设置应用失败: 设置时基失败: VI_ERROR_")) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].endsWith("; 未发送: 时基位置、时基模式、记录长度 ✗")) << lines[0].toStdString();
        EXPECT_EQ(console.lines().size(), 3) << console.lines().join(" | ").toStdString();
        mend_session(rig);
    }
}

// ---- refusals ----

TEST(ScopePanelRefusals, ARefusedSettingIsNamedAndItsControlAndTheMirrorShowWhatTheScopeHolds)
{
    enum Apply { CHANNEL, TIMEBASE, TRIGGER };
    struct Case {
        const char* maker;
        Apply apply;
        QString behind;   // sets the instrument behind the driver's back: the mirror is stale
        QString line;     // the one panel line
    };
    // Out of every model's range: a 0.001 V/div scale behind a 10:1 probe, 10000 s/div, a 50 V edge level
    // at 1 V/div. A Tektronix words its events without a sign; each model writes its numbers its own way.
    const std::vector<Case> cases{
        {"TEKTRONIX", CHANNEL, "CH1:SCALE 2", "[ERROR] CH1 设置应用失败: 通道比例 (读回 2.0): 222,\"Data out of range\" ✗"},
        {"KEYSIGHT", CHANNEL, "CHANnel1:SCALE 2", "[ERROR] CH1 设置应用失败: 通道比例 (读回 2.0): -222,\"Data out of range\" ✗"},
        {"RIGOL", CHANNEL, "CHANnel1:SCALe 2", "[ERROR] CH1 设置应用失败: 通道比例 (读回 2.0): -222,\"Data out of range\" ✗"},
        {"TEKTRONIX", TIMEBASE, "HORIZONTAL:SCALE 0.002", "[ERROR] 时基设置应用失败: 时基 (读回 0.002): 222,\"Data out of range\" ✗"},
        {"KEYSIGHT", TIMEBASE, "TIMebase:SCALE 0.002",
         "[ERROR] 时基设置应用失败: 时基 (读回 +2.000000E-03): -222,\"Data out of range\" ✗"},
        {"RIGOL", TIMEBASE, "TIMebase:SCALe 0.002",
         "[ERROR] 时基设置应用失败: 时基 (读回 +2.000000E-03): -222,\"Data out of range\" ✗"},
        {"TEKTRONIX", TRIGGER, "TRIGGER:A:LEVEL 0.5", "[ERROR] 触发设置应用失败 (边沿): 触发电平 (读回 0.5): 222,\"Data out of range\" ✗"},
        {"KEYSIGHT", TRIGGER, "TRIGger:EDGE:LEVel 0.5",
         "[ERROR] 触发设置应用失败 (边沿): 触发电平 (读回 +5.00000000E-01): -222,\"Data out of range\" ✗"},
        {"RIGOL", TRIGGER, "TRIGger:EDGE:LEVel 0.5",
         "[ERROR] 触发设置应用失败 (边沿): 触发电平 (读回 5.000000e-01): -222,\"Data out of range\" ✗"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.maker) + " " + std::to_string(int(k.apply)));
        ScopePanelBench rig(k.maker);
        auto panel = rig.make_panel();
        // The write bypasses the driver's setters, so the scope holds the new value while the
        // mirror keeps the old one. For a channel that means 2 V/div in the scope against 1 in the
        // panel. A refusal handled by simply restoring the mirror would then show the wrong
        // number.
        rig.bench.driver->instrument()->write(k.behind);
        settled(rig);
        // The write has no reply to wait for, so the simulator's values are taken after settled()
        // and serve as the baseline. The refused apply must leave them as they are.
        const double scale = rig.sim->channel(1).scale;
        const double timebase = rig.sim->timebase_scale();
        const QString level = rig.sim->setting(QString(k.maker) == "TEKTRONIX" ? "TRIGger:A:LEVel" : "TRIGger:EDGE:LEVel");
        rig.clear();
        ConsoleCapture console;
        switch (k.apply) {
        case CHANNEL:
            // This is the smallest scale the box accepts, and 10000 below is the largest timebase
            // value. The panel's own ranges therefore let them through, and the refusal comes from
            // the scope.
            panel->spin_ch_scale.at(1)->setValue(0.001);
            panel->apply_channel_settings(1);
            break;
        case TIMEBASE:
            panel->spin_timebase_value->setValue(10000);
            panel->combo_timebase_unit->setCurrentText("s");
            panel->apply_timebase_settings();
            break;
        case TRIGGER:
            panel->spin_trigger_level->setValue(50);
            panel->apply_trigger_settings();
            break;
        }
        EXPECT_EQ(panel_lines(console), QStringList{k.line});
        EXPECT_TRUE(console.contains("仪器拒绝设置: ")) << "the driver's own line";
        // The instrument kept its settings; one report read to its end, then the group read back.
        EXPECT_EQ(rig.sim->channel(1).scale, scale);
        EXPECT_EQ(rig.sim->timebase_scale(), timebase);
        const QStringList sent = settled(rig);
        const QStringList report = QString(k.maker) == "TEKTRONIX" ? QStringList{"*ESR?", "EVMsg?", "EVMsg?"}
                                                                   : QStringList{"SYST:ERR?", "SYST:ERR?"};
        // The traffic is split at the first query. What stands before it are the settings, then
        // come the two or three reads that empty the report, and the rest must be the read-back.
        // If there were no query at all, the index would equal the list's size and the comparison
        // would fail on an empty slice.
        const int first_query = int(std::find_if(sent.begin(), sent.end(), [](const QString& m) { return m.endsWith('?'); }) -
                                    sent.begin());
        EXPECT_EQ(sent.mid(first_query, report.size()), report) << sent.join(" | ").toStdString();
        for (const QString& m : sent.mid(first_query + report.size()))
            EXPECT_TRUE(m.endsWith('?')) << "nothing is sent again: " << m.toStdString();
        // The mirror and the refused setting's control hold what the instrument holds, not the stale value.
        const ScopeSettings after = rig.bench.driver->settings();
        // The driver gives its values out in two ways, as a settings structure and as a
        // measurement record. Both are checked for the timebase and the trigger level, so that a
        // correction made in one of them alone is noticed.
        const ConfigRecord reading = rig.bench.driver->get_measurement();
        switch (k.apply) {
        case CHANNEL:
            // The settings structure counts channels from 0 and the panel's containers from 1, so
            // both lines speak of channel 1.
            EXPECT_EQ(after.channels[0].scale, ConfigValue(2.0));
            EXPECT_EQ(panel->spin_ch_scale.at(1)->value(), 2.0);
            break;
        case TIMEBASE:
            EXPECT_EQ(after.timebase_scale, ConfigValue(0.002));
            EXPECT_EQ(reading.get("timebase_scale"), ConfigValue(0.002));
            // Both the number and the unit must change back. The user had entered 10000 with "s",
            // the scope holds 0.002 s, and that is shown as 2.0 with "ms"; restoring the number
            // alone would display 2 s.
            EXPECT_EQ(panel->spin_timebase_value->value(), 2.0);
            EXPECT_EQ(panel->combo_timebase_unit->currentText(), "ms");
            break;
        case TRIGGER:
            EXPECT_EQ(after.trigger_level, ConfigValue(0.5));
            EXPECT_EQ(reading.get("trigger_level"), ConfigValue(0.5));
            EXPECT_EQ(panel->spin_trigger_level->value(), 0.5);
            EXPECT_EQ(level, "0.5");
            break;
        }
    }
}

// What the scope's report holds when a setting begins is not that setting's refusal: a Tektronix's own
// measurement events (CH2 on without a signal: no period to find), an entry something before the setting
// left in a Keysight's or RIGOL's queue. The tick and the apply are done, the mirror equals the scope, and
// a level the scope refuses in the same run is still named with its own error.
TEST(ScopePanelRefusals, WhatTheReportHeldBeforeASettingIsNotItsRefusal)
{
    struct Case {
        const char* maker;
        const char* refused_level;   // the refused apply's line
    };
    const Case cases[] = {
        {"TEKTRONIX", "[ERROR] 触发设置应用失败 (边沿): 触发电平 (读回 0.5): 222,\"Data out of range\" ✗"},
        {"KEYSIGHT", "[ERROR] 触发设置应用失败 (边沿): 触发电平 (读回 +5.00000000E-01): -222,\"Data out of range\" ✗"},
        {"RIGOL", "[ERROR] 触发设置应用失败 (边沿): 触发电平 (读回 5.000000e-01): -222,\"Data out of range\" ✗"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.maker);
        const bool tek = QString(k.maker) == "TEKTRONIX";
        ScopePanelBench rig(k.maker);
        rig.sim->set_samples(2, std::vector<double>(1000, 0.0));   // no probe on CH2
        auto panel = rig.make_panel();
        // Before each setting: a measurement pass, and (Keysight, RIGOL) an entry left by something else.
        const auto before_setting = [&] {
            // A measurement pass is run to its end, waiting for the flag and the thread pointer
            // alike, so that its commands and events are all in before the setting starts. The
            // setting then meets a report that already has something in it.
            panel->refresh_measurements();
            ASSERT_TRUE(wait_until([&] { return !panel->_measuring && !panel->_measure_thread; }));
            settled(rig);
            if (tek) {
                // The value 16 is the execution error bit of the IEEE 488.2 event status register.
                // If the pass had not set it, the Tektronix case would start from an empty report
                // and prove nothing.
                ASSERT_TRUE(rig.sim->event_status() & 16) << "the pass left its execution events";
            } else {
                rig.sim->push_error(-113, "Undefined header");
            }
        };
        ConsoleCapture console;
        before_setting();
        // The pass may have written lines of its own, so the console is emptied before the setting
        // whose lines are counted.
        console.clear();
        panel->chk_ch_enable.at(4)->setChecked(true);
        EXPECT_EQ(panel_lines(console), QStringList{});
        // The scope, the driver's mirror and the check box are examined separately. If the old
        // entry were taken for a refusal, the box and the mirror could be set back while the scope
        // had in fact switched the channel on.
        EXPECT_TRUE(rig.sim->channel(4).display);
        EXPECT_TRUE(rig.bench.driver->channel_settings(4)->enabled);
        EXPECT_TRUE(panel->chk_ch_enable.at(4)->isChecked());

        before_setting();
        console.clear();
        panel->combo_trigger_source->setCurrentIndex(panel->combo_trigger_source->findText("CH2"));
        panel->spin_trigger_level->setValue(0.5);
        panel->apply_trigger_settings();
        EXPECT_EQ(panel_lines(console), QStringList{"[INFO] 触发设置已应用 (边沿) ✓"});
        const ScopeSettings s = rig.bench.driver->settings();
        EXPECT_EQ(s.trigger_source, "CH2");
        // The driver keeps the source as CH2 for all makers, but on the wire it is CH2 for the
        // Tektronix and CHANnel2 for the other two.
        EXPECT_EQ(rig.sim->setting(tek ? "TRIGger:A:EDGE:SOUrce" : "TRIGger:EDGE:SOURce"), tek ? "CH2" : "CHANnel2");
        EXPECT_EQ(s.trigger_level, ConfigValue(0.5));
        EXPECT_EQ(rig.sim->setting(tek ? "TRIGger:A:LEVel" : "TRIGger:EDGE:LEVel"), "0.5");

        // A level the scope refuses after the same kind of pass: its own error, the mirror as the scope holds it.
        before_setting();
        console.clear();
        // This step builds on the one before: 0.5 was accepted there, so 0.5 is what the read-back
        // names and what the box must return to after 50 is refused.
        panel->spin_trigger_level->setValue(50);
        panel->apply_trigger_settings();
        EXPECT_EQ(panel_lines(console), QStringList{k.refused_level});
        EXPECT_EQ(rig.bench.driver->settings().trigger_level, ConfigValue(0.5));
        EXPECT_EQ(rig.bench.driver->settings().trigger_source, "CH2");
        EXPECT_EQ(panel->spin_trigger_level->value(), 0.5);
    }
}

TEST(ScopePanelRefusals, ASingleTriggerModeArmsAndShowsItAsTheSingleButtonDoes)
{
    ScopePanelBench rig("KEYSIGHT");
    auto panel = rig.make_panel();
    panel->combo_trigger_mode->setCurrentIndex(panel->combo_trigger_mode->findText("单次"));
    rig.clear();
    ConsoleCapture console;
    panel->apply_trigger_settings();
    const QStringList sent = settled(rig);
    ASSERT_GE(sent.size(), 2);
    // Armed last, after the trigger it is to use, and nothing refused.
    EXPECT_EQ(sent.mid(sent.size() - 2), (QStringList{"SINGle", "SYST:ERR?"}));
    EXPECT_EQ(rig.sim->acquisition(), "SINGLE");
    EXPECT_EQ(rig.sim->queued_errors(), 0);
    EXPECT_EQ(panel_lines(console), QStringList{"[INFO] 触发设置已应用 (边沿) ✓"});
    // The apply itself has to set this flag. Otherwise the next press of the button would arm
    // another single acquisition instead of sending the run command expected below.
    EXPECT_TRUE(panel->is_single_mode);
    EXPECT_EQ(panel->btn_single->text(), "🔁 恢复连续");
    EXPECT_EQ(panel->lbl_run_status->text(), "● 单次触发");
    // The single button then offers the way back, as after its own press.
    rig.clear();
    panel->on_single_toggle();
    EXPECT_EQ(settled(rig), (QStringList{"*CLS", "RUN", "SYST:ERR?"}));
    EXPECT_FALSE(panel->is_single_mode);
    EXPECT_EQ(panel->lbl_run_status->text(), "● 运行中");

    // RIGOL's single sweep arms one acquisition too: the same look, and the same way back.
    ScopePanelBench rigol("RIGOL");
    auto rpanel = rigol.make_panel();
    rpanel->combo_trigger_mode->setCurrentIndex(rpanel->combo_trigger_mode->findText("单次"));
    rigol.clear();
    rpanel->apply_trigger_settings();
    const QStringList rsent = settled(rigol);
    // The two makers arm differently. The Keysight gets a separate SINGle command after the
    // trigger settings, while for the RIGOL the sweep setting does the arming, so here it is the
    // sweep that must come last.
    EXPECT_EQ(rsent.mid(rsent.size() - 2), (QStringList{"TRIGger:SWEep SINGle", "SYST:ERR?"}));
    EXPECT_EQ(rigol.sim->acquisition(), "SINGLE");
    EXPECT_TRUE(rpanel->is_single_mode);
    EXPECT_EQ(rpanel->btn_single->text(), "🔁 恢复连续");
    EXPECT_EQ(rpanel->btn_single->styleSheet(), SINGLE_LOOK);
    EXPECT_EQ(rpanel->lbl_run_status->text(), "● 单次触发");
    rigol.clear();
    rpanel->on_single_toggle();
    EXPECT_EQ(settled(rigol), (QStringList{"*CLS", "RUN", "SYST:ERR?"}));
    EXPECT_EQ(rpanel->lbl_run_status->text(), "● 运行中");
}

// The group's single acquisition went out last and was taken, while an earlier setting was refused:
// the panel shows the single look the scope is in, and the refusal in the scope's words.
TEST(ScopePanelRefusals, KeysightSingleWithARefusedWidthStillShowsTheSingleLook)
{
    ScopePanelBench rig("KEYSIGHT");
    auto panel = rig.make_panel();
    panel->combo_trigger_type->setCurrentIndex(panel->combo_trigger_type->findText("脉冲"));
    panel->combo_trigger_mode->setCurrentIndex(panel->combo_trigger_mode->findText("单次"));
    panel->spin_pulse_width->setValue(1);   // below the model's 2 ns
    panel->combo_pulse_width_unit->setCurrentText("ns");
    rig.clear();
    ConsoleCapture console;
    panel->apply_trigger_settings();
    const QStringList sent = settled(rig);
    // One report read; the read-back singles out the width, so the one entry is its own and the single
    // acquisition, which has no query, was taken.
    EXPECT_TRUE(sent.join(" | ").contains("TRIGger:PULSe:WIDTh 1e-09 | TRIGger:COUPling DC | SINGle | SYST:ERR? | SYST:ERR?"))
        << sent.join(" | ").toStdString();
    // A single width query shows that the read-back is done once for the whole group; the refused
    // setting is found by comparing and is not sent or queried again.
    EXPECT_EQ(sent.count("TRIGger:PULSe:WIDTh?"), 1);
    EXPECT_EQ(rig.sim->acquisition(), "SINGLE");
    EXPECT_EQ(panel_lines(console),
              QStringList{"[ERROR] 触发设置应用失败 (脉冲): 脉冲宽度 (读回 +1.00000000E-06): -222,\"Data out of range\" ✗"});
    // The mirror must record the armed acquisition even though the group as a whole reported an
    // error, because the scope accepted that one command.
    EXPECT_EQ(rig.bench.driver->settings().acquisition_mode, "SINGLE");
    EXPECT_TRUE(panel->is_single_mode);
    EXPECT_EQ(panel->btn_single->text(), "🔁 恢复连续");
    EXPECT_EQ(panel->lbl_run_status->text(), "● 单次触发");
}

TEST(ScopePanelTimebase, ReadShowsTheScaleInItsUnitAndTheLength)
{
    struct Row {
        QByteArray scale_reply;
        QByteArray length_reply;
        double value;       // shown afterwards
        const char* unit;
        QString length_text;
        QString line;
    };
    // The log line shows what was read, and the controls show what they can hold. A length of
    // 999.9 is cut to 999, not rounded. A scale of 20000 s is logged in full, but the box stops at
    // its maximum of 10000. A zero or unreadable reply is logged as 0 and leaves the earlier 3.5
    // ns and 4444 in place.
    const std::vector<Row> rows{
        {"2e-9", "12500", 2.0, "ns", "12500", "[INFO] 当前时基: 2.000e-09s/div, 记录长度: 12500 ✓"},
        {"1e-6", "1000", 1.0, "\u03bcs", "1000", "[INFO] 当前时基: 1.000e-06s/div, 记录长度: 1000 ✓"},
        {"0.001", "2000", 1.0, "ms", "2000", "[INFO] 当前时基: 1.000e-03s/div, 记录长度: 2000 ✓"},
        {"1.0", "999.9", 1.0, "s", "999", "[INFO] 当前时基: 1.000e+00s/div, 记录长度: 999 ✓"},
        {"50.0", "5000", 50.0, "s", "5000", "[INFO] 当前时基: 5.000e+01s/div, 记录长度: 5000 ✓"},
        {"20000.0", "5000", 10000.0, "s", "5000", "[INFO] 当前时基: 2.000e+04s/div, 记录长度: 5000 ✓"},
        {"0.0", "0", 3.5, "ns", "4444", "[INFO] 当前时基: 0.000e+00s/div, 记录长度: 0 ✓"},
        {"junk", "junk", 3.5, "ns", "4444", "[INFO] 当前时基: 0.000e+00s/div, 记录长度: 0 ✓"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.scale_reply.toStdString());
        ScopePanelBench rig("RIGOL");
        auto panel = rig.make_panel();
        const QStringList items = combo_items(panel->combo_record_length);
        // The controls are given values that differ from their defaults, so an unwanted overwrite
        // can be seen. The position 7 and the mode at index 1 must survive every row, since the
        // read does not cover them.
        panel->spin_timebase_value->setValue(3.5);
        panel->combo_timebase_unit->setCurrentIndex(0);
        panel->combo_record_length->setCurrentText("4444");
        panel->spin_timebase_pos_value->setValue(7);
        panel->combo_timebase_mode->setCurrentIndex(1);
        rig.sim->set_header_reply("TIMebase:SCALe?", row.scale_reply + "\n");
        rig.sim->set_header_reply("ACQuire:POINts?", row.length_reply + "\n");
        ConsoleCapture console;
        panel->read_timebase_settings();
        // A read sends just these two queries. It neither clears the report beforehand nor reads
        // it afterwards, unlike an apply.
        EXPECT_EQ(settled(rig), (QStringList{"TIMebase:SCALe?", "ACQuire:POINts?"}));
        EXPECT_EQ(panel_lines(console), QStringList{row.line});
        EXPECT_EQ(panel->spin_timebase_value->value(), row.value);
        EXPECT_EQ(panel->combo_timebase_unit->currentText(), row.unit);
        EXPECT_EQ(panel->combo_record_length->currentText(), row.length_text);
        EXPECT_EQ(combo_items(panel->combo_record_length), items) << "the list stays";
        EXPECT_EQ(panel->spin_timebase_pos_value->value(), 7.0);
        EXPECT_EQ(panel->combo_timebase_mode->currentIndex(), 1);
    }

    // A HiSLIP error on both queries: the zeros, in the INFO line.
    ScopePanelBench rig("TEKTRONIX");
    auto panel = rig.make_panel();
    rig.sim->set_header_fault("HORIZONTAL:SCALE?", Fault::PROTOCOL_ERROR);
    rig.sim->set_header_fault("HORIZONTAL:RECORDLENGTH?", Fault::PROTOCOL_ERROR);
    ConsoleCapture console;
    panel->read_timebase_settings();
    EXPECT_EQ(panel_lines(console), QStringList{"[INFO] 当前时基: 0.000e+00s/div, 记录长度: 0 ✓"});
    EXPECT_TRUE(console.contains("读取时基失败: "));
    EXPECT_TRUE(console.contains("读取记录长度失败: "));
    // The controls keep their starting values, 1.0 and the model's preselected 1000. The zeros
    // that stand for a failed query go into the log line but not into the widgets.
    EXPECT_EQ(panel->spin_timebase_value->value(), 1.0);
    EXPECT_EQ(panel->combo_record_length->currentText(), "1000");
}

TEST(ScopePanelTimeUnits, ValuesAndUnitsToSecondsAndBack)
{
    OscilloscopePanel panel(nullptr);
    // The conversion is a static method that takes its two widgets as arguments, so it can be
    // tested on boxes of its own. The unit box adds two texts that the panel's does not offer, the
    // micro sign and "min".
    QDoubleSpinBox value;
    value.setRange(-1e6, 1e6);
    value.setDecimals(3);
    QComboBox unit;
    unit.addItems({"ns", "\u03bcs", "ms", "s", "\u00b5s", "min"});
    struct Conv {
        double v;
        const char* u;
        double seconds;
    };
    for (const Conv& c : std::vector<Conv>{{2.5, "\u03bcs", 2.5 * 1e-6}, {-3, "\u03bcs", -3 * 1e-6},
                                           {7, "ns", 7 * 1e-9}, {1.5, "ms", 1.5 * 0.001}, {2, "s", 2.0},
                                           // The micro sign is no unit here: like any other text, "ms".
                                           {4, "\u00b5s", 4 * 0.001}, {4, "min", 4 * 0.001}}) {
        SCOPED_TRACE(c.u);
        value.setValue(c.v);
        unit.setCurrentText(c.u);
        // The comparison is exact, so the expected values are written as the same products the
        // conversion forms. A literal such as 7e-9 could differ from 7 * 1e-9 in the last bit.
        EXPECT_EQ(OscilloscopePanel::_time_value_to_seconds(&value, &unit), c.seconds);
    }
    panel.spin_timebase_value->setValue(2.5);
    panel.combo_timebase_unit->setCurrentIndex(1);
    EXPECT_EQ(panel._timebase_to_seconds(), 2.5 * 1e-6);
    panel.spin_timebase_pos_value->setValue(-3);
    panel.combo_timebase_pos_unit->setCurrentIndex(1);
    EXPECT_EQ(panel._timebase_pos_to_seconds(), -3 * 1e-6);

    struct Back {
        double seconds;
        double value;
        const char* unit;
    };
    for (const Back& b : std::vector<Back>{{2e-9, 2.0, "ns"}, {999e-9, 999.0, "ns"}, {1e-6, 1.0, "\u03bcs"},
                                           {0.001, 1.0, "ms"}, {0.25, 250.0, "ms"}, {1.0, 1.0, "s"},
                                           {50.0, 50.0, "s"}, {20000.0, 10000.0, "s"}, {1e-12, 0.001, "ns"}}) {
        SCOPED_TRACE(b.seconds);
        panel._seconds_to_display(b.seconds);
        EXPECT_EQ(panel.spin_timebase_value->value(), b.value);
        EXPECT_EQ(panel.combo_timebase_unit->currentText(), b.unit);
    }
    // Zero, negative and NaN inputs leave both controls alone. What is checked afterwards is
    // therefore the result of the loop's last row, 0.001 ns, so that row has to stay last or these
    // two expectations must change with it.
    panel._seconds_to_display(0);
    panel._seconds_to_display(-1);
    panel._seconds_to_display(std::nan(""));
    EXPECT_EQ(panel.spin_timebase_value->value(), 0.001);
    EXPECT_EQ(panel.combo_timebase_unit->currentText(), "ns");
}
