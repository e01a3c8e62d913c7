// The oscilloscope driver's connect (what was queued before it, Tektronix headers) and its settings groups
// (one report read per apply), against the simulated scopes; the groups over a relay that delays each
// direction, with the round trips counted by what the simulated scope received.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <tuple>

#include "common/console.h"
#include "devices/oscilloscope_common.h"
#include "devices/oscilloscope_test_support.h"
#include "sim/sim_relay.h"

namespace {

const char* const DIALECTS[] = {"TEKTRONIX", "KEYSIGHT", "RIGOL"};

QStringList warnings(const ConsoleCapture& console)
{
    QStringList out;
    for (const QString& line : console.lines()) {
        if (line.startsWith("[警告]"))
            out << line;
    }
    return out;
}

int queries(const QStringList& traffic)
{
    int n = 0;
    for (const QString& m : traffic)
        n += m.endsWith('?') ? 1 : 0;
    return n;
}

QString report_query(const QString& maker)
{
    return maker == "TEKTRONIX" ? "*ESR?" : "SYST:ERR?";
}

// A driver connected through a relay that holds each chunk one_way_ms in each direction.
struct RelayRig {
    RelayRig(const QString& maker, int one_way_ms)
        : sim(make_oscilloscope(maker)), server(sim, SimTransportKind::TCP), relay(server.port(), one_way_ms),
          rm(std::make_shared<SoftwareResourceManager>(QStringList{relay.resource_string()})),
          scope(std::make_shared<Oscilloscope>(rm, relay.resource_string()))
    {
        EXPECT_TRUE(scope->connect());
        sim->traffic().clear();
    }
    // What the scope received, once everything sent so far has arrived (a "*OPC?" round trip, left out).
    QStringList traffic() const
    {
        scope->instrument()->query("*OPC?");
        QStringList m = sim->traffic().messages();
        if (!m.isEmpty() && m.last() == "*OPC?")
            m.removeLast();
        return m;
    }

    std::shared_ptr<SimOscilloscope> sim;
    SimServer server;
    SimDelayRelay relay;
    std::shared_ptr<SoftwareResourceManager> rm;
    std::shared_ptr<Oscilloscope> scope;
};

// The trigger tab's edge apply, in its order, inside one group.
bool edge_apply(Oscilloscope& s, const ConfigValue& level)
{
    Oscilloscope::SettingsGroup group(s);
    bool ok = s.set_trigger_type("EDGE");
    ok = s.set_trigger_source("CH2") && ok;
    ok = s.set_trigger_coupling("AC") && ok;
    ok = s.set_trigger_level(level) && ok;
    ok = s.set_trigger_slope("FALLING") && ok;
    ok = s.set_trigger_mode("NORMAL") && ok;
    return group.end() && ok;
}

bool channel_apply(Oscilloscope& s, int channel, const ConfigValue& scale)
{
    Oscilloscope::SettingsGroup group(s);
    bool ok = s.set_channel_display(channel, true);
    ok = s.set_channel_coupling(channel, "AC") && ok;
    ok = s.set_channel_scale(channel, scale) && ok;
    ok = s.set_channel_offset(channel, 0.5) && ok;
    return group.end() && ok;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connect

TEST(OscilloscopeConnect, AnEntryQueuedBeforeConnectIsLoggedOnceAndNotTheFirstSettingsRefusal)
{
    for (const char* maker : DIALECTS) {
        SCOPED_TRACE(maker);
        auto sim = make_oscilloscope(maker);
        // Left by another program: the queue belongs to the instrument, not to a connection.
        sim->push_error(-113, "Undefined header");
        SimBench bench(sim, SimTransportKind::HISLIP);
        auto scope = std::make_shared<Oscilloscope>(bench.rm, bench.resource);
        ConsoleCapture console;
        ASSERT_TRUE(scope->connect());
        const QString entry = QString(maker) == "TEKTRONIX" ? "113,\"Undefined header\"" : "-113,\"Undefined header\"";
        EXPECT_EQ(warnings(console), QStringList{"[警告] 连接前仪器错误队列中已有: " + entry});
        bench.clear();
        console.clear();
        // The user's first setting is done: taken, mirrored, and no refusal.
        EXPECT_TRUE(scope->set_channel_display(3, true));
        EXPECT_EQ(scope->take_refusal(), QString());
        bench.settled(scope->instrument());
        EXPECT_TRUE(sim->channel(3).display);
        EXPECT_EQ(scope->channel_settings(3)->enabled, sim->channel(3).display);
        EXPECT_FALSE(console.contains("仪器拒绝设置"));
    }
}

TEST(OscilloscopeConnect, AFullQueueIsEmptiedAndEveryEntryLogged)
{
    for (const auto& [maker, pushed, kept] : std::vector<std::tuple<const char*, int, int>>{
             // A full queue's last entry is its overflow; a Tektronix's power-on event holds one of its 32 places.
             {"KEYSIGHT", 25, int(ScpiInstrument::ERROR_QUEUE_SIZE)}, {"TEKTRONIX", 40, 31}}) {
        SCOPED_TRACE(maker);
        auto sim = make_oscilloscope(maker);
        for (int i = 0; i < pushed; ++i)
            sim->push_error(-222, "Data out of range");
        SimBench bench(sim, SimTransportKind::HISLIP);
        auto scope = std::make_shared<Oscilloscope>(bench.rm, bench.resource);
        ConsoleCapture console;
        ASSERT_TRUE(scope->connect());
        const QStringList lines = warnings(console);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(lines[0].count("Data out of range") + lines[0].count("overflow"), kept) << lines[0].toStdString();
        // Nothing is left for a later command to be blamed for.
        bench.clear();
        EXPECT_TRUE(scope->set_trigger_level(0.5));
        EXPECT_EQ(scope->take_refusal(), QString());
    }
}

TEST(OscilloscopeConnect, TektronixPowerOnAloneGivesNoWarningAndHeadersGoOffAfterIdentification)
{
    auto sim = make_oscilloscope("TEKTRONIX");
    SimBench bench(sim, SimTransportKind::HISLIP);
    auto scope = std::make_shared<Oscilloscope>(bench.rm, bench.resource);
    ConsoleCapture console;
    ASSERT_TRUE(scope->connect());
    // "401 Power on" is an event, not an error: read whatever *ESR? showed, and not logged.
    EXPECT_EQ(bench.settled(scope->instrument()),
              (QStringList{"*IDN?", "HEADER OFF", "*ESR?", "EVMsg?", "EVMsg?"}));
    EXPECT_EQ(warnings(console), QStringList{});
    EXPECT_EQ(console.lines(), QStringList{});
}

TEST(OscilloscopeConnect, TektronixLeftWithHeadersOnReads)
{
    auto sim = make_oscilloscope("TEKTRONIX");
    SimBench bench(sim, SimTransportKind::HISLIP);
    {
        // Another program leaves the headers on.
        auto other = bench.rm->open_resource(bench.resource);
        other->write("HEADer ON");
        EXPECT_EQ(other->query("HORizontal:SCAle?").trimmed(), ":HORIZONTAL:SCALE 0.001");
        other->close();
    }
    auto scope = connect_on<Oscilloscope>(bench);
    ConsoleCapture console;
    EXPECT_EQ(scope->get_timebase_scale(), 0.001);
    EXPECT_EQ(scope->get_record_length(), 10000);
    EXPECT_EQ(scope->get_trigger_state(), "AUTO");
    EXPECT_EQ(console.lines(), QStringList{}) << console.lines().join(" | ").toStdString();
}

TEST(OscilloscopeConnect, AQueueThatDoesNotAnswerAtConnectIsAbsentAndAnUnreadableEntryEndsTheDrain)
{
    {
        // One time-out, at connect; the settings then send no read at all.
        auto sim = make_oscilloscope("RIGOL");
        sim->set_error_queue(false);
        SimBench bench(sim, SimTransportKind::HISLIP);
        auto scope = std::make_shared<Oscilloscope>(bench.rm, bench.resource);
        ConsoleCapture console;
        ASSERT_TRUE(scope->connect());
        EXPECT_EQ(warnings(console), QStringList{});
        EXPECT_EQ(bench.settled(scope->instrument()), (QStringList{"*IDN?", "SYST:ERR?"}));
        bench.clear();
        EXPECT_TRUE(channel_apply(*scope, 2, 0.5));
        EXPECT_EQ(queries(bench.settled(scope->instrument())), 0);
    }
    {
        auto sim = make_oscilloscope("KEYSIGHT");
        sim->set_header_reply("SYST:ERR?", "garbage\n");
        SimBench bench(sim, SimTransportKind::HISLIP);
        auto scope = std::make_shared<Oscilloscope>(bench.rm, bench.resource);
        ConsoleCapture console;
        ASSERT_TRUE(scope->connect());
        EXPECT_EQ(warnings(console), QStringList{"[警告] 连接前仪器错误队列中已有: garbage"});
        EXPECT_EQ(bench.settled(scope->instrument()).count("SYST:ERR?"), 1);
    }
    {
        // An instrument that did not identify itself: no dialect to read its report in.
        auto sim = make_oscilloscope("KEYSIGHT");
        sim->set_header_reply("*IDN?", "garbage\n");
        SimBench bench(sim, SimTransportKind::HISLIP);
        auto scope = std::make_shared<Oscilloscope>(bench.rm, bench.resource);
        ASSERT_TRUE(scope->connect());
        EXPECT_EQ(bench.settled(scope->instrument()), QStringList{"*IDN?"});
    }
}

// ---------------------------------------------------------------------------------------------
// Settings groups over a slow link

TEST(OscilloscopeGroups, ACleanApplyIsItsCommandsAndOneReportRead)
{
    for (const char* maker : DIALECTS) {
        SCOPED_TRACE(maker);
        RelayRig rig(maker, 2);
        EXPECT_TRUE(edge_apply(*rig.scope, 0.25));
        QStringList sent = rig.traffic();
        EXPECT_EQ(queries(sent), 1) << sent.join(" | ").toStdString();
        // The report cleared once, before the group's first command: a clear per setting would erase
        // the refusals of the settings before it.
        EXPECT_EQ(sent.size(), 8) << sent.join(" | ").toStdString();
        EXPECT_EQ(sent.first(), "*CLS");
        EXPECT_EQ(sent.count("*CLS"), 1);
        EXPECT_EQ(sent.last(), report_query(maker));
        // The mirror took the whole group.
        const ScopeSettings s = rig.scope->settings();
        EXPECT_EQ(s.trigger_source, "CH2");
        EXPECT_EQ(s.trigger_coupling, "AC");
        EXPECT_EQ(s.trigger_level, ConfigValue(0.25));
        EXPECT_EQ(s.trigger_slope, "FALLING");
        EXPECT_EQ(s.trigger_mode, "NORMAL");
        EXPECT_EQ(rig.scope->take_refusal(), QString());

        rig.sim->traffic().clear();
        EXPECT_TRUE(channel_apply(*rig.scope, 3, 0.5));
        sent = rig.traffic();
        EXPECT_EQ(sent.size(), 6) << sent.join(" | ").toStdString();
        EXPECT_EQ(sent.first(), "*CLS");
        EXPECT_EQ(sent.last(), report_query(maker));
        EXPECT_EQ(rig.scope->channel_settings(3)->scale, ConfigValue(0.5));
        EXPECT_EQ(rig.sim->channel(3).scale, 0.5);
    }
}

TEST(OscilloscopeGroups, ARefusedSettingIsReadBackNamedAndMirroredAsTheScopeHoldsIt)
{
    for (const char* maker : DIALECTS) {
        SCOPED_TRACE(maker);
        RelayRig rig(maker, 2);
        // Behind the driver's back: the instrument's level is 0.5, the mirror says 0.0.
        rig.scope->instrument()->write(QString(maker) == "TEKTRONIX" ? "TRIGGER:A:LEVEL 0.5" : "TRIGger:EDGE:LEVel 0.5");
        rig.traffic();
        rig.sim->traffic().clear();
        ConsoleCapture console;
        EXPECT_FALSE(edge_apply(*rig.scope, 50));   // beyond the range at 1 V/div
        const QStringList sent = rig.traffic();
        // The clear, six commands, the report, then only queries: nothing is sent again.
        EXPECT_EQ(sent.first(), "*CLS");
        for (const QString& m : sent.mid(7))
            EXPECT_TRUE(m.endsWith('?')) << m.toStdString();
        const QString refusal = rig.scope->take_refusal();
        EXPECT_TRUE(refusal.startsWith("触发电平 (读回 ")) << refusal.toStdString();
        EXPECT_TRUE(refusal.endsWith("222,\"Data out of range\"")) << refusal.toStdString();
        EXPECT_TRUE(console.contains("仪器拒绝设置: 触发电平 (读回 "));
        // The mirror equals the instrument: the taken settings as sent, the refused one as read.
        const ScopeSettings s = rig.scope->settings();
        EXPECT_EQ(s.trigger_level, ConfigValue(0.5));
        EXPECT_EQ(s.trigger_source, "CH2");
        EXPECT_EQ(s.trigger_coupling, "AC");
        EXPECT_EQ(s.trigger_slope, "FALLING");
        EXPECT_EQ(s.trigger_mode, "NORMAL");

        // A refusal no read-back singles out names the group: the scope's words alone. The entry comes
        // after the group's clear, as the scope's own refusal of its command would.
        rig.sim->traffic().clear();
        Oscilloscope::SettingsGroup group(*rig.scope);
        EXPECT_TRUE(rig.scope->set_channel_offset(1, 0.25));
        rig.traffic();
        rig.sim->push_error(-221, "Settings conflict");
        EXPECT_FALSE(group.end());
        EXPECT_TRUE(group.read_back());
        EXPECT_TRUE(rig.scope->take_refusal().endsWith("221,\"Settings conflict\""));
        EXPECT_EQ(rig.scope->channel_settings(1)->offset, ConfigValue(0.25));
    }
}

TEST(OscilloscopeGroups, ASilentReportIsOneTimeOutAndEverySettingOfTheGroupUnknown)
{
    struct Outcome {
        bool ok = true;
        QString refusal;
        QStringList sent;
        ScopeSettings before, after;
    };
    // The two ways of reading the report, side by side: each waits out one whole read time-out.
    auto silent_apply = [](const char* maker) {
        RelayRig rig(maker, 2);
        Outcome o;
        o.before = rig.scope->settings();
        rig.sim->set_header_fault(report_query(maker), Fault::SILENT);
        o.ok = edge_apply(*rig.scope, 0.25);
        rig.sim->clear_header_faults();
        o.refusal = rig.scope->take_refusal();
        o.sent = rig.sim->traffic().messages();
        o.after = rig.scope->settings();
        return o;
    };
    auto tektronix = std::async(std::launch::async, silent_apply, "TEKTRONIX");
    auto rigol = std::async(std::launch::async, silent_apply, "RIGOL");
    for (auto* pending : {&tektronix, &rigol}) {
        const Outcome o = pending->get();
        SCOPED_TRACE(o.sent.join(" | ").toStdString());
        EXPECT_FALSE(o.ok);
        EXPECT_TRUE(o.refusal.startsWith("结果未知: 触发类型、触发源、触发耦合、触发电平、触发边沿、触发模式 (读取仪器错误失败: VI_ERROR_TMO"))
            << o.refusal.toStdString();
        EXPECT_EQ(queries(o.sent), 1) << "one time-out, and nothing is read back";
        // Not known: the mirror keeps what it had, never the values sent.
        EXPECT_EQ(o.after.trigger_level, o.before.trigger_level);
        EXPECT_EQ(o.after.trigger_source, o.before.trigger_source);
        EXPECT_EQ(o.after.trigger_mode, o.before.trigger_mode);
    }
}

TEST(OscilloscopeGroups, ACommandThatCannotBeSentEndsTheGroup)
{
    for (const char* maker : DIALECTS) {
        SCOPED_TRACE(maker);
        ScopeRig rig(maker);
        auto real = rig.scope->instrument();
        const QString level = QString(maker) == "TEKTRONIX" ? "TRIGGER:A:LEVEL" : "TRIGger:EDGE:LEVel";
        rig.scope->set_instrument(FaultyWriteSession::failing(real, level, VI_ERROR_TMO));
        const ScopeSettings before = rig.scope->settings();
        ConsoleCapture console;
        EXPECT_FALSE(edge_apply(*rig.scope, 0.25));
        rig.scope->set_instrument(real);
        // The rest is not sent, and no report is read for a group that did not go out whole.
        const QStringList sent = rig.traffic();
        EXPECT_EQ(sent.size(), 4) << sent.join(" | ").toStdString();
        EXPECT_EQ(sent.first(), "*CLS");
        EXPECT_EQ(queries(sent), 0);
        const QString refusal = rig.scope->take_refusal();
        EXPECT_TRUE(refusal.startsWith("设置触发电平失败: VI_ERROR_TMO")) << refusal.toStdString();
        EXPECT_TRUE(refusal.endsWith("; 结果未知: 触发类型、触发源、触发耦合; 未发送: 触发边沿、触发模式"))
            << refusal.toStdString();
        EXPECT_TRUE(console.contains("未发送: 触发边沿、触发模式"));
        EXPECT_EQ(rig.scope->settings().trigger_source, before.trigger_source);
        EXPECT_EQ(rig.scope->settings().trigger_slope, before.trigger_slope);
    }
}

// ---------------------------------------------------------------------------------------------
// What the report holds when a setting or a group begins

// Leaves what the scope's report may hold before a setting: a Tektronix's own measurement events (CH3 is
// flat: no period, no edge), an entry something else left in a Keysight's or RIGOL's queue.
void leave_waiting_entries(ScopeRig& rig)
{
    if (rig.sim->dialect() == ScopeDialect::TEKTRONIX) {
        rig.scope->measure_channel_batch(3);
        rig.traffic();
        ASSERT_TRUE(rig.sim->event_status() & 16) << "the measurement left its execution events";
    } else {
        rig.sim->push_error(-113, "Undefined header");
    }
}

TEST(OscilloscopeGroups, WhatTheReportHoldsWhenASettingOrGroupBeginsIsNotItsRefusal)
{
    for (const char* maker : DIALECTS) {
        SCOPED_TRACE(maker);
        const bool tek = QString(maker) == "TEKTRONIX";
        ScopeRig rig(maker);
        // A lone setting of two commands: one clear before the first, one report read after the last (a
        // Tektronix's register then shows nothing: no event to read).
        leave_waiting_entries(rig);
        rig.clear();
        EXPECT_TRUE(rig.scope->run());
        EXPECT_EQ(rig.traffic(), tek ? (QStringList{"*CLS", "ACQuire:STOPAfter RUNSTOP", "ACQuire:STATE ON", "*ESR?"})
                                     : (QStringList{"*CLS", "RUN", "SYST:ERR?"}));
        EXPECT_EQ(rig.scope->take_refusal(), QString());

        // A group: done, one clear at its first command.
        leave_waiting_entries(rig);
        rig.clear();
        EXPECT_TRUE(edge_apply(*rig.scope, 0.25));
        QStringList sent = rig.traffic();
        EXPECT_EQ(sent.first(), "*CLS");
        EXPECT_EQ(sent.count("*CLS"), 1);
        EXPECT_EQ(queries(sent), 1) << sent.join(" | ").toStdString();
        EXPECT_EQ(rig.scope->take_refusal(), QString());
        EXPECT_EQ(rig.scope->settings().trigger_level, ConfigValue(0.25));

        // The scope's own refusals are still its refusals: a lone setting's, and a group's whose refused
        // setting has more settings after it (a clear per setting would erase it).
        leave_waiting_entries(rig);
        EXPECT_FALSE(rig.scope->set_trigger_source("BOGUS"));
        EXPECT_EQ(rig.scope->take_refusal(), tek ? "224,\"Illegal parameter value\"" : "-224,\"Illegal parameter value\"");
        leave_waiting_entries(rig);
        EXPECT_FALSE(edge_apply(*rig.scope, 50));
        const QString refusal = rig.scope->take_refusal();
        EXPECT_EQ(refusal, tek ? "触发电平 (读回 0.25): 222,\"Data out of range\""
                               : QString("触发电平 (读回 %1): -222,\"Data out of range\"")
                                     .arg(QString(maker) == "KEYSIGHT" ? "+2.50000000E-01" : "2.500000e-01"));
        EXPECT_EQ(rig.scope->settings().trigger_level, ConfigValue(0.25));
    }
}

TEST(OscilloscopeGroups, AClearThatCannotBeSentIsTheFirstSettingsSendFailure)
{
    for (const char* maker : DIALECTS) {
        SCOPED_TRACE(maker);
        ScopeRig rig(maker);
        auto real = rig.scope->instrument();
        rig.scope->set_instrument(FaultyWriteSession::failing(real, "*CLS", VI_ERROR_TMO));
        const ScopeSettings before = rig.scope->settings();
        ConsoleCapture console;
        // Alone: the setting is not sent, and it fails with the failed write's reason.
        EXPECT_FALSE(rig.scope->set_trigger_level(0.5));
        EXPECT_TRUE(rig.scope->take_refusal().startsWith("设置触发电平失败: VI_ERROR_TMO"));
        // In a group: it ends the group at its first setting.
        EXPECT_FALSE(edge_apply(*rig.scope, 0.25));
        const QString refusal = rig.scope->take_refusal();
        EXPECT_TRUE(refusal.startsWith("设置触发类型失败: VI_ERROR_TMO")) << refusal.toStdString();
        EXPECT_TRUE(refusal.endsWith("; 未发送: 触发源、触发耦合、触发电平、触发边沿、触发模式")) << refusal.toStdString();
        rig.scope->set_instrument(real);
        EXPECT_EQ(rig.traffic(), QStringList{}) << "nothing went out";
        EXPECT_EQ(rig.scope->settings().trigger_level, before.trigger_level);
        EXPECT_EQ(rig.scope->settings().trigger_source, before.trigger_source);
    }
}

// ---------------------------------------------------------------------------------------------
// A group's read-back

// A single acquisition has no query: it is taken only when the settings read back as differing account
// for every entry of the report; an entry no read-back accounts for may be its own refusal.
TEST(OscilloscopeGroups, AKeysightSingleIsTakenOnlyWhenTheReadBacksAccountForEveryEntry)
{
    ScopeRig rig("KEYSIGHT");
    {
        // The level's own -222 is the one entry: the single acquisition was taken.
        Oscilloscope::SettingsGroup group(*rig.scope);
        EXPECT_TRUE(rig.scope->set_trigger_level(50));   // sent; the group's end reads the report
        EXPECT_TRUE(rig.scope->set_trigger_mode("SINGLE"));
        EXPECT_FALSE(group.end());
        EXPECT_TRUE(group.read_back());
        EXPECT_EQ(rig.scope->take_refusal(), "触发电平 (读回 +0.00000000E+00): -222,\"Data out of range\"");
        EXPECT_EQ(rig.scope->settings().acquisition_mode, "SINGLE");
        EXPECT_EQ(rig.scope->settings().trigger_mode, "SINGLE");
    }
    ASSERT_TRUE(rig.scope->set_continuous_mode());
    ASSERT_TRUE(rig.scope->set_trigger_mode("AUTO"));
    {
        // An entry that no read-back accounts for, as the scope's refusal of the acquisition would be.
        Oscilloscope::SettingsGroup group(*rig.scope);
        EXPECT_TRUE(rig.scope->set_trigger_level(0.25));
        EXPECT_TRUE(rig.scope->set_trigger_mode("SINGLE"));
        rig.traffic();
        rig.sim->push_error(-221, "Settings conflict");
        EXPECT_FALSE(group.end());
        EXPECT_FALSE(group.read_back());
        EXPECT_EQ(rig.scope->take_refusal(), "-221,\"Settings conflict\"; 结果未知: 触发模式");
        const ScopeSettings s = rig.scope->settings();
        EXPECT_EQ(s.trigger_level, ConfigValue(0.25)) << "read back as sent";
        EXPECT_EQ(s.acquisition_mode, "RUN") << "not known to be armed";
        EXPECT_EQ(s.trigger_mode, "AUTO");
    }
}

// The first read-back query that fails ends the read-back: the later settings are unknown, not one
// failure (or time-out) each.
TEST(OscilloscopeGroups, TheReadBackEndsAtTheFirstQueryThatFails)
{
    ScopeRig rig("KEYSIGHT");
    const ScopeSettings before = rig.scope->settings();
    rig.sim->set_header_fault("TRIGger:EDGE:SOURce?", Fault::PROTOCOL_ERROR);
    rig.clear();
    ConsoleCapture console;
    EXPECT_FALSE(edge_apply(*rig.scope, 50));
    const QStringList sent = rig.traffic();
    const int failed = int(sent.indexOf("TRIGger:EDGE:SOURce?"));
    ASSERT_GE(failed, 0) << sent.join(" | ").toStdString();
    EXPECT_EQ(queries(sent.mid(failed + 1)), 0) << sent.join(" | ").toStdString();
    EXPECT_EQ(rig.scope->take_refusal(),
              "-222,\"Data out of range\"; 结果未知: 触发源、触发耦合、触发电平、触发边沿、触发模式");
    EXPECT_TRUE(console.contains("读回设置失败: TRIGger:EDGE:SOURce?: VI_ERROR_IO"));
    // The type read back as sent; the rest keep the mirror's values.
    const ScopeSettings s = rig.scope->settings();
    EXPECT_EQ(s.trigger_type, "EDGE");
    EXPECT_EQ(s.trigger_source, before.trigger_source);
    EXPECT_EQ(s.trigger_level, before.trigger_level);
    EXPECT_EQ(s.trigger_slope, before.trigger_slope);
}

// A refused slope is mirrored as the slope words name what the scope holds, as the setter names them.
TEST(OscilloscopeGroups, ARefusedSlopeReadsBackThroughTheSlopeWords)
{
    for (const auto& [maker, read] : std::vector<std::pair<const char*, const char*>>{
             {"TEKTRONIX", "FALL"}, {"KEYSIGHT", "NEG"}, {"RIGOL", "NEG"}}) {
        SCOPED_TRACE(maker);
        ScopeRig rig(maker);
        ASSERT_TRUE(rig.scope->set_trigger_slope("FALLING"));
        Oscilloscope::SettingsGroup group(*rig.scope);
        EXPECT_TRUE(rig.scope->set_trigger_level(0.25));
        EXPECT_TRUE(rig.scope->set_trigger_slope("SIDEWAYS"));   // a word the scope does not have
        EXPECT_FALSE(group.end());
        EXPECT_TRUE(group.read_back());
        EXPECT_TRUE(rig.scope->take_refusal().startsWith(QString("触发边沿 (读回 %1): ").arg(read)));
        EXPECT_EQ(rig.scope->settings().trigger_slope, "FALLING");
        EXPECT_EQ(rig.scope->settings().trigger_level, ConfigValue(0.25));
    }
}

// A group holds the operation lock from its start to its end: another thread's measurement waits, so
// its events (a Tektronix's of a flat channel) never land between the group's clear and its report read.
TEST(OscilloscopeGroups, AGroupHoldsTheOperationLockSoNoMeasurementLandsInsideIt)
{
    ScopeRig rig("TEKTRONIX");
    std::recursive_mutex* const operations = rig.scope->operation_lock().mutex();
    const auto free_elsewhere = [operations] {
        return std::async(std::launch::async, [operations] {
                   const bool free = operations->try_lock();
                   if (free)
                       operations->unlock();
                   return free;
               }).get();
    };
    rig.clear();
    std::future<ScopeMeasurementBatch> measured;
    {
        Oscilloscope::SettingsGroup group(*rig.scope);
        EXPECT_FALSE(free_elsewhere()) << "held from the start";
        EXPECT_TRUE(rig.scope->set_trigger_source("CH2"));
        EXPECT_FALSE(free_elsewhere()) << "held between settings";
        measured = std::async(std::launch::async, [&rig] { return rig.scope->measure_channel_batch(3); });
        EXPECT_TRUE(rig.scope->set_trigger_level(0.25));
        EXPECT_TRUE(group.end());
    }
    EXPECT_FALSE(measured.get().get("Freq").has_value());
    EXPECT_EQ(rig.scope->take_refusal(), QString());
    const QStringList sent = rig.traffic();
    EXPECT_EQ(sent.mid(0, 4),
              (QStringList{"*CLS", "TRIGGER:A:EDGE:SOURCE CH2", "TRIGGER:A:LEVEL 0.25", "*ESR?"}))
        << "the measurement came after the group: " << sent.join(" | ").toStdString();
    EXPECT_EQ(rig.scope->settings().trigger_level, ConfigValue(0.25));
}

TEST(OscilloscopeGroups, ReadBacksCompareNumbersAsNumbersAndWordsByTheirShortForm)
{
    struct Row {
        const char* sent;
        const char* read;
        bool same;
    };
    for (const Row& r : std::vector<Row>{{"0.5", "+5.00000000E-01", true},
                                         {"50", "5.0E+01", true},
                                         {"50", "0.0", false},
                                         {"1e-09", "+1.000000E-09", true},
                                         {"POSitive", "POS", true},
                                         {"NEGative", "POS", false},
                                         {"CHANnel2", "CHAN2", true},
                                         {"CHANnel2", "CHAN1", false},
                                         {"LESSthan", "LESS", true},
                                         {"HFREJ", "HFR", true},
                                         {"ON", "1", true},
                                         {"OFF", "1", false},
                                         {"X", "X", true},
                                         {"EDGE", "PULS", false}}) {
        SCOPED_TRACE(std::string(r.sent) + " / " + r.read);
        EXPECT_EQ(scope_detail::same_setting(r.sent, r.read), r.same);
    }
}
