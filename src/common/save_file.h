#pragma once
// Writes a whole file through QSaveFile (temporary file renamed over the old one), so a crash or
// a full disk never leaves half a file.

#include <QByteArray>
#include <QString>

class QFileDevice;

// false with "path: reason" in error when the file could not be written.
bool save_file_atomically(const QString& path, const QByteArray& bytes, QString* error = nullptr);

// Why a call on `file` failed: Qt's text, or the system's own ("No space left on device") from
// `saved_errno`, read right after that call, when Qt has none better than "Unknown error".
QString file_error_text(const QFileDevice& file, int saved_errno);
