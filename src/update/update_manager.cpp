/*
 * Runs the update sequence: check the server, download the package, then unpack it and launch the
 * updater program. Checks and downloads each run in a thread of their own and report back through
 * signals that the manager passes on, while start_updater works synchronously in its caller. A
 * successful download records its file and digest, which start_updater later prefers over what it
 * can derive from the update record. The list of threads keeps each one reachable until it is
 * released, and shutdown() stops and collects whatever remains.
 */
#include "update/update_manager.h"

#include "common/console.h"
#include "common/text_util.h"
#include "dialogs/message_box.h"
#include "update/download_thread.h"
#include "update/http_fetch.h"
#include "update/update_check_thread.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTextCodec>
#include <QUrl>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#ifndef TORVANE_UPDATE_SERVER
#define TORVANE_UPDATE_SERVER "https://update.torvane.invalid"
#endif
#ifndef TORVANE_BUILD_BIN_DIR
#define TORVANE_BUILD_BIN_DIR ""
#endif
#ifndef TORVANE_UPDATE_SOURCE_DIR
#define TORVANE_UPDATE_SOURCE_DIR ""
#endif

// Adjacent literals are joined by the compiler, so the server macro must expand to a string
// literal.
const QString UpdateManager::DEFAULT_UPDATE_URL = QStringLiteral(TORVANE_UPDATE_SERVER "/api/version");

namespace {

const char* const DEFAULT_VERSION = "1.3.0";
const char* const UPDATER_NAME = "updater";
const char* const EXE_NAME = "torvane";

// One override for the whole process, returned by reference so that set_run_environment() can
// replace or clear it.
std::optional<UpdateManager::RunEnvironment>& environment_override()
{
    static std::optional<UpdateManager::RunEnvironment> value;
    return value;
}

// Only a loopback server may come from the environment (tests, the demo bench).
std::optional<QString> environment_update_url()
{
    // An unset variable is passed over silently; a set but refused one is logged below.
    if (!qEnvironmentVariableIsSet("TORVANE_UPDATE_URL"))
        return std::nullopt;
    const QString value = qEnvironmentVariable("TORVANE_UPDATE_URL");
    const QUrl url(value, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const QString host = url.host();
    if (url.isValid() && (scheme == "http" || scheme == "https") && (host == "127.0.0.1" || host == "::1"))
        return value;
    console_line("[UpdateManager] 忽略 TORVANE_UPDATE_URL (只接受 127.0.0.1 或 [::1] 上的 http/https): " + value);
    return std::nullopt;
}

// Gives an empty string when the record has no checksum object or its "sha256" is not text.
QString record_digest(const UpdateInfo& info)
{
    const auto* checksum = info.value("checksum");
    if (!checksum || !checksum->is_object())
        return QString();
    const auto it = checksum->find("sha256");
    if (it == checksum->end() || !it->is_string())
        return QString();
    return QString::fromStdString(it->get<std::string>());
}

bool name_starts_torvane(const QString& name)
{
    return name.startsWith(QLatin1String(EXE_NAME), Qt::CaseInsensitive);
}

}  // namespace

UpdateManager::RunEnvironment UpdateManager::run_environment()
{
    // An override is returned whole, so neither the executable path nor the packaged flag is then
    // worked out from the running process.
    if (environment_override())
        return *environment_override();
    RunEnvironment env;
    env.executable = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    const QString bin = QFileInfo(QStringLiteral(TORVANE_BUILD_BIN_DIR)).canonicalFilePath();
    // Both paths are canonical, so a symlink on the way to the build folder does not make a
    // development run look packaged. canonicalFilePath() is empty for a folder that does not
    // exist, and that counts as packaged.
    env.packaged = bin.isEmpty() || QFileInfo(env.executable).absolutePath() != bin;
    return env;
}

void UpdateManager::set_run_environment(std::optional<RunEnvironment> environment)
{
    environment_override() = std::move(environment);
}

// An address passed in wins over the environment, which wins over the built-in default. The
// metatype is registered before a thread can exist, since queued signals carrying UpdateInfo need
// it. The version is read once, so a later change to version.txt goes unnoticed by this object.
UpdateManager::UpdateManager(QObject* parent, const QString& update_url_) : QObject(parent)
{
    register_update_info_metatype();
    http_global_init();
    if (!update_url_.isEmpty())
        update_url = update_url_;
    else if (auto env = environment_update_url())
        update_url = *env;
    else
        update_url = DEFAULT_UPDATE_URL;
    current_version = _read_current_version();
}

UpdateManager::~UpdateManager()
{
    // Threads must be stopped while the members they report to still exist.
    shutdown();
}

// A missing, unopenable, wrongly encoded or blank file gives DEFAULT_VERSION, so the result is
// never empty.
QString UpdateManager::_read_current_version() const
{
    // Beside the executable, in a packaged and in a development run alike (the build writes it).
    const QString path = QFileInfo(run_environment().executable).absolutePath() + "/version.txt";
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return DEFAULT_VERSION;
    QByteArray bytes = file.readAll();
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);  // Notepad writes one
    // The state counts malformed byte sequences, which toUnicode would otherwise replace without a
    // sign; a single one rejects the file.
    QTextCodec::ConverterState state;
    const QString text = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    if (state.invalidChars > 0)
        return DEFAULT_VERSION;
    const QString version = strip_whitespace(text);
    return version.isEmpty() ? QString(DEFAULT_VERSION) : version;
}

// Registers a thread and arranges its release once it ends. The newest check and the newest
// download are kept after finishing, because their fields still name them; _drop_if_finished
// releases those when a successor takes the field.
void UpdateManager::_adopt_thread(QThread* thread)
{
    _threads.append(thread);
    // The thread may be deleted before the queued handler runs, and the guard then reads null.
    QPointer<QThread> guard(thread);
    connect(thread, &QThread::finished, this, [this, guard] {
        // The newest of each kind stays named in its field; the others go.
        QThread* thread = guard.data();
        if (!thread)
            return;
        // finished is emitted from the thread just before it really ends, and deleting a QThread
        // that is still running is fatal.
        thread->wait();
        if (thread != check_thread.data() && thread != download_thread.data()) {
            _threads.removeAll(thread);
            thread->deleteLater();
        }
    });
}

// Covers the thread whose finished handler has already run and left it in place because it was the
// newest. Call it before the field is overwritten.
void UpdateManager::_drop_if_finished(QThread* replaced)
{
    // A replaced thread that still runs goes when it ends (_adopt_thread).
    if (replaced && replaced->isFinished()) {
        _threads.removeAll(replaced);
        replaced->deleteLater();
    }
}

// Returns at once with the id of this check; the result comes later through check_finished
// carrying the same id. An earlier check that is still running is not stopped and reports as well,
// so listeners need the id to tell them apart.
quint64 UpdateManager::check_update(bool silent)
{
    auto* thread = new UpdateCheckThread(current_version, update_url);
    thread->silent = silent;
    thread->check_id = ++_next_check_id;
    thread->timeout_ms = check_timeout_ms;
    thread->ca_file = ca_file;
    _drop_if_finished(check_thread.data());
    check_thread = thread;
    // Connected before start(), or a quick result could be missed.
    connect(thread, &UpdateCheckThread::check_finished, this, &UpdateManager::_on_check_finished);
    _adopt_thread(thread);
    thread->start();
    return thread->check_id;
}

void UpdateManager::_on_check_finished(const UpdateInfo& result)
{
    emit check_finished(result);
}

// True means that a download has started and download_finished will follow. A missing address or a
// folder failure emits download_finished(false) before returning false, but a refusal because of a
// running download emits nothing, so the listeners of that download are not misled.
bool UpdateManager::download_update(const UpdateInfo& update_info)
{
    if (_downloading) {
        // A second download would write the same folder, and its end would close the running dialog.
        console_line("[UpdateManager] 已有下载正在进行，忽略新的下载请求");
        return false;
    }
    const auto url = update_info.text("download_url");
    if (!url || url->isEmpty()) {
        emit download_finished(false, QStringLiteral("缺少下载地址"));
        return false;
    }
    QString why;
    const auto dir = ensure_update_dir(update_version_text(update_info), &why);
    if (!dir) {
        emit download_finished(false, QStringLiteral("创建临时目录失败: ") + why);
        return false;
    }
    const QString save_path = *dir + "/update.zip";
    console_line("[UpdateManager] Starting download: " + *url);
    console_line("[UpdateManager] Save path: " + save_path);

    auto* thread = new DownloadThread(*url, save_path, record_digest(update_info));
    thread->timeout_ms = download_timeout_ms;
    thread->mismatch_wait_ms = download_mismatch_wait_ms;
    thread->error_wait_ms = download_error_wait_ms;
    thread->ca_file = ca_file;
    // The declared size limits the download, capped at MAX_PACKAGE_BYTES; without a usable
    // declaration the cap itself applies. A declared 1536.2 gives a limit of 1537 bytes.
    thread->max_bytes = std::min(declared_package_size(update_info).value_or(DownloadThread::MAX_PACKAGE_BYTES),
                                 DownloadThread::MAX_PACKAGE_BYTES);
    _drop_if_finished(download_thread.data());
    download_thread = thread;
    // Held apart from _downloaded_digest until the download succeeds. If it fails, an earlier
    // downloaded file keeps the digest that belongs to it.
    _pending_digest = thread->expected_sha256.toLower();
    connect(thread, &DownloadThread::progress, this, &UpdateManager::download_progress);
    // This is DownloadThread's own signal with the outcome, distinct from the QThread::finished
    // that _adopt_thread listens to.
    connect(thread, &DownloadThread::finished, this, &UpdateManager::_on_download_finished);
    _adopt_thread(thread);
    _downloading = true;
    thread->start();
    return true;
}

void UpdateManager::_on_download_finished(bool success, const QString& message, const QString& file_path)
{
    // Cleared before the signal goes out, so that a listener may start another download from its
    // handler.
    _downloading = false;
    if (success) {
        downloaded_file = file_path;
        _downloaded_digest = _pending_digest;
    }
    emit download_finished(success, message);
}

// Can be called more than once: the list is empty after the first call, so the destructor's call
// then finds nothing to do.
void UpdateManager::shutdown()
{
    // All threads are asked to stop before the first wait, so they wind down side by side and
    // share the time limit.
    for (const auto& t : _threads) {
        if (auto* c = qobject_cast<UpdateCheckThread*>(t.data()))
            c->stop();
        else if (auto* d = qobject_cast<DownloadThread*>(t.data()))
            d->stop();
    }
    // One bound for all threads together: closing the program never waits longer than this.
    QElapsedTimer waited;
    waited.start();
    for (const auto& t : _threads) {
        QThread* thread = t.data();
        if (!thread)
            continue;
        // What is left of the common bound: with a limit of 3000 ms, a first thread that took 1200
        // would leave 1800 to the next. At zero, wait() still returns true for a thread that has
        // already ended.
        const qint64 left = std::max<qint64>(0, SHUTDOWN_WAIT_MS - waited.elapsed());
        if (thread->wait(static_cast<unsigned long>(left))) {
            delete thread;
            continue;
        }
        // Still inside a call that cannot be interrupted: it ends alone, told nothing of us, and
        // goes when it has finished (never deleted while it runs).
        console_line("[UpdateManager] 线程未在限定时间内结束，将在结束后自行释放");
        // Also removes the handler set in _adopt_thread, whose context object is this manager.
        QObject::disconnect(thread, nullptr, this, nullptr);
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        // The thread may have ended between the failed wait and the connect, in which case the
        // signal would not come again. A second deleteLater on the same object does no harm.
        if (thread->isFinished())
            thread->deleteLater();
    }
    _threads.clear();
    _downloading = false;
}

// Finds the folder to be updated. For a packaged run that is the executable's folder; the name and
// content checks there write warnings to the console and do not change the result.
QString UpdateManager::_get_app_dir() const
{
    const RunEnvironment env = run_environment();
    if (!env.packaged) {
        const QString dev = QFileInfo(QStringLiteral(TORVANE_UPDATE_SOURCE_DIR) + "/..").absoluteFilePath();
        // Folds the ".." in the text of the path, so /a/b/.. becomes /a.
        const QString result = QDir::cleanPath(dev);
        console_line("[UpdateManager] _get_app_dir (dev): " + result);
        return result;
    }
    const QString app_dir = QFileInfo(env.executable).absolutePath();
    console_line("[UpdateManager] _get_app_dir (frozen): " + app_dir);
    const QString dir_name = QFileInfo(app_dir).fileName();
    if (!dir_name.contains(QLatin1String(EXE_NAME), Qt::CaseInsensitive))
        console_line("[UpdateManager] 警告: 目录名 '" + dir_name + "' 不包含 'Torvane'");
    QDir dir(app_dir);
    bool has_exe = false;
    if (!dir.exists() || !dir.isReadable()) {
        console_line("[UpdateManager] 错误: 无法列出目录 " + app_dir + ": 目录不可读");
    } else {
        for (const QString& entry : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            if (name_starts_torvane(entry)) {
                has_exe = true;
                break;
            }
        }
    }
    if (!has_exe)
        console_line("[UpdateManager] 警告: " + app_dir + " 下未找到主程序");
    return app_dir;
}

// Each failure shows a message box and returns false; true means the updater process was launched.
// Up to that point this method writes only in the update folder, and replacing the installed files
// is left to the updater, which gets both folders as arguments.
bool UpdateManager::start_updater(const UpdateInfo& update_info)
{
    const QString app_dir = _get_app_dir();
    const RunEnvironment env = run_environment();
    console_line("[UpdateManager] App dir: " + app_dir);
    console_line("[UpdateManager] Sys executable: " + env.executable);
    console_line(QStringLiteral("[UpdateManager] Frozen: ") + (env.packaged ? "True" : "False"));
    if (!env.packaged) {
        // Its --target would be the source tree.
        message_warning(nullptr, "Update Failed",
                        "Cannot install an update into a development run: " + QFileInfo(env.executable).absolutePath());
        return false;
    }
    // Tested before unpacking, so that a read-only installation is reported without touching the
    // update folder.
    if (::access(QFile::encodeName(app_dir).constData(), W_OK) != 0) {
        message_warning(nullptr, "Update Failed", "No write access to the installation folder: " + app_dir);
        return false;
    }

    QString zip_file;
    QString update_dir;
    QString digest;
    // A package downloaded by this manager is used together with its own digest, whatever record
    // is passed in. Otherwise the path is rebuilt from the record's version, which finds a package
    // saved by an earlier run.
    if (downloaded_file && !downloaded_file->isEmpty()) {
        zip_file = *downloaded_file;
        update_dir = QFileInfo(zip_file).absolutePath();
        digest = _downloaded_digest;
    } else if (!update_info.empty()) {
        update_dir = update_dir_path(update_version_text(update_info));
        zip_file = update_dir + "/update.zip";
        digest = record_digest(update_info);
    } else {
        message_warning(nullptr, QStringLiteral("更新失败"), QStringLiteral("未找到更新包"));
        return false;
    }

    const QString extract_dir = update_dir + "/extracted";
    // Leftovers of an earlier attempt must go, or their files could mix with the new ones.
    // exists() follows links and is false for a dangling one, hence the separate symlink test. For
    // a link, the link itself is removed and its target stays untouched.
    if (QFileInfo(extract_dir).exists() || QFileInfo(extract_dir).isSymLink()) {
        if (QFileInfo(extract_dir).isSymLink())
            QFile::remove(extract_dir);
        else
            QDir(extract_dir).removeRecursively();
    }
    if (!QFileInfo::exists(zip_file)) {
        message_warning(nullptr, "Update Failed", "Update zip not found: " + zip_file);
        return false;
    }
    const ExtractResult extracted = extract_verified_package(zip_file, digest, extract_dir, extract_limits);
    // Checked ahead of the general failure so that the user is told to download again.
    if (extracted.status == ExtractStatus::DIGEST_MISMATCH) {
        message_warning(nullptr, "Extract Failed", QStringLiteral("Failed to extract update: 文件校验失败，请重新下载"));
        return false;
    }
    if (!extracted.ok()) {
        message_warning(nullptr, "Extract Failed", "Failed to extract update: " + extracted.error);
        return false;
    }

    // The updater shipped in the package comes first, at its usual place and then anywhere in the
    // unpacked tree. The installed copy is the last resort.
    std::optional<QString> updater_path;
    const QString fixed = extract_dir + "/app/updater/" + UPDATER_NAME;
    if (QFileInfo(fixed).isFile())
        updater_path = fixed;
    else
        updater_path = newest_file_named(extract_dir, UPDATER_NAME);
    if (updater_path) {
        // Archives made on Windows carry no modes.
        ::chmod(QFile::encodeName(*updater_path).constData(), 0755);
    } else {
        const QString installed = app_dir + "/updater/" + UPDATER_NAME;
        if (QFileInfo(installed).isFile())
            updater_path = installed;
    }
    if (!updater_path) {
        message_warning(nullptr, "Update Failed",
                        QStringLiteral("Updater not found.\n\nPlease reinstall the application manually."));
        return false;
    }
    const QString updater_dir = QFileInfo(*updater_path).absolutePath();
    // The running executable's own file name is passed on, so a renamed program is still found
    // under its current name.
    const QString exe_name = QFileInfo(env.executable).fileName();
    const QStringList args = {"--source", extract_dir, "--target", app_dir, "--exe", exe_name, "--restart", "--backup"};
    // An engaged result carries the reason why the launch failed.
    if (const auto error = spawn_detached(*updater_path, args, updater_dir)) {
        message_warning(nullptr, "Start Updater Failed", *error);
        return false;
    }
    return true;
}

// Created on the first call, with the address chosen by the constructor. The instance has no
// parent and is not deleted here, so ending its threads in order takes an explicit shutdown().
UpdateManager* get_update_manager()
{
    static UpdateManager* instance = nullptr;
    if (!instance)
        instance = new UpdateManager(nullptr, QString());
    return instance;
}
