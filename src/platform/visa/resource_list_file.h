#pragma once
// The resource list file beside the program ("visa_resources.txt"): one resource string a line,
// '#' starts a comment. The software resource manager and the serial port lister read it; the
// simulated bench adds and removes its own entries.

#include <QSet>
#include <QString>
#include <QStringList>

// Resource strings of the file's text: blank lines skipped, duplicates (case-insensitive)
// dropped, order kept.
QStringList parse_resource_list(const QString& text);
// "<application dir>/visa_resources.txt".
QString resource_list_file_path();
// Its resources; a missing or unreadable file gives none.
QStringList read_resource_list_file(const QString& path);

// Appends `resource` unless `seen` already holds it (resource strings compare case-insensitively).
void append_unique_resource(QStringList& list, QSet<QString>& seen, const QString& resource);

// add: appends the entries not listed yet and returns those it added; remove: drops exactly
// the given entries and keeps every other line. Both write through a temporary file.
QStringList add_resource_entries(const QString& path, const QStringList& entries, QString* error = nullptr);
bool remove_resource_entries(const QString& path, const QStringList& entries, QString* error = nullptr);
