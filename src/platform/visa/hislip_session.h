#pragma once
// HiSLIP (IVI-6.1) client: TCPIP[n]::host::hislipN[,port]::INSTR.
//
// Covers what a bench instrument needs: the Initialize / AsyncInitialize handshake on the
// synchronous and asynchronous channels, the maximum-message-size exchange, Data/DataEnd
// messages with message ids and the END indicator (a reply is one END-terminated message, so
// binary blocks of any size pass unchanged), RMT-delivered, Error and FatalError messages.
// Not covered: overlapped mode, device clear, locks, service requests, TLS.

#include "platform/visa/session.h"
#include "platform/visa/transport.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

constexpr int HISLIP_DEFAULT_PORT = 4880;

// Message types we speak.
enum class HislipType : quint8 {
    Initialize = 0,
    InitializeResponse = 1,
    FatalError = 2,
    Error = 3,
    Data = 6,
    DataEnd = 7,
    AsyncMaximumMessageSize = 15,
    AsyncMaximumMessageSizeResponse = 16,
    AsyncInitialize = 17,
    AsyncInitializeResponse = 18,
    AsyncStatusQuery = 21,
    AsyncStatusResponse = 22,
};

struct HislipHeader {
    quint8 type = 0;
    quint8 control = 0;
    quint32 parameter = 0;
    quint64 length = 0;
};

constexpr int HISLIP_HEADER_SIZE = 16;
constexpr quint32 HISLIP_FIRST_MESSAGE_ID = 0xFFFFFF00u;

// 16-byte header ("HS", type, control, parameter, payload length; big-endian) + payload.
QByteArray hislip_message(HislipType type, quint8 control, quint32 parameter, const QByteArray& payload = {});
// Parses a header from 16 bytes; false when the prologue is not "HS".
bool hislip_parse_header(const char* bytes, HislipHeader& out);
QByteArray hislip_u64(quint64 v);
quint64 hislip_read_u64(const QByteArray& bytes);

class HislipSession : public Session {
public:
    // Connects both channels and exchanges the maximum message sizes; throws VisaError.
    HislipSession(const QString& host, int port, const QString& sub_address, int timeout_ms);
    // The same over channels that open_channel(timeout_ms) makes: first the synchronous, then the
    // asynchronous one (the fuzz target feeds them from memory).
    using ChannelOpener = std::function<std::unique_ptr<Transport>(int timeout_ms)>;
    HislipSession(const ChannelOpener& open_channel, const QString& host, int port, const QString& sub_address,
                  int timeout_ms);
    ~HislipSession() override;

    qint64 write(const QString& text) override;
    qint64 write_raw(const QByteArray& bytes) override;
    QString read() override;
    QString query(const QString& text) override;
    QByteArray read_raw() override;
    QByteArray read_line() override;
    int timeout_ms() const override;
    void set_timeout_ms(int ms) override;
    void close() override;
    bool is_open() const override;
    // Either channel closed by the instrument.
    bool peer_closed() const override;
    QString resource_name() const override;

    void set_resource_name(const QString& name);
    quint16 session_id() const { return session_id_; }
    quint64 server_max_message_size() const { return server_max_; }

    // The largest message we accept; larger replies come split by the server.
    static constexpr quint64 CLIENT_MAX_MESSAGE_SIZE = 1u << 20;

private:
    qint64 _write_locked(const QByteArray& bytes);
    QByteArray _read_locked();
    void _send(Transport& channel, const QByteArray& bytes, const Deadline& deadline);
    // One whole small message (handshake, asynchronous channel), payload copied out.
    QByteArray _next_message(HislipHeader& header, const Deadline& deadline);
    QByteArray _next_async_message(HislipHeader& header, const Deadline& deadline);
    QByteArray _next_on(Transport& channel, QByteArray& buffer, int& offset, HislipHeader& header,
                        const Deadline& deadline, quint64 payload_limit);
    // The next header of `channel`, staged through `buffer`; throws VI_ERROR_TMO at the deadline
    // (a partial header stays buffered).
    void _next_header(Transport& channel, QByteArray& buffer, int& offset, HislipHeader& header,
                      const Deadline& deadline, quint64 payload_limit);
    // Moves up to `n` payload bytes into `dst` (nullptr: dropped), first what is staged, then
    // straight from the channel; `done` counts them across time-outs. False at the deadline.
    bool _take_payload(Transport& channel, QByteArray& buffer, int& offset, char* dst, quint64 n, quint64& done,
                       const Deadline& deadline);
    // One receive; 0 at the deadline; a lost channel throws as a lost connection.
    size_t _receive(Transport& channel, char* buf, size_t cap, const Deadline& deadline);
    // The message in flight: its payload goes into partial_ (the awaited reply), control_payload_
    // (Error, FatalError) or nowhere.
    void _receive_reply_payload(const Deadline& deadline);
    bool _control_message() const;   // the message in flight is an Error or FatalError
    void _check_async();
    [[noreturn]] void _lost(const QString& why);
    // A call on closed channels: a lost connection keeps reporting itself as lost (as VISA does), so the
    // drivers' disconnect detection also sees it on the calls after the one that noticed.
    [[noreturn]] void _refuse_closed() const;
    // Stops both channels; the transports themselves live until the destructor, so close() on
    // another thread can always interrupt them.
    void _shut(bool lost);

    mutable std::mutex mutex_;
    std::unique_ptr<Transport> sync_;
    std::unique_ptr<Transport> async_;
    std::atomic<int> timeout_ms_{2000};
    std::atomic<bool> open_{false};
    std::atomic<bool> closing_{false};   // close() was called (any thread)
    bool lost_ = false;   // the channels were closed because the connection was lost (under mutex_)
    QString host_;
    int port_ = HISLIP_DEFAULT_PORT;
    QString sub_address_;
    QString resource_name_;
    quint16 session_id_ = 0;
    quint64 server_max_ = 1u << 20;
    quint32 message_id_ = HISLIP_FIRST_MESSAGE_ID;
    quint32 last_sent_id_ = HISLIP_FIRST_MESSAGE_ID;
    bool rmt_delivered_ = false;   // a whole reply was read since our last message
    bool reply_failed_ = false;    // a read of the awaited reply failed: the rest of it is dropped
    QByteArray partial_;           // reply data of last_sent_id_ read before a time-out
    // The message whose payload is being received (it survives a time-out half way through).
    bool in_message_ = false;
    bool keep_payload_ = false;    // the payload belongs to the awaited reply
    HislipHeader current_;
    quint64 current_done_ = 0;
    QByteArray control_payload_;   // the text of an Error or FatalError message
    QByteArray sync_rx_;
    int sync_rx_pos_ = 0;
    QByteArray async_rx_;
    int async_rx_pos_ = 0;
};

std::shared_ptr<Session> open_hislip_session(const QString& host, int port, const QString& sub_address, int timeout_ms);
