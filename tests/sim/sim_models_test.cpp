// The supply and multimeter models answer the command dialects the drivers speak.
#include "sim/sim.h"
#include "sim/sim_test_client.h"

#include <gtest/gtest.h>

#include <cmath>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// Settings go in as commands and are read back two ways: through the model's accessors, which
// shows what was stored, and through queries, which shows how it is worded to a client. Channel 1
// is never addressed by a setter, so its output staying off shows that the channel named in the
// command is the one that changed.
TEST(SimPowerSupply, RigolNamesTheChannelInEachCommand)
{
    auto psu = make_power_supply("RIGOL");
    ModelClient c(psu);
    EXPECT_EQ(psu->channel_count(), 3);
    EXPECT_EQ(psu->model(), "DP832");
    c.w("CH3:VOLT 3.3");
    c.w("CH3:CURR 0.5");
    c.w("OUTP CH3,ON");
    EXPECT_EQ(psu->voltage_setpoint(3), 3.3);
    EXPECT_EQ(psu->current_limit(3), 0.5);
    EXPECT_TRUE(psu->output(3));
    EXPECT_FALSE(psu->output(1));
    EXPECT_EQ(c.q("CH3:VOLT?"), "3.3000");
    EXPECT_EQ(c.q("CH3:CURR?"), "0.5000");
    EXPECT_EQ(c.q("OUTP? CH3"), "ON");
    EXPECT_EQ(c.q("OUTP? CH1"), "OFF");
    // The default load is 100 Ohm: 33 mA at 3.3 V, under the limit.
    EXPECT_EQ(c.q("MEAS:VOLT? CH3"), "3.3000");
    EXPECT_EQ(c.q("MEAS:CURR? CH3"), "0.0330");
    c.w("OUTP CH3,OFF");
    // The setpoint is still 3.3 V here; a live value reads 0 because the output is off, so
    // measured values must not be taken from the setpoint alone.
    EXPECT_EQ(c.q("MEAS:VOLT? CH3"), "0.0000");
}

// Both makers run the same plain commands after INST:NSEL, and they differ only in how they word
// their numbers and the empty error queue. KEITHLEY has a single channel and cannot select channel
// 2, so it is checked separately at the end.
TEST(SimPowerSupply, SelectedChannelDialectsActOnTheActiveChannel)
{
    for (const char* maker : {"KEYSIGHT", "ITECH"}) {
        SCOPED_TRACE(maker);
        auto psu = make_power_supply(maker);
        ModelClient c(psu);
        // The selection has to come first. VOLT, CURR and OUTP carry no channel here and act on
        // the selected one, which is channel 1 until something changes it.
        c.w("INST:NSEL 2");
        EXPECT_EQ(c.q("INST:NSEL?"), "2");
        c.w("VOLT 5.0");
        c.w("CURR 0.5");
        c.w("OUTP ON");
        EXPECT_EQ(psu->voltage_setpoint(2), 5.0);
        // Channel 1 keeping 0.0 shows that VOLT reached the selected channel alone and was not
        // spread over the others.
        EXPECT_EQ(psu->voltage_setpoint(1), 0.0);
        EXPECT_TRUE(psu->output(2));
        // Each answers numbers in its own form: Keysight "+5.00000000E+00", ITECH "5.0000".
        const bool keysight = QString(maker) == "KEYSIGHT";
        EXPECT_EQ(c.q("VOLT?"), keysight ? "+5.00000000E+00" : "5.0000");
        EXPECT_EQ(c.q("CURR?"), keysight ? "+5.00000000E-01" : "0.5000");
        EXPECT_EQ(c.q("OUTP?"), "1");
        EXPECT_EQ(c.q("MEAS:VOLT?"), keysight ? "+5.00000000E+00" : "5.0000");
        // 5 V across the default 100 Ohm load gives 0.05 A. That is below the 0.5 A limit, so the
        // channel stays in constant voltage and the voltage reads the full 5 V.
        EXPECT_EQ(c.q("MEAS:CURR?"), keysight ? "+5.00000000E-02" : "0.0500");
        // OUTP? answers for whichever channel is selected at that moment. Channel 1 was never
        // switched on, so the answer turns from "1" to "0" without any output having changed.
        c.w("INST:NSEL 1");
        EXPECT_EQ(c.q("OUTP?"), "0");
        // Keysight signs the zero of "no error", ITECH does not.
        EXPECT_EQ(c.q("SYST:ERR?"), QString(maker) == "KEYSIGHT" ? "+0,\"No error\"" : "0,\"No error\"");
        // No channel inside the header on these models; no channel 4 either.
        expect_unknown_commands({"CH1:VOLT 1.0"});
        // Both bad commands are sent before the queue is read, so the two answers also pin its
        // order: oldest first, the unknown header and then the refused channel number.
        c.w("CH1:VOLT 1.0");
        c.w("INST:NSEL 4");
        EXPECT_EQ(c.q("SYST:ERR?"), "-113,\"Undefined header\"");
        EXPECT_EQ(c.q("SYST:ERR?"), "-222,\"Data out of range\"");
        // A refused selection keeps the previous one, so later plain commands still go to channel
        // 1.
        EXPECT_EQ(psu->selected_channel(), 1);
    }
    auto keithley = make_power_supply("KEITHLEY");
    EXPECT_EQ(keithley->channel_count(), 1);
    EXPECT_EQ(keithley->dialect(), SupplyDialect::SELECT_CHANNEL);
}

// The steps build on one another on channel 2: refused values leave the defaults, protection is
// armed, tripped, cleared and disarmed, and *RST then has real changes to undo.
TEST(SimPowerSupply, RatingsProtectionResetAndSelfTest)
{
    auto psu = make_power_supply("KEYSIGHT");   // channel 2: 25 V, 1 A
    ModelClient c(psu);
    c.w("INST:NSEL 2");
    // 26 V is above the channel's 25 V and 1.5 A above its 1 A, so each line queues its own -222.
    // That is why the queue is read twice below. The limits belong to the selected channel, not to
    // the supply as a whole.
    c.w("VOLT 26.0");
    c.w("CURR 1.5");
    EXPECT_EQ(psu->voltage_setpoint(2), 0.0);
    EXPECT_EQ(c.q("SYST:ERR?"), "-222,\"Data out of range\"");
    EXPECT_EQ(c.q("SYST:ERR?"), "-222,\"Data out of range\"");

    // The level and the protection are set while the setpoint is still 0 V and the output is off,
    // so nothing can trip yet.
    c.w("VOLT:PROT 5.0");
    c.w("VOLT:PROT:STAT ON");
    EXPECT_EQ(c.q("VOLT:PROT?"), "+5.00000000E+00");
    EXPECT_EQ(c.q("VOLT:PROT:STAT?"), "1");
    // 6 V is within the 25 V rating and is therefore accepted, but it lies above the 5 V
    // protection level. The trip shows once the output is switched on.
    c.w("VOLT 6.0");
    c.w("OUTP ON");
    EXPECT_EQ(c.q("OUTP?"), "0");   // tripped at once
    EXPECT_EQ(c.q("VOLT:PROT:TRIP?"), "1");
    c.w("OUTP:PROT:CLE");
    EXPECT_EQ(c.q("VOLT:PROT:TRIP?"), "0");
    // Clearing the trip leaves the 6 V setpoint and the 5 V level as they were. Protection has to
    // be switched off before the next OUTP ON, or the channel would trip again and OUTP? would
    // answer "0".
    c.w("VOLT:PROT:STAT OFF");
    c.w("OUTP ON");
    EXPECT_EQ(c.q("OUTP?"), "1");

    // Before the reset, channel 2 is selected, on and set to 6 V, so each of the three checks
    // below sees a value that *RST had to change. The accessors name channel 2 explicitly and do
    // not depend on the selection, which goes back to 1.
    c.w("*RST");
    EXPECT_FALSE(psu->output(2));
    EXPECT_EQ(psu->voltage_setpoint(2), 0.0);
    EXPECT_EQ(psu->selected_channel(), 1);
    EXPECT_EQ(c.q("*TST?"), "0");
    EXPECT_EQ(c.q("*IDN?"), "Keysight Technologies,E36312A,MY59000001,2.1.0-1.0.4-1.12");
}

// One channel is taken from constant current to constant voltage by moving its limit across the
// 0.5 A that the load draws at 5 V.
TEST(SimPowerSupply, LiveValuesFollowTheLoadInConstantVoltageAndCurrent)
{
    auto psu = make_power_supply("RIGOL");
    // The single initializer sets the resistance and leaves the diode off, so the load is a plain
    // 10 Ohm resistor.
    psu->set_load(1, SimLoad{10.0});
    ModelClient c(psu);
    c.w("CH1:VOLT 5.0");
    c.w("CH1:CURR 0.1");
    c.w("OUTP CH1,ON");
    EXPECT_EQ(c.q("MEAS:CURR? CH1"), "0.1000");   // 0.5 A wanted, 0.1 A allowed
    // In constant current the load sets the voltage: 0.1 A through 10 Ohm is 1 V, although the
    // setpoint is still 5 V.
    EXPECT_EQ(c.q("MEAS:VOLT? CH1"), "1.0000");
    EXPECT_TRUE(psu->live(1).constant_current);
    // With the limit at 1.0 A the wanted 0.5 A fits again, and the channel returns to its 5 V
    // setpoint without the output being switched off and on.
    c.w("CH1:CURR 1.0");
    EXPECT_EQ(c.q("MEAS:CURR? CH1"), "0.5000");
    EXPECT_EQ(c.q("MEAS:VOLT? CH1"), "5.0000");
}

// The two load functions must be inverses of each other: the supply needs the current at a given
// voltage, and in constant current the voltage at a given current.
TEST(SimLoadModel, DiodeCurveIsMonotonicAndInvertible)
{
    // A 100 Ohm resistor in series with a diode that keeps the default saturation current and
    // ideality.
    SimLoad d{100.0, true};
    // Starts below any current the load can give, so the first comparison, at 0 V, passes.
    double last = -1;
    // Steps of 0.25 are exact in binary, so no rounding builds up and the last point is exactly
    // 5.0 V.
    for (double v = 0.0; v <= 5.0; v += 0.25) {
        const double i = sim_load_current(d, v);
        EXPECT_GE(i, last);
        if (v > 0) {
            // The tolerance is tight at the low end. At 0.25 V the current is only about 2e-10 A,
            // and an error of 1e-9 V there corresponds to roughly 2 parts in 1e8 of it, so the
            // solver has to be accurate relative to the current, not just in absolute amperes.
            EXPECT_NEAR(sim_load_voltage(d, i), v, 1e-9);
        }
        last = i;
    }
    // With a thermal voltage near 26 mV, the diode term at 0.5 V is about 1e-12 * exp(10.7), some
    // 5e-8 A, well under the bound.
    EXPECT_LT(sim_load_current(d, 0.5), 1e-6);   // below the knee
    // At 5 V the diode takes a little over 1 V and the rest falls across 100 Ohm, giving nearly 39
    // mA. The resistor alone would pass 50 mA.
    EXPECT_GT(sim_load_current(d, 5.0), 0.03);   // above it the resistor dominates
    // A resistance of 0 stands for no load rather than a short, so the current is 0 and nothing is
    // divided by zero.
    EXPECT_EQ(sim_load_current(SimLoad{0.0}, 5.0), 0.0);   // open circuit
}

// Accepted commands come first and end with one check that the queue is empty. The refused ones
// follow and must leave the selected function alone.
TEST(SimMultimeter, KeithleyDialectInsistsOnFullFunctionNames)
{
    auto psu = make_power_supply("RIGOL");
    auto dmm = make_multimeter("KEITHLEY");
    dmm->connect_to(psu, 1);
    ModelClient c(dmm);
    c.w("*CLS");
    c.w("*RST");
    c.w("*LANG SCPI");
    EXPECT_TRUE(dmm->scpi_language());
    c.w(":SENS:FUNC \"RES\"");
    EXPECT_EQ(dmm->function(), "RES");
    EXPECT_EQ(c.q("SENS:FUNC?"), "\"RES\"");
    c.w(":SENS:FUNC \"CURR:DC\"");
    c.w(":SENS:CURR:DC:NPLC 10.0");
    EXPECT_EQ(dmm->nplc("CURR:DC"), 10.0);
    // Setting a number as the range also turns auto-ranging off. The accessors without an argument
    // look at the current function, which is CURR:DC at this point.
    c.w("SENS:CURR:DC:RANG 0.1");
    EXPECT_FALSE(dmm->auto_range());
    EXPECT_EQ(dmm->range(), 0.1);
    c.w("SENS:CURR:DC:RANG:AUTO ON");
    EXPECT_TRUE(dmm->auto_range());
    // Errors stay queued until they are read, so one empty answer covers all the commands sent
    // since *CLS.
    EXPECT_EQ(c.q("SYST:ERR?"), "0,\"No error\"");

    // Shortened headers and the generic CONF form are not this meter's.
    expect_unknown_commands({":SENS:VOLT:NPLC 1", "CONF:VOLT:DC"});
    // The first two lines fail on the header and the third on its value: SENS:FUNC is known but
    // the short name "VOLT" is not accepted. That is why the third answers -224 instead of -113
    // and is not among the expected unknown commands.
    c.w(":SENS:VOLT:NPLC 1");
    c.w("CONF:VOLT:DC");
    c.w(":SENS:FUNC \"VOLT\"");
    EXPECT_EQ(c.q("SYST:ERR?"), "-113,\"Undefined header\"");
    EXPECT_EQ(c.q("SYST:ERR?"), "-113,\"Undefined header\"");
    EXPECT_EQ(c.q("SYST:ERR?"), "-224,\"Illegal parameter value\"");
    EXPECT_EQ(dmm->function(), "CURR:DC");
    EXPECT_EQ(c.q("*TST?"), "0");
}

// Two clients drive two separate models, and the meter sees the supply's state through connect_to.
// Commands on the supply side therefore change what the meter reads next.
TEST(SimMultimeter, GenericDialectReadingsFollowTheSupply)
{
    auto psu = make_power_supply("RIGOL");
    auto dmm = make_multimeter("KEYSIGHT");
    // The meter holds the supply weakly, so psu has to stay alive for as long as readings should
    // follow it.
    dmm->connect_to(psu, 1);
    ModelClient meter(dmm);
    ModelClient supply(psu);
    supply.w("CH1:VOLT 4.0");
    supply.w("OUTP CH1,ON");

    meter.w("CONF:VOLT:DC");
    EXPECT_EQ(meter.q("READ?"), "+4.00000000E+00");
    meter.w("CONF:CURR:DC");
    // 4 V across the default 100 Ohm is 40 mA. Exact comparison works because noise is off by
    // default and the reply has enough digits for the value.
    EXPECT_EQ(meter.number("READ?"), 0.04);
    meter.w("SENS:CURR:DC:NPLC 0.2");
    EXPECT_EQ(dmm->nplc(), 0.2);
    meter.w("CONF:RES");
    EXPECT_EQ(meter.number("READ?"), 100.0);

    // A fixed range too small for the value reads as overload.
    meter.w("CONF:VOLT:DC 1");
    // 4 V does not fit the fixed 1 V range. The overload is sent as an ordinary number, so a
    // client has to recognise it by its size, not by a failed conversion.
    EXPECT_EQ(meter.q("READ?"), "+9.90000000E+37");
    meter.w("SENS:VOLT:DC:RANG:AUTO ON");
    EXPECT_EQ(meter.number("READ?"), 4.0);

    // INIT takes the reading, FETC? hands it over (the supply changing in between).
    meter.w("INIT");
    supply.w("CH1:VOLT 2.0");
    EXPECT_EQ(meter.number("FETC?"), 4.0);
    // FETC? gave the 4 V held since INIT, while READ? takes a new reading and sees the 2 V now
    // set.
    EXPECT_EQ(meter.number("READ?"), 2.0);
    meter.w("ABOR");
    meter.w("DISP OFF");
    EXPECT_FALSE(dmm->display_on());
    EXPECT_EQ(meter.q("DISP?"), "0");
    meter.w("DISP ON");
    EXPECT_TRUE(dmm->display_on());
    meter.w("SENS:FUNC \"VOLT\"");   // this meter takes the short name too
    EXPECT_EQ(dmm->function(), "VOLT:DC");

    // Without a source the meter reads nothing.
    dmm->disconnect_source();
    // Zero is the unconnected reading for volts, so this relies on VOLT:DC still being selected;
    // RES would read 1 kOhm.
    EXPECT_EQ(meter.number("READ?"), 0.0);
}

// The meters have no source, so the values do not matter here. What is checked is that each
// function can be selected and that READ? then gives something that parses as a number.
TEST(SimMultimeter, FunctionsAnswerEveryDriverCommand)
{
    // Every function key the drivers offer, with the commands sent for it.
    const char* functions[] = {"VOLT:DC", "VOLT:AC", "CURR:DC", "CURR:AC", "RES", "CAP", "FREQ", "DIOD", "CONT"};
    for (const char* maker : {"KEITHLEY", "KEYSIGHT"}) {
        // One meter goes through the whole list, so each selection has to replace the one before.
        // VOLT:DC, the first, is already the power-up function.
        auto dmm = make_multimeter(maker);
        ModelClient c(dmm);
        for (const char* f : functions) {
            SCOPED_TRACE(std::string(maker) + " " + f);
            const bool keithley = dmm->dialect() == MultimeterDialect::KEITHLEY;
            c.w(keithley ? QString(":SENS:FUNC \"%1\"").arg(f) : QString("CONF:%1").arg(f));
            EXPECT_EQ(dmm->function(), f);
            bool ok = false;
            // A missing reply comes back from the client as "<time-out>", which does not convert,
            // so it fails this check too.
            c.q("READ?").toDouble(&ok);
            EXPECT_TRUE(ok);
        }
    }
}

// Limits are inclusive and depend on both the model and the function: NPLC 100 is refused by the
// KEITHLEY meter and taken by the KEYSIGHT one, and a 1000 V range is taken for DC but refused for
// AC, where 750 V is the largest.
TEST(SimMultimeter, SetUpsBeyondTheModelsLimitsAreRefused)
{
    struct Case {
        const char* maker;
        const char* command;
        bool refused;
    };
    const Case cases[] = {
        {"KEITHLEY", ":SENS:VOLT:DC:NPLC 15", false},  {"KEITHLEY", ":SENS:VOLT:DC:NPLC 100", true},
        {"KEYSIGHT", "SENS:VOLT:DC:NPLC 100", false},  {"KEYSIGHT", "SENS:VOLT:DC:NPLC 200", true},
        {"KEYSIGHT", "SENS:VOLT:DC:RANG 1000", false}, {"KEYSIGHT", "SENS:VOLT:DC:RANG 2000", true},
        {"KEITHLEY", "SENS:CURR:DC:RANG 10", false},   {"KEITHLEY", "SENS:CURR:DC:RANG 20", true},
        {"KEYSIGHT", "SENS:RES:RANG 1e9", true},       {"KEYSIGHT", "SENS:VOLT:AC:RANG 1000", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.maker) + " " + k.command);
        // A new meter for each case keeps settings and queued errors from carrying over into the
        // next.
        auto dmm = make_multimeter(k.maker);
        ModelClient c(dmm);
        const double nplc_before = dmm->nplc("VOLT:DC");
        c.w(k.command);
        const QString err = c.q("SYST:ERR?");
        EXPECT_EQ(err, k.refused ? "-222,\"Data out of range\"" : (QString(k.maker) == "KEYSIGHT" ? "+0,\"No error\"" : "0,\"No error\""));
        if (k.refused) {
            EXPECT_EQ(dmm->nplc("VOLT:DC"), nplc_before) << "a refused set-up changes nothing";
        }
    }
}

// This runs over a real TCP connection because the point is silence on the line: the client must
// see no bytes at all, not an empty reply.
TEST(SimScpiInstrument, WithoutAnErrorQueueTheQueryIsNeverAnswered)
{
    auto psu = make_power_supply("ITECH");
    psu->set_error_queue(false);
    SimServer server(psu, SimTransportKind::TCP);
    RawLineClient client(server.port());
    // Silence can only be recognised by waiting, so this step lasts the full 200 ms.
    EXPECT_FALSE(client.query("SYST:ERR?", 200).has_value());
    // The line after it is answered as usual.
    EXPECT_EQ(client.query("*TST?"), QByteArray("0\n"));
    // The switch is flipped while the server runs and the client is connected, and it applies to
    // the next query.
    psu->set_error_queue(true);
    EXPECT_EQ(client.query("SYST:ERR?"), QByteArray("0,\"No error\"\n"));
}

TEST(SimPowerSupply, ParametersItDoesNotTakeAreRefusedAndNeverApplied)
{
    auto psu = make_power_supply("KEYSIGHT");
    ModelClient c(psu);
    struct Case {
        const char* line;
        const char* error;
    };
    // A channel list after the value is not this model's: nothing is set, on no channel.
    const Case cases[] = {
        {"VOLT 2.5,(@2)", "-108,\"Parameter not allowed\""},
        {"CURR 0.5,(@2)", "-108,\"Parameter not allowed\""},
        {"OUTP ON,(@2),1", "-108,\"Parameter not allowed\""},
        {"*RST 1", "-108,\"Parameter not allowed\""},
        {"VOLT", "-109,\"Missing parameter\""},
        {"INST:NSEL", "-109,\"Missing parameter\""},
        {"OUTP", "-109,\"Missing parameter\""},
    };
    // Gives channel 1 a value that differs from the default. Were "*RST 1" carried out it would
    // fall back to 0, and were "VOLT 2.5,(@2)" applied anyway, channel 1 or 2 would show 2.5.
    c.w("VOLT 1.0");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        c.w(k.line);
        EXPECT_EQ(c.q("SYST:ERR?"), k.error);
        // The second read shows that a refused line queues exactly one error, and leaves the queue
        // empty for the next case.
        EXPECT_EQ(c.q("SYST:ERR?"), "+0,\"No error\"");
    }
    // One supply took all the lines, so this final look covers them together: channel 1 still has
    // 1.0 V, the others 0, and no output was switched on by "OUTP ON,(@2),1".
    for (int ch = 1; ch <= 3; ++ch) {
        EXPECT_EQ(psu->voltage_setpoint(ch), ch == 1 ? 1.0 : 0.0) << ch;
        EXPECT_FALSE(psu->output(ch)) << ch;
    }
    EXPECT_EQ(psu->selected_channel(), 1);
    // A query with a parameter it does not take is refused and not answered.
    EXPECT_EQ(c.q("VOLT? 2", 200), "<time-out>");
    EXPECT_EQ(c.q("SYST:ERR?"), "-108,\"Parameter not allowed\"");
}

// Each row sends at most one setting to a scope fresh from power-up, then checks both the value
// read back and the error reported. Replies use the short form of a word whatever form was sent,
// so "ASCii" reads back as "ASC".
TEST(SimOscilloscope, SettingsTakeOnlyTheModelsChoicesAndAnswerTheirDefaults)
{
    struct Case {
        const char* maker;
        const char* line;      // empty: only the query, from power-up
        const char* query;
        const char* reads;     // what the query answers afterwards
        const char* error;     // what the model reports (empty: nothing)
    };
    // As every row starts from power-up, the value kept after a refusal is the default: KEYSIGHT's
    // ":CHAN1:SCAL 51" still reads 1.0. Tektronix rows give their event codes without the minus
    // sign that the other makers use.
    const Case cases[] = {
        // Defaults from power-up: the real models' (binary transfer formats among them), never an empty line.
        {"KEYSIGHT", "", ":WAV:FORM?", "BYTE", ""},
        {"RIGOL", "", ":WAV:FORM?", "BYTE", ""},
        {"TEKTRONIX", "", "DATa:ENCdg?", "RIB", ""},
        {"TEKTRONIX", "", "DATa:WIDth?", "1", ""},
        {"KEYSIGHT", "", ":TRIG:SWE?", "AUTO", ""},
        {"KEYSIGHT", "", ":TRIG:EDGE:SOUR?", "CHAN1", ""},
        {"KEYSIGHT", "", ":TRIG:EDGE:LEV?", "+0.00000000E+00", ""},
        {"RIGOL", "", ":TRIG:EDGE:LEV?", "0.000000e+00", ""},
        {"TEKTRONIX", "", "TRIGger:A:EDGE:SOUrce?", "CH1", ""},
        {"TEKTRONIX", "", "TRIGger:A:LEVel?", "0.0", ""},
        {"RIGOL", "", ":CHAN2:COUP?", "DC", ""},
        {"KEYSIGHT", "", ":CHAN3:DISP?", "0", ""},
        // The real formats are taken (the data query then refuses what is not implemented, below).
        {"RIGOL", ":WAV:FORM WORD", ":WAV:FORM?", "WORD", ""},
        {"KEYSIGHT", ":WAVeform:FORMat ASCii", ":WAV:FORM?", "ASC", ""},
        {"KEYSIGHT", ":WAV:FORM FLOAT", ":WAV:FORM?", "BYTE", "-224,\"Illegal parameter value\""},
        {"TEKTRONIX", "DATA:ENC SRP", "DATa:ENCdg?", "SRP", ""},
        {"TEKTRONIX", "DATa:ENCdg ASCIi", "DATa:ENCdg?", "ASCI", ""},
        {"TEKTRONIX", "DATa:WIDth 4", "DATa:WIDth?", "1", "224,\"Illegal parameter value\""},
        {"TEKTRONIX", "HEADER MAYBE", "HEADer?", "0", "224,\"Illegal parameter value\""},
        {"TEKTRONIX", "HARDCOPY:FORMAT TIFF", "HARDCopy:FORMat?", "PNG", "224,\"Illegal parameter value\""},
        {"TEKTRONIX", "HARDCOPY:PORT USB", "HARDCopy:PORT?", "GPIB", "224,\"Illegal parameter value\""},
        {"TEKTRONIX", "ACQuire:STOPAfter ONCE", "ACQuire:STOPAfter?", "RUNST", "224,\"Illegal parameter value\""},
        // Words and numbers outside the model's choices and ranges: refused, the old value kept.
        {"KEYSIGHT", ":TRIG:EDGE:SOUR BOGUS", ":TRIG:EDGE:SOUR?", "CHAN1", "-224,\"Illegal parameter value\""},
        {"KEYSIGHT", ":TRIG:EDGE:SOUR EXT", ":TRIG:EDGE:SOUR?", "EXT", ""},
        {"KEYSIGHT", ":TRIG:EDGE:LEV abc,def,ghi", ":TRIG:EDGE:LEV?", "+0.00000000E+00", "-108,\"Parameter not allowed\""},
        {"KEYSIGHT", ":TRIG:EDGE:LEV abc", ":TRIG:EDGE:LEV?", "+0.00000000E+00", "-224,\"Illegal parameter value\""},
        {"KEYSIGHT", ":TRIG:EDGE:LEV 6", ":TRIG:EDGE:LEV?", "+0.00000000E+00", "-222,\"Data out of range\""},
        {"KEYSIGHT", ":TRIG:EDGE:LEV 1.5", ":TRIG:EDGE:LEV?", "+1.50000000E+00", ""},
        {"KEYSIGHT", ":TRIG:SWE SING", ":TRIG:SWE?", "AUTO", "-224,\"Illegal parameter value\""},
        {"RIGOL", ":TRIG:SWE SINGle", ":TRIG:SWE?", "SING", ""},
        {"KEYSIGHT", ":TRIG:COUP LFR", ":TRIG:COUP?", "LFR", ""},
        {"KEYSIGHT", ":TRIG:COUP LFREJ", ":TRIG:COUP?", "DC", "-224,\"Illegal parameter value\""},
        {"KEYSIGHT", ":CHAN1:SCAL -5", ":CHAN1:SCAL?", "1.0", "-222,\"Data out of range\""},
        {"KEYSIGHT", ":CHAN1:SCAL 51", ":CHAN1:SCAL?", "1.0", "-222,\"Data out of range\""},
        {"KEYSIGHT", ":CHAN1:COUP GND", ":CHAN1:COUP?", "DC", "-224,\"Illegal parameter value\""},
        {"RIGOL", ":CHAN1:COUP GND", ":CHAN1:COUP?", "GND", ""},
        {"RIGOL", ":CHAN1:OFFS 25", ":CHAN1:OFFS?", "0.0", "-222,\"Data out of range\""},
        {"KEYSIGHT", ":TIM:SCAL 0", ":TIM:SCAL?", "+1.000000E-03", "-222,\"Data out of range\""},
        {"KEYSIGHT", ":TIM:MODE WIND", ":TIM:MODE?", "WIND", ""},
        {"RIGOL", ":TIM:MODE WIND", ":TIM:MODE?", "MAIN", "-224,\"Illegal parameter value\""},
        {"TEKTRONIX", "TRIG:A:EDGE:SOU CH99", "TRIGger:A:EDGE:SOUrce?", "CH1", "224,\"Illegal parameter value\""},
        {"TEKTRONIX", "TRIGGER:A:EDGE:SLOPE FALL", "TRIGger:A:EDGE:SLOpe?", "FALL", ""},
        {"TEKTRONIX", "HORizontal:POSition 150", "HORizontal:POSition?", "50.0", "222,\"Data out of range\""},
        {"TEKTRONIX", "TRIGGER:A:VIDEO:LINE 2.5", "TRIGger:A:VIDeo:LINE?", "1", "224,\"Illegal parameter value\""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.maker) + ": " + k.line + " / " + k.query);
        auto scope = make_oscilloscope(k.maker);
        const bool tek = QString(k.maker) == "TEKTRONIX";
        ModelClient c(scope);
        if (tek) {
            // From power-up its replies carry their headers; a client switches them off first.
            EXPECT_EQ(c.q("HEADer?"), ":HEADER 1");
            // Without this the replies would begin with their header and none of the bare texts in
            // the table would match.
            c.w("HEADER OFF");
            // Events are held back until *ESR? is read. Reading both here removes the power-on
            // event, which would otherwise come out ahead of the one the row is about.
            c.q("*ESR?");   // the power-on bit
            EXPECT_EQ(c.q("EVMsg?"), "401,\"Power on\"");
        }
        if (*k.line)
            c.w(k.line);
        EXPECT_EQ(c.q(k.query), k.reads);
        if (tek) {
            // The expected bit follows from the code's first digit: 1xx is a command error, bit
            // value 32, and the others here are execution errors, 16. So "224,..." expects "16".
            // This read also has to come before EVMsg?, which releases events only after it.
            EXPECT_EQ(c.q("*ESR?"), *k.error ? (k.error[0] == '1' ? "32" : "16") : "0");
            if (*k.error) {
                EXPECT_EQ(c.q("EVMsg?"), k.error);
            }
            EXPECT_EQ(c.q("EVMsg?"), "0,\"No events to report - queue empty\"");
        } else {
            if (*k.error) {
                EXPECT_EQ(c.q("SYST:ERR?"), k.error);
            }
            EXPECT_EQ(c.q("SYST:ERR?"), QString(k.maker) == "RIGOL" ? "0,\"No error\"" : "+0,\"No error\"");
        }
    }
}

// Choosing a format and fetching data in it are separate steps: the format is accepted when set,
// and the conflict appears when the data is asked for. Tektronix needs both ASCII encoding and
// width 2 before CURVe? is answered.
TEST(SimOscilloscope, ADataQueryInAFormatItDoesNotImplementIsASettingsConflict)
{
    struct Case {
        const char* maker;
        QStringList setup;
        const char* query;
        const char* error;   // empty: answered
    };
    const Case cases[] = {
        {"KEYSIGHT", {}, ":WAV:DATA?", "-221,\"Settings conflict\""},
        {"RIGOL", {":WAV:FORM WORD"}, ":WAV:DATA?", "-221,\"Settings conflict\""},
        {"RIGOL", {":WAV:FORM ASC"}, ":WAV:DATA?", ""},
        {"TEKTRONIX", {}, "CURVe?", "221,\"Settings conflict\""},
        {"TEKTRONIX", {"DATa:ENCdg ASCIi"}, "CURVe?", "221,\"Settings conflict\""},   // still width 1
        {"TEKTRONIX", {"DATa:ENCdg ASCIi", "DATa:WIDth 2"}, "CURVe?", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.maker) + " " + k.query + " after " + k.setup.join("; ").toStdString());
        auto scope = make_oscilloscope(k.maker);
        ModelClient c(scope);
        if (QString(k.maker) == "TEKTRONIX")
            c.w("HEADER OFF");
        for (const QString& line : k.setup)
            c.w(line);
        // A refused query is sure to use up its whole wait, so it gets a short one; an answered
        // query returns as soon as the reply is in.
        const QString reply = c.q(k.query, *k.error ? 300 : REPLY_WAIT_MS);
        if (*k.error) {
            EXPECT_EQ(reply, "<time-out>") << "a refused query is not answered";
            if (QString(k.maker) == "TEKTRONIX") {
                // 128 for power on plus 16 for the execution error. Nothing has read the register
                // before this, so the power-on event is also still first in the queue.
                EXPECT_EQ(c.q("*ESR?"), "144");   // power on and the execution error
                EXPECT_EQ(c.q("EVMsg?"), "401,\"Power on\"");
                EXPECT_EQ(c.q("EVMsg?"), k.error);
            } else {
                EXPECT_EQ(c.q("SYST:ERR?"), k.error);
            }
        } else {
            EXPECT_FALSE(reply.isEmpty());
            EXPECT_NE(reply, "<time-out>");
        }
    }
}

TEST(SimOscilloscope, TektronixReportsThroughItsEventStatusAndQueue)
{
    auto scope = make_oscilloscope("TEKTRONIX");
    ModelClient c(scope);
    // Events wait for *ESR? before EVMsg? hands them out; from power-up the reply carries its header.
    EXPECT_EQ(c.q("EVMsg?"), ":EVMSG 1,\"No events to report - new events pending *ESR?\"");
    c.w("HEADER OFF");
    EXPECT_EQ(c.q("EVMsg?"), "1,\"No events to report - new events pending *ESR?\"");
    // Two different kinds of error: a known header with a value the model does not offer, then a
    // header it does not know. They set bits 16 and 32, which with 128 for power on makes 176.
    c.w("CH1:COUPLING GND");
    c.w("NOSUCH:HEADER 1");
    EXPECT_EQ(c.q("*ESR?"), QString::number(128 | 32 | 16));
    EXPECT_EQ(c.q("*ESR?"), "0") << "reading clears it";
    // The *ESR? above released the events, which now come out oldest first, one per query.
    EXPECT_EQ(c.q("EVMsg?"), "401,\"Power on\"");
    EXPECT_EQ(c.q("EVMsg?"), "224,\"Illegal parameter value\"");
    EXPECT_EQ(c.q("EVMsg?"), "113,\"Undefined header\"");
    EXPECT_EQ(c.q("EVMsg?"), "0,\"No events to report - queue empty\"");
    c.w("CH1:SCALE 1000");
    // Neither the register nor the queue is read after the scale command, so the clean answers
    // below must come from *CLS itself.
    c.w("*CLS");
    EXPECT_EQ(c.q("*ESR?"), "0");
    EXPECT_EQ(c.q("EVMsg?"), "0,\"No events to report - queue empty\"");
    // A Tektronix has no SCPI error queue: the query is an unknown header.
    expect_unknown_commands({"NOSUCH:HEADER 1", "SYST:ERR?"});
    EXPECT_EQ(c.q("SYST:ERR?", 300), "<time-out>");
    // The refused query gets no reply but still sets the command error bit, so a client can find
    // out why it waited in vain.
    EXPECT_EQ(c.q("*ESR?"), "32");
}

// What a real one does: an immediate value it cannot make is answered with its marker and leaves an
// execution event, which sets bit 16 of the register; a value it makes leaves nothing.
TEST(SimOscilloscope, TektronixImmediateValueItCannotMakeLeavesAnExecutionEvent)
{
    struct Case {
        const char* source;
        const char* type;
        const char* reply;   // empty: a number
        const char* event;   // empty: none
    };
    const Case cases[] = {
        {"CH3", "FREQUENCY", "9.91E+37", "2202,\"Measurement error, No period found\""},
        {"CH4", "PERIOD", "9.91E+37", "2202,\"Measurement error, No period found\""},
        {"CH3", "PDUTY", "9.91E+37", "2202,\"Measurement error, No period found\""},
        {"CH3", "RISETIME", "9.91E+37", "541,\"Measurement warning, Low signal amplitude\""},
        {"CH4", "FALLTIME", "9.91E+37", "541,\"Measurement warning, Low signal amplitude\""},
        {"CH3", "PK2PK", "", ""},
        {"CH1", "FREQUENCY", "", ""},
        {"CH2", "RISETIME", "", ""},
    };
    // All cases share one scope, so each has to read its own event away before the next begins.
    auto scope = make_oscilloscope("TEKTRONIX");
    ModelClient c(scope);
    c.w("HEADER OFF");
    // Drops the power-on event and its bit, which would otherwise show up in the first case's
    // *ESR?.
    c.w("*CLS");
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.source) + " " + k.type);
        c.w(QString("MEASUrement:IMMed:SOUrce ") + k.source);
        c.w(QString("MEASUrement:IMMed:TYPe ") + k.type);
        const QString value = c.q("MEASUrement:IMMed:VALue?");
        if (*k.reply) {
            EXPECT_EQ(value, k.reply);
        } else {
            // The marker 9.91E+37 lies just above this bound, so a value the scope could not make
            // would fail here.
            EXPECT_LT(std::fabs(value.toDouble()), 9.9e37) << value.toStdString();
        }
        // Both the 2202 errors and the 541 warnings count as execution events and set the same
        // bit.
        EXPECT_EQ(c.q("*ESR?"), *k.event ? "16" : "0");
        if (*k.event) {
            EXPECT_EQ(c.q("EVMsg?"), k.event);
        }
        EXPECT_EQ(c.q("EVMsg?"), "0,\"No events to report - queue empty\"");
    }
    // The events wait like any other until read, and *CLS empties them.
    c.w("MEASUrement:IMMed:SOUrce CH3");
    c.w("MEASUrement:IMMed:TYPe FREQUENCY");
    c.q("MEASUrement:IMMed:VALue?");
    // Asked twice without reading the events in between, so that *CLS has more than one to remove.
    c.q("MEASUrement:IMMed:VALue?");
    c.w("*CLS");
    EXPECT_EQ(c.q("*ESR?"), "0");
    EXPECT_EQ(c.q("EVMsg?"), "0,\"No events to report - queue empty\"");
}

// Replies are kept per channel, so the test goes back to a channel after visiting another, and
// compares with a second scope that has no kept reply. Changing one record must renew that
// channel's reply and leave the other's alone.
TEST(SimOscilloscope, EachChannelsReplyIsKeptUntilItsRecordChangesByteForByte)
{
    for (const char* maker : {"KEYSIGHT", "TEKTRONIX"}) {
        SCOPED_TRACE(maker);
        const bool tek = QString(maker) == "TEKTRONIX";
        const QStringList ascii = tek ? QStringList{"DATa:ENCdg ASCIi", "DATa:WIDth 2"} : QStringList{":WAV:FORM ASC"};
        // The data query names no channel, so the source is set before it. Tektronix headers stay
        // on here, which does not disturb the comparisons because the scopes compared are set up
        // alike.
        const auto fetch = [tek](ModelClient& c, int ch) {
            c.w((tek ? "DATa:SOUrce CH" : ":WAV:SOUR CHAN") + QString::number(ch));
            return c.q(tek ? "CURVe?" : ":WAV:DATA?");
        };
        auto scope = make_oscilloscope(maker);
        ModelClient c(scope);
        for (const QString& line : ascii)
            c.w(line);
        const QString ch1 = fetch(c, 1);
        // Copied now, because the fetch of channel 2 replaces what last_waveform() gives.
        const std::vector<double> ch1_values = scope->last_waveform();
        const QString ch2 = fetch(c, 2);
        EXPECT_NE(ch1, ch2);
        // CH1 again after CH2: the kept reply, with the values it stands for.
        EXPECT_EQ(fetch(c, 1), ch1);
        // Serving a kept reply must also bring back the values that go with it; otherwise channel
        // 2's would still be reported here.
        EXPECT_EQ(scope->last_waveform(), ch1_values);
        // The same bytes a scope formatting the record afresh sends.
        auto fresh = make_oscilloscope(maker);
        ModelClient f(fresh);
        for (const QString& line : ascii)
            f.w(line);
        EXPECT_EQ(fetch(f, 1), ch1);

        // A changed record is formatted again, as the fresh scope formats it.
        const std::vector<double> ramp{0.0, 0.25, 0.5, 0.75};
        scope->set_samples(1, ramp);
        // The second scope gets the same ramp, so its reply shows what the changed record should
        // look like when formatted.
        fresh->set_samples(1, ramp);
        const QString changed = fetch(c, 1);
        EXPECT_NE(changed, ch1);
        EXPECT_EQ(changed, fetch(f, 1));
        EXPECT_EQ(fetch(c, 2), ch2) << "the other channel's record did not change";
    }
}

TEST(SimMultimeter, AResolutionOrARangeWordItWouldNotHonourIsRefused)
{
    auto dmm = make_multimeter("KEYSIGHT");
    ModelClient c(dmm);
    // Sets a function and a fixed range that the two refused commands below would visibly disturb.
    c.w("CONF:VOLT:DC 10");
    EXPECT_EQ(dmm->range(), 10.0);
    // The first line is refused for its resolution, the second because MAX is not a range word the
    // model takes. Both name CURR:DC, so a half-applied CONF would show as a changed function.
    c.w("CONF:CURR:DC 1,0.001");
    c.w("CONF:CURR:DC MAX");
    EXPECT_EQ(c.q("SYST:ERR?"), "-108,\"Parameter not allowed\"");
    EXPECT_EQ(c.q("SYST:ERR?"), "-224,\"Illegal parameter value\"");
    EXPECT_EQ(dmm->function(), "VOLT:DC");
    EXPECT_EQ(dmm->range(), 10.0);
}

namespace {

// Bytes sent to a serial model on its pseudo-terminal; the reply up to and including `end`, or
// nullopt when none comes within timeout_ms.
std::optional<QByteArray> pty_query(const QString& pty, const QByteArray& line, int timeout_ms,
                                    const QByteArray& end_of_reply = "\n")
{
    // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
    const int fd = ::open(pty.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // The result is not checked: if the write fails no reply arrives, and the caller gets nullopt
    // all the same.
    [[maybe_unused]] const auto n = ::write(fd, line.constData(), size_t(line.size()));
    QByteArray got;
    // One deadline covers the whole reply, so bytes that trickle in do not extend the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!got.endsWith(end_of_reply)) {
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        // The check on left must come before poll(), which takes a negative time-out as wait
        // forever. A time-out and a poll() error both end the loop.
        if (left <= 0 || ::poll(&p, 1, left) <= 0)
            break;
        char buf[256];
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0)
            break;
        // A reply may arrive in pieces or be longer than the buffer, so it is gathered until the
        // terminator is at its end.
        got.append(buf, int(r));
    }
    ::close(fd);
    // An incomplete reply counts as none, so callers never have to deal with part of one.
    return got.endsWith(end_of_reply) ? std::optional<QByteArray>(got) : std::nullopt;
}

}  // namespace

// Each unknown query is followed by a known one on the same pseudo-terminal, which shows that the
// silence came from the query and not from a dead line. The known ones must not appear in
// unknown_commands().
TEST(SimSerialModels, AnUnknownQueryGetsNoReply)
{
    auto coil = std::make_shared<SimFieldSupply>();
    auto meter = std::make_shared<SimThermalMeter>(ThermalDialect::NETZSCH, "NETZSCH,DSC 214 Polyma,1,1");
    SimServer coil_pty(coil, SimTransportKind::PTY);
    SimServer meter_pty(meter, SimTransportKind::PTY);
    expect_unknown_commands({":SYST:ERR?", "HF:RAW?"});

    EXPECT_EQ(pty_query(coil_pty.pty_name(), ":SYST:ERR?\n", 300), std::nullopt);
    EXPECT_EQ(pty_query(coil_pty.pty_name(), ":SYST:VERS?\n", REPLY_WAIT_MS), QByteArray("1999.0\n"));
    EXPECT_EQ(coil->unknown_commands(), QStringList{":SYST:ERR?"});

    EXPECT_EQ(pty_query(meter_pty.pty_name(), "HF:RAW?\n", 300), std::nullopt);
    EXPECT_EQ(pty_query(meter_pty.pty_name(), "*TST?\n", REPLY_WAIT_MS), QByteArray("0\n"));
    EXPECT_EQ(meter->unknown_commands(), QStringList{"HF:RAW?"});
}

// Unlike the text models, this one does reply to a code it lacks. Its frames are binary and end in
// the bytes aa 7d, so those are passed as the end of the reply in place of the default newline.
TEST(SimSerialModels, ThePulseBoardNotesACommandCodeItLacks)
{
    auto board = std::make_shared<SimPulseBoard>();
    SimServer pty(board, SimTransportKind::PTY);
    expect_unknown_commands({"command 0x7f"});
    // Its protocol answers an unknown code with ERR_CMD (1).
    EXPECT_EQ(pty_query(pty.pty_name(), SimPulseBoard::frame(0x7F, {}), REPLY_WAIT_MS, QByteArray::fromHex("aa7d")),
              SimPulseBoard::reply_frame(0x7F, 1));
    EXPECT_EQ(board->unknown_commands(), QStringList{"command 0x7f"});
}
