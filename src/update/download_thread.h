#pragma once
// The download of an update package on a thread of its own: streamed to disk in pieces of
// 8192 bytes, progress in percent, up to three attempts, accepted only with a matching SHA-256.

#include <QString>
#include <QThread>

#include <atomic>

class DownloadThread : public QThread {
    Q_OBJECT

public:
    DownloadThread(const QString& url, const QString& save_path, const QString& expected_sha256 = QString());

    const QString url;
    const QString save_path;
    const QString expected_sha256;

    static constexpr int max_retries = 3;
    static constexpr int PIECE_SIZE = 8192;
    // Set before start(): the Part's values by default.
    int timeout_ms = 300000;        // connecting, awaiting the head, each wait for body data
    int mismatch_wait_ms = 2000;    // after a digest mismatch
    int error_wait_ms = 3000;       // after a connection error or time-out
    QString ca_file;                // code-only trust anchor (tests)
    // The package may not be longer than this: the size its version document declares, else
    // MAX_PACKAGE_BYTES (as much as an extraction may unpack). A longer one fails and its
    // partial file is removed.
    static constexpr qint64 MAX_PACKAGE_BYTES = qint64(2) << 30;
    qint64 max_bytes = MAX_PACKAGE_BYTES;

    // Asks the download to stop; acts at once while connecting, awaiting the head, in a wait
    // between attempts and before the digest, else before the next piece is written.
    void cancel() { _is_cancelled = true; }
    bool is_cancelled() const { return _is_cancelled; }
    // Cancel without a result: the owner is going away.
    void stop()
    {
        _stop = true;
        _is_cancelled = true;
    }

    // True when the file's SHA-256 equals expected (compared in lower case); throws on a read error.
    // A stop seen during the digest answers false.
    static bool _verify_sha256(const QString& file_path, const QString& expected,
                               const std::atomic<bool>* stop = nullptr);
    // Lower-case hex; throws on error. With `stop`, a stop seen between two pieces ends it early
    // with an empty result, so that a digest over a large package never holds up the shutdown.
    static QString sha256_of_file(const QString& file_path, const std::atomic<bool>* stop = nullptr);

signals:
    void progress(int percent);
    // Hides QThread::finished: tie the thread's lifetime to &QThread::finished.
    void finished(bool success, const QString& message, const QString& file_path);

protected:
    void run() override;

private:
    void _finish(bool success, const QString& message, const QString& file_path);
    // Sleeps up to ms; false when a cancel came first.
    bool _wait(int ms);
    std::atomic<bool> _is_cancelled{false};
    std::atomic<bool> _stop{false};
};
