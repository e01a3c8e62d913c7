// The VISA layer's reply framing: line replies, IEEE 488.2 definite-length blocks ("#" headers of
// every digit count, short and over-long counts, "#0"), END-marked and END-less transports.
// Invariants: only VisaError escapes; a reply never holds more bytes than arrived.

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
    const QByteArray stream = in.rest();
    auto transport = std::make_unique<MemoryTransport>(stream, chunks, (mode & 1) != 0);
    StreamSession session(QStringLiteral("TCPIP0::127.0.0.1::5025::SOCKET"), std::move(transport), 0);
    qint64 delivered = 0;
    for (int i = 0; i < 4; ++i) {
        try {
            if (mode & 2) {
                const QByteArray raw = session.read_raw();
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
