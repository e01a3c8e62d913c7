// Oscilloscope panel: the trigger tab, its page switching and the trigger apply.
#include "panels/oscilloscope_panel.h"
#include "panels/clamping_spin_box.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFont>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <exception>
#include <utility>
#include <vector>

#include "devices/oscilloscope.h"

// These tables run from display text to instrument code and serve combos whose entries carry no
// item data. The name tables further down run the other way, so a wording changed in one direction
// has to change in the other too. "脉冲", for example, must read the same here and in TYPE_NAMES to
// lead back to "PULSE".
const OscilloscopePanel::CodeMap OscilloscopePanel::TRIGGER_TYPE_MAP = {
    {"边沿", "EDGE"},        {"脉冲", "PULSE"},   {"视频", "VIDEO"},   {"斜率", "SLOPE"},
    {"码型", "PATTERN"},     {"持续", "DURATION"}, {"超时", "TIMEOUT"}, {"矮脉冲", "RUNT"},
};
const OscilloscopePanel::CodeMap OscilloscopePanel::TRIGGER_MODE_MAP = {
    {"自动", "AUTO"}, {"普通", "NORMAL"}, {"单次", "SINGLE"}};
const OscilloscopePanel::CodeMap OscilloscopePanel::TRIGGER_COUPLING_MAP = {
    {"DC", "DC"}, {"AC", "AC"}, {"低频抑制", "LFREJ"}, {"高频抑制", "HFREJ"}};
// The last two entries are the range conditions. Their codes make _apply_pulse_trigger send a
// lower and an upper width instead of a single one, and their texts are compared literally in
// _on_pulse_condition_changed.
const OscilloscopePanel::CodeMap OscilloscopePanel::PULSE_CONDITION_MAP = {
    {"小于", "LESS"},      {"大于", "GREATER"},    {"等于", "EQUAL"},
    {"不等于", "UNEQUAL"}, {"在范围内", "WITHIN"}, {"在范围外", "OUTSIDE"}};
const OscilloscopePanel::CodeMap OscilloscopePanel::PULSE_POLARITY_MAP = {
    {"正极性", "POSITIVE"}, {"负极性", "NEGATIVE"}};
const OscilloscopePanel::CodeMap OscilloscopePanel::SLOPE_MAP = {
    {"上升沿", "RISING"}, {"下降沿", "FALLING"}, {"上升/下降", "BOTH"}};
// The keys must match the entries of combo_slope_condition letter for letter. That combo holds
// text only, and a text not found here is passed to the driver as it stands.
const OscilloscopePanel::CodeMap OscilloscopePanel::SLOPE_CONDITION_MAP = {
    {"上升", "RISE"}, {"下降", "FALL"}, {"两者", "EITHER"}};
// "等于" is "WHEN" here, not the pulse page's "EQUAL".
const OscilloscopePanel::CodeMap OscilloscopePanel::DURATION_CONDITION_MAP = {
    {"小于", "LESS"}, {"大于", "GREATER"}, {"等于", "WHEN"}};
// Looked up by the text of combo_runt_condition, so "两者" becomes "EITHER" only while both
// spellings agree.
const OscilloscopePanel::CodeMap OscilloscopePanel::RUNT_CONDITION_MAP = {
    {"正脉冲", "POSITIVE"}, {"负脉冲", "NEGATIVE"}, {"两者", "EITHER"}};

namespace {

using CodeMap = OscilloscopePanel::CodeMap;

// Code to display text; a code missing from a table is shown as itself.
const CodeMap TYPE_NAMES = {{"EDGE", "边沿"},    {"PULSE", "脉冲"},    {"VIDEO", "视频"},   {"SLOPE", "斜率"},
                            {"PATTERN", "码型"}, {"DURATION", "持续"}, {"TIMEOUT", "超时"}, {"RUNT", "矮脉冲"}};
// Source codes come from the driver's capability list, which need not match this table. "EXT" is
// shown as "外部", while a code such as "CH5" would appear under its own name.
const CodeMap SOURCE_NAMES = {{"CH1", "CH1"}, {"CH2", "CH2"},  {"CH3", "CH3"},
                              {"CH4", "CH4"}, {"EXT", "外部"}, {"LINE", "市电"}};
const CodeMap MODE_NAMES = {{"AUTO", "自动"}, {"NORMAL", "普通"}, {"SINGLE", "单次"}};
const CodeMap SLOPE_NAMES = {{"RISING", "上升沿"}, {"FALLING", "下降沿"}, {"BOTH", "上升/下降"}};
const CodeMap COUPLING_NAMES = {{"DC", "DC"}, {"AC", "AC"}, {"LFREJ", "低频抑制"}, {"HFREJ", "高频抑制"}};
const CodeMap PULSE_CONDITION_NAMES = {{"LESS", "小于"},      {"GREATER", "大于"},    {"EQUAL", "等于"},
                                       {"UNEQUAL", "不等于"}, {"WITHIN", "在范围内"}, {"OUTSIDE", "在范围外"}};

// Used when the panel has no driver, and also handed to get_capability as the default for the
// list.
const QStringList DEFAULT_SOURCES = {"CH1", "CH2"};
const QStringList DEFAULT_COUPLINGS = {"DC", "AC"};
// The order matters: unit_box preselects by index, so an entry inserted before "ms" would change
// the initial unit of every time box.
const QStringList TIME_UNITS = {"ns", "μs", "ms", "s"};

// The page of each type code, in the order the builder adds them; any other code shows page 0.
const QStringList PAGE_ORDER = {"EDGE", "PULSE", "VIDEO", "SLOPE", "PATTERN", "DURATION", "TIMEOUT", "RUNT"};

// Returns the same pointer with its concrete type kept, so a widget can be created, named and
// assigned to a typed member in one expression.
template <typename W>
W* named(W* widget, const QString& name)
{
    widget->setObjectName(name);
    return widget;
}

QString display_text(const CodeMap& names, const QString& code) { return names.value(code, code); }

// Coded form: the display text shown, the code as item data.
void add_coded(QComboBox* combo, const QStringList& codes, const CodeMap& names)
{
    // The code stored as item data is what selected_code reads first and what show_code searches
    // for. A combo filled any other way cannot be set through show_code.
    for (const QString& code : codes)
        combo->addItem(display_text(names, code), code);
}

// Text form: display texts only.
void add_texts(QComboBox* combo, const QStringList& codes, const CodeMap& names)
{
    // Entries added this way have no item data, so reading them back as codes needs a text-to-code
    // table.
    QStringList texts;
    for (const QString& code : codes)
        texts << display_text(names, code);
    combo->addItems(texts);
}

// The current entry's code; without one, the text looked up in the map, else the given default.
QString selected_code(const QComboBox* combo, const CodeMap& map, const QString& def)
{
    // An empty combo and an entry without data both give an empty string here, because an invalid
    // QVariant converts to one. With an empty combo the text is empty as well, so the lookup
    // normally ends at the default.
    const QString code = combo->currentData().toString();
    if (!code.isEmpty())
        return code;
    return map.value(combo->currentText(), def);
}

// The current entry's code, or a fixed fallback (the page source combos).
QString selected_code(const QComboBox* combo, const QString& fallback)
{
    // The text is not consulted, so this overload suits only combos filled by add_coded. On a
    // text-only combo it would return the fallback whatever the user picked.
    const QString code = combo->currentData().toString();
    return code.isEmpty() ? fallback : code;
}

// Builds a voltage box from -100 to 100 V with three decimals. The range is set before the value
// because a Qt double spin box starts with a minimum of 0, and an initial -0.05 would be clamped
// to 0.
QDoubleSpinBox* level_box(const QString& name, double value)
{
    auto* box = named(new ClampingSpinBox(), name);
    box->setRange(-100, 100);
    box->setSingleStep(0.01);
    box->setDecimals(3);
    box->setValue(value);
    box->setSuffix(QStringLiteral(" V"));
    return box;
}

// Holds the bare number only; its unit lives in a separate combo, and the two are combined when
// the settings are applied. As in level_box, range and decimals come before the value so that it
// is neither clamped nor rounded by Qt's defaults.
QDoubleSpinBox* time_box(const QString& name, double value)
{
    auto* box = named(new ClampingSpinBox(), name);
    box->setRange(0, 1000000.0);
    box->setDecimals(3);
    box->setValue(value);
    return box;
}

QComboBox* unit_box(const QString& name)
{
    auto* box = named(new QComboBox(), name);
    box->addItems(TIME_UNITS);
    // Index 2 of TIME_UNITS is "ms", so a time row starts out as 1.0 ms.
    box->setCurrentIndex(2);
    box->setMinimumWidth(60);
    return box;
}

// A time value box (initial 1.0) and its unit box side by side, without margins.
QWidget* time_row(QDoubleSpinBox*& value, QComboBox*& unit, const QString& value_name, const QString& unit_name,
                  const QString& row_name)
{
    // Both boxes are handed back through the reference parameters, which the callers bind to panel
    // members. The layout makes them children of the returned row, so hiding or deleting the row
    // takes the number and its unit together.
    value = time_box(value_name, 1.0);
    unit = unit_box(unit_name);
    auto* row = named(new QWidget(), row_name);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(value);
    layout->addWidget(unit);
    return row;
}

// The upper (0.05 V) and lower (-0.05 V) level rows of the slope and runt pages.
void add_level_rows(QFormLayout* form, QDoubleSpinBox*& upper, QDoubleSpinBox*& lower, const QString& page)
{
    // The page name becomes part of the object names: "slope" gives spin_slope_upper and
    // spin_slope_lower, "runt" gives spin_runt_upper and spin_runt_lower. Code that finds widgets
    // by object name depends on this pattern.
    upper = level_box("spin_" + page + "_upper", 0.05);
    form->addRow(QStringLiteral("上限电平:"), upper);
    lower = level_box("spin_" + page + "_lower", -0.05);
    form->addRow(QStringLiteral("下限电平:"), lower);
}

QComboBox* text_box(const QString& name, const QStringList& texts)
{
    auto* box = named(new QComboBox(), name);
    box->addItems(texts);
    return box;
}

}  // namespace

namespace {

// Capability reads: the driver's value, or the panel default alone without a driver.
QStringList capability_list(Oscilloscope* device, const QString& key, const QStringList& def)
{
    // The type of the default picks the get_capability overload, which is why lists and flags have
    // a helper each.
    return device ? device->get_capability(key, def) : def;
}

bool capability_flag(Oscilloscope* device, const QString& key, bool def)
{
    return device ? device->get_capability(key, def) : def;
}

// The entries are coded, so a page's apply method gets "EXT" from the item data although the user
// sees "外部".
QComboBox* source_box(Oscilloscope* device, const QString& name)
{
    auto* box = named(new QComboBox(), name);
    add_coded(box, capability_list(device, QStringLiteral("trigger_sources"), DEFAULT_SOURCES), SOURCE_NAMES);
    return box;
}

QComboBox* coupling_text_box(Oscilloscope* device, const QString& name)
{
    auto* box = named(new QComboBox(), name);
    add_texts(box, capability_list(device, QStringLiteral("trigger_couplings"), DEFAULT_COUPLINGS), COUPLING_NAMES);
    return box;
}

}  // namespace

// Builds the whole tab: the rows common to all trigger types, one stacked page per type, the two
// buttons and the state line. The widget is returned without a parent, so the caller has to place
// it in a layout or otherwise take ownership. Missing drivers are allowed; the capability helpers
// then supply the panel defaults.
QWidget* OscilloscopePanel::_create_trigger_widget()
{
    Oscilloscope* dev = device.get();
    auto* widget = new QWidget();
    auto* layout = new QVBoxLayout(widget);
    layout->setSpacing(8);

    auto* top_gl = new QGridLayout();
    top_gl->setSpacing(10);

    top_gl->addWidget(new QLabel(QStringLiteral("触发类型:")), 0, 0);
    combo_trigger_type = named(new QComboBox(), QStringLiteral("combo_trigger_type"));
    // Only the types the driver lists are offered, though all eight pages are built below. Without
    // a driver "EDGE" is the single choice.
    add_coded(combo_trigger_type, capability_list(dev, QStringLiteral("trigger_types"), {"EDGE"}), TYPE_NAMES);
    combo_trigger_type->setToolTip(QStringLiteral("触发类型\n边沿：信号穿过阈值时触发\n脉冲：检测特定脉冲宽度\n视频：视频信号同步"));
    top_gl->addWidget(combo_trigger_type, 0, 1);

    _trigger_source_label = named(new QLabel(QStringLiteral("触发源:")), QStringLiteral("_trigger_source_label"));
    top_gl->addWidget(_trigger_source_label, 1, 0);
    combo_trigger_source = named(new QComboBox(), QStringLiteral("combo_trigger_source"));
    // Cleared first so that building the tab again does not keep sources of an earlier device.
    _source_cn_map.clear();
    for (const QString& code : capability_list(dev, QStringLiteral("trigger_sources"), DEFAULT_SOURCES)) {
        const QString text = display_text(SOURCE_NAMES, code);
        // Filled together with the combo so that _show_trigger_mirror can search it backwards,
        // from the code the scope holds to the entry text. This combo carries no item data, so
        // show_code would find nothing in it.
        _source_cn_map.insert(text, code);
        combo_trigger_source->addItem(text);
    }
    combo_trigger_source->setToolTip(QStringLiteral("触发信号来源\nCH1-CH4：对应通道\n外部：外部触发输入\n市电：电网频率"));
    top_gl->addWidget(combo_trigger_source, 1, 1);

    top_gl->addWidget(new QLabel(QStringLiteral("触发模式:")), 2, 0);
    combo_trigger_mode = named(new QComboBox(), QStringLiteral("combo_trigger_mode"));
    add_coded(combo_trigger_mode, capability_list(dev, QStringLiteral("trigger_modes"), {"AUTO", "NORMAL", "SINGLE"}),
              MODE_NAMES);
    combo_trigger_mode->setToolTip(
        QStringLiteral("触发模式\n自动：无触发时自动扫描\n普通：必须满足触发条件才采集\n单次：触发一次后停止"));
    top_gl->addWidget(combo_trigger_mode, 2, 1);
    layout->addLayout(top_gl);

    // The pages must be added in the order of PAGE_ORDER, since _on_trigger_type_changed uses a
    // code's position in that list as the stack index. A new page needs its code at the same
    // position there.
    trigger_stacked = named(new QStackedWidget(), QStringLiteral("trigger_stacked"));
    trigger_stacked->addWidget(_create_edge_page());
    trigger_stacked->addWidget(_create_pulse_page());
    trigger_stacked->addWidget(_create_video_page());
    trigger_stacked->addWidget(_create_slope_page());
    trigger_stacked->addWidget(_create_pattern_page());
    trigger_stacked->addWidget(_create_duration_page());
    trigger_stacked->addWidget(_create_timeout_page());
    trigger_stacked->addWidget(_create_runt_page());

    // Connected only after the combo is filled and the pages exist, because adding the first entry
    // already emits currentTextChanged and the handler uses the stack. That early signal is
    // therefore missed, and the direct call below sets the starting page and the visibility of the
    // source row.
    connect(combo_trigger_type, &QComboBox::currentTextChanged, this, &OscilloscopePanel::_on_trigger_type_changed);
    _on_trigger_type_changed(combo_trigger_type->currentText());
    layout->addWidget(trigger_stacked);

    auto* buttons = new QHBoxLayout();
    auto* btn_apply = named(new QPushButton(QStringLiteral("✓ 应用触发设置")), QStringLiteral("btn_apply_trigger"));
    btn_apply->setMinimumHeight(35);
    connect(btn_apply, &QPushButton::clicked, this, &OscilloscopePanel::apply_trigger_settings);
    buttons->addWidget(btn_apply);
    auto* btn_force = named(new QPushButton(QStringLiteral("⚡ 强制触发")), QStringLiteral("btn_force_trigger"));
    btn_force->setMinimumHeight(35);
    btn_force->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #e67e22; font-weight: bold; }QPushButton:hover { background-color: #d35400; }"));
    connect(btn_force, &QPushButton::clicked, this, &OscilloscopePanel::on_force_trigger);
    buttons->addWidget(btn_force);
    layout->addLayout(buttons);

    lbl_trigger_state = named(new QLabel(QStringLiteral("触发状态: --")), QStringLiteral("lbl_trigger_state"));
    lbl_trigger_state->setTextFormat(Qt::PlainText);   // the scope's own reply
    lbl_trigger_state->setFont(QFont(QStringLiteral("Microsoft YaHei"), 10));
    layout->addWidget(lbl_trigger_state);
    // The stretch takes up spare height, so the controls stay together at the top of the tab.
    layout->addStretch();
    return widget;
}

// This page has no source row: the edge trigger uses combo_trigger_source in the common rows,
// which is visible only while the edge type is selected.
QWidget* OscilloscopePanel::_create_edge_page()
{
    Oscilloscope* dev = device.get();
    auto* page = new QWidget();
    auto* form = new QFormLayout(page);
    spin_trigger_level = level_box(QStringLiteral("spin_trigger_level"), 0.0);
    form->addRow(QStringLiteral("触发电平:"), spin_trigger_level);
    combo_trigger_slope = named(new QComboBox(), QStringLiteral("combo_trigger_slope"));
    add_coded(combo_trigger_slope, capability_list(dev, QStringLiteral("slope_options"), {"RISING", "FALLING"}),
              SLOPE_NAMES);
    form->addRow(QStringLiteral("触发边沿:"), combo_trigger_slope);
    combo_trigger_coupling = named(new QComboBox(), QStringLiteral("combo_trigger_coupling"));
    add_coded(combo_trigger_coupling, capability_list(dev, QStringLiteral("trigger_couplings"), DEFAULT_COUPLINGS),
              COUPLING_NAMES);
    form->addRow(QStringLiteral("触发耦合:"), combo_trigger_coupling);
    return page;
}

// Builds the page whose rows depend most on the instrument. Polarity, width range and coupling
// each have a capability flag, and _apply_pulse_trigger makes matching checks before it sends
// those values. A change to a flag or its default here has to be repeated there.
QWidget* OscilloscopePanel::_create_pulse_page()
{
    Oscilloscope* dev = device.get();
    auto* page = new QWidget();
    auto* form = new QFormLayout(page);

    spin_pulse_level = level_box(QStringLiteral("spin_pulse_level"), 0.0);
    form->addRow(QStringLiteral("触发电平:"), spin_pulse_level);
    combo_pulse_source = source_box(dev, QStringLiteral("combo_pulse_source"));
    form->addRow(QStringLiteral("触发源:"), combo_pulse_source);

    combo_pulse_condition = named(new QComboBox(), QStringLiteral("combo_pulse_condition"));
    add_coded(combo_pulse_condition, capability_list(dev, QStringLiteral("pulse_conditions"), {"LESS", "GREATER"}),
              PULSE_CONDITION_NAMES);
    // The entries are added before this connection, so filling the combo cannot call the handler
    // while pulse_single_widget is still to be created further down.
    connect(combo_pulse_condition, &QComboBox::currentTextChanged, this,
            &OscilloscopePanel::_on_pulse_condition_changed);
    form->addRow(QStringLiteral("脉冲条件:"), combo_pulse_condition);

    // Always there for the apply routine; placed only when the instrument has a polarity setting.
    combo_pulse_polarity = text_box(QStringLiteral("combo_pulse_polarity"), {"正极性", "负极性"});
    if (capability_flag(dev, QStringLiteral("pulse_polarity"), false)) {
        form->addRow(QStringLiteral("触发极性:"), combo_pulse_polarity);
    } else {
        // Without a form row nothing else would give the combo a parent, so the page takes
        // ownership here. The explicit hide() is needed because showing a page also shows its
        // children unless they were hidden explicitly.
        combo_pulse_polarity->setParent(page);
        combo_pulse_polarity->hide();
    }

    // The driver may supply its own word for the width, and it is used in both row labels. With
    // "宽度" they read "脉冲宽度:" and "宽度范围(下限/上限):".
    const QString width_label =
        dev ? dev->get_capability(QStringLiteral("pulse_width_label"), QStringLiteral("宽度")) : QStringLiteral("宽度");
    pulse_single_widget = time_row(spin_pulse_width, combo_pulse_width_unit, QStringLiteral("spin_pulse_width"),
                                   QStringLiteral("combo_pulse_width_unit"), QStringLiteral("pulse_single_widget"));
    form->addRow(QStringLiteral("脉冲") + width_label + QStringLiteral(":"), pulse_single_widget);

    if (capability_flag(dev, QStringLiteral("pulse_range"), false)) {
        pulse_range_widget = named(new QWidget(), QStringLiteral("pulse_range_widget"));
        auto* rows = new QVBoxLayout(pulse_range_widget);
        rows->setContentsMargins(0, 0, 0, 0);
        spin_pulse_lower_width = time_box(QStringLiteral("spin_pulse_lower_width"), 1.0);
        combo_pulse_lower_unit = unit_box(QStringLiteral("combo_pulse_lower_unit"));
        auto* lower = new QHBoxLayout();
        lower->addWidget(spin_pulse_lower_width);
        lower->addWidget(combo_pulse_lower_unit);
        rows->addLayout(lower);
        // The upper bound starts at 5.0 and the lower at 1.0, both in ms, so the initial range is
        // not empty.
        spin_pulse_upper_width = time_box(QStringLiteral("spin_pulse_upper_width"), 5.0);
        combo_pulse_upper_unit = unit_box(QStringLiteral("combo_pulse_upper_unit"));
        auto* upper = new QHBoxLayout();
        upper->addWidget(spin_pulse_upper_width);
        upper->addWidget(combo_pulse_upper_unit);
        rows->addLayout(upper);
        // Stays hidden until a range condition is picked; _on_pulse_condition_changed then swaps
        // it with the single width row.
        pulse_range_widget->hide();
        form->addRow(width_label + QStringLiteral("范围(下限/上限):"), pulse_range_widget);
    } else {
        // The null pointer tells _on_pulse_condition_changed that there is no range row to show.
        pulse_range_widget = nullptr;
    }

    combo_pulse_coupling = named(new QComboBox(), QStringLiteral("combo_pulse_coupling"));
    add_coded(combo_pulse_coupling, capability_list(dev, QStringLiteral("trigger_couplings"), DEFAULT_COUPLINGS),
              COUPLING_NAMES);
    form->addRow(QStringLiteral("触发耦合:"), combo_pulse_coupling);
    // The combo is built in any case and merely hidden. addRow created the label from a string, so
    // the form has to be asked for it; hiding the field alone would leave the label standing.
    if (!capability_flag(dev, QStringLiteral("pulse_coupling"), true)) {
        combo_pulse_coupling->hide();
        if (QWidget* label = form->labelForField(combo_pulse_coupling))
            label->hide();
    }
    return page;
}

QWidget* OscilloscopePanel::_create_video_page()
{
    Oscilloscope* dev = device.get();
    auto* page = new QWidget();
    auto* form = new QFormLayout(page);
    combo_video_source = source_box(dev, QStringLiteral("combo_video_source"));
    form->addRow(QStringLiteral("触发源:"), combo_video_source);
    // The standards are shown untranslated, and _apply_video_trigger sends the current text as it
    // is. The driver's list must therefore hold the names its own setter accepts.
    combo_video_standard = text_box(QStringLiteral("combo_video_standard"),
                                    capability_list(dev, QStringLiteral("video_standards"), {"NTSC", "PAL"}));
    form->addRow(QStringLiteral("视频标准:"), combo_video_standard);
    spin_video_line = named(new ClampingIntSpinBox(), QStringLiteral("spin_video_line"));
    spin_video_line->setRange(1, 625);
    spin_video_line->setValue(1);
    form->addRow(QStringLiteral("视频行号:"), spin_video_line);
    combo_video_coupling = coupling_text_box(dev, QStringLiteral("combo_video_coupling"));
    form->addRow(QStringLiteral("触发耦合:"), combo_video_coupling);
    return page;
}

QWidget* OscilloscopePanel::_create_slope_page()
{
    Oscilloscope* dev = device.get();
    auto* page = new QWidget();
    auto* form = new QFormLayout(page);
    combo_slope_source = source_box(dev, QStringLiteral("combo_slope_source"));
    form->addRow(QStringLiteral("触发源:"), combo_slope_source);
    // The two spin box members are assigned inside the helper through its reference parameters.
    add_level_rows(form, spin_slope_upper, spin_slope_lower, QStringLiteral("slope"));
    slope_time_widget = time_row(spin_slope_time, combo_slope_time_unit, QStringLiteral("spin_slope_time"),
                                 QStringLiteral("combo_slope_time_unit"), QStringLiteral("slope_time_widget"));
    form->addRow(QStringLiteral("斜率时间:"), slope_time_widget);
    // These are plain texts without codes; SLOPE_CONDITION_MAP translates them at apply time, so
    // the three spellings must be keys of that table.
    combo_slope_condition = text_box(QStringLiteral("combo_slope_condition"), {"上升", "下降", "两者"});
    form->addRow(QStringLiteral("斜率条件:"), combo_slope_condition);
    combo_slope_coupling = coupling_text_box(dev, QStringLiteral("combo_slope_coupling"));
    form->addRow(QStringLiteral("触发耦合:"), combo_slope_coupling);
    return page;
}

// Builds one row per channel and a last row for the logic. With four channels CH1 to CH4 take grid
// rows 0 to 3 and the logic combo takes row 4.
QWidget* OscilloscopePanel::_create_pattern_page()
{
    auto* page = new QWidget();
    auto* grid = new QGridLayout(page);
    // Dropping the old entries keeps pointers from an earlier build, or from a device with more
    // channels, out of the map.
    combo_pattern_ch.clear();
    const int channels = device ? device->get_capability(QStringLiteral("channels"), 4) : 4;
    for (int n = 1; n <= channels; ++n) {
        const QString number = QString::number(n);
        grid->addWidget(new QLabel(QStringLiteral("CH") + number + QStringLiteral(":")), n - 1, 0);
        auto* box = text_box(QStringLiteral("combo_pattern_ch") + number, {"X", "0", "1"});
        box->setCurrentIndex(0);
        // Keyed by the channel number from 1, not by the grid row from 0; _apply_pattern_trigger
        // looks the combos up by the same number.
        combo_pattern_ch[n] = box;
        grid->addWidget(box, n - 1, 1);
    }
    grid->addWidget(new QLabel(QStringLiteral("逻辑条件:")), channels, 0);
    // Shown and sent in the same form, so no table stands between this combo and the driver.
    combo_pattern_logic = text_box(QStringLiteral("combo_pattern_logic"), {"AND", "NAND", "OR", "NOR"});
    grid->addWidget(combo_pattern_logic, channels, 1);
    return page;
}

QWidget* OscilloscopePanel::_create_duration_page()
{
    Oscilloscope* dev = device.get();
    auto* page = new QWidget();
    auto* form = new QFormLayout(page);
    combo_duration_source = source_box(dev, QStringLiteral("combo_duration_source"));
    form->addRow(QStringLiteral("触发源:"), combo_duration_source);
    duration_time_widget =
        time_row(spin_duration_time, combo_duration_time_unit, QStringLiteral("spin_duration_time"),
                 QStringLiteral("combo_duration_time_unit"), QStringLiteral("duration_time_widget"));
    form->addRow(QStringLiteral("持续时间:"), duration_time_widget);
    // The texts must be keys of DURATION_CONDITION_MAP, which has its own code for "等于".
    combo_duration_condition = text_box(QStringLiteral("combo_duration_condition"), {"小于", "大于", "等于"});
    form->addRow(QStringLiteral("条件:"), combo_duration_condition);
    combo_duration_coupling = coupling_text_box(dev, QStringLiteral("combo_duration_coupling"));
    form->addRow(QStringLiteral("触发耦合:"), combo_duration_coupling);
    return page;
}

QWidget* OscilloscopePanel::_create_timeout_page()
{
    Oscilloscope* dev = device.get();
    auto* page = new QWidget();
    auto* form = new QFormLayout(page);
    combo_timeout_source = source_box(dev, QStringLiteral("combo_timeout_source"));
    form->addRow(QStringLiteral("触发源:"), combo_timeout_source);
    // The value and unit members are set by time_row; the returned row is kept in a member as a
    // single handle on both.
    timeout_time_widget =
        time_row(spin_timeout_time, combo_timeout_time_unit, QStringLiteral("spin_timeout_time"),
                 QStringLiteral("combo_timeout_time_unit"), QStringLiteral("timeout_time_widget"));
    form->addRow(QStringLiteral("超时时间:"), timeout_time_widget);
    combo_timeout_coupling = coupling_text_box(dev, QStringLiteral("combo_timeout_coupling"));
    form->addRow(QStringLiteral("触发耦合:"), combo_timeout_coupling);
    return page;
}

QWidget* OscilloscopePanel::_create_runt_page()
{
    Oscilloscope* dev = device.get();
    auto* page = new QWidget();
    auto* form = new QFormLayout(page);
    combo_runt_source = source_box(dev, QStringLiteral("combo_runt_source"));
    form->addRow(QStringLiteral("触发源:"), combo_runt_source);
    add_level_rows(form, spin_runt_upper, spin_runt_lower, QStringLiteral("runt"));
    // Translated through RUNT_CONDITION_MAP when applied, so a new entry here needs a code there.
    combo_runt_condition = text_box(QStringLiteral("combo_runt_condition"), {"正脉冲", "负脉冲", "两者"});
    form->addRow(QStringLiteral("条件:"), combo_runt_condition);
    combo_runt_coupling = coupling_text_box(dev, QStringLiteral("combo_runt_coupling"));
    form->addRow(QStringLiteral("触发耦合:"), combo_runt_coupling);
    return page;
}

// Runs on a user's choice, once while the tab is built, and again when _show_trigger_mirror moves
// the type combo to another entry. The code comes from the item data, and the passed text matters
// only if that is empty.
void OscilloscopePanel::_on_trigger_type_changed(const QString& trig_type_cn)
{
    const QString code = selected_code(combo_trigger_type, TRIGGER_TYPE_MAP.value(trig_type_cn, "EDGE"));
    // "SLOPE" gives 3, the fourth page. A code that is not in the list gives -1, which the next
    // line turns into page 0.
    const int page = PAGE_ORDER.indexOf(code);
    trigger_stacked->setCurrentIndex(page < 0 ? 0 : page);
    // The common source row belongs to the edge trigger alone. The other pages bring their own
    // source combo, except the pattern page, which has an entry for each channel instead.
    const bool edge = code == QLatin1String("EDGE");
    if (_trigger_source_label)
        _trigger_source_label->setVisible(edge);
    combo_trigger_source->setVisible(edge);
}

void OscilloscopePanel::_on_pulse_condition_changed(const QString& condition_cn)
{
    // The comparison is with display texts, not codes, so these literals must equal the names of
    // WITHIN and OUTSIDE in PULSE_CONDITION_NAMES. With a changed wording there, the range row
    // would never appear.
    const bool range = condition_cn == QStringLiteral("在范围内") || condition_cn == QStringLiteral("在范围外");
    pulse_single_widget->setVisible(!range);
    if (pulse_range_widget)
        pulse_range_widget->setVisible(range);
}

// Sends the type, then the values of that type's page, then the mode, all inside one settings
// group. Afterwards it brings the controls in line with the scope if the group read it back, marks
// an armed single acquisition and writes the outcome to the log. Without a device it does nothing.
void OscilloscopePanel::apply_trigger_settings()
{
    if (!device)
        return;
    const MeasurePause pause(*this);   // resumes after the summary line, on every way out
    bool ok = true;
    // These flags live outside the try block because the steps after it need them. If an exception
    // cuts the group short, read_back is still false and the controls are left alone.
    bool read_back = false;
    bool mode_set = false;
    QString mode;
    const QString trig_type_cn = combo_trigger_type->currentText();
    const QString trig_type = selected_code(combo_trigger_type, TRIGGER_TYPE_MAP, "EDGE");
    try {
        // One report read for the whole apply.
        Oscilloscope::SettingsGroup group(*device);
        mode = selected_code(combo_trigger_mode, TRIGGER_MODE_MAP, TRIGGER_MODE_MAP.value("自动", "AUTO"));
        // The call stands before "&& ok" on purpose here and in the page methods. With the
        // operands swapped, the first failure would short-circuit every later setter; this way
        // each one still runs and one false keeps the total false.
        ok = device->set_trigger_type(trig_type) && ok;
        // The current page's values are sent and the other pages' are not. A type outside these
        // eight codes gets only its type and mode set.
        if (trig_type == QLatin1String("EDGE"))
            _apply_edge_trigger(ok);
        else if (trig_type == QLatin1String("PULSE"))
            _apply_pulse_trigger(ok);
        else if (trig_type == QLatin1String("VIDEO"))
            _apply_video_trigger(ok);
        else if (trig_type == QLatin1String("SLOPE"))
            _apply_slope_trigger(ok);
        else if (trig_type == QLatin1String("DURATION"))
            _apply_duration_trigger(ok);
        else if (trig_type == QLatin1String("TIMEOUT"))
            _apply_timeout_trigger(ok);
        else if (trig_type == QLatin1String("RUNT"))
            _apply_runt_trigger(ok);
        else if (trig_type == QLatin1String("PATTERN"))
            _apply_pattern_trigger(ok);
        // Last: a mode that arms an acquisition arms it with the trigger just set up.
        mode_set = device->set_trigger_mode(mode);
        ok = mode_set && ok;
        // Ended explicitly rather than left to the destructor, so that the group's result counts
        // towards ok and read_back can be asked afterwards.
        ok = group.end() && ok;
        read_back = group.read_back();
    } catch (const std::exception&) {
        ok = false;   // nothing may leave a slot; the group then counts as partly applied
    }
    // After a refusal the controls show what the scope holds, not what it refused.
    if (read_back)
        _show_trigger_mirror(trig_type);
    // A single acquisition the scope took is armed, whatever else of the group it refused.
    if (mode_set && mode == QLatin1String("SINGLE") && device->settings().acquisition_mode == QLatin1String("SINGLE"))
        _show_single_armed();
    // take_refusal is called on every normal pass, not only when ok is false. If _log_refusal
    // returns true, the general success or partial failure line is left out.
    if (_log_refusal("触发设置应用失败 (" + trig_type_cn + ")", device->take_refusal()))
        return;
    if (ok)
        _log("触发设置已应用 (" + trig_type_cn + ") ✓");
    else
        _log("触发部分设置应用失败 (" + trig_type_cn + ") ✗", QStringLiteral("WARNING"));
}

namespace {

// Selects the entry whose item data is the code; a code the combo does not offer changes nothing.
void show_code(QComboBox* combo, const QString& code)
{
    // A null combo takes the same path as an unknown code. Only combos filled by add_coded can
    // match, and a changed index emits the combo's usual signals.
    const int index = combo ? combo->findData(code) : -1;
    if (index >= 0)
        combo->setCurrentIndex(index);
}

}  // namespace

// Copies the driver's settings into the controls. Type and mode are set for every trigger; beyond
// that only the edge page is refreshed in full and the pulse page in its coupling, while the
// fields of the other pages keep what was entered. trig_type is the type that was just applied,
// which may differ from the one the scope holds.
void OscilloscopePanel::_show_trigger_mirror(const QString& trig_type)
{
    const ScopeSettings s = device->settings();
    // If this changes the entry, _on_trigger_type_changed runs at once and switches the visible
    // page as well.
    show_code(combo_trigger_type, s.trigger_type);
    show_code(combo_trigger_mode, s.trigger_mode);
    if (trig_type == QLatin1String("EDGE")) {
        // A reverse lookup from code to entry text, for example "EXT" to "外部". A source that was
        // not offered when the tab was built gives an empty string, and the combo stays as it is.
        const QString source = _source_cn_map.key(s.trigger_source);
        if (!source.isEmpty())
            combo_trigger_source->setCurrentText(source);
        spin_trigger_level->setValue(s.trigger_level.as_double());
        show_code(combo_trigger_slope, s.trigger_slope);
        show_code(combo_trigger_coupling, s.trigger_coupling);
    } else if (trig_type == QLatin1String("PULSE")) {
        show_code(combo_pulse_coupling, s.trigger_coupling);
    }
}

// Sends the four edge settings. The source combo has no item data, so its text goes through
// TRIGGER_SOURCE_MAP; a source missing there is sent under its displayed name, which for an
// untranslated entry is the code itself.
void OscilloscopePanel::_apply_edge_trigger(bool& ok)
{
    const QString source = selected_code(combo_trigger_source, TRIGGER_SOURCE_MAP, combo_trigger_source->currentText());
    const QString coupling = selected_code(combo_trigger_coupling, TRIGGER_COUPLING_MAP, "DC");
    ok = device->set_trigger_source(source) && ok;
    ok = device->set_trigger_coupling(coupling) && ok;
    ok = device->set_trigger_level(entered_value(spin_trigger_level)) && ok;
    const QString slope = selected_code(combo_trigger_slope, SLOPE_MAP, "RISING");
    ok = device->set_trigger_slope(slope) && ok;
}

// Sends level, source and condition first, then the parts that depend on the instrument or on the
// condition. The condition is read once, so the code sent and the choice between single width and
// range cannot disagree.
void OscilloscopePanel::_apply_pulse_trigger(bool& ok)
{
    ok = device->set_trigger_pulse_level(entered_value(spin_pulse_level)) && ok;
    const QString source = selected_code(combo_pulse_source, TRIGGER_SOURCE_MAP, combo_pulse_source->currentText());
    ok = device->set_trigger_pulse_source(source) && ok;
    const QString condition = selected_code(combo_pulse_condition, PULSE_CONDITION_MAP, "LESS");
    ok = device->set_trigger_pulse_condition(condition) && ok;

    if (device->get_capability(QStringLiteral("pulse_polarity"), false)) {
        const QString text = combo_pulse_polarity->currentText();
        // The polarity combo holds texts only: "正极性" is sent as "POSITIVE", and a text without an
        // entry is sent unchanged.
        ok = device->set_trigger_pulse_polarity(PULSE_POLARITY_MAP.value(text, text)) && ok;
    }

    if (condition == QLatin1String("WITHIN") || condition == QLatin1String("OUTSIDE")) {
        // The range boxes are created only for instruments with the pulse_range capability.
        // Testing the lower pair stands for all four, since the page builder makes them together.
        if (spin_pulse_lower_width && combo_pulse_lower_unit) {
            const double lower = _time_value_to_seconds(spin_pulse_lower_width, combo_pulse_lower_unit);
            const double upper = _time_value_to_seconds(spin_pulse_upper_width, combo_pulse_upper_unit);
            ok = device->set_trigger_pulse_width_lower(lower) && ok;
            ok = device->set_trigger_pulse_width_upper(upper) && ok;
        } else {
            _log(QStringLiteral("当前设备不支持脉冲宽度范围条件"), QStringLiteral("WARNING"));
        }
    } else {
        ok = device->set_trigger_pulse_width(_time_value_to_seconds(spin_pulse_width, combo_pulse_width_unit)) && ok;
    }

    // "DC" is sent too: skipping it would leave an earlier AC on the instrument while the log says applied.
    if (device->get_capability(QStringLiteral("pulse_coupling"), true) && combo_pulse_coupling) {
        const QString coupling = selected_code(combo_pulse_coupling, QStringLiteral("DC"));
        ok = device->set_trigger_coupling(coupling) && ok;
    }
}

void OscilloscopePanel::_apply_video_trigger(bool& ok)
{
    // "CH1" is used only when the combo has no current code, for instance because the driver
    // listed no sources.
    ok = device->set_trigger_video_source(selected_code(combo_video_source, QStringLiteral("CH1"))) && ok;
    if (combo_video_standard)
        ok = device->set_trigger_video_standard(combo_video_standard->currentText()) && ok;
    if (spin_video_line)
        ok = device->set_trigger_video_line(entered_value(spin_video_line)) && ok;
}

// Sends source, both levels, time and condition. The time is converted from the number and its
// unit first, and the condition is translated from its display text.
void OscilloscopePanel::_apply_slope_trigger(bool& ok)
{
    ok = device->set_trigger_slope_source(selected_code(combo_slope_source, QStringLiteral("CH1"))) && ok;
    ok = device->set_trigger_slope_upper(entered_value(spin_slope_upper)) && ok;
    ok = device->set_trigger_slope_lower(entered_value(spin_slope_lower)) && ok;
    ok = device->set_trigger_slope_time(_time_value_to_seconds(spin_slope_time, combo_slope_time_unit)) && ok;
    const QString cond_cn = combo_slope_condition->currentText();
    ok = device->set_trigger_slope_condition(SLOPE_CONDITION_MAP.value(cond_cn, cond_cn)) && ok;
}

void OscilloscopePanel::_apply_duration_trigger(bool& ok)
{
    ok = device->set_trigger_duration_source(selected_code(combo_duration_source, QStringLiteral("CH1"))) && ok;
    ok = device->set_trigger_duration_time(_time_value_to_seconds(spin_duration_time, combo_duration_time_unit)) && ok;
    const QString cond_cn = combo_duration_condition->currentText();
    // "等于" is sent as "WHEN" here. Using PULSE_CONDITION_MAP instead would send "EQUAL".
    ok = device->set_trigger_duration_condition(DURATION_CONDITION_MAP.value(cond_cn, cond_cn)) && ok;
}

// This trigger has no condition to send: the source and the time are all that is passed on.
void OscilloscopePanel::_apply_timeout_trigger(bool& ok)
{
    ok = device->set_trigger_timeout_source(selected_code(combo_timeout_source, QStringLiteral("CH1"))) && ok;
    ok = device->set_trigger_timeout_time(_time_value_to_seconds(spin_timeout_time, combo_timeout_time_unit)) && ok;
}

void OscilloscopePanel::_apply_runt_trigger(bool& ok)
{
    ok = device->set_trigger_runt_source(selected_code(combo_runt_source, QStringLiteral("CH1"))) && ok;
    ok = device->set_trigger_runt_upper(entered_value(spin_runt_upper)) && ok;
    ok = device->set_trigger_runt_lower(entered_value(spin_runt_lower)) && ok;
    const QString cond_cn = combo_runt_condition->currentText();
    // Turns "正脉冲" into "POSITIVE"; an unlisted text would reach the driver untranslated.
    ok = device->set_trigger_runt_condition(RUNT_CONDITION_MAP.value(cond_cn, cond_cn)) && ok;
}

// Collects the state of every channel and passes the list to the driver in a single call together
// with the logic operator. Channels left at "X" are included too, so the driver gets the full
// pattern and not just the channels in use.
void OscilloscopePanel::_apply_pattern_trigger(bool& ok)
{
    if (!combo_pattern_logic)
        return;
    std::vector<std::pair<int, QString>> patterns;
    const int num_ch = device->get_capability(QStringLiteral("channels"), 4);
    for (int ch = 1; ch <= num_ch; ++ch) {
        // find() is used because indexing with [] would insert a null combo for a channel that has
        // none. Such a channel is left out, which covers a channel count that differs from the one
        // the page was built with.
        const auto it = combo_pattern_ch.find(ch);
        if (it != combo_pattern_ch.end() && it->second)
            patterns.emplace_back(ch, it->second->currentText());
    }
    // With no channel combos there is nothing to send, and ok keeps the result of the earlier
    // steps.
    if (!patterns.empty())
        ok = device->set_trigger_pattern(patterns, combo_pattern_logic->currentText()) && ok;
}
