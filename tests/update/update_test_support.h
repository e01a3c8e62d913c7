#pragma once
// Shared pieces of the updater tests: a private cache folder per test, an installed program in
// a temporary folder (the run environment seam), answered boxes and dialogs, and a scripted
// update server on 127.0.0.1.

#include "common/console.h"
#include "dialogs/dialog_run.h"
#include "dialogs/message_box.h"
#include "sim/sim_http.h"
#include "update/download_thread.h"
#include "update/update_check_thread.h"
#include "update/update_info.h"
#include "update/update_manager.h"
#include "support/test_timeouts.h"

#include <QCryptographicHash>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sys/stat.h>

inline QByteArray sha256_hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

inline QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

inline bool write_bytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

inline mode_t file_mode(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// A 302 whose first Location is empty and whose second names `target` (libcurl follows that one).
inline SimHttpResponse redirect_past_an_empty_location(const QByteArray& target)
{
    SimHttpResponse r = SimHttpResponse::bytes("moved");
    r.status = 302;
    r.reason = "Found";
    r.headers.append(qMakePair(QByteArray("Location"), QByteArray()));
    r.headers.append(qMakePair(QByteArray("Location"), target));
    return r;
}

// r with padding header lines, so that its head passes libcurl's limit of 307 200 bytes.
inline SimHttpResponse with_head_past_libcurls_limit(SimHttpResponse r)
{
    for (int i = 0; i < 3100; ++i)
        r.headers.append(qMakePair(QByteArray("X-Pad"), QByteArray(93, 'p')));
    return r;
}

// The heads libcurl takes for the answer though the program once did not: a lower-case status line
// and an unrequested 101 (its body up to the close), each answering with `body`.
inline QList<QPair<const char*, SimHttpResponse>> heads_taken_as_libcurl_takes_them(const QByteArray& body)
{
    return {
        {"lower-case status line",
         SimHttpResponse::raw("http/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n", body)},
        {"an unrequested 101", SimHttpResponse::raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", body)},
    };
}

// A test updater: records its working directory and arguments, one a line, and exits.
inline QByteArray test_updater_script(const QString& record_file)
{
    return "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" + record_file.toUtf8() + "'\n";
}

inline UpdateInfo info_from_json(const char* json)
{
    UpdateInfo info;
    info.record = nlohmann::ordered_json::parse(json);
    return info;
}

class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        saved_cache = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", QFile::encodeName(path("cache")));
        install_dir = path("T/Torvane");
        ASSERT_TRUE(write_bytes(install_dir + "/version.txt", "1.3.0\n"));
        ASSERT_TRUE(write_bytes(install_dir + "/torvane", "#!/bin/sh\n"));
        UpdateManager::set_run_environment(UpdateManager::RunEnvironment{install_dir + "/torvane", true});
        set_message_box_handler([this](const MessageBoxRequest& r) {
            boxes.append(r);
            return box_answer;
        });
        set_dialog_run_handler([this](QDialog* d) {
            dialogs.append(d->metaObject()->className());
            return dialog_answer ? dialog_answer(d) : int(QDialog::Rejected);
        });
    }

    void TearDown() override
    {
        set_message_box_handler(nullptr);
        set_dialog_run_handler(nullptr);
        UpdateManager::set_run_environment(std::nullopt);
        qputenv("XDG_CACHE_HOME", saved_cache);
    }

    QString path(const QString& name) const { return QDir(tmp.path()).filePath(name); }

    // A manager over the test server, with short settings where a test does not ask otherwise.
    std::unique_ptr<UpdateManager> make_manager(const QString& url)
    {
        auto m = std::make_unique<UpdateManager>(nullptr, url);
        m->check_timeout_ms = with_room_ms(2000);
        m->download_timeout_ms = with_room_ms(2000);
        m->download_mismatch_wait_ms = 0;
        m->download_error_wait_ms = 0;
        return m;
    }

    // Runs one check and waits for its result.
    UpdateInfo check(UpdateManager& m, bool silent = false, int timeout_ms = REPLY_WAIT_MS)
    {
        QSignalSpy spy(&m, &UpdateManager::check_finished);
        m.check_update(silent);
        EXPECT_TRUE(spy.count() > 0 || spy.wait(timeout_ms));
        if (spy.isEmpty())
            return UpdateInfo();
        return spy.takeFirst().at(0).value<UpdateInfo>();
    }

    struct DownloadOutcome {
        bool started = false;
        bool finished = false;
        bool success = false;
        QString message;
        QList<int> progress;
    };
    DownloadOutcome download(UpdateManager& m, const UpdateInfo& info, int timeout_ms = REPLY_WAIT_MS,
                             const std::function<void(UpdateManager&, const QList<int>&)>& on_progress = {})
    {
        DownloadOutcome out;
        QObject ctx;
        QObject::connect(&m, &UpdateManager::download_progress, &ctx, [&](int v) {
            out.progress.append(v);
            if (on_progress)
                on_progress(m, out.progress);
        });
        QObject::connect(&m, &UpdateManager::download_finished, &ctx, [&](bool ok, const QString& msg) {
            out.finished = true;
            out.success = ok;
            out.message = msg;
        });
        out.started = m.download_update(info);
        (void)QTest::qWaitFor([&] { return out.finished; }, timeout_ms);
        return out;
    }

    QTemporaryDir tmp;
    QByteArray saved_cache;
    QString install_dir;
    QList<MessageBoxRequest> boxes;
    QMessageBox::StandardButton box_answer = QMessageBox::Ok;
    QStringList dialogs;
    std::function<int(QDialog*)> dialog_answer;
};
