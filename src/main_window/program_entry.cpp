#include "main_window/program_entry.h"

#include "common/console.h"
#include "main_window/main_window.h"
#include "platform/visa/resource_manager.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLibraryInfo>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTranslator>

#include <csignal>
#include <exception>

#include <sys/socket.h>
#include <unistd.h>

bool visa_layer_available_from(const ResourceManagerOpener& open_system, const ResourceManagerOpener& open_software)
{
    for (const ResourceManagerOpener* open : {&open_system, &open_software}) {
        try {
            if (*open && (*open)())
                return true;
        } catch (const std::exception&) {
        }
    }
    return false;
}

bool visa_layer_available()
{
    return visa_layer_available_from(open_system_resource_manager, open_software_resource_manager);
}

QString missing_visa_dependency_line()
{
    return QStringLiteral("Missing dependency: VISA instrument I/O library. Run: sudo apt-get install liblxi1 libtirpc3");
}

int program_entry(int& argc, char** argv, const std::function<bool()>& visa_available,
                  const std::function<int(int&, char**)>& run)
{
    if (!visa_available()) {
        console_line(missing_visa_dependency_line());
        return 1;
    }
    return run(argc, argv);
}

namespace {

int g_termination_pipe[2] = {-1, -1};

void on_termination_signal(int)
{
    const char byte = 1;
    // Only async-signal-safe work here: the event loop does the rest.
    ssize_t ignored = ::write(g_termination_pipe[1], &byte, 1);
    (void)ignored;
}

}  // namespace

void close_program_unattended()
{
    // The main window first: its close ends the running sweeps with one bound and says what it
    // could not switch off, before any tool window's own close handler runs (closeAllWindows
    // follows no order of ours).
    // Found first: closing one deletes the tool windows it opened.
    QList<QPointer<MainWindow>> mains;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* main = qobject_cast<MainWindow*>(w))
            mains.append(main);
    }
    for (const QPointer<MainWindow>& main : mains) {
        if (main && main->isVisible())
            main->close_for_termination();
    }
    QApplication::closeAllWindows();
}

void install_termination_close()
{
    if (g_termination_pipe[0] >= 0 || !QCoreApplication::instance())
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_termination_pipe) != 0) {
        g_termination_pipe[0] = g_termination_pipe[1] = -1;
        return;
    }
    auto* notifier = new QSocketNotifier(g_termination_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier] {
        notifier->setEnabled(false);
        char byte = 0;
        ssize_t ignored = ::read(g_termination_pipe[0], &byte, 1);
        (void)ignored;
        close_program_unattended();
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

QTranslator* install_qt_translation(const QString& dir)
{
    auto* app = QCoreApplication::instance();
    if (!app)
        return nullptr;
    const QString folder = dir.isEmpty() ? QLibraryInfo::location(QLibraryInfo::TranslationsPath) : dir;
    auto* translator = new QTranslator(app);
    // qtbase holds the dialogs and buttons; qt_ is the older catalogue that pulls it in.
    for (const QString& name : {QStringLiteral("qtbase_zh_CN"), QStringLiteral("qt_zh_CN")}) {
        if (translator->load(name, folder) && QCoreApplication::installTranslator(translator))
            return translator;
    }
    delete translator;
    return nullptr;
}
