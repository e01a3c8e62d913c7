/*
 * Settles what became of a command whose write timed out, when the instrument may or may not have
 * acted on it. The caller records the link in a SentOn before writing, then passes a read-back
 * function to settle_after_timeout, which compares the state and reports TAKEN, NOT_TAKEN or
 * UNKNOWN.
 */
#include "devices/timeout_read_back.h"

#include "common/console.h"
#include "common/failure_reason.h"
#include "common/text_util.h"
#include "devices/base.h"
#include "platform/visa/session.h"

bool is_timeout_text(const QString& text)
{
    return text.contains(QLatin1String("VI_ERROR_TMO"));
}

// Queries the session directly and trims the reply. Failure gives none and leaves a reason; a
// disconnect error also marks the device ERROR.
std::optional<QString> read_back_query(BaseDevice& device, const QString& command)
{
    const auto inst = device.instrument();
    if (!inst) {
        set_failure_reason(QStringLiteral("设备未连接"));
        return std::nullopt;
    }
    try {
        return strip_whitespace(inst->query(command));
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        set_failure_reason(text);
        if (is_disconnect_error(text))
            device.state = DeviceState::ERROR;
        return std::nullopt;
    }
}

SentOn::SentOn(const BaseDevice& device) : session_(device.instrument())
{
    if (session_)
        connection_ = session_->connection_count();
}

// The count is compared as well as the pointer, because one session object can reconnect. Without
// a session at construction the answer is false.
bool SentOn::still_on(const BaseDevice& device) const
{
    return session_ && device.instrument() == session_ && session_->connection_count() == connection_;
}

QString unknown_after_reconnect(const QString& timeout, const QString& shown)
{
    return QStringLiteral("结果未知: ") + timeout + QStringLiteral("; 读回 ") + shown;
}

Settled settle_without_read_back(const QString& prefix, const QString& operation, const QString& timeout)
{
    report_failure(prefix + operation + QStringLiteral("失败: "), QStringLiteral("结果未知 (无法读回): ") + timeout);
    return Settled::UNKNOWN;
}

Settled settle_after_timeout(const QString& prefix, const QString& operation, const QString& timeout,
                             const ReadBack& read_back, const BaseDevice& device, const SentOn& sent_on)
{
    const QString failure = prefix + operation + QStringLiteral("失败: ");
    if (!read_back)
        return settle_without_read_back(prefix, operation, timeout);
    QString shown;
    std::optional<bool> matches;
    QString why;
    {
        // Collects the read-back's failure reason; the scope closes before anything is reported,
        // so the text is copied out first.
        FailureReasonScope scope;
        try {
            matches = read_back(shown);
        } catch (const std::exception& e) {
            set_failure_reason(QString::fromUtf8(e.what()));
        }
        why = scope.reason();
    }
    if (!matches) {
        report_failure(failure, QStringLiteral("结果未知: ") + timeout + QStringLiteral("; 读回失败: ") +
                                    (why.isEmpty() ? QStringLiteral("无回复") : why));
        return Settled::UNKNOWN;
    }
    if (!*matches) {
        // A mismatch counts as a refusal only on the link that carried the command. After a
        // reconnect it proves nothing, so the outcome stays unknown.
        if (!sent_on.still_on(device)) {
            report_failure(failure, unknown_after_reconnect(timeout, shown));
            return Settled::UNKNOWN;
        }
        report_failure(failure, QStringLiteral("仪器读回 ") + shown + QStringLiteral(", 与设定不符 (") + timeout +
                                    QLatin1Char(')'));
        return Settled::NOT_TAKEN;
    }
    console_line(QStringLiteral("[警告] ") + prefix + operation + QStringLiteral("超时, 读回一致: ") + shown +
                 QStringLiteral(" (") + timeout + QLatin1Char(')'));
    return Settled::TAKEN;
}
