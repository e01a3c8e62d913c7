// Start-up to first paint: the program's main window against a bare window of the same shape
// (menu bar, tab widget, tree, a QCustomPlot), each launched as a fresh process, interleaved; both
// series once with Qt's GLX integration probe (the default) and once without it
// (QT_XCB_GL_INTEGRATION=none). The probe's Mesa start-up is the same constant in both windows, so
// the goal is judged without it.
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

// The program plays two parts. As parent it finds its own executable and launch starts that file
// again with --child, so each sample covers a complete process start. As child it builds one of
// the two windows, and FirstPaint prints a clock reading and ends the process. launch subtracts a
// reading of the same clock taken just before the spawn. main divides each app time by the bare
// time measured right before it, and exits with 0 when the goal is met, 2 when it is missed and 1
// when a launch fails.
extern char** environ;

namespace {

// CLOCK_MONOTONIC has one origin for the whole machine, so a reading printed by a child can be
// compared with one taken in the parent.
long long monotonic_ns()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Prints the time of the window's first paint and ends the process there.
class FirstPaint : public QObject {
public:
    // The filter runs before the window handles the event, so the time marks the delivery of the
    // first paint, not the end of the drawing.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            std::printf("%lld\n", monotonic_ns());
            // stdout is a pipe here and therefore fully buffered, and _Exit does not flush it:
            // without this call the parent would read nothing.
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

// The start time is taken before the spawn, so whatever program_entry does ahead of calling the
// lambda counts towards the app's figure.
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

// The environment of a child: this one, with QT_XCB_GL_INTEGRATION=none or without the variable.
std::vector<char*> child_environment(bool without_glx)
{
    // Static because the returned vector holds a bare pointer into this string, which must stay
    // valid until posix_spawn has read it.
    static const std::string none = "QT_XCB_GL_INTEGRATION=none";
    std::vector<char*> env;
    // An inherited setting is dropped for both series, otherwise the caller's shell could decide
    // which one is measured. 22 is the length of the name with its equals sign.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "QT_XCB_GL_INTEGRATION=", 22) != 0)
            env.push_back(*e);
    if (without_glx)
        env.push_back(const_cast<char*>(none.c_str()));
    env.push_back(nullptr);
    return env;
}

// Returns milliseconds from just before the spawn to the first paint, or -1 when the pipe, the
// spawn or the child's output fails.
double launch(const char* self, const char* mode, bool without_glx)
{
    std::vector<char*> env = child_environment(without_glx);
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
    const int rc = posix_spawn(&pid, self, &actions, nullptr, args, env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or the read loop below would never see end of file
    // after the child exits.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return -1;
    }
    std::string text;
    char buf[256];
    ssize_t n = 0;
    // The pipe is drained before waitpid: a child with much console output would block on a full
    // pipe while the parent waited for its exit.
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The program's own console lines come first; the paint time is the last line.
    const size_t last = text.find_last_of('\n', text.size() >= 2 ? text.size() - 2 : 0);
    const long long painted = std::atoll(text.c_str() + (last == std::string::npos ? 0 : last + 1));
    // Output without a number parses as 0, which is not later than start, so it becomes -1 too.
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
    // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
    const ssize_t len = readlink(self.c_str(), path, sizeof path - 1);
    if (len <= 0)
        return 1;
    launch(path, "bare", true);  // warms the page cache for both
    launch(path, "app", true);
    struct Series {
        const char* name;
        bool without_glx;
        std::vector<double> bare = {}, app = {}, ratio = {};
    };
    Series series[] = {{"without the GLX probe (QT_XCB_GL_INTEGRATION=none)", true},
                       {"with the GLX probe (Qt's default)", false}};
    for (int i = 0; i < rounds; ++i) {
        for (int k = 0; k < 2; ++k) {
            // The series that goes first alternates: round 0 runs without the probe first, round 1
            // with it.
            Series& s = series[(k + i) % 2];
            const double b = launch(path, "bare", s.without_glx);
            const double a = launch(path, "app", s.without_glx);
            // The test on b also keeps the division below from a zero divisor.
            if (a < 0 || b <= 0) {
                std::fprintf(stderr, "a launch failed\n");
                return 1;
            }
            s.bare.push_back(b);
            s.app.push_back(a);
            s.ratio.push_back(a / b);
        }
    }
    std::printf("first paint, %d interleaved launches each\n", rounds);
    bool met = false;
    for (Series& s : series) {
        // Sorted in place because front and back give the spread; median sorts a copy of its own.
        std::sort(s.ratio.begin(), s.ratio.end());
        std::printf("  %s\n", s.name);
        std::printf("    bare window   median %7.1f ms\n", median(s.bare));
        std::printf("    main window   median %7.1f ms\n", median(s.app));
        if (s.without_glx) {
            met = median(s.ratio) <= 1.5;
            std::printf("    ratio         goal <= 1.50x: median %.2fx, spread %.2f..%.2f over %d rounds  %s\n",
                        median(s.ratio), s.ratio.front(), s.ratio.back(), rounds, met ? "met" : "MISSED");
        } else {
            std::printf("    ratio         median %.2fx, spread %.2f..%.2f over %d rounds  (the goal is judged "
                        "without the probe)\n",
                        median(s.ratio), s.ratio.front(), s.ratio.back(), rounds);
        }
    }
    return met ? 0 : 2;
}
