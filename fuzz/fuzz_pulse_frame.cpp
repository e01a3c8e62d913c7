// The pulse board's frame codec. Invariants: a decoded frame is exactly the bytes that
// build_frame makes of its fields (address aside, which the reader does not check); the reader
// consumes no more than it was given; a single-bit change of a valid frame is refused unless
// what the reader takes from it is a valid frame in its own right.

#include "fuzz_support.h"

#include "devices/pulse_generator.h"

namespace {

// A frame the reader accepted out of `before` (what it held and what it was given), leaving
// `after`: it is exactly the bytes build_frame makes of the reply's fields (address aside), after
// whatever the reader skipped to reach its head. Returns the bytes taken off the buffer.
int check_accepted_frame(const QByteArray& before, const QByteArray& after, const VorlanReply& reply)
{
    FUZZ_CHECK(after.size() <= before.size());
    const int left = before.size() - after.size();
    FUZZ_CHECK(left >= 10);
    FUZZ_CHECK(before.mid(left) == after);
    // The frame's start: the head whose length field ends the frame where the reader stopped.
    const QByteArray taken = before.left(left);
    int start = -1;
    for (int s = 0; s + 10 <= taken.size(); ++s) {
        const int len = quint8(taken[s + 4]) | (quint8(taken[s + 5]) << 8);
        if (quint8(taken[s]) == VorlanComProtocol::FRAME_HEAD_1 && quint8(taken[s + 1]) == VorlanComProtocol::FRAME_HEAD_2 &&
            s + len + 10 == taken.size()) {
            start = s;
            break;
        }
    }
    FUZZ_CHECK(start >= 0);
    const QByteArray frame = taken.mid(start);
    const int len = frame.size() - 10;
    FUZZ_CHECK(reply.command == quint8(frame[3]));
    QByteArray data_field;
    if (len >= 1)
        data_field = QByteArray(1, char(reply.status)) + reply.payload;
    FUZZ_CHECK(data_field.size() == len);
    VorlanComProtocol builder;
    QByteArray rebuilt = builder.build_frame(reply.command, data_field);
    rebuilt[2] = frame[2];
    const QByteArray body = rebuilt.mid(2, 4 + len);
    const quint16 crc = VorlanComProtocol::calc_crc16(body);
    rebuilt[6 + len] = char(crc & 0xFF);
    rebuilt[7 + len] = char(crc >> 8);
    FUZZ_CHECK(rebuilt == frame);
    return left;
}

// Feeds the pieces; each decoded frame must re-encode to the bytes it was read from.
void decode_stream(FuzzBytes& in)
{
    VorlanComProtocol protocol;
    qint64 fed = 0;
    qint64 consumed = 0;
    while (!in.empty()) {
        const QByteArray piece = in.take(size_t(in.byte()) + 1);
        const QByteArray before = protocol.rx_buffer + piece;
        fed += piece.size();
        const auto reply = protocol.parse_response(piece);
        FUZZ_CHECK(protocol.rx_buffer.size() <= before.size());
        if (!reply)
            continue;
        consumed += check_accepted_frame(before, protocol.rx_buffer, *reply);
        FUZZ_CHECK(consumed <= fed);
    }
}

// A valid frame from the input's fields, then every single-bit change of it.
void flip_bits(FuzzBytes& in)
{
    VorlanComProtocol protocol;
    const int cmd = in.byte();
    const QByteArray data = in.take(in.byte() % (VorlanComProtocol::MAX_REPLY_DATA + 1));
    const QByteArray frame = protocol.build_frame(cmd, data);
    {
        VorlanComProtocol fresh;
        const auto ok = fresh.parse_response(frame);
        FUZZ_CHECK(ok.has_value());
        FUZZ_CHECK(ok->command == cmd);
        FUZZ_CHECK(fresh.rx_buffer.isEmpty());
    }
    for (int bit = 0; bit < frame.size() * 8; ++bit) {
        QByteArray changed = frame;
        changed[bit / 8] = char(changed[bit / 8] ^ (1 << (bit % 8)));
        VorlanComProtocol fresh;
        const auto r = fresh.parse_response(changed);
        // The changed frame itself never passes its CRC and tail, but the bytes it carries can
        // hold a valid frame of their own: a shorter length field, or a changed head, leads the
        // reader to one (a fuzzer fills in its CRC and tail). Whatever is accepted is such a frame.
        if (r)
            check_accepted_frame(changed, fresh.rx_buffer, *r);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzBytes in(data, size);
    if (in.byte() & 1)
        flip_bits(in);
    else
        decode_stream(in);
    return 0;
}
