// The action model: registry, settings records, step-table texts, kind checks, look-up.
#include "automation_test_support.h"

#include <typeinfo>

#include "common/time_text.h"

namespace {

// One expected row per action kind. The texts are UTF-8 literals and are compared through
// QString::fromUtf8.
struct KindRow {
    ActionType type;
    const char* member;
    const char* value;
    // A reference, because std::type_info can't be copied. The object typeid names lives until the
    // program ends, so copies of a row stay valid.
    const std::type_info& cls;
    // Whether a number is written as int or real is part of the expectation: the delay's 1.0 is
    // shown as "1.0秒", the power step's channel 1 as "通道:1".
    StepConfig defaults;
    const char* display;  // with the defaults
};

// The order of the rows matters: the registry test compares row i with entry i of both
// enum_members and action_registry. A new kind needs its row at the matching position, and the
// size of 21 checked there has to grow with it.
std::vector<KindRow> kind_rows()
{
    // A text value, unlike the null ConfigValue(). The reset test asks is_text() of these defaults
    // to decide whether a key is overwritten with text or with a number.
    const ConfigValue empty("");
    return {
        {ActionType::DELAY, "DELAY", "延时等待", typeid(DelayAction), config({{"delay_seconds", 1.0}}), "1.0秒"},
        {ActionType::POWER_ON, "POWER_ON", "开启电源", typeid(PowerOnAction),
         config({{"device", empty}, {"channel", 1}}), "通道:1"},
        {ActionType::POWER_OFF, "POWER_OFF", "关闭电源", typeid(PowerOffAction),
         config({{"device", empty}, {"channel", 1}}), "通道:1"},
        {ActionType::SET_POWER, "SET_POWER", "设置电源", typeid(SetPowerAction),
         config({{"device", empty}, {"channel", 1}, {"voltage", 5.0}, {"current", 1.0}}), "5.0V/1.0A 通道1"},
        {ActionType::SET_MAGNETIC_FIELD, "SET_MAGNETIC_FIELD", "设置磁场", typeid(SetMagneticFieldAction),
         config({{"field_gauss", 0.0}, {"voltage", 5.0}, {"auto_output_on", true}}), "0.0Gs @ 5.0V"},
        {ActionType::MAGNETIC_FIELD_ON, "MAGNETIC_FIELD_ON", "开启磁场", typeid(MagneticFieldOnAction), StepConfig(),
         "开启输出"},
        {ActionType::MAGNETIC_FIELD_OFF, "MAGNETIC_FIELD_OFF", "关闭磁场", typeid(MagneticFieldOffAction),
         StepConfig(), "关闭输出"},
        {ActionType::MEASURE, "MEASURE", "执行测量", typeid(MeasureAction),
         config({{"device", empty}, {"measure_function", "DC_VOLTAGE"}, {"nplc", 1.0}, {"measure_count", 1},
                 {"interval_ms", 100}}),
         "DC电压"},
        {ActionType::WAIT_CONDITION, "WAIT_CONDITION", "等待条件", typeid(WaitConditionAction),
         config({{"device", empty}, {"threshold", 5.0}, {"compare_op", ">"}, {"timeout", 60.0}}),
         "值>5.0 超时:60.0s"},
        {ActionType::LOG_DATA, "LOG_DATA", "记录数据", typeid(LogDataAction),
         config({{"device", empty}, {"log_message", empty}}), "记录当前数据"},
        {ActionType::SCOPE_SCREENSHOT, "SCOPE_SCREENSHOT", "示波器截图", typeid(ScopeScreenshotAction),
         config({{"device", empty}, {"save_path", empty}}), "自动保存"},
        {ActionType::SCOPE_WAVEFORM, "SCOPE_WAVEFORM", "记录波形数据", typeid(ScopeWaveformAction),
         config({{"device", empty}, {"channel", 1}, {"save_path", empty}}), "CH1 → 自动保存"},
        {ActionType::THERMAL_SET_TEMPERATURE, "THERMAL_SET_TEMPERATURE", "热流仪设置温度",
         typeid(ThermalSetTemperatureAction), config({{"device", empty}, {"temperature", 25.0}}), "25.0°C"},
        {ActionType::THERMAL_SET_POWER, "THERMAL_SET_POWER", "热流仪设置功率", typeid(ThermalSetPowerAction),
         config({{"device", empty}, {"power", 0.0}}), "0.0W"},
        {ActionType::THERMAL_OUTPUT_ON, "THERMAL_OUTPUT_ON", "热流仪开输出", typeid(ThermalOutputOnAction),
         config({{"device", empty}}), "开启输出"},
        {ActionType::THERMAL_OUTPUT_OFF, "THERMAL_OUTPUT_OFF", "热流仪关输出", typeid(ThermalOutputOffAction),
         config({{"device", empty}}), "关闭输出"},
        {ActionType::THERMAL_START_MEASURE, "THERMAL_START_MEASURE", "热流仪开始测量",
         typeid(ThermalStartMeasureAction), config({{"device", empty}}), "开始测量"},
        {ActionType::THERMAL_STOP_MEASURE, "THERMAL_STOP_MEASURE", "热流仪停止测量",
         typeid(ThermalStopMeasureAction), config({{"device", empty}}), "停止测量"},
        {ActionType::CURRENT_SOURCE_SET_CURRENT, "CURRENT_SOURCE_SET_CURRENT", "电流源设置电流",
         typeid(CurrentSourceSetCurrentAction), config({{"device", empty}, {"current", 1.0}}), "1.0A"},
        {ActionType::CURRENT_SOURCE_OUTPUT_ON, "CURRENT_SOURCE_OUTPUT_ON", "电流源开输出",
         typeid(CurrentSourceOutputOnAction), config({{"device", empty}}), "开启输出"},
        {ActionType::CURRENT_SOURCE_OUTPUT_OFF, "CURRENT_SOURCE_OUTPUT_OFF", "电流源关输出",
         typeid(CurrentSourceOutputOffAction), config({{"device", empty}}), "关闭输出"},
    };
}

// Types and values of a record, for failure messages that show int vs real.
std::string typed(const StepConfig& c)
{
    // Marks reals in failure output, so that an int channel and a real one can be told apart: the
    // int 2 prints as "channel=2 ", while a real also gets "(real)" after its value.
    std::string out;
    for (const auto& [k, v] : c)
        out += k.toStdString() + "=" + v.to_json().dump() + (v.is_double() ? "(real) " : " ");
    return out;
}

}  // namespace

// Walks the table, the enum's member list and the registry in step, then builds the kind through
// the factory without manager or settings, so what is compared are the kind's own defaults.
TEST(ActionRegistry, EveryKindHasItsClassNameAndValueText)
{
    const auto rows = kind_rows();
    // ASSERT rather than EXPECT: both lists are indexed by row position below, so a list of the
    // wrong size must end the test before the loop can read past its end.
    ASSERT_EQ(action_registry().size(), 21u);
    ASSERT_EQ(enum_members<ActionType>().size(), 21u);
    for (size_t i = 0; i < rows.size(); ++i) {
        const KindRow& row = rows[i];
        SCOPED_TRACE(row.member);
        EXPECT_EQ(enum_members<ActionType>()[i], row.type);
        EXPECT_EQ(action_registry()[i].first, row.type);
        EXPECT_EQ(member_name(row.type), row.member);
        EXPECT_EQ(display_text(row.type), QString::fromUtf8(row.value));
        // The reverse look-up has to lead back to the same type, so two kinds can't share a value
        // text: one of their two rows would fail here.
        EXPECT_EQ(action_type_from_value(QString::fromUtf8(row.value)), row.type);

        const auto action = create_action(row.type);
        // typeid of the dereferenced pointer gives the class of the object actually built.
        // Defaults alone can't tell siblings apart: POWER_ON and POWER_OFF have the same settings
        // and the same "通道:1".
        EXPECT_EQ(typeid(*action), row.cls);
        EXPECT_EQ(action->action_type(), row.type);
        EXPECT_EQ(action->display_name(), QString::fromUtf8(row.value));
        EXPECT_EQ(action->device_manager, nullptr);
        EXPECT_TRUE(action->enabled);
        EXPECT_EQ(action->get_config(), row.defaults) << typed(action->get_config());
        EXPECT_EQ(action->get_display_config(), QString::fromUtf8(row.display));
    }
}

// The look-up matches the whole value text: "延时" is just the start of "延时等待" and fails, and so
// does the member name "DELAY", which is not a value.
TEST(ActionRegistry, UnknownValuesAndTypesFail)
{
    EXPECT_EQ(thrown_text([] { action_type_from_value(QStringLiteral("延时")); }),
              QStringLiteral("'延时' is not a valid ActionType"));
    EXPECT_THROW(action_type_from_value(QStringLiteral("DELAY")), std::invalid_argument);
    // 99 lies outside the registered kinds. It has no member name to show, so the message carries
    // the bare number.
    EXPECT_EQ(thrown_text([] { create_action(static_cast<ActionType>(99)); }),
              QStringLiteral("未知的动作类型: ActionType(99)"));
}

// Settings given to the factory go through the same filling-in as set_config: naming just the
// channel leaves the device at its default.
TEST(ActionRegistry, FactoryPassesTheManagerAndAppliesExtraSettings)
{
    DeviceManager manager;
    const auto delay = create_action(ActionType::DELAY, &manager);
    EXPECT_EQ(delay->device_manager, &manager);
    EXPECT_EQ(delay->get_config().get("delay_seconds"), ConfigValue(1.0));

    const auto step = create_action(ActionType::POWER_ON, &manager, config({{"channel", 2}}));
    EXPECT_EQ(step->get_config(), config({{"device", ""}, {"channel", 2}}));

    // The class can also be built directly, manager first and then the length. Without arguments
    // it must agree with the factory's default of 1.0.
    EXPECT_EQ(DelayAction(nullptr, 0.25).get_config(), config({{"delay_seconds", 0.25}}));
    EXPECT_EQ(DelayAction().get_config(), config({{"delay_seconds", 1.0}}));
}

// set_config replaces the record instead of merging into it: a key missing from the new record
// returns to its default, and a key the kind doesn't know is dropped.
TEST(ActionSettings, PartialAndForeignRecordsResetToDefaults)
{
    for (const KindRow& row : kind_rows()) {
        SCOPED_TRACE(row.member);
        const auto action = create_action(row.type);
        // Every key set to something else, then a record that names none of them.
        StepConfig changed;
        // Texts become "x" and everything else 7, even the boolean auto_output_on. The record must
        // keep such a value as it is, since kinds are checked when the step runs, not when it is
        // set. The two kinds without settings go through with an empty record.
        for (const auto& [key, value] : row.defaults)
            changed.set(key, value.is_text() ? ConfigValue("x") : ConfigValue(7));
        action->set_config(changed);
        EXPECT_EQ(action->get_config(), changed);
        // "temperature_x" begins like a real key of the temperature step, so this also shows that
        // keys are matched whole.
        action->set_config(config({{"foreign", 3}, {"temperature_x", 1.0}}));
        EXPECT_EQ(action->get_config(), row.defaults) << typed(action->get_config());
        action->set_config(StepConfig());
        EXPECT_EQ(action->get_config(), row.defaults);
    }

    PowerOnAction power;
    power.set_config(config({{"device", "TCPIP::x::INSTR"}, {"channel", 3}}));
    // The second record names no device, so the earlier one must not survive: the result is the
    // default device with channel 2.
    power.set_config(config({{"channel", 2}}));
    EXPECT_EQ(power.get_config(), config({{"device", ""}, {"channel", 2}}));

    // Values keep their kinds and the record keeps the kind's order, whatever order it came in.
    SetPowerAction set;
    // The keys arrive in a different order from the kind's own, and the numbers mix int and real.
    // The display then shows the int voltage as "12V" and the real channel as "通道2.0".
    set.set_config(config({{"current", 2}, {"voltage", 12}, {"device", "R"}, {"channel", 2.0}}));
    EXPECT_EQ(set.get_config(), config({{"device", "R"}, {"channel", 2.0}, {"voltage", 12}, {"current", 2}}));
    EXPECT_EQ(set.get_display_config(), QStringLiteral("12V/2A 通道2.0"));

    MagneticFieldOnAction on;
    // field_gauss belongs to the step that sets the field. This kind has no settings, so its
    // record stays empty.
    on.set_config(config({{"field_gauss", 5.0}}));
    EXPECT_TRUE(on.get_config().empty());
}

// get_config hands out a copy: changing one result must reach neither an earlier or later result
// nor the action itself.
TEST(ActionSettings, RecordsAreIndependentCopies)
{
    ThermalSetTemperatureAction action;
    action.set_config(config({{"device", "R"}, {"temperature", 37.5}}));
    StepConfig a = action.get_config();
    const StepConfig b = action.get_config();
    a.set("temperature", 99.0);
    EXPECT_EQ(b.get("temperature"), ConfigValue(37.5));
    EXPECT_EQ(action.get_config(), config({{"device", "R"}, {"temperature", 37.5}}));

    ThermalSetPowerAction power;
    power.set_config(config({{"device", "R"}, {"power", 120.0}}));
    // Leaving out the power brings back 0.0 rather than keeping the 120.0 set just before.
    power.set_config(config({{"device", "R"}}));
    EXPECT_EQ(power.get_config().get("power"), ConfigValue(0.0));
}

// Checks the text of a step for settings that differ from the defaults. Numbers keep the form of
// their kind, so 12 gives "12V" and 12.0 gives "12.0V".
TEST(ActionSettings, StepTableTexts)
{
    struct Row {
        ActionType type;
        StepConfig settings;
        const char* text;
    };
    // Keys a row leaves out take their defaults, so a voltage of 12 alone gives "12V/1.0A 通道1".
    // The count suffix needs an int above 1: 5 gives "x5次", while 1, 0 and the text "3" add
    // nothing. A function without a label, such as FREQUENCY, shows its raw name. Paths are cut to
    // the part after the last slash, backslash or drive colon; "dir/" and a bare network share
    // leave nothing after the arrow, whereas a null path counts as not chosen and reads "自动保存".
    const std::vector<Row> rows{
        {ActionType::SET_POWER, config({{"voltage", 12}}), "12V/1.0A 通道1"},
        {ActionType::SET_POWER, config({{"voltage", 12.0}, {"current", 0.5}, {"channel", 3}}), "12.0V/0.5A 通道3"},
        {ActionType::MEASURE, config({{"measure_function", "AC_CURRENT"}, {"measure_count", 5}}), "AC电流 x5次"},
        {ActionType::MEASURE, config({{"measure_function", "FREQUENCY"}, {"measure_count", 2}}), "FREQUENCY x2次"},
        {ActionType::MEASURE, config({{"measure_function", "RESISTANCE"}, {"measure_count", 1}}), "电阻"},
        {ActionType::MEASURE, config({{"measure_function", "DC_CURRENT"}, {"measure_count", 0}}), "DC电流"},
        {ActionType::MEASURE, config({{"measure_function", "AC_VOLTAGE"}}), "AC电压"},
        {ActionType::MEASURE, config({{"measure_count", "3"}}), "DC电压"},
        {ActionType::WAIT_CONDITION, config({{"compare_op", "<="}, {"threshold", 2.5}, {"timeout", 30}}),
         "值<=2.5 超时:30s"},
        {ActionType::DELAY, config({{"delay_seconds", 0.5}}), "0.5秒"},
        {ActionType::DELAY, config({{"delay_seconds", 5e-05}}), "5e-05秒"},
        {ActionType::SET_MAGNETIC_FIELD, config({{"field_gauss", -50.0}}), "-50.0Gs @ 5.0V"},
        {ActionType::SET_MAGNETIC_FIELD, config({{"field_gauss", 100}, {"voltage", 12.0}}), "100Gs @ 12.0V"},
        {ActionType::LOG_DATA, config({{"log_message", "升温后"}}), "升温后"},
        {ActionType::LOG_DATA, config({{"log_message", ConfigValue()}}), "记录当前数据"},
        {ActionType::THERMAL_SET_TEMPERATURE, config({{"temperature", 37}}), "37°C"},
        {ActionType::THERMAL_SET_POWER, config({{"power", 120.0}}), "120.0W"},
        {ActionType::CURRENT_SOURCE_SET_CURRENT, config({{"current", 1e16}}), "1e+16A"},
        {ActionType::SCOPE_SCREENSHOT, config({{"save_path", "D:/shots/a.png"}}), "a.png"},
        {ActionType::SCOPE_WAVEFORM, config({{"channel", 2}, {"save_path", "D:/scans/run1.csv"}}), "CH2 → run1.csv"},
        {ActionType::SCOPE_WAVEFORM, config({{"channel", 3}}), "CH3 → 自动保存"},
        {ActionType::SCOPE_WAVEFORM, config({{"channel", 3}, {"save_path", "C:/data/wave.csv"}}), "CH3 → wave.csv"},
        {ActionType::SCOPE_WAVEFORM, config({{"save_path", "C:wave.csv"}}), "CH1 → wave.csv"},
        {ActionType::SCOPE_WAVEFORM, config({{"save_path", "a\\b.csv"}}), "CH1 → b.csv"},
        {ActionType::SCOPE_WAVEFORM, config({{"save_path", "dir/"}}), "CH1 → "},
        {ActionType::SCOPE_WAVEFORM, config({{"save_path", "\\\\srv\\share"}}), "CH1 → "},
        {ActionType::SCOPE_WAVEFORM, config({{"save_path", ConfigValue()}}), "CH1 → 自动保存"},
    };
    for (const Row& row : rows) {
        // No manager is needed, because the text is made from the settings alone and the step is
        // not run.
        const auto action = create_action(row.type, nullptr, row.settings);
        EXPECT_EQ(action->get_display_config(), QString::fromUtf8(row.text)) << typed(row.settings);
    }
}

// The output follows Python's repr of a dict: True, False and None, with keys in the record's
// order.
TEST(ActionSettings, DictReprOfARecord)
{
    EXPECT_EQ(config_repr(config({{"device", ""}, {"channel", 1}})), QStringLiteral("{'device': '', 'channel': 1}"));
    EXPECT_EQ(config_repr(config({{"a", true}, {"b", false}, {"c", ConfigValue()}, {"d", 0.5}})),
              QStringLiteral("{'a': True, 'b': False, 'c': None, 'd': 0.5}"));
    // A text containing a single quote switches to double quotes. In the second value the
    // backslash is doubled and the line break becomes a backslash and an n; the C++ literal
    // escapes each of these once more.
    EXPECT_EQ(config_repr(config({{"p", "it's"}, {"q", "a\\b\n"}})),
              QStringLiteral("{'p': \"it's\", 'q': 'a\\\\b\\n'}"));
    EXPECT_EQ(config_repr(StepConfig()), QStringLiteral("{}"));
}

// A value of the wrong kind is accepted and displayed, but execute() throws for it. This differs
// from a missing instrument, which gives a failed ActionResult.
TEST(ActionSettings, WrongKindsFailWhenTheStepRuns)
{
    ActionBench bench;
    auto psu = make_power_supply("RIGOL");
    auto dmm = make_multimeter("KEYSIGHT");
    const QString psu_res = bench.add(psu);
    const QString dmm_res = bench.add(dmm);
    // Both instruments are connected so that a missing connection can't be the reason a step
    // fails.
    bench.connect(psu_res);
    bench.connect(dmm_res);
    DeviceManager* dm = &bench.manager();

    struct Row {
        ActionType type;
        StepConfig settings;
        const char* error;
    };
    // Nothing is converted: a real 2.0 is no channel, the text '5' is no voltage, and a boolean
    // counts neither as a number nor as a count. The message shows the value in the same notation
    // as config_repr.
    const std::vector<Row> rows{
        {ActionType::POWER_ON, config({{"channel", 2.0}}), "参数类型错误: channel = 2.0"},
        {ActionType::SET_POWER, config({{"voltage", "5"}}), "参数类型错误: voltage = '5'"},
        {ActionType::SET_POWER, config({{"current", true}}), "参数类型错误: current = True"},
        {ActionType::MEASURE, config({{"measure_count", true}}), "参数类型错误: measure_count = True"},
        {ActionType::MEASURE, config({{"measure_function", 3}}), "参数类型错误: measure_function = 3"},
        {ActionType::WAIT_CONDITION, config({{"timeout", ConfigValue()}}), "参数类型错误: timeout = None"},
    };
    for (const Row& row : rows) {
        StepConfig s = row.settings;
        // The resource names are known only after bench.add, so the device is filled in here: the
        // measuring and waiting steps get the multimeter, the others the power supply.
        s.set("device", row.type == ActionType::MEASURE || row.type == ActionType::WAIT_CONDITION ? dmm_res : psu_res);
        const auto action = create_action(row.type, dm, s);
        EXPECT_EQ(thrown_text([&] { action->execute(); }), QString::fromUtf8(row.error));
        // The step table must still be able to show a step whose settings would fail when run.
        EXPECT_NO_THROW(action->get_display_config());
    }
    // The kinds are checked before the first command goes out. A SET_POWER step with a bad
    // current, for example, must not already have sent its voltage.
    EXPECT_TRUE(psu->traffic().messages().isEmpty()) << joined(psu->traffic().messages());
    EXPECT_TRUE(dmm->traffic().messages().isEmpty()) << joined(dmm->traffic().messages());

    // A null text counts as empty: no instrument chosen.
    const auto none = create_action(ActionType::POWER_ON, dm, config({{"device", ConfigValue()}}));
    // A null device passes the kind check and ends as an ordinary failed result, not as an
    // exception.
    EXPECT_EQ(none->execute().message, QStringLiteral("未指定设备"));
    // The delay's length and the field step's switch are checked too.
    EXPECT_EQ(thrown_text([] { DelayAction(nullptr, 0.0).execute(); }), QString());
    EXPECT_EQ(thrown_text([] { create_action(ActionType::DELAY, nullptr, config({{"delay_seconds", "1"}}))->execute(); }),
              QStringLiteral("参数类型错误: delay_seconds = '1'"));
}

// Runs the kinds that have a device setting against four ways of having no usable instrument. The
// outcome is a result with a message, not an exception, and the connected supply must stay
// untouched.
TEST(ActionLookUp, StepsWithoutAUsableInstrumentFailWithoutTraffic)
{
    ActionBench bench;
    auto psu = make_power_supply("RIGOL");
    const QString psu_res = bench.add(psu);
    bench.connect(psu_res);
    DeviceManager* dm = &bench.manager();

    struct Case {
        const char* what;
        DeviceManager* manager;
        QString device;
    };
    // The first case names the connected supply, so the missing manager is the sole reason it
    // fails. The first two cases count as "not specified", the last two as "not connected".
    const std::vector<Case> cases{
        {"no manager", nullptr, psu_res},
        {"empty device", dm, QString()},
        {"unknown resource", dm, QStringLiteral("TCPIP0::127.0.0.1::1::SOCKET")},
        {"serial port name", dm, QStringLiteral("/dev/ttyUSB0")},
    };
    for (const Case& c : cases) {
        for (ActionType type : enum_members<ActionType>()) {
            auto action = create_action(type, c.manager);
            // Skips the delay and the three magnetic field steps, whose default records have no
            // device key. This also keeps the delay from really waiting in each case.
            if (!action->get_config().contains("device"))
                continue;
            SCOPED_TRACE(std::string(c.what) + " " + member_name(type).toStdString());
            // Starts from the step's full record, so the device is the one setting that differs
            // from the defaults.
            StepConfig s = action->get_config();
            s.set("device", c.device);
            action->set_config(s);
            const ActionResult r = action->execute();
            const bool scope = type == ActionType::SCOPE_SCREENSHOT || type == ActionType::SCOPE_WAVEFORM;
            // A missing manager is reported like a missing device, even though a device was given.
            const bool unspecified = c.manager == nullptr || c.device.isEmpty();
            // Logging is the exception: with no instrument to read it still succeeds and reports 0
            // records.
            if (type == ActionType::LOG_DATA) {
                EXPECT_TRUE(r.success);
                EXPECT_EQ(r.message, QStringLiteral("已记录 0 条数据"));
                // The data is an empty array here, which nlohmann::json does not treat as equal to
                // the null that the failed steps carry.
                EXPECT_EQ(r.data, nlohmann::ordered_json::array());
            } else {
                EXPECT_FALSE(r.success);
                EXPECT_TRUE(r.data.is_null());
                // The two oscilloscope steps have their own wording for both failures; the
                // remaining kinds share one pair of messages.
                const char* expected = scope ? (unspecified ? "未指定示波器设备" : "示波器未连接")
                                             : (unspecified ? "未指定设备" : "设备未连接");
                EXPECT_EQ(r.message, QString::fromUtf8(expected));
            }
        }
    }
    EXPECT_TRUE(psu->traffic().messages().isEmpty()) << joined(psu->traffic().messages());
}

// Given just the success flag, a result has an empty message and null data, and it takes its own
// time stamp when constructed.
TEST(ActionResultRecord, DefaultsAndTimeStamp)
{
    // The construction is bracketed by two readings of the clock. The bounds are inclusive because
    // the readings may be equal when the clock doesn't advance in between.
    const double before = epoch_seconds();
    const ActionResult r(true);
    const double after = epoch_seconds();
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.message.isEmpty());
    EXPECT_TRUE(r.data.is_null());
    EXPECT_GE(r.timestamp, before);
    EXPECT_LE(r.timestamp, after);
}
