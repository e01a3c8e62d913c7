// The magnetic-field panel's set points, output switch, linear field scan and scan files.
#include "panels/magnetic_field_panel.h"

#include "common/failure_reason.h"
#include "panels/clamping_spin_box.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/console.h"
#include "common/csv_writer.h"
#include "common/number_text.h"
#include "common/text_util.h"
#include "common/time_text.h"
#include "device_manager.h"
#include "devices/magnetic_field_supply.h"
#include "devices/multimeter.h"
#include "dialogs/file_dialog.h"
#include "panels/panel_widgets.h"

namespace {

// Function keys by the index of combo_measure_func.
const char* const MEASURE_FUNCTIONS[] = {"DC_VOLTAGE", "DC_CURRENT", "AC_VOLTAGE", "AC_CURRENT", "RESISTANCE"};

// The measurement column's title, from the first point whatever it holds; empty when no point
// holds a value.
QString measurement_title(const std::vector<ScanPoint>& points)
{
    // One value anywhere is enough for the column; a scan whose readings all failed is written
    // without it.
    const bool any = std::any_of(points.begin(), points.end(), [](const ScanPoint& p) { return p.measure_value.has_value(); });
    if (!any)
        return QString();
    // The title describes the whole column but comes from the first point. With a function of
    // DC_VOLTAGE and a unit of V it reads "DC_VOLTAGE(V)"; when that reading returned no value the
    // unit is empty, giving "DC_VOLTAGE()"; when it threw, the title is "MEASURE()".
    const ScanPoint& first = points.front();
    const QString function = first.has_measurement ? first.measure_function : QStringLiteral("MEASURE");
    return function + QStringLiteral("(") + (first.has_measurement ? first.measure_unit : QString()) + QStringLiteral(")");
}

// A point without a value gives an empty cell, so its row keeps its place under the header. The
// error text of a reading that threw stays in the point and does not reach the file.
QString measurement_cell(const ScanPoint& p)
{
    return p.measure_value ? format_general(*p.measure_value, 6) : QString();
}

// automatic: time stamp first, no numbering; save-as: numbered, time stamp last.
QList<QStringList> scan_rows(const std::vector<ScanPoint>& points, bool automatic)
{
    const QString title = measurement_title(points);
    QStringList header;
    if (automatic)
        header << QStringLiteral("时间戳") << QStringLiteral("磁场(Gs)");
    else
        header << QStringLiteral("序号") << QStringLiteral("磁场(Gs)");
    // The rows below repeat this same test, and the two `automatic` tests, so each row has as many
    // cells as the header, in the same order.
    if (!title.isEmpty())
        header << title;
    if (!automatic)
        header << QStringLiteral("时间戳");
    QList<QStringList> rows{header};
    // Incremented before it is written, so the save-as numbering starts at 1.
    int number = 0;
    for (const ScanPoint& p : points) {
        QStringList row;
        if (automatic)
            row << p.timestamp;
        else
            row << QString::number(++number);
        row << format_shortest(p.field_gauss);
        if (!title.isEmpty())
            row << measurement_cell(p);
        if (!automatic)
            row << p.timestamp;
        rows.append(row);
    }
    return rows;
}

}  // namespace

// ---- set points and output ----

void MagneticFieldPanel::update_equiv_current()
{
    // The local shared pointer keeps the supply alive until the method returns, even if `device`
    // is replaced meanwhile.
    const auto supply = device;
    if (!supply)
        return;
    // The conversion gets the magnitude of the field, so -100 Gs and 100 Gs show the same current.
    const double current = supply->field_to_current(std::fabs(spin_field->value()));
    lbl_equiv_current->setText(QStringLiteral("等效电流: ") + format_fixed(current, 3) + QStringLiteral(" A"));
}

void MagneticFieldPanel::set_field()
{
    if (!check_connection())
        return;
    const auto supply = device;
    const double field = entered_value(spin_field);
    const double current = supply->field_to_current(std::fabs(field));
    // Stands before the exchange because reason() is read only once the command has failed.
    const FailureReasonScope failure;
    if (supply->set_field(field, true)) {
        // Worked out for the log line, not read back from the supply: 2 A through a
        // coil_resistance of 5 gives 2 * 5 * 1.2 = 12.00 V.
        const double voltage = current * supply->coil_resistance * 1.2;
        log(QStringLiteral("磁场已设置: ") + format_shortest(field) + QStringLiteral(" Gs (电流: ") + format_fixed(current, 3) +
            QStringLiteral(" A, 电压: ") + format_fixed(voltage, 2) + QStringLiteral(" V)"));
        // Emitted only when the supply took the set point, and with the sign of the field, unlike
        // the current in the log.
        emit field_changed(field);
    } else {
        _log_failure(QStringLiteral("设置磁场失败"), failure.reason());
    }
}

void MagneticFieldPanel::quick_set_field()
{
    // Only the first word counts, so an entry such as "500 Gs" yields "500".
    const QString word = strip_whitespace(combo_quick->currentText()).split(QRegExp(QStringLiteral("\\s+"))).value(0);
    const std::optional<double> field = parse_number(word);
    // Thrown before the spin box is touched, so an unreadable entry changes no set point. The
    // exception leaves this method and has to be caught by the caller.
    if (!field)
        throw std::invalid_argument(("could not convert string to float: '" + word + "'").toStdString());
    // Must come before set_field(), which takes its value from this box. QDoubleSpinBox limits a
    // value to its range and rounds it to its decimals, so the box, not the parsed number, decides
    // what is sent.
    spin_field->setValue(*field);
    set_field();
}

void MagneticFieldPanel::set_voltage()
{
    if (!check_connection())
        return;
    const double voltage = entered_value(spin_voltage);
    const FailureReasonScope failure;
    if (device->set_voltage(voltage))
        log(QStringLiteral("电压已设置: ") + format_shortest(voltage) + QStringLiteral(" V"));
    else
        _log_failure(QStringLiteral("设置电压失败"), failure.reason());
}

void MagneticFieldPanel::set_current()
{
    if (!check_connection())
        return;
    const double current = entered_value(spin_current);
    const FailureReasonScope failure;
    if (device->set_current(current))
        log(QStringLiteral("电流已设置: ") + format_shortest(current) + QStringLiteral(" A"));
    else
        _log_failure(QStringLiteral("设置电流失败"), failure.reason());
}

void MagneticFieldPanel::toggle_output()
{
    if (!check_connection())
        return;
    const auto supply = device;
    // A press does what the face shown says, whatever the state became since it was painted.
    const bool switch_off = output_switch->offers_off();
    FailureReasonScope failure;
    // The supply is asked before anything is switched, because its output may have changed since
    // the button was painted.
    const std::optional<QString> status = supply->query_output_status();
    // Two kinds of missing answer are kept apart: an empty `status` means no reply at all, while a
    // `status` with an empty `read` means a reply that is neither on nor off.
    const std::optional<bool> read = status ? MagneticFieldSupply::output_state_of(*status) : std::nullopt;
    // The query's exchange failed (silent, a write time-out, a lost line): the failure reason says so.
    if (!status || (!read && !failure.reason().isEmpty())) {
        // An output nobody can reach is not switched on blind; switching off is never held back.
        if (!switch_off) {
            // With no reply at all a fixed text is logged; otherwise the reason left by the failed
            // exchange is used.
            const QString why = status ? failure.reason() : QStringLiteral("输出状态查询无应答");
            log(with_reason_text(QStringLiteral("未开启输出"), why), QStringLiteral("WARNING"));
            return;
        }
    }
    // `read` is true for on and `switch_off` is true when the press means off, so equal values
    // mean there is something to switch. An output already on (true) with a face offering on
    // (false) differs, and only the face is corrected.
    if (read && *read != switch_off) {
        // Switched elsewhere since it was painted: the true state is shown and nothing is switched.
        output_switch->refresh();
        return;
    }
    // An answer it cannot read leaves the button's word.
    clear_failure_reason();
    // Any reason left by the query has been cleared by now, so a failure logged below belongs to
    // the switching command.
    const bool done = switch_off ? supply->output_off() : supply->output_on();
    // Runs before the result is tested, so the face follows the cached state after a failed switch
    // too.
    output_switch->refresh();
    if (!done) {
        _log_failure(switch_off ? QStringLiteral("关闭输出失败") : QStringLiteral("开启输出失败"), failure.reason());
        return;
    }
    log(switch_off ? QStringLiteral("输出已关闭") : QStringLiteral("输出已开启"));
    // Carries the new state: a press that switched off emits false.
    emit output_changed(!switch_off);
}

void MagneticFieldPanel::_read_output_state(MagneticFieldSupply& supply)
{
    // An answer of ON or OFF sets the supply's cached state; without one it stays as it was.
    supply.query_output_status();
    // The pointer is null until the button has been built, so the query can also run before that.
    if (output_switch)
        output_switch->refresh();
}

// Sends a set point without the log lines and the field_changed signal of set_field(). The box is
// updated even when no supply is connected.
void MagneticFieldPanel::set_field_value(double field_gauss)
{
    spin_field->setValue(field_gauss);
    const auto supply = device;
    if (connected && supply)
        supply->set_field(field_gauss, true);
}

// ---- scan ----

void MagneticFieldPanel::toggle_scan()
{
    if (_scan_running)
        stop_scan();
    else
        start_scan();
}

// Connection, folder and meter are checked first, and each of these early returns leaves the
// previous scan's points and the output untouched. Only then is the scan state reset, the output
// switched on, the first step taken and the timer started.
void MagneticFieldPanel::start_scan()
{
    if (!check_connection())
        return;
    const auto supply = device;
    const QString folder = strip_whitespace(edit_save_dir->text());
    if (folder.isEmpty()) {
        log(QStringLiteral("❌ 请选择保存文件夹"));
        return;
    }
    // Checked up front because the file is written only when the scan ends, when a missing folder
    // would cost the collected points their automatic save.
    if (!QFileInfo(folder).isDir()) {
        log(QStringLiteral("❌ 保存文件夹不存在: ") + folder);
        return;
    }
    const double start = entered_value(spin_scan_start);
    const double end = entered_value(spin_scan_end);
    const double step = entered_value(spin_scan_step);
    // Seconds to whole milliseconds: 1.5 becomes 1500.
    const int period_ms = static_cast<int>(entered_value(spin_scan_time) * 1000);

    std::shared_ptr<BaseDevice> meter;
    QString function = QStringLiteral("DC_VOLTAGE");
    if (check_trigger->isChecked()) {
        const QString resource = combo_multimeter->currentData().toString();
        if (!resource.isEmpty() && device_manager)
            meter = device_manager->get_device(resource);
        if (!meter) {
            // A missing meter does not stop the scan: `meter` stays null and the points carry the
            // field alone.
            log(QStringLiteral("⚠ 未检测到万用表，将以纯磁场模式扫描"));
        } else {
            const int index = combo_measure_func->currentIndex();
            // A combo box without a selection reports index -1, which the clamp turns into 0,
            // DC_VOLTAGE. The upper bound has to follow the length of MEASURE_FUNCTIONS.
            function = QString::fromLatin1(MEASURE_FUNCTIONS[std::clamp(index, 0, 4)]);
        }
    }

    // The cast gives null for no meter and for a device of another type; such a device is not
    // configured here but is still read at each step.
    if (auto multimeter = std::dynamic_pointer_cast<Multimeter>(meter)) {
        // Points are labelled with this function: a meter that did not take it would label
        // readings of another one.
        QString failed;
        try {
            FailureReasonScope reason;
            // An empty `failed` means success below, so a refusal without a recorded reason falls
            // back to the function's name.
            if (!multimeter->set_measure_function(function))
                failed = reason.reason().isEmpty() ? function : reason.reason();
        } catch (const std::exception& e) {
            failed = QString::fromUtf8(e.what());
        }
        if (!failed.isEmpty()) {
            log(QStringLiteral("配置万用表失败: ") + failed);
            return;
        }
        log(QStringLiteral("万用表已配置: ") + function);
    }

    scan_data.clear();
    // Set before the first _scan_tick(), which does nothing but stop the timer while this is
    // false.
    _scan_running = true;
    _scan_current_field = start;
    // Equal start and end count as upward, so the first step already meets the end condition and
    // the scan holds one point.
    _scan_direction = end >= start ? 1 : -1;
    _scan_step_count = 0;
    // Serves the progress bar only. From 0 to 100 in steps of 25 this is 4 + 1 = 5 points, both
    // ends included.
    _scan_total_steps = static_cast<int>(std::fabs(end - start) / std::fabs(step)) + 1;
    _scan_multimeter = meter;
    _scan_measure_function = function;
    // Fixed here, so the file name carries the time the scan started, not the time it is written.
    _scan_save_path = QDir(folder).filePath(QStringLiteral("磁场扫描_") + timestamp_compact() + QStringLiteral(".csv"));
    progress_scan->setValue(0);
    lbl_scan_data_count->setText(QStringLiteral("已采集: 0 点"));

    // The periodic readout rests during the scan, whose steps fill the same labels; _finish_scan()
    // arranges its restart.
    if (timer)
        timer->stop();
    // What the scan relies on from here: the output it switched on, the meter's function.
    {
        const FailureReasonScope failure;
        _scan_output_on = supply->output_on();
        if (!_scan_output_on) {
            // No scan on an output that did not switch on: its points would be taken with no field.
            _log_failure(QStringLiteral("开启输出失败"), failure.reason());
            output_switch->refresh();
            // The scan state and the stopped readout were already changed above, so a plain return
            // would leave the panel in a running scan.
            _finish_scan(false, QStringLiteral("开启输出失败"));
            return;
        }
    }
    output_switch->refresh();
    _scan_meter_function.clear();
    // Taken from the meter itself rather than from `function`, so each step compares two values of
    // the same source.
    if (auto multimeter = std::dynamic_pointer_cast<Multimeter>(meter))
        _scan_meter_function = multimeter->measure_function();
    btn_scan->setText(QStringLiteral("扫描中..."));
    btn_scan->setEnabled(false);
    btn_stop_scan->setEnabled(true);
    QString line = QStringLiteral("开始扫描: ") + format_shortest(start) + QStringLiteral("Gs → ") + format_shortest(end) +
                   QStringLiteral("Gs, 步进") + format_shortest(step) + QStringLiteral("Gs");
    if (meter)
        line += QStringLiteral(", ") + display_text(meter->brand) + QStringLiteral("万用表同步测量") + function;
    log(line);

    _stop_scan_timer();
    _scan_timer = new QTimer(this);
    // Guarded because Qt does not support exceptions leaving a slot.
    connect(_scan_timer, &QTimer::timeout, this, [this] { _guarded("_scan_tick", [this] { _scan_tick(); }); });
    // The first point is taken at once instead of after one period.
    _scan_tick();
    // The first step may already have ended the scan, through a failure or because start equals
    // end; the timer must then not be started.
    if (_scan_running && _scan_timer)
        _scan_timer->start(period_ms);
}

// One step: set the field, confirm the output and the meter's function, read, store the point,
// then choose the next field or finish. The next field is kept in _scan_current_field until the
// following tick.
void MagneticFieldPanel::_scan_tick()
{
    if (!_scan_running) {
        _stop_scan_timer();
        return;
    }
    const auto supply = device;
    if (!supply) {
        _finish_scan(false, QStringLiteral("电源已断开"));
        return;
    }
    // End and step are read from the boxes at each tick, while direction and total steps stay as
    // start_scan() set them.
    const double end = spin_scan_end->value();
    const double step = std::fabs(spin_scan_step->value());
    const double f = _scan_current_field;
    ScanPoint point;
    // Empty as long as the step may go on; otherwise the text the scan ends with. Each later check
    // runs only while it is empty, so the first cause found is the one reported.
    QString changed;
    {
        // The set point, the check of what the step relies on and its readings sit under one hold
        // of each driver, so no command of another thread slips between them.
        auto supply_hold = supply->operation_lock();
        // An output switched off elsewhere gets no further set point from here.
        if (_scan_output_on && !supply->output_enabled.known_on())
            changed = supply->output_enabled.known_off() ? QStringLiteral("输出已被关闭") : QStringLiteral("输出状态未知");
        const FailureReasonScope failure;
        if (changed.isEmpty() && !supply->set_field(f, true)) {
            const QString text = QStringLiteral("设置磁场失败: ") + format_shortest(f) + QStringLiteral("Gs");
            const QString why = failure.reason();
            log(why.isEmpty() ? text : text + QStringLiteral(" (") + why + QStringLiteral(")"), QStringLiteral("ERROR"));
            // Released before _finish_scan(), which has its own exchange with the supply and
            // further panel work to do.
            supply_hold.unlock();
            _finish_scan(false, text);
            return;
        }
        // The cache changes only with this program's own switches: a protection trip, a reset or
        // a supply that stopped answering shows only in its answer.
        if (changed.isEmpty())
            changed = _scan_output_check(*supply);
        const auto meter = _scan_multimeter;
        // Declared outside the test so that the hold lasts through _scan_point(), and after
        // `meter`, so the lock is released before that pointer goes. The supply is locked first
        // and the meter second; other code needing both must keep this order to avoid a deadlock.
        std::unique_lock<std::recursive_mutex> meter_hold;
        if (meter && changed.isEmpty()) {
            meter_hold = meter->operation_lock();
            if (auto multimeter = std::dynamic_pointer_cast<Multimeter>(meter);
                multimeter && !_scan_meter_function.isEmpty() && multimeter->measure_function() != _scan_meter_function)
                changed = QStringLiteral("万用表测量功能已被更改: ") + multimeter->measure_function();
        }
        if (changed.isEmpty()) {
            _scan_read_back(*supply);
            point = _scan_point(f);
        }
    }
    // Handled here, after the block, so both drivers are released before the scan is ended. The
    // interrupted step leaves no point.
    if (!changed.isEmpty()) {
        _finish_scan(false, changed);
        return;
    }
    ++_scan_step_count;
    // The cap matters when the step does not divide the range: 0 to 100 in steps of 30 gives a
    // total of 4, but the fields are 0, 30, 60, 90 and 100, and the fifth would show 125 %.
    const double progress = std::min(static_cast<double>(_scan_step_count) / _scan_total_steps * 100.0, 100.0);
    lbl_current_field->setText(format_fixed(f, 1) + QStringLiteral(" Gs"));
    progress_scan->setValue(static_cast<int>(progress));

    // Stored before the signal, so a directly connected slot finds the point already in scan_data.
    scan_data.push_back(point);
    emit measurement_ready(point);

    QString line = QStringLiteral("扫描点: ") + format_fixed(f, 1) + QStringLiteral("Gs");
    if (point.measure_value)
        line += QStringLiteral(" | 测量: ") + format_general(*point.measure_value, 6) + QStringLiteral(" ") + point.measure_unit;
    log(line);
    lbl_scan_data_count->setText(QStringLiteral("已采集: ") + QString::number(scan_data.size()) + QStringLiteral(" 点"));

    // The end is tested after the reading, so the end field itself is measured. The next field is
    // limited to the end: from 90 with step 30 and end 100 it is 100, not 120, and that step
    // finishes the scan.
    if (_scan_direction > 0) {
        if (f >= end) {
            _finish_scan(true, QStringLiteral("扫描完成"));
            return;
        }
        _scan_current_field = std::min(f + step, end);
    } else {
        if (f <= end) {
            _finish_scan(true, QStringLiteral("扫描完成"));
            return;
        }
        // The mirror case: from 10 with step 30 and end 0, the larger of -20 and 0 is taken.
        _scan_current_field = std::max(f - step, end);
    }
}

QString MagneticFieldPanel::_scan_output_check(MagneticFieldSupply& supply)
{
    const std::optional<QString> reply = supply.query_output_status();
    // The reply "未知" is reported like silence; any other text that reads as neither on nor off
    // gives the unknown-state message.
    if (!reply || *reply == QStringLiteral("未知"))
        return QStringLiteral("电源无应答");
    const std::optional<bool> on = MagneticFieldSupply::output_state_of(*reply);
    if (!on)
        return QStringLiteral("输出状态未知");
    return *on ? QString() : QStringLiteral("输出已被关闭");
}

void MagneticFieldPanel::_scan_read_back(MagneticFieldSupply& supply)
{
    try {
        // A query without a result leaves the label's earlier text in place.
        if (const auto voltage = supply.query_voltage())
            lbl_voltage_actual->setText(format_fixed(*voltage, 2) + QStringLiteral(" V"));
        if (const auto current = supply.query_current())
            lbl_current_actual->setText(format_fixed(*current, 3) + QStringLiteral(" A"));
    } catch (...) {
        // The read-back only feeds the labels.
    }
}

ScanPoint MagneticFieldPanel::_scan_point(double field_gauss)
{
    ScanPoint point;
    // Taken before the meter is read, so a slow reading does not shift it.
    point.timestamp = timestamp_full();
    point.field_gauss = field_gauss;
    const auto meter = _scan_multimeter;
    if (!meter)
        return point;
    try {
        const ConfigRecord reading = meter->get_measurement();
        const ConfigValue value = reading.get(QStringLiteral("value"));
        // Set as soon as the meter returned without throwing, even if no value follows, so the
        // column title can still name the function.
        point.has_measurement = true;
        point.measure_function = _scan_measure_function;
        // A failed reading comes back empty, or leaves the meter no longer connected: no value.
        if (!reading.empty() && value.is_number() && meter->state == DeviceState::CONNECTED) {
            point.measure_value = value.as_double();
            point.measure_unit = reading.get_text(QStringLiteral("unit"));
        }
    } catch (const std::exception& e) {
        console_line(QStringLiteral("万用表测量失败: ") + QString::fromUtf8(e.what()));
        // Rebuilt from scratch, so an exception thrown after the fields above were filled leaves
        // only time, field and error text. The initializers follow the member order of ScanPoint.
        point = ScanPoint{point.timestamp, field_gauss, false, std::nullopt, QString(), QString(), QString::fromUtf8(e.what())};
    }
    return point;
}

// The common end of a scan, whether completed, failed, stopped or cut off by a disconnect. The
// timer stops first so that no further step is due; then the output goes off, the file is written
// and the readout is scheduled again.
void MagneticFieldPanel::_finish_scan(bool success, const QString& message)
{
    _stop_scan_timer();
    _scan_running = false;
    btn_scan->setText(QStringLiteral("开始扫描"));
    btn_scan->setEnabled(connected);
    btn_stop_scan->setEnabled(false);
    if (success)
        progress_scan->setValue(100);
    log(QStringLiteral("扫描") + (success ? QStringLiteral("成功") : QStringLiteral("失败")) + QStringLiteral(": ") + message);
    // Done for successful scans as well: a scan does not leave the output on by intent. Without a
    // supply there is nothing to switch.
    if (const auto supply = device) {
        bool off = false;
        const FailureReasonScope failure;
        // An exception counts as a failed switch-off, so the warning is logged and the saving and
        // readout restart below still happen.
        try {
            off = supply->output_off();
        } catch (...) {
        }
        output_switch->refresh();
        if (off)
            log(QStringLiteral("电源输出已关闭"));
        else
            _log_failure(QStringLiteral("电源输出关闭失败，输出可能仍开启"), failure.reason());
    }
    // Only a completed scan is saved by itself. The points of a stopped or failed one stay in
    // scan_data, where save_scan_data() can still write them until the next scan clears them.
    if (success && !scan_data.empty() && !_scan_save_path.isEmpty())
        _auto_save_scan_data();
    // With `this` as context, Qt drops the call if the panel is destroyed within that second.
    QTimer::singleShot(1000, this, [this] { _guarded("_resume_display_timer", [this] { _resume_display_timer(); }); });
}

// Counts as a failure in _finish_scan(): the log says so and no file is written automatically.
void MagneticFieldPanel::stop_scan()
{
    _finish_scan(false, QStringLiteral("用户停止"));
}

void MagneticFieldPanel::end_scan_for_disconnect(const QString& key)
{
    // An empty key must not match a supply or meter whose own address is empty.
    if (!_scan_running || key.isEmpty())
        return;
    if (device && device->port == key)
        _end_scan_for_lost_supply();
    else if (_scan_multimeter && _scan_multimeter->resource_string == key)
        _finish_scan(false, QStringLiteral("万用表已断开"));
}

void MagneticFieldPanel::_resume_display_timer()
{
    // Tested when the delay has passed, since the supply may have been disconnected or the panel
    // cleaned up in between. A timer already running is left alone because start() would restart
    // its interval.
    if (timer && !timer->isActive() && connected && !_cleaned_up)
        timer->start(500);
}

// ---- scan files ----

void MagneticFieldPanel::_auto_save_scan_data()
{
    if (scan_data.empty() || _scan_save_path.isEmpty())
        return;
    QString error;
    if (write_csv_file(_scan_save_path, scan_rows(scan_data, true), &error, CsvQuoting::NONE))
        log(QStringLiteral("✅ 数据已保存: ") + _scan_save_path + QStringLiteral(" (") + QString::number(scan_data.size()) +
            QStringLiteral("点)"));
    else
        log(QStringLiteral("保存失败: ") + error);
}

void MagneticFieldPanel::save_scan_data()
{
    // Works from the points in memory, however the scan ended; with none, no dialog opens.
    if (scan_data.empty())
        return;
    // Unlike the automatic file, the suggested name carries the time of saving.
    const QString name = QStringLiteral("磁场扫描_") + timestamp_compact() + QStringLiteral(".csv");
    const QString path = get_save_path(this, QStringLiteral("保存扫描数据"), name, QStringLiteral("CSV (*.csv)"));
    if (path.isEmpty())
        return;
    QString error;
    if (write_csv_file(path, scan_rows(scan_data, false), &error, CsvQuoting::NONE))
        log(QStringLiteral("扫描数据已保存: ") + path + QStringLiteral(" (") + QString::number(scan_data.size()) +
            QStringLiteral("点)"));
    else
        log(QStringLiteral("保存失败: ") + error);
}
