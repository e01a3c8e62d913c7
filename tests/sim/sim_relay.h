#pragma once
// A TCP relay on 127.0.0.1 that holds every chunk for a fixed time in each direction: a slow link between
// a client and a raw-socket instrument (this kernel has no netem). A round trip through it costs twice
// the one-way delay plus the instrument's own turnaround; chunks keep their order, and a peer's hang-up
// reaches the other side once the chunks before it have.
//
//   SimServer scope(make_oscilloscope("RIGOL"), SimTransportKind::TCP);
//   SimDelayRelay link(scope.port(), 10);        // 20 ms round trip
//   link.resource_string();                      // "TCPIP0::127.0.0.1::40125::SOCKET"

#include <QString>

#include <memory>

class SimDelayRelay {
public:
    // Starts listening at once on an ephemeral port; each connection it accepts opens one to target_port.
    // Throws std::runtime_error when it cannot listen.
    SimDelayRelay(int target_port, int one_way_ms);
    ~SimDelayRelay();   // closes every connection and joins its threads
    SimDelayRelay(const SimDelayRelay&) = delete;
    SimDelayRelay& operator=(const SimDelayRelay&) = delete;

    int port() const;
    QString resource_string() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
