// The simulated instruments behave as the standard and the real models do for any client: both
// forms of every mnemonic in any case, no NaN taken as a setting, an error queue that overflows
// with a trace, per-model time-base ranges, and lists of unknown commands that stay bounded.
#include "sim/sim.h"
#include "sim/sim_test_client.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The SCPI models by a short key: "PSU:<maker>", "DMM:<maker>", "SCOPE:<maker>[:<model>]",
// "SOURCE:RATED", "SOURCE:UNRATED".
std::shared_ptr<ScpiInstrument> make_model(const QString& key)
{
    // The key needs a maker after the first colon, as k[1] is read unchecked. The optional model
    // is read with value(2), which gives an empty string when the key has only two parts.
    const QStringList k = key.split(':');
    if (k[0] == "PSU")
        return make_power_supply(k[1]);
    if (k[0] == "DMM")
        return make_multimeter(k[1]);
    if (k[0] == "SCOPE")
        return make_oscilloscope(k[1], k.value(2));
    if (key == "SOURCE:RATED")
        return std::make_shared<SimCurrentSource>();
    // Every key not matched above ends here, so a mistyped first word also builds the unrated
    // source.
    return std::make_shared<SimCurrentSource>("Vendor,Unrated,1,1.0");
}

bool is_tektronix(const QString& key)
{
    return key.startsWith("SCOPE:TEKTRONIX");
}

// The next entry of the model's error queue (a Tektronix: of its event queue, after *ESR?).
QString next_error(ModelClient& c, bool tek)
{
    // A Tektronix releases its events for reading by *ESR?, so that query must come before EVMsg?.
    if (tek)
        c.q("*ESR?");
    return c.q(tek ? "EVMsg?" : "SYST:ERR?");
}

// The error queue holds nothing.
bool error_queue_empty(ModelClient& c, bool tek)
{
    // The check reads an entry to look at it: when the queue is not empty, that entry is gone
    // afterwards.
    const QString e = next_error(c, tek);
    return tek ? e.startsWith("0,") : e.section(',', 0, 0).toInt() == 0;
}

}  // namespace

// Each row gets a fresh model, sends its line if it has one, then compares the query's reply in
// full. Setting in one form and reading in another, as in "hor:sca 0.002" then
// "HORIZONTAL:SCALE?", shows that both reach the same setting.
TEST(SimStandard, EveryMnemonicTakesItsShortAndLongFormInAnyCase)
{
    struct Case {
        const char* model;
        const char* line;    // a command sent first (empty: none)
        const char* query;
        const char* reads;
    };
    // The rows with ";" also cover how headers join: in "ACQ:STATE STOP;STATE RUN" the second part
    // stays under ACQ, while ":ACQ:STATE 2" starts again from the root. Both first stop the
    // acquisition, so a reading of 1 can only come from the second part.
    const Case cases[] = {
        // Tektronix writes "CH<x>:SCAle", "HORizontal:SCAle", "CH<x>:PRObe", "CH<x>:BANdwidth". It powers up
        // with its headers on: a query's reply names its header in long forms, however it was asked.
        {"SCOPE:TEKTRONIX", "", "CH1:SCA?", ":CH1:SCALE 1.0"},
        {"SCOPE:TEKTRONIX", "", "ch1:scale?", ":CH1:SCALE 1.0"},
        {"SCOPE:TEKTRONIX", "", "Ch1:ScAlE?", ":CH1:SCALE 1.0"},
        {"SCOPE:TEKTRONIX", "ch2:sca 0.5", "CH2:SCALE?", ":CH2:SCALE 0.5"},
        {"SCOPE:TEKTRONIX", "hor:sca 0.002", "HORIZONTAL:SCALE?", ":HORIZONTAL:SCALE 0.002"},
        {"SCOPE:TEKTRONIX", "", "ch1:pro?", ":CH1:PROBE 10.0"},
        {"SCOPE:TEKTRONIX", "CH1:BAN FULL", "ch1:bandwidth?", ":CH1:BANDWIDTH FULL"},
        {"SCOPE:TEKTRONIX", "trig:a:edge:slo fall", "TRIGGER:A:EDGE:SLOPE?", ":TRIGGER:A:EDGE:SLOPE FALL"},
        {"SCOPE:TEKTRONIX", "measu:imm:typ rms", "MEASUREMENT:IMMED:TYPE?", ":MEASUREMENT:IMMED:TYPE RMS"},
        // ACQuire:STATE {OFF|ON|RUN|STOP|<NR1>}.
        {"SCOPE:TEKTRONIX", "ACQ:STATE STOP", "acq:state?", ":ACQUIRE:STATE 0"},
        {"SCOPE:TEKTRONIX", "acquire:state off", "ACQuire:STATE?", ":ACQUIRE:STATE 0"},
        {"SCOPE:TEKTRONIX", "ACQuire:STATE 0", "ACQ:STATE?", ":ACQUIRE:STATE 0"},
        {"SCOPE:TEKTRONIX", "ACQ:STATE STOP;STATE RUN", "ACQ:STATE?", ":ACQUIRE:STATE 1"},
        {"SCOPE:TEKTRONIX", "ACQ:STATE STOP;:ACQ:STATE 2", "ACQ:STATE?", ":ACQUIRE:STATE 1"},
        // HEADer {OFF|ON|<NR1>}.
        {"SCOPE:TEKTRONIX", "", "HEAD?", ":HEADER 1"},
        {"SCOPE:TEKTRONIX", "head off", "HEAD?", "0"},
        {"SCOPE:TEKTRONIX", "head off;head on", "ch1:sca?", ":CH1:SCALE 1.0"},
        {"SCOPE:TEKTRONIX", "HEADER 0;HEADER 1", "HOR:SCA?;:CH2:SCA?", ":HORIZONTAL:SCALE 0.001;:CH2:SCALE 1.0"},
        {"SCOPE:TEKTRONIX", "HEADer ON", "HEADER?", ":HEADER 1"},
        {"SCOPE:TEKTRONIX", "", "*IDN?", "TEKTRONIX,MDO34,C012345,CF:91.1CT FV:1.24.3"},
        {"SCOPE:TEKTRONIX", "HEADer OFF", "CH1:SCA?", "1.0"},
        {"SCOPE:KEYSIGHT", "", ":chan1:scal?", "1.0"},
        {"SCOPE:KEYSIGHT", "", ":CHANNEL1:SCALE?", "1.0"},
        {"SCOPE:KEYSIGHT", ":timebase:scale 0.002", ":Tim:Scal?", "+2.000000E-03"},
        {"SCOPE:KEYSIGHT", ":trigger:edge:slope negative", ":TRIG:EDGE:SLOP?", "NEG"},
        {"SCOPE:RIGOL", ":tim:mode roll", ":TIMEBASE:MODE?", "ROLL"},
        {"PSU:KEYSIGHT", "source:voltage:level:immediate:amplitude 2.5", "volt?", "+2.50000000E+00"},
        {"PSU:KEYSIGHT", "inst:nsel 2", "INSTRUMENT:NSELECT?", "2"},
        {"PSU:RIGOL", "ch2:volt 1.5", "CH2:VOLTAGE?", "1.5000"},
        {"PSU:RIGOL", "outp ch2,on", "OUTPUT:STATE? CH2", "ON"},
        {"PSU:ITECH", "Curr 0.5", "SOUR:CURR:LEV:IMM:AMPL?", "0.5000"},
        {"DMM:KEITHLEY", "sense:voltage:dc:nplcycles 10", "SENS:VOLT:DC:NPLC?", "+1.000000E+01"},
        {"DMM:KEYSIGHT", "conf:res", "Sense:Function?", "\"RES\""},
        {"SOURCE:RATED", "sour:curr 1.5", "SOURCE:CURRENT:LEVEL:IMMEDIATE:AMPLITUDE?", "1.5000"},
        {"PSU:KEITHLEY", "", "syst:err:next?", "0,\"No error\""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.model) + ": " + k.line + " / " + k.query);
        auto model = make_model(k.model);
        ModelClient c(model);
        if (*k.line)
            c.w(k.line);
        EXPECT_EQ(c.q(k.query), k.reads);
        // The reply alone may not prove that the line was understood: headers are on at power-up,
        // so "HEADer ON" reads back as 1 even if it was ignored. An unrecognised form would be
        // listed here.
        EXPECT_TRUE(model->unknown_commands().isEmpty()) << model->unknown_commands().join(" | ").toStdString();
    }
}

TEST(SimStandard, ANumberThatIsNotFiniteIsRefusedWith222AndTheOldValueKept)
{
    struct Case {
        const char* model;
        const char* command;   // takes one number
        const char* query;     // reads what it set
    };
    // The rows reach beyond measured quantities to selectors, register masks and switches, such as
    // INST:NSEL, *ESE and HEAD. CONF:VOLT:DC has no query of its own form here and is read back
    // through CONF?.
    const Case cases[] = {
        {"PSU:RIGOL", "CH1:VOLT", "CH1:VOLT?"},
        {"PSU:RIGOL", "CH2:CURR", "CH2:CURR?"},
        {"PSU:RIGOL", "VOLT", "VOLT?"},
        {"PSU:KEYSIGHT", "VOLT", "VOLT?"},
        {"PSU:KEYSIGHT", "CURR", "CURR?"},
        {"PSU:KEYSIGHT", "VOLT:PROT", "VOLT:PROT?"},
        {"PSU:KEYSIGHT", "INST:NSEL", "INST:NSEL?"},
        {"PSU:KEITHLEY", "VOLT", "VOLT?"},
        {"PSU:KEITHLEY", "CURR", "CURR?"},
        {"PSU:ITECH", "VOLT", "VOLT?"},
        {"PSU:ITECH", "CURR", "CURR?"},
        {"PSU:ITECH", "VOLT:PROT", "VOLT:PROT?"},
        {"DMM:KEITHLEY", "SENS:VOLT:DC:NPLC", "SENS:VOLT:DC:NPLC?"},
        {"DMM:KEITHLEY", "SENS:VOLT:DC:RANG", "SENS:VOLT:DC:RANG?"},
        {"DMM:KEITHLEY", "SENS:CURR:DC:RANG", "SENS:CURR:DC:RANG?"},
        {"DMM:KEYSIGHT", "SENS:VOLT:NPLC", "SENS:VOLT:NPLC?"},
        {"DMM:KEYSIGHT", "SENS:RES:RANG", "SENS:RES:RANG?"},
        {"DMM:KEYSIGHT", "CONF:VOLT:DC", "CONF?"},
        {"DMM:KEYSIGHT", "*ESE", "*ESE?"},
        {"SOURCE:RATED", "SOUR:CURR", "SOUR:CURR?"},
        {"SOURCE:UNRATED", "SOUR:CURR", "SOUR:CURR?"},
        {"SOURCE:UNRATED", "SOUR:VOLT:PROT", "SOUR:VOLT:PROT?"},
        {"SOURCE:UNRATED", "SOUR:CURR:PROT", "SOUR:CURR:PROT?"},
        {"SCOPE:KEYSIGHT", ":CHAN1:SCAL", ":CHAN1:SCAL?"},
        {"SCOPE:KEYSIGHT", ":CHAN1:OFFS", ":CHAN1:OFFS?"},
        {"SCOPE:KEYSIGHT", ":CHAN1:PROB", ":CHAN1:PROB?"},
        {"SCOPE:KEYSIGHT", ":TIM:SCAL", ":TIM:SCAL?"},
        {"SCOPE:KEYSIGHT", ":TIM:POS", ":TIM:POS?"},
        {"SCOPE:KEYSIGHT", ":TRIG:EDGE:LEV", ":TRIG:EDGE:LEV?"},
        {"SCOPE:KEYSIGHT", ":TRIG:PULS:WIDT", ":TRIG:PULS:WIDT?"},
        {"SCOPE:KEYSIGHT", ":ACQ:POIN", ":ACQ:POIN?"},
        {"SCOPE:KEYSIGHT", ":WAV:STAR", ":WAV:STAR?"},
        {"SCOPE:RIGOL", ":TIM:OFFS", ":TIM:OFFS?"},
        {"SCOPE:RIGOL", ":TRIG:VID:LIN", ":TRIG:VID:LIN?"},
        {"SCOPE:RIGOL", ":WAV:STOP", ":WAV:STOP?"},
        {"SCOPE:TEKTRONIX", "CH1:SCA", "CH1:SCA?"},
        {"SCOPE:TEKTRONIX", "CH1:OFFS", "CH1:OFFS?"},
        {"SCOPE:TEKTRONIX", "HOR:SCA", "HOR:SCA?"},
        {"SCOPE:TEKTRONIX", "HOR:POS", "HOR:POS?"},
        {"SCOPE:TEKTRONIX", "HOR:RECO", "HOR:RECO?"},
        {"SCOPE:TEKTRONIX", "TRIG:A:LEV", "TRIG:A:LEV?"},
        {"SCOPE:TEKTRONIX", "DAT:STAR", "DAT:STAR?"},
        {"SCOPE:TEKTRONIX", "HEAD", "HEAD?"},
        {"SCOPE:TEKTRONIX", "ACQ:STATE", "ACQ:STATE?"},
    };
    // The last one is written as an ordinary number but lies beyond the largest double, about
    // 1.8e308.
    const char* not_finite[] = {"NaN", "nan", "INF", "-inf", "Infinity", "1e999"};
    for (const Case& k : cases) {
        // One model serves all the values of a row, so each value must leave the error queue empty
        // or the next one would read a leftover.
        auto model = make_model(k.model);
        const bool tek = is_tektronix(k.model);
        ModelClient c(model);
        if (tek)
            c.w("HEADER OFF");   // as every client of a Tektronix does first
        // The old value is read from the model, so the table need not repeat any power-up
        // defaults.
        const QString before = c.q(k.query);
        // Without this, a query that is never answered would give "<time-out>" before and after,
        // and the comparison below would pass.
        ASSERT_NE(before, "<time-out>") << k.model << " " << k.query;
        if (tek) {
            // The power-on event is taken out first; otherwise it would be read in place of the
            // first refusal.
            ASSERT_EQ(next_error(c, tek), "401,\"Power on\"");
        }
        for (const char* value : not_finite) {
            SCOPED_TRACE(std::string(k.model) + ": " + k.command + " " + value);
            c.w(QString("%1 %2").arg(k.command, value));
            EXPECT_EQ(c.q(k.query), before);
            // One refused value must queue exactly one error: this read takes it and the next
            // finds nothing. Tektronix codes carry no minus sign, so the same refusal reads 222
            // there and -222 elsewhere.
            EXPECT_EQ(next_error(c, tek), tek ? "222,\"Data out of range\"" : "-222,\"Data out of range\"");
            EXPECT_TRUE(error_queue_empty(c, tek));
        }
    }
    // A query's number is refused the same way, and not answered.
    auto meter = make_model("DMM:KEYSIGHT");
    ModelClient c(meter);
    // Silence is the expected outcome. The error read next shows that the query was received and
    // refused, not lost.
    EXPECT_EQ(c.q("MEAS:VOLT:DC? nan", 300), "<time-out>");
    EXPECT_EQ(c.q("SYST:ERR?"), "-222,\"Data out of range\"");

    // The field supply, which has no error queue, takes no number past the doubles either.
    auto coil = std::make_shared<SimFieldSupply>();
    SimServer pty(coil, SimTransportKind::PTY);
    // O_NOCTTY keeps the pty from becoming the test program's controlling terminal.
    const int fd = ::open(pty.pty_name().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // The supply lists both refused lines as unknown commands, which would fail this test if they
    // were not declared.
    expect_unknown_commands({":VOLT 1e999", ":VOLT nan"});
    for (const char* line : {":VOLT 5.0\n", ":VOLT 1e999\n", ":VOLT nan\n"})
        ASSERT_EQ(::write(fd, line, strlen(line)), ssize_t(strlen(line)));
    // A finished write only means that the bytes reached the pty. Lines are taken in order, so
    // once the second unknown one is noted, the valid ":VOLT 5.0" before them has been handled
    // too.
    EXPECT_TRUE(coil->wait_for_unknown_commands(2, REPLY_WAIT_MS));
    ::close(fd);
    // The valid setting differs from what a refused line could leave behind, and 5.0 is exact in
    // binary, so plain equality will do.
    EXPECT_EQ(coil->voltage_setpoint(), 5.0);
    EXPECT_EQ(coil->unknown_commands(), (QStringList{":VOLT 1e999", ":VOLT nan"}));
}

TEST(SimStandard, AFullErrorQueueEndsInQueueOverflow)
{
    struct Case {
        const char* model;
        const char* refused;   // a command refused with the error below
        const char* error;
        int capacity;
    };
    // The capacity counts the overflow entry itself: a queue of 20 gives 19 refusals and then the
    // overflow.
    const Case cases[] = {
        {"PSU:KEYSIGHT", "VOLT 99", "-222,\"Data out of range\"", 20},
        {"DMM:KEITHLEY", "SENS:VOLT:DC:NPLC 99", "-222,\"Data out of range\"", 20},
        {"SCOPE:RIGOL", ":TIM:SCAL 0", "-222,\"Data out of range\"", 20},
        {"SCOPE:TEKTRONIX", "HOR:POS 150", "222,\"Data out of range\"", 32},   // its event queue
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.model);
        auto model = make_model(k.model);
        const bool tek = is_tektronix(k.model);
        ModelClient c(model);
        if (tek) {
            // The power-on event would otherwise fill one of the 32 places and be the first entry
            // read.
            c.w("HEADER OFF");
            ASSERT_EQ(next_error(c, tek), "401,\"Power on\"");
        }
        // The second round shows that a drained queue fills and overflows again just as it did the
        // first time.
        for (int round = 0; round < 2; ++round) {
            // Five more than fit: 25 refusals for a queue of 20, or 37 for the event queue of 32.
            for (int i = 0; i < k.capacity + 5; ++i)
                c.w(k.refused);
            // One *ESR? serves the whole batch, so the entries below are read directly and not
            // through next_error, which would send it before each one.
            if (tek)
                c.q("*ESR?");
            // As many as it holds, the last of them the overflow; nothing after it.
            for (int i = 0; i < k.capacity - 1; ++i)
                ASSERT_EQ(c.q(tek ? "EVMsg?" : "SYST:ERR?"), k.error) << i;
            EXPECT_EQ(c.q(tek ? "EVMsg?" : "SYST:ERR?"), tek ? "350,\"Queue overflow\"" : "-350,\"Queue overflow\"");
            EXPECT_TRUE(error_queue_empty(c, tek));
        }
        // Room again: the next error is queued as it is.
        c.w(k.refused);
        EXPECT_EQ(next_error(c, tek), k.error);
        EXPECT_TRUE(error_queue_empty(c, tek));
    }
}

TEST(SimStandard, RigolTimeBasePerModel)
{
    struct Case {
        const char* model;
        const char* scale;
        bool taken;
    };
    // The rows sit on both sides of each limit: the DS1054Z takes 5e-9 and 50 but not 2e-9 or 100,
    // and the MSO7034 takes 1e-9 and 1000 but not 5e-10 or 2000. A scale of 100 is thus right for
    // one model and wrong for the other.
    const Case cases[] = {
        {"DS1054Z", "5e-9", true},      {"DS1054Z", "50", true},       {"DS1054Z", "1e-9", false},
        {"DS1054Z", "2e-9", false},     {"DS1054Z", "100", false},     {"MSO7034", "1e-9", true},
        {"MSO7034", "2e-9", true},      {"MSO7034", "100", true},      {"MSO7034", "1000", true},
        {"MSO7034", "5e-10", false},    {"MSO7034", "2000", false},    {"DS7024", "1e-9", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.model) + " " + k.scale + " s/div");
        auto scope = make_oscilloscope("RIGOL", k.model);
        ModelClient c(scope);
        c.w(QString(":TIM:SCAL ") + k.scale);
        // A refused scale must leave the initial 0.001. An accepted one is compared exactly, with
        // the expected value parsed from the same text that was sent.
        EXPECT_EQ(scope->timebase_scale(), k.taken ? QString(k.scale).toDouble() : 0.001);
        EXPECT_EQ(c.q("SYST:ERR?"), k.taken ? "0,\"No error\"" : "-222,\"Data out of range\"");
    }
}

// A client that sends nothing but unknown lines does not grow the simulator's memory: both lists of
// unknown commands keep the latest within their bounds.
TEST(SimStandard, UnknownCommandListsStayBounded)
{
    struct Case {
        const char* title;
        int lines;
        int line_chars;
    };
    // Each row is aimed at one bound. The first sends 10,500 lines of 12 characters, about 250 KB
    // at two bytes each, so only the limit of 10,000 entries applies. The second has just ten
    // lines, so only the limit of 8 MiB can drop any.
    const Case cases[] = {
        {"many short lines", int(BoundedLog<QString>::MAX_ENTRIES) + 500, 12},
        {"a few lines near the input buffer", 10, SimInstrument::MAX_MESSAGE_BYTES - 64},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.title);
        // The registry is shared by the whole program, so it is emptied to let its count below
        // match this row alone. The declaration must follow, because reset forgets declarations
        // too, and must precede the lines, because a dropped note is judged as it goes.
        SimRegistry::instance().reset();
        expect_unknown_commands({"BOGUS*"});
        auto psu = make_power_supply("KEYSIGHT");
        ModelClient c(psu);
        QByteArray batch;
        QString last;
        for (int i = 0; i < k.lines; ++i) {
            // Padding brings every line to the same length while the number keeps it distinct:
            // "BOGUS10499 " has 11 characters and gets one x, "BOGUS0 " has 7 and gets five.
            const QString line = QString("BOGUS%1 ").arg(i).leftJustified(k.line_chars, 'x');
            batch += line.toUtf8() + "\n";
            last = line;
            // Lines are sent together to save a round trip for each. A batch goes out once it
            // passes 4 MiB, and the last line flushes what remains; all the short lines, about 136
            // KB, fit in one.
            if (batch.size() > (4 << 20) || i == k.lines - 1) {
                c.w(QString::fromUtf8(batch.chopped(1)));   // the lines, then *OPC? once they are read
                batch.clear();
            }
        }
        const QStringList kept = psu->unknown_commands();
        qint64 bytes = 0;
        for (const QString& u : kept)
            bytes += text_bytes(u);
        EXPECT_LE(size_t(kept.size()), BoundedLog<QString>::MAX_ENTRIES);
        EXPECT_LE(bytes, BoundedLog<QString>::MAX_BYTES);
        // Fewer kept than sent proves that a bound really took effect; without it the two checks
        // above could pass with nothing dropped.
        EXPECT_LT(kept.size(), k.lines);
        ASSERT_FALSE(kept.isEmpty());
        EXPECT_EQ(kept.back(), last);   // the latest is kept
        // The registry also counts the simulator's name, 58 bytes for "Keysight Technologies
        // E36312A", yet it must keep as many notes as the simulator's own list.
        EXPECT_EQ(SimRegistry::instance().kept_notes(), size_t(kept.size()));
        // This covers dropped notes as well as kept ones. It also clears the declarations, so each
        // row declares its own.
        EXPECT_TRUE(SimRegistry::instance().take_undeclared().empty());
    }
}

// Run only by the test below, in a child process.
TEST(DISABLED_UnknownCommandProbe, NotesMoreThanItKeeps)
{
    SimRegistry& r = SimRegistry::instance();
    // Noted first so that it is the oldest and the first to be dropped.
    r.note_unknown_command("probe", "UNDECLARED 1");
    expect_unknown_commands({"KEPT*"});
    // These notes fill the log by themselves, so the last one makes 10,001 and pushes out exactly
    // one, the undeclared one. At under 30 bytes each they stay far below the byte limit.
    for (size_t i = 0; i < BoundedLog<SimUnknownCommand>::MAX_ENTRIES; ++i)
        r.note_unknown_command("probe", QString("KEPT %1").arg(i));
}

// The probe is meant to fail, so it runs in a child process where its failure can be examined
// without failing this program.
TEST(UnknownCommandListener, AnUndeclaredCommandTheBoundDroppedStillFailsTheTest)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    // /proc/self/exe starts this same test binary again. The filter alone would not run a test
    // whose name begins with DISABLED_, hence the second flag.
    p.start(QStringLiteral("/proc/self/exe"),
            {"--gtest_filter=DISABLED_UnknownCommandProbe.NotesMoreThanItKeeps", "--gtest_also_run_disabled_tests"});
    // The exit code and the output mean something only once the child has ended, so the test stops
    // here if it has not.
    ASSERT_TRUE(p.waitForFinished(REPLY_WAIT_MS * 2));
    const QString output = QString::fromUtf8(p.readAll());
    EXPECT_EQ(p.exitCode(), 1) << output.toStdString();
    // The count names the others besides the command shown: one was dropped, so it reads 0.
    EXPECT_TRUE(output.contains("simulator probe received a command it does not implement: \"UNDECLARED 1 (and 0 more "
                                "not kept)\""))
        << output.toStdString();
}
