// The HiSLIP client against the simulator's HiSLIP server, over real loopback sockets.
#include "sim/sim.h"

#include "platform/visa/hislip_session.h"
#include "platform/visa/visa_error.h"
#include "support/visa_status.h"
#include "support/test_timeouts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// An instrument with a binary block reply of a chosen size.
class BlockInstrument : public ScpiInstrument {
public:
    BlockInstrument() : ScpiInstrument("TORVANE,HISLIP-TEST,0001,1.0")
    {
        // The handler looks at the member when the query arrives, not when it is registered, so a
        // test can choose the block after the server has started.
        on("DATA?", [this](const ScpiCall&) { return ScpiReply::block(block); });
        // Takes a variable number of parameters and joins them again with commas. The engine has
        // split them and stripped the white space by then, so "ECHO? a,b" answers "a,b".
        on("ECHO?", ScpiArgs{0, ScpiArgs::MANY}, [](const ScpiCall& c) { return ScpiReply::text(c.args.join(',')); });
    }
    // Set it before sending DATA?, because the handler reads it on a thread of the server.
    QByteArray block;
};

QByteArray pattern_bytes(int n)
{
    // The pattern depends on the position, so lost, repeated or swapped pieces show up in a
    // comparison. For i = 7 the sum is 917 + 1 = 918, which gives byte 0x96. The largest size used
    // here, 10,000,000, keeps the sum near 1.31e9 and so within an int.
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char((i * 131 + i / 7) & 0xFF);   // every byte value, "\n" included
    return b;
}

class HislipTest : public ::testing::Test {
protected:
    // Each test gets its own instrument and server, so a fault or a log entry left by one test
    // cannot reach the next.
    void SetUp() override { server = std::make_unique<SimServer>(inst, SimTransportKind::HISLIP); }
    std::shared_ptr<HislipSession> open(int timeout_ms = REPLY_WAIT_MS)
    {
        return std::make_shared<HislipSession>("127.0.0.1", server->port(), "hislip0", timeout_ms);
    }

    std::shared_ptr<BlockInstrument> inst = std::make_shared<BlockInstrument>();
    std::unique_ptr<SimServer> server;
};

}  // namespace

TEST_F(HislipTest, HandshakeOpensBothChannelsAndNamesTheResource)
{
    auto a = open();
    auto b = open();
    EXPECT_TRUE(a->is_open());
    // Both sessions are open at the same time, so the server has to tell them apart by different
    // ids.
    EXPECT_NE(a->session_id(), b->session_id());
    EXPECT_EQ(a->server_max_message_size(), 16u << 20);
    EXPECT_EQ(a->resource_name(), QString("TCPIP0::127.0.0.1::hislip0,%1::INSTR").arg(server->port()));
    EXPECT_EQ(inst->open_sessions(), 2);
    EXPECT_EQ(server->resource_string(), a->resource_name());

    // The factory the resource manager calls gives the same kind of session.
    auto s = open_hislip_session("127.0.0.1", server->port(), "hislip0", 1000);
    EXPECT_EQ(s->query("*IDN?"), "TORVANE,HISLIP-TEST,0001,1.0\n");
}

TEST_F(HislipTest, QueriesCommandsAndEndWithoutLineEnd)
{
    auto s = open();
    EXPECT_EQ(s->query("*IDN?"), "TORVANE,HISLIP-TEST,0001,1.0\n");
    // The count includes the line end that write() appends: four characters plus "\n". write_raw()
    // below sends its nine bytes as they are.
    EXPECT_EQ(s->write("*CLS"), 5);
    // END alone terminates a message: no "\n" needed.
    EXPECT_EQ(s->write_raw("ECHO? a,b"), 9);
    EXPECT_EQ(s->read(), "a,b\n");
    EXPECT_EQ(inst->traffic().messages(), (QStringList{"*IDN?", "*CLS", "ECHO? a,b"}));
    // Several replies in a row keep their order.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(s->query(QString("ECHO? %1").arg(i)), QString("%1\n").arg(i));
}

TEST_F(HislipTest, TenMegabyteBlockArrivesWholeAcrossDataMessages)
{
    inst->block = pattern_bytes(10 * 1000 * 1000);
    auto s = open();
    // Sent and read separately because read_raw() returns the bytes untouched, while query() would
    // decode this binary reply as text.
    s->write("DATA?");
    const QByteArray reply = s->read_raw();
    // Exactly the block, as the socket back-end gives it: the trailing line end is consumed.
    const QByteArray expected = ieee_block(inst->block);
    ASSERT_EQ(reply.size(), expected.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two arrays of ten megabytes.
    // The size check above already reports a wrong length.
    EXPECT_TRUE(reply == expected);
    // The session stays in step afterwards.
    EXPECT_EQ(s->query("*OPC?"), "1\n");
}

TEST_F(HislipTest, TimeOutThenLateReplyIsDropped)
{
    // A short time-out keeps the silent query brief. It is raised again before each query that is
    // meant to succeed, so a slow machine does not fail the test.
    auto s = open(150);
    inst->set_fault(Fault::SILENT);
    EXPECT_EQ(status_of([&] { s->query("*IDN?"); }), VI_ERROR_TMO);
    inst->set_fault(Fault::NONE);
    s->set_timeout_ms(REPLY_WAIT_MS);
    EXPECT_EQ(s->query("*OPC?"), "1\n");

    // A reply that comes after its time-out belongs to the old query and must not be taken
    // for the answer to the next one.
    s->set_timeout_ms(150);
    // 800 ms is well past the 150 ms time-out, so the old reply is still to come when the next
    // query goes out. That query asks for a different text, which makes a mix-up visible.
    inst->set_slow_ms(800);
    inst->set_fault(Fault::SLOW);
    EXPECT_EQ(status_of([&] { s->query("*IDN?"); }), VI_ERROR_TMO);
    inst->set_fault(Fault::NONE);
    s->set_timeout_ms(REPLY_WAIT_MS);
    EXPECT_EQ(s->query("ECHO? fresh"), "fresh\n");
    EXPECT_EQ(s->connection_count(), 1u) << "HiSLIP stays on its connection";
}

TEST_F(HislipTest, ExtraReplyMessagesOfAnOldQueryAreSkipped)
{
    auto s = open();
    inst->set_fault(Fault::MULTI_LINE);
    // The query is answered by three messages and takes the first. The other two are still waiting
    // on the connection when the next query is sent.
    inst->set_extra_lines(2);
    EXPECT_EQ(s->query("ECHO? one"), "one\n");
    inst->set_fault(Fault::NONE);
    EXPECT_EQ(s->query("ECHO? two"), "two\n");
}

TEST_F(HislipTest, PeerClosingIsALostConnection)
{
    auto s = open();
    ASSERT_EQ(s->query("*OPC?"), "1\n");
    // Closes the connections but leaves the server listening, which lets the same test open a new
    // session further down.
    server->drop_connections();
    EXPECT_EQ(status_of([&] { s->query("*IDN?"); }), VI_ERROR_CONN_LOST);
    EXPECT_FALSE(s->is_open());
    EXPECT_EQ(status_of([&] { s->query("*IDN?"); }), VI_ERROR_CONN_LOST);   // stays lost until closed
    // Closing on the client side changes the answer from "connection lost" to "invalid object":
    // the first means the peer went away, the second that the caller gave the session up.
    s->close();
    EXPECT_EQ(status_of([&] { s->query("*IDN?"); }), VI_ERROR_INV_OBJECT);

    // The instrument hanging up in the middle of a dialogue.
    auto t = open();
    inst->set_fault(Fault::CLOSE);
    EXPECT_EQ(status_of([&] { t->query("*IDN?"); }), VI_ERROR_CONN_LOST);
    inst->set_fault(Fault::NONE);
    EXPECT_EQ(open()->query("*OPC?"), "1\n");   // the server keeps serving
}

TEST_F(HislipTest, ErrorMessageFromTheServerIsAnIoErrorAndTheSessionLivesOn)
{
    auto s = open();
    inst->set_fault(Fault::PROTOCOL_ERROR);
    try {
        s->query("*IDN?");
        FAIL() << "no error";
    } catch (const VisaError& e) {
        EXPECT_EQ(e.status(), VI_ERROR_IO);
        EXPECT_TRUE(QString(e.what()).contains("simulated instrument error")) << e.what();
    }
    inst->set_fault(Fault::NONE);
    EXPECT_EQ(s->query("*OPC?"), "1\n");
}

TEST_F(HislipTest, RefusedSessionsAndMissingServers)
{
    try {
        // The server answers to its default sub-address "hislip0", so this session is refused by a
        // running server. Further down nothing listens on the port at all, and both cases give the
        // same status.
        HislipSession s("127.0.0.1", server->port(), "hislip7", 1000);
        FAIL() << "opened";
    } catch (const VisaError& e) {
        EXPECT_EQ(e.status(), VI_ERROR_RSRC_NFOUND);
        EXPECT_TRUE(QString(e.what()).contains("hislip7")) << e.what();
    }
    const int port = server->port();
    server->stop();
    EXPECT_EQ(status_of([&] { HislipSession s("127.0.0.1", port, "hislip0", 1000); }), VI_ERROR_RSRC_NFOUND);
}

TEST_F(HislipTest, GarbageIsDecodedWithReplacementCharacters)
{
    auto s = open();
    inst->set_fault(Fault::GARBAGE);
    const QString reply = s->query("*IDN?");
    // Bytes that are not valid UTF-8 become U+FFFD and do not make the query fail. The line end
    // survives the decoding.
    EXPECT_TRUE(reply.contains(QChar(0xFFFD)));
    EXPECT_TRUE(reply.endsWith('\n'));
}

TEST_F(HislipTest, OneSessionSharedByThreadsNeverInterleaves)
{
    auto s = open(5000);
    // Holding each reply back for 30 ms leaves time for another thread's request to arrive too
    // early if the session let it through. All 12 queries together need about 360 ms, far below
    // the 5 s time-out.
    inst->set_slow_ms(30);
    inst->set_fault(Fault::SLOW);
    std::vector<std::thread> threads;
    // The threads only count mismatches, and the check is made after they have been joined.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                // The tag names thread and turn, so a reply handed to the wrong thread never
                // matches.
                const QString tag = QString("t%1i%2").arg(t).arg(i);
                if (s->query("ECHO? " + tag) != tag + "\n")
                    ++wrong;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(inst->interleave_count(), 0);
}

TEST_F(HislipTest, CloseFromAnotherThreadEndsABlockedRead)
{
    auto s = open(60000);
    inst->set_fault(Fault::SILENT);
    std::atomic<qint32> status{VI_SUCCESS};
    std::thread reader([&] { status = status_of([&] { s->query("*IDN?"); }); });
    // Waits until the instrument has the query, so that close() meets a request already under way
    // and not one still to be sent.
    ASSERT_TRUE(inst->traffic().wait_for_message("*IDN?", REPLY_WAIT_MS));
    s->close();   // must not wait for the 60 s time-out
    // Joined before status is checked, because the reader stores it as its last step.
    reader.join();
    EXPECT_EQ(status, VI_ERROR_INV_OBJECT);
    EXPECT_FALSE(s->is_open());
}

namespace {

// A bare HiSLIP peer on 127.0.0.1 that completes the handshake, then answers the first request with the
// bytes it is given: for replies the simulator never produces.
class RawHislipPeer {
public:
    explicit RawHislipPeer(QByteArray answer) : answer_(std::move(answer))
    {
        // The socket is bound to port 0, so the kernel picks a free port and getsockname() reads
        // it back. It listens before the thread starts, so a client may connect before accept() is
        // reached.
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 2);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { _serve(); });
    }
    // Shutting the listening socket down wakes a thread still waiting in accept(). One waiting for
    // a message ends when the client hangs up, so the session must be destroyed before the peer;
    // the tests declare it after the peer for that.
    ~RawHislipPeer()
    {
        ::shutdown(listen_, SHUT_RDWR);
        // The descriptors are closed after the join, since the thread may use them until then.
        thread_.join();
        for (int fd : {sync_, async_, listen_})
            if (fd >= 0) ::close(fd);
    }
    int port() const { return port_; }
    // More bytes on the synchronous channel, once the first answer has gone out.
    void send_more(const QByteArray& bytes)
    {
        // Waiting for answered_ keeps these bytes behind the first answer and makes sure that
        // sync_ has been accepted.
        std::unique_lock<std::mutex> lock(mutex_);
        ASSERT_TRUE(answered_cv_.wait_for(lock, std::chrono::seconds(5), [this] { return answered_; }));
        send_all(sync_, bytes);
    }

private:
    // Takes exactly one message off the socket and discards its payload. False means that the
    // client hung up or sent something without a valid header.
    static bool read_message(int fd)
    {
        char h[HISLIP_HEADER_SIZE];
        if (::recv(fd, h, sizeof h, MSG_WAITALL) != qint64(sizeof h)) return false;
        HislipHeader header;
        if (!hislip_parse_header(h, header)) return false;
        QByteArray payload(int(header.length), '\0');
        return header.length == 0 || ::recv(fd, payload.data(), payload.size(), MSG_WAITALL) == payload.size();
    }
    // MSG_NOSIGNAL turns a write to a client that has gone into an error return; otherwise SIGPIPE
    // would end the whole test program.
    static void send_all(int fd, const QByteArray& b) { ::send(fd, b.constData(), size_t(b.size()), MSG_NOSIGNAL); }
    void _serve()
    {
        // The order follows the HiSLIP handshake: Initialize on the first connection,
        // AsyncInitialize and the message size on the second, then the request. A step that fails
        // ends the thread early.
        if ((sync_ = ::accept(listen_, nullptr, nullptr)) < 0 || !read_message(sync_)) return;
        // The low 16 bits of the parameter carry the session id, here 1. RawHislipClient below
        // sends the same half back in its AsyncInitialize.
        send_all(sync_, hislip_message(HislipType::InitializeResponse, 0, (0x0100u << 16) | 1u));
        if ((async_ = ::accept(listen_, nullptr, nullptr)) < 0 || !read_message(async_)) return;
        send_all(async_, hislip_message(HislipType::AsyncInitializeResponse, 0, 0));
        if (!read_message(async_)) return;
        send_all(async_, hislip_message(HislipType::AsyncMaximumMessageSizeResponse, 0, 0, hislip_u64(1u << 20)));
        if (read_message(sync_)) send_all(sync_, answer_);
        std::lock_guard<std::mutex> lock(mutex_);
        // The thread ends here with both connections still open, so a client that waits for more
        // runs into its time-out and does not see a lost connection.
        answered_ = true;
        answered_cv_.notify_all();
    }

    QByteArray answer_;
    std::mutex mutex_;
    std::condition_variable answered_cv_;
    bool answered_ = false;
    // -1 marks a descriptor that was never opened, and the destructor skips it.
    int listen_ = -1, sync_ = -1, async_ = -1, port_ = 0;
    // Declared last, so the mutex, the condition variable and the descriptors are initialised
    // before a thread can use them.
    std::thread thread_;
};

// A header of a given type and announced payload length, without the payload.
QByteArray bare_header(HislipType type, quint32 parameter, quint64 length)
{
    QByteArray m = hislip_message(type, 0, parameter);
    // Overwrites the length in bytes 8 to 15, most significant byte first, with one that no
    // payload backs up. 256 MiB + 1 is 0x10000001 and becomes 00 00 00 00 10 00 00 01.
    for (int i = 0; i < 8; ++i)
        m[8 + i] = char((length >> (8 * (7 - i))) & 0xFF);
    return m;
}

}  // namespace

TEST(HislipReplyCap, AMessageAnnouncingMoreThan256MiBIsRefusedBeforeItsPayload)
{
    // The first length is one byte past the limit. The second is the largest 64-bit value, which
    // would turn negative if it were narrowed to a signed type before the comparison.
    for (const quint64 length : {quint64(256u << 20) + 1, ~quint64(0)}) {
        RawHislipPeer peer(bare_header(HislipType::DataEnd, HISLIP_FIRST_MESSAGE_ID, length));
        HislipSession s("127.0.0.1", peer.port(), "hislip0", 2000);
        try {
            s.query("*IDN?");
            FAIL() << "a reply of " << length << " bytes was accepted";
        } catch (const VisaError& e) {
            // Reported as a lost connection, unlike an Error message from the server, which gives
            // VI_ERROR_IO and leaves the session usable.
            EXPECT_EQ(e.status(), VI_ERROR_CONN_LOST) << e.what();
            EXPECT_TRUE(QString(e.what()).contains("refused")) << e.what();
        }
    }
}

namespace {

// Data messages of the first request's reply, the last one DataEnd.
QByteArray reply_messages(const QList<QByteArray>& payloads, quint32 id = HISLIP_FIRST_MESSAGE_ID)
{
    QByteArray out;
    // All messages carry the same id and the last becomes DataEnd, so a single payload gives one
    // DataEnd and an empty list gives no bytes at all.
    for (int i = 0; i < payloads.size(); ++i)
        out += hislip_message(i + 1 == payloads.size() ? HislipType::DataEnd : HislipType::Data, 0, id, payloads[i]);
    return out;
}

}  // namespace

TEST(HislipReplyAssembly, PayloadsAtAnyBoundaryMakeOneReplyAndABlockLosesOnlyItsLineEnd)
{
    struct Case {
        const char* what;
        QList<QByteArray> payloads;
        QByteArray expected;
    };
    // Put in front of each case with an id two below the first request's, so it belongs to no
    // request of this session and must be skipped.
    const QByteArray junk = hislip_message(HislipType::Data, 0, HISLIP_FIRST_MESSAGE_ID - 2, "stale");
    // The line end is dropped when the reply is one complete block followed by a single line end:
    // "#15hello" announces 5 bytes and has them. "#9000100000abc" announces 100000 bytes and
    // brings three, and "#13abc" is followed by two line ends, so both come back unchanged.
    const std::vector<Case> cases = {
        {"block split inside its header and data", {"#", "15he", "llo\n"}, "#15hello"},
        {"\\r\\n split over two messages", {"#15hello\r", "\n"}, "#15hello"},
        {"line end in an empty-ended reply", {"#13abc\n", ""}, "#13abc"},
        {"block announcing more than arrives", {"#9000100000abc\n"}, "#9000100000abc\n"},
        {"text starting with #", {"#xyz\n"}, "#xyz\n"},
        {"block followed by more than a line end", {"#13abc\n\n"}, "#13abc\n\n"},
        {"binary data holding line ends", {"#16a\nb\r\nc", "\n"}, "#16a\nb\r\nc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawHislipPeer peer(junk + reply_messages(c.payloads));
        HislipSession s("127.0.0.1", peer.port(), "hislip0", 2000);
        s.write("DATA?");
        EXPECT_EQ(s.read_raw(), c.expected);
    }
}

TEST(HislipReplyAssembly, AReplyCutShortByTheTimeOutIsCompletedByTheNextRead)
{
    // 47 bytes in all: a 16-byte header with 14 bytes of payload, then a header with one byte. The
    // last cut, 39, lies nine bytes into the second header.
    const QByteArray whole = reply_messages({"#210abcdefghij", "\n"});
    // Cut inside the first header, inside the first payload, and between the messages.
    for (const int cut : {7, 16 + 5, 16 + 14 + 9}) {
        SCOPED_TRACE(cut);
        RawHislipPeer peer(whole.left(cut));
        HislipSession s("127.0.0.1", peer.port(), "hislip0", 150);
        s.write("DATA?");
        EXPECT_EQ(status_of([&] { s.read_raw(); }), VI_ERROR_TMO);
        peer.send_more(whole.mid(cut));
        s.set_timeout_ms(REPLY_WAIT_MS);
        // No new request is written, so this read has to go on from the bytes kept at the
        // time-out. The block is then complete and loses its line end as usual.
        EXPECT_EQ(s.read_raw(), "#210abcdefghij");
    }
}

TEST(HislipReplyAssembly, ANewRequestDropsTheRestOfAReplyCutShort)
{
    const QByteArray old_reply = reply_messages({"old reply, cut short\n"});
    // The client gets the full header and "old re", six of the 21 payload bytes, before its
    // time-out.
    RawHislipPeer peer(old_reply.left(16 + 6));
    HislipSession s("127.0.0.1", peer.port(), "hislip0", 150);
    s.write("OLD?");
    EXPECT_EQ(status_of([&] { s.read_raw(); }), VI_ERROR_TMO);
    s.write("NEW?");   // message id FIRST + 2
    // The missing 15 bytes come first. The client has to take them as the end of the old payload
    // to find the next header, and then drop that message because its id is not the new request's.
    peer.send_more(old_reply.mid(16 + 6) + reply_messages({"new\n"}, HISLIP_FIRST_MESSAGE_ID + 2));
    s.set_timeout_ms(REPLY_WAIT_MS);
    EXPECT_EQ(s.read_raw(), "new\n");
}

// An Error message in the middle of a reply fails that read; the rest of the reply would come
// without its beginning, so a read without a new request never returns it.
TEST(HislipReplyAssembly, TheRestOfAReplyWhoseReadFailedIsNeverReturned)
{
    // The pieces before and after the Error carry the same message id, so the id alone cannot show
    // that "llo" must be dropped.
    const QByteArray answer = hislip_message(HislipType::Data, 0, HISLIP_FIRST_MESSAGE_ID, "#15he") +
                              hislip_message(HislipType::Error, 0, 0, "device error") +
                              hislip_message(HislipType::DataEnd, 0, HISLIP_FIRST_MESSAGE_ID, "llo\n");
    RawHislipPeer peer(answer);
    HislipSession s("127.0.0.1", peer.port(), "hislip0", 300);
    s.write("DATA?");
    EXPECT_EQ(status_of([&] { s.read_raw(); }), VI_ERROR_IO);
    // The peer keeps the connection open, so the second read finds nothing to return and times
    // out.
    EXPECT_EQ(status_of([&] { s.read_raw(); }), VI_ERROR_TMO);
}

namespace {

// The client side of the protocol by hand, to look at the messages as the simulator sends them.
class RawHislipClient {
public:
    RawHislipClient(int port, quint64 max_message)
    {
        sync_ = connect_to(port);
        send(sync_, hislip_message(HislipType::Initialize, 0, (0x0100u << 16) | 0x5456u, "hislip0"));
        HislipHeader h;
        QByteArray payload;
        // EXPECT and not ASSERT, because the fatal form returns a value-less return statement that
        // a constructor cannot use.
        EXPECT_TRUE(read(sync_, h, payload) && h.type == quint8(HislipType::InitializeResponse));
        async_ = connect_to(port);
        // The id from the InitializeResponse ties this second connection to the first. h is
        // overwritten by the next read, so it has to be used here.
        send(async_, hislip_message(HislipType::AsyncInitialize, 0, h.parameter & 0xFFFF));
        EXPECT_TRUE(read(async_, h, payload) && h.type == quint8(HislipType::AsyncInitializeResponse));
        send(async_, hislip_message(HislipType::AsyncMaximumMessageSize, 0, 0, hislip_u64(max_message)));
        EXPECT_TRUE(read(async_, h, payload) && h.type == quint8(HislipType::AsyncMaximumMessageSizeResponse));
    }
    ~RawHislipClient()
    {
        ::close(sync_);
        ::close(async_);
    }
    // The reply's messages: each payload, and whether every one before the last is Data.
    QList<QByteArray> query(const QByteArray& text, quint32 id, bool& well_formed)
    {
        send(sync_, hislip_message(HislipType::DataEnd, 0, id, text));
        QList<QByteArray> out;
        well_formed = true;
        for (;;) {
            HislipHeader h;
            QByteArray payload;
            // If the server hangs up, the payloads received so far are returned with well_formed
            // false.
            if (!read(sync_, h, payload)) {
                well_formed = false;
                return out;
            }
            out << payload;
            well_formed = well_formed && h.parameter == id;
            if (h.type == quint8(HislipType::DataEnd))
                return out;
            // DataEnd has already returned above, so a message that reaches this line must be
            // plain Data. The flag stays false once one message has failed a check.
            well_formed = well_formed && h.type == quint8(HislipType::Data);
        }
    }

private:
    static int connect_to(int port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(quint16(port));
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    }
    static void send(int fd, const QByteArray& b) { ::send(fd, b.constData(), size_t(b.size()), MSG_NOSIGNAL); }
    static bool read(int fd, HislipHeader& h, QByteArray& payload)
    {
        char head[HISLIP_HEADER_SIZE];
        if (::recv(fd, head, sizeof head, MSG_WAITALL) != qint64(sizeof head) || !hislip_parse_header(head, h))
            return false;
        // Sized to the announced length, so a reused buffer keeps nothing of the previous message,
        // and an empty payload needs no further recv().
        payload.resize(int(h.length));
        return h.length == 0 || ::recv(fd, payload.data(), size_t(payload.size()), MSG_WAITALL) == payload.size();
    }
    int sync_ = -1, async_ = -1;
};

}  // namespace

TEST_F(HislipTest, RepliesAreCutAtTheClientsMaximumWithTheirPiecesInOrder)
{
    // As a block this is "#41000" plus 1000 bytes. With the line end that makes 1007 bytes: 15
    // messages of 64 and a last one of 47.
    inst->block = pattern_bytes(1000);
    // 80 bytes announced: 64 per message, the header's 16 set aside.
    RawHislipClient client(server->port(), 80);
    struct Case {
        QByteArray query;
        QByteArray expected;
    };
    // The mixed lines put a short text before or after the block, so pieces of different replies
    // have to share a message in the right order. The last case fits into a single message.
    const std::vector<Case> cases = {
        {"DATA?\n", ieee_block(inst->block) + "\n"},
        {"DATA?;ECHO? x\n", ieee_block(inst->block) + ";x\n"},
        {"ECHO? a;DATA?\n", "a;" + ieee_block(inst->block) + "\n"},
        {"ECHO? short\n", "short\n"},
    };
    quint32 id = HISLIP_FIRST_MESSAGE_ID;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        bool well_formed = false;
        const QList<QByteArray> payloads = client.query(c.query, id, well_formed);
        // Message ids advance by two per request, as HislipSession's do, and query() checks that
        // the reply carries the id it was sent.
        id += 2;
        EXPECT_TRUE(well_formed);
        QByteArray joined;
        for (int i = 0; i < payloads.size(); ++i) {
            joined += payloads[i];
            if (i + 1 < payloads.size()) {
                EXPECT_EQ(payloads[i].size(), 64);   // every message but the last is full
            }
            EXPECT_LE(payloads[i].size(), 64);
        }
        EXPECT_EQ(joined, c.expected);
    }
}
