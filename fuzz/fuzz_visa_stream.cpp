// The VISA layer's reply framing: line replies, IEEE 488.2 definite-length blocks ("#" headers of
// every digit count, short and over-long counts, "#0"), END-marked and END-less transports.
// Invariants: only VisaError escapes; a reply never holds more bytes than arrived; a well-formed
// block is read whole.

#include "fuzz_support.h"

#include "platform/visa/stream_session.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzBytes in(data, size);
    const uint8_t mode = in.byte();
    std::deque<size_t> chunks;
    for (int i = 0, n = in.byte() % 8; i < n; ++i)
        chunks.push_back(in.byte());
    const QByteArray rest = in.rest();
    // Mode 8 with 2: the rest as the payload of a well-formed block, which must come back whole,
    // header included and line end dropped, however it was cut ("\n" inside included).
    const bool wrap = (mode & 10) == 10;
    const QByteArray block = "#" + QByteArray::number(QByteArray::number(rest.size()).size()) +
                             QByteArray::number(rest.size()) + rest;
    const QByteArray stream = wrap ? block + "\n" : rest;
    auto transport = std::make_unique<MemoryTransport>(stream, chunks, (mode & 1) != 0);
    StreamSession session(QStringLiteral("TCPIP0::127.0.0.1::5025::SOCKET"), std::move(transport), 0);
    qint64 delivered = 0;
    for (int i = 0; i < 4; ++i) {
        try {
            if (mode & 2) {
                const QByteArray raw = session.read_raw();
                if (wrap && i == 0)
                    FUZZ_CHECK(raw == block);
                delivered += raw.size();
            } else {
                const QString text = (mode & 4) ? session.query(QStringLiteral("*IDN?")) : session.read();
                delivered += text.toUtf8().size() > 0 ? 1 : 0;
                FUZZ_CHECK(text.size() <= stream.size());
            }
        } catch (const VisaError&) {
        }
        FUZZ_CHECK(delivered <= stream.size());
    }
    return 0;
}
