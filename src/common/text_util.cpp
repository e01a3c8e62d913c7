/*
 * Decodes UTF-8 into QString and trims, counts and cuts text by code point instead of by UTF-16
 * unit. Both decoders finish in the utf8_text that takes a pointer and a size, the strict one only
 * after its own pass has accepted the bytes. Counting and cutting step through the same helper, so
 * they agree on where a character ends.
 */
#include "common/text_util.h"

#include <algorithm>
#include <cstring>

// Every member of the set is in the BMP.
bool is_python_whitespace(uint c)
{
    switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x001C: case 0x001D: case 0x001E: case 0x001F: case 0x0020:
    case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

QString utf8_text(const char* data, int size)
{
    // QString::fromUtf8 drops one leading U+FEFF, so all of them are taken here: a second one
    // would otherwise meet the same fate.
    QString marks;
    // The size test comes first, so memcmp never reads past a buffer shorter than three bytes.
    while (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
        marks += QChar(0xFEFF);
        data += 3;
        size -= 3;
    }
    return marks + QString::fromUtf8(data, size);
}

QString utf8_text(const std::string& s)
{
    return utf8_text(s.data(), static_cast<int>(s.size()));
}

namespace {

// UTF-16 index of the code point after the one starting at i; a lone surrogate counts as one.
int next_code_point(const QString& s, int i)
{
    if (s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate())
        return i + 2;
    return i + 1;
}

}  // namespace

QString strip_whitespace(const QString& s)
{
    int begin = 0;
    int end = s.size();
    // In an all-white string begin runs up to end, the second loop has nothing to do, and the
    // result is empty.
    while (begin < end && is_python_whitespace(s.at(begin).unicode()))
        ++begin;
    while (end > begin && is_python_whitespace(s.at(end - 1).unicode()))
        --end;
    return s.mid(begin, end - begin);
}

int code_point_length(const QString& s)
{
    int n = 0;
    for (int i = 0; i < s.size(); i = next_code_point(s, i))
        ++n;
    return n;
}

QString left_chars(const QString& s, int n)
{
    // A count from the end becomes one from the start: -1 on three code points gives 2, and -5
    // gives 0 instead of going negative.
    if (n < 0)
        n = std::max(0, code_point_length(s) + n);
    int i = 0;
    for (; n > 0 && i < s.size(); --n)
        i = next_code_point(s, i);
    return s.left(i);
}

std::optional<QString> decode_utf8_strict(const QByteArray& bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const int n = bytes.size();
    for (int i = 0; i < n;) {
        const unsigned char b = p[i];
        int extra = 0;
        uint cp = 0;
        // The smallest code point that needs this many bytes. E0 80 80 decodes to 0, which is
        // below 0x800, so the overlong form is refused.
        uint min = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            extra = 1, cp = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2, cp = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3, cp = b & 0x07, min = 0x10000;
        } else {
            return std::nullopt;
        }
        for (int k = 1; k <= extra; ++k) {
            if (i + k >= n || (p[i + k] & 0xC0) != 0x80)
                return std::nullopt;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        i += extra + 1;
    }
    return utf8_text(bytes.constData(), n);
}
