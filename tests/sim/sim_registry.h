#pragma once
// What the simulators met and do not implement, gathered for the whole test program.
//
// Every simulator notes each command it does not implement here as well as in its own
// unknown_commands(). The test listener (tests/support) takes the notes at the end of each test
// and fails the test for every one it did not declare:
//
//   expect_unknown_commands({"BOGUS?", "NOPE 1"});   // this test sends them on purpose
//
// A declared text matches a command exactly (letter case included); one ending in "*" matches
// every command that begins with the text before it.

#include <QString>
#include <QStringList>

#include <mutex>
#include <vector>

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

private:
    SimRegistry() = default;
    bool _declared(const QString& command) const;

    // Simulators note from their own threads while the test thread takes the notes.
    std::mutex mutex_;
    std::vector<SimUnknownCommand> notes_;
    QStringList declared_;
};

// The test that calls it sends these commands to a simulator on purpose.
void expect_unknown_commands(const QStringList& commands);
