#pragma once
// The updater's one object towards the application: the installed version, update checks,
// the package download and the hand-over to the separate updater program.

#include "update/package_extract.h"
#include "update/update_info.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

class QThread;
class UpdateCheckThread;
class DownloadThread;

class UpdateManager : public QObject {
    Q_OBJECT

public:
    // TORVANE_UPDATE_SERVER (a build setting) + "/api/version".
    static const QString DEFAULT_UPDATE_URL;

    explicit UpdateManager(QObject* parent = nullptr, const QString& update_url = QString());
    ~UpdateManager() override;

    // Fields, in the order the constructor sets them.
    QString update_url;
    QString current_version;
    QPointer<UpdateCheckThread> check_thread;    // the newest check
    QPointer<DownloadThread> download_thread;    // the newest download
    std::optional<QString> downloaded_file;

    // Starts one check and returns its id; its result carries the id and `silent`.
    quint64 check_update(bool silent = false);
    // Starts the download of the record's package. False (and, except while another download
    // runs, a download_finished) when it did not start.
    bool download_update(const UpdateInfo& update_info);
    bool is_downloading() const { return _downloading; }
    // Unpacks the last verified package (or the record's, checked against its digest) and starts
    // the updater program; false after a warning box.
    bool start_updater(const UpdateInfo& update_info = UpdateInfo());
    QString _get_app_dir() const;
    QString _read_current_version() const;

    // Stops every check and download (no results follow) and waits for their threads, at most
    // SHUTDOWN_WAIT_MS in all; a thread still running then is left to finish alone.
    void shutdown();
    static constexpr int SHUTDOWN_WAIT_MS = 2000;

    // Settings handed to each new thread (the Parts' values by default; tests shorten them).
    int check_timeout_ms = 10000;
    int download_timeout_ms = 300000;
    int download_mismatch_wait_ms = 2000;
    int download_error_wait_ms = 3000;
    QString ca_file;            // code-only trust anchor
    ExtractLimits extract_limits;

    // Where the program runs: the executable and whether it is the installed program. The
    // default is the real executable, packaged unless it lies in the build tree's bin folder.
    struct RunEnvironment {
        QString executable;
        bool packaged = true;
    };
    static RunEnvironment run_environment();
    // Test seam; nullopt restores the real environment. Read by every later manager.
    static void set_run_environment(std::optional<RunEnvironment> environment);

signals:
    void check_finished(const UpdateInfo& result);
    void download_progress(int percent);
    void download_finished(bool success, const QString& message);

public slots:
    void _on_check_finished(const UpdateInfo& result);
    void _on_download_finished(bool success, const QString& message, const QString& file_path);

private:
    void _adopt_thread(QThread* thread);
    void _drop_if_finished(QThread* replaced);
    QList<QPointer<QThread>> _threads;
    quint64 _next_check_id = 0;
    bool _downloading = false;
    QString _downloaded_digest;                 // the digest downloaded_file was verified against
    QString _pending_digest;                    // the running download's expected digest
};

// The shared instance, created on first use (nothing in the application calls it).
UpdateManager* get_update_manager();
