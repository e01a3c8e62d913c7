// Redraw cost of the IV window's live curve with 10^5 points of the simulated diode (2e-5
// relative noise, as the demo); the composite window's redraw of five such series; and the cost of
// one table row at 10^5 rows. A plain QCPCurve of the same pen, which draws every point, is printed
// as a reference only: no ratio to it, the goals are the absolute ones. Each line prints its median, its
// spread and the goal it checks. The goals hold under load, so the load average is printed too.
// Offscreen: QT_QPA_PLATFORM=offscreen build/bin/bench_plot_redraw [points] [redraws]

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTableWidget>
#include <QTableWidgetItem>

#include <qcustomplot.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/number_text.h"
#include "iv_test_window/composite_plot_window.h"
#include "iv_test_window/iv_test_window.h"
#include "iv_test_window/thinned_curve.h"
#include "sim/sim.h"

namespace {

struct Stats {
    double median;
    double p5;
    double p95;
};

Stats stats(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    const size_t n = ms.size();
    auto at = [&](double q) { return ms[std::min(n - 1, static_cast<size_t>(n * q))]; };
    return {ms[n / 2], at(0.05), at(0.95)};
}

template <typename F>
Stats time_runs(int runs, F&& f)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        f();
        ms.push_back(t.nsecsElapsed() / 1e6);
    }
    return stats(ms);
}

// What a line is judged by: a median bound and, where the goal has one, a p95 bound (0: none).
struct Goal {
    double median_ms;
    double p95_ms;
};

// The median with its spread (p5..p95, and p95 over the median), the goal beside it and whether
// this run met it.
void print(const char* what, const Stats& s, const std::optional<Goal>& goal)
{
    std::printf("%-46s median %8.2f ms  spread %7.2f..%-8.2f ms (p95/median %.2f)", what, s.median, s.p5, s.p95,
                s.p95 / s.median);
    if (goal) {
        const bool met = s.median <= goal->median_ms && (goal->p95_ms <= 0 || s.p95 <= goal->p95_ms);
        if (goal->p95_ms > 0)
            std::printf("  goal median <= %.0f ms, p95 <= %.0f ms: %s", goal->median_ms, goal->p95_ms, met ? "met" : "MISSED");
        else
            std::printf("  goal median <= %.0f ms: %s", goal->median_ms, met ? "met" : "MISSED");
    } else {
        std::printf("  (reference)");
    }
    std::printf("\n");
}

// The machine's load while measuring: the goals hold under load, so say how much there was.
std::string load_average()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return "unknown";
    return f.readLine().trimmed().toStdString();
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int points = argc > 1 ? std::max(2, std::atoi(argv[1])) : 100000;
    const int redraws = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
    std::printf("load average at start: %s\n", load_average().c_str());

    SimLoad dut;
    dut.resistance_ohm = 100.0;
    dut.diode = true;
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 2e-5);
    QVector<double> volts(points), amps(points);
    for (int i = 0; i < points; ++i) {
        volts[i] = 5.0 * i / (points - 1);
        amps[i] = sim_load_current(dut, volts[i]) * (1.0 + noise(rng));
    }

    IVTestWindow w(nullptr);
    w.show();
    w.voltages = volts;
    w.values = amps;
    w.current_unit = QStringLiteral("A");
    w.update_curve();
    w.plot_widget->replot(QCustomPlot::rpImmediateRefresh);
    std::printf("IV window %dx%d, plot %dx%d, %d points, %d redraws\n", w.width(), w.height(), w.plot_widget->width(),
                w.plot_widget->height(), points, redraws);

    print("live curve: update_curve + replot", time_runs(redraws, [&] {
              w.update_curve();
              w.plot_widget->replot(QCustomPlot::rpImmediateRefresh);
          }),
          Goal{16, 0});

    for (int k = 0; k < 5; ++k)
        w._add_ann(volts[points / 6 * (k + 1)], amps[points / 6 * (k + 1)]);
    print("live curve, five annotations", time_runs(redraws, [&] {
              w.update_curve();
              w.plot_widget->replot(QCustomPlot::rpImmediateRefresh);
          }),
          Goal{16, 0});

    QCustomPlot plain;
    plain.resize(w.plot_widget->size());
    plain.show();
    auto* c = new QCPCurve(plain.xAxis, plain.yAxis);
    c->setPen(QPen(QColor(QStringLiteral("#2e86c1")), 3));
    QVector<double> t(points), x(points), y(points);
    for (int i = 0; i < points; ++i) {
        t[i] = i;
        x[i] = volts[i];
        y[i] = amps[i] * 1000;
    }
    print("plain QCPCurve: setData + replot", time_runs(std::min(redraws, 10), [&] {
              c->setData(t, x, y, true);
              plain.rescaleAxes();
              plain.replot(QCustomPlot::rpImmediateRefresh);
          }),
          std::nullopt);

    // The composite window over five saved sweeps at different limits (clamped curves).
    QList<std::shared_ptr<SavedSeries>> saved;
    const double limits[] = {0.005, 0.01, 0.02, 0.03, 0.05};
    for (int k = 0; k < 5; ++k) {
        auto s = std::make_shared<SavedSeries>();
        s->name = QStringLiteral("limit %1 A").arg(limits[k]);
        s->color = COMPOSITE_COLORS[k];
        s->voltages = volts;
        s->values.resize(points);
        for (int i = 0; i < points; ++i)
            s->values[i] = std::min(amps[i], limits[k] * (1.0 + noise(rng)));
        s->unit = QStringLiteral("A");
        s->val_factor = 1000;
        s->val_prefix = QStringLiteral("m");
        s->measure_name = QStringLiteral("DC电流");
        saved << s;
    }
    CompositePlotWindow composite(saved);
    composite.show();
    QCoreApplication::processEvents();
    const Stats composite_redraw = time_runs(std::max(20, redraws * 2), [&] {
        composite.update_plot();
        composite.plot_widget->replot(QCustomPlot::rpImmediateRefresh);
    });
    print("composite: update_plot + replot, 5 series", composite_redraw, Goal{35, 50});
    QCustomPlot plain5;
    plain5.resize(composite.plot_widget->size());
    plain5.show();
    for (int k = 0; k < 5; ++k) {
        auto* pc = new QCPCurve(plain5.xAxis, plain5.yAxis);
        pc->setPen(QPen(QColor(COMPOSITE_COLORS[k]), 2.5));
        QVector<double> yk(points);
        for (int i = 0; i < points; ++i)
            yk[i] = saved[k]->values[i] * 1000;
        pc->setData(t, x, yk, true);
    }
    plain5.rescaleAxes();
    const Stats plain_redraw = time_runs(3, [&] { plain5.replot(QCustomPlot::rpImmediateRefresh); });
    print("plain QCPCurves: replot, 5 series", plain_redraw, std::nullopt);

    // One more row on a table that already holds every point.
    w.data_table->setRowCount(points);
    for (int i = 0; i < points; ++i) {
        w.data_table->setItem(i, 0, new QTableWidgetItem(QString::number(i + 1)));
        w.data_table->setItem(i, 1, new QTableWidgetItem(format_fixed(volts[i], 4) + QStringLiteral(" V")));
        const auto shown = format_auto_unit(amps[i], QStringLiteral("A"));
        w.data_table->setItem(i, 2, new QTableWidgetItem(shown.first + QLatin1Char(' ') + shown.second));
    }
    QCoreApplication::processEvents();
    int next = points;
    print("on_data_point at 10^5 rows (every 5th redraws)", time_runs(100, [&] {
              w.on_data_point(next, 5.0, 0.02, QStringLiteral("A"));
              ++next;
              QCoreApplication::processEvents();
          }),
          Goal{2, 0});
    std::printf("load average at end: %s\n", load_average().c_str());
    return 0;
}
