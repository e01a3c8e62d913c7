#pragma once
// Text helpers with Python's str semantics.

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>

// Python str.strip(): removes Python's white-space set (which QString::trimmed() does not match:
// it includes U+001C..U+001F, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028/9, U+202F, U+205F, U+3000).
QString strip_whitespace(const QString& s);

// Python's str.isspace() for one code point.
bool is_python_whitespace(uint code_point);

// QString::fromUtf8 that keeps a leading U+FEFF (QString::fromUtf8 drops it as a byte-order mark).
QString utf8_text(const char* data, int size);
QString utf8_text(const std::string& s);

// Python s[:n]: the first n code points (negative n drops -n code points from the end).
QString left_chars(const QString& s, int n);

// Python len(s): code points, a surrogate pair counts once.
int code_point_length(const QString& s);

// Python's bytes.decode("utf-8") (strict): nullopt for an invalid sequence (overlong forms,
// surrogates and values above U+10FFFF included), where QString::fromUtf8 would substitute U+FFFD.
// A leading U+FEFF is kept.
std::optional<QString> decode_utf8_strict(const QByteArray& bytes);
