#pragma once
// Shared pieces of the connection-layer tests: a concrete test driver, instruments with
// hand-made replies served by the simulator, and a bench that hands a software resource manager
// listing exactly the served resources to a DeviceManager.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <map>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "device_manager.h"
#include "devices/base.h"
#include "platform/visa/session.h"
#include "platform/visa/software_resource_manager.h"
#include "platform/visa/visa_error.h"
#include "sim/sim.h"
#include "support/test_timeouts.h"

// Own namespace: other test files of this executable have helpers of the same names.
namespace conn_test {

// The smallest concrete driver; exposes the protected rules and records what the type rule got.
class TestDevice : public BaseDevice {
public:
    TestDevice(std::shared_ptr<ResourceManager> rm, const QString& resource,
               DeviceType constructor_kind = DeviceType::POWER_SUPPLY)
        : BaseDevice(std::move(rm), resource)
    {
        device_type = constructor_kind;
    }
    ConfigRecord get_measurement() override { return {}; }
    QStringList get_supported_functions() override { return {}; }
    bool reset() override { return false; }
    bool self_test() override { return false; }
    QString class_name() const override { return "TestDevice"; }

    DeviceBrand identify_brand(const QString& s) { return _identify_brand(s); }
    DeviceType identify_device_type(const QString& s) { return _identify_device_type(s); }

    QStringList type_rule_arguments;

protected:
    DeviceType _identify_device_type(const QString& model_str) override
    {
        type_rule_arguments.append(model_str);
        return BaseDevice::_identify_device_type(model_str);
    }
};

// Replies from a table of raw bytes (line end included, sent as they are). "ECHO <text>" is
// answered with "<text>\n". Anything else, and every message of a silenced session, goes unanswered.
class RawReplyInstrument : public SimInstrument {
public:
    explicit RawReplyInstrument(const QByteArray& idn_reply = {})
    {
        if (!idn_reply.isEmpty())
            set_reply("*IDN?", idn_reply);
    }
    void set_reply(const QString& command, const QByteArray& raw)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_[command] = raw;
    }
    void silence_session(int session)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        silent_.insert(session);
    }

protected:
    void on_message(SimConnection& c, const QByteArray& message) override
    {
        QByteArray out;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (silent_.count(c.session()))
                return;
            if (message.startsWith("ECHO ")) {
                out = message.mid(5) + "\n";
            } else {
                auto it = replies_.find(QString::fromUtf8(message));
                if (it == replies_.end())
                    return;
                out = it->second;
            }
        }
        reply(c, out);
    }

private:
    std::mutex mutex_;
    std::map<QString, QByteArray> replies_;
    std::set<int> silent_;
};

// A session whose every exchange fails with the given text: error texts no simulator produces.
class FailingSession : public Session {
public:
    explicit FailingSession(QString text) : text_(std::move(text)) {}
    qint64 write(const QString&) override { fail(); }
    qint64 write_raw(const QByteArray&) override { fail(); }
    QString read() override { fail(); }
    QString query(const QString&) override { fail(); }
    QByteArray read_raw() override { fail(); }
    QByteArray read_line() override { fail(); }
    int timeout_ms() const override { return 5000; }
    void set_timeout_ms(int) override {}
    void close() override {}
    bool is_open() const override { return true; }
    QString resource_name() const override { return "FAKE::INSTR"; }
    std::atomic<int> calls{0};

private:
    [[noreturn]] void fail()
    {
        ++calls;
        throw std::runtime_error(text_.toStdString());
    }
    QString text_;
};

// Sim servers plus one software resource manager that lists exactly their resources.
class LinkBench {
public:
    // Serves the instrument; answers its resource string.
    QString serve(std::shared_ptr<SimInstrument> instrument, SimTransportKind kind = SimTransportKind::HISLIP)
    {
        servers_.push_back(std::make_unique<SimServer>(std::move(instrument), kind));
        resources_.append(servers_.back()->resource_string());
        return resources_.back();
    }
    QString serve_idn(const QByteArray& idn_reply, SimTransportKind kind = SimTransportKind::HISLIP)
    {
        return serve(std::make_shared<RawReplyInstrument>(idn_reply), kind);
    }
    // Listed, but nothing answers there (a closed loopback port).
    void add_resource(const QString& resource) { resources_.append(resource); }

    SimServer& server(int i) { return *servers_.at(static_cast<size_t>(i)); }

    std::shared_ptr<SoftwareResourceManager> resource_manager()
    {
        if (!rm_)
            rm_ = std::make_shared<SoftwareResourceManager>(resources_, false);
        return rm_;
    }

    // A manager whose initialize() finds no system VISA and falls back to this bench.
    std::unique_ptr<DeviceManager> make_manager()
    {
        auto rm = resource_manager();
        return std::make_unique<DeviceManager>([]() -> std::shared_ptr<ResourceManager> { throw VisaError(VI_ERROR_LIBRARY_NFOUND); },
                                               [rm]() -> std::shared_ptr<ResourceManager> { return rm; });
    }

private:
    std::vector<std::unique_ptr<SimServer>> servers_;
    QStringList resources_;
    std::shared_ptr<SoftwareResourceManager> rm_;
};

// Polls cond until it holds or timeout_ms passed (for state that another thread settles).
bool wait_until(const std::function<bool()>& cond, int timeout_ms = REPLY_WAIT_MS);

// A HiSLIP resource string on 127.0.0.1 where nothing listens (the connection is refused).
QString refused_resource();

}  // namespace conn_test
