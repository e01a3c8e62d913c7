// Oscilloscope panel: construction, information and run control, the measurement pause, logging, and the
// channel and timebase tabs.
#include "panels/oscilloscope_panel.h"

#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "common/console.h"
#include "devices/oscilloscope.h"

// Placeholder frame: builds the tab and measurement areas so that the other files' parts can be exercised.
OscilloscopePanel::OscilloscopePanel(std::shared_ptr<Oscilloscope> device_, QWidget* parent)
    : QWidget(parent), device(std::move(device_))
{
    if (device)
        device->_init_capabilities();
    init_ui();
    timer = std::make_unique<QTimer>();
    connect(timer.get(), &QTimer::timeout, this, &OscilloscopePanel::update_measurements);
    _refresh_interval = 2000;
}

OscilloscopePanel::~OscilloscopePanel() = default;

void OscilloscopePanel::init_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(8);
    tab_settings = new QTabWidget();
    tab_settings->addTab(_create_trigger_widget(), QStringLiteral("⚡ 触发"));
    layout->addWidget(tab_settings);
    _create_measure_controls(layout);
}

QWidget* OscilloscopePanel::_create_channel_widget(int) { return new QWidget(); }
QWidget* OscilloscopePanel::_create_timebase_widget() { return new QWidget(); }
double OscilloscopePanel::_timebase_to_seconds() const { return 0.0; }
void OscilloscopePanel::_seconds_to_display(double) {}
double OscilloscopePanel::_time_value_to_seconds(const QDoubleSpinBox*, const QComboBox*) { return 0.0; }
double OscilloscopePanel::_timebase_pos_to_seconds() const { return 0.0; }

bool OscilloscopePanel::_pause_continuous_measure()
{
    if (!is_continuous_measure)
        return false;
    timer->stop();
    return true;
}

void OscilloscopePanel::_resume_continuous_measure(bool was_active)
{
    if (was_active && is_continuous_measure)
        timer->start(_refresh_interval);
}

void OscilloscopePanel::_log(const QString& message, const QString& level)
{
    console_line(QStringLiteral("[%1] %2").arg(level, message));
}

void OscilloscopePanel::cleanup()
{
    if (timer)
        timer->stop();
    _measuring = false;
}

void OscilloscopePanel::on_run() {}
void OscilloscopePanel::on_stop() {}
void OscilloscopePanel::on_single_toggle() {}
void OscilloscopePanel::on_auto_setup() {}
void OscilloscopePanel::on_force_trigger() {}
void OscilloscopePanel::on_channel_enable(int, bool) {}
void OscilloscopePanel::on_channel_coupling(int, const QString&) {}
void OscilloscopePanel::on_channel_bandwidth(int, const QString&) {}
void OscilloscopePanel::on_channel_probe(int, const QString&) {}
void OscilloscopePanel::apply_channel_settings(int) {}
void OscilloscopePanel::apply_timebase_settings() {}
void OscilloscopePanel::read_timebase_settings() {}
