#pragma once
// Control page of one DC power supply: set points, output switch, channel read-back and live readings.
//
// Commands and read-backs run on the GUI thread; only the periodic reading runs on a PollingWorker.
// Both go through the driver, whose operation lock keeps a GUI command from interleaving with a reading.

#include <atomic>
#include <memory>
#include <optional>

#include <QWidget>

#include "common/config_value.h"
#include "panels/polling_worker.h"

class PowerSupply;
class QCheckBox;
class QCloseEvent;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class SwitchButton;

class PowerSupplyPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int POLL_INTERVAL_MS = 500;
    static constexpr int READ_CONFIG_DELAY_MS = 100;
    static constexpr int WORKER_START_DELAY_MS = 300;
    static constexpr int CHANNEL_READ_DELAY_MS = 100;
    static constexpr int QUICK_SETUP_PAUSE_MS = 100;

    explicit PowerSupplyPanel(std::shared_ptr<PowerSupply> device, QWidget* parent = nullptr);
    ~PowerSupplyPanel() override;   // stops and waits for the worker, also without cleanup()

    void init_ui();

    std::shared_ptr<PowerSupply> device;
    bool cleaned_up = false;   // set by cleanup(): the worker is never started again

    QLabel* lbl_device_info = nullptr;
    QComboBox* combo_channel = nullptr;
    QPushButton* btn_read_config = nullptr;
    QDoubleSpinBox* spin_voltage = nullptr;
    QPushButton* btn_set_voltage = nullptr;
    QLabel* lbl_voltage_actual = nullptr;
    QDoubleSpinBox* spin_current = nullptr;
    QPushButton* btn_set_current = nullptr;
    QLabel* lbl_current_actual = nullptr;
    QPushButton* btn_output = nullptr;
    // The output button's face: the shown channel's output as the driver knows it, whoever switched it.
    SwitchButton* output_switch = nullptr;
    QCheckBox* chk_monitor = nullptr;
    QPushButton* btn_quick_5v = nullptr;
    QPushButton* btn_quick_12v = nullptr;
    QPushButton* btn_quick_3v3 = nullptr;
    QPushButton* btn_quick_setup = nullptr;

    std::unique_ptr<PollingWorker> worker;

public slots:
    void _start_worker();
    void on_measurement_result(const ConfigRecord& data);
    // The worker ended on failures: the panel says so (log line, unticked box, stale readouts).
    void on_polling_stopped(const QString& reason);
    void on_channel_changed(int index);
    void read_current_config();
    void set_voltage();
    void set_current();
    void quick_setup();
    void toggle_monitor(int state);
    void cleanup();
    void toggle_output();
    void update_output_button();
    void quick_preset(double voltage, double current);

signals:
    void output_changed(bool enabled);
    void voltage_changed(double voltage);
    void current_changed(double current);

protected:
    void closeEvent(QCloseEvent* event) override;

public:
    // The output state the button last painted for the shown channel (none: unknown).
    std::optional<bool> shown_output() const;

private:
    int _selected_channel() const;
    // Switches the shown channel's output to `on`, reporting a failure in a box.
    void _switch_output(bool on);
    // The shown channel, for the worker's reading (the destructor stops the worker first).
    std::atomic<int> _shown_channel{1};
    void _warn(const QString& text);
};
