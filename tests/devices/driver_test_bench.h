#pragma once
// Test bench of the driver tests: one simulated instrument served on 127.0.0.1 (raw TCP or HiSLIP),
// a software resource manager that knows its resource string, and helpers to read its traffic.

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

#include "platform/visa/session.h"
#include "platform/visa/software_resource_manager.h"
#include "platform/visa/visa_error.h"
#include "sim/sim.h"
#include "support/faulty_write_session.h"

// Message lists as one readable text, for comparisons whose failures must show the traffic.
inline std::string joined(const QStringList& lines)
{
    return lines.join(QStringLiteral(" | ")).toStdString();
}

struct SimBench {
    SimBench(std::shared_ptr<ScpiInstrument> inst, SimTransportKind kind)
        : instrument(std::move(inst)), server(std::make_unique<SimServer>(instrument, kind)),
          resource(server->resource_string()),
          rm(std::make_shared<SoftwareResourceManager>(QStringList{resource}))
    {
    }

    // Traffic since the last clear().
    QStringList messages() const { return instrument->traffic().messages(); }
    std::vector<TrafficEntry> entries() const { return instrument->traffic().entries(); }
    void clear() { instrument->traffic().clear(); }
    // The traffic once everything sent on `session` so far has been handled: a "*OPC?" round trip on the
    // same session orders after it, and is left out of the answer.
    QStringList settled(const std::shared_ptr<Session>& session) const
    {
        if (!session) {
            ADD_FAILURE() << "no session to settle";
            return messages();
        }
        session->query(QStringLiteral("*OPC?"));
        QStringList m = messages();
        if (!m.isEmpty() && m.last() == QLatin1String("*OPC?"))
            m.removeLast();
        return m;
    }

    std::shared_ptr<ScpiInstrument> instrument;
    std::unique_ptr<SimServer> server;
    QString resource;
    std::shared_ptr<SoftwareResourceManager> rm;
};

// Constructs a driver on the bench, connects it and forgets the connection's own traffic.
template <typename Driver>
std::shared_ptr<Driver> connect_on(SimBench& bench)
{
    auto driver = std::make_shared<Driver>(bench.rm, bench.resource);
    EXPECT_TRUE(driver->connect());
    bench.clear();
    return driver;
}

inline const char* transport_name(SimTransportKind kind)
{
    return kind == SimTransportKind::HISLIP ? "HISLIP" : "TCP";
}

// Gap between the entries whose texts are `first` and the message right after it (first occurrence).
inline double gap_after(const std::vector<TrafficEntry>& entries, const QString& first)
{
    for (size_t i = 0; i + 1 < entries.size(); ++i) {
        if (entries[i].text() == first)
            return gap_ms(entries[i], entries[i + 1]);
    }
    ADD_FAILURE() << "no message " << first.toStdString() << " followed by another";
    return -1.0;
}

// Lets the simulator answer `pattern` (a query form) with a fixed reply text.
inline void answer_with(ScpiInstrument& inst, const QString& pattern, const QString& reply)
{
    inst.on(pattern, ScpiArgs{0, ScpiArgs::MANY}, [reply](const ScpiCall&) { return ScpiReply::text(reply); });
}
