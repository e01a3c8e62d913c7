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

bool settle_after_timeout(const QString& prefix, const QString& operation, const QString& timeout,
                          const ReadBack& read_back)
{
    const QString failure = prefix + operation + QStringLiteral("失败: ");
    if (!read_back) {
        report_failure(failure, QStringLiteral("结果未知 (无法读回): ") + timeout);
        return false;
    }
    QString shown;
    std::optional<bool> matches;
    QString why;
    {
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
        return false;
    }
    if (!*matches) {
        report_failure(failure, QStringLiteral("仪器读回 ") + shown + QStringLiteral(", 与设定不符 (") + timeout +
                                    QLatin1Char(')'));
        return false;
    }
    console_line(QStringLiteral("[警告] ") + prefix + operation + QStringLiteral("超时, 读回一致: ") + shown +
                 QStringLiteral(" (") + timeout + QLatin1Char(')'));
    return true;
}
