#pragma once
// The instrument's SCPI error queue ("SYST:ERR?"), read on the raw session after a command whose
// acceptance matters (a set point, an output switch, a measurement set-up). Reading it on the raw
// session, not through BaseDevice's locked I/O, means a queue that stays silent never marks the
// instrument ERROR.

#include <atomic>

#include <QString>
#include <QStringList>

class Session;

// Whether one reply of the queue says "no error": an empty reply, or a leading number of zero
// ("0", "+0", "-0"; RIGOL answers 0,"No error" where Keysight answers +0,"No error").
bool is_no_error_reply(const QString& reply);

// Replies read at most when a queue is emptied at connect: more than a full queue holds (the
// simulated SCPI instruments keep 20 entries, the simulated Tektronix event queue 32) plus the
// reply that says it is empty, and still a bound for a queue that never empties.
constexpr int CONNECT_DRAIN_REPLIES = 64;

// Empties an error queue read by `query` (":SYST:ERR?"-style: a leading code, 0 for no error) on
// `inst`: asks until a reply says no error, at most `max_replies` times, and answers the error
// entries read (trimmed), oldest first. A reply whose leading field is no number ends the drain and
// is answered as an entry, so its text is seen. When the first query fails, its VisaError is thrown
// (a queue that does not answer at all: the caller decides what that means); a failure after a
// reply ends the drain with what was read. Meant for right after identification, where whatever
// the queue holds was left by someone else and must not be blamed on this program's next command.
QStringList drain_error_queue(Session& inst, const QString& query = QStringLiteral("SYST:ERR?"),
                              int max_replies = CONNECT_DRAIN_REPLIES);

// Prints the one warning line for entries found at connect ("连接前仪器错误队列中已有: <entries>");
// nothing when there are none.
void log_queued_before_connect(const QStringList& entries);

class ScpiErrorQueue {
public:
    // Entries read after one command at most, so that a queue that never empties cannot hang us.
    static constexpr int MAX_ENTRIES = 10;

    // Empties the queue right after identification and logs what it held (log_queued_before_connect),
    // so later entries are this program's. A queue that does not answer within the session's time-out
    // is remembered as absent, as take_error does at its first read; no failure here fails the connect.
    void drain_at_connect(Session& inst, bool identified);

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
