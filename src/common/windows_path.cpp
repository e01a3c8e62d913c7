/*
 * Splits paths purely as text: the drive or share prefix is measured first, and the base name is
 * searched for only behind it.
 */
#include "common/windows_path.h"

namespace {

bool separates(QChar c, bool backslash)
{
    return c == QLatin1Char('/') || (backslash && c == QLatin1Char('\\'));
}

}  // namespace

QString path_drive(const QString& path, bool backslash_separates)
{
    const auto sep = [backslash_separates](QChar c) { return separates(c, backslash_separates); };
    if (path.size() >= 2 && path[1] == QLatin1Char(':') && path[0].isLetter())
        return path.left(2);
    if (path.size() > 2 && sep(path[0]) && sep(path[1]) && !sep(path[2])) {
        // In "//srv/share/a" server_end stops at 5 and share_end at 11, giving "//srv/share". A
        // missing or empty share, as in "//srv" or "//srv//a", counts as no drive.
        int server_end = 2;
        while (server_end < path.size() && !sep(path[server_end]))
            ++server_end;
        if (server_end >= path.size())
            return QString();
        int share_end = server_end + 1;
        while (share_end < path.size() && !sep(path[share_end]))
            ++share_end;
        if (share_end == server_end + 1)
            return QString();
        return path.left(share_end);
    }
    return QString();
}

QString windows_basename(const QString& path)
{
    const QString rest = path.mid(path_drive(path).size());
    int cut = rest.size();
    while (cut > 0 && !separates(rest[cut - 1], true))
        --cut;
    return rest.mid(cut);
}
