#pragma once
// Control page of one digital multimeter: function, speed and auto range, single, counted and endless
// measurement runs, and a large readout. Readings are taken on MultimeterWorker; every accepted reading
// is announced by measure_done, which the host turns into a row of the measurement table.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <QString>
#include <QThread>
#include <QWidget>

#include "common/config_value.h"

class Multimeter;
class QCheckBox;
class QCloseEvent;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSpinBox;

// Takes readings in a loop (or one, in single-shot mode) with a pause of `_interval` ms after each.
class MultimeterWorker : public QThread {
    Q_OBJECT
public:
    static constexpr int DEFAULT_INTERVAL_MS = 200;
    static constexpr int MAX_ERRORS = 5;

    explicit MultimeterWorker(std::shared_ptr<Multimeter> device, int interval_ms = DEFAULT_INTERVAL_MS);
    ~MultimeterWorker() override;   // stops and waits

    // Clears the running flag, cuts the current pause short and waits for the thread to end.
    void stop();
    void set_interval(int interval_ms);
    // Arms one pass and starts the thread unless its loop is alive (a running loop ends after its next pass).
    void single_measure();
    // Clears the single-shot flag; a loop that is alive carries on as a continuous run, otherwise one starts.
    void start_continuous();
    int interval() const { return _interval; }

    std::shared_ptr<Multimeter> device;

signals:
    void result_ready(const ConfigRecord& data);

protected:
    void run() override;

private:
    // Starts the thread unless its loop is alive. The running flag is set here, on the GUI thread,
    // before the thread starts, so that a stop() right after is never lost.
    void _ensure_loop();
    bool _end_after_pass();
    void _end_loop();
    void _pause();

    std::atomic<bool> _running{false};
    std::atomic<int> _interval;
    std::atomic<bool> _single_shot{false};
    int _error_count = 0;   // worker thread only
    // Guards the decision to leave the loop against a request that counts on the loop going on.
    std::mutex _loop_mutex;
    std::condition_variable _pause_cv;
    bool _looping = false;   // under _loop_mutex
};

class MultimeterPanel : public QWidget {
    Q_OBJECT
public:
    struct FunctionEntry {
        const char* item;
        const char* key;
        const char* unit;
    };
    static constexpr int FUNCTION_COUNT = 7;
    static const FunctionEntry FUNCTIONS[FUNCTION_COUNT];   // by index of combo_function
    static constexpr int SPEED_COUNT = 3;
    static constexpr double SPEED_NPLC[SPEED_COUNT] = {0.2, 1.0, 10.0};   // by index of combo_speed

    explicit MultimeterPanel(std::shared_ptr<Multimeter> device, QWidget* parent = nullptr);
    ~MultimeterPanel() override;   // stops and waits for the worker, also without cleanup()

    void init_ui();

    // The readout text of one value: 3 decimals from 1000 up, 6 from 1 up, otherwise 8, then " " + unit.
    static QString format_value(double value, const QString& unit);

    std::shared_ptr<Multimeter> device;
    int measure_count = 0;
    bool is_continuous = false;
    QString _current_unit = QStringLiteral("V");
    bool cleaned_up = false;   // set by cleanup(): the worker is never started again

    QLabel* lbl_device_info = nullptr;
    QComboBox* combo_function = nullptr;
    QComboBox* combo_speed = nullptr;
    QCheckBox* chk_auto_range = nullptr;
    QLabel* lbl_value = nullptr;
    QLabel* lbl_status = nullptr;
    QLabel* lbl_status_text = nullptr;
    QSpinBox* spin_count = nullptr;
    QCheckBox* chk_infinite = nullptr;
    QPushButton* btn_measure = nullptr;
    QPushButton* btn_continuous = nullptr;
    QPushButton* btn_stop = nullptr;
    QDoubleSpinBox* spin_interval = nullptr;

    std::unique_ptr<MultimeterWorker> worker;

public slots:
    void on_function_changed(int index);
    void on_speed_changed(int index);
    void on_auto_range_changed(int state);
    void on_interval_changed(double value);
    void single_measure();
    void toggle_continuous();
    void start_continuous();
    void stop_measurement();
    void on_measurement_result(const ConfigRecord& data);
    void cleanup();

signals:
    void measure_done(const ConfigRecord& data);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _set_status(const QString& color, const QString& text);
};
