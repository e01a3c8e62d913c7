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
    notes_.push_back({simulator, command});
}

void SimRegistry::expect_unknown_commands(const QStringList& commands)
{
    std::lock_guard<std::mutex> lock(mutex_);
    declared_ << commands;
}

bool SimRegistry::_declared(const QString& command) const
{
    for (const QString& d : declared_) {
        if (d.endsWith('*') ? command.startsWith(d.left(d.size() - 1)) : command == d)
            return true;
    }
    return false;
}

std::vector<SimUnknownCommand> SimRegistry::take_undeclared()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SimUnknownCommand> out;
    for (const SimUnknownCommand& n : notes_) {
        if (!_declared(n.command))
            out.push_back(n);
    }
    notes_.clear();
    declared_.clear();
    return out;
}

void SimRegistry::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    notes_.clear();
    declared_.clear();
}

void expect_unknown_commands(const QStringList& commands)
{
    SimRegistry::instance().expect_unknown_commands(commands);
}
