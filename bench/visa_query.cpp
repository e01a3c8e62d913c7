// "*IDN?" round trips and 10 MB block reads through the VISA layer over loopback, each next to a
// bare client of the same server (the floor), on both back-ends (SOCKET and HiSLIP), against two
// servers: the simulator (a meter of its own, and the Keysight scope of the whole simulated bench
// that sim-bench serves, its screenshot a 10 MB block) and a minimal server that answers from prebuilt bytes without copying
// them (so the layer is measured, not the server). pyvisa-py, run by the system interpreter, is
// the reference on SOCKET (Debian's pyvisa-py has no HiSLIP): its client CPU per query and its
// block read (read_binary_values into bytes), with the client on one fixed core and its server on
// another (the same two cores for both clients), and beside it client and server on one core.
//
// The compared loops are interleaved round by round (each round starts one loop further), and the
// layer and its bare client take turns within a round (queries in runs of 100, blocks call by
// call), so the drift of a shared, noisy machine hits them alike. Each comparison prints its goal next to the median and spread of
// its per-round ratios.
//
//   build/bin/bench_visa_query [queries=20000] [blocks=128] [rounds=8] [--no-pyvisa]
//
// Goals: layer / bare <= 1.15 for queries and for blocks, on both back-ends; >= 1 GB/s for blocks
// on both; >= 1.4x faster than pyvisa-py in client CPU per query.

#include "platform/visa/software_resource_manager.h"
#include "sim/sim.h"
#include "sim/sim_bench.h"

#include "bare_clients.h"
#include "cpu_pin.h"
#include "replay_server.h"

#include <QProcess>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

using namespace bare_wire;
using Clock = std::chrono::steady_clock;

constexpr int BLOCK_BYTES = 10 * 1000 * 1000;
const char* const IDN = "TORVANE,BENCH-METER,1,1.0";
// Debian's interpreter, where python3-pyvisa-py installs; not whichever python3 comes first on PATH.
const char* const SYSTEM_PYTHON = "/usr/bin/python3";

QByteArray block_data()
{
    QByteArray data(BLOCK_BYTES, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 31);
    return data;
}

class BenchMeter : public ScpiInstrument {
public:
    explicit BenchMeter(QByteArray block) : ScpiInstrument(IDN), block_(std::move(block))
    {
        on("BLOCK?", [this](const ScpiCall&) { return ScpiReply::block(block_); });
    }

private:
    QByteArray block_;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double thread_cpu_us()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

struct Timing {
    double wall_us;   // median of one call
    double cpu_us;    // mean client CPU of one call (this thread)
};

Timing time_calls(int n, const std::function<void()>& f)
{
    std::vector<double> us;
    us.reserve(static_cast<size_t>(n));
    const double cpu0 = thread_cpu_us();
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        f();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return {median(us), (thread_cpu_us() - cpu0) / n};
}

// pyvisa-py on one SOCKET resource, once per round by the system interpreter: median query wall
// time, client CPU per query, median block read. None (and the reason) when it cannot run.
class PyvisaReference {
public:
    struct Round {
        double query_wall_us, query_cpu_us, block_us;
    };
    std::optional<Round> run(const QString& resource, int queries, int blocks, int cpu)
    {
        if (unavailable_)
            return std::nullopt;
        static const char* script = R"(
import os, sys, time, statistics
os.sched_setaffinity(0, {int(sys.argv[5])})
try:
    import pyvisa
    rm = pyvisa.ResourceManager('@py')
    inst = rm.open_resource(sys.argv[1], read_termination='\n', write_termination='\n', timeout=10000)
    inst.query('*IDN?')
except Exception as e:
    print('unavailable: %s' % e); sys.exit(0)
n, blocks, size = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
def block():
    inst.write('BLOCK?')
    b = inst.read_binary_values(datatype='B', container=bytes)
    if len(b) != size:
        raise SystemExit('unavailable: a block of %d bytes' % len(b))
for _ in range(min(n, 500)):
    inst.query('*IDN?')
block()
t = []
c0 = time.thread_time()
for _ in range(n):
    t0 = time.perf_counter(); inst.query('*IDN?'); t.append((time.perf_counter() - t0) * 1e6)
cpu = (time.thread_time() - c0) * 1e6 / n
b = []
for _ in range(blocks):
    t0 = time.perf_counter(); block(); b.append((time.perf_counter() - t0) * 1e6)
print('%.3f %.3f %.3f' % (statistics.median(t), cpu, statistics.median(b)))
)";
        QProcess py;
        py.start(SYSTEM_PYTHON, {"-c", script, resource, QString::number(queries), QString::number(blocks),
                                 QString::number(BLOCK_BYTES), QString::number(cpu)});
        if (!py.waitForFinished(600000) || py.exitStatus() != QProcess::NormalExit) {
            unavailable_ = true;
            reason_ = QStringLiteral("%1 did not run").arg(SYSTEM_PYTHON);
            return std::nullopt;
        }
        const QString out = QString::fromUtf8(py.readAllStandardOutput()).trimmed();
        const QStringList parts = out.split(' ');
        bool ok = parts.size() == 3;
        Round r{};
        if (ok) {
            bool a = false, b = false, c = false;
            r = {parts[0].toDouble(&a), parts[1].toDouble(&b), parts[2].toDouble(&c)};
            ok = a && b && c;
        }
        if (!ok) {
            unavailable_ = true;
            reason_ = out.isEmpty() ? QString::fromUtf8(py.readAllStandardError()).trimmed() : out;
            return std::nullopt;
        }
        return r;
    }
    QString reason() const { return reason_; }

private:
    bool unavailable_ = false;
    QString reason_;
};

// One comparison: a ratio per round, its goal and whether the goal is an upper or a lower bound.
void print_ratio(const std::string& name, const std::vector<double>& ratios, double goal, bool at_most,
                 const std::string& beside = {})
{
    if (ratios.empty()) {
        std::printf("  %-44s not measured\n", name.c_str());
        return;
    }
    const double m = median(ratios);
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    const bool met = at_most ? m <= goal : m >= goal;
    std::printf("  %-44s goal %s %.2f: median %.3f, spread %.3f..%.3f over %zu rounds  %s%s\n", name.c_str(),
                at_most ? "<=" : ">=", goal, m, *lo, *hi, ratios.size(), met ? "met" : "MISSED", beside.c_str());
}

std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b)
{
    std::vector<double> out;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        out.push_back(a[i] / b[i]);
    return out;
}

void print_loop(const std::string& name, const std::vector<double>& per_round, const char* unit,
                double scale = 1.0)
{
    if (per_round.empty())
        return;
    const auto [lo, hi] = std::minmax_element(per_round.begin(), per_round.end());
    std::printf("    %-40s median %9.2f %s  (rounds %.2f..%.2f)\n", name.c_str(), median(per_round) * scale, unit,
                *lo * scale, *hi * scale);
}

// The loops of one back-end against one server: the layer and the bare client.
struct Pair {
    std::string name;   // "simulator, SOCKET"
    std::function<void()> layer_query, layer_block, bare_query, bare_block;
    std::vector<double> layer_query_us = {}, layer_cpu_us = {}, bare_query_us = {}, layer_block_us = {}, bare_block_us = {};
};

}  // namespace

int main(int argc, char** argv)
{
    const bool with_pyvisa = !(argc > 4 && std::strcmp(argv[4], "--no-pyvisa") == 0);
    const int queries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
    // 16 blocks a round: with fewer, one slow call on a shared machine swings a round's ratio.
    const int blocks = argc > 2 ? std::max(1, std::atoi(argv[2])) : 128;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 8;
    const int per_round = std::max(1, queries / rounds);
    const int blocks_per_round = std::max(1, blocks / rounds);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const QByteArray data = block_data();
    const QByteArray block = ieee_block(data);
    auto meter = std::make_shared<BenchMeter>(data);
    SimServer sim_socket(meter, SimTransportKind::TCP);
    SimServer sim_hislip(meter, SimTransportKind::HISLIP);
    const MinimalServer::Replies replies = {{"*IDN?", QByteArray(IDN) + "\n"}, {"BLOCK?", block + "\n"}};
    MinimalServer min_socket(replies, false);
    MinimalServer min_hislip(replies, true);

    SoftwareResourceManager rm{QStringList{}};
    auto open = [&](const QString& resource) {
        auto s = rm.open_resource(resource);
        s->set_timeout_ms(10000);
        return s;
    };
    std::vector<std::shared_ptr<Session>> sessions;
    std::vector<std::unique_ptr<BareSocket>> bare_sockets;
    std::vector<std::unique_ptr<BareHislip>> bare_hislips;
    std::vector<Pair> pairs;
    auto add_socket = [&](const std::string& server, const QString& resource, int port, const QByteArray& command,
                          const QByteArray& expected) {
        auto s = open(resource);
        sessions.push_back(s);
        bare_sockets.push_back(std::make_unique<BareSocket>(port));
        BareSocket* bare = bare_sockets.back().get();
        const auto check = [expected](const QByteArray& got) {
            if (got != expected)
                throw std::runtime_error("a block did not arrive whole");
        };
        const QByteArray line = command + "\n";
        pairs.push_back({server + ", SOCKET", [s] { s->query("*IDN?"); },
                         [s, check, command] { s->write(QString::fromLatin1(command)); check(s->read_raw()); },
                         [bare] { bare->query_line("*IDN?\n", 6); },
                         [bare, check, line] { check(bare->query_block(line.constData(), size_t(line.size()))); }});
    };
    auto add_hislip = [&](const std::string& server, const QString& resource, int port, const QByteArray& command,
                          const QByteArray& expected) {
        auto s = open(resource);
        sessions.push_back(s);
        bare_hislips.push_back(std::make_unique<BareHislip>(port));
        BareHislip* bare = bare_hislips.back().get();
        const auto check = [expected](const QByteArray& got) {
            if (got != expected)
                throw std::runtime_error("a block did not arrive whole");
        };
        const QByteArray line = command + "\n";
        pairs.push_back({server + ", HiSLIP", [s] { s->query("*IDN?"); },
                         [s, check, command] { s->write(QString::fromLatin1(command)); check(s->read_raw()); },
                         [bare] { bare->query("*IDN?\n"); },
                         [bare, check, line] { check(bare->query(line, true)); }});
    };
    add_socket("simulator", sim_socket.resource_string(), sim_socket.port(), "BLOCK?", block);
    add_hislip("simulator", sim_hislip.resource_string(), sim_hislip.port(), "BLOCK?", block);
    add_socket("minimal server", min_socket.resource(), min_socket.port(), "BLOCK?", block);
    add_hislip("minimal server", min_hislip.resource(), min_hislip.port(), "BLOCK?", block);

    // The whole simulated bench, as sim-bench serves it: its Keysight scope's screenshot.
    SimulatedBenchOptions bench_options;
    bench_options.raw_socket = true;
    SimulatedBench sim_bench(bench_options);
    const auto scope = sim_bench.scope("KEYSIGHT");
    scope->set_image_mode("PNG", SimImageMode::SIZED, BLOCK_BYTES);
    const QByteArray image = ieee_block(QByteArray("\x89PNG\r\n\x1a\n", 8).leftJustified(BLOCK_BYTES, 'x', true));
    for (const SimulatedBench::Served& served : sim_bench.served()) {
        if (served.instrument != scope)
            continue;
        // "TCPIP0::127.0.0.1::<port>::SOCKET", "TCPIP0::127.0.0.1::hislip0,<port>::INSTR"
        const QString address = served.resource.section("::", 2, 2);
        const int port = address.section(',', -1).toInt();
        if (served.kind == SimTransportKind::TCP)
            add_socket("sim-bench scope", served.resource, port, "DISPlay:DATA? PNG", image);
        else if (served.kind == SimTransportKind::HISLIP)
            add_hislip("sim-bench scope", served.resource, port, "DISPlay:DATA? PNG", image);
    }

    // pyvisa-py against the layer in client CPU per query: both clients on one fixed core and their server
    // (this process's threads, the layer's in-process servers among them) on another, the same two for
    // both; and, beside it, client and server on that one core.
    struct Placement {
        const char* name;
        int client, server;
    };
    const std::vector<int> all_cpus = bench_cpu::allowed_cpus();
    const int client_cpu = all_cpus.front();
    const int server_cpu = all_cpus.size() > 1 ? all_cpus[1] : all_cpus.front();
    const Placement placements[] = {{"separate cores", client_cpu, server_cpu}, {"same core", client_cpu, client_cpu}};
    struct Figures {
        std::vector<double> py_query_us, py_cpu_us, py_block_us, layer_query_us, layer_cpu_us, layer_block_us;
    };
    struct PyvisaRun {
        std::string server;
        QString resource;
        size_t pair;   // the layer loop it is compared with
        Figures placed[2];
    };
    std::vector<PyvisaRun> pyvisa_runs = {{"simulator", sim_socket.resource_string(), 0, {}},
                                          {"minimal server", min_socket.resource(), 2, {}}};
    PyvisaReference pyvisa;
    const int pyvisa_queries = std::min(per_round, 5000);
    const auto pinned_comparison = [&](int round) {
        for (PyvisaRun& run : pyvisa_runs) {
            for (int k = 0; k < 2; ++k) {
                const Placement& place = placements[k];
                Figures& f = run.placed[k];
                bench_cpu::pin_other_threads({place.server});
                bench_cpu::pin_thread(0, {place.client});
                const Pair& p = pairs[run.pair];
                for (int turn = 0; turn < 2; ++turn) {
                    if ((turn == 0) == (round % 2 == 0)) {
                        const Timing t = time_calls(pyvisa_queries, p.layer_query);
                        std::vector<double> b;
                        for (int i = 0; i < blocks_per_round; ++i)
                            b.push_back(time_calls(1, p.layer_block).wall_us);
                        f.layer_query_us.push_back(t.wall_us);
                        f.layer_cpu_us.push_back(t.cpu_us);
                        f.layer_block_us.push_back(median(b));
                    } else if (const auto r = pyvisa.run(run.resource, pyvisa_queries, blocks_per_round, place.client)) {
                        f.py_query_us.push_back(r->query_wall_us);
                        f.py_cpu_us.push_back(r->query_cpu_us);
                        f.py_block_us.push_back(r->block_us);
                    }
                }
                bench_cpu::pin_other_threads(all_cpus);
                bench_cpu::pin_thread(0, all_cpus);
            }
        }
    };

    // Every slot of a round: one loop of one pair.
    std::vector<std::function<void()>> plan;
    for (Pair& p : pairs) {
        // The layer and its bare client take turns, queries in short runs and blocks call by call,
        // so both see the same moments of the machine.
        plan.push_back([&p, per_round] {
            constexpr int RUN = 100;
            std::vector<double> layer_us, bare_us, layer_cpu;
            for (int done = 0, turn = 0; done < per_round; done += RUN, ++turn) {
                const int n = std::min(RUN, per_round - done);
                for (int k = 0; k < 2; ++k) {
                    if ((k == 0) == (turn % 2 == 0)) {
                        const Timing t = time_calls(n, p.layer_query);
                        layer_us.push_back(t.wall_us);
                        layer_cpu.push_back(t.cpu_us);
                    } else {
                        bare_us.push_back(time_calls(n, p.bare_query).wall_us);
                    }
                }
            }
            p.layer_query_us.push_back(median(layer_us));
            p.layer_cpu_us.push_back(median(layer_cpu));
            p.bare_query_us.push_back(median(bare_us));
        });
        plan.push_back([&p, blocks_per_round] {
            std::vector<double> layer_us, bare_us;
            for (int i = 0; i < blocks_per_round; ++i) {
                const bool layer_first = i % 2 == 0;
                for (int k = 0; k < 2; ++k) {
                    const bool layer = (k == 0) == layer_first;
                    (layer ? layer_us : bare_us).push_back(time_calls(1, layer ? p.layer_block : p.bare_block).wall_us);
                }
            }
            p.layer_block_us.push_back(median(layer_us));
            p.bare_block_us.push_back(median(bare_us));
        });
    }

    // Warm-up, then the rounds, each starting one slot further.
    for (Pair& p : pairs) {
        time_calls(std::min(per_round, 1000), p.layer_query);
        time_calls(std::min(per_round, 1000), p.bare_query);
        p.layer_block();
        p.bare_block();
    }
    for (int r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < plan.size(); ++k)
            plan[(k + size_t(r)) % plan.size()]();
        if (with_pyvisa)
            pinned_comparison(r);
        meter->traffic().clear();
        scope->traffic().clear();
    }

    const double mb = block.size() / 1e6;
    auto gbs = [mb](const std::vector<double>& us) {
        std::vector<double> out;
        for (double u : us)
            out.push_back(mb / u * 1000.0);   // MB per microsecond, times 1000: GB/s
        return out;
    };
    std::printf("*IDN? round trip: %d rounds of %d queries; 10 MB block: %d rounds of %d blocks\n", rounds, per_round,
                rounds, blocks_per_round);
    for (const Pair& p : pairs) {
        std::printf("  %s\n", p.name.c_str());
        print_loop("layer *IDN? (wall)", p.layer_query_us, "us");
        print_loop("layer *IDN? (client CPU)", p.layer_cpu_us, "us");
        print_loop("bare *IDN? (wall)", p.bare_query_us, "us");
        print_loop("layer block", gbs(p.layer_block_us), "GB/s");
        print_loop("bare block", gbs(p.bare_block_us), "GB/s");
    }
    for (const PyvisaRun& run : pyvisa_runs) {
        for (int k = 0; k < 2; ++k) {
            const Figures& f = run.placed[k];
            if (f.py_query_us.empty())
                continue;
            std::printf("  %s, SOCKET, client on cpu %d, server on cpu %d (%s)\n", run.server.c_str(),
                        placements[k].client, placements[k].server, placements[k].name);
            print_loop("layer *IDN? (wall)", f.layer_query_us, "us");
            print_loop("layer *IDN? (client CPU)", f.layer_cpu_us, "us");
            print_loop("pyvisa-py *IDN? (wall)", f.py_query_us, "us");
            print_loop("pyvisa-py *IDN? (client CPU)", f.py_cpu_us, "us");
            print_loop("layer block", gbs(f.layer_block_us), "GB/s");
            print_loop("pyvisa-py read_binary_values", gbs(f.py_block_us), "GB/s");
        }
    }
    std::printf("goals:\n");
    for (const Pair& p : pairs) {
        print_ratio(p.name + ": layer / bare *IDN?", ratios(p.layer_query_us, p.bare_query_us), 1.15, true);
        print_ratio(p.name + ": layer / bare block", ratios(p.layer_block_us, p.bare_block_us), 1.15, true);
        print_ratio(p.name + ": layer block GB/s", gbs(p.layer_block_us), 1.0, false);
    }
    for (const PyvisaRun& run : pyvisa_runs) {
        const std::string name = run.server + ", SOCKET: pyvisa-py / layer CPU";
        if (!with_pyvisa) {
            std::printf("  %-44s skipped (--no-pyvisa)\n", name.c_str());
            continue;
        }
        const Figures& f = run.placed[0];
        const Figures& same = run.placed[1];
        if (f.py_cpu_us.empty()) {
            std::printf("  %-44s not measured: %s (Debian: apt-get install python3-pyvisa-py)\n", name.c_str(),
                        pyvisa.reason().toUtf8().constData());
            continue;
        }
        const std::vector<double> same_cpu = ratios(same.py_cpu_us, same.layer_cpu_us);
        const auto [lo, hi] = std::minmax_element(same_cpu.begin(), same_cpu.end());
        char beside[240];
        std::snprintf(beside, sizeof beside,
                      "  (separate cores %d/%d; wall: %.2fx; block read: %.2fx; client and server on one core: "
                      "median %.3f, spread %.3f..%.3f)",
                      client_cpu, server_cpu, median(ratios(f.py_query_us, f.layer_query_us)),
                      median(ratios(f.py_block_us, f.layer_block_us)), median(same_cpu),
                      same_cpu.empty() ? 0.0 : *lo, same_cpu.empty() ? 0.0 : *hi);
        print_ratio(name, ratios(f.py_cpu_us, f.layer_cpu_us), 1.4, false, beside);
    }
    for (auto& s : sessions)
        s->close();
    return 0;
}
