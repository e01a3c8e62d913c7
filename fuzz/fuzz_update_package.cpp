// The update package's extraction. The input is written as the package and unpacked into a fresh
// folder a few levels down a fresh tree. Invariants: nothing appears outside the extraction folder
// anywhere in that tree (it holds only the folders down to it, the package and the extraction),
// no symlink is created, the byte limit holds, and a failure is an ordinary failure.

#include "fuzz_support.h"

#include "update/package_extract.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzBytes in(data, size);
    ExtractLimits limits;
    limits.max_bytes = 1 + (in.u16() % 4096) * 64;   // lowered so the limit is reached
    limits.max_entries = 1 + in.byte();
    const QByteArray package = in.rest();

    QTemporaryDir root;
    FUZZ_CHECK(root.isValid());
    // Deep enough that an entry climbing out with "../" still lands inside the walked tree.
    const QString parent = root.filePath("a/b/c/d");
    FUZZ_CHECK(QDir().mkpath(parent));
    const QString zip = parent + "/update.zip";
    {
        QFile f(zip);
        FUZZ_CHECK(f.open(QIODevice::WriteOnly));
        f.write(package);
    }
    const QString out = parent + "/extracted";
    ExtractResult r;
    try {
        r = extract_package(zip, out, limits);
    } catch (...) {
        FUZZ_CHECK(!"extract_package threw");
    }
    if (!r.ok())
        FUZZ_CHECK(!r.error.isEmpty());
    const QString base = QDir(root.path()).absolutePath();
    const QString inside = QDir(out).absolutePath() + "/";
    const QStringList expected = {base + "/a", base + "/a/b", base + "/a/b/c", base + "/a/b/c/d", QDir(zip).absolutePath(),
                                  QDir(out).absolutePath()};
    QDirIterator whole(base, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (whole.hasNext()) {
        const QFileInfo fi(whole.next());
        FUZZ_CHECK(!fi.isSymLink());
        const QString where = fi.absoluteFilePath();
        FUZZ_CHECK(expected.contains(where) || where.startsWith(inside));
    }
    qint64 total = 0;
    int files = 0;
    QDirIterator it(out, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo fi(it.next());
        FUZZ_CHECK(!fi.isSymLink());
        FUZZ_CHECK(fi.absoluteFilePath().startsWith(QDir(out).absolutePath() + "/"));
        if (fi.isFile()) {
            total += fi.size();
            ++files;
            FUZZ_CHECK((fi.permissions() & QFileDevice::ReadOwner) != 0);
        }
    }
    FUZZ_CHECK(total <= limits.max_bytes);
    FUZZ_CHECK(files <= limits.max_entries);
    return 0;
}
