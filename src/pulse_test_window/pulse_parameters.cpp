// Parameter apply and read-back of the pulse test window, and the dead-time rule.
#include "pulse_test_window/pulse_test_window.h"
#include "panels/clamping_spin_box.h"

#include "common/failure_reason.h"
#include "common/number_text.h"
#include "common/text_util.h"
#include "devices/pulse_generator.h"

#include <QComboBox>
#include <QLabel>
#include <QSpinBox>
#include <QTabWidget>

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>

namespace {

// A spin box value as whole base units. value() is number x factor in binary, so 1.001 us reads
// 1000.9999999999999 ns: rounding to the boxes' three decimals first keeps a plain cut from
// losing a unit, and the cut itself keeps 12345.6 ns at 12345.
qint64 whole_units(double value)
{
    // The unit stays that of the argument: _on_apply() gets nanoseconds for width and dead time,
    // and microseconds for delay and interval.
    return static_cast<qint64>(std::trunc(round_decimal(value, 3)));
}

// Holds a dead time within 10 to 10000 ns, both ends included: 0 becomes 10 and 40000 becomes
// 10000.
qint64 clamp_dead_time(qint64 dead_ns)
{
    return std::max<qint64>(10, std::min<qint64>(10000, dead_ns));
}

}  // namespace

// Sends the boxes of one mode to the board and returns true only if configure() accepted them.
// _on_start() relies on that result to decide whether it may start; the apply buttons ignore it.
// Failures are logged here or in _mode1_width_fits(), except that a missing board returns false
// silently.
bool PulseTestWindow::_on_apply(int mode)
{
    if (!pulse_gen)
        return false;
    // A send through a shortcut leaves the focus in the box being typed in.
    take_in_typed_values(this);
    try {
        // Mode 1 sets no delay, interval or count; those fields stay as PulseParams constructs
        // them.
        PulseParams params;
        params.mode = mode == 1 ? PulseMode::CONTINUOUS : PulseMode::BURST;
        if (mode == 1) {
            if (!_mode1_width_fits())
                return false;
            params.frequency = spin_freq->value();
            params.pulse_width = whole_units(spin_width->value());
            params.dead_time = whole_units(spin_dead->value());
            params.bias = bias_setting_from(combo_bias->currentIndex());
            log(QStringLiteral("应用参数: 频率=") + format_fixed(params.frequency, 1) + QStringLiteral("Hz, 脉宽=") +
                    QString::number(params.pulse_width) + QStringLiteral("ns, 死区=") +
                    QString::number(params.dead_time) + QStringLiteral("ns"),
                QStringLiteral("INFO"));
        } else {
            const double width_ns = spin_width2->value();
            const double interval_us = spin_interval->value();
            log(QStringLiteral("[调试] spin_width2.value()=") + format_shortest(width_ns) +
                    QStringLiteral(" ns, spin_interval.value()=") + format_shortest(interval_us) + QStringLiteral(" us"),
                QStringLiteral("INFO"));
            // Page 2 has no frequency box, so a burst carries this constant in the field.
            params.frequency = 1000.0;
            params.pulse_width = whole_units(width_ns);
            params.dead_time = whole_units(spin_dead2->value());
            params.bias = bias_setting_from(combo_bias2->currentIndex());
            params.start_delay = whole_units(spin_delay->value());
            params.pulse_interval = whole_units(interval_us);
            params.pulse_count = spin_count->value();
            lbl_target_count->setText(QString::number(params.pulse_count));
            // The conversion to double keeps the fraction: 1500 ns is logged as 1.500 us, where an
            // integer division would give 1.
            log(QStringLiteral("应用参数: 脉宽=") + QString::number(params.pulse_width) + QStringLiteral("ns (") +
                    format_fixed(double(params.pulse_width) / 1000.0, 3) + QStringLiteral("us), 间隔=") +
                    QString::number(params.pulse_interval) + QStringLiteral("us, 个数=") +
                    QString::number(params.pulse_count),
                QStringLiteral("INFO"));
        }
        // Must be constructed before configure(), whose failure its line() reports.
        const FailureReasonScope reason;
        if (pulse_gen->configure(params)) {
            log(QStringLiteral("参数已成功应用"), QStringLiteral("SUCCESS"));
            return true;
        }
        log(reason.line(QStringLiteral("参数设置失败")), QStringLiteral("ERROR"));
    } catch (const std::exception& e) {
        log(QStringLiteral("参数错误: ") + left_chars(QString::fromUtf8(e.what()), 60), QStringLiteral("ERROR"));
    }
    return false;
}

// Asks the board for its parameters and fills the boxes of the tab in front. The tab decides, not
// the mode the board returned; the boxes of the other page stay as they are.
void PulseTestWindow::_on_read()
{
    if (!pulse_gen)
        return;
    try {
        log(QStringLiteral("正在读取参数..."), QStringLiteral("INFO"));
        const PulseParams* p = pulse_gen->query_params();
        // Null means the query gave nothing, so the boxes keep their values.
        if (!p) {
            log(QStringLiteral("读取参数失败"), QStringLiteral("WARNING"));
            return;
        }
        log(QStringLiteral("[调试] 下位机返回: mode=%1, pulse_width=%2ns, pulse_interval=%3us")
                .arg(int(p->mode))
                .arg(p->pulse_width)
                .arg(p->pulse_interval),
            QStringLiteral("INFO"));
        log(QStringLiteral("[调试] start_delay=%1us, pulse_count=%2").arg(p->start_delay).arg(p->pulse_count),
            QStringLiteral("INFO"));
        if (tab_widget->currentIndex() == 0) {
            spin_freq->setValue(p->frequency, true);
            spin_width->setValue(double(p->pulse_width), true);
            spin_dead->setValue(double(p->dead_time), true);
            // The cast relies on the numeric values of the bias setting matching the order of the
            // entries in bias_combo().
            combo_bias->setCurrentIndex(int(p->bias));
        } else {
            spin_width2->setValue(double(p->pulse_width), true);
            spin_dead2->setValue(double(p->dead_time), true);
            combo_bias2->setCurrentIndex(int(p->bias));
            spin_delay->setValue(double(p->start_delay));
            spin_interval->setValue(double(p->pulse_interval));
            // A u32 count above INT_MAX must not wrap into a negative box value.
            spin_count->setValue(int(std::clamp<qint64>(p->pulse_count, INT_MIN, INT_MAX)));
            // Shows the count as read, so 3000000000 appears here although the box ends at
            // 1000000000.
            lbl_target_count->setText(QString::number(p->pulse_count));
        }
        log(QStringLiteral("参数已成功读取"), QStringLiteral("SUCCESS"));
    } catch (const std::exception& e) {
        log(QStringLiteral("读取错误: ") + left_chars(QString::fromUtf8(e.what()), 50), QStringLiteral("ERROR"));
    }
}

// Tells whether the mode 1 pulse is strictly shorter than its period, and logs the refusal if not.
// At 1000 Hz the period is 1000000 ns: a width of 999999 ns passes and 1000000 ns is refused,
// since it would leave no low time.
bool PulseTestWindow::_mode1_width_fits()
{
    const double freq_hz = spin_freq->value();
    // A frequency the board cannot take is refused by the driver with its own message.
    if (!(freq_hz > 0))
        return true;
    const double period_ns = 1e9 / freq_hz;
    // Compares the width as it would be sent: at 3 MHz, 333.9 ns is cut to 333 and passes against
    // a period of 333.3 ns.
    const qint64 width_ns = whole_units(spin_width->value());
    if (double(width_ns) < period_ns)
        return true;
    log(QStringLiteral("参数错误: 脉宽(") + QString::number(width_ns) + QStringLiteral("ns)必须小于周期(") +
            format_fixed(period_ns, 1) + QStringLiteral("ns)"),
        QStringLiteral("ERROR"));
    return false;
}

// Takes a tenth of the shorter of pulse and gap, cut to whole nanoseconds and clamped. A 10000 ns
// pulse with a 1000 us interval compares 10000 with 1000000, giving 1000 ns.
qint64 PulseTestWindow::_calculate_dead_time_ns(double pulse_width_ns, double interval_us)
{
    const double interval_ns = interval_us * 1000;
    // Without a positive interval there is no gap to compare, so the width alone decides; a zero
    // would otherwise always win the minimum.
    const double min_time_ns = interval_ns > 0 ? std::min(pulse_width_ns, interval_ns) : pulse_width_ns;
    return clamp_dead_time(static_cast<qint64>(std::trunc(min_time_ns * 0.1)));
}

void PulseTestWindow::_auto_update_dead_time_mode1()
{
    const double width_ns = spin_width->value();
    const double freq_hz = spin_freq->value();
    // A frequency of zero or less would make the division meaningless; the fallback is the period
    // of 1000 Hz.
    const double period_ns = freq_hz > 0 ? 1e9 / freq_hz : 1000000.0;
    const double low_time_ns = period_ns - width_ns;
    // Same rule as for bursts, with the low part of the period as the gap. For 600000 ns at 1000
    // Hz the low part is 400000 ns, whose tenth, 40000, is clamped to 10000. A width that fills
    // the period leaves the width alone to decide.
    const double min_time_ns = low_time_ns > 0 ? std::min(width_ns, low_time_ns) : width_ns;
    const qint64 dead_ns = clamp_dead_time(static_cast<qint64>(std::trunc(min_time_ns * 0.1)));
    spin_dead->setValue(double(dead_ns));
}

void PulseTestWindow::_auto_update_dead_time_mode2()
{
    spin_dead2->setValue(double(_calculate_dead_time_ns(spin_width2->value(), spin_interval->value())));
}
