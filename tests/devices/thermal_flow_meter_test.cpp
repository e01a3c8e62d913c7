// The thermal flow meter driver: brand identification, the eight dialects against the simulated
// meters (ASRL resources on real pseudo-terminals through the VISA serial back-end), the limits
// from the model, the reply readers and the readings record.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/console.h"
#include "device_test_support.h"
#include "driver_test_bench.h"
#include "common/failure_reason.h"
#include "devices/thermal_flow_meter.h"
#include "platform/qt_print.h"
#include "sim/sim.h"
#include "support/test_timeouts.h"

namespace {

using conn_test::LinkBench;

// One meter on a pty, and a driver connected to it (connection traffic and lines forgotten).
struct MeterBench {
    // The initialisers depend on declaration order: links must exist before serve() gives the
    // resource, and the resource before the driver is built on it. EXPECT is used below because
    // gtest's fatal ASSERT returns from the function, which a constructor does not allow, so a
    // failed connect is recorded and the test goes on.
    MeterBench(ThermalDialect dialect, const QString& idn)
        : sim(std::make_shared<SimThermalMeter>(dialect, idn)), resource(links.serve(sim, SimTransportKind::PTY)),
          meter(std::make_shared<ThermalFlowMeter>(links.resource_manager(), resource))
    {
        EXPECT_TRUE(meter->connect());
        // Saved before the clear, so a test can still check what connecting printed while console
        // starts empty for the test's own lines.
        connect_lines = console.lines();
        console.clear();
        sim->traffic().clear();
    }
    // Traffic once every command so far has been handled (a *IDN? round trip orders after them).
    QStringList settled()
    {
        // Writes get no reply, so a test could look at the log before the meter has handled them.
        // The meter answers this query after the earlier commands, so its reply shows that they
        // are in the log.
        meter->query("*IDN?");
        QStringList m = sim->traffic().messages();
        // Drops just the query sent above, and from the copy only. The simulator's log keeps it,
        // so a test that uses settled() merely to wait must clear the traffic before it compares
        // the log again.
        if (!m.isEmpty() && m.last() == "*IDN?")
            m.removeLast();
        return m;
    }

    // Declared first, so it is capturing before the driver connects and is destroyed last. The
    // meter comes after links and sim, so it is gone before the link it talks over.
    ConsoleCapture console;
    LinkBench links;
    std::shared_ptr<SimThermalMeter> sim;
    QString resource;
    std::shared_ptr<ThermalFlowMeter> meter;
    QStringList connect_lines;
};

struct BenchMeter {
    ThermalDialect dialect;
    const char* idn;
    DeviceBrand brand;
    // Starts at the lower temperature bound and stops after the rate number; the test adds the
    // prefix and the final °C/min.
    const char* range;   // the pieces of its limits line
};

// The limits print as they are stored: a bound with ".0" is the driver's default, one without was
// set by a model rule. For DSC-60 Plus, "-200.0~700°C, ≤50" means the default lower bound stayed
// while the upper bound and the rate were replaced.
const BenchMeter bench_meters[] = {
    {ThermalDialect::NETZSCH, "NETZSCH,DSC 214 Polyma,1,1", DeviceBrand::NETZSCH, "-170~600°C, 升温速率 ≤200"},
    {ThermalDialect::TA_INSTRUMENTS, "TA Instruments,Q2000,1,1", DeviceBrand::TA_INSTRUMENTS, "-180~725°C, 升温速率 ≤200"},
    {ThermalDialect::LINSEIS, "Linseis,PT1600,1,1", DeviceBrand::LINSEIS, "-200.0~1000.0°C, 升温速率 ≤100.0"},
    {ThermalDialect::METTLER_TOLEDO, "Mettler-Toledo,DSC 3+,1,1", DeviceBrand::METTLER_TOLEDO, "-150~700°C, 升温速率 ≤300"},
    {ThermalDialect::PERKINELMER, "PerkinElmer,DSC 8000,1,1", DeviceBrand::PERKINELMER, "-200.0~1000.0°C, 升温速率 ≤100.0"},
    {ThermalDialect::SHIMADZU, "Shimadzu,DSC-60 Plus,1,1", DeviceBrand::SHIMADZU, "-200.0~700°C, 升温速率 ≤50"},
    {ThermalDialect::HITACHI, "Hitachi,DSC7000X,1,1", DeviceBrand::HITACHI, "-200.0~1000.0°C, 升温速率 ≤100.0"},
    {ThermalDialect::GENERIC, "和晟,HS-DSC-101,1,1", DeviceBrand::HESON, "-200.0~800°C, 升温速率 ≤100"},
};

// Looks up brands from the model text alone, so the driver needs neither a resource manager nor a
// connection.
TEST(ThermalBrand, ModelTableThenFallbackRules)
{
    // Near misses are paired to pin the rules. " q800 " shows that case and outer blanks do not
    // matter, while "DSC  214" with two inner blanks is not recognised. "DSC 25" alone is NETZSCH
    // but with "Discovery" in front it is TA_INSTRUMENTS, so the order in which rules are tried
    // matters.
    const std::pair<const char*, DeviceBrand> cases[] = {
        {"", DeviceBrand::UNKNOWN},
        {"   ", DeviceBrand::UNKNOWN},
        {" q800 ", DeviceBrand::TA_INSTRUMENTS},
        {"DSC  214", DeviceBrand::UNKNOWN},
        {"Q2000", DeviceBrand::TA_INSTRUMENTS},
        {"DSC 204 / Q20", DeviceBrand::NETZSCH},
        {"HS-DSC-60", DeviceBrand::SHIMADZU},
        {"DSC 3X", DeviceBrand::METTLER_TOLEDO},
        {"TGA/DSC 3X", DeviceBrand::METTLER_TOLEDO},
        {"DSC 1X", DeviceBrand::METTLER_TOLEDO},
        {"Discovery DSC 25", DeviceBrand::TA_INSTRUMENTS},
        {"DSC 25", DeviceBrand::NETZSCH},
        {"STA 4X", DeviceBrand::NETZSCH},
        {"TMA 4X", DeviceBrand::UNKNOWN},
        {"Q9X", DeviceBrand::TA_INSTRUMENTS},
        {"QA-1", DeviceBrand::TA_INSTRUMENTS},
        {"QUARTZ", DeviceBrand::UNKNOWN},
        {"AQ5", DeviceBrand::UNKNOWN},   // the Q rule asks for a leading Q, not any Q
        {"DSC-50", DeviceBrand::SHIMADZU},
        {"DTG-60X", DeviceBrand::SHIMADZU},
        {"HS-DSC-101", DeviceBrand::HESON},
        {"HS-TGA-101", DeviceBrand::HESON},
        {"DZ-DSC300", DeviceBrand::DAZHAN},
        {"DZ-TGA103", DeviceBrand::DAZHAN},
        {"JB-DSC-500", DeviceBrand::JIUBIN},
        {"JB-TGA-1000", DeviceBrand::JIUBIN},
        {"JW-BK", DeviceBrand::JW_BK},
        {"XAZ-1", DeviceBrand::XIAZHOU},
        {"Q\xef\xbc\x91", DeviceBrand::TA_INSTRUMENTS},   // a full-width digit counts
        {"PT1600", DeviceBrand::LINSEIS},
        {"DSC7000X", DeviceBrand::HITACHI},
    };
    ThermalFlowMeter m(nullptr, "ASRL/dev/null::INSTR");
    for (const auto& [model, brand] : cases)
        EXPECT_EQ(m._identify_brand_from_model(QString::fromUtf8(model)), brand) << model;
    // The sizes are pinned on purpose: adding or removing a model or a brand's command set must be
    // matched here, and a new model deserves a row above as well.
    EXPECT_EQ(ThermalFlowMeter::_model_brand_map().size(), 34u);
    EXPECT_EQ(ThermalFlowMeter::_brand_commands().size(), 12u);
    // The domestic makers each hold the generic texts.
    EXPECT_EQ(*ThermalFlowMeter::brand_dialect(DeviceBrand::XIAZHOU), ThermalFlowMeter::_generic_commands());
    // An unknown brand has no dialect and gives a null pointer, so a caller must test the result
    // before dereferencing it as the check above does.
    EXPECT_EQ(ThermalFlowMeter::brand_dialect(DeviceBrand::UNKNOWN), nullptr);
}

// Runs one sequence of calls against each simulated meter. Since a simulator understands its own
// dialect, a wrong text shows up as a failed call, a wrong state or a wrong entry in the traffic.
TEST(ThermalDialects, EveryOperationSpeaksTheMetersOwnTexts)
{
    for (const BenchMeter& b : bench_meters) {
        SCOPED_TRACE(b.idn);
        MeterBench mb(b.dialect, QString::fromUtf8(b.idn));
        EXPECT_EQ(mb.meter->brand, b.brand);
        EXPECT_EQ(mb.connect_lines,
                  (QStringList{"[热流仪] 已识别品牌: " + display_text(b.brand) + ", 加载专用命令集",
                               "[热流仪] 规格: 温度 " + QString::fromUtf8(b.range) + "°C/min"}));
        auto& m = *mb.meter;
        // The three set points come first because the checks at the end look for them at positions
        // 0, 1 and 2 of the traffic. 150 and -5 lie within the limits of all eight models.
        EXPECT_TRUE(m.set_temperature(150));
        EXPECT_TRUE(m.set_heating_rate(-5));
        // More decimals than the command carries: 12.3456 goes out as 12.346, which is what the
        // power query reads back further down.
        EXPECT_TRUE(m.set_heating_power(12.3456));
        EXPECT_TRUE(m.output_on());
        EXPECT_EQ(m.is_output_on(), true);
        EXPECT_TRUE(m.start_measurement());
        EXPECT_EQ(m.is_measuring_running(), true);
        EXPECT_EQ(m.query_temperature(), 25.0);
        EXPECT_TRUE(m.query_heat_flow().has_value());
        EXPECT_EQ(m.query_heating_power(), 12.346);
        EXPECT_TRUE(m.stop_measurement());
        EXPECT_EQ(m.is_measuring_running(), false);
        EXPECT_TRUE(m.output_off());
        EXPECT_EQ(m.is_output_on(), false);
        EXPECT_TRUE(m.self_test());
        EXPECT_TRUE(m.reset());
        // The reset is a write without a reply, so the simulator's reset count and power set point
        // may be read only after this round trip.
        mb.settled();
        EXPECT_EQ(mb.sim->resets(), 1);
        EXPECT_EQ(mb.sim->power_setpoint(), 0.0);
        // The set points reached the meter in its own texts.
        const QStringList t = mb.sim->traffic().messages();
        // The expected text is built from the simulator's own template, so one check serves all
        // dialects. value() gives an empty string when an entry is missing, which makes the
        // comparison fail instead of reading past the list.
        EXPECT_EQ(t.value(0), mb.sim->command_text("set_temperature").replace("{value:.2f}", "150.00"));
        EXPECT_EQ(t.value(1), mb.sim->command_text("set_heating_rate").replace("{value:.2f}", "-5.00"));
        EXPECT_EQ(t.value(2), mb.sim->command_text("set_power").replace("{value:.3f}", "12.346"));
    }
}

TEST(ThermalDialects, TemperatureFollowsTheTargetWhileTheOutputIsOn)
{
    MeterBench mb(ThermalDialect::NETZSCH, "NETZSCH,DSC 214 Polyma,1,1");
    // 200 is the highest rate this model allows, and the target is only 5 degrees above the
    // starting 25, so the rise shows within the wait. Both are set before the output goes on.
    ASSERT_TRUE(mb.meter->set_heating_rate(200));
    ASSERT_TRUE(mb.meter->set_temperature(30));
    ASSERT_TRUE(mb.meter->output_on());
    // A reading without a value counts as 0, which is not above 25, so polling simply goes on
    // until a real rise is seen or the time runs out.
    ASSERT_TRUE(conn_test::wait_until([&] { return mb.meter->query_temperature().value_or(0) > 25.0; }, REPLY_WAIT_MS));
}

// Brand and command set are decided separately. The manufacturer field still names the brand, but
// the model matches no rule, so the generic "SOUR:TEMP 25.00" is sent where a recognised Netzsch
// meter gets "TEMP 25.00".
TEST(ThermalDialects, UnrecognisedModelKeepsTheManufacturersBrandAndSpeaksGeneric)
{
    MeterBench mb(ThermalDialect::GENERIC, "NETZSCH,Model X,1,1");
    EXPECT_EQ(mb.meter->brand, DeviceBrand::NETZSCH);
    EXPECT_EQ(mb.connect_lines.value(0), "[热流仪] 品牌未知，使用通用SCPI命令集");
    EXPECT_TRUE(mb.meter->set_temperature(25));
    EXPECT_EQ(mb.settled(), QStringList{"SOUR:TEMP 25.00"});
    EXPECT_EQ(mb.meter->to_string(), "Netzsch Model X (热流仪)");
}

// Calls the transport layer directly, below the range checks, to pin how a template is filled and
// which calls are refused before anything is written.
TEST(ThermalTransport, TemplateFillingAndKeyErrors)
{
    MeterBench mb(ThermalDialect::LINSEIS, "Linseis,PT1600,1,1");
    auto& m = *mb.meter;
    EXPECT_TRUE(m._send("set_temperature", -150));
    // 0.125 and 0.375 are exact in binary, so two decimals is a true tie and goes to the even
    // digit: 0.12 and 0.38. Rounding half up would give 0.13 for the first.
    EXPECT_TRUE(m._send("set_heating_rate", 0.125));
    EXPECT_TRUE(m._send("set_heating_rate", 0.375));
    EXPECT_TRUE(m._send("output_on", 5.0));   // no value field: sent unchanged
    // This template has a value field, so a call without a value is refused rather than sent with
    // the field unfilled.
    EXPECT_FALSE(m._send("set_power"));
    EXPECT_FALSE(m._send("no_such_key"));
    EXPECT_EQ(m._ask("no_such_key"), QString());
    // Replaces the text in this driver's loaded command table. The x format is for integers, so
    // filling it with 1.0 fails, and that must end as a false result and a console line, not as an
    // exception.
    m._cmd["set_power"] = "SET:POWER {value:x}";
    EXPECT_FALSE(m._send("set_power", 1.0));
    // Only the four accepted calls reached the meter; the refused ones left no traffic. The two
    // uses of no_such_key together account for one console line.
    EXPECT_EQ(mb.settled(), (QStringList{"SET:TEMP -150.00", "SET:RATE 0.12", "SET:RATE 0.38", "OUTP ON"}));
    EXPECT_EQ(mb.console.lines(), (QStringList{"[热流仪] 命令 set_power 需要参数", "[热流仪] 命令未定义: no_such_key",
                                               "[热流仪] 发送命令失败 [set_power]: Unknown format code in 'x'"}));
}

TEST(ThermalReplies, ReadersAndStatusSets)
{
    MeterBench mb(ThermalDialect::NETZSCH, "NETZSCH,DSC 214 Polyma,1,1");
    auto& m = *mb.meter;
    // The number is the text before the first comma, and that whole piece must be numeric:
    // "25.3,1" gives 25.3, while "25.3 C" and ",5" give nothing. Infinity and digit separators are
    // refused too.
    const std::pair<const char*, std::optional<double>> numbers[] = {
        {"25.3,1", 25.3}, {"+2.5E+01", 25.0}, {"25.3 C", std::nullopt}, {",5", std::nullopt},
        {"", std::nullopt}, {"inf", std::nullopt}, {"1_000", std::nullopt},
    };
    for (const auto& [reply, value] : numbers) {
        SCOPED_TRACE(reply);
        mb.sim->set_reply_override("TEMP?", reply);
        EXPECT_EQ(m.query_temperature(), value);
    }
    // A reading without a number keeps the last one that had a number.
    EXPECT_EQ(m._last_temperature, 25.0);

    // Replies are compared as text with regard to case, not read as numbers: "True" and "1" mean
    // on, but "on" and "1.0" mean off.
    const std::pair<const char*, bool> on_replies[] = {{"ON", true}, {"1", true}, {"True", true},
                                                       {"on", false}, {"1.0", false}, {"OFF", false}};
    for (const auto& [reply, on] : on_replies) {
        mb.sim->set_reply_override("OUTP?", reply);
        EXPECT_EQ(m.is_output_on(), on) << reply;
        // The query also refreshes the cached state, so output_enabled follows the meter's answer
        // even though no switch command was given.
        EXPECT_EQ(m.output_enabled.value(), on) << reply;
    }
    const std::pair<const char*, bool> run_replies[] = {{"RUN", true}, {"RUNNING", true}, {"ON", true},
                                                        {"STOP", false}, {"running", false}};
    for (const auto& [reply, running] : run_replies) {
        mb.sim->set_reply_override("STATUS?", reply);
        EXPECT_EQ(m.is_measuring_running(), running) << reply;
    }
    // The self-test passes on the text 0 alone, with blanks around it allowed. "+0" and "0,0" fail
    // although a numeric reader would take both as zero.
    const std::pair<const char*, bool> tests[] = {{"0", true}, {" 0 ", true}, {"+0", false}, {"0,0", false}};
    for (const auto& [reply, ok] : tests) {
        mb.sim->set_reply_override("*TST?", reply);
        EXPECT_EQ(m.self_test(), ok) << reply;
    }
}

TEST(ThermalLimits, ModelRulesAndTheirConsoleLines)
{
    struct Case {
        const char* model;
        const char* line;
    };
    // Matching ignores case and looks inside the name, so "q20" and "Q200" share their limits.
    // "DSC 214 Q20" fits two rules and gets those of DSC 214. The empty model and "TMA7000" match
    // none and keep the defaults, shown by ".0" on each number.
    const Case cases[] = {
        {"", "-200.0~1000.0°C, 升温速率 ≤100.0"},
        {"q20", "-180~725°C, 升温速率 ≤200"},
        {"Q200", "-180~725°C, 升温速率 ≤200"},
        {"STA 449 F3", "-200.0~1650°C, 升温速率 ≤50"},
        {"discovery", "-180~750°C, 升温速率 ≤100"},
        {"DSC 214 Q20", "-170~600°C, 升温速率 ≤200"},
        {"JW-BK 9", "-200.0~800°C, 升温速率 ≤100"},
        {"DTG-60", "-200.0~1000°C, 升温速率 ≤50"},
        {"TMA7000", "-200.0~1000.0°C, 升温速率 ≤100.0"},
    };
    for (const Case& c : cases) {
        // A fresh driver for each row, because limits set by one model would otherwise carry over
        // into the next.
        ThermalFlowMeter m(nullptr, "x");
        m.model = QString::fromUtf8(c.model);
        ConsoleCapture console;
        m._init_specifications();
        EXPECT_EQ(console.lines(), QStringList{"[热流仪] 规格: 温度 " + QString::fromUtf8(c.line) + "°C/min"}) << c.model;
    }
    // A second model applies on top: the lower bound of the first stays.
    ThermalFlowMeter m(nullptr, "x");
    // DSC 404 sets the lower bound to -150. STA 449 has no lower bound of its own, as its row
    // above shows with the default -200.0, so only the upper bound moves, to 1650.
    m.model = "DSC 404";
    m._init_specifications();
    m.model = "STA 449";
    m._init_specifications();
    EXPECT_EQ(m.min_temperature, ConfigValue(-150));
    EXPECT_EQ(m.max_temperature, ConfigValue(1650));
}

TEST(ThermalSetPoints, RangesRefusalsAndMode)
{
    MeterBench mb(ThermalDialect::NETZSCH, "NETZSCH,DSC 214 Polyma,1,1");
    auto& m = *mb.meter;
    const double nan = std::nan("");
    // Both ends of the range are accepted, and 700 just below is refused.
    EXPECT_TRUE(m.set_temperature(600));
    EXPECT_TRUE(m.set_temperature(-170));
    EXPECT_FALSE(m.set_temperature(700));
    // NaN compares false with both bounds, so a check written as "below minimum or above maximum"
    // would let it through. The range rule has to ask whether the value lies inside.
    EXPECT_FALSE(m.set_temperature(nan));
    // The limit applies to the size of the rate, so cooling at -200 is as valid as heating at 200.
    EXPECT_TRUE(m.set_heating_rate(-200));
    EXPECT_FALSE(m.set_heating_rate(200.5));
    EXPECT_TRUE(m.set_heating_power(5000));
    EXPECT_EQ(m.mode, "CONSTANT_POWER");
    EXPECT_TRUE(m.set_heating_power(0));
    EXPECT_FALSE(m.set_heating_power(-1));
    EXPECT_FALSE(m.set_heating_power(std::numeric_limits<double>::infinity()));
    // The refused 700 and NaN left the cached target at the last accepted value, and the refused
    // 200.5 did the same for the rate.
    EXPECT_EQ(m.target_temperature.value(), -170.0);
    EXPECT_EQ(m.heating_rate.value(), -200.0);
    EXPECT_EQ(m.mode, "CONSTANT_POWER");
    // Reset puts the cached target back to 25.0 but leaves the mode alone; the mode changes only
    // with the next accepted temperature.
    EXPECT_TRUE(m.reset());
    EXPECT_EQ(m.mode, "CONSTANT_POWER");
    EXPECT_EQ(m.target_temperature.value(), 25.0);
    EXPECT_TRUE(m.set_temperature(100));
    EXPECT_EQ(m.mode, "CONSTANT_TEMP");
    {
        // The range rule is the reason the caller's box shows, without the console's prefix.
        FailureReasonScope reason;
        EXPECT_FALSE(m.set_temperature(700));
        EXPECT_EQ(reason.reason(), "温度超出范围 (-170~600°C): 700.0°C");
        // A second refusal within the same scope replaces the reason of the first, so the scope
        // holds the latest one.
        EXPECT_FALSE(m.set_heating_power(-1));
        EXPECT_EQ(reason.reason(), "功率超出范围 (0~5000.0W): -1.0W");
    }
    const QStringList lines = mb.console.lines();
    EXPECT_TRUE(lines.contains("[热流仪] 温度超出范围 (-170~600°C): 700.0°C"));
    EXPECT_TRUE(lines.contains("[热流仪] 温度超出范围 (-170~600°C): nan°C"));
    EXPECT_TRUE(lines.contains("[热流仪] 升温速率超出范围 (≤200°C/min): 200.5°C/min"));
    EXPECT_TRUE(lines.contains("[热流仪] 功率超出范围 (0~5000.0W): -1.0W"));
    EXPECT_TRUE(lines.contains("[热流仪] 目标温度: 600.0°C"));
    EXPECT_TRUE(lines.contains("[热流仪] 加热功率: 5000.0W"));
    // The complete traffic in order: none of the refused values was written, and a power of 0 was
    // sent like any other.
    EXPECT_EQ(mb.settled(), (QStringList{"TEMP 600.00", "TEMP -170.00", "RATE -200.00", "POWER 5000.000",
                                         "POWER 0.000", "*RST", "TEMP 100.00"}));
}

TEST(ThermalRecord, TwelveKeysBeforeConnect)
{
    ThermalFlowMeter m(nullptr, "ASRL/dev/null::INSTR");
    ConsoleCapture console;
    const ConfigRecord r = m.get_measurement();
    // The order of the keys is checked along with the names, so a new field must be added at the
    // matching place.
    EXPECT_EQ(r.keys(), (QStringList{"temperature", "heat_flow", "heating_power", "target_temperature", "target_power",
                                     "heating_rate", "output_enabled", "mode", "is_measuring", "brand", "model",
                                     "timestamp"}));
    // A quantity never measured is null rather than 0, whereas the set points below start from the
    // driver's own defaults.
    EXPECT_TRUE(r.get("temperature").is_null());
    EXPECT_TRUE(r.get("heat_flow").is_null());
    EXPECT_EQ(r.get("target_temperature"), ConfigValue(25.0));
    EXPECT_EQ(r.get("heating_rate"), ConfigValue(10.0));
    EXPECT_EQ(r.get("output_enabled"), ConfigValue(false));
    EXPECT_EQ(r.get("mode"), ConfigValue("CONSTANT_TEMP"));
    EXPECT_EQ(r.get("brand"), ConfigValue("未知品牌"));
    EXPECT_EQ(r.get("model"), ConfigValue(""));
    EXPECT_EQ(r.get_text("timestamp").size(), 8);
    // Not connected: in-range set points fail silently; out-of-range ones still print.
    EXPECT_FALSE(m.set_temperature(25));
    EXPECT_TRUE(console.lines().isEmpty());
    // The range is checked before the connection, which is why 2000, above the default limit of
    // 1000.0, prints a line where 25 did not.
    EXPECT_FALSE(m.set_temperature(2000));
    EXPECT_EQ(console.lines().size(), 1);
    // Two blanks in a row because the model between them is empty.
    EXPECT_EQ(m.to_string(), "未知品牌  (热流仪)");
    QStringList f = m.get_supported_functions();
    // Clearing the returned list must not touch the driver, so the next call still gives ten
    // entries.
    f.clear();
    EXPECT_EQ(m.get_supported_functions().size(), 10);
}

TEST(ThermalRecord, ConnectedRecordReadsFiveTimes)
{
    MeterBench mb(ThermalDialect::GENERIC, "和晟,HS-DSC-101,1,1");
    ASSERT_TRUE(mb.meter->output_on());
    // Makes sure that the switch command is already in the log when it is cleared. Otherwise it
    // could arrive afterwards and stand before the five queries.
    mb.settled();
    mb.sim->traffic().clear();
    const ConfigRecord r = mb.meter->get_measurement();
    EXPECT_EQ(mb.settled(), (QStringList{"MEAS:TEMP?", "MEAS:FLUX?", "MEAS:HEAT?", "OUTP:STAT?", "STAT:OPER?"}));
    EXPECT_EQ(r.get("temperature"), ConfigValue(25.0));
    EXPECT_EQ(r.get("output_enabled"), ConfigValue(true));
    EXPECT_EQ(r.get("brand"), ConfigValue("和晟"));
    EXPECT_EQ(r.get("model"), ConfigValue("HS-DSC-101"));
}

// A write that times out leaves its outcome unknown. A switch is read back once with the dialect's own
// query, on the session itself (the time-out has marked the meter lost); a set point has no query in any
// dialect, so it becomes unknown.
TEST(ThermalUnknownOutcome, AWriteThatTimesOutIsReadBackOrBecomesUnknown)
{
    // Built the way the driver's message would be, so the expected reasons follow the library's
    // wording of the time-out.
    const QString timeout = VisaError(VI_ERROR_TMO).text();
    using Meter = ThermalFlowMeter;
    struct Row {
        const char* name;
        ThermalDialect dialect;
        const char* idn;
        // A set point gives only the beginning of its command, as the value follows. The trailing
        // blank keeps "TEMP " from also matching the query "TEMP?".
        const char* failing;     // the command text whose write times out
        std::function<bool(Meter&)> call;
        bool already;            // the meter is in the requested state before
        bool silent;             // the read-back gets no reply
        // What the simulator sees after the fault is in place: at most the read-back query, since
        // the write that fails does not show up there.
        QStringList sent;
        QString reason;          // empty: done
        std::function<bool(Meter&)> cached;
        const char* record_key;  // null in the record afterwards, or none
    };
    // The rows cover four outcomes. A read-back that disagrees fails with the state known; one
    // that agrees turns the time-out into success; a silent one leaves the switch unknown; a set
    // point becomes unknown with no query sent.
    const Row rows[] = {
        {"output, read back off", ThermalDialect::NETZSCH, "NETZSCH,DSC 214 Polyma,1,1", "OUTP ON",
         [](Meter& m) { return m.output_on(); }, false, false, {"OUTP?"},
         "仪器读回 OFF, 与设定不符 (" + timeout + ")", [](Meter& m) { return m.output_enabled.known_off(); }, nullptr},
        {"output of the generic texts, already on", ThermalDialect::GENERIC, "和晟,HS-DSC-101,1,1", "OUTP:STAT ON",
         [](Meter& m) { return m.output_on(); }, true, false, {"OUTP:STAT?"}, "",
         [](Meter& m) { return m.output_enabled.known_on(); }, nullptr},
        {"Linseis output, read-back silent", ThermalDialect::LINSEIS, "Linseis,PT1600,1,1", "OUTP ON",
         [](Meter& m) { return m.output_on(); }, false, true, {"OUTP:STAT?"},
         "结果未知: " + timeout + "; 读回失败: ", [](Meter& m) { return !m.output_enabled.value().has_value(); },
         "output_enabled"},
        {"measurement start, read back stopped", ThermalDialect::NETZSCH, "NETZSCH,DSC 214 Polyma,1,1", "START",
         [](Meter& m) { return m.start_measurement(); }, false, false, {"STATUS?"},
         "仪器读回 STOP, 与设定不符 (" + timeout + ")", [](Meter& m) { return m.is_measuring.known_off(); }, nullptr},
        {"temperature", ThermalDialect::NETZSCH, "NETZSCH,DSC 214 Polyma,1,1", "TEMP ",
         [](Meter& m) { return m.set_temperature(150); }, false, false, {}, "结果未知 (无法读回): " + timeout,
         [](Meter& m) { return !m.target_temperature.value().has_value(); }, "target_temperature"},
        {"heating rate", ThermalDialect::TA_INSTRUMENTS, "TA Instruments,Q2000,1,1", "RATE ",
         [](Meter& m) { return m.set_heating_rate(5); }, false, false, {}, "结果未知 (无法读回): " + timeout,
         [](Meter& m) { return !m.heating_rate.value().has_value(); }, "heating_rate"},
        {"heating power", ThermalDialect::GENERIC, "和晟,HS-DSC-101,1,1", "SOUR:HEAT:POW ",
         [](Meter& m) { return m.set_heating_power(12.5); }, false, false, {}, "结果未知 (无法读回): " + timeout,
         [](Meter& m) { return !m.target_power.value().has_value(); }, "target_power"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MeterBench mb(row.dialect, QString::fromUtf8(row.idn));
        auto& m = *mb.meter;
        if (row.already) {
            // Switches on over the still unwrapped session, so this write succeeds and the later
            // read-back finds the output on.
            ASSERT_TRUE(m.output_on());
            mb.settled();
        }
        // Long enough for a read-back reply on a loaded machine.
        m.instrument()->set_timeout_ms(2000);
        // Wraps the session only after connecting and preparing, so the fault hits the call under
        // test and nothing before it.
        m.set_instrument(FaultyWriteSession::failing(m.instrument(), QString::fromUtf8(row.failing), VI_ERROR_TMO));
        if (row.silent) {
            mb.sim->set_fault(Fault::SILENT);
        }
        mb.sim->traffic().clear();
        mb.console.clear();
        // Must be alive before the call, as it collects the reason that the call leaves behind.
        FailureReasonScope reason;
        EXPECT_EQ(row.call(m), row.reason.isEmpty());
        EXPECT_TRUE(row.cached(m));
        if (row.reason.isEmpty()) {
            EXPECT_TRUE(reason.reason().isEmpty()) << reason.reason().toStdString();
            EXPECT_TRUE(mb.console.contains("[警告] [热流仪] 设置输出超时, 读回一致: 1 (" + timeout + ")"));
        } else {
            // Only the start is compared, because with a silent meter the text of the second
            // failure follows "读回失败: ".
            EXPECT_TRUE(reason.reason().startsWith(row.reason)) << reason.reason().toStdString();
        }
        mb.sim->set_fault(Fault::NONE);
        EXPECT_EQ(mb.sim->traffic().messages(), row.sent);
        if (row.record_key) {
            // Unknown has to reach the record as null. The old set point or switch state there
            // would pass for a confirmed one, and it stays null even though the simulator's fault
            // has been lifted by now.
            EXPECT_TRUE(m.read_measurement().to_record().get(QString::fromUtf8(row.record_key)).is_null());
        }
    }
}

}  // namespace
