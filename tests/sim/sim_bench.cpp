/*
 * Builds simulated lab instruments, wires some of them together electrically and puts each behind
 * its own server, recording a label and resource string for clients. The constructor creates the
 * instruments first, then attaches the diode load and the meters that read it, and only then
 * starts serving. Every server goes through serve(), which keeps the server list and the served
 * records in step; the lookup methods search those records or the instrument lists. A separate
 * file lock lets one process claim the folder of serial links.
 */
#include "sim/sim_bench.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Gives the bracketed part of a served label, as in "RIGOL DP832 (HiSLIP)"; a kind without a case
// yields an empty string.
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

QString sim_bench_link_folder()
{
    // The user id keeps benches of different users apart: uid 1000 gets /dev/shm/torvane-1000.
    return QStringLiteral("/dev/shm/torvane-%1").arg(::getuid());
}

SimBenchLock::SimBenchLock(const QString& folder) : folder_(folder)
{
    // An early return here or after open() leaves both acquired() and held_elsewhere() false,
    // which is how a caller tells a file error from a running bench.
    if (!QDir().mkpath(folder))
        return;
    const QByteArray path = QFile::encodeName(folder + QStringLiteral("/sim-bench.lock"));
    // No O_TRUNC, since the lock is not yet ours and the holder's process id must survive for
    // reading. O_CLOEXEC matters because a flock lasts until every copy of the descriptor is
    // closed, so an executed child would otherwise keep it.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Read errno before pread() can overwrite it.
        held_elsewhere_ = errno == EWOULDBLOCK;
        char buf[32] = {};
        const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        // "4711\n" becomes 4711; an empty file or a failed read becomes 0.
        holder_pid_ = n > 0 ? QByteArray(buf, int(n)).trimmed().toLongLong() : 0;
        ::close(fd);
        return;
    }
    // The process id is a note for a refused bench; the lock holds without it.
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + "\n";
    // Truncating first removes a longer old entry: "678\n" written over "12345\n" would leave
    // "678\n5\n", which parses as 0.
    [[maybe_unused]] const bool noted =
        ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) == pid.size();
    // Set only once the lock is held, because acquired() tests nothing else.
    fd_ = fd;
}

SimBenchLock::~SimBenchLock()
{
    // The lock file itself stays: unlinking it could let two benches lock different files under
    // the same name.
    if (fd_ >= 0)
        ::close(fd_);   // releases the lock
}

SimHallProbe make_hall_probe(const std::shared_ptr<SimFieldSupply>& coil)
{
    SimHallProbe probe;
    probe.meter = std::make_shared<SimMultimeter>("Keysight Technologies,34465A,MY59001234,A.03.01-02.40-03.01-00.52-03-02",
                                                  MultimeterDialect::GENERIC);
    // A weak reference, so the probe does not prolong the coil's life. Once the coil is gone the
    // current reads 0, while the resistance stays the same.
    const std::weak_ptr<SimFieldSupply> weak = coil;
    probe.source = std::make_shared<SimMultimeter::SourceFunction>([weak](const QString& function) {
        const auto supply = weak.lock();
        const double current = supply ? supply->live_current() : 0.0;
        // 2.5125 A / 0.025125 A/Gs = 100 Gs, which reads as 1 V.
        if (function == QLatin1String("VOLT:DC"))
            return 0.01 * current / 0.025125;  // 0.01 V/Gs of the field that current makes
        if (function == QLatin1String("CURR:DC"))
            return current;
        if (function == QLatin1String("RES"))
            return SimFieldSupply::COIL_OHM;
        return 0.0;
    });
    probe.meter->set_source_hook(probe.source);
    return probe;
}

SimulatedBench::SimulatedBench(const SimulatedBenchOptions& options) : port_base_(options.port_base)
{
    for (const char* maker : {"RIGOL", "KEYSIGHT", "KEITHLEY", "ITECH"})
        supplies_.emplace_back(maker, make_power_supply(maker));
    for (const char* maker : {"KEITHLEY", "KEYSIGHT"})
        multimeters_.emplace_back(maker, make_multimeter(maker));
    for (const char* maker : {"TEKTRONIX", "KEYSIGHT", "RIGOL"})
        scopes_.emplace_back(maker, make_oscilloscope(maker));

    // The IV device under test: a diode with a 100 Ohm series resistor on RIGOL channel 1.
    SimLoad dut;
    dut.resistance_ohm = 100.0;
    dut.diode = true;
    // supply() returns null for an unknown maker and is dereferenced unchecked, so "RIGOL" must
    // stay in the list above.
    supply("RIGOL")->set_load(1, dut);
    for (auto& m : multimeters_) {
        m.second->connect_to(supply("RIGOL"), 1);
        if (options.realistic) {
            m.second->set_noise(2e-5, 7);
            m.second->set_integration_timing(true);
        }
    }

    // This order fixes the network ports when port_base is set. With HiSLIP alone the supplies
    // take offsets 0 to 3, the multimeters 4 and 5, the scopes 6 to 8; inserting an instrument
    // shifts all later ones.
    std::vector<std::shared_ptr<ScpiInstrument>> all;
    for (auto& s : supplies_)
        all.push_back(s.second);
    for (auto& m : multimeters_)
        all.push_back(m.second);
    for (auto& o : scopes_)
        all.push_back(o.second);
    for (auto& inst : all) {
        const QString name = inst->maker().section(' ', 0, 0) + " " + inst->model();
        if (options.hislip)
            serve(inst, SimTransportKind::HISLIP, name);
        if (options.raw_socket)
            serve(inst, SimTransportKind::TCP, name);
    }
    // Pseudo-terminals are served whatever the options say, and use up no port number.
    serve(pulse_board_, SimTransportKind::PTY, "VorlanCom pulse board", "pulse-board");
    _serve_field_thermal_current(options);
}

void SimulatedBench::_serve_field_thermal_current(const SimulatedBenchOptions& options)
{
    field_supply_ = std::make_shared<SimFieldSupply>();
    serve(field_supply_, SimTransportKind::PTY, "SimCoil MFS-30V10A", "field-supply");

    struct Meter { ThermalDialect dialect; const char* idn; const char* link; };
    static const Meter meters[] = {
        {ThermalDialect::NETZSCH, "NETZSCH,DSC 214 Polyma,NG-214-0417,6.1.0", "thermal-netzsch"},
        {ThermalDialect::TA_INSTRUMENTS, "TA Instruments,Q2000,2000-1187,5.4.2", "thermal-ta"},
        {ThermalDialect::LINSEIS, "Linseis,PT1600,LS-1600-022,2.3", "thermal-linseis"},
        {ThermalDialect::METTLER_TOLEDO, "Mettler-Toledo,DSC 3+,B612034471,16.10", "thermal-mettler"},
        {ThermalDialect::PERKINELMER, "PerkinElmer,DSC 8000,PE8K-5520,13.2", "thermal-perkinelmer"},
        {ThermalDialect::SHIMADZU, "Shimadzu,DSC-60 Plus,C30545900177,1.20", "thermal-shimadzu"},
        {ThermalDialect::HITACHI, "Hitachi,DSC7000X,HT7X-3391,3.0", "thermal-hitachi"},
        {ThermalDialect::GENERIC, "和晟,HS-DSC-101,HS101-0089,1.0.5", "thermal-heson"},
    };
    for (const Meter& m : meters) {
        auto meter = std::make_shared<SimThermalMeter>(m.dialect, QString::fromUtf8(m.idn));
        thermal_meters_.push_back(meter);
        // The label takes the first two identity fields, "NETZSCH DSC 214 Polyma" for the first
        // entry; value() gives an empty string where a field is absent.
        const QStringList f = meter->idn().split(',');
        serve(meter, SimTransportKind::PTY, f.value(0) + " " + f.value(1), QString::fromLatin1(m.link));
    }

    // Needs field_supply_ from above. The probe stays out of multimeters_, so
    // multimeter("KEYSIGHT") still finds the bench meter.
    const SimHallProbe hall = make_hall_probe(field_supply_);
    hall_probe_ = hall.meter;
    // Keeps the reading source alive after the local struct goes out of scope.
    hall_source_ = hall.source;
    if (options.hislip)
        serve(hall_probe_, SimTransportKind::HISLIP, "Keysight 34465A (Hall probe)");
    if (options.raw_socket)
        serve(hall_probe_, SimTransportKind::TCP, "Keysight 34465A (Hall probe)");

    current_source_ = std::make_shared<SimCurrentSource>();
    const QString name = current_source_->maker().section(' ', 0, 0) + " " + current_source_->model();
    if (options.hislip)
        serve(current_source_, SimTransportKind::HISLIP, name);
    if (options.raw_socket)
        serve(current_source_, SimTransportKind::TCP, name);
}

SimulatedBench::~SimulatedBench()
{
    // Stops all servers while the instruments they serve still exist. After an explicit stop()
    // this calls each server's stop() a second time.
    stop();
}

QString SimulatedBench::serve(const std::shared_ptr<SimInstrument>& instrument, SimTransportKind kind, const QString& label,
                             const QString& link_name)
{
    std::unique_ptr<SimServer> server;
    if (port_base_ > 0 && kind != SimTransportKind::PTY) {
        try {
            // With port_base 5000 and three network servers before it, this one asks for port
            // 5003.
            server = std::make_unique<SimServer>(instrument, kind, port_base_ + network_served_);
        } catch (const std::exception&) {
            // Taken: an ephemeral port instead.
        }
        // Counts a taken port too, so one fallback does not move the servers after it.
        ++network_served_;
    }
    // This attempt is outside the try: a failure leaves both lists unchanged and passes to the
    // caller, even out of the constructor.
    servers_.push_back(server ? std::move(server) : std::make_unique<SimServer>(instrument, kind));
    const QString rs = servers_.back()->resource_string();
    served_.push_back({label + " (" + transport_label(kind) + ")", rs, kind, instrument, link_name});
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
    // Matches the short key from the constructor in any letter case, not the instrument's full
    // maker name.
    for (const auto& s : supplies_)
        if (s.first.compare(maker, Qt::CaseInsensitive) == 0)
            return s.second;
    return nullptr;
}

std::shared_ptr<SimThermalMeter> SimulatedBench::thermal_meter(ThermalDialect dialect) const
{
    for (const auto& m : thermal_meters_)
        if (m->dialect() == dialect)
            return m;
    return nullptr;
}

std::shared_ptr<SimMultimeter> SimulatedBench::multimeter(const QString& maker) const
{
    for (const auto& m : multimeters_)
        if (m.first.compare(maker, Qt::CaseInsensitive) == 0)
            return m.second;
    return nullptr;
}

std::shared_ptr<SimOscilloscope> SimulatedBench::scope(const QString& maker) const
{
    for (const auto& o : scopes_)
        if (o.first.compare(maker, Qt::CaseInsensitive) == 0)
            return o.second;
    return nullptr;
}

QString SimulatedBench::resource_of(const std::shared_ptr<SimInstrument>& instrument, SimTransportKind kind) const
{
    // Compares the pointer, not the model; if an instrument was served twice over one transport,
    // the earlier resource wins.
    for (const auto& s : served_)
        if (s.instrument == instrument && s.kind == kind)
            return s.resource;
    return {};
}

void SimulatedBench::stop()
{
    // The served records remain, so resources() still lists stopped servers.
    for (auto& s : servers_)
        s->stop();
}
