/*
 * Runs file dialogs through replaceable hooks and keeps one remembered folder for both saving and
 * opening. A call works out a start path, passes it to run_dialog() and hands the answer to
 * remember(), which stores the folder part; get_save_path_at() skips both the lookup and the
 * storing. The path helpers work on text alone and never touch the disk. The folder and hooks are
 * process-wide and unlocked.
 */
#include "dialogs/file_dialog.h"

#include <QFileDialog>

#include "common/windows_path.h"

namespace {

QString g_last_save_dir;
FileDialogFunction g_save_dialog;
FileDialogFunction g_open_dialog;

bool is_separator(QChar c)
{
#ifdef Q_OS_WIN
    return c == QLatin1Char('/') || c == QLatin1Char('\\');
#else
    // A backslash is an ordinary file-name character here.
    return c == QLatin1Char('/');
#endif
}

#ifdef Q_OS_WIN
constexpr bool kBackslashSeparates = true;
#else
constexpr bool kBackslashSeparates = false;
#endif

// Drive part of a path: "C:" or a UNC "//server/share" prefix; empty when there is none.
QString drive_of(const QString& path)
{
    return path_drive(path, kBackslashSeparates);
}

// An installed hook is asked first; `save` matters only when Qt's own dialog has to be picked.
QString run_dialog(const FileDialogFunction& hook, bool save, QWidget* parent, const QString& title,
                   const QString& start, const QString& filter)
{
    if (hook)
        return hook(parent, title, start, filter);
    if (save)
        return QFileDialog::getSaveFileName(parent, title, start, filter);
    return QFileDialog::getOpenFileName(parent, title, start, filter);
}

void remember(const QString& chosen)
{
    // A cancelled dialog returns empty text, which must not wipe the folder remembered earlier.
    if (!chosen.isEmpty())
        g_last_save_dir = dialog_directory_part(chosen);
}

}  // namespace

QString dialog_directory_part(const QString& path)
{
    const QString drive = drive_of(path);
    const QString rest = path.mid(drive.size());
    // Walks back to just after the last separator: "/home/a/x.csv" gives cut 8 and head
    // "/home/a/", which the next loop trims to "/home/a". For "/x.csv" the head is "/", keep
    // reaches 0 and the root stays whole.
    int cut = rest.size();
    while (cut > 0 && !is_separator(rest[cut - 1]))
        --cut;
    QString head = rest.left(cut);
    int keep = head.size();
    while (keep > 0 && is_separator(head[keep - 1]))
        --keep;
    if (keep > 0)
        head.truncate(keep);  // a root ("/", "C:/") keeps its separator
    return drive + head;
}

QString dialog_join_path(const QString& directory, const QString& filename)
{
    QString drive = drive_of(directory);
    QString path = directory.mid(drive.size());
    const QString file_drive = drive_of(filename);
    const QString file_path = filename.mid(file_drive.size());
    if (!file_path.isEmpty() && is_separator(file_path[0])) {
        // An absolute name replaces the folder (it keeps the folder's drive when it names none).
        if (!file_drive.isEmpty() || drive.isEmpty())
            drive = file_drive;
        return drive + file_path;
    }
    // A name on another drive can't be placed under this folder, so it is returned unchanged.
    if (!file_drive.isEmpty() && file_drive.compare(drive, Qt::CaseInsensitive) != 0)
        return filename;
    // Same drive, perhaps in another case: the name's spelling wins.
    if (!file_drive.isEmpty())
        drive = file_drive;
    // An empty path gets no separator, so "C:" joined with "x.csv" stays the drive-relative
    // "C:x.csv".
    if (!path.isEmpty() && !is_separator(path[path.size() - 1]))
        path += QLatin1Char('/');
    path += file_path;
    // A UNC share needs a separator before the name: "//server/share" and "x.csv" would otherwise
    // run together as "//server/sharex.csv".
    if (!path.isEmpty() && !is_separator(path[0]) && !drive.isEmpty() && !drive.endsWith(QLatin1Char(':')))
        return drive + QLatin1Char('/') + path;
    return drive + path;
}

QString get_save_path(QWidget* parent, const QString& title, const QString& filename, const QString& filter_str)
{
    // An absolute `filename` overrides the remembered folder through the join.
    const QString start = g_last_save_dir.isEmpty() ? filename : dialog_join_path(g_last_save_dir, filename);
    const QString chosen = run_dialog(g_save_dialog, true, parent, title, start, filter_str);
    remember(chosen);
    return chosen;
}

QString get_save_path_at(QWidget* parent, const QString& title, const QString& start_path, const QString& filter_str)
{
    return run_dialog(g_save_dialog, true, parent, title, start_path, filter_str);
}

QString get_open_path(QWidget* parent, const QString& title, const QString& /*filename*/, const QString& filter_str)
{
    const QString chosen = run_dialog(g_open_dialog, false, parent, title, g_last_save_dir, filter_str);
    remember(chosen);
    return chosen;
}

void set_save_file_dialog(FileDialogFunction dialog)
{
    g_save_dialog = std::move(dialog);
}

void set_open_file_dialog(FileDialogFunction dialog)
{
    g_open_dialog = std::move(dialog);
}

QString last_save_dir()
{
    return g_last_save_dir;
}

void reset_last_save_dir()
{
    g_last_save_dir.clear();
}
