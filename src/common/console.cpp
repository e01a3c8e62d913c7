/*
 * Prints lines and copies each one to the live captures. Captures enter a shared list on
 * construction and leave it on destruction, and one mutex guards that list, the printing and the
 * recorded lines.
 */
#include "common/console.h"

#include <QByteArray>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

// One lock for standard output and the capture list, so a recorded line and the printed line
// always appear in the same order.
std::mutex& console_mutex()
{
    // Created on first use, so it is ready even for callers that run during static initialisation.
    static std::mutex m;
    return m;
}

std::vector<ConsoleCapture*>& captures()
{
    static std::vector<ConsoleCapture*> list;
    return list;
}

}  // namespace

void console_line(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    bytes.append('\n');
    // The mutex is not recursive: code that holds it must not call console_line.
    std::lock_guard<std::mutex> lock(console_mutex());
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
    // Still under the lock, so no capture can finish its destructor during the loop.
    for (ConsoleCapture* capture : captures())
        capture->_lines.append(text);
}

ConsoleCapture::ConsoleCapture()
{
    std::lock_guard<std::mutex> lock(console_mutex());
    captures().push_back(this);
}

ConsoleCapture::~ConsoleCapture()
{
    std::lock_guard<std::mutex> lock(console_mutex());
    auto& list = captures();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

QStringList ConsoleCapture::lines() const
{
    std::lock_guard<std::mutex> lock(console_mutex());
    return _lines;
}

bool ConsoleCapture::contains(const QString& part) const
{
    std::lock_guard<std::mutex> lock(console_mutex());
    return std::any_of(_lines.begin(), _lines.end(), [&](const QString& line) { return line.contains(part); });
}

void ConsoleCapture::clear()
{
    std::lock_guard<std::mutex> lock(console_mutex());
    _lines.clear();
}
