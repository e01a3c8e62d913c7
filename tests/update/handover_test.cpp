// Package extraction and the hand-over to the updater program, up to its command line.

#include "update_test_support.h"

#include "update/package_extract.h"

#include <unistd.h>

namespace {

// Exercises the path from a downloaded ZIP to a running updater program, at two levels: direct
// calls to the name sanitizer and extraction functions, and whole runs through start_updater. The
// fixture places a package in a version's update folder, builds the matching update record, and
// supplies updater entries whose script writes its working folder and arguments to record_file.
// Tests then compare that file, the extracted tree or the captured message boxes with what they
// expect. Box lists and the record file accumulate within a test, so a test that starts the
// updater repeatedly clears them between steps.
class HandoverTest : public UpdateTest {
protected:
    // Puts a package where a download of `version` would have left it and returns its digest.
    QString place_package(const QList<ZipEntry>& entries, const QString& version = "1.4.0")
    {
        QString error;
        const auto dir = ensure_update_dir(version, &error);
        EXPECT_TRUE(dir) << error.toStdString();
        const QString zip = *dir + "/update.zip";
        EXPECT_TRUE(write_zip(zip, entries, &error)) << error.toStdString();
        // The digest is taken from the bytes read back from disk, so it matches the file the
        // extraction will open.
        return QString::fromLatin1(sha256_hex(read_all(zip)));
    }
    // Builds the smallest record start_updater accepts here. An empty digest leaves the "checksum"
    // key out altogether, which is how a test gets a record without a digest.
    UpdateInfo record(const QString& version, const QString& digest)
    {
        UpdateInfo info;
        info.record["version"] = version.toStdString();
        if (!digest.isEmpty())
            info.record["checksum"] = {{"sha256", digest.toStdString()}};
        return info;
    }
    QString extract_dir(const QString& version = "1.4.0") const { return update_dir_path(version) + "/extracted"; }
    // The script is bound to this test's record_file, so a finished run shows which updater
    // started. Passing std::nullopt as the mode gives an entry that carries no permissions of its
    // own.
    ZipEntry updater_entry(const QString& name, std::optional<quint32> mode = 0100755, std::optional<std::time_t> mtime = {})
    {
        return ZipEntry(name, test_updater_script(record_file), true, mode, mtime);
    }
    // The first element is the updater's working folder and the rest are its arguments in order,
    // one per line. Skipping empty parts drops the piece after the final newline.
    QStringList recorded() const { return QString::fromUtf8(read_all(record_file)).split('\n', Qt::SkipEmptyParts); }
    bool wait_recorded() const
    {
        // The updater is a separate process, so its file may be missing or half written when first
        // read. "--backup" is the last argument passed, so a file ending in it is complete. The
        // wait gives up after 5 seconds.
        return QTest::qWaitFor([&] { return QFileInfo(record_file).size() > 0 && read_all(record_file).endsWith("--backup\n"); },
                               5000);
    }
    void expect_box(const QString& title, const QString& text)
    {
        // Exactly one box must be present, so boxes left from an earlier step make this fail
        // unless cleared. A failed ASSERT leaves only this helper; the calling test continues.
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes[0].kind, MessageBoxKind::WARNING);
        EXPECT_EQ(boxes[0].parent, nullptr);
        EXPECT_EQ(boxes[0].title, title);
        EXPECT_EQ(boxes[0].text, text);
    }
    // The base class is constructed before this initializer runs, so path() can already be used
    // here.
    QString record_file = path("updater_record.txt");
};

TEST(EntryNames, HostileNamesStayInside)
{
    // An empty `safe` means that nothing usable remains of the name. The directory flag is checked
    // separately: "./" yields no name but still counts as a directory, while ".." yields no name
    // and does not.
    struct Case {
        const char* raw;
        std::optional<QString> safe;
        bool dir;
    } cases[] = {
        {"../a", QString("a"), false},         {"/abs/b", QString("abs/b"), false},
        {"C:\\x\\y", QString("x/y"), false},   {"a\\..\\..\\b", QString("a/b"), false},
        {"./", std::nullopt, true},            {"", std::nullopt, false},
        {"dir/", QString("dir"), true},        {"d:/../../etc/passwd", QString("etc/passwd"), false},
        {"a/./b//c", QString("a/b/c"), false}, {"..", std::nullopt, false},
    };
    // Parent steps are dropped, not resolved: "a\..\..\b" splits at the backslashes into a, ..,
    // .., b and becomes "a/b", where resolving it would give "b". Drive prefixes, leading slashes,
    // "." and doubled slashes disappear in the same way.
    for (const auto& c : cases) {
        bool is_dir = false;
        EXPECT_EQ(sanitize_entry_name(QString::fromUtf8(c.raw), &is_dir), c.safe) << c.raw;
        EXPECT_EQ(is_dir, c.dir) << c.raw;
    }
}

TEST_F(HandoverTest, ExtractionKeepsHostileEntriesInsideAndSetsModesAndTimes)
{
    // A fixed time in the past, so a file that merely kept its moment of extraction cannot pass
    // the check.
    const std::time_t when = 1600000000;
    const QString digest = place_package({
        {"../top", "A"}, {"/abs/b", "B"}, {"C:\\x\\y", "Y"}, {"a\\..\\..\\c", "C"},
        {"bin/tool", "T", false, 0100750, when}, {"doc.txt", "D", true, std::nullopt},
        {"sub/", QByteArray(), true, 040755, std::nullopt, true},
    });
    const QString out = path("out");
    const ExtractResult r = extract_verified_package(update_dir_path("1.4.0") + "/update.zip", digest, out);
    ASSERT_TRUE(r.ok()) << r.error.toStdString();
    EXPECT_EQ(read_all(out + "/top"), QByteArray("A"));
    EXPECT_EQ(read_all(out + "/abs/b"), QByteArray("B"));
    EXPECT_EQ(read_all(out + "/x/y"), QByteArray("Y"));
    EXPECT_EQ(read_all(out + "/a/c"), QByteArray("C"));
    // Stored permissions are normalized, not copied: 0750 in the archive becomes 0755 on disk, and
    // an entry without a mode gets 0644.
    EXPECT_EQ(file_mode(out + "/bin/tool"), mode_t(0755));
    EXPECT_EQ(file_mode(out + "/doc.txt"), mode_t(0644));
    EXPECT_EQ(QFileInfo(out + "/bin/tool").lastModified().toSecsSinceEpoch(), when);
    EXPECT_TRUE(QFileInfo(out + "/sub").isDir());
    // `out` lies directly under the test folder, so an unsanitized "../top" would have landed
    // exactly here.
    EXPECT_FALSE(QFile::exists(path("top")));
    EXPECT_FALSE(QFile::exists("/abs/b"));
}

TEST_F(HandoverTest, ExtractionRefusals)
{
    // Extractions that might leave files behind use separate output folders, and the packages use
    // separate versions, so one step cannot influence the next.
    const QString out = path("out");
    // A symlink entry refuses the package.
    QString digest = place_package({{"ok.txt", "x"}, {"link", "/etc/passwd", true, 0120777}}, "7.0");
    ExtractResult r = extract_verified_package(update_dir_path("7.0") + "/update.zip", digest, out);
    EXPECT_EQ(r.status, ExtractStatus::FAILED);
    EXPECT_TRUE(r.error.contains("symlink")) << r.error.toStdString();

    // Limits, lowered.
    digest = place_package({{"a", QByteArray(3000, 'a')}, {"b", QByteArray(3000, 'b')}}, "7.1");
    // The byte limit applies to the sum: each file has 3000 bytes and would fit in 5000, but
    // together they make 6000.
    r = extract_verified_package(update_dir_path("7.1") + "/update.zip", digest, path("out2"), ExtractLimits{5000, 10});
    EXPECT_EQ(r.status, ExtractStatus::FAILED);
    // Here the bytes fit, and the second entry exceeds the limit of one entry.
    r = extract_verified_package(update_dir_path("7.1") + "/update.zip", digest, path("out3"), ExtractLimits{10000, 1});
    EXPECT_EQ(r.status, ExtractStatus::FAILED);
    // Both limits are inclusive: exactly 6000 bytes in exactly 2 entries is accepted.
    r = extract_verified_package(update_dir_path("7.1") + "/update.zip", digest, path("out4"), ExtractLimits{6000, 2});
    EXPECT_TRUE(r.ok()) << r.error.toStdString();

    // The wrong digest, none at all.
    EXPECT_EQ(extract_verified_package(update_dir_path("7.1") + "/update.zip", QString(64, 'a'), path("o5")).status,
              ExtractStatus::DIGEST_MISMATCH);
    // An empty digest counts as a mismatch; it does not switch the check off.
    EXPECT_EQ(extract_verified_package(update_dir_path("7.1") + "/update.zip", "", path("o6")).status,
              ExtractStatus::DIGEST_MISMATCH);

    // A symlink on disk is not followed.
    digest = place_package({{"d/f", "x"}}, "7.2");
    QDir().mkpath(path("o7"));
    QDir().mkpath(path("target"));
    // QFile::link takes the target first and the link second, so "o7/d" points to "target".
    // Writing "d/f" through it would create "target/f", outside the output folder.
    ASSERT_TRUE(QFile::link(path("target"), path("o7/d")));
    r = extract_verified_package(update_dir_path("7.2") + "/update.zip", digest, path("o7"));
    EXPECT_EQ(r.status, ExtractStatus::FAILED);
    EXPECT_FALSE(QFile::exists(path("target/f")));
}

// Patches the uncompressed size an archive declares for `name`, in its local and central headers.
QByteArray with_declared_size(QByteArray zip, const QByteArray& name, quint32 size)
{
    // ZIP stores numbers with the lowest byte first, so a size of 100 is written as 64 00 00 00 in
    // hex.
    const auto put = [&](int at) {
        for (int i = 0; i < 4; ++i)
            zip[at + i] = char((size >> (8 * i)) & 0xff);
    };
    // In a local header the name starts 30 bytes after the signature and the uncompressed size is
    // at byte 22. The comparison covers just the length of `name`, so a longer entry name
    // beginning with it would be patched as well.
    for (int at = zip.indexOf("PK\x03\x04"); at >= 0; at = zip.indexOf("PK\x03\x04", at + 4))
        if (zip.mid(at + 30, name.size()) == name)
            put(at + 22);
    // The central directory repeats the size at byte 24, with the name at byte 46. Both copies are
    // changed so that the archive stays consistent in what it declares.
    for (int at = zip.indexOf("PK\x01\x02"); at >= 0; at = zip.indexOf("PK\x01\x02", at + 4))
        if (zip.mid(at + 46, name.size()) == name)
            put(at + 24);
    return zip;
}

// A refused package leaves nothing behind of what it unpacked; a declared size past the cap is
// refused before a byte is written, a size that lies is caught by counting.
TEST_F(HandoverTest, ARefusedExtractionRemovesEverythingItWrote)
{
    // The real total is 63000 bytes against a cap of 10000. With the second size patched to 100
    // the declared total is 3100, which passes the first check, so only counting during unpacking
    // can stop it.
    const QList<ZipEntry> entries = {{"app/first.txt", QByteArray(3000, 'a')}, {"app/sub/second", QByteArray(60000, '\0')}};
    const QByteArray honest = make_zip(entries);
    const QByteArray lying = with_declared_size(honest, "app/sub/second", 100);
    // Proves that the patch found its headers; otherwise the lying cases would merely repeat the
    // honest one.
    ASSERT_NE(lying, honest);
    const struct {
        const char* title;
        QByteArray zip;
        bool pre_existing;  // the folder was there before, with a file of its own
    } cases[] = {
        {"declared past the cap", honest, false},
        {"declared within, unpacks past it", lying, false},
        {"into a folder that was there", lying, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const QString zip = path(QStringLiteral("bomb%1.zip").arg(n));
        // The counter advances here, after the ZIP name used it, so both names share a number. The
        // first case leaves bomb0.zip, the honest archive, which is used again below.
        const QString out = path(QStringLiteral("bomb_out%1").arg(n++));
        ASSERT_TRUE(write_bytes(zip, c.zip));
        if (c.pre_existing) {
            ASSERT_TRUE(write_bytes(out + "/app/kept.txt", "mine"));
        }
        // Calls the extraction without a digest, so the size limits alone decide the result.
        const ExtractResult r = extract_package(zip, out, ExtractLimits{10000, 10});
        EXPECT_EQ(r.status, ExtractStatus::FAILED);
        EXPECT_EQ(r.error, QStringLiteral("package unpacks to more than 10000 bytes"));
        if (c.pre_existing) {
            // Cleanup removes what this extraction created and nothing else: "app" stays because
            // it holds an older file, while first.txt and the new "sub" folder go. When the output
            // folder itself was new, it goes too.
            EXPECT_EQ(read_all(out + "/app/kept.txt"), QByteArray("mine"));
            EXPECT_FALSE(QFile::exists(out + "/app/first.txt"));
            EXPECT_FALSE(QFile::exists(out + "/app/sub"));
        } else {
            EXPECT_FALSE(QFileInfo::exists(out));
        }
    }
    // The declared sizes are refused before the first entry is even opened: a symlink in the way
    // of that entry would have failed it first.
    QDir().mkpath(path("elsewhere"));
    QDir().mkpath(path("declared_out"));
    ASSERT_TRUE(QFile::link(path("elsewhere"), path("declared_out/app")));
    EXPECT_EQ(extract_package(path("bomb0.zip"), path("declared_out"), ExtractLimits{10000, 10}).error,
              QStringLiteral("package unpacks to more than 10000 bytes"));

    // Through the hand-over: the refused package leaves no "extracted" folder.
    UpdateManager m(nullptr, "http://127.0.0.1:1/api/version");
    m.extract_limits = ExtractLimits{10000, 10};
    const QString digest = place_package(entries);
    EXPECT_FALSE(m.start_updater(record("1.4.0", digest)));
    expect_box("Extract Failed", "Failed to extract update: package unpacks to more than 10000 bytes");
    EXPECT_FALSE(QFileInfo::exists(extract_dir()));
}

TEST_F(HandoverTest, NoPackageFound)
{
    UpdateManager m(nullptr, "http://127.0.0.1:1/api/version");
    EXPECT_FALSE(m.start_updater());
    // Without a record, start_updater relies on a download this manager finished; there has been
    // none, and the message differs from the one for a record whose ZIP is missing.
    expect_box(QStringLiteral("更新失败"), QStringLiteral("未找到更新包"));

    // A record without "version" looks in update_latest; an old extraction is cleared first.
    boxes.clear();
    QDir().mkpath(update_dir_path("latest") + "/extracted/old");
    EXPECT_FALSE(m.start_updater(info_from_json(R"({"download_url": "x"})")));
    expect_box("Update Failed", "Update zip not found: " + update_dir_path("latest") + "/update.zip");
    EXPECT_FALSE(QFile::exists(update_dir_path("latest") + "/extracted"));
}

TEST_F(HandoverTest, DamagedOrUnverifiedPackagesAreNotUnpacked)
{
    UpdateManager m(nullptr, "http://127.0.0.1:1/api/version");
    // A partly written download is no ZIP archive.
    QString error;
    ASSERT_TRUE(ensure_update_dir("1.4.0", &error));
    ASSERT_TRUE(write_bytes(update_dir_path("1.4.0") + "/update.zip", "PK\x03\x04 partial"));
    // The digest matches the damaged bytes, so verification passes and the failure comes from
    // reading the archive.
    const QString digest = QString::fromLatin1(sha256_hex("PK\x03\x04 partial"));
    EXPECT_FALSE(m.start_updater(record("1.4.0", digest)));
    expect_box("Extract Failed", "Failed to extract update: Not a zip archive");

    // The record path needs the record's digest, and it must match.
    boxes.clear();
    const QString good = place_package({updater_entry("app/updater/updater")});
    EXPECT_FALSE(m.start_updater(record("1.4.0", "")));
    expect_box("Extract Failed", QStringLiteral("Failed to extract update: 文件校验失败，请重新下载"));
    boxes.clear();
    // Changes one hex digit, choosing a replacement that is certain to differ from the original.
    EXPECT_FALSE(m.start_updater(record("1.4.0", QString(good).replace(0, 1, good[0] == 'a' ? "b" : "a"))));
    expect_box("Extract Failed", QStringLiteral("Failed to extract update: 文件校验失败，请重新下载"));
    boxes.clear();
    // The digest comparison ignores case, so an upper-case digest in the record is accepted.
    EXPECT_TRUE(m.start_updater(record("1.4.0", good.toUpper())));
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_TRUE(wait_recorded());
}

TEST_F(HandoverTest, ATamperedDownloadIsRefused)
{
    const QString digest = place_package({updater_entry("app/updater/updater")});
    UpdateManager m(nullptr, "http://127.0.0.1:1/api/version");
    // Calls the completion handler directly, standing in for a real download, so that the manager
    // has a package for the start_updater call without a record.
    m._on_download_finished(true, "下载完成", update_dir_path("1.4.0") + "/update.zip");
    // The package changes after the download verified it: the digest kept with it no longer fits.
    place_package({updater_entry("app/updater/updater"), {"evil", "x"}});
    EXPECT_FALSE(m.start_updater());
    expect_box("Extract Failed", QStringLiteral("Failed to extract update: 文件校验失败，请重新下载"));
    Q_UNUSED(digest);
}

TEST_F(HandoverTest, UpdaterChoice)
{
    UpdateManager m(nullptr, "http://127.0.0.1:1/api/version");
    struct Case {
        const char* name;
        QList<ZipEntry> entries;
        bool installed_updater;
        QString expected_dir;   // relative to the extraction folder; "@install" for the installed one
    };
    // In the first case the fixed place holds the older file, so a choice by time alone would pick
    // the wrong one.
    const std::time_t old_time = 1500000000, new_time = 1600000000;
    const std::vector<Case> cases = {
        {"fixed place wins over a newer one",
         {updater_entry("app/updater/updater", 0100755, old_time), updater_entry("other/updater", 0100755, new_time)},
         false, "app/updater"},
        {"newest by name ignoring case",
         {updater_entry("one/UPDATER", 0100755, old_time), updater_entry("two/Updater", 0100755, new_time)},
         false, "two"},
        {"mode-less updater made executable", {updater_entry("w/updater", std::nullopt)}, false, "w"},
        {"the installed updater", {{"readme.txt", "x"}}, true, "@install"},
    };
    int n = 0;
    for (const auto& c : cases) {
        boxes.clear();
        // Without this, wait_recorded could succeed at once on the previous case's output.
        QFile::remove(record_file);
        const QString version = QString("2.%1").arg(n++);
        // An installed updater is a fallback, so one left from another case could hide a failed
        // search in the package.
        QDir(install_dir + "/updater").removeRecursively();
        if (c.installed_updater) {
            ASSERT_TRUE(write_bytes(install_dir + "/updater/updater", test_updater_script(record_file)));
        }
        ::chmod(QFile::encodeName(install_dir + "/updater/updater").constData(), 0755);
        const QString digest = place_package(c.entries, version);
        ASSERT_TRUE(m.start_updater(record(version, digest))) << c.name;
        ASSERT_TRUE(wait_recorded()) << c.name;
        const QString dir = c.expected_dir == "@install" ? install_dir + "/updater" : extract_dir(version) + "/" + c.expected_dir;
        // The recorded working folder tells which updater ran. Canonical paths are compared
        // because the folder a process reports may have its symlinks resolved.
        EXPECT_EQ(recorded().value(0), QFileInfo(dir).canonicalFilePath()) << c.name;
    }

    // No updater anywhere; the extraction stays.
    boxes.clear();
    QDir(install_dir + "/updater").removeRecursively();
    const QString digest = place_package({{"readme.txt", "x"}}, "3.0");
    EXPECT_FALSE(m.start_updater(record("3.0", digest)));
    expect_box("Update Failed", QStringLiteral("Updater not found.\n\nPlease reinstall the application manually."));
    EXPECT_TRUE(QFile::exists(extract_dir("3.0") + "/readme.txt"));

    // A file that is no program.
    boxes.clear();
    // The entry is marked executable, so permissions are not the obstacle: the system cannot
    // recognize the content as a program. The failure must come back from start_updater itself, as
    // a false result and a box with the system's error text.
    const QString garbage = place_package({{"app/updater/updater", QByteArray("\x01\x02garbage", 9), true, 0100755}}, "3.1");
    EXPECT_FALSE(m.start_updater(record("3.1", garbage)));
    expect_box("Start Updater Failed", "Exec format error");
}

TEST_F(HandoverTest, RefusedForADevelopmentRunOrAnUnwritableInstallation)
{
    const QString digest = place_package({updater_entry("app/updater/updater")});
    // The false flag marks a run that is not packaged, which the log reports as "Frozen: False".
    // It is set before the manager is created.
    UpdateManager::set_run_environment(UpdateManager::RunEnvironment{install_dir + "/torvane", false});
    UpdateManager dev(nullptr, "http://127.0.0.1:1/api/version");
    ConsoleCapture console;
    EXPECT_FALSE(dev.start_updater(record("1.4.0", digest)));
    expect_box("Update Failed", "Cannot install an update into a development run: " + install_dir);
    EXPECT_TRUE(console.contains("[UpdateManager] Frozen: False"));
    EXPECT_FALSE(QFile::exists(record_file));

    // Root ignores the permission bits that the second half depends on. The skip comes after the
    // development-run checks so that those still run for root.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root may write anywhere";
    boxes.clear();
    UpdateManager::set_run_environment(UpdateManager::RunEnvironment{install_dir + "/torvane", true});
    UpdateManager packaged(nullptr, "http://127.0.0.1:1/api/version");
    ::chmod(QFile::encodeName(install_dir).constData(), 0555);
    // Write permission is restored right after this call, before the box is checked, so the folder
    // does not stay read-only for later cleanup.
    EXPECT_FALSE(packaged.start_updater(record("1.4.0", digest)));
    ::chmod(QFile::encodeName(install_dir).constData(), 0755);
    expect_box("Update Failed", "No write access to the installation folder: " + install_dir);
}

// Check, download, verify, hand over: the package's own updater runs with exactly the command
// line of the contract, in its own folder, and the unpacked files are the package's.
TEST_F(HandoverTest, RoundTripUpToTheHandOver)
{
    // A decoy in the installation folder: if it were chosen over the package's updater, it would
    // create the file "wrong", which is checked for at the end.
    ASSERT_TRUE(write_bytes(install_dir + "/updater/updater", "#!/bin/sh\necho installed > '" + path("wrong").toUtf8() + "'\n"));
    ::chmod(QFile::encodeName(install_dir + "/updater/updater").constData(), 0755);
    const QByteArray new_file("new program data\n");
    // The updater has no stored mode, so the hand-over succeeds only if it is made executable on
    // the way.
    const QByteArray package = make_zip({updater_entry("app/updater/updater", std::nullopt),
                                         {"app/version.txt", "1.4.0\n"}, {"app/new_file.dat", new_file, false}});
    ASSERT_FALSE(package.isEmpty());

    SimHttpServer server;
    // Size, address and digest all come from the package built above, so the served document
    // describes the served bytes exactly.
    const QString doc = QString(R"({"version": "1.4.0", "changelog": ["新功能"], "file_size": %1,
        "download_url": "%2", "checksum": {"sha256": "%3"}})")
                            .arg(package.size()).arg(server.url("/pkg/update.zip"), QString::fromLatin1(sha256_hex(package)));
    server.script("/api/version", {SimHttpResponse::json(doc.toUtf8())});
    server.script("/pkg/update.zip", {SimHttpResponse::bytes(package)});

    auto m = make_manager(server.url("/api/version"));
    EXPECT_EQ(m->current_version, "1.3.0");
    const UpdateInfo result = check(*m, true);
    ASSERT_TRUE(result.has_update()) << result.record.dump();
    const auto out = download(*m, result);
    ASSERT_TRUE(out.success) << out.message.toStdString();
    ConsoleCapture console;
    // Called without a record, so the version folder and digest must come from what the manager
    // kept from the check and download.
    ASSERT_TRUE(m->start_updater());
    EXPECT_TRUE(boxes.isEmpty());
    ASSERT_TRUE(wait_recorded());
    const QString extracted = extract_dir("1.4.0");
    // The whole list is compared, so an added, missing or reordered argument fails. "--source" is
    // the extraction root, not the "app" folder inside it, and "--target" is the installation
    // folder.
    EXPECT_EQ(recorded(), (QStringList{QFileInfo(extracted + "/app/updater").canonicalFilePath(), "--source", extracted,
                                       "--target", install_dir, "--exe", "torvane", "--restart", "--backup"}));
    EXPECT_FALSE(QFile::exists(path("wrong")));
    EXPECT_EQ(read_all(extracted + "/app/version.txt"), QByteArray("1.4.0\n"));
    EXPECT_EQ(read_all(extracted + "/app/new_file.dat"), new_file);
    EXPECT_EQ(read_all(extracted + "/app/updater/updater"), test_updater_script(record_file));
    EXPECT_TRUE(console.contains("[UpdateManager] App dir: " + install_dir));
    EXPECT_TRUE(console.contains("[UpdateManager] Frozen: True"));
}

}  // namespace
