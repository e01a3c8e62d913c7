// The simulated VorlanCom board. Framing and CRC are this model's own, written from the protocol,
// so a fault in the driver's codec cannot hide behind a shared one.
#include "sim/sim_pulse_board.h"

#include <QThread>

#include <cmath>
#include <cstring>

namespace {

// Wire codes counting up from each explicit value, so SET_DEAD_TIME is 0x08, RESUME 0x13 and
// GET_PARAMS 0x21. Inserting a name in the middle renumbers those after it.
enum Cmd {
    SET_MODE = 0x01, SET_FREQ, SET_PULSE_WIDTH, SET_PULSE_COUNT, SET_START_DELAY, SET_PULSE_INTERVAL, SET_BIAS,
    SET_DEAD_TIME, START = 0x10, STOP, PAUSE, RESUME, GET_STATUS = 0x20, GET_PARAMS
};
enum Status { OK = 0, ERR_CMD = 1, ERR_PARAM = 2, ERR_CRC = 3, ERR_STATE = 4 };
// The command handlers store only IDLE, RUNNING and PAUSED in state_. COMPLETED and
// WAITING_INTERVAL are worked out from elapsed time in _evaluate, or forced by a test.
enum State { IDLE = 0, RUNNING = 1, PAUSED = 2, COMPLETED = 3, WAITING_INTERVAL = 4 };

// Reads a little-endian integer of up to 8 bytes; the caller must have checked that offset + width
// lies inside b. The quint8 cast keeps bytes of 0x80 and above from being sign-extended over the
// higher bits.
quint64 le(const QByteArray& b, int offset, int width)
{
    quint64 v = 0;
    for (int i = 0; i < width; ++i)
        v |= quint64(quint8(b.at(offset + i))) << (8 * i);
    return v;
}

QByteArray to_le(quint64 v, int width)
{
    QByteArray out;
    for (int i = 0; i < width; ++i)
        out.append(char((v >> (8 * i)) & 0xFF));
    return out;
}

}  // namespace

SimPulseBoard::SimPulseBoard() = default;

// The register starts at 0, so empty input gives 0; the ASCII digits "123456789" give 0x31C3.
quint16 SimPulseBoard::crc16(const QByteArray& bytes)
{
    // Bit by bit, MSB first: CRC-16/XMODEM.
    quint16 crc = 0;
    for (const char c : bytes) {
        crc ^= quint16(quint8(c)) << 8;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x8000) ? quint16((crc << 1) ^ 0x1021) : quint16(crc << 1);
    }
    return crc;
}

// Layout: AA 55, address, command, 2-byte length, data, 2-byte CRC, AA 7D, with both numbers
// little-endian. The CRC covers address through data, not the markers. A frame is 10 bytes longer
// than its data.
QByteArray SimPulseBoard::frame(int cmd, const QByteArray& data, int address)
{
    QByteArray body;
    body.append(char(address));
    body.append(char(cmd));
    body.append(to_le(quint64(data.size()), 2));
    body.append(data);
    return QByteArray("\xAA\x55", 2) + body + to_le(crc16(body), 2) + QByteArray("\xAA\x7D", 2);
}

// The status is the first data byte, so the length field counts it: an empty payload still gives
// length 1.
QByteArray SimPulseBoard::reply_frame(int cmd, int status, const QByteArray& payload)
{
    return frame(cmd, QByteArray(1, char(status)) + payload);
}

SimPulseBoard::Params SimPulseBoard::params() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return params_;
}

// Computed from the clock at the moment of the call, so the result can change with no command in
// between. A separate call to count() may see a later instant.
int SimPulseBoard::state() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    int s = 0;
    quint32 n = 0;
    _evaluate(s, n);
    return s;
}

quint32 SimPulseBoard::count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    int s = 0;
    quint32 n = 0;
    _evaluate(s, n);
    return n;
}

// The forced pair replaces the computed one until a START, STOP, PAUSE or RESUME is accepted. A
// refused command leaves it in place, and the refusal itself is judged against the forced state.
void SimPulseBoard::force_state(int state, quint32 count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    forced_ = std::make_pair(state, count);
}

void SimPulseBoard::set_status_override(int cmd, std::optional<int> status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (status)
        status_override_[cmd] = *status;
    else
        status_override_.erase(cmd);
}

void SimPulseBoard::set_reply_bit7(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    bit7_ = on;
}

void SimPulseBoard::set_foreign_reply(ForeignReply where)
{
    std::lock_guard<std::mutex> lock(mutex_);
    foreign_ = where;
}

void SimPulseBoard::set_byte_by_byte(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    byte_by_byte_ = on;
}

void SimPulseBoard::set_leading_garbage(const QByteArray& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    garbage_ = bytes;
}

// Used for one reply only, then dropped. It replaces the whole frame, but leading garbage and a
// foreign reply are still added around it.
void SimPulseBoard::set_next_reply(const QByteArray& raw)
{
    std::lock_guard<std::mutex> lock(mutex_);
    next_reply_ = raw;
}

void SimPulseBoard::set_status_payload(std::optional<QByteArray> payload)
{
    std::lock_guard<std::mutex> lock(mutex_);
    status_payload_ = std::move(payload);
}

void SimPulseBoard::set_params_payload(std::optional<QByteArray> payload)
{
    std::lock_guard<std::mutex> lock(mutex_);
    params_payload_ = std::move(payload);
}

// Always 34 bytes. The frequency travels as the raw bits of its float, and dead_time takes 4 bytes
// here although SET_DEAD_TIME carries 2.
QByteArray SimPulseBoard::params_payload(const Params& p, quint32 pulse_output)
{
    quint32 freq_bits = 0;
    std::memcpy(&freq_bits, &p.frequency, sizeof freq_bits);
    QByteArray out;
    out.append(char(p.mode));
    out.append(to_le(freq_bits, 4));
    out.append(to_le(p.pulse_width, 8));
    out.append(to_le(p.dead_time, 4));
    out.append(char(p.bias));
    out.append(to_le(p.start_delay, 4));
    out.append(to_le(p.pulse_interval, 4));
    out.append(to_le(p.pulse_count, 4));
    out.append(to_le(pulse_output, 4));
    return out;
}

// Resets only the injected reply faults: a forced state, the parameters and the running totals
// stay as they are.
void SimPulseBoard::clear_faults()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_override_.clear();
        bit7_ = false;
        foreign_ = ForeignReply::NONE;
        byte_by_byte_ = false;
        garbage_.clear();
        next_reply_.reset();
        status_payload_.reset();
        params_payload_.reset();
    }
    set_fault(Fault::NONE);
}

int SimPulseBoard::replies() const
{
    return replies_;
}

std::vector<int> SimPulseBoard::request_commands() const
{
    std::vector<int> out;
    for (const auto& e : traffic_.entries())
        out.push_back(quint8(e.message.at(3)));
    return out;
}

// Bytes may arrive in pieces or several requests at once, so they gather in the connection's
// buffer and the loop takes out complete frames until too little is left.
void SimPulseBoard::on_bytes(SimConnection& c, const QByteArray& data, bool)
{
    c.rx_buffer += data;
    for (;;) {
        // Stray bytes before a header are dropped.
        while (c.rx_buffer.size() >= 2 && !(quint8(c.rx_buffer.at(0)) == 0xAA && quint8(c.rx_buffer.at(1)) == 0x55))
            c.rx_buffer.remove(0, 1);
        // A lone 0xAA is kept because it may be the first half of a header whose 0x55 has not
        // arrived.
        if (c.rx_buffer.size() == 1 && quint8(c.rx_buffer.at(0)) != 0xAA)
            c.rx_buffer.clear();
        // 10 bytes is the shortest frame, one without data; from here on the length field at
        // offset 4 can be read.
        if (c.rx_buffer.size() < 10)
            return;
        const int n = int(le(c.rx_buffer, 4, 2));
        if (n > 256) {
            c.rx_buffer.remove(0, 1);   // no request is that long: a false header
            continue;
        }
        if (c.rx_buffer.size() < n + 10)
            return;
        if (quint8(c.rx_buffer.at(8 + n)) != 0xAA || quint8(c.rx_buffer.at(9 + n)) != 0x7D) {
            c.rx_buffer.remove(0, 1);   // a false header: look for the next one
            continue;
        }
        // The CRC is not checked while framing, so a damaged request still reaches _handle and is
        // answered with ERR_CRC.
        const QByteArray request = c.rx_buffer.left(n + 10);
        c.rx_buffer.remove(0, n + 10);
        if (accept_message(c, request))
            _handle(c, request);
    }
}

void SimPulseBoard::_handle(SimConnection& c, const QByteArray& request)
{
    const int n = int(le(request, 4, 2));
    const int cmd = quint8(request.at(3));
    const QByteArray data = request.mid(6, n);
    QByteArray payload;
    int status = OK;
    // The CRC sits after the data at 6 + n and covers the 4 + n bytes from the address on. On a
    // mismatch nothing is executed, and the reply carries the command byte as received.
    if (quint16(le(request, 6 + n, 2)) != crc16(request.mid(2, 4 + n))) {
        status = ERR_CRC;
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto over = status_override_.find(cmd);
        if (over != status_override_.end()) {
            status = over->second;   // no effect, but a query's payload still comes with it
            // Only the two queries run here, since running any other command would change the
            // board despite the overridden status.
            if (cmd == GET_STATUS || cmd == GET_PARAMS)
                _answer(cmd, data, payload);
        } else
            status = _answer(cmd, data, payload);
    }

    QByteArray out;
    QByteArray foreign_first;
    bool bytewise = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // GET_STATUS 0x20 is then answered as 0xA0.
        const int reply_cmd = bit7_ ? (cmd | 0x80) : cmd;
        out = reply_frame(reply_cmd, status, payload);
        if (next_reply_) {
            out = *next_reply_;
            next_reply_.reset();
        }
        out = garbage_ + out;
        // A reply to a command nobody asked: GET_PARAMS's code, or GET_STATUS's when that was asked.
        const QByteArray foreign = reply_frame(cmd == GET_PARAMS ? GET_STATUS : GET_PARAMS, OK, QByteArray(10, '\0'));
        if (foreign_ == ForeignReply::SAME_WRITE)
            out = foreign + out;
        else if (foreign_ == ForeignReply::OWN_WRITE)
            foreign_first = foreign;
        bytewise = byte_by_byte_;
    }
    if (!foreign_first.isEmpty()) {
        _send(c, foreign_first);
        QThread::msleep(30);   // long enough for the driver to read it on its own
    }
    // Waiting and sending happen with the mutex released, so a test thread can still read or
    // change the board meanwhile.
    if (fault() == Fault::SLOW)
        QThread::msleep(static_cast<unsigned long>(slow_ms()));
    if (bytewise) {
        for (const char b : out)
            _send(c, QByteArray(1, b));
    } else {
        _send(c, out);
    }
    ++replies_;
}

void SimPulseBoard::_send(SimConnection& c, const QByteArray& bytes)
{
    c.send(bytes);
}

// Time spent running, without pauses: 300 us before a pause and 200 us since RESUME give 500. The
// caller holds the mutex.
double SimPulseBoard::_running_us() const
{
    double us = run_before_us_;
    if (state_ == RUNNING)
        us += double(monotonic_ns() - run_started_ns_) / 1000.0;
    return us;
}

// Derives state and count from elapsed time without storing anything; the caller holds the mutex.
// So state_ stays RUNNING after the last pulse while COMPLETED is reported.
void SimPulseBoard::_evaluate(int& state, quint32& count) const
{
    if (forced_) {
        state = forced_->first;
        count = forced_->second;
        return;
    }
    if (state_ == IDLE) {
        state = IDLE;
        count = 0;
        return;
    }
    const double us = _running_us();
    // Mode 0 runs without end, and pulse count, width and start delay play no part: 1000 Hz for
    // 2500 us gives 2. The cap keeps the conversion to quint32 in range.
    if (params_.mode == 0) {
        state = state_;
        count = quint32(std::min(4294967295.0, std::floor(double(params_.frequency) * us / 1e6)));
        return;
    }
    // The width is in nanoseconds, the interval and start delay in microseconds, so the width is
    // converted first.
    const double width_us = double(params_.pulse_width) / 1000.0;
    const double period = width_us + double(params_.pulse_interval);
    const double p = us - double(params_.start_delay);
    quint64 done = 0;
    bool high = true;
    // A pulse counts once its high part ends. With width 100 us, interval 400, delay 50 and 700 us
    // elapsed, p is 650, k is 1 and within is 150, so done is 2 and the output is low.
    if (p >= 0 && period > 0) {
        const double k = std::floor(p / period);
        const double within = p - k * period;
        done = quint64(k) + (within >= width_us ? 1 : 0);
        high = within < width_us;
    }
    // Checked before PAUSED, so a finished train reports COMPLETED even when paused. A pulse_count
    // of 0 completes at once.
    if (done >= params_.pulse_count) {
        state = COMPLETED;
        count = params_.pulse_count;
        return;
    }
    count = quint32(done);
    // The start delay, where p is negative, reports RUNNING; WAITING_INTERVAL is only the gap
    // after a pulse.
    state = state_ == PAUSED ? PAUSED : (high || p < 0 ? RUNNING : WAITING_INTERVAL);
}

// Runs one command and returns its status; the caller holds the mutex. State and count are
// evaluated once, before any change, so checks and reply share one instant. A refused setting
// keeps its old value.
int SimPulseBoard::_answer(int cmd, const QByteArray& data, QByteArray& payload)
{
    auto sized = [&](int size) { return data.size() == size; };
    int state = 0;
    quint32 count = 0;
    _evaluate(state, count);
    switch (cmd) {
    case SET_MODE:
        if (!sized(1) || quint8(data.at(0)) > 1)
            return ERR_PARAM;
        params_.mode = quint8(data.at(0));
        return OK;
    case SET_FREQ: {
        if (!sized(4))
            return ERR_PARAM;
        const quint32 bits = quint32(le(data, 0, 4));
        float f = 0;
        std::memcpy(&f, &bits, sizeof f);
        // Written as a negated range so that NaN, which fails both comparisons, is refused too.
        if (!(f >= 0.1f && f <= 3000000.0f))
            return ERR_PARAM;
        params_.frequency = f;
        return OK;
    }
    case SET_PULSE_WIDTH: {
        if (!sized(8))
            return ERR_PARAM;
        const quint64 w = le(data, 0, 8);
        // 100 ns to 60 s.
        if (w < 100 || w > 60000000000ULL)
            return ERR_PARAM;
        params_.pulse_width = w;
        return OK;
    }
    case SET_PULSE_COUNT:
    case SET_START_DELAY:
    case SET_PULSE_INTERVAL: {
        if (!sized(4))
            return ERR_PARAM;
        const quint32 v = quint32(le(data, 0, 4));
        (cmd == SET_PULSE_COUNT ? params_.pulse_count : cmd == SET_START_DELAY ? params_.start_delay
                                                                             : params_.pulse_interval) = v;
        return OK;
    }
    case SET_BIAS:
        if (!sized(1) || quint8(data.at(0)) > 1)
            return ERR_PARAM;
        params_.bias = quint8(data.at(0));
        return OK;
    case SET_DEAD_TIME: {
        if (!sized(2))
            return ERR_PARAM;
        const quint64 d = le(data, 0, 2);
        if (d < 10 || d > 10000)
            return ERR_PARAM;
        params_.dead_time = quint16(d);
        return OK;
    }
    case START:
        // Judged on the evaluated state, so a finished train can be started again without a STOP.
        if (state != IDLE && state != COMPLETED)
            return ERR_STATE;
        forced_.reset();
        state_ = RUNNING;
        run_before_us_ = 0;
        run_started_ns_ = monotonic_ns();
        return OK;
    case STOP:
        // Must come from the count evaluated above, because IDLE reports 0 from here on.
        total_ += count;
        forced_.reset();
        state_ = IDLE;
        run_before_us_ = 0;
        return OK;
    case PAUSE:
        if (state != RUNNING && state != WAITING_INTERVAL)
            return ERR_STATE;
        // Must run before state_ becomes PAUSED, or _running_us would leave out the current
        // stretch. A forced state has no matching run time, so the stored value is kept.
        if (!forced_)
            run_before_us_ = _running_us();
        forced_.reset();
        state_ = PAUSED;
        return OK;
    case RESUME:
        if (state != PAUSED)
            return ERR_STATE;
        forced_.reset();
        state_ = RUNNING;
        // Only the new stretch is timed from here; run_before_us_ keeps what came before the
        // pause.
        run_started_ns_ = monotonic_ns();
        return OK;
    case GET_STATUS: {
        const bool output = state == RUNNING || state == PAUSED || state == WAITING_INTERVAL;
        // 10 bytes: state, output flag, count of this run, then the total. total_ grows only at
        // STOP, so the current count is added to it.
        payload = status_payload_ ? *status_payload_
                                  : QByteArray(1, char(state)) + QByteArray(1, char(output ? 1 : 0)) + to_le(count, 4) +
                                        to_le(total_ + count, 4);
        return OK;
    }
    case GET_PARAMS:
        payload = params_payload_ ? *params_payload_ : params_payload(params_, count);
        return OK;
    default:
        note_unknown_command(QStringLiteral("command 0x%1").arg(cmd, 2, 16, QChar('0')));
        return ERR_CMD;
    }
}
