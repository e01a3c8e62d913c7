#pragma once
// A simulated VorlanCom pulse-generator board (include "sim/sim.h"), a byte model served on a pty.
//
//   auto board = std::make_shared<SimPulseBoard>();
//   SimServer pty(board, SimTransportKind::PTY);      // the driver opens pty.pty_name()
//   board->traffic().entries()[0].message;            // every request frame, exact bytes
//
// Requests: AA 55 01 cmd len(u16 LE) data crc(u16 LE, CRC-16/XMODEM over address..data) AA 7D.
// Bytes before a header are dropped. A bad CRC gets ERR_CRC (3), an unknown command ERR_CMD (1),
// a setter value out of the board's limits (or of the wrong length) ERR_PARAM (2); setters are
// accepted in every state. GET_STATUS answers 10 bytes (state, output, count u32, total u32),
// GET_PARAMS the 34-byte long layout.
// Run model: START from IDLE or COMPLETED runs; continuous mode counts frequency x running time;
// burst mode waits the start delay, then gives pulse_count pulses (high for the width, low for
// the interval: WAITING_INTERVAL in the gaps) and ends COMPLETED. PAUSE (from RUNNING or
// WAITING_INTERVAL) freezes, RESUME continues, STOP gives IDLE with a count of 0; other run
// commands get ERR_STATE (4). Fault::SILENT drops requests; Fault::SLOW delays replies by slow_ms.
// Hang-up: stop the server.

#include "sim/sim.h"

#include <optional>

class SimPulseBoard : public SimInstrument {
public:
    struct Params {
        int mode = 0;
        float frequency = 1000.0f;
        quint64 pulse_width = 1000;   // ns
        quint16 dead_time = 100;      // ns
        int bias = 0;
        quint32 start_delay = 0;      // us
        quint32 pulse_interval = 1000;  // us
        quint32 pulse_count = 1;
    };

    // Where a foreign reply (one to another command) is sent before the real one.
    enum class ForeignReply { NONE, OWN_WRITE, SAME_WRITE };

    SimPulseBoard();
    QString sim_name() const override { return QStringLiteral("VorlanCom pulse board"); }

    // Frames built from this model's own CRC.
    static quint16 crc16(const QByteArray& bytes);
    static QByteArray frame(int cmd, const QByteArray& data, int address = 1);
    static QByteArray reply_frame(int cmd, int status, const QByteArray& payload = {});

    Params params() const;
    int state() const;
    quint32 count() const;
    // Sets the state and count directly; the run model stands still until the next run command.
    void force_state(int state, quint32 count = 0);

    // ---- faults, switchable at run time ----
    // A fixed status byte for every reply to this command (the command has no effect).
    void set_status_override(int cmd, std::optional<int> status);
    void set_reply_bit7(bool on);
    void set_foreign_reply(ForeignReply where);
    void set_byte_by_byte(bool on);
    void set_leading_garbage(const QByteArray& bytes);
    // Sent instead of the next reply, once.
    void set_next_reply(const QByteArray& raw);
    // Payloads (after the status byte) of the queries, instead of the model's own.
    void set_status_payload(std::optional<QByteArray> payload);
    void set_params_payload(std::optional<QByteArray> payload);
    // The long-layout parameter payload of the given values.
    static QByteArray params_payload(const Params& p, quint32 pulse_output);
    void clear_faults();

    // Requests answered so far.
    int replies() const;
    // The command byte of every request frame in the traffic log, in order.
    std::vector<int> request_commands() const;

protected:
    void on_bytes(SimConnection& c, const QByteArray& data, bool end_of_message) override;
    void on_message(SimConnection&, const QByteArray&) override {}

private:
    void _handle(SimConnection& c, const QByteArray& frame);
    int _answer(int cmd, const QByteArray& data, QByteArray& payload);
    void _send(SimConnection& c, const QByteArray& bytes);
    // The run model at this moment (mutex_ held).
    void _evaluate(int& state, quint32& count) const;
    double _running_us() const;

    mutable std::mutex mutex_;
    Params params_;
    int state_ = 0;                  // the run command's state (IDLE, RUNNING or PAUSED)
    std::optional<std::pair<int, quint32>> forced_;
    qint64 run_started_ns_ = 0;      // start of the current running stretch
    double run_before_us_ = 0;       // running time before the current stretch
    quint32 total_ = 0;

    std::map<int, int> status_override_;
    bool bit7_ = false;
    ForeignReply foreign_ = ForeignReply::NONE;
    bool byte_by_byte_ = false;
    QByteArray garbage_;
    std::optional<QByteArray> next_reply_;
    std::optional<QByteArray> status_payload_;
    std::optional<QByteArray> params_payload_;
    std::atomic<int> replies_{0};
};
