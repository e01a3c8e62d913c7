/*
 * Fetches one file over HTTP on a worker thread and reports the outcome through the three-argument
 * finished signal. Each attempt in run() hands http_fetch two callbacks: the response head opens
 * the file, and body data is regrouped into fixed-size pieces and written. A failed transfer is
 * sorted into a class that decides between a retry and giving up, while a complete one must still
 * pass the SHA-256 check to count as a success. The atomic _is_cancelled flag is polled by the
 * transfer, the writes, the waits and the digest; _stop only silences the result signal.
 */
#include "update/download_thread.h"

#include "common/console.h"
#include "update/http_fetch.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const MSG_CANCELLED = "用户取消下载";
const char* const MSG_DIGEST = "文件校验失败，请重新下载";

// CONNECTION, TIMEOUT and RETRYABLE_OTHER get another attempt while any are left; OTHER ends the
// download at once.
enum class ErrorClass { CONNECTION, TIMEOUT, RETRYABLE_OTHER, OTHER };

struct AttemptError {
    ErrorClass cls = ErrorClass::OTHER;
    QString type;   // the error's type name in the console line
    QString text;
};

QString errno_text(int err, const QString& path)
{
    // The last two values go in through one arg() call, which substitutes both in a single pass,
    // so a "%3" inside the error text or a "%1" in the path stays literal. Error 13 yields "[Errno
    // 13] Permission denied: '<path>'".
    return QStringLiteral("[Errno %1] %2: '%3'").arg(err).arg(QString::fromLocal8Bit(std::strerror(err)), path);
}

}  // namespace

DownloadThread::DownloadThread(const QString& url_, const QString& save_path_, const QString& expected_sha256_)
    : QThread(nullptr), url(url_), save_path(save_path_), expected_sha256(expected_sha256_)
{
    // Sets up libcurl's global state on the constructing thread, before run() can start;
    // http_fetch calls it again, which call_once turns into a no-op.
    http_global_init();
}

QString DownloadThread::sha256_of_file(const QString& file_path, const std::atomic<bool>* stop)
{
    QFile f(file_path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error(("无法读取文件 " + file_path + ": " + f.errorString()).toStdString());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block(PIECE_SIZE, '\0');
    for (;;) {
        // The empty string cannot be confused with a real digest: even an empty file hashes to 64
        // hex characters.
        if (stop && stop->load())
            return QString();
        const qint64 n = f.read(block.data(), block.size());
        if (n < 0)
            throw std::runtime_error(("读取文件失败 " + file_path + ": " + f.errorString()).toStdString());
        if (n == 0)
            break;
        hash.addData(block.constData(), int(n));
    }
    return QString::fromLatin1(hash.result().toHex());
}

bool DownloadThread::_verify_sha256(const QString& file_path, const QString& expected, const std::atomic<bool>* stop)
{
    const QString digest = sha256_of_file(file_path, stop);
    // Only expected needs lowering, since toHex() already gives lower case. The emptiness test
    // keeps a stopped digest from matching an empty expected value.
    return !digest.isEmpty() && digest == expected.toLower();
}

bool DownloadThread::_wait(int ms)
{
    // The steady clock keeps the wait's length independent of system time changes. Sleeping in 20
    // ms slices bounds how long a cancel goes unnoticed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (_is_cancelled)
            return false;
        QThread::msleep(20);
    }
    // Checked once more because a cancel may arrive during the last slice, or ms may be 0 and the
    // loop never entered.
    return !_is_cancelled;
}

void DownloadThread::_finish(bool success, const QString& message, const QString& file_path)
{
    if (!_stop)
        emit finished(success, message, file_path);
}

void DownloadThread::run()
{
    console_line("[DownloadThread] Starting download from: " + url);
    auto cancelled = [this] {
        console_line("[DownloadThread] Download cancelled by user");
        _finish(false, MSG_CANCELLED, QString());
    };

    // Every path through the last attempt returns, so the loop never runs out without reaching a
    // result; continue is reached only when another attempt remains.
    for (int attempt = 1; attempt <= max_retries; ++attempt) {
        const QString counter = QStringLiteral("%1/%2").arg(attempt).arg(max_retries);
        console_line("[DownloadThread] Sending request (attempt " + counter + ")...");
        if (_is_cancelled)
            return cancelled();

        // All of this starts afresh for each attempt: a retry downloads from byte 0 and does not
        // resume.
        int fd = -1;
        qint64 total_size = 0;
        qint64 downloaded = 0;
        QByteArray pending;
        bool cancel_seen = false;
        std::optional<AttemptError> caller_error;

        // Writes one piece completely or returns false, which makes the transfer stop. The reason
        // is left in cancel_seen or caller_error, because http_fetch itself can only report that a
        // callback aborted.
        auto write_piece = [&](const char* data, qsizetype size) -> bool {
            if (_is_cancelled) {
                cancel_seen = true;
                return false;
            }
            if (size == 0)
                return true;
            qsizetype done = 0;
            // write() may take fewer bytes than offered: if 5000 of 8192 are accepted, the next
            // round offers the remaining 3192. An interrupted call is simply repeated.
            while (done < size) {
                const ssize_t n = ::write(fd, data + done, size_t(size - done));
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    caller_error = AttemptError{ErrorClass::OTHER, "OSError", errno_text(errno, save_path)};
                    return false;
                }
                done += n;
            }
            downloaded += size;
            // Without a known length there is no percentage to report. The cast truncates, so 8192
            // of 100000 bytes is reported as 8.
            if (total_size > 0)
                emit progress(int(double(downloaded) / double(total_size) * 100));
            return true;
        };

        FetchOptions options = fetch_options(url, timeout_ms, ca_file, &_is_cancelled);
        // http_fetch treats a bound of 0 as no limit, so a max_bytes of zero or less is replaced
        // by the default bound here.
        options.max_body_bytes = max_bytes > 0 ? max_bytes : MAX_PACKAGE_BYTES;
        options.on_head = [&](const FetchHead& head) -> bool {
            // A 4xx or 5xx answer is rejected before the file is opened, so an error page never
            // overwrites it. Its class is OTHER, hence a 404 or 503 is not retried.
            const QString status_error = http_status_error(head);
            if (!status_error.isEmpty()) {
                caller_error = AttemptError{ErrorClass::OTHER, "HTTPError", status_error};
                return false;
            }
            // An unknown length arrives as -1 and becomes 0, the value that turns percentages off.
            total_size = std::max<qint64>(head.content_length, 0);
            console_line(QStringLiteral("[DownloadThread] Total size: %1 bytes").arg(total_size));
            QDir().mkpath(QFileInfo(save_path).absolutePath());
            console_line("[DownloadThread] Writing to: " + save_path);
            // A head that turned out not to be the final one (libcurl went on past it) leaves
            // nothing open: the file is opened anew, truncated, for this one.
            if (fd >= 0) {
                ::close(fd);
                fd = -1;
            }
            // Never through a symlink planted at the path; only this user may read the package.
            fd = ::open(QFile::encodeName(save_path).constData(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                caller_error = AttemptError{ErrorClass::OTHER, "OSError", errno_text(errno, save_path)};
                return false;
            }
            ::fchmod(fd, 0600);
            return true;
        };
        options.on_body = [&](const char* data, size_t size) -> bool {
            // Network chunks come in arbitrary sizes, so they collect here until full pieces can
            // be cut off. With 20000 bytes pending, two pieces of 8192 are written and 3616 bytes
            // stay for the next call or for the final write after the transfer.
            pending.append(data, int(size));
            qsizetype offset = 0;
            while (pending.size() - offset >= PIECE_SIZE) {
                if (!write_piece(pending.constData() + offset, PIECE_SIZE))
                    return false;
                offset += PIECE_SIZE;
            }
            pending.remove(0, int(offset));
            return true;
        };

        // Blocks until the transfer ends and runs the callbacks on this same thread, so the
        // captured locals need no locking.
        FetchResult r = http_fetch(options);
        // The bytes that arrived before the body ended (or broke off) are the last, shorter piece.
        if (fd >= 0 && !caller_error && !cancel_seen && r.failure != FetchFailure::CANCELLED && !pending.isEmpty() &&
            !write_piece(pending.constData(), pending.size()) && r.ok())
            r.failure = FetchFailure::ABORTED;
        if (fd >= 0)
            ::close(fd);
        // Past the bound, the partial file (also one an earlier attempt left) is of no use and may
        // be most of a disk.
        if (r.failure == FetchFailure::TOO_LARGE)
            QFile::remove(save_path);

        // A cancel takes precedence over whatever error it caused or coincided with. If it arrives
        // just after a successful transfer, the check ahead of the digest picks it up.
        if (cancel_seen || r.failure == FetchFailure::CANCELLED || (_is_cancelled && !r.ok()))
            return cancelled();

        // The callback's own error comes first: returning false also makes r fail, but only with a
        // generic abort that hides the cause.
        std::optional<AttemptError> error = caller_error;
        if (!error && !r.ok()) {
            switch (r.failure) {
            case FetchFailure::NO_CLIENT:
                console_line("[DownloadThread] 错误: 缺少 HTTP 库 libcurl，请先安装");
                return _finish(false, "缺少 HTTP 库 libcurl，请安装后重试", QString());
            case FetchFailure::CONNECT:
            case FetchFailure::LOST_BEFORE_HEAD:
            // A stall in the middle of the body counts as a connection error, so TIMEOUT is left
            // for a server that never sent its head.
            case FetchFailure::BODY_STALL:
                error = AttemptError{ErrorClass::CONNECTION, "ConnectionError", r.error_text};
                break;
            case FetchFailure::HEAD_TIMEOUT:
                error = AttemptError{ErrorClass::TIMEOUT, "ReadTimeout", r.error_text};
                break;
            case FetchFailure::BODY_CUT_SHORT:
                error = AttemptError{ErrorClass::RETRYABLE_OTHER, "ChunkedEncodingError",
                                     QStringLiteral("Connection broken: IncompleteRead(%1 bytes read)").arg(downloaded)};
                break;
            case FetchFailure::BODY_LOST:
                error = AttemptError{ErrorClass::RETRYABLE_OTHER, "ChunkedEncodingError",
                                     "Connection broken: " + r.error_text};
                break;
            case FetchFailure::TLS: error = AttemptError{ErrorClass::OTHER, "SSLError", r.error_text}; break;
            case FetchFailure::REFUSED: error = AttemptError{ErrorClass::OTHER, "InvalidSchema", r.error_text}; break;
            case FetchFailure::TOO_LARGE:
                error = AttemptError{ErrorClass::OTHER, "ValueError",
                                     QStringLiteral("更新包超过 %1 字节").arg(options.max_body_bytes)};
                break;
            case FetchFailure::REDIRECTS:
                error = AttemptError{ErrorClass::OTHER, "TooManyRedirects", r.error_text};
                break;
            default: error = AttemptError{ErrorClass::OTHER, "RequestException", r.error_text}; break;
            }
        }

        if (error) {
            const bool last = attempt == max_retries;
            switch (error->cls) {
            case ErrorClass::CONNECTION:
                console_line("[DownloadThread] Connection error (attempt " + counter + "): " + error->text);
                if (last)
                    return _finish(false, "网络连接失败，请检查网络后重试", QString());
                break;
            case ErrorClass::TIMEOUT:
                console_line("[DownloadThread] Timeout (attempt " + counter + "): " + error->text);
                if (last)
                    return _finish(false, "下载超时，请稍后重试", QString());
                break;
            case ErrorClass::RETRYABLE_OTHER:
            case ErrorClass::OTHER:
                console_line("[DownloadThread] Error: " + error->type + ": " + error->text);
                if (last || error->cls == ErrorClass::OTHER)
                    return _finish(false, "下载失败: " + error->text, QString());
                break;
            }
            // Reached only for a retryable class with an attempt left; the pause ends early on a
            // cancel.
            if (!_wait(error_wait_ms))
                return cancelled();
            continue;
        }

        console_line(QStringLiteral("[DownloadThread] Download completed: %1 bytes").arg(downloaded));
        // Nothing is accepted unchecked: without an expected digest the file is removed and the
        // download fails with no retry. The constructor's default is empty, so a caller must pass
        // a digest to ever get a success.
        if (expected_sha256.isEmpty()) {
            QFile::remove(save_path);
            return _finish(false, MSG_DIGEST, QString());
        }
        if (_is_cancelled)
            return cancelled();
        console_line("[DownloadThread] Verifying SHA256...");
        // -1 is no percentage; it marks the start of the digest phase for receivers, which must
        // handle it apart from 0 to 100.
        emit progress(-1);
        bool match = false;
        // sha256_of_file throws on a read error, and an exception must not escape run(). Such an
        // error ends the download without a retry.
        try {
            match = _verify_sha256(save_path, expected_sha256, &_is_cancelled);
        } catch (const std::exception& e) {
            console_line("[DownloadThread] Error: OSError: " + QString::fromUtf8(e.what()));
            return _finish(false, "下载失败: " + QString::fromUtf8(e.what()), QString());
        }
        // Must come before the match test: a digest stopped by a cancel also yields false and
        // would otherwise be treated as a mismatch.
        if (_is_cancelled)
            return cancelled();
        if (!match) {
            console_line("[DownloadThread] SHA256 verification FAILED");
            // The rejected file goes before the wait, so it is not left at save_path between
            // attempts or after the last one.
            QFile::remove(save_path);
            if (attempt < max_retries) {
                console_line("[DownloadThread] Retrying (" + counter + ")...");
                if (!_wait(mismatch_wait_ms))
                    return cancelled();
                continue;
            }
            return _finish(false, MSG_DIGEST, QString());
        }
        console_line("[DownloadThread] SHA256 verification OK");
        // Also brings receivers to 100 when the length was unknown and no percentage was sent.
        emit progress(100);
        return _finish(true, "下载完成", save_path);
    }
}
