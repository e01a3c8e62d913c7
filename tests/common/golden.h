#pragma once
// Access to the checked-in golden tables of tests/data/common (made by make_golden.py).

#include <QByteArray>
#include <QFile>
#include <QString>

#include "common/text_util.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>

inline QString golden_path(const QString& name)
{
    return QStringLiteral(TORVANE_TEST_DATA_DIR "/common/") + name;
}

// The file's bytes; empty when it is missing (tests check for that first).
inline QByteArray golden_bytes(const QString& name)
{
    QFile file(golden_path(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

inline nlohmann::ordered_json golden_json(const QString& name)
{
    const QByteArray bytes = golden_bytes(name);
    return nlohmann::ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size());
}

inline double double_from_bits(std::uint64_t bits)
{
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

inline std::uint64_t bits_of(double d)
{
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

// UTF-8 -> QString keeping a leading U+FEFF.
inline QString qs(const std::string& s)
{
    return utf8_text(s);
}
