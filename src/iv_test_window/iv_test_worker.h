#pragma once
// The IV sweep thread: steps one supply channel's voltage from v_start to v_end and reads the
// multimeter after each step. Results leave only through the four signals.

#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

class PowerSupply;
class Multimeter;

// The settings of one sweep, read once when the thread starts.
struct IVSweepConfig {
    double v_start = 0.0;
    double v_end = 5.0;
    double v_step = 0.2;  // negative: downward
    int channel = 1;
    double current_limit = 0.02;
    QString measure_func = QStringLiteral("DC_CURRENT");
    double measure_delay = 0.2;  // seconds
};

class IVTestWorker : public QThread {
    Q_OBJECT

public:
    static constexpr int START_SETTLE_MS = 100;
    static constexpr int RETRY_WAIT_MS = 50;
    static constexpr int READ_ATTEMPTS = 3;
    // The longest a running sweep takes to end once asked to stop: the one exchange it may be inside
    // (a meter reading, or a set point whose error read timed out and was read back), then the
    // switch-off with its own error read and read-back, with room. Every wait for a sweep's end uses it.
    static const int END_WAIT_MS;

    IVTestWorker(std::shared_ptr<PowerSupply> power_supply, std::shared_ptr<Multimeter> multimeter,
                 const IVSweepConfig& config);
    ~IVTestWorker() override;

    // Sets the stop flag and wakes a settle wait; returns at once. A reason (an instrument being
    // disconnected) is named in the end line of the stopped sweep.
    void stop(const QString& reason = QString());

    // "V" for the voltage functions, "A" for the current ones, "V" for anything else.
    static QString unit_for(const QString& measure_func);
    // The passes of a sweep, on a 1 µV grid: pass i (from 0) runs while v_start + i·v_step has not
    // passed v_end, so the end itself runs when a whole number of steps reaches it and nothing past
    // it ever does. 0 for a step leading away from the end; none for a step of 0 (below 1 µV), a
    // value that is not finite or a count beyond int.
    static std::optional<int> expected_passes(double v_start, double v_end, double v_step);
    // Why a sweep with these settings cannot run, checked before any command; none when it can.
    static std::optional<QString> refusal_reason(const IVSweepConfig& config);
    // The voltage of pass i: v_start + i·v_step on the 1 µV grid (no running sum), never -0; a
    // pass that lands on v_end is v_end itself.
    static double pass_voltage(double v_start, double v_step, int i, double v_end);

    std::shared_ptr<PowerSupply> power_supply;
    std::shared_ptr<Multimeter> multimeter;
    const IVSweepConfig config;
    // (voltage, value, unit) of every recorded point; written by the sweep thread only, read
    // after it has ended.
    std::vector<std::tuple<double, double, QString>> data_points;
    // From the moment the switch-on goes out until an off is confirmed: the output may be on
    // because of this sweep. Written before the thread ends, so it is the outcome once it has.
    bool output_may_be_on() const { return _output_may_be_on.load(); }

signals:
    void progress(int done, int expected);
    void data_point(int index, double voltage, double value, const QString& unit);
    void status(const QString& text);
    void sweep_finished(bool success, const QString& text);

protected:
    void run() override;

private:
    bool running() const { return _running.load(); }
    // Sleeps ms, or less when stop() arrives meanwhile.
    void _settle(int ms);
    // Up to three attempts, 50 ms after each failed one; none when every attempt failed. Each attempt
    // first checks, under both drivers' operation locks held through the reading, that nothing else
    // changed what the reading relies on; a change ends the attempts with its text in `changed`.
    std::optional<double> _read_value(double voltage, QString* changed);
    // From the drivers' cached state only (no traffic): empty while the meter measures the sweep's
    // function and the sweep's channel has output on at `voltage`; else what changed.
    QString _changed_under_sweep(double voltage) const;
    // Switches channel ch off and reports the failure; the sweep ends here.
    void _fail(int ch, const QString& reason);
    // "错误: <reason>", and a failed off after the sweep's switch-on: "; 关闭输出失败，输出可能仍开启: <why>".
    QString _failure_line(const QString& reason, bool off, const QString& off_reason) const;
    QString _stop_reason();

    std::atomic<bool> _running{true};
    std::mutex _wake_mutex;
    std::condition_variable _wake;
    QString _stop_reason_text;  // guarded by _wake_mutex
    // The switch-on went out: from here the output may be on because of this sweep.
    bool _switch_on_sent = false;
    std::atomic<bool> _output_may_be_on{false};
    // Switches channel ch off, noting a confirmed off; the failure reason stays the thread's.
    bool _switch_off(int ch);
};
