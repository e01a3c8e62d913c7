// The program-wide notes of commands the simulators do not implement.
#include "sim/sim_registry.h"

SimRegistry& SimRegistry::instance()
{
    static SimRegistry registry;
    return registry;
}

void SimRegistry::note_unknown_command(const QString& simulator, const QString& command)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The callback runs inside push while mutex_ is held, so it may call only helpers that do not
    // lock. A dropped note is judged by the declarations in force at that moment.
    notes_.push({simulator, command}, [this](const SimUnknownCommand& n) {
        if (!_declared(n.command)) {
            ++dropped_undeclared_;
            last_dropped_ = n;
        }
    });
}

void SimRegistry::expect_unknown_commands(const QStringList& commands)
{
    std::lock_guard<std::mutex> lock(mutex_);
    declared_ << commands;
}

bool SimRegistry::_declared(const QString& command) const
{
    for (const QString& d : declared_) {
        // "APPL*" covers "APPL CH1,5" and "APPL? CH1" because only the text before the star is
        // compared; a lone "*" leaves an empty prefix and covers every command.
        if (d.endsWith('*') ? command.startsWith(d.left(d.size() - 1)) : command == d)
            return true;
    }
    return false;
}

std::vector<SimUnknownCommand> SimRegistry::take_undeclared()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SimUnknownCommand> out;
    // Dropped notes come back as one entry naming the latest: three of them read "X (and 2 more
    // not kept)".
    if (dropped_undeclared_ > 0) {
        out.push_back({last_dropped_.simulator,
                       QStringLiteral("%1 (and %2 more not kept)").arg(last_dropped_.command).arg(dropped_undeclared_ - 1)});
    }
    for (const SimUnknownCommand& n : notes_.entries()) {
        if (!_declared(n.command))
            out.push_back(n);
    }
    _clear();
    return out;
}

void SimRegistry::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    _clear();
}

// The caller holds mutex_. Notes, drop count and declarations go together, so none leaks into the
// next test.
void SimRegistry::_clear()
{
    notes_.clear();
    dropped_undeclared_ = 0;
    last_dropped_ = {};
    declared_.clear();
}

size_t SimRegistry::kept_notes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return notes_.entries().size();
}

void expect_unknown_commands(const QStringList& commands)
{
    SimRegistry::instance().expect_unknown_commands(commands);
}
