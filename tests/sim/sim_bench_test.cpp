// The simulated bench through the software VISA layer, and its resource list file.
#include "sim/sim_bench.h"

#include "platform/visa/software_resource_manager.h"
#include "platform/visa/resource_list_file.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

namespace {

double number(const QString& reply)
{
    bool ok = false;
    const double v = reply.trimmed().toDouble(&ok);
    EXPECT_TRUE(ok) << reply.toStdString();
    return v;
}

// The *IDN? reply a served model gives.
QString idn_of(const SimInstrument* inst)
{
    if (const auto* scpi = dynamic_cast<const ScpiInstrument*>(inst))
        return scpi->idn();
    if (const auto* coil = dynamic_cast<const SimFieldSupply*>(inst))
        return coil->idn();
    if (const auto* meter = dynamic_cast<const SimThermalMeter*>(inst))
        return meter->idn();
    ADD_FAILURE() << "a served model of unknown kind";
    return {};
}

}  // namespace

TEST(SimBenchEndToEnd, ResourcesOpenOverHislipAndSocketAndReadingsFollowTheSupply)
{
    SimulatedBench bench({/*hislip*/ true, /*raw_socket*/ true});
    SoftwareResourceManager rm(bench.resources());

    // A scan lists the HiSLIP and serial instruments (INSTR) and not the raw sockets.
    const QStringList hislip = bench.resources(SimTransportKind::HISLIP);
    EXPECT_EQ(hislip.size(), 11);   // supplies, meters, Hall probe, current source, scopes
    EXPECT_EQ(bench.resources(SimTransportKind::PTY).size(), 10);
    QStringList instr;
    for (const QString& r : bench.resources())
        if (r.endsWith("::INSTR"))
            instr << r;
    EXPECT_EQ(rm.list_resources(), instr);

    // Every text instrument identifies itself, the serial ones over the VISA serial back-end.
    for (const auto& s : bench.served()) {
        if (s.instrument == bench.pulse_board())
            continue;   // binary frames, no *IDN?
        SCOPED_TRACE(s.resource.toStdString());
        auto session = rm.open_resource(s.resource);
        EXPECT_EQ(session->query("*IDN?").trimmed(), idn_of(s.instrument.get()));
        session->close();
    }

    auto psu = bench.supply("RIGOL");
    auto keithley = bench.multimeter("KEITHLEY");
    auto keysight = bench.multimeter("KEYSIGHT");
    auto supply = rm.open_resource(bench.resource_of(psu, SimTransportKind::HISLIP));
    auto meter_v = rm.open_resource(bench.resource_of(keithley, SimTransportKind::TCP));
    auto meter_i = rm.open_resource(bench.resource_of(keysight, SimTransportKind::HISLIP));

    meter_v->write(":SENS:FUNC \"VOLT:DC\"");
    meter_i->write("CONF:CURR:DC");
    supply->write("CH1:CURR 1.0");
    supply->write("OUTP CH1,ON");
    SimLoad dut = psu->channel(1).load;
    double last_current = -1;
    for (double v : {1.0, 3.0, 5.0}) {
        supply->write(QString("CH1:VOLT %1").arg(v, 0, 'f', 1));
        EXPECT_EQ(number(supply->query("CH1:VOLT?")), v);
        EXPECT_DOUBLE_EQ(number(meter_v->query("READ?")), v);
        const double i = number(meter_i->query("READ?"));
        EXPECT_NEAR(i, sim_load_current(dut, v), 1e-9);
        EXPECT_GT(i, last_current);   // the diode's curve rises
        last_current = i;
    }
    EXPECT_EQ(psu->voltage_setpoint(1), 5.0);
    EXPECT_TRUE(psu->output(1));
}

// The IEEE 488.2 common commands every network model has: a status byte and an event status
// register that follow the error queue, the enable masks, *OPC, *OPT?.
TEST(SimBenchEndToEnd, EveryNetworkModelKeepsTheCommonStatusRegisters)
{
    SimulatedBench bench({/*hislip*/ true, /*raw_socket*/ false});
    SoftwareResourceManager rm(bench.resources());
    int models = 0;
    for (const auto& s : bench.served()) {
        if (s.kind != SimTransportKind::HISLIP)
            continue;
        ++models;
        auto* model = dynamic_cast<ScpiInstrument*>(s.instrument.get());
        ASSERT_NE(model, nullptr);
        SCOPED_TRACE(s.label.toStdString());
        // Keysight writes its integers with a sign.
        const QString plus = model->maker().toUpper().startsWith("KEYSIGHT") ? "+" : "";
        auto session = rm.open_resource(s.resource);
        const auto q = [&](const QString& text) { return session->query(text).trimmed(); };
        session->write("*CLS");
        EXPECT_EQ(q("*ESR?"), plus + "0");
        EXPECT_EQ(q("*STB?"), plus + "0");
        session->write("*ESE 60");
        session->write("*SRE 36");
        EXPECT_EQ(q("*ESE?"), plus + "60");
        EXPECT_EQ(q("*SRE?"), plus + "36");

        // An error queued: bit 2 of the status byte; its event bit (command error, 32) enabled
        // sets ESB (32), and both are enabled for service: MSS (64).
        expect_unknown_commands({"BOGUS:COMMAND 1"});
        session->write("BOGUS:COMMAND 1");
        EXPECT_EQ(q("*STB?"), plus + "100");
        if (model->maker().toUpper().startsWith("TEKTRONIX")) {
            // No SYST:ERR?: the event becomes readable once *ESR? has been read (headed: they are on
            // from power-up).
            EXPECT_EQ(q("*ESR?"), "32");
            EXPECT_EQ(q("EVMsg?").section(',', 0, 0), ":EVMSG 113");
        } else {
            EXPECT_EQ(q("SYST:ERR?").section(',', 0, 0), "-113");
            EXPECT_EQ(q("*STB?"), plus + "96");    // the queue is empty, the event stays until read
            EXPECT_EQ(q("*ESR?"), plus + "32");    // read and cleared
        }
        EXPECT_EQ(q("*ESR?"), plus + "0");
        EXPECT_EQ(q("*STB?"), plus + "0");

        session->write("*OPC");
        EXPECT_EQ(q("*ESR?"), plus + "1");
        EXPECT_FALSE(q("*OPT?").isEmpty());
        // A mask past one byte is an execution error (16), and *CLS clears queue and register.
        session->write("*ESE 256");
        EXPECT_EQ(q("*ESE?"), plus + "60");
        EXPECT_EQ(q("*ESR?"), plus + "16");
        session->write("*ESE 1");
        EXPECT_EQ(q("*STB?"), plus + "68");   // the -222 still queued, and enabled for service
        session->write("*CLS");
        EXPECT_EQ(q("*ESR?"), plus + "0");
        EXPECT_EQ(q("*STB?"), plus + "0");
        EXPECT_EQ(model->queued_errors(), 0);
        session->write("*ESE 0");
        session->write("*SRE 0");
        session->close();
    }
    EXPECT_EQ(models, 11);
}

TEST(SimBenchFile, AddsItsEntriesAndRemovesOnlyThose)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("visa_resources.txt");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("# lab\nTCPIP0::192.168.1.20::inst0::INSTR\nTCPIP0::127.0.0.1::hislip0,5000::INSTR\n");
    }
    const QStringList ours = {"TCPIP0::127.0.0.1::hislip0,5000::INSTR", "TCPIP0::127.0.0.1::hislip0,5001::INSTR",
                              "ASRL/dev/pts/9::INSTR"};
    // Already listed by someone else: not ours to add, not ours to remove.
    const QStringList added = add_resource_entries(path, ours);
    EXPECT_EQ(added, ours.mid(1));
    EXPECT_EQ(read_resource_list_file(path), (QStringList{"TCPIP0::192.168.1.20::inst0::INSTR", ours[0], ours[1], ours[2]}));
    EXPECT_TRUE(add_resource_entries(path, ours).isEmpty());

    ASSERT_TRUE(remove_resource_entries(path, added));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("# lab\nTCPIP0::192.168.1.20::inst0::INSTR\nTCPIP0::127.0.0.1::hislip0,5000::INSTR\n"));

    // A missing file is created; removing from a missing file is no error.
    const QString fresh = dir.filePath("new/visa_resources.txt");
    QDir().mkpath(dir.filePath("new"));
    EXPECT_EQ(add_resource_entries(fresh, {ours[1]}), QStringList{ours[1]});
    EXPECT_TRUE(remove_resource_entries(dir.filePath("none.txt"), {ours[1]}));
}

TEST(SimBenchPorts, AFixedBaseGivesTheSameResourcesEachRunAndTakenPortsFallBack)
{
    // A base below the kernel's ephemeral range (other tests' servers never land there), spread
    // by process so that parallel runs of this test do not meet.
    const int base = 20000 + static_cast<int>(::getpid() % 400) * 25;
    SimulatedBenchOptions options;
    options.port_base = base;
    QStringList first;
    {
        SimulatedBench bench(options);
        first = bench.resources(SimTransportKind::HISLIP);
        ASSERT_FALSE(first.isEmpty());
        EXPECT_TRUE(first[0].contains(QString("hislip0,%1::").arg(base))) << first[0].toStdString();
        // A second bench on the same base while the first holds the ports: ephemeral ports instead.
        SimulatedBench other(options);
        for (const QString& rs : other.resources(SimTransportKind::HISLIP))
            EXPECT_FALSE(first.contains(rs)) << rs.toStdString();
    }
    SimulatedBench again(options);
    EXPECT_EQ(again.resources(SimTransportKind::HISLIP), first);
}

TEST(SimBenchEndToEnd, HallProbeReadsTheCoilsField)
{
    SimulatedBench bench;
    SoftwareResourceManager rm(bench.resources());
    const auto coil = rm.open_resource(bench.resource_of(bench.field_supply(), SimTransportKind::PTY));
    const auto probe = rm.open_resource(bench.resource_of(bench.hall_probe(), SimTransportKind::HISLIP));
    // 2.0 A through 2.2 Ohm needs 4.4 V; 2.0 A is 79.6 Gs, 0.796 V at 0.01 V/Gs.
    coil->write(":APPL 10.0,2.0");
    coil->write(":OUTP ON");
    EXPECT_EQ(coil->query(":MEAS:CURR?").trimmed().toDouble(), 2.0);
    EXPECT_NEAR(probe->query("READ?").toDouble(), 0.01 * 2.0 / 0.025125, 1e-6);
    probe->write("CONF:CURR:DC");
    EXPECT_NEAR(probe->query("READ?").toDouble(), 2.0, 1e-9);
    probe->write("CONF:RES");
    EXPECT_NEAR(probe->query("READ?").toDouble(), 2.2, 1e-9);
    EXPECT_EQ(coil->query(":SYST:MEM?").trimmed(), "0");
    EXPECT_EQ(coil->query(":SYST:VERS?").trimmed(), "1999.0");
}

TEST(SimBenchLock, OneBenchPerLinkFolderForItsLifetime)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("torvane-links");
    {
        const SimBenchLock first(folder);
        ASSERT_TRUE(first.acquired());
        EXPECT_TRUE(QFileInfo(folder).isDir());
        // Another bench (here: another open of the lock) finds it held, and by whom.
        const SimBenchLock second(folder);
        EXPECT_FALSE(second.acquired());
        EXPECT_TRUE(second.held_elsewhere());
        EXPECT_EQ(second.holder_pid(), qint64(::getpid()));
        EXPECT_EQ(second.folder(), folder);
    }
    // Released with its holder: the next bench takes it.
    const SimBenchLock third(folder);
    EXPECT_TRUE(third.acquired());
    EXPECT_FALSE(third.held_elsewhere());
}

namespace {

// Every entry of the folder with what a link points to, for a before/after comparison.
QStringList folder_state(const QString& folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        out << path + " -> " + info.symLinkTarget() + " " + QString::number(info.lastModified().toMSecsSinceEpoch());
    }
    out.sort();
    return out;
}

}  // namespace

TEST(SimBenchLock, ASecondBenchRefusesNamingTheFirstAndWritesNothing)
{
    // The running bench: this test holding the lock of the real link folder, or a bench of this
    // user already running there.
    const QString folder = sim_bench_link_folder();
    const SimBenchLock running(folder);
    if (!running.acquired() && !running.held_elsewhere())
        GTEST_SKIP() << "no link folder can be made here: " << folder.toStdString();
    const qint64 pid = running.acquired() ? qint64(::getpid()) : running.holder_pid();
    const QStringList before = folder_state(folder);

    QTemporaryDir dir;
    const QString list = dir.filePath("visa_resources.txt");
    const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath() + "/sim-bench";
    ASSERT_TRUE(QFileInfo(program).isExecutable()) << program.toStdString();
    QProcess bench;
    bench.setProcessChannelMode(QProcess::MergedChannels);
    bench.start(program, {"--port-base", "0", "--exact", "--file", list});
    ASSERT_TRUE(bench.waitForFinished(20000));
    const QString output = QString::fromUtf8(bench.readAll());
    EXPECT_EQ(bench.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(bench.exitCode(), 1) << output.toStdString();
    EXPECT_TRUE(output.contains(QString("another bench (process %1) is running with its links in %2").arg(pid).arg(folder)))
        << output.toStdString();
    EXPECT_FALSE(output.contains("ready")) << output.toStdString();
    EXPECT_FALSE(QFile::exists(list));
    EXPECT_EQ(folder_state(folder), before);
}
