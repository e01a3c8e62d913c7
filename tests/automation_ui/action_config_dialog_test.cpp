// The step settings dialog: rows of every kind, the settings it reads and restores, and its
// instrument selectors and browse buttons.

#include "support/typed_entry.h"
#include "main_window/action_config_dialog.h"

#include "flow_test_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>

#include <cstring>

#include "common/text_util.h"

namespace {

using namespace flow_test;

// The instruments of every test here, connected once, in this registry order.
enum Fake { SUPPLY_A, SOURCE_C, LOAD_L, SUPPLY_B, METER_M, SCOPE_1, THERMAL_T, SCOPE_2, FAKE_COUNT };

// The emoji takes two UTF-16 units, so QString length and character count differ for this name.
// Cut to 40 characters it ends at "w": 12 for "RIGOL DP832 ", 4 Chinese characters, 1 emoji and 23
// letters. A cut at 40 units would stop one letter earlier.
const QString LONG_TEXT = QStringLiteral("RIGOL DP832 超长名称😀abcdefghijklmnopqrstuvwxyz0123456789 (直流电源)");

// One bench and one manager serve the whole suite, while dialogs, recorded save calls and the next
// path belong to a single test. The tests read the shared instruments without connecting or
// disconnecting them; one that changed them would alter the selector lists that later tests
// compare.
class ActionDialogTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test. The position of an entry in this list must equal
    // its Fake value, because rs() uses that value as an index into the bench's resources.
    static void SetUpTestSuite()
    {
        // The two supplies and the two oscilloscopes are kept apart on purpose of the sort test:
        // source C and load L come between supply A and supply B, so a list grouped by type can be
        // told from one in registry order.
        bench = new FakeInstrumentBench({
            {DeviceType::POWER_SUPPLY, "Supply A (直流电源)"},
            {DeviceType::HIGH_POWER_CURRENT_SOURCE, "Source C (大功率电流源)"},
            {DeviceType::ELECTRONIC_LOAD, "Load L (电子负载)"},
            {DeviceType::POWER_SUPPLY, LONG_TEXT},
            {DeviceType::MULTIMETER, "Meter M (万用表)"},
            {DeviceType::OSCILLOSCOPE, "Tektronix MSO44 示波器一号机0123456789ABCDEF (示波器)"},
            {DeviceType::THERMAL_FLOW_METER, "Thermal T (热流仪)"},
            {DeviceType::OSCILLOSCOPE, "Scope 2 (示波器)"},
        });
        // release() turns the returned owner into the raw static pointer, so TearDownTestSuite has
        // to delete it.
        manager = bench->make_manager().release();
        FakeInstrumentBench::connect(*manager, bench->resources());
    }
    static void TearDownTestSuite()
    {
        // The manager goes before the bench that made it and whose instruments it is connected to.
        delete manager;
        delete bench;
    }
    // Valid as long as the Fake enumerators and the bench list stay in the same order; an
    // instrument inserted in one must be inserted at the same place in the other.
    static QString rs(Fake f) { return bench->resources()[f]; }

    void SetUp() override
    {
        // Stands in for the native save dialog, which would block the test. The lambda captures
        // this fixture object, and GoogleTest makes a new one for each test, so the hook must not
        // outlive the test that set it.
        set_save_file_dialog([this](QWidget*, const QString& title, const QString& start, const QString& filter) {
            save_calls.push_back({title, start, filter});
            // An empty path plays the part of a cancelled dialog; a test sets next_path before it
            // clicks the browse button.
            return next_path;
        });
    }
    // Removes the hook before the fixture it points to is destroyed.
    void TearDown() override { set_save_file_dialog(nullptr); }

    // Joins the visible text and the stored resource of an entry, so one list comparison covers
    // both. A placeholder has empty data and ends in " | ".
    static QStringList items(const QComboBox* combo)
    {
        QStringList out;
        for (int i = 0; i < combo->count(); ++i)
            out << combo->itemText(i) + " | " + combo->itemData(i).toString();
        return out;
    }
    // Builds an expected entry in the format of items(); the separator must be the same in both.
    static QString item(const QString& text, const QString& resource) { return text + " | " + resource; }

    struct SaveCall {
        QString title, start, filter;
    };
    std::vector<SaveCall> save_calls;
    QString next_path;
    static FakeInstrumentBench* bench;
    static DeviceManager* manager;
};

// Static members declared in the class need this one definition outside it. Both stay null until
// SetUpTestSuite fills them.
FakeInstrumentBench* ActionDialogTest::bench = nullptr;
DeviceManager* ActionDialogTest::manager = nullptr;

// One form row as the test expects it.
struct Row {
    // Empty for a row without a label; the test treats a missing label widget and an empty text
    // alike.
    const char* label;
    const char* widget;   // class name; "path" for the line edit + browse button row
    double min = 0, max = 0, value = 0;  // spin boxes: range and value; combos: current index
    const char* suffix = "";
    const char* tooltip = "";
    // Matches the default of QDoubleSpinBox, so a row names it just where the dialog differs, as
    // the magnetic field with one decimal does.
    int decimals = 2;
};

// Ties a kind of step to the form it must show and to the settings it must return untouched. The
// rows are in form order, since the test compares them by index.
struct KindCase {
    ActionType type;
    std::vector<Row> rows;
    StepConfig fresh;  // get_config of a new step
};

// Sets the items in the order written, which lets a table state the expected key order of a config
// as a plain list.
StepConfig rec(std::initializer_list<ConfigRecord::Item> items)
{
    StepConfig c;
    for (const auto& i : items)
        c.set(i.first, i.second);
    return c;
}

// The table is a function-local static, built at the first call and then shared by the tests that
// walk it. A new kind of step needs an entry here and a new count in the test that checks the
// size.
const std::vector<KindCase>& kind_cases()
{
    // Shared by switching on and off. Setting the supply has a different tooltip and therefore
    // spells out its own device row.
    static const Row power_device{"设备:", "QComboBox", 0, 0, 0, "", "选择要控制的电源设备"};
    static const Row channel{"通道:", "QSpinBox", 1, 3, 1, "", "电源输出通道号"};
    static const Row thermal_device{"设备:", "QComboBox", 0, 0, 0, "", "选择热流仪设备"};
    static const Row source_device{"设备:", "QComboBox", 0, 0, 0, "", "选择电流源设备"};
    // The remaining fields keep their defaults and are not looked at: for a "path" row the test
    // checks fixed texts instead.
    static const Row path{"保存路径:", "path"};
    static const StepConfig device_only = rec({{"device", ""}});
    // For a combo the fifth column is the current index, not a setting. The speed row has 1, the
    // second entry, which goes with nplc 1.0 in the fresh settings, while a device row has 0, the
    // placeholder, which goes with an empty device.
    static const std::vector<KindCase> cases = {
        {ActionType::DELAY, {{"延时:", "QDoubleSpinBox", 0.01, 3600, 1.0, " 秒", "延时时间（0.01秒 ~ 1小时）"}},
         rec({{"delay_seconds", 1.0}})},
        {ActionType::POWER_ON, {power_device, channel}, rec({{"device", ""}, {"channel", 1}})},
        {ActionType::POWER_OFF, {power_device, channel}, rec({{"device", ""}, {"channel", 1}})},
        {ActionType::SET_POWER,
         {{"设备:", "QComboBox", 0, 0, 0, "", "选择要设置的电源设备"},
          channel,
          {"电压:", "QDoubleSpinBox", 0, 60, 5.0, " V", "输出电压（0 ~ 60V）"},
          {"限流:", "QDoubleSpinBox", 0, 10, 1.0, " A", "限流值（0 ~ 10A）"}},
         rec({{"device", ""}, {"channel", 1}, {"voltage", 5.0}, {"current", 1.0}})},
        {ActionType::SET_MAGNETIC_FIELD,
         {{"目标磁场:", "QDoubleSpinBox", -1000, 1000, 0, " Gs", "目标磁场强度（-1000 ~ 1000 Gs）", 1},
          {"电压:", "QDoubleSpinBox", 0, 60, 5.0, " V", "磁场电源电压"},
          {"自动开启输出:", "QCheckBox", 0, 0, 1, "", "设置后自动开启磁场输出"}},
         rec({{"field_gauss", 0.0}, {"voltage", 5.0}, {"auto_output_on", true}})},
        {ActionType::MAGNETIC_FIELD_ON, {{"", "QLabel", 0, 0, 0, "", "磁场开关控制\n需先在菜单栏 工具→磁场控制 中连接设备"}}, {}},
        {ActionType::MAGNETIC_FIELD_OFF, {{"", "QLabel", 0, 0, 0, "", "磁场开关控制\n需先在菜单栏 工具→磁场控制 中连接设备"}}, {}},
        {ActionType::MEASURE,
         {{"设备:", "QComboBox", 0, 0, 0, "", "选择测量用的万用表"},
          {"功能:", "QComboBox", 0, 0, 0, "", "选择测量功能类型"},
          {"速度:", "QComboBox", 0, 0, 1, "", "测量速度：快速(NPLC=0.2)，正常(NPLC=1)，高精度(NPLC=10)"},
          {"次数:", "QSpinBox", 1, 1000, 1, "", "测量次数（1 ~ 1000次）"},
          {"间隔:", "QDoubleSpinBox", 0, 10000, 100, " ms", "多次测量之间的间隔时间"}},
         rec({{"device", ""}, {"measure_function", "DC_VOLTAGE"}, {"nplc", 1.0}, {"measure_count", 1}, {"interval_ms", 100.0}})},
        {ActionType::WAIT_CONDITION,
         {{"设备:", "QComboBox", 0, 0, 0, "", "选择用于条件判断的测量设备"},
          {"阈值:", "QDoubleSpinBox", -1000, 1000, 5.0, "", "等待目标达到的阈值"},
          {"比较:", "QComboBox", 0, 0, 0, "", "比较条件：大于、大于等于、小于、小于等于、等于"},
          {"超时:", "QDoubleSpinBox", 1, 3600, 60, " 秒", "超时时间，超过后停止等待"}},
         rec({{"device", ""}, {"threshold", 5.0}, {"compare_op", ">"}, {"timeout", 60.0}})},
        {ActionType::LOG_DATA,
         {{"设备:", "QComboBox", 0, 0, 0, "", "选择要记录数据的设备（可选）"},
          {"备注:", "QLineEdit", 0, 0, 0, "", "添加备注信息（可选）"}},
         rec({{"device", ""}, {"log_message", ""}})},
        {ActionType::SCOPE_SCREENSHOT,
         {{"示波器:", "QComboBox", 0, 0, 0, "", "选择要截图的示波器"}, path},
         rec({{"device", ""}, {"save_path", ""}})},
        {ActionType::SCOPE_WAVEFORM,
         {{"示波器:", "QComboBox", 0, 0, 0, "", "选择要导出波形的示波器"},
          {"通道:", "QSpinBox", 1, 4, 1, "", "选择要导出的通道（1-4）"},
          path},
         rec({{"device", ""}, {"channel", 1}, {"save_path", ""}})},
        {ActionType::THERMAL_SET_TEMPERATURE,
         {thermal_device, {"目标温度:", "QDoubleSpinBox", -200, 1000, 25.0, " °C", "目标温度（-200 ~ 1000°C）"}},
         rec({{"device", ""}, {"temperature", 25.0}})},
        {ActionType::THERMAL_SET_POWER,
         {thermal_device, {"加热功率:", "QDoubleSpinBox", 0, 5000, 0, " W", "加热功率（0 ~ 5000W）"}},
         rec({{"device", ""}, {"power", 0.0}})},
        {ActionType::THERMAL_OUTPUT_ON, {thermal_device}, device_only},
        {ActionType::THERMAL_OUTPUT_OFF, {thermal_device}, device_only},
        {ActionType::THERMAL_START_MEASURE, {thermal_device}, device_only},
        {ActionType::THERMAL_STOP_MEASURE, {thermal_device}, device_only},
        {ActionType::CURRENT_SOURCE_SET_CURRENT,
         {source_device, {"设定电流:", "QDoubleSpinBox", 0, 500, 1.0, " A", "输出电流（0 ~ 500A）"}},
         rec({{"device", ""}, {"current", 1.0}})},
        {ActionType::CURRENT_SOURCE_OUTPUT_ON, {source_device}, device_only},
        {ActionType::CURRENT_SOURCE_OUTPUT_OFF, {source_device}, device_only},
    };
    return cases;
}

// Gives null when the first item is no form layout, so the caller can stop with an assertion
// instead of crashing. The dialog must already have a layout with at least one item.
QFormLayout* form_of(QDialog& dialog)
{
    return dialog.layout()->itemAt(0)->layout() ? qobject_cast<QFormLayout*>(dialog.layout()->itemAt(0)->layout()) : nullptr;
}

// Walks the table and compares title, frame, rows and fresh settings of a dialog per kind. A
// failed ASSERT leaves the whole test, so the kinds after it go unchecked in that run; a failed
// EXPECT lets the walk continue.
TEST_F(ActionDialogTest, EveryKindHasItsTitleRowsAndFreshSettings)
{
    // Guards against an entry dropped from the table, which the loop below could not notice.
    ASSERT_EQ(kind_cases().size(), 21u);
    for (const KindCase& k : kind_cases()) {
        SCOPED_TRACE(display_text(k.type).toStdString());
        ActionConfigDialog dialog(k.type, manager);
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("配置: ") + display_text(k.type));
        EXPECT_EQ(dialog.minimumWidth(), 350);
        EXPECT_TRUE(dialog.isModal());
        // Must hold before items 0 and 1 are fetched and dereferenced below.
        ASSERT_EQ(dialog.layout()->count(), 2);
        QFormLayout* form = form_of(dialog);
        ASSERT_NE(form, nullptr);
        EXPECT_EQ(form->spacing(), 8);
        auto* box = qobject_cast<QDialogButtonBox*>(dialog.layout()->itemAt(1)->widget());
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);

        // Keeps k.rows[r] inside its vector, as the loop counts the rows of the form.
        ASSERT_EQ(form->rowCount(), static_cast<int>(k.rows.size()));
        for (int r = 0; r < form->rowCount(); ++r) {
            const Row& want = k.rows[r];
            SCOPED_TRACE(want.label);
            // itemAt gives null where a row has no label, as in the two magnetic switch forms. A
            // null label then compares as an empty string, which equals the "" in the table.
            auto* label = qobject_cast<QLabel*>(form->itemAt(r, QFormLayout::LabelRole) ? form->itemAt(r, QFormLayout::LabelRole)->widget() : nullptr);
            EXPECT_EQ(label ? label->text() : QString(), QString::fromUtf8(want.label));
            QLayoutItem* field = form->itemAt(r, QFormLayout::FieldRole);
            ASSERT_NE(field, nullptr);
            // The field of a path row is a layout holding two widgets, so field->widget() would be
            // null. The row is dealt with here and skips the widget checks.
            if (QString(want.widget) == "path") {
                ASSERT_NE(field->layout(), nullptr);
                auto* edit = qobject_cast<QLineEdit*>(field->layout()->itemAt(0)->widget());
                auto* button = qobject_cast<QPushButton*>(field->layout()->itemAt(1)->widget());
                ASSERT_TRUE(edit && button);
                EXPECT_EQ(edit->placeholderText(), QStringLiteral("留空则自动保存到桌面"));
                // Just the end of the tooltip is compared, because the table holds no tooltip for
                // path rows.
                EXPECT_TRUE(edit->toolTip().endsWith(QStringLiteral("\n留空则自动保存到桌面，文件名带时间戳")));
                EXPECT_EQ(button->text(), QStringLiteral("浏览..."));
                EXPECT_EQ(button->minimumWidth(), 80);
                EXPECT_EQ(button->toolTip(), QStringLiteral("选择保存位置"));
                continue;
            }
            QWidget* w = field->widget();
            ASSERT_NE(w, nullptr);
            // Compares the exact class name, which is stricter than the casts below: qobject_cast
            // would also accept a subclass.
            EXPECT_STREQ(w->metaObject()->className(), want.widget);
            EXPECT_EQ(w->toolTip(), QString::fromUtf8(want.tooltip));
            // Picks the checks by the real type of the control. A line edit matches no branch, so
            // its class and tooltip are what is tested.
            if (auto* d = qobject_cast<QDoubleSpinBox*>(w)) {
                EXPECT_EQ(d->minimum(), want.min);
                EXPECT_EQ(d->maximum(), want.max);
                EXPECT_EQ(d->value(), want.value);
                EXPECT_EQ(d->suffix(), QString::fromUtf8(want.suffix));
                EXPECT_EQ(d->decimals(), want.decimals);
                EXPECT_EQ(d->singleStep(), 1.0);
            } else if (auto* s = qobject_cast<QSpinBox*>(w)) {
                EXPECT_EQ(s->minimum(), want.min);
                EXPECT_EQ(s->maximum(), want.max);
                EXPECT_EQ(s->value(), want.value);
                EXPECT_EQ(s->suffix(), QString());
            } else if (auto* c = qobject_cast<QComboBox*>(w)) {
                EXPECT_EQ(c->currentIndex(), static_cast<int>(want.value));
            } else if (auto* check = qobject_cast<QCheckBox*>(w)) {
                EXPECT_EQ(check->isChecked(), want.value != 0);
                EXPECT_EQ(check->text(), QString());
            } else if (auto* hint = qobject_cast<QLabel*>(w)) {
                EXPECT_EQ(hint->text(), QStringLiteral("此动作无需配置参数\n请先在'工具→磁场控制'中连接设备"));
                EXPECT_EQ(hint->styleSheet(), QStringLiteral("color: #666; font-style: italic;"));
            }
        }
        // A new step's settings: exactly the kind's keys, in order, ints as ints and reals as reals.
        const StepConfig got = dialog.get_config();
        EXPECT_EQ(got, k.fresh) << config_repr(got).toStdString();
    }
}

// A non-default value of a setting, of the same kind, inside the control's range.
ConfigValue changed(const QStringList& resources, ActionType type, const QString& key, const ConfigValue& v)
{
    // The device must be one the kind's selector lists. Otherwise the dialog would fall back to
    // the placeholder and the round trip would fail for a reason that has nothing to do with
    // storing.
    if (key == "device") {
        switch (type) {
        case ActionType::MEASURE:
        case ActionType::WAIT_CONDITION:
            return resources[METER_M];
        case ActionType::SCOPE_SCREENSHOT:
        case ActionType::SCOPE_WAVEFORM:
            return resources[SCOPE_2];
        case ActionType::LOG_DATA:
            // The log selector also lists loads, which the power and wait selectors leave out, so
            // a load tests the entry peculiar to it.
            return resources[LOAD_L];
        default:
            // Current source kinds are named one by one, thermal ones are recognised by the start
            // of their display text, and the rest get supply B. Its shown name is cut, so finding
            // it again proves that the resource, not the text, is matched.
            return type == ActionType::CURRENT_SOURCE_SET_CURRENT || type == ActionType::CURRENT_SOURCE_OUTPUT_ON ||
                           type == ActionType::CURRENT_SOURCE_OUTPUT_OFF
                       ? resources[SOURCE_C]
                   : display_text(type).startsWith(QStringLiteral("热流仪")) ? resources[THERMAL_T]
                                                                             : resources[SUPPLY_B];
        }
    }
    // The function, speed and comparison come from fixed lists, so the value must be an entry of
    // the list; a made-up text would be replaced by the default.
    if (key == "measure_function")
        return "RESISTANCE";
    // Adding 1.5 as for other reals would give 2.5, which the speed selector snaps to 1.0, the
    // value it started from.
    if (key == "nplc")
        return 10.0;
    if (key == "compare_op")
        return "<=";
    // Reached by the note and the save path. The spaces at both ends show that the dialog does not
    // trim what it stores.
    if (v.is_text())
        return QStringLiteral("  带空格 /tmp/x  ");
    if (v.is_bool())
        return !v.as_bool();
    // Stays an integer, so a spin box that returned a real would be noticed: channel 1 becomes 2.
    if (v.is_int())
        return v.as_int() + 1;
    // One decimal is enough for the coarsest box: the field goes from 0.0 to 1.5 and survives its
    // rounding to one decimal.
    return v.as_double() + 1.5;
}

// Feeds a dialog settings that differ from the defaults and expects the same config back. Equal
// defaults would hide a control that ignores what was stored.
TEST_F(ActionDialogTest, StoredSettingsComeBackUnchanged)
{
    for (const KindCase& k : kind_cases()) {
        SCOPED_TRACE(display_text(k.type).toStdString());
        StepConfig stored;
        for (const auto& [key, value] : k.fresh)
            stored.set(key, changed(bench->resources(), k.type, key, value));
        ActionConfigDialog dialog(k.type, manager, stored);
        EXPECT_EQ(dialog.get_config(), stored) << config_repr(dialog.get_config()).toStdString();
    }
}

// A case stores a single key and compares that key alone; the dialog fills in the others by
// itself.
TEST_F(ActionDialogTest, ClampingRoundingSpeedsFunctionsAndWrongKinds)
{
    struct Case {
        ActionType type;
        StepConfig stored;
        const char* key;
        ConfigValue expected;
    };
    // The speeds show where the selector switches: 0.3 still gives 0.2, 0.31 and 4.99 give 1.0,
    // and 5 gives 10.0. Numbers beyond a range move to its bound, so channel 4 becomes 3, whereas
    // a choice that is not offered, such as "!=", falls back to the default.
    const Case cases[] = {
        {ActionType::POWER_ON, rec({{"channel", 4}}), "channel", 3},
        {ActionType::SET_POWER, rec({{"voltage", 75.0}}), "voltage", 60.0},
        {ActionType::SET_POWER, rec({{"voltage", 7}}), "voltage", 7.0},  // an int in a decimal box
        {ActionType::SET_MAGNETIC_FIELD, rec({{"field_gauss", 12.34}}), "field_gauss", 12.3},
        {ActionType::MEASURE, rec({{"nplc", 0.3}}), "nplc", 0.2},
        {ActionType::MEASURE, rec({{"nplc", 0.31}}), "nplc", 1.0},
        {ActionType::MEASURE, rec({{"nplc", 4.99}}), "nplc", 1.0},
        {ActionType::MEASURE, rec({{"nplc", 5}}), "nplc", 10.0},
        {ActionType::MEASURE, rec({{"nplc", 0}}), "nplc", 0.2},
        {ActionType::MEASURE, rec({{"measure_function", "TEMPERATURE"}}), "measure_function", "DC_VOLTAGE"},
        {ActionType::MEASURE, rec({{"measure_count", 3.0}}), "measure_count", 3},   // a whole real
        {ActionType::MEASURE, rec({{"measure_count", 2.5}}), "measure_count", 1},   // not whole: default
        {ActionType::WAIT_CONDITION, rec({{"compare_op", "!="}}), "compare_op", ">"},
        // Wrong kinds show the key's default.
        {ActionType::DELAY, rec({{"delay_seconds", "5"}}), "delay_seconds", 1.0},
        {ActionType::POWER_ON, rec({{"channel", true}}), "channel", 1},
        {ActionType::SET_MAGNETIC_FIELD, rec({{"auto_output_on", 0}}), "auto_output_on", true},
        {ActionType::LOG_DATA, rec({{"log_message", 5}}), "log_message", ""},
        {ActionType::MEASURE, rec({{"nplc", "fast"}}), "nplc", 1.0},
        {ActionType::SCOPE_WAVEFORM, rec({{"channel", 9}}), "channel", 4},
        // An instrument not connected (or of a kind the selector leaves out) shows the placeholder.
        {ActionType::SET_POWER, rec({{"device", "TCPIP::192.0.2.1::INSTR"}}), "device", ""},
    };
    for (const Case& c : cases) {
        ActionConfigDialog dialog(c.type, manager, c.stored);
        EXPECT_EQ(dialog.get_config().get(c.key), c.expected)
            << display_text(c.type).toStdString() << " " << config_repr(c.stored).toStdString() << " -> "
            << config_repr(dialog.get_config()).toStdString();
    }
    // The speed choice shows its entry.
    ActionConfigDialog fast(ActionType::MEASURE, manager, rec({{"nplc", 0.3}}));
    EXPECT_EQ(fast.combo_speed->currentText(), QStringLiteral("快速"));
    ActionConfigDialog field(ActionType::SET_MAGNETIC_FIELD, manager, rec({{"field_gauss", 12.34}}));
    EXPECT_EQ(field.spin_field->text(), QStringLiteral("12.3 Gs"));
}

// Selectors group the instruments by type and keep registry order within a type. Supply B
// therefore precedes source C although it was connected after it.
TEST_F(ActionDialogTest, SelectorsSortByTypeCutTextsAndListOnlyTheirTypes)
{
    const QString placeholder = item("-- 请选择 --", "");
    const QString cut = left_chars(LONG_TEXT, 40);
    // Confirms that the name is longer than the limit and that the cut counts characters, not
    // UTF-16 units.
    EXPECT_EQ(code_point_length(cut), 40);

    ActionConfigDialog power(ActionType::SET_POWER, manager);
    EXPECT_EQ(items(power.combo_device), (QStringList{placeholder, item("Supply A (直流电源)", rs(SUPPLY_A)),
                                                      item(cut, rs(SUPPLY_B)), item("Source C (大功率电流源)", rs(SOURCE_C))}));
    EXPECT_EQ(power.combo_device->currentIndex(), 0);

    ActionConfigDialog wait(ActionType::WAIT_CONDITION, manager);
    // mid(1) drops the placeholder, which the power selector above has already covered.
    EXPECT_EQ(items(wait.combo_device).mid(1), (QStringList{item("Supply A (直流电源)", rs(SUPPLY_A)), item(cut, rs(SUPPLY_B)),
                                                            item("Source C (大功率电流源)", rs(SOURCE_C)),
                                                            item("Meter M (万用表)", rs(METER_M))}));

    ActionConfigDialog log(ActionType::LOG_DATA, manager);
    QStringList expected_log;
    // The type order of the widest selector: supplies, source, meter, oscilloscopes, thermal,
    // load. The load was connected third and still comes last.
    for (Fake f : {SUPPLY_A, SUPPLY_B, SOURCE_C, METER_M, SCOPE_1, SCOPE_2, THERMAL_T, LOAD_L})
        expected_log << rs(f);
    QStringList got_log;
    for (int i = 1; i < log.combo_device->count(); ++i)
        got_log << log.combo_device->itemData(i).toString();
    EXPECT_EQ(got_log, expected_log);

    ActionConfigDialog thermal(ActionType::THERMAL_STOP_MEASURE, manager);
    EXPECT_EQ(items(thermal.combo_device).mid(1), QStringList{item("Thermal T (热流仪)", rs(THERMAL_T))});
    ActionConfigDialog source(ActionType::CURRENT_SOURCE_OUTPUT_OFF, manager);
    EXPECT_EQ(items(source.combo_device).mid(1), QStringList{item("Source C (大功率电流源)", rs(SOURCE_C))});

    // Oscilloscopes: registry order, 30 characters, their own placeholder.
    ActionConfigDialog shot(ActionType::SCOPE_SCREENSHOT, manager);
    // Thirty characters end at the digit 7: 16 for "Tektronix MSO44 ", 6 Chinese characters and 8
    // digits. The resource behind the entry stays whole.
    EXPECT_EQ(items(shot.combo_scope_device),
              (QStringList{item("-- 请选择示波器 --", ""),
                           item(left_chars("Tektronix MSO44 示波器一号机0123456789ABCDEF (示波器)", 30), rs(SCOPE_1)),
                           item("Scope 2 (示波器)", rs(SCOPE_2))}));
    ActionConfigDialog wave(ActionType::SCOPE_WAVEFORM, manager);
    EXPECT_EQ(items(wave.combo_scope_dev), items(shot.combo_scope_device));

    // A stored instrument that is connected is selected again.
    ActionConfigDialog edit(ActionType::SET_POWER, manager, rec({{"device", rs(SUPPLY_B)}}));
    // Index 2 follows from the order above: placeholder, supply A, supply B.
    EXPECT_EQ(edit.combo_device->currentIndex(), 2);

    // No manager: nothing listed, nothing dereferenced.
    ActionConfigDialog bare(ActionType::LOG_DATA, nullptr, rec({{"device", rs(SUPPLY_A)}}));
    // The stored device cannot be found in an empty list, so the placeholder is what remains.
    EXPECT_EQ(items(bare.combo_device), QStringList{placeholder});
    ActionConfigDialog bare_scope(ActionType::SCOPE_WAVEFORM, nullptr);
    EXPECT_EQ(bare_scope.combo_scope_dev->count(), 1);
}

TEST_F(ActionDialogTest, BrowseProposesAStampedDesktopNameAndCancelKeepsTheText)
{
    const struct {
        ActionType type;
        const char* prefix;
        const char* extension;
        const char* filter;
    } cases[] = {
        {ActionType::SCOPE_SCREENSHOT, "scope_screenshot_", ".png", "PNG图片 (*.png);;BMP图片 (*.bmp);;所有文件 (*.*)"},
        {ActionType::SCOPE_WAVEFORM, "waveform_data_", ".csv", "CSV文件 (*.csv);;所有文件 (*.*)"},
    };
    // Starts from an empty remembered folder, so the last check of the test can tell whether
    // browsing changed it.
    reset_last_save_dir();
    for (const auto& c : cases) {
        ActionConfigDialog dialog(c.type, manager);
        // A dialog has the controls of its own kind and leaves the other pointers null; the same
        // choice is made for the button.
        QLineEdit* edit = dialog.edit_screenshot_path ? dialog.edit_screenshot_path : dialog.edit_waveform_path;
        QPushButton* button = dialog.btn_browse_screenshot ? dialog.btn_browse_screenshot : dialog.btn_browse_waveform;
        save_calls.clear();
        edit->setText("kept");
        // First click: cancelled. The text set just before must survive it.
        next_path.clear();
        button->click();
        ASSERT_EQ(save_calls.size(), 1u);
        EXPECT_EQ(save_calls[0].title, QStringLiteral("选择保存位置"));
        EXPECT_EQ(save_calls[0].filter, QString::fromUtf8(c.filter));
        const QString desktop = QDir(QDir::homePath()).filePath("Desktop") + "/";
        const QString start = save_calls[0].start;
        ASSERT_TRUE(start.startsWith(desktop + c.prefix)) << start.toStdString();
        // strlen counts bytes, which equals the number of characters here because both prefixes
        // are ASCII.
        const QString stamp = start.mid(desktop.size() + int(strlen(c.prefix)));
        // The pattern's trailing backslash joins the dot of the extension, so ".png" is matched
        // literally. A stamp like 20260101_093000.png passes.
        EXPECT_TRUE(QRegularExpression("^\\d{8}_\\d{6}\\" + QString(c.extension) + "$").match(stamp).hasMatch())
            << stamp.toStdString();
        EXPECT_EQ(edit->text(), QStringLiteral("kept"));

        next_path = "/tmp/chosen" + QString(c.extension);
        button->click();
        EXPECT_EQ(edit->text(), next_path);
        EXPECT_EQ(dialog.get_config().get("save_path"), ConfigValue(next_path));
    }
    // The remembered folder of the other file dialogs is neither used nor moved.
    EXPECT_EQ(last_save_dir(), QString());
}

TEST_F(ActionDialogTest, TypedValuesBeyondTheRangeAreStoredAsTheBound)
{
    ActionConfigDialog dialog(ActionType::SET_POWER, manager);
    auto* ok = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
    // Above the maximum, accepted by a click on OK.
    type_into(&dialog, dialog.spin_voltage, "75");
    // Typing alone does not clamp yet. Without this check the test would also pass if the box had
    // refused the text while it was typed.
    EXPECT_EQ(dialog.spin_voltage->text(), "75 V");
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_EQ(dialog.spin_voltage->text(), "60.00 V");
    EXPECT_EQ(dialog.get_config().get("voltage"), ConfigValue(60.0));
    // Below the minimum and a whole-number field above its maximum, the focus left in the box.
    type_into(&dialog, dialog.spin_current, "-3");
    type_into(&dialog, dialog.spin_channel, "7");
    // click() in code does not move the keyboard focus, unlike the mouse click above. The number
    // typed into the channel box has to be taken over without the box losing focus first.
    ok->click();
    const StepConfig got = dialog.get_config();
    EXPECT_EQ(got.get("current"), ConfigValue(0.0));
    EXPECT_EQ(got.get("channel"), ConfigValue(3));
    EXPECT_EQ(dialog.spin_channel->text(), "3");
}

// OK closes the dialog even with no instrument chosen; the empty device goes into the settings as
// it is.
TEST_F(ActionDialogTest, OkAcceptsUncheckedCancelRejects)
{
    ActionConfigDialog dialog(ActionType::MEASURE, manager);
    auto* box = dialog.findChild<QDialogButtonBox*>();
    box->button(QDialogButtonBox::Ok)->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.get_config().get("device"), ConfigValue(""));
    box->button(QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

}  // namespace
