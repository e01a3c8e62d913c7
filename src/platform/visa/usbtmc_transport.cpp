#include "platform/visa/backends.h"

#include "platform/visa/visa_error.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <linux/usb/tmc.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The kernel driver blocks inside read()/write() with a time-out of its own; it refuses less than this.
constexpr int USBTMC_MIN_TIMEOUT_MS = 100;

class UsbtmcTransport : public Transport {
public:
    explicit UsbtmcTransport(int fd) : fd_(fd) {}
    ~UsbtmcTransport() override { ::close(fd_); }

    void send(const char* data, size_t n, const Deadline& deadline) override
    {
        size_t done = 0;
        while (done < n) {
            _arm(deadline);
            const ssize_t k = _in_call([&] { return ::write(fd_, data + done, n - done); });
            if (k > 0) {
                done += static_cast<size_t>(k);
                continue;
            }
            _fail(k < 0 ? errno : EIO, "write");
        }
    }

    size_t receive(char* buf, size_t cap, const Deadline& deadline, bool* end) override
    {
        _arm(deadline);
        const ssize_t k = _in_call([&] { return ::read(fd_, buf, cap); });
        if (k < 0)
            _fail(errno, "read");
        // The last transfer's attributes tell whether it carried END (EOM); a short read ends too.
        __u8 attr = 0;
        if (::ioctl(fd_, USBTMC_IOCTL_MSG_IN_ATTR, &attr) == 0)
            *end = (attr & 0x01) != 0 || static_cast<size_t>(k) < cap;
        else
            *end = static_cast<size_t>(k) < cap;
        if (k == 0 && !*end)
            throw VisaError(VI_ERROR_IO, QStringLiteral("(empty usbtmc transfer)"));
        return static_cast<size_t>(k);
    }

    bool wait_input(const Deadline&) override { return true; }
    bool has_end() const override { return true; }

    void resync() override
    {
        // Device clear: the instrument drops its pending output, so a late reply cannot follow.
        // Without it nothing says the next reply is the next command's: that call fails instead.
        if (_in_call([&] { return ::ioctl(fd_, USBTMC_IOCTL_CLEAR); }) != 0)
            _fail(errno, "device clear");
    }

    bool peer_closed() const override
    {
        // The driver's poll waits for the device's I/O lock, held through a whole transfer: while
        // a call is in progress it is not asked (that call reports a device that went away).
        std::unique_lock<std::mutex> call(call_mutex_, std::try_to_lock);
        if (!call.owns_lock() || interrupted_)
            return false;
        // An unplugged device reports a hang-up; an error alone may be a transfer that timed out.
        return peer_hung_up(fd_, false, false);
    }

    void interrupt() override
    {
        interrupted_ = true;
        ::ioctl(fd_, USBTMC_IOCTL_CANCEL_IO);
    }

private:
    void _arm(const Deadline& deadline)
    {
        if (interrupted_)
            throw VisaError(VI_ERROR_INV_OBJECT);
        int ms = deadline.remaining_ms();
        if (ms < 0)
            ms = 24 * 3600 * 1000;
        if (ms == 0 && deadline.passed())
            throw VisaError(VI_ERROR_TMO);
        __u32 t = static_cast<__u32>(std::max(ms, USBTMC_MIN_TIMEOUT_MS));
        if (t != armed_ms_ && ::ioctl(fd_, USBTMC_IOCTL_SET_TIMEOUT, &t) == 0)
            armed_ms_ = t;
    }

    // One blocking system call, during which peer_closed() stays away (errno kept).
    template <typename F>
    auto _in_call(F&& f) -> decltype(f())
    {
        std::lock_guard<std::mutex> call(call_mutex_);
        return f();
    }

    [[noreturn]] void _fail(int err, const char* op)
    {
        if (interrupted_)
            throw VisaError(VI_ERROR_INV_OBJECT);
        // The device went away (unplugged).
        if (err == ENODEV || err == ESHUTDOWN || err == EPROTO)
            throw VisaError(VI_ERROR_CONN_LOST, QStringLiteral("(%1)").arg(os_error_text(err)));
        throw_os_error(err, op);
    }

    int fd_;
    mutable std::mutex call_mutex_;
    std::atomic<bool> interrupted_{false};
    __u32 armed_ms_ = 0;
};

}  // namespace

std::unique_ptr<Transport> open_usbtmc_transport(const QString& device)
{
    const QByteArray path = device.toLocal8Bit();
    const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        throw VisaError(err == EBUSY ? VI_ERROR_RSRC_BUSY : VI_ERROR_RSRC_NFOUND,
                        QStringLiteral("(%1: %2)").arg(device, os_error_text(err)));
    }
    return std::make_unique<UsbtmcTransport>(fd);
}
