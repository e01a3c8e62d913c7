/*
 * Builds a modal-style form whose widgets hold the state: one checkbox per channel, a
 * screen/cursor choice and two time boxes, which the getters read on demand. A cursor read runs on
 * a worker thread that shares the driver. Its result comes back through the done signal, which
 * fills the time boxes and switches the choice to the cursor window. The read button stays
 * disabled from the start of a read until that signal, so this dialog has one read under way at a
 * time.
 */
#include "panels/waveform_export_dialog.h"
#include "panels/clamping_spin_box.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "devices/oscilloscope.h"
#include "dialogs/message_box.h"

namespace {

const QString READ_CURSOR_TEXT = QStringLiteral("📍 读取示波器光标位置");
const QString READING_TEXT = QStringLiteral("读取中...");
const QString CURSOR_HINT = QStringLiteral(
    "无法读取光标位置。\n请确保：\n1. 示波器已开启光标功能\n2. 光标类型为垂直光标（时间轴）\n3. 示波器与电脑连接正常");

// Nine decimals give a resolution of one nanosecond, so a value such as 0.00123456789 is held as
// 0.001234568. The parent owns the box.
QDoubleSpinBox* make_time_box(double value, const QString& name, QWidget* parent)
{
    auto* box = new ClampingSpinBox(parent);
    box->setObjectName(name);
    // Decimals before the value, or 0.001 would be cut to the default two decimals.
    box->setRange(-1000000.0, 1000000.0);
    box->setDecimals(9);
    box->setValue(value);
    box->setSuffix(QStringLiteral(" s"));
    return box;
}

}  // namespace

WaveformExportDialog::WaveformExportDialog(std::shared_ptr<Oscilloscope> device_, QWidget* parent)
    : QDialog(parent), device(std::move(device_))
{
    setWindowTitle(QStringLiteral("导出波形数据"));
    setMinimumWidth(350);
    _init_ui();
}

WaveformExportDialog::~WaveformExportDialog()
{
    // _cursor_thread is a QPointer, so it reads as null once the thread object has been deleted,
    // and no stale pointer is passed here.
    stop_cursor_worker(_cursor_thread, CURSOR_WAIT_MS);
}

void WaveformExportDialog::_init_ui()
{
    auto* layout = new QVBoxLayout(this);

    auto* channel_group = new QGroupBox(QStringLiteral("通道选择"), this);
    auto* channel_layout = new QHBoxLayout(channel_group);
    chk_channels.clear();
    // Without a device the form still gets four boxes, all unchecked.
    const int n = device ? device->get_capability(QStringLiteral("channels"), 4) : 4;
    for (int ch = 1; ch <= n; ++ch) {
        auto* box = new QCheckBox(QStringLiteral("CH") + QString::number(ch), channel_group);
        box->setObjectName(QStringLiteral("chk_ch%1").arg(ch));
        const auto record = device ? device->channel_settings(ch) : std::nullopt;
        // A channel whose settings are unknown starts unchecked, the same as one that is switched
        // off.
        box->setChecked(record && record->enabled);
        chk_channels[ch] = box;
        channel_layout->addWidget(box);
    }
    layout->addWidget(channel_group);

    auto* range_group = new QGroupBox(QStringLiteral("数据范围"), this);
    auto* range_layout = new QVBoxLayout(range_group);
    rb_screen = new QRadioButton(QStringLiteral("屏幕范围"), range_group);
    rb_screen->setObjectName(QStringLiteral("rb_screen"));
    rb_cursor = new QRadioButton(QStringLiteral("光标范围"), range_group);
    rb_cursor->setObjectName(QStringLiteral("rb_cursor"));
    // Checked before toggled is connected below, so this call doesn't reach _on_range_changed; the
    // hide() further down sets the matching initial state.
    rb_screen->setChecked(true);
    range_button_group = new QButtonGroup(this);
    range_button_group->addButton(rb_screen);
    range_button_group->addButton(rb_cursor);
    range_layout->addWidget(rb_screen);
    range_layout->addWidget(rb_cursor);

    cursor_widget = new QWidget(range_group);
    cursor_widget->setObjectName(QStringLiteral("cursor_widget"));
    auto* form = new QFormLayout(cursor_widget);
    spin_start_time = make_time_box(0.0, QStringLiteral("spin_start_time"), cursor_widget);
    spin_end_time = make_time_box(0.001, QStringLiteral("spin_end_time"), cursor_widget);
    form->addRow(QStringLiteral("起始时间:"), spin_start_time);
    form->addRow(QStringLiteral("结束时间:"), spin_end_time);
    btn_read_cursor = new QPushButton(READ_CURSOR_TEXT, cursor_widget);
    btn_read_cursor->setObjectName(QStringLiteral("btn_read_cursor"));
    connect(btn_read_cursor, &QPushButton::clicked, this, &WaveformExportDialog::_read_cursor_positions);
    form->addRow(btn_read_cursor);
    cursor_widget->hide();
    // Watching one button is enough: the two are exclusive, so every switch toggles rb_screen,
    // with false when the cursor range is picked.
    connect(rb_screen, &QRadioButton::toggled, this, &WaveformExportDialog::_on_range_changed);
    range_layout->addWidget(cursor_widget);
    layout->addWidget(range_group);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

void WaveformExportDialog::_on_range_changed(bool checked)
{
    cursor_widget->setVisible(!checked);
}

// Counts upwards, so the result is in ascending channel order whatever order the boxes were ticked
// in; with CH3 and CH1 ticked it is {1, 3}. It is empty when nothing is ticked.
std::vector<int> WaveformExportDialog::get_selected_channels() const
{
    const int n = device ? device->get_capability(QStringLiteral("channels"), 4) : int(chk_channels.size());
    std::vector<int> out;
    for (int ch = 1; ch <= n; ++ch) {
        // The count is asked of the device again here, so a number that has no box is skipped
        // rather than dereferenced.
        const auto it = chk_channels.find(ch);
        if (it != chk_channels.end() && it->second->isChecked())
            out.push_back(ch);
    }
    return out;
}

QString WaveformExportDialog::get_range_mode() const
{
    return rb_screen->isChecked() ? QStringLiteral("SCREEN") : QStringLiteral("CURSOR");
}

double WaveformExportDialog::get_start_time() const { return entered_value(spin_start_time); }

double WaveformExportDialog::get_end_time() const { return entered_value(spin_end_time); }

void WaveformExportDialog::_read_cursor_positions()
{
    if (!device) {
        message_warning(this, QStringLiteral("提示"), QStringLiteral("设备未连接"));
        return;
    }
    // _on_cursor_read_done undoes both changes, on success and on failure alike.
    btn_read_cursor->setText(READING_TEXT);
    btn_read_cursor->setEnabled(false);
    auto* worker = new CursorReadThread(device);
    adopt_self_deleting(worker);
    _cursor_thread = worker;
    // Connected before start(), or a quick read could finish with nobody listening and leave the
    // button disabled.
    connect(worker, &CursorReadThread::done, this, &WaveformExportDialog::_on_cursor_read_done);
    worker->start();
}

void WaveformExportDialog::_on_cursor_read_done(const CursorPositions& positions)
{
    // Restored ahead of the result check, because no member may be touched after the warning box
    // returns.
    btn_read_cursor->setText(READ_CURSOR_TEXT);
    btn_read_cursor->setEnabled(true);
    if (!positions) {
        // Last statement: the box's event loop may delete this dialog.
        message_warning(this, QStringLiteral("提示"), CURSOR_HINT);
        return;
    }
    spin_start_time->setValue(positions->first);
    spin_end_time->setValue(positions->second);
    // Matters when the user went back to the screen range during the read: exclusivity unchecks
    // rb_screen, whose toggled signal shows the time boxes again.
    rb_cursor->setChecked(true);
}
