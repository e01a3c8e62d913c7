#pragma once
// What the simulators met and do not implement, gathered for the whole test program.
//
// Every simulator notes each command it does not implement here as well as in its own
// unknown_commands(); both keep the latest notes within the bounds of a BoundedLog. The test listener (tests/support) takes the notes at the end of each test
// and fails the test for every one it did not declare:
//
//   expect_unknown_commands({"BOGUS?", "NOPE 1"});   // this test sends them on purpose
//
// A declared text matches a command exactly (letter case included); one ending in "*" matches
// every command that begins with the text before it.

#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

// The latest entries within a bound in number and bytes: older ones are dropped first, the latest is
// always kept, so a long demo or soak that meets many (and large) messages keeps its memory flat.
// Not locked: its owner locks it.
template <typename T>
class BoundedLog {
public:
    static constexpr size_t MAX_ENTRIES = 10000;
    static constexpr qint64 MAX_BYTES = qint64(8) << 20;

    explicit BoundedLog(std::function<qint64(const T&)> bytes_of) : bytes_of_(std::move(bytes_of)) {}

    // Appends; hands each entry dropped to stay within the bounds to `dropped` (when given).
    void push(T value, const std::function<void(const T&)>& dropped = {})
    {
        bytes_ += bytes_of_(value);
        entries_.push_back(std::move(value));
        while (entries_.size() > 1 && (entries_.size() > MAX_ENTRIES || bytes_ > MAX_BYTES)) {
            bytes_ -= bytes_of_(entries_.front());
            if (dropped)
                dropped(entries_.front());
            entries_.pop_front();
        }
    }
    const std::deque<T>& entries() const { return entries_; }
    void clear()
    {
        std::deque<T>().swap(entries_);   // its memory goes too
        bytes_ = 0;
    }

private:
    std::function<qint64(const T&)> bytes_of_;
    std::deque<T> entries_;
    qint64 bytes_ = 0;
};

// The memory a text takes.
inline qint64 text_bytes(const QString& text)
{
    return qint64(text.size()) * qint64(sizeof(QChar));
}

struct SimUnknownCommand {
    QString simulator;   // the simulator's name, e.g. "Keysight Technologies E36312A"
    QString command;     // as received
};

class SimRegistry {
public:
    static SimRegistry& instance();

    void note_unknown_command(const QString& simulator, const QString& command);
    void expect_unknown_commands(const QStringList& commands);
    // The notes since the last call that no declaration covers; clears notes and declarations.
    std::vector<SimUnknownCommand> take_undeclared();
    // Forgets notes and declarations (a new test begins).
    void reset();
    // The notes kept now (bounded as a BoundedLog).
    size_t kept_notes();

private:
    SimRegistry() = default;
    bool _declared(const QString& command) const;
    void _clear();

    // Simulators note from their own threads while the test thread takes the notes.
    std::mutex mutex_;
    BoundedLog<SimUnknownCommand> notes_{
        [](const SimUnknownCommand& n) { return text_bytes(n.simulator) + text_bytes(n.command); }};
    // Notes dropped by the bound that no declaration covered when they went: they still fail the test.
    int dropped_undeclared_ = 0;
    SimUnknownCommand last_dropped_;
    QStringList declared_;
};

// The test that calls it sends these commands to a simulator on purpose.
void expect_unknown_commands(const QStringList& commands);
