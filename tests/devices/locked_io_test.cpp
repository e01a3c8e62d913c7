// Locked write/query/read: preconditions, trimming, disconnect detection, serialisation.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/console.h"
#include "device_test_support.h"
#include "platform/visa/session.h"
#include "support/test_timeouts.h"

namespace {

using namespace conn_test;

// A connected device with its simulated instrument, the starting point of the cases that need a
// working link. Members are destroyed in reverse order, so the device goes first, while the
// instrument and the bench that serves it still exist.
struct Connected {
    LinkBench bench;
    std::shared_ptr<RawReplyInstrument> inst;
    std::unique_ptr<TestDevice> device;

    explicit Connected(SimTransportKind kind = SimTransportKind::HISLIP)
        : inst(std::make_shared<RawReplyInstrument>("Keysight Technologies,E36312A,MY1,1.0\n"))
    {
        const QString res = bench.serve(inst, kind);
        device = std::make_unique<TestDevice>(bench.resource_manager(), res);
        EXPECT_TRUE(device->connect());
        // Whatever connecting sent is forgotten, so a case can compare the complete message list
        // with its own commands.
        inst->traffic().clear();
    }
};

TEST(LockedIo, RefusedSilentlyWithoutSessionOrWhenNotConnected)
{
    ConsoleCapture console;
    TestDevice never(nullptr, "R");
    EXPECT_FALSE(never.write("*CLS"));
    EXPECT_EQ(never.query("*IDN?"), QString());
    EXPECT_EQ(never.read(), QString());
    EXPECT_EQ(never.state.load(), DeviceState::DISCONNECTED);

    Connected c;
    for (DeviceState s : {DeviceState::ERROR, DeviceState::BUSY, DeviceState::DISCONNECTED}) {
        // The session stays open and just the state is forced, so the refusal comes from the state
        // check and not from a missing session. The call must also leave the forced state as it
        // was.
        c.device->state = s;
        EXPECT_FALSE(c.device->write("*CLS"));
        EXPECT_EQ(c.device->query("*IDN?"), QString());
        EXPECT_EQ(c.device->read(), QString());
        EXPECT_EQ(c.device->state.load(), s);
    }
    EXPECT_TRUE(c.device->instrument());
    EXPECT_EQ(c.inst->traffic().count(), 0);
    EXPECT_TRUE(console.lines().isEmpty());
}

TEST(LockedIo, RepliesAreTrimmedAndCommandsPassUnchanged)
{
    Connected c;
    // The outer blanks and the line end go, but the blank before the first comma is part of the
    // text and has to survive.
    c.inst->set_reply("*IDN?", "  Keysight Technologies, E36312A ,MY1,1.0\r\n");
    c.inst->set_reply("BLANK?", " \t \r\n");
    EXPECT_EQ(c.device->query("*IDN?"), QString("Keysight Technologies, E36312A ,MY1,1.0"));
    // Only white space: the same empty answer as a failure, but the link is fine.
    EXPECT_EQ(c.device->query("BLANK?"), QString());
    EXPECT_EQ(c.device->state.load(), DeviceState::CONNECTED);
    EXPECT_TRUE(c.device->write("VOLT 5.0"));
    // A write has no reply to wait for, so the test waits for the command to arrive before it
    // compares the message list.
    ASSERT_TRUE(c.inst->traffic().wait_for_message("VOLT 5.0", REPLY_WAIT_MS));
    EXPECT_EQ(c.inst->traffic().messages(), (QStringList{"*IDN?", "BLANK?", "VOLT 5.0"}));
}

TEST(LockedIo, ReadTakesOneReplyWithoutSending)
{
    Connected c(SimTransportKind::TCP);
    // A reply is asked for by raw traffic on the session, then fetched with read().
    c.device->instrument()->write("ECHO  pending reply ");
    // The instrument still sees the doubled and trailing blanks of the raw text, while the fetched
    // reply has lost the blanks at its ends.
    EXPECT_EQ(c.device->read(), QString("pending reply"));
    EXPECT_EQ(c.inst->traffic().messages(), QStringList{"ECHO  pending reply "});
}

TEST(LockedIo, TimeoutMarksErrorAndLaterCallsAreRefused)
{
    Connected c;
    // The unanswered query waits this time-out out in full, so a short one keeps the case quick.
    c.device->instrument()->set_timeout_ms(300);
    ConsoleCapture console;
    EXPECT_EQ(c.device->query("NOREPLY?"), QString());
    EXPECT_EQ(c.device->state.load(), DeviceState::ERROR);
    ASSERT_EQ(console.lines().size(), 1);
    EXPECT_TRUE(console.lines()[0].startsWith("[设备断开] 查询失败: VI_ERROR_TMO (-1073807339)"))
        << console.lines()[0].toStdString();
    EXPECT_FALSE(c.device->is_alive());
    // The state is now ERROR, so this write is refused before anything is sent or printed. The
    // unchanged line count and message list below prove it.
    EXPECT_FALSE(c.device->write("*CLS"));
    EXPECT_EQ(console.lines().size(), 1);
    EXPECT_EQ(c.inst->traffic().messages(), QStringList{"NOREPLY?"});
}

TEST(LockedIo, ClosedConnectionMarksError)
{
    Connected c(SimTransportKind::TCP);
    // The connection is cut while the device still believes it is CONNECTED, so the query gets
    // past the state check and meets the loss itself.
    c.bench.server(0).drop_connections();
    ConsoleCapture console;
    // The first exchange after the peer went away may still be written into the socket; by
    // the reply at the latest the loss shows.
    EXPECT_EQ(c.device->query("*IDN?"), QString());
    EXPECT_EQ(c.device->state.load(), DeviceState::ERROR);
    ASSERT_EQ(console.lines().size(), 1);
    // Just the start of the line is compared, because the error text depends on whether the write
    // or the reply noticed the loss.
    EXPECT_TRUE(console.lines()[0].startsWith("[设备断开] 查询失败: ")) << console.lines()[0].toStdString();
}

// One error text as the session reports it, and whether the device must take it for a lost link.
struct PhraseCase {
    const char* error;
    bool disconnect;
};

TEST(LockedIo, DisconnectPhraseDecidesLineAndState)
{
    // "port LOST" and a bare "TMO" count as well, so the match looks for phrases in any case, not
    // for complete VISA messages. The invalid-object error must not count: it is what a worker
    // gets when its session is closed under it by disconnect().
    const std::vector<PhraseCase> cases = {
        {"VI_ERROR_CONN_LOST (-1073807194): The connection for the given session has been lost.", true},
        {"VI_ERROR_IO (-1073807298): Could not perform operation because of I/O error.", true},
        {"Connection reset by peer", true},
        {"port LOST", true},
        {"TMO", true},
        {"VI_ERROR_INV_OBJECT (-1073807346): The given session or object reference is invalid.", false},
        {"Undefined header", false},
    };
    struct Op {
        const char* prefix;
        std::function<bool(TestDevice&)> call;   // true when the neutral answer came back
    };
    // write() reports failure as false, query() and read() as an empty string. The lambdas turn
    // both into true so one loop can check them.
    const std::vector<Op> ops = {
        {"发送命令失败: ", [](TestDevice& d) { return !d.write("X"); }},
        {"查询失败: ", [](TestDevice& d) { return d.query("X?").isEmpty(); }},
        {"读取失败: ", [](TestDevice& d) { return d.read().isEmpty(); }},
    };
    for (const auto& c : cases) {
        for (const auto& op : ops) {
            SCOPED_TRACE(std::string(c.error) + " / " + op.prefix);
            // Every pairing needs a fresh device, since one left in ERROR would refuse the next
            // call before it reached the session. Planting session and state by hand avoids
            // connect().
            TestDevice d(nullptr, "FAKE::INSTR");
            auto session = std::make_shared<FailingSession>(QString::fromUtf8(c.error));
            d.set_instrument(session);
            d.state = DeviceState::CONNECTED;
            ConsoleCapture console;
            EXPECT_TRUE(op.call(d));
            // For write() failing with "TMO" this builds "[设备断开] 发送命令失败: TMO"; with "Undefined
            // header" the bracketed mark is left out.
            const QString line = (c.disconnect ? QString("[设备断开] ") : QString()) + QString::fromUtf8(op.prefix) +
                                 QString::fromUtf8(c.error);   // as reported, capitals kept
            EXPECT_EQ(console.lines(), QStringList{line});
            EXPECT_EQ(d.state.load(), c.disconnect ? DeviceState::ERROR : DeviceState::CONNECTED);
            // One call means that the failed operation is not tried again.
            EXPECT_EQ(session->calls.load(), 1);
            EXPECT_TRUE(d.instrument());   // the session is not cleared here
        }
    }
}

TEST(LockedIo, TwoThreadsOnOneDriverNeverInterleave)
{
    Connected c;
    c.inst->set_fault(Fault::SLOW);
    // The delay makes the two threads overlap: eight queries at 80 ms each keep the link busy for
    // over half a second.
    c.inst->set_slow_ms(80);
    constexpr int per_thread = 4;
    // The tag and index come back in the reply, so an answer handed to the wrong thread or out of
    // order shows up as wrong text.
    auto worker = [&](const QString& tag) {
        QStringList got;
        for (int i = 0; i < per_thread; ++i)
            got.append(c.device->query(QString("ECHO %1-%2").arg(tag).arg(i)));
        return got;
    };
    auto a = std::async(std::launch::async, worker, QString("a"));
    auto b = std::async(std::launch::async, worker, QString("b"));
    const QStringList ra = a.get();
    const QStringList rb = b.get();
    for (int i = 0; i < per_thread; ++i) {
        EXPECT_EQ(ra[i], QString("a-%1").arg(i));
        EXPECT_EQ(rb[i], QString("b-%1").arg(i));
    }
    // No command reached the instrument while another query was still being answered.
    EXPECT_EQ(c.inst->interleave_count(), 0);
    EXPECT_EQ(c.inst->traffic().count(), 2 * per_thread);
}

TEST(LockedIo, TwoDriversDoNotWaitForEachOther)
{
    Connected slow;
    Connected quick;
    slow.inst->set_fault(Fault::SLOW);
    slow.inst->set_slow_ms(800);
    std::atomic<bool> slow_done{false};
    // If the assertion below ends the case early, this future is destroyed first and waits for its
    // thread, so the references the lambda holds stay valid.
    auto pending = std::async(std::launch::async, [&] {
        const QString r = slow.device->query("ECHO slow");
        slow_done = true;
        return r;
    });
    ASSERT_TRUE(slow.inst->traffic().wait_for_message("ECHO slow", REPLY_WAIT_MS));
    // The other driver answers while the first is still inside its exchange.
    EXPECT_EQ(quick.device->query("ECHO quick"), QString("quick"));
    // This holds as long as the quick query finishes within the 800 ms delay of the slow one.
    EXPECT_FALSE(slow_done.load());
    EXPECT_EQ(pending.get(), QString("slow"));
}

TEST(LockedIo, WaiterFindsErrorAndSendsNothing)
{
    Connected c;
    c.device->instrument()->set_timeout_ms(400);
    ConsoleCapture console;
    auto failing = std::async(std::launch::async, [&] { return c.device->query("NOREPLY?"); });
    ASSERT_TRUE(c.inst->traffic().wait_for_message("NOREPLY?", REPLY_WAIT_MS));
    // The write may queue behind the running query or start after it has failed. Either way it
    // must look at the state once its turn comes, not before it waits, or "SECOND" would still go
    // out.
    auto waiter = std::async(std::launch::async, [&] { return c.device->write("SECOND"); });
    EXPECT_EQ(failing.get(), QString());
    EXPECT_FALSE(waiter.get());
    EXPECT_EQ(c.device->state.load(), DeviceState::ERROR);
    EXPECT_EQ(c.inst->traffic().messages(), QStringList{"NOREPLY?"});
    EXPECT_EQ(console.lines().size(), 1);
}

TEST(LockedIo, DisconnectOnAnotherThreadCutsTheExchangeShort)
{
    Connected c(SimTransportKind::TCP);
    c.inst->set_fault(Fault::SILENT);   // the exchange in flight would wait out its 5000 ms
    ConsoleCapture console;
    auto pending = std::async(std::launch::async, [&] { return c.device->query("ECHO held"); });
    // Without this wait disconnect() could run before the query started, and the query would then
    // be refused silently.
    ASSERT_TRUE(c.inst->traffic().wait_for_message("ECHO held", REPLY_WAIT_MS));
    c.device->disconnect();
    // The session the worker was using was closed under it: an ordinary failure, not ERROR.
    EXPECT_EQ(pending.get(), QString());
    EXPECT_FALSE(c.device->instrument());
    EXPECT_EQ(c.device->state.load(), DeviceState::DISCONNECTED);
    // The invalid-object error is no disconnect phrase, so the line has no "[设备断开]" mark and the
    // state set by disconnect() is not overwritten with ERROR.
    ASSERT_EQ(console.lines().size(), 1);
    EXPECT_TRUE(console.lines()[0].startsWith("查询失败: VI_ERROR_INV_OBJECT")) << console.lines()[0].toStdString();
    EXPECT_EQ(c.device->query("ECHO after"), QString());
}

}  // namespace
