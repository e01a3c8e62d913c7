#include "common/save_file.h"

#include <QFile>
#include <QSaveFile>

#include <cerrno>

QString file_error_text(const QFileDevice& file, int saved_errno)
{
    // A write the system cut short (a full disk, a size limit) comes back as a short count with
    // no error of Qt's own: its text stays the default one.
    const bool qt_knows = file.error() != QFileDevice::NoError && file.errorString() != QFile().errorString();
    if (qt_knows || saved_errno == 0)
        return file.errorString();
    return qt_error_string(saved_errno);
}

bool save_file_atomically(const QString& path, const QByteArray& bytes, QString* error)
{
    QSaveFile file(path);
    // errno cleared before each call, so what is read after the failing one is that call's own.
    const auto fresh = [](auto&& call) {
        errno = 0;
        return call();
    };
    // Unbuffered: a buffered QSaveFile commits a file cut short by a full disk as if it were whole.
    if (fresh([&] { return file.open(QIODevice::WriteOnly | QIODevice::Unbuffered); }) &&
        fresh([&] { return file.write(bytes) == bytes.size(); }) && fresh([&] { return file.commit(); }))
        return true;
    const int saved_errno = errno;
    if (error)
        *error = QStringLiteral("%1: %2").arg(path, file_error_text(file, saved_errno));
    file.cancelWriting();
    return false;
}
