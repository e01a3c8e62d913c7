// Start-up to first paint: the program's main window against a bare window of the same shape
// (menu bar, tab widget, tree, a QCustomPlot), each launched as a fresh process, interleaved.
// Run under an X server: xvfb-run -a build/bin/bench_startup [rounds]

#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QTabWidget>
#include <QTreeWidget>

#include <qcustomplot.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "main_window/main_window.h"
#include "main_window/program_entry.h"

extern char** environ;

namespace {

long long monotonic_ns()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Prints the time of the window's first paint and ends the process there.
class FirstPaint : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            std::printf("%lld\n", monotonic_ns());
            std::fflush(stdout);
            std::_Exit(0);
        }
        return false;
    }
};

int child_bare(int argc, char** argv)
{
    QApplication app(argc, argv);
    QMainWindow w;
    for (const char* m : {"File", "Tools", "Help"})
        w.menuBar()->addMenu(QString::fromLatin1(m))->addAction(QStringLiteral("entry"));
    auto* tabs = new QTabWidget;
    auto* tree = new QTreeWidget;
    tree->setHeaderLabels({QStringLiteral("name"), QStringLiteral("state")});
    tabs->addTab(tree, QStringLiteral("tree"));
    tabs->addTab(new QCustomPlot, QStringLiteral("plot"));
    w.setCentralWidget(tabs);
    FirstPaint probe;
    w.installEventFilter(&probe);
    w.showMaximized();
    return app.exec();
}

int child_app(int argc, char** argv)
{
    return program_entry(argc, argv, visa_layer_available, [](int& c, char** v) {
        QApplication app(c, v);
        prepare_application();
        MainWindow window;
        FirstPaint probe;
        window.installEventFilter(&probe);
        window.show();
        return app.exec();
    });
}

double launch(const char* self, const char* mode)
{
    int out[2];
    if (pipe(out) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* args[] = {const_cast<char*>(self), const_cast<char*>("--child"), const_cast<char*>(mode), nullptr};
    const long long start = monotonic_ns();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self, &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return -1;
    }
    std::string text;
    char buf[256];
    ssize_t n = 0;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The program's own console lines come first; the paint time is the last line.
    const size_t last = text.find_last_of('\n', text.size() >= 2 ? text.size() - 2 : 0);
    const long long painted = std::atoll(text.c_str() + (last == std::string::npos ? 0 : last + 1));
    return painted > start ? (painted - start) / 1e6 : -1;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0)
        return std::strcmp(argv[2], "bare") == 0 ? child_bare(argc, argv) : child_app(argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        std::fprintf(stderr, "no X display: run under xvfb-run -a (or set QT_QPA_PLATFORM=offscreen)\n");
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const std::string self = "/proc/self/exe";
    char path[4096] = {0};
    const ssize_t len = readlink(self.c_str(), path, sizeof path - 1);
    if (len <= 0)
        return 1;
    launch(path, "bare");  // warms the page cache for both
    launch(path, "app");
    std::vector<double> bare, app, ratio;
    for (int i = 0; i < rounds; ++i) {
        const double b = launch(path, "bare");
        const double a = launch(path, "app");
        if (a < 0 || b <= 0) {
            std::fprintf(stderr, "a launch failed\n");
            return 1;
        }
        bare.push_back(b);
        app.push_back(a);
        ratio.push_back(a / b);
    }
    std::sort(ratio.begin(), ratio.end());
    std::printf("first paint, %d interleaved launches each\n", rounds);
    std::printf("  bare window   median %7.1f ms\n", median(bare));
    std::printf("  main window   median %7.1f ms\n", median(app));
    std::printf("  ratio         median %5.2fx  (spread %.2f..%.2f)   goal <= 1.50x: %s\n", median(ratio),
                ratio.front(), ratio.back(), median(ratio) <= 1.5 ? "met" : "MISSED");
    return 0;
}
