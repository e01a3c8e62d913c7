#pragma once
// Writes a whole file through QSaveFile (temporary file renamed over the old one), so a crash or
// a full disk never leaves half a file.

#include <QByteArray>
#include <QString>

#include <memory>

class QFileDevice;
class QSaveFile;

// false with "path: reason" in error when the file could not be written.
bool save_file_atomically(const QString& path, const QByteArray& bytes, QString* error = nullptr);

// Why a call on `file` failed: Qt's text, or the system's own ("No space left on device") from
// `saved_errno`, read right after that call, when Qt has none better than "Unknown error".
QString file_error_text(const QFileDevice& file, int saved_errno);

// The same file written in parts, for contents too large to hold in memory: nothing replaces
// the old file until commit() succeeds, and a writer dropped before that leaves the old file (or no
// file) as it was. Not for use from two threads at once.
class AtomicFileWriter {
public:
    explicit AtomicFileWriter(const QString& path);
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    bool open();
    // All of it or a failure: a short count is a failure, and every write after a failure fails too.
    bool write(const char* data, qint64 size);
    bool commit();
    // "path: reason" of the first failure, as save_file_atomically reports it.
    QString error() const { return _error; }

private:
    bool _fail();

    QString _path;
    std::unique_ptr<QSaveFile> _file;
    QString _error;
};
