#include "platform/visa/session.h"

#include <algorithm>

Session::~Session() = default;

QByteArray block_without_terminator(const QByteArray& message)
{
    if (message.size() < 2 || message[0] != '#' || message[1] < '1' || message[1] > '9')
        return message;
    const int width = message[1] - '0';
    if (message.size() < 2 + width)
        return message;
    qint64 length = 0;
    for (int i = 0; i < width; ++i) {
        const char c = message[2 + i];
        if (c < '0' || c > '9')
            return message;
        length = length * 10 + (c - '0');
    }
    const qint64 block = 2 + width + length;
    const QByteArray rest = message.mid(static_cast<int>(std::min<qint64>(block, message.size())));
    if (block > message.size() || (rest != "\n" && rest != "\r\n"))
        return message;
    return message.left(static_cast<int>(block));
}
