// Oscilloscope driver settings against the simulated Tektronix, Keysight and RIGOL scopes over HiSLIP:
// construction, capability tables, and every setter's exact traffic, mirror and failures.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "common/console.h"
#include "devices/oscilloscope_test_support.h"
#include "devices/scpi_error_queue.h"

namespace {

using Op = std::function<bool(Oscilloscope&)>;

// One rig per identity, shared by the rows of a table.
class Rigs {
public:
    // The key joins maker and model with a slash, so the default rig of a maker ("KEYSIGHT/") and
    // a rig for a named model are separate entries. The first request builds the rig, and a later
    // one with the same pair returns that rig with whatever state earlier callers left in it.
    ScopeRig& get(const QString& maker, const QString& model = {})
    {
        // The index operator adds an empty pointer for a new key, and binding it by reference lets
        // the assignment below fill the map entry itself. Without the reference the new pointer
        // could not be stored for the next call.
        auto& rig = rigs_[maker + "/" + model];
        if (!rig)
            rig = std::make_unique<ScopeRig>(maker, model);
        return *rig;
    }

private:
    // The map owns the rigs, and the references handed out by get() are valid until the Rigs
    // object goes. Adding a further entry moves no rig, because the map holds pointers.
    std::map<QString, std::unique_ptr<ScopeRig>> rigs_;
};

// One expected exchange: the operation to run on a rig, the exact lines that must reach the
// simulator, and the answer the driver must give. An empty list of writes means the driver has to
// stop the call before sending.
struct CommandRow {
    const char* maker;
    const char* model;   // "" for the maker's default model
    const char* what;
    Op op;
    // Compared by order and by spelling, so "TIMebase:SCALE" and "TIMebase:SCALe" count as
    // different commands. Queries belong here as well, since a getter leaves traffic too.
    QStringList writes;
    bool ok;   // the instrument took it (a command it refused answers false)
};

// Asks through the driver's own session but past its setters, so the answer is what the instrument
// still has queued and not a refusal the driver has kept. The reply's line end is trimmed off
// before it is compared.
QString next_error(ScopeRig& rig)
{
    return rig.scope->instrument()->query("SYSTem:ERRor?").trimmed();
}

// The traffic without the clear of the instrument's report before every setter and the reads of it
// after (their own tests are under Refusals).
QStringList commands(const QStringList& traffic)
{
    QStringList out;
    for (const QString& line : traffic) {
        // These four are matched as whole lines, so other star commands such as *RST and *TST?
        // remain in the result and can be checked.
        if (line != "*CLS" && line != "SYST:ERR?" && line != "*ESR?" && line != "EVMsg?")
            out << line;
    }
    return out;
}

// Runs a table in order, with one rig per maker and model for the whole table. A setting made by
// one row is still in the simulator when a later row for the same rig runs, so moving a getter row
// can change its result.
void run_rows(const std::vector<CommandRow>& rows)
{
    Rigs rigs;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.maker) + " " + row.model + ": " + row.what);
        ScopeRig& rig = rigs.get(row.maker, row.model);
        // The rig may be new, with its connection traffic recorded, or used by an earlier row.
        // Clearing here leaves just this row's lines to compare.
        rig.clear();
        EXPECT_EQ(row.op(*rig.scope), row.ok);
        // Takes the refusal text a refused row leaves in the driver, so that the next row on the
        // same rig starts without one.
        rig.scope->take_refusal();
        // Both lists are joined into one text, so a mismatch prints the full exchange and not just
        // the first differing element.
        EXPECT_EQ(joined(commands(rig.traffic())), joined(row.writes));
    }
}

// ---------------------------------------------------------------------------------------------
// Construction and core

TEST(OscilloscopeCore, ConstructedDriverHoldsTheDefaultRecordAndSendsNothing)
{
    // No resource manager is passed, so this object has nothing to connect with. What follows is
    // what the constructor itself puts into the record.
    Oscilloscope scope(nullptr, "TCPIP0::127.0.0.1::hislip0::INSTR");
    EXPECT_EQ(scope.device_type, DeviceType::OSCILLOSCOPE);
    const ScopeSettings s = scope.settings();
    for (int n = 1; n <= Oscilloscope::MAX_CHANNELS; ++n) {
        SCOPED_TRACE(n);
        const auto ch = scope.channel_settings(n);
        ASSERT_TRUE(ch);
        // Channels 1 and 2 start enabled, 3 and 4 disabled. get_measurement() depends on this
        // later: with this default record, channel 1 has measurement keys and channel 3 does not.
        EXPECT_EQ(ch->enabled, n <= 2);
        EXPECT_EQ(ch->coupling, "DC");
        EXPECT_EQ(ch->scale, ConfigValue(1.0));
        EXPECT_EQ(ch->offset, ConfigValue(0.0));
        EXPECT_EQ(ch->bandwidth, "FULL");
        EXPECT_EQ(ch->probe, ConfigValue(10));
    }
    // Channel numbers start at 1. The numbers just outside the range, 0 and 5, give an empty
    // result and not a default record, so callers have to test it before use.
    EXPECT_FALSE(scope.channel_settings(0));
    EXPECT_FALSE(scope.channel_settings(5));
    EXPECT_EQ(s.timebase_scale, ConfigValue(0.001));
    EXPECT_EQ(s.timebase_mode, "MAIN");
    EXPECT_EQ(s.record_length, ConfigValue(1000));
    EXPECT_EQ(s.trigger_source, "CH1");
    EXPECT_EQ(s.trigger_mode, "AUTO");
    EXPECT_EQ(s.trigger_slope, "RISING");
    EXPECT_EQ(s.trigger_type, "EDGE");
    EXPECT_EQ(s.trigger_coupling, "DC");
    EXPECT_TRUE(s.is_running);
    EXPECT_EQ(s.acquisition_mode, "RUN");
    EXPECT_TRUE(scope._reduce_record_length.load());
    // The capability table is built on the first question about it, not in the constructor. Brand
    // and model can therefore still be set before that first question, which the model table below
    // relies on.
    EXPECT_FALSE(scope.capabilities_initialized());
    EXPECT_EQ(scope._get_instrument(), nullptr);
    EXPECT_EQ(scope.get_supported_functions(),
              QStringList({"CHANNEL_CONTROL", "TIMEBASE", "TRIGGER", "RUN", "STOP", "SINGLE", "AUTO_SETUP", "MEASURE",
                           "SCREENSHOT", "WAVEFORM_DATA"}));
    EXPECT_EQ(scope._ch_name(3), "CHANnel3");   // brand unknown: the RIGOL dialect
}

// Runs the same session checks for the three brands, since the channel name is the one result here
// that differs between them.
TEST(OscilloscopeCore, SessionAccessNamesResetAndSelfTest)
{
    for (const char* maker : {"TEKTRONIX", "KEYSIGHT", "RIGOL"}) {
        SCOPED_TRACE(maker);
        ScopeRig rig(maker);
        auto inst = rig.scope->instrument();
        // An odd timeout is set on purpose: fetching the session through _get_instrument() has to
        // put it back to 10000 ms. The order of the next two checks matters, because the fetch is
        // what restores the value.
        inst->set_timeout_ms(1234);
        EXPECT_EQ(rig.scope->_get_instrument(), inst);
        EXPECT_EQ(inst->timeout_ms(), 10000);
        EXPECT_EQ(rig.scope->_ch_name(3), QString(maker) == "TEKTRONIX" ? "CH3" : "CHANnel3");

        EXPECT_TRUE(rig.scope->reset());
        EXPECT_TRUE(rig.scope->self_test());
        EXPECT_EQ(commands(rig.traffic()), QStringList({"*RST", "*TST?"}));
        // The self test passes on the text "0" once the line end is removed. "+0" fails although
        // it is numerically zero, so the reply is compared as text and not parsed, and a blank
        // reply counts as failed.
        for (const auto& [reply, passed] : std::vector<std::pair<QByteArray, bool>>{
                 {"0\n", true}, {"1\n", false}, {"+0\n", false}, {"  \n", false}}) {
            rig.sim->set_header_reply("*TST?", reply);
            EXPECT_EQ(rig.scope->self_test(), passed) << reply.toStdString();
        }
        // The capture starts just before the fault, so the lines checked below can come from this
        // one self test alone.
        ConsoleCapture console;
        rig.sim->set_header_fault("*TST?", Fault::PROTOCOL_ERROR);
        EXPECT_FALSE(rig.scope->self_test());
        EXPECT_TRUE(console.lines().isEmpty());   // fails silently

        // After disconnecting, the session pointer is gone, and reset() has to answer false
        // instead of reaching for it.
        rig.scope->disconnect();
        EXPECT_EQ(rig.scope->_get_instrument(), nullptr);
        EXPECT_FALSE(rig.scope->reset());
    }
}

// Calls a broad set of operations on a driver that was never connected. Setters answer false,
// numeric getters zero, the trigger state "UNKNOWN", and results that can be absent come back
// empty; the console is checked once after these calls.
TEST(OscilloscopeCore, WithoutSessionEveryOperationIsNeutralAndSilent)
{
    Oscilloscope scope(nullptr, "x");
    ConsoleCapture console;
    EXPECT_FALSE(scope.set_channel_display(1, true));
    EXPECT_FALSE(scope.set_channel_scale(1, 0.5));
    EXPECT_EQ(scope.get_channel_scale(1), 0.0);
    EXPECT_EQ(scope.get_channel_offset(1), 0.0);
    EXPECT_FALSE(scope.set_record_length(5000));
    EXPECT_EQ(scope.get_timebase_scale(), 0.0);
    EXPECT_EQ(scope.get_record_length(), 0);
    EXPECT_EQ(scope.get_trigger_state(), "UNKNOWN");
    EXPECT_FALSE(scope.run());
    EXPECT_FALSE(scope.set_trigger_mode("NORMAL"));
    EXPECT_FALSE(scope.set_trigger_pulse_condition("WITHIN"));
    EXPECT_FALSE(scope.set_trigger_pulse_width_lower(1e-6));
    EXPECT_FALSE(scope.set_trigger_runt_source("CH3"));
    EXPECT_FALSE(scope.set_trigger_pattern({{1, "1"}}, "AND"));
    // The batch result keeps its full set of keys in the default order even when nothing could be
    // measured, so a caller can look up an item without first checking for a session.
    EXPECT_EQ(scope.measure_channel_batch(1).keys(), Oscilloscope::default_measure_items());
    EXPECT_FALSE(scope.measure_vpp(1));
    EXPECT_FALSE(scope.get_screenshot());
    EXPECT_FALSE(scope.get_waveform_data(1));
    EXPECT_FALSE(scope.get_cursor_positions());
    EXPECT_TRUE(console.lines().isEmpty());
    // The set_record_length(5000) above failed, so the record still holds the default 1000. A
    // mirror updated before the session check would show 5000 here.
    EXPECT_EQ(scope.settings().record_length, ConfigValue(1000));
    const ConfigRecord m = scope.get_measurement();
    // The order of the keys is part of the check, because the lists are compared element by
    // element.
    EXPECT_EQ(m.keys(), QStringList({"is_running", "trigger_mode", "trigger_source", "trigger_level", "timebase_scale",
                                     "channels", "timestamp"}));
    // Inside the record the channels are keyed by their number as text, so channel 1 is "1".
    const ConfigRecord ch1 = m.get("channels").as_record().get("1").as_record();
    EXPECT_TRUE(ch1.get("vpp").is_null());   // not taken, so not 0.0
    EXPECT_TRUE(ch1.get("frequency").is_null());
    // Two kinds of absence are kept apart: an enabled channel without a value has the key with
    // null, while channel 3, disabled in the default record, has no vpp key.
    EXPECT_FALSE(m.get("channels").as_record().get("3").as_record().contains("vpp"));
}

// ---------------------------------------------------------------------------------------------
// Capabilities

TEST(OscilloscopeCapabilities, BaseTablesAreFreshCopies)
{
    // One copy is changed and the other kept as the reference. If the function handed out a shared
    // table, the change to the first would show up in the fresh call compared below.
    ScopeCapabilities a = Oscilloscope::_keysight_capabilities();
    const ScopeCapabilities b = Oscilloscope::_keysight_capabilities();
    EXPECT_EQ(a, b);
    a.set("trigger_types", QStringList{"EDGE"});
    EXPECT_EQ(Oscilloscope::_keysight_capabilities(), b);
    EXPECT_EQ(Oscilloscope::_default_capabilities().keys().size(), 15);
    // The Tektronix table has the same keys as the default one, so a question that the default
    // table can answer by key is also answered after the brand is known.
    EXPECT_EQ(Oscilloscope::_tektronix_capabilities().keys(), Oscilloscope::_default_capabilities().keys());
    const ScopeCapabilities tek = Oscilloscope::_tektronix_capabilities();
    ScopeCapabilities ks = Oscilloscope::_keysight_capabilities();
    // The Keysight copy gets the Tektronix record lengths and must then equal the Tektronix table
    // as a whole. A difference added to another key of either table makes the next check fail.
    ks.set("record_lengths", tek.get_int_list("record_lengths", {}));
    EXPECT_EQ(ks, tek);   // they differ only in the record lengths
    EXPECT_EQ(Oscilloscope::_rigol_capabilities().get_list("screenshot_formats", {}), QStringList({"PNG", "BMP", "JPG"}));
}

// One model text under one brand, with the questions to ask about it. The check receives a driver
// that is not connected and whose capability table has not been built yet.
struct ModelRow {
    DeviceBrand brand;
    const char* model;
    std::function<void(Oscilloscope&)> check;
};

// A model rule changes some entries of the brand's table and leaves the rest. Most checks pass a
// fallback that differs from the expected answer, for example 4 where 2 is expected, so a missing
// key cannot pass for a correct one.
TEST(OscilloscopeCapabilities, ModelRulesRefineTheBrandTable)
{
    using IntList = ScopeCapabilities::IntList;
    const IntList long_records = {500,    1000,    2000,    5000,    10000,    20000,    50000,    100000,  200000,
                                  500000, 1000000, 2000000, 5000000, 10000000, 25000000, 50000000, 62500000};
    const QStringList six = {"LESS", "GREATER", "EQUAL", "UNEQUAL", "WITHIN", "OUTSIDE"};
    // The source list for models with two channels: CH3 and CH4 drop out, while the external and
    // line sources stay.
    const QStringList two_sources = {"CH1", "CH2", "EXT", "LINE"};
    const std::vector<ModelRow> rows = {
        {DeviceBrand::TEKTRONIX, "MDO32",
         [&](Oscilloscope& s) {
             EXPECT_EQ(s.get_capability("channels", 4), 2);
             EXPECT_EQ(s.get_capability("trigger_sources", QStringList{}), two_sources);
             // The fallback is true here and in the MDO34 row below. There the table answers
             // false, here nothing is stored and the fallback comes back, which is how the two
             // cases can be told apart.
             EXPECT_TRUE(s.get_capability("pulse_coupling", true));   // no key: the caller's default
             EXPECT_EQ(s.get_capability("record_lengths", IntList{}),
                       Oscilloscope::_tektronix_capabilities().get_int_list("record_lengths", {}));
         }},
        {DeviceBrand::TEKTRONIX, "MDO34",
         [&](Oscilloscope& s) {
             EXPECT_FALSE(s.get_capability("pulse_coupling", true));
             // The fallback label differs from the expected one, so this answer must come from the
             // table.
             EXPECT_EQ(s.get_capability("pulse_width_label", "宽度"), "时限");
             EXPECT_EQ(s.get_capability("channels", 0), 4);
             // This answer picks the header family for pulse triggers: true goes with
             // TRIGGER:A:PULSEWidth, false with TRIGGER:A:PULSE. The pulse command table further
             // down shows both, with MDO34 for the first and MSO44 for the second.
             EXPECT_TRUE(s._tek_uses_pulsewidth());
         }},
        {DeviceBrand::TEKTRONIX, "MSO24", [&](Oscilloscope& s) { EXPECT_TRUE(s._tek_uses_pulsewidth()); }},
        {DeviceBrand::TEKTRONIX, "mso44",
         [&](Oscilloscope& s) {
             // The model is given in lower case and still gets the long record list, so the rule
             // ignores case.
             EXPECT_EQ(s.get_capability("record_lengths", IntList{}), long_records);
             EXPECT_FALSE(s._tek_uses_pulsewidth());
         }},
        {DeviceBrand::TEKTRONIX, "MSO58", [&](Oscilloscope& s) { EXPECT_FALSE(s._tek_uses_pulsewidth()); }},
        {DeviceBrand::TEKTRONIX, "MDO32 MSO44",   // only the first rule holds
         [&](Oscilloscope& s) {
             // The text fits both the two-channel MDO32 rule and the MSO44 rule. Two channels and
             // no pulse width label show that the search ended at the first match, so the order of
             // the rules decides the result.
             EXPECT_EQ(s.get_capability("channels", 4), 2);
             // Asked without a fallback, a missing key gives an empty value, which tests as false.
             EXPECT_FALSE(s.get_capability("pulse_width_label"));
         }},
        {DeviceBrand::TEKTRONIX, "MSO22",
         [&](Oscilloscope& s) {
             EXPECT_EQ(s.get_capability("channels", 4), 2);
             // Unlike the DS1054Z row below, which keeps just LESS and GREATER, this model offers
             // the six conditions including the two that need a lower and an upper width. The
             // range flag checked next goes with them.
             EXPECT_EQ(s.get_capability("pulse_conditions", QStringList{}), six);
             EXPECT_TRUE(s.get_capability("pulse_range", false));
         }},
        {DeviceBrand::UNKNOWN, "XYZ MSO44",
         [&](Oscilloscope& s) {
             // The rule finds "MSO44" behind a prefix and with the brand unknown. It replaces the
             // record lengths and the label, while the trigger types stay at the default table's
             // single EDGE.
             EXPECT_EQ(s.get_capability("record_lengths", IntList{}), long_records);
             EXPECT_EQ(s.get_capability("pulse_width_label", "宽度"), "时限");
             EXPECT_EQ(s.get_capability("trigger_types", QStringList{}), QStringList({"EDGE"}));
         }},
        {DeviceBrand::KEYSIGHT, "DSO-X3024A",
         [&](Oscilloscope& s) {
             // This model loses PULSE from its trigger types, and the polarity and range flags go
             // to false with it. The neighbouring rows with a T at the end or a space in the name
             // keep the full brand table, so the exact text decides.
             EXPECT_EQ(s.get_capability("trigger_types", QStringList{}), QStringList({"EDGE", "VIDEO", "PATTERN"}));
             EXPECT_FALSE(s.get_capability("pulse_polarity", true));
             EXPECT_FALSE(s.get_capability("pulse_range", true));
         }},
        {DeviceBrand::KEYSIGHT, "DSO-X3024T",
         [&](Oscilloscope& s) { EXPECT_EQ(s.capabilities(), Oscilloscope::_keysight_capabilities()); }},
        {DeviceBrand::KEYSIGHT, "DSO-X 3024A",
         [&](Oscilloscope& s) { EXPECT_EQ(s.capabilities(), Oscilloscope::_keysight_capabilities()); }},
        {DeviceBrand::RIGOL, "X4024",
         [&](Oscilloscope& s) {
             // The expected list is fetched from the Keysight table and not written out, so this
             // row follows that table when it changes, although the brand here is RIGOL.
             EXPECT_EQ(s.get_capability("record_lengths", IntList{}),
                       Oscilloscope::_keysight_capabilities().get_int_list("record_lengths", {}));
         }},
        {DeviceBrand::KEYSIGHT, "DSOX3022T",
         [&](Oscilloscope& s) {
             // Two channels have to show in both places, the count and the source list. A rule
             // that lowered one of them alone would offer trigger sources the model does not have.
             EXPECT_EQ(s.get_capability("channels", 4), 2);
             EXPECT_EQ(s.get_capability("trigger_sources", QStringList{}), two_sources);
         }},
        {DeviceBrand::KEYSIGHT, "A3099-3022T",   // the first "30" is "3099": no "2" there
         [&](Oscilloscope& s) { EXPECT_EQ(s.get_capability("channels", 0), 4); }},
        {DeviceBrand::RIGOL, "DS1054Z",
         [&](Oscilloscope& s) {
             EXPECT_EQ(s.get_capability("channels", 0), 4);
             // With just LESS and GREATER there is no condition that uses two widths, which fits
             // the false range flag below.
             EXPECT_EQ(s.get_capability("pulse_conditions", QStringList{}), QStringList({"LESS", "GREATER"}));
             EXPECT_FALSE(s.get_capability("pulse_polarity", true));
             EXPECT_FALSE(s.get_capability("pulse_range", true));
             EXPECT_FALSE(s.get_capability("pulse_coupling", true));
             EXPECT_EQ(s.get_capability("trigger_types", QStringList{}),
                       QStringList({"EDGE", "PULSE", "VIDEO", "SLOPE", "PATTERN", "DURATION"}));
         }},
        {DeviceBrand::RIGOL, "MSO7034",
         [&](Oscilloscope& s) { EXPECT_EQ(s.capabilities(), Oscilloscope::_rigol_capabilities()); }},
        {DeviceBrand::RIGOL, "MSO2202A", [&](Oscilloscope& s) { EXPECT_FALSE(s._tek_uses_pulsewidth()); }},
        {DeviceBrand::RIGOL, "DS2202A",
         [&](Oscilloscope& s) { EXPECT_EQ(s.get_capability("trigger_sources", QStringList{}), two_sources); }},
        {DeviceBrand::RIGOL, "MSO8054",
         [&](Oscilloscope& s) {
             EXPECT_EQ(s.get_capability("record_lengths", IntList{}).last(), 10000000);
             EXPECT_EQ(s.get_capability("channels", 4), 4);   // the driver still keeps four channel records
             EXPECT_TRUE(s.channel_settings(4));
         }},
    };
    // Every row gets a new driver. The table is built once and then kept, so reusing one driver
    // would answer the second row with the first row's capabilities.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.model);
        Oscilloscope scope(nullptr, "x");
        scope.brand = row.brand;
        scope.model = row.model;
        // Brand and model are in place, but setting them must not build the table. The row's first
        // question does, and then sees both.
        EXPECT_FALSE(scope.capabilities_initialized());
        row.check(scope);
    }
}

// Asks for a capability before connecting, which fixes the table while the brand is still unknown.
// Code that wants the brand's table must connect first and ask afterwards.
TEST(OscilloscopeCapabilities, TableBuiltBeforeConnectingStaysTheDefault)
{
    auto sim = make_oscilloscope("KEYSIGHT");
    SimBench bench(sim, SimTransportKind::HISLIP);
    Oscilloscope scope(bench.rm, bench.resource);
    EXPECT_EQ(scope.get_capability("trigger_types", QStringList{}), QStringList({"EDGE"}));
    // Connecting identifies the instrument and sets the brand, but the table already exists and is
    // not built again. The full comparison with the default table two lines below shows it.
    ASSERT_TRUE(scope.connect());
    EXPECT_EQ(scope.brand, DeviceBrand::KEYSIGHT);
    EXPECT_EQ(scope.capabilities(), Oscilloscope::_default_capabilities());
    EXPECT_TRUE(scope.has_capability("auto_setup"));
    EXPECT_FALSE(scope.has_capability("pulse_range"));
    // A key that is missing answers false, the same as a key stored as false, so has_capability()
    // alone cannot tell the two apart.
    EXPECT_FALSE(scope.has_capability("no such key"));
    EXPECT_FALSE(scope.get_capability("no such key"));
}

// ---------------------------------------------------------------------------------------------
// Channels

TEST(OscilloscopeChannels, CommandsPerDialect)
{
    // Numbers keep the form they were passed in: 0.00005 goes out as 5e-05, the integer 2 as "2"
    // and the real 2.0 as "2.0". Coupling is sent in upper case, "full" in either case becomes
    // OFF, and other bandwidth words go out as spelled. A text that is no number, like "abc",
    // fails before a command is sent.
    run_rows({
        {"TEKTRONIX", "", "display", [](Oscilloscope& s) { return s.set_channel_display(2, true); }, {"SELECT:CH2 ON"}, true},
        {"KEYSIGHT", "", "display", [](Oscilloscope& s) { return s.set_channel_display(2, true); }, {"CHANnel2:DISPlay ON"}, true},
        {"RIGOL", "", "display off", [](Oscilloscope& s) { return s.set_channel_display(2, false); }, {"CHANnel2:DISPlay OFF"}, true},
        {"TEKTRONIX", "", "coupling", [](Oscilloscope& s) { return s.set_channel_coupling(3, "ac"); }, {"CH3:COUPLING AC"}, true},
        {"KEYSIGHT", "", "coupling", [](Oscilloscope& s) { return s.set_channel_coupling(3, "ac"); }, {"CHANnel3:COUPling AC"}, true},
        {"TEKTRONIX", "", "scale", [](Oscilloscope& s) { return s.set_channel_scale(1, 0.00005); }, {"CH1:SCALE 5e-05"}, false},   // sent, and refused
        {"TEKTRONIX", "", "integer scale", [](Oscilloscope& s) { return s.set_channel_scale(1, 2); }, {"CH1:SCALE 2"}, true},
        {"KEYSIGHT", "", "scale", [](Oscilloscope& s) { return s.set_channel_scale(1, 0.5); }, {"CHANnel1:SCALE 0.5"}, true},
        {"RIGOL", "", "scale", [](Oscilloscope& s) { return s.set_channel_scale(1, 2.0); }, {"CHANnel1:SCALe 2.0"}, true},
        {"TEKTRONIX", "", "offset", [](Oscilloscope& s) { return s.set_channel_offset(1, -1.5); }, {"CH1:OFFSET -1.5"}, true},
        {"KEYSIGHT", "", "offset", [](Oscilloscope& s) { return s.set_channel_offset(1, 0.5); }, {"CHANnel1:OFFSet 0.5"}, true},
        {"RIGOL", "", "offset", [](Oscilloscope& s) { return s.set_channel_offset(1, 0.5); }, {"CHANnel1:OFFSet 0.5"}, true},
        {"TEKTRONIX", "", "full bandwidth", [](Oscilloscope& s) { return s.set_channel_bandwidth(1, "full"); }, {"CH1:BANDWIDTH OFF"}, true},
        {"TEKTRONIX", "", "250MHz", [](Oscilloscope& s) { return s.set_channel_bandwidth(1, "250MHz"); }, {"CH1:BANDWIDTH 250MHz"}, true},
        {"KEYSIGHT", "", "full bandwidth", [](Oscilloscope& s) { return s.set_channel_bandwidth(1, "FULL"); }, {"CHANnel1:BANDwidth OFF"}, true},
        {"RIGOL", "", "20m", [](Oscilloscope& s) { return s.set_channel_bandwidth(2, "20m"); }, {"CHANnel2:BANDwidth 20m"}, true},
        {"TEKTRONIX", "", "probe", [](Oscilloscope& s) { return s.set_channel_probe(1, 10); }, {"CH1:PROBE 10"}, true},
        {"KEYSIGHT", "", "probe", [](Oscilloscope& s) { return s.set_channel_probe(1, 100); }, {"CHANnel1:PROBe 100"}, true},
        {"RIGOL", "", "probe", [](Oscilloscope& s) { return s.set_channel_probe(4, 1); }, {"CHANnel4:PROBe 1"}, true},
        {"KEYSIGHT", "", "scale no number", [](Oscilloscope& s) { return s.set_channel_scale(1, "abc"); }, {}, false},
        {"TEKTRONIX", "", "get scale", [](Oscilloscope& s) { return s.get_channel_scale(1) > 0; }, {"CH1:SCALE?"}, true},
        {"KEYSIGHT", "", "get offset", [](Oscilloscope& s) { return s.get_channel_offset(2) == 0.0; }, {"CHANnel2:OFFSet?"}, true},
        {"RIGOL", "", "get scale", [](Oscilloscope& s) { return s.get_channel_scale(1) > 0; }, {"CHANnel1:SCALe?"}, true},
    });
}

// Follows the driver's own record of the channels through accepted, refused and failed writes, and
// through reads. The record changes after an accepted setting and in none of the other cases.
TEST(OscilloscopeChannels, MirrorKeepsWhatWasPassedAndOnlyAfterTheWrite)
{
    ScopeRig rig("RIGOL");
    Oscilloscope& s = *rig.scope;
    EXPECT_TRUE(s.set_channel_bandwidth(1, "full"));
    EXPECT_TRUE(s.set_channel_coupling(3, "ac"));
    EXPECT_TRUE(s.set_channel_scale(2, 2));
    EXPECT_TRUE(s.set_channel_display(4, true));
    // Called for its waiting, not for its result: the writes must have arrived before the
    // simulator's own fields are compared below.
    rig.traffic();
    EXPECT_EQ(s.channel_settings(1)->bandwidth, "full");   // as spelled, though "OFF" was sent
    EXPECT_EQ(s.channel_settings(3)->coupling, "AC");
    EXPECT_EQ(s.channel_settings(2)->scale, ConfigValue(2));   // the integer stays an integer
    EXPECT_TRUE(s.channel_settings(4)->enabled);
    EXPECT_EQ(s.channel_settings(1)->coupling, "DC");   // the other channels untouched
    // The same settings are now checked on the instrument's side. The record and the simulator
    // have to agree on what was set, apart from spelling and number type.
    EXPECT_EQ(rig.sim->channel(3).coupling, "AC");
    EXPECT_EQ(rig.sim->channel(2).scale, 2.0);
    EXPECT_TRUE(rig.sim->channel(4).display);

    // A channel without a record: the command went out and the instrument refused it.
    ConsoleCapture console;
    // Drops the earlier setters' lines so that the probe command for channel 5 stands alone in the
    // comparison.
    rig.clear();
    // The driver does not check the channel number against its records before sending. The false
    // answer comes from the instrument's report, with its error -114 printed on the console.
    EXPECT_FALSE(s.set_channel_probe(5, 10));
    EXPECT_EQ(commands(rig.traffic()), QStringList({"CHANnel5:PROBe 10"}));
    ASSERT_EQ(console.lines().size(), 1);
    EXPECT_TRUE(console.lines()[0].startsWith("仪器拒绝设置: -114")) << console.lines()[0].toStdString();
    // Removes the kept refusal so that it cannot be taken for the outcome of the next part.
    s.take_refusal();

    // A failing write leaves the record.
    auto real = s.instrument();
    // The wrapper lets the chosen write fail with a timeout while the real session stays in hand
    // to be put back. Scale 2 was accepted earlier, so a record that wrongly took 0.5 would be
    // noticed.
    s.set_instrument(FaultyWriteSession::failing(real, "CHANnel2:SCALe", VI_ERROR_TMO));
    console.clear();
    EXPECT_FALSE(s.set_channel_scale(2, 0.5));
    EXPECT_EQ(s.channel_settings(2)->scale, ConfigValue(2));
    ASSERT_EQ(console.lines().size(), 1);
    EXPECT_TRUE(console.lines()[0].startsWith("设置通道比例失败: VI_ERROR_TMO"));
    // The real session goes back before the getters run, because they need answers from the
    // simulator.
    s.set_instrument(real);

    // Getters read the instrument and leave the record alone; a bad reply is 0.0 with the message.
    rig.sim->set_header_reply("CHANnel1:SCALe?", "0.2\n");
    EXPECT_EQ(s.get_channel_scale(1), 0.2);
    // The instrument answered 0.2 and the record still says 1.0. Reading does not bring the record
    // up to date; a caller who wants that has to store the value itself.
    EXPECT_EQ(s.channel_settings(1)->scale, ConfigValue(1.0));
    // An empty reply and a number followed by a unit both fail, so the reply as a whole must be a
    // number. Taking the leading "1" of "1 V" would hide a reply in an unexpected form.
    for (const QByteArray& reply : {QByteArray("\n"), QByteArray("1 V\n")}) {
        console.clear();
        rig.sim->set_header_reply("CHANnel1:SCALe?", reply);
        EXPECT_EQ(s.get_channel_scale(1), 0.0);
        ASSERT_EQ(console.lines().size(), 1);
        EXPECT_TRUE(console.lines()[0].startsWith("读取通道比例失败: "));
    }
    console.clear();
    // A transport fault gives the same 0.0 as a bad reply, and also the same as a true offset of
    // zero. The console message is what tells a failure from a real zero.
    rig.sim->set_header_fault("CHANnel1:OFFSet?", Fault::PROTOCOL_ERROR);
    EXPECT_EQ(s.get_channel_offset(1), 0.0);
    EXPECT_TRUE(console.contains("读取通道偏移失败: VI_ERROR_IO"));
}

// ---------------------------------------------------------------------------------------------
// Timebase, record length, acquisition

TEST(OscilloscopeTimebase, CommandsPerDialect)
{
    // Starting an acquisition takes two writes on Tektronix, the stop condition and then the
    // state, and one on the other brands. The position header differs too: POSition on Keysight,
    // OFFSet on RIGOL. Row order counts here: the Tektronix scale read near the end expects the
    // 0.0005 that the first row set.
    run_rows({
        {"TEKTRONIX", "", "scale", [](Oscilloscope& s) { return s.set_timebase_scale(0.0005); }, {"HORIZONTAL:SCALE 0.0005"}, true},
        {"KEYSIGHT", "", "scale", [](Oscilloscope& s) { return s.set_timebase_scale(0.0005); }, {"TIMebase:SCALE 0.0005"}, true},
        {"RIGOL", "", "scale", [](Oscilloscope& s) { return s.set_timebase_scale(1e-06); }, {"TIMebase:SCALe 1e-06"}, true},
        {"TEKTRONIX", "", "position", [](Oscilloscope& s) { return s.set_timebase_position(20.0); }, {"HORIZONTAL:POSITION 20.0"}, true},
        {"KEYSIGHT", "", "position", [](Oscilloscope& s) { return s.set_timebase_position(0.001); }, {"TIMebase:POSition 0.001"}, true},
        {"RIGOL", "", "position", [](Oscilloscope& s) { return s.set_timebase_position(0.001); }, {"TIMebase:OFFSet 0.001"}, true},
        {"TEKTRONIX", "", "mode", [](Oscilloscope& s) { return s.set_timebase_mode("roll"); }, {"HORIZONTAL:MODE ROLL"}, true},
        {"KEYSIGHT", "", "mode", [](Oscilloscope& s) { return s.set_timebase_mode("MAIN"); }, {"TIMebase:MODE MAIN"}, true},
        {"TEKTRONIX", "", "length", [](Oscilloscope& s) { return s.set_record_length(100000); }, {"HORIZONTAL:RECORDLENGTH 100000"}, true},
        {"RIGOL", "", "length", [](Oscilloscope& s) { return s.set_record_length(5000); }, {"ACQuire:POINts 5000"}, true},
        {"TEKTRONIX", "", "run", [](Oscilloscope& s) { return s.run(); }, {"ACQuire:STOPAfter RUNSTOP", "ACQuire:STATE ON"}, true},
        {"TEKTRONIX", "", "stop", [](Oscilloscope& s) { return s.stop(); }, {"ACQuire:STATE OFF"}, true},
        {"TEKTRONIX", "", "single", [](Oscilloscope& s) { return s.single(); }, {"ACQuire:STOPAfter SEQUENCE", "ACQuire:STATE ON"}, true},
        {"TEKTRONIX", "", "continuous", [](Oscilloscope& s) { return s.set_continuous_mode(); }, {"ACQuire:STOPAfter RUNSTOP", "ACQuire:STATE ON"}, true},
        {"TEKTRONIX", "", "force", [](Oscilloscope& s) { return s.force_trigger(); }, {"TRIGGER FORCE"}, true},
        {"TEKTRONIX", "", "auto", [](Oscilloscope& s) { return s.auto_setup(); }, {"AUTOSet EXECute"}, true},
        {"KEYSIGHT", "", "run", [](Oscilloscope& s) { return s.run(); }, {"RUN"}, true},
        {"KEYSIGHT", "", "single", [](Oscilloscope& s) { return s.single(); }, {"SINGle"}, true},
        {"KEYSIGHT", "", "force", [](Oscilloscope& s) { return s.force_trigger(); }, {"TRIGger:FORCe"}, true},
        {"KEYSIGHT", "", "auto", [](Oscilloscope& s) { return s.auto_setup(); }, {"AUToscale"}, true},
        {"RIGOL", "", "stop", [](Oscilloscope& s) { return s.stop(); }, {"STOP"}, true},
        {"RIGOL", "", "auto", [](Oscilloscope& s) { return s.auto_setup(); }, {"AUTO"}, true},
        {"TEKTRONIX", "", "get scale", [](Oscilloscope& s) { return s.get_timebase_scale() == 0.0005; }, {"HORIZONTAL:SCALE?"}, true},
        {"KEYSIGHT", "", "get length", [](Oscilloscope& s) { return s.get_record_length() == 10000; }, {"ACQuire:POINts?"}, true},
        {"TEKTRONIX", "", "trigger state", [](Oscilloscope& s) { return s.get_trigger_state() == "TRIGGER"; }, {"TRIGGER:STATE?"}, true},
        {"RIGOL", "", "trigger state", [](Oscilloscope& s) { return s.get_trigger_state() == "STOP"; }, {"TRIGger:STATe?"}, true},
    });
}

TEST(OscilloscopeTimebase, RepliesAcquisitionPairAndFailures)
{
    ScopeRig rig("KEYSIGHT");
    Oscilloscope& s = *rig.scope;
    ConsoleCapture console;
    // One reply to the record length query, the number the getter must return, and whether a
    // failure message must appear with it.
    struct LengthRow { QByteArray reply; qint64 length; bool fails; };
    // The reply is read as a real number and then cut to an integer, so 2.0E+6 gives 2000000 and
    // 999.9 gives 999, not 1000. Replies of nan and inf parse as real numbers but have no integer
    // value, so they fail like an empty or worded reply: 0 with a message.
    for (const auto& row : std::vector<LengthRow>{{"2.0E+6\n", 2000000, false}, {"1000\n", 1000, false},
                                                  {"999.9\n", 999, false}, {"nan\n", 0, true}, {"\n", 0, true},
                                                  {"many\n", 0, true}, {"inf\n", 0, true}}) {
        SCOPED_TRACE(row.reply.toStdString());
        // The capture is shared by the rows, so a message from an earlier failing row would
        // otherwise be found again in this one.
        console.clear();
        rig.sim->set_header_reply("ACQuire:POINts?", row.reply);
        EXPECT_EQ(s.get_record_length(), row.length);
        EXPECT_EQ(console.contains("读取记录长度失败: "), row.fails);
    }
    rig.sim->set_header_reply("TIMebase:SCALE?", "1.000E-03\n");
    EXPECT_EQ(s.get_timebase_scale(), 0.001);
    rig.sim->set_header_reply("TRIGger:STATe?", "armed\n");
    // The state comes back as the instrument spelled it, not raised to upper case, so a caller
    // that compares it has to allow for case.
    EXPECT_EQ(s.get_trigger_state(), "armed");
    rig.sim->set_header_reply("TRIGger:STATe?", "\n");
    // An empty reply is still a reply and gives an empty text. "UNKNOWN" is kept for a failed
    // query, as the fault below shows, and for a missing session.
    EXPECT_EQ(s.get_trigger_state(), "");
    console.clear();
    rig.sim->set_header_fault("TRIGger:STATe?", Fault::PROTOCOL_ERROR);
    EXPECT_EQ(s.get_trigger_state(), "UNKNOWN");
    EXPECT_TRUE(console.contains("查询触发状态失败: "));

    rig.clear();
    EXPECT_TRUE(s.stop());
    EXPECT_TRUE(s.single());
    rig.traffic();   // everything arrived
    // single() changes the acquisition mode but leaves the running flag alone. The stop() before
    // it set the flag to false, and it is still false although the mode now reads SINGLE.
    EXPECT_FALSE(s.settings().is_running);
    EXPECT_EQ(s.settings().acquisition_mode, "SINGLE");
    EXPECT_EQ(rig.sim->acquisition(), "SINGLE");
    // Continuous mode sets both fields again, the flag to true and the mode to RUN, which undoes
    // the stop and single pair above.
    EXPECT_TRUE(s.set_continuous_mode());
    EXPECT_TRUE(s.settings().is_running);
    EXPECT_EQ(s.settings().acquisition_mode, "RUN");
    EXPECT_TRUE(s.set_timebase_scale(0.0005));
    EXPECT_TRUE(s.set_record_length(20000));
    // Auto setup runs after the two settings on purpose. The record still shows 0.0005 and 20000
    // afterwards, so auto setup does not touch these two fields of the record.
    EXPECT_TRUE(s.auto_setup());
    rig.traffic();
    EXPECT_EQ(s.settings().timebase_scale, ConfigValue(0.0005));
    EXPECT_EQ(s.settings().record_length, ConfigValue(20000));
    EXPECT_EQ(rig.sim->record_length(), 20000);
    EXPECT_EQ(rig.sim->auto_setups(), 1);
}

// Run on Tektronix is two writes, and the second one starts the acquisition. When the first fails
// the second must not go out, or the scope would start with its old stop condition.
TEST(OscilloscopeTimebase, TektronixRunStopsAfterAFailedFirstWrite)
{
    ScopeRig rig("TEKTRONIX");
    Oscilloscope& s = *rig.scope;
    // Stopping first puts the record at STOP and not running. From the default RUN state, a record
    // wrongly changed by the failed run would look the same as one left alone.
    EXPECT_TRUE(s.stop());
    auto real = s.instrument();
    s.set_instrument(FaultyWriteSession::failing(real, "ACQuire:STOPAfter", VI_ERROR_TMO));
    // Waits for the stop command to arrive before the clear below. Otherwise it could come in late
    // and be counted as traffic of the failed run.
    rig.traffic();
    rig.clear();
    ConsoleCapture console;
    EXPECT_FALSE(s.run());
    s.set_instrument(real);
    EXPECT_EQ(commands(rig.traffic()), QStringList());
    // value(0) gives an empty text when the console has no line, so a missing message fails the
    // check instead of reading past the end of the list.
    EXPECT_TRUE(console.lines().value(0).startsWith("运行失败: VI_ERROR_TMO"));
    EXPECT_FALSE(s.settings().is_running);
    EXPECT_EQ(s.settings().acquisition_mode, "STOP");
}

// ---------------------------------------------------------------------------------------------
// Triggers

TEST(OscilloscopeTrigger, ModeTypeAndEdgeCommandsPerDialect)
{
    // Source names beginning with a capital "CH" are rewritten for Keysight and RIGOL: the rest is
    // read as a number, so CH3 becomes CHANnel3 and CH10 becomes CHANnel10. "CHX" fails in that
    // step and nothing is sent, while "ch2" is not recognised and goes out unchanged. The pulse
    // type needs a second write on the MDO34, in either case, but not on the MSO44.
    run_rows({
        {"KEYSIGHT", "", "mode normal", [](Oscilloscope& s) { return s.set_trigger_mode("normal"); }, {"TRIGger:SWEep NORM"}, true},
        {"RIGOL", "", "mode single", [](Oscilloscope& s) { return s.set_trigger_mode("SINGLE"); }, {"TRIGger:SWEep SINGle"}, true},
        {"TEKTRONIX", "", "mode normal", [](Oscilloscope& s) { return s.set_trigger_mode("normal"); }, {"TRIGGER:A:MODE NORMAL"}, true},
        {"KEYSIGHT", "", "mode unknown", [](Oscilloscope& s) { return s.set_trigger_mode("burst"); }, {"TRIGger:SWEep BURST"}, false},   // sent, and refused
        {"TEKTRONIX", "MDO34", "type pulse", [](Oscilloscope& s) { return s.set_trigger_type("PULSE"); },
         {"TRIGGER:A:TYPE PULSE", "TRIGGER:A:PULSE:CLASS WIDTH"}, true},
        {"TEKTRONIX", "MDO34", "type pulse lower", [](Oscilloscope& s) { return s.set_trigger_type("pulse"); },
         {"TRIGGER:A:TYPE pulse", "TRIGGER:A:PULSE:CLASS WIDTH"}, true},
        {"TEKTRONIX", "MSO44", "type pulse", [](Oscilloscope& s) { return s.set_trigger_type("PULSE"); }, {"TRIGGER:A:TYPE PULSE"}, true},
        {"KEYSIGHT", "", "type pulse", [](Oscilloscope& s) { return s.set_trigger_type("PULSE"); }, {"TRIGger:MODE PULSe"}, true},
        {"RIGOL", "", "type lower", [](Oscilloscope& s) { return s.set_trigger_type("pulse"); }, {"TRIGger:MODE pulse"}, true},
        {"RIGOL", "", "type timeout", [](Oscilloscope& s) { return s.set_trigger_type("TIMEOUT"); }, {"TRIGger:MODE TIMeout"}, true},
        {"TEKTRONIX", "", "source", [](Oscilloscope& s) { return s.set_trigger_source("CH2"); }, {"TRIGGER:A:EDGE:SOURCE CH2"}, true},
        {"RIGOL", "", "source", [](Oscilloscope& s) { return s.set_trigger_source("CH3"); }, {"TRIGger:EDGE:SOURce CHANnel3"}, true},
        {"KEYSIGHT", "", "source line", [](Oscilloscope& s) { return s.set_trigger_source("LINE"); }, {"TRIGger:EDGE:SOURce LINE"}, true},
        {"KEYSIGHT", "", "source ch2 lower", [](Oscilloscope& s) { return s.set_trigger_source("ch2"); }, {"TRIGger:EDGE:SOURce ch2"}, false},   // sent, and refused
        {"KEYSIGHT", "", "source CH10", [](Oscilloscope& s) { return s.set_trigger_source("CH10"); }, {"TRIGger:EDGE:SOURce CHANnel10"}, false},   // sent, and refused
        {"KEYSIGHT", "", "source CHX", [](Oscilloscope& s) { return s.set_trigger_source("CHX"); }, {}, false},
        {"TEKTRONIX", "", "level", [](Oscilloscope& s) { return s.set_trigger_level(0.5); }, {"TRIGGER:A:LEVEL 0.5"}, true},
        {"KEYSIGHT", "", "level", [](Oscilloscope& s) { return s.set_trigger_level(0.00001); }, {"TRIGger:EDGE:LEVel 1e-05"}, true},
        {"TEKTRONIX", "", "slope", [](Oscilloscope& s) { return s.set_trigger_slope("Both"); }, {"TRIGGER:A:EDGE:SLOPE BOTH"}, true},
        {"RIGOL", "", "slope", [](Oscilloscope& s) { return s.set_trigger_slope("Both"); }, {"TRIGger:EDGE:SLOPe EITHER"}, true},
        {"KEYSIGHT", "", "slope falling", [](Oscilloscope& s) { return s.set_trigger_slope("falling"); }, {"TRIGger:EDGE:SLOPe NEGative"}, true},
        {"KEYSIGHT", "", "coupling", [](Oscilloscope& s) { return s.set_trigger_coupling("lfrej"); }, {"TRIGger:COUPling LFReject"}, true},
        {"TEKTRONIX", "", "coupling", [](Oscilloscope& s) { return s.set_trigger_coupling("lfrej"); }, {"TRIGGER:A:EDGE:COUPLING LFREJ"}, true},
        {"RIGOL", "", "coupling dc", [](Oscilloscope& s) { return s.set_trigger_coupling("dc"); }, {"TRIGger:COUPling DC"}, true},
    });
}

TEST(OscilloscopeTrigger, SweepAndTypeTakeTheirOwnHeadersAndMirror)
{
    // Keysight and RIGOL share these headers and go through the same steps. The words passed in
    // differ from the ones sent, so the checks can tell the record's form from the instrument's.
    for (const char* maker : {"KEYSIGHT", "RIGOL"}) {
        SCOPED_TRACE(maker);
        ScopeRig rig(maker);
        Oscilloscope& s = *rig.scope;
        EXPECT_TRUE(s.set_trigger_mode("normal"));
        EXPECT_TRUE(s.set_trigger_type("PULSE"));
        EXPECT_TRUE(s.set_trigger_source("CH3"));
        EXPECT_TRUE(s.set_trigger_slope("falling"));
        EXPECT_TRUE(s.set_trigger_coupling("hfrej"));
        EXPECT_TRUE(s.set_trigger_level(2));
        // The simulator's settings are read next, so the writes have to arrive first.
        rig.traffic();
        // The sweep took effect: the simulator refuses a sweep word under TRIGger:MODE (-224).
        EXPECT_EQ(rig.sim->setting("TRIGger:SWEep"), "NORM");
        EXPECT_EQ(rig.sim->setting("TRIGger:MODE"), "PULSe");
        // An empty error queue after six settings shows that the instrument took them, beyond the
        // setters' own answers.
        EXPECT_TRUE(is_no_error_reply(next_error(rig)));
        const ScopeSettings m = s.settings();
        // The record holds the caller's words in upper case, while the instrument got its own
        // spelling: NORMAL here against NORM, and PULSE against PULSe. Code that reads the record
        // should compare with the caller's words.
        EXPECT_EQ(m.trigger_mode, "NORMAL");
        EXPECT_EQ(m.trigger_type, "PULSE");
        EXPECT_EQ(m.trigger_source, "CH3");
        EXPECT_EQ(m.trigger_slope, "FALLING");
        EXPECT_EQ(m.trigger_coupling, "HFREJ");
        EXPECT_EQ(m.trigger_level, ConfigValue(2));
    }
}

TEST(OscilloscopeTrigger, KeysightSingleArmsASingleAcquisitionAndRigolsSingleSweepArmsOne)
{
    // Keysight has no single sweep: its single trigger is the single acquisition, as single() sends it.
    ScopeRig ks("KEYSIGHT");
    ks.clear();
    EXPECT_TRUE(ks.scope->set_trigger_mode("single"));
    EXPECT_EQ(commands(ks.traffic()), QStringList{"SINGle"});
    EXPECT_EQ(ks.sim->acquisition(), "SINGLE");
    // An empty setting means the sweep header did not reach the simulator in this call. The single
    // trigger went out as an acquisition command instead.
    EXPECT_EQ(ks.sim->setting("TRIGger:SWEep"), "");
    EXPECT_TRUE(is_no_error_reply(next_error(ks)));
    ScopeSettings m = ks.scope->settings();
    EXPECT_EQ(m.trigger_mode, "SINGLE");
    EXPECT_EQ(m.acquisition_mode, "SINGLE");
    // The flag is still the default true from construction, since arming a single acquisition does
    // not change it.
    EXPECT_TRUE(m.is_running);
    // The other modes keep the sweep header.
    ks.clear();
    EXPECT_TRUE(ks.scope->set_trigger_mode("AUTO"));
    EXPECT_EQ(commands(ks.traffic()), QStringList{"TRIGger:SWEep AUTO"});

    ScopeRig rigol("RIGOL");
    rigol.clear();
    EXPECT_TRUE(rigol.scope->set_trigger_mode("SINGLE"));
    EXPECT_EQ(commands(rigol.traffic()), QStringList{"TRIGger:SWEep SINGle"});
    EXPECT_EQ(rigol.sim->setting("TRIGger:SWEep"), "SINGle");
    // Its single sweep arms one acquisition, as Keysight's single trigger does.
    EXPECT_EQ(rigol.sim->acquisition(), "SINGLE");
    // RIGOL was sent a sweep command and Keysight an acquisition command, yet both records end up
    // with the same trigger mode and acquisition mode.
    m = rigol.scope->settings();
    EXPECT_EQ(m.trigger_mode, "SINGLE");
    EXPECT_EQ(m.acquisition_mode, "SINGLE");
}

TEST(OscilloscopeTrigger, FailedSetterKeepsTheMirror)
{
    ScopeRig rig("KEYSIGHT");
    Oscilloscope& s = *rig.scope;
    // A known value different from the default 0.0 is set first, so that both a wrong update to
    // 0.5 and a wrong return to the default would be seen.
    EXPECT_TRUE(s.set_trigger_level(0.25));
    auto real = s.instrument();
    // The prefix covers the level and mode commands tried below, so one wrapper serves for both.
    s.set_instrument(FaultyWriteSession::failing(real, "TRIGger", VI_ERROR_IO));
    ConsoleCapture console;
    EXPECT_FALSE(s.set_trigger_level(0.5));
    EXPECT_FALSE(s.set_trigger_mode("NORMAL"));
    // This one fails before the session is used: the "X" behind "CH" is no number. Its message
    // therefore names the conversion and not the transport error.
    EXPECT_FALSE(s.set_trigger_source("CHX"));
    s.set_instrument(real);
    EXPECT_EQ(s.settings().trigger_level, ConfigValue(0.25));
    EXPECT_EQ(s.settings().trigger_mode, "AUTO");
    // One line per failed call, in call order, which the index checks below depend on. The
    // assertion ends the test if a line is missing, before it is indexed.
    ASSERT_EQ(console.lines().size(), 3);
    EXPECT_TRUE(console.lines()[0].startsWith("设置触发电平失败: VI_ERROR_IO"));
    EXPECT_TRUE(console.lines()[1].startsWith("设置触发模式失败: "));
    EXPECT_EQ(console.lines()[2], "设置触发源失败: invalid literal for int() with base 10: 'X'");
}

TEST(OscilloscopeTrigger, PulseAndVideoCommandsPerDialect)
{
    // The same condition has its own spelling per dialect: "within" is WIThin on the MDO34, WITHIN
    // on the MSO44 and on Keysight. RIGOL gets OCCURring for EQUAL, and OUTSIDE and the two width
    // limits are turned away with no traffic. A word outside the table, like "glitch", goes out in
    // upper case and is left to the instrument. Tektronix and RIGOL set the pulse level through
    // their general level header, Keysight through one of its own.
    run_rows({
        {"TEKTRONIX", "MDO34", "within", [](Oscilloscope& s) { return s.set_trigger_pulse_condition("within"); },
         {"TRIGGER:A:PULSEWidth:WHEn WIThin"}, true},
        {"TEKTRONIX", "MSO44", "within", [](Oscilloscope& s) { return s.set_trigger_pulse_condition("within"); },
         {"TRIGGER:A:PULSE:WHEN WITHIN"}, true},
        {"KEYSIGHT", "", "within", [](Oscilloscope& s) { return s.set_trigger_pulse_condition("within"); },
         {"TRIGger:PULSe:WHEN WITHIN"}, true},
        {"TEKTRONIX", "MDO34", "outside", [](Oscilloscope& s) { return s.set_trigger_pulse_condition("OUTSIDE"); },
         {"TRIGGER:A:PULSEWidth:WHEn OUTside"}, true},
        {"TEKTRONIX", "MSO44", "unequal", [](Oscilloscope& s) { return s.set_trigger_pulse_condition("UNEQUAL"); },
         {"TRIGGER:A:PULSE:WHEN NOTEQUAL"}, true},
        {"KEYSIGHT", "", "outside", [](Oscilloscope& s) { return s.set_trigger_pulse_condition("OUTSIDE"); },
         {"TRIGger:PULSe:WHEN OUT"}, true},
        {"RIGOL", "", "equal", [](Oscilloscope& s) { return s.set_trigger_pulse_condition("EQUAL"); },
         {"TRIGger:PULSe:WHEN OCCURring"}, true},
        {"RIGOL", "", "outside refused", [](Oscilloscope& s) { return s.set_trigger_pulse_condition("outside"); }, {}, false},
        {"RIGOL", "", "unknown sent", [](Oscilloscope& s) { return s.set_trigger_pulse_condition("glitch"); },
         {"TRIGger:PULSe:WHEN GLITCH"}, false},   // sent, and refused
        {"TEKTRONIX", "MDO34", "negative", [](Oscilloscope& s) { return s.set_trigger_pulse_polarity("negative"); },
         {"TRIGGER:A:PULSEWidth:POLarity NEGative"}, true},
        {"TEKTRONIX", "MSO44", "negative", [](Oscilloscope& s) { return s.set_trigger_pulse_polarity("negative"); },
         {"TRIGGER:A:PULSE:POLarity NEGATIVE"}, true},
        {"RIGOL", "", "negative", [](Oscilloscope& s) { return s.set_trigger_pulse_polarity("negative"); },
         {"TRIGger:PULSe:POLarity NEGative"}, true},
        {"TEKTRONIX", "MDO34", "level", [](Oscilloscope& s) { return s.set_trigger_pulse_level(0.5); }, {"TRIGGER:A:LEVEL 0.5"}, true},
        {"KEYSIGHT", "", "level", [](Oscilloscope& s) { return s.set_trigger_pulse_level(0.5); }, {"TRIGger:PULSe:LEVel 0.5"}, true},
        {"RIGOL", "", "level", [](Oscilloscope& s) { return s.set_trigger_pulse_level(0.5); }, {"TRIGger:LEVel 0.5"}, true},
        {"TEKTRONIX", "MDO34", "source", [](Oscilloscope& s) { return s.set_trigger_pulse_source("CH2"); },
         {"TRIGGER:A:PULSEWidth:SOUrce CH2"}, true},
        {"TEKTRONIX", "MSO44", "source", [](Oscilloscope& s) { return s.set_trigger_pulse_source("EXT"); },
         {"TRIGGER:A:PULSE:SOURCE EXT"}, true},
        {"KEYSIGHT", "", "source", [](Oscilloscope& s) { return s.set_trigger_pulse_source("CH2"); },
         {"TRIGger:PULSe:SOURce CHANnel2"}, true},
        {"KEYSIGHT", "", "source ch2", [](Oscilloscope& s) { return s.set_trigger_pulse_source("ch2"); },
         {"TRIGger:PULSe:SOURce ch2"}, false},   // sent, and refused
        {"KEYSIGHT", "", "source CHab", [](Oscilloscope& s) { return s.set_trigger_pulse_source("CHab"); }, {}, false},
        {"TEKTRONIX", "MDO34", "width", [](Oscilloscope& s) { return s.set_trigger_pulse_width(1e-6); },
         {"TRIGGER:A:PULSEWidth:WIDth 1e-06"}, true},
        {"TEKTRONIX", "MSO44", "width", [](Oscilloscope& s) { return s.set_trigger_pulse_width(1e-6); },
         {"TRIGGER:A:PULSE:WIDTH 1e-06"}, true},
        {"RIGOL", "", "width", [](Oscilloscope& s) { return s.set_trigger_pulse_width(1e-6); }, {"TRIGger:PULSe:WIDTh 1e-06"}, true},
        {"TEKTRONIX", "MDO34", "lower", [](Oscilloscope& s) { return s.set_trigger_pulse_width_lower(1e-6); },
         {"TRIGGER:A:PULSEWidth:LOWLimit 1e-06"}, true},
        {"TEKTRONIX", "MSO44", "upper", [](Oscilloscope& s) { return s.set_trigger_pulse_width_upper(5e-6); },
         {"TRIGGER:A:PULSE:UPPER 5e-06"}, true},
        {"KEYSIGHT", "", "lower", [](Oscilloscope& s) { return s.set_trigger_pulse_width_lower(1e-6); },
         {"TRIGger:PULSe:LOWer 1e-06"}, true},
        {"KEYSIGHT", "", "upper", [](Oscilloscope& s) { return s.set_trigger_pulse_width_upper(5e-6); },
         {"TRIGger:PULSe:UPPer 5e-06"}, true},
        {"RIGOL", "", "lower refused", [](Oscilloscope& s) { return s.set_trigger_pulse_width_lower(1e-6); }, {}, false},
        {"RIGOL", "", "upper refused", [](Oscilloscope& s) { return s.set_trigger_pulse_width_upper(1e-6); }, {}, false},
        {"TEKTRONIX", "", "video standard", [](Oscilloscope& s) { return s.set_trigger_video_standard("pal"); },
         {"TRIGGER:A:VIDEO:STANDARD pal"}, true},
        {"KEYSIGHT", "", "video source", [](Oscilloscope& s) { return s.set_trigger_video_source("CH1"); },
         {"TRIGger:VIDeo:SOURce CHANnel1"}, true},
        {"RIGOL", "", "video line", [](Oscilloscope& s) { return s.set_trigger_video_line(21); }, {"TRIGger:VIDeo:LINes 21"}, true},
        {"TEKTRONIX", "", "video line", [](Oscilloscope& s) { return s.set_trigger_video_line(21); }, {"TRIGGER:A:VIDEO:LINE 21"}, true},
    });
}

TEST(OscilloscopeTrigger, RefusalsPrintTheirLinesAndMirrorNothing)
{
    // RIGOL is used because it has settings the driver itself turns down. Two of the calls below
    // end that way and the third on a failed conversion, and each prints its own line.
    ScopeRig rig("RIGOL");
    ConsoleCapture console;
    EXPECT_FALSE(rig.scope->set_trigger_pulse_condition("outside"));
    EXPECT_FALSE(rig.scope->set_trigger_pulse_width_lower(1e-6));
    EXPECT_FALSE(rig.scope->set_trigger_pulse_source("CHab"));
    // The condition is shown in upper case although it was passed as "outside". The full list is
    // compared, so an extra line would fail as well.
    EXPECT_EQ(console.lines(), QStringList({"RIGOL不支持脉冲条件 OUTSIDE，已忽略", "RIGOL不支持脉冲宽度范围设置，已忽略",
                                            "设置脉冲触发源失败: invalid literal for int() with base 10: 'ab'"}));
    EXPECT_TRUE(rig.scope->set_trigger_pulse_level(0.7));
    EXPECT_TRUE(rig.scope->set_trigger_slope_source("CH2"));
    // Both calls above succeeded, yet the record keeps the default level 0.0 and source CH1. Those
    // fields belong to set_trigger_level() and set_trigger_source(); the setters of the pulse and
    // slope types do not write them.
    EXPECT_EQ(rig.scope->settings().trigger_level, ConfigValue(0.0));
    EXPECT_EQ(rig.scope->settings().trigger_source, "CH1");
}

TEST(OscilloscopeTrigger, SlopeDurationTimeoutRuntCommandsPerDialect)
{
    // "rise" becomes POSitive on Keysight and RIGOL and stays RISE on Tektronix. "RISING" is the
    // word for edge triggers and has no entry here, so it is sent as it stands and refused. As
    // with the pulse level, Tektronix and RIGOL use the general level header for the runt level.
    // "1 ms" is no number and stops before the write.
    run_rows({
        {"KEYSIGHT", "", "runt source", [](Oscilloscope& s) { return s.set_trigger_runt_source("CH3"); }, {"TRIGger:RUNT:SOURce CHANnel3"}, true},
        {"TEKTRONIX", "", "runt source", [](Oscilloscope& s) { return s.set_trigger_runt_source("CH3"); }, {"TRIGGER:A:RUNT:SOURCE CH3"}, true},
        {"TEKTRONIX", "", "slope source", [](Oscilloscope& s) { return s.set_trigger_slope_source("EXT"); }, {"TRIGGER:A:SLOPE:SOURCE EXT"}, true},
        {"RIGOL", "", "slope source", [](Oscilloscope& s) { return s.set_trigger_slope_source("LINE"); }, {"TRIGger:SLOPE:SOURce LINE"}, true},
        {"RIGOL", "", "duration source", [](Oscilloscope& s) { return s.set_trigger_duration_source("ch1"); }, {"TRIGger:DURATION:SOURce ch1"}, false},   // sent, and refused
        {"KEYSIGHT", "", "timeout source", [](Oscilloscope& s) { return s.set_trigger_timeout_source("CH10"); }, {"TRIGger:TIMEOUT:SOURce CHANnel10"}, false},   // sent, and refused
        {"KEYSIGHT", "", "source CHANnel1", [](Oscilloscope& s) { return s.set_trigger_slope_source("CHANnel1"); }, {}, false},
        {"KEYSIGHT", "", "slope rise", [](Oscilloscope& s) { return s.set_trigger_slope_condition("rise"); }, {"TRIGger:SLOPe:SLOPe POSitive"}, true},
        {"RIGOL", "", "slope rise", [](Oscilloscope& s) { return s.set_trigger_slope_condition("rise"); }, {"TRIGger:SLOPe:SLOPe POSitive"}, true},
        {"TEKTRONIX", "", "slope rise", [](Oscilloscope& s) { return s.set_trigger_slope_condition("rise"); }, {"TRIGGER:A:SLOPE:SLOPe RISE"}, true},
        {"KEYSIGHT", "", "slope rising", [](Oscilloscope& s) { return s.set_trigger_slope_condition("RISING"); }, {"TRIGger:SLOPe:SLOPe RISING"}, false},   // sent, and refused
        {"TEKTRONIX", "", "duration when", [](Oscilloscope& s) { return s.set_trigger_duration_condition("WHEN"); }, {"TRIGGER:A:DURATION:WHEN WHEN"}, true},
        {"KEYSIGHT", "", "duration less", [](Oscilloscope& s) { return s.set_trigger_duration_condition("less"); }, {"TRIGger:DURation:WHEN LESS"}, true},
        {"RIGOL", "", "runt either", [](Oscilloscope& s) { return s.set_trigger_runt_condition("EITHER"); }, {"TRIGger:RUNT:POLarity EITHER"}, true},
        {"KEYSIGHT", "", "runt positive", [](Oscilloscope& s) { return s.set_trigger_runt_condition("positive"); }, {"TRIGger:RUNT:POLarity POSITIVE"}, true},
        {"RIGOL", "", "slope lower", [](Oscilloscope& s) { return s.set_trigger_slope_lower(-0.05); }, {"TRIGger:SLOPe:LOWERlevel -0.05"}, true},
        {"TEKTRONIX", "", "slope time", [](Oscilloscope& s) { return s.set_trigger_slope_time(1e-6); }, {"TRIGGER:A:SLOPE:TIME 1e-06"}, true},
        {"TEKTRONIX", "", "runt level", [](Oscilloscope& s) { return s.set_trigger_runt_level(0.5); }, {"TRIGGER:A:LEVEL 0.5"}, true},
        {"RIGOL", "", "runt level", [](Oscilloscope& s) { return s.set_trigger_runt_level(0.5); }, {"TRIGger:LEVel 0.5"}, true},
        {"KEYSIGHT", "", "runt level", [](Oscilloscope& s) { return s.set_trigger_runt_level(0.5); }, {"TRIGger:RUNT:LEVel 0.5"}, true},
        {"KEYSIGHT", "", "slope level", [](Oscilloscope& s) { return s.set_trigger_slope_level(0.1); }, {"TRIGger:SLOPe:LEVel 0.1"}, true},
        {"KEYSIGHT", "", "duration level", [](Oscilloscope& s) { return s.set_trigger_duration_level(0.1); }, {"TRIGger:DURation:LEVel 0.1"}, true},
        {"KEYSIGHT", "", "timeout level", [](Oscilloscope& s) { return s.set_trigger_timeout_level(0.1); }, {"TRIGger:TIMeout:LEVel 0.1"}, true},
        {"KEYSIGHT", "", "slope upper", [](Oscilloscope& s) { return s.set_trigger_slope_upper(0.05); }, {"TRIGger:SLOPe:UPPERlevel 0.05"}, true},
        {"RIGOL", "", "duration time", [](Oscilloscope& s) { return s.set_trigger_duration_time(0.001); }, {"TRIGger:DURation:TIMe 0.001"}, true},
        {"TEKTRONIX", "", "timeout time", [](Oscilloscope& s) { return s.set_trigger_timeout_time(0.002); }, {"TRIGGER:A:TIMEOUT:TIME 0.002"}, true},
        {"TEKTRONIX", "", "runt upper", [](Oscilloscope& s) { return s.set_trigger_runt_upper(0.05); }, {"TRIGGER:A:RUNT:UPPERlevel 0.05"}, true},
        {"KEYSIGHT", "", "runt lower", [](Oscilloscope& s) { return s.set_trigger_runt_lower(-0.05); }, {"TRIGger:RUNT:LOWERlevel -0.05"}, true},
        {"KEYSIGHT", "", "time no number", [](Oscilloscope& s) { return s.set_trigger_timeout_time("1 ms"); }, {}, false},
    });
}

TEST(OscilloscopeTrigger, SourceFailureNamesTheType)
{
    ScopeRig rig("KEYSIGHT");
    ConsoleCapture console;
    // The name starts with "CH", so the rest, "ANnel1", is read as a channel number and fails. The
    // instrument's own spelling of a channel is therefore not accepted as input, just the short
    // form such as CH1.
    EXPECT_FALSE(rig.scope->set_trigger_duration_source("CHANnel1"));
    // The trigger type appears in brackets, because the message has the same wording for the other
    // types and would not tell which source was meant.
    EXPECT_EQ(console.lines(), QStringList({"设置触发源(DURATION)失败: invalid literal for int() with base 10: 'ANnel1'"}));
}

TEST(OscilloscopeTrigger, PatternOrderPerDialect)
{
    // Tektronix gets the channel inputs first and the logic type once at the end, so an empty
    // pattern still sends the type. Keysight and RIGOL get the condition again before every
    // channel, so an empty pattern sends nothing and still counts as success. The channels go out
    // in the order given: 2 before 1 stays so. Capital "X" becomes DONTCare on Keysight, while a
    // small "x" is passed on as it is.
    run_rows({
        {"TEKTRONIX", "", "two channels", [](Oscilloscope& s) { return s.set_trigger_pattern({{1, "1"}, {2, "X"}}, "and"); },
         {"TRIGGER:A:LOGIC:INPUT:CH1 1", "TRIGGER:A:LOGIC:INPUT:CH2 X", "TRIGGER:A:LOGIC:TYPE AND"}, true},
        {"KEYSIGHT", "", "two channels", [](Oscilloscope& s) { return s.set_trigger_pattern({{1, "1"}, {2, "X"}}, "and"); },
         {"TRIGger:PATTern:CONDition AND", "TRIGger:PATTern:CHANnel1 1", "TRIGger:PATTern:CONDition AND",
          "TRIGger:PATTern:CHANnel2 DONTCare"}, true},
        {"RIGOL", "", "lower x", [](Oscilloscope& s) { return s.set_trigger_pattern({{3, "x"}}, "NOR"); },
         {"TRIGger:PATTern:CONDition NOR", "TRIGger:PATTern:CHANnel3 x"}, false},   // sent, and refused
        {"TEKTRONIX", "", "empty", [](Oscilloscope& s) { return s.set_trigger_pattern({}, "or"); }, {"TRIGGER:A:LOGIC:TYPE OR"}, true},
        {"KEYSIGHT", "", "empty", [](Oscilloscope& s) { return s.set_trigger_pattern({}, "or"); }, {}, true},
        {"RIGOL", "", "inserted order", [](Oscilloscope& s) { return s.set_trigger_pattern({{2, "0"}, {1, "1"}}, "nand"); },
         {"TRIGger:PATTern:CONDition NAND", "TRIGger:PATTern:CHANnel2 0", "TRIGger:PATTern:CONDition NAND",
          "TRIGger:PATTern:CHANnel1 1"}, true},
    });
    // A write that fails part-way: what went out stays, the rest is not sent.
    ScopeRig rig("KEYSIGHT");
    auto real = rig.scope->instrument();
    // The failure is placed on the second of three channels, so there is something sent before it
    // and something left to send after it.
    rig.scope->set_instrument(FaultyWriteSession::failing(real, "TRIGger:PATTern:CHANnel2", VI_ERROR_TMO));
    ConsoleCapture console;
    EXPECT_FALSE(rig.scope->set_trigger_pattern({{1, "1"}, {2, "0"}, {3, "1"}}, "AND"));
    rig.scope->set_instrument(real);
    // The condition and channel 1 went out, then the condition for channel 2, and its level
    // failed. Channel 3 does not appear, neither its condition nor its level.
    EXPECT_EQ(commands(rig.traffic()), QStringList({"TRIGger:PATTern:CONDition AND", "TRIGger:PATTern:CHANnel1 1",
                                          "TRIGger:PATTern:CONDition AND"}));
    EXPECT_TRUE(console.lines().value(0).startsWith("设置码型触发失败: VI_ERROR_TMO"));
    rig.traffic();
    // Nothing is rolled back: channel 1 keeps its new level in the instrument although the call
    // answered false. A caller that needs a consistent pattern has to send it again in full.
    EXPECT_EQ(rig.sim->setting("TRIGger:PATTern:CHANnel1"), "1");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Refusals

TEST(OscilloscopeRefusals, EachDialectReadsItsReportAfterTheCommandAndAnswersTheInstrumentsText)
{
    // One setter call on a fresh rig, with the refusal text it must leave and the queries that the
    // driver uses to find that out.
    struct Case {
        const char* maker;
        std::function<bool(Oscilloscope&)> op;
        QString refusal;        // empty: taken
        QStringList report;     // the traffic of the read
    };
    // Keysight and RIGOL read the error queue until it reports no error: one read for an accepted
    // setting, two for a refused one, the error and then the empty queue. Tektronix asks the event
    // status register first and reads event messages just when it shows an error, which gives one
    // query or three.
    const std::vector<Case> cases{
        {"KEYSIGHT", [](Oscilloscope& s) { return s.set_trigger_level(1.0); }, "", {"SYST:ERR?"}},
        {"KEYSIGHT", [](Oscilloscope& s) { return s.set_trigger_source("BOGUS"); }, "-224,\"Illegal parameter value\"",
         {"SYST:ERR?", "SYST:ERR?"}},
        {"RIGOL", [](Oscilloscope& s) { return s.set_channel_scale(2, -5); }, "-222,\"Data out of range\"",
         {"SYST:ERR?", "SYST:ERR?"}},
        {"RIGOL", [](Oscilloscope& s) { return s.set_channel_coupling(2, "GND"); }, "", {"SYST:ERR?"}},
        // Power on alone sets no error bit: the queue is not read.
        {"TEKTRONIX", [](Oscilloscope& s) { return s.set_trigger_source("CH2"); }, "", {"*ESR?"}},
        // The power-on event was read at connect: the refusal is the first event.
        {"TEKTRONIX", [](Oscilloscope& s) { return s.set_trigger_source("CH99"); }, "224,\"Illegal parameter value\"",
         {"*ESR?", "EVMsg?", "EVMsg?"}},
        {"TEKTRONIX", [](Oscilloscope& s) { return s.set_timebase_scale(0); }, "222,\"Data out of range\"",
         {"*ESR?", "EVMsg?", "EVMsg?"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.maker + std::string(" ") + k.refusal.toStdString());
        ScopeRig rig(k.maker);
        // A copy taken before the call, to be compared with the record after a refusal.
        const ScopeSettings before = rig.scope->settings();
        rig.clear();
        ConsoleCapture console;
        // The report is cleared before the command and read right after it; a refused one answers false.
        EXPECT_EQ(k.op(*rig.scope), k.refusal.isEmpty());
        const QStringList sent = rig.traffic();
        // The clear and the command itself make two lines, and the report follows. A refused
        // Keysight source gives 2 + 2 = 4, a refused Tektronix one 2 + 3 = 5. The assertion ends
        // the test before the list is indexed if the number differs.
        ASSERT_EQ(sent.size(), 2 + k.report.size()) << joined(sent);
        EXPECT_EQ(sent[0], "*CLS");
        EXPECT_EQ(sent.mid(2), k.report);
        EXPECT_EQ(console.contains("仪器拒绝设置: "), !k.refusal.isEmpty());
        // Clears the setter's own traffic, so that the check after take_refusal() sees what that
        // call sends by itself.
        rig.clear();
        EXPECT_EQ(rig.scope->take_refusal(), k.refusal);
        EXPECT_EQ(rig.traffic(), QStringList{}) << "the refusal was kept, not read again";
        if (!k.refusal.isEmpty()) {
            // A refused setting leaves the mirror as it was.
            const ScopeSettings after = rig.scope->settings();
            // The fields compared are ones the refused cases tried to set: BOGUS and CH99 for the
            // source, zero for the timebase scale.
            EXPECT_EQ(after.trigger_source, before.trigger_source);
            EXPECT_EQ(after.channels[1].scale, before.channels[1].scale);
            EXPECT_EQ(after.timebase_scale, before.timebase_scale);
        }
        // Taken once: the next call finds nothing.
        EXPECT_EQ(rig.scope->take_refusal(), QString());
    }
}

TEST(OscilloscopeRefusals, TektronixEventRepliesWithHeadersAndAQueueThatNeverEmpties)
{
    ScopeRig rig("TEKTRONIX");
    // With headers on the reply carries ":EVMSG"; a queue that keeps answering is read ten times at most.
    rig.sim->set_header_reply("EVMsg?", ":EVMSG 113,\"Undefined header; Command not found\"\n");
    rig.clear();
    // The answer is not checked here; the point is the report that the refused source sets off.
    rig.scope->set_trigger_source("CH99");
    // The first entry is kept as received, with the header in front and just the line end removed.
    // The later repeats from the queue do not replace it or add to it.
    EXPECT_EQ(rig.scope->take_refusal(), ":EVMSG 113,\"Undefined header; Command not found\"");
    const QStringList sent = rig.traffic();
    // The fixed reply does not run out, so the reading ends at the limit. Without one the setter
    // would not return.
    EXPECT_EQ(sent.count("EVMsg?"), ScpiErrorQueue::MAX_ENTRIES);
    // Just the first three lines are compared, since the rest are the repeated reads counted
    // above. They show the order: clear, command, then the status register before the queue.
    EXPECT_EQ(sent.mid(0, 3), (QStringList{"*CLS", "TRIGGER:A:EDGE:SOURCE CH99", "*ESR?"}));

    // Error bits but no error event to name: the register's value is the reason.
    rig.sim->set_header_reply("EVMsg?", "402,\"Operation complete\"\n");
    rig.scope->set_trigger_source("CH99");
    rig.traffic();
    // The value 16 is bit 4 of the standard event status register, the execution error bit of IEEE
    // 488.2. An "Operation complete" message is not accepted as the reason, so the register query
    // and its value stand in for the text.
    EXPECT_EQ(rig.scope->take_refusal(), "*ESR? 16");

    // No session: nothing to read and nothing refused.
    Oscilloscope unconnected(nullptr, QStringLiteral("TCPIP0::127.0.0.1::hislip0::INSTR"));
    EXPECT_EQ(unconnected.take_refusal(), QString());
}
