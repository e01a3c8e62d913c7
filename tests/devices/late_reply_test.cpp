// A supply whose reply comes late, through the real driver: every later read answers its own
// query (or fails), never another one's; and the session gets back in step with an instrument
// that refuses a second session.

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <thread>

#include "common/failure_reason.h"
#include "devices/driver_test_bench.h"
#include "devices/oscilloscope_test_support.h"
#include "devices/power_supply.h"
#include "support/test_timeouts.h"

namespace {

// Holds the reply to `header` until the next message after it has reached the instrument, then
// lets it go: the late answer lands while the client waits for the next reply. (Raw TCP: the
// next message arrives on a connection of its own; a HiSLIP session's messages queue behind the
// held one, and a late HiSLIP reply is dropped by its message id anyway.)
class LateOnce {
public:
    LateOnce(ScpiInstrument& sim, const QString& header) : sim_(sim), header_(header)
    {
        sim_.hold_header(header_);
        thread_ = std::thread([this] {
            if (!sim_.traffic().wait_for_message(header_, 20000))
                return;
            sim_.traffic().wait_for_count(sim_.traffic().count() + 1, 20000);
            sim_.release_held();
        });
    }
    ~LateOnce()
    {
        thread_.join();
        sim_.release_held();
    }

private:
    ScpiInstrument& sim_;
    QString header_;
    std::thread thread_;
};

struct SupplyCase {
    const char* name;
    SimTransportKind kind;
    bool set_first;   // the first operation after the late reply sets a voltage (its SYST:ERR? follows)
};

void PrintTo(const SupplyCase& c, std::ostream* os)
{
    *os << c.name;
}

class SupplyLateReply : public ::testing::TestWithParam<SupplyCase> {};

TEST_P(SupplyLateReply, LaterReadsAnswerTheirOwnQueriesOrFail)
{
    auto sim = make_power_supply("KEYSIGHT");
    SimBench bench(sim, GetParam().kind);
    auto ps = connect_on<PowerSupply>(bench);
    ASSERT_TRUE(ps->identified);
    // Constant current into 2 ohm: every value the supply answers differs from the others.
    SimChannelState state;
    state.voltage_setpoint = 5.0;
    state.current_limit = 1.5;
    state.output = true;
    state.load.resistance_ohm = 2.0;
    sim->set_channel(1, state);
    const SimChannelOutput live = sim->live(1);
    ASSERT_DOUBLE_EQ(live.voltage, 3.0);

    {
        const LateOnce late(*sim, QStringLiteral("MEAS:VOLT?"));
        EXPECT_THROW(ps->get_voltage_actual(1), std::exception);
        if (GetParam().set_first) {
            FailureReasonScope reason;
            EXPECT_TRUE(ps->set_voltage(4.0, 1)) << reason.reason().toStdString();
            EXPECT_EQ(sim->voltage_setpoint(1), 4.0);
            EXPECT_EQ(ps->voltage_setpoint.load(), 4.0);
        }
        // The panel's read-back: set point, limit, output state.
        const double setpoint = GetParam().set_first ? 4.0 : 5.0;
        EXPECT_EQ(ps->get_voltage(1), setpoint);
        EXPECT_EQ(ps->get_current_limit(1), 1.5);
        EXPECT_TRUE(ps->get_output_status(1));
    }
    const SimChannelOutput now = sim->live(1);
    EXPECT_EQ(ps->get_voltage_actual(1), now.voltage);
    EXPECT_EQ(ps->get_current_actual(1), now.current);
    EXPECT_TRUE(ps->set_current_limit(1.0, 1));
    EXPECT_EQ(sim->current_limit(1), 1.0);
    EXPECT_EQ(ps->get_current_limit(1), 1.0);
    EXPECT_EQ(ps->state.load(), DeviceState::CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(KeysightE36312A, SupplyLateReply,
                         ::testing::Values(SupplyCase{"ReadBack", SimTransportKind::TCP, false},
                                           SupplyCase{"SetPoint", SimTransportKind::TCP, true}),
                         [](const ::testing::TestParamInfo<SupplyCase>& info) { return std::string(info.param.name); });

// Getting back in step opens a new connection only after the old one is closed: an instrument that
// answers "!Err" to a second session answers properly afterwards.
TEST(SocketReopen, AnInstrumentRefusingASecondSessionStillAnswers)
{
    auto sim = make_power_supply("KEYSIGHT");
    sim->set_reject_second_session(true);
    SimBench bench(sim, SimTransportKind::TCP);
    auto session = bench.rm->open_resource(bench.resource);
    session->set_timeout_ms(300);
    {
        const LateOnce late(*sim, QStringLiteral("*IDN?"));
        EXPECT_THROW(session->query("*IDN?"), VisaError);
        session->set_timeout_ms(REPLY_WAIT_MS);
        EXPECT_EQ(session->query("SYST:ERR?"), "+0,\"No error\"\n");
    }
    EXPECT_EQ(session->query("*IDN?"), sim->idn() + "\n");
    EXPECT_EQ(sim->max_concurrent_sessions(), 1);
    EXPECT_EQ(sim->sessions_opened(), 2);
}

// A queue that has answered is there: one time-out of it leaves that set point to the read-back (the
// time-out's text in its reason), and the next one is checked again.
TEST(ErrorQueueTimeOut, AQueueThatAnsweredOnceStaysKnownPresent)
{
    auto sim = make_power_supply("KEYSIGHT");
    SimBench bench(sim, SimTransportKind::TCP);
    auto ps = connect_on<PowerSupply>(bench);
    EXPECT_TRUE(ps->set_voltage(2.0, 1));
    sim->set_header_fault("SYST:ERR?", Fault::SILENT);
    sim->set_header_fault("VOLT", Fault::SILENT);   // and the set point lost: the read-back says so
    {
        FailureReasonScope reason;
        EXPECT_FALSE(ps->set_voltage(3.0, 1));
        EXPECT_TRUE(reason.reason().contains(VisaError(VI_ERROR_TMO).text())) << reason.reason().toStdString();
    }
    sim->clear_header_faults();
    answer_with(*sim, "SYSTem:ERRor[:NEXT]?", "-222,\"Data out of range\"");
    bench.clear();
    EXPECT_FALSE(ps->set_voltage(4.0, 1)) << "a refusal after the hiccup went unseen";
    EXPECT_TRUE(bench.messages().contains("SYST:ERR?"));
}

// A Tektronix whose event status register has answered once has one: a time-out of it is a failure
// of that read, not a scope without a report, and a later refusal is still seen.
TEST(ErrorQueueTimeOut, ATektronixEventReportThatAnsweredOnceStaysKnownPresent)
{
    ScopeRig rig("TEKTRONIX", {}, SimTransportKind::TCP);
    rig.scope->set_trigger_source("CH2");
    EXPECT_EQ(rig.scope->take_refusal(), QString());
    rig.sim->set_header_fault("*ESR?", Fault::SILENT);
    rig.scope->set_trigger_source("CH2");
    const QString silent = rig.scope->take_refusal();
    EXPECT_TRUE(silent.contains(VisaError(VI_ERROR_TMO).text())) << silent.toStdString();
    EXPECT_TRUE(silent.startsWith("结果未知: ")) << "the command went out; its outcome is not known";
    rig.sim->clear_header_faults();
    rig.scope->set_trigger_source("CH99");
    EXPECT_EQ(rig.scope->take_refusal(), "224,\"Illegal parameter value\"") << "a refusal after the hiccup went unseen";
}

// The ASCII waveform reply is read up to its line end: a header whose count is too small neither
// shortens the record nor leaves its rest to answer the next query; one too large costs no wait.
TEST(AsciiWaveformReply, TheHeaderCountIsNotUsedOnARawSocket)
{
    for (const QString& maker : {QStringLiteral("KEYSIGHT"), QStringLiteral("TEKTRONIX")}) {
        SCOPED_TRACE(maker.toStdString());
        ScopeRig rig(maker, {}, SimTransportKind::TCP);
        const bool tek = maker == QLatin1String("TEKTRONIX");
        const QString data_query = tek ? QStringLiteral("CURVe?") : QStringLiteral(":WAVeform:DATA?");
        Session& inst = *rig.scope->instrument();
        auto read = [&] {
            return tek ? rig.scope->_waveform_tektronix(inst, "CH1", 1, true)
                       : rig.scope->_waveform_keysight(inst, "CHANnel1", 1, true);
        };
        const std::optional<WaveformRecord> whole = read();
        ASSERT_TRUE(whole);
        const size_t n = whole->values.size();
        ASSERT_GT(n, 4u);
        rig.sim->set_header_reply(data_query, "#9000000003" "1,2,3,4,5\n");
        auto rec = read();
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->values.size(), 5u);
        rig.sim->set_header_reply(data_query, "#9000999999" "1,2\n");
        rec = read();
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->values.size(), 2u);
        rig.sim->clear_header_faults();
        rec = read();
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->values.size(), n) << "the next exchange got its own reply";
    }
}

}  // namespace
