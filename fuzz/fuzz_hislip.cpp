// HiSLIP message parsing in the client: headers, payload lengths, message ids, Data/DataEnd,
// Error/FatalError, fed as the synchronous channel's byte stream. The first byte picks whether
// the input also answers the Initialize handshake or a well-formed handshake precedes it.
// Invariants: only VisaError escapes; a reply never holds more bytes than arrived.

#include "fuzz_support.h"

#include "platform/visa/hislip_session.h"

#include <memory>

namespace {

QByteArray handshake_sync()
{
    return hislip_message(HislipType::InitializeResponse, 0, (0x0100u << 16) | 7u);
}

QByteArray handshake_async()
{
    return hislip_message(HislipType::AsyncInitializeResponse, 0, 0x12345678u) +
           hislip_message(HislipType::AsyncMaximumMessageSizeResponse, 0, 0, hislip_u64(1u << 20));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzBytes in(data, size);
    const uint8_t mode = in.byte();
    std::deque<size_t> chunks;
    for (int i = 0, n = in.byte() % 8; i < n; ++i)
        chunks.push_back(size_t(in.byte()) + 1);
    const QByteArray input = in.rest();
    const QByteArray sync = (mode & 1) ? input : handshake_sync() + input;
    int opened = 0;
    auto open = [&](int) -> std::unique_ptr<Transport> {
        if (opened++ == 0)
            return std::make_unique<MemoryTransport>(sync, chunks);
        return std::make_unique<MemoryTransport>(handshake_async());
    };
    try {
        HislipSession session(open, QStringLiteral("127.0.0.1"), HISLIP_DEFAULT_PORT, QStringLiteral("hislip0"), 0);
        for (int i = 0; i < 4; ++i) {
            try {
                const QByteArray raw = (mode & 2) ? session.read_raw() : session.query(QStringLiteral("*IDN?")).toUtf8();
                FUZZ_CHECK(raw.size() <= input.size() * 3 + 3);  // UTF-8 replacement may triple a byte
            } catch (const VisaError&) {
            }
        }
    } catch (const VisaError&) {
    }
    // Header parsing on its own, on every 16-byte window.
    for (int off = 0; off + HISLIP_HEADER_SIZE <= input.size() && off < 64; ++off) {
        HislipHeader h;
        if (hislip_parse_header(input.constData() + off, h))
            FUZZ_CHECK(input[off] == 'H' && input[off + 1] == 'S');
    }
    return 0;
}
