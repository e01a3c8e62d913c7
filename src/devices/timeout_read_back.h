#pragma once
// A command whose outcome a time-out hid (the command itself or its error-queue read timed out): the
// instrument may or may not have taken it. One read-back settles it where the dialect has a query;
// otherwise the outcome stays unknown and the caller clears its cached value.

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class BaseDevice;
class Session;

// Whether a failure text is a VISA time-out.
bool is_timeout_text(const QString& text);

// The read-back's one query, on the driver's session itself: a time-out may just have marked the
// driver lost, and the session gets back in step before it asks (a reconnect, or a drain on a
// terminal). The reply (white space stripped), or none with the reason left; a read that finds the
// instrument gone marks the driver ERROR, as the locked I/O does. Call it under operation_lock().
std::optional<QString> read_back_query(BaseDevice& device, const QString& command);

// Reads the instrument's value once: whether it matches the request, with the value as the
// instrument gave it in `shown`; none when the read failed, its reason left as the thread's failure
// reason (report_failure / set_failure_reason).
using ReadBack = std::function<std::optional<bool>(QString& shown)>;

// The connection a command goes out on, noted just before it is sent. A read-back that disagrees
// proves the command lost only when it is read on that same connection: a session that connected
// anew (a raw socket gets back in step so) may be answered before the old connection's unread
// command has been executed.
class SentOn {
public:
    explicit SentOn(const BaseDevice& device);
    // Whether `device` still talks over the noted connection: the same session, not reconnected.
    bool still_on(const BaseDevice& device) const;

private:
    std::shared_ptr<Session> session_;
    quint64 connection_ = 0;
};

enum class Settled { TAKEN, NOT_TAKEN, UNKNOWN };

// Settles `operation` ("设置输出") after `timeout` (the time-out's text) with `read_back` (empty: no
// query) of `device`, whose command went out on `sent_on`. A match is TAKEN and logs the time-out as
// a warning line. A mismatch on the command's own connection is NOT_TAKEN, with the instrument's
// value and the time-out as the reason; after a reconnect it is UNKNOWN, as is a read-back that
// failed or is missing: the caller forgets its cached value then. Failure lines are `prefix` +
// operation + "失败: " + reason, and the reason is left for the caller's failure box.
Settled settle_after_timeout(const QString& prefix, const QString& operation, const QString& timeout,
                             const ReadBack& read_back, const BaseDevice& device, const SentOn& sent_on);
// The same for a setting that has no query: always UNKNOWN.
Settled settle_without_read_back(const QString& prefix, const QString& operation, const QString& timeout);

// The failure reason of a disagreeing read-back after a reconnect: "结果未知: <time-out>; 读回 <value>".
QString unknown_after_reconnect(const QString& timeout, const QString& shown);
