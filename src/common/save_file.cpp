#include "common/save_file.h"

#include <QFile>
#include <QSaveFile>

#include <cerrno>

namespace {

// "path: reason", with the system's reason where Qt has none (errno read right after the call).
QString failure_text(const QString& path, const QSaveFile& file, int saved_errno)
{
    return QStringLiteral("%1: %2").arg(path, file_error_text(file, saved_errno));
}

// Unbuffered: a buffered QSaveFile commits a file cut short by a full disk as if it were whole.
constexpr QIODevice::OpenMode WRITE_MODE = QIODevice::WriteOnly | QIODevice::Unbuffered;

// errno cleared before each call, so what is read after the failing one is that call's own.
template <typename Call>
bool fresh(Call&& call)
{
    errno = 0;
    return call();
}

}  // namespace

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
    if (fresh([&] { return file.open(WRITE_MODE); }) && fresh([&] { return file.write(bytes) == bytes.size(); }) &&
        fresh([&] { return file.commit(); }))
        return true;
    const int saved_errno = errno;
    if (error)
        *error = failure_text(path, file, saved_errno);
    file.cancelWriting();
    return false;
}

AtomicFileWriter::AtomicFileWriter(const QString& path) : _path(path), _file(std::make_unique<QSaveFile>(path)) {}

// A QSaveFile destroyed before its commit removes its temporary file.
AtomicFileWriter::~AtomicFileWriter() = default;

bool AtomicFileWriter::_fail()
{
    const int saved_errno = errno;
    if (_error.isEmpty())
        _error = failure_text(_path, *_file, saved_errno);
    _file->cancelWriting();
    return false;
}

bool AtomicFileWriter::open()
{
    return fresh([&] { return _file->open(WRITE_MODE); }) || _fail();
}

bool AtomicFileWriter::write(const char* data, qint64 size)
{
    if (!_error.isEmpty())
        return false;
    return fresh([&] { return _file->write(data, size) == size; }) || _fail();
}

bool AtomicFileWriter::commit()
{
    return (_error.isEmpty() && fresh([&] { return _file->commit(); })) || _fail();
}
