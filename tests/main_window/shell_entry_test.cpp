// The program entry: the VISA check with its exit-1 path, and the real program started and
// closed as a user's session would close it.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTranslator>
#include <QProcess>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <csignal>

#include "common/console.h"
#include "main_window/program_entry.h"
#include "platform/visa/software_resource_manager.h"
#include "platform/visa/visa_error.h"

namespace {

// Checks how the program starts, first in parts and then as a whole. program_entry gets the VISA
// check and the application as functions, so the tests can force either outcome and see whether
// the application ran. The choice of VISA layer and the Qt translation are tested by direct calls.
// The last test launches the real executable, waits until it handles SIGTERM and ends it with that
// signal.
TEST(ShellEntry, WithoutVisaLayerPrintsOneLineAndExitsWithOneBeforeAnyWindow)
{
    ConsoleCapture capture;
    bool ran = false;
    int argc = 1;
    char name[] = "torvane";
    char* argv[] = {name, nullptr};
    const int status = program_entry(argc, argv, [] { return false; }, [&](int&, char**) {
        ran = true;
        return 0;
    });
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(ran) << "no application object, no window";
    ASSERT_EQ(capture.lines().size(), 1);
    EXPECT_EQ(capture.lines()[0], missing_visa_dependency_line());
    EXPECT_TRUE(capture.lines()[0].startsWith("Missing dependency: "));
    EXPECT_TRUE(capture.lines()[0].contains(". Run: "));
}

TEST(ShellEntry, WithVisaLayerHandsArgumentsUnreadToTheAppAndReturnsItsStatus)
{
    ConsoleCapture capture;
    int argc = 3;
    char a0[] = "torvane", a1[] = "--scan", a2[] = "COM1";
    char* argv[] = {a0, a1, a2, nullptr};
    int seen_argc = 0;
    char** seen_argv = nullptr;
    const int status = program_entry(argc, argv, [] { return true; }, [&](int& c, char** v) {
        seen_argc = c;
        seen_argv = v;
        // A status other than 0 and 1 can only have come from this function, not from the entry's
        // own success or failure path.
        return 7;
    });
    EXPECT_EQ(status, 7);
    EXPECT_EQ(seen_argc, 3);
    // Equal pointers show that the caller's own array is handed on, not a copy or a filtered list.
    EXPECT_EQ(seen_argv, argv);
    EXPECT_TRUE(capture.lines().isEmpty());
}

TEST(ShellEntry, VisaLayerIsTheSystemLibraryOrElseTheSoftwareImplementation)
{
    // Three kinds of provider cover the cases: one that delivers a manager, one that returns null
    // and one that throws. Null and an exception both count as not available.
    const auto working = [] { return std::make_shared<SoftwareResourceManager>(QStringList{}); };
    const auto none = []() -> std::shared_ptr<ResourceManager> { return nullptr; };
    const auto throwing = []() -> std::shared_ptr<ResourceManager> { throw VisaError(VI_ERROR_LIBRARY_NFOUND); };
    // Counts how often the software layer is asked. It stays at 0 while the system library works,
    // then rises by one for each of the two failing system providers.
    int software_asked = 0;
    const auto counted = [&]() -> std::shared_ptr<ResourceManager> {
        ++software_asked;
        return working();
    };
    EXPECT_TRUE(visa_layer_available_from(working, counted));
    EXPECT_EQ(software_asked, 0) << "the system library suffices";
    EXPECT_TRUE(visa_layer_available_from(throwing, counted));
    EXPECT_TRUE(visa_layer_available_from(none, counted));
    EXPECT_EQ(software_asked, 2);
    EXPECT_FALSE(visa_layer_available_from(throwing, throwing));
    EXPECT_FALSE(visa_layer_available_from(none, none));
    // An empty function for the software layer is allowed too and means that there is no fallback.
    EXPECT_FALSE(visa_layer_available_from(throwing, nullptr));
}

// True once the process has a handler for SIGTERM (it is installed right before the event loop
// starts, after the main window was shown).
bool catches_sigterm(qint64 pid)
{
    // Once the process is gone its entry in /proc goes too, so a failed open simply means no
    // handler.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    // Read in one go, because files under /proc report a size of zero and cannot be walked by
    // size.
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:")) {
            bool ok = false;
            const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
            // The field is a hexadecimal mask in which bit n-1 stands for signal n. SIGTERM is 15,
            // so bit 14 (0x4000) must be set.
            return ok && (mask & (1ull << (SIGTERM - 1)));
        }
    }
    return false;
}

TEST(ShellEntry, QtsOwnDialogsSpeakChineseAndAMachineWithoutTheFileStartsAsBefore)
{
    const QString dir = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
    ASSERT_TRUE(QFileInfo::exists(QDir(dir).filePath("qtbase_zh_CN.qm")))
        << "Qt's translations (qttranslations5-l10n, scripts/install-deps.sh) are missing from " << dir.toStdString();
    // The caller has to remove and delete the returned translator, as is done further down.
    QTranslator* translator = install_qt_translation();
    ASSERT_NE(translator, nullptr);
    const struct {
        const char* context;
        const char* source;
        const char* chinese;
    } texts[] = {
        {"QFileDialog", "Look in:", "查找范围："},
        {"QFileDialog", "File &name:", "文件名称(&N)："},
        {"QPlatformTheme", "OK", "确定"},
        {"QPlatformTheme", "Save", "保存"},
        {"QPlatformTheme", "Cancel", "取消"},
        {"QPlatformTheme", "&Yes", "是(&Y)"},
        {"QPlatformTheme", "&No", "否(&N)"},
    };
    for (const auto& t : texts)
        EXPECT_EQ(QCoreApplication::translate(t.context, t.source), QString::fromUtf8(t.chinese)) << t.source;
    // Created after the translator is installed, so its standard buttons pick up the Chinese
    // texts.
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Ok);
    EXPECT_EQ(box.button(QMessageBox::Yes)->text(), QStringLiteral("是(&Y)"));
    EXPECT_EQ(box.button(QMessageBox::Ok)->text(), QStringLiteral("确定"));
    // Must come before the second half: with the translator still installed, "OK" would go on
    // reading as Chinese.
    QCoreApplication::removeTranslator(translator);
    delete translator;

    QTemporaryDir empty;
    EXPECT_EQ(install_qt_translation(empty.path()), nullptr);
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "OK"), QStringLiteral("OK"));
}

TEST(ShellSmoke, RealProgramStartsOffscreenAndClosesCleanly)
{
    const QString program = QDir(QCoreApplication::applicationDirPath()).filePath("torvane");
    ASSERT_TRUE(QFileInfo::exists(program)) << "build the torvane target first";

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the program run without a display. The rest of the environment
    // is inherited.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(env);
    process.start(program, {"--ignored", "argument"});
    ASSERT_TRUE(process.waitForStarted(10000));

    QElapsedTimer waited;
    waited.start();
    // Ends when the handler is in place, when the program has exited or after 20 seconds; the two
    // assertions below tell these apart. A SIGTERM sent before the handler exists would kill the
    // process by default.
    while (!catches_sigterm(process.processId()) && process.state() == QProcess::Running && waited.elapsed() < 20000)
        QTest::qWait(20);
    ASSERT_EQ(process.state(), QProcess::Running) << process.readAllStandardError().toStdString();
    ASSERT_TRUE(catches_sigterm(process.processId())) << "the window never reached its event loop";

    process.terminate();  // SIGTERM: closes the windows, ends the event loop
    ASSERT_TRUE(process.waitForFinished(20000));
    // Death by an unhandled signal would be reported as CrashExit, so this shows that the program
    // ended by itself.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    EXPECT_FALSE(process.readAllStandardOutput().contains("Missing dependency"));
}

}  // namespace
