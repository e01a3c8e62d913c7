// The one QApplication of a widget test program (offscreen platform unless the caller chose one),
// with the wheel guard the program installs at start-up, so no test depends on another having
// built a window first.

#include <QApplication>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dialogs/window_fit.h"
#include "support/bare_application.h"

namespace {

// A loopback port with nothing listening on it.
int refused_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class QtApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        // No test leaves loopback or writes into the home folder: update checks go to a refused
        // loopback port, caches into a temporary folder, and no proxy is consulted.
        qputenv("TORVANE_UPDATE_URL", QByteArray("http://127.0.0.1:") + QByteArray::number(refused_port()) + "/api/version");
        qputenv("XDG_CACHE_HOME", _cache.path().toUtf8());
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            qunsetenv(name);
        _app = new QApplication(_argc, _argv);
        if (!qEnvironmentVariableIsSet(BARE_APPLICATION_VARIABLE))
            guard_wheel_in_scroll_areas();
    }
    void TearDown() override
    {
        delete _app;
        _app = nullptr;
    }

private:
    int _argc = 1;
    char _name[16] = "torvane_test";
    char* _argv[2] = {_name, nullptr};
    QApplication* _app = nullptr;
    QTemporaryDir _cache;
};

[[maybe_unused]] ::testing::Environment* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

}  // namespace
