#pragma once

#include <QString>

#include <memory>

#include "platform/visa/session.h"
#include "platform/visa/visa_error.h"

// A real session with one outcome of a VISA write that the loopback simulators cannot produce on demand:
// every write reported as zero bytes written (the command still goes out), or a VISA error for the writes
// that begin with a given text (those never go out). Everything else passes to the real session.
class FaultyWriteSession : public Session {
public:
    static std::shared_ptr<FaultyWriteSession> zero_count(std::shared_ptr<Session> inner)
    {
        auto s = std::make_shared<FaultyWriteSession>(std::move(inner));
        s->zero_count_ = true;
        return s;
    }
    static std::shared_ptr<FaultyWriteSession> failing(std::shared_ptr<Session> inner, const QString& prefix,
                                                      qint32 status)
    {
        auto s = std::make_shared<FaultyWriteSession>(std::move(inner));
        s->fail_prefix_ = prefix;
        s->status_ = status;
        return s;
    }
    explicit FaultyWriteSession(std::shared_ptr<Session> inner) : inner_(std::move(inner)) {}

    qint64 write(const QString& text) override
    {
        if (!fail_prefix_.isEmpty() && text.startsWith(fail_prefix_))
            throw VisaError(status_);
        const qint64 n = inner_->write(text);
        return zero_count_ ? 0 : n;
    }
    qint64 write_raw(const QByteArray& bytes) override { return inner_->write_raw(bytes); }
    QString read() override { return inner_->read(); }
    QString query(const QString& text) override { return inner_->query(text); }
    QByteArray read_raw() override { return inner_->read_raw(); }
    QByteArray read_line() override { return inner_->read_line(); }
    int timeout_ms() const override { return inner_->timeout_ms(); }
    void set_timeout_ms(int ms) override { inner_->set_timeout_ms(ms); }
    void close() override { inner_->close(); }
    bool is_open() const override { return inner_->is_open(); }
    QString resource_name() const override { return inner_->resource_name(); }
    quint64 connection_count() const override { return inner_->connection_count(); }

private:
    std::shared_ptr<Session> inner_;
    bool zero_count_ = false;
    QString fail_prefix_;
    qint32 status_ = VI_ERROR_TMO;
};
