/*
 * Keeps a text file of resource strings and looks at it in two ways. Readers get the parsed view,
 * where comments, blank lines and repeats are gone. Adding and removing work on the raw lines
 * instead, so comments and layout survive the rewrite. Each change reads the lines, edits them in
 * memory and saves the whole text again.
 */
#include "platform/visa/resource_list_file.h"

#include "common/save_file.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

namespace {

// A resource list is a few lines; anything larger is not one.
constexpr qint64 MAX_FILE_BYTES = 1024 * 1024;

QStringList read_lines(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(f.read(MAX_FILE_BYTES)).split('\n');
    // A file with "\r\n" line ends loses the "\r" here, so the next save writes plain "\n" ends.
    for (QString& l : lines)
        if (l.endsWith('\r'))
            l.chop(1);
    // The "\n" that ends the text makes split() give one more, empty string; kept, it would add a
    // blank line at each rewrite.
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

bool write_lines(const QString& path, const QStringList& lines, QString* error)
{
    QByteArray text;
    for (const QString& l : lines)
        text += l.toUtf8() + "\n";
    return save_file_atomically(path, text, error);
}

bool listed(const QStringList& lines, const QString& entry)
{
    for (const QString& l : lines)
        if (l.trimmed().compare(entry, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

}  // namespace

void append_unique_resource(QStringList& list, QSet<QString>& seen, const QString& resource)
{
    const QString key = resource.toUpper();
    if (!seen.contains(key)) {
        seen.insert(key);
        list.append(resource);
    }
}

QStringList parse_resource_list(const QString& text)
{
    QStringList out;
    QSet<QString> seen;
    for (QString line : text.split(QLatin1Char('\n'))) {
        const int hash = line.indexOf(QLatin1Char('#'));
        if (hash >= 0)
            line.truncate(hash);
        line = line.trimmed();
        if (!line.isEmpty())
            append_unique_resource(out, seen, line);
    }
    return out;
}

QString resource_list_file_path()
{
    // applicationDirPath() needs an application object; without one, the link to the running
    // executable leads to its directory.
    const QString dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                                     : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    return dir + QStringLiteral("/visa_resources.txt");
}

QStringList read_resource_list_file(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return parse_resource_list(QString::fromUtf8(f.read(MAX_FILE_BYTES)));
}

QStringList add_resource_entries(const QString& path, const QStringList& entries, QString* error)
{
    QStringList lines = read_lines(path);
    QStringList added;
    for (const QString& e : entries) {
        // `lines` grows inside the loop, so an entry given twice is added and reported once.
        if (listed(lines, e))
            continue;
        lines << e;
        added << e;
    }
    if (!added.isEmpty() && !write_lines(path, lines, error))
        return {};
    return added;
}

bool remove_resource_entries(const QString& path, const QStringList& entries, QString* error)
{
    if (entries.isEmpty() || !QFile::exists(path))
        return true;
    QStringList kept;
    // The roles are swapped here: the trimmed file line is looked up among the entries, while a
    // line that stays keeps its own spacing.
    for (const QString& l : read_lines(path))
        if (!listed(entries, l.trimmed()))
            kept << l;
    return write_lines(path, kept, error);
}
