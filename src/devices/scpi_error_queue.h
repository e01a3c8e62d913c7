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

// What one read of a queue found: its error entries (trimmed, oldest first) and a reply that was no
// entry (no leading number), which ends the read.
struct ErrorQueueReport {
    QStringList errors;
    QString unparsed;
};

// Prints the one warning line for what a queue held at connect ("连接前仪器错误队列中已有: <entries>",
// a reply that was no entry last); nothing when it held nothing.
void log_queued_before_connect(const ErrorQueueReport& report);

class ScpiErrorQueue {
public:
    // Entries read after one command at most, so that a queue that never empties cannot hang us.
    static constexpr int MAX_ENTRIES = 10;

    // Reads "SYST:ERR?" until a reply says no error, at most `bound` replies. An instrument that
    // identified itself and has never answered the queue is remembered as having none when it does
    // not answer within the session's time-out: an empty report now and from then on, without
    // asking again. Once the queue has answered, it is known to be there: a later time-out (a link
    // hiccup) is thrown on, unless an error entry was already read (that entry is the answer). From
    // an instrument that never identified itself the silence proves nothing either, and any other
    // failure of the session is thrown on as well.
    ErrorQueueReport read(Session& inst, bool identified, int bound = MAX_ENTRIES);

    // Empties the queue right after identification and logs what it held (log_queued_before_connect),
    // so later entries are this program's. Whether the queue answers is learnt anew: one that does not
    // answer within the session's time-out is remembered as absent; no failure here fails the connect.
    void drain_at_connect(Session& inst, bool identified);

    // After a command: the first error entry (or the reply that was none), or the empty text when the
    // queue held none; read() tells what a silent or failing queue means.
    QString take_error(Session& inst, bool identified);

    bool absent() const { return _absent; }

private:
    std::atomic<bool> _absent{false};
    std::atomic<bool> _answered{false};   // the queue answered at least once
};
