// The unknown-command listener: a simulator's unknown command fails the test that caused it.
#include "sim/sim.h"
#include "sim/sim_test_client.h"

#include <gtest/gtest.h>

#include <QProcess>

namespace {

// Runs one test of this program in a child process; its exit code and output.
std::pair<int, QString> run_alone(const QString& test)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("/proc/self/exe"), {"--gtest_filter=" + test, "--gtest_also_run_disabled_tests"});
    if (!p.waitForFinished(60000))
        return {-1, QStringLiteral("did not finish")};
    return {p.exitCode(), QString::fromUtf8(p.readAll())};
}

}  // namespace

// Run only by the tests below, in a child process.
TEST(DISABLED_UnknownCommandProbe, SendsThemDeclared)
{
    auto psu = make_power_supply("KEYSIGHT");
    SimServer server(psu, SimTransportKind::TCP);
    RawLineClient c(server.port());
    expect_unknown_commands({"VOLT:RANG P6V", "APPL*"});
    c.send("VOLT:RANG P6V\nAPPL CH1,5\nAPPL? CH1\n");
    EXPECT_EQ(c.query("*OPC?"), QByteArray("1\n"));
}

TEST(DISABLED_UnknownCommandProbe, SendsOneUndeclared)
{
    auto psu = make_power_supply("KEYSIGHT");
    SimServer server(psu, SimTransportKind::TCP);
    RawLineClient c(server.port());
    c.send("VOLT:RANG P6V\n");
    EXPECT_EQ(c.query("*OPC?"), QByteArray("1\n"));
}

TEST(UnknownCommandListener, FailsATestWhoseSimulatorMetAnUndeclaredCommand)
{
    const auto [code, output] = run_alone("DISABLED_UnknownCommandProbe.SendsOneUndeclared");
    EXPECT_EQ(code, 1) << output.toStdString();
    // It names the simulator, the command and how to declare it.
    EXPECT_TRUE(output.contains("simulator Keysight Technologies E36312A received a command it does not implement: "
                                "\"VOLT:RANG P6V\"")) << output.toStdString();
    EXPECT_TRUE(output.contains("expect_unknown_commands({\"VOLT:RANG P6V\"})")) << output.toStdString();
    EXPECT_TRUE(output.contains("[  FAILED  ] DISABLED_UnknownCommandProbe.SendsOneUndeclared")) << output.toStdString();
}

TEST(UnknownCommandListener, DeclaredCommandsPassAndAStarCoversAPrefix)
{
    const auto [code, output] = run_alone("DISABLED_UnknownCommandProbe.SendsThemDeclared");
    EXPECT_EQ(code, 0) << output.toStdString();
    EXPECT_FALSE(output.contains("does not implement")) << output.toStdString();
}

TEST(UnknownCommandListener, DeclarationsLastOneTest)
{
    // A declaration of an earlier test covers nothing here: this command, undeclared, fails.
    const auto [code, output] =
        run_alone("DISABLED_UnknownCommandProbe.SendsThemDeclared:DISABLED_UnknownCommandProbe.SendsOneUndeclared");
    EXPECT_EQ(code, 1) << output.toStdString();
    EXPECT_TRUE(output.contains("[       OK ] DISABLED_UnknownCommandProbe.SendsThemDeclared")) << output.toStdString();
    EXPECT_TRUE(output.contains("[  FAILED  ] DISABLED_UnknownCommandProbe.SendsOneUndeclared")) << output.toStdString();
}
