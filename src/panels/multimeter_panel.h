#pragma once
// Control page of one digital multimeter: function, speed and auto range, single, counted and endless
// measurement runs, and a large readout. Readings are taken on a PollingWorker; every accepted reading
// is announced by measure_done, which the host turns into a row of the measurement table.

#include <memory>

#include <QString>
#include <QWidget>

#include "common/config_value.h"
#include "panels/polling_worker.h"

class Multimeter;
class QCheckBox;
class QCloseEvent;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSpinBox;

class MultimeterPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int DEFAULT_INTERVAL_MS = 200;   // pause between readings until the user sets one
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

    std::unique_ptr<PollingWorker> worker;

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
    // A pass without a reading: a single measurement failed, or a continuous run gave up.
    void on_measurement_failed(bool gave_up);
    void cleanup();

signals:
    void measure_done(const ConfigRecord& data);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _set_status(const QString& color, const QString& text);
};
