#pragma once
// Unpacking a verified update package (libzip), and the updater's search and start.

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

struct ExtractLimits {
    qint64 max_bytes = qint64(2) << 30;   // written in all, counted while writing
    qint64 max_entries = 100000;
};

enum class ExtractStatus { OK, DIGEST_MISMATCH, FAILED };

struct ExtractResult {
    ExtractStatus status = ExtractStatus::FAILED;
    QString error;   // for FAILED: the reader's or the file system's words
    bool ok() const { return status == ExtractStatus::OK; }
};

// An entry name made safe to join to the extraction folder: "\" counts as "/", a drive prefix
// ("C:") and a root are dropped, so are "", "." and ".." components. nullopt when nothing is
// left (the entry is skipped). A trailing separator marks a folder (*is_dir).
std::optional<QString> sanitize_entry_name(const QString& name, bool* is_dir = nullptr);

// Hashes the package through the descriptor that libzip then reads (so the bytes checked are
// the bytes unpacked), compares against expected_sha256 (hex, any case; empty never matches),
// and extracts every entry under extract_dir (created if missing). A symlink entry refuses the
// package; no symlink on disk is followed; Unix modes become 0755 (any execute bit) or 0644;
// entry time stamps are restored.
ExtractResult extract_verified_package(const QString& zip_path, const QString& expected_sha256,
                                       const QString& extract_dir, const ExtractLimits& limits = {});

// The same without a digest (the fuzz target and tests of the unpacking itself).
ExtractResult extract_package(const QString& zip_path, const QString& extract_dir, const ExtractLimits& limits = {});

// Every file under root named `name` (ignoring case): each folder's files before its
// subfolders', in listing order. Unreadable folders are skipped.
QStringList find_files_named(const QString& root, const QString& name);
// The newest of find_files_named (the first met among equal times); nullopt when none.
std::optional<QString> newest_file_named(const QString& root, const QString& name);

// Starts program directly (no shell) with args in workdir, in a session of its own, standard
// input from /dev/null, and does not wait. nullopt on success, else the system's error text.
std::optional<QString> spawn_detached(const QString& program, const QStringList& args, const QString& workdir);
