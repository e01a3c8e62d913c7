#pragma once
// A whole simulated bench: what the sim-bench program serves, also usable in tests.
//
//   SimulatedBench bench;                          // every model below, each over HiSLIP
//   SimulatedBench bench({/*hislip*/ true, /*raw_socket*/ true});
//   for (const auto& s : bench.served()) ... s.resource, s.instrument, s.label
//   bench.supply("RIGOL")->voltage_setpoint(1);
//   bench.multimeter("KEITHLEY")->function();
//
// Supplies: RIGOL DP832, Keysight E36312A, Keithley 2200-20-5, ITECH IT6302.
// Multimeters: Keithley DMM6500, Keysight 34461A; both measure the load on RIGOL channel 1
// (100 Ohm in series with a diode, so an IV sweep shows a diode curve).
// Serial: a VorlanCom pulse board on a pty.
// Field supply SimCoil MFS-30V10A and eight thermal flow meters (one per command dialect), each on
// a pseudo-terminal (ASRL resources); the current source Keithley 2280S-60-3 over HiSLIP.
// Oscilloscopes: Tektronix MDO34, Keysight DSO-X 3034T, RIGOL DS1054Z (scope("TEKTRONIX"), ...).
// A Keysight 34465A as Hall probe on the coil: DC volts 0.01 V/Gs of the field its live current
// makes (0.025125 A/Gs), DC amps that current, resistance the coil's 2.2 Ohm.

#include "sim/sim.h"

// The folder where sim-bench links its pseudo-terminals under fixed names: /dev/shm/torvane-<uid>.
QString sim_bench_link_folder();

// The lock a bench keeps on its link folder for as long as it runs (the kernel drops it when the
// process ends, however it ends): a second bench of the same folder would re-point and delete
// the links the first bench's clients use.
class SimBenchLock {
public:
    // Creates the folder if needed and tries to take the lock, without waiting.
    explicit SimBenchLock(const QString& folder);
    ~SimBenchLock();
    SimBenchLock(const SimBenchLock&) = delete;
    SimBenchLock& operator=(const SimBenchLock&) = delete;

    bool acquired() const { return fd_ >= 0; }
    // Another bench holds the lock; holder_pid() is its process id (0 while it is writing it).
    bool held_elsewhere() const { return held_elsewhere_; }
    qint64 holder_pid() const { return holder_pid_; }
    QString folder() const { return folder_; }

private:
    QString folder_;
    int fd_ = -1;
    bool held_elsewhere_ = false;
    qint64 holder_pid_ = 0;
};

// A Keysight 34465A that reads the coil's field as a Hall probe, and the reading source it holds
// weakly (keep the source alive as long as the probe should read).
struct SimHallProbe {
    std::shared_ptr<SimMultimeter> meter;
    std::shared_ptr<SimMultimeter::SourceFunction> source;
};
SimHallProbe make_hall_probe(const std::shared_ptr<SimFieldSupply>& coil);

struct SimulatedBenchOptions {
    bool hislip = true;
    bool raw_socket = false;
    bool realistic = false;   // reading noise and NPLC-long integration, as the demo shows them
    // > 0: the n-th network server (0-based, in serving order) listens on port_base + n, or on an
    // ephemeral port when that one is taken, so that resources stay the same from run to run.
    int port_base = 0;
};

class SimulatedBench {
public:
    struct Served {
        QString label;        // "RIGOL DP832 (HiSLIP)"
        QString resource;     // "TCPIP0::127.0.0.1::hislip0,40123::INSTR"
        SimTransportKind kind;
        std::shared_ptr<SimInstrument> instrument;
        QString link_name;    // serial ones: the fixed name sim-bench gives the pty ("field-supply")
    };

    explicit SimulatedBench(const SimulatedBenchOptions& options = {});
    ~SimulatedBench();

    // Serves one more instrument (later models, serial ones on a pty); returns its resource.
    QString serve(const std::shared_ptr<SimInstrument>& instrument, SimTransportKind kind, const QString& label,
                  const QString& link_name = {});

    const std::vector<Served>& served() const { return served_; }
    QStringList resources() const;
    QStringList resources(SimTransportKind kind) const;
    std::shared_ptr<SimPowerSupply> supply(const QString& maker) const;
    std::shared_ptr<SimMultimeter> multimeter(const QString& maker) const;
    std::shared_ptr<SimPulseBoard> pulse_board() const { return pulse_board_; }
    std::shared_ptr<SimFieldSupply> field_supply() const { return field_supply_; }
    std::shared_ptr<SimThermalMeter> thermal_meter(ThermalDialect dialect) const;
    std::shared_ptr<SimCurrentSource> current_source() const { return current_source_; }
    std::shared_ptr<SimOscilloscope> scope(const QString& maker) const;
    std::shared_ptr<SimMultimeter> hall_probe() const { return hall_probe_; }
    // The resource of an instrument over a transport (empty if not served so).
    QString resource_of(const std::shared_ptr<SimInstrument>& instrument, SimTransportKind kind) const;
    void stop();

private:
    std::vector<std::pair<QString, std::shared_ptr<SimPowerSupply>>> supplies_;
    std::vector<std::pair<QString, std::shared_ptr<SimMultimeter>>> multimeters_;
    std::shared_ptr<SimPulseBoard> pulse_board_ = std::make_shared<SimPulseBoard>();
    void _serve_field_thermal_current(const SimulatedBenchOptions& options);
    std::shared_ptr<SimFieldSupply> field_supply_;
    std::vector<std::shared_ptr<SimThermalMeter>> thermal_meters_;
    std::shared_ptr<SimCurrentSource> current_source_;
    std::vector<std::pair<QString, std::shared_ptr<SimOscilloscope>>> scopes_;
    std::shared_ptr<SimMultimeter> hall_probe_;
    std::shared_ptr<SimMultimeter::SourceFunction> hall_source_;
    std::vector<std::unique_ptr<SimServer>> servers_;
    std::vector<Served> served_;
    int port_base_ = 0;
    int network_served_ = 0;
};

