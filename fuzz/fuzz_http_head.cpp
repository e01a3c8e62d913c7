// The status lines of the updater's HTTP client, as libcurl hands them over: libcurl reads the
// code, the reason phrase is ours. Invariant: the reason is the rest of the line after the
// version and the code as sent (a stray CR inside it included), without the line end, and
// nothing when the line has no second space.

#include "fuzz_support.h"

#include "update/http_fetch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzBytes in(data, size);
    while (!in.empty()) {
        QByteArray line = in.line();
        const QString reason = status_reason(line + "\r\n");
        FUZZ_CHECK(status_reason(line) == reason);
        while (line.endsWith('\r') || line.endsWith('\n'))
            line.chop(1);
        const QList<QByteArray> parts = line.split(' ');
        FUZZ_CHECK(reason == (parts.size() > 2 ? QString::fromLatin1(parts.mid(2).join(' ')) : QString()));
    }
    return 0;
}
