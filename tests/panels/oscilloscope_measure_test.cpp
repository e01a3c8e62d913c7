// The oscilloscope panel's measurement grid, screenshots, export dialog with its cursor read-out, and the
// waveform CSV export, over the simulated scopes.
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>

#include "common/console.h"
#include "common/number_text.h"
#include "dialogs/dialog_run.h"
#include "dialogs/file_dialog.h"
#include "panels/oscilloscope_workers.h"
#include "panels/waveform_export_dialog.h"
#include "scope_panel_test_support.h"
#include "support/file_size_limit.h"
#include "support/test_timeouts.h"

#include <cerrno>

namespace {

// Idle captions of four buttons. Tests compare them at the start and again after an operation, so
// a busy caption that was not put back shows up as a mismatch.
const QString REFRESH_TEXT = QStringLiteral("📏 刷新测量");
const QString SCREENSHOT_TEXT = QStringLiteral("📸 截图并保存");
const QString WAVEFORM_TEXT = QStringLiteral("📊 导出波形数据");
const QString READ_CURSOR_TEXT = QStringLiteral("📍 读取示波器光标位置");

// The save dialog: answers the queued paths in turn (empty: cancelled) and records what it was asked.
struct SaveDialogScript {
    // One request as the caller made it. The list keeps the order of asking, and an empty list is
    // the proof that an operation ended before it reached the save dialog.
    struct Call { QString title, start, filter; };
    QStringList answers;
    QList<Call> calls;
    std::function<void()> on_call;   // runs inside the "dialog", before it answers
    SaveDialogScript()
    {
        // The remembered folder belongs to no object, so it outlives a single test. It is reset on
        // entry and on exit, because the tests match the suggested name with a pattern anchored at
        // its first character, and a leftover folder would stand in front of it.
        reset_last_save_dir();
        // The lambda holds this, so the script has to stay where it is while installed, and the
        // destructor takes the hook out again. The call is recorded first, then on_call runs, and
        // the answer is taken last, so on_call already finds its own request in calls.
        set_save_file_dialog([this](QWidget*, const QString& title, const QString& start, const QString& filter) {
            calls.append({title, start, filter});
            if (on_call)
                on_call();
            // With no answers left the result is a null string, the same as a cancel. A test that
            // expects no dialog therefore ends normally if one is asked for, and finds it in
            // calls.
            return answers.isEmpty() ? QString() : answers.takeFirst();
        });
    }
    ~SaveDialogScript()
    {
        set_save_file_dialog(nullptr);
        reset_last_save_dir();
    }
};

// Modal runs of the export dialog and the preview.
struct DialogScript {
    // Stands in for the modal run and returns the dialog's result code. The export dialog and the
    // screenshot preview both arrive here, so a handler that may meet either has to tell them
    // apart with qobject_cast.
    std::function<int(QDialog*)> handler;
    int runs = 0;
    explicit DialogScript(std::function<int(QDialog*)> h) : handler(std::move(h))
    {
        // The run is counted before the handler is entered, so runs is right even when the handler
        // destroys the panel that opened the dialog.
        set_dialog_run_handler([this](QDialog* d) {
            ++runs;
            return handler(d);
        });
    }
    ~DialogScript() { set_dialog_run_handler(nullptr); }
};

QByteArray read_file(const QString& path)
{
    // A missing file and an empty one both give an empty array. Comparisons with non-empty content
    // catch either; where absence itself matters, the tests ask QFile::exists or list the folder.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray png_of_size(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    // QImage does not initialise its pixels, so the fill is needed for defined content. A single
    // colour will do, since the callers look only at the size.
    img.fill(Qt::darkGreen);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "PNG");
    return bytes;
}

QString unit_of(const QString& item)
{
    // Finds the unit by the item's exact name in the same table that builds the grid. An unknown
    // name gives an empty unit, so the expected text would then lack one.
    for (const ScopeGridItem& g : SCOPE_GRID_ITEMS) {
        if (item == QLatin1String(g.name))
            return QString::fromLatin1(g.unit);
    }
    return {};
}

// The text a cell must show for what the simulated scope measures.
QString expected_cell(SimOscilloscope& sim, int ch, const QString& item)
{
    // The value is taken straight from the simulator and not through the driver, so a reply that
    // the driver reads wrongly makes the cell differ. A measurement without a value has to appear
    // as two dashes.
    const auto v = sim.measurement(ch, item);
    return v ? format_si_value(*v, unit_of(item)) : QStringLiteral("--");
}

// Waits until no measurement is in progress and its worker has deleted itself.
bool settle(OscilloscopePanel& panel, int timeout_ms = 15000)
{
    // Both conditions are needed. The flag tells whether the panel regards a measurement as
    // running, while the pointer tells whether the worker object still exists; testing only one
    // could let a test go on in between.
    return wait_until([&] { return !panel._measuring && !panel._measure_thread; }, timeout_ms);
}

int count_lines(const ConsoleCapture& console, const QString& line)
{
    // Compares whole lines including the prefix, so a longer message that merely contains the text
    // is not counted. The tests use the number of these lines as the number of finished refreshes.
    return int(console.lines().count(line));
}

// A long operation is over: the button shows its idle text again, is enabled, and the cursor is normal.
void expect_idle(const QPushButton* button, const QString& idle_text)
{
    EXPECT_EQ(button->text(), idle_text);
    EXPECT_TRUE(button->isEnabled());
    // Qt returns null here only when its stack of override cursors is empty, so one set without a
    // matching restore is caught as well.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// A path in a folder that cannot be created: its parent is a file (root writes into read-only folders).
QString blocked_path(const QTemporaryDir& dir, const QString& name)
{
    // Opening for writing creates an empty regular file named blocker. It stays in the folder,
    // which is why a later listing has to expect it.
    QFile blocker(dir.filePath("blocker"));
    if (!blocker.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot create the blocker file");
    blocker.close();
    return dir.filePath("blocker/" + name);
}

// Starts a refresh on a Tektronix sim that holds the first value query; true once the worker waits on it.
bool start_held_batch(ScopePanelBench& rig, OscilloscopePanel& panel)
{
    // The hold has to be in place before the refresh starts, or the first reply could slip
    // through. Afterwards the batch stands still in the middle of a query, so the panel's busy
    // state can be examined without a race. The caller has to call release_held().
    rig.sim->hold_header("MEASUREMENT:IMMED:VALUE?");
    panel.refresh_measurements();
    return wait_until([&] { return rig.sim->held_count() == 1; });
}

// A driver whose batch throws on one channel: the worker must survive it and still report.
class ThrowingScope : public Oscilloscope {
public:
    using Oscilloscope::Oscilloscope;
    // Atomic because the test changes it on the GUI thread while batches read it on the worker.
    // Channels count from 1, so 0 matches none and switches the failure off.
    std::atomic<int> throw_on{2};
    ScopeMeasurementBatch measure_channel_batch(int channel, const std::optional<QStringList>& items) override
    {
        // Throws before the base class is called, so the failing channel sends nothing and the
        // other channels go through the normal driver code.
        if (channel == throw_on)
            throw std::runtime_error("scripted batch failure");
        return Oscilloscope::measure_channel_batch(channel, items);
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Grid layout

TEST(ScopeMeasureGrid, LayoutFollowsTheChannelCount)
{
    // A null maker stands for a panel without a device, which still has to lay out four channels.
    // An empty model gives four as well, and only the MDO32 row narrows the grid to two.
    struct Row { const char* maker; const char* model; int channels; };
    for (const Row& row : {Row{nullptr, nullptr, 4}, Row{"TEKTRONIX", "", 4}, Row{"TEKTRONIX", "MDO32", 2}}) {
        // Declared before the panel so that it is destroyed after it: the panel uses the driver
        // that the rig holds.
        std::unique_ptr<ScopePanelBench> rig;
        std::unique_ptr<OscilloscopePanel> panel;
        if (row.maker) {
            rig = std::make_unique<ScopePanelBench>(row.maker, row.model);
            panel = rig->make_panel();
        } else {
            panel = std::make_unique<OscilloscopePanel>(nullptr);
        }
        const int n = row.channels;
        // Seven items per channel, so 28 labels for four channels and 14 for two.
        EXPECT_EQ(int(panel->measure_labels.size()), 7 * n) << n;
        for (const ScopeGridItem& item : SCOPE_GRID_ITEMS) {
            for (int ch = 1; ch <= n; ++ch) {
                const QString key = measure_key(item.name, ch);
                // Has to stop the test on a missing key, because the lookup by brackets on the
                // next line would insert a null label and then dereference it.
                ASSERT_TRUE(panel->measure_labels.count(key)) << key.toStdString();
                QLabel* label = panel->measure_labels[key];
                EXPECT_EQ(label->text(), "--");
                EXPECT_EQ(label->styleSheet(), "color: #2196F3;");
                EXPECT_EQ(label->font().family(), "Consolas");
                EXPECT_EQ(label->alignment(), Qt::AlignCenter);
            }
        }
        // The grid has no name of its own here, so it is reached through a label: the label's
        // parent widget carries the layout.
        auto* grid = qobject_cast<QGridLayout*>(panel->measure_labels.begin()->second->parentWidget()->layout());
        ASSERT_NE(grid, nullptr);
        EXPECT_EQ(grid->columnCount(), n + 1);
        int row_index = -1, col = -1, row_span = -1, col_span = -1;
        // Looks at the item that was added last. It has to sit in row 8 and span the full width,
        // which is the item column plus one per channel: five columns for four channels, three for
        // two.
        grid->getItemPosition(grid->count() - 1, &row_index, &col, &row_span, &col_span);
        EXPECT_EQ(row_index, 8);
        EXPECT_EQ(col_span, n + 1);
        // Initial states; building called neither slot.
        EXPECT_EQ(panel->btn_refresh_measure->text(), REFRESH_TEXT);
        EXPECT_EQ(panel->btn_continuous_measure->text(), "🔄 连续刷新");
        EXPECT_EQ(panel->combo_refresh_speed->currentIndex(), 2);
        EXPECT_EQ(panel->combo_refresh_speed->count(), 5);
        EXPECT_TRUE(panel->chk_fast_measure->isChecked());
        EXPECT_FALSE(panel->chk_show_preview->isChecked());
        EXPECT_EQ(panel->btn_screenshot->text(), SCREENSHOT_TEXT);
        EXPECT_EQ(panel->btn_waveform->text(), WAVEFORM_TEXT);
        EXPECT_TRUE(panel->btn_waveform->styleSheet().isEmpty());
        EXPECT_TRUE(panel->btn_screenshot->styleSheet().contains("#8e44ad"));
        // Index 2 of the speed box means 2000 ms, as the table in ContinuousToggleAndInterval
        // shows. The stored interval has to agree with the box from the start, before any change
        // of selection.
        EXPECT_EQ(panel->_refresh_interval, 2000);
        if (rig) {
            // The ticked fast-measure box has to be matched by the driver's flag right after
            // building. The flag lives in the driver, so the message list still has to be empty.
            EXPECT_TRUE(rig->bench.driver->_reduce_record_length);
            EXPECT_TRUE(rig->messages().isEmpty());
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Measuring

TEST(ScopeMeasureGrid, RefreshShowsTheSimsValues)
{
    for (const char* maker : {"TEKTRONIX", "KEYSIGHT", "RIGOL"}) {
        SCOPED_TRACE(maker);
        ScopePanelBench rig(maker);
        auto panel = rig.make_panel();
        ConsoleCapture console;
        panel->refresh_measurements();
        ASSERT_TRUE(settle(*panel));
        EXPECT_EQ(panel->btn_refresh_measure->text(), REFRESH_TEXT);
        EXPECT_TRUE(panel->btn_refresh_measure->isEnabled());
        // These two literal texts pin down the formatting itself. The loop below computes its
        // expectation with format_si_value(), so it could not notice a change in that function.
        EXPECT_EQ(panel->measure_labels["Freq_ch1"]->text(), "1.000 kHz");
        EXPECT_EQ(panel->measure_labels["Vpp_ch1"]->text(), "2.000 V");
        for (const ScopeGridItem& item : SCOPE_GRID_ITEMS) {
            for (int ch = 1; ch <= 4; ++ch) {
                const QString key = measure_key(item.name, ch);
                // The driver's initial table enables channels 1 and 2 only.
                const QString expected = ch <= 2 ? expected_cell(*rig.sim, ch, item.name) : QStringLiteral("--");
                EXPECT_EQ(panel->measure_labels[key]->text(), expected) << key.toStdString();
            }
        }
        // One line for the whole refresh, however many channels the batch covered.
        EXPECT_EQ(count_lines(console, "[INFO] 测量值已刷新"), 1);
        // Disabled channels cost no traffic.
        for (const QString& m : rig.messages()) {
            EXPECT_FALSE(m.contains("CH3", Qt::CaseInsensitive) || m.contains("CHANnel3", Qt::CaseInsensitive) ||
                         m.contains("CHAN3", Qt::CaseInsensitive))
                << m.toStdString();
        }
    }
}

TEST(ScopeMeasureGrid, NoDeviceDoesNothing)
{
    OscilloscopePanel panel(nullptr);
    // Without a driver the call has to return before it sets the flag, creates a thread or changes
    // the button. Nothing would come back later to undo those.
    panel.refresh_measurements();
    EXPECT_FALSE(panel._measuring);
    EXPECT_FALSE(panel._measure_thread);
    EXPECT_TRUE(panel.btn_refresh_measure->isEnabled());
    EXPECT_EQ(panel.btn_refresh_measure->text(), REFRESH_TEXT);
    panel.on_fast_measure_changed(Qt::Unchecked);   // no driver to tell
}

TEST(ScopeMeasureGrid, OneWorkerAtATime)
{
    ScopePanelBench rig("TEKTRONIX");
    auto panel = rig.make_panel();
    ConsoleCapture console;
    ASSERT_TRUE(start_held_batch(rig, *panel));
    EXPECT_TRUE(panel->_measuring);
    EXPECT_FALSE(panel->btn_refresh_measure->isEnabled());
    EXPECT_EQ(panel->btn_refresh_measure->text(), "📏 测量中...");
    // Kept to compare identities: after the two dropped requests the panel must still point to
    // this worker and not to a replacement.
    const QPointer<MeasureThread> first = panel->_measure_thread;
    ASSERT_TRUE(first);
    panel->refresh_measurements();   // the click ...
    panel->update_measurements();    // ... and the timer tick are both dropped
    EXPECT_EQ(panel->_measure_thread, first);
    rig.sim->release_held();
    ASSERT_TRUE(settle(*panel));
    EXPECT_EQ(count_lines(console, "[INFO] 测量值已刷新"), 1);
    // A second batch would have selected CH1 again. Counting the command after everything has
    // settled also catches a request that was queued behind the first instead of being dropped.
    EXPECT_EQ(rig.messages().count("MEASUREMENT:IMMED:SOURCE CH1"), 1);
}

TEST(ScopeMeasureGrid, AThrowingBatchStillRestoresTheButton)
{
    // Server, resource manager and driver are put together by hand so that the panel gets a
    // ThrowingScope as its driver.
    auto sim = make_oscilloscope("KEYSIGHT");
    SimServer server(sim, SimTransportKind::HISLIP);
    auto rm = std::make_shared<SoftwareResourceManager>(QStringList{server.resource_string()});
    auto scope = std::make_shared<ThrowingScope>(rm, server.resource_string());
    ASSERT_TRUE(scope->connect());
    {
        OscilloscopePanel panel(scope);
        ConsoleCapture console;
        // A fresh label already shows two dashes, so without this text the check below could not
        // tell a cell that was reset from one that was never touched.
        panel.measure_labels["Vpp_ch2"]->setText("stale");
        panel.refresh_measurements();
        ASSERT_TRUE(settle(panel));
        EXPECT_EQ(panel.btn_refresh_measure->text(), REFRESH_TEXT);
        EXPECT_TRUE(panel.btn_refresh_measure->isEnabled());
        // The failure stays within its channel: channel 1 was measured in the same refresh and
        // keeps its value, while the cells of channel 2 go back to dashes.
        EXPECT_EQ(panel.measure_labels["Vpp_ch1"]->text(), expected_cell(*sim, 1, "Vpp"));
        for (const ScopeGridItem& item : SCOPE_GRID_ITEMS)
            EXPECT_EQ(panel.measure_labels[measure_key(item.name, 2)]->text(), "--") << item.name;
        EXPECT_TRUE(console.contains("scripted batch failure"));
        EXPECT_EQ(count_lines(console, "[INFO] 测量值已刷新"), 1);
        // The next refresh is not blocked.
        scope->throw_on = 0;
        panel.refresh_measurements();
        ASSERT_TRUE(settle(panel));
        EXPECT_EQ(panel.measure_labels["Vpp_ch2"]->text(), expected_cell(*sim, 2, "Vpp"));
    }
    // Comes after the inner block has ended, so the panel that used the connection is gone before
    // it is closed.
    scope->disconnect();
}

TEST(ScopeMeasureGrid, ContinuousToggleAndInterval)
{
    ScopePanelBench rig("KEYSIGHT");
    auto panel = rig.make_panel();
    ConsoleCapture console;

    // Changing the speed while off only stores it; indices beyond the table fall back to 2000.
    const std::vector<std::pair<int, int>> speeds = {{0, 500}, {1, 1000}, {2, 2000}, {3, 5000}, {4, 10000}, {7, 2000}};
    // The slot is called directly because a box with five entries cannot select index 7. These
    // calls leave the box itself at index 2.
    for (const auto& [index, ms] : speeds) {
        panel->on_refresh_speed_changed(index);
        EXPECT_EQ(panel->_refresh_interval, ms) << index;
        EXPECT_FALSE(panel->timer->isActive());
    }
    // Now through the box, which proves that the signal is connected. The index really changes
    // from 2 to 3; setting the current index again would emit nothing.
    panel->combo_refresh_speed->setCurrentIndex(3);
    EXPECT_EQ(panel->_refresh_interval, 5000);

    panel->btn_continuous_measure->click();
    EXPECT_TRUE(panel->is_continuous_measure);
    EXPECT_TRUE(panel->timer->isActive());
    EXPECT_EQ(panel->timer->interval(), 5000);
    EXPECT_EQ(panel->btn_continuous_measure->text(), "⏸ 停止刷新");
    EXPECT_EQ(panel->btn_continuous_measure->styleSheet(), "background-color: #e67e22;");
    EXPECT_TRUE(console.lines().contains("[INFO] 连续测量已启动 (5000ms)"));
    // The first batch belongs to the first timer tick, here five seconds away, so no worker may
    // exist yet.
    EXPECT_FALSE(panel->_measure_thread);   // starting does not measure at once

    panel->combo_refresh_speed->setCurrentIndex(0);   // while on: the timer takes the new interval
    EXPECT_EQ(panel->timer->interval(), 500);
    EXPECT_TRUE(panel->timer->isActive());
    // Two finished refreshes show that the timer repeats. A single one would also appear if it
    // fired only once.
    ASSERT_TRUE(wait_until([&] { return count_lines(console, "[INFO] 测量值已刷新") >= 2; }, REPLY_WAIT_MS));

    panel->btn_continuous_measure->click();
    EXPECT_FALSE(panel->is_continuous_measure);
    EXPECT_FALSE(panel->timer->isActive());
    EXPECT_EQ(panel->btn_continuous_measure->text(), "🔄 连续刷新");
    EXPECT_TRUE(panel->btn_continuous_measure->styleSheet().isEmpty());
    EXPECT_TRUE(console.lines().contains("[INFO] 连续测量已停止"));
    // A tick just before the stop may have left a batch running. Stopping the timer does not end
    // it, so the test waits for it before the panel goes.
    ASSERT_TRUE(settle(*panel));
}

TEST(ScopeMeasureGrid, FastMeasureShortensTheTektronixRecord)
{
    ScopePanelBench rig("TEKTRONIX");
    ASSERT_TRUE(rig.bench.driver->set_record_length(100000));
    // The wait also keeps this write out of the history count taken below; if it arrived later, it
    // would look like part of the batch.
    ASSERT_TRUE(wait_until([&] { return rig.sim->record_length() == 100000; }));   // a write is not awaited
    auto panel = rig.make_panel();
    rig.clear();
    // The history already holds entries from the setup, so the checks below look only at what is
    // added after this point.
    const size_t before = rig.sim->record_length_history().size();

    panel->refresh_measurements();
    ASSERT_TRUE(settle(*panel));
    // Each enabled channel's batch shortens to 1000 points and puts the record back.
    const std::vector<qint64> history = rig.sim->record_length_history();
    // Two enabled channels with two writes each, one to shorten and one to restore, make four new
    // entries.
    ASSERT_EQ(history.size(), before + 4);
    EXPECT_EQ(std::vector<qint64>(history.begin() + long(before), history.end()),
              (std::vector<qint64>{1000, 100000, 1000, 100000}));
    EXPECT_EQ(rig.sim->record_length(), 100000);

    panel->chk_fast_measure->setChecked(false);
    EXPECT_FALSE(rig.bench.driver->_reduce_record_length);
    rig.clear();
    panel->refresh_measurements();
    ASSERT_TRUE(settle(*panel));
    // The prefix also matches the query form of the command, so with the box unticked the record
    // length may be neither written nor asked for.
    for (const QString& m : rig.messages())
        EXPECT_FALSE(m.startsWith("HORIZONTAL:RECORDLENGTH")) << m.toStdString();
    EXPECT_EQ(rig.sim->record_length_history().size(), before + 4);

    panel->chk_fast_measure->setChecked(true);
    EXPECT_TRUE(rig.bench.driver->_reduce_record_length);
}

// ---------------------------------------------------------------------------------------------------------------
// Screenshots

namespace {

// One way the simulator may answer a screenshot request. setup runs on the simulator before the
// panel is built, and the remaining fields say what one click must lead to.
struct ShotCase {
    const char* name;
    const char* maker;
    std::function<void(SimOscilloscope&)> setup;
    int requests;            // screenshots the sim answered
    const char* extension;   // nullptr: nothing usable, the warning
};

}  // namespace

TEST(ScopeScreenshot, FormatsAndRetries)
{
    // Long enough to pass the 100-byte minimum but without the start of a known image format. Such
    // data is still saved, under the extension bin.
    const QByteArray bin_image = QByteArray(500, 'z');
    // The limit lies between the first two rows: 100 bytes are taken at once, while 99 cause a
    // second request for BMP. The extension follows the data received and not the format asked
    // for, so a BMP request that is answered with PNG data has to be saved as png.
    const std::vector<ShotCase> cases = {
        {"100 bytes are enough", "KEYSIGHT", [](SimOscilloscope& s) { s.set_image_mode("PNG", SimImageMode::SIZED, 100); }, 1, "png"},
        {"99 bytes: BMP retry", "KEYSIGHT", [](SimOscilloscope& s) { s.set_image_mode("PNG", SimImageMode::SIZED, 99); }, 2, "bmp"},
        {"99 bytes, BMP fails", "KEYSIGHT",
         [](SimOscilloscope& s) {
             // The first reply is one byte too short and the second is broken. Both count as
             // answered requests, so the count is 2 although there is nothing to save.
             s.set_image_mode("PNG", SimImageMode::SIZED, 99);
             s.set_image_mode("BMP", SimImageMode::SHORT_BLOCK);
         },
         2, nullptr},
        {"PNG fails, BMP request answers PNG", "KEYSIGHT",
         [](SimOscilloscope& s) {
             s.set_image_mode("PNG", SimImageMode::SHORT_BLOCK);
             s.set_image_mode("BMP", SimImageMode::SIZED, 20000);
         },
         2, "png"},
        {"format ignored: BMP", "RIGOL", [](SimOscilloscope&) {}, 1, "bmp"},
        {"JPEG start", "RIGOL", [](SimOscilloscope& s) { s.set_rigol_image_format("JPG"); }, 1, "jpg"},
        {"no signature", "KEYSIGHT",
         [bin_image](SimOscilloscope& s) { s.set_header_reply("DISPlay:DATA?", ieee_block(bin_image) + "\n"); }, 0, "bin"},
        {"Tektronix PNG", "TEKTRONIX", [](SimOscilloscope&) {}, 1, "png"},
    };
    for (const ShotCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScopePanelBench rig(c.maker);
        c.setup(*rig.sim);
        auto panel = rig.make_panel();
        QTemporaryDir dir;
        SaveDialogScript save;
        const QString path = dir.filePath("shot.out");
        save.answers << path;
        bool busy_in_dialog = false;
        // The busy state has to be sampled while the dialog is open. After click() returns, the
        // button is idle again and the wait cursor is gone.
        save.on_call = [&] {
            busy_in_dialog = !panel->btn_screenshot->isEnabled() && panel->btn_screenshot->text() == "📸 截图中..." &&
                             QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
        };
        BoxRecorder boxes;
        ConsoleCapture console;
        QSignalSpy saved(panel.get(), &OscilloscopePanel::screenshot_saved);

        // The screenshot runs within the click, including the save dialog, so the results can be
        // checked right afterwards without waiting.
        panel->btn_screenshot->click();

        EXPECT_EQ(rig.sim->screenshots(), c.requests);
        expect_idle(panel->btn_screenshot, SCREENSHOT_TEXT);
        // Without usable data the user gets the warning and is not asked for a file name, so the
        // queued answer stays unused and no file appears.
        if (!c.extension) {
            ASSERT_EQ(boxes.boxes.size(), 1);
            EXPECT_EQ(boxes.boxes[0].title, "截图失败");
            EXPECT_EQ(boxes.boxes[0].text, "无法获取示波器截图数据");
            EXPECT_EQ(boxes.boxes[0].parent, panel.get());
            EXPECT_TRUE(save.calls.isEmpty());
            EXPECT_EQ(saved.count(), 0);
            EXPECT_FALSE(QFile::exists(path));
            continue;
        }
        EXPECT_TRUE(boxes.boxes.isEmpty());
        ASSERT_EQ(save.calls.size(), 1);
        EXPECT_TRUE(busy_in_dialog);
        EXPECT_EQ(save.calls[0].title, "保存截图");
        const QString ext = QString::fromLatin1(c.extension);
        // The suggested name carries eight digits and six digits, joined by an underscore. They
        // change with each run, so only the form is checked, along with the extension for the
        // detected format.
        EXPECT_TRUE(QRegularExpression("^scope_screenshot_\\d{8}_\\d{6}\\." + ext + "$").match(save.calls[0].start).hasMatch())
            << save.calls[0].start.toStdString();
        EXPECT_EQ(save.calls[0].filter, "图片 (*." + ext + ");;所有文件 (*)");
        // In the row with no requests the scripted header reply answered in place of the
        // simulator's own screenshot, so last_image() is no reference there and the scripted bytes
        // are used.
        const QByteArray expected = c.requests ? rig.sim->last_image() : bin_image;
        EXPECT_EQ(read_file(path), expected);
        ASSERT_EQ(saved.count(), 1);
        EXPECT_EQ(saved[0][0].toString(), path);
        EXPECT_TRUE(console.lines().contains("[INFO] 截图已保存: " + path));
    }
}

TEST(ScopeScreenshot, CancelAndUnwritableFolder)
{
    ScopePanelBench rig("KEYSIGHT");
    auto panel = rig.make_panel();
    QTemporaryDir dir;
    SaveDialogScript save;
    BoxRecorder boxes;
    ConsoleCapture console;
    QSignalSpy saved(panel.get(), &OscilloscopePanel::screenshot_saved);

    save.answers << QString();   // cancelled
    panel->on_screenshot();
    // Comparing the whole list shows that cancelling logs this line and nothing else.
    EXPECT_EQ(console.lines(), QStringList{"[INFO] 截图已取消"});
    EXPECT_EQ(saved.count(), 0);
    EXPECT_TRUE(QDir(dir.path()).isEmpty());

    const QString bad = blocked_path(dir, "shot.png");
    save.answers << bad;
    // The preview is switched on for the failing save, so zero preview runs below mean that the
    // error ended the operation before that step.
    panel->chk_show_preview->setChecked(true);
    DialogScript previews([](QDialog*) { return int(QDialog::Accepted); });
    panel->on_screenshot();
    // The recorder has been active since before the cancelled attempt, so a single box also shows
    // that cancelling raised none.
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "截图错误");
    EXPECT_TRUE(boxes.boxes[0].text.startsWith("截图失败:\n" + bad)) << boxes.boxes[0].text.toStdString();
    EXPECT_EQ(saved.count(), 0);
    EXPECT_EQ(previews.runs, 0);
    EXPECT_FALSE(console.contains("截图已保存"));
    expect_idle(panel->btn_screenshot, SCREENSHOT_TEXT);
}

TEST(ScopeScreenshot, AFailedWriteKeepsTheOldFile)
{
    ScopePanelBench rig("KEYSIGHT");
    auto panel = rig.make_panel();
    QTemporaryDir dir;
    const QString path = dir.filePath("old.png");
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("previous screenshot");
    old.close();
    SaveDialogScript save;
    save.answers << path;
    BoxRecorder boxes;
    {
        // With a limit of 8 bytes the image cannot be written although the folder and the file are
        // writable. The block ends before the checks, so that reading the results back is not
        // subject to the limit.
        const FileSizeLimit limit(8);
        panel->on_screenshot();
    }
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "截图错误");
    EXPECT_TRUE(boxes.boxes[0].text.startsWith("截图失败:\n")) << boxes.boxes[0].text.toStdString();
    // The old text survives only if the target is not emptied before the new data is complete.
    EXPECT_EQ(read_file(path), "previous screenshot");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"old.png"}) << "no temporary file left";
}

TEST(ScopeScreenshot, PreviewAfterTheSignalWhileBusy)
{
    ScopePanelBench rig("KEYSIGHT");
    auto panel = rig.make_panel();
    QTemporaryDir dir;
    SaveDialogScript save;
    save.answers << dir.filePath("a.png");
    ConsoleCapture console;
    QSignalSpy saved(panel.get(), &OscilloscopePanel::screenshot_saved);
    panel->chk_show_preview->setChecked(true);
    QSize shown;
    bool after_signal = false, busy = false;
    // The state is recorded at the moment the preview opens: the file is announced by signal and
    // console line first, while the button is still busy because the operation ends only when the
    // preview closes.
    DialogScript previews([&](QDialog* d) {
        EXPECT_EQ(d->windowTitle(), "截图预览");
        EXPECT_EQ(d->minimumSize(), QSize(400, 300));
        EXPECT_EQ(d->parentWidget(), panel.get());
        auto* label = d->findChild<QLabel*>();
        if (label)
            shown = label->pixmap(Qt::ReturnByValue).size();
        after_signal = saved.count() == 1 && console.contains("截图已保存");
        busy = !panel->btn_screenshot->isEnabled() && panel->btn_screenshot->text() == "📸 截图中...";
        return int(QDialog::Accepted);
    });
    panel->on_screenshot();
    EXPECT_EQ(previews.runs, 1);
    // The picture keeps its proportions. The width allows a factor of 800 / 640 = 1.25 and a
    // height of 600 would allow 1.5; the smaller one decides, so the height becomes 400 * 1.25 =
    // 500.
    EXPECT_EQ(shown, QSize(800, 500));   // the sim's 640 x 400 screen, enlarged
    EXPECT_TRUE(after_signal);
    EXPECT_TRUE(busy);
    EXPECT_TRUE(panel->findChildren<QDialog*>().isEmpty());   // the preview went after closing

    // Unchecked: no preview.
    panel->chk_show_preview->setChecked(false);
    save.answers << dir.filePath("b.png");
    panel->on_screenshot();
    EXPECT_EQ(previews.runs, 1);
}

TEST(ScopeScreenshot, PreviewSizes)
{
    // No device is needed, since the preview works on the bytes it is given.
    OscilloscopePanel panel(nullptr);
    QSize shown;
    DialogScript previews([&](QDialog* d) {
        auto* label = d->findChild<QLabel*>();
        shown = label ? label->pixmap(Qt::ReturnByValue).size() : QSize();
        EXPECT_EQ(label->alignment(), Qt::AlignCenter);
        return int(QDialog::Accepted);
    });
    // The smaller factor towards 800 x 600 decides, for enlarging and reducing alike. 320 x 240
    // grows by 2.5, 1024 x 768 shrinks by 0.78125, and 1000 x 400 is bound by its width: 800 /
    // 1000 = 0.8, so its height becomes 320.
    const std::vector<std::pair<QSize, QSize>> sizes = {
        {{320, 240}, {800, 600}}, {{1024, 768}, {800, 600}}, {{1000, 400}, {800, 320}}};
    for (const auto& [in, out] : sizes) {
        panel._show_screenshot_preview(png_of_size(in.width(), in.height()));
        EXPECT_EQ(shown, out) << in.width() << "x" << in.height();
    }
    ConsoleCapture console;
    // These bytes cannot be decoded, so no dialog may open: the count stays at the three runs from
    // the sizes above, and a console line is the whole reaction.
    panel._show_screenshot_preview(QByteArray(500, 'z'));
    EXPECT_EQ(previews.runs, 3);
    EXPECT_EQ(console.lines(), QStringList{"[INFO] 截图预览: 无法解析图片数据"});
}

// ---------------------------------------------------------------------------------------------------------------
// Export dialog

TEST(ScopeExportDialog, ChannelsFromTheDriver)
{
    {
        ScopePanelBench rig("TEKTRONIX");
        WaveformExportDialog dialog(rig.bench.driver);
        EXPECT_EQ(dialog.windowTitle(), "导出波形数据");
        EXPECT_EQ(dialog.minimumWidth(), 350);
        ASSERT_EQ(dialog.chk_channels.size(), 4u);
        // The boxes are keyed by channel number starting at 1, not by position.
        EXPECT_TRUE(dialog.chk_channels[1]->isChecked());
        EXPECT_TRUE(dialog.chk_channels[2]->isChecked());
        EXPECT_FALSE(dialog.chk_channels[3]->isChecked());
        EXPECT_FALSE(dialog.chk_channels[4]->isChecked());
        EXPECT_EQ(dialog.chk_channels[3]->text(), "CH3");
        EXPECT_EQ(dialog.get_selected_channels(), (std::vector<int>{1, 2}));
        EXPECT_TRUE(rig.messages().isEmpty());   // building sends nothing

        // Switching CH3 on through the driver has to show in a dialog built afterwards, next to
        // the two channels that were on already.
        ASSERT_TRUE(rig.bench.driver->set_channel_display(3, true));
        WaveformExportDialog again(rig.bench.driver);
        EXPECT_TRUE(again.chk_channels[3]->isChecked());
        again.chk_channels[1]->setChecked(false);
        EXPECT_EQ(again.get_selected_channels(), (std::vector<int>{2, 3}));
        for (auto& [ch, box] : again.chk_channels)
            box->setChecked(false);
        // The dialog itself allows an empty selection. The panel is what refuses it, as
        // CancelRejectAndNoChannel checks.
        EXPECT_TRUE(again.get_selected_channels().empty());
    }
    {
        ScopePanelBench rig("TEKTRONIX", "MDO32");
        WaveformExportDialog dialog(rig.bench.driver);
        EXPECT_EQ(dialog.chk_channels.size(), 2u);
        EXPECT_EQ(dialog.get_selected_channels(), (std::vector<int>{1, 2}));
    }
    {
        // Without a driver there is no channel state to copy, so the dialog offers four boxes with
        // none ticked.
        WaveformExportDialog dialog(nullptr);
        ASSERT_EQ(dialog.chk_channels.size(), 4u);
        for (auto& [ch, box] : dialog.chk_channels)
            EXPECT_FALSE(box->isChecked()) << ch;
        dialog.chk_channels[4]->setChecked(true);
        EXPECT_EQ(dialog.get_selected_channels(), (std::vector<int>{4}));
        BoxRecorder boxes;
        // No thread is started without a driver, so the hint appears within the click and the
        // button can be checked at once.
        dialog.btn_read_cursor->click();
        ASSERT_EQ(boxes.boxes.size(), 1);
        EXPECT_EQ(boxes.boxes[0].title, "提示");
        EXPECT_EQ(boxes.boxes[0].text, "设备未连接");
        EXPECT_EQ(dialog.btn_read_cursor->text(), READ_CURSOR_TEXT);
        EXPECT_TRUE(dialog.btn_read_cursor->isEnabled());
        EXPECT_FALSE(dialog._cursor_thread);
    }
}

TEST(ScopeExportDialog, RangeSelection)
{
    WaveformExportDialog dialog(nullptr);
    EXPECT_TRUE(dialog.rb_screen->isChecked());
    // The dialog is never shown here, so isVisible() would be false in both modes. isHidden()
    // reports whether the widget itself was hidden, which is what the radio buttons switch.
    EXPECT_TRUE(dialog.cursor_widget->isHidden());
    EXPECT_EQ(dialog.get_range_mode(), "SCREEN");
    EXPECT_EQ(dialog.get_start_time(), 0.0);
    EXPECT_EQ(dialog.get_end_time(), 0.001);
    for (QDoubleSpinBox* box : {dialog.spin_start_time, dialog.spin_end_time}) {
        // Nine decimals resolve one nanosecond. The box rounds what is put into it, which also
        // decides the values that a cursor read leaves behind.
        EXPECT_EQ(box->decimals(), 9);
        EXPECT_EQ(box->minimum(), -1000000.0);
        EXPECT_EQ(box->maximum(), 1000000.0);
        EXPECT_EQ(box->suffix(), " s");
    }
    dialog.rb_cursor->setChecked(true);
    EXPECT_FALSE(dialog.cursor_widget->isHidden());
    EXPECT_EQ(dialog.get_range_mode(), "CURSOR");
    dialog.spin_start_time->setValue(2.5);
    dialog.spin_end_time->setValue(1.0);
    dialog.rb_screen->setChecked(true);
    EXPECT_TRUE(dialog.cursor_widget->isHidden());
    EXPECT_EQ(dialog.get_range_mode(), "SCREEN");
    dialog.rb_cursor->setChecked(true);
    EXPECT_EQ(dialog.get_start_time(), 2.5);   // kept while hidden, not checked against the end
    EXPECT_EQ(dialog.get_end_time(), 1.0);
}

TEST(ScopeCursorRead, FillsTheWindowFromTheCursors)
{
    struct Row { const char* maker; double a, b; double start, end; };
    // a and b are the cursors as set, start and end the window expected. The first row has them
    // reversed, so -0.002 has to become the start. The second has both at one place, which is
    // accepted as a window of no length, and 0.0012345678912 is rounded to nine decimals,
    // 0.001234568.
    for (const Row& r : {Row{"TEKTRONIX", 0.003, -0.002, -0.002, 0.003}, Row{"KEYSIGHT", 0.0012345678912, 0.0012345678912, 0.001234568, 0.001234568},
                         Row{"RIGOL", -0.5, 0.25, -0.5, 0.25}}) {
        SCOPED_TRACE(r.maker);
        ScopePanelBench rig(r.maker);
        rig.sim->set_cursors(r.a, r.b);
        WaveformExportDialog dialog(rig.bench.driver);
        BoxRecorder boxes;
        dialog.btn_read_cursor->click();
        // The read runs on a thread of its own, so click() returns at once and the busy state is
        // still there to be checked.
        EXPECT_FALSE(dialog.btn_read_cursor->isEnabled());
        EXPECT_EQ(dialog.btn_read_cursor->text(), "读取中...");
        ASSERT_TRUE(wait_until([&] { return dialog.btn_read_cursor->isEnabled(); }));
        EXPECT_EQ(dialog.btn_read_cursor->text(), READ_CURSOR_TEXT);
        EXPECT_TRUE(boxes.boxes.isEmpty());
        EXPECT_DOUBLE_EQ(dialog.get_start_time(), r.start);
        EXPECT_DOUBLE_EQ(dialog.get_end_time(), r.end);
        EXPECT_TRUE(dialog.rb_cursor->isChecked());
        EXPECT_FALSE(dialog.cursor_widget->isHidden());
        EXPECT_EQ(dialog.get_range_mode(), "CURSOR");
        // The button may be ready again before the worker object is gone, so its end is awaited
        // separately, while dialog and bench still exist.
        ASSERT_TRUE(wait_until([&] { return !dialog._cursor_thread; }));
    }
}

TEST(ScopeCursorRead, SwitchingToTheScreenDuringARead)
{
    ScopePanelBench rig("TEKTRONIX");
    WaveformExportDialog dialog(rig.bench.driver);
    dialog.rb_cursor->setChecked(true);
    // Set before the click so that the read is sure to stop at its first query and the range can
    // be switched while it is pending.
    rig.sim->hold_header("CURSOR:STATE?");
    dialog.btn_read_cursor->click();
    ASSERT_TRUE(wait_until([&] { return rig.sim->held_count() == 1; }));
    EXPECT_FALSE(dialog.btn_read_cursor->isEnabled());
    dialog.rb_screen->setChecked(true);
    EXPECT_TRUE(dialog.cursor_widget->isHidden());
    rig.sim->release_held();
    ASSERT_TRUE(wait_until([&] { return dialog.btn_read_cursor->isEnabled(); }));
    // A successful read selects the cursor range again and shows its fields.
    EXPECT_TRUE(dialog.rb_cursor->isChecked());
    EXPECT_FALSE(dialog.cursor_widget->isHidden());
    // No cursors were set in this test, so these are the simulator's initial positions.
    // CursorRangeFromTheCursors relies on the same pair.
    EXPECT_DOUBLE_EQ(dialog.get_start_time(), -0.002);
    EXPECT_DOUBLE_EQ(dialog.get_end_time(), 0.003);
}

TEST(ScopeCursorRead, AFailedReadShowsTheHint)
{
    ScopePanelBench rig("TEKTRONIX");
    rig.sim->set_cursor_state(false);
    WaveformExportDialog dialog(rig.bench.driver);
    // Differs from the default of 0, so the check below can tell a field that was left alone from
    // one that was reset.
    dialog.spin_start_time->setValue(0.5);
    BoxRecorder boxes;
    dialog.btn_read_cursor->click();
    ASSERT_TRUE(wait_until([&] { return dialog.btn_read_cursor->isEnabled(); }));
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "提示");
    EXPECT_EQ(boxes.boxes[0].parent, &dialog);
    EXPECT_EQ(boxes.boxes[0].text,
              "无法读取光标位置。\n请确保：\n1. 示波器已开启光标功能\n2. 光标类型为垂直光标（时间轴）\n3. 示波器与电脑连接正常");
    EXPECT_EQ(dialog.btn_read_cursor->text(), READ_CURSOR_TEXT);
    EXPECT_EQ(dialog.get_start_time(), 0.5);
    EXPECT_EQ(dialog.get_end_time(), 0.001);
    EXPECT_TRUE(dialog.rb_screen->isChecked());
    // Once the scope answers that its cursors are off, the read has to stop there: the positions
    // are not asked for.
    EXPECT_EQ(rig.messages(), QStringList{"CURSOR:STATE?"});
}

TEST(ScopeCursorRead, ClosingDuringARead)
{
    ScopePanelBench rig("KEYSIGHT");
    auto panel = rig.make_panel();
    BoxRecorder boxes;
    SaveDialogScript save;
    // Declared outside the handler because the dialog is gone by the time the worker ends. The
    // pointer turns null when the worker is deleted, which is the only sign of it left here.
    QPointer<CursorReadThread> worker;
    rig.sim->hold_header("MEASure:CURSor:X1P?");
    DialogScript dialogs([&](QDialog* d) {
        auto* dialog = qobject_cast<WaveformExportDialog*>(d);
        dialog->rb_cursor->setChecked(true);
        dialog->btn_read_cursor->click();
        worker = dialog->_cursor_thread;
        EXPECT_TRUE(wait_until([&] { return rig.sim->held_count() == 1; }));
        return int(QDialog::Rejected);   // closed while the read is under way
    });
    panel->on_waveform();
    // Released only after on_waveform() has returned, so the reply is certain to arrive after the
    // dialog was closed.
    rig.sim->release_held();
    ASSERT_TRUE(wait_until([&] { return !worker; }, 20000));
    // The late result reached nothing: no hint box, no export.
    EXPECT_TRUE(boxes.boxes.isEmpty());
    EXPECT_TRUE(save.calls.isEmpty());
    EXPECT_EQ(panel->btn_waveform->text(), WAVEFORM_TEXT);
}

// ---------------------------------------------------------------------------------------------------------------
// Waveform CSV export

namespace {

// The order of the members matters. They are built from top to bottom, so the panel finds its rig
// and the spy its panel; they are destroyed in reverse, so the panel goes before the driver and
// the simulator it uses.
struct ExportRig {
    explicit ExportRig(const char* maker) : rig(maker), panel(rig.make_panel()), spy(panel.get(), &OscilloscopePanel::waveform_saved) {}
    ScopePanelBench rig;
    std::unique_ptr<OscilloscopePanel> panel;
    QSignalSpy spy;
    QTemporaryDir dir;
    SaveDialogScript save;
    BoxRecorder boxes;
    ConsoleCapture console;
};

}  // namespace

TEST(ScopeWaveformExport, ScreenRangeEndToEnd)
{
    ExportRig x("KEYSIGHT");
    const QString path = x.dir.filePath("wave.csv");
    x.save.answers << path;
    bool busy = false;
    x.save.on_call = [&] {
        busy = !x.panel->btn_waveform->isEnabled() && x.panel->btn_waveform->text() == "📊 导出中..." &&
               QApplication::overrideCursor() != nullptr;
    };
    DialogScript dialogs([](QDialog* d) {
        EXPECT_NE(qobject_cast<WaveformExportDialog*>(d), nullptr);
        return int(QDialog::Accepted);   // defaults: CH1, CH2, the screen
    });
    x.panel->btn_waveform->click();

    ASSERT_EQ(x.save.calls.size(), 1);
    EXPECT_TRUE(busy);
    EXPECT_EQ(x.save.calls[0].title, "保存波形数据");
    EXPECT_TRUE(QRegularExpression("^waveform_\\d{8}_\\d{6}\\.csv$").match(x.save.calls[0].start).hasMatch());
    EXPECT_EQ(x.save.calls[0].filter, "CSV文件 (*.csv);;所有文件 (*)");
    // The same records again from the driver: the file is exactly their CSV.
    std::map<int, std::optional<WaveformRecord>> records;
    // Comparing bytes works because the simulator delivers the same samples when it is read again.
    for (int ch : {1, 2})
        records[ch] = x.rig.bench.driver->get_waveform_data(ch, "SCREEN");
    // The expectation comes from waveform_csv() itself, so this test is about the transfer, the
    // channel order and the writing; the layout of the CSV is not examined here.
    const WaveformCsv expected = waveform_csv({1, 2}, records);
    // Without rows the comparison below could succeed on nothing.
    ASSERT_GT(expected.rows, 0);
    EXPECT_EQ(read_file(path), expected.bytes);
    ASSERT_EQ(x.spy.count(), 1);
    EXPECT_EQ(x.spy[0][0].toString(), path);
    const QString line = "[INFO] 波形数据已导出: " + path + " (通道: [1, 2], " + QString::number(expected.rows) +
                         "点, 时间: " + format_fixed(expected.first_time, 3) + "~" + format_fixed(expected.last_time, 3) +
                         expected.time_unit + ", 电压单位: " + expected.voltage_unit + ")";
    EXPECT_TRUE(x.console.lines().contains(line)) << x.console.lines().join("\n").toStdString();
    expect_idle(x.panel->btn_waveform, WAVEFORM_TEXT);
    // Exporting the screen range must not touch the cursors at all.
    EXPECT_FALSE(x.rig.messages().join("\n").contains("CURSor"));
}

TEST(ScopeWaveformExport, CursorRangeFromTheCursors)
{
    ExportRig x("KEYSIGHT");
    const QString path = x.dir.filePath("cursor.csv");
    x.save.answers << path;
    DialogScript dialogs([&](QDialog* d) {
        auto* dialog = qobject_cast<WaveformExportDialog*>(d);
        // CH3 is off in the driver's initial table, yet it can be chosen for export. Leaving out
        // CH2 also shows that a gap in the numbers is kept.
        dialog->chk_channels[2]->setChecked(false);
        dialog->chk_channels[3]->setChecked(true);
        // The range is not selected by hand: the successful read has to switch the dialog to the
        // cursor range.
        dialog->btn_read_cursor->click();
        EXPECT_TRUE(wait_until([&] { return dialog->btn_read_cursor->isEnabled(); }));
        EXPECT_EQ(dialog->get_range_mode(), "CURSOR");
        return int(QDialog::Accepted);
    });
    x.rig.clear();
    x.panel->on_waveform();
    ASSERT_EQ(x.spy.count(), 1);
    EXPECT_GT(x.rig.sim->last_waveform_start(), 1);   // a window, not the whole screen
    std::map<int, std::optional<WaveformRecord>> records;
    // The window is given as literal numbers, not read back from the dialog, so a wrong start or
    // end there would make the files differ.
    for (int ch : {1, 3})
        records[ch] = x.rig.bench.driver->get_waveform_data(ch, "CURSOR", -0.002, 0.003);
    const WaveformCsv expected = waveform_csv({1, 3}, records);
    EXPECT_EQ(read_file(path), expected.bytes);
    EXPECT_TRUE(x.console.contains(" (通道: [1, 3], " + QString::number(expected.rows) + "点"));
}

TEST(ScopeWaveformExport, CancelRejectAndNoChannel)
{
    ExportRig x("RIGOL");
    // Rejected: nothing happens at all.
    {
        DialogScript dialogs([](QDialog*) { return int(QDialog::Rejected); });
        // The message list is not cleared between the three blocks, so the one that really
        // transfers data has to come last.
        x.panel->on_waveform();
        EXPECT_TRUE(x.save.calls.isEmpty());
        EXPECT_TRUE(x.rig.messages().isEmpty());
    }
    // No channel: the warning, no transfer.
    {
        DialogScript dialogs([](QDialog* d) {
            for (auto& [ch, box] : qobject_cast<WaveformExportDialog*>(d)->chk_channels)
                box->setChecked(false);
            return int(QDialog::Accepted);
        });
        x.panel->on_waveform();
        // The recorder covers the rejected run too, so exactly one box means that rejecting raised
        // none.
        ASSERT_EQ(x.boxes.boxes.size(), 1);
        EXPECT_EQ(x.boxes.boxes[0].title, "导出失败");
        EXPECT_EQ(x.boxes.boxes[0].text, "请至少选择一个通道");
        EXPECT_TRUE(x.rig.messages().isEmpty());
    }
    // Cancelled save: the instrument was read, nothing written.
    {
        DialogScript dialogs([](QDialog*) { return int(QDialog::Accepted); });
        x.save.answers << QString();
        x.panel->on_waveform();
        // The data is fetched before the file name is asked for, so a cancel at that point comes
        // after the traffic.
        EXPECT_FALSE(x.rig.messages().isEmpty());
        EXPECT_TRUE(x.console.lines().contains("[INFO] 波形数据导出已取消"));
        EXPECT_TRUE(QDir(x.dir.path()).isEmpty());
    }
    EXPECT_EQ(x.spy.count(), 0);
    expect_idle(x.panel->btn_waveform, WAVEFORM_TEXT);
}

TEST(ScopeWaveformExport, UnwritablePathLeavesNoFile)
{
    ExportRig x("KEYSIGHT");
    const QString bad = blocked_path(x.dir, "wave.csv");
    x.save.answers << bad;
    DialogScript dialogs([](QDialog*) { return int(QDialog::Accepted); });
    x.panel->on_waveform();
    ASSERT_EQ(x.boxes.boxes.size(), 1);
    EXPECT_EQ(x.boxes.boxes[0].title, "导出错误");
    EXPECT_TRUE(x.boxes.boxes[0].text.startsWith("波形数据导出失败:\n" + bad));
    EXPECT_FALSE(QFile::exists(bad));
    EXPECT_EQ(QDir(x.dir.path()).entryList(QDir::Files), QStringList{"blocker"});
    EXPECT_EQ(x.spy.count(), 0);
    EXPECT_FALSE(x.console.contains("波形数据已导出"));
    expect_idle(x.panel->btn_waveform, WAVEFORM_TEXT);

    // A full disk names itself with the system's text.
    x.boxes.boxes.clear();
    const QString full = x.dir.filePath("full.csv");
    x.save.answers << full;
    {
        const FileSizeLimit limit(8);
        x.panel->on_waveform();
    }
    ASSERT_EQ(x.boxes.boxes.size(), 1);
    // Writing past a file-size limit fails with EFBIG. The text is built from that code because
    // its wording depends on the system.
    EXPECT_EQ(x.boxes.boxes[0].text, "波形数据导出失败:\n" + full + ": " + qt_error_string(EFBIG));
    EXPECT_EQ(x.spy.count(), 0);
}

TEST(ScopeWaveformExport, AFullDiskKeepsTheOldFile)
{
    ExportRig x("KEYSIGHT");
    const QString path = x.dir.filePath("wave.csv");
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("previous export");
    old.close();
    // The export is computed in advance because its size is needed to place the limit inside it.
    std::map<int, std::optional<WaveformRecord>> records;
    for (int ch : {1, 2})
        records[ch] = x.rig.bench.driver->get_waveform_data(ch, "SCREEN");
    const qint64 size = waveform_csv({1, 2}, records).bytes.size();
    ASSERT_GT(size, 1000);
    x.save.answers << path;
    DialogScript dialogs([](QDialog*) { return int(QDialog::Accepted); });
    {
        // Half the size lets the write begin and then fail partway: with 1200 bytes, 600 would fit
        // and the rest would not. A limit of a few bytes would test only the very start.
        const FileSizeLimit limit(rlim_t(size / 2));
        x.panel->on_waveform();
    }
    ASSERT_EQ(x.boxes.boxes.size(), 1);
    EXPECT_EQ(x.boxes.boxes[0].title, "导出错误");
    EXPECT_TRUE(x.boxes.boxes[0].text.startsWith("波形数据导出失败:\n" + path + ": ")) << x.boxes.boxes[0].text.toStdString();
    // The old export has to be complete, although about half of the new one could be written
    // before the error.
    EXPECT_EQ(read_file(path), "previous export");
    EXPECT_EQ(QDir(x.dir.path()).entryList(QDir::Files), QStringList{"wave.csv"}) << "no temporary file left";
    EXPECT_EQ(x.spy.count(), 0);
    EXPECT_FALSE(x.console.contains("波形数据已导出"));
    expect_idle(x.panel->btn_waveform, WAVEFORM_TEXT);
}

TEST(ScopeWaveformExport, EveryChannelFailedIsAFailure)
{
    ExportRig x("KEYSIGHT");
    // The fault sits on the data query, so the transfer fails for both selected channels and no
    // record is left to export.
    x.rig.sim->set_header_fault("WAVeform:DATA?", Fault::PROTOCOL_ERROR);
    x.save.answers << x.dir.filePath("never.csv");
    DialogScript dialogs([](QDialog*) { return int(QDialog::Accepted); });
    x.panel->on_waveform();
    ASSERT_EQ(x.boxes.boxes.size(), 1);
    EXPECT_EQ(x.boxes.boxes[0].title, "导出错误");
    EXPECT_TRUE(x.boxes.boxes[0].text.startsWith("波形数据导出失败:\n"));
    // The message has to name the channels that failed, joined in order.
    EXPECT_TRUE(x.boxes.boxes[0].text.contains("CH1, CH2")) << x.boxes.boxes[0].text.toStdString();
    // The failure is known before a file name is needed, so the queued path is never asked for.
    EXPECT_TRUE(x.save.calls.isEmpty());
    EXPECT_TRUE(QDir(x.dir.path()).isEmpty());
    EXPECT_EQ(x.spy.count(), 0);
    expect_idle(x.panel->btn_waveform, WAVEFORM_TEXT);
}

// ---------------------------------------------------------------------------------------------------------------
// Lifetimes (run under ASan)

TEST(ScopePanelLifetime, PanelDeletedDuringASlowBatch)
{
    ScopePanelBench rig("TEKTRONIX");
    auto panel = rig.make_panel();
    ASSERT_TRUE(start_held_batch(rig, *panel));
    const QPointer<MeasureThread> worker = panel->_measure_thread;
    ASSERT_TRUE(worker);
    // The reply is still held while the panel is cleaned up and deleted, so neither step may wait
    // for the worker without a time limit.
    panel->cleanup();
    panel.reset();
    rig.sim->release_held();
    // The worker finishes alone and deletes itself; its result reaches nothing.
    ASSERT_TRUE(wait_until([&] { return !worker; }, 20000));
}

TEST(ScopePanelLifetime, StopMeasureWorkerDetachesAndStops)
{
    ScopePanelBench rig("TEKTRONIX");
    auto panel = rig.make_panel();
    ConsoleCapture console;
    ASSERT_TRUE(start_held_batch(rig, *panel));
    QPointer<MeasureThread> worker = panel->_measure_thread;
    // With a timeout of 0 the call cannot wait, and false reports that the worker is still
    // running. The pointer stays valid, which the next check depends on.
    EXPECT_FALSE(stop_measure_worker(worker, 0));   // still held: detached and asked to stop, not finished
    EXPECT_TRUE(worker->stop_requested());
    rig.sim->release_held();
    ASSERT_TRUE(wait_until([&] { return !worker; }, 20000));
    // Stopped after channel 1: channel 2 was never asked, and the detached result reached no label.
    EXPECT_EQ(rig.messages().count("MEASUREMENT:IMMED:SOURCE CH2"), 0);
    EXPECT_EQ(panel->measure_labels["Vpp_ch1"]->text(), "--");
    EXPECT_EQ(count_lines(console, "[INFO] 测量值已刷新"), 0);
    // No worker counts as finished, so both functions have to return true for a null pointer.
    QPointer<MeasureThread> none;
    EXPECT_TRUE(stop_measure_worker(none, 3000));
    EXPECT_TRUE(wait_measure_worker(none, 3000));
}

TEST(ScopePanelLifetime, BenchVanishesWhileTheExportDialogIsOpen)
{
    // The device goes, the panel stays: the transfer finds nothing and says so.
    {
        // Held by pointer so that the handler can destroy the bench while the dialog is open.
        auto rig = std::make_unique<ScopePanelBench>("TEKTRONIX");
        auto panel = rig->make_panel();
        BoxRecorder boxes;
        SaveDialogScript save;
        QPointer<CursorReadThread> worker;
        DialogScript dialogs([&](QDialog* d) {
            auto* dialog = qobject_cast<WaveformExportDialog*>(d);
            dialog->rb_cursor->setChecked(true);
            // The bench goes before the click, so both the cursor read and the export after it
            // meet a device that has vanished. The panel and its dialog live on.
            rig.reset();
            dialog->btn_read_cursor->click();
            worker = dialog->_cursor_thread;
            EXPECT_TRUE(wait_until([&] { return dialog->btn_read_cursor->isEnabled(); }));
            return int(QDialog::Accepted);
        });
        panel->on_waveform();
        ASSERT_EQ(boxes.boxes.size(), 2);   // the cursor hint, then the failed export
        EXPECT_EQ(boxes.boxes[1].title, "导出错误");
        EXPECT_TRUE(save.calls.isEmpty());
        EXPECT_EQ(panel->btn_waveform->text(), WAVEFORM_TEXT);
        ASSERT_TRUE(wait_until([&] { return !worker; }));
    }
    // The device and the panel go (a scan replaced it) while a cursor read runs.
    {
        auto rig = std::make_unique<ScopePanelBench>("KEYSIGHT");
        auto panel = rig->make_panel();
        BoxRecorder boxes;
        SaveDialogScript save;
        QPointer<CursorReadThread> worker;
        // Shows afterwards that the dialog was destroyed together with its parent panel, without
        // touching the dead object.
        QPointer<QDialog> open_dialog;
        rig->sim->hold_header("MEASure:CURSor:X1P?");
        DialogScript dialogs([&](QDialog* d) {
            open_dialog = d;
            auto* dialog = qobject_cast<WaveformExportDialog*>(d);
            dialog->rb_cursor->setChecked(true);
            dialog->btn_read_cursor->click();
            worker = dialog->_cursor_thread;
            EXPECT_TRUE(wait_until([&] { return rig->sim->held_count() == 1; }));
            // The order is deliberate. The panel and its dialog go first, so that the released
            // reply finds no receiver; the release comes before the bench is destroyed, because
            // the simulator is reached through it.
            panel->cleanup();
            panel.reset();   // takes the dialog with it
            rig->sim->release_held();
            rig.reset();
            // Accepted is the harder answer: a rejected dialog would end the export anyway,
            // whereas here on_waveform() has to notice that its panel is gone before it goes on.
            return int(QDialog::Accepted);
        });
        // The handler empties the smart pointer while this very call is still running, so the call
        // is made through a plain pointer.
        OscilloscopePanel* raw = panel.get();
        raw->on_waveform();
        EXPECT_FALSE(open_dialog);
        ASSERT_TRUE(wait_until([&] { return !worker; }, 20000));
        EXPECT_TRUE(boxes.boxes.isEmpty());
        EXPECT_TRUE(save.calls.isEmpty());
    }
}

TEST(ScopePanelLifetime, PanelDeletedInsideNestedLoops)
{
    // Where the panel goes (a scan replacing it): the hook runs inside that nested loop.
    enum Where { SHOT_SAVE_DIALOG, SHOT_PREVIEW, SHOT_WARNING, EXPORT_SAVE_DIALOG };
    // file_written is true for the preview alone, since it opens after the file has been saved. In
    // the other rows the panel disappears before a path is returned, or there is no image to save.
    struct Row { const char* name; Where where; bool file_written; };
    for (const Row& row : {Row{"screenshot save dialog", SHOT_SAVE_DIALOG, false}, Row{"preview", SHOT_PREVIEW, true},
                           Row{"screenshot warning", SHOT_WARNING, false}, Row{"export save dialog", EXPORT_SAVE_DIALOG, false}}) {
        SCOPED_TRACE(row.name);
        ScopePanelBench rig("KEYSIGHT");
        auto panel = rig.make_panel();
        OscilloscopePanel* raw = panel.get();
        QTemporaryDir dir;
        SaveDialogScript save;
        const QString path = dir.filePath("out.bin");
        save.answers << path;
        int hooks = 0;
        auto drop_panel = [&] {
            // Counted so that the check below proves the hook ran, and ran once. Otherwise a row
            // whose nested loop was never reached could pass unnoticed.
            ++hooks;
            panel.reset();
        };
        // The export dialog also passes through here. It is simply accepted, so that the export
        // goes on to the save dialog where the hook waits.
        DialogScript dialogs([&](QDialog*) {
            if (row.where == SHOT_PREVIEW)
                drop_panel();
            return int(QDialog::Accepted);
        });
        if (row.where == SHOT_SAVE_DIALOG || row.where == EXPORT_SAVE_DIALOG)
            save.on_call = drop_panel;
        if (row.where == SHOT_PREVIEW)
            panel->chk_show_preview->setChecked(true);
        // With PNG and BMP both broken there is no usable image, which leads to the warning box,
        // and that is where the panel is dropped.
        if (row.where == SHOT_WARNING) {
            rig.sim->set_image_mode("PNG", SimImageMode::SHORT_BLOCK);
            rig.sim->set_image_mode("BMP", SimImageMode::SHORT_BLOCK);
            set_message_box_handler([&](const MessageBoxRequest&) {
                drop_panel();
                return QMessageBox::Ok;
            });
        }
        if (row.where == EXPORT_SAVE_DIALOG)
            raw->on_waveform();
        else
            raw->on_screenshot();
        // Removed in each round, because the handler refers to variables that end with this pass
        // of the loop.
        set_message_box_handler(nullptr);
        EXPECT_EQ(hooks, 1);
        EXPECT_FALSE(panel);
        EXPECT_EQ(QFile::exists(path), row.file_written);
        // The override cursor belongs to the application, so it has to be restored even though the
        // panel that set it no longer exists.
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Concurrency: periodic batches while the GUI thread takes screenshots, exports and cursor reads

TEST(ScopePanelConcurrency, ContinuousRefreshBesideExports)
{
    for (const char* maker : {"TEKTRONIX", "KEYSIGHT"}) {
        SCOPED_TRACE(maker);
        ScopePanelBench rig(maker);
        // Slower replies stretch each batch, so that the work on the GUI thread really overlaps
        // with the worker.
        rig.sim->set_slow_ms(15);
        rig.sim->set_fault(Fault::SLOW);
        auto panel = rig.make_panel();
        QTemporaryDir dir;
        SaveDialogScript save;
        BoxRecorder boxes;
        ConsoleCapture console;
        DialogScript dialogs([&](QDialog* d) {
            auto* dialog = qobject_cast<WaveformExportDialog*>(d);
            if (!dialog)
                return int(QDialog::Accepted);
            // Adds a cursor read to the traffic beside the batches. It also switches the dialog to
            // the cursor range, so the exports here fetch a window.
            dialog->btn_read_cursor->click();
            EXPECT_TRUE(wait_until([&] { return dialog->btn_read_cursor->isEnabled(); }, 20000));
            return int(QDialog::Accepted);
        });
        panel->combo_refresh_speed->setCurrentIndex(0);
        panel->toggle_continuous_measure();
        int rounds = 0;
        // Goes on until there are at least three rounds and three finished refreshes, since either
        // may lag behind the other. The limit of 30 rounds keeps a refresh that never completes
        // from looping forever.
        while (rounds < 3 || count_lines(console, "[INFO] 测量值已刷新") < 3) {
            ASSERT_LT(rounds, 30);
            // Each export starts while a batch is under way on the worker.
            ASSERT_TRUE(wait_until([&] { return panel->_measuring; }, REPLY_WAIT_MS));
            // One answer is queued just before each operation, because they are handed out in
            // order. The round number keeps the names distinct, which the file count at the end
            // needs.
            save.answers << dir.filePath(QStringLiteral("shot%1.png").arg(rounds));
            panel->on_screenshot();
            ASSERT_TRUE(wait_until([&] { return panel->_measuring; }, REPLY_WAIT_MS));
            save.answers << dir.filePath(QStringLiteral("wave%1.csv").arg(rounds));
            panel->on_waveform();
            ++rounds;
        }
        panel->toggle_continuous_measure();
        // A batch may still be running when the timer stops. It has to end before the fault is
        // lifted and the cells are compared.
        ASSERT_TRUE(settle(*panel, 20000));
        rig.sim->set_fault(Fault::NONE);
        // The worker and the GUI thread share one device, so an exchange of one must not begin
        // inside an exchange of the other. The simulator's own counter has to stay at zero.
        EXPECT_EQ(rig.sim->interleave_count(), 0);
        EXPECT_TRUE(boxes.boxes.isEmpty()) << boxes.texts().join("\n").toStdString();
        // One screenshot and one waveform per round, so three rounds leave six files. Anything
        // more would be a leftover, anything less a lost save.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2 * rounds);
        for (const ScopeGridItem& item : SCOPE_GRID_ITEMS) {
            for (int ch = 1; ch <= 2; ++ch) {
                const QString key = measure_key(item.name, ch);
                // After all the competing traffic the cells still have to match the simulator, so
                // no reply ended up with the wrong query. Only channels 1 and 2 are enabled.
                EXPECT_EQ(panel->measure_labels[key]->text(), expected_cell(*rig.sim, ch, item.name)) << key.toStdString();
            }
        }
    }
}
