/*
 * Unpacks an update package with libzip in two stages: everything that can be judged from the
 * archive's directory is checked first, then the entries are written one after another below the
 * extraction folder. The path and its digest come in at the top, and from there a single open
 * descriptor carries the package through hashing, libzip and extraction. Files and folders are
 * reached from a descriptor of the extraction folder, one component at a time, and noted in a list
 * of Made records, which is played backwards when an entry fails. The rest finds files by name
 * below a folder and starts a program detached.
 */
#include "update/package_extract.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QDateTime>

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Handed to posix_spawn below, so that the started program inherits this process's environment.
extern char** environ;

namespace {

// Takes the number instead of reading errno itself, because several callers must close a
// descriptor or an archive entry first, and those calls may change errno.
QString errno_text(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// For a bare libzip code with no archive handle to ask: a failed zip_fdopen or zip_fclose. The
// text belongs to the zip_error_t, so it is copied into the QString before zip_error_fini releases
// it.
QString zip_code_text(int code)
{
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    const QString text = QString::fromUtf8(zip_error_strerror(&e));
    zip_error_fini(&e);
    return text;
}

// Owns one descriptor and closes it at the end of the scope, which covers the many early returns
// below. Copying is deleted because two owners would close the same number twice; -1 means nothing
// to close.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { if (fd >= 0) ::close(fd); }
};

// What an extraction has made below its folder, in the order made: removed again when the
// package is refused.
struct Made {
    QString path;  // relative to the extraction folder, "/" between components
    bool dir = false;
};

// Opens (creating as needed) the folder chain below root_fd without following any symlink;
// each folder it creates is added to *made.
int open_dir_chain(int root_fd, const QStringList& components, QString* error, std::vector<Made>* made)
{
    // The walk closes each folder it leaves, so it starts on a duplicate and the caller's root_fd
    // stays open. With no components (a file at the top level) this duplicate is the result.
    int fd = ::dup(root_fd);
    QStringList walked;
    for (const QString& c : components) {
        const QByteArray name = QFile::encodeName(c);
        walked << c;
        if (::mkdirat(fd, name.constData(), 0755) == 0)
            made->push_back({walked.join('/'), true});
        else if (errno != EEXIST) {
            *error = errno_text(errno) + ": '" + c + "'";
            ::close(fd);
            return -1;
        }
        // EEXIST above says only that something has this name. O_DIRECTORY and O_NOFOLLOW make the
        // open fail if that is a file or a symlink, so the walk cannot leave the extraction
        // folder.
        const int next = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        ::close(fd);
        if (next < 0) {
            *error = errno_text(err) + ": '" + c + "'";
            return -1;
        }
        fd = next;
    }
    // The caller owns this descriptor and must close it.
    return fd;
}

// Removes one thing made below root_fd, reaching it without following a symlink.
void remove_made(int root_fd, const Made& m)
{
    QStringList parts = m.path.split('/');
    const QByteArray last = QFile::encodeName(parts.takeLast());
    int fd = ::dup(root_fd);
    for (const QString& c : parts) {
        const int next = ::openat(fd, QFile::encodeName(c).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        // A parent that cannot be opened leaves the item where it is; the undo is best effort and
        // reports nothing.
        if (next < 0)
            return;
        fd = next;
    }
    ::unlinkat(fd, last.constData(), m.dir ? AT_REMOVEDIR : 0);
    ::close(fd);
}

ExtractResult failed(const QString& error)
{
    return ExtractResult{ExtractStatus::FAILED, error};
}

// The sizes the archive declares, all together, refused before a byte is written when past the
// cap; the bytes really written are still counted, as a declared size may lie.
std::optional<QString> declared_size_error(zip_t* za, zip_int64_t count, const ExtractLimits& limits)
{
    // No wrap-around is possible: st.size alone is checked against the cap as well, and the total
    // before it was within the cap, so the sum is at most twice max_bytes.
    zip_uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        // An entry without a declared size is passed over here and is bounded only by the count
        // kept in extract_entries.
        if (zip_stat_index(za, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
            continue;
        total += st.size;
        if (st.size > zip_uint64_t(limits.max_bytes) || total > zip_uint64_t(limits.max_bytes))
            return QStringLiteral("package unpacks to more than %1 bytes").arg(limits.max_bytes);
    }
    return std::nullopt;
}

ExtractResult extract_entries(zip_t* za, zip_int64_t count, int root_fd, const ExtractLimits& limits,
                              std::vector<Made>* made);

// Runs the checks that need no disk access first, so a package refused by them leaves no trace.
// After that a failure undoes what was created.
ExtractResult extract_archive(zip_t* za, const QString& extract_dir, const ExtractLimits& limits)
{
    const zip_int64_t count = zip_get_num_entries(za, 0);
    if (count > limits.max_entries)
        return failed(QStringLiteral("package holds %1 entries, more than %2").arg(count).arg(limits.max_entries));
    if (const auto too_large = declared_size_error(za, count, limits))
        return failed(*too_large);
    // Must be asked before mkpath, which would make the answer true in every successful case.
    const bool existed = QFileInfo(extract_dir).exists();
    if (!QDir().mkpath(extract_dir))
        return failed("cannot create '" + extract_dir + "'");
    // From here on names are resolved against this descriptor rather than the path, so renaming or
    // replacing the folder meanwhile cannot redirect the writes.
    Fd root(::open(QFile::encodeName(extract_dir).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.fd < 0)
        return failed(errno_text(errno) + ": '" + extract_dir + "'");
    std::vector<Made> made;
    ExtractResult r = extract_entries(za, count, root.fd, limits, &made);
    if (!r.ok()) {
        // Backwards, because a folder is recorded before its contents and AT_REMOVEDIR works only
        // on an empty one. For "a", "a/b", "a/b/x" the order of removal is x, b, a.
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            remove_made(root.fd, *it);
        // Only a folder that was not there before is taken away, and rmdir does nothing if it
        // still holds something.
        if (!existed)
            ::rmdir(QFile::encodeName(extract_dir).constData());
    }
    return r;
}

// Handles each entry completely, time stamp included, before the next. It stops at the first
// failure and leaves the cleaning up to extract_archive, which reads *made.
ExtractResult extract_entries(zip_t* za, zip_int64_t count, int root_fd, const ExtractLimits& limits,
                              std::vector<Made>* made)
{
    // Counts across all entries, not per file, since the cap is for the whole package.
    qint64 written = 0;
    std::vector<char> buffer(65536);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(za, zip_uint64_t(i), ZIP_FL_ENC_GUESS);
        if (!raw)
            return failed(QString::fromUtf8(zip_strerror(za)));
        const QString name = QString::fromUtf8(raw);
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(za, zip_uint64_t(i), 0, &opsys, &attributes);
        // Archives made on Unix keep st_mode in the upper 16 bits. For other systems, or when the
        // attributes cannot be read, it stays 0: no symlink, no folder, no execute bit.
        const mode_t unix_mode = opsys == ZIP_OPSYS_UNIX ? mode_t(attributes >> 16) : 0;
        // Tested before the name is sanitised, so a symlink entry refuses the package even if its
        // name would have been skipped.
        if (S_ISLNK(unix_mode))
            return failed("symlink entry refused: '" + name + "'");
        bool is_dir = false;
        const auto safe = sanitize_entry_name(name, &is_dir);
        if (!safe)
            continue;
        // A folder entry may lack the trailing separator; its Unix mode then still marks it.
        if (S_ISDIR(unix_mode))
            is_dir = true;
        QStringList parts = safe->split('/');
        QString error;
        if (is_dir) {
            const int d = open_dir_chain(root_fd, parts, &error, made);
            if (d < 0)
                return failed(error);
            ::close(d);
            continue;
        }
        const QString file_name = parts.takeLast();
        Fd dir(open_dir_chain(root_fd, parts, &error, made));
        if (dir.fd < 0)
            return failed(error);
        // For example 0700 gives 0755 and 0600 gives 0644. The mode is set again by fchmod once
        // the content is written, because openat applies the umask and ignores the mode for a file
        // that already exists.
        const mode_t mode = (unix_mode & 0111) ? 0755 : 0644;
        zip_file_t* zf = zip_fopen_index(za, zip_uint64_t(i), 0);
        if (!zf)
            return failed(QString::fromUtf8(zip_strerror(za)) + ": '" + name + "'");
        // O_NOFOLLOW covers the last component, which open_dir_chain has not looked at: a symlink
        // of that name makes the open fail instead of being written through.
        Fd out(::openat(dir.fd, QFile::encodeName(file_name).constData(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
        if (out.fd < 0) {
            const int err = errno;
            zip_fclose(zf);
            return failed(errno_text(err) + ": '" + *safe + "'");
        }
        // Recorded before the first byte, so that a file cut off by a later error is removed too.
        made->push_back({*safe, false});
        for (;;) {
            const zip_int64_t n = zip_fread(zf, buffer.data(), buffer.size());
            if (n < 0) {
                const QString why = QString::fromUtf8(zip_file_strerror(zf));
                zip_fclose(zf);
                return failed(why + ": '" + name + "'");
            }
            if (n == 0)
                break;
            // Added and compared before the write, so the block that crosses the cap never reaches
            // the disk. With a cap of 100, 90 bytes written and 20 read, 110 is refused and 90
            // remain for the undo.
            written += n;
            if (written > limits.max_bytes) {
                zip_fclose(zf);
                return failed(QStringLiteral("package unpacks to more than %1 bytes").arg(limits.max_bytes));
            }
            zip_int64_t done = 0;
            // write may take fewer bytes than asked; done moves on by what it took until the whole
            // block is out.
            while (done < n) {
                const ssize_t w = ::write(out.fd, buffer.data() + done, size_t(n - done));
                if (w < 0) {
                    if (errno == EINTR)
                        continue;
                    const int err = errno;
                    zip_fclose(zf);
                    return failed(errno_text(err) + ": '" + *safe + "'");
                }
                done += w;
            }
        }
        // Returns a libzip code of its own, not errno, hence zip_code_text. A non-zero code fails
        // the package although all bytes have been read.
        const int close_result = zip_fclose(zf);
        if (close_result != 0)
            return failed(zip_code_text(close_result) + ": '" + name + "'");
        ::fchmod(out.fd, mode);
        zip_stat_t st;
        zip_stat_init(&st);
        // Comes after the last write, which would otherwise set the modification time to now.
        // Access and modification time get the same value.
        if (zip_stat_index(za, zip_uint64_t(i), 0, &st) == 0 && (st.valid & ZIP_STAT_MTIME)) {
            struct timespec times[2];
            times[0].tv_sec = st.mtime;
            times[0].tv_nsec = 0;
            times[1] = times[0];
            ::futimens(out.fd, times);
        }
    }
    return ExtractResult{ExtractStatus::OK, QString()};
}

// Takes over fd in every case: on success libzip owns it, on failure it is still ours and is
// closed here. Callers must not touch it afterwards.
ExtractResult open_and_extract(int fd, const QString& extract_dir, const ExtractLimits& limits)
{
    int error_code = 0;
    zip_t* za = zip_fdopen(fd, ZIP_RDONLY, &error_code);
    if (!za) {
        ::close(fd);
        return failed(zip_code_text(error_code));
    }
    ExtractResult r = extract_archive(za, extract_dir, limits);
    // Closes the archive without writing anything back.
    zip_discard(za);
    return r;
}

}  // namespace

// Drops components instead of resolving them, so nothing can climb: "C:\tools\..\a.txt" becomes
// "/tools/../a.txt" without its drive, and then "tools/a.txt".
std::optional<QString> sanitize_entry_name(const QString& name, bool* is_dir)
{
    QString n = name;
    n.replace('\\', '/');
    // Read before the split, because the empty part after a trailing "/" is dropped below and the
    // mark would be lost.
    if (is_dir)
        *is_dir = n.endsWith('/');
    if (n.size() >= 2 && n[1] == ':' && n[0].isLetter())
        n = n.mid(2);
    QStringList kept;
    for (const QString& part : n.split('/')) {
        if (part.isEmpty() || part == "." || part == "..")
            continue;
        kept << part;
    }
    if (kept.isEmpty())
        return std::nullopt;
    return kept.join('/');
}

ExtractResult extract_verified_package(const QString& zip_path, const QString& expected_sha256,
                                       const QString& extract_dir, const ExtractLimits& limits)
{
    const int fd = ::open(QFile::encodeName(zip_path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return failed(errno_text(errno) + ": '" + zip_path + "'");
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::vector<char> block(8192);
    off_t offset = 0;
    for (;;) {
        // pread with its own offset leaves the descriptor's file position alone, so libzip
        // receives it as it was opened.
        const ssize_t n = ::pread(fd, block.data(), block.size(), offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            return failed(errno_text(err) + ": '" + zip_path + "'");
        }
        if (n == 0)
            break;
        hash.addData(block.data(), int(n));
        offset += n;
    }
    // toHex gives lower-case digits, so only the expected text needs lowering.
    if (expected_sha256.isEmpty() || QString::fromLatin1(hash.result().toHex()) != expected_sha256.toLower()) {
        ::close(fd);
        return ExtractResult{ExtractStatus::DIGEST_MISMATCH, QString()};
    }
    return open_and_extract(fd, extract_dir, limits);
}

ExtractResult extract_package(const QString& zip_path, const QString& extract_dir, const ExtractLimits& limits)
{
    const int fd = ::open(QFile::encodeName(zip_path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return failed(errno_text(errno) + ": '" + zip_path + "'");
    return open_and_extract(fd, extract_dir, limits);
}

namespace {

// Depth-first search that appends to out. Symlinks are left out of both listings, so a link to a
// parent folder cannot make the recursion endless.
void collect_named(const QString& dir, const QString& name, QStringList& out)
{
    QDir d(dir);
    if (!d.isReadable())
        return;
    const QFileInfoList files = d.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDir::Unsorted);
    for (const QFileInfo& f : files)
        if (f.fileName().compare(name, Qt::CaseInsensitive) == 0)
            out << f.filePath();
    const QFileInfoList dirs = d.entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Unsorted);
    for (const QFileInfo& sub : dirs)
        collect_named(sub.filePath(), name, out);
}

}  // namespace

QStringList find_files_named(const QString& root, const QString& name)
{
    QStringList out;
    collect_named(root, name, out);
    return out;
}

std::optional<QString> newest_file_named(const QString& root, const QString& name)
{
    const QStringList found = find_files_named(root, name);
    std::optional<QString> best;
    QDateTime best_time;
    for (const QString& path : found) {
        const QDateTime t = QFileInfo(path).lastModified();
        // The first path is taken whatever its time; after that only a strictly later one replaces
        // it, which keeps the first among equals.
        if (!best || t > best_time) {
            best = path;
            best_time = t;
        }
    }
    return best;
}

std::optional<QString> spawn_detached(const QString& program, const QStringList& args, const QString& workdir)
{
    const QByteArray prog = QFile::encodeName(program);
    // Owns the bytes that argv points into, so it is filled completely before any pointer is taken
    // and must live until posix_spawn has returned. The first element is the program itself, as
    // argv[0].
    std::vector<QByteArray> storage;
    storage.push_back(prog);
    for (const QString& a : args)
        storage.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back(s.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);

    // These actions are carried out in the child, so this process keeps its own standard input and
    // working folder.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const QByteArray dir = QFile::encodeName(workdir);
    posix_spawn_file_actions_addchdir_np(&actions, dir.constData());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, prog.constData(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0)
        return errno_text(rc);
    return std::nullopt;
}
