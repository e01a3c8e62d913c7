// The registry's passive health checks against instruments whose end closes the connection while
// nothing talks to them: dropped with no byte sent (the simulator's traffic shows none), while a
// live one, or one whose unasked bytes wait unread, stays. Also a HiSLIP session asked during a
// close() on another thread (meant for ThreadSanitizer).

#include <gtest/gtest.h>

#include <future>

#include "common/console.h"
#include "device_test_support.h"
#include "devices/magnetic_field_supply.h"
#include "devices/pulse_generator.h"
#include "platform/serial/serial_port.h"
#include "support/closed_watch.h"
#include "support/visa_status.h"

namespace {

using namespace conn_test;

// The instrument's end goes away: a network peer drops its connections (and keeps listening, so
// anything the program sent afterwards would still be recorded); a terminal's other side closes.
void kill_peer(SimServer& server)
{
    // A terminal is ended by stopping its server. For the network kinds the server stays up and
    // only its connections go, so its traffic record can still grow.
    if (server.kind() == SimTransportKind::PTY)
        server.stop();
    else
        server.drop_connections();
}

// Labels for the trace messages, so that a failure tells which transport it happened on.
const char* kind_name(SimTransportKind kind)
{
    switch (kind) {
    case SimTransportKind::HISLIP: return "HiSLIP";
    case SimTransportKind::TCP: return "socket";
    case SimTransportKind::PTY: return "terminal";
    }
    // Reached only by a value outside the three cases above; it gives every path a string to
    // return.
    return "?";
}

TEST(ClosedLinkHealth, AnInstrumentWhoseEndClosedIsDroppedWithNothingSent)
{
    // The same story on each transport, because each one notices a closed far end in its own way.
    // The bench and manager are new on each pass, so the counts start afresh.
    for (SimTransportKind kind : {SimTransportKind::HISLIP, SimTransportKind::TCP, SimTransportKind::PTY}) {
        SCOPED_TRACE(kind_name(kind));
        LinkBench bench;
        auto killed = make_power_supply("RIGOL");
        auto live = make_multimeter("KEYSIGHT");
        const QString r_killed = bench.serve(killed, kind);
        // A second instrument stays up throughout, to show that the check drops only the one whose
        // end closed.
        const QString r_live = bench.serve(live, SimTransportKind::HISLIP);
        auto m = bench.make_manager();
        ASSERT_TRUE(m->initialize());
        const auto driver = m->connect_device(r_killed);
        ASSERT_TRUE(driver && m->connect_device(r_live));
        // A first pass with both ends up must drop nothing.
        EXPECT_TRUE(m->check_devices_health().isEmpty());
        // Counted after connecting and after a healthy pass. Any later growth would mean that the
        // check wrote to the instrument or opened another session to find out.
        const int sent = killed->traffic().count();
        const int sessions = killed->sessions_opened();

        // Index 0 is the instrument served first, the one behind r_killed.
        kill_peer(bench.server(0));
        ConsoleCapture console;
        QStringList removed;
        // The close takes a moment to arrive, so the check is repeated until it drops something.
        // The assignment inside the condition keeps the list from that very pass; a further call
        // would come back empty.
        ASSERT_TRUE(wait_until([&] { return !(removed = m->check_devices_health()).isEmpty(); }, REPLY_WAIT_MS));
        EXPECT_EQ(removed, QStringList{r_killed});
        // The test still holds the driver after the registry let it go, and can see that it was
        // disconnected and not merely forgotten.
        EXPECT_EQ(driver->state.load(), DeviceState::DISCONNECTED);
        EXPECT_EQ(m->get_all_devices().keys(), QStringList{r_live});
        EXPECT_EQ(killed->traffic().count(), sent);
        EXPECT_EQ(killed->sessions_opened(), sessions);
        EXPECT_TRUE(console.lines().isEmpty());
    }
}

TEST(ClosedLinkHealth, UnaskedLinesWaitingAreNoClosedConnection)
{
    for (SimTransportKind kind : {SimTransportKind::HISLIP, SimTransportKind::TCP, SimTransportKind::PTY}) {
        SCOPED_TRACE(kind_name(kind));
        LinkBench bench;
        auto inst = make_power_supply("RIGOL");
        const QString res = bench.serve(inst, kind);
        auto m = bench.make_manager();
        ASSERT_TRUE(m->initialize());
        const auto driver = m->connect_device(res);
        ASSERT_TRUE(driver);
        // With this fault the instrument sends more lines than the query reads, so unread input
        // stays on the link while the checks run.
        inst->set_fault(Fault::MULTI_LINE);
        inst->set_extra_lines(2);
        EXPECT_FALSE(driver->query("*IDN?").isEmpty());
        // Taken after the query, so the comparison at the end covers the health checks and
        // is_alive() alone.
        const int sent = inst->traffic().count();
        // However long the unasked lines wait, they are input, not a hang-up.
        for (int i = 0; i < 20; ++i)
            EXPECT_TRUE(m->check_devices_health().isEmpty());
        EXPECT_TRUE(driver->is_alive());
        EXPECT_EQ(inst->traffic().count(), sent);
    }
}

TEST(ClosedLinkHealth, SerialDriversWhoseLineHungUpAreDropped)
{
    auto field = std::make_shared<SimFieldSupply>();
    auto board = std::make_shared<SimPulseBoard>();
    auto live = std::make_shared<SimFieldSupply>();
    SimServer field_server(field, SimTransportKind::PTY);
    SimServer board_server(board, SimTransportKind::PTY);
    SimServer live_server(live, SimTransportKind::PTY);
    DeviceManager m;
    // The word "magnetic_field" selects the supply driver; without a kind word the port gets a
    // pulse generator. The casts confirm both.
    const auto supply =
        std::dynamic_pointer_cast<MagneticFieldSupply>(m.connect_serial_device(field_server.pty_name(), "magnetic_field"));
    const auto pulse = std::dynamic_pointer_cast<PulseGenerator>(m.connect_serial_device(board_server.pty_name()));
    ASSERT_TRUE(supply && pulse);
    ASSERT_TRUE(m.connect_serial_device(live_server.pty_name(), "magnetic_field"));
    EXPECT_TRUE(m.check_serial_devices_health().isEmpty());
    const int field_sent = field->traffic().count();
    const int board_sent = board->traffic().count();

    field_server.stop();
    board_server.stop();
    QStringList removed;
    // The two hang-ups may be noticed in different passes, so the results are added up until both
    // names are there. Overwriting the list, as in the VISA test, could lose the first one.
    ASSERT_TRUE(wait_until([&] {
        removed += m.check_serial_devices_health();
        return removed.size() >= 2;
    }, 5000));
    // The field supply was registered first and stopped first, so its name is expected first
    // whether one pass finds both or two passes find one each.
    EXPECT_EQ(removed, (QStringList{field_server.pty_name(), board_server.pty_name()}));
    EXPECT_EQ(supply->state.load(), MagneticFieldSupply::DeviceState::DISCONNECTED);
    EXPECT_EQ(m.get_all_serial_devices().keys(), QStringList{live_server.pty_name()});
    EXPECT_EQ(field->traffic().count(), field_sent);
    EXPECT_EQ(board->traffic().count(), board_sent);
}

TEST(ClosedLinkHealth, AHislipSessionAskedWhileAnotherThreadClosesIt)
{
    LinkBench bench;
    auto inst = std::make_shared<RawReplyInstrument>("RIGOL TECHNOLOGIES,DP832,S,F\n");
    const QString res = bench.serve(inst, SimTransportKind::HISLIP);
    auto rm = bench.resource_manager();
    for (int round = 0; round < 10; ++round) {
        std::shared_ptr<Session> session = rm->open_resource(res);
        // Long enough that the blocked query should end through close() and not through its own
        // time-out, which would give another status.
        session->set_timeout_ms(10000);
        ClosedWatch watch([&] { return session->peer_closed(); });
        // No answer comes to this message, so the query is still waiting in its own thread when
        // close() runs.
        auto blocked = std::async(std::launch::async, [&] { return status_of([&] { session->query("NOREPLY?"); }); });
        // Waits until the message has reached the instrument; otherwise close() could run before
        // the query had started. The record covers all rounds and each round adds one message,
        // hence round + 1.
        ASSERT_TRUE(inst->traffic().wait_for_count(round + 1, REPLY_WAIT_MS));
        session->close();
        // Closing must wake the waiting query with the status of an invalid session. get() also
        // joins the thread before the session is used again.
        EXPECT_EQ(blocked.get(), VI_ERROR_INV_OBJECT);
        EXPECT_EQ(watch.stop(), 0);   // its own close is no close by the instrument
        EXPECT_FALSE(session->peer_closed());
    }
}

}  // namespace
