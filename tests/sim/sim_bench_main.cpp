// sim-bench: serves a simulated bench on 127.0.0.1 until SIGINT/SIGTERM, and lists its
// resources in the resource list file beside the program so that a scan finds them.
#include "sim/sim_bench.h"
#include "sim/sim_http.h"

#include "platform/visa/resource_list_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QCryptographicHash>

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

namespace {

void say(const QString& line)
{
    std::fputs((line + "\n").toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// Serial instruments get a fixed name in a per-user directory under /dev/shm, linked to their
// pty, so their resource strings (and presets naming them) stay the same from one run to the next.
// Answers the resources to list; an instrument whose link cannot be made keeps its /dev/pts name.
QStringList link_serial_instruments(const SimulatedBench& bench, const QString& dir, QStringList& links)
{
    const bool have_dir = QDir().mkpath(dir);
    QStringList resources;
    for (const auto& s : bench.served()) {
        QString rs = s.resource;
        if (s.kind == SimTransportKind::PTY && !s.link_name.isEmpty() && have_dir) {
            const QString pty = rs.mid(4, rs.size() - 4 - 7);   // "ASRL<device>::INSTR"
            const QString link = dir + "/" + s.link_name;
            QFile::remove(link);   // a link left by an earlier run is replaced
            if (QFile::link(pty, link)) {
                links << link;
                rs = "ASRL" + link + "::INSTR";
            } else {
                say("sim-bench: cannot link " + link + ", using " + pty);
            }
        }
        resources << rs;
    }
    return resources;
}

// The update server of the demo: a version document offering 1.4.0 and a 4 MB package that
// trickles in over about 2 s, so that the download dialog can be watched.
void serve_update(SimHttpServer& server)
{
    QByteArray filler(4 * 1024 * 1024, '\0');
    quint32 x = 2463534242u;
    for (char& c : filler) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    const QByteArray package = make_zip({{"app/version.txt", "1.4.0\n"}, {"app/data/demo.bin", filler, false}});
    const QByteArray digest = QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex();
    const QByteArray doc = "{\"version\": \"1.4.0\", \"changelog\": [\"新增脉冲测试窗口\", \"改进示波器波形导出\", "
                           "\"修复若干问题\"], \"file_size\": " + QByteArray::number(package.size()) +
                           ", \"publish_date\": \"2026-12-20\", \"download_url\": \"" + server.url("/download/update.zip").toUtf8() +
                           "\", \"checksum\": {\"sha256\": \"" + digest + "\"}}";
    SimHttpResponse body = SimHttpResponse::bytes(package);
    body.trickle_total_ms = 2000;
    server.script("/api/version", {SimHttpResponse::json(doc)});
    server.script("/download/update.zip", {body});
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
    // Fixed ports: presets saved in one session still name the same instruments in the next.
    options.port_base = 24100;  // below the kernel's ephemeral range
    QString file = resource_list_file_path();
    if (file.isEmpty())
        file = QCoreApplication::applicationDirPath() + "/visa_resources.txt";
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == "--socket") {
            options.raw_socket = true;
        } else if (args[i] == "--port-base" && i + 1 < args.size()) {
            options.port_base = args[++i].toInt();
        } else if (args[i] == "--exact") {
            options.realistic = false;
        } else if (args[i] == "--no-file") {
            file.clear();
        } else if (args[i] == "--file" && i + 1 < args.size()) {
            file = args[++i];
        } else {
            say("usage: sim-bench [--socket] [--exact] [--port-base N] [--no-file | --file PATH]");
            say("  --socket  also serve every instrument on a raw TCP socket");
            say("  --exact   no reading noise, no integration time");
            say("  --port-base N  network instruments on ports N, N+1, ... (default 24100; 0: ephemeral)");
            return args[i] == "--help" ? 0 : 2;
        }
    }

    // One bench per link folder: a second one would take the fixed names from the first bench's
    // clients. It refuses before it serves, links or lists anything.
    const SimBenchLock lock(sim_bench_link_folder());
    if (lock.held_elsewhere()) {
        const QString pid = lock.holder_pid() > 0 ? QString::number(lock.holder_pid()) : QStringLiteral("?");
        say("sim-bench: another bench (process " + pid + ") is running with its links in " + lock.folder() +
            "; not starting (stop it first)");
        return 1;
    }

    SimulatedBench bench(options);
    QStringList links;
    const QStringList resources = link_serial_instruments(bench, lock.folder(), links);
    for (int i = 0; i < resources.size(); ++i)
        say(QString("sim-bench: %1  %2").arg(bench.served()[size_t(i)].label, -36).arg(resources[i]));
    say("sim-bench: IV device under test: 100 Ohm in series with a diode on RIGOL DP832 channel 1, "
        "read by the Keithley DMM6500 and the Keysight 34461A");
    SimHttpServer update_server;
    serve_update(update_server);
    say("sim-bench: update server " + update_server.url("/api/version"));

    QStringList added;
    if (!file.isEmpty()) {
        QString error;
        added = add_resource_entries(file, resources, &error);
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
    update_server.stop();
    bench.stop();
    for (const QString& link : links)
        QFile::remove(link);
    say("sim-bench: stopped");
    return 0;
}
