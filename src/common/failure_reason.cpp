/*
 * Keeps one reason text per thread and joins reasons to messages, leaving out the separator when
 * the reason is empty.
 */
#include "common/failure_reason.h"

namespace {
thread_local QString t_reason;
}

void set_failure_reason(const QString& reason)
{
    t_reason = reason;
}

QString failure_reason()
{
    return t_reason;
}

QString take_failure_reason()
{
    // Copied before the clear; a second take in a row gives the empty text.
    QString r = t_reason;
    t_reason.clear();
    return r;
}

void clear_failure_reason()
{
    t_reason.clear();
}

QString with_reason(const QString& first_line, const QString& reason)
{
    if (reason.isEmpty())
        return first_line;
    return first_line + QLatin1Char('\n') + reason;
}

QString with_reason_text(const QString& what, const QString& reason)
{
    return reason.isEmpty() ? what : what + QStringLiteral(": ") + reason;
}
