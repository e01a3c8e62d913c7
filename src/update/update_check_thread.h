#pragma once
// One update check on a thread of its own: fetch the version document, compare versions, emit
// one UpdateInfo.

#include "update/update_info.h"

#include <QString>
#include <QThread>

#include <atomic>

// The check's answer to a version document that arrived whole (status 2xx): the offered update,
// "no update", or the failure record for a body that is no JSON object. Never throws.
UpdateInfo evaluate_version_document(const QByteArray& body, const QString& current_version);

class UpdateCheckThread : public QThread {
    Q_OBJECT

public:
    UpdateCheckThread(const QString& current_version, const QString& update_url);

    const QString current_version;
    const QString update_url;

    // Set before start(): the tags the result carries and the fetch settings.
    bool silent = false;
    quint64 check_id = 0;
    // A version document is small; a longer body is refused before the rest is read.
    static constexpr qint64 MAX_DOCUMENT_BYTES = 1 << 20;
    int timeout_ms = 10000;   // connecting, awaiting the head, each wait for body data
    QString ca_file;          // code-only trust anchor (tests)

    // Asks a running check to end early (the fetch aborts within about 50 ms; no result is
    // emitted for a stopped check).
    void stop() { _stop = true; }

    static VersionNumber _parse_version(const nlohmann::ordered_json& version_value) { return parse_version(version_value); }
    static QString user_agent(const QString& current_version);
    // The check itself, on the calling thread (run() calls it).
    UpdateInfo perform() const;

signals:
    void check_finished(const UpdateInfo& result);

protected:
    void run() override;

private:
    std::atomic<bool> _stop{false};
};
