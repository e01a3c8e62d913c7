// Oscilloscope driver: channel, timebase, acquisition and trigger settings.
#include "devices/oscilloscope.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/console.h"
#include "common/number_text.h"
#include "devices/oscilloscope_common.h"
#include "platform/visa/session.h"
#include "platform/visa/visa_error.h"

namespace scope_detail {

// Sends settings to the oscilloscope in its brand's command words and keeps a mirror of what it
// took. A setter hands _setter a body that sends commands through _send and stages the matching
// mirror changes. Outside a group the instrument's error report is read at once, and the changes
// are applied if it names no refusal. Inside a SettingsGroup the steps collect until end() reads
// one report for them all and, after a refusal, queries the settings back. _group, _staged, _sent,
// _cleared and _refusal carry this state between the methods, under the operation lock.
QString error_text(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

QString number_text(const ConfigValue& v)
{
    // Setters build their command text with this before calling _send, so a value that is no
    // number throws before anything of that command has gone out.
    if (!v.is_number())
        throw std::runtime_error("not a number: " + v.to_display_text().toStdString());
    return v.to_display_text();
}

namespace {

// Being noreturn lets read_number end on this call without a return value.
[[noreturn]] void not_a_number(const QString& text)
{
    throw std::runtime_error("could not convert string to float: '" + text.toStdString() + "'");
}

bool is_special_word(QString t)
{
    // One sign is taken off, so "+inf" and "-Infinity" count as special words but "--inf" does
    // not.
    if (t.startsWith('+') || t.startsWith('-'))
        t.remove(0, 1);
    t = t.toLower();
    return t == QLatin1String("nan") || t == QLatin1String("inf") || t == QLatin1String("infinity");
}

}  // namespace

double read_number(const QString& reply)
{
    // The strict reader goes first. The more general parse_number is asked only for the words
    // is_special_word knows, so nothing else it might accept gets through as a reply.
    if (auto v = parse_reply_number(reply))
        return *v;
    const QString t = strip_whitespace(reply);
    if (is_special_word(t)) {
        if (auto v = parse_number(t))
            return *v;
    }
    not_a_number(t);
}

qint64 read_integer(const QString& reply)
{
    if (auto v = parse_integer(reply))
        return *v;
    throw std::runtime_error("invalid literal for int() with base 10: '" + strip_whitespace(reply).toStdString() +
                             "'");
}

qint64 truncate_to_int(double v)
{
    // Checked before truncating, because converting NaN or infinity to an integer is undefined in
    // C++.
    if (!std::isfinite(v))
        throw std::runtime_error(std::isnan(v) ? "cannot convert float NaN to integer"
                                               : "cannot convert float infinity to integer");
    const double t = std::trunc(v);
    // The limit is 2^63, which a double holds exactly, while 2^63 - 1 is not representable. Hence
    // >= at the top, but < at the bottom, where -2^63 itself still fits. An ordinary value just
    // loses its fraction: -2.7 becomes -2.
    if (t >= 9223372036854775808.0 || t < -9223372036854775808.0)
        throw std::runtime_error("integer out of range");
    return qint64(t);
}

qint64 point_number(double t, double origin, double interval)
{
    if (interval == 0.0)
        throw std::runtime_error("float division by zero");
    // Points count from 1: with origin 0 and interval 0.25, t = 1.0 gives 4 + 1 = 5. A time before
    // the origin can give 0 or less (t = -1.0 gives -3), so keeping the result within the record
    // is up to the caller.
    return truncate_to_int((t - origin) / interval) + 1;
}

QString ask(Session& inst, const QString& command)
{
    return strip_whitespace(inst.query(command));
}

// The old time-out is read in the initialiser list, before the body changes it. If either call
// throws, the object never exists and its destructor does not run.
TimeoutGuard::TimeoutGuard(Session& inst, int ms) : inst_(inst), saved_(inst.timeout_ms())
{
    inst_.set_timeout_ms(ms);
}

TimeoutGuard::~TimeoutGuard()
{
    if (!active_)
        return;
    // The destructor may run while another exception is on its way, so a failure here must not
    // escape.
    try {
        inst_.set_timeout_ms(saved_);
    } catch (...) {
        // Nothing more can be done on the way out.
    }
}

void TimeoutGuard::restore()
{
    // Cleared before the call, so that a restore which throws is not attempted a second time by
    // the destructor.
    active_ = false;
    inst_.set_timeout_ms(saved_);
}

}  // namespace scope_detail

using namespace scope_detail;

// ---- setter skeleton ----

namespace {

// "设置触发电平失败: " -> "触发电平": how a group's lines name a setting.
QString setting_name(const QString& failure_prefix)
{
    // Takes off the ending of four characters and the two leading ones where present. A prefix
    // without the leading word keeps its start: "运行失败: " gives "运行".
    QString name = failure_prefix;
    if (name.endsWith(QStringLiteral("失败: ")))
        name.chop(4);
    if (name.startsWith(QStringLiteral("设置")))
        name.remove(0, 2);
    return name;
}

}  // namespace

// The frame of every setter. The body sends its commands, stages its mirror changes and returns
// false to decline the setting. Outside a group, true means the instrument reported no refusal and
// the mirror is updated. Inside a group, true means only that the commands went out; the verdict
// comes from _end_group. Exceptions derived from std::exception are turned into a console line and
// false, so a body may throw freely.
template <typename Body>
bool Oscilloscope::_setter(const QString& failure_prefix, Body&& body)
{
    auto lock = operation_lock();
    // Leftovers of a setting that failed half-way must not be applied or read back with this one.
    _staged.clear();
    _sent.clear();
    // Outside a group each setting gets its own *CLS from _send. Inside one the flag stays,
    // because a second *CLS would wipe the errors of the group's earlier commands.
    if (!_group)
        _cleared = false;
    if (_group && !_group->send_failure.isEmpty()) {
        // A group whose command could not be sent sends nothing more: one time-out, not one per setting.
        _group->unsent << setting_name(failure_prefix);
        return false;
    }
    try {
        auto inst = _get_instrument();
        // Reached without a session or when the body declined, as for a pulse condition the brand
        // lacks. No refusal is recorded here, but a group is marked as failed.
        if (!inst || !body(*inst)) {
            if (_group)
                _group->ok = false;
            return false;
        }
        if (_group) {
            // Sent; taken or not is known once the group's end has read the report.
            _group->steps.push_back({setting_name(failure_prefix), std::move(_sent), std::move(_staged)});
            _sent.clear();
            _staged.clear();
            return true;
        }
        // The mirror takes only what the instrument took: a refused command counts as not taken.
        if (!_accepted(*inst))
            return false;
        // Applied in the order staged, after the report has been read.
        for (const auto& change : _staged)
            _update(change);
        _staged.clear();
        return true;
    } catch (const std::exception& e) {
        // A command that could not be sent is the group's failure just as a refused one.
        const QString reason = failure_prefix + error_text(e);
        console_line(reason);
        if (_group) {
            _group->ok = false;
            // A failed write ends the group; a setting that could not be built (no number) is its own failure.
            if (dynamic_cast<const VisaError*>(&e)) {
                // Not passed to _keep_refusal yet: _end_group first adds which settings are
                // unknown and which were not sent, then keeps the whole text.
                _group->send_failure = reason;
                return false;
            }
        }
        _keep_refusal(reason);
        return false;
    }
}

// The change waits here until _setter or the group's end knows that the command was taken. It can
// run after the setter has returned, so it must capture its values by copy.
void Oscilloscope::_stage(Change change)
{
    _staged.push_back(std::move(change));
}

void Oscilloscope::_stage_read(Reader reader)
{
    // The reader belongs to the command sent last. A body that sends several must call this right
    // after the one whose reply it can interpret; with nothing sent the reader is dropped.
    if (!_sent.empty())
        _sent.back().reader = std::move(reader);
}

void Oscilloscope::_send(Session& inst, const QString& command)
{
    if (!_cleared) {
        // What the report holds now is not this setting's (or group's) refusal: the panel's own
        // measurements leave events there. Once per group, so its later commands keep the earlier ones'.
        inst.write(QStringLiteral("*CLS"));
        // Set after the write has returned, so a failed *CLS is not taken as done.
        _cleared = true;
    }
    inst.write(command);
    // Recorded after the write, so _sent holds just the commands that went out; the read-back of a
    // group relies on that.
    _sent.push_back({command, {}});
}

void Oscilloscope::_keep_refusal(const QString& reason)
{
    // The first reason wins until take_refusal empties it; later ones are dropped.
    if (_refusal.isEmpty())
        _refusal = reason;
}

// ---- read-backs into the mirror ----

namespace {

// None means that the word is no switch state at all, which same_setting needs to tell apart from
// "off".
std::optional<bool> switch_word(const QString& word)
{
    const QString w = word.toUpper();
    if (w == QLatin1String("ON") || w == QLatin1String("1"))
        return true;
    if (w == QLatin1String("OFF") || w == QLatin1String("0"))
        return false;
    return std::nullopt;
}

// Splits a trailing channel number off a word: "CHANNEL2" -> ("CHANNEL", "2").
std::pair<QString, QString> word_and_suffix(const QString& word)
{
    // Digits are taken from the end only. A word without them gives an empty second part, and a
    // reply of digits alone gives an empty first part.
    int end = word.size();
    while (end > 0 && word[end - 1].isDigit())
        --end;
    return {word.left(end), word.mid(end)};
}

bool read_switch(const QString& reply)
{
    // Throws on anything else, so a reader never stores a guessed state; _read_back_group catches
    // it and reports the setting.
    if (const auto on = switch_word(reply))
        return *on;
    throw std::runtime_error("not a switch state: '" + reply.toStdString() + "'");
}

ConfigValue read_value(const QString& reply)
{
    return ConfigValue(read_number(reply));
}

// Mirror word and the word a setter sends for it.
using WordPairs = std::vector<std::pair<QString, QString>>;

WordPairs same_words(const QStringList& words)
{
    // For brands that are sent the mirror's own words.
    WordPairs pairs;
    for (const QString& w : words)
        pairs.emplace_back(w, w);
    return pairs;
}

// The mirror word whose sent form the reply names; the reply itself when none does.
QString mirror_word(const QString& reply, const WordPairs& pairs)
{
    // The first pair that matches wins. With the pairs for a Keysight slope, the reply "NEG" fits
    // "NEGative" and gives "FALLING". A reply that fits none is kept in upper case, so the mirror
    // still shows what the scope holds.
    for (const auto& pair : pairs) {
        if (same_setting(pair.second, reply))
            return pair.first;
    }
    return reply.toUpper();
}

// "CHAN2" and "CH2" are "CH2", as callers name a channel source; other sources as read.
QString mirror_source(const QString& reply)
{
    // "CHAN2" splits into "CHAN" and "2" and becomes "CH2", the form _source_name accepts; "EXT"
    // has no number and stays as it is.
    const auto [word, number] = word_and_suffix(reply.toUpper());
    if (!number.isEmpty() && (word == QLatin1String("CH") || word == QLatin1String("CHAN") ||
                              word == QLatin1String("CHANNEL")))
        return QStringLiteral("CH") + number;
    return reply.toUpper();
}

}  // namespace

// Sends without staging anything, so settings written this way do not touch the mirror.
bool Oscilloscope::_write_number(const QString& header, const ConfigValue& value, const QString& failure_prefix)
{
    return _setter(failure_prefix, [&](Session& inst) {
        _send(inst, header + number_text(value));
        return true;
    });
}

// Each header carries its trailing blank, since the number is appended directly.
bool Oscilloscope::_write_by_brand(const QString& tek, const QString& ks, const QString& other,
                                   const ConfigValue& value, const QString& failure_prefix)
{
    const QString& header = brand == DeviceBrand::TEKTRONIX ? tek : brand == DeviceBrand::KEYSIGHT ? ks : other;
    return _write_number(header, value, failure_prefix);
}

// Channels count from 1, the array from 0. The pointer goes into the live _settings, so use it at
// once inside a change run by _update and do not keep it.
ScopeChannelSettings* Oscilloscope::_channel_locked(int channel)
{
    if (channel < 1 || channel > MAX_CHANNELS)
        throw std::runtime_error(std::to_string(channel));
    return &_settings.channels[size_t(channel - 1)];
}

QString Oscilloscope::_source_name(const QString& source) const
{
    // Turns "CH2" into the brand's name of channel 2; a source not starting with "CH", such as
    // "EXT", passes unchanged. The rest after "CH" must be an integer: "CHAN2" leaves "AN2" and
    // throws, which _setter reports as a failed setting.
    if (!source.startsWith(QLatin1String("CH")))
        return source;
    const auto n = parse_integer(source.mid(2));
    // Checked before the narrowing to int, which would otherwise turn a large number into some
    // other channel.
    if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max())
        throw std::runtime_error("invalid literal for int() with base 10: '" + source.mid(2).toStdString() + "'");
    return _ch_name(int(*n));
}

// ---- channels ----

namespace {

const QString& by_brand(DeviceBrand brand, const QString& tek, const QString& ks, const QString& other)
{
    // Returns a reference to one of its arguments. Called with literals, these are temporaries
    // that live until the end of the full expression, so use the result there and never bind it to
    // a variable.
    return brand == DeviceBrand::TEKTRONIX ? tek : brand == DeviceBrand::KEYSIGHT ? ks : other;
}

}  // namespace

bool Oscilloscope::set_channel_display(int channel, bool enabled)
{
    return _setter("设置通道显示失败: ", [&](Session& inst) {
        const QString state = enabled ? QStringLiteral("ON") : QStringLiteral("OFF");
        // Tektronix switches channels through SELECT with a plain CH number; the others have a
        // DISPlay setting under the channel itself.
        if (brand == DeviceBrand::TEKTRONIX)
            _send(inst, QStringLiteral("SELECT:CH") + QString::number(channel) + " " + state);
        else
            _send(inst, _ch_name(channel) + ":DISPlay " + state);
        // Writes through _channel_locked instead of the argument. The copies of channel and
        // enabled matter, as the change can run long after this body is gone.
        _stage([=](ScopeSettings&) { _channel_locked(channel)->enabled = enabled; });
        // Accepts both forms an instrument may answer with, "1" or "ON"; any other reply throws
        // and leaves the mirror as it was.
        _stage_read([=](ScopeSettings&, const QString& r) { _channel_locked(channel)->enabled = read_switch(r); });
        return true;
    });
}

bool Oscilloscope::set_channel_coupling(int channel, const QString& coupling)
{
    return _setter("设置通道耦合失败: ", [&](Session& inst) {
        // The same upper-case word is sent and mirrored, so the mirror does not depend on how the
        // caller wrote it.
        const QString upper = coupling.toUpper();
        _send(inst, _ch_name(channel) + (brand == DeviceBrand::TEKTRONIX ? ":COUPLING " : ":COUPling ") + upper);
        _stage([=](ScopeSettings&) { _channel_locked(channel)->coupling = upper; });
        _stage_read([=](ScopeSettings&, const QString& r) { _channel_locked(channel)->coupling = r.toUpper(); });
        return true;
    });
}

bool Oscilloscope::set_channel_scale(int channel, const ConfigValue& scale)
{
    return _setter("设置通道比例失败: ", [&](Session& inst) {
        // If scale is no number, number_text throws before _send is entered. In a group that fails
        // this setting alone; the following ones are still sent.
        _send(inst, _ch_name(channel) + by_brand(brand, ":SCALE ", ":SCALE ", ":SCALe ") + number_text(scale));
        _stage([=](ScopeSettings&) { _channel_locked(channel)->scale = scale; });
        // If the scope kept another scale than the one asked for, the mirror takes that value from
        // the reply.
        _stage_read([=](ScopeSettings&, const QString& r) { _channel_locked(channel)->scale = read_value(r); });
        return true;
    });
}

bool Oscilloscope::set_channel_offset(int channel, const ConfigValue& offset)
{
    return _setter("设置通道偏移失败: ", [&](Session& inst) {
        _send(inst, _ch_name(channel) + by_brand(brand, ":OFFSET ", ":OFFSet ", ":OFFSet ") + number_text(offset));
        _stage([=](ScopeSettings&) { _channel_locked(channel)->offset = offset; });
        _stage_read([=](ScopeSettings&, const QString& r) { _channel_locked(channel)->offset = read_value(r); });
        return true;
    });
}

bool Oscilloscope::set_channel_bandwidth(int channel, const QString& bandwidth)
{
    return _setter("设置通道带宽失败: ", [&](Session& inst) {
        // "FULL" means no limit and is sent as OFF, while the mirror keeps the caller's word.
        const QString sent = bandwidth.toUpper() == QLatin1String("FULL") ? QStringLiteral("OFF") : bandwidth;
        _send(inst, _ch_name(channel) + by_brand(brand, ":BANDWIDTH ", ":BANDwidth ", ":BANDwidth ") + sent);
        // There is no reader for this command: if the read-back of a refused group differs, the
        // difference is reported and the mirror keeps its previous bandwidth.
        _stage([=](ScopeSettings&) { _channel_locked(channel)->bandwidth = bandwidth; });
        return true;
    });
}

bool Oscilloscope::set_channel_probe(int channel, const ConfigValue& ratio)
{
    return _setter("设置探头比失败: ", [&](Session& inst) {
        _send(inst, _ch_name(channel) + by_brand(brand, ":PROBE ", ":PROBe ", ":PROBe ") + number_text(ratio));
        // As with the bandwidth, no reader follows, so a differing read-back leaves the mirrored
        // ratio alone.
        _stage([=](ScopeSettings&) { _channel_locked(channel)->probe = ratio; });
        return true;
    });
}

namespace {

// One query read as a number; 0.0 (with the failure line) when it cannot be read.
template <typename Scope>
double number_getter(Scope& scope, const QString& query, const QString& failure_prefix)
{
    // A template over the scope type that the getters call with *this. It returns 0.0 without a
    // session and after a failure, so the number alone does not tell a caller whether a reading of
    // zero was taken.
    auto lock = scope.operation_lock();
    try {
        auto inst = scope._get_instrument();
        if (!inst)
            return 0.0;
        return read_number(ask(*inst, query));
    } catch (const std::exception& e) {
        console_line(failure_prefix + error_text(e));
        return 0.0;
    }
}

}  // namespace

double Oscilloscope::get_channel_scale(int channel)
{
    return number_getter(*this, _ch_name(channel) + by_brand(brand, ":SCALE?", ":SCALE?", ":SCALe?"),
                         "读取通道比例失败: ");
}

double Oscilloscope::get_channel_offset(int channel)
{
    return number_getter(*this, _ch_name(channel) + by_brand(brand, ":OFFSET?", ":OFFSet?", ":OFFSet?"),
                         "读取通道偏移失败: ");
}

// ---- timebase and record length ----

bool Oscilloscope::set_timebase_scale(const ConfigValue& scale)
{
    return _setter("设置时基失败: ", [&](Session& inst) {
        _send(inst, by_brand(brand, "HORIZONTAL:SCALE ", "TIMebase:SCALE ", "TIMebase:SCALe ") + number_text(scale));
        _stage([=](ScopeSettings& s) { s.timebase_scale = scale; });
        _stage_read([](ScopeSettings& s, const QString& r) { s.timebase_scale = read_value(r); });
        return true;
    });
}

bool Oscilloscope::set_timebase_position(const ConfigValue& position)
{
    return _setter("设置时基位置失败: ", [&](Session& inst) {
        // The third header differs by more than its spelling: Rigol calls this value OFFSet, the
        // other two a position.
        _send(inst, by_brand(brand, "HORIZONTAL:POSITION ", "TIMebase:POSition ", "TIMebase:OFFSet ") +
                   number_text(position));
        _stage([=](ScopeSettings& s) { s.timebase_position = position; });
        _stage_read([](ScopeSettings& s, const QString& r) { s.timebase_position = read_value(r); });
        return true;
    });
}

bool Oscilloscope::set_timebase_mode(const QString& mode)
{
    return _setter("设置时基模式失败: ", [&](Session& inst) {
        const QString upper = mode.toUpper();
        _send(inst, by_brand(brand, "HORIZONTAL:MODE ", "TIMebase:MODE ", "TIMebase:MODE ") + upper);
        // The mirror gets the word as sent, in upper case; the reader below takes the scope's
        // reply, which may be its short form.
        _stage([=](ScopeSettings& s) { s.timebase_mode = upper; });
        _stage_read([](ScopeSettings& s, const QString& r) { s.timebase_mode = r.toUpper(); });
        return true;
    });
}

double Oscilloscope::get_timebase_scale()
{
    return number_getter(*this, by_brand(brand, "HORIZONTAL:SCALE?", "TIMebase:SCALE?", "TIMebase:SCALe?"),
                         "读取时基失败: ");
}

bool Oscilloscope::set_record_length(const ConfigValue& length)
{
    return _setter("设置记录长度失败: ", [&](Session& inst) {
        _send(inst, by_brand(brand, "HORIZONTAL:RECORDLENGTH ", "ACQuire:POINts ", "ACQuire:POINts ") +
                   number_text(length));
        _stage([=](ScopeSettings& s) { s.record_length = length; });
        // Goes through a real number, so a reply such as "1.0E+4" is stored as the integer 10000.
        _stage_read([](ScopeSettings& s, const QString& r) { s.record_length = ConfigValue(truncate_to_int(read_number(r))); });
        return true;
    });
}

// Asks the instrument rather than the mirror. Returns 0 without a session or when the reply cannot
// be read; a fraction in the reply is cut off.
qint64 Oscilloscope::get_record_length()
{
    auto lock = operation_lock();
    try {
        auto inst = _get_instrument();
        if (!inst)
            return 0;
        return truncate_to_int(
            read_number(ask(*inst, by_brand(brand, "HORIZONTAL:RECORDLENGTH?", "ACQuire:POINts?", "ACQuire:POINts?"))));
    } catch (const std::exception& e) {
        console_line(QStringLiteral("读取记录长度失败: ") + error_text(e));
        return 0;
    }
}

// ---- acquisition ----

namespace {

// The stop condition goes first: STATE ON starts the acquisition, which should already run under
// it.
const QStringList TEK_RUN = {"ACQuire:STOPAfter RUNSTOP", "ACQuire:STATE ON"};

}  // namespace

bool Oscilloscope::run()
{
    return _setter("运行失败: ", [&](Session& inst) {
        // Both Tektronix commands belong to one setting, so a single report covers them and the
        // mirror changes once or not at all.
        for (const QString& c : brand == DeviceBrand::TEKTRONIX ? TEK_RUN : QStringList{"RUN"})
            _send(inst, c);
        _stage([=](ScopeSettings& s) {
            s.is_running = true;
            s.acquisition_mode = "RUN";
        });
        return true;
    });
}

bool Oscilloscope::stop()
{
    return _setter("停止失败: ", [&](Session& inst) {
        _send(inst, brand == DeviceBrand::TEKTRONIX ? "ACQuire:STATE OFF" : "STOP");
        _stage([=](ScopeSettings& s) {
            s.is_running = false;
            s.acquisition_mode = "STOP";
        });
        return true;
    });
}

bool Oscilloscope::single()
{
    return _setter("单次触发失败: ", [&](Session& inst) {
        // As in TEK_RUN, the stop condition precedes the start, so the sequence ends after one
        // acquisition. The commands for other brands arm it in a single word.
        const QStringList commands = brand == DeviceBrand::TEKTRONIX
                                         ? QStringList{"ACQuire:STOPAfter SEQUENCE", "ACQuire:STATE ON"}
                                         : QStringList{"SINGle"};
        for (const QString& c : commands)
            _send(inst, c);
        _stage([=](ScopeSettings& s) { s.acquisition_mode = "SINGLE"; });
        return true;
    });
}

// Sends the same commands as run() and stages the same changes; the failure text is what differs.
bool Oscilloscope::set_continuous_mode()
{
    return _setter("切换连续模式失败: ", [&](Session& inst) {
        for (const QString& c : brand == DeviceBrand::TEKTRONIX ? TEK_RUN : QStringList{"RUN"})
            _send(inst, c);
        _stage([=](ScopeSettings& s) {
            s.acquisition_mode = "RUN";
            s.is_running = true;
        });
        return true;
    });
}

bool Oscilloscope::force_trigger()
{
    return _setter("强制触发失败: ", [&](Session& inst) {
        // Nothing is staged: forcing a trigger is an action, not a setting the mirror holds.
        _send(inst, by_brand(brand, "TRIGGER FORCE", "TRIGger:FORCe", "TRIGger:FORCe"));
        return true;
    });
}

bool Oscilloscope::auto_setup()
{
    return _setter("自动设置失败: ", [&](Session& inst) {
        _send(inst, by_brand(brand, "AUTOSet EXECute", "AUToscale", "AUTO"));
        return true;
    });
}

// Returns the scope's own word untranslated, so the possible values differ by brand. "UNKNOWN"
// stands for no session or a failed query.
QString Oscilloscope::get_trigger_state()
{
    auto lock = operation_lock();
    try {
        auto inst = _get_instrument();
        if (!inst)
            return QStringLiteral("UNKNOWN");
        return ask(*inst, by_brand(brand, "TRIGGER:STATE?", "TRIGger:STATe?", "TRIGger:STATe?"));
    } catch (const std::exception& e) {
        console_line(QStringLiteral("查询触发状态失败: ") + error_text(e));
        return QStringLiteral("UNKNOWN");
    }
}

// ---- refusals ----

namespace {

// Tektronix event status register: command, execution, device and query error.
constexpr qint64 TEK_ERROR_BITS = 32 | 16 | 8 | 4;

// A reply without the header a Tektronix puts before it while its headers are on (":EVMSG 224,...").
QString without_header(const QString& reply)
{
    // Text without a leading colon is returned whole; otherwise everything up to the first blank
    // goes. ":EVMSG 224,x" becomes "224,x", and the comma part is left to the caller.
    const QString text = strip_whitespace(reply);
    return text.startsWith(QLatin1Char(':')) ? strip_whitespace(text.section(QLatin1Char(' '), 1)) : text;
}

// The code of one Tektronix event reply ("224,\"...\"", or ":EVMSG 224,\"...\"" with headers on).
std::optional<qint64> tek_event_code(const QString& reply)
{
    // From ":EVMSG 224,x" the header goes first, then the field before the comma, "224", is
    // parsed. None if that field is no integer.
    return parse_integer(without_header(reply).section(QLatin1Char(','), 0, 0));
}

// Events 100-399 and 410-499 are errors; 401 (power on), 402 (operation complete) and warnings are not.
bool is_tek_error(qint64 code)
{
    // The sign is dropped, so a negative code is judged by its size.
    const qint64 c = code < 0 ? -code : code;
    return (c >= 100 && c <= 399) || (c >= 410 && c <= 499);
}

}  // namespace

Oscilloscope::Report Oscilloscope::_scpi_error_report(Session& inst, int bound)
{
    Report report;
    // Fills the queue part of the report alone; the status keeps its initial value, which matters
    // to _refusal_of because that tests it for every brand.
    static_cast<ErrorQueueReport&>(report) = _error_queue.read(inst, identified, bound);
    return report;
}

// Reads *ESR? and then fetches events with EVMsg?, at most bound of them. The order is fixed,
// since reading the register is what makes its events readable. With all_events the queue is read
// even if the register shows no error.
Oscilloscope::Report Oscilloscope::_tek_event_report(Session& inst, int bound, bool all_events)
{
    Report report;
    // Once an identified instrument has been found to have no event report, later settings do not
    // wait for another time-out; the empty report counts as no refusal.
    if (_events_absent && identified)
        return report;
    QString reply;
    try {
        reply = ask(inst, QStringLiteral("*ESR?"));
    } catch (const VisaError& e) {
        // As with a SCPI queue: an identified instrument that has never answered and stays silent
        // has no report to read; one that has answered once has one, and a time-out is a failure.
        if (e.status() != VI_ERROR_TMO || !identified || _events_answered)
            throw;
        _events_absent = true;
        return report;
    }
    // From now on a time-out is a real failure and is thrown on, no longer read as a missing
    // report.
    _events_answered = true;
    const std::optional<qint64> status = parse_integer(reply);
    if (!status) {
        // A reply that is no number is kept as text, and _refusal_of treats it as a refusal rather
        // than as success.
        report.unparsed = reply;
        return report;
    }
    report.status = *status;
    // The bits 32, 16, 8 and 4 add up to 60. A status of 1 shares none of them and ends here; 160
    // (128 + 32) shares 32, so the events are read.
    if (!all_events && !(report.status & TEK_ERROR_BITS))
        return report;
    // Reading the register made its events readable; "no events" is code 0 or 1.
    for (int i = 0; i < bound; ++i) {
        const QString event = ask(inst, QStringLiteral("EVMsg?"));
        const std::optional<qint64> code = tek_event_code(event);
        if (!code) {
            report.unparsed = event;
            break;
        }
        // Code 0 or 1 marks the end of the queue; the bound ends the loop if that never comes.
        if (*code == 0 || *code == 1)
            break;
        // Events that are no errors are read and dropped, so they do not count among the entries
        // compared in _read_back_group.
        if (is_tek_error(*code))
            report.errors << event;
    }
    return report;
}

Oscilloscope::Report Oscilloscope::_report(Session& inst, int bound, bool all_events)
{
    return brand == DeviceBrand::TEKTRONIX ? _tek_event_report(inst, bound, all_events)
                                           : _scpi_error_report(inst, bound);
}

QString Oscilloscope::_refusal_of(const Report& report) const
{
    // The most telling reason goes first: the oldest error entry, then the status register, then a
    // reply that could not be understood. An empty result means that nothing was refused.
    if (!report.errors.isEmpty())
        return report.errors.first();
    // Error bits but no error event to name: the register's value is the reason.
    if (report.status & TEK_ERROR_BITS)
        return QStringLiteral("*ESR? ") + QString::number(report.status);
    return report.unparsed;
}

void Oscilloscope::_drain_report_at_connect(Session& inst)
{
    // Entries found at connection are older than any setting of this driver, so they are logged
    // here instead of being blamed on the first one. A failure is just a warning and does not
    // prevent the connection.
    try {
        // Tektronix: the events of a register another program read wait in the queue too.
        log_queued_before_connect(_report(inst, CONNECT_DRAIN_REPLIES, true));
    } catch (const std::exception& e) {
        console_line(QStringLiteral("[警告] 连接前读取仪器错误队列失败: ") + error_text(e));
    }
}

// Returns the reason for a refusal, or empty when the setting was taken. A report that cannot be
// read also yields a reason, so an unknown outcome is treated like a refusal and the mirror stays
// unchanged.
QString Oscilloscope::_read_report(Session& inst)
{
    try {
        const QString refusal = _refusal_of(_report(inst, ScpiErrorQueue::MAX_ENTRIES, false));
        if (!refusal.isEmpty())
            console_line(QStringLiteral("仪器拒绝设置: ") + refusal);
        return refusal;
    } catch (const std::exception& e) {
        // The command went out: whether the scope took it is not known.
        const QString reason = QStringLiteral("结果未知: 读取仪器错误失败: ") + error_text(e);
        console_line(reason);
        return reason;
    }
}

// Used for settings outside a group; a group is judged once, in _end_group.
bool Oscilloscope::_accepted(Session& inst)
{
    const QString refusal = _read_report(inst);
    if (refusal.isEmpty())
        return true;
    _keep_refusal(refusal);
    return false;
}

// ---- settings groups ----

namespace {

const QString NAME_SEPARATOR = QStringLiteral("、");

template <typename Steps>
QString step_names(const Steps& steps)
{
    // Works for any list whose elements have a name, and joins the names with the separator used
    // in the group's messages.
    QStringList names;
    for (const auto& step : steps)
        names << step.name;
    return names.join(NAME_SEPARATOR);
}

// The query of a setting command ("TRIGger:EDGE:LEVel 0.5" -> "TRIGger:EDGE:LEVel?"); empty for a command
// without a value ("SINGle"), which has none.
QString setting_query(const QString& command)
{
    const int space = command.indexOf(QLatin1Char(' '));
    // A command without a blank yields an empty query, and so does one that starts with a blank.
    return space <= 0 ? QString() : command.left(space) + QLatin1Char('?');
}

QString setting_value(const QString& command)
{
    // Call it only for a command that setting_query has a query for: without a blank, the whole
    // command would come back as the value.
    return strip_whitespace(command.mid(command.indexOf(QLatin1Char(' ')) + 1));
}

}  // namespace

namespace scope_detail {

bool same_setting(const QString& sent, const QString& read)
{
    const auto a = parse_reply_number(sent);
    const auto b = parse_reply_number(read);
    // Numbers are compared with a relative tolerance, since the scope may round or reformat: "0.5"
    // and "5.0E-1" agree, 0.5 and 0.2 do not. Near zero the tolerance shrinks as well, so 0 and
    // 1e-12 differ.
    if (a && b)
        return *a == *b || std::fabs(*a - *b) <= 1e-9 * std::max(std::fabs(*a), std::fabs(*b));
    // Reached when at least one side is no number, so "ON" against "1" is settled here.
    const auto sa = switch_word(sent);
    const auto sb = switch_word(read);
    if (sa && sb)
        return *sa == *sb;
    // Words by their short form: the instrument answers "POS" for "POSitive", "CHAN1" for "CHANnel1".
    const auto [wa, na] = word_and_suffix(sent.toUpper());
    const auto [wb, nb] = word_and_suffix(read.toUpper());
    // The channel number must agree exactly, so "CHAN1" is not "CHAN2" although the words match.
    if (na != nb || wa.isEmpty() || wb.isEmpty())
        return wa.isEmpty() && wb.isEmpty() && na == nb;
    // Either word may be the shorter one: "POSITIVE" starts with "POS", and a short word sent may
    // be answered in full.
    return wa.startsWith(wb) || wb.startsWith(wa);
}

}  // namespace scope_detail

// The lock is taken before the group is opened and held as a member, so other threads' operations
// that take the lock cannot slip commands between the settings.
Oscilloscope::SettingsGroup::SettingsGroup(Oscilloscope& scope) : _scope(scope), _lock(scope.operation_lock())
{
    // A group inside a group belongs to the outer one.
    _open = !_scope._group;
    if (_open)
        _scope._begin_group();
}

// A group that was not ended explicitly is still settled here, so its staged changes and refusals
// are not lost.
Oscilloscope::SettingsGroup::~SettingsGroup()
{
    if (_open)
        end();
}

// Settles the group once; a second call returns the stored result. For an inner group it settles
// nothing, since the verdict falls when the outer one ends.
bool Oscilloscope::SettingsGroup::end()
{
    if (!_open)
        return _ok;
    _open = false;
    const GroupResult result = _scope._end_group();
    _ok = result.ok;
    _read_back = result.read_back;
    return _ok;
}

void Oscilloscope::_begin_group()
{
    _group = Group{};
    // Makes the first command of the group send *CLS, and the following ones leave the report
    // alone.
    _cleared = false;
}

Oscilloscope::GroupResult Oscilloscope::_end_group()
{
    // Moved out and reset first, so that the group is closed on every path below, including
    // exceptions.
    Group group = std::move(*_group);
    _group.reset();
    // After a failed write the report is not read and nothing is applied to the mirror. Settings
    // sent before it are listed as unknown, those after it as not sent.
    if (!group.send_failure.isEmpty()) {
        // What went out before the failed command: not known; what came after it: never sent.
        QString reason = group.send_failure;
        if (!group.steps.empty()) {
            const QString unknown = QStringLiteral("结果未知: ") + step_names(group.steps);
            console_line(unknown);
            reason += QStringLiteral("; ") + unknown;
        }
        if (!group.unsent.isEmpty()) {
            const QString unsent = QStringLiteral("未发送: ") + group.unsent.join(NAME_SEPARATOR);
            console_line(unsent);
            reason += QStringLiteral("; ") + unsent;
        }
        _keep_refusal(reason);
        return {};
    }
    // Nothing went out, so there is no report to read; ok is false if a setting had been declined
    // or could not be built.
    if (group.steps.empty())
        return {group.ok, false};
    QString refusal;
    try {
        auto inst = _get_instrument();
        // Thrown into the catch below, because the commands did go out and their outcome cannot be
        // learned without a session.
        if (!inst)
            throw std::runtime_error("未连接");
        const Report report = _report(*inst, ScpiErrorQueue::MAX_ENTRIES, false);
        refusal = _refusal_of(report);
        // One refusal does not say which setting it concerns, so all of them are queried back. The
        // entry count goes along to judge the settings that have no query.
        if (!refusal.isEmpty())
            return _read_back_group(*inst, group, refusal, int(report.errors.size()));
    } catch (const std::exception& e) {
        // Every command went out: whether the scope took them is not known, and nothing is read back.
        const QString reason = QStringLiteral("结果未知: ") + step_names(group.steps) +
                               QStringLiteral(" (读取仪器错误失败: ") + error_text(e) + QStringLiteral(")");
        console_line(reason);
        _keep_refusal(reason);
        return {};
    }
    // No refusal: the staged changes of all steps are applied in sending order. A group with a
    // declined setting still applies the others, but returns ok as false.
    for (const GroupStep& step : group.steps) {
        for (const Change& change : step.staged)
            _update(change);
    }
    return {group.ok, false};
}

// Sorts the steps of a refused group into three kinds: those whose value was taken, those where
// the scope holds something else, and those whose outcome stays unknown. The result is never ok;
// its second part tells whether every step could be settled.
Oscilloscope::GroupResult Oscilloscope::_read_back_group(Session& inst, Group& group, const QString& refusal,
                                                         int entries)
{
    QStringList differing;
    QStringList unread;
    // Steps sent without a value to read back ("SINGle"), taken when the differing settings account for
    // every error entry the report held.
    std::vector<const GroupStep*> unreadable;
    bool reading = true;   // the first read-back that fails ends them: no time-out per setting
    for (const GroupStep& step : group.steps) {
        bool known = true;
        bool without_query = false;   // a command of the step has no query
        bool failed = false;          // a read-back of the step failed or was not made after a failure
        QStringList read_values;
        std::vector<std::pair<const SentCommand*, QString>> replies;
        for (const SentCommand& command : step.commands) {
            const QString query = setting_query(command.text);
            // A step with several commands is known only if each of them could be read back. The
            // two flags keep apart why it is not: no query exists, or reading has failed.
            if (query.isEmpty() || !reading) {
                known = false;
                without_query = without_query || query.isEmpty();
                failed = failed || !reading;
                continue;
            }
            try {
                // The header is removed before comparing, since ":TRIGGER:A:LEVEL 0.5" would not
                // match the value "0.5".
                const QString reply = without_header(inst.query(query));
                if (!same_setting(setting_value(command.text), reply))
                    read_values << reply;
                // Matching replies are collected too: if one command of the step differs, the
                // mirror takes the scope's answers for the whole step instead of the staged
                // values.
                replies.emplace_back(&command, reply);
            } catch (const std::exception& e) {
                console_line(QStringLiteral("读回设置失败: ") + query + QStringLiteral(": ") + error_text(e));
                // After one failed query the remaining steps are not asked, and they end as
                // unknown.
                reading = false;
                known = false;
                failed = true;
            }
        }
        if (!read_values.isEmpty()) {
            // The mirror takes what the instrument holds.
            for (const auto& entry : replies) {
                const SentCommand& command = *entry.first;
                const QString& reply = entry.second;
                // Without a reader the difference is only reported; the mirror is not changed for
                // that command.
                if (!command.reader)
                    continue;
                try {
                    _update([&](ScopeSettings& s) { command.reader(s, reply); });
                } catch (const std::exception& e) {
                    console_line(QStringLiteral("读回设置失败: ") + command.text + QStringLiteral(": ") + error_text(e));
                    known = false;
                }
            }
            differing << step.name + QStringLiteral(" (读回 ") + read_values.join(QStringLiteral(", ")) +
                             QStringLiteral(")");
        } else if (known) {
            for (const Change& change : step.staged)
                _update(change);
        }
        if (!known && read_values.isEmpty()) {
            // A step whose read-back failed is unknown for good. One that merely has no query gets
            // a second chance below.
            if (without_query && !failed)
                unreadable.push_back(&step);
            else
                unread << step.name;
        }
    }
    // Say the report held one error, the scale reads back differently and "SINGle" was sent too.
    // One difference explains the one entry, so the single acquisition counts as taken. With two
    // entries, one is unexplained and "SINGle" is listed as unknown. A refusal known only from the
    // status register has zero entries and settles nothing.
    if (!unreadable.empty() && entries > 0 && differing.size() == entries) {
        for (const GroupStep* step : unreadable) {
            for (const Change& change : step->staged)
                _update(change);
        }
    } else {
        for (const GroupStep* step : unreadable)
            unread << step->name;
    }
    // Where no read-back differs, the refusal is the group's.
    QString reason = differing.isEmpty() ? refusal : differing.join(NAME_SEPARATOR) + QStringLiteral(": ") + refusal;
    if (!unread.isEmpty())
        reason += QStringLiteral("; 结果未知: ") + unread.join(NAME_SEPARATOR);
    // One line names the differing settings with the values read back, then the instrument's
    // words, then the settings whose outcome is unknown.
    console_line(QStringLiteral("仪器拒绝设置: ") + reason);
    _keep_refusal(reason);
    return {false, unread.isEmpty()};
}

QString Oscilloscope::take_refusal()
{
    auto lock = operation_lock();
    // Reading the reason also empties it, which makes room for the next one.
    return std::exchange(_refusal, QString());
}

// ---- trigger mode, type, edge ----

namespace {

using WordMap = std::initializer_list<std::pair<const char*, const char*>>;

// Exact look-up; a word that is no key passes unchanged.
QString mapped(const QString& word, WordMap map)
{
    // The map is an initializer_list whose elements live only as long as the call's braces, so it
    // must not be stored for later use.
    for (const auto& [key, value] : map) {
        if (word == QLatin1String(key))
            return QString::fromLatin1(value);
    }
    return word;
}

// The word sent for a mirror word; a word that is no mirror word passes unchanged.
QString mapped(const QString& word, const WordPairs& pairs)
{
    // This overload takes pairs that can be kept. The setters use them forwards here and backwards
    // in mirror_word, so one table serves both directions.
    for (const auto& [mirror, sent] : pairs) {
        if (word == mirror)
            return sent;
    }
    return word;
}

const QStringList TRIGGER_TYPES = {"EDGE", "PULSE", "VIDEO", "SLOPE", "PATTERN", "DURATION", "TIMEOUT", "RUNT"};
// Used for all brands but Tektronix, which is sent the caller's word unchanged.
const WordPairs KS_TRIGGER_TYPES = {{"EDGE", "EDGE"},         {"PULSE", "PULSe"},       {"VIDEO", "VIDeo"},
                                    {"SLOPE", "SLOPe"},       {"PATTERN", "PATTern"},   {"DURATION", "DURation"},
                                    {"TIMEOUT", "TIMeout"},   {"RUNT", "RUNT"}};

}  // namespace

bool Oscilloscope::set_trigger_mode(const QString& mode)
{
    return _setter("设置触发模式失败: ", [&](Session& inst) {
        const QString upper = mode.toUpper();
        // A single sweep arms one acquisition. A Keysight sweep is AUTO or NORMal only: its single
        // trigger is the single acquisition itself, which has no query to read back.
        const bool arms = brand != DeviceBrand::TEKTRONIX && upper == QLatin1String("SINGLE");
        const bool keysight_single = arms && brand == DeviceBrand::KEYSIGHT;
        const WordPairs sweep = brand == DeviceBrand::TEKTRONIX
                                    ? same_words({"AUTO", "NORMAL", "SINGLE"})
                                    : WordPairs{{"AUTO", "AUTO"}, {"NORMAL", "NORM"}, {"SINGLE", "SINGle"}};
        // Three ways out: Tektronix gets the mode word, a Keysight single becomes the bare
        // "SINGle", and the rest goes to the sweep, where "NORMAL" is sent as "NORM".
        if (brand == DeviceBrand::TEKTRONIX)
            _send(inst, "TRIGGER:A:MODE " + upper);
        else if (keysight_single)
            _send(inst, QStringLiteral("SINGle"));
        else   // the sweep has its own header; "TRIGger:MODE" names the trigger type
            _send(inst, "TRIGger:SWEep " + mapped(upper, sweep));
        // "SINGle" has no query, so a reader could never be called for it. In a refused group the
        // entry count in _read_back_group decides about this step.
        if (!keysight_single)
            _stage_read([sweep, arms](ScopeSettings& s, const QString& r) {
                s.trigger_mode = mirror_word(r, sweep);
                if (arms && s.trigger_mode == QLatin1String("SINGLE"))
                    s.acquisition_mode = "SINGLE";   // a single sweep the scope holds has armed
            });
        // Staged for every brand and applied if the setting was taken; the reader above is the
        // alternative for a differing read-back.
        _stage([=](ScopeSettings& s) {
            s.trigger_mode = upper;
            if (arms)
                s.acquisition_mode = "SINGLE";
        });
        return true;
    });
}

bool Oscilloscope::set_trigger_type(const QString& trig_type)
{
    return _setter("设置触发类型失败: ", [&](Session& inst) {
        if (brand == DeviceBrand::TEKTRONIX) {
            _send(inst, "TRIGGER:A:TYPE " + trig_type);
            // Staged before the second command below, so that the reader stays with TYPE and never
            // receives the reply about the pulse class.
            _stage_read([](ScopeSettings& s, const QString& r) { s.trigger_type = mirror_word(r, same_words(TRIGGER_TYPES)); });
            // Where width triggering has its own commands, PULSE covers several classes, so the
            // width class is chosen along with it.
            if (trig_type.toUpper() == QLatin1String("PULSE") && _tek_uses_pulsewidth())
                _send(inst, QStringLiteral("TRIGGER:A:PULSE:CLASS WIDTH"));
        } else {
            _send(inst, "TRIGger:MODE " + mapped(trig_type, KS_TRIGGER_TYPES));
            _stage_read([](ScopeSettings& s, const QString& r) { s.trigger_type = mirror_word(r, KS_TRIGGER_TYPES); });
        }
        _stage([=](ScopeSettings& s) { s.trigger_type = trig_type; });
        return true;
    });
}

bool Oscilloscope::set_trigger_source(const QString& source)
{
    return _setter("设置触发源失败: ", [&](Session& inst) {
        // Throws for a malformed channel such as "CHx" before anything is sent.
        const QString name = _source_name(source);
        _send(inst, (brand == DeviceBrand::TEKTRONIX ? "TRIGGER:A:EDGE:SOURCE " : "TRIGger:EDGE:SOURce ") + name);
        // The mirror keeps the caller's word, for instance "CH2", not the brand's name that was
        // sent.
        _stage([=](ScopeSettings& s) { s.trigger_source = source; });
        _stage_read([](ScopeSettings& s, const QString& r) { s.trigger_source = mirror_source(r); });
        return true;
    });
}

bool Oscilloscope::set_trigger_level(const ConfigValue& level)
{
    return _setter("设置触发电平失败: ", [&](Session& inst) {
        // number_text runs before _send is entered, so a level that is no number sends nothing.
        _send(inst, (brand == DeviceBrand::TEKTRONIX ? "TRIGGER:A:LEVEL " : "TRIGger:EDGE:LEVel ") + number_text(level));
        _stage([=](ScopeSettings& s) { s.trigger_level = level; });
        _stage_read([](ScopeSettings& s, const QString& r) { s.trigger_level = read_value(r); });
        return true;
    });
}

bool Oscilloscope::set_trigger_slope(const QString& slope)
{
    return _setter("设置触发边沿失败: ", [&](Session& inst) {
        const QString upper = slope.toUpper();
        // "RISING" goes out as "RISE" or "POSitive". The reader holds a copy of these pairs,
        // because it may run at the end of the group, when this variable is gone.
        const WordPairs slopes = brand == DeviceBrand::TEKTRONIX
                                     ? WordPairs{{"RISING", "RISE"}, {"FALLING", "FALL"}, {"BOTH", "BOTH"}}
                                     : WordPairs{{"RISING", "POSitive"}, {"FALLING", "NEGative"}, {"BOTH", "EITHER"}};
        _send(inst, (brand == DeviceBrand::TEKTRONIX ? "TRIGGER:A:EDGE:SLOPE " : "TRIGger:EDGE:SLOPe ") +
                        mapped(upper, slopes));
        _stage([=](ScopeSettings& s) { s.trigger_slope = upper; });
        _stage_read([slopes](ScopeSettings& s, const QString& r) { s.trigger_slope = mirror_word(r, slopes); });
        return true;
    });
}

bool Oscilloscope::set_trigger_coupling(const QString& coupling)
{
    return _setter("设置触发耦合失败: ", [&](Session& inst) {
        const QString upper = coupling.toUpper();
        // The mirror has one set of words for all brands. "LFREJ" is sent as "LFReject" outside
        // Tektronix, and a reply "LFR" is led back to "LFREJ" through the same pairs.
        const WordPairs couplings = brand == DeviceBrand::TEKTRONIX
                                        ? same_words({"DC", "AC", "LFREJ", "HFREJ"})
                                        : WordPairs{{"DC", "DC"}, {"AC", "AC"}, {"LFREJ", "LFReject"}, {"HFREJ", "HFReject"}};
        _send(inst, (brand == DeviceBrand::TEKTRONIX ? "TRIGGER:A:EDGE:COUPLING " : "TRIGger:COUPling ") +
                        mapped(upper, couplings));
        _stage([=](ScopeSettings& s) { s.trigger_coupling = upper; });
        _stage_read([couplings](ScopeSettings& s, const QString& r) { s.trigger_coupling = mirror_word(r, couplings); });
        return true;
    });
}

// ---- pulse and video ----

namespace {

// The pulse commands differ more finely than the brands do: there are two Tektronix forms, chosen
// by _tek_uses_pulsewidth.
enum class PulseDialect { TEK_PULSEWIDTH, TEK_PULSE, KEYSIGHT, OTHER };

}  // namespace

namespace {

PulseDialect pulse_dialect(const Oscilloscope& scope)
{
    if (scope.brand == DeviceBrand::TEKTRONIX)
        return scope._tek_uses_pulsewidth() ? PulseDialect::TEK_PULSEWIDTH : PulseDialect::TEK_PULSE;
    return scope.brand == DeviceBrand::KEYSIGHT ? PulseDialect::KEYSIGHT : PulseDialect::OTHER;
}

}  // namespace

bool Oscilloscope::set_trigger_pulse_condition(const QString& condition)
{
    return _setter("设置脉冲触发条件失败: ", [&](Session& inst) {
        const QString upper = condition.toUpper();
        // The caller's six words are translated per dialect; "GREATER" becomes "MOREthan", "MORE"
        // or "GREATER". A word outside the table is passed on unchanged and left for the
        // instrument to judge.
        switch (pulse_dialect(*this)) {
        case PulseDialect::TEK_PULSEWIDTH:
            _send(inst, "TRIGGER:A:PULSEWidth:WHEn " + mapped(upper, {{"LESS", "LESSthan"},
                                                                     {"GREATER", "MOREthan"},
                                                                     {"EQUAL", "EQual"},
                                                                     {"UNEQUAL", "UNEQual"},
                                                                     {"WITHIN", "WIThin"},
                                                                     {"OUTSIDE", "OUTside"}}));
            break;
        case PulseDialect::TEK_PULSE:
            _send(inst, "TRIGGER:A:PULSE:WHEN " + mapped(upper, {{"LESS", "LESS"},
                                                                {"GREATER", "MORE"},
                                                                {"EQUAL", "EQUAL"},
                                                                {"UNEQUAL", "NOTEQUAL"},
                                                                {"WITHIN", "WITHIN"},
                                                                {"OUTSIDE", "OUTSIDE"}}));
            break;
        case PulseDialect::KEYSIGHT:
            _send(inst, "TRIGger:PULSe:WHEN " + mapped(upper, {{"LESS", "LESS"},
                                                              {"GREATER", "GREATER"},
                                                              {"EQUAL", "OCCURring"},
                                                              {"UNEQUAL", "NOT"},
                                                              {"WITHIN", "WITHIN"},
                                                              {"OUTSIDE", "OUT"}}));
            break;
        case PulseDialect::OTHER:
            if (upper == QLatin1String("WITHIN") || upper == QLatin1String("OUTSIDE")) {
                console_line("RIGOL不支持脉冲条件 " + upper + "，已忽略");
                // Declined before anything is sent. Outside a group the setter just returns false;
                // inside one it marks the group as failed, and the later settings still go out.
                return false;
            }
            _send(inst, "TRIGger:PULSe:WHEN " +
                       mapped(upper, {{"LESS", "LESS"}, {"GREATER", "GREATER"}, {"EQUAL", "OCCURring"}, {"UNEQUAL", "NOT"}}));
            break;
        }
        return true;
    });
}

bool Oscilloscope::set_trigger_pulse_polarity(const QString& polarity)
{
    return _setter("设置脉冲触发极性失败: ", [&](Session& inst) {
        const QString upper = polarity.toUpper();
        // The older Tektronix form below gets the full upper-case word, the other dialects this
        // mixed-case one.
        const QString word = mapped(upper, {{"POSITIVE", "POSitive"}, {"NEGATIVE", "NEGative"}});
        switch (pulse_dialect(*this)) {
        case PulseDialect::TEK_PULSEWIDTH:
            _send(inst, "TRIGGER:A:PULSEWidth:POLarity " + word);
            break;
        case PulseDialect::TEK_PULSE:
            _send(inst, "TRIGGER:A:PULSE:POLarity " + upper);
            break;
        default:
            _send(inst, "TRIGger:PULSe:POLarity " + word);
        }
        return true;
    });
}

bool Oscilloscope::set_trigger_pulse_level(const ConfigValue& level)
{
    // On Tektronix this is the same header set_trigger_level uses, so the two overwrite each other
    // there. The mirrored trigger_level does not follow a level written this way.
    return _write_by_brand("TRIGGER:A:LEVEL ", "TRIGger:PULSe:LEVel ", "TRIGger:LEVel ", level,
                           "设置脉冲触发电平失败: ");
}

bool Oscilloscope::set_trigger_pulse_source(const QString& source)
{
    return _setter("设置脉冲触发源失败: ", [&](Session& inst) {
        const QString name = _source_name(source);
        // The source is set under the pulse header, apart from the edge source, and the mirrored
        // trigger_source is left alone.
        switch (pulse_dialect(*this)) {
        case PulseDialect::TEK_PULSEWIDTH:
            _send(inst, "TRIGGER:A:PULSEWidth:SOUrce " + name);
            break;
        case PulseDialect::TEK_PULSE:
            _send(inst, "TRIGGER:A:PULSE:SOURCE " + name);
            break;
        default:
            _send(inst, "TRIGger:PULSe:SOURce " + name);
        }
        return true;
    });
}

namespace {

// The width header of a pulse dialect; empty: refused on other brands.
QString width_header(PulseDialect d, const char* pulsewidth, const char* pulse, const char* keysight, const char* other)
{
    // The headers end in a blank so that a number can follow directly. An empty one for the last
    // dialect is how width_limit learns that the setting does not exist there.
    switch (d) {
    case PulseDialect::TEK_PULSEWIDTH: return QString::fromLatin1(pulsewidth);
    case PulseDialect::TEK_PULSE: return QString::fromLatin1(pulse);
    case PulseDialect::KEYSIGHT: return QString::fromLatin1(keysight);
    default: return QString::fromLatin1(other);
    }
}

}  // namespace

bool Oscilloscope::set_trigger_pulse_width(const ConfigValue& width)
{
    return _setter("设置脉冲宽度失败: ", [&](Session& inst) {
        // Every dialect has a header here, so unlike the two limits this setting is not declined
        // for any brand.
        _send(inst, width_header(pulse_dialect(*this), "TRIGGER:A:PULSEWidth:WIDth ", "TRIGGER:A:PULSE:WIDTH ",
                                "TRIGger:PULSe:WIDTh ", "TRIGger:PULSe:WIDTh ") +
                   number_text(width));
        return true;
    });
}

namespace {

// The width limits: refused on other brands with the one line every refusal prints.
template <typename Setter>
bool width_limit(Setter&& setter, const QString& failure_prefix, const char* pulsewidth, const char* pulse,
                 const char* keysight, const Oscilloscope& scope, const ConfigValue& width)
{
    // The caller passes in _setter wrapped as a lambda, and the body receives a function that
    // sends one command. So this free function builds the command while locking, reporting and
    // error handling stay in _setter.
    return setter(failure_prefix, [&](auto&& send) {
        const QString header = width_header(pulse_dialect(scope), pulsewidth, pulse, keysight, "");
        // Returning false without sending makes _setter report failure, and a group is marked as
        // failed.
        if (header.isEmpty()) {
            console_line(QStringLiteral("RIGOL不支持脉冲宽度范围设置，已忽略"));
            return false;
        }
        send(header + number_text(width));
        return true;
    });
}

}  // namespace

bool Oscilloscope::set_trigger_pulse_width_lower(const ConfigValue& width)
{
    // The outer lambda enters _setter, the inner one gives the body a way to call _send on the
    // session _setter obtained. Both capture by reference, which holds because they run before
    // this call returns.
    return width_limit([this](const QString& prefix, auto&& body) {
                           return _setter(prefix, [&](Session& inst) {
                               return body([&](const QString& command) { _send(inst, command); });
                           });
                       },
                       "设置脉冲宽度下限失败: ", "TRIGGER:A:PULSEWidth:LOWLimit ", "TRIGGER:A:PULSE:LOWER ",
                       "TRIGger:PULSe:LOWer ", *this, width);
}

bool Oscilloscope::set_trigger_pulse_width_upper(const ConfigValue& width)
{
    // Built as for the lower limit. The two limits are sent independently, and their order is not
    // compared here.
    return width_limit([this](const QString& prefix, auto&& body) {
                           return _setter(prefix, [&](Session& inst) {
                               return body([&](const QString& command) { _send(inst, command); });
                           });
                       },
                       "设置脉冲宽度上限失败: ", "TRIGGER:A:PULSEWidth:HIGHLimit ", "TRIGGER:A:PULSE:UPPER ",
                       "TRIGger:PULSe:UPPer ", *this, width);
}

bool Oscilloscope::set_trigger_video_standard(const QString& standard)
{
    return _setter("设置视频标准失败: ", [&](Session& inst) {
        // The standard is passed on exactly as given, with no change of case and no translation.
        _send(inst, (brand == DeviceBrand::TEKTRONIX ? "TRIGGER:A:VIDEO:STANDARD " : "TRIGger:VIDeo:STANdard ") +
                   standard);
        return true;
    });
}

bool Oscilloscope::set_trigger_video_source(const QString& source)
{
    return _setter("设置视频触发源失败: ", [&](Session& inst) {
        // The channel name is translated as for the edge source, but nothing is staged.
        const QString name = _source_name(source);
        _send(inst, (brand == DeviceBrand::TEKTRONIX ? "TRIGGER:A:VIDEO:SOURCE " : "TRIGger:VIDeo:SOURce ") + name);
        return true;
    });
}

bool Oscilloscope::set_trigger_video_line(const ConfigValue& line)
{
    return _write_by_brand("TRIGGER:A:VIDEO:LINE ", "TRIGger:VIDeo:LINes ", "TRIGger:VIDeo:LINes ", line,
                           "设置视频行号失败: ");
}

// ---- slope, duration, timeout, runt ----

bool Oscilloscope::_set_trigger_type_source(const QString& trig_type_short, const QString& source)
{
    // The type becomes part of the failure text, so that a group's messages can tell the sources
    // apart: "SLOPE" gives the name "触发源(SLOPE)". It is also inserted into the command, so it must
    // be a header word of the instrument.
    return _setter("设置触发源(" + trig_type_short + ")失败: ", [&](Session& inst) {
        const QString name = _source_name(source);
        if (brand == DeviceBrand::TEKTRONIX)
            _send(inst, "TRIGGER:A:" + trig_type_short + ":SOURCE " + name);
        else
            _send(inst, "TRIGger:" + trig_type_short + ":SOURce " + name);
        return true;
    });
}

bool Oscilloscope::set_trigger_slope_source(const QString& source)
{
    return _set_trigger_type_source("SLOPE", source);
}

bool Oscilloscope::set_trigger_duration_source(const QString& source)
{
    return _set_trigger_type_source("DURATION", source);
}

bool Oscilloscope::set_trigger_timeout_source(const QString& source)
{
    return _set_trigger_type_source("TIMEOUT", source);
}

bool Oscilloscope::set_trigger_runt_source(const QString& source)
{
    return _set_trigger_type_source("RUNT", source);
}

bool Oscilloscope::set_trigger_slope_level(const ConfigValue& level)
{
    // Only the Keysight header is specific to this trigger type. On the other brands the slope,
    // duration, timeout and runt levels share one header, so the last one written holds.
    return _write_by_brand("TRIGGER:A:LEVEL ", "TRIGger:SLOPe:LEVel ", "TRIGger:LEVel ", level,
                           "设置斜率触发电平失败: ");
}

bool Oscilloscope::set_trigger_duration_level(const ConfigValue& level)
{
    return _write_by_brand("TRIGGER:A:LEVEL ", "TRIGger:DURation:LEVel ", "TRIGger:LEVel ", level,
                           "设置持续触发电平失败: ");
}

bool Oscilloscope::set_trigger_timeout_level(const ConfigValue& level)
{
    return _write_by_brand("TRIGGER:A:LEVEL ", "TRIGger:TIMeout:LEVel ", "TRIGger:LEVel ", level,
                           "设置超时触发电平失败: ");
}

bool Oscilloscope::set_trigger_runt_level(const ConfigValue& level)
{
    return _write_by_brand("TRIGGER:A:LEVEL ", "TRIGger:RUNT:LEVel ", "TRIGger:LEVel ", level,
                           "设置矮脉冲触发电平失败: ");
}

bool Oscilloscope::set_trigger_slope_upper(const ConfigValue& level)
{
    // This limit has its own header on every brand, so it does not collide with the shared trigger
    // level.
    return _write_by_brand("TRIGGER:A:SLOPE:UPPERlevel ", "TRIGger:SLOPe:UPPERlevel ", "TRIGger:SLOPe:UPPERlevel ",
                           level, "设置斜率上限电平失败: ");
}

bool Oscilloscope::set_trigger_slope_lower(const ConfigValue& level)
{
    return _write_by_brand("TRIGGER:A:SLOPE:LOWERlevel ", "TRIGger:SLOPe:LOWERlevel ", "TRIGger:SLOPe:LOWERlevel ",
                           level, "设置斜率下限电平失败: ");
}

bool Oscilloscope::set_trigger_slope_time(const ConfigValue& time_s)
{
    return _write_by_brand("TRIGGER:A:SLOPE:TIME ", "TRIGger:SLOPe:TIMe ", "TRIGger:SLOPe:TIMe ", time_s,
                           "设置斜率时间失败: ");
}

bool Oscilloscope::set_trigger_slope_condition(const QString& condition)
{
    return _setter("设置斜率条件失败: ", [&](Session& inst) {
        // Tektronix uses the caller's words as they are; the others are sent "POSitive" for "RISE"
        // and "NEGative" for "FALL".
        const QString upper = condition.toUpper();
        if (brand == DeviceBrand::TEKTRONIX)
            _send(inst, "TRIGGER:A:SLOPE:SLOPe " + mapped(upper, {{"RISE", "RISE"}, {"FALL", "FALL"}, {"EITHER", "EITHER"}}));
        else
            _send(inst, "TRIGger:SLOPe:SLOPe " +
                       mapped(upper, {{"RISE", "POSitive"}, {"FALL", "NEGative"}, {"EITHER", "EITHER"}}));
        return true;
    });
}

bool Oscilloscope::set_trigger_duration_time(const ConfigValue& time_s)
{
    return _write_by_brand("TRIGGER:A:DURATION:TIME ", "TRIGger:DURation:TIMe ", "TRIGger:DURation:TIMe ", time_s,
                           "设置持续时间失败: ");
}

bool Oscilloscope::set_trigger_duration_condition(const QString& condition)
{
    return _setter("设置持续时间条件失败: ", [&](Session& inst) {
        // Sent in upper case without a table, so the caller has to use words the instrument knows.
        _send(inst, (brand == DeviceBrand::TEKTRONIX ? "TRIGGER:A:DURATION:WHEN " : "TRIGger:DURation:WHEN ") +
                   condition.toUpper());
        return true;
    });
}

bool Oscilloscope::set_trigger_timeout_time(const ConfigValue& time_s)
{
    return _write_by_brand("TRIGGER:A:TIMEOUT:TIME ", "TRIGger:TIMeout:TIMe ", "TRIGger:TIMeout:TIMe ", time_s,
                           "设置超时时间失败: ");
}

bool Oscilloscope::set_trigger_runt_upper(const ConfigValue& level)
{
    return _write_by_brand("TRIGGER:A:RUNT:UPPERlevel ", "TRIGger:RUNT:UPPERlevel ", "TRIGger:RUNT:UPPERlevel ", level,
                           "设置矮脉冲上限失败: ");
}

bool Oscilloscope::set_trigger_runt_lower(const ConfigValue& level)
{
    return _write_by_brand("TRIGGER:A:RUNT:LOWERlevel ", "TRIGger:RUNT:LOWERlevel ", "TRIGger:RUNT:LOWERlevel ", level,
                           "设置矮脉冲下限失败: ");
}

bool Oscilloscope::set_trigger_runt_condition(const QString& condition)
{
    return _setter("设置矮脉冲条件失败: ", [&](Session& inst) {
        // The condition is sent as a polarity, in upper case and untranslated.
        _send(inst, (brand == DeviceBrand::TEKTRONIX ? "TRIGGER:A:RUNT:POLarity " : "TRIGger:RUNT:POLarity ") +
                   condition.toUpper());
        return true;
    });
}

// ---- pattern ----

bool Oscilloscope::set_trigger_pattern(const std::vector<std::pair<int, QString>>& channel_patterns,
                                       const QString& logic)
{
    // All commands of a pattern form one setting: outside a group a single report covers them, and
    // a refusal of any one fails the whole call.
    return _setter("设置码型触发失败: ", [&](Session& inst) {
        const QString upper = logic.toUpper();
        if (brand == DeviceBrand::TEKTRONIX) {
            // Two channels give three commands: one input line per channel, then the logic type
            // once.
            for (const auto& [channel, pattern] : channel_patterns)
                _send(inst, "TRIGGER:A:LOGIC:INPUT:" + _ch_name(channel) + " " + pattern);
            _send(inst, "TRIGGER:A:LOGIC:TYPE " + upper);
        } else {
            // Here the condition is sent ahead of each channel, so two channels give four
            // commands. An "X" is spelled out as "DONTCare", whereas the Tektronix branch sends it
            // as given.
            for (const auto& [channel, pattern] : channel_patterns) {
                _send(inst, "TRIGger:PATTern:CONDition " + upper);
                _send(inst, "TRIGger:PATTern:" + _ch_name(channel) + " " +
                           (pattern == QLatin1String("X") ? QStringLiteral("DONTCare") : pattern));
            }
        }
        return true;
    });
}
