// Query round trips and a 10 MB block read through the VISA layer over loopback TCP, next to the
// same loops on a bare blocking socket (the floor).
//
//   build-*/bin/bench_visa_query [queries=20000] [blocks=20]
//
// Goals: the layer adds at most 15 % to the bare round trip (median) and reads blocks at >= 1 GB/s.

#include "platform/visa/software_resource_manager.h"
#include "sim/sim.h"

#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int BLOCK_BYTES = 10 * 1000 * 1000;

QByteArray make_block()
{
    QByteArray data(BLOCK_BYTES, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 31);
    const QByteArray len = QByteArray::number(data.size());
    return "#" + QByteArray::number(len.size()) + len + data + "\n";
}

bool send_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Answers "MEAS?" with a short reading and "BLOCK?" with the block, one connection at a time.
class Responder {
public:
    Responder() : block_(make_block())
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0)
            throw std::runtime_error("bind/listen");
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
        thread_.detach();
    }
    int port() const { return port_; }
    int block_size() const { return block_.size(); }

private:
    void run()
    {
        for (;;) {
            const int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0)
                return;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::thread([this, fd] {
                serve(fd);
                ::close(fd);
            }).detach();
        }
    }
    void serve(int fd)
    {
        std::string in;
        char buf[4096];
        for (;;) {
            size_t nl;
            while ((nl = in.find('\n')) != std::string::npos) {
                const std::string line = in.substr(0, nl);
                in.erase(0, nl + 1);
                const bool ok = line == "BLOCK?" ? send_all(fd, block_.constData(), static_cast<size_t>(block_.size()))
                                                 : send_all(fd, "+1.23456789E-03\n", 16);
                if (!ok)
                    return;
            }
            const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
            if (k <= 0)
                return;
            in.append(buf, static_cast<size_t>(k));
        }
    }
    QByteArray block_;
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The floor: a blocking socket, one send per query, recv until the line end.
class BareClient {
public:
    explicit BareClient(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect");
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~BareClient() { ::close(fd_); }
    size_t query_line(const char* cmd, size_t n)
    {
        send_all(fd_, cmd, n);
        size_t got = 0;
        for (;;) {
            const ssize_t k = ::recv(fd_, buf_.data(), buf_.size(), 0);
            if (k <= 0)
                throw std::runtime_error("recv");
            got += static_cast<size_t>(k);
            if (buf_[static_cast<size_t>(k) - 1] == '\n')
                return got;
        }
    }
    size_t query_bytes(const char* cmd, size_t n, size_t total)
    {
        send_all(fd_, cmd, n);
        size_t got = 0;
        while (got < total) {
            const ssize_t k = ::recv(fd_, buf_.data(), buf_.size(), 0);
            if (k <= 0)
                throw std::runtime_error("recv");
            got += static_cast<size_t>(k);
        }
        return got;
    }

private:
    int fd_ = -1;
    std::vector<char> buf_ = std::vector<char>(1 << 20);
};

struct Stats {
    double median_us, p99_us;
};

Stats stats(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

template <typename F>
std::vector<double> time_each(int n, F&& f)
{
    std::vector<double> us;
    us.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        f();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return us;
}

}  // namespace

// ---- The same query loop over HiSLIP, against the simulator's servers ----
namespace {

class BenchMeter : public ScpiInstrument {
public:
    BenchMeter() : ScpiInstrument("TORVANE,BENCH-METER,1,1.0")
    {
        on("MEAS?", [](const ScpiCall&) { return ScpiReply::text("+1.23456789E-03"); });
    }
};

double median_us_of(int n, const std::function<void()>& f)
{
    time_each(std::min(n, 1000), f);   // warm-up
    return stats(time_each(n, f)).median_us;
}

// Runs the loop through pyvisa-py (python3-pyvisa-py) as a reference; prints why when it cannot.
void pyvisa_reference(const QString& hislip, const QString& socket, int n)
{
    // HiSLIP first (pyvisa-py >= 0.6), the raw socket of the same simulator otherwise.
    static const char* script = R"(
import sys, time, statistics
try:
    import pyvisa
    rm = pyvisa.ResourceManager('@py')
except Exception as e:
    print('unavailable: %s' % e); sys.exit(0)
n = int(sys.argv[3])
for name, res in (('HiSLIP', sys.argv[1]), ('socket', sys.argv[2])):
    try:
        inst = rm.open_resource(res, read_termination='\n', write_termination='\n', timeout=5000)
        inst.query('MEAS?')
    except Exception as e:
        continue
    for _ in range(min(n, 1000)):
        inst.query('MEAS?')
    t = []
    for _ in range(n):
        t0 = time.perf_counter(); inst.query('MEAS?'); t.append((time.perf_counter() - t0) * 1e6)
    print('%s median %.2f us' % (name, statistics.median(t))); sys.exit(0)
print('unavailable: no resource opened')
)";
    QProcess py;
    py.start("python3", {"-c", script, hislip, socket, QString::number(n)});
    if (!py.waitForFinished(600000) || py.exitStatus() != QProcess::NormalExit) {
        std::printf("  pyvisa-py reference: python3 did not run\n");
        return;
    }
    const QString out = QString::fromUtf8(py.readAllStandardOutput()).trimmed();
    if (out.startsWith("unavailable"))
        std::printf("  pyvisa-py reference: %s (install: sudo apt-get install python3-pyvisa-py)\n",
                    out.toUtf8().constData());
    else
        std::printf("  pyvisa-py reference (%s)\n", out.toUtf8().constData());
}

void hislip_loop(ResourceManager& rm, int queries)
{
    auto meter = std::make_shared<BenchMeter>();
    SimServer hislip(meter, SimTransportKind::HISLIP);
    SimServer socket(meter, SimTransportKind::TCP);
    auto hs = rm.open_resource(hislip.resource_string());
    auto ss = rm.open_resource(socket.resource_string());
    hs->set_timeout_ms(10000);
    ss->set_timeout_ms(10000);
    const double h_us = median_us_of(queries, [&] { hs->query("MEAS?"); });
    const double s_us = median_us_of(queries, [&] { ss->query("MEAS?"); });
    meter->traffic().clear();
    std::printf("query round trip against the simulator (%d each, median)\n", queries);
    std::printf("  layer, HiSLIP: %7.2f us\n", h_us);
    std::printf("  layer, socket: %7.2f us\n", s_us);
    hs->close();
    ss->close();
    pyvisa_reference(hislip.resource_string(), socket.resource_string(), std::min(queries, 5000));
}

}  // namespace

int main(int argc, char** argv)
{
    const int queries = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int blocks = argc > 2 ? std::atoi(argv[2]) : 20;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Responder responder;
    const QString resource = QStringLiteral("TCPIP0::127.0.0.1::%1::SOCKET").arg(responder.port());

    SoftwareResourceManager rm{QStringList{}};
    auto session = rm.open_resource(resource);
    session->set_timeout_ms(10000);
    BareClient bare(responder.port());

    // Warm up both paths, then interleave the runs so drift hits both alike.
    time_each(1000, [&] { session->query("MEAS?"); });
    time_each(1000, [&] { bare.query_line("MEAS?\n", 6); });
    std::vector<double> layer_us, bare_us;
    for (int round = 0; round < 4; ++round) {
        auto l = time_each(queries / 4, [&] { session->query("MEAS?"); });
        auto b = time_each(queries / 4, [&] { bare.query_line("MEAS?\n", 6); });
        layer_us.insert(layer_us.end(), l.begin(), l.end());
        bare_us.insert(bare_us.end(), b.begin(), b.end());
    }
    const Stats ls = stats(layer_us), bs = stats(bare_us);
    const double overhead = (ls.median_us / bs.median_us - 1.0) * 100.0;
    std::printf("query round trip (%d each)\n", queries);
    std::printf("  layer : median %7.2f us   p99 %7.2f us\n", ls.median_us, ls.p99_us);
    std::printf("  socket: median %7.2f us   p99 %7.2f us\n", bs.median_us, bs.p99_us);
    std::printf("  overhead of the layer: %+.1f %% (goal <= 15 %%)  %s\n", overhead, overhead <= 15.0 ? "OK" : "MISSED");

    session->write("BLOCK?");
    session->read_raw();
    const auto lb = time_each(blocks, [&] {
        session->write("BLOCK?");
        if (session->read_raw().size() != responder.block_size() - 1)
            throw std::runtime_error("short block");
    });
    const auto bb = time_each(blocks, [&] { bare.query_bytes("BLOCK?\n", 7, static_cast<size_t>(responder.block_size())); });
    const double mb = responder.block_size() / 1e6;
    // MB per microsecond; times 1000 gives GB/s.
    const double layer_gbs = mb / stats(lb).median_us;
    const double bare_gbs = mb / stats(bb).median_us;
    std::printf("10 MB block read (%d each, median)\n", blocks);
    std::printf("  layer : %6.2f GB/s  (%.2f ms)\n", layer_gbs * 1000.0, stats(lb).median_us / 1000.0);
    std::printf("  socket: %6.2f GB/s  (%.2f ms)\n", bare_gbs * 1000.0, stats(bb).median_us / 1000.0);
    std::printf("  goal >= 1 GB/s  %s\n", layer_gbs * 1000.0 >= 1.0 ? "OK" : "MISSED");
    hislip_loop(rm, queries);
    return 0;
}
