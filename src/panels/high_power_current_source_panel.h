#pragma once
// Control page of one high-power current source: current set point, output switch, protection
// limits, and a 500 ms poll of current, voltage and power on the GUI thread.
//
// The poll reads through the driver's strict readers: a reading that could not be taken (a lost
// link, a reply that is no number) ends the tick, and every readout keeps its last real value.
// The output button follows the driver's cached output (a SwitchButton), whoever switched or read it
// last, also after the polling ended; a press sends what its label offers. A panel built for a
// connected source reads the output once first.

#include <QWidget>

#include <memory>

class HighPowerCurrentSource;
class QCloseEvent;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QTimer;
class SwitchButton;

class HighPowerCurrentSourcePanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int POLL_INTERVAL_MS = 500;

    explicit HighPowerCurrentSourcePanel(std::shared_ptr<HighPowerCurrentSource> device, QWidget* parent = nullptr);

    void init_ui();

    std::shared_ptr<HighPowerCurrentSource> device;
    QTimer* update_timer = nullptr;

    QLabel* lbl_device_info = nullptr;
    QLabel* lbl_spec = nullptr;   // only with a driver
    QDoubleSpinBox* spin_current = nullptr;
    QPushButton* btn_set_current = nullptr;
    QLabel* lbl_actual_current = nullptr;
    QLabel* lbl_actual_voltage = nullptr;
    QLabel* lbl_actual_power = nullptr;
    QPushButton* btn_output = nullptr;
    SwitchButton* output_switch = nullptr;   // the face of btn_output
    QDoubleSpinBox* spin_v_prot = nullptr;
    QDoubleSpinBox* spin_i_prot = nullptr;
    QPushButton* btn_set_protect = nullptr;

public slots:
    void update_display();
    void set_current();
    void toggle_output();
    void update_output_button();
    void set_protection();

signals:
    void output_changed(bool enabled);
    void current_changed(double current);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _poll();
    bool _connected() const;
};
