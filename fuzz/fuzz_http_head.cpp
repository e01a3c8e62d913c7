// The response heads of the updater's HTTP client, line by line as libcurl hands them over:
// status lines and reasons, Content-Length and Location fields, interim and redirect heads.
// Invariants: a head ends as the final one exactly when its status is neither interim nor a
// redirect with a Location; the final head's status, reason and length are those of its own
// status line and fields (the reason without the line end); no line outside a head changes what
// was read.

#include "fuzz_support.h"

#include "update/http_fetch.h"

#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzBytes in(data, size);
    HeadParser parser;
    bool in_head = false;
    long status = 0;
    std::optional<QByteArray> length;
    bool location = false;
    while (!in.empty()) {
        QByteArray line = in.line();
        const HeadParser::Line kind = parser.feed(line + "\r\n");
        while (line.endsWith('\r') || line.endsWith('\n'))
            line.chop(1);
        if (line.startsWith("HTTP/")) {
            FUZZ_CHECK(kind == HeadParser::Line::FIELD);
            in_head = true;
            const QList<QByteArray> parts = line.split(' ');
            status = parts.size() > 1 ? parts[1].toLong() : 0;
            length.reset();
            location = false;
            FUZZ_CHECK(parser.status == status);
            // The reason is the rest of the line as sent (a stray CR inside it included), without
            // the line end.
            FUZZ_CHECK(parser.reason == QString::fromLatin1(parts.mid(2).join(' ')));
            continue;
        }
        if (!in_head) {
            FUZZ_CHECK(kind == HeadParser::Line::OUTSIDE);
            continue;
        }
        if (line.isEmpty()) {
            in_head = false;
            const bool passed = (status >= 100 && status < 200) ||
                                (location && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308));
            FUZZ_CHECK(kind == (passed ? HeadParser::Line::PASSED_OVER : HeadParser::Line::FINAL));
            FUZZ_CHECK(parser.status == status);
            FUZZ_CHECK(parser.content_length == length);
            continue;
        }
        FUZZ_CHECK(kind == HeadParser::Line::FIELD);
        const int colon = line.indexOf(':');
        const QByteArray name = colon > 0 ? line.left(colon).trimmed().toLower() : QByteArray();
        if (name == "content-length")
            length = line.mid(colon + 1).trimmed();
        else if (name == "location")
            location = true;
        FUZZ_CHECK(parser.content_length == length);
    }
    return 0;
}
