// Choosing an instrument in the main window's current-device selector: the time the GUI thread is
// held from the selection until the new panel is in place, with the real panels of a simulated
// supply and multimeter (HiSLIP on loopback). The pause the host makes before building a panel
// (150 ms, so that the old panel's worker calls settle) is printed apart, and so are the
// instrument exchanges the new panel makes while it is built.
//   QT_QPA_PLATFORM=offscreen build/bin/bench_device_select [switches]

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "device_manager.h"
#include "main_window/main_window.h"
#include "platform/visa/software_resource_manager.h"
#include "platform/visa/visa_error.h"
#include "sim/sim.h"
#include "sim/sim_models.h"

namespace {

constexpr double HOST_PAUSE_MS = 150.0;

void wait_ms(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int switches = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;

    auto psu = make_power_supply(QStringLiteral("RIGOL"));
    auto dmm = make_multimeter(QStringLiteral("KEITHLEY"));
    SimServer psu_server(psu, SimTransportKind::HISLIP);
    SimServer dmm_server(dmm, SimTransportKind::HISLIP);
    const QStringList resources = {psu_server.resource_string(), dmm_server.resource_string()};
    auto rm = std::make_shared<SoftwareResourceManager>(resources);
    MainWindow window(std::make_unique<DeviceManager>(
        []() -> std::shared_ptr<ResourceManager> { throw VisaError(VI_ERROR_RSRC_NFOUND, "no system VISA"); },
        [rm] { return rm; }));
    window._auto_refresh_timer->stop();
    window.scan_devices();
    window.device_tree->clearSelection();
    for (const QString& r : resources)
        if (QTreeWidgetItem* row = window._find_device_row(r))
            row->setSelected(true);
    window.connect_devices();
    if (window.combo_device->count() < 2) {
        std::fprintf(stderr, "the two instruments did not connect\n");
        return 1;
    }
    wait_ms(300);

    std::vector<double> held, built;
    std::vector<int> psu_exchanges, dmm_exchanges;
    for (int i = 0; i < switches; ++i) {
        const int index = i % 2 == 0 ? 0 : 1;
        SimInstrument& shown = index == 0 ? static_cast<SimInstrument&>(*psu) : static_cast<SimInstrument&>(*dmm);
        window.combo_device->blockSignals(true);
        window.combo_device->setCurrentIndex(index);
        window.combo_device->blockSignals(false);
        const int before = shown.traffic().count();
        QElapsedTimer t;
        t.start();
        window.on_device_selected(index);
        const double ms = t.nsecsElapsed() / 1e6;
        const int exchanged = shown.traffic().count() - before;
        held.push_back(ms);
        built.push_back(ms - HOST_PAUSE_MS);
        (index == 0 ? psu_exchanges : dmm_exchanges).push_back(exchanged);
        wait_ms(100);  // the new panel's worker settles, as between two clicks
    }
    std::printf("device selection, %d switches between a supply and a multimeter panel\n", switches);
    std::printf("  GUI thread held         median %7.1f ms (max %.1f)\n", median(held), *std::max_element(held.begin(), held.end()));
    std::printf("  of it the host's pause          %7.1f ms (prescribed)\n", HOST_PAUSE_MS);
    std::printf("  clearing + panel build  median %7.1f ms, spread %.1f..%.1f over %d switches   goal <= 100 ms besides "
                "the pause: %s\n",
                median(built), *std::min_element(built.begin(), built.end()), *std::max_element(built.begin(), built.end()),
                int(built.size()), median(built) <= 100.0 ? "met" : "MISSED");
    std::printf("  instrument messages while built: supply %d, multimeter %d (the panels' read-back at construction)\n",
                psu_exchanges.empty() ? 0 : psu_exchanges.back(), dmm_exchanges.empty() ? 0 : dmm_exchanges.back());
    return 0;
}
