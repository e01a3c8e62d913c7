#include "iv_test_window/iv_test_worker.h"

#include "common/failure_reason.h"
#include "common/number_text.h"
#include "devices/multimeter.h"
#include "devices/power_supply.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <exception>

const int IVTestWorker::END_WAIT_MS =
    std::max(BaseDevice::SESSION_TIMEOUT_MS, PowerSupply::SETTING_TIMEOUT_MS) + PowerSupply::SETTING_TIMEOUT_MS + 2000;

IVTestWorker::IVTestWorker(std::shared_ptr<PowerSupply> power_supply_, std::shared_ptr<Multimeter> multimeter_,
                           const IVSweepConfig& config_)
    : power_supply(std::move(power_supply_)), multimeter(std::move(multimeter_)), config(config_)
{
}

IVTestWorker::~IVTestWorker()
{
    // A running QThread is never destroyed: the owner stops and waits first; this is the last guard.
    stop();
    wait();
}

void IVTestWorker::stop(const QString& reason)
{
    {
        std::lock_guard<std::mutex> guard(_wake_mutex);
        if (!reason.isEmpty() && _stop_reason_text.isEmpty())
            _stop_reason_text = reason;
        _running = false;
    }
    _wake.notify_all();
}

QString IVTestWorker::_stop_reason()
{
    std::lock_guard<std::mutex> guard(_wake_mutex);
    return _stop_reason_text;
}

QString IVTestWorker::unit_for(const QString& measure_func)
{
    if (measure_func == QLatin1String("DC_CURRENT") || measure_func == QLatin1String("AC_CURRENT"))
        return QStringLiteral("A");
    return QStringLiteral("V");
}

namespace {

// A voltage or step in whole microvolts. Clamped far beyond any sweep's span, so that the
// arithmetic on it never overflows; callers have checked that it is finite.
qint64 microvolts(double v)
{
    constexpr double LIMIT = 1e15;
    return static_cast<qint64>(std::llround(std::clamp(v * 1e6, -LIMIT, LIMIT)));
}

bool within_supply(double v)
{
    return v >= PowerSupply::MIN_VOLTAGE && v <= PowerSupply::MAX_VOLTAGE;
}

}  // namespace

std::optional<int> IVTestWorker::expected_passes(double v_start, double v_end, double v_step)
{
    if (!std::isfinite(v_start) || !std::isfinite(v_end) || !std::isfinite(v_step))
        return std::nullopt;
    const qint64 step = microvolts(v_step);
    if (step == 0)
        return std::nullopt;
    const qint64 span = microvolts(v_end) - microvolts(v_start);
    if (span != 0 && (span > 0) != (step > 0))
        return 0;
    // Same signs: the quotient is the last pass that does not pass the end.
    const qint64 passes = span / step + 1;
    if (passes > INT_MAX)
        return std::nullopt;
    return static_cast<int>(passes);
}

std::optional<QString> IVTestWorker::refusal_reason(const IVSweepConfig& c)
{
    const double vs = c.v_start;
    const double ve = c.v_end;
    const double vst = c.v_step;
    const double md = c.measure_delay;
    if (!std::isfinite(vs) || !std::isfinite(ve) || !std::isfinite(vst) || !std::isfinite(c.current_limit) ||
        !std::isfinite(md))
        return QStringLiteral("参数不是有效数字");
    if (microvolts(vst) == 0)
        return QStringLiteral("电压步进不能为0");
    // The supply refuses these itself, but only after the limit and the meter function went out.
    const QString range = QStringLiteral("超出范围(") + format_general(PowerSupply::MIN_VOLTAGE, 15) + QStringLiteral("~") +
                          format_general(PowerSupply::MAX_VOLTAGE, 15) + QStringLiteral("V): ");
    if (!within_supply(vs))
        return QStringLiteral("起始电压") + range + format_shortest(vs) + QStringLiteral("V");
    if (!within_supply(ve))
        return QStringLiteral("终止电压") + range + format_shortest(ve) + QStringLiteral("V");
    const std::optional<int> passes = expected_passes(vs, ve, vst);
    // A step that leads away from the end would run no pass and still report a finished sweep.
    if (passes && *passes == 0)
        return QStringLiteral("电压步进方向与起止电压不符");
    if (md < 0)
        return QStringLiteral("测量延迟不能为负值");
    if (!passes)
        return QStringLiteral("扫描点数过多");
    if (!(md * 1000 < static_cast<double>(INT_MAX)))
        return QStringLiteral("测量延迟过长");
    return std::nullopt;
}

double IVTestWorker::pass_voltage(double v_start, double v_step, int i, double v_end)
{
    // Whole microvolts: the boxes hold millivolts, so no typed value changes, and 0.2·3 goes
    // out as 0.6 rather than the 0.6000000000000001 a running sum reaches. Exact as a double
    // up to 2^53 µV, far beyond any span that runs.
    const double u = static_cast<double>(microvolts(v_start)) + static_cast<double>(i) * static_cast<double>(microvolts(v_step));
    if (u == static_cast<double>(microvolts(v_end)))
        return v_end;
    const double v = u / 1e6;
    return v == 0.0 ? 0.0 : v;
}

void IVTestWorker::_settle(int ms)
{
    if (ms <= 0)
        return;
    std::unique_lock<std::mutex> lock(_wake_mutex);
    _wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !_running.load(); });
}

QString IVTestWorker::_changed_under_sweep(double voltage) const
{
    const QString function = multimeter->measure_function();
    if (function != config.measure_func)
        return QStringLiteral("万用表测量功能已被更改: ") + function;
    const std::optional<bool> output = power_supply->channel_output(config.channel);
    if (!output || !*output)
        return QStringLiteral("输出已被关闭");
    const std::optional<double> set_point = power_supply->channel_voltage_setpoint(config.channel);
    if (!set_point || *set_point != voltage)
        return QStringLiteral("电源设定电压已被更改: ") +
               (set_point ? format_shortest(*set_point) + QStringLiteral("V") : QStringLiteral("未知"));
    return QString();
}

std::optional<double> IVTestWorker::_read_value(double voltage, QString* changed)
{
    for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt) {
        try {
            // Another part of the program (a flow, a panel) may drive the same instruments: nothing can
            // change between this check and the reading it guards.
            auto supply_lock = power_supply->operation_lock();
            auto meter_lock = multimeter->operation_lock();
            *changed = _changed_under_sweep(voltage);
            if (!changed->isEmpty())
                return std::nullopt;
            const ConfigRecord r = multimeter->get_measurement();
            const ConfigValue v = r.get(QStringLiteral("value"));
            // An empty record, a missing value or one that is not a finite number is no reading.
            if (v.is_number() && std::isfinite(v.as_double()))
                return v.as_double();
        } catch (...) {
        }
        // A stop never waits for another attempt.
        if (!running())
            break;
        QThread::msleep(RETRY_WAIT_MS);
    }
    return std::nullopt;
}

QString IVTestWorker::_failure_line(const QString& reason, bool off, const QString& off_reason) const
{
    const QString line = QStringLiteral("错误: ") + reason;
    // Before its switch-on the output is not the sweep's to report.
    if (off || !_switch_on_sent)
        return line;
    return line + QStringLiteral("; ") + with_reason_text(QStringLiteral("关闭输出失败，输出可能仍开启"), off_reason);
}

bool IVTestWorker::_switch_off(int ch)
{
    // Channel ch by number: the driver's current channel may be one a panel is driving.
    bool off = false;
    try {
        off = power_supply && power_supply->set_output(false, ch);
    } catch (const std::exception& e) {
        set_failure_reason(QString::fromUtf8(e.what()));
    } catch (...) {
    }
    if (off)
        _output_may_be_on = false;
    return off;
}

void IVTestWorker::_fail(int ch, const QString& reason)
{
    const FailureReasonScope off_reason;
    const bool off = _switch_off(ch);
    emit sweep_finished(false, _failure_line(reason, off, off_reason.reason()));
}

void IVTestWorker::run()
{
    const double vs = config.v_start;
    const double ve = config.v_end;
    const double vst = config.v_step;
    const int ch = config.channel;
    const double cl = config.current_limit;
    const QString mf = config.measure_func;
    const double md = config.measure_delay;

    // Nothing goes to an instrument for a sweep that cannot run.
    auto refuse = [this](const QString& reason) { emit sweep_finished(false, QStringLiteral("错误: ") + reason); };
    if (!power_supply)
        return refuse(QStringLiteral("未选择电源"));
    if (!multimeter)
        return refuse(QStringLiteral("未选择万用表"));
    if (const std::optional<QString> reason = refusal_reason(config))
        return refuse(*reason);
    const std::optional<int> expected = expected_passes(vs, ve, vst);
    const int ns = *expected;
    const int settle_ms = static_cast<int>(md * 1000);

    try {
        emit status(QStringLiteral("初始化设备..."));
        {
            const FailureReasonScope reason;
            if (!power_supply->set_current_limit(cl, ch))
                return _fail(ch, reason.line(QStringLiteral("设置限流失败")));
        }
        // A stop during the start skips what is left of it and ends as a stop does: no switch-on
        // ever follows a stop.
        if (running()) {
            const FailureReasonScope reason;
            if (!multimeter->set_measure_function(mf))
                return _fail(ch, reason.line(QStringLiteral("设置测量功能失败")));
        }
        double v = pass_voltage(vs, vst, 0, ve);
        if (running()) {
            emit status(QStringLiteral("开始测试: ") + format_shortest(vs) + QStringLiteral("V → ") + format_shortest(ve) +
                        QStringLiteral("V"));
            const FailureReasonScope reason;
            if (!power_supply->set_voltage(v, ch))
                return _fail(ch, reason.line(QStringLiteral("设置起始电压失败")));
            _settle(START_SETTLE_MS);
        }
        if (running()) {
            const FailureReasonScope reason;
            // Sent is sent, whatever its outcome: from here the output may be on.
            _switch_on_sent = true;
            _output_may_be_on = true;
            if (!power_supply->set_output(true, ch))
                return _fail(ch, reason.line(QStringLiteral("开启输出失败")));
            _settle(settle_ms);
        }

        const QString unit = unit_for(mf);
        int cs = 0;
        int pi = 0;
        bool fm = true;
        // Every pass of the count, and no other: none lies past the end.
        while (running() && pi < ns) {
            if (!power_supply->is_alive())
                return _fail(ch, QStringLiteral("电源已断开"));
            if (!multimeter->is_alive())
                return _fail(ch, QStringLiteral("万用表已断开"));
            bool skipped = false;
            if (pi > 0) {
                if (!power_supply->set_voltage(v, ch)) {
                    skipped = true;
                    emit status(QStringLiteral("电压设置失败，跳过: ") + format_shortest(v) + QStringLiteral("V"));
                }
                _settle(settle_ms);
            }
            if (!running())
                break;
            if (!skipped) {
                QString changed;
                const std::optional<double> value = _read_value(v, &changed);
                if (!changed.isEmpty())
                    return _fail(ch, changed);
                if (fm) {
                    fm = false;
                    emit status(QStringLiteral("开始采集..."));
                }
                if (value) {
                    data_points.emplace_back(v, *value, unit);
                    emit data_point(pi, v, *value, unit);
                }
            }
            pi += 1;
            cs += 1;
            emit progress(cs, ns);
            v = pass_voltage(vs, vst, pi, ve);
        }

        const FailureReasonScope off_reason;
        const bool off = _switch_off(ch);
        const QString stopped_for = _stop_reason();
        // A supply lost during the last passes is no completed sweep.
        if (!power_supply->is_alive()) {
            emit sweep_finished(false, _failure_line(QStringLiteral("电源已断开"), off, off_reason.reason()));
            return;
        }
        if (!stopped_for.isEmpty() && !off) {
            emit sweep_finished(false, _failure_line(stopped_for, off, off_reason.reason()));
            return;
        }
        // Nor is one whose output may still be on.
        if (!off) {
            emit sweep_finished(false, QStringLiteral("错误: ") + off_reason.line(QStringLiteral("关闭输出失败")));
            return;
        }
        if (running())
            emit sweep_finished(true, QStringLiteral("完成，共 ") + QString::number(data_points.size()) + QStringLiteral(" 点"));
        else if (!stopped_for.isEmpty())
            emit sweep_finished(false, QStringLiteral("已中止: ") + stopped_for);
        else
            emit sweep_finished(false, QStringLiteral("已中止"));
    } catch (const std::exception& e) {
        _fail(ch, QString::fromUtf8(e.what()));
    } catch (...) {
        _fail(ch, QStringLiteral("未知错误"));
    }
}
