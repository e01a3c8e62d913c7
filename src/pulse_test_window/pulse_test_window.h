#pragma once
// The pulse test window: connects the pulse-generator board (a handed-in one of the device
// manager's, or one it opens itself on a chosen port), applies and reads back the parameters of
// its two mode pages, runs, pauses and stops the output, switches the 5 V bias by hand while idle
// and polls the board's state. Everything runs on the GUI thread; each board command blocks it
// for at most the driver's reply wait.

#include <QDialog>
#include <QString>

#include <memory>

#include "pulse_test_window/unit_spin_box.h"

class PulseGenerator;
class QCloseEvent;
class QComboBox;
class QLabel;
class QPushButton;
class QShowEvent;
class QSpinBox;
class QTabWidget;
class QTextEdit;
class QTimer;

class PulseTestWindow : public QDialog {
    Q_OBJECT
public:
    // parent is accepted and not used: the window is an independent top-level window.
    explicit PulseTestWindow(QWidget* parent = nullptr, std::shared_ptr<PulseGenerator> pulse_gen = nullptr,
                             bool external_connected = false);
    ~PulseTestWindow() override;

    void log(const QString& msg, const QString& level = QStringLiteral("INFO"));
    void on_connection_changed(bool connected);
    void set_pulse_generator(std::shared_ptr<PulseGenerator> pulse_gen, bool connected = false);
    // Escape runs the close clean-up, so a hidden window never keeps polling or holding its port.
    void reject() override;

    std::shared_ptr<PulseGenerator> pulse_gen;
    bool _external_device = false;
    int _current_state = 0;

    QComboBox* combo_port = nullptr;
    QPushButton* btn_connect = nullptr;
    QLabel* lbl_status = nullptr;
    QTabWidget* tab_widget = nullptr;
    QLabel* lbl_state = nullptr;
    QLabel* lbl_pulse_count = nullptr;
    QTextEdit* log_text = nullptr;
    QTimer* update_timer = nullptr;

    // mode 1 page
    FreqSpinBox* spin_freq = nullptr;
    TimeSpinBoxNs* spin_width = nullptr;
    TimeSpinBoxNs* spin_dead = nullptr;
    QComboBox* combo_bias = nullptr;
    QPushButton* btn_bias_5v = nullptr;
    QPushButton* btn_apply1 = nullptr;
    QPushButton* btn_read1 = nullptr;
    QPushButton* btn_start1 = nullptr;
    QPushButton* btn_stop1 = nullptr;
    QPushButton* btn_pause_resume1 = nullptr;

    // mode 2 page
    QSpinBox* spin_count = nullptr;
    TimeSpinBoxNs* spin_width2 = nullptr;
    TimeSpinBoxUs* spin_delay = nullptr;
    TimeSpinBoxUs* spin_interval = nullptr;
    TimeSpinBoxNs* spin_dead2 = nullptr;
    QComboBox* combo_bias2 = nullptr;
    QPushButton* btn_bias_5v_2 = nullptr;
    QLabel* lbl_burst_count = nullptr;
    QLabel* lbl_target_count = nullptr;
    QPushButton* btn_apply2 = nullptr;
    QPushButton* btn_read2 = nullptr;
    QPushButton* btn_start2 = nullptr;
    QPushButton* btn_stop2 = nullptr;

    QWidget* _create_mode1_page();
    QWidget* _create_mode2_page();
    void _refresh_ports();

    void _on_connect();
    void _connect();
    void _disconnect();
    void _set_connected_state(bool connected);

    // True once configure accepted every parameter; the start relies on it.
    bool _on_apply(int mode);
    void _on_read();
    void _on_start();
    void _on_stop();
    void _on_pause_resume();
    void _update_status();
    void _update_button_states();
    void _update_status_display(int state, qint64 pulse_count);

    static qint64 _calculate_dead_time_ns(double pulse_width_ns, double interval_us = 0);
    void _auto_update_dead_time_mode1();
    void _auto_update_dead_time_mode2();

    void _on_toggle_bias_5v();
    void _on_toggle_bias_5v_mode2();
    void _toggle_bias_5v_internal(const QString& mode);

signals:
    void connection_changed(bool connected);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void _set_bias_buttons_off_look();
    void _set_bias_buttons_enabled(bool enabled);
    // Mode 1 only: false, with the refusal logged, when the width leaves the period no low time.
    bool _mode1_width_fits();
};
