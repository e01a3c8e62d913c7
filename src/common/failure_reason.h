#pragma once
// The reason the last failing operation gave, handed from a driver or a store to the window that
// reports the failure. Kept per calling thread: a polling worker's failures can never replace the
// reason of the set point the GUI thread just sent.

#include <QString>

// Records the reason of the operation failing on this thread (replacing any earlier one).
void set_failure_reason(const QString& reason);

// The reason recorded on this thread since the last clear or take (empty when none).
QString failure_reason();

// Answers the recorded reason and forgets it.
QString take_failure_reason();

void clear_failure_reason();

// "first_line\nreason", or first_line alone when reason is empty.
QString with_reason(const QString& first_line, const QString& reason);

// "what: reason" on one line (log lines, flow results), or what alone when reason is empty.
QString with_reason_text(const QString& what, const QString& reason);

// Clears the thread's reason on construction, so that what is read after the guarded call is that
// call's reason and not one left over from an earlier failure.
class FailureReasonScope {
public:
    FailureReasonScope() { clear_failure_reason(); }
    FailureReasonScope(const FailureReasonScope&) = delete;
    FailureReasonScope& operator=(const FailureReasonScope&) = delete;

    QString reason() const { return failure_reason(); }
    // The box text: first_line, then the reason on the next line when there is one.
    QString text(const QString& first_line) const { return with_reason(first_line, failure_reason()); }
    // The one-line form: "what: reason".
    QString line(const QString& what) const { return with_reason_text(what, failure_reason()); }
};
