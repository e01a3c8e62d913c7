// Query round trips and 10 MB block reads through the VISA layer over loopback, each next to a
// bare client of the same server (the floor): the raw socket back-end against a minimal responder,
// the HiSLIP back-end against the simulator's HiSLIP server, and pyvisa-py on the raw socket as a
// reference. The compared loops are interleaved round by round, so the drift of a shared, noisy
// machine hits them alike; each comparison prints its ratio as the median and spread over the
// rounds, with a verdict against its goal.
//
//   build/bin/bench_visa_query [queries=20000] [blocks=32] [rounds=8]
//
// Goals: the layer adds at most 15 % to the bare round trip (socket and HiSLIP), reads blocks at
// >= 1 GB/s (both back-ends), and is no slower than pyvisa-py.

#include "platform/visa/software_resource_manager.h"
#include "sim/sim.h"

#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int BLOCK_BYTES = 10 * 1000 * 1000;
// Debian's interpreter, where python3-pyvisa-py installs; not whichever python3 comes first on PATH.
const char* const SYSTEM_PYTHON = "/usr/bin/python3";

QByteArray block_data()
{
    QByteArray data(BLOCK_BYTES, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 31);
    return data;
}

QByteArray definite_block(const QByteArray& data)
{
    const QByteArray len = QByteArray::number(data.size());
    return "#" + QByteArray::number(len.size()) + len + data;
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

bool recv_all(int fd, char* p, size_t n)
{
    while (n > 0) {
        const ssize_t k = ::recv(fd, p, n, 0);
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

int connect_loopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Answers "MEAS?" with a short reading and "BLOCK?" with the block and its line end.
class Responder {
public:
    explicit Responder(const QByteArray& block) : reply_(block + "\n")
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
        std::thread([this] { run(); }).detach();
    }
    int port() const { return port_; }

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
                const bool ok = line == "BLOCK?" ? send_all(fd, reply_.constData(), static_cast<size_t>(reply_.size()))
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
    QByteArray reply_;
    int listen_ = -1;
    int port_ = 0;
};

// The socket floor: a blocking socket, one send per query, recv until the line end. A block is
// built as the layer builds it: header parsed, data appended as it arrives, line end consumed.
class BareSocket {
public:
    explicit BareSocket(int port) : fd_(connect_loopback(port)) {}
    ~BareSocket() { ::close(fd_); }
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
    QByteArray query_block(const char* cmd, size_t n)
    {
        send_all(fd_, cmd, n);
        QByteArray out;
        qint64 total = -1;
        while (total < 0 || out.size() < total + 1) {
            const ssize_t k = ::recv(fd_, buf_.data(), buf_.size(), 0);
            if (k <= 0)
                throw std::runtime_error("recv");
            out.append(buf_.data(), static_cast<int>(k));
            if (total < 0 && out.size() >= 2 && out.size() >= 2 + (out[1] - '0'))
                total = 2 + (out[1] - '0') + out.mid(2, out[1] - '0').toLongLong();
        }
        out.truncate(static_cast<int>(total));   // the line end
        return out;
    }

private:
    int fd_ = -1;
    std::vector<char> buf_ = std::vector<char>(1 << 20);
};

// The HiSLIP floor: both channels opened by hand, one DataEnd per query, the reply's Data and
// DataEnd payloads appended into one buffer (as the layer does), the block's line end dropped.
class BareHislip {
public:
    explicit BareHislip(int port) : sync_(connect_loopback(port))
    {
        send_message(sync_, 0, 0, (0x0100u << 16) | ('T' << 8) | 'V', "hislip0");
        quint8 type = 0;
        quint32 param = 0;
        QByteArray payload;
        read_message(sync_, type, param, payload);
        if (type != 1)
            throw std::runtime_error("HiSLIP: no InitializeResponse");
        async_ = connect_loopback(port);
        send_message(async_, 17, 0, param & 0xffffu, {});
        read_message(async_, type, param, payload);
        if (type != 18)
            throw std::runtime_error("HiSLIP: no AsyncInitializeResponse");
    }
    ~BareHislip()
    {
        ::close(async_);
        ::close(sync_);
    }
    QByteArray query(const QByteArray& text)
    {
        const quint32 id = id_;
        id_ += 2;
        send_message(sync_, 7, rmt_ ? 1 : 0, id, text);
        QByteArray out;
        for (;;) {
            quint8 type = 0;
            quint32 param = 0;
            read_message(sync_, type, param, payload_);
            if ((type == 6 || type == 7) && param == id)
                out.append(payload_);
            if (type == 7 && param == id)
                break;
            if (type == 2 || type == 3)
                throw std::runtime_error("HiSLIP error");
        }
        rmt_ = true;
        return out;
    }
    QByteArray query_block(const QByteArray& text)
    {
        QByteArray out = query(text);
        if (out.endsWith('\n'))
            out.chop(1);
        return out;
    }

private:
    static void send_message(int fd, quint8 type, quint8 control, quint32 param, const QByteArray& payload)
    {
        unsigned char h[16] = {'H', 'S', type, control};
        for (int i = 0; i < 4; ++i)
            h[4 + i] = static_cast<unsigned char>(param >> (24 - 8 * i));
        const quint64 n = static_cast<quint64>(payload.size());
        for (int i = 0; i < 8; ++i)
            h[8 + i] = static_cast<unsigned char>(n >> (56 - 8 * i));
        QByteArray message(reinterpret_cast<const char*>(h), 16);
        message += payload;
        if (!send_all(fd, message.constData(), static_cast<size_t>(message.size())))
            throw std::runtime_error("HiSLIP send");
    }
    static void read_message(int fd, quint8& type, quint32& param, QByteArray& payload)
    {
        unsigned char h[16];
        if (!recv_all(fd, reinterpret_cast<char*>(h), 16) || h[0] != 'H' || h[1] != 'S')
            throw std::runtime_error("HiSLIP header");
        type = h[2];
        param = 0;
        for (int i = 0; i < 4; ++i)
            param = (param << 8) | h[4 + i];
        quint64 n = 0;
        for (int i = 0; i < 8; ++i)
            n = (n << 8) | h[8 + i];
        payload.resize(static_cast<int>(n));
        if (n && !recv_all(fd, payload.data(), static_cast<size_t>(n)))
            throw std::runtime_error("HiSLIP payload");
    }

    int sync_ = -1;
    int async_ = -1;
    quint32 id_ = 0xffffff00u;
    bool rmt_ = false;
    QByteArray payload_;
};

class BenchMeter : public ScpiInstrument {
public:
    explicit BenchMeter(QByteArray block) : ScpiInstrument("TORVANE,BENCH-METER,1,1.0"), block_(std::move(block))
    {
        on("MEAS?", [](const ScpiCall&) { return ScpiReply::text("+1.23456789E-03"); });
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

// Median time of one call in microseconds over n calls.
double median_us(int n, const std::function<void()>& f)
{
    std::vector<double> us;
    us.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        f();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return median(us);
}

// pyvisa-py's median query time on the raw socket, run once per round by the system interpreter.
// None (and the reason, printed once) when it cannot run. HiSLIP is not tried: Debian's
// pyvisa-py has no HiSLIP.
class PyvisaReference {
public:
    explicit PyvisaReference(QString resource) : resource_(std::move(resource)) {}
    std::optional<double> median_us(int n)
    {
        if (unavailable_)
            return std::nullopt;
        static const char* script = R"(
import sys, time, statistics
try:
    import pyvisa
    rm = pyvisa.ResourceManager('@py')
    inst = rm.open_resource(sys.argv[1], read_termination='\n', write_termination='\n', timeout=5000)
    inst.query('MEAS?')
except Exception as e:
    print('unavailable: %s' % e); sys.exit(0)
n = int(sys.argv[2])
for _ in range(min(n, 500)):
    inst.query('MEAS?')
t = []
for _ in range(n):
    t0 = time.perf_counter(); inst.query('MEAS?'); t.append((time.perf_counter() - t0) * 1e6)
print('%.3f' % statistics.median(t))
)";
        QProcess py;
        py.start(SYSTEM_PYTHON, {"-c", script, resource_, QString::number(n)});
        if (!py.waitForFinished(600000) || py.exitStatus() != QProcess::NormalExit) {
            unavailable_ = true;
            reason_ = QStringLiteral("%1 did not run").arg(SYSTEM_PYTHON);
            return std::nullopt;
        }
        const QString out = QString::fromUtf8(py.readAllStandardOutput()).trimmed();
        bool ok = false;
        const double us = out.toDouble(&ok);
        if (!ok) {
            unavailable_ = true;
            reason_ = out.isEmpty() ? QString::fromUtf8(py.readAllStandardError()).trimmed() : out;
            return std::nullopt;
        }
        return us;
    }
    QString reason() const { return reason_; }

private:
    QString resource_;
    bool unavailable_ = false;
    QString reason_;
};

// One comparison: the per-round ratio of a loop to its baseline, and the goal for that ratio.
struct Comparison {
    const char* name;
    double goal;   // the ratio must not exceed it
    std::vector<double> ratios;

    void print() const
    {
        if (ratios.empty()) {
            std::printf("  %-34s not measured\n", name);
            return;
        }
        const double m = median(ratios);
        const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf("  %-34s ratio median %.3f  spread %.3f..%.3f over %zu rounds  goal <= %.2f  %s\n", name, m,
                    *lo, *hi, ratios.size(), goal, m <= goal ? "met" : "missed");
    }
};

void print_loop(const char* name, const std::vector<double>& per_round, const char* unit, double scale = 1.0)
{
    if (per_round.empty())
        return;
    const auto [lo, hi] = std::minmax_element(per_round.begin(), per_round.end());
    std::printf("    %-30s median %9.2f %s  (rounds %.2f..%.2f)\n", name, median(per_round) * scale, unit, *lo * scale,
                *hi * scale);
}

}  // namespace

int main(int argc, char** argv)
{
    const int queries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
    const int blocks = argc > 2 ? std::max(1, std::atoi(argv[2])) : 32;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 8;
    const int per_round = std::max(1, queries / rounds);
    const int blocks_per_round = std::max(1, blocks / rounds);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const QByteArray data = block_data();
    const QByteArray block = definite_block(data);
    Responder responder(block);
    auto meter = std::make_shared<BenchMeter>(data);
    SimServer hislip_server(meter, SimTransportKind::HISLIP);

    SoftwareResourceManager rm{QStringList{}};
    const QString socket_resource = QStringLiteral("TCPIP0::127.0.0.1::%1::SOCKET").arg(responder.port());
    auto socket = rm.open_resource(socket_resource);
    auto hislip = rm.open_resource(hislip_server.resource_string());
    socket->set_timeout_ms(10000);
    hislip->set_timeout_ms(10000);
    BareSocket bare_socket(responder.port());
    BareHislip bare_hislip(hislip_server.port());
    PyvisaReference pyvisa(socket_resource);

    auto check = [&](const QByteArray& got) {
        if (got != block)
            throw std::runtime_error("a block did not arrive whole");
    };
    struct Loop {
        const char* name;
        std::function<void()> query;
        std::function<void()> read_block;
        std::vector<double> query_us = {}, block_us = {};
    };
    std::vector<Loop> loops = {
        {"layer, socket", [&] { socket->query("MEAS?"); }, [&] { socket->write("BLOCK?"); check(socket->read_raw()); }},
        {"bare socket", [&] { bare_socket.query_line("MEAS?\n", 6); }, [&] { check(bare_socket.query_block("BLOCK?\n", 7)); }},
        {"layer, HiSLIP", [&] { hislip->query("MEAS?"); }, [&] { hislip->write("BLOCK?"); check(hislip->read_raw()); }},
        {"bare HiSLIP", [&] { bare_hislip.query("MEAS?"); }, [&] { check(bare_hislip.query_block("BLOCK?")); }},
    };
    std::vector<double> pyvisa_us;

    // Warm-up, then the rounds: every loop once per round, starting one further each round.
    for (Loop& l : loops) {
        median_us(std::min(per_round, 1000), l.query);
        l.read_block();
    }
    for (int r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < loops.size(); ++k) {
            Loop& l = loops[(k + static_cast<size_t>(r)) % loops.size()];
            l.query_us.push_back(median_us(per_round, l.query));
            l.block_us.push_back(median_us(blocks_per_round, l.read_block));
            meter->traffic().clear();
        }
        if (const auto us = pyvisa.median_us(std::min(per_round, 5000)))
            pyvisa_us.push_back(*us);
    }

    auto ratios = [](const std::vector<double>& a, const std::vector<double>& b) {
        std::vector<double> out;
        for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
            out.push_back(a[i] / b[i]);
        return out;
    };
    const double mb = block.size() / 1e6;
    std::printf("query round trip: %d rounds of %d queries (median per round)\n", rounds, per_round);
    for (const Loop& l : loops)
        print_loop(l.name, l.query_us, "us");
    if (!pyvisa_us.empty())
        print_loop("pyvisa-py, socket", pyvisa_us, "us");
    Comparison{"layer / bare, socket", 1.15, ratios(loops[0].query_us, loops[1].query_us)}.print();
    Comparison{"layer / bare, HiSLIP", 1.15, ratios(loops[2].query_us, loops[3].query_us)}.print();
    if (pyvisa_us.empty())
        std::printf("  %-34s not measured: %s (Debian: sudo apt-get install python3-pyvisa-py)\n",
                    "layer / pyvisa-py, socket", pyvisa.reason().toUtf8().constData());
    else
        Comparison{"layer / pyvisa-py, socket", 1.0, ratios(loops[0].query_us, pyvisa_us)}.print();

    std::printf("10 MB block read: %d rounds of %d blocks (median per round)\n", rounds, blocks_per_round);
    for (const Loop& l : loops) {
        std::vector<double> gbs;
        for (double us : l.block_us)
            gbs.push_back(mb / us * 1000.0);   // MB per microsecond, times 1000: GB/s
        print_loop(l.name, gbs, "GB/s");
    }
    // The block goal is the layer's throughput; the ratio to the bare read says where the time goes.
    for (size_t i : {size_t(0), size_t(2)}) {
        const std::vector<double> r = ratios(loops[i].block_us, loops[i + 1].block_us);
        const auto [lo, hi] = std::minmax_element(r.begin(), r.end());
        std::vector<double> per_round_gbs;
        for (double us : loops[i].block_us)
            per_round_gbs.push_back(mb / us * 1000.0);
        const double gbs = median(per_round_gbs);
        std::printf("  %-34s ratio median %.3f  spread %.3f..%.3f over %zu rounds  %.2f GB/s, goal >= 1 GB/s  %s\n",
                    (std::string(loops[i].name) + " / bare block time").c_str(), median(r), *lo, *hi, r.size(), gbs,
                    gbs >= 1.0 ? "met" : "missed");
    }
    socket->close();
    hislip->close();
    return 0;
}
