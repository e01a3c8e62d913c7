#pragma once
// Documents nested as deep as a damaged or hostile file can be.

#include <QByteArray>

// `levels` arrays, one inside the other, around `inner`: nested_arrays(2, "1") is "[[1]]".
inline QByteArray nested_arrays(int levels, const QByteArray& inner = {})
{
    return QByteArray(levels, '[') + inner + QByteArray(levels, ']');
}
