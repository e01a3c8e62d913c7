/*
 * Runs one update check on its own thread and turns every outcome into an UpdateInfo. run() calls
 * perform(), which fetches the document under time and size limits, maps a failed transfer or an
 * error status to a message, and hands a complete body to evaluate_version_document. A failure is
 * an ordinary record with has_update false and an error text, so receivers need only one signal.
 * The _stop flag is shared with the fetch, which polls it as its cancel flag, and with run(),
 * which then emits nothing.
 */
#include "update/update_check_thread.h"

#include "update/http_fetch.h"

#include "common/json_file.h"

namespace {

const char* const ERROR_NETWORK = "网络连接失败，请检查网络";
const char* const ERROR_TIMEOUT = "检查超时，请稍后重试";
const char* const ERROR_FORMAT = "服务器响应格式错误";
const char* const ERROR_PREFIX = "检查更新失败: ";
const char* const ERROR_TOO_LARGE = "服务器响应超过 1 MiB";

UpdateInfo failure(const QString& text)
{
    UpdateInfo info;
    info.record["has_update"] = false;
    info.record["error"] = text.toStdString();
    return info;
}

}  // namespace

UpdateCheckThread::UpdateCheckThread(const QString& current_version_, const QString& update_url_)
    : QThread(nullptr), current_version(current_version_), update_url(update_url_)
{
    // The result is emitted on the new thread, and Qt can queue it to a receiver on another thread
    // only if its type is registered.
    register_update_info_metatype();
    http_global_init();
}

QString UpdateCheckThread::user_agent(const QString& version)
{
    return QStringLiteral("QZV-Updater/1.0 (Windows; Version ") + version + ")";
}

UpdateInfo UpdateCheckThread::perform() const
{
    FetchOptions options = fetch_options(update_url, timeout_ms, ca_file, &_stop);
    options.headers.append({"User-Agent", user_agent(current_version).toUtf8()});
    // 1 << 20 is 1048576 bytes, the 1 MiB named in ERROR_TOO_LARGE; change both together.
    options.max_body_bytes = MAX_DOCUMENT_BYTES;
    const FetchResult r = http_fetch(options);

    switch (r.failure) {
    case FetchFailure::NONE: break;
    case FetchFailure::NO_CLIENT:
        return failure(QStringLiteral("缺少 HTTP 客户端库 libcurl，请安装 libcurl 后重试"));
    case FetchFailure::CONNECT:
    case FetchFailure::LOST_BEFORE_HEAD:
    case FetchFailure::BODY_STALL: return failure(ERROR_NETWORK);
    case FetchFailure::HEAD_TIMEOUT: return failure(ERROR_TIMEOUT);
    case FetchFailure::TOO_LARGE: return failure(ERROR_PREFIX + QString::fromUtf8(ERROR_TOO_LARGE));
    // A cancelled fetch lands here as well, but run() discards that record.
    default: return failure(ERROR_PREFIX + r.error_text);
    }
    // A transfer can succeed and still bring an error page, such as a 404, which must not be
    // parsed as a version document.
    const QString status_error = http_status_error(r.head);
    if (!status_error.isEmpty())
        return failure(ERROR_PREFIX + status_error);

    return evaluate_version_document(r.body, current_version);
}

UpdateInfo evaluate_version_document(const QByteArray& body, const QString& current_version)
{
    // Checked before parsing: building, copying (adding "current_version" below) or showing a
    // deeper document recurses per level and overflowed the stack.
    if (!json_nesting_error(std::string_view(body.constData(), static_cast<std::size_t>(body.size()))).isEmpty())
        return failure(ERROR_FORMAT);
    nlohmann::ordered_json doc;
    try {
        doc = nlohmann::ordered_json::parse(body.constData(), body.constData() + body.size());
    } catch (const std::exception&) {
        return failure(ERROR_FORMAT);
    }
    // Valid JSON such as [1] gets this far, but the lookups and inserts below need an object.
    if (!doc.is_object())
        return failure(ERROR_PREFIX + QStringLiteral("服务器返回的不是 JSON 对象"));

    UpdateInfo info;
    const auto it = doc.find("version");
    // The parser stores an integer beyond 64 bits, such as 20250101000000000001, as a rounded
    // double, so its digits are sought in the raw body. If none come back, the parsed value is
    // used.
    if (it != doc.end() && it->is_number_float())
        info.version_digits = long_integer_version_digits(std::string(body.constData(), std::size_t(body.size())));
    const VersionNumber server = it == doc.end()          ? parse_version(QStringLiteral("0.0.0"))
                                 : info.version_digits.empty() ? parse_version(*it)
                                                             : parse_version(QString::fromStdString(info.version_digits));
    const VersionNumber installed = parse_version(current_version);
    if (version_greater(server, installed)) {
        // Both keys overwrite whatever the server sent under these names. The iterator is no
        // longer used, as an insert may invalidate it.
        doc["current_version"] = current_version.toStdString();
        doc["has_update"] = true;
        info.record = std::move(doc);
    } else {
        info.version_digits.clear();
        info.record["has_update"] = false;
        info.record["current_version"] = current_version.toStdString();
    }
    return info;
}

void UpdateCheckThread::run()
{
    UpdateInfo result;
    // An exception leaving run() would end the whole program.
    try {
        result = perform();
    } catch (const std::exception& e) {
        result = failure(ERROR_PREFIX + QString::fromUtf8(e.what()));
    }
    if (_stop)
        return;  // the manager is going away; nobody listens
    // The tags let a receiver tell its own check from others.
    result.silent = silent;
    result.check_id = check_id;
    emit check_finished(result);
}
