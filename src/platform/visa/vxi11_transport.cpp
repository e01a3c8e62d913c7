#include "platform/visa/backends.h"

#include "platform/visa/visa_error.h"

#include <lxi.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace {

// liblxi keeps its sessions in one table of its own.
std::mutex lxi_mutex;

// liblxi's send path misbehaves above this size.
constexpr size_t LXI_MAX_SEND = 1024;
// liblxi needs the whole reply in one buffer; it is allocated lazily by the kernel, page by page.
constexpr size_t VXI11_REPLY_BUFFER = 64 * 1024 * 1024;

class Vxi11Transport : public Transport {
public:
    explicit Vxi11Transport(int device) : device_(device) {}
    ~Vxi11Transport() override
    {
        std::lock_guard<std::mutex> lock(lxi_mutex);
        lxi_disconnect(device_);
    }

    void send(const char* data, size_t n, const Deadline& deadline) override
    {
        for (size_t done = 0; done < n;) {
            _check(deadline);
            const size_t chunk = std::min(LXI_MAX_SEND, n - done);
            if (lxi_send(device_, data + done, static_cast<int>(chunk), _ms(deadline)) < 0)
                throw VisaError(VI_ERROR_IO, QStringLiteral("(VXI-11 write failed)"));
            done += chunk;
        }
    }

    size_t receive(char* buf, size_t cap, const Deadline& deadline, bool* end) override
    {
        if (pos_ >= reply_.size()) {
            _check(deadline);
            std::unique_ptr<char[]> big(new char[VXI11_REPLY_BUFFER]);
            const int k = lxi_receive(device_, big.get(), static_cast<int>(VXI11_REPLY_BUFFER), _ms(deadline));
            if (interrupted_)
                throw VisaError(VI_ERROR_INV_OBJECT);
            if (k < 0) {
                // liblxi does not tell a time-out from other failures; the clock does.
                if (deadline.passed())
                    throw VisaError(VI_ERROR_TMO);
                throw VisaError(VI_ERROR_IO, QStringLiteral("(VXI-11 read failed)"));
            }
            reply_.assign(big.get(), big.get() + k);
            pos_ = 0;
        }
        const size_t n = std::min(cap, reply_.size() - pos_);
        std::copy(reply_.begin() + static_cast<std::ptrdiff_t>(pos_), reply_.begin() + static_cast<std::ptrdiff_t>(pos_ + n), buf);
        pos_ += n;
        *end = pos_ >= reply_.size();
        return n;
    }

    bool wait_input(const Deadline&) override { return true; }
    bool has_end() const override { return true; }
    void resync() override
    {
        reply_.clear();
        pos_ = 0;
    }
    // liblxi cannot be woken; the blocked call ends at its time-out and then reports the closed session.
    void interrupt() override { interrupted_ = true; }

private:
    void _check(const Deadline& deadline)
    {
        if (interrupted_)
            throw VisaError(VI_ERROR_INV_OBJECT);
        if (deadline.passed())
            throw VisaError(VI_ERROR_TMO);
    }
    static int _ms(const Deadline& deadline)
    {
        const int ms = deadline.remaining_ms();
        return ms < 0 ? 24 * 3600 * 1000 : std::max(ms, 1);
    }

    int device_;
    std::atomic<bool> interrupted_{false};
    std::string reply_;
    size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<Transport> open_vxi11_transport(const QString& host, const QString& lan_device_name, int timeout_ms)
{
    // liblxi's connect has no time-out of its own for an unreachable host: see first that the
    // host's RPC port mapper answers within ours.
    try {
        open_tcp_transport(host, 111, timeout_ms);
    } catch (const VisaError& e) {
        throw VisaError(VI_ERROR_RSRC_NFOUND, QStringLiteral("(VXI-11: no RPC port mapper answers on %1: %2)")
                                                  .arg(host, QString::fromUtf8(e.what()).section(QLatin1String(": "), -1)));
    }
    std::lock_guard<std::mutex> lock(lxi_mutex);
    static const bool initialised = (lxi_init() == LXI_OK);
    if (!initialised)
        throw VisaError(VI_ERROR_LIBRARY_NFOUND, QStringLiteral("(liblxi could not start)"));
    const QByteArray h = host.toUtf8();
    const QByteArray name = lan_device_name.toUtf8();
    const int device = lxi_connect(h.constData(), 0, name.constData(), std::max(timeout_ms, 1), VXI11);
    if (device < 0)
        throw VisaError(VI_ERROR_RSRC_NFOUND, QStringLiteral("(no VXI-11 device %1 on %2)").arg(lan_device_name, host));
    return std::make_unique<Vxi11Transport>(device);
}
