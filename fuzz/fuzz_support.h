#pragma once
// Pieces shared by the fuzz targets: a byte source over the fuzzer's input, an in-memory
// transport under the VISA sessions, and a session whose replies come from the input.

#include "platform/visa/session.h"
#include "platform/visa/transport.h"
#include "platform/visa/visa_error.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>

// A failed invariant: print it and abort, so that libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

// Reads the input front to back; past its end every read yields zeros / empty.
class FuzzBytes {
public:
    FuzzBytes(const uint8_t* data, size_t size) : _data(data), _size(size) {}
    bool empty() const { return _pos >= _size; }
    size_t remaining() const { return _size - std::min(_pos, _size); }
    uint8_t byte()
    {
        return _pos < _size ? _data[_pos++] : 0;
    }
    uint16_t u16() { return uint16_t(byte() | (byte() << 8)); }
    QByteArray take(size_t n)
    {
        n = std::min(n, remaining());
        QByteArray out(reinterpret_cast<const char*>(_data + _pos), int(n));
        _pos += n;
        return out;
    }
    QByteArray rest() { return take(remaining()); }
    // A piece up to the next '\n' (exclusive) or the end.
    QByteArray line()
    {
        size_t end = _pos;
        while (end < _size && _data[end] != '\n')
            ++end;
        QByteArray out = take(end - _pos);
        if (_pos < _size)
            ++_pos;
        return out;
    }

private:
    const uint8_t* _data;
    size_t _size;
    size_t _pos = 0;
};

// Replies from memory, handed out in the chunks the input chose; an exhausted input behaves as a
// peer that stays silent until the deadline (reported at once, nobody waits).
class MemoryTransport : public Transport {
public:
    MemoryTransport(QByteArray bytes, std::deque<size_t> chunks = {}, bool has_end = false)
        : _bytes(std::move(bytes)), _chunks(std::move(chunks)), _has_end(has_end)
    {
    }
    void send(const char*, size_t, const Deadline&) override {}
    size_t receive(char* buf, size_t cap, const Deadline&, bool* end) override
    {
        if (end)
            *end = false;
        if (_pos >= size_t(_bytes.size()))
            throw VisaError(VI_ERROR_TMO);
        size_t n = size_t(_bytes.size()) - _pos;
        if (!_chunks.empty()) {
            n = std::min(n, std::max<size_t>(1, _chunks.front()));
            _chunks.pop_front();
        }
        n = std::min(n, cap);
        std::copy(_bytes.constData() + _pos, _bytes.constData() + _pos + n, buf);
        _pos += n;
        if (end && _has_end && _pos == size_t(_bytes.size()))
            *end = true;
        return n;
    }
    bool wait_input(const Deadline&) override { return _pos < size_t(_bytes.size()); }
    bool has_end() const override { return _has_end; }
    void resync() override {}
    void interrupt() override {}
    size_t consumed() const { return _pos; }

private:
    QByteArray _bytes;
    std::deque<size_t> _chunks;
    bool _has_end;
    size_t _pos = 0;
};

// A session whose every reply is the next line of the input (read_raw, read_line: the next
// length-prefixed piece); an exhausted input times out like a silent instrument.
class FuzzReplySession : public Session {
public:
    explicit FuzzReplySession(FuzzBytes& in) : _in(in) {}
    qint64 write(const QString& text) override { return text.toUtf8().size() + 1; }
    qint64 write_raw(const QByteArray& bytes) override { return bytes.size(); }
    QString read() override
    {
        if (_in.empty())
            throw VisaError(VI_ERROR_TMO);
        return QString::fromUtf8(_in.line()) + "\n";
    }
    QString query(const QString& text) override
    {
        write(text);
        return read();
    }
    QByteArray read_raw() override
    {
        if (_in.empty())
            throw VisaError(VI_ERROR_TMO);
        return _in.take(_in.u16());
    }
    QByteArray read_line() override { return read_raw(); }
    int timeout_ms() const override { return _timeout; }
    void set_timeout_ms(int ms) override { _timeout = ms; }
    void close() override { _open = false; }
    bool is_open() const override { return _open; }
    QString resource_name() const override { return QStringLiteral("TCPIP0::127.0.0.1::5025::SOCKET"); }

private:
    FuzzBytes& _in;
    int _timeout = 2000;
    bool _open = true;
};
