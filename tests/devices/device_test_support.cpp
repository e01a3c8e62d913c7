/*
 * Picks a loopback port for refused connections and words it as a HiSLIP resource string, and
 * forwards waits on a condition to the shared polling helper.
 */
#include "device_test_support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace conn_test {

QString refused_resource()
{
    // Bind an ephemeral port and close it again: nothing listens there afterwards.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel choose a free port; getsockname then overwrites addr with the real
    // number, still in network byte order.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    ::close(fd);
    return QString("TCPIP0::127.0.0.1::hislip0,%1::INSTR").arg(port);
}

bool wait_until(const std::function<bool()>& cond, int timeout_ms)
{
    return poll_until(cond, timeout_ms);
}

}  // namespace conn_test
