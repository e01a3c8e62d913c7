// The two mode pages of the pulse test window: continuous PWM (mode 1) and pulse burst (mode 2).
// Every widget is created without a parent and owned through its layout; the ones the window's
// operations use are kept as its attributes.
#include "pulse_test_window/pulse_test_window.h"
#include "panels/clamping_spin_box.h"
#include "pulse_test_window/window_styles.h"

#include <QComboBox>
#include <QFont>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

// The window's constructor names the same family in its own literals, so a change of font has to
// be made there too.
const QString FONT_FAMILY = QStringLiteral("Microsoft YaHei");

// No push button of the window is a default button: Enter in a field presses none of them.
QPushButton* page_button(const QString& text, int min_height, int min_width, const QString& style,
                         const QString& tooltip)
{
    auto* b = new QPushButton(text);
    b->setMinimumHeight(min_height);
    b->setMinimumWidth(min_width);
    b->setStyleSheet(style);
    b->setToolTip(tooltip);
    // Nothing can be pressed before a board is connected: _set_connected_state() enables the apply
    // and read buttons, and _update_button_states() the run buttons according to the board's
    // state.
    b->setEnabled(false);
    // A push button in a QDialog is auto-default unless told otherwise, and the window is a
    // QDialog. The flags are therefore cleared here, although the button has no parent yet.
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
}

QLabel* row_label(const QString& text, int min_width)
{
    auto* label = new QLabel(text);
    label->setFont(QFont(FONT_FAMILY, 12));
    label->setMinimumWidth(min_width);
    return label;
}

QComboBox* bias_combo()
{
    auto* combo = new QComboBox();
    // The order is a contract: index 0 means 0 V and index 1 means 5 V. _on_apply() passes the
    // index to bias_setting_from(), _on_read() sets it from the board's bias value, and the manual
    // switch sets 0 or 1 directly.
    combo->addItems({QStringLiteral("0V 偏置"), QStringLiteral("5V 偏置")});
    combo->setCurrentIndex(0);
    combo->setMinimumWidth(160);
    combo->setMaximumWidth(160);
    combo->setFont(QFont(FONT_FAMILY, 12));
    combo->setToolTip(QStringLiteral("偏置电压选择\n0V：无偏置\n5V：输出5V偏置"));
    return combo;
}

QPushButton* bias_button()
{
    // The text is more than a caption: _toggle_bias_5v_internal() compares it with BIAS_ON to
    // learn whether the bias is on. Unlike the buttons from page_button(), this one starts
    // enabled, and a click without a board only logs a warning.
    auto* b = new QPushButton(pulse_style::BIAS_OFF);
    b->setMinimumWidth(80);
    b->setMaximumWidth(100);
    b->setFont(QFont(FONT_FAMILY, 11));
    b->setStyleSheet(pulse_style::BIAS_OFF_STYLE);
    b->setToolTip(QStringLiteral("手动控制5V偏置输出\n仅空闲时可用"));
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
}

QFormLayout* params_form(QGroupBox* group, bool expanding)
{
    // Passing the group to the constructor installs the form as its layout, so the group owns the
    // form and the widgets added to it.
    auto* form = new QFormLayout(group);
    form->setSpacing(18);
    form->setLabelAlignment(Qt::AlignLeft);
    form->setFormAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Page 1 lets its fields grow with the form; page 2 keeps the growth policy of the current
    // style.
    if (expanding)
        form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    form->setHorizontalSpacing(25);
    return form;
}

QGroupBox* params_group(const QString& title)
{
    auto* group = new QGroupBox(title);
    // Child widgets inherit this font where they set none of their own, so it reaches further than
    // the title.
    group->setFont(QFont(FONT_FAMILY, 13, QFont::Bold));
    return group;
}

QLabel* info_label(const QString& text, const QString& background, const QString& colour)
{
    auto* info = new QLabel(text);
    info->setStyleSheet(QStringLiteral("background-color: %1;\npadding: 12px;\nborder-radius: 6px;\nfont-size: 14px;\n"
                                       "font-weight: bold;\ncolor: %2;")
                            .arg(background, colour));
    return info;
}

const QString APPLY_TIP = QStringLiteral("将参数设置写入设备\n需先连接设备");
const QString READ_TIP = QStringLiteral("从设备读取当前参数\n需先连接设备");

}  // namespace

// Builds the page that the constructor adds as tab 0, the index that _on_start() and _on_read()
// take as mode 1. It fills the widget members but connects only the value boxes and the bias
// button; the constructor connects the other buttons, so it has to call this first.
QWidget* PulseTestWindow::_create_mode1_page()
{
    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(20);

    layout->addWidget(info_label(QStringLiteral("模式1: 连续PWM输出 - 持续输出设定频率的脉冲信号，直到手动停止"),
                                 "#e3f2fd", "#1976D2"));

    QGroupBox* group = params_group(QStringLiteral("参数设置"));
    QFormLayout* params_layout = params_form(group, true);

    spin_freq = new FreqSpinBox();
    // The start value is set before the signal is connected: the slot reads spin_width and writes
    // spin_dead, and neither exists yet.
    spin_freq->setValue(1000.0);
    spin_freq->setMinimumWidth(220);
    spin_freq->setToolTip(QStringLiteral("输出脉冲频率（0.1Hz ~ 3MHz）\n支持单位切换：Hz/kHz/MHz"));
    connect(spin_freq, &UnitSpinBox::valueChanged, this, [this] { _auto_update_dead_time_mode1(); });
    params_layout->addRow(row_label(QStringLiteral("频率 (0.1Hz ~ 3MHz):"), 160), spin_freq);

    spin_width = new TimeSpinBoxNs();
    spin_width->setValue(1000.0);
    spin_width->setMinimumWidth(220);
    spin_width->setToolTip(QStringLiteral("脉冲高电平持续时间\n支持单位切换：ns/μs/ms"));
    // From here on a change of width recomputes the dead time, so nothing may change either box
    // until spin_dead has been created just below.
    connect(spin_width, &UnitSpinBox::valueChanged, this, [this] { _auto_update_dead_time_mode1(); });
    params_layout->addRow(row_label(QStringLiteral("脉宽 (高电平):"), 160), spin_width);

    spin_dead = new TimeSpinBoxNs(nullptr, true);
    // The same figure the dead-time rule gives for the start values: at 1000 Hz the 1000 ns pulse
    // is the shorter part of the period, and a tenth of it is 100 ns.
    spin_dead->setValue(100.0);
    spin_dead->setMinimumWidth(220);
    spin_dead->setToolTip(QStringLiteral("死区时间（默认自动计算）\n如需手动设置请启用编辑"));
    params_layout->addRow(row_label(QStringLiteral("死区时间:"), 160), spin_dead);

    combo_bias = bias_combo();
    btn_bias_5v = bias_button();
    connect(btn_bias_5v, &QPushButton::clicked, this, [this] { _on_toggle_bias_5v(); });
    auto* bias_layout = new QHBoxLayout();
    bias_layout->addWidget(combo_bias);
    bias_layout->addWidget(btn_bias_5v);
    params_layout->addRow(row_label(QStringLiteral("偏置设置:"), 120), bias_layout);
    layout->addWidget(group);

    btn_apply1 = page_button(QStringLiteral("应用参数"), 45, 150, pulse_style::APPLY, APPLY_TIP);
    btn_read1 = page_button(QStringLiteral("读取参数"), 45, 150, pulse_style::READ, READ_TIP);
    auto* btn_layout1 = new QHBoxLayout();
    btn_layout1->setSpacing(15);
    btn_layout1->addWidget(btn_apply1);
    btn_layout1->addWidget(btn_read1);
    // Adding the row to the page's layout gives the buttons their parent, and with it their owner.
    layout->addLayout(btn_layout1);

    btn_start1 = page_button(QStringLiteral("▶ 开始输出"), 50, 160, pulse_style::RUN_GREEN,
                             QStringLiteral("开始连续PWM输出\n输出将持续直到手动停止"));
    btn_stop1 = page_button(QStringLiteral("⏹ 停止输出"), 50, 160, pulse_style::RUN_RED, QStringLiteral("停止脉冲输出"));
    // Only this page has a pause button, so _update_button_states() handles one pause button but
    // two of start and stop.
    btn_pause_resume1 = page_button(QStringLiteral("⏸ 暂停"), 50, 120,
                                    pulse_style::RUN_ORANGE,
                                    QStringLiteral("暂停/恢复输出"));
    auto* btn_layout2 = new QHBoxLayout();
    btn_layout2->setSpacing(15);
    btn_layout2->addWidget(btn_start1);
    btn_layout2->addWidget(btn_stop1);
    btn_layout2->addWidget(btn_pause_resume1);
    layout->addLayout(btn_layout2);
    layout->addStretch();
    return page;
}

// Builds the page that the constructor adds as tab 1, which the run and read operations take as
// mode 2. As on page 1, the apply, read and run buttons are left for the constructor to connect.
QWidget* PulseTestWindow::_create_mode2_page()
{
    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(20);

    layout->addWidget(info_label(QStringLiteral("模式2: 脉冲串输出 - 输出指定个数的脉冲，可设置延时、脉宽和间隔"),
                                 "#fff3e0", "#F57C00"));

    QGroupBox* group = params_group(QStringLiteral("脉冲参数"));
    QFormLayout* params_layout = params_form(group, false);

    spin_count = new ClampingIntSpinBox();
    // The upper end lies within int, and a larger count read from the board cannot be shown in
    // this box; lbl_target_count shows it in full.
    spin_count->setRange(1, 1000000000);
    // lbl_target_count below starts with the same 10; change both together, since the label does
    // not follow the box while it is edited.
    spin_count->setValue(10);
    spin_count->setMinimumWidth(200);
    spin_count->setFont(QFont(FONT_FAMILY, 12));
    spin_count->setToolTip(QStringLiteral("输出的脉冲总数（1 ~ 10亿）"));
    auto* count_layout = new QHBoxLayout();
    count_layout->addWidget(spin_count);
    count_layout->addStretch();
    params_layout->addRow(row_label(QStringLiteral("脉冲个数:"), 140), count_layout);

    spin_width2 = new TimeSpinBoxNs();
    spin_width2->setValue(10000.0);
    spin_width2->setMinimumWidth(220);
    spin_width2->setToolTip(QStringLiteral("脉冲高电平持续时间\n支持单位切换：ns/μs/ms"));
    // The slot reads spin_interval and writes spin_dead2, both created further down, so the width
    // must not change before they exist.
    connect(spin_width2, &UnitSpinBox::valueChanged, this, [this] { _auto_update_dead_time_mode2(); });
    params_layout->addRow(row_label(QStringLiteral("高电平时间:"), 140), spin_width2);

    // Delay and interval are held in microseconds, while width and dead time are in nanoseconds.
    // The delay has no part in the dead-time rule, so its box is not connected to the update.
    spin_delay = new TimeSpinBoxUs();
    spin_delay->setValue(0);
    spin_delay->setMinimumWidth(220);
    spin_delay->setToolTip(QStringLiteral("第一个脉冲前的延迟时间\n支持单位切换：μs/ms/s"));
    params_layout->addRow(row_label(QStringLiteral("起始延时:"), 140), spin_delay);

    spin_interval = new TimeSpinBoxUs();
    spin_interval->setValue(1000.0);
    spin_interval->setMinimumWidth(220);
    spin_interval->setToolTip(QStringLiteral("相邻两个脉冲之间的间隔时间\n支持单位切换：μs/ms/s"));
    // Width and interval lead to the same update because the shorter of the two decides the dead
    // time.
    connect(spin_interval, &UnitSpinBox::valueChanged, this, [this] { _auto_update_dead_time_mode2(); });
    params_layout->addRow(row_label(QStringLiteral("相邻脉冲间隔:"), 140), spin_interval);

    spin_dead2 = new TimeSpinBoxNs(nullptr, true);
    spin_dead2->setValue(100.0);
    spin_dead2->setMinimumWidth(220);
    spin_dead2->setToolTip(QStringLiteral("死区时间（默认自动计算）\n如需手动设置请启用编辑"));
    params_layout->addRow(row_label(QStringLiteral("死区时间:"), 140), spin_dead2);

    combo_bias2 = bias_combo();
    btn_bias_5v_2 = bias_button();
    connect(btn_bias_5v_2, &QPushButton::clicked, this, [this] { _on_toggle_bias_5v_mode2(); });
    auto* bias2_layout = new QHBoxLayout();
    bias2_layout->addWidget(combo_bias2);
    bias2_layout->addWidget(btn_bias_5v_2);
    params_layout->addRow(row_label(QStringLiteral("偏置设置:"), 120), bias2_layout);
    layout->addWidget(group);

    auto* count_frame = new QFrame();
    count_frame->setStyleSheet(QStringLiteral("background-color: #e8f5e9; padding: 10px; border-radius: 6px;"));
    auto* frame_layout = new QHBoxLayout(count_frame);
    frame_layout->setContentsMargins(15, 10, 15, 10);
    frame_layout->addWidget(new QLabel(QStringLiteral("已输出脉冲:")));
    // Written by _update_status_display() together with the window's general pulse counter, so
    // both show the same number.
    lbl_burst_count = new QLabel(QStringLiteral("0"));
    lbl_burst_count->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold; color: #4CAF50;"));
    frame_layout->addWidget(lbl_burst_count);
    frame_layout->addWidget(new QLabel(QStringLiteral("  /  目标:")));
    // Changes when parameters are applied in mode 2 or read with this tab in front.
    lbl_target_count = new QLabel(QStringLiteral("10"));
    lbl_target_count->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold;"));
    frame_layout->addWidget(lbl_target_count);
    frame_layout->addStretch();
    layout->addWidget(count_frame);

    btn_apply2 = page_button(QStringLiteral("应用参数"), 45, 150, pulse_style::APPLY, APPLY_TIP);
    btn_read2 = page_button(QStringLiteral("读取参数"), 45, 150, pulse_style::READ, READ_TIP);
    auto* btn_layout1 = new QHBoxLayout();
    btn_layout1->setSpacing(15);
    btn_layout1->addWidget(btn_apply2);
    btn_layout1->addWidget(btn_read2);
    layout->addLayout(btn_layout1);

    btn_start2 = page_button(QStringLiteral("▶ 开始输出"), 50, 180, pulse_style::RUN_GREEN,
                             QStringLiteral("开始脉冲串输出\n将输出指定个数的脉冲后自动停止"));
    btn_stop2 = page_button(QStringLiteral("⏹ 停止输出"), 50, 180, pulse_style::RUN_RED, QStringLiteral("立即停止脉冲输出"));
    auto* btn_layout2 = new QHBoxLayout();
    btn_layout2->setSpacing(15);
    btn_layout2->addWidget(btn_start2);
    btn_layout2->addWidget(btn_stop2);
    layout->addLayout(btn_layout2);
    layout->addStretch();
    return page;
}
