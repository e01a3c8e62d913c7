#pragma once
// Control page of one thermal flow meter: temperature and heating-power set points, measurement
// and output switches, and a 500 ms poll of temperature, heating power and heat flow on the GUI
// thread. Each poll that reads a heat flow is published as a ThermalPanelReading.
//
// The output and measure buttons follow the driver's cached state (SwitchButtons), whoever switched
// or read it last, also after the polling ended; a press sends what its label offers. A panel built
// for a connected meter reads its output and measuring state once first, so a meter that is already
// heating and measuring is not shown idle.

#include <QWidget>

#include <memory>

#include "common/config_value.h"

class QCloseEvent;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QTimer;
class SwitchButton;
class ThermalFlowMeter;

class ThermalFlowMeterPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int POLL_INTERVAL_MS = 500;

    explicit ThermalFlowMeterPanel(std::shared_ptr<ThermalFlowMeter> device, QWidget* parent = nullptr);

    void init_ui();

    std::shared_ptr<ThermalFlowMeter> device;
    QTimer* update_timer = nullptr;

    QLabel* lbl_device_info = nullptr;
    QComboBox* combo_mode = nullptr;
    QDoubleSpinBox* spin_target_temp = nullptr;
    QPushButton* btn_set_temp = nullptr;
    QLabel* lbl_actual_temp = nullptr;
    QDoubleSpinBox* spin_target_power = nullptr;
    QPushButton* btn_set_power = nullptr;
    QLabel* lbl_actual_power = nullptr;
    QLabel* lbl_heat_flow = nullptr;
    QPushButton* btn_start_measure = nullptr;
    QPushButton* btn_output = nullptr;
    SwitchButton* measure_switch = nullptr;   // the face of btn_start_measure
    SwitchButton* output_switch = nullptr;    // the face of btn_output

public slots:
    void update_display();
    void set_temperature();
    void set_heating_power();
    void toggle_measurement();
    void toggle_output();
    void update_output_button();

signals:
    // A ThermalPanelReading: heat_flow (always a number), temperature and power (null when unread).
    void measurement_done(const ConfigRecord& reading);
    void output_changed(bool enabled);
    void temperature_changed(double temperature);
    void power_changed(double power);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _poll();
};
