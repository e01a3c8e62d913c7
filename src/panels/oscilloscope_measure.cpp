// Oscilloscope panel: the measurement grid and its worker, screenshots and the waveform export.
#include "panels/oscilloscope_panel.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>
#include <iterator>
#include <stdexcept>

#include "common/number_text.h"
#include "common/save_file.h"
#include "common/time_text.h"
#include "devices/oscilloscope.h"
#include "dialogs/dialog_run.h"
#include "dialogs/file_dialog.h"
#include "dialogs/message_box.h"
#include "panels/oscilloscope_workers.h"
#include "panels/waveform_export_dialog.h"

namespace {

// The idle texts are constants because they are needed twice: when the button is created and when
// it returns from its busy text.
const QString REFRESH_TEXT = QStringLiteral("📏 刷新测量");
const QString MEASURING_TEXT = QStringLiteral("📏 测量中...");
const QString CONTINUOUS_TEXT = QStringLiteral("🔄 连续刷新");
const QString SCREENSHOT_TEXT = QStringLiteral("📸 截图并保存");
const QString WAVEFORM_TEXT = QStringLiteral("📊 导出波形数据");
// Milliseconds by index of combo_refresh_speed, in the order of its entries from "0.5s" to "10s".
// Index 2, 2000 ms, is the start value of both the box and _refresh_interval.
const int SPEED_MAP[] = {500, 1000, 2000, 5000, 10000};
// A reply of 99 bytes counts as no picture, one of 100 bytes is accepted.
constexpr int MIN_SCREENSHOT_BYTES = 100;

// A long operation on the GUI thread: wait cursor and a disabled button with a busy text, painted before the
// work blocks; undone on every exit. The button may go with the panel during a nested event loop.
class BusyButton {
public:
    // Changes the widgets but does not paint them: the caller runs processEvents right after
    // constructing it, otherwise the busy text would not appear before the work blocks the thread.
    BusyButton(QPushButton* button, const QString& busy_text, QString idle_text)
        : _button(button), _idle_text(std::move(idle_text))
    {
        // Override cursors form a stack, so this push needs exactly one matching restore, done in
        // the destructor.
        QApplication::setOverrideCursor(Qt::WaitCursor);
        button->setText(busy_text);
        button->setEnabled(false);
    }
    ~BusyButton()
    {
        // The QPointer has become null if the button was deleted in the meantime.
        if (_button) {
            _button->setText(_idle_text);
            _button->setEnabled(true);
        }
        // Outside the check because the cursor belongs to the application: it must be restored
        // even when the button is gone.
        QApplication::restoreOverrideCursor();
    }
    // A copy would restore the cursor a second time and re-enable the button too early.
    BusyButton(const BusyButton&) = delete;
    BusyButton& operator=(const BusyButton&) = delete;

private:
    QPointer<QPushButton> _button;
    QString _idle_text;
};

// Treats a missing reply and one that is too short alike; on_screenshot uses it to decide on the
// second format and on giving up.
bool usable_screenshot(const std::optional<QByteArray>& data)
{
    return data && data->size() >= MIN_SCREENSHOT_BYTES;
}

// Decides by the leading signature bytes, not by the format that was requested, so the suffix fits
// what the scope really sent. Unknown data gets "bin" and can still be saved.
QString image_extension(const QByteArray& data)
{
    // The length is given because startsWith must compare exactly these four raw bytes, the first
    // of which is not ASCII.
    if (data.startsWith(QByteArray("\x89PNG", 4)))
        return QStringLiteral("png");
    if (data.startsWith("BM"))
        return QStringLiteral("bmp");
    if (data.startsWith(QByteArray("\xFF\xD8", 2)))
        return QStringLiteral("jpg");
    return QStringLiteral("bin");
}

// Replaces the file whole or leaves it as it was; throws the reason.
void save_or_throw(const QString& path, const QByteArray& bytes)
{
    QString error;
    if (!save_file_atomically(path, bytes, &error))
        throw std::runtime_error(error.toStdString());
}

// For the log line: channels 1 and 3 become "[1, 3]", an empty list "[]".
QString channel_list_text(const std::vector<int>& channels)
{
    QStringList parts;
    for (int ch : channels)
        parts << QString::number(ch);
    return "[" + parts.join(", ") + "]";
}

QLabel* grid_label(const QString& text, const QFont& font, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    return label;
}

}  // namespace

// ---- layout ----

void OscilloscopePanel::_create_measure_controls(QVBoxLayout* layout)
{
    // The same capability and the same fallback of 4 as in init_ui, so the grid has a column for
    // each channel tab.
    const int n = device ? device->get_capability(QStringLiteral("channels"), 4) : 4;

    auto* measure_group = new QGroupBox(QStringLiteral("测量值"), this);
    auto* grid = new QGridLayout(measure_group);
    QFont header_font(QStringLiteral("Microsoft YaHei"), 9);
    header_font.setBold(true);
    const QFont name_font(QStringLiteral("Microsoft YaHei"), 9);
    const QFont value_font(QStringLiteral("Consolas"), 10);

    // An empty cell: column 0 holds the item names, so channel number and grid column are the same
    // figure.
    auto* corner = grid_label(QString(), header_font, measure_group);
    corner->setAlignment(Qt::AlignCenter);
    grid->addWidget(corner, 0, 0);
    for (int ch = 1; ch <= n; ++ch) {
        auto* header = grid_label(QStringLiteral("CH") + QString::number(ch), header_font, measure_group);
        header->setAlignment(Qt::AlignCenter);
        grid->addWidget(header, 0, ch);
    }
    // The map holds plain pointers to labels owned by the group box. It is emptied first so that
    // no entry of an earlier grid remains.
    measure_labels.clear();
    int row = 1;
    for (const ScopeGridItem& item : SCOPE_GRID_ITEMS) {
        grid->addWidget(grid_label(QString::fromLatin1(item.name) + ":", name_font, measure_group), row, 0);
        for (int ch = 1; ch <= n; ++ch) {
            // The contract with the worker: _on_measure_done finds the label by this key and takes
            // the item name from the part before the first underscore. An item name must therefore
            // not contain an underscore.
            const QString key = measure_key(item.name, ch);
            auto* value = grid_label(QStringLiteral("--"), value_font, measure_group);
            value->setObjectName(key);
            value->setAlignment(Qt::AlignCenter);
            value->setStyleSheet(QStringLiteral("color: #2196F3;"));
            measure_labels[key] = value;
            grid->addWidget(value, row, ch);
        }
        ++row;
    }

    auto* controls = new QHBoxLayout();
    btn_refresh_measure = new QPushButton(REFRESH_TEXT, measure_group);
    btn_refresh_measure->setObjectName(QStringLiteral("btn_refresh_measure"));
    btn_refresh_measure->setToolTip(QStringLiteral("立即执行一次测量\n读取所有通道的测量值"));
    connect(btn_refresh_measure, &QPushButton::clicked, this, &OscilloscopePanel::refresh_measurements);
    controls->addWidget(btn_refresh_measure);

    btn_continuous_measure = new QPushButton(CONTINUOUS_TEXT, measure_group);
    btn_continuous_measure->setObjectName(QStringLiteral("btn_continuous_measure"));
    btn_continuous_measure->setToolTip(QStringLiteral("开启/关闭连续自动测量\n按设定间隔持续刷新测量值"));
    connect(btn_continuous_measure, &QPushButton::clicked, this, &OscilloscopePanel::toggle_continuous_measure);
    controls->addWidget(btn_continuous_measure);

    controls->addWidget(new QLabel(QStringLiteral("速度:"), measure_group));
    combo_refresh_speed = new QComboBox(measure_group);
    combo_refresh_speed->setObjectName(QStringLiteral("combo_refresh_speed"));
    combo_refresh_speed->addItems({"0.5s", "1s", "2s", "5s", "10s"});
    // Selected before the signal is connected, so building the grid does not run the slot; the
    // timer does not exist yet at this point.
    combo_refresh_speed->setCurrentIndex(2);
    combo_refresh_speed->setToolTip(QStringLiteral("连续测量的刷新间隔\n间隔越短，刷新越频繁"));
    connect(combo_refresh_speed, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &OscilloscopePanel::on_refresh_speed_changed);
    controls->addWidget(combo_refresh_speed);

    chk_fast_measure = new QCheckBox(QStringLiteral("测量加速"), measure_group);
    chk_fast_measure->setObjectName(QStringLiteral("chk_fast_measure"));
    // Also set before its connection, so building the page does not write the driver's flag.
    chk_fast_measure->setChecked(true);
    chk_fast_measure->setToolTip(QStringLiteral(
        "连续刷新时临时降低记录长度，加快测量响应速度\n关闭则保持原始记录长度，测量较慢但精度更高"));
    connect(chk_fast_measure, &QCheckBox::stateChanged, this, &OscilloscopePanel::on_fast_measure_changed);
    controls->addWidget(chk_fast_measure);
    // After the loop, row is one past the last item. The controls span the name column and the n
    // channel columns.
    grid->addLayout(controls, row, 0, 1, n + 1);
    layout->addWidget(measure_group);

    auto* export_group = new QGroupBox(QStringLiteral("截图与波形"), this);
    auto* export_layout = new QVBoxLayout(export_group);
    auto* buttons = new QHBoxLayout();
    btn_screenshot = new QPushButton(SCREENSHOT_TEXT, export_group);
    btn_screenshot->setObjectName(QStringLiteral("btn_screenshot"));
    btn_screenshot->setMinimumHeight(40);
    btn_screenshot->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #8e44ad; font-weight: bold; font-size: 13px; }"
        "QPushButton:hover { background-color: #9b59b6; }"));
    btn_screenshot->setToolTip(QStringLiteral("捕获示波器屏幕图像\n保存为PNG或BMP格式"));
    connect(btn_screenshot, &QPushButton::clicked, this, &OscilloscopePanel::on_screenshot);
    btn_waveform = new QPushButton(WAVEFORM_TEXT, export_group);
    btn_waveform->setObjectName(QStringLiteral("btn_waveform"));
    btn_waveform->setMinimumHeight(40);
    btn_waveform->setToolTip(QStringLiteral("导出波形数据到CSV文件\n可用Excel或其他软件分析"));
    connect(btn_waveform, &QPushButton::clicked, this, &OscilloscopePanel::on_waveform);
    buttons->addWidget(btn_screenshot);
    buttons->addWidget(btn_waveform);
    export_layout->addLayout(buttons);
    chk_show_preview = new QCheckBox(QStringLiteral("截图后显示预览"), export_group);
    chk_show_preview->setObjectName(QStringLiteral("chk_show_preview"));
    chk_show_preview->setChecked(false);
    chk_show_preview->setToolTip(QStringLiteral("勾选后，截图完成会显示图片预览"));
    export_layout->addWidget(chk_show_preview);
    layout->addWidget(export_group);
    layout->addStretch();
}

SiScale OscilloscopePanel::_auto_scale_unit(const std::vector<double>& values, const QString& base_unit)
{
    return auto_scale_unit(values, base_unit);
}

QString OscilloscopePanel::_format_value(double value, const QString& unit) { return format_si_value(value, unit); }

// ---- measurement grid ----

void OscilloscopePanel::refresh_measurements()
{
    // Reached from the button and, through update_measurements, from the timer. A request during a
    // running batch is dropped, not queued: with a 500 ms interval and a batch of 1200 ms started
    // at 500, the ticks at 1000 and 1500 do nothing and the one at 2000 starts the next batch.
    if (!device || _measuring)
        return;
    _measuring = true;
    btn_refresh_measure->setEnabled(false);
    btn_refresh_measure->setText(MEASURING_TEXT);
    auto* worker = new MeasureThread(device);
    adopt_self_deleting(worker);
    // Remembered so that a measurement pause and the clean-up can wait for this worker.
    _measure_thread = worker;
    // Connected before start, so a fast batch cannot finish unheard. Emitted on the worker's
    // thread, the signal is queued and the labels are written on the GUI thread.
    connect(worker, &MeasureThread::done, this, &OscilloscopePanel::_on_measure_done);
    worker->start();
}

// Ends a batch: frees the button and the _measuring flag, then writes the results into the grid. A
// label whose key is not among the results keeps its earlier text.
void OscilloscopePanel::_on_measure_done(const QVariantMap& results)
{
    _measuring = false;
    btn_refresh_measure->setEnabled(true);
    btn_refresh_measure->setText(REFRESH_TEXT);
    for (auto it = results.constBegin(); it != results.constEnd(); ++it) {
        const auto label = measure_labels.find(it.key());
        // A result for a channel or item that the grid does not show is skipped.
        if (label == measure_labels.end())
            continue;
        // An invalid QVariant means there is no value; the label then shows dashes instead of the
        // previous reading.
        if (!it.value().isValid()) {
            label->second->setText(QStringLiteral("--"));
            continue;
        }
        // Everything before the first underscore, which is the item name that measure_key was
        // given.
        const QString item = it.key().section('_', 0, 0);
        // Stays empty when the item is not in the table; the value is then formatted without a
        // base unit.
        QString unit;
        for (const ScopeGridItem& g : SCOPE_GRID_ITEMS) {
            if (item == QLatin1String(g.name))
                unit = QString::fromLatin1(g.unit);
        }
        label->second->setText(_format_value(it.value().toDouble(), unit));
    }
    _log(QStringLiteral("测量值已刷新"));
}

void OscilloscopePanel::on_refresh_speed_changed(int index)
{
    // An index outside the table, such as -1 for no selection, falls back to 2000 ms.
    _refresh_interval = index >= 0 && index < int(std::size(SPEED_MAP)) ? SPEED_MAP[index] : 2000;
    // A running timer takes the new interval at once. When stopped, the stored value is enough,
    // because the next start passes it.
    if (is_continuous_measure)
        timer->setInterval(_refresh_interval);
}

void OscilloscopePanel::on_fast_measure_changed(int state)
{
    // Sets a flag in the driver and sends no command from here.
    if (device)
        device->_reduce_record_length = state == Qt::Checked;
}

void OscilloscopePanel::toggle_continuous_measure()
{
    if (is_continuous_measure) {
        // Stops further ticks but not a batch already under way: it still finishes and
        // _on_measure_done fills the grid.
        timer->stop();
        is_continuous_measure = false;
        btn_continuous_measure->setText(CONTINUOUS_TEXT);
        btn_continuous_measure->setStyleSheet(QString());
        _log(QStringLiteral("连续测量已停止"));
        return;
    }
    is_continuous_measure = true;
    // The first refresh comes after one full interval, not immediately.
    timer->start(_refresh_interval);
    btn_continuous_measure->setText(QStringLiteral("⏸ 停止刷新"));
    btn_continuous_measure->setStyleSheet(QStringLiteral("background-color: #e67e22;"));
    _log(QStringLiteral("连续测量已启动 (%1ms)").arg(_refresh_interval));
}

// The timer's slot; it shares the _measuring guard with the button.
void OscilloscopePanel::update_measurements() { refresh_measurements(); }

// ---- screenshot ----
//
// Every nested event loop below (message box, save dialog, preview) may delete the panel: after each one
// only locals are used until `self` has been checked. The driver is held by a local share for the same reason.

void OscilloscopePanel::on_screenshot()
{
    if (!device)
        return;
    const QPointer<OscilloscopePanel> self(this);
    const std::shared_ptr<Oscilloscope> dev = device;
    BusyButton busy(btn_screenshot, QStringLiteral("📸 截图中..."), SCREENSHOT_TEXT);
    // Paints the busy button. It may also run pending deletions, which is why the panel is checked
    // right after it.
    QApplication::processEvents();
    if (!self)
        return;
    try {
        std::optional<QByteArray> data = dev->get_screenshot(QStringLiteral("PNG"));
        // BMP is requested only after PNG gave nothing usable, so a scope that delivers PNG
        // transfers one picture.
        if (!usable_screenshot(data))
            data = dev->get_screenshot(QStringLiteral("BMP"));
        if (!usable_screenshot(data)) {
            // The message box may outlive the panel, so nothing but the return follows it.
            message_warning(this, QStringLiteral("截图失败"), QStringLiteral("无法获取示波器截图数据"));
            return;
        }
        // Taken from the bytes; if the PNG request is answered with a bitmap, the suggested name
        // and the filter still say "bmp".
        const QString ext = image_extension(*data);
        const QString filename = QStringLiteral("scope_screenshot_") + timestamp_compact() + "." + ext;
        const QString filter = QStringLiteral("图片 (*.") + ext + QStringLiteral(");;所有文件 (*)");
        const QString path = get_save_path(this, QStringLiteral("保存截图"), filename, filter);
        if (!self)
            return;
        // An empty path means the user cancelled, which is logged but is no error.
        if (path.isEmpty()) {
            _log(QStringLiteral("截图已取消"));
            return;
        }
        save_or_throw(path, *data);
        // A listener runs inside this call and may close the panel, hence the check that follows.
        emit screenshot_saved(path);
        if (!self)
            return;
        _log(QStringLiteral("截图已保存: ") + path);
        // Kept as the last step: the preview runs another event loop, and no member is used after
        // it.
        if (chk_show_preview->isChecked())
            _show_screenshot_preview(*data);
    } catch (const std::exception& e) {
        // With the panel gone there is no parent for a message and no page to report on, so the
        // error is dropped.
        if (self)
            message_warning(this, QStringLiteral("截图错误"), QStringLiteral("截图失败:\n") + QString::fromUtf8(e.what()));
    }
}

void OscilloscopePanel::_show_screenshot_preview(const QByteArray& img_data)
{
    QPixmap pixmap;
    if (!pixmap.loadFromData(img_data)) {
        // Only logged, because the picture has already been saved and the file is not affected.
        _log(QStringLiteral("截图预览: 无法解析图片数据"));
        return;
    }
    // On the heap, as the panel's child: if the panel goes during the preview, the dialog goes with it.
    const QPointer<QDialog> dialog = new QDialog(this);
    dialog->setWindowTitle(QStringLiteral("截图预览"));
    dialog->setMinimumSize(400, 300);
    auto* layout = new QVBoxLayout(dialog);
    auto* label = new QLabel(dialog);
    label->setObjectName(QStringLiteral("preview_label"));
    // Fits the picture into 800 by 600 with its proportions kept, enlarging small ones too: 1600
    // by 900 becomes 800 by 450.
    label->setPixmap(pixmap.scaled(800, 600, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    run_dialog(dialog);
    // Null if the panel took the dialog with it, and deleting null does nothing. No member is used
    // from here on.
    delete dialog.data();
}

// ---- waveform export ----

void OscilloscopePanel::on_waveform()
{
    if (!device)
        return;
    const QPointer<OscilloscopePanel> self(this);
    const std::shared_ptr<Oscilloscope> dev = device;

    const QPointer<WaveformExportDialog> dialog = new WaveformExportDialog(dev, this);
    const int result = run_dialog(dialog);
    if (!self || !dialog)
        return;   // the panel (and with it the dialog) went during the dialog
    if (result != QDialog::Accepted) {
        delete dialog.data();
        return;
    }
    // The choices are copied into locals because the dialog is deleted before the transfer begins.
    const std::vector<int> channels = dialog->get_selected_channels();
    const QString range_mode = dialog->get_range_mode();
    // Both stay empty unless the range is "CURSOR", so the driver gets no time limits for the
    // other modes.
    std::optional<double> start_time, end_time;
    if (range_mode == QLatin1String("CURSOR")) {
        start_time = dialog->get_start_time();
        end_time = dialog->get_end_time();
    }
    // Waits for a cursor read still under way, so its traffic is over before the transfer starts.
    delete dialog.data();
    if (channels.empty()) {
        message_warning(this, QStringLiteral("导出失败"), QStringLiteral("请至少选择一个通道"));
        return;
    }

    BusyButton busy(btn_waveform, QStringLiteral("📊 导出中..."), WAVEFORM_TEXT);
    QApplication::processEvents();
    if (!self)
        return;
    try {
        // Holds an entry for each requested channel; one that failed keeps its empty result, so
        // the writer sees the whole selection.
        std::map<int, std::optional<WaveformRecord>> records;
        QStringList failed;
        for (int ch : channels) {
            auto record = dev->get_waveform_data(ch, range_mode, start_time, end_time);
            // A record without samples counts as failed too. One failure does not end the export:
            // with channels 1 and 2 chosen and just CH2 failing, the count is 1 of 2 and CH1 is
            // still written.
            if (!record || record->values.empty())
                failed << QStringLiteral("CH") + QString::number(ch);
            // Moved, not copied, as a record may hold many samples; the test above has to come
            // first.
            records[ch] = std::move(record);
        }
        // A header-only file would report success for an export that fetched nothing.
        if (failed.size() == int(channels.size()))
            throw std::runtime_error((QStringLiteral("未获取到波形数据 (") + failed.join(", ") + ")").toStdString());

        const QString filename = QStringLiteral("waveform_") + timestamp_compact() + QStringLiteral(".csv");
        // Asked after the transfer, so cancelling here discards data that was already fetched.
        const QString path =
            get_save_path(this, QStringLiteral("保存波形数据"), filename, QStringLiteral("CSV文件 (*.csv);;所有文件 (*)"));
        if (!self)
            return;
        if (path.isEmpty()) {
            _log(QStringLiteral("波形数据导出已取消"));
            return;
        }
        WaveformCsvInfo csv;
        QString error;
        const bool saved = save_waveform_csv(path, channels, records, &csv, &error);
        // The samples are released before the listeners of waveform_saved run; the log line below
        // needs only the summary in csv.
        records.clear();
        if (!saved)
            throw std::runtime_error(error.toStdString());
        emit waveform_saved(path);
        if (!self)
            return;
        // The bracket lists channels, rows, time span and voltage unit; the times have 3 decimals
        // in the unit the writer chose.
        _log(QStringLiteral("波形数据已导出: ") + path + QStringLiteral(" (通道: ") + channel_list_text(channels) +
             ", " + QString::number(csv.rows) + QStringLiteral("点, 时间: ") + format_fixed(csv.first_time, 3) + "~" +
             format_fixed(csv.last_time, 3) + csv.time_unit + QStringLiteral(", 电压单位: ") + csv.voltage_unit + ")");
    } catch (const std::exception& e) {
        if (self)
            message_warning(this, QStringLiteral("导出错误"),
                            QStringLiteral("波形数据导出失败:\n") + QString::fromUtf8(e.what()));
    }
}
