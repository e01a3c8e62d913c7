// Traffic log, fault handling and the SCPI engine of the simulated instruments.
#include "sim/sim.h"

#include <QThread>

#include <algorithm>
#include <charconv>
#include <cmath>

// ---------------------------------------------------------------------------------------------
// Traffic log

qint64 monotonic_ns()
{
    // steady_clock never steps back when the wall clock is set, so differences between two stamps
    // hold, but a single value says nothing about the time of day.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Positive when b came after a: stamps 1,500,000 ns apart give 1.5.
double gap_ms(const TrafficEntry& a, const TrafficEntry& b)
{
    return double(b.t_ns - a.t_ns) / 1e6;
}

// A t_ns of 0 stands for "no arrival time known" and is replaced by the time of the call. The
// waiters are notified after the inner block has released mutex_, so a woken one does not block on
// it at once.
void TrafficLog::record(int session, const QByteArray& message, qint64 t_ns)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push({session, t_ns ? t_ns : monotonic_ns(), message});
        ++recorded_;
    }
    changed_.notify_all();
}

std::vector<TrafficEntry> TrafficLog::entries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<TrafficEntry>(entries_.entries().begin(), entries_.entries().end());
}

QStringList TrafficLog::messages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    QStringList out;
    for (const auto& e : entries_.entries())
        out << e.text();
    return out;
}

QStringList TrafficLog::messages_of(int session) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    QStringList out;
    for (const auto& e : entries_.entries())
        if (e.session == session)
            out << e.text();
    return out;
}

// Counts the messages recorded since the last clear(), from a counter kept beside the entries
// rather than from their number.
int TrafficLog::count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
}

void TrafficLog::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    recorded_ = 0;
}

// The count runs from the last clear(), not from this call, so messages that came before the wait
// count too. To wait for three new messages, clear first or pass count() + 3. Answers false on
// timeout.
bool TrafficLog::wait_for_count(int n, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return recorded_ >= n; });
}

// Looks through the stored entries on each wake-up, so a message already in the log ends the wait
// at once. The comparison is on the exact bytes: case, spacing and a leading colon must all agree.
bool TrafficLog::wait_for_message(const QString& text, int timeout_ms) const
{
    const QByteArray wanted = text.toUtf8();
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        for (const auto& e : entries_.entries())
            if (e.message == wanted)
                return true;
        return false;
    });
}

// ---------------------------------------------------------------------------------------------
// Instruments

SimConnection::~SimConnection() = default;
SimInstrument::SimInstrument() = default;
SimInstrument::~SimInstrument() = default;

// Registers a connection, gives it the next session number and decides once, here, whether its
// queries are rejected. open_ keeps bare pointers that a later call asks for peer_closed(), so a
// connection has to go through session_closed before it is destroyed.
void SimInstrument::session_opened(SimConnection& c)
{
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    // A client that hung up before it connected again must not count as two sessions at once just
    // because the old connection's thread has not read the end of its stream yet.
    for (auto it = open_.begin(); it != open_.end();) {
        if ((*it)->peer_closed()) {
            --open_sessions_;
            it = open_.erase(it);
        } else {
            ++it;
        }
    }
    open_.push_back(&c);
    c.session_ = next_session_++;
    const int open = ++open_sessions_;
    int seen = max_sessions_;
    // Raises the maximum only if it is still below this count; a failed exchange reloads seen, and
    // the loop ends as soon as seen is no longer smaller.
    while (open > seen && !max_sessions_.compare_exchange_weak(seen, open)) {
    }
    // Some USB supplies answer every query of a second concurrent session with "!Err".
    c.rejected = reject_second_ && open > 1;
}

// Takes a connection out of the list and the count. One that is no longer in the list changes
// nothing, so a retired connection is not subtracted twice from open_sessions_.
void SimInstrument::session_closed(SimConnection& c)
{
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    const auto it = std::find(open_.begin(), open_.end(), &c);
    if (it == open_.end())
        return;   // already retired by session_opened
    open_.erase(it);
    --open_sessions_;
}

QStringList SimInstrument::unknown_commands() const
{
    std::lock_guard<std::mutex> lock(unknown_mutex_);
    QStringList out;
    for (const QString& u : unknown_.entries())
        out << u;
    return out;
}

void SimInstrument::clear_unknown_commands()
{
    std::lock_guard<std::mutex> lock(unknown_mutex_);
    unknown_.clear();
    unknown_count_ = 0;
}

// Counts from the last clear_unknown_commands(), so commands noted before the call satisfy the
// wait as well.
bool SimInstrument::wait_for_unknown_commands(int n, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(unknown_mutex_);
    return unknown_noted_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return unknown_count_ >= n; });
}

// Keeps the command for this instrument's own list and hands it to the registry too.
// unknown_mutex_ is released before the waiters are notified and the registry is called;
// on_message calls this with state_mutex_ held, so the order is state_mutex_ first, then
// unknown_mutex_.
void SimInstrument::note_unknown_command(const QString& command)
{
    {
        std::lock_guard<std::mutex> lock(unknown_mutex_);
        unknown_.push(command);
        ++unknown_count_;
    }
    unknown_noted_.notify_all();
    SimRegistry::instance().note_unknown_command(sim_name(), command);
}

// Cuts a connection's byte stream into lines and runs each one through accept_message and
// on_message. Lines may arrive in pieces or several at once: "*CLS\nREA" handles *CLS and keeps
// "REA" in rx_buffer until the rest comes. A transport that marks message ends can leave out the
// newline.
void SimInstrument::on_bytes(SimConnection& c, const QByteArray& data, bool end_of_message)
{
    qsizetype from = 0;
    if (c.rx_overflow) {
        // The rest of a message already refused: dropped up to its end.
        const int nl = data.indexOf('\n');
        if (nl < 0) {
            // Still inside the refused message: these bytes are dropped without a second error,
            // and dropping goes on until a newline or an end of message is seen.
            c.rx_overflow = !end_of_message;
            return;
        }
        c.rx_overflow = false;
        // Only the bytes after the newline belong to the next message.
        from = nl + 1;
    }
    c.rx_buffer += from == 0 ? data : data.mid(int(from));
    for (;;) {
        int nl = c.rx_buffer.indexOf('\n');
        QByteArray line;
        if (nl >= 0) {
            line = c.rx_buffer.left(nl);
            // The line is taken out of the buffer before it is handled, so each pass sees only
            // what has not been handled yet.
            c.rx_buffer.remove(0, nl + 1);
        } else if (end_of_message && !c.rx_buffer.isEmpty()) {
            line = c.rx_buffer;
            c.rx_buffer.clear();
        } else {
            break;
        }
        // The carriage return goes before the length check, so a "\r\n" ending does not count
        // towards the limit. A line of exactly MAX_MESSAGE_BYTES is still accepted.
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.size() > MAX_MESSAGE_BYTES) {
            on_message_too_long(c);
            continue;
        }
        // Blank lines are neither logged nor dispatched, and they count as no message for the
        // interleaving detector.
        if (line.trimmed().isEmpty())
            continue;
        // A query counts as being answered from its arrival, so the interleaving detector
        // also sees a message that arrives before its handler starts.
        const bool query = scpi_is_query_line(QString::fromUtf8(line));
        if (query) {
            ++answering_;
            c.query_open = true;
        }
        const bool accepted = accept_message(c, line, query);
        if (accepted)
            on_message(c, line);
        // Closes the window of a query that got no answer, such as a refused or silent one.
        // Without it answering_ would stay raised and every later message would count as
        // interleaved.
        end_query(c);
    }
    // What is left here is an unfinished line. Refusing it now, before its newline arrives, bounds
    // the memory a client can make the simulator hold; rx_overflow makes the next calls drop the
    // remainder.
    if (c.rx_buffer.size() > MAX_MESSAGE_BYTES) {
        c.rx_buffer = QByteArray();   // its memory goes too
        c.rx_overflow = !end_of_message;
        on_message_too_long(c);
    }
}

// Logs the message and applies the faults that act before any handler runs. A false answer means
// the message must not be handled, yet it is in the traffic log all the same.
bool SimInstrument::accept_message(SimConnection& c, const QByteArray& message, bool counted_query)
{
    // answering_ covers all connections of the instrument. The message's own query was counted
    // just before, so it is allowed for: a query arriving alone sees 1 and passes, while one
    // arriving during another's answer sees 2 and is counted as interleaved.
    if (answering_ > (counted_query ? 1 : 0))
        ++interleaved_;
    traffic_.record(c.session(), message, c.rx_t_ns);
    switch (fault_.load()) {
    case Fault::CLOSE:
        c.close();
        return false;
    case Fault::SILENT:
        return false;
    default:
        return true;
    }
}

// Holds the connection's thread for ms while watching for input that arrives before the answer.
// That input is not read here, only noticed, and it raises interleaved_ at most once per wait
// however much arrives.
void SimInstrument::busy_wait(SimConnection& c, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool counted = false;
    while (std::chrono::steady_clock::now() < end) {
        if (!counted && c.input_pending()) {
            ++interleaved_;
            counted = true;
        }
        QThread::msleep(5);
    }
}

// May be called any number of times for one query: the exchange lets only the first call lower
// answering_. Both reply and on_bytes call it, and without the flag the count would drop twice.
void SimInstrument::end_query(SimConnection& c)
{
    if (c.query_open.exchange(false))
        --answering_;
}

void SimConnection::send_parts(const QList<QByteArray>& parts)
{
    send(parts.size() == 1 ? parts.front() : parts.join());
}

void SimInstrument::reply(SimConnection& c, const QByteArray& bytes)
{
    reply(c, QList<QByteArray>{bytes});
}

// All normal answers pass through here, so the instrument-wide faults apply in one place. A
// rejected session gets "!Err" whatever fault is set.
void SimInstrument::reply(SimConnection& c, const QList<QByteArray>& parts)
{
    // The query's window closes as its answer leaves, not after the handler returns: the client
    // may already have sent its next message by then, which is no interleaving.
    const auto send = [&](const QList<QByteArray>& p) {
        end_query(c);
        c.send_parts(p);
    };
    if (c.rejected) {
        send({QByteArrayLiteral("!Err\n")});
        return;
    }
    switch (fault_.load()) {
    case Fault::GARBAGE:
    {
        static const char garbage[] = "\xff\xfe#?garb\x01ge\xc3\n";   // no number, invalid UTF-8
        // The size is given explicitly, less one for the terminating zero, so exactly the bytes of
        // the literal are sent.
        send({QByteArray(garbage, int(sizeof garbage - 1))});
    }
        return;
    case Fault::SLOW:
        // The query's window stays open during the delay, so a message the client sends without
        // waiting for the answer is counted as interleaved.
        busy_wait(c, slow_ms_);
        send(parts);
        return;
    case Fault::MULTI_LINE:
        // The answer goes out once and then extra_lines_ more times: with a value of 2 the client
        // finds three equal replies, two of them left over for its next reads.
        send(parts);
        for (int i = 0; i < extra_lines_; ++i)
            send(parts);
        return;
    case Fault::PROTOCOL_ERROR:
        end_query(c);
        c.send_protocol_error(QStringLiteral("simulated instrument error"));
        return;
    default:
        send(parts);
    }
}

// ---------------------------------------------------------------------------------------------
// Numbers

QString scpi_fixed(double v, int decimals)
{
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    return QString::fromLatin1(buf, int(r.ptr - buf));
}

// Writes a sign in every case: 12.5 with 3 digits gives "+1.250E+01". Values that are not finite
// become the numbers SCPI reserves for them, 9.9E+37 for infinity and 9.91E+37 for NaN, which
// falls through both comparisons.
QString scpi_scientific(double v, int digits_after_point)
{
    if (!std::isfinite(v))
        return v > 0 ? QStringLiteral("+9.9E+37") : v < 0 ? QStringLiteral("-9.9E+37") : QStringLiteral("+9.91E+37");
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, digits_after_point);
    QString s = QString::fromLatin1(buf, int(r.ptr - buf)).toUpper();   // "1.23456789E-03"
    if (!s.startsWith('-'))
        s.prepend('+');
    return s;
}

// Empty when the argument is not a plain number, so the handler can choose its own error or try a
// keyword. The whole text has to be used up: "5V" gives no number.
std::optional<double> ScpiCall::number(int i) const
{
    QByteArray b = arg(i).trimmed().toLatin1();
    // from_chars does not accept a leading plus sign, which SCPI clients may send.
    if (b.startsWith('+'))
        b.remove(0, 1);
    if (b.isEmpty())
        return std::nullopt;
    double v = 0;
    const auto r = std::from_chars(b.constData(), b.constData() + b.size(), v);
    if (r.ptr != b.constData() + b.size())
        return std::nullopt;
    // NaN, infinity and numbers past the doubles are refused before any handler could keep them.
    if (r.ec == std::errc::result_out_of_range || (r.ec == std::errc() && !std::isfinite(v)))
        throw ScpiError{-222, "Data out of range"};
    if (r.ec != std::errc())
        return std::nullopt;
    return v;
}

// Takes ON, OFF, 1 and 0 in any case; other text, including "2", gives no value and leaves the
// error to the handler.
std::optional<bool> ScpiCall::boolean(int i) const
{
    const QString a = arg(i).toUpper();
    if (a == "ON" || a == "1")
        return true;
    if (a == "OFF" || a == "0")
        return false;
    return std::nullopt;
}

QByteArray ieee_block(const QByteArray& bytes)
{
    const QList<QByteArray> parts = ieee_block_parts(bytes);
    return parts[0] + parts[1];
}

// Header and payload stay separate so that a large payload need not be copied into a new array.
// The header gives the number of length digits, then the length: 1500 bytes give "#41500", no
// bytes give "#10".
QList<QByteArray> ieee_block_parts(const QByteArray& bytes)
{
    const QByteArray len = QByteArray::number(bytes.size());
    return {"#" + QByteArray::number(len.size()) + len, bytes};
}

// Joins the answers of one line with ";" and ends it with a newline: "1" and "2" become "1;2\n".
// With no answers at all the result is a bare newline.
QList<QByteArray> reply_line_parts(const std::vector<QList<QByteArray>>& replies)
{
    QList<QByteArray> out;
    for (const QList<QByteArray>& r : replies) {
        if (!out.isEmpty())
            out << QByteArrayLiteral(";");
        out << r;
    }
    out << QByteArrayLiteral("\n");
    return out;
}

// Separators inside single or double quotes do not split, and the quotes stay in the part:
// splitting A,"x,y" at the comma gives A and "x,y". Parts are trimmed but empty ones are kept, so
// an empty text gives one empty part.
QStringList scpi_split(const QString& text, QChar separator)
{
    QStringList out;
    QString cur;
    QChar quote;
    for (QChar ch : text) {
        if (!quote.isNull()) {
            if (ch == quote)
                quote = QChar();
        } else if (ch == '"' || ch == '\'') {
            quote = ch;
        } else if (ch == separator) {
            out << cur.trimmed();
            cur.clear();
            continue;
        }
        cur += ch;
    }
    out << cur.trimmed();
    return out;
}

// Only a question mark ending a part's header makes a query; one inside a parameter, as in
// DISP:TEXT "ready?", does not. One query among several parts is enough to make the whole line a
// query line.
bool scpi_is_query_line(const QString& line)
{
    for (const QString& part : scpi_split(line, ';')) {
        int end = 0;
        while (end < part.size() && !part[end].isSpace())
            ++end;
        if (end > 0 && part[end - 1] == '?')
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Header patterns

ScpiMnemonic::ScpiMnemonic(const QString& word) : long_form(word.toUpper())
{
    int end = 0;
    while (end < word.size() && !word[end].isLower())
        ++end;
    short_form = word.left(end).toUpper();
}

// Just the two forms match, in any case: SYST and SYSTEM do, SYSTE does not.
bool ScpiMnemonic::matches(const QString& text) const
{
    const QString t = text.toUpper();
    return t == short_form || t == long_form;
}

// Turns a pattern into nodes once, so matching only compares tokens. "SYSTem:ERRor[:NEXT]?"
// becomes a query with the nodes SYSTem, ERRor and an optional NEXT. Common commands such as *IDN?
// have no nodes and are compared as a whole.
ScpiPattern::ScpiPattern(const QString& pattern) : text_(pattern)
{
    QString p = pattern.trimmed();
    if (p.endsWith('?')) {
        query_ = true;
        p.chop(1);
    }
    if (p.startsWith(':'))
        p.remove(0, 1);
    if (p.startsWith('*')) {
        common_ = p.toUpper();
        return;
    }
    // Nodes are separated by ':'; "[...]" makes the one node inside it optional.
    int i = 0;
    while (i < p.size()) {
        bool optional = false;
        QString name;
        if (p[i] == '[') {
            const int close = p.indexOf(']', i);
            name = p.mid(i + 1, close - i - 1);
            i = close + 1;
            optional = true;
        } else {
            int end = i;
            while (end < p.size() && p[end] != ':' && p[end] != '[')
                ++end;
            name = p.mid(i, end - i);
            i = end;
        }
        if (i < p.size() && p[i] == ':')
            ++i;
        name.remove(':');
        if (name.isEmpty())
            continue;
        bool suffix = false;
        // A trailing "#" marks a node that takes a number, as in "CH#", which matches CH1 and CH2
        // and passes the number to the handler.
        if (name.endsWith('#')) {
            suffix = true;
            name.chop(1);
        }
        nodes_.push_back(Node{ScpiMnemonic(name), optional, suffix});
    }
}

// Matches the nodes from node on against the tokens from token on, by recursion. out changes only
// on success, so a failed attempt leaves no suffixes or names behind for the next one.
bool ScpiPattern::match_from(size_t node, const QStringList& tokens, int token, Matched& out) const
{
    if (node == nodes_.size())
        return token == tokens.size();
    const Node& n = nodes_[node];
    if (n.optional) {
        // An optional node is first tried as absent, then as present. A skipped node with a number
        // still adds suffix 1, so a handler finds each suffix at the same index whether or not the
        // client wrote the node.
        Matched skipped = out;
        if (n.suffix)
            skipped.suffixes.push_back(1);
        if (match_from(node + 1, tokens, token, skipped)) {
            out = skipped;
            return true;
        }
    }
    if (token >= tokens.size())
        return false;
    QString t = tokens[token];
    QString suffix_text;
    if (n.suffix) {
        int d = t.size();
        while (d > 0 && t[d - 1].isDigit())
            --d;
        suffix_text = t.mid(d);
        t.truncate(d);
    }
    if (!n.mnemonic.matches(t))
        return false;
    Matched next = out;
    // A missing number means 1: "CH" and "CH1" give the same suffix.
    if (n.suffix)
        next.suffixes.push_back(suffix_text.isEmpty() ? 1 : suffix_text.toInt());
    next.names << n.mnemonic.long_form + suffix_text;
    if (!match_from(node + 1, tokens, token + 1, next))
        return false;
    out = next;
    return true;
}

// Expects the header without its question mark; query says whether it had one. Answers the numeric
// suffixes, an empty list for a pattern without any, and no value when the header does not match.
// long_header is written on a match only and leaves out optional nodes the client did not send.
std::optional<std::vector<int>> ScpiPattern::match(const QString& header, bool query, QString* long_header) const
{
    if (query != query_)
        return std::nullopt;
    QString h = header;
    if (h.startsWith(':'))
        h.remove(0, 1);
    if (!common_.isEmpty()) {
        if (h.toUpper() != common_)
            return std::nullopt;
        if (long_header)
            *long_header = common_;
        return std::vector<int>{};
    }
    const QStringList tokens = h.split(':');
    Matched out;
    if (!match_from(0, tokens, 0, out))
        return std::nullopt;
    if (long_header)
        *long_header = out.names.join(':');
    return out.suffixes;
}

// ---------------------------------------------------------------------------------------------
// SCPI instruments

ScpiInstrument::ScpiInstrument(const QString& idn) : idn_(idn)
{
    on("*IDN?", [this](const ScpiCall&) { return ScpiReply::text(this->idn()); });
    on("*CLS", {}, [this](const ScpiCall&) {
        // Clears the error queue and the event register but leaves the masks ese_ and sre_ as they
        // are.
        errors_.clear();
        esr_ = 0;
        return ScpiReply::none();
    });
    // A register mask: a whole number 0..255.
    auto mask = [](const ScpiCall& c) {
        const auto v = c.number(0);
        if (!v)
            throw ScpiError{-104, "Data type error"};
        if (*v < 0 || *v > 255 || *v != std::floor(*v))
            throw ScpiError{-222, "Data out of range"};
        return int(*v);
    };
    on("*ESR?", [this](const ScpiCall&) { return ScpiReply::text(integer_text(take_event_status())); });
    on("*ESE", [this, mask](const ScpiCall& c) {
        // mask throws before the assignment, so a refused value leaves the old mask in force.
        ese_ = mask(c);
        return ScpiReply::none();
    });
    on("*ESE?", [this](const ScpiCall&) { return ScpiReply::text(integer_text(ese_)); });
    on("*SRE", [this, mask](const ScpiCall& c) {
        // 255 is accepted and stored as 191.
        sre_ = mask(c) & ~0x40;   // bit 6 cannot be enabled
        return ScpiReply::none();
    });
    on("*SRE?", [this](const ScpiCall&) { return ScpiReply::text(integer_text(sre_)); });
    on("*STB?", [this](const ScpiCall&) {
        // The byte is worked out anew on each read, from the queue, the event register and the
        // masks. With one queued error, *ESE 0 and *SRE 4, bit 2 gives 4 and enables the summary
        // bit: 4 + 64 = 68. Reading changes nothing.
        int stb = (queue_holds_entries() ? 0x04 : 0) | ((esr_ & ese_) ? 0x20 : 0);
        if (stb & sre_)
            stb |= 0x40;
        return ScpiReply::text(integer_text(stb));
    });
    on("*OPC", {}, [this](const ScpiCall&) {
        esr_ |= 0x01;   // every operation of a simulator is complete when its command returns
        return ScpiReply::none();
    });
    on("*OPT?", [this](const ScpiCall&) { return ScpiReply::text(options_); });
    on("*RST", {}, [this](const ScpiCall&) {
        reset_state();
        return ScpiReply::none();
    });
    on("*TST?", [](const ScpiCall&) { return ScpiReply::text("0"); });
    on("*OPC?", [](const ScpiCall&) { return ScpiReply::text("1"); });
    on("*WAI", {}, [](const ScpiCall&) { return ScpiReply::none(); });
    on("SYSTem:ERRor[:NEXT]?", [this](const ScpiCall&) {
        if (!error_queue_)
            return ScpiReply::silent();
        // Entries are given oldest first and removed as they are read; an empty queue answers the
        // no-error text.
        if (errors_.empty())
            return ScpiReply::text(no_error_reply_);
        auto e = errors_.front();
        errors_.pop_front();
        return ScpiReply::text(QString("%1,\"%2\"").arg(e.first).arg(e.second));
    });
}

QString ScpiInstrument::idn() const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    return idn_;
}

void ScpiInstrument::set_idn(const QString& idn)
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    idn_ = idn;
}

QString ScpiInstrument::maker() const
{
    return idn().section(',', 0, 0).trimmed();
}

QString ScpiInstrument::model() const
{
    return idn().section(',', 1, 1).trimmed();
}

// Without explicit limits a pattern takes those of its latest registration with exactly the same
// text, so a model can replace a handler and keep the argument count. Otherwise a query takes no
// argument and a command takes exactly one.
void ScpiInstrument::on(const QString& pattern, ScpiHandler handler)
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    const bool query = pattern.trimmed().endsWith('?');
    ScpiArgs args{query ? 0 : 1, query ? 0 : 1};
    for (auto it = commands_.rbegin(); it != commands_.rend(); ++it) {
        if (it->pattern.text() == pattern) {
            args = it->args;
            break;
        }
    }
    on(pattern, args, std::move(handler));
}

void ScpiInstrument::on(const QString& pattern, ScpiArgs args, ScpiHandler handler)
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    ScpiPattern p(pattern);
    const bool query = pattern.trimmed().endsWith('?');
    commands_.push_back({std::move(p), query, args, std::move(handler)});
}

// The event bit is set even when the queue is full, so the register still shows the kind of an
// error whose text is lost.
void ScpiInstrument::push_error(int code, const QString& text)
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    set_error_bit(code);
    if (errors_.size() < ERROR_QUEUE_SIZE) {
        errors_.emplace_back(code, text);
        return;
    }
    // A full queue keeps a trace of what it lost: its last entry becomes the overflow.
    errors_.back() = {-350, QStringLiteral("Queue overflow")};
    set_error_bit(-350);
}

// Maps the hundreds of a code to its event bit: -113 sets 0x20, -222 sets 0x10, -350 sets 0x08.
// Codes outside -101..-499 and the exact bounds named below set no other bit.
void ScpiInstrument::set_error_bit(int code)
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    if (code <= -100 && code > -200)
        esr_ |= 0x20;   // command error
    else if (code <= -200 && code > -300)
        esr_ |= 0x10;   // execution error
    else if (code <= -300 && code > -400)
        esr_ |= 0x08;   // device-specific error
    else if (code <= -400 && code > -500)
        esr_ |= 0x04;   // query error
}

void ScpiInstrument::raise_event_status(int bits)
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    esr_ |= bits;
}

// Reads and clears under one lock, so an event raised by another thread is either in the answer or
// kept for the next read.
int ScpiInstrument::take_event_status()
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    const int v = esr_;
    esr_ = 0;
    return v;
}

// Takes no lock itself; the *STB? handler calls it with state_mutex_ already held by on_message.
bool ScpiInstrument::queue_holds_entries() const
{
    return !errors_.empty();
}

void ScpiInstrument::set_reply_headers(bool on)
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    reply_headers_ = on;
}

bool ScpiInstrument::reply_headers() const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    return reply_headers_;
}

int ScpiInstrument::event_status() const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    return esr_;
}

void ScpiInstrument::set_options_reply(const QString& text)
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    options_ = text;
}

// 0 becomes "+0" for a maker starting with KEYSIGHT or AGILENT and "0" for others; negative
// numbers look the same for all. maker() locks state_mutex_ again, which works inside a handler
// because the mutex is recursive.
QString ScpiInstrument::integer_text(long long v) const
{
    const QString digits = QString::number(v);
    const QString m = maker().toUpper();
    const bool signed_form = m.startsWith("KEYSIGHT") || m.startsWith("AGILENT");
    return signed_form && v >= 0 ? "+" + digits : digits;
}

void ScpiInstrument::on_message_too_long(SimConnection&)
{
    push_error(-223, "Too much data");
}

void ScpiInstrument::set_no_error_reply(const QString& text)
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    no_error_reply_ = text;
}

// Without a queue SYST:ERR? stays unanswered, but errors are still collected and queued_errors()
// still counts them.
void ScpiInstrument::set_error_queue(bool present)
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    error_queue_ = present;
}

int ScpiInstrument::queued_errors() const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    return int(errors_.size());
}

// Runs the newest matching command; the caller holds state_mutex_. No value means that no pattern
// matched, which lets on_message try another path. A command that matched but was refused gives a
// reply, so it is not tried again elsewhere.
std::optional<ScpiReply> ScpiInstrument::dispatch(const QString& header, const QString& params, bool query, int session,
                                                   QString& long_header)
{
    for (auto it = commands_.rbegin(); it != commands_.rend(); ++it) {
        auto suffixes = it->pattern.match(header, query, &long_header);
        if (!suffixes)
            continue;
        ScpiCall call;
        call.header = header;
        call.query = query;
        call.session = session;
        call.suffixes = *suffixes;
        if (!params.trimmed().isEmpty())
            call.args = scpi_split(params, ',');
        try {
            // The argument count is checked before the handler runs, so a refused call has changed
            // nothing. An empty argument counts: "1," holds two.
            if (call.args.size() > it->args.max)
                throw ScpiError{-108, "Parameter not allowed"};
            if (call.args.size() < it->args.min)
                throw ScpiError{-109, "Missing parameter"};
            return it->handler(call);
        } catch (const ScpiError& e) {
            push_error(e.code, e.text);
            // A refused query is not answered.
            return query ? ScpiReply::silent() : ScpiReply::none();
        }
    }
    return std::nullopt;
}

// Makes ":syst:err?" and "SYST:ERR?" the same key. Short and long forms stay different keys and
// the question mark belongs to the key, so a test has to name the header as the client sends it.
QString ScpiInstrument::fault_key(const QString& header)
{
    QString h = header.trimmed();
    if (h.startsWith(':'))
        h.remove(0, 1);
    return h.toUpper();
}

// The first passes messages with this header are handled normally: with 2, the third is the first
// to fail. Setting a header again replaces its earlier fault or scripted reply.
void ScpiInstrument::set_header_fault(const QString& header, Fault fault, int passes)
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    header_faults_[fault_key(header)] = HeaderFault{fault, {}, false, passes};
}

void ScpiInstrument::set_header_reply(const QString& header, const QByteArray& bytes)
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    header_faults_[fault_key(header)] = HeaderFault{Fault::NONE, bytes, true};
}

void ScpiInstrument::clear_header_faults()
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    header_faults_.clear();
}

// The first header of the line that has an entry decides, even when it only uses up one of its
// passes. The caller holds state_mutex_, since the pass counter is changed here.
std::optional<ScpiInstrument::HeaderFault> ScpiInstrument::_header_fault(const QStringList& headers)
{
    for (const QString& h : headers) {
        const auto it = header_faults_.find(fault_key(h));
        if (it == header_faults_.end())
            continue;
        if (it->second.passes > 0) {
            --it->second.passes;
            return std::nullopt;
        }
        return it->second;
    }
    return std::nullopt;
}

void ScpiInstrument::_hold(HoldList& list, const QString& header)
{
    std::lock_guard<std::mutex> lock(hold_mutex_);
    list.headers << fault_key(header);
    list.released = false;
}

void ScpiInstrument::_release(HoldList& list)
{
    {
        std::lock_guard<std::mutex> lock(hold_mutex_);
        list.headers.clear();
        list.released = true;
    }
    hold_cv_.notify_all();
}

bool ScpiInstrument::_held(const HoldList& list, const QStringList& headers)
{
    std::lock_guard<std::mutex> lock(hold_mutex_);
    for (const QString& h : headers) {
        if (list.headers.contains(fault_key(h)))
            return true;
    }
    return false;
}

// The released flag covers a release that comes between the _held check and this wait: the thread
// then goes on at once. After 10 s it goes on anyway, so a test that forgets to release does not
// hang for good.
void ScpiInstrument::_wait_released(HoldList& list)
{
    std::unique_lock<std::mutex> lock(hold_mutex_);
    ++list.waiting;
    hold_cv_.wait_for(lock, std::chrono::seconds(10), [&list] { return list.released; });
    --list.waiting;
}

// Holds back the answer only: the commands of the line have already run and their effects can be
// seen by other sessions.
void ScpiInstrument::hold_header(const QString& header)
{
    _hold(held_replies_, header);
}

void ScpiInstrument::release_held()
{
    _release(held_replies_);
}

// Holds the line before any of its commands run. on_bytes has logged it by then, so a test can
// wait for it in the traffic log and know that it has had no effect yet.
void ScpiInstrument::hold_input(const QString& header)
{
    _hold(held_input_, header);
}

void ScpiInstrument::release_input()
{
    _release(held_input_);
}

// Handles one line: waits if its input is held, applies a header fault, runs its parts in order
// and sends one joined answer. The state lock is released before waiting for a held reply or
// sending, so a slow or held answer does not block the other sessions.
void ScpiInstrument::on_message(SimConnection& c, const QByteArray& message)
{
    const QString line = QString::fromUtf8(message);
    const bool query_line = scpi_is_query_line(line);
    QStringList headers;
    for (const QString& part : scpi_split(line, ';'))
        headers << part.section(' ', 0, 0, QString::SectionSkipEmpty);
    // This connection's thread stops here: its later lines stay unread meanwhile.
    if (_held(held_input_, headers))
        _wait_released(held_input_);
    std::optional<HeaderFault> fault;
    {
        std::lock_guard<std::recursive_mutex> lock(state_mutex_);
        fault = _header_fault(headers);
    }
    if (fault) {
        // A line with a header fault is not dispatched, so it changes no instrument state.
        // Scripted bytes are sent as they are, also for a command; other faults answer a query
        // line at most.
        if (fault->scripted) {
            c.send(fault->reply);
        } else if (query_line && fault->fault == Fault::PROTOCOL_ERROR) {
            c.send_protocol_error(QStringLiteral("simulated instrument error"));
        } else if (query_line && fault->fault == Fault::GARBAGE) {
            c.send(QByteArray("\xff\xfe#?garb\x01ge\xc3\n"));
        }
        return;
    }
    std::vector<QList<QByteArray>> replies;
    bool silent = false;
    QList<QByteArray> raw;
    bool has_raw = false;
    {
        std::lock_guard<std::recursive_mutex> lock(state_mutex_);
        QString prefix;   // the header path a following ";"-part continues from
        // The lock is held over the whole line, so the parts of two sessions' lines cannot mix.
        for (const QString& part : scpi_split(line, ';')) {
            if (part.isEmpty())
                continue;
            int ws = 0;
            while (ws < part.size() && !part[ws].isSpace())
                ++ws;
            QString header = part.left(ws);
            const QString params = part.mid(ws).trimmed();
            bool query = header.endsWith('?');
            if (query)
                header.chop(1);
            const bool absolute = header.startsWith(':') || header.startsWith('*');
            std::optional<ScpiReply> r;
            QString long_header;
            // A part without a leading colon is tried first under the path of the part before it,
            // then from the root. In "CH1:VOLT 5;CURR 1" the second part is looked up as CH1:CURR
            // and, if that is unknown, as CURR.
            if (!absolute && !prefix.isEmpty())
                r = dispatch(prefix + header, params, query, c.session(), long_header);
            if (!r)
                r = dispatch(header, params, query, c.session(), long_header);
            // "HEADer ON": a query's reply names its header first.
            const QByteArray head = reply_headers_ && query && !header.startsWith('*')
                                        ? ":" + long_header.toUtf8() + " " : QByteArray();
            if (!r) {
                // As an instrument's parser does: the error is queued, the rest of the line is
                // dropped, and a line holding a query gets no reply at all.
                note_unknown_command(part);
                push_error(-113, "Undefined header");
                silent = silent || query_line;
                break;
            } else if (r->kind == ScpiReply::TEXT) {
                // With reply headers on, the header is sent in its long form: a query "ch1:volt?"
                // matched by "CH#:VOLTage?" is answered ":CH1:VOLTAGE " and then the value.
                replies.push_back({head + r->data});
            } else if (r->kind == ScpiReply::BLOCK) {
                replies.push_back(ieee_block_parts(r->data));
                if (!head.isEmpty())
                    replies.back().prepend(head);
            } else if (r->kind == ScpiReply::SILENT) {
                silent = true;
            } else if (r->kind == ScpiReply::RAW) {
                // Raw data is collected apart from the other answers because it goes out without
                // the ";" and the newline that reply_line_parts adds.
                if (!head.isEmpty())
                    raw << head;
                raw << r->data;
                has_raw = true;
            }
            // Common commands leave the path alone: in "CH1:VOLT 5;*WAI;CURR 1" the last part
            // still continues from "CH1:".
            if (!header.startsWith('*')) {
                QString h = header.startsWith(':') ? header.mid(1) : (prefix + header);
                const int last = h.lastIndexOf(':');
                prefix = last >= 0 ? h.left(last + 1) : QString();
            }
        }
    }
    // One silent part withholds the answers of the whole line, but the parts that ran before it
    // keep their effect.
    if (silent)
        return;
    if (_held(held_replies_, headers))
        _wait_released(held_replies_);
    if (has_raw) {
        reply(c, raw);
        return;
    }
    // A line holding a query gets exactly one reply line; a command answers only when it produced a reply.
    if (query_line || !replies.empty())
        reply(c, reply_line_parts(replies));
}
