#pragma once
// Simulated instruments for tests, benchmarks and the demo bench (library torvane_sim).
//
// Everything runs on plain threads of its own: no Qt event loop is needed on either side.
//
//   // 1. Make an instrument model (or your own ScpiInstrument / SimInstrument subclass).
//   auto psu = make_power_supply("RIGOL");              // "RIGOL TECHNOLOGIES,DP832,...", 3 channels
//   auto dmm = make_multimeter("KEITHLEY");             // "KEITHLEY INSTRUMENTS,MODEL DMM6500,..."
//   dmm->connect_to(psu, 1);                            // DMM reads the load on supply channel 1
//
//   // 2. Serve it. Several servers may serve the same instrument at once.
//   SimServer hislip(psu, SimTransportKind::HISLIP);    // 127.0.0.1, ephemeral port
//   SimServer tcp(psu, SimTransportKind::TCP);
//   SimServer serial(some_serial_model, SimTransportKind::PTY);
//   hislip.resource_string();   // "TCPIP0::127.0.0.1::hislip0,40123::INSTR"
//   tcp.resource_string();      // "TCPIP0::127.0.0.1::40124::SOCKET"
//   serial.resource_string();   // "ASRL/dev/pts/7::INSTR"   (serial.pty_name() == "/dev/pts/7")
//
//   // 3. Look at what it received: one entry per message (a line of a SCPI model; a chunk of
//   //    bytes for byte-protocol models), per session, with a monotonic time stamp.
//   psu->traffic().messages();                       // {"*IDN?", "CH1:VOLT 5.0", ...}
//   psu->traffic().wait_for_count(3, 2000);          // bounded wait, no sleeps in tests
//   auto e = psu->traffic().entries();               // e[i].t_ns: steady_clock nanoseconds
//   gap_ms(e[1], e[2]);                              // assert the 50 ms gaps after set commands
//
//   // 4. Misbehave, switchable at run time (per instrument, every transport):
//   psu->set_fault(Fault::SILENT);        // read but never answered -> client time-out
//   psu->set_fault(Fault::CLOSE);         // next message closes the connection
//   psu->set_fault(Fault::GARBAGE);       // queries answered with bytes that are no number
//   psu->set_fault(Fault::SLOW);          // replies delayed by slow_ms() (set_slow_ms)
//   psu->set_fault(Fault::MULTI_LINE);    // a query answered by 1 + extra_lines() lines
//   psu->set_fault(Fault::PROTOCOL_ERROR);// HiSLIP: queries answered by an Error message
//                                         // (other transports: no answer)
//   psu->set_fault(Fault::NONE);          // (CLOSE on a pty: input dropped, a line cannot hang up)
//   psu->set_reject_second_session(true); // a 2nd concurrent session gets "!Err" to every query
//   psu->interleave_count();              // messages that arrived while another query was
//                                         // still being answered (any session); use with SLOW
//   psu->max_concurrent_sessions();
//
//   // 5. State of the models, for assertions: psu->voltage_setpoint(2), psu->output(1), ...
//   //    dmm->function(), dmm->nplc(), ...; errors pushed by unknown commands:
//   psu->unknown_commands();              // headers the model did not recognise; each fails the
//                                         // test unless it called expect_unknown_commands(...)
//                                         // (sim_registry.h)
//   An unknown header queues -113 "Undefined header", drops the rest of its line, and a line
//   holding a query then gets no reply at all; a refused query (a parameter it does not take:
//   -108 "Parameter not allowed", -109 "Missing parameter", -224, -222 ...) is not answered either.
//   psu->queued_errors();                 // entries waiting in SYST:ERR?
//   psu->push_error(-113, "...");         // an entry queued now, also before a client connects: the
//                                         // queue is the instrument's, kept across connections
//   psu->hold_input("VOLT");              // the connection that sends a VOLT line reads nothing more
//                                         // until psu->release_input(); other connections are served
//   psu->set_error_queue(false);          // SYST:ERR? never answered
//
//   // 6. Own models. A SCPI model: derive from ScpiInstrument and register its commands with on()
//   //    (see ScpiPattern for the pattern syntax, ScpiArgs for the number of parameters);
//   //    handlers run under state_mutex_. A serial model
//   //    with its own line or binary protocol: derive from SimInstrument, override on_bytes
//   //    (frame c.rx_buffer yourself, call accept_message(c, frame) to log it and apply the
//   //    faults, answer with reply(c, bytes)) and on_message (unused by byte models: return).
//   //    scpi_fixed / scpi_scientific / ieee_block build reply texts.
//
// A whole bench (what sim-bench serves, also usable in tests): see sim_bench.h.

#include "sim/sim_registry.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Traffic log

struct TrafficEntry {
    int session = 0;          // per instrument, counted from 1 in order of opening
    qint64 t_ns = 0;          // std::chrono::steady_clock, nanoseconds since its epoch: when the
                              // kernel received the bytes (sockets), else when they were read
    QByteArray message;       // without the line end
    QString text() const { return QString::fromUtf8(message); }
};

// Milliseconds from a to b.
double gap_ms(const TrafficEntry& a, const TrafficEntry& b);
qint64 monotonic_ns();

// What tests read of an instrument's traffic: the latest messages, bounded in number and bytes
// (older ones are dropped first), so a long demo or soak keeps its memory flat. count() and the
// waits count every message recorded since the last clear(), dropped ones included.
class TrafficLog {
public:
    static constexpr size_t MAX_ENTRIES = BoundedLog<TrafficEntry>::MAX_ENTRIES;
    static constexpr qint64 MAX_BYTES = BoundedLog<TrafficEntry>::MAX_BYTES;

    // t_ns 0: now.
    void record(int session, const QByteArray& message, qint64 t_ns = 0);
    std::vector<TrafficEntry> entries() const;    // the ones kept, oldest first
    QStringList messages() const;                 // every session, in arrival order
    QStringList messages_of(int session) const;
    int count() const;
    void clear();
    // Bounded waits: true once the condition holds, false at the time-out.
    bool wait_for_count(int n, int timeout_ms) const;
    bool wait_for_message(const QString& text, int timeout_ms) const;   // exact text, any session

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    BoundedLog<TrafficEntry> entries_{[](const TrafficEntry& e) { return qint64(e.message.size()); }};
    int recorded_ = 0;     // since the last clear()
};

// ---------------------------------------------------------------------------------------------
// Instruments and their connection to transports

enum class Fault { NONE, SILENT, CLOSE, GARBAGE, SLOW, MULTI_LINE, PROTOCOL_ERROR };

enum class SimTransportKind { TCP, HISLIP, PTY };

// One client connection as a transport hands it to an instrument.
class SimConnection {
public:
    virtual ~SimConnection();
    virtual SimTransportKind kind() const = 0;
    int session() const { return session_; }
    // One reply message (a HiSLIP transport sends each call as one END-terminated message).
    virtual void send(const QByteArray& bytes) = 0;
    // The same message given as pieces in order, written as they are: the sockets gather them in
    // one call, so a large block is never joined into another buffer. The default joins them.
    virtual void send_parts(const QList<QByteArray>& parts);
    // A HiSLIP Error message; other transports ignore it.
    virtual void send_protocol_error(const QString& text) { Q_UNUSED(text); }
    virtual void close() = 0;
    // Input from the client that has not been handed to the instrument yet, or that arrives within
    // `wait_ms` (0: only what is there now).
    virtual bool input_within(int wait_ms) = 0;
    bool input_pending() { return input_within(0); }
    // The client has already hung up, though this connection's thread may not have seen it yet.
    virtual bool peer_closed() { return false; }

    QByteArray rx_buffer;     // framing state, owned by the instrument's on_bytes
    bool rx_overflow = false; // the message being received is past the input buffer: dropped to its end
    bool rejected = false;    // a second concurrent session under set_reject_second_session
    int session_ = 0;
    qint64 rx_t_ns = 0;       // arrival time of the bytes being handed over (0: unknown)
    // A query of this connection is being answered: it counts for the interleaving detector
    // until its reply goes out (a client may send its next message the moment it has one).
    std::atomic<bool> query_open{false};
};

class SimInstrument {
public:
    SimInstrument();
    virtual ~SimInstrument();
    SimInstrument(const SimInstrument&) = delete;
    SimInstrument& operator=(const SimInstrument&) = delete;

    TrafficLog& traffic() { return traffic_; }
    const TrafficLog& traffic() const { return traffic_; }

    void set_fault(Fault f) { fault_ = f; }
    Fault fault() const { return fault_; }
    void set_slow_ms(int ms) { slow_ms_ = ms; }
    int slow_ms() const { return slow_ms_; }
    void set_extra_lines(int n) { extra_lines_ = n; }
    int extra_lines() const { return extra_lines_; }
    void set_reject_second_session(bool on) { reject_second_ = on; }
    int interleave_count() const { return interleaved_; }
    void reset_interleave_count() { interleaved_ = 0; }
    int open_sessions() const { return open_sessions_; }
    int max_concurrent_sessions() const { return max_sessions_; }
    int sessions_opened() const { return next_session_ - 1; }

    // Commands this model does not implement, as received (the latest, bounded as the traffic
    // record is); each is also noted in SimRegistry, where the test listener finds it.
    QStringList unknown_commands() const;
    void clear_unknown_commands();
    // Waits until n unknown commands were noted since the last clear (a line is in the traffic
    // log as it arrives, before it is handled); false at the time-out.
    bool wait_for_unknown_commands(int n, int timeout_ms) const;
    // How a test failure names this simulator.
    virtual QString sim_name() const { return QStringLiteral("simulated instrument"); }

    // ---- called by transports ----
    void session_opened(SimConnection& c);
    void session_closed(SimConnection& c);
    // Bytes from the client. The default splits lines at "\n" (a "\r" before it is dropped) and
    // hands each to on_message; byte-protocol models override it. end_of_message: a HiSLIP
    // DataEnd arrived (also ends a line without "\n"). A message longer than MAX_MESSAGE_BYTES
    // is dropped, as a real instrument's input buffer refuses it (on_message_too_long).
    virtual void on_bytes(SimConnection& c, const QByteArray& data, bool end_of_message);
    static constexpr int MAX_MESSAGE_BYTES = 1 << 20;

protected:
    // One received message (already recorded in the traffic log).
    virtual void on_message(SimConnection& c, const QByteArray& message) = 0;
    // A message past MAX_MESSAGE_BYTES was dropped (not recorded, never answered).
    virtual void on_message_too_long(SimConnection& c) { Q_UNUSED(c); }
    // Deliver one reply, applying the faults (silent, garbage, slow, multi-line, ...).
    void reply(SimConnection& c, const QByteArray& bytes_with_line_end);
    // The same for a reply in pieces (see SimConnection::send_parts).
    void reply(SimConnection& c, const QList<QByteArray>& parts);
    // Sleeps ms, counting interleaved input on c meanwhile.
    void busy_wait(SimConnection& c, int ms);
    void end_query(SimConnection& c);
    // Records the message and applies the connection-level faults; false: drop it.
    // counted_query: the caller has already counted this message as a query being answered.
    bool accept_message(SimConnection& c, const QByteArray& message, bool counted_query = false);

    TrafficLog traffic_;
    std::atomic<Fault> fault_{Fault::NONE};
    std::atomic<int> slow_ms_{1500};
    std::atomic<int> extra_lines_{2};
    std::atomic<bool> reject_second_{false};
    std::atomic<int> interleaved_{0};
    std::atomic<int> open_sessions_{0};
    std::atomic<int> max_sessions_{0};
    std::atomic<int> next_session_{1};
    std::atomic<int> answering_{0};   // queries being answered right now, all sessions

    void note_unknown_command(const QString& command);

private:
    std::mutex sessions_mutex_;
    mutable std::mutex unknown_mutex_;
    mutable std::condition_variable unknown_noted_;
    BoundedLog<QString> unknown_{text_bytes};
    int unknown_count_ = 0;   // noted since the last clear, kept or not
    std::vector<SimConnection*> open_;   // counted in open_sessions_, removed by session_closed
};

// ---------------------------------------------------------------------------------------------
// SCPI engine

struct ScpiCall {
    QString header;                  // as received, e.g. "SOUR2:VOLT"
    QStringList args;                // comma-separated parameters, white space stripped
    std::vector<int> suffixes;       // numeric suffix of each '#' node of the pattern (default 1)
    bool query = false;
    int session = 0;

    QString arg(int i, const QString& def = {}) const { return i < args.size() ? args[i] : def; }
    // No number (also MIN/MAX/DEF): nullopt. A number that is not finite (NaN, INF, beyond the
    // doubles) throws ScpiError -222 "Data out of range": a real instrument takes none as a setting.
    std::optional<double> number(int i) const;
    std::optional<bool> boolean(int i) const;      // ON/OFF/1/0
    int suffix(int i, int def = 1) const { return i < int(suffixes.size()) ? suffixes[size_t(i)] : def; }
};

// A handler's reply. A command without "?" may answer too (an instrument that sends data in reply to a
// command, such as a hard copy); RAW bytes are sent exactly as given, alone, with no line end added.
struct ScpiReply {
    enum Kind { NONE, TEXT, BLOCK, SILENT, RAW } kind = NONE;
    QByteArray data;
    static ScpiReply none() { return {}; }
    // The query is read but its line is never answered (an instrument that does not know it).
    static ScpiReply silent() { return {SILENT, {}}; }
    static ScpiReply text(const QString& t) { return {TEXT, t.toUtf8()}; }
    static ScpiReply block(const QByteArray& bytes) { return {BLOCK, bytes}; } // "#<n><len><bytes>"
    static ScpiReply raw(const QByteArray& bytes) { return {RAW, bytes}; }
};

using ScpiHandler = std::function<ScpiReply(const ScpiCall&)>;

// How many comma-separated parameters a header takes. More are refused with -108 "Parameter not
// allowed", fewer with -109 "Missing parameter", before the handler runs: a parameter the model does
// not understand is never half applied. ScpiArgs{}: no parameter at all.
struct ScpiArgs {
    static constexpr int MANY = 1 << 20;
    int min = 0;
    int max = 0;
};

// The two forms of a mnemonic as the standard writes it: the short form is its upper-case part (the
// letters and digits before the first lower-case letter: "SCAle" -> "SCA", "POSitive" -> "POS"), the
// long form the whole word ("SCALE"); a word without lower-case letters has one form ("CURSOR_A").
struct ScpiMnemonic {
    QString short_form, long_form;
    explicit ScpiMnemonic(const QString& word);
    // Either form, in any letter case.
    bool matches(const QString& text) const;
};

// Matches one header against a pattern such as "[SOURce#:]VOLTage[:LEVel][:IMMediate]?":
// each node takes its short or long form (ScpiMnemonic, any case), [..] optional, '#' a numeric
// suffix, a trailing '?' the query form. Returns the suffixes on a match; long_header (when given)
// gets the header as the instrument names it, in long forms: "CH1:SCALE".
class ScpiPattern {
public:
    explicit ScpiPattern(const QString& pattern);
    std::optional<std::vector<int>> match(const QString& header, bool query, QString* long_header = nullptr) const;
    QString text() const { return text_; }

private:
    struct Node { ScpiMnemonic mnemonic; bool optional = false, suffix = false; };
    struct Matched { std::vector<int> suffixes; QStringList names; };
    bool match_from(size_t node, const QStringList& tokens, int token, Matched& out) const;
    QString text_;
    std::vector<Node> nodes_;
    QString common_;        // "*IDN" of a common header, else empty
    bool query_ = false;
};

class ScpiInstrument : public SimInstrument {
public:
    // idn: "maker,model,serial,firmware", the *IDN? reply.
    explicit ScpiInstrument(const QString& idn);

    QString idn() const;
    void set_idn(const QString& idn);
    QString maker() const;
    QString model() const;

    // Later registrations of the same header win; query and command forms are separate.
    // Parameters: as `args` says; without it, as an earlier registration of the same pattern said,
    // else none for a query and exactly one for a command.
    void on(const QString& pattern, ScpiHandler handler);
    void on(const QString& pattern, ScpiArgs args, ScpiHandler handler);
    // Queues an error and sets its bit of the event status register (-1xx command, -2xx execution,
    // -3xx device-specific, -4xx query error). Virtual: a model that reports errors its own way (a
    // Tektronix event queue) takes them here. The queue holds ERROR_QUEUE_SIZE entries; an error
    // that finds it full turns its last entry into -350 "Queue overflow", as the standard says.
    virtual void push_error(int code, const QString& text);
    static constexpr size_t ERROR_QUEUE_SIZE = 20;
    // The IEEE 488.2 status: *ESR? (read and cleared), *ESE, *SRE, *STB? (error queue bit 2,
    // ESB bit 5, MSS bit 6), *OPC, *OPT?, *CLS. Integers are written as the maker does: Keysight
    // with a sign ("+0"), the others without.
    int event_status() const;
    void set_options_reply(const QString& text);   // *OPT?; "0" by default
    QString integer_text(long long v) const;
    // What SYST:ERR? answers when the queue is empty: "+0,\"No error\"" by default (Keysight);
    // RIGOL, ITECH and Keithley answer "0,\"No error\"".
    void set_no_error_reply(const QString& text);
    // false: SYST:ERR? is read but never answered, as by an instrument without an error queue.
    void set_error_queue(bool present);
    int queued_errors() const;
    QString sim_name() const override { return maker() + " " + model(); }

    // Per-header misbehaviour. `header` is compared with a received header (its "?" included, a leading
    // ":" ignored, letter case ignored), e.g. "MEASure:VPP?". A line holding a faulty header is still
    // recorded in the traffic log, but not executed: SILENT drops it (a query is never answered),
    // PROTOCOL_ERROR answers a query with a HiSLIP Error message, GARBAGE with bytes that are no number.
    // `passes`: that many lines holding the header are still executed normally first.
    void set_header_fault(const QString& header, Fault fault, int passes = 0);
    // The line is answered with exactly these bytes (also a command without "?"), and not executed.
    void set_header_reply(const QString& header, const QByteArray& bytes);
    void clear_header_faults();
    // The reply to a line holding `header` waits until release_held() (at most 10 s). held_count()
    // counts the lines waiting now, for a bounded wait in the test.
    void hold_header(const QString& header);
    void release_held();
    int held_count() const { return held_replies_.waiting; }
    // The connection that receives a line holding `header` reads no further until release_input() (at
    // most 10 s): that line and everything after it on the connection wait unexecuted (they are in the
    // traffic log as they arrive), while other connections are served, as by an instrument that serves
    // each connection on its own. input_held_count() counts the connections waiting now.
    void hold_input(const QString& header);
    void release_input();
    int input_held_count() const { return held_input_.waiting; }

protected:
    void on_message(SimConnection& c, const QByteArray& message) override;
    void on_message_too_long(SimConnection& c) override;
    virtual void reset_state() {}   // *RST
    // The event status register, for a model that keeps its own queue: the bit of an error code,
    // bits set directly, read-and-clear, clear; and whether *STB? sees a queue that holds something.
    void set_error_bit(int code);
    void raise_event_status(int bits);
    int take_event_status();
    virtual bool queue_holds_entries() const;
    // Query replies headed by their header in long forms (":CH1:SCALE 1.0"), as a Tektronix does
    // after "HEADer ON"; common queries ("*IDN?") never are.
    void set_reply_headers(bool on);
    bool reply_headers() const;
    // The state of a model is guarded by this (handlers run under it).
    mutable std::recursive_mutex state_mutex_;

private:
    struct Entry { ScpiPattern pattern; bool query; ScpiArgs args; ScpiHandler handler; };
    std::optional<ScpiReply> dispatch(const QString& header, const QString& params, bool query, int session,
                                      QString& long_header);
    struct HeaderFault { Fault fault = Fault::NONE; QByteArray reply; bool scripted = false; int passes = 0; };
    static QString fault_key(const QString& header);
    std::optional<HeaderFault> _header_fault(const QStringList& headers);
    // Headers whose lines wait until released (their reply, or their connection's input).
    struct HoldList {
        QStringList headers;
        bool released = false;
        std::atomic<int> waiting{0};
    };
    void _hold(HoldList& list, const QString& header);
    void _release(HoldList& list);
    bool _held(const HoldList& list, const QStringList& headers);
    void _wait_released(HoldList& list);
    QString idn_;
    std::map<QString, HeaderFault> header_faults_;
    std::mutex hold_mutex_;
    std::condition_variable hold_cv_;
    HoldList held_replies_;
    HoldList held_input_;
    std::vector<Entry> commands_;
    std::deque<std::pair<int, QString>> errors_;
    QString no_error_reply_ = QStringLiteral("+0,\"No error\"");
    bool error_queue_ = true;
    bool reply_headers_ = false;
    int esr_ = 0;    // event status register
    int ese_ = 0;    // its enable mask
    int sre_ = 0;    // service request enable
    QString options_ = QStringLiteral("0");
};

// A handler throws this for a bad parameter: the code and text go to the error queue.
struct ScpiError {
    int code;
    QString text;
};

// Reply formats of real instruments: "5.0000" (fixed decimals) and "+1.23456789E-03".
QString scpi_fixed(double v, int decimals);
QString scpi_scientific(double v, int digits_after_point);
// Splits "A;B;C" at ';' outside quotes; "a,b" at ',' outside quotes.
QStringList scpi_split(const QString& text, QChar separator);
// Whether a line holds a query: a header ending in "?" (a "?" inside a quoted string is none).
bool scpi_is_query_line(const QString& line);
// "#<n><len><bytes>"
QByteArray ieee_block(const QByteArray& bytes);
// The same as two pieces, "#<n><len>" and the bytes themselves (shared, not copied).
QList<QByteArray> ieee_block_parts(const QByteArray& bytes);
// Reply texts of one line in pieces: separated by ";", the line end after the last.
QList<QByteArray> reply_line_parts(const std::vector<QList<QByteArray>>& replies);

// ---------------------------------------------------------------------------------------------
// Transports

class SimServer {
public:
    // Starts serving at once: TCP and HISLIP on 127.0.0.1 (port 0: an ephemeral port),
    // PTY on a new pseudo-terminal pair (port unused). Throws std::runtime_error on failure.
    SimServer(std::shared_ptr<SimInstrument> instrument, SimTransportKind kind, int port = 0,
              const QString& hislip_sub_address = "hislip0");
    ~SimServer();   // stop()
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    QString resource_string() const;
    SimTransportKind kind() const { return kind_; }
    int port() const { return port_; }
    QString pty_name() const { return pty_name_; }
    std::shared_ptr<SimInstrument> instrument() const { return instrument_; }
    // Closes every open connection now (the peer goes away); keeps listening.
    void drop_connections();
    // Stops listening and closes everything; joins the threads.
    void stop();

    struct Impl;

private:
    std::shared_ptr<SimInstrument> instrument_;
    SimTransportKind kind_;
    int port_ = 0;
    QString pty_name_;
    QString sub_address_;
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Models: see sim_models.h (power supplies, multimeters), sim_pulse_board.h,
// sim_field_thermal_models.h and sim_oscilloscope.h.
#include "sim/sim_models.h"
#include "sim/sim_pulse_board.h"
#include "sim/sim_field_thermal_models.h"
#include "sim/sim_oscilloscope.h"
