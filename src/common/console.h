#pragma once
// Console output of the whole program: one UTF-8 line at a time, flushed, from any thread.

#include <QString>
#include <QStringList>

// Writes text plus "\n" to standard output as UTF-8 and flushes. Lines from different threads
// never interleave.
void console_line(const QString& text);

// While alive, every console_line() is also recorded here (it still goes to standard output).
// Several captures may be alive at once; each records the lines printed during its lifetime.
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    QStringList lines() const;
    bool contains(const QString& part) const;  // some recorded line contains part
    void clear();

private:
    friend void console_line(const QString& text);
    QStringList _lines;  // guarded by the console mutex
};
