#pragma once
// Path pieces by Windows rules on every platform: paths in settings and presets come from the
// bench's Windows machines.

#include <QString>

// Drive part: "C:" or a UNC "//server/share" prefix; empty when there is none. With
// backslash_separates false only "/" separates (the local rule off Windows).
QString path_drive(const QString& path, bool backslash_separates = true);

// Python's ntpath.basename: the text after the drive and after the last "/" or "\".
// "D:/scans/run1.csv" -> "run1.csv", "C:wave.csv" -> "wave.csv", "dir/" -> "", "\\srv\share" -> "".
QString windows_basename(const QString& path);
