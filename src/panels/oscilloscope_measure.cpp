// Oscilloscope panel: the measurement grid and its worker, screenshots and the waveform export.
#include "panels/oscilloscope_panel.h"

void OscilloscopePanel::_create_measure_controls(QVBoxLayout*) {}
SiScale OscilloscopePanel::_auto_scale_unit(const std::vector<double>& values, const QString& base_unit)
{
    return auto_scale_unit(values, base_unit);
}
QString OscilloscopePanel::_format_value(double value, const QString& unit) { return format_si_value(value, unit); }
void OscilloscopePanel::refresh_measurements() {}
void OscilloscopePanel::_on_measure_done(const QVariantMap&) {}
void OscilloscopePanel::on_refresh_speed_changed(int) {}
void OscilloscopePanel::on_fast_measure_changed(int) {}
void OscilloscopePanel::toggle_continuous_measure() {}
void OscilloscopePanel::update_measurements() {}
void OscilloscopePanel::on_screenshot() {}
void OscilloscopePanel::_show_screenshot_preview(const QByteArray&) {}
void OscilloscopePanel::on_waveform() {}
