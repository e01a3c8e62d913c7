// sim-bench: serves a simulated bench on 127.0.0.1 until SIGINT/SIGTERM, and lists its
// resources in the resource list file beside the program so that a scan finds them.
#include "sim/sim_bench.h"

#include "platform/visa/resource_list_file.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <pthread.h>

namespace {

void say(const QString& line)
{
    std::fputs((line + "\n").toUtf8().constData(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    // Every thread inherits this mask; only sigwait below receives the stop signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    QCoreApplication app(argc, argv);
    SimulatedBenchOptions options;
    options.realistic = true;
    QString file = resource_list_file_path();
    if (file.isEmpty())
        file = QCoreApplication::applicationDirPath() + "/visa_resources.txt";
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == "--socket") {
            options.raw_socket = true;
        } else if (args[i] == "--exact") {
            options.realistic = false;
        } else if (args[i] == "--no-file") {
            file.clear();
        } else if (args[i] == "--file" && i + 1 < args.size()) {
            file = args[++i];
        } else {
            say("usage: sim-bench [--socket] [--exact] [--no-file | --file PATH]");
            say("  --socket  also serve every instrument on a raw TCP socket");
            say("  --exact   no reading noise, no integration time");
            return args[i] == "--help" ? 0 : 2;
        }
    }

    SimulatedBench bench(options);
    for (const auto& s : bench.served())
        say(QString("sim-bench: %1  %2").arg(s.label, -36).arg(s.resource));
    say("sim-bench: IV device under test: 100 Ohm in series with a diode on RIGOL DP832 channel 1, "
        "read by the Keithley DMM6500 and the Keysight 34461A");

    QStringList added;
    if (!file.isEmpty()) {
        QString error;
        added = add_resource_entries(file, bench.resources(), &error);
        if (!error.isEmpty())
            say("sim-bench: cannot update " + file + ": " + error);
        else
            say("sim-bench: resources listed in " + file);
    }
    say("sim-bench: ready (Ctrl-C stops)");

    int sig = 0;
    sigwait(&stop_signals, &sig);

    if (!added.isEmpty()) {
        QString error;
        if (!remove_resource_entries(file, added, &error))
            say("sim-bench: cannot update " + file + ": " + error);
    }
    bench.stop();
    say("sim-bench: stopped");
    return 0;
}
