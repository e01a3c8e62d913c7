// Simulated oscilloscopes.
#include "sim/sim.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/number_text.h"

namespace {

// Answers SCPI commands as oscilloscopes of three dialects do, working from computed or injected
// sample records instead of a measured signal. The constructor fixes the dialect and registers
// handlers; a handler checks its arguments, throws ScpiError to refuse, and otherwise reads or
// changes the state that the accessors guard with state_mutex_. Changes to the timebase, record
// length, vertical scale or injected samples go through _invalidate, which marks the cached
// records stale and moves on the generation number that keys kept waveform replies. Measurements,
// waveform transfers and the drawn screen read the same cached record, so their values belong
// together.
constexpr double PI = 3.14159265358979323846;
constexpr double TEK_CODES_PER_SCREEN = 65536.0;   // 16-bit codes over ten divisions
// The limit covers pending and readable events together; _queue_event adds up both queues before
// it compares.
constexpr size_t TEK_EVENT_QUEUE_SIZE = 32;

// One row of ITEMS. The key is the name measurement_reply compares against, so a new row needs a
// matching branch there before it yields a value.
struct ItemWord {
    const char* key;
    QStringList words;   // upper-case forms the instrument takes
};

// Batch key -> the words each dialect names the item by (Tektronix first, then Keysight/RIGOL forms).
const std::vector<ItemWord> ITEMS = {
    {"Vpp", {"PK2PK", "VPP"}},
    {"Vmax", {"MAXIMUM", "VMAX"}},
    {"Vmin", {"MINIMUM", "VMIN"}},
    {"Vrms", {"RMS", "VRMS"}},
    {"Freq", {"FREQUENCY", "FREQ"}},
    {"Period", {"PERIOD", "PER"}},
    {"Duty", {"PDUTY", "PDUT"}},
    {"Rise", {"RISETIME", "RIS"}},
    {"Fall", {"FALLTIME", "FALL"}},
};

// Searches ITEMS without regard to case, so "pk2pk" and "VPP" both give "Vpp". An unknown word
// gives an empty string, which callers either refuse or pass on to get the unmeasurable marker.
QString key_of_word(const QString& word)
{
    const QString w = word.toUpper();
    for (const auto& item : ITEMS) {
        // Whole words are compared, so each accepted abbreviation needs its own entry: "FREQ" is
        // found, "FREQU" is not.
        if (item.words.contains(w))
            return item.key;
    }
    return {};
}

// Parses the whole text as one number, independent of the locale: " +1.5e3 " gives 1500, while
// "1.5V" and an empty text give nullopt.
std::optional<double> to_number(const QString& text)
{
    QByteArray b = text.trimmed().toLatin1();
    // std::from_chars takes a minus sign but no plus sign, and some replies formatted here start
    // with one.
    if (b.startsWith('+'))
        b.remove(0, 1);
    double v = 0.0;
    const auto r = std::from_chars(b.constData(), b.constData() + b.size(), v);
    // The end pointer must reach the end of the text, otherwise a number followed by other
    // characters would pass as valid.
    if (b.isEmpty() || r.ec != std::errc() || r.ptr != b.constData() + b.size())
        return std::nullopt;
    return v;
}

// Turns a missing or unreadable first argument into error -224, so a handler can use the result
// without a check of its own. Range checks are left to the caller.
double need_number(const ScpiCall& c)
{
    const auto v = c.number(0);
    if (!v)
        throw ScpiError{-224, "Illegal parameter value"};
    return *v;
}

// Computes the CRC that PNG puts after each chunk, bit by bit with the reflected polynomial. Both
// the all-ones start value and the final complement belong to the definition; a decoder rejects
// the chunk without them.
quint32 crc32(const QByteArray& bytes)
{
    quint32 c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        // The term 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is mixed in only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Appends the value with its high byte first, as PNG lengths and checksums and the zlib trailer
// need it: 0x01020304 becomes 01 02 03 04.
void put_u32(QByteArray& out, quint32 v)
{
    for (int shift : {24, 16, 8, 0})
        out += char((v >> shift) & 0xFF);
}

// Appends one PNG chunk: length, type, data, CRC. The type must point to at least four characters,
// because exactly four are copied.
void png_chunk(QByteArray& out, const char* type, const QByteArray& data)
{
    // The length counts the data alone, while the CRC below covers type and data. An empty chunk
    // such as IEND therefore has length 0 but still a CRC over its type.
    put_u32(out, quint32(data.size()));
    const QByteArray body = QByteArray(type, 4) + data;
    out += body;
    put_u32(out, crc32(body));
}

// An RGB PNG whose pixel rows are stored, not deflated, and made of 0x0A / 0x0D bytes: a large image
// full of bytes that look like line ends.
QByteArray stored_png(int width, int height)
{
    QByteArray raw;
    // Each row is one filter byte plus three bytes per pixel, so 400 by 300 pixels make 1201 * 300
    // = 360300 bytes.
    raw.reserve((3 * width + 1) * height);
    for (int y = 0; y < height; ++y) {
        raw += char(0);   // filter: none
        // The two values alternate along a row and shift by one from row to row, so both orders of
        // the pair occur. A reader that stops at a line end or translates it would damage the
        // image.
        for (int x = 0; x < 3 * width; ++x)
            raw += (x + y) % 2 ? '\x0D' : '\x0A';
    }
    // IDAT holds a zlib stream rather than bare deflate data, so the blocks need this two-byte
    // header in front and the checksum below behind them.
    QByteArray z("\x78\x01", 2);
    // A stored deflate block has a 16-bit length and so holds at most 65535 bytes. The 360300
    // bytes of a 400 by 300 image take five full blocks and a last one of 32625.
    for (int pos = 0; pos < raw.size(); pos += 65535) {
        const int n = std::min(65535, int(raw.size()) - pos);
        // The low bit marks the final block and the type bits stay zero for "stored". It must be
        // set on the last block only, since a decoder stops reading blocks there.
        z += char(pos + n >= raw.size() ? 1 : 0);
        // The length goes low byte first, followed by its complement, which decoders check. For
        // 32625 (0x7F71) the four bytes are 71 7F 8E 80.
        z += char(n & 0xFF);
        z += char(n >> 8);
        z += char(~n & 0xFF);
        z += char((~n >> 8) & 0xFF);
        z += raw.mid(pos, n);
    }
    // Adler-32 over the raw rows, not over the block headers. Sum a starts at 1, and both sums are
    // reduced modulo 65521 at each step, so they cannot overflow.
    quint32 a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    // The checksum is written high byte first, unlike the block lengths above.
    put_u32(z, (b << 16) | a);
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    QByteArray ihdr;
    put_u32(ihdr, quint32(width));
    put_u32(ihdr, quint32(height));
    // The explicit size is needed because the literal contains zero bytes, at which a plain C
    // string would end.
    ihdr += QByteArray("\x08\x02\x00\x00\x00", 5);   // 8 bits, RGB, deflate, no filter set, no interlace
    png_chunk(png, "IHDR", ihdr);
    png_chunk(png, "IDAT", z);
    png_chunk(png, "IEND", {});
    return png;
}

// Wraps data as an IEEE 488.2 definite-length block: '#', the number of length digits, the length,
// the data and a newline. With claimed 12, digits 0 gives "#212" and digits 9 gives "#9000000012".
// The claimed length is separate from the data so that a reply can announce more than it carries.
QByteArray definite_block(const QByteArray& data, int digits, qint64 claimed)
{
    QByteArray len = QByteArray::number(claimed);
    if (digits > 0)
        len = len.rightJustified(digits, '0');
    // The count of length digits must itself fit in one digit, so the length may have at most
    // nine. The closing newline is not part of the claimed length.
    return "#" + QByteArray::number(len.size()) + len + data + "\n";
}

}  // namespace

// The dialect is set before the body runs because reset_state and the registrations all read it,
// some of them to format default replies that are then fixed for the object's life.
SimOscilloscope::SimOscilloscope(const QString& idn, ScopeDialect dialect) : ScpiInstrument(idn), dialect_(dialect)
{
    reset_state();
    if (dialect_ == ScopeDialect::RIGOL)
        set_no_error_reply("0,\"No error\"");
    // A Tektronix comes up with its headers on (*RST leaves them so): a client has to switch them off.
    if (dialect_ == ScopeDialect::TEKTRONIX)
        set_reply_headers(true);
    _register_common();
    if (dialect_ == ScopeDialect::TEKTRONIX)
        _register_tektronix();
    else
        _register_keysight_rigol();
}

// Restores the settings to their starting values. Injected samples, the counters, the image modes,
// the cursor positions and the record length history are not touched, so what a test has prepared
// or counted outlasts a reset.
void SimOscilloscope::reset_state()
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    for (int i = 0; i < 4; ++i) {
        channels_[size_t(i)] = SimScopeChannel{};
        // Channels 1 and 2 start displayed, 3 and 4 hidden.
        channels_[size_t(i)].display = i < 2;
    }
    // Only marks the records stale. They are rebuilt on the next use, after the assignments below,
    // which the held lock keeps together.
    _invalidate();
    timebase_scale_ = 0.001;
    // Percent of the record in one dialect, seconds in the others. Both values put the trigger at
    // mid-screen: with 0.001 s per division x_origin is -0.005 s either way.
    timebase_position_ = dialect_ == ScopeDialect::TEKTRONIX ? 50.0 : 0.0;
    timebase_mode_ = "MAIN";
    // Assigned directly instead of through _set_record_length, so a reset does not show up in the
    // history.
    record_length_ = 10000;
    running_ = true;
    single_ = false;
    // Both maps are emptied together: settings_ holds what was sent, values_ what a query answers.
    // With no entry, queries fall back to the defaults given at registration.
    settings_.clear();
    values_.clear();
    wave_source_ = 1;
    wave_start_ = 1;
    // Zero means no stop was set, and the window then runs to the end of the record.
    wave_stop_ = 0;
    cursor_on_ = true;
}

// ---- state ----

SimScopeChannel SimOscilloscope::channel(int ch) const
{
    // The channel is returned as a copy, and a number outside 1 to 4 gives a default-constructed
    // one.
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    return ch >= 1 && ch <= 4 ? channels_[size_t(ch - 1)] : SimScopeChannel{};
}

double SimOscilloscope::timebase_scale() const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    return timebase_scale_;
}

double SimOscilloscope::timebase_position() const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    return timebase_position_;
}

QString SimOscilloscope::timebase_mode() const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    return timebase_mode_;
}

qint64 SimOscilloscope::record_length() const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    return record_length_;
}

QString SimOscilloscope::acquisition() const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    // The single flag is tested first because an armed single acquisition also has running_ set
    // and would otherwise read as "RUN".
    return single_ ? "SINGLE" : running_ ? "RUN" : "STOP";
}

int SimOscilloscope::forced_triggers() const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    return forced_;
}

int SimOscilloscope::auto_setups() const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    return autos_;
}

// Gives the argument text recorded for a command, which can differ from the query's answer. The
// key is the registered pattern with its '#' replaced by the number, for example
// "TRIGger:A:LOGIc:INPut:CH2"; a command not recorded since the reset gives an empty string.
QString SimOscilloscope::setting(const QString& key) const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    const auto it = settings_.find(key);
    return it == settings_.end() ? QString() : it->second;
}

// Holds each accepted length in order, repeats included.
std::vector<qint64> SimOscilloscope::record_length_history() const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    return record_history_;
}

// Common to both command sets. The range check comes first, so a refused length changes neither
// the state nor the history.
void SimOscilloscope::_set_record_length(qint64 n)
{
    if (n < 1 || n > 100000000)
        throw ScpiError{-222, "Data out of range"};
    record_length_ = n;
    record_history_.push_back(n);
    _invalidate();
}

// ---- signals and measurements ----

void SimOscilloscope::set_samples(int ch, std::optional<std::vector<double>> samples)
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    // A channel outside 1 to 4 is ignored without an error.
    if (ch < 1 || ch > 4)
        return;
    // An empty optional returns the channel to its built-in signal, whereas an optional holding an
    // empty vector gives a record without samples.
    custom_[size_t(ch - 1)] = std::move(samples);
    _invalidate();
}

// Spreads ten divisions over the record: 10 * 0.001 s / 10000 points is 1e-6 s. The step follows
// record_length_ also when the samples were injected, whatever their number.
double SimOscilloscope::x_increment() const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    return 10.0 * timebase_scale_ / double(record_length_);
}

// Time of the first sample relative to the trigger at zero; _record adds multiples of x_increment
// to it.
double SimOscilloscope::x_origin() const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    // The position is the share of the record before the trigger, so 20 percent at 0.001 s per
    // division starts the record at -0.002 s.
    if (dialect_ == ScopeDialect::TEKTRONIX)
        return -(timebase_position_ / 100.0) * 10.0 * timebase_scale_;
    // The position is the time at mid-screen, five divisions after the first sample.
    return timebase_position_ - 5.0 * timebase_scale_;
}

// The built-in signals as functions of time: a 1 kHz sine of 1 V amplitude, a 500 Hz square wave
// between 0 and 3.3 V, and two constant levels. Since they depend on time alone, moving the
// timebase shows another part of the same signal.
double SimOscilloscope::_signal(int ch, double t) const
{
    switch (ch) {
    case 1: return std::sin(2.0 * PI * 1000.0 * t);
    case 2: {
        // Subtracting the floor keeps the phase in 0 to 1 for times before the trigger too: at t =
        // -0.0005 the product is -0.25 and the phase 0.75, which is the low half.
        const double phase = t * 500.0 - std::floor(t * 500.0);
        return phase < 0.5 ? 3.3 : 0.0;
    }
    case 3: return 1.5;
    default: return -0.5;
    }
}

// Returns the channel's samples, building them on first use after _invalidate. The channel must be
// 1 to 4, as nothing is checked here. The reference points into the cache, whose content is
// replaced when the record is next rebuilt, so use it under the lock and do not keep it.
const std::vector<double>& SimOscilloscope::_record(int ch) const
{
    const size_t i = size_t(ch - 1);
    if (!cache_valid_[i]) {
        // Injected samples are taken as they are, neither resampled nor cut to record_length_.
        if (custom_[i]) {
            cache_[i] = *custom_[i];
        } else {
            const double x0 = x_origin();
            const double dx = x_increment();
            cache_[i].resize(size_t(record_length_));
            // Each time is computed from the index instead of by adding dx repeatedly, so rounding
            // errors do not pile up over a long record.
            for (size_t k = 0; k < cache_[i].size(); ++k)
                cache_[i][k] = _signal(ch, x0 + double(k) * dx);
        }
        cache_valid_[i] = true;
    }
    return cache_[i];
}

std::vector<double> SimOscilloscope::samples(int ch) const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    return ch >= 1 && ch <= 4 ? _record(ch) : std::vector<double>{};
}

// Takes the levels in one pass, then finds mid-level crossings for the period and walks outward
// from the first edges for rise and fall times. Timings stay empty where the record does not
// support them, and _format_measurement turns that into the dialect's marker.
SimOscilloscope::Measured SimOscilloscope::_measure(int ch) const
{
    const std::vector<double>& v = _record(ch);
    Measured m{0, 0, 0, 0, {}, {}, {}, {}, {}};
    // An injected record may be empty. Its levels stay zero, and the return comes before v[0] is
    // read.
    if (v.empty())
        return m;
    const double dt = x_increment();
    double sum2 = 0.0;
    m.vmax = m.vmin = v[0];
    for (double x : v) {
        m.vmax = std::max(m.vmax, x);
        m.vmin = std::min(m.vmin, x);
        sum2 += x * x;
    }
    m.vpp = m.vmax - m.vmin;
    // The mean is not subtracted, so a constant 1.5 V has an RMS value of 1.5 V.
    m.vrms = std::sqrt(sum2 / double(v.size()));
    // The levels are complete at this point, so a constant signal still reports them. Going on
    // would make all three reference levels below practically equal.
    if (m.vpp < 1e-9)
        return m;   // DC: no edges to time
    // For a signal between 0 and 3.3 V the reference levels are 1.65, 0.33 and 2.97 V.
    const double mid = (m.vmax + m.vmin) / 2.0;
    const double lo = m.vmin + 0.1 * m.vpp;
    const double hi = m.vmin + 0.9 * m.vpp;
    // Interpolates linearly between two samples: from -0.5 to 1.5 V the level 0 lies a quarter of
    // the way along. Index k must be at least 1, and equal samples give a fraction of 0 instead of
    // a division by zero.
    auto cross = [&](size_t k, double level) {   // time where the segment k-1..k crosses level
        const double a = v[k - 1], b = v[k];
        const double f = b == a ? 0.0 : (level - a) / (b - a);
        return (double(k - 1) + f) * dt;
    };
    std::vector<double> rising;
    std::optional<size_t> first_rise, first_fall;
    for (size_t k = 1; k < v.size(); ++k) {
        // Strictly below on one side and at or above on the other, so a sample exactly at mid
        // level counts as one crossing and not two.
        if (v[k - 1] < mid && v[k] >= mid) {
            rising.push_back(cross(k, mid));
            if (!first_rise)
                first_rise = k;
        } else if (v[k - 1] >= mid && v[k] < mid && !first_fall) {
            first_fall = k;
        }
    }
    // Two rising crossings are the least that bound a full period. The result is the mean over all
    // of them: crossings at 1, 2 and 3 ms give (3 - 1) / 2 = 1 ms, so 1 kHz.
    if (rising.size() >= 2) {
        const double period = (rising.back() - rising.front()) / double(rising.size() - 1);
        m.period = period;
        m.freq = 1.0 / period;
        // The duty cycle is counted between the first and last rising crossing only, which are
        // whole periods; the partial periods at the record's ends would shift the ratio.
        const size_t a = size_t(std::lround(rising.front() / dt)), b = size_t(std::lround(rising.back() / dt));
        size_t high = 0;
        for (size_t k = a; k < b && k < v.size(); ++k)
            high += v[k] >= mid ? 1 : 0;
        // Guards the division in case both crossings round to the same index.
        m.duty = b > a ? 100.0 * double(high) / double(b - a) : 50.0;
    }
    // Time between the 10 and 90 percent levels around the mid-level crossing at k. A step from 0
    // to 3.3 V within one sample crosses them at 0.1 and 0.9 of the segment, so the time is 0.8 of
    // a sample step: 0.8 us at 1 us per sample.
    auto edge = [&](size_t k, bool up) -> std::optional<double> {
        size_t j = k;   // walk back to the start level, forward to the end level
        const double from = up ? lo : hi, to = up ? hi : lo;
        // Stops once the sample before j is at or past the start level, so the segment j-1..j
        // holds that crossing. The bound j > 1 keeps j - 1 inside the record.
        while (j > 1 && (up ? v[j - 1] > from : v[j - 1] < from))
            --j;
        size_t e = k;
        while (e < v.size() && (up ? v[e] < to : v[e] > to))
            ++e;
        // When the record ends before the end level is reached, the edge is incomplete and has no
        // time.
        if (j < 1 || e >= v.size())
            return std::nullopt;
        return std::fabs(cross(e, to) - cross(j, from));
    };
    if (first_rise)
        m.rise = edge(*first_rise, true);
    if (first_fall)
        m.fall = edge(*first_fall, false);
    return m;
}

// Writes a measured value as the dialect does, or its marker for "cannot be measured" when there
// is none. The markers must stay at 9.9e37 or above, because measurement() recognises them by
// size.
QString SimOscilloscope::_format_measurement(std::optional<double> v) const
{
    switch (dialect_) {
    case ScopeDialect::TEKTRONIX:
        // Drops the leading plus sign that scpi_scientific can give; this dialect's replies carry
        // none.
        return v ? scpi_scientific(*v, 4).mid(scpi_scientific(*v, 4).startsWith('+') ? 1 : 0) : QStringLiteral("9.91E+37");
    case ScopeDialect::KEYSIGHT:
        return v ? scpi_scientific(*v, 5) : QStringLiteral("+9.9E+37");
    default: {
        if (!v)
            return QStringLiteral("9.9E+37");
        // Six decimals, a lower-case exponent and no plus sign: 1.5 becomes "1.500000e+00". The
        // longest such text of a finite double is far below 40 characters, so the error code is
        // not examined.
        char buf[40];
        const auto r = std::to_chars(buf, buf + sizeof buf, *v, std::chars_format::scientific, 6);
        return QString::fromLatin1(buf, int(r.ptr - buf));
    }
    }
}

// Builds the text a measurement query answers. A bad channel, including the 0 that _channel_of
// gives for an unknown source, and an unknown key both end in the marker instead of an error.
QString SimOscilloscope::measurement_reply(int ch, const QString& key) const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    if (ch < 1 || ch > 4)
        return _format_measurement(std::nullopt);
    const Measured m = _measure(ch);
    std::optional<double> v;
    if (key == "Vpp") v = m.vpp;
    else if (key == "Vmax") v = m.vmax;
    else if (key == "Vmin") v = m.vmin;
    else if (key == "Vrms") v = m.vrms;
    else if (key == "Freq") v = m.freq;
    else if (key == "Period") v = m.period;
    else if (key == "Duty") v = m.duty;
    else if (key == "Rise") v = m.rise;
    else if (key == "Fall") v = m.fall;
    QString text = _format_measurement(v);
    // Adds a second field to the reply, such as "1.500000e+00,0", so that a client's handling of a
    // longer answer can be tested.
    if (dialect_ == ScopeDialect::RIGOL && item_extra_)
        text += ",0";
    return text;
}

// Reads the value back from the reply text, so a test compares with what the client was sent,
// rounding included, and not with the exact result.
std::optional<double> SimOscilloscope::measurement(int ch, const QString& key) const
{
    // Keeps the part before the first comma, which removes the extra field set_item_extra can add.
    const QString reply = measurement_reply(ch, key).section(',', 0, 0);
    const auto v = to_number(reply);
    // The threshold is the smaller of the two marker values, so it catches 9.91E+37 as well.
    if (!v || std::fabs(*v) >= 9.9e37)
        return std::nullopt;
    return v;
}

void SimOscilloscope::set_item_extra(bool on)
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    item_extra_ = on;
}

// Gives the values of the latest waveform reply of any channel, as a client should decode them, or
// an empty vector before the first transfer.
std::vector<double> SimOscilloscope::last_waveform() const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    return last_wave_ ? *last_wave_ : std::vector<double>{};
}

qint64 SimOscilloscope::last_waveform_start() const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    return last_wave_start_;
}

// Must follow each change that alters the samples, their timing or the vertical scale. It marks
// all four records stale, and the new generation number keeps older waveform replies from matching
// their key. The old vectors stay until they are rebuilt.
void SimOscilloscope::_invalidate()
{
    cache_valid_ = {};
    ++generation_;
}

// Formats the window from wave_start_ to wave_stop_ as comma-separated text and keeps, next to it,
// the values a client should decode. One dialect sends integer codes ended by a newline, the
// others decimal volts in a definite-length block. The channel must be 1 to 4.
QByteArray SimOscilloscope::_waveform_reply(int ch)
{
    // A repeated request for the same window of a channel is answered from that channel's last reply
    // (formatting 10^6 values is the instrument's business, not the transfer's).
    WaveReply& kept = wave_replies_[size_t(ch - 1)];
    // The generation stands for everything that shapes the samples, so the key needs only the
    // requested window besides. The window is stored as requested, before clamping.
    const std::array<qint64, 3> key = {generation_, wave_start_, wave_stop_};
    // The check for empty bytes keeps an entry that was never filled from counting as a hit. On a
    // hit the last waveform is set as well, since it may come from another channel.
    if (key == kept.key && !kept.bytes.isEmpty()) {
        last_wave_ = kept.values;
        last_wave_start_ = kept.start;
        return kept.bytes;
    }
    const std::vector<double>& v = _record(ch);
    const qint64 n = qint64(v.size());
    // Positions count from 1. A start of 0 becomes 1 and one past the end becomes the last sample;
    // the inner max keeps the bounds in order for an empty record.
    const qint64 start = std::clamp<qint64>(wave_start_, 1, std::max<qint64>(1, n));
    // A stop before the start is raised to it, so start 5000 with stop 10 sends the one sample
    // 5000. Zero or a negative stop means the end of the record.
    const qint64 stop = wave_stop_ > 0 ? std::clamp<qint64>(wave_stop_, start, n) : n;
    std::vector<double> values;
    last_wave_start_ = start;
    // Formatted straight into one buffer; each value is read back from its own text (what the driver must see).
    QByteArray text(int((stop - start + 1) * 16 + 16), Qt::Uninitialized);
    // The loop writes through this bare pointer, so the room per value must cover the longest
    // text. A comma and "-1.23456e-100" take 14 of the 16 bytes; more decimals would need a larger
    // reserve.
    char* out = text.data();
    const bool tek = dialect_ == ScopeDialect::TEKTRONIX;
    // Volts per code: at 1 V per division this is 10 / 65536, about 0.0001526. It must stay the
    // same formula as the answer to WFMPre:YMUlt?, with which the client scales the codes.
    const double ymult = channels_[size_t(ch - 1)].scale * 10.0 / TEK_CODES_PER_SCREEN;
    values.reserve(size_t(std::max<qint64>(0, stop - start + 1)));
    // The test of n keeps an empty record from being read, because start is at least 1 even then.
    for (qint64 k = start; k <= stop && n > 0; ++k) {
        if (k > start)
            *out++ = ',';
        const double x = v[size_t(k - 1)];
        if (tek) {
            // Rounds to the nearest code and limits it to the 16-bit range, so a signal far off
            // the screen saturates. At 1 V per division, 1 V is 6553.6 codes and is sent as 6554.
            const long code = std::clamp<long>(std::lround(x / ymult), -32767, 32767);
            out = std::to_chars(out, out + 8, code).ptr;
            // The same steps a client takes: subtract the offset, multiply, add the zero, where
            // both extra terms are the 0.0 answered by WFMPre:YOFf? and WFMPre:YZEro?. Code 6554
            // gives about 1.00006 V, not the original 1 V.
            values.push_back((double(code) - 0.0) * ymult + 0.0);
        } else {
            char* begin = out;
            // These dialects' values carry an explicit plus sign, which std::to_chars does not
            // write.
            if (x >= 0)
                *out++ = '+';
            out = std::to_chars(out, out + 14, x, std::chars_format::scientific, 5).ptr;
            double back = 0.0;
            // Starts behind the plus sign, which std::from_chars would refuse; a minus sign stays
            // part of the number.
            std::from_chars(begin + (x >= 0 ? 1 : 0), out, back);
            values.push_back(back);
        }
    }
    text.truncate(int(out - text.data()));
    // The length field is padded to nine digits, so the header has the same size for each window.
    kept.bytes = tek ? text + "\n" : definite_block(text, 9, text.size());
    kept.key = key;
    // The values are shared between the channel's kept reply and last_wave_, so answering a
    // repeated request copies no samples.
    last_wave_ = std::make_shared<const std::vector<double>>(std::move(values));
    kept.values = last_wave_;
    kept.start = last_wave_start_;
    return kept.bytes;
}

// ---- screenshots ----

void SimOscilloscope::set_image_mode(const QString& format, SimImageMode mode, int image_size)
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    QString f = format.toUpper();
    // Both spellings use one entry; _image_reply folds the name in the same way before its lookup.
    if (f == "JPEG")
        f = "JPG";
    // The size matters only in the SIZED mode.
    image_modes_[f] = {mode, image_size};
}

// The RIGOL screen query takes no format argument, so a test chooses the format here.
void SimOscilloscope::set_rigol_image_format(const QString& format)
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    rigol_format_ = format.toUpper();
}

// Gives the picture alone, without block header or newline, to compare with what a client extracts
// from the reply.
QByteArray SimOscilloscope::last_image() const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    return last_image_;
}

int SimOscilloscope::screenshots() const
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    return screenshots_;
}

// Draws from the same records as the measurements, so injected samples and the vertical scale show
// up in the picture. The format must name one that Qt can write.
QByteArray SimOscilloscope::_image(const QString& format) const
{
    // A screen: grid and one trace per displayed channel (no text, so no fonts are needed).
    QImage img(640, 400, QImage::Format_RGB32);
    img.fill(QColor(12, 12, 20));
    QPainter p(&img);
    p.setPen(QColor(60, 60, 70));
    // Eleven lines bound ten divisions of 60 pixels from x = 20 to 620; the nine lines below bound
    // eight divisions of 45 pixels from y = 20 to 380.
    for (int x = 0; x <= 10; ++x)
        p.drawLine(20 + x * 60, 20, 20 + x * 60, 380);
    for (int y = 0; y <= 8; ++y)
        p.drawLine(20, 20 + y * 45, 620, 20 + y * 45);
    const QColor colors[4] = {QColor(240, 220, 40), QColor(40, 220, 240), QColor(230, 60, 200), QColor(60, 120, 255)};
    for (int ch = 1; ch <= 4; ++ch) {
        if (!channels_[size_t(ch - 1)].display)
            continue;
        const std::vector<double>& v = _record(ch);
        if (v.empty())
            continue;
        p.setPen(QPen(colors[ch - 1], 2));
        const double scale = channels_[size_t(ch - 1)].scale;
        QPointF prev;
        for (int x = 0; x < 600; ++x) {
            // Takes one sample per pixel column without averaging, so a pulse that falls between
            // two picks does not appear. The factor x / 600 stays below 1, which keeps the index
            // inside the record.
            const double s = v[size_t(double(x) / 600.0 * double(v.size() - 1))];
            // Zero volts lies at y = 200 and a division is 45 pixels. Pixel rows grow downward,
            // hence the minus sign: 1 V at 1 V per division is drawn at y = 155.
            const QPointF pt(20 + x, 200 - (s / scale) * 45.0);
            if (x > 0)
                p.drawLine(prev, pt);
            prev = pt;
        }
    }
    // Drawing must be finished before the image is encoded.
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, format == "JPG" ? "JPG" : format.toLatin1().constData());
    return bytes;
}

// Produces the picture and wraps it as the configured mode for its format demands. The picture is
// recorded in last_image_ before wrapping, so a test can compare it even when the framing is
// deliberately wrong.
QByteArray SimOscilloscope::_image_reply(const QString& requested)
{
    QString format = requested.toUpper();
    if (format == "JPEG")
        format = "JPG";
    // An unknown format gives a PNG instead of an error; handlers that want to refuse one check it
    // before calling.
    if (format != "PNG" && format != "BMP" && format != "JPG")
        format = "PNG";
    const auto it = image_modes_.find(format);
    // Without an entry the mode is a plain image. The other modes can come only from an entry, so
    // reading the size through the iterator in the SIZED case is valid.
    const SimImageMode mode = it == image_modes_.end() ? SimImageMode::IMAGE : it->second.first;
    QByteArray data;
    switch (mode) {
    case SimImageMode::BIG_PNG:
        // The stored image has a fixed size and is a PNG whatever format was asked for.
        data = stored_png(400, 300);
        break;
    case SimImageMode::SIZED:
        // Image and reply are kept and rebuilt only when the size changes, so repeated large
        // transfers do not spend time on filling and copying.
        if (sized_image_.size() != it->second.second || sized_reply_.isEmpty()) {
            // A PNG signature padded with 'x' to exactly the requested size, and cut if that is
            // below eight bytes. It serves to move a known number of bytes and cannot be decoded
            // as a picture.
            sized_image_ = QByteArray("\x89PNG\r\n\x1a\n", 8).leftJustified(it->second.second, 'x', true);
            sized_reply_ = definite_block(sized_image_, 0, sized_image_.size());
        }
        last_image_ = sized_image_;
        ++screenshots_;
        return sized_reply_;
    default:
        data = _image(format);
    }
    last_image_ = data;
    ++screenshots_;
    switch (mode) {
    // Announces 1000 bytes more than are sent, so a reader that trusts the header waits for data
    // that does not come.
    case SimImageMode::SHORT_BLOCK: return definite_block(data, 0, data.size() + 1000);
    // The form "#0" gives no length, so the end of the message is the only end mark. Newline bytes
    // inside the picture must not be taken for it.
    case SimImageMode::INDEFINITE: return "#0" + data + "\n";
    case SimImageMode::NO_HEADER: return data + "\n";
    default: return definite_block(data, 0, data.size());
    }
}

// The two positions answer the cursor queries of all dialects, through whichever header a client
// uses.
void SimOscilloscope::set_cursors(double a, double b)
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    cursor_a_ = a;
    cursor_b_ = b;
}

void SimOscilloscope::set_cursor_state(bool on)
{
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    cursor_on_ = on;
}

// ---- command sets ----

int SimOscilloscope::_channel_of(const QString& name) const
{
    const QString n = name.trimmed().toUpper();
    // Longer prefixes come first. "CHANNEL2" also starts with "CH", and cutting only that would
    // leave "ANNEL2", which is no number.
    for (const char* prefix : {"CHANNEL", "CHAN", "CH"}) {
        if (n.startsWith(prefix)) {
            bool ok = false;
            const int ch = n.mid(int(strlen(prefix))).toInt(&ok);
            // Zero stands for "not an analog channel": "CH5", "CH" and "EXT" all give it. Callers
            // must test for it before they use the number as an index.
            return ok && ch >= 1 && ch <= 4 ? ch : 0;
        }
    }
    return 0;
}

// Builds the map key of a command, so that each numbered channel has its own entry:
// "TRIGger:PATTern:CHANnel#" with suffix 3 becomes "TRIGger:PATTern:CHANnel3". Only the first '#'
// is replaced.
QString SimOscilloscope::_key(const QString& pattern, const ScpiCall& c) const
{
    QString key = pattern;
    const int hash = key.indexOf('#');
    if (hash >= 0)
        key.replace(hash, 1, QString::number(c.suffix(0)));
    return key;
}

QString SimOscilloscope::_value(const QString& key, const QString& def) const
{
    const auto it = values_.find(key);
    return it == values_.end() ? def : it->second;
}

// Formats a number as the dialect's queries answer it. Stored values and defaults both go through
// here, so a reply looks the same whether or not the setting was ever sent.
QString SimOscilloscope::_number_reply(double v) const
{
    switch (dialect_) {
    case ScopeDialect::KEYSIGHT: return scpi_scientific(v, 8);   // "+1.50000000E+00"
    case ScopeDialect::RIGOL: {                                   // "1.500000e+00"
        char buf[40];
        const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 6);
        return QString::fromLatin1(buf, int(r.ptr - buf));
    }
    default: return format_shortest(v);
    }
}

// The trigger sources a dialect accepts, written with the short form in capitals as ScpiMnemonic
// expects. Only channel names can be resolved by _channel_of; for the rest _level_range uses a
// fixed limit.
QStringList SimOscilloscope::_source_words() const
{
    if (dialect_ == ScopeDialect::TEKTRONIX)
        return {"CH1", "CH2", "CH3", "CH4", "EXT", "AUX", "LINE"};
    QStringList words = {"CHANnel1", "CHANnel2", "CHANnel3", "CHANnel4", "EXTernal", "LINE"};
    words << (dialect_ == ScopeDialect::KEYSIGHT ? "WGEN" : "AC");
    return words;
}

// Returns a function instead of a fixed pair, because the source and its scale can change after
// registration and the limits must follow them. The key must be exactly the pattern under which
// the source setting is registered.
std::function<std::pair<double, double>()> SimOscilloscope::_level_range(const QString& source_key) const
{
    const double divisions = dialect_ == ScopeDialect::TEKTRONIX ? 8.0 : 5.0;
    return [this, source_key, divisions] {
        // Must agree with the default given where the source settings are registered, as it
        // applies until a source is sent.
        const QString def = dialect_ == ScopeDialect::TEKTRONIX ? "CH1" : "CHAN1";
        const int ch = _channel_of(_value(source_key, def));
        // A channel at 0.5 V per division allows 5 * 0.5 = 2.5 V either side of zero, or 4 V in
        // the dialect that counts eight divisions.
        const double limit = ch ? divisions * channels_[size_t(ch - 1)].scale : 8.0;   // EXT, LINE: +-8 V
        return std::pair<double, double>{-limit, limit};
    };
}

namespace {

// A word of a setting; a trailing number ("CHANnel1") belongs to both of its forms ("CHAN1", "CHANNEL1").
struct SettingWord {
    // Splits the word before its trailing digits: "CHANnel1" becomes the mnemonic "CHANnel" and
    // the suffix "1". Without the split the short form "CHAN1" would not be recognised.
    explicit SettingWord(const QString& w)
    {
        int end = w.size();
        while (end > 0 && w[end - 1].isDigit())
            --end;
        if (end == 0)
            end = w.size();   // a number alone is a word of its own ("0", "1")
        suffix = w.mid(end);
        mnemonic = std::make_unique<ScpiMnemonic>(w.left(end));
    }
    // The text must end with the suffix, and the rest must match the mnemonic. "CHAN12" does not
    // match "CHANnel1", because it ends with another digit.
    bool matches(const QString& text) const
    {
        return text.endsWith(suffix) && mnemonic->matches(text.left(text.size() - suffix.size()));
    }
    QString short_form() const { return mnemonic->short_form + suffix; }

    std::unique_ptr<ScpiMnemonic> mnemonic;
    QString suffix;
};

}  // namespace

// Registers a command that takes one of a list of words, and its query. The default is answered
// exactly as given, so it must be written in the short form. The optional function runs after the
// word is stored and receives its short form.
void SimOscilloscope::_word_setting(const QString& pattern, const QStringList& words, const QString& def,
                                    std::function<void(const QString&)> taken)
{
    on(pattern, ScpiArgs{1, 1}, [this, pattern, words, taken](const ScpiCall& c) {
        for (const QString& w : words) {
            const SettingWord word(w);
            if (word.matches(c.arg(0))) {
                const QString key = _key(pattern, c);
                // The text as sent is kept for tests to inspect, the short form for the query:
                // after "normal" the setting holds "normal" and the query answers "NORM".
                settings_[key] = c.arg(0);
                values_[key] = word.short_form();
                if (taken)
                    taken(word.short_form());
                return ScpiReply::none();
            }
        }
        // A word the model does not have is refused, not echoed back while ignored.
        throw ScpiError{-224, "Illegal parameter value"};
    });
    on(pattern + "?", [this, pattern, def](const ScpiCall& c) { return ScpiReply::text(_value(_key(pattern, c), def)); });
}

// Registers a numeric command and its query. The range function is called at each set command, so
// limits that depend on other settings are current. A refused value leaves the previous one in
// place.
void SimOscilloscope::_number_setting(const QString& pattern, std::function<std::pair<double, double>()> range,
                                      double def, bool whole)
{
    on(pattern, ScpiArgs{1, 1}, [this, pattern, range, whole](const ScpiCall& c) {
        const double v = need_number(c);
        // Whole settings refuse a fraction such as 312.5 instead of rounding it.
        if (whole && v != std::floor(v))
            throw ScpiError{-224, "Illegal parameter value"};
        const auto [lo, hi] = range();
        // Written as a negated test because comparisons with NaN are false, so NaN is refused as
        // well.
        if (!(v >= lo && v <= hi))
            throw ScpiError{-222, "Data out of range"};
        const QString key = _key(pattern, c);
        settings_[key] = c.arg(0);
        values_[key] = whole ? QString::number(qint64(v)) : _number_reply(v);
        return ScpiReply::none();
    });
    // The default text is made once, during construction, and so needs the dialect to be set
    // already.
    const QString def_text = whole ? QString::number(qint64(def)) : _number_reply(def);
    on(pattern + "?", [this, pattern, def_text](const ScpiCall& c) {
        return ScpiReply::text(_value(_key(pattern, c), def_text));
    });
}

// Routes errors into the event queue for the TEKTRONIX dialect and into the base class's error
// queue for the others.
void SimOscilloscope::push_error(int code, const QString& text)
{
    if (dialect_ != ScopeDialect::TEKTRONIX) {
        ScpiInstrument::push_error(code, text);
        return;
    }
    // A Tektronix numbers its events without a sign; the class of the error sets its register bit.
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    // Error -113 is queued as event 113, while set_error_bit below still receives the signed code.
    const int c = std::abs(code);
    set_error_bit(-c);
    _queue_event(c, text);
}

// Adds an event to the pending queue, where it stays until *ESR? releases it. Changing the
// register bit that belongs to the event is left to the caller, except for an overflow.
void SimOscilloscope::_queue_event(int code, const QString& text)
{
    // Both queues count, since released events that nobody has read still take up room: with 20
    // unread and 12 pending, the next event overflows.
    if (events_pending_.size() + events_.size() < TEK_EVENT_QUEUE_SIZE) {
        events_pending_.emplace_back(code, text);
        return;
    }
    // A full queue's last event becomes the overflow, as a full error queue's does.
    auto& last = events_pending_.empty() ? events_.back() : events_pending_.back();
    // Overwrites the newest event, so the older ones survive. A full queue means at least one of
    // the two holds an entry, so the back() chosen above exists.
    last = {350, QStringLiteral("Queue overflow")};
    set_error_bit(-350);
}

// Pending events count too, although EVMsg? does not hand them out yet.
bool SimOscilloscope::queue_holds_entries() const
{
    if (dialect_ != ScopeDialect::TEKTRONIX)
        return ScpiInstrument::queue_holds_entries();
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    return !events_pending_.empty() || !events_.empty();
}

// Sets up reporting in two steps: errors collect as pending, *ESR? makes them readable, and EVMsg?
// then hands them out one at a time, oldest first. A client that skips *ESR? does not get to see
// new events.
void SimOscilloscope::_register_tektronix_status()
{
    // Power on: its bit set and its event queued.
    raise_event_status(128);
    events_pending_.emplace_back(401, "Power on");
    on("*ESR?", [this](const ScpiCall&) {
        const int value = take_event_status();
        // Moved one by one to the end of the readable queue, so events left unread from an earlier
        // *ESR? stay in front.
        while (!events_pending_.empty()) {
            events_.push_back(events_pending_.front());
            events_pending_.pop_front();
        }
        return ScpiReply::text(QString::number(value));
    });
    // With nothing readable, code 0 says there are no events at all and code 1 that some wait for
    // *ESR?.
    on("EVMsg?", [this](const ScpiCall&) {
        if (events_.empty()) {
            return ScpiReply::text(events_pending_.empty() ? "0,\"No events to report - queue empty\""
                                                           : "1,\"No events to report - new events pending *ESR?\"");
        }
        const auto e = events_.front();
        events_.pop_front();
        return ScpiReply::text(QString("%1,\"%2\"").arg(e.first).arg(e.second));
    });
    // Drops pending and readable events alike, including a power-on event that nobody has read.
    on("*CLS", {}, [this](const ScpiCall&) {
        take_event_status();
        events_pending_.clear();
        events_.clear();
        return ScpiReply::none();
    });
    // Not a Tektronix command: refused as any header it does not know.
    on("SYSTem:ERRor[:NEXT]?", [this](const ScpiCall& c) -> ScpiReply {
        note_unknown_command(c.header + "?");
        throw ScpiError{-113, "Undefined header"};
    });
}

// Registers the vertical and horizontal commands the dialects share, with headers, ranges and
// words chosen once from the dialect. Each handler checks before it assigns, so a refused command
// leaves the state as it was.
void SimOscilloscope::_register_common()
{
    // Returns the live channel, not a copy, so handlers can assign through it. A suffix outside 1
    // to 4 throws here, which spares them a check of their own.
    auto channel_ref = [this](int ch) -> SimScopeChannel& {
        if (ch < 1 || ch > 4)
            throw ScpiError{-114, "Header suffix out of range"};
        return channels_[size_t(ch - 1)];
    };
    const bool tek = dialect_ == ScopeDialect::TEKTRONIX;
    const QString chan = tek ? "CH#" : "CHANnel#";
    // The model's vertical ranges at a 1:1 probe (they scale with the probe ratio): the largest scale,
    // and the offset either side of zero below and above a scale threshold.
    struct Vertical { double max_scale, small_offset, threshold, large_offset; QStringList couplings; };
    // In the RIGOL row, scales up to 0.499 V per division allow offsets of 2 V either way and
    // larger scales 100 V, both at a 1:1 probe.
    const Vertical vertical = dialect_ == ScopeDialect::KEYSIGHT ? Vertical{5.0, 2.0, 0.2, 40.0, {"AC", "DC"}}
                              : dialect_ == ScopeDialect::RIGOL  ? Vertical{10.0, 2.0, 0.499, 100.0, {"AC", "DC", "GND"}}
                                                                 : Vertical{10.0, 1.0, 0.0505, 100.0, {"AC", "DC"}};
    on(chan + ":COUPling", ScpiArgs{1, 1}, [channel_ref, vertical](const ScpiCall& c) {
        const QString v = c.arg(0).toUpper();
        if (!vertical.couplings.contains(v))
            throw ScpiError{-224, "Illegal parameter value"};
        channel_ref(c.suffix(0)).coupling = v;
        return ScpiReply::none();
    });
    on(chan + ":COUPling?", [channel_ref](const ScpiCall& c) { return ScpiReply::text(channel_ref(c.suffix(0)).coupling); });
    // Each maker's mnemonics as its manuals write them (Tektronix "CH1:SCAle" takes "CH1:SCA").
    const QString scale = chan + (tek ? ":SCAle" : ":SCALe");
    const QString bandwidth = chan + (tek ? ":BANdwidth" : ":BANDwidth");
    const QString probe = chan + (tek ? ":PRObe" : ":PROBe");
    on(scale, ScpiArgs{1, 1}, [this, channel_ref, vertical](const ScpiCall& c) {
        SimScopeChannel& ch = channel_ref(c.suffix(0));
        const double v = need_number(c);
        // The limits apply at the input, so they grow with the probe ratio: with probe 10 and a
        // maximum of 10 V, scales from 0.01 to 100 V per division are taken.
        if (!(v >= 0.001 * ch.probe && v <= vertical.max_scale * ch.probe))
            throw ScpiError{-222, "Data out of range"};
        ch.scale = v;
        // The samples themselves do not change, but the waveform codes depend on the scale, so
        // kept replies must not be used again.
        _invalidate();
        return ScpiReply::none();
    });
    on(scale + "?", [channel_ref](const ScpiCall& c) {
        return ScpiReply::text(format_shortest(channel_ref(c.suffix(0)).scale));
    });
    on(chan + ":OFFSet", ScpiArgs{1, 1}, [channel_ref, vertical](const ScpiCall& c) {
        SimScopeChannel& ch = channel_ref(c.suffix(0));
        const double v = need_number(c);
        // The threshold is compared with the scale at the input. Scale 5 with probe 10 is 0.5 V
        // per division, just above 0.499, so the RIGOL row allows 100 * 10 = 1000 V.
        const double limit =
            (ch.scale / ch.probe <= vertical.threshold ? vertical.small_offset : vertical.large_offset) * ch.probe;
        if (!(std::fabs(v) <= limit))
            throw ScpiError{-222, "Data out of range"};
        ch.offset = v;
        return ScpiReply::none();
    });
    on(chan + ":OFFSet?", [channel_ref](const ScpiCall& c) {
        return ScpiReply::text(format_shortest(channel_ref(c.suffix(0)).offset));
    });
    on(bandwidth, ScpiArgs{1, 1}, [channel_ref](const ScpiCall& c) {
        channel_ref(c.suffix(0)).bandwidth = c.arg(0);
        return ScpiReply::none();
    });
    on(bandwidth + "?", [channel_ref](const ScpiCall& c) { return ScpiReply::text(channel_ref(c.suffix(0)).bandwidth); });
    on(probe, ScpiArgs{1, 1}, [channel_ref](const ScpiCall& c) {
        const double v = need_number(c);
        // The ratio sets the limits for scale and offset commands that come after it.
        if (!(v >= 0.001 && v <= 10000.0))
            throw ScpiError{-222, "Data out of range"};
        channel_ref(c.suffix(0)).probe = v;
        return ScpiReply::none();
    });
    on(probe + "?", [this, channel_ref](const ScpiCall& c) {
        return ScpiReply::text(_number_reply(channel_ref(c.suffix(0)).probe));
    });
    on(tek ? "SELect:CH#" : "CHANnel#:DISPlay", ScpiArgs{1, 1}, [this](const ScpiCall& c) {
        const auto b = c.boolean(0);
        // The suffix is judged before the argument, so a bad channel with a bad value reports -114
        // and not -224.
        if (c.suffix(0) < 1 || c.suffix(0) > 4)
            throw ScpiError{-114, "Header suffix out of range"};
        if (!b)
            throw ScpiError{-224, "Illegal parameter value"};
        channels_[size_t(c.suffix(0) - 1)].display = *b;
        return ScpiReply::none();
    });
    on(tek ? "SELect:CH#?" : "CHANnel#:DISPlay?", [channel_ref](const ScpiCall& c) {
        return ScpiReply::text(channel_ref(c.suffix(0)).display ? "1" : "0");
    });

    // The timebase: the model's range of scales, positions and modes.
    const QString scale_header = tek ? "HORizontal:SCAle" : "TIMebase:SCALe";
    on(scale_header, ScpiArgs{1, 1}, [this](const ScpiCall& c) {
        const double v = need_number(c);
        // Looked up at each command and not captured at registration, because the range depends on
        // model().
        const auto [min_scale, max_scale] = _timebase_range();
        if (!(v >= min_scale && v <= max_scale))
            throw ScpiError{-222, "Data out of range"};
        timebase_scale_ = v;
        _invalidate();
        return ScpiReply::none();
    });
    on(tek ? "HORizontal:POSition" : dialect_ == ScopeDialect::RIGOL ? "TIMebase:OFFSet" : "TIMebase:POSition",
       ScpiArgs{1, 1}, [this, tek](const ScpiCall& c) {
           const double v = need_number(c);
           // Tektronix: percent of the record before the trigger; the others: seconds.
           if (tek ? !(v >= 0.0 && v <= 100.0) : !(std::fabs(v) <= 500.0))
               throw ScpiError{-222, "Data out of range"};
           timebase_position_ = v;
           // Moving the position changes x_origin and with it each computed sample.
           _invalidate();
           return ScpiReply::none();
       });
    // The TEKTRONIX position query is registered with that dialect's own commands, as it answers
    // in another number format.
    if (!tek) {
        on(dialect_ == ScopeDialect::RIGOL ? "TIMebase:OFFSet?" : "TIMebase:POSition?",
           [this](const ScpiCall&) { return ScpiReply::text(_number_reply(timebase_position_)); });
    }
    const QStringList modes = tek ? QStringList{"MAIN", "XY", "ROLL"}
                              : dialect_ == ScopeDialect::RIGOL ? QStringList{"MAIN", "XY", "ROLL"}
                                                                : QStringList{"MAIN", "WINDow", "XY", "ROLL"};
    on(tek ? "HORizontal:MODE" : "TIMebase:MODE", ScpiArgs{1, 1}, [this, modes](const ScpiCall& c) {
        for (const QString& m : modes) {
            const ScpiMnemonic mode(m);
            if (mode.matches(c.arg(0))) {
                // The short form is stored, so "WINDOW" reads back as "WIND".
                timebase_mode_ = mode.short_form;
                return ScpiReply::none();
            }
        }
        throw ScpiError{-224, "Illegal parameter value"};
    });
    on(tek ? "HORizontal:MODE?" : "TIMebase:MODE?", [this](const ScpiCall&) { return ScpiReply::text(timebase_mode_); });
}

namespace {

// Seconds per division the models offer, from their data sheets: the first entry of the dialect whose
// model prefix the model name starts with (an empty prefix: the rest of the dialect).
struct TimebaseRange {
    ScopeDialect dialect;
    const char* model_prefix;
    double min_scale, max_scale;
};

// The order of rows matters: an empty prefix matches each model name, so it must be the last row
// of its dialect or the rows after it are never reached.
const TimebaseRange TIMEBASE_RANGES[] = {
    {ScopeDialect::RIGOL, "MSO7", 1e-9, 1000.0},   // MSO7000 / DS7000
    {ScopeDialect::RIGOL, "DS7", 1e-9, 1000.0},
    {ScopeDialect::RIGOL, "", 5e-9, 50.0},         // DS1000Z
    {ScopeDialect::KEYSIGHT, "", 1e-9, 50.0},
    {ScopeDialect::TEKTRONIX, "", 1e-9, 1000.0},
};

}  // namespace

// Returns the first row that fits: DS1054Z matches neither prefix of its dialect and gets the
// general row, 5e-9 to 50 s.
std::pair<double, double> SimOscilloscope::_timebase_range() const
{
    const QString m = model().toUpper();
    for (const TimebaseRange& r : TIMEBASE_RANGES) {
        if (r.dialect == dialect_ && m.startsWith(QLatin1String(r.model_prefix)))
            return {r.min_scale, r.max_scale};
    }
    // Reached only for a dialect without a row that fits.
    return {1e-9, 50.0};
}

// Registers what belongs to this dialect alone, including queries for settings whose set commands
// are in _register_common. Measurements and curves work in steps: a client first selects source
// and type or window, then asks for the result.
void SimOscilloscope::_register_tektronix()
{
    on("HORizontal:SCAle?", [this](const ScpiCall&) { return ScpiReply::text(format_shortest(timebase_scale_)); });
    on("HORizontal:POSition?", [this](const ScpiCall&) { return ScpiReply::text(format_shortest(timebase_position_)); });
    on("HORizontal:RECOrdlength", [this](const ScpiCall& c) {
        // The conversion cuts off a fraction, so 1000.7 becomes 1000 before the range check.
        _set_record_length(qint64(need_number(c)));
        return ScpiReply::none();
    });
    on("HORizontal:RECOrdlength?", [this](const ScpiCall&) { return ScpiReply::text(QString::number(record_length_)); });
    on("ACQuire:STOPAfter", [this](const ScpiCall& c) {
        const QString mode = c.arg(0).toUpper();
        if (!QStringList{"RUNST", "RUNSTOP", "SEQ", "SEQUENCE"}.contains(mode))
            throw ScpiError{-224, "Illegal parameter value"};
        // Stored in upper case because the acquisition handlers test for the start "SEQ", which
        // covers both the short and the long word.
        settings_["ACQuire:STOPAfter"] = mode;
        return ScpiReply::none();
    });
    // {OFF|ON|RUN|STOP|<NR1>}: a number other than 0 runs.
    on("ACQuire:STATE", [this](const ScpiCall& c) {
        const QString word = c.arg(0).toUpper();
        std::optional<bool> run;
        if (word == "ON" || word == "RUN")
            run = true;
        else if (word == "OFF" || word == "STOP")
            run = false;
        else if (const auto v = c.number(0))
            run = std::lround(*v) != 0;
        // Anything that is neither one of the four words nor a number is refused, before any state
        // changes.
        if (!run)
            throw ScpiError{-224, "Illegal parameter value"};
        // The mode must have been sent before this command to have an effect on it. With no mode
        // sent the entry is empty, and the acquisition runs continuously.
        const bool sequence = settings_["ACQuire:STOPAfter"].startsWith("SEQ");
        running_ = *run;
        single_ = *run && sequence;
        return ScpiReply::none();
    });
    on("ACQuire:STATE?", [this](const ScpiCall&) { return ScpiReply::text(running_ ? "1" : "0"); });
    on("TRIGger", [this](const ScpiCall& c) {
        if (c.arg(0).toUpper() != "FORCE")
            throw ScpiError{-224, "Illegal parameter value"};
        ++forced_;
        return ScpiReply::none();
    });
    on("TRIGger:STATE?", [this](const ScpiCall&) {
        // The order gives the priority: a stopped scope reports "SAVE" whatever else is set, and
        // an armed single acquisition hides an earlier forced trigger.
        return ScpiReply::text(!running_ ? "SAVE" : single_ ? "READY" : forced_ ? "TRIGGER" : "AUTO");
    });
    on("AUTOSet", [this](const ScpiCall& c) {
        if (c.arg(0).toUpper() != "EXECUTE" && c.arg(0).toUpper() != "EXEC")
            throw ScpiError{-224, "Illegal parameter value"};
        ++autos_;
        return ScpiReply::none();
    });
    _register_tektronix_status();
    _register_tektronix_settings();
    on("HARDCopy:FORMat", ScpiArgs{1, 1}, [this](const ScpiCall& c) {
        if (!QStringList{"PNG", "BMP", "JPEG", "JPG"}.contains(c.arg(0).toUpper()))
            throw ScpiError{-224, "Illegal parameter value"};
        hardcopy_format_ = c.arg(0).toUpper();
        settings_["HARDCopy:FORMat"] = c.arg(0);
        return ScpiReply::none();
    });
    on("HARDCopy:FORMat?", [this](const ScpiCall&) { return ScpiReply::text(hardcopy_format_); });
    on("ACQuire:STOPAfter?", [this](const ScpiCall&) {
        return ScpiReply::text(settings_["ACQuire:STOPAfter"].startsWith("SEQ") ? "SEQ" : "RUNST");
    });
    // This command has no question mark, yet it answers with the picture itself.
    on("HARDCopy", [this](const ScpiCall& c) {
        if (c.arg(0).toUpper() != "START")
            throw ScpiError{-224, "Illegal parameter value"};
        return ScpiReply::raw(_image_reply(hardcopy_format_));
    });

    // Measurements through the immediate slot.
    on("MEASUrement:MEAS#:STATE", [](const ScpiCall&) { return ScpiReply::none(); });
    // The source is kept for later value queries; EXT and the other non-channel sources are
    // refused because they have no record to measure.
    on("MEASUrement:IMMed:SOUrce", [this](const ScpiCall& c) {
        const int ch = _channel_of(c.arg(0));
        if (ch == 0)
            throw ScpiError{-224, "Illegal parameter value"};
        measure_source_ = ch;
        return ScpiReply::none();
    });
    on("MEASUrement:IMMed:SOUrce?", [this](const ScpiCall&) { return ScpiReply::text("CH" + QString::number(measure_source_)); });
    on("MEASUrement:IMMed:TYPe", [this](const ScpiCall& c) {
        // Refusing unknown words here means measure_type_ is not overwritten with one that ITEMS
        // cannot resolve.
        if (key_of_word(c.arg(0)).isEmpty())
            throw ScpiError{-224, "Illegal parameter value"};
        measure_type_ = c.arg(0);
        return ScpiReply::none();
    });
    on("MEASUrement:IMMed:TYPe?", [this](const ScpiCall&) { return ScpiReply::text(measure_type_.toUpper()); });
    on("MEASUrement:IMMed:VALue?", [this](const ScpiCall&) {
        const QString key = key_of_word(measure_type_);
        const QString reply = measurement_reply(measure_source_, key);
        // Asks again through the text form, which recognises the marker. The reply is still sent,
        // with the event queued beside it.
        if (!measurement(measure_source_, key)) {
            // A value it cannot make is an execution event too, as on the real scope: no period on a flat
            // or aperiodic signal, a warning of low amplitude for an edge that has none.
            const bool periodic = key == "Freq" || key == "Period" || key == "Duty";
            _queue_event(periodic ? 2202 : 541, periodic ? QStringLiteral("Measurement error, No period found")
                                                         : QStringLiteral("Measurement warning, Low signal amplitude"));
            // Bit value 16 is the execution error bit of the IEEE 488.2 event status register. The
            // event just queued is released by the *ESR? that reads it.
            raise_event_status(16);
        }
        return ScpiReply::text(reply);
    });

    // Waveforms.
    on("DATa:SOUrce", [this](const ScpiCall& c) {
        const int ch = _channel_of(c.arg(0));
        if (ch == 0)
            throw ScpiError{-224, "Illegal parameter value"};
        wave_source_ = ch;
        return ScpiReply::none();
    });
    on("DATa:STARt", [this](const ScpiCall& c) {
        // Stored without a range check; _waveform_reply clamps the window when the curve is read,
        // so the query answers the number as sent.
        wave_start_ = qint64(need_number(c));
        return ScpiReply::none();
    });
    on("DATa:STARt?", [this](const ScpiCall&) { return ScpiReply::text(QString::number(wave_start_)); });
    on("DATa:STOP", [this](const ScpiCall& c) {
        wave_stop_ = qint64(need_number(c));
        return ScpiReply::none();
    });
    on("DATa:SOUrce?", [this](const ScpiCall&) { return ScpiReply::text("CH" + QString::number(wave_source_)); });
    on("DATa:STOP?", [this](const ScpiCall&) {
        // With no stop set, the query names the record length instead of the internal 0.
        return ScpiReply::text(QString::number(wave_stop_ > 0 ? wave_stop_ : record_length_));
    });
    on("WFMPre:XINcr?", [this](const ScpiCall&) { return ScpiReply::text(format_shortest(x_increment())); });
    on("WFMPre:XZEro?", [this](const ScpiCall&) { return ScpiReply::text(format_shortest(x_origin())); });
    on("WFMPre:YMUlt?", [this](const ScpiCall&) {
        // A client computes volts as (code - YOFf) * YMUlt + YZEro, so this must equal the factor
        // _waveform_reply divides by.
        return ScpiReply::text(format_shortest(channels_[size_t(wave_source_ - 1)].scale * 10.0 / TEK_CODES_PER_SCREEN));
    });
    on("WFMPre:YZEro?", [](const ScpiCall&) { return ScpiReply::text("0.0"); });
    on("WFMPre:YOFf?", [](const ScpiCall&) { return ScpiReply::text("0.0"); });
    on("CURVe?", [this](const ScpiCall&) {
        // The defaults RIB and 1 do not pass, so a client must select ASCII and width 2 before its
        // first curve query. "ASCI" is the short form _word_setting stores.
        if (_value("DATa:ENCdg", "RIB") != "ASCI" || _value("DATa:WIDth", "1") != "2")
            throw ScpiError{-221, "Settings conflict"};
        return ScpiReply::raw(_waveform_reply(wave_source_));
    });

    // Cursors.
    on("CURSor:STATE?", [this](const ScpiCall&) { return ScpiReply::text(cursor_on_ ? "1" : "0"); });
    // Both spellings of the header answer alike, with suffix 1 for the first cursor and any other
    // number for the second.
    for (const char* p : {"CURSor:VBAr:POSITION#?", "CURSor:VBArs:POSITION#?"}) {
        on(p, [this](const ScpiCall& c) {
            return ScpiReply::text(format_shortest(c.suffix(0) == 1 ? cursor_a_ : cursor_b_));
        });
    }
    on("CURSor:A:POSition?", [this](const ScpiCall&) { return ScpiReply::text(format_shortest(cursor_a_)); });
    on("CURSor:B:POSition?", [this](const ScpiCall&) { return ScpiReply::text(format_shortest(cursor_b_)); });
}

// Registers the commands the other two dialects share, branching where headers or arguments
// differ. The waveform source and window use the same members as in the TEKTRONIX set.
void SimOscilloscope::_register_keysight_rigol()
{
    const bool rigol = dialect_ == ScopeDialect::RIGOL;
    on("TIMebase:SCALe?", [this](const ScpiCall&) { return ScpiReply::text(scpi_scientific(timebase_scale_, 6)); });
    on("ACQuire:POINts", [this](const ScpiCall& c) {
        _set_record_length(qint64(need_number(c)));
        return ScpiReply::none();
    });
    on("ACQuire:POINts?", [this](const ScpiCall&) { return ScpiReply::text(QString::number(record_length_)); });
    on("RUN", {}, [this](const ScpiCall&) {
        running_ = true;
        // Cleared along with starting, otherwise acquisition() would go on reporting "SINGLE"
        // after a single sweep was armed.
        single_ = false;
        return ScpiReply::none();
    });
    on("STOP", {}, [this](const ScpiCall&) {
        running_ = false;
        single_ = false;
        return ScpiReply::none();
    });
    on("SINGle", {}, [this](const ScpiCall&) {
        running_ = true;
        // Both flags are needed: running_ keeps the trigger state from reading "STOP", and single_
        // turns it into "WAIT".
        single_ = true;
        return ScpiReply::none();
    });
    on("TRIGger:FORCe", {}, [this](const ScpiCall&) {
        ++forced_;
        return ScpiReply::none();
    });
    on("TRIGger:STATe?", [this](const ScpiCall&) {
        return ScpiReply::text(!running_ ? "STOP" : single_ ? "WAIT" : forced_ ? "TD" : "AUTO");
    });
    on(rigol ? "AUTO" : "AUToscale", {}, [this](const ScpiCall&) {
        ++autos_;
        return ScpiReply::none();
    });
    _register_keysight_rigol_settings();
    // Measurements.
    const std::pair<const char*, const char*> words[] = {
        {"VPP", "Vpp"},       {"VMAX", "Vmax"},   {"VMIN", "Vmin"},        {"VRMS", "Vrms"},    {"FREQuency", "Freq"},
        {"PERiod", "Period"}, {"PDUTy", "Duty"},  {"RISetime", "Rise"}, {"FALLtime", "Fall"},
    };
    // Each pair becomes a query of its own with an optional source, answered from the same
    // measurement_reply as MEASure:ITEM?.
    for (const auto& [word, key] : words) {
        const QString k = QString::fromLatin1(key);
        on(QString("MEASure:") + word + "?", ScpiArgs{0, 1},
           [this, k](const ScpiCall& c) { return ScpiReply::text(measurement_reply(_channel_of(c.arg(0)), k)); });
    }
    if (!rigol) {
        // The phase between two sources (the second defaults to channel 2): the model's signals
        // differ in frequency, so the scope finds none and answers its unmeasurable marker.
        on("MEASure:PHASe?", ScpiArgs{0, 2}, [this](const ScpiCall& c) {
            // Only sources that were given are checked, so the query is accepted without
            // arguments.
            for (int i = 0; i < c.args.size(); ++i)
                if (_channel_of(c.arg(i)) == 0)
                    throw ScpiError{-224, "Illegal parameter value"};
            return ScpiReply::text(_format_measurement(std::nullopt));
        });
    }
    // Checks the source, the second argument, and stores nothing: MEASure:ITEM? computes its value
    // when asked.
    on("MEASure:ITEM", ScpiArgs{2, 2}, [this](const ScpiCall& c) {
        if (_channel_of(c.arg(1)) == 0)
            throw ScpiError{-224, "Illegal parameter value"};
        return ScpiReply::none();
    });
    on("MEASure:ITEM?", ScpiArgs{1, 2}, [this](const ScpiCall& c) {
        QString w = c.arg(0).toUpper();
        static const std::map<QString, QString> longs = {
            {"FREQUENCY", "FREQ"}, {"PERIOD", "PER"}, {"PDUTY", "PDUT"}, {"RISETIME", "RIS"}, {"FALLTIME", "FALL"}};
        const auto it = longs.find(w);
        if (it != longs.end())
            w = it->second;
        // An item that ITEMS does not know gives an empty key and so the unmeasurable marker, not
        // an error.
        return ScpiReply::text(measurement_reply(_channel_of(c.arg(1)), key_of_word(w)));
    });

    // Waveforms.
    on("WAVeform:SOURce", [this](const ScpiCall& c) {
        const int ch = _channel_of(c.arg(0));
        if (ch == 0)
            throw ScpiError{-224, "Illegal parameter value"};
        wave_source_ = ch;
        return ScpiReply::none();
    });
    // Counts the samples actually held, so with injected samples the answer can differ from
    // ACQuire:POINts?.
    on("WAVeform:POINts?", [this](const ScpiCall&) { return ScpiReply::text(QString::number(_record(wave_source_).size())); });
    on("WAVeform:STARt", [this](const ScpiCall& c) {
        wave_start_ = qint64(need_number(c));
        return ScpiReply::none();
    });
    on("WAVeform:STOP", [this](const ScpiCall& c) {
        // A stop of 0 returns to the full record, as _waveform_reply reads it as not set.
        wave_stop_ = qint64(need_number(c));
        return ScpiReply::none();
    });
    on("WAVeform:SOURce?", [this](const ScpiCall&) { return ScpiReply::text("CHAN" + QString::number(wave_source_)); });
    on("WAVeform:STARt?", [this](const ScpiCall&) { return ScpiReply::text(QString::number(wave_start_)); });
    on("WAVeform:STOP?", [this](const ScpiCall&) {
        return ScpiReply::text(QString::number(wave_stop_ > 0 ? wave_stop_ : record_length_));
    });
    on("WAVeform:XINCr?", [this](const ScpiCall&) { return ScpiReply::text(format_shortest(x_increment())); });
    on("WAVeform:XORigin?", [this](const ScpiCall&) { return ScpiReply::text(format_shortest(x_origin())); });
    on("WAVeform:YINCr?", [this](const ScpiCall&) {
        return ScpiReply::text(format_shortest(channels_[size_t(wave_source_ - 1)].scale / 25.0));
    });
    on("WAVeform:YORigin?", [](const ScpiCall&) { return ScpiReply::text("0.0"); });
    on("WAVeform:DATA?", [this](const ScpiCall&) {
        // Starts as BYTE, so a client must select ASCii first; any other format is taken as a
        // setting but gives a conflict here.
        if (_value("WAVeform:FORMat", "BYTE") != "ASC")
            throw ScpiError{-221, "Settings conflict"};
        return ScpiReply::raw(_waveform_reply(wave_source_));
    });

    // Screenshots.
    if (rigol) {
        on("DISPlay:DATA?", [this](const ScpiCall&) { return ScpiReply::raw(_image_reply(rigol_format_)); });
    } else {
        on("DISPlay:DATA?", ScpiArgs{1, 1}, [this](const ScpiCall& c) {
            const QString f = c.arg(0).toUpper();
            // Only these two are offered in this dialect, so JPG is refused here although
            // _image_reply could make one.
            if (f != "PNG" && f != "BMP")
                throw ScpiError{-224, "Illegal parameter value"};
            return ScpiReply::raw(_image_reply(f));
        });
    }

    // Cursors.
    auto a = [this](const ScpiCall&) { return ScpiReply::text(format_shortest(cursor_a_)); };
    auto b = [this](const ScpiCall&) { return ScpiReply::text(format_shortest(cursor_b_)); };
    // The X1P and X2P headers exist in one dialect only, as do the CURSOR_A and CURSOR_B headers
    // below. All of them read the same two positions.
    if (!rigol) {
        on("MEASure:CURSor:X1P?", a);
        on("MEASure:CURSor:X2P?", b);
        on("CURSor:X1P?", a);
        on("CURSor:X2P?", b);
    }
    on("MEASure:CURSor:MANual:AX?", a);
    on("MEASure:CURSor:MANual:BX?", b);
    if (rigol) {
        on("MEASure:CURSor:MANual:CURSOR_A:XPOS?", a);
        on("MEASure:CURSor:MANual:CURSOR_B:XPOS?", b);
    }
}

// Registers the trigger and transfer settings of this dialect. Most only check and remember their
// value; the curve query depends on DATa:ENCdg and DATa:WIDth, and the level limits on the edge
// source.
void SimOscilloscope::_register_tektronix_settings()
{
    const QStringList sources = _source_words();
    // The name must match the source setting registered below exactly, otherwise the limits would
    // stay those of CH1. The slope and runt levels share this range and so follow the edge source
    // too.
    const auto level = _level_range("TRIGger:A:EDGE:SOUrce");
    const auto width = [] { return std::pair<double, double>{4e-9, 10.0}; };
    // "SINGle" is kept as the driver's trigger mode word for a single sequence.
    _word_setting("TRIGger:A:MODe", {"AUTO", "NORMal", "SINGle"}, "AUTO");
    // The default is written "EDG" since it is answered as it stands, and "EDG" is what a client
    // reads back after sending "EDGe".
    _word_setting("TRIGger:A:TYPe", {"EDGe", "LOGIc", "PULSe", "BUS", "VIDeo", "SLOPe", "PATTern", "DURation",
                                     "TIMEOut", "RUNT"},
                  "EDG");
    _word_setting("TRIGger:A:PULse:CLAss", {"WIDth", "RUNt", "TIMEOut", "TRANsition", "GLItch"}, "WID");
    _word_setting("TRIGger:A:EDGE:SOUrce", sources, "CH1");
    _number_setting("TRIGger:A:LEVel", level, 0.0);
    _word_setting("TRIGger:A:EDGE:SLOpe", {"RISe", "FALL", "EITHer", "BOTH"}, "RIS");
    _word_setting("TRIGger:A:EDGE:COUPling", {"AC", "DC", "HFRej", "LFRej", "NOISErej"}, "DC");
    _word_setting("TRIGger:A:PULSEWidth:WHEn", {"LESSthan", "MOREthan", "EQual", "UNEQual", "WIThin", "OUTside"},
                  "LESS");
    _word_setting("TRIGger:A:PULSEWidth:POLarity", {"POSitive", "NEGative"}, "POS");
    _word_setting("TRIGger:A:PULSEWidth:SOUrce", sources, "CH1");
    _number_setting("TRIGger:A:PULSEWidth:WIDth", width, 8e-9);
    _number_setting("TRIGger:A:PULSEWidth:LOWLimit", width, 8e-9);
    _number_setting("TRIGger:A:PULSEWidth:HIGHLimit", width, 1.2e-8);
    _word_setting("TRIGger:A:PULse:WHEn", {"LESS", "MORE", "EQUAL", "NOTEQUAL", "WITHIN", "OUTSIDE"}, "LESS");
    _word_setting("TRIGger:A:PULse:POLarity", {"POSITIVE", "NEGATIVE"}, "POSITIVE");
    _word_setting("TRIGger:A:PULse:SOUrce", sources, "CH1");
    _number_setting("TRIGger:A:PULse:WIDth", width, 8e-9);
    _number_setting("TRIGger:A:PULse:LOWer", width, 8e-9);
    _number_setting("TRIGger:A:PULse:UPPer", width, 1.2e-8);
    _word_setting("TRIGger:A:VIDeo:STANdard", {"NTSc", "PAL", "SECAm", "CUSTom"}, "NTS");
    _word_setting("TRIGger:A:VIDeo:SOUrce", sources, "CH1");
    // The last argument makes it a whole number: 312 is taken, 312.5 is refused.
    _number_setting("TRIGger:A:VIDeo:LINE", [] { return std::pair<double, double>{1, 625}; }, 1, true);
    for (const char* p : {"TRIGger:A:SLOpe:SOUrce", "TRIGger:A:DURation:SOUrce", "TRIGger:A:TIMEOut:SOUrce",
                          "TRIGger:A:RUNT:SOUrce"})
        _word_setting(p, sources, "CH1");
    _number_setting("TRIGger:A:SLOpe:UPPERlevel", level, 0.0);
    _number_setting("TRIGger:A:SLOpe:LOWERlevel", level, 0.0);
    _number_setting("TRIGger:A:SLOpe:TIMe", width, 8e-9);
    _word_setting("TRIGger:A:SLOpe:SLOPe", {"RISe", "FALL", "EITHer"}, "RIS");
    _number_setting("TRIGger:A:DURation:TIMe", width, 8e-9);
    _word_setting("TRIGger:A:DURation:WHEn", {"LESS", "GREATer", "WHEN"}, "LESS");
    _number_setting("TRIGger:A:TIMEOut:TIMe", width, 8e-9);
    _number_setting("TRIGger:A:RUNT:UPPERlevel", level, 0.0);
    _number_setting("TRIGger:A:RUNT:LOWERlevel", level, 0.0);
    _word_setting("TRIGger:A:RUNT:POLarity", {"POSitive", "NEGative", "EITher"}, "POS");
    // The '#' gives each channel its own entry, and a channel not set yet answers "X".
    _word_setting("TRIGger:A:LOGIc:INPut:CH#", {"X", "0", "1", "HIGH", "LOW"}, "X");
    _word_setting("TRIGger:A:LOGIc:TYPE", {"AND", "NANd", "OR", "NOR"}, "AND");
    // Curves: every real encoding is taken; the data query then serves only ASCIi at width 2.
    _word_setting("DATa:ENCdg", {"ASCIi", "FASTest", "RIBinary", "RPBinary", "FPBinary", "SRIbinary", "SRPbinary",
                                 "SFPbinary"},
                  "RIB");
    _word_setting("DATa:WIDth", {"1", "2"}, "1");
    // {OFF|ON|<NR1>}: with headers on, query replies name their header (*RST keeps the choice).
    on("HEADer", [this](const ScpiCall& c) {
        const QString word = c.arg(0).toUpper();
        std::optional<bool> on;
        if (word == "ON" || word == "OFF")
            on = word == "ON";
        else if (const auto v = c.number(0))
            on = std::lround(*v) != 0;
        // Words other than ON and OFF must be numbers, where any that rounds to 0 switches the
        // headers off.
        if (!on)
            throw ScpiError{-224, "Illegal parameter value"};
        set_reply_headers(*on);
        return ScpiReply::none();
    });
    on("HEADer?", [this](const ScpiCall&) { return ScpiReply::text(reply_headers() ? "1" : "0"); });
    // Hard copies to the bus: the only port implemented.
    _word_setting("HARDCopy:PORT", {"GPIB"}, "GPIB");
}

// Registers the settings of the other two dialects. Each trigger type has its own source, and the
// level limits are tied to it through the key passed to _level_range.
void SimOscilloscope::_register_keysight_rigol_settings()
{
    const bool rigol = dialect_ == ScopeDialect::RIGOL;
    const QStringList sources = _source_words();
    // The shortest pulse is 8 ns in one dialect and 2 ns in the other; 10 s is the longest in
    // both.
    const auto width = [rigol] { return std::pair<double, double>{rigol ? 8e-9 : 2e-9, 10.0}; };
    const auto line = [] { return std::pair<double, double>{1, 625}; };
    // A RIGOL single sweep arms one acquisition, as SINGle does.
    _word_setting("TRIGger:SWEep", rigol ? QStringList{"AUTO", "NORMal", "SINGle"} : QStringList{"AUTO", "NORMal"},
                  "AUTO", [this](const QString& sweep) {
                      // Compares the short form, so "single" and "SING" both arm. AUTO and NORMal
                      // leave the run state as it is.
                      if (sweep != QLatin1String("SING"))
                          return;
                      running_ = true;
                      single_ = true;
                  });
    // The trigger type; a sweep word is no type.
    _word_setting("TRIGger:MODE", {"EDGE", "PULSe", "VIDeo", "SLOPe", "PATTern", "DURation", "TIMeout", "RUNT"},
                  "EDGE");
    _word_setting("TRIGger:EDGE:SOURce", sources, "CHAN1");
    // The limits come from the edge source set just above, so a change of source or of its scale
    // applies to the next level command.
    _number_setting("TRIGger:EDGE:LEVel", _level_range("TRIGger:EDGE:SOURce"), 0.0);
    _word_setting("TRIGger:EDGE:SLOPe", {"POSitive", "NEGative", "EITHer", rigol ? "RFALl" : "ALTernate"}, "POS");
    _word_setting("TRIGger:COUPling", {"AC", "DC", "LFReject", "HFReject"}, "DC");
    _word_setting("TRIGger:PULSe:WHEN",
                  rigol ? QStringList{"LESS", "GREATer", "OCCURring", "NOT"}
                        : QStringList{"LESS", "GREATer", "OCCURring", "NOT", "WITHin", "OUT"},
                  "LESS");
    _word_setting("TRIGger:PULSe:POLarity", {"POSitive", "NEGative"}, "POS");
    _word_setting("TRIGger:PULSe:SOURce", sources, "CHAN1");
    _number_setting("TRIGger:PULSe:LEVel", _level_range("TRIGger:PULSe:SOURce"), 0.0);
    _number_setting("TRIGger:PULSe:WIDTh", width, 1e-6);
    _number_setting("TRIGger:PULSe:LOWer", width, 1e-6);
    _number_setting("TRIGger:PULSe:UPPer", width, 2e-6);
    // The level without a trigger type is limited by the pulse source.
    _number_setting("TRIGger:LEVel", _level_range("TRIGger:PULSe:SOURce"), 0.0);
    _word_setting("TRIGger:VIDeo:STANdard", {"NTSC", "PAL", "SECam", "PALSecam"}, "NTSC");
    _word_setting("TRIGger:VIDeo:SOURce", sources, "CHAN1");
    _number_setting("TRIGger:VIDeo:LINes", line, 1, true);
    // Four trigger types share the same pair of settings. The source key given to _level_range is
    // built from the same text as the source pattern, so each level follows its own source.
    for (const char* type : {"SLOPe", "DURation", "TIMeout", "RUNT"}) {
        const QString t = QString::fromLatin1(type);
        _word_setting("TRIGger:" + t + ":SOURce", sources, "CHAN1");
        _number_setting("TRIGger:" + t + ":LEVel", _level_range("TRIGger:" + t + ":SOURce"), 0.0);
    }
    _number_setting("TRIGger:SLOPe:UPPERlevel", _level_range("TRIGger:SLOPe:SOURce"), 0.0);
    _number_setting("TRIGger:SLOPe:LOWERlevel", _level_range("TRIGger:SLOPe:SOURce"), 0.0);
    _number_setting("TRIGger:SLOPe:TIMe", width, 1e-6);
    _word_setting("TRIGger:SLOPe:SLOPe", {"POSitive", "NEGative", "EITHer"}, "POS");
    _number_setting("TRIGger:DURation:TIMe", width, 1e-6);
    _word_setting("TRIGger:DURation:WHEN", {"LESS", "GREATer", "WHEN"}, "LESS");
    _number_setting("TRIGger:TIMeout:TIMe", width, 1e-6);
    _number_setting("TRIGger:RUNT:UPPERlevel", _level_range("TRIGger:RUNT:SOURce"), 0.0);
    _number_setting("TRIGger:RUNT:LOWERlevel", _level_range("TRIGger:RUNT:SOURce"), 0.0);
    _word_setting("TRIGger:RUNT:POLarity", {"POSitive", "NEGative", "EITHer"}, "POS");
    _word_setting("TRIGger:PATTern:CONDition", {"AND", "NAND", "OR", "NOR"}, "AND");
    // One entry per channel, as the '#' is replaced by its number; a channel not set yet answers
    // "DONTC".
    _word_setting("TRIGger:PATTern:CHANnel#", {"0", "1", "DONTCare", "HIGH", "LOW"}, "DONTC");
    // Every real format is taken; the data query then serves only ASCii.
    _word_setting("WAVeform:FORMat", {"WORD", "BYTE", "ASCii"}, "BYTE");
    _word_setting("MEASure:STATe", {"ON", "OFF"}, "OFF");
}

namespace {

// Makes a scope with a fixed identity for a maker's name in any case, or nullptr for an unknown
// name. The identity's second field is the model.
std::shared_ptr<SimOscilloscope> default_oscilloscope(const QString& maker)
{
    const QString m = maker.toUpper();
    if (m == "TEKTRONIX")
        return std::make_shared<SimOscilloscope>("TEKTRONIX,MDO34,C012345,CF:91.1CT FV:1.24.3", ScopeDialect::TEKTRONIX);
    if (m == "KEYSIGHT")
        return std::make_shared<SimOscilloscope>("KEYSIGHT TECHNOLOGIES,DSO-X 3034T,MY58000123,07.50.2021102830",
                                                 ScopeDialect::KEYSIGHT);
    if (m == "RIGOL")
        return std::make_shared<SimOscilloscope>("RIGOL TECHNOLOGIES,DS1054Z,DS1ZA000000001,00.04.04.SP4",
                                                 ScopeDialect::RIGOL);
    return nullptr;
}

}  // namespace

// Makes the maker's default scope and, if a model is given, puts it into the identity. The dialect
// still follows the maker. The result is nullptr for an unknown maker, which the caller must
// check.
std::shared_ptr<SimOscilloscope> make_oscilloscope(const QString& maker, const QString& model)
{
    auto s = default_oscilloscope(maker);
    if (s && !model.isEmpty()) {
        // The identity is four fields separated by commas, and only the second changes, so maker,
        // serial number and firmware stay those of the default.
        QStringList idn = s->idn().split(',');
        idn[1] = model;
        s->set_idn(idn.join(','));
    }
    return s;
}
