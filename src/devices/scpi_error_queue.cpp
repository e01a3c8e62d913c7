#include "devices/scpi_error_queue.h"

#include "common/console.h"
#include "common/number_text.h"
#include "common/text_util.h"
#include "platform/visa/session.h"
#include "platform/visa/visa_error.h"

bool is_no_error_reply(const QString& reply)
{
    const QString text = strip_whitespace(reply);
    if (text.isEmpty())
        return true;
    const auto code = parse_reply_number(text.section(QLatin1Char(','), 0, 0));
    return code && *code == 0.0;
}

QStringList drain_error_queue(Session& inst, const QString& query, int max_replies)
{
    QStringList entries;
    for (int i = 0; i < max_replies; ++i) {
        QString reply;
        try {
            reply = strip_whitespace(inst.query(query));
        } catch (const VisaError&) {
            if (i == 0)
                throw;
            break;
        }
        if (is_no_error_reply(reply))
            break;
        entries << reply;
        if (!parse_reply_number(reply.section(QLatin1Char(','), 0, 0)))
            break;
    }
    return entries;
}

void log_queued_before_connect(const QStringList& entries)
{
    if (!entries.isEmpty())
        console_line(QStringLiteral("[警告] 连接前仪器错误队列中已有: ") + entries.join(QStringLiteral("; ")));
}

void ScpiErrorQueue::drain_at_connect(Session& inst, bool identified)
{
    try {
        log_queued_before_connect(drain_error_queue(inst));
        _answered = true;
    } catch (const VisaError& e) {
        if (e.status() == VI_ERROR_TMO && identified)
            _absent = true;
    }
}

QString ScpiErrorQueue::take_error(Session& inst, bool identified)
{
    if (_absent && identified)
        return QString();
    QString first;
    for (int i = 0; i < MAX_ENTRIES; ++i) {
        QString reply;
        try {
            reply = strip_whitespace(inst.query(QStringLiteral("SYST:ERR?")));
        } catch (const VisaError& e) {
            // A refusal already read is this command's answer, whatever the later entries do.
            if (e.status() == VI_ERROR_TMO && !first.isEmpty())
                break;
            if (e.status() != VI_ERROR_TMO || !identified || _answered)
                throw;
            // An instrument without an error queue: its commands count as applied, as they
            // did before the queue was read at all.
            _absent = true;
            return QString();
        }
        _answered = true;
        if (is_no_error_reply(reply))
            break;
        if (first.isEmpty())
            first = reply;
    }
    return first;
}
