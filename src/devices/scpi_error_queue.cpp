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

void log_queued_before_connect(const ErrorQueueReport& report)
{
    QStringList entries = report.errors;
    if (!report.unparsed.isEmpty())
        entries << report.unparsed;
    if (!entries.isEmpty())
        console_line(QStringLiteral("[警告] 连接前仪器错误队列中已有: ") + entries.join(QStringLiteral("; ")));
}

ErrorQueueReport ScpiErrorQueue::read(Session& inst, bool identified, int bound)
{
    ErrorQueueReport report;
    if (_absent && identified)
        return report;
    for (int i = 0; i < bound; ++i) {
        QString reply;
        try {
            reply = strip_whitespace(inst.query(QStringLiteral("SYST:ERR?")));
        } catch (const VisaError& e) {
            // A refusal already read is the answer, whatever the later entries do.
            if (e.status() == VI_ERROR_TMO && !report.errors.isEmpty())
                break;
            if (e.status() != VI_ERROR_TMO || !identified || _answered)
                throw;
            // An instrument without an error queue: its commands count as applied, as they
            // did before the queue was read at all.
            _absent = true;
            return report;
        }
        _answered = true;
        if (is_no_error_reply(reply))
            break;
        if (!parse_reply_number(reply.section(QLatin1Char(','), 0, 0))) {
            report.unparsed = reply;
            break;
        }
        report.errors << reply;
    }
    return report;
}

void ScpiErrorQueue::drain_at_connect(Session& inst, bool identified)
{
    _absent = false;
    _answered = false;
    try {
        log_queued_before_connect(read(inst, identified, CONNECT_DRAIN_REPLIES));
    } catch (const VisaError&) {
        // A queue that fails at connect is met again, with its reason, by the first command.
    }
}

QString ScpiErrorQueue::take_error(Session& inst, bool identified)
{
    const ErrorQueueReport report = read(inst, identified);
    return report.errors.isEmpty() ? report.unparsed : report.errors.first();
}
