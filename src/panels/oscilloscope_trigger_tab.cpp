// Oscilloscope panel: the trigger tab, its page switching and the trigger apply.
#include "panels/oscilloscope_panel.h"

QWidget* OscilloscopePanel::_create_trigger_widget() { return new QWidget(); }
void OscilloscopePanel::_on_trigger_type_changed(const QString&) {}
void OscilloscopePanel::_on_pulse_condition_changed(const QString&) {}
void OscilloscopePanel::apply_trigger_settings() {}
