#pragma once
// Writes a whole file through QSaveFile (temporary file renamed over the old one), so a crash or
// a full disk never leaves half a file.

#include <QByteArray>
#include <QString>

// false with "path: reason" in error when the file could not be written.
bool save_file_atomically(const QString& path, const QByteArray& bytes, QString* error = nullptr);
