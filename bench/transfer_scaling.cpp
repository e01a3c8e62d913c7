// How the cost of a transfer grows with the record: 10^4 to 10^7 points, each decade against the
// one below it. ASCII waveforms through the oscilloscope driver (transfer and parse: Tektronix
// plain ASCII, Keysight ASCII in a definite-length block) over HiSLIP from the simulated scopes,
// and definite-length blocks of 16-bit points read through read_raw on both back-ends. The sizes
// are interleaved round by round; each round takes the median of several calls per size.
//
// A bare client of the same servers reads the same blocks: the floor, where the wire and the
// memory of the machine (not the layer) set how the cost grows.
//
//   build/bin/bench_transfer_scaling [rounds=5]
//
// Goal: <= 12x per decade (the record grows 10x) for every case and decade.

#include "devices/oscilloscope.h"
#include "platform/visa/software_resource_manager.h"
#include "sim/sim.h"

#include "bare_clients.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// main collects Case objects, closures over simulated instruments served from this same process,
// and a single loop times them all. In each round every case adds one median per size to its ms
// table; the report then divides neighbouring sizes within the same round and judges the median of
// those ratios. An index into SIZES ties the parts together: it selects the record length, the
// block command and the row of ms. The exit status is 0 when every case with a goal meets it in
// each decade, otherwise 2.
const std::vector<qint64> SIZES = {10000, 100000, 1000000, 10000000};

// Takes a copy, so the callers' per-round order survives. An even count yields the upper middle
// value: of 100 calls, v[50], the 51st smallest.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Builds its data for all sizes up front, so filling the arrays is never part of a timed call.
class BlockSource : public ScpiInstrument {
public:
    BlockSource() : ScpiInstrument("TORVANE,BLOCK-SOURCE,1,1.0")
    {
        for (qint64 n : SIZES) {
            // Two bytes per point: the largest array is 20,000,000 bytes, which fits an int.
            QByteArray data(int(2 * n), Qt::Uninitialized);
            for (int i = 0; i < data.size(); ++i)
                data[i] = char(i * 7);
            blocks_.push_back(data);
        }
        // Block numbers start at 1, matching the i + 1 the callers send: BLOCK3? selects
        // blocks_[2], 2,000,000 bytes. at() throws for a number outside the table. The handler
        // captures this, so the object must stay at its address.
        on("BLOCK#?", [this](const ScpiCall& c) { return ScpiReply::block(blocks_.at(size_t(c.suffix(0) - 1))); });
    }

private:
    std::vector<QByteArray> blocks_;
};

// goal and ms have defaults, so a case can be listed with only its name and two closures. ms
// starts with one empty row per size, which lets the timing loop append by size index straight
// away.
struct Case {
    std::string name;
    std::function<void(size_t size_index)> prepare;   // before the calls of one size
    std::function<void(size_t size_index)> call;
    bool goal = true;   // false: a reference beside the goal, printed without a verdict
    std::vector<std::vector<double>> ms = std::vector<std::vector<double>>(SIZES.size());   // per size, per round
};

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::vector<Case> cases;

    // ASCII waveforms through the driver.
    struct Scope {
        std::shared_ptr<SimOscilloscope> sim;
        std::unique_ptr<SimServer> server;
        std::shared_ptr<SoftwareResourceManager> rm;
        std::unique_ptr<Oscilloscope> scope;
    };
    // Held by pointer because the closures below keep a Scope*, which must stay valid while this
    // vector grows.
    std::vector<std::unique_ptr<Scope>> scopes;
    for (const char* maker : {"TEKTRONIX", "KEYSIGHT"}) {
        auto s = std::make_unique<Scope>();
        s->sim = make_oscilloscope(maker);
        s->server = std::make_unique<SimServer>(s->sim, SimTransportKind::HISLIP);
        s->rm = std::make_shared<SoftwareResourceManager>(QStringList{s->server->resource_string()});
        s->scope = std::make_unique<Oscilloscope>(s->rm, s->server->resource_string());
        if (!s->scope->connect())
            throw std::runtime_error("the simulated scope did not connect");
        Scope* p = s.get();
        cases.push_back({std::string("ASCII waveform, ") + maker + ", HiSLIP",
                         [p](size_t i) {
                             if (!p->scope->set_record_length(int(SIZES[i])))
                                 throw std::runtime_error("record length refused");
                             p->scope->get_waveform_data(1);   // the simulator formats it once
                         },
                         [p](size_t i) {
                             const auto rec = p->scope->get_waveform_data(1);
                             if (!rec || qint64(rec->values.size()) != SIZES[i])
                                 throw std::runtime_error("a waveform did not arrive whole");
                         }});
        const bool tek = std::string(maker) == "TEKTRONIX";
        // The empty prepare relies on the case listed just before it: that one has already set the
        // record length for the same size on the same scope. The two must stay together and in
        // this order.
        cases.push_back({std::string("  its data reply alone (read_raw)"), [](size_t) {},
                         [p, tek](size_t i) {
                             auto inst = p->scope->instrument();
                             inst->write(tek ? "CURVe?" : ":WAVeform:DATA?");
                             // Compares bytes with points. Each ASCII value takes at least one
                             // character, so a shorter reply is certainly cut off; this is a lower
                             // bound, not an exact check.
                             if (inst->read_raw().size() < SIZES[i])
                                 throw std::runtime_error("a reply did not arrive whole");
                         },
                         false});
        scopes.push_back(std::move(s));
    }

    // Definite-length blocks through read_raw.
    auto source = std::make_shared<BlockSource>();
    // Both transports serve the same source object, so they send identical blocks.
    SimServer block_socket(source, SimTransportKind::TCP);
    SimServer block_hislip(source, SimTransportKind::HISLIP);
    SoftwareResourceManager rm{QStringList{}};
    std::vector<std::shared_ptr<Session>> sessions;
    for (const SimServer* server : {&block_socket, &block_hislip}) {
        auto s = rm.open_resource(server->resource_string());
        s->set_timeout_ms(20000);
        sessions.push_back(s);
        cases.push_back({std::string("block via read_raw, ") + (server == &block_socket ? "SOCKET" : "HiSLIP"),
                         [](size_t) {},
                         [s](size_t i) {
                             s->write(QStringLiteral("BLOCK%1?").arg(i + 1));
                             const QByteArray b = s->read_raw();
                             // At least, not exactly, because a definite-length block also carries
                             // a header: 10,000 points are 20,000 bytes after "#520000".
                             if (b.size() < 2 * SIZES[i])
                                 throw std::runtime_error("a block did not arrive whole");
                         }});
    }

    bare_wire::BareSocket bare_socket(block_socket.port());
    bare_wire::BareHislip bare_hislip(block_hislip.port());
    cases.push_back({"  bare client, SOCKET", [](size_t) {},
                     [&bare_socket](size_t i) {
                         // The newline is part of the command here, since the bare client sends
                         // the bytes it is given.
                         const QByteArray line = QStringLiteral("BLOCK%1?\n").arg(i + 1).toLatin1();
                         if (bare_socket.query_block(line.constData(), size_t(line.size())).size() < 2 * SIZES[i])
                             throw std::runtime_error("a block did not arrive whole");
                     },
                     false});
    cases.push_back({"  bare client, HiSLIP", [](size_t) {},
                     [&bare_hislip](size_t i) {
                         if (bare_hislip.query(QStringLiteral("BLOCK%1?\n").arg(i + 1).toLatin1(), true).size() <
                             2 * SIZES[i])
                             throw std::runtime_error("a block did not arrive whole");
                     },
                     false});

    for (int r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < SIZES.size(); ++k) {
            // Each round starts one size further: round 0 goes 0, 1, 2, 3 and round 1 goes 1, 2,
            // 3, 0, so no size always runs first.
            const size_t i = (k + size_t(r)) % SIZES.size();
            // Small records get more calls to steady their median: 10^4 points would give 300,
            // capped at 100; 10^5 gives 30, 10^6 gives 3, and 10^7 divides to 0 and is raised to
            // 3.
            const int calls = int(std::clamp<qint64>(3000000 / SIZES[i], 3, 100));
            for (Case& c : cases) {
                // Runs outside the timed span, so changing the record length is not charged to the
                // calls.
                c.prepare(i);
                std::vector<double> ms;
                for (int n = 0; n < calls; ++n) {
                    const auto t0 = Clock::now();
                    c.call(i);
                    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                }
                c.ms[i].push_back(median(ms));
            }
        }
        // Cleared between rounds so that recorded traffic does not pile up over the run.
        source->traffic().clear();
        for (auto& s : scopes)
            s->sim->traffic().clear();
    }

    bool all_met = true;
    std::printf("cost per record size, %d interleaved rounds (median per round)\n", rounds);
    for (const Case& c : cases) {
        std::printf("  %s\n", c.name.c_str());
        for (size_t i = 0; i < SIZES.size(); ++i)
            std::printf("    %9lld points: median %9.3f ms\n", static_cast<long long>(SIZES[i]), median(c.ms[i]));
        // The printed exponents assume that SIZES starts at 10^4 and rises tenfold: i = 1 is
        // labelled 10^4 -> 10^5.
        for (size_t i = 1; i < SIZES.size(); ++i) {
            std::vector<double> ratio;
            // Both times come from the same round, so a slow spell of the machine tends to cancel
            // out: 5.5 ms over 0.5 ms gives 11x, within the goal.
            for (size_t k = 0; k < c.ms[i].size(); ++k)
                ratio.push_back(c.ms[i][k] / c.ms[i - 1][k]);
            const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
            const double m = median(ratio);
            // Reference cases leave the loop here and never touch all_met, so they cannot change
            // the exit status.
            if (!c.goal) {
                std::printf("    10^%zu -> 10^%zu: (reference) median %.2fx, spread %.2f..%.2f over %zu rounds\n", i + 3,
                            i + 4, m, *lo, *hi, ratio.size());
                continue;
            }
            const bool met = m <= 12.0;
            all_met = all_met && met;
            std::printf("    10^%zu -> 10^%zu: goal <= 12x per decade: median %.2fx, spread %.2f..%.2f over %zu rounds  %s\n",
                        i + 3, i + 4, m, *lo, *hi, ratio.size(), met ? "met" : "MISSED");
        }
    }
    // Clients are closed while their servers, which are locals of main, still exist.
    for (auto& s : sessions)
        s->close();
    for (auto& s : scopes)
        s->scope->disconnect();
    return all_met ? 0 : 2;
}
