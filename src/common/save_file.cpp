#include "common/save_file.h"

#include <QSaveFile>

namespace {

QString failure_text(const QString& path, const QSaveFile& file)
{
    return QStringLiteral("%1: %2").arg(path, file.errorString());
}

// Unbuffered: a buffered QSaveFile commits a file cut short by a full disk as if it were whole.
constexpr QIODevice::OpenMode WRITE_MODE = QIODevice::WriteOnly | QIODevice::Unbuffered;

}  // namespace

bool save_file_atomically(const QString& path, const QByteArray& bytes, QString* error)
{
    QSaveFile file(path);
    if (file.open(WRITE_MODE) && file.write(bytes) == bytes.size() && file.commit())
        return true;
    if (error)
        *error = failure_text(path, file);
    file.cancelWriting();
    return false;
}

AtomicFileWriter::AtomicFileWriter(const QString& path) : _path(path), _file(std::make_unique<QSaveFile>(path)) {}

// A QSaveFile destroyed before its commit removes its temporary file.
AtomicFileWriter::~AtomicFileWriter() = default;

bool AtomicFileWriter::_fail()
{
    if (_error.isEmpty())
        _error = failure_text(_path, *_file);
    _file->cancelWriting();
    return false;
}

bool AtomicFileWriter::open()
{
    return _file->open(WRITE_MODE) || _fail();
}

bool AtomicFileWriter::write(const char* data, qint64 size)
{
    if (!_error.isEmpty())
        return false;
    return _file->write(data, size) == size || _fail();
}

bool AtomicFileWriter::commit()
{
    return (_error.isEmpty() && _file->commit()) || _fail();
}
