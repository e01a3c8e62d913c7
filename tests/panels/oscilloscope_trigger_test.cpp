// The oscilloscope panel's trigger tab: its pages as the instrument's capabilities shape them, the page
// switching, and the trigger apply with the exact traffic each simulated scope receives.
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTimer>

#include <functional>

#include "common/console.h"
#include "scope_panel_test_support.h"
#include "support/open_watch.h"

namespace {

// Returns the entries in display order, so comparing the result with a list checks count, order
// and spelling at once. An empty combo gives an empty list.
QStringList item_texts(const QComboBox* combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i);
    return out;
}

// Reads each entry's user data as a string. An entry added without data has an invalid QVariant,
// which converts to an empty string, so "" in an expected list stands for an entry that has no
// code of its own and is known by its text.
QStringList item_codes(const QComboBox* combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemData(i).toString();
    return out;
}

// Selects by exact, case-sensitive text; the first match wins if two entries share it. The helper
// returns void because ASSERT_GE needs that. A failed ASSERT leaves this helper but not the
// calling test, so the test is marked failed and runs on with the old selection.
void choose(QComboBox* combo, const QString& text)
{
    const int index = combo->findText(text);
    ASSERT_GE(index, 0) << text.toStdString();
    combo->setCurrentIndex(index);
}

// The label of a form row, or empty when the field stands in no row of its form.
QString row_label(QWidget* field)
{
    // Climbs from the field to the nearest ancestor that has a form layout and asks that form
    // alone. A field placed inside a container of its own is not a direct row member, so it gives
    // an empty string even when the container stands in a row; ask for the container instead, as
    // the tests do with pulse_single_widget.
    for (QWidget* w = field->parentWidget(); w; w = w->parentWidget()) {
        if (auto* form = qobject_cast<QFormLayout*>(w->layout())) {
            auto* label = qobject_cast<QLabel*>(form->labelForField(field));
            return label ? label->text() : QString();
        }
    }
    return {};
}

// The panel's log lines ("[LEVEL] message") among the console lines.
QStringList log_lines(const ConsoleCapture& capture)
{
    // Keeps lines that begin with '[' and drops the rest. Plain console lines such as "未发送: ..."
    // carry no level, so a test that needs them must read capture.lines() itself.
    QStringList out;
    for (const QString& line : capture.lines()) {
        if (line.startsWith('['))
            out << line;
    }
    return out;
}

}  // namespace

TEST(ScopeTriggerTab, BuildsFromThePanelDefaultsWithoutADriver)
{
    // With a null driver the panel must still build each page from built-in lists. These are
    // shorter than what a driver brings: one trigger type, two sources and two couplings.
    OscilloscopePanel panel(nullptr);
    EXPECT_EQ(item_texts(panel.combo_trigger_type), QStringList{"边沿"});
    EXPECT_EQ(item_codes(panel.combo_trigger_type), QStringList{"EDGE"});
    EXPECT_EQ(item_texts(panel.combo_trigger_source), (QStringList{"CH1", "CH2"}));
    EXPECT_EQ(item_codes(panel.combo_trigger_source), (QStringList{"", ""}));   // texts only, read through the map
    EXPECT_EQ(item_texts(panel.combo_trigger_mode), (QStringList{"自动", "普通", "单次"}));
    EXPECT_EQ(item_codes(panel.combo_trigger_mode), (QStringList{"AUTO", "NORMAL", "SINGLE"}));
    EXPECT_EQ(item_texts(panel.combo_trigger_slope), (QStringList{"上升沿", "下降沿"}));
    EXPECT_EQ(item_codes(panel.combo_trigger_coupling), (QStringList{"DC", "AC"}));
    // The stack holds eight pages although the type combo offers a single entry. Pages do not
    // depend on the offered types, so a page index keeps its meaning for each instrument.
    EXPECT_EQ(panel.trigger_stacked->count(), 8);
    EXPECT_EQ(panel.trigger_stacked->currentIndex(), 0);
    EXPECT_FALSE(panel._trigger_source_label->isHidden());
    EXPECT_FALSE(panel.combo_trigger_source->isHidden());
    EXPECT_EQ(panel.lbl_trigger_state->text(), "触发状态: --");
    EXPECT_EQ(panel.spin_trigger_level->minimum(), -100.0);
    EXPECT_EQ(panel.spin_trigger_level->maximum(), 100.0);
    EXPECT_EQ(panel.spin_trigger_level->singleStep(), 0.01);
    EXPECT_EQ(panel.spin_trigger_level->suffix(), " V");

    // pulse page: no polarity row, no range row, coupling row shown
    EXPECT_EQ(item_texts(panel.combo_pulse_condition), (QStringList{"小于", "大于"}));
    EXPECT_EQ(item_texts(panel.combo_pulse_polarity), (QStringList{"正极性", "负极性"}));
    // The polarity combo exists but is hidden and belongs to no form row, so code that reads it
    // needs no null check. The range inputs below differ: they are null pointers here and must be
    // tested before use.
    EXPECT_TRUE(panel.combo_pulse_polarity->isHidden());
    EXPECT_EQ(row_label(panel.combo_pulse_polarity), QString());
    EXPECT_EQ(panel.pulse_range_widget, nullptr);
    EXPECT_EQ(panel.spin_pulse_lower_width, nullptr);
    EXPECT_EQ(panel.combo_pulse_upper_unit, nullptr);
    EXPECT_EQ(row_label(panel.pulse_single_widget), "脉冲宽度:");
    // Number and unit are separate controls. The default of 1.0 with "ms" is what the apply tests
    // later see on the wire as 0.001 seconds.
    EXPECT_EQ(panel.spin_pulse_width->value(), 1.0);
    EXPECT_EQ(panel.combo_pulse_width_unit->currentText(), "ms");
    // The microsecond entry is spelt with the Greek letter mu, U+03BC, not the micro sign U+00B5.
    // The two look alike but do not compare equal, so a lookup by text has to use the same
    // character.
    EXPECT_EQ(item_texts(panel.combo_pulse_width_unit), (QStringList{"ns", "\u03bcs", "ms", "s"}));
    EXPECT_FALSE(panel.combo_pulse_coupling->isHidden());

    // the other pages
    EXPECT_EQ(item_codes(panel.combo_video_source), (QStringList{"CH1", "CH2"}));
    EXPECT_EQ(item_texts(panel.combo_video_standard), (QStringList{"NTSC", "PAL"}));
    EXPECT_EQ(item_codes(panel.combo_video_standard), (QStringList{"", ""}));
    EXPECT_EQ(panel.spin_video_line->value(), 1);
    EXPECT_EQ(panel.spin_video_line->maximum(), 625);
    EXPECT_EQ(panel.spin_slope_upper->value(), 0.05);
    EXPECT_EQ(panel.spin_slope_lower->value(), -0.05);
    EXPECT_EQ(panel.combo_slope_time_unit->currentText(), "ms");
    EXPECT_EQ(item_codes(panel.combo_slope_coupling), (QStringList{"", ""}));
    // The pattern combos are keyed by channel number starting at 1, so at(4) is the fourth channel
    // and not one past the end.
    EXPECT_EQ(panel.combo_pattern_ch.size(), 4u);
    EXPECT_EQ(item_texts(panel.combo_pattern_ch.at(4)), (QStringList{"X", "0", "1"}));
    EXPECT_EQ(item_texts(panel.combo_pattern_logic), (QStringList{"AND", "NAND", "OR", "NOR"}));
    EXPECT_EQ(item_texts(panel.combo_duration_condition), (QStringList{"小于", "大于", "等于"}));
    EXPECT_EQ(item_texts(panel.combo_runt_condition), (QStringList{"正脉冲", "负脉冲", "两者"}));
    EXPECT_EQ(panel.spin_timeout_time->maximum(), 1000000.0);

    // the name tables: "等于" means WHEN for a duration but EQUAL for a pulse
    EXPECT_EQ(OscilloscopePanel::DURATION_CONDITION_MAP.value("等于"), "WHEN");
    // Both maps translate the same visible text, so swapping them would still yield a code, but
    // the wrong one. The TekDuration case below shows the result in traffic:
    // "TRIGGER:A:DURATION:WHEN WHEN", where the second WHEN is the value.
    EXPECT_EQ(OscilloscopePanel::PULSE_CONDITION_MAP.value("等于"), "EQUAL");
    // Compares addresses, not contents: both names must refer to one map, so that an entry changed
    // through one name is seen through the other.
    EXPECT_EQ(&panel.TRIGGER_SOURCE_MAP, &panel._source_cn_map);

    // every control can be found by its member name
    for (const auto& [name, widget] : std::vector<std::pair<const char*, QWidget*>>{
             {"combo_trigger_type", panel.combo_trigger_type},
             {"combo_trigger_source", panel.combo_trigger_source},
             {"spin_trigger_level", panel.spin_trigger_level},
             {"combo_pulse_polarity", panel.combo_pulse_polarity},
             {"pulse_single_widget", panel.pulse_single_widget},
             {"spin_video_line", panel.spin_video_line},
             {"combo_slope_time_unit", panel.combo_slope_time_unit},
             {"combo_pattern_ch3", panel.combo_pattern_ch.at(3)},
             {"combo_pattern_logic", panel.combo_pattern_logic},
             {"spin_runt_lower", panel.spin_runt_lower},
             {"lbl_trigger_state", panel.lbl_trigger_state}}) {
        // findChild searches by objectName through the whole widget tree, so this holds the object
        // names equal to the member names. The pattern combos get their channel number appended,
        // as in combo_pattern_ch3.
        EXPECT_EQ(panel.findChild<QWidget*>(name), widget) << name;
    }
}

TEST(ScopeTriggerTab, NoDriverApplySendsAndLogsNothing)
{
    OscilloscopePanel panel(nullptr);
    panel.is_continuous_measure = true;
    // The stored interval of 5000 differs from the running 1000 on purpose. If the apply stopped
    // and restarted the timer, the interval would read 5000 afterwards, so the unchanged 1000
    // proves that the call left the timer alone.
    panel._refresh_interval = 5000;
    panel.timer->start(1000);
    ConsoleCapture capture;
    panel.apply_trigger_settings();
    EXPECT_TRUE(capture.lines().isEmpty());
    EXPECT_TRUE(panel.timer->isActive());
    EXPECT_EQ(panel.timer->interval(), 1000);   // neither stopped nor restarted
}

TEST(ScopeTriggerTab, InstrumentCapabilitiesShapeThePages)
{
    // One row of expectations per instrument. The three flags cover separate things: whether the
    // polarity row exists, whether the range inputs were created at all, and whether the coupling
    // row is visible.
    struct Case {
        const char* maker;
        const char* model;
        QStringList types;
        QStringList sources;
        int pattern_channels;
        bool polarity_row;
        bool range_row;
        bool coupling_shown;
        const char* width_label;
    };
    const QStringList all_types = {"边沿", "脉冲", "视频", "斜率", "码型", "持续", "超时", "矮脉冲"};
    const QStringList all_sources = {"CH1", "CH2", "CH3", "CH4", "外部", "市电"};
    // The rows differ where the panel has to branch. The MDO32 has two channels, so CH3 and CH4
    // vanish from its sources, and it shows the pulse coupling that the MDO34 hides. mid(0, 6)
    // keeps the first six types for the DS1054Z, leaving out "超时" and "矮脉冲".
    for (const Case& c : {
             Case{"TEKTRONIX", "MDO34", all_types, all_sources, 4, true, true, false, "时限"},
             Case{"TEKTRONIX", "MDO32", all_types, {"CH1", "CH2", "外部", "市电"}, 2, true, true, true, "宽度"},
             Case{"KEYSIGHT", "", all_types, all_sources, 4, true, true, true, "宽度"},
             Case{"RIGOL", "DS1054Z", all_types.mid(0, 6), all_sources, 4, false, false, false, "宽度"},
         }) {
        // Adds maker and model to each failure message in this pass; without it a failure in the
        // loop would not tell which instrument it belongs to.
        SCOPED_TRACE(std::string(c.maker) + " " + c.model);
        ScopePanelBench rig(c.maker, c.model);
        auto panel = rig.make_panel();
        EXPECT_EQ(settled(rig), QStringList{});   // building asks the driver only
        EXPECT_EQ(item_texts(panel->combo_trigger_type), c.types);
        EXPECT_EQ(item_texts(panel->combo_trigger_source), c.sources);
        EXPECT_EQ(panel->TRIGGER_SOURCE_MAP.value("外部"), "EXT");
        EXPECT_EQ(panel->TRIGGER_SOURCE_MAP.value("市电"), "LINE");
        EXPECT_EQ(item_texts(panel->combo_runt_source), c.sources);
        // "市电" is the last source in each row, so the last code must be LINE. This combo carries
        // codes as item data, while the top-row source is translated through TRIGGER_SOURCE_MAP.
        EXPECT_EQ(item_codes(panel->combo_runt_source).last(), "LINE");
        EXPECT_EQ(item_texts(panel->combo_timeout_coupling), (QStringList{"DC", "AC", "低频抑制", "高频抑制"}));
        EXPECT_EQ(item_texts(panel->combo_video_standard), (QStringList{"NTSC", "PAL", "SECAM"}));

        EXPECT_EQ(int(panel->combo_pattern_ch.size()), c.pattern_channels);
        // A two-channel scope must have no third pattern combo in the widget tree, not merely a
        // hidden one, so the lookup by name has to return null there.
        EXPECT_EQ(panel->findChild<QComboBox*>("combo_pattern_ch3") != nullptr, c.pattern_channels >= 3);

        EXPECT_EQ(row_label(panel->combo_pulse_polarity), c.polarity_row ? "触发极性:" : "");
        EXPECT_EQ(panel->combo_pulse_polarity->isHidden(), !c.polarity_row);
        // The wording varies by instrument and is built into two labels. With "时限" the single row
        // reads "脉冲时限:" and the range row "时限范围(下限/上限):".
        const QString w = QString::fromUtf8(c.width_label);
        EXPECT_EQ(row_label(panel->pulse_single_widget), "脉冲" + w + ":");
        // An ASSERT because the block below dereferences the widget. Its failure ends the whole
        // test, so the remaining instruments are not checked in that run.
        ASSERT_EQ(panel->pulse_range_widget != nullptr, c.range_row);
        if (c.range_row) {
            EXPECT_EQ(row_label(panel->pulse_range_widget), w + "范围(下限/上限):");
            // The range row starts hidden because the starting condition, "小于", needs a single
            // width. Its upper value starts at 5.0, which the range cases below see sent as 0.005.
            EXPECT_TRUE(panel->pulse_range_widget->isHidden());
            EXPECT_EQ(panel->spin_pulse_upper_width->value(), 5.0);
        }
        EXPECT_EQ(panel->combo_pulse_coupling->isHidden(), !c.coupling_shown);
        auto* form = qobject_cast<QFormLayout*>(panel->combo_pulse_coupling->parentWidget()->layout());
        ASSERT_NE(form, nullptr);
        // Hiding a field does not by itself hide its label in a QFormLayout, so the label's state
        // is checked separately. Otherwise a lone caption could remain on the page.
        EXPECT_EQ(form->labelForField(panel->combo_pulse_coupling)->isHidden(), !c.coupling_shown);
        EXPECT_EQ(panel->combo_pulse_coupling->count(), 4);   // still filled when hidden
    }
}

TEST(ScopeTriggerPages, TypeChoosesThePageAndTheTopRowSource)
{
    ScopePanelBench rig("TEKTRONIX", "MDO34");
    auto panel = rig.make_panel();
    // The order of this list is the page order: the expected index is the text's position, so "脉冲"
    // must give page 1 and "矮脉冲" page 7.
    const QStringList texts = {"边沿", "脉冲", "视频", "斜率", "码型", "持续", "超时", "矮脉冲"};
    // Starts with "脉冲" because the panel opens on the edge type, and choosing the current entry
    // again emits no change. The list comes back to "边沿" twice to prove that the source row
    // reappears after having been hidden.
    for (const QString& text : QStringList{"脉冲", "边沿", "视频", "斜率", "码型", "持续", "超时", "矮脉冲", "边沿"}) {
        choose(panel->combo_trigger_type, text);
        EXPECT_EQ(panel->trigger_stacked->currentIndex(), texts.indexOf(text)) << text.toStdString();
        const bool edge = text == QStringLiteral("边沿");
        EXPECT_EQ(panel->_trigger_source_label->isHidden(), !edge);
        EXPECT_EQ(panel->combo_trigger_source->isHidden(), !edge);
    }

    // A code outside the eight: page 0, but the edge's source row stays hidden.
    choose(panel->combo_trigger_type, "脉冲");
    panel->combo_trigger_type->addItem("FOO", "FOO");
    choose(panel->combo_trigger_type, "FOO");
    EXPECT_EQ(panel->trigger_stacked->currentIndex(), 0);
    EXPECT_TRUE(panel->combo_trigger_source->isHidden());

    // Without entries the text's fallback is the edge page.
    choose(panel->combo_trigger_type, "脉冲");
    // clear() leaves the combo with no current entry, hence no code. That case is treated as the
    // edge type with its source row shown, in contrast to the unknown code above, which lands on
    // the same page with the row hidden.
    panel->combo_trigger_type->clear();
    EXPECT_EQ(panel->trigger_stacked->currentIndex(), 0);
    EXPECT_FALSE(panel->combo_trigger_source->isHidden());
}

// The trigger state is the scope's own reply: shown as text, markup in it names no file opened.
TEST(ScopeTriggerPages, TheTriggerStateShowsTheScopesReplyAsText)
{
    HostileText hostile;
    OpenWatch watch(hostile.file);
    // Without a working watch the count of opens would stay at zero whatever the panel did, so the
    // test stops here rather than pass without proof.
    ASSERT_TRUE(watch.watching());
    ScopePanelBench rig("KEYSIGHT");
    // A copy for the handler to capture by value, so the reply it returns does not depend on the
    // lifetime of the hostile object.
    const QString reply = hostile.text;
    rig.sim->on("TRIGger:STATe?", [reply](const ScpiCall&) { return ScpiReply::text(reply); });
    auto panel = rig.make_panel();
    // Forcing a trigger is what makes the panel ask for the trigger state, and so puts the
    // simulated reply into the label.
    panel->on_force_trigger();
    EXPECT_EQ(panel->lbl_trigger_state->text(), "触发状态: " + hostile.text);
    EXPECT_EQ(panel->lbl_trigger_state->textFormat(), Qt::PlainText);
    // Draws the panel before the count is read, so a file opened while painting would be counted
    // as well as one opened when the text was set.
    paint_window(panel.get());
    EXPECT_EQ(watch.opens(), 0);
}

TEST(ScopeTriggerPages, RangeConditionsSwapTheWidthInputs)
{
    ScopePanelBench rig("TEKTRONIX", "MDO34");
    auto panel = rig.make_panel();
    choose(panel->combo_pulse_condition, "在范围内");
    EXPECT_TRUE(panel->pulse_single_widget->isHidden());
    EXPECT_FALSE(panel->pulse_range_widget->isHidden());
    // Goes back to a single-width condition between the two range conditions, so each swap is seen
    // in both directions and "在范围外" has a real change to make.
    choose(panel->combo_pulse_condition, "小于");
    EXPECT_FALSE(panel->pulse_single_widget->isHidden());
    EXPECT_TRUE(panel->pulse_range_widget->isHidden());
    choose(panel->combo_pulse_condition, "在范围外");
    EXPECT_TRUE(panel->pulse_single_widget->isHidden());
    EXPECT_FALSE(panel->pulse_range_widget->isHidden());

    // Without range inputs a range condition leaves the width row empty.
    ScopePanelBench rigol("RIGOL", "DS1054Z");
    auto bare = rigol.make_panel();
    // The entry is added by hand to bring about a range condition on a panel whose range widget is
    // null. The change handler then has to hide the single width without touching the missing
    // widget.
    bare->combo_pulse_condition->addItem("在范围外", "OUTSIDE");
    choose(bare->combo_pulse_condition, "在范围外");
    EXPECT_TRUE(bare->pulse_single_widget->isHidden());
    EXPECT_EQ(bare->pulse_range_widget, nullptr);
}

namespace {

// One apply run: which instrument, which type, what the user changes first, and what must come
// out. The name also becomes part of the test's name, so it has to be unique and made of letters,
// digits or underscores.
struct ApplyCase {
    const char* name;
    const char* maker;
    const char* model;
    const char* type_text;
    // Runs on the finished panel before type_text is chosen, so it may add the very type entry
    // that the test then selects.
    std::function<void(OscilloscopePanel&)> setup;
    QStringList traffic;   // after the group's one clear of the report
    // The lines with a "[LEVEL]" prefix, as log_lines() filters them, compared as a whole list: an
    // additional warning fails the case just as a missing one does.
    QStringList log;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as ApplyCase. With it, failures show the case name instead of a dump of the object's
// bytes.
void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }


// The expected traffic follows one pattern: the type first, then the page's own settings, then the
// mode, and last the query for the scope's error report, "*ESR?" on Tektronix and "SYST:ERR?" on
// the other two. The order is part of the expectation, since the lists are compared element by
// element.
std::vector<ApplyCase> apply_cases()
{
    // For cases that apply the panel's starting values untouched.
    auto none = [](OscilloscopePanel&) {};
    return {
        // ---- Tektronix MDO34: PULSEWidth dialect, width range, polarity, no pulse coupling ----
        {"TekEdgeDefaults", "TEKTRONIX", "MDO34", "边沿", none,
         {"TRIGGER:A:TYPE EDGE", "TRIGGER:A:EDGE:SOURCE CH1", "TRIGGER:A:EDGE:COUPLING DC", "TRIGGER:A:LEVEL 0.0",
          "TRIGGER:A:EDGE:SLOPE RISE", "TRIGGER:A:MODE AUTO", "*ESR?"},
         {"[INFO] 触发设置已应用 (边沿) ✓"}},
        {"TekEdgeChosen", "TEKTRONIX", "MDO34", "边沿",
         [](OscilloscopePanel& p) {
             // The choices are made in another order than they are sent: the mode is set first
             // here and goes out last. Texts become codes on the way, "外部" to EXT, "高频抑制" to HFREJ
             // and "上升/下降" to BOTH.
             choose(p.combo_trigger_mode, "普通");
             choose(p.combo_trigger_source, "外部");
             choose(p.combo_trigger_coupling, "高频抑制");
             p.spin_trigger_level->setValue(1.25);
             choose(p.combo_trigger_slope, "上升/下降");
         },
         {"TRIGGER:A:TYPE EDGE", "TRIGGER:A:EDGE:SOURCE EXT", "TRIGGER:A:EDGE:COUPLING HFREJ", "TRIGGER:A:LEVEL 1.25",
          "TRIGGER:A:EDGE:SLOPE BOTH", "TRIGGER:A:MODE NORMAL", "*ESR?"},
         {"[INFO] 触发设置已应用 (边沿) ✓"}},
        {"TekPulseDefaults", "TEKTRONIX", "MDO34", "脉冲", none,
         {"TRIGGER:A:TYPE PULSE", "TRIGGER:A:PULSE:CLASS WIDTH", "TRIGGER:A:LEVEL 0.0",
          "TRIGGER:A:PULSEWidth:SOUrce CH1", "TRIGGER:A:PULSEWidth:WHEn LESSthan",
          "TRIGGER:A:PULSEWidth:POLarity POSitive", "TRIGGER:A:PULSEWidth:WIDth 0.001", "TRIGGER:A:MODE AUTO",
          "*ESR?"},
         {"[INFO] 触发设置已应用 (脉冲) ✓"}},
        {"TekPulseRange", "TEKTRONIX", "MDO34", "脉冲",
         [](OscilloscopePanel& p) {
             choose(p.combo_pulse_source, "CH3");
             // A range condition replaces the one WIDth command with two limits. The untouched
             // inputs of 1.0 ms and 5.0 ms go out in seconds as LOWLimit 0.001 and HIGHLimit
             // 0.005.
             choose(p.combo_pulse_condition, "在范围内");
             choose(p.combo_pulse_polarity, "负极性");
         },
         {"TRIGGER:A:TYPE PULSE", "TRIGGER:A:PULSE:CLASS WIDTH", "TRIGGER:A:LEVEL 0.0",
          "TRIGGER:A:PULSEWidth:SOUrce CH3", "TRIGGER:A:PULSEWidth:WHEn WIThin",
          "TRIGGER:A:PULSEWidth:POLarity NEGative", "TRIGGER:A:PULSEWidth:LOWLimit 0.001",
          "TRIGGER:A:PULSEWidth:HIGHLimit 0.005", "TRIGGER:A:MODE AUTO", "*ESR?"},
         {"[INFO] 触发设置已应用 (脉冲) ✓"}},
        {"TekVideo", "TEKTRONIX", "MDO34", "视频",
         [](OscilloscopePanel& p) {
             choose(p.combo_video_standard, "SECAM");
             p.spin_video_line->setValue(625);
         },
         {"TRIGGER:A:TYPE VIDEO", "TRIGGER:A:VIDEO:SOURCE CH1", "TRIGGER:A:VIDEO:STANDARD SECAM",
          "TRIGGER:A:VIDEO:LINE 625", "TRIGGER:A:MODE AUTO", "*ESR?"},
         {"[INFO] 触发设置已应用 (视频) ✓"}},
        {"TekSlope", "TEKTRONIX", "MDO34", "斜率", none,
         {"TRIGGER:A:TYPE SLOPE", "TRIGGER:A:SLOPE:SOURCE CH1", "TRIGGER:A:SLOPE:UPPERlevel 0.05",
          "TRIGGER:A:SLOPE:LOWERlevel -0.05", "TRIGGER:A:SLOPE:TIME 0.001", "TRIGGER:A:SLOPE:SLOPe RISE",
          "TRIGGER:A:MODE AUTO", "*ESR?"},
         {"[INFO] 触发设置已应用 (斜率) ✓"}},
        {"TekPattern", "TEKTRONIX", "MDO34", "码型",
         [](OscilloscopePanel& p) {
             // Channels left alone are still sent, as X, so the scope keeps no input condition
             // from an earlier pattern. Each channel has its own command, in channel order, with
             // the logic after them.
             choose(p.combo_pattern_ch.at(2), "1");
             choose(p.combo_pattern_ch.at(3), "0");
             choose(p.combo_pattern_logic, "NOR");
         },
         {"TRIGGER:A:TYPE PATTERN", "TRIGGER:A:LOGIC:INPUT:CH1 X",
          "TRIGGER:A:LOGIC:INPUT:CH2 1", "TRIGGER:A:LOGIC:INPUT:CH3 0", "TRIGGER:A:LOGIC:INPUT:CH4 X",
          "TRIGGER:A:LOGIC:TYPE NOR", "TRIGGER:A:MODE AUTO", "*ESR?"},
         {"[INFO] 触发设置已应用 (码型) ✓"}},
        {"TekDuration", "TEKTRONIX", "MDO34", "持续",
         [](OscilloscopePanel& p) {
             choose(p.combo_duration_source, "CH2");
             // The value is set while the unit is still "ms", and changing the unit afterwards
             // keeps the number as it is. What goes out is 250 times 1e-6, thus 0.00025 seconds.
             p.spin_duration_time->setValue(250);
             choose(p.combo_duration_time_unit, "\u03bcs");
             choose(p.combo_duration_condition, "等于");
         },
         {"TRIGGER:A:TYPE DURATION", "TRIGGER:A:DURATION:SOURCE CH2", "TRIGGER:A:DURATION:TIME 0.00025",
          "TRIGGER:A:DURATION:WHEN WHEN", "TRIGGER:A:MODE AUTO", "*ESR?"},
         {"[INFO] 触发设置已应用 (持续) ✓"}},
        {"TekTimeout", "TEKTRONIX", "MDO34", "超时",
         [](OscilloscopePanel& p) { choose(p.combo_timeout_time_unit, "s"); },
         {"TRIGGER:A:TYPE TIMEOUT", "TRIGGER:A:TIMEOUT:SOURCE CH1", "TRIGGER:A:TIMEOUT:TIME 1.0", "TRIGGER:A:MODE AUTO",
          "*ESR?"},
         {"[INFO] 触发设置已应用 (超时) ✓"}},
        {"TekRunt", "TEKTRONIX", "MDO34", "矮脉冲",
         [](OscilloscopePanel& p) {
             p.spin_runt_upper->setValue(-1.0);   // below the lower level: sent as it stands
             // "两者" maps to EITHER here, while the edge page's choice for both directions maps to
             // BOTH; the code depends on the page. The lower level stays at its default of -0.05.
             choose(p.combo_runt_condition, "两者");
         },
         {"TRIGGER:A:TYPE RUNT", "TRIGGER:A:RUNT:SOURCE CH1", "TRIGGER:A:RUNT:UPPERlevel -1.0",
          "TRIGGER:A:RUNT:LOWERlevel -0.05", "TRIGGER:A:RUNT:POLarity EITHER", "TRIGGER:A:MODE AUTO", "*ESR?"},
         {"[INFO] 触发设置已应用 (矮脉冲) ✓"}},

        // ---- Tektronix MDO32: two channels, and its pulse coupling is offered (sent, also "DC") ----
        {"Mdo32PulseCoupling", "TEKTRONIX", "MDO32", "脉冲", none,
         {"TRIGGER:A:TYPE PULSE", "TRIGGER:A:PULSE:CLASS WIDTH", "TRIGGER:A:LEVEL 0.0",
          "TRIGGER:A:PULSEWidth:SOUrce CH1", "TRIGGER:A:PULSEWidth:WHEn LESSthan",
          "TRIGGER:A:PULSEWidth:POLarity POSitive", "TRIGGER:A:PULSEWidth:WIDth 0.001", "TRIGGER:A:EDGE:COUPLING DC",
          "TRIGGER:A:MODE AUTO", "*ESR?"},
         {"[INFO] 触发设置已应用 (脉冲) ✓"}},
        {"Mdo32Pattern", "TEKTRONIX", "MDO32", "码型", none,
         {"TRIGGER:A:TYPE PATTERN", "TRIGGER:A:LOGIC:INPUT:CH1 X",
          "TRIGGER:A:LOGIC:INPUT:CH2 X", "TRIGGER:A:LOGIC:TYPE AND", "TRIGGER:A:MODE AUTO", "*ESR?"},
         {"[INFO] 触发设置已应用 (码型) ✓"}},

        // ---- Keysight DSO-X 3034T ----
        {"KeysightEdge", "KEYSIGHT", "", "边沿",
         [](OscilloscopePanel& p) { choose(p.combo_trigger_mode, "单次"); },
         {"TRIGger:MODE EDGE", "TRIGger:EDGE:SOURce CHANnel1", "TRIGger:COUPling DC", "TRIGger:EDGE:LEVel 0.0",
          "TRIGger:EDGE:SLOPe POSitive", "SINGle", "SYST:ERR?"},
         {"[INFO] 触发设置已应用 (边沿) ✓"}},
        {"KeysightPulseAc", "KEYSIGHT", "", "脉冲",
         [](OscilloscopePanel& p) {
             p.spin_pulse_level->setValue(0.5);
             choose(p.combo_pulse_condition, "大于");
             // 20 with "ns" makes 2e-08 seconds. The number is sent with an exponent when it is
             // this small, whereas 0.001 is written out and a whole number keeps its ".0", as in
             // the edge case's level 0.0.
             p.spin_pulse_width->setValue(20);
             choose(p.combo_pulse_width_unit, "ns");
             // Keysight's pulse coupling goes out through "TRIGger:COUPling", the same command
             // that the edge page uses, and comes after the width.
             choose(p.combo_pulse_coupling, "AC");
         },
         {"TRIGger:MODE PULSe", "TRIGger:PULSe:LEVel 0.5", "TRIGger:PULSe:SOURce CHANnel1",
          "TRIGger:PULSe:WHEN GREATER", "TRIGger:PULSe:POLarity POSitive", "TRIGger:PULSe:WIDTh 2e-08",
          "TRIGger:COUPling AC", "TRIGger:SWEep AUTO", "SYST:ERR?"},
         {"[INFO] 触发设置已应用 (脉冲) ✓"}},
        {"KeysightPulseRangeDc", "KEYSIGHT", "", "脉冲",
         [](OscilloscopePanel& p) { choose(p.combo_pulse_condition, "在范围外"); },
         {"TRIGger:MODE PULSe", "TRIGger:PULSe:LEVel 0.0", "TRIGger:PULSe:SOURce CHANnel1", "TRIGger:PULSe:WHEN OUT",
          "TRIGger:PULSe:POLarity POSitive", "TRIGger:PULSe:LOWer 0.001", "TRIGger:PULSe:UPPer 0.005",
          "TRIGger:COUPling DC", "TRIGger:SWEep AUTO", "SYST:ERR?"},
         {"[INFO] 触发设置已应用 (脉冲) ✓"}},
        {"KeysightVideo", "KEYSIGHT", "", "视频", [](OscilloscopePanel& p) { choose(p.combo_video_source, "外部"); },
         {"TRIGger:MODE VIDeo", "TRIGger:VIDeo:SOURce EXT", "TRIGger:VIDeo:STANdard NTSC", "TRIGger:VIDeo:LINes 1",
          "TRIGger:SWEep AUTO", "SYST:ERR?"},
         {"[INFO] 触发设置已应用 (视频) ✓"}},
        {"KeysightSlope", "KEYSIGHT", "", "斜率",
         [](OscilloscopePanel& p) {
             // "CH4" becomes CHANnel4 in this dialect, while Tektronix takes CH names as they are.
             // "两者" becomes EITHER for the slope condition.
             choose(p.combo_slope_source, "CH4");
             choose(p.combo_slope_condition, "两者");
         },
         {"TRIGger:MODE SLOPe", "TRIGger:SLOPE:SOURce CHANnel4", "TRIGger:SLOPe:UPPERlevel 0.05",
          "TRIGger:SLOPe:LOWERlevel -0.05", "TRIGger:SLOPe:TIMe 0.001", "TRIGger:SLOPe:SLOPe EITHER",
          "TRIGger:SWEep AUTO", "SYST:ERR?"},
         {"[INFO] 触发设置已应用 (斜率) ✓"}},
        {"KeysightPattern", "KEYSIGHT", "", "码型", [](OscilloscopePanel& p) { choose(p.combo_pattern_ch.at(1), "1"); },
         {"TRIGger:MODE PATTern", "TRIGger:PATTern:CONDition AND", "TRIGger:PATTern:CHANnel1 1",
          "TRIGger:PATTern:CONDition AND", "TRIGger:PATTern:CHANnel2 DONTCare", "TRIGger:PATTern:CONDition AND",
          "TRIGger:PATTern:CHANnel3 DONTCare", "TRIGger:PATTern:CONDition AND", "TRIGger:PATTern:CHANnel4 DONTCare",
          "TRIGger:SWEep AUTO", "SYST:ERR?"},
         {"[INFO] 触发设置已应用 (码型) ✓"}},
        {"KeysightDuration", "KEYSIGHT", "",
         "持续", [](OscilloscopePanel& p) { choose(p.combo_duration_condition, "大于"); },
         {"TRIGger:MODE DURation", "TRIGger:DURATION:SOURce CHANnel1", "TRIGger:DURation:TIMe 0.001",
          "TRIGger:DURation:WHEN GREATER", "TRIGger:SWEep AUTO", "SYST:ERR?"},
         {"[INFO] 触发设置已应用 (持续) ✓"}},
        {"KeysightTimeout", "KEYSIGHT", "", "超时", none,
         {"TRIGger:MODE TIMeout", "TRIGger:TIMEOUT:SOURce CHANnel1", "TRIGger:TIMeout:TIMe 0.001", "TRIGger:SWEep AUTO",
          "SYST:ERR?"},
         {"[INFO] 触发设置已应用 (超时) ✓"}},
        {"KeysightRunt", "KEYSIGHT", "", "矮脉冲", [](OscilloscopePanel& p) { choose(p.combo_runt_condition, "负脉冲"); },
         {"TRIGger:MODE RUNT", "TRIGger:RUNT:SOURce CHANnel1", "TRIGger:RUNT:UPPERlevel 0.05",
          "TRIGger:RUNT:LOWERlevel -0.05", "TRIGger:RUNT:POLarity NEGATIVE", "TRIGger:SWEep AUTO", "SYST:ERR?"},
         {"[INFO] 触发设置已应用 (矮脉冲) ✓"}},

        // ---- RIGOL DS1054Z: no polarity, no range, no pulse coupling, six types ----
        {"RigolEdge", "RIGOL", "DS1054Z", "边沿", [](OscilloscopePanel& p) { choose(p.combo_trigger_source, "市电"); },
         {"TRIGger:MODE EDGE", "TRIGger:EDGE:SOURce LINE", "TRIGger:COUPling DC", "TRIGger:EDGE:LEVel 0.0",
          "TRIGger:EDGE:SLOPe POSitive", "TRIGger:SWEep AUTO", "SYST:ERR?"},
         {"[INFO] 触发设置已应用 (边沿) ✓"}},
        {"RigolPulse", "RIGOL", "DS1054Z", "脉冲", none,
         {"TRIGger:MODE PULSe", "TRIGger:LEVel 0.0", "TRIGger:PULSe:SOURce CHANnel1", "TRIGger:PULSe:WHEN LESS",
          "TRIGger:PULSe:WIDTh 0.001", "TRIGger:SWEep AUTO", "SYST:ERR?"},
         {"[INFO] 触发设置已应用 (脉冲) ✓"}},
        {"RigolVideo", "RIGOL", "DS1054Z", "视频", none,
         {"TRIGger:MODE VIDeo", "TRIGger:VIDeo:SOURce CHANnel1", "TRIGger:VIDeo:STANdard NTSC", "TRIGger:VIDeo:LINes 1",
          "TRIGger:SWEep AUTO", "SYST:ERR?"},
         {"[INFO] 触发设置已应用 (视频) ✓"}},
        {"RigolSlope", "RIGOL", "DS1054Z", "斜率", [](OscilloscopePanel& p) { choose(p.combo_slope_condition, "下降"); },
         {"TRIGger:MODE SLOPe", "TRIGger:SLOPE:SOURce CHANnel1", "TRIGger:SLOPe:UPPERlevel 0.05",
          "TRIGger:SLOPe:LOWERlevel -0.05", "TRIGger:SLOPe:TIMe 0.001", "TRIGger:SLOPe:SLOPe NEGative",
          "TRIGger:SWEep AUTO", "SYST:ERR?"},
         {"[INFO] 触发设置已应用 (斜率) ✓"}},
        {"RigolPattern", "RIGOL", "DS1054Z", "码型", [](OscilloscopePanel& p) { choose(p.combo_pattern_logic, "OR"); },
         {"TRIGger:MODE PATTern", "TRIGger:PATTern:CONDition OR",
          "TRIGger:PATTern:CHANnel1 DONTCare", "TRIGger:PATTern:CONDition OR", "TRIGger:PATTern:CHANnel2 DONTCare",
          "TRIGger:PATTern:CONDition OR", "TRIGger:PATTern:CHANnel3 DONTCare", "TRIGger:PATTern:CONDition OR",
          "TRIGger:PATTern:CHANnel4 DONTCare", "TRIGger:SWEep AUTO", "SYST:ERR?"},
         {"[INFO] 触发设置已应用 (码型) ✓"}},
        {"RigolDuration", "RIGOL", "DS1054Z", "持续", none,
         {"TRIGger:MODE DURation", "TRIGger:DURATION:SOURce CHANnel1", "TRIGger:DURation:TIMe 0.001",
          "TRIGger:DURation:WHEN LESS", "TRIGger:SWEep AUTO", "SYST:ERR?"},
         {"[INFO] 触发设置已应用 (持续) ✓"}},
        // The instrument refuses a range condition, and the panel has no range inputs: the refusal
        // fails the group, the warning is logged once and no width goes out.
        {"RigolPulseRangeRefused", "RIGOL", "DS1054Z", "脉冲",
         [](OscilloscopePanel& p) {
             // No WHEN command appears in the expected traffic, so the refusal comes before
             // anything is sent for it. Unlike a failed write, it does not end the group: the mode
             // and the error query still follow, and the summary becomes a warning about a partial
             // failure.
             p.combo_pulse_condition->addItem("在范围外", "OUTSIDE");
             choose(p.combo_pulse_condition, "在范围外");
         },
         {"TRIGger:MODE PULSe", "TRIGger:LEVel 0.0", "TRIGger:PULSe:SOURce CHANnel1", "TRIGger:SWEep AUTO",
          "SYST:ERR?"},
         {"[WARNING] 当前设备不支持脉冲宽度范围条件", "[WARNING] 触发部分设置应用失败 (脉冲) ✗"}},
        // An instrument that takes the range condition but offers no range inputs: warning, no width, success.
        {"KeysightNoRangeInputs", "KEYSIGHT", "DSO-X3024A", "脉冲",
         [](OscilloscopePanel& p) {
             // The setup adds the pulse type and selects it itself, so the test body finds it
             // current and does not choose it again. The expected traffic holds the condition,
             // OUT, but neither a polarity nor a width, and the warning alone does not turn the
             // summary into a failure.
             p.combo_trigger_type->addItem("脉冲", "PULSE");
             choose(p.combo_trigger_type, "脉冲");
             choose(p.combo_pulse_condition, "在范围外");
         },
         {"TRIGger:MODE PULSe", "TRIGger:PULSe:LEVel 0.0", "TRIGger:PULSe:SOURce CHANnel1", "TRIGger:PULSe:WHEN OUT",
          "TRIGger:COUPling DC", "TRIGger:SWEep AUTO", "SYST:ERR?"},
         {"[WARNING] 当前设备不支持脉冲宽度范围条件", "[INFO] 触发设置已应用 (脉冲) ✓"}},
        // A type code outside the eight: type and mode only, and the scope refuses the type. One report
        // read shows the refusal; reading the settings back names the type, with the scope's own words.
        {"UnknownType", "KEYSIGHT", "", "FOO",
         [](OscilloscopePanel& p) { p.combo_trigger_type->addItem("FOO", "FOO"); },
         {"TRIGger:MODE FOO", "TRIGger:SWEep AUTO", "SYST:ERR?", "SYST:ERR?", "TRIGger:MODE?", "TRIGger:SWEep?"},
         {"[ERROR] 触发设置应用失败 (FOO): 触发类型 (读回 EDGE): -224,\"Illegal parameter value\" ✗"}},
    };
}

// Adds nothing to the base; it exists to tie the ApplyCase parameter to the test below.
class ScopeTriggerApply : public ::testing::TestWithParam<ApplyCase> {};

}  // namespace

TEST_P(ScopeTriggerApply, SendsThePageInOrderAndLogsOneSummary)
{
    const ApplyCase& c = GetParam();
    ScopePanelBench rig(c.maker, c.model);
    auto panel = rig.make_panel();
    c.setup(*panel);
    // Skipped when the type is already current, as for the edge cases, which start on it. For the
    // others this comes after the setup, since the setup may have added the entry.
    if (panel->combo_trigger_type->currentText() != QString::fromUtf8(c.type_text))
        choose(panel->combo_trigger_type, c.type_text);
    // Drops what building and setting up the panel may have sent, so the comparison sees the
    // traffic of the apply alone. The console capture likewise starts only after this point.
    rig.clear();
    ConsoleCapture capture;
    panel->apply_trigger_settings();
    // The group clears the scope's report once, before its first command.
    EXPECT_EQ(settled(rig), QStringList{"*CLS"} + c.traffic);
    EXPECT_EQ(log_lines(capture), c.log);
}

// Runs the test once per case. The lambda supplies the name, so a single case can be filtered as
// ".../TekVideo" rather than by an index that shifts when a case is inserted.
INSTANTIATE_TEST_SUITE_P(EveryTypeEveryBrand, ScopeTriggerApply, ::testing::ValuesIn(apply_cases()),
                         [](const ::testing::TestParamInfo<ApplyCase>& info) { return std::string(info.param.name); });

TEST(ScopeTriggerApplyFlow, AFailedSendEndsTheGroupAndNamesWhatWasNotSent)
{
    ScopePanelBench rig("TEKTRONIX", "MDO34");
    auto panel = rig.make_panel();
    choose(panel->combo_trigger_type, "斜率");
    // Closes the connection beneath a panel that is already built, so the panel still believes it
    // has a driver and the failure first shows when the type is sent.
    rig.bench.driver->instrument()->close();   // every write now fails
    ConsoleCapture capture;
    panel->apply_trigger_settings();
    QStringList lines;
    // Keeps the part before the first ": ", which cuts off the error details. The summary line,
    // for example, is reduced to "[ERROR] 触发设置应用失败 (斜率)".
    for (const QString& line : capture.lines())
        lines << line.section(": ", 0, 0);
    // The first command that cannot be sent ends the group: one failure, not one per setting.
    EXPECT_EQ(lines, (QStringList{"设置触发类型失败", "未发送", "[ERROR] 触发设置应用失败 (斜率)"}));
    // The six names are the settings that would have followed the type, in sending order; compare
    // the TekSlope case, which sends source, two levels, time, condition and mode. value(1) gives
    // an empty string if there is no second line, so the check fails without an out-of-range
    // access.
    EXPECT_EQ(capture.lines().value(1), "未发送: 触发源(SLOPE)、斜率上限电平、斜率下限电平、斜率时间、斜率条件、触发模式");
    // Only the prefix of the VISA error is fixed here, so the test does not depend on which code a
    // closed session reports.
    EXPECT_TRUE(capture.lines().last().contains("设置触发类型失败: VI_ERROR_")) << capture.lines().last().toStdString();
    EXPECT_TRUE(capture.lines().last().endsWith("; 未发送: 触发源(SLOPE)、斜率上限电平、斜率下限电平、斜率时间、斜率条件、触发模式 ✗"))
        << capture.lines().last().toStdString();
}

TEST(ScopeTriggerApplyFlow, MeasurementPausedForTheApplyResumesWithTheCurrentInterval)
{
    ScopePanelBench rig("RIGOL", "DS1054Z");
    auto panel = rig.make_panel();
    panel->is_continuous_measure = true;
    // The timer runs at 1000 while the stored interval is 5000. Reading 5000 after the apply shows
    // a fresh start with the stored value, not a timer that was left running.
    panel->_refresh_interval = 5000;
    panel->timer->start(1000);
    panel->apply_trigger_settings();
    EXPECT_TRUE(panel->timer->isActive());
    EXPECT_EQ(panel->timer->interval(), 5000);   // stopped, then started afresh

    // The counterpart: with continuous measurement off and the timer stopped, the apply must not
    // start it.
    panel->is_continuous_measure = false;
    panel->timer->stop();
    panel->apply_trigger_settings();
    EXPECT_FALSE(panel->timer->isActive());
}

TEST(ScopeTriggerApplyFlow, EmptyCombosFallBackToTheirDefaults)
{
    ScopePanelBench rig("KEYSIGHT");
    auto panel = rig.make_panel();
    choose(panel->combo_trigger_type, "超时");
    // A cleared combo has neither current text nor data. The expected traffic shows what stands in
    // for them: AUTO for the mode and the first channel for the source, rather than a command with
    // an empty argument.
    panel->combo_trigger_mode->clear();
    panel->combo_timeout_source->clear();
    rig.clear();
    panel->apply_trigger_settings();
    EXPECT_EQ(settled(rig), (QStringList{"*CLS", "TRIGger:MODE TIMeout", "TRIGger:TIMEOUT:SOURce CHANnel1",
                                         "TRIGger:TIMeout:TIMe 0.001", "TRIGger:SWEep AUTO", "SYST:ERR?"}));

    // The same panel goes on with its mode combo still empty, so AUTO is a fallback in this part
    // and the next as well. Here the coupling falls back to DC and the slope to the rising edge,
    // POSitive.
    choose(panel->combo_trigger_type, "边沿");
    panel->combo_trigger_coupling->clear();
    panel->combo_trigger_slope->clear();
    rig.clear();
    panel->apply_trigger_settings();
    EXPECT_EQ(settled(rig), (QStringList{"*CLS", "TRIGger:MODE EDGE", "TRIGger:EDGE:SOURce CHANnel1", "TRIGger:COUPling DC",
                                         "TRIGger:EDGE:LEVel 0.0", "TRIGger:EDGE:SLOPe POSitive", "TRIGger:SWEep AUTO",
                                         "SYST:ERR?"}));

    choose(panel->combo_trigger_type, "脉冲");
    // An empty condition falls back to "less than", which is a single-width condition, so one
    // WIDTh command is expected and no limits. The empty coupling is still sent, as DC, because
    // this Keysight offers pulse coupling.
    panel->combo_pulse_condition->clear();
    panel->combo_pulse_coupling->clear();
    rig.clear();
    panel->apply_trigger_settings();
    EXPECT_EQ(settled(rig), (QStringList{"*CLS", "TRIGger:MODE PULSe", "TRIGger:PULSe:LEVel 0.0",
                                         "TRIGger:PULSe:SOURce CHANnel1", "TRIGger:PULSe:WHEN LESS",
                                         "TRIGger:PULSe:POLarity POSitive", "TRIGger:PULSe:WIDTh 0.001",
                                         "TRIGger:COUPling DC", "TRIGger:SWEep AUTO", "SYST:ERR?"}));
}
