// The linear field scan, its files, the coil and settings files, and the five dialogs, against the
// simulated coil supply and a Hall probe.
#include "field_panel_test_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QSignalSpy>
#include <QSpinBox>

#include <algorithm>
#include <thread>

#include "automation/actions.h"
#include "common/golden.h"
#include "devices/multimeter.h"
#include "magnetic_field_window.h"
#include "panels/magnetic_field_dialogs.h"
#include "support/nested_json.h"
#include "support/open_watch.h"
#include "support/scripted_driver.h"
#include "panels/panel_widgets.h"
#include "support/stalled_line.h"
#include "support/test_timeouts.h"

namespace {

// Fixture for a panel that holds its own connected supply and is ready to scan. The tests drive
// the panel's widgets and its _scan_tick() directly, then compare three outcomes: the points in
// scan_data, the lines in the log, and the messages the simulated supply received.
class FieldScanTest : public FieldPanelTest {
protected:
    void SetUp() override
    {
        FieldPanelTest::SetUp();
        make_panel();
        connect_own();
        // The periodic readout sends queries of its own. It is stopped here because many tests
        // compare the complete list of messages sent, and a stray query would break those
        // comparisons.
        panel->timer->stop();
        // A scan refuses to start without an existing save folder, so every test needs one.
        // ScanInputChecks covers the refusals.
        panel->edit_save_dir->setText(home.path());
        panel->spin_scan_time->setValue(0.1);
    }

    // Starts a scan and runs its steps directly instead of waiting for the step timer; answers the
    // progress after each step.
    std::vector<int> run_scan(double start, double end, double step)
    {
        panel->spin_scan_start->setValue(start);
        panel->spin_scan_end->setValue(end);
        panel->spin_scan_step->setValue(step);
        // The click takes the first point itself, so the first progress entry already belongs to
        // point one. Each further entry belongs to one _scan_tick(). If the start is refused,
        // _scan_running stays false and the result holds a single entry.
        panel->btn_scan->click();
        std::vector<int> progress{panel->progress_scan->value()};
        while (panel->_scan_running) {
            panel->_scan_tick();
            progress.push_back(panel->progress_scan->value());
        }
        return progress;
    }

    // Set points in the order they were recorded. Tests compare them exactly, with no tolerance,
    // so a change in how the next field is computed shows up here.
    std::vector<double> fields() const
    {
        std::vector<double> out;
        for (const ScanPoint& p : panel->scan_data)
            out.push_back(p.field_gauss);
        return out;
    }

    // Counts only the files a completed scan names by itself. Files the tests name themselves,
    // such as auto.csv or saved.csv, do not match the pattern.
    QStringList scan_files() const { return QDir(home.path()).entryList({"磁场扫描_*.csv"}); }

    // Connects the simulated meter through the manager and ticks the trigger box, so that the next
    // scan also takes a reading at each point. Callers that need the multimeter interface cast the
    // result down.
    std::shared_ptr<BaseDevice> connect_probe()
    {
        auto meter = manager->connect_device(probe_res);
        // ASSERT_TRUE cannot be used in a function that returns a value, so this check does not
        // stop the test. Callers that rely on the meter assert on the result themselves.
        EXPECT_TRUE(meter);
        panel->check_trigger->setChecked(true);
        return meter;
    }
};

// Builds the exact bytes expected of a saved table: the UTF-8 byte order mark, then each line
// ended by CR LF, the last one included.
QByteArray csv(const QStringList& lines)
{
    QByteArray out("\xEF\xBB\xBF");
    for (const QString& line : lines)
        out += line.toUtf8() + "\r\n";
    return out;
}

}  // namespace

// The direction follows from start and end, while the step is always given as a positive number.
// The last point is the end value itself even when the step does not divide the range: 0 to 100 by
// 30 gives 90 and then 100, not 120.
TEST_F(FieldScanTest, SequenceTable)
{
    struct Row {
        double start, end, step;
        std::vector<double> fields;
        std::vector<int> progress;
    };
    // Progress fits 100 * n / total, cut to a whole number, with total = int(|end - start| / step)
    // + 1. For 0 to 100 by 10 the total is 11, so point 1 shows 9 and point 6 shows 54. For a step
    // of 30 the total is 4 although five points are taken, so point 4 already shows 100 and point
    // 5 is held there. Equal start and end give one point and 100.
    const std::vector<Row> rows{
        {0, 100, 10, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, {9, 18, 27, 36, 45, 54, 63, 72, 81, 90, 100}},
        {0, 100, 30, {0, 30, 60, 90, 100}, {25, 50, 75, 100, 100}},
        {100, 0, 10, {100, 90, 80, 70, 60, 50, 40, 30, 20, 10, 0}, {9, 18, 27, 36, 45, 54, 63, 72, 81, 90, 100}},
        {0, -100, 30, {0, -30, -60, -90, -100}, {25, 50, 75, 100, 100}},
        {20, 20, 10, {20}, {100}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.start) + " -> " + std::to_string(row.end));
        const std::vector<int> progress = run_scan(row.start, row.end, row.step);
        EXPECT_EQ(fields(), row.fields);
        EXPECT_EQ(progress, row.progress);
        EXPECT_FALSE(panel->_scan_timer);
        EXPECT_EQ(panel->btn_scan->text(), "开始扫描");
    }
    // Repeated addition: 0.1 Gs steps reach 0.9999999999999999 before 1.0.
    run_scan(0, 1, 0.1);
    // Twelve points rather than eleven: ten additions of 0.1 stop just short of 1.0, so the scan
    // has not reached its end yet and takes one more step, which is cut to exactly 1.0.
    ASSERT_EQ(panel->scan_data.size(), 12u);
    EXPECT_EQ(panel->scan_data[10].field_gauss, 0.9999999999999999);
    EXPECT_EQ(panel->scan_data[11].field_gauss, 1.0);
    EXPECT_EQ(log_lines().last(), "✅ 数据已保存: " + panel->_scan_save_path + " (12点)");
}

// Unlike the tests that call _scan_tick() themselves, this one lets the real step timer run the
// scan, so it also covers the interval, the disabled button and the restart of the readout.
TEST_F(FieldScanTest, CompletedScanOnTheStepTimer)
{
    panel->spin_scan_start->setValue(0);
    panel->spin_scan_end->setValue(20);
    panel->spin_scan_step->setValue(10);
    QSignalSpy points(panel.get(), &MagneticFieldPanel::measurement_ready);
    panel->btn_scan->click();
    EXPECT_EQ(points.count(), 1);  // the first point at once
    // The step time is entered in seconds and the timer runs in milliseconds: 0.1 s from SetUp
    // becomes 100.
    EXPECT_EQ(panel->_scan_timer->interval(), 100);
    EXPECT_FALSE(panel->btn_scan->isEnabled());
    ASSERT_TRUE(wait_until([&] { return !panel->_scan_running; }, REPLY_WAIT_MS));
    EXPECT_EQ(points.count(), 3);
    const QStringList lines = log_lines();
    EXPECT_TRUE(lines.contains("开始扫描: 0.0Gs → 20.0Gs, 步进10.0Gs")) << joined_lines(lines);
    EXPECT_TRUE(lines.contains("扫描点: 10.0Gs"));
    EXPECT_TRUE(lines.contains("扫描成功: 扫描完成"));
    EXPECT_TRUE(lines.contains("电源输出已关闭"));
    EXPECT_EQ(scan_files().size(), 1);
    // The output goes on before the first set point is sent and off after the last one, so no
    // message of the scan lies outside that pair.
    const QStringList sent = settled();
    EXPECT_EQ(sent.first(), ":OUTP ON");
    EXPECT_EQ(sent.last(), ":OUTP OFF");
    // The readout resumes a second later.
    ASSERT_TRUE(wait_until([&] { return panel->timer->isActive(); }, REPLY_WAIT_MS));

    panel->spin_scan_time->setValue(2.01);
    panel->btn_scan->click();
    // The conversion to milliseconds cuts instead of rounding: 2.01 * 1000 is 2009.9999999999998
    // in double arithmetic, which becomes 2009.
    EXPECT_EQ(panel->_scan_timer->interval(), 2009);
    panel->btn_stop_scan->click();
}

// Covers the ways a scan ends early while the supply stays held: a changed end value, the stop
// button, and a set point the supply's own limit refuses.
TEST_F(FieldScanTest, StopRefusalAndEndChangedDuringTheScan)
{
    panel->spin_scan_start->setValue(0);
    panel->spin_scan_end->setValue(100);
    panel->spin_scan_step->setValue(30);
    panel->btn_scan->click();
    panel->spin_scan_end->setValue(40);  // re-read at the next step
    panel->_scan_tick();
    panel->_scan_tick();
    // Each step works out the following set point before it returns. The first tick records 30
    // and, with the end now at 40, cuts the next value from 60 to 40. The second tick records 40
    // and finishes.
    EXPECT_EQ(fields(), (std::vector<double>{0, 30, 40}));
    EXPECT_FALSE(panel->_scan_running);
    // Lowered below the next set point: that step still sets and records its field, then ends.
    panel->spin_scan_end->setValue(100);
    panel->btn_scan->click();
    panel->_scan_tick();
    panel->spin_scan_end->setValue(40);
    panel->_scan_tick();
    // Here the first tick had already fixed 60 as the next set point while the end was still 100,
    // so lowering the end to 40 afterwards cannot cut it any more.
    EXPECT_EQ(fields(), (std::vector<double>{0, 30, 60}));
    EXPECT_FALSE(panel->_scan_running);

    panel->spin_scan_end->setValue(100);
    panel->btn_scan->click();
    // Drops the messages sent so far, so that the list checked after the stop holds only what the
    // stop itself sends.
    flush();
    panel->btn_stop_scan->click();
    EXPECT_FALSE(panel->_scan_running);
    EXPECT_EQ(log_lines().mid(log_lines().size() - 2), (QStringList{"扫描失败: 用户停止", "电源输出已关闭"}));
    EXPECT_EQ(settled(), QStringList{":OUTP OFF"});
    EXPECT_EQ(panel->scan_data.size(), 1u);
    // Taken as a baseline because the completed scans above have already written files; only the
    // change matters.
    const int files = scan_files().size();

    // Lowers the limit in the supply object only. The panel's boxes keep their wider range and
    // still accept 100, so the refusal comes in the middle of the scan: 0 and 30 pass, and 60 is
    // refused.
    panel->device->max_field_gauss = 50.0;
    run_scan(0, 100, 30);
    const QStringList lines = log_lines();
    EXPECT_EQ(lines.mid(lines.size() - 3),
              (QStringList{"设置磁场失败: 60.0Gs (磁场超出范围: |60.0| > 50.0Gs)", "扫描失败: 设置磁场失败: 60.0Gs",
                           "电源输出已关闭"}));
    EXPECT_EQ(scan_files().size(), files);  // a failed scan writes no file
}

TEST_F(FieldScanTest, SupplyReleasedOrReplacedDuringAScan)
{
    // A release ends the scan first, switching the output off while the supply is still held.
    const auto own = panel->device;
    panel->btn_scan->click();
    flush();
    panel->set_device(nullptr, false);
    EXPECT_FALSE(panel->_scan_running);
    const QStringList lines = log_lines();
    EXPECT_EQ(lines.mid(lines.size() - 2), (QStringList{"扫描失败: 电源已断开", "电源输出已关闭"}));
    EXPECT_EQ(sim->traffic().wait_for_message(":OUTP OFF", REPLY_WAIT_MS), true);
    // Releasing a supply is not disconnecting it: the port stays open for whoever else holds the
    // object.
    EXPECT_TRUE(own->_serial()->is_open());

    // Adopting another supply ends the scan of the first one.
    panel->set_device(own, true);
    panel->btn_scan->click();
    auto other_sim = std::make_shared<SimFieldSupply>();
    SimServer other_server(other_sim, SimTransportKind::PTY);
    auto other = std::make_shared<MagneticFieldSupply>(other_server.pty_name(), 9600, 1000);
    ASSERT_TRUE(other->connect());
    panel->set_device(other, true);
    EXPECT_FALSE(panel->_scan_running);
    // The scan's closing :OUTP OFF has to go to the supply that was running it. If the panel
    // swapped its device before ending the scan, that line would turn up here, at the newly
    // adopted supply.
    EXPECT_EQ(other_sim->traffic().messages(), QStringList{":OUTP?"}) << "only its output is read";

    // A disconnect from the panel ends it too, then closes the port.
    panel->set_device(own, true);
    panel->btn_scan->click();
    // While connected, this button disconnects. The scan must end before the port closes, because
    // the command that switches the output off still needs it.
    panel->btn_connect->click();
    EXPECT_FALSE(panel->_scan_running);
    EXPECT_FALSE(own->_serial()->is_open());
    EXPECT_TRUE(log_lines().contains("扫描失败: 电源已断开"));
    // A tick with no supply at all ends the scan instead of failing every period.
    panel->_scan_running = true;
    panel->_scan_tick();
    EXPECT_FALSE(panel->_scan_running);
}

// The output can also be switched off by another user of the same supply. The scan has to notice
// this at its next tick, instead of recording fields the coil no longer produces.
TEST_F(FieldScanTest, AScanWhoseOutputIsSwitchedOffElsewhereFails)
{
    const int files = scan_files().size();
    panel->spin_scan_start->setValue(0);
    panel->spin_scan_end->setValue(40);
    panel->spin_scan_step->setValue(10);
    panel->btn_scan->click();
    panel->_scan_tick();
    ASSERT_TRUE(panel->_scan_running);
    ASSERT_EQ(panel->scan_data.size(), 2u);
    // A flow's "磁场输出关闭" step on the worker thread, through the panel's link.
    std::thread flow([this] {
        const auto step = create_action(ActionType::MAGNETIC_FIELD_OFF);
        EXPECT_TRUE(step->execute(FlowContext{{FLOW_CONTEXT_MAGNETIC_FIELD_PANEL, panel->link()}}).success);
    });
    // The join makes sure the flow's command is finished before the traffic is dropped below. The
    // test depends on that order.
    flow.join();
    // Discards the flow's own :OUTP OFF. The single one checked further down is therefore the
    // scan's closing command.
    flush();
    // The tick ends the scan from the output state the panel already knows: the traffic checked
    // below holds neither a set point nor an output query.
    panel->_scan_tick();
    EXPECT_FALSE(panel->_scan_running);
    const QStringList lines = log_lines();
    EXPECT_EQ(lines.mid(lines.size() - 2), (QStringList{"扫描失败: 输出已被关闭", "电源输出已关闭"}));
    // No further set point and no point: no field is recorded for a coil without current.
    EXPECT_EQ(settled(), QStringList{":OUTP OFF"});
    EXPECT_EQ(fields(), (std::vector<double>{0.0, 10.0}));
    EXPECT_EQ(scan_files().size(), files);
    EXPECT_FALSE(sim->output());
    EXPECT_EQ(panel->btn_output->text(), "开启输出");
}

// Runs one scan per case and lets the supply's output change, or its answer fail, along the way.
// After a set point is sent, the supply is asked for its output before the point is recorded, so
// the field being set when the trouble appears is missing from the points.
TEST_F(FieldScanTest, AScanAsksTheSupplyForItsOutputAtEveryStep)
{
    // One way of losing the output. An empty before or after_third means that nothing is done at
    // that moment, and end is the log line that names the reason.
    struct Case {
        const char* name;
        std::function<void()> before;      // before the scan starts
        std::function<void()> after_third;  // after its third point
        std::vector<double> fields;        // the points recorded
        const char* end;
        bool off_reaches_supply = true;    // whether a silent supply heard the final off is a race
    };
    // The trip case fits the coil figures: at 0.025125 A/Gs and about 2.2 ohms, 180 Gs needs
    // 4.5225 A and 9.95 V, just under the 10 V limit, while 200 Gs needs about 11.06 V. So 180 is
    // the last point recorded. The other cases act after the third point, so they keep 0, 20 and
    // 40.
    const std::vector<Case> cases{
        // The window's own OVP dialog: 10 V, which the coil passes above 180 Gs.
        {"protection trips",
         [this] {
             // The apply button sends the settings while the dialog is open. The Rejected result
             // returned afterwards does not take them back.
             dialog_answer = [](QDialog* d) {
                 auto* ovp = qobject_cast<OVPConfigDialog*>(d);
                 EXPECT_TRUE(ovp);
                 ovp->spin_ovp->setValue(10.0);
                 ovp->check_enable->setChecked(true);
                 ovp->btn_apply->click();
                 return int(QDialog::Rejected);
             };
             panel->open_ovp_config();
         },
         nullptr, {0, 20, 40, 60, 80, 100, 120, 140, 160, 180}, "扫描失败: 输出已被关闭"},
        {"reset from the window", nullptr, [this] { panel->reset_device(); }, {0, 20, 40}, "扫描失败: 输出已被关闭"},
        {"supply stops answering", nullptr,
         [this] {
             // Shortens the wait for an answer that will not come. The start of each case sets the
             // normal time again.
             panel->device->timeout_ms = 200;
             sim->set_fault(Fault::SILENT);
         },
         {0, 20, 40}, "扫描失败: 电源无应答", false},
        {"an answer that says neither", nullptr, [this] { sim->set_next_raw_reply("PROT\n"); }, {0, 20, 40},
         "扫描失败: 输出状态未知"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim->set_fault(Fault::NONE);
        panel->device->timeout_ms = 1000;
        if (c.before)
            c.before();
        const int files = scan_files().size();
        panel->spin_scan_start->setValue(0);
        panel->spin_scan_end->setValue(200);
        panel->spin_scan_step->setValue(20);
        panel->btn_scan->click();
        while (panel->_scan_running) {
            // The hook acts once per case: the tick that follows it ends the scan, so the loop
            // does not come back here with three points. Testing c.after_third guards the case
            // that was given nullptr, since calling an empty std::function throws.
            if (panel->scan_data.size() == 3 && c.after_third)
                c.after_third();
            panel->_scan_tick();
        }
        EXPECT_EQ(fields(), c.fields);
        const QStringList lines = log_lines();
        EXPECT_EQ(lines.mid(lines.size() - 2), (QStringList{c.end, "电源输出已关闭"})) << joined_lines(lines);
        EXPECT_FALSE(lines.contains("扫描成功: 扫描完成"));
        EXPECT_EQ(scan_files().size(), files);
        // The supply has to answer again before its traffic is read and before the clean-up
        // commands below are sent.
        sim->set_fault(Fault::NONE);
        settled();
        if (c.off_reaches_supply) {
            EXPECT_FALSE(sim->output());
        }
        // Puts the supply back for the next case: output off, trip cleared, voltage protection
        // disabled. Without this, the 10 V limit of the first case would stay active in the later
        // ones.
        panel->device->send_command(":OUTP OFF");
        panel->device->send_command(":OUTP:PROT:CLE");
        panel->device->send_command(":VOLT:PROT:STAT OFF");
    }
}

// The meter is shared with flows, which may select another function between two points. The scan
// compares the function before it reads, so no value is stored under a unit that does not belong
// to it.
TEST_F(FieldScanTest, AScanWhoseMeterFunctionIsChangedElsewhereFailsNamingIt)
{
    auto meter = std::dynamic_pointer_cast<Multimeter>(connect_probe());
    ASSERT_TRUE(meter);
    // Index 0 is DC voltage, which is why the point taken at the start carries the unit V.
    panel->combo_measure_func->setCurrentIndex(0);
    const int files = scan_files().size();
    panel->spin_scan_start->setValue(0);
    panel->spin_scan_end->setValue(40);
    panel->spin_scan_step->setValue(10);
    panel->btn_scan->click();
    ASSERT_TRUE(panel->_scan_running);
    ASSERT_EQ(panel->scan_data.size(), 1u);
    // A flow's measurement step switches the same meter to another function.
    std::thread flow([&] { EXPECT_TRUE(meter->set_measure_function("DC_CURRENT")); });
    flow.join();
    panel->_scan_tick();
    EXPECT_FALSE(panel->_scan_running);
    const QStringList lines = log_lines();
    EXPECT_EQ(lines.mid(lines.size() - 2),
              (QStringList{"扫描失败: 万用表测量功能已被更改: DC_CURRENT", "电源输出已关闭"}));
    // The point measured before stays; none was read in the wrong unit.
    ASSERT_EQ(panel->scan_data.size(), 1u);
    EXPECT_EQ(panel->scan_data[0].measure_unit, "V");
    EXPECT_EQ(scan_files().size(), files);
    settled();
    EXPECT_FALSE(sim->output());
}

// The meter is set up before the supply is touched. A meter that refuses its function therefore
// stops the scan while the output is still off and no set point has been sent.
TEST_F(FieldScanTest, AScanWhoseMeterRefusesItsFunctionDoesNotStartAndSaysWhy)
{
    ASSERT_TRUE(connect_probe());
    panel->combo_measure_func->setCurrentIndex(3);   // AC电流
    // Answers every error query with the same entry, whatever arguments come with it, so setting
    // the function is reported as refused.
    probe->on("SYSTem:ERRor[:NEXT]?", ScpiArgs{0, ScpiArgs::MANY},
              [](const ScpiCall&) { return ScpiReply::text("-221,\"Settings conflict\""); });
    flush();
    panel->btn_scan->click();
    EXPECT_FALSE(panel->_scan_running);
    // The meter's own reason, not the function key.
    EXPECT_EQ(log_lines().last(), "配置万用表失败: -221,\"Settings conflict\"");
    // Nothing of the scan went out: no set point, no output switched on, no point.
    EXPECT_TRUE(settled().isEmpty());
    EXPECT_FALSE(sim->output());
    EXPECT_TRUE(panel->scan_data.empty());
    EXPECT_EQ(panel->btn_scan->text(), "开始扫描");
}

// Text that comes from an instrument must reach the log as plain characters. The reply here
// contains markup that refers to a file, and the test proves that the log neither builds an image
// from it nor opens that file.
TEST_F(FieldScanTest, AMetersRefusalHoldingMarkupShowsInTheLogAsText)
{
    ASSERT_TRUE(connect_probe());
    HostileText hostile;
    OpenWatch watch(hostile.file);
    // A count of zero opens proves nothing unless the watch is really working, so this is checked
    // first.
    ASSERT_TRUE(watch.watching());
    panel->combo_measure_func->setCurrentIndex(3);   // AC电流
    const QString entry = "-221,\"" + hostile.text + "\"";
    probe->on("SYSTem:ERRor[:NEXT]?", ScpiArgs{0, ScpiArgs::MANY},
              [entry](const ScpiCall&) { return ScpiReply::text(entry); });
    flush();
    panel->btn_scan->click();
    EXPECT_FALSE(panel->_scan_running);
    EXPECT_EQ(log_lines().last(), "配置万用表失败: " + entry);
    // Rich text may load its images only when it is laid out and drawn. Painting the log before
    // the checks gives such a load the chance to happen.
    paint_window(panel->log_text);
    EXPECT_FALSE(holds_image(panel->log_text->document()));
    EXPECT_EQ(watch.opens(), 0);
}

// Built on the base fixture because it needs a whole window around a shared supply, not the panel
// that FieldScanTest makes.
TEST_F(FieldPanelTest, AWindowClosedJustAfterAScanEndsKeepsItsReadoutStopped)
{
    // An adopted supply stays connected after the close: only the clean-up guard stops the
    // readout that the scan's end schedules one second later.
    const auto shared = registered_supply();
    MagneticFieldWindow window(nullptr, manager.get(), shared, true);
    MagneticFieldPanel* p = window.get_field_panel();
    ASSERT_TRUE(wait_until([&] { return p->connected; }, REPLY_WAIT_MS));
    p->edit_save_dir->setText(home.path());
    p->spin_scan_start->setValue(0);
    p->spin_scan_end->setValue(10);
    p->spin_scan_step->setValue(10);
    p->btn_scan->click();
    while (p->_scan_running)
        p->_scan_tick();
    window.close();
    EXPECT_TRUE(p->connected);
    // A query with an answer serves as a barrier: once the reply is back, everything sent earlier
    // has passed through the line. Clearing the traffic then leaves only what is sent after the
    // close.
    shared->send_command("*IDN?", true);
    sim->traffic().clear();
    QElapsedTimer t;
    t.start();
    // Longer than the one second after which the end of a scan restarts the readout, so a restart
    // still pending would have shown itself by now.
    process_events_until(t, 1500);
    EXPECT_FALSE(p->timer->isActive());
    EXPECT_TRUE(sim->traffic().messages().isEmpty()) << joined_lines(sim->traffic().messages());
}

// The button text names the action a press would take, so it reads "关闭输出" while the output is on.
// Whatever way a scan ends, the output must be off and the button must offer to switch it on, in
// its green style instead of the red one.
TEST_F(FieldScanTest, OutputButtonShowsWhatTheScanSwitched)
{
    // One way of ending a scan. The output is switched on by hand first in some cases, to show
    // that the scan's end switches it off regardless of who switched it on.
    struct End {
        const char* name;
        bool on_by_hand;  // the output switched on with the button before the scan
        std::function<void()> end;
    };
    // The refused set point comes from lowering the limit to 5 Gs: the scan has taken 0 Gs at the
    // click, and the next value, 10 Gs, is over the limit. The limit is put back at 200 for the
    // cases that follow. The release case keeps its own reference, so that the same supply can be
    // handed back.
    const std::vector<End> ends{
        {"completed", true, [this] { while (panel->_scan_running) panel->_scan_tick(); }},
        {"stopped", false, [this] { panel->btn_stop_scan->click(); }},
        {"refused set point", true, [this] {
             panel->device->max_field_gauss = 5.0;
             panel->_scan_tick();
             panel->device->max_field_gauss = 200.0;
         }},
        {"supply released", false, [this] {
             const auto own = panel->device;
             panel->set_device(nullptr, false);
             panel->set_device(own, true);
         }},
        {"window closed", true, [this] { panel->cleanup(); }},  // last: it closes the port
    };
    panel->spin_scan_start->setValue(0);
    panel->spin_scan_end->setValue(20);
    panel->spin_scan_step->setValue(10);
    for (const End& e : ends) {
        SCOPED_TRACE(e.name);
        if (e.on_by_hand) {
            panel->btn_output->click();
            ASSERT_EQ(panel->btn_output->text(), "关闭输出");
        }
        panel->btn_scan->click();
        ASSERT_TRUE(panel->_scan_running);
        EXPECT_EQ(panel->btn_output->text(), "关闭输出");
        EXPECT_TRUE(panel->btn_output->styleSheet().contains("#f44336"));
        e.end();
        EXPECT_FALSE(panel->_scan_running);
        settled();
        EXPECT_FALSE(sim->output());
        EXPECT_EQ(panel->btn_output->text(), "开启输出");
        EXPECT_TRUE(panel->btn_output->styleSheet().contains("#4CAF50"));
    }
}

// The output is switched on by hand, switched off by the end of the scan, and then switched on
// again with one press. A button still showing the state from before the scan would switch it off
// instead.
TEST_F(FieldScanTest, ButtonAfterAScanSwitchesTheOutputOn)
{
    panel->btn_output->click();
    run_scan(0, 20, 10);
    flush();
    panel->btn_output->click();  // reads "开启输出" and does that
    // A press first asks the supply for its real output state and only then sends the command, so
    // the action rests on the answer and not on the last known state.
    EXPECT_EQ(settled(), (QStringList{":OUTP?", ":OUTP ON"}));
    EXPECT_TRUE(sim->output());
    EXPECT_EQ(panel->btn_output->text(), "关闭输出");
}

// Switching the output on comes before the first set point, and a failure there ends the scan with
// nothing recorded.
TEST_F(FieldScanTest, AScanWhoseOutputDoesNotSwitchOnDoesNotRun)
{
    {
        // The line is blocked only inside this block. Leaving it releases the line, so the supply
        // can be talked to again when its traffic is checked below.
        StalledLine stalled(*sim, panel->device->_serial());
        panel->btn_scan->click();
        EXPECT_FALSE(panel->_scan_running);
    }
    const QStringList lines = log_lines();
    // The line is searched for by its beginning, because its end carries the write error and its
    // place in the log is not fixed.
    const auto failed_on = std::find_if(lines.begin(), lines.end(), [](const QString& l) { return l.startsWith("开启输出失败: "); });
    ASSERT_NE(failed_on, lines.end()) << lines.join(" | ").toStdString();
    EXPECT_TRUE(failed_on->contains("Write timeout")) << failed_on->toStdString();
    EXPECT_TRUE(lines.contains("扫描失败: 开启输出失败"));
    EXPECT_TRUE(panel->scan_data.empty());
    EXPECT_EQ(panel->btn_scan->text(), "开始扫描");
    // No set point reached the supply: the scan ended before its first step.
    for (const QString& m : settled())
        EXPECT_FALSE(m.startsWith(":CURR") || m.startsWith(":VOLT")) << m.toStdString();
}

// A press that cannot learn the output state must not guess. The query fails on the blocked line,
// so the command that would switch the output on is never sent.
TEST_F(FieldScanTest, APressWhoseOutputQueryFailsSwitchesNothingOn)
{
    // Sets the known state to off and redraws the button, so that the press below is a request to
    // switch on.
    panel->device->output_enabled.store(false);
    panel->output_switch->refresh();
    ASSERT_EQ(panel->btn_output->text(), "开启输出");
    {
        StalledLine stalled(*sim, panel->device->_serial());
        panel->btn_output->click();
    }
    const QString last = log_lines().last();
    EXPECT_TRUE(last.startsWith("未开启输出: ")) << last.toStdString();
    EXPECT_TRUE(last.contains("Write timeout")) << last.toStdString();
    EXPECT_FALSE(settled().contains(":OUTP ON"));
    EXPECT_FALSE(sim->output());
}

// Closing the port underneath the panel makes the closing command fail. The scan must then warn
// that the output may still be on, rather than report it as off.
TEST_F(FieldScanTest, OutputThatCannotBeSwitchedOffIsReported)
{
    panel->btn_scan->click();
    panel->device->_serial()->close();
    panel->btn_stop_scan->click();
    EXPECT_EQ(log_lines().last(), "电源输出关闭失败，输出可能仍开启: 串口[" + port + "]未连接");
    // The output may still be on: the button keeps saying so.
    EXPECT_EQ(panel->btn_output->text(), "关闭输出");
    EXPECT_TRUE(panel->btn_output->styleSheet().contains("#f44336"));
}

TEST_F(FieldScanTest, CleanupDuringAScanSwitchesTheOutputOff)
{
    panel->btn_scan->click();
    // Waits until the supply has really received the switch-on, so the off awaited below clearly
    // answers an output that was on.
    EXPECT_TRUE(sim->traffic().wait_for_message(":OUTP ON", REPLY_WAIT_MS));
    const int files = scan_files().size();
    panel->cleanup();
    EXPECT_TRUE(sim->traffic().wait_for_message(":OUTP OFF", REPLY_WAIT_MS));
    EXPECT_FALSE(panel->_scan_running);
    EXPECT_EQ(scan_files().size(), files);
    EXPECT_FALSE(panel->connected);
}

// The simulated probe gives a voltage that follows the coil current, so each reading can be
// predicted from its set point. A wrong pairing of point and reading would show as a wrong value.
TEST_F(FieldScanTest, HallProbeRows)
{
    connect_probe();
    ASSERT_EQ(panel->combo_multimeter->count(), 1);
    EXPECT_EQ(panel->combo_multimeter->itemText(0), "[Keysight] " + probe_res);
    panel->combo_measure_func->setCurrentIndex(0);
    run_scan(0, 20, 10);
    ASSERT_EQ(panel->scan_data.size(), 3u);
    for (const ScanPoint& p : panel->scan_data) {
        // The value is optional, so it must be checked before it is dereferenced below.
        ASSERT_TRUE(p.measure_value) << p.field_gauss;
        // The current is set in whole milliamperes: 10 Gs needs 0.25125 A, which becomes 0.251 A.
        // The reading is then 0.01 * 0.251 / 0.025125 = 0.0999005 V, the same figure the log line
        // below shows, instead of an even 0.1 V.
        const double current = std::round(p.field_gauss * 0.025125 * 1000) / 1000;
        EXPECT_NEAR(*p.measure_value, 0.01 * current / 0.025125, 1e-6);
        EXPECT_EQ(p.measure_unit, "V");
        EXPECT_EQ(p.measure_function, "DC_VOLTAGE");
    }
    const QStringList lines = log_lines();
    EXPECT_TRUE(lines.contains("万用表已配置: DC_VOLTAGE")) << joined_lines(lines);
    EXPECT_TRUE(lines.contains("开始扫描: 0.0Gs → 20.0Gs, 步进10.0Gs, Keysight万用表同步测量DC_VOLTAGE"));
    EXPECT_TRUE(lines.contains("扫描点: 10.0Gs | 测量: 0.0999005 V")) << joined_lines(lines);

    // No meter chosen: a field-only scan after the warning.
    panel->check_trigger->setChecked(false);
    panel->check_trigger->setChecked(true);
    // Leaves a list whose only entry stands for no meter. The trigger box is still ticked, yet the
    // scan runs and its points carry no measurement.
    panel->combo_multimeter->clear();
    panel->combo_multimeter->addItem("-- 无可用万用表 --", QString());
    run_scan(0, 10, 10);
    EXPECT_TRUE(log_lines().contains("⚠ 未检测到万用表，将以纯磁场模式扫描"));
    EXPECT_FALSE(panel->scan_data[0].has_measurement);
}

// One failed reading must not end a scan. An empty answer and an exception are kept apart: the
// first counts as a measurement without a value, the second as no measurement but with its error
// text.
TEST_F(FieldScanTest, FailedReadingsGiveNoValue)
{
    using ScriptedMeter = ScriptedDriver<Multimeter>;
    auto& map = manager->_device_class_map;
    // The scripted factory goes in front of the existing entries, so that it is chosen for the
    // meter. The cast below confirms that it was; with the ordinary driver it would give null and
    // stop the test.
    map.insert(map.begin(), {DeviceType::MULTIMETER,
                             [](std::shared_ptr<ResourceManager> rm, const QString& r) -> std::shared_ptr<BaseDevice> {
                                 return std::make_shared<ScriptedMeter>(std::move(rm), r, "scripted failure");
                             }});
    auto meter = std::dynamic_pointer_cast<ScriptedMeter>(connect_probe());
    ASSERT_TRUE(meter);
    panel->refresh_multimeter_list();
    // One outcome per reading, in order, for the points at 0, 10 and 20 Gs.
    meter->set_script({ScriptedMeter::EMPTY, ScriptedMeter::THROW, ScriptedMeter::READ});
    run_scan(0, 20, 10);
    ASSERT_EQ(panel->scan_data.size(), 3u);
    EXPECT_TRUE(panel->scan_data[0].has_measurement);
    EXPECT_FALSE(panel->scan_data[0].measure_value);
    EXPECT_EQ(panel->scan_data[1].measure_error, QString("scripted failure"));
    EXPECT_FALSE(panel->scan_data[1].has_measurement);
    EXPECT_TRUE(panel->scan_data[2].measure_value);
}

// Compares whole files byte for byte. The automatic file starts with the time, while the one saved
// by hand starts with a running number and ends with the time. Each exists with and without a
// measurement column.
TEST_F(FieldScanTest, FourFileLayouts)
{
    // Builds one point. With has set to false, the unit and the function stay empty too, like a
    // point from a scan without a meter.
    const auto point = [](const char* t, double f, std::optional<double> v, bool has = true) {
        ScanPoint p;
        p.timestamp = t;
        p.field_gauss = f;
        p.has_measurement = has;
        p.measure_value = v;
        p.measure_unit = has ? "V" : "";
        p.measure_function = has ? "DC_VOLTAGE" : "";
        return p;
    };
    // The values show two number formats. Fields keep every digit needed to read back the same
    // double, and whole ones keep ".0". Measured values are cut to six significant digits:
    // 0.0123456789 becomes 0.0123457, and 1234567 becomes 1.23457e+06.
    panel->scan_data = {point("2026-12-26 10:00:00", 0.30000000000000004, 0.0123456789),
                        point("2026-12-26 10:00:01", 2.7755575615628914e-17, std::nullopt),
                        point("2026-12-26 10:00:02", -100.0, 1234567)};
    panel->_scan_save_path = home.path() + "/auto.csv";
    panel->_auto_save_scan_data();
    QFile a(panel->_scan_save_path);
    ASSERT_TRUE(a.open(QIODevice::ReadOnly));
    // A point without a value keeps its place in the column: its row ends in a comma with nothing
    // after it.
    EXPECT_EQ(a.readAll(), csv({"时间戳,磁场(Gs),DC_VOLTAGE(V)", "2026-12-26 10:00:00,0.30000000000000004,0.0123457",
                                "2026-12-26 10:00:01,2.7755575615628914e-17,", "2026-12-26 10:00:02,-100.0,1.23457e+06"}));
    EXPECT_EQ(log_lines().last(), "✅ 数据已保存: " + panel->_scan_save_path + " (3点)");

    save_path = home.path() + "/saved.csv";
    panel->save_scan_data();
    QFile b(save_path);
    ASSERT_TRUE(b.open(QIODevice::ReadOnly));
    EXPECT_EQ(b.readAll(), csv({"序号,磁场(Gs),DC_VOLTAGE(V),时间戳", "1,0.30000000000000004,0.0123457,2026-12-26 10:00:00",
                                "2,2.7755575615628914e-17,,2026-12-26 10:00:01", "3,-100.0,1.23457e+06,2026-12-26 10:00:02"}));
    EXPECT_EQ(file_dialog_titles.last(), "保存扫描数据");

    // Without any value: no measurement column.
    panel->scan_data = {point("2026-12-26 10:00:00", 0.0, std::nullopt, false), point("2026-12-26 10:00:01", 50.0, std::nullopt)};
    panel->_auto_save_scan_data();
    a.close();
    ASSERT_TRUE(a.open(QIODevice::ReadOnly));
    EXPECT_EQ(a.readAll(), csv({"时间戳,磁场(Gs)", "2026-12-26 10:00:00,0.0", "2026-12-26 10:00:01,50.0"}));
    panel->save_scan_data();
    b.close();
    ASSERT_TRUE(b.open(QIODevice::ReadOnly));
    EXPECT_EQ(b.readAll(), csv({"序号,磁场(Gs),时间戳", "1,0.0,2026-12-26 10:00:00", "2,50.0,2026-12-26 10:00:01"}));

    // The first point's title even when it holds no value; a failed write keeps the old file.
    panel->scan_data = {point("t0", 0.0, std::nullopt, false), point("t1", 1.0, 0.5)};
    panel->_scan_save_path = home.path() + "/missing/auto.csv";
    panel->_auto_save_scan_data();
    EXPECT_TRUE(log_lines().last().startsWith("保存失败: ")) << log_lines().last().toStdString();
    panel->_scan_save_path = home.path() + "/auto.csv";
    panel->_auto_save_scan_data();
    // The file has been written again since it was last read. QFile refuses to open while it is
    // already open, so it is closed first and then read from the start.
    a.close();
    ASSERT_TRUE(a.open(QIODevice::ReadOnly));
    EXPECT_EQ(a.readAll(), csv({"时间戳,磁场(Gs),MEASURE()", "t0,0.0,", "t1,1.0,0.5"}));
}

// The folder is checked before anything else happens, and a text of blanks only counts as no
// folder at all.
TEST_F(FieldScanTest, ScanInputChecks)
{
    panel->edit_save_dir->setText("  ");
    panel->btn_scan->click();
    EXPECT_EQ(log_lines().last(), "❌ 请选择保存文件夹");
    panel->edit_save_dir->setText(home.path() + "/gone");
    panel->btn_scan->click();
    EXPECT_EQ(log_lines().last(), "❌ 保存文件夹不存在: " + home.path() + "/gone");
    EXPECT_FALSE(panel->_scan_running);

    // The folder dialog starts in the Desktop folder for a missing folder and keeps a cancel silent.
    panel->btn_select_dir->click();
    EXPECT_EQ(directory_starts.last(), home.path() + "/Desktop");
    directory_answer = home.path();
    // The blanks around the path are stripped before it is used: the dialog starts in the clean
    // path, and the box shows the clean one afterwards.
    panel->edit_save_dir->setText("  " + home.path() + "  ");
    panel->btn_select_dir->click();
    EXPECT_EQ(directory_starts.last(), home.path());
    EXPECT_EQ(panel->edit_save_dir->text(), home.path());
    EXPECT_EQ(log_lines().last(), "保存文件夹: " + home.path());
    // SetUp stopped this timer, so finding it active shows that choosing a folder starts the
    // readout again.
    EXPECT_TRUE(panel->timer->isActive());
}

// ---- coil and settings files ----

TEST_F(FieldScanTest, CoilDialogLabelsCalculatorAndSave)
{
    dialog_answer = [](QDialog* d) {
        auto* coil = qobject_cast<CoilConfigDialog*>(d);
        EXPECT_TRUE(coil);
        EXPECT_EQ(coil->windowTitle(), "线圈参数配置");
        EXPECT_EQ(coil->edit_model->text(), "SCPI电源");
        // 200 Gs * 0.025125 A/Gs = 5.025 A. The voltage label adds a margin of one fifth: with the
        // resistance at 1.0 ohm it shows 5.025 * 1.0 * 1.2 = 6.03 V.
        EXPECT_EQ(coil->lbl_max_current->text(), "5.025 A");
        EXPECT_EQ(coil->lbl_max_voltage->text(), "13.27 V");
        coil->spin_resistance->setValue(1.0);
        EXPECT_EQ(coil->lbl_max_voltage->text(), "6.03 V");
        coil->spin_calc_field->setValue(0);
        coil->btn_calc->click();
        // A field of zero would mean dividing by zero, so the button leaves the ratio as it was.
        // The next press divides 1 A by 3 Gs and shows 0.333333, to six decimals.
        EXPECT_EQ(coil->spin_current_per_gauss->value(), 0.025125);
        coil->spin_calc_field->setValue(3);
        coil->spin_calc_current->setValue(1);
        coil->btn_calc->click();
        EXPECT_EQ(coil->spin_current_per_gauss->value(), 0.333333);
        coil->spin_max_field->setValue(150);
        return int(QDialog::Accepted);
    };
    panel->btn_config->click();
    EXPECT_EQ(panel->device->coil_resistance, 1.0);
    EXPECT_EQ(panel->device->max_field_gauss, 150.0);
    EXPECT_EQ(log_lines().last(), "配置已保存: 电阻=1.0Ω");
    EXPECT_EQ(panel->spin_field->maximum(), 150.0);
    // The ranges shrink to 150 Gs, but a value that still fits, such as this 100, is left alone.
    EXPECT_EQ(panel->spin_scan_end->value(), 100.0);
    EXPECT_TRUE(QFile::exists(data.path() + "/data/magnetic_field_config.json"));

    // Cancel changes nothing.
    dialog_answer = [](QDialog* d) {
        qobject_cast<CoilConfigDialog*>(d)->spin_resistance->setValue(9.0);
        return int(QDialog::Rejected);
    };
    panel->btn_config->click();
    EXPECT_EQ(panel->device->coil_resistance, 1.0);
}

// Applying and storing are separate steps: when the file cannot be written, the new values stay in
// use and the message says exactly that.
TEST_F(FieldScanTest, CoilFileThatCannotBeStoredSaysWhy)
{
    // The coil file's folder cannot be made: a plain file stands where it would go.
    const QString blocker = home.path() + "/blocker";
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    panel->device->config_file = blocker + "/data/magnetic_field_config.json";
    dialog_answer = [](QDialog* d) {
        auto* coil = qobject_cast<CoilConfigDialog*>(d);
        coil->spin_resistance->setValue(3.0);
        coil->spin_max_field->setValue(100);
        return int(QDialog::Accepted);
    };
    // Lies above the new limit of 100 Gs on purpose. When the range narrows, the spin box has to
    // pull this value down to 100, which is checked at the end.
    panel->spin_field->setValue(150.0);
    const int lines = log_lines().size();
    panel->btn_config->click();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].title, "错误");
    EXPECT_EQ(boxes.boxes[0].text,
              "保存失败\n新的线圈参数已生效，但未保存\ncannot create directory " + blocker + "/data");
    EXPECT_EQ(log_lines().size(), lines);  // no 配置已保存
    // In use, though not stored: the summary and the ranges show what the supply works to.
    EXPECT_EQ(panel->device->coil_resistance, 3.0);
    EXPECT_EQ(panel->device->max_field_gauss, 100.0);
    EXPECT_EQ(panel->lbl_coil_info->text(), "最大: 100.0 Gs | 比例: 0.025125 A/Gs | 电阻: 3.0 Ω");
    for (QDoubleSpinBox* spin : {panel->spin_field, panel->spin_scan_start, panel->spin_scan_end}) {
        EXPECT_EQ(spin->minimum(), -100.0);
        EXPECT_EQ(spin->maximum(), 100.0);
    }
    EXPECT_EQ(panel->spin_field->value(), 100.0);
}

// Pins the exact bytes of the settings file against a stored reference, so that a change of
// spacing, key order or escaping is noticed.
TEST_F(FieldScanTest, SettingsFileGoldenBytes)
{
    // The name mixes hard cases for a JSON writer: a character beyond the 16-bit range, a DEL
    // control character, an accented letter, and the quote and backslash, which must be escaped.
    panel->device->model = QString::fromUtf8("SCPI电源 \xF0\x9F\xA7\xB2 \x7F\xC3\xA9\"\\");
    save_path = home.path() + "/config.json";
    panel->save_config_file();
    QFile f(save_path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), golden_bytes("panel_config_ascii.json"));
    EXPECT_EQ(log_lines().last(), "配置已保存");

    // A folder that is not there: the file system's reason below the box's text.
    save_path = home.path() + "/missing/config.json";
    const int lines = log_lines().size();
    panel->save_config_file();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].title, "错误");
    const QStringList text = boxes.boxes[0].text.split('\n');
    ASSERT_EQ(text.size(), 2) << boxes.boxes[0].text.toStdString();
    EXPECT_EQ(text[0], "保存失败");
    EXPECT_TRUE(text[1].startsWith(save_path + ": ")) << text[1].toStdString();
    EXPECT_EQ(log_lines().size(), lines);
}

// A refused file must change nothing, so each row starts from a limit that no row contains and
// looks at it again afterwards.
TEST_F(FieldScanTest, SettingsFileLoadRefusals)
{
    struct Row {
        QByteArray content;
        QString error;  // "" for an accepted file
        QString reason = QString();  // a part of the reason line, where the row names only the first line
    };
    open_path = home.path() + "/load.json";
    const QString refused = "加载失败\n";
    // The nesting limit counts the outer object too: 127 arrays inside it make 128 levels and
    // pass, while 128 arrays make 129 and are refused. The last row is a whole number above the
    // 64-bit range, refused as a wrong field type. 1e999 does not fit a double and fails in the
    // reader.
    const std::vector<Row> rows{
        {"{\"max_field_gauss\": 1e999}", "加载失败\n"},
        {"{\"max_field_gauss\": 0}", "加载失败\nmax_field_gauss 必须为正数: 0"},
        {"{\"current_per_gauss\": -1}", "加载失败\ncurrent_per_gauss 必须为正数: -1"},
        {"{\"max_field_gauss\": true}", "加载失败\nmax_field_gauss 必须为正数: true"},
        {"{\"current_per_gauss\": \"5\"}", "加载失败\ncurrent_per_gauss 必须为正数: \"5\""},
        {"{\"current_per_gauss\": null}", "加载失败\ncurrent_per_gauss 必须为正数: null"},
        {"\xEF\xBB\xBF{}", "加载失败\n"},
        {"[1, 2]", "加载失败\n"},
        {"{\"max_field_gauss\": 150, \"current_per_gauss\": 0.02, \"model\": \"x\"}", ""},
        // Nested past the limit (a crash while reading, before): refused before it is built.
        {"{\"max_field_gauss\": 150, \"x\": " + nested_arrays(100000) + "}", refused, "JSON 嵌套层数超过 128"},
        {"{\"max_field_gauss\": 150, \"x\": " + nested_arrays(128) + "}", refused, "JSON 嵌套层数超过 128"},
        {"{\"max_field_gauss\": 150, \"current_per_gauss\": 0.02, \"x\": " + nested_arrays(127) + "}", ""},
        {"{\"max_field_gauss\": 100000000000000000000}", refused, "字段类型错误: max_field_gauss"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.content.toStdString());
        // Neither the default nor a value from the files: a refused row must leave 180, and an
        // accepted one must bring 150.
        panel->device->max_field_gauss = 180.0;
        QFile f(open_path);
        // Truncating matters because the rows share one file: a short content would otherwise keep
        // the tail of a longer one before it.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(row.content);
        f.close();
        boxes.boxes.clear();
        panel->load_config_file();
        if (!row.error.isEmpty()) {
            ASSERT_EQ(boxes.boxes.size(), 1u);
            EXPECT_EQ(boxes.boxes[0].title, "错误");
            // The reason on the line below the box's own text (the reader's wording where the row
            // names only the first line).
            const QString expected = row.error;
            // A trailing line break marks a row that fixes only the first line. The box must then
            // hold more text after it, including the reason if the row gives one; an empty reason
            // is contained in any text.
            if (expected.endsWith('\n')) {
                EXPECT_TRUE(boxes.boxes[0].text.startsWith(expected)) << boxes.boxes[0].text.toStdString();
                EXPECT_GT(boxes.boxes[0].text.size(), expected.size());
                EXPECT_TRUE(boxes.boxes[0].text.contains(row.reason)) << boxes.boxes[0].text.toStdString();
            } else {
                EXPECT_EQ(boxes.boxes[0].text, expected);
            }
            EXPECT_EQ(panel->device->max_field_gauss, 180.0);
        } else {
            EXPECT_TRUE(boxes.boxes.isEmpty());
            EXPECT_EQ(panel->device->max_field_gauss, 150.0);
            EXPECT_EQ(panel->device->current_per_gauss, 0.02);
            // The file of the accepted row names the model "x". Loading takes over the coil
            // figures but leaves the model alone.
            EXPECT_EQ(panel->device->model, "SCPI电源");
            EXPECT_EQ(log_lines().last(), "配置已加载");
        }
    }
}

// ---- protection, system and storage ----

TEST_F(FieldScanTest, ProtectionDialogsSendTheirLines)
{
    dialog_answer = [](QDialog* d) {
        if (auto* p = qobject_cast<PresetConfigDialog*>(d)) {
            EXPECT_EQ(p->spin_ovp->value(), 10.0);
            p->btn_apply->click();
        } else if (auto* o = qobject_cast<OVPConfigDialog*>(d)) {
            o->spin_ovp->setValue(12.35);
            o->check_enable->setChecked(false);
            o->btn_apply->click();
        } else if (auto* c = qobject_cast<OCPConfigDialog*>(d)) {
            c->spin_ocp->setValue(0.125);
            c->btn_apply->click();
        }
        return int(QDialog::Rejected);
    };
    panel->open_preset_config();
    panel->open_ovp_config();
    panel->open_ocp_config();
    // The preset sends only the two limits. The other dialogs send a limit and then whether it is
    // active, so each of them gives two lines. The current dialog's box was not touched, so it is
    // ticked from the start and gives ON.
    EXPECT_EQ(settled(), (QStringList{":VOLT:PROT 10.0", ":CURR:PROT 6.0", ":VOLT:PROT 12.35", ":VOLT:PROT:STAT OFF",
                                      ":CURR:PROT 0.125", ":CURR:PROT:STAT ON"}));
    QStringList texts;
    for (const auto& b : boxes.boxes)
        texts << b.title + "/" + b.text;
    EXPECT_EQ(texts, (QStringList{"成功/预设配置已应用", "成功/过压保护设置已应用", "成功/过流保护设置已应用"}));

    // A supply that is no longer CONNECTED: every dialog warns and sends nothing.
    flush();
    // Only the state is changed and the port stays open, so the missing messages are due to the
    // state check and not to a failed write.
    panel->device->state = MagneticFieldSupply::DeviceState::ERROR;
    boxes.boxes.clear();
    panel->open_ovp_config();
    panel->open_preset_config();
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_EQ(boxes.boxes[0].title + "/" + boxes.boxes[0].text, "提示/设备未连接");
    panel->device->state = MagneticFieldSupply::DeviceState::CONNECTED;
    EXPECT_TRUE(settled().isEmpty());
}

// Goes through the menu actions in three situations: a supply that answers, one that stays silent,
// and a closed port. Silence is shown as an answer of its own in the box, whereas a closed port
// leaves one log line and no box.
TEST_F(FieldScanTest, StatusQueriesAndSystemCommands)
{
    panel->query_protection_status();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "OVP状态: OFF\nOVP触发: 0\nOCP状态: OFF\nOCP触发: 0");
    EXPECT_EQ(log_lines().last(), "保护状态: OVP=OFF, OCP=OFF");

    // Several queries wait in turn for a supply that stays silent, so a short time limit keeps the
    // test quick.
    panel->device->timeout_ms = 100;
    sim->set_fault(Fault::SILENT);
    panel->query_protection_status();
    sim->set_fault(Fault::NONE);
    EXPECT_EQ(boxes.boxes.last().text, "OVP状态: 无响应\nOVP触发: 无响应\nOCP状态: 无响应\nOCP触发: 无响应");
    panel->device->timeout_ms = 1000;

    boxes.boxes.clear();
    flush();
    panel->query_device_id();
    panel->query_scpi_version();
    panel->query_memory_position();
    panel->reset_device();
    panel->set_local_mode();
    panel->set_remote_mode();
    panel->set_lock_mode();
    panel->set_beep(true);
    panel->set_beep(false);
    panel->clear_protection();
    // The order of the messages has to match the order of the calls above. The three queries also
    // open a box each, while the plain commands only write to the log.
    EXPECT_EQ(settled(), (QStringList{"*IDN?", ":SYST:VERS?", ":SYST:MEM?", "*RST", ":SYST:LOC", ":SYST:REM", ":SYST:RWL",
                                      ":SYST:BEEP:STAT ON", ":SYST:BEEP:STAT OFF", ":OUTP:PROT:CLE"}));
    QStringList texts;
    for (const auto& b : boxes.boxes)
        texts << b.title + "/" + b.text;
    EXPECT_EQ(texts, (QStringList{"设备ID/" + sim->idn(), "SCPI版本/SCPI版本: 1999.0", "存储位置/当前存储位置: 0"}));
    EXPECT_EQ(log_lines().mid(log_lines().size() - 10),
              (QStringList{"设备ID: " + sim->idn(), "SCPI版本: 1999.0", "存储位置: 0", "设备已复位", "已切换到本地模式",
                           "已切换到远程模式", "已切换到锁定模式", "蜂鸣器已开启", "蜂鸣器已关闭", "保护状态已清除"}));

    // A closed port: one failure line each, no box.
    panel->device->_serial()->close();
    boxes.boxes.clear();
    panel->reset_device();
    panel->query_device_id();
    panel->query_protection_status();
    EXPECT_EQ(log_lines().mid(log_lines().size() - 3),
              (QStringList{"复位失败: 串口[" + port + "]未连接", "查询失败: 串口[" + port + "]未连接",
                           "查询保护状态失败: 串口[" + port + "]未连接"}));
    EXPECT_TRUE(boxes.boxes.isEmpty());
}

TEST_F(FieldScanTest, BaudRateBox)
{
    // Prepares the next answer: finds the button with the given text and clicks it. The result is
    // 0 for every choice, so it is the clicked button that decides what the panel does.
    const auto press = [this](const QString& text) {
        dialog_answer = [text](QDialog* d) {
            auto* box = qobject_cast<QMessageBox*>(d);
            EXPECT_TRUE(box);
            EXPECT_EQ(box->windowTitle(), "设置波特率");
            EXPECT_EQ(box->text(), "当前波特率: " + QString::number(9600) + "\n\n请选择新的波特率：");
            for (QAbstractButton* b : box->buttons()) {
                if (b->text() == text)
                    b->click();
            }
            return 0;
        };
    };
    press("取消");
    panel->set_baudrate();
    flush();

    press("14400");
    panel->set_baudrate();
    EXPECT_EQ(panel->device->baudrate, 14400);
    // The panel's own box stays at 9600 after 14400 was chosen, although the supply object has
    // changed. For 115200 below, it follows.
    EXPECT_EQ(panel->combo_baud->currentText(), "9600");
    EXPECT_EQ(boxes.boxes.last().text, "波特率已设置为 14400\n\n注意：需要重新连接串口才能生效");
    EXPECT_EQ(log_lines().last(), "波特率已设置为 14400");

    // The answer function expects 9600 as the current rate in the box, so the value is put back
    // before the next round.
    panel->device->baudrate = 9600;
    press("115200");
    panel->set_baudrate();
    EXPECT_EQ(panel->device->baudrate, 115200);
    EXPECT_EQ(panel->combo_baud->currentText(), "115200");
    // The second command still reaches the supply after the first change, because a new rate takes
    // effect only at the next connection.
    EXPECT_EQ(settled(), (QStringList{":SYST:COMM:SER:BAUD 5", ":SYST:COMM:SER:BAUD 10"}));
}

// One dialog class serves both directions, told apart by its mode. The groups are chosen away from
// the preset 1, so the numbers sent must come from the box; 0 shows that the first group is not
// taken for no choice.
TEST_F(FieldScanTest, StorageGroups)
{
    dialog_answer = [](QDialog* d) {
        auto* s = qobject_cast<StorageDialog*>(d);
        EXPECT_TRUE(s);
        EXPECT_EQ(s->spin_group->value(), 1);
        s->spin_group->setValue(s->mode == "save" ? 0 : 12);
        s->btn_action->click();
        return s->result();
    };
    panel->save_to_group();
    panel->load_from_group();
    EXPECT_EQ(settled(), (QStringList{"*SAV 0", "*RCL 12"}));
    QStringList texts;
    for (const auto& b : boxes.boxes)
        texts << b.text;
    EXPECT_EQ(texts, (QStringList{"配置已保存到组0", "已从组12加载配置"}));
    flush();
    panel->query_memory_position();
    // The supply itself reports the group recalled last, so this confirms that the recall took
    // effect there.
    EXPECT_EQ(boxes.boxes.last().text, "当前存储位置: 12");

    // Not connected: the action button does nothing and the dialog stays open.
    panel->device->state = MagneticFieldSupply::DeviceState::DISCONNECTED;
    dialog_answer = [](QDialog* d) {
        auto* s = qobject_cast<StorageDialog*>(d);
        s->btn_action->click();
        // An accepted dialog would have the result 1. Still 0 after the click means that the
        // button did not close it.
        EXPECT_EQ(s->result(), 0);
        return int(QDialog::Rejected);
    };
    flush();
    panel->save_to_group();
    panel->device->state = MagneticFieldSupply::DeviceState::CONNECTED;
    EXPECT_TRUE(settled().isEmpty());
}
