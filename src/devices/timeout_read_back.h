#pragma once
// A command whose outcome a time-out hid (the command itself or its error-queue read timed out): the
// instrument may or may not have taken it. One read-back settles it where the dialect has a query;
// otherwise the outcome stays unknown and the caller clears its cached value.

#include <QString>

#include <functional>
#include <optional>

class BaseDevice;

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

// Settles `operation` ("设置输出") after `timeout` (the time-out's text) with `read_back` (empty: no
// query). A match answers true and logs the time-out as a warning line. A mismatch answers false with
// the instrument's value and the time-out as the reason; a read-back that failed or is missing answers
// false with a reason that says the outcome is unknown. Failure lines are `prefix` + operation +
// "失败: " + reason, and the reason is left for the caller's failure box.
bool settle_after_timeout(const QString& prefix, const QString& operation, const QString& timeout,
                          const ReadBack& read_back);
