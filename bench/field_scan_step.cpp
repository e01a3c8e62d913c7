// What the field scan's output check costs per point: the ":OUTP?" exchange the scan makes after
// each set point, against the rest of a step (the set point with its automatic voltage and the
// read-back of voltage and current), on the simulated coil supply over a pseudo-terminal opened
// at 9600 baud. A pseudo-terminal does not pace bytes at the bit rate, so the time a real 9600 baud
// line adds on the wire (10 bits per byte, 8N1) is printed beside the measurement.
//   build/bin/bench_field_scan_step [points]

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "devices/magnetic_field_supply.h"
#include "sim/sim.h"

namespace {

constexpr int BAUD = 9600;

struct Stats {
    double median_ms, mean_ms, p95_ms, max_ms;
};

Stats stats(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v)
        sum += x;
    return {v[v.size() / 2], sum / double(v.size()), v[v.size() * 95 / 100], v.back()};
}

double time_ms(const std::function<void()>& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double wire_ms(int bytes)
{
    return bytes * 10 * 1000.0 / BAUD;
}

void print(const char* what, const Stats& s)
{
    std::printf("%-34s median %6.2f ms  mean %6.2f ms  p95 %6.2f ms  max %6.2f ms\n", what, s.median_ms, s.mean_ms,
                s.p95_ms, s.max_ms);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int points = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    QTemporaryDir data;
    MagneticFieldSupply::set_data_dir_override(data.path());
    // The driver's console lines are kept off the report.
    std::fflush(stdout);
    const int report = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);

    auto sim = std::make_shared<SimFieldSupply>();
    SimServer server(sim, SimTransportKind::PTY);
    MagneticFieldSupply supply(server.pty_name(), BAUD, 1000);
    if (!supply.connect() || !supply.output_on()) {
        std::fprintf(stderr, "the simulated supply did not connect\n");
        return 1;
    }

    std::vector<double> check, step;
    for (int i = 0; i < points; ++i) {
        const double field = (i % 11) * 20.0;
        step.push_back(time_ms([&] {
            supply.set_field(field, true);
            supply.query_voltage();
            supply.query_current();
        }));
        check.push_back(time_ms([&] {
            const auto reply = supply.query_output_status();
            if (!reply || MagneticFieldSupply::output_state_of(*reply) != true)
                std::fprintf(stderr, "unexpected output state\n");
        }));
    }
    supply.output_off();
    std::fflush(stdout);
    ::dup2(report, STDOUT_FILENO);
    ::close(null);
    ::close(report);

    const Stats c = stats(check);
    const Stats s = stats(step);
    std::printf("field scan step on a pseudo-terminal at %d baud, %d points\n", BAUD, points);
    print(":OUTP? (the output check)", c);
    print("set point + :MEAS? + :MEAS:CURR?", s);
    std::printf("the check adds %.0f %% to a step (medians)\n", 100.0 * c.median_ms / s.median_ms);
    // ":OUTP?\n" out, "ON\n" back.
    std::printf("on a real %d baud line add %.1f ms of wire time per check (10 bytes)\n", BAUD, wire_ms(10));
    return 0;
}
