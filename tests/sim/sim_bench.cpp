#include "sim/sim_bench.h"

namespace {

QString transport_label(SimTransportKind kind)
{
    switch (kind) {
    case SimTransportKind::TCP:
        return "raw socket";
    case SimTransportKind::HISLIP:
        return "HiSLIP";
    case SimTransportKind::PTY:
        return "serial";
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

SimulatedBench::SimulatedBench(const SimulatedBenchOptions& options)
{
    for (const char* maker : {"RIGOL", "KEYSIGHT", "KEITHLEY", "ITECH"})
        supplies_.emplace_back(maker, make_power_supply(maker));
    for (const char* maker : {"KEITHLEY", "KEYSIGHT"})
        multimeters_.emplace_back(maker, make_multimeter(maker));

    // The IV device under test: a diode with a 100 Ohm series resistor on RIGOL channel 1.
    SimLoad dut;
    dut.resistance_ohm = 100.0;
    dut.diode = true;
    supply("RIGOL")->set_load(1, dut);
    for (auto& m : multimeters_) {
        m.second->connect_to(supply("RIGOL"), 1);
        if (options.realistic) {
            m.second->set_noise(2e-5, 7);
            m.second->set_integration_timing(true);
        }
    }

    std::vector<std::shared_ptr<ScpiInstrument>> all;
    for (auto& s : supplies_)
        all.push_back(s.second);
    for (auto& m : multimeters_)
        all.push_back(m.second);
    for (auto& inst : all) {
        const QString name = inst->maker().section(' ', 0, 0) + " " + inst->model();
        if (options.hislip)
            serve(inst, SimTransportKind::HISLIP, name);
        if (options.raw_socket)
            serve(inst, SimTransportKind::TCP, name);
    }
    serve(pulse_board_, SimTransportKind::PTY, "VorlanCom pulse board");
}

SimulatedBench::~SimulatedBench()
{
    stop();
}

QString SimulatedBench::serve(const std::shared_ptr<SimInstrument>& instrument, SimTransportKind kind, const QString& label)
{
    servers_.push_back(std::make_unique<SimServer>(instrument, kind));
    const QString rs = servers_.back()->resource_string();
    served_.push_back({label + " (" + transport_label(kind) + ")", rs, kind, instrument});
    return rs;
}

QStringList SimulatedBench::resources() const
{
    QStringList out;
    for (const auto& s : served_)
        out << s.resource;
    return out;
}

QStringList SimulatedBench::resources(SimTransportKind kind) const
{
    QStringList out;
    for (const auto& s : served_)
        if (s.kind == kind)
            out << s.resource;
    return out;
}

std::shared_ptr<SimPowerSupply> SimulatedBench::supply(const QString& maker) const
{
    for (const auto& s : supplies_)
        if (s.first.compare(maker, Qt::CaseInsensitive) == 0)
            return s.second;
    return nullptr;
}

std::shared_ptr<SimMultimeter> SimulatedBench::multimeter(const QString& maker) const
{
    for (const auto& m : multimeters_)
        if (m.first.compare(maker, Qt::CaseInsensitive) == 0)
            return m.second;
    return nullptr;
}

QString SimulatedBench::resource_of(const std::shared_ptr<SimInstrument>& instrument, SimTransportKind kind) const
{
    for (const auto& s : served_)
        if (s.instrument == instrument && s.kind == kind)
            return s.resource;
    return {};
}

void SimulatedBench::stop()
{
    for (auto& s : servers_)
        s->stop();
}
