#pragma once
// The instrument's SCPI error queue ("SYST:ERR?"), read on the raw session after a command whose
// acceptance matters (a set point, an output switch, a measurement set-up). Reading it on the raw
// session, not through BaseDevice's locked I/O, means a queue that stays silent never marks the
// instrument ERROR.

#include <atomic>

#include <QString>

class Session;

// Whether one reply of the queue says "no error": an empty reply, or a leading number of zero
// ("0", "+0", "-0"; RIGOL answers 0,"No error" where Keysight answers +0,"No error").
bool is_no_error_reply(const QString& reply);

class ScpiErrorQueue {
public:
    // Entries read after one command at most, so that a queue that never empties cannot hang us.
    static constexpr int MAX_ENTRIES = 10;

    // Reads entries until one says no error and answers the first error entry (trimmed), or the
    // empty text when there was none. An instrument that identified itself and has never answered
    // the queue is remembered as having none when it does not answer within the session's
    // time-out: the empty text now and from then on, without asking again. Once the queue has
    // answered, it is known to be there: a later time-out (a link hiccup) is thrown on, so the
    // command whose acceptance was being checked fails with its text. From an instrument that
    // never identified itself the silence proves nothing either, and any other failure of the
    // session is thrown on as well.
    QString take_error(Session& inst, bool identified);

    bool absent() const { return _absent; }

private:
    std::atomic<bool> _absent{false};
    std::atomic<bool> _answered{false};   // the queue answered at least once
};
