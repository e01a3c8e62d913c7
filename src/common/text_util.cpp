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
    if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0)
        return QChar(0xFEFF) + QString::fromUtf8(data + 3, size - 3);
    return QString::fromUtf8(data, size);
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
    if (n < 0)
        n = std::max(0, code_point_length(s) + n);
    int i = 0;
    for (; n > 0 && i < s.size(); --n)
        i = next_code_point(s, i);
    return s.left(i);
}
