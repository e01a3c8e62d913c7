#pragma once
// The automation tests' bench: simulated instruments served on 127.0.0.1, one DeviceManager over
// the software VISA layer that lists exactly their resource strings, and a clock that tests move.

#include <gtest/gtest.h>

#include <QStringList>

#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "automation/automation.h"
#include "device_manager.h"
#include "devices/multimeter.h"
#include "devices/power_supply.h"
#include "platform/visa/software_resource_manager.h"
#include "sim/sim.h"
#include "support/scripted_driver.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

inline std::string joined(const QStringList& lines)
{
    return lines.join(QStringLiteral(" | ")).toStdString();
}

// Serves the instruments it is given; connect() hands them to the real DeviceManager.
class ActionBench {
public:
    // Call add() for every instrument before the first connect().
    QString add(std::shared_ptr<SimInstrument> instrument, SimTransportKind kind = SimTransportKind::TCP)
    {
        _servers.push_back(std::make_unique<SimServer>(instrument, kind));
        _instruments.push_back(std::move(instrument));
        _resources << _servers.back()->resource_string();
        return _resources.last();
    }

    DeviceManager& manager()
    {
        if (!_manager) {
            const QStringList resources = _resources;
            _manager = std::make_unique<DeviceManager>(
                []() -> std::shared_ptr<ResourceManager> { throw std::runtime_error("no system VISA library"); },
                [resources] { return std::make_shared<SoftwareResourceManager>(resources); });
            if (!_manager->initialize())
                throw std::runtime_error("initialize failed");
        }
        return *_manager;
    }

    // Connects the resource through the manager and forgets the connection's own traffic.
    std::shared_ptr<BaseDevice> connect(const QString& resource)
    {
        auto driver = manager().connect_device(resource);
        if (!driver)
            throw std::runtime_error("connect failed: " + resource.toStdString());
        for (auto& inst : _instruments)
            inst->traffic().clear();
        return driver;
    }

    ~ActionBench()
    {
        _manager.reset();  // disconnects before the servers go
        _servers.clear();
    }

private:
    std::vector<std::shared_ptr<SimInstrument>> _instruments;
    std::vector<std::unique_ptr<SimServer>> _servers;
    QStringList _resources;
    std::unique_ptr<DeviceManager> _manager;
};

// A clock that only moves when a step sleeps on it.
class FakeClock : public StepClock {
public:
    double now() override
    {
        std::lock_guard<std::mutex> guard(_mutex);
        return _now;
    }
    void sleep(double seconds) override
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _sleeps.push_back(seconds);
        _now += seconds > 0 ? seconds : 0;
    }
    std::vector<double> sleeps()
    {
        std::lock_guard<std::mutex> guard(_mutex);
        return _sleeps;
    }

private:
    std::mutex _mutex;
    double _now = 1000.0;
    std::vector<double> _sleeps;
};

inline StepConfig config(std::initializer_list<std::pair<const char*, ConfigValue>> items)
{
    StepConfig c;
    for (const auto& [key, value] : items)
        c.set(QString::fromUtf8(key), value);
    return c;
}

// The message of what `f` throws, or "" when it throws nothing.
template <typename F>
QString thrown_text(F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

using ScriptedMeter = ScriptedDriver<Multimeter>;

// A RIGOL DP832 and a Keysight 34461A that reads channel 1 of it, both connected.
class SupplyMeterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        psu = make_power_supply("RIGOL");
        dmm = make_multimeter("KEYSIGHT");
        psu_res = bench.add(psu);
        dmm_res = bench.add(dmm);
        bench.connect(psu_res);
        bench.connect(dmm_res);
        dmm->connect_to(psu, 1);
    }

    // Channel 1 on at `v` volts, which the meter then reads.
    void output_volts(double v) { psu->set_channel(1, SimChannelState{v, 1.0, true, 33.0, false, false, SimLoad{}}); }

    // Replaces the registered meter by one whose readings follow a script.
    std::shared_ptr<ScriptedMeter> connect_scripted_meter()
    {
        bench.manager().disconnect_device(dmm_res);
        auto& map = bench.manager()._device_class_map;
        map.insert(map.begin(), {DeviceType::MULTIMETER,
                                 [](std::shared_ptr<ResourceManager> rm, const QString& r) -> std::shared_ptr<BaseDevice> {
                                     return std::make_shared<ScriptedMeter>(std::move(rm), r, "scripted failure");
                                 }});
        auto meter = std::dynamic_pointer_cast<ScriptedMeter>(bench.connect(dmm_res));
        EXPECT_TRUE(meter);
        return meter;
    }

    std::shared_ptr<BaseAction> step(ActionType type, StepConfig s, const QString& device)
    {
        s.set("device", device);
        return create_action(type, &bench.manager(), s);
    }

    ActionBench bench;
    std::shared_ptr<SimPowerSupply> psu;
    std::shared_ptr<SimMultimeter> dmm;
    QString psu_res;
    QString dmm_res;
};
