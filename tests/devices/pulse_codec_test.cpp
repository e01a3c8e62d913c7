// The VorlanCom frame codec: CRC, request frames and the reply parser, checked against the
// protocol's worked examples and against frames built by the simulated board's own encoder.

#include <gtest/gtest.h>

#include <QByteArray>

#include <optional>
#include <vector>

#include "devices/pulse_generator.h"
#include "sim/sim.h"

namespace {

// fromHex skips characters that are not hex digits, so the literals below may use spaces to set
// fields apart.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text));
}

std::string spaced(const QByteArray& bytes)
{
    return bytes.toHex(' ').toUpper().toStdString();
}

}  // namespace

// 0x31C3 is the known check value of CRC-16/XMODEM: polynomial 0x1021, initial value 0, no bit
// reflection. With that start value an empty input must give 0.
TEST(PulseCodec, CrcCheckValueTableAndEmptyInput)
{
    EXPECT_EQ(VorlanComProtocol::calc_crc16("123456789"), 0x31C3);
    EXPECT_EQ(VorlanComProtocol::calc_crc16(QByteArray()), 0);
    const auto& t = VorlanComProtocol::crc_table();
    // Entry 1 is the polynomial itself, entry 2 is entry 1 shifted left by one bit, and entry 3 is
    // their XOR: 0x1021 ^ 0x2042 = 0x3063.
    EXPECT_EQ(t[0], 0x0000);
    EXPECT_EQ(t[1], 0x1021);
    EXPECT_EQ(t[2], 0x2042);
    EXPECT_EQ(t[3], 0x3063);
    EXPECT_EQ(t[255], 0x1EF0);
    // The simulated board computes it bit by bit: both agree on arbitrary input.
    const QByteArray noise = hex("00FF1021AA557D0102030405060708090A0B");
    EXPECT_EQ(VorlanComProtocol::calc_crc16(noise), SimPulseBoard::crc16(noise));
    // Header AA 55 and tail AA 7D begin with the same byte, so a lone AA does not tell a parser
    // where a frame starts.
    EXPECT_EQ(VorlanComProtocol::FRAME_HEAD_1, VorlanComProtocol::FRAME_TAIL_1);
}

TEST(PulseCodec, WorkedRequestFrames)
{
    VorlanComProtocol p;
    // A frame is AA 55, address 01, command, length as two little-endian bytes, data, two CRC
    // bytes, then AA 7D: ten bytes plus the data. In the SET_FREQ row 04 00 is the length, 00 00
    // 7A 44 the float 1000.0 and 43 CE the CRC.
    const struct {
        int cmd;
        QByteArray data;
        const char* frame;
    } rows[] = {
        {int(VorlanCommand::START), {}, "AA550110 0000D735AA7D"},
        {int(VorlanCommand::GET_STATUS), {}, "AA550120 000072F0AA7D"},
        {int(VorlanCommand::SET_BIAS), hex("01"), "AA550107 0100016DDCAA7D"},
        {int(VorlanCommand::SET_FREQ), vorlan_f32(1000.0), "AA550102 04000000 7A4443CEAA7D"},
        {int(VorlanCommand::SET_MODE), vorlan_u8(int(PulseMode::BURST)), "AA550101 010001F4FBAA7D"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.frame);
        const QByteArray expected = hex(QByteArray(r.frame).replace(' ', "").constData());
        EXPECT_EQ(spaced(p.build_frame(r.cmd, r.data)), spaced(expected));
        // The simulator's encoder must match the same literals, because the parser tests below
        // take many of their input frames from it.
        EXPECT_EQ(spaced(SimPulseBoard::frame(r.cmd, r.data)), spaced(expected));
    }
    EXPECT_EQ(p.build_frame(0x20).mid(4, 2), hex("0000"));
    EXPECT_EQ(p.build_frame(0x20).size(), 10);
}

TEST(PulseCodec, BuildFrameRefusesWhatItCannotFrame)
{
    VorlanComProtocol p;
    // The command has one byte and the length two. Cutting 256 or 65536 down to fit would put 0 on
    // the wire, so build_frame throws instead; 65535 is the largest length that fits.
    EXPECT_THROW(p.build_frame(256), std::invalid_argument);
    EXPECT_THROW(p.build_frame(-1), std::invalid_argument);
    EXPECT_THROW(p.build_frame(1, QByteArray(65536, '\0')), std::invalid_argument);
    EXPECT_EQ(p.build_frame(1, QByteArray(65535, '\0')).size(), 65535 + 10);
}

TEST(PulseCodec, PayloadFieldsAreLittleEndianAndU32Refuses)
{
    EXPECT_EQ(spaced(vorlan_f32(0.1)), "CD CC CC 3D");
    EXPECT_EQ(spaced(vorlan_f32(1000.0)), "00 00 7A 44");
    // 0.1 has no exact float, and reading the field back widens the float to double unchanged, so
    // the result is not 0.1.
    EXPECT_DOUBLE_EQ(vorlan_read_f32(vorlan_f32(0.1), 0), 0.10000000149011612);
    EXPECT_EQ(spaced(vorlan_u64(60000000000ULL)), "00 58 47 F8 0D 00 00 00");
    EXPECT_EQ(spaced(vorlan_u16(10000)), "10 27");
    EXPECT_EQ(spaced(vorlan_u32(0)), "00 00 00 00");
    EXPECT_EQ(spaced(vorlan_u32(4294967295LL)), "FF FF FF FF");
    // The argument is wider than the field, so the range is checked before narrowing: otherwise -1
    // would go out as FF FF FF FF, the same bytes as 4294967295.
    EXPECT_THROW(vorlan_u32(-1), std::out_of_range);
    EXPECT_THROW(vorlan_u32(4294967296LL), std::out_of_range);
}

TEST(PulseCodec, EnumerationsConvertByValueAndRefuseOthers)
{
    EXPECT_EQ(pulse_state_from(2), PulseState::PAUSED);
    EXPECT_EQ(int(PulseState::PAUSED), 2);
    EXPECT_EQ(int(PulseMode::BURST), 1);
    EXPECT_THROW(pulse_state_from(5), EnumValueError);
    EXPECT_THROW(pulse_mode_from(2), EnumValueError);
    EXPECT_THROW(bias_setting_from(2), EnumValueError);
    try {
        pulse_state_from(7);
    } catch (const EnumValueError& e) {
        EXPECT_STREQ(e.what(), "7 is not a valid PulseState");
    }
    const PulseParams p;
    EXPECT_EQ(p.mode, PulseMode::CONTINUOUS);
    EXPECT_EQ(p.frequency, 1000.0);
    EXPECT_EQ(p.pulse_width, 1000);
    EXPECT_EQ(p.dead_time, 100);
    EXPECT_EQ(p.bias, BiasSetting::BIAS_0V);
    EXPECT_EQ(p.start_delay, 0);
    EXPECT_EQ(p.pulse_interval, 1000);
    EXPECT_EQ(p.pulse_count, 1);
    EXPECT_EQ(p.pulse_output, 0u);
    PulseParams wide;
    // 60 s in nanoseconds needs more than 32 bits, so the field must be 64 bits wide.
    wide.pulse_width = 60000000000LL;
    EXPECT_EQ(wide.pulse_width, 60000000000LL);
    const PulseStatus s;
    EXPECT_EQ(s.state, PulseState::IDLE);
    EXPECT_FALSE(s.output_enabled);
    EXPECT_EQ(s.pulse_output, 0u);
    EXPECT_EQ(s.total_pulses, 0u);
}

// ---- the reply parser, fed chunk by chunk ----

namespace {

struct Expect {
    std::optional<VorlanReply> reply;   // the result of this call
    int left;                           // bytes held afterwards
};

struct StreamCase {
    const char* name;
    std::vector<QByteArray> chunks;     // one parse_response call each (an empty chunk: no new bytes)
    std::vector<Expect> expect;
};

// The status byte leads the data on the wire but is a separate field in the reply, so the payload
// given here leaves it out.
VorlanReply r(int cmd, int status, const QByteArray& payload = {})
{
    return {cmd, status, payload};
}

const QByteArray START_OK = hex("AA5501100100 00C686AA7D");   // status OK, no payload

}  // namespace

TEST(PulseCodec, ReplyParserStreamTable)
{
    // Length 0B is 11: status 00, then state 01, output 01 and the counts 100 and 1000 as
    // little-endian u32. The whole frame is 21 bytes.
    const QByteArray status_reply = hex("AA5501200B00000101640000 00E8030000 06A9AA7D");
    const QByteArray status_bit7 = hex("AA5501A00B00000101640000 00E8030000 78FEAA7D");
    const QByteArray empty_reply = SimPulseBoard::frame(0x10, {});   // N = 0
    const QByteArray one_byte = SimPulseBoard::frame(0x11, hex("04"));
    QByteArray long_data(256, '\x07');
    long_data[0] = 0;
    const QByteArray n256 = SimPulseBoard::frame(0x21, long_data);
    QByteArray n257 = SimPulseBoard::frame(0x21, QByteArray(257, '\0'));
    QByteArray bad_crc = START_OK;
    // Byte 7 is the first CRC byte, after six head bytes and the status; C6 becomes C7.
    bad_crc[7] = char(bad_crc[7] ^ 0x01);
    QByteArray bad_tail = START_OK;
    bad_tail[10] = char(0x7E);
    const QByteArray addr2 = SimPulseBoard::frame(0x10, hex("00"), 2);
    const QByteArray cmd90 = SimPulseBoard::frame(0x90, hex("00"));
    // A false header whose length (5) is believable: held until 15 bytes, then the CRC fails.
    const QByteArray false_header = hex("AA550120050011223344");

    // The parser leaves its buffer alone until ten bytes are held, so five stray bytes and four of
    // a frame stay as 9. After that it drops bytes before a header and waits for the full length.
    // A length above 256, a wrong CRC or a wrong tail empties the whole buffer, good frames behind
    // it included. One call returns at most one reply; another call, even with an empty chunk,
    // fetches the next.
    const std::vector<StreamCase> cases = {
        {"10-byte reply, 9 bytes then the 10th", {empty_reply.left(9), empty_reply.mid(9)},
         {{std::nullopt, 9}, {r(0x10, 0), 0}}},
        {"one stray byte is dropped", {hex("00") + START_OK}, {{r(0x10, 0), 0}}},
        {"AA AA 55: the first AA is dropped", {hex("AA") + START_OK}, {{r(0x10, 0), 0}}},
        {"five stray bytes and 4 of a frame keep all 9", {hex("0102030405") + START_OK.left(4), START_OK.mid(4)},
         {{std::nullopt, 9}, {r(0x10, 0), 0}}},
        {"split after the length field waits", {status_reply.left(6), status_reply.mid(6, 5), status_reply.mid(11)},
         {{std::nullopt, 6}, {std::nullopt, 11}, {r(0x20, 0, hex("0101640000 00E8030000")), 0}}},
        {"two replies in one read", {START_OK + status_reply, {}},
         {{r(0x10, 0), status_reply.size()}, {r(0x20, 0, hex("0101640000 00E8030000")), 0}}},
        {"N = 257 empties the buffer and loses the frame after it", {n257.left(10) + START_OK, {}},
         {{std::nullopt, 0}, {std::nullopt, 0}}},
        {"N = 256 is accepted", {n256}, {{r(0x21, 0, long_data.mid(1)), 0}}},
        {"wrong CRC empties the buffer", {bad_crc + START_OK}, {{std::nullopt, 0}}},
        {"tail AA 7E empties the buffer", {bad_tail}, {{std::nullopt, 0}}},
        {"address 02 is accepted", {addr2}, {{r(0x10, 0), 0}}},
        {"N = 0 is OK with no payload", {empty_reply}, {{r(0x10, 0), 0}}},
        {"N = 1 is the status alone", {one_byte}, {{r(0x11, 4), 0}}},
        {"command 0x90 is handed on unmasked", {cmd90}, {{r(0x90, 0), 0}}},
        {"bit 7 reply of the status query", {status_bit7}, {{r(0xA0, 0, hex("0101640000 00E8030000")), 0}}},
        {"false header in noise holds, then the CRC rejects it", {hex("33") + false_header, hex("5566778899")},
         {{std::nullopt, 10}, {std::nullopt, 0}}},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new parser for each row, since held bytes carry over from call to call.
        VorlanComProtocol p;
        ASSERT_EQ(c.chunks.size(), c.expect.size());
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            SCOPED_TRACE(i);
            const std::optional<VorlanReply> got = p.parse_response(c.chunks[i]);
            ASSERT_EQ(got.has_value(), c.expect[i].reply.has_value());
            if (got) {
                EXPECT_EQ(got->command, c.expect[i].reply->command);
                EXPECT_EQ(got->status, c.expect[i].reply->status);
                EXPECT_EQ(spaced(got->payload), spaced(c.expect[i].reply->payload));
            }
            // A call without a reply can mean waiting or discarding; the count of held bytes tells
            // the two apart, as in 9 against 0.
            EXPECT_EQ(p.rx_buffer.size(), c.expect[i].left);
        }
    }
}
