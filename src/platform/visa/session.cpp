/*
 * Measures IEEE 488.2 definite-length blocks from their header and uses that length to cut a lone
 * line end off a whole message.
 */
#include "platform/visa/session.h"

#include <algorithm>

Session::~Session() = default;

qint64 definite_block_length(const char* bytes, qint64 n)
{
    if (n < 2 || bytes[0] != '#' || bytes[1] < '1' || bytes[1] > '9')
        return -1;
    const int width = bytes[1] - '0';
    if (n < 2 + width)
        return -1;
    qint64 length = 0;
    for (int i = 0; i < width; ++i) {
        const char c = bytes[2 + i];
        if (c < '0' || c > '9')
            return -1;
        length = length * 10 + (c - '0');
    }
    // May exceed `n`, since only the header has to be present. "#15hello" gives 2 + 1 + 5 = 8.
    return 2 + width + length;
}

QByteArray block_without_terminator(QByteArray message)
{
    const qint64 block = definite_block_length(message.constData(), message.size());
    if (block < 0 || block > message.size())
        return message;
    const qint64 rest = message.size() - block;
    const char* tail = message.constData() + block;
    // "#15hello\n" has 9 bytes and a block of 8, so the one left over is dropped.
    if (!((rest == 1 && tail[0] == '\n') || (rest == 2 && tail[0] == '\r' && tail[1] == '\n')))
        return message;
    message.truncate(static_cast<int>(block));
    return message;
}
