// Oscilloscope driver: construction, session access, channel names, the mirrored settings and the
// capability tables.
#include "devices/oscilloscope.h"

#include "common/console.h"
#include "devices/oscilloscope_common.h"
#include "platform/visa/session.h"

ConfigRecord ScopeChannelSettings::to_record() const
{
    // These fields and those in operator== below are listed by hand, so a field added to the
    // struct must go into both or it is neither reported nor compared.
    ConfigRecord r;
    r.set("enabled", enabled);
    r.set("coupling", coupling);
    r.set("scale", scale);
    r.set("offset", offset);
    r.set("bandwidth", bandwidth);
    r.set("probe", probe);
    return r;
}

bool ScopeChannelSettings::operator==(const ScopeChannelSettings& o) const
{
    // Bandwidth is compared as the caller spelled it: "FULL" and "full" count as different
    // settings even if they mean the same to an instrument.
    return enabled == o.enabled && coupling == o.coupling && scale == o.scale && offset == o.offset &&
           bandwidth == o.bandwidth && probe == o.probe;
}

ScopeSettings::ScopeSettings()
{
    // Channels 1 and 2 (index 0 and 1) start enabled; 3 and 4 keep the struct's false.
    for (int i = 0; i < CHANNELS; ++i)
        channels[size_t(i)].enabled = i + 1 <= 2;
}

// ---- capability table ----

void ScopeCapabilities::set(const QString& key, Value value)
{
    // A linear search keeps the entries in first-insertion order, which keys() reports. Equality
    // compares the vectors, so two tables with the same pairs inserted in another order are not
    // equal.
    for (auto& item : _items) {
        if (item.first == key) {
            item.second = std::move(value);
            return;
        }
    }
    _items.emplace_back(key, std::move(value));
}

bool ScopeCapabilities::contains(const QString& key) const
{
    // Presence only: a key that holds false or an empty list is contained, though
    // Oscilloscope::has_capability() answers false for it.
    return get(key).has_value();
}

std::optional<ScopeCapabilities::Value> ScopeCapabilities::get(const QString& key) const
{
    for (const auto& item : _items) {
        if (item.first == key)
            return item.second;
    }
    return std::nullopt;
}

QStringList ScopeCapabilities::keys() const
{
    QStringList out;
    for (const auto& item : _items)
        out << item.first;
    return out;
}

namespace {

// The stored alternative must be exactly T, with no conversion between kinds. Asking for an
// integer under "auto_setup", which holds a bool, yields the default rather than 1. The result is
// a copy because callers pass a temporary optional, and a reference into it would dangle.
template <typename T>
T typed_or(const std::optional<ScopeCapabilities::Value>& v, const T& def)
{
    if (v) {
        if (const T* p = std::get_if<T>(&*v))
            return *p;
    }
    return def;
}

}  // namespace

qint64 ScopeCapabilities::get_int(const QString& key, qint64 def) const
{
    return typed_or<qint64>(get(key), def);
}

bool ScopeCapabilities::get_bool(const QString& key, bool def) const
{
    return typed_or<bool>(get(key), def);
}

std::optional<QString> ScopeCapabilities::get_text(const QString& key) const
{
    // With no default to fall back on, none stands both for an absent key and for a value of
    // another kind; a stored empty text is still returned as a text.
    const auto v = get(key);
    if (v) {
        if (const QString* p = std::get_if<QString>(&*v))
            return *p;
    }
    return std::nullopt;
}

QString ScopeCapabilities::get_text(const QString& key, const QString& def) const
{
    return typed_or<QString>(get(key), def);
}

QStringList ScopeCapabilities::get_list(const QString& key, const QStringList& def) const
{
    return typed_or<QStringList>(get(key), def);
}

ScopeCapabilities::IntList ScopeCapabilities::get_int_list(const QString& key, const IntList& def) const
{
    return typed_or<IntList>(get(key), def);
}

// ---- measurement batch ----

ScopeMeasurementBatch::ScopeMeasurementBatch(const QStringList& keys)
{
    // Presetting every key to none means an item whose measurement never arrives still shows up in
    // the result. Going through set() folds repeats: Vpp, Freq, Vpp gives two entries, Vpp first.
    for (const QString& k : keys)
        set(k, std::nullopt);
}

void ScopeMeasurementBatch::set(const QString& key, std::optional<double> value)
{
    // Passing none for a present key overwrites an earlier number, so a later failure of the same
    // item wipes its value.
    for (auto& item : _items) {
        if (item.first == key) {
            item.second = value;
            return;
        }
    }
    _items.emplace_back(key, value);
}

bool ScopeMeasurementBatch::contains(const QString& key) const
{
    for (const auto& item : _items) {
        if (item.first == key)
            return true;
    }
    return false;
}

std::optional<double> ScopeMeasurementBatch::get(const QString& key) const
{
    // None is ambiguous here, since a key that was never requested looks like one that was not
    // measured; contains() tells them apart.
    for (const auto& item : _items) {
        if (item.first == key)
            return item.second;
    }
    return std::nullopt;
}

QStringList ScopeMeasurementBatch::keys() const
{
    QStringList out;
    for (const auto& item : _items)
        out << item.first;
    return out;
}

// ---- driver core ----

Oscilloscope::Oscilloscope(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string)
    : BaseDevice(std::move(resource_manager), resource_string), _capabilities(_default_capabilities())
{
    device_type = DeviceType::OSCILLOSCOPE;
}

Oscilloscope::~Oscilloscope() = default;

QString Oscilloscope::class_name() const
{
    return QStringLiteral("Oscilloscope");
}

std::shared_ptr<Session> Oscilloscope::_get_instrument()
{
    // A session object may exist while the state is not CONNECTED, so both are checked and callers
    // need only test for null.
    auto inst = instrument();
    if (!inst || state.load() != DeviceState::CONNECTED)
        return nullptr;
    try {
        // Every fetch puts the time-out back to the default, so an operation that needs a longer
        // one must set it after this call, not before.
        inst->set_timeout_ms(scope_detail::DEFAULT_TIMEOUT_MS);
    } catch (...) {
        // A session that refuses the time-out is still usable.
    }
    return inst;
}

QString Oscilloscope::_ch_name(int channel) const
{
    // Channel 2 becomes "CH2" for Tektronix and "CHANnel2" for every other brand. The number is
    // not range-checked here, so callers must do that.
    const QString n = QString::number(channel);
    return brand == DeviceBrand::TEKTRONIX ? QStringLiteral("CH") + n : QStringLiteral("CHANnel") + n;
}

QStringList Oscilloscope::get_supported_functions()
{
    return {"CHANNEL_CONTROL", "TIMEBASE", "TRIGGER", "RUN", "STOP", "SINGLE", "AUTO_SETUP", "MEASURE",
            "SCREENSHOT", "WAVEFORM_DATA"};
}

bool Oscilloscope::connect()
{
    // Held until return, so no other thread's command can slip between the base connect, the
    // header switch and the reading of the report.
    auto lock = operation_lock();
    if (!BaseDevice::connect())
        return false;
    // The session is taken directly rather than through _get_instrument(), which would also change
    // its time-out. With no session there is nothing to set up, and the base class's success
    // stands.
    auto inst = instrument();
    if (!inst)
        return true;
    if (brand == DeviceBrand::TEKTRONIX) {
        // Left on by another program, headers would make every reply unreadable as a value.
        try {
            // This has to precede the drain below, which parses the instrument's replies. A
            // failure is only printed and the connection is kept.
            inst->write(QStringLiteral("HEADER OFF"));
        } catch (const std::exception& e) {
            console_line(QStringLiteral("[警告] 关闭应答头失败 (HEADER OFF): ") + scope_detail::error_text(e));
        }
    }
    // Without an identity the dialect of the report is not known, and a silent instrument would cost
    // another time-out.
    if (identified)
        _drain_report_at_connect(*inst);
    return true;
}

bool Oscilloscope::reset()
{
    auto lock = operation_lock();
    try {
        auto inst = _get_instrument();
        if (!inst)
            return false;
        // True means the command was written; completion is not waited for or queried.
        inst->write(QStringLiteral("*RST"));
        return true;
    } catch (...) {
        return false;
    }
}

bool Oscilloscope::self_test()
{
    auto lock = operation_lock();
    try {
        auto inst = _get_instrument();
        if (!inst)
            return false;
        // IEEE 488.2 defines 0 as a passed self-test. The reply is stripped first because a line
        // terminator would break the exact comparison; any other reply, or an exception such as a
        // time-out, counts as failed.
        return strip_whitespace(inst->query(QStringLiteral("*TST?"))) == QLatin1String("0");
    } catch (...) {
        return false;
    }
}

ScopeSettings Oscilloscope::settings() const
{
    std::lock_guard<std::mutex> guard(_settings_mutex);
    return _settings;
}

std::optional<ScopeChannelSettings> Oscilloscope::channel_settings(int channel) const
{
    // The array index is unchecked, so this test is what keeps channel 0 or 5 from reading outside
    // it; channel 4 maps to index 3.
    if (channel < 1 || channel > MAX_CHANNELS)
        return std::nullopt;
    std::lock_guard<std::mutex> guard(_settings_mutex);
    return _settings.channels[size_t(channel - 1)];
}

void Oscilloscope::_update(const std::function<void(ScopeSettings&)>& change)
{
    // The callback runs with the mutex held, and the mutex is not recursive: a change that called
    // settings() or channel_settings() would deadlock. It should only alter the reference it is
    // given.
    std::lock_guard<std::mutex> guard(_settings_mutex);
    change(_settings);
}

// ---- capability tables ----

namespace {

using IntList = ScopeCapabilities::IntList;

// Shared by the brand tables and the model refinements, so an edit here reaches every model that
// uses the six conditions.
const QStringList SIX_PULSE_CONDITIONS = {"LESS", "GREATER", "EQUAL", "UNEQUAL", "WITHIN", "OUTSIDE"};
const QStringList TWO_CHANNEL_SOURCES = {"CH1", "CH2", "EXT", "LINE"};

// Holds the rows the three known brands have in common; only the five arguments differ.
// "pulse_coupling" and "pulse_width_label" are not set here, so they stay absent, and readers get
// their own default, unless _refine_by_model() adds them.
ScopeCapabilities brand_table(const QStringList& bandwidths, const QStringList& pulse_conditions, bool pulse_range,
                              const QStringList& screenshot_formats, const IntList& record_lengths)
{
    ScopeCapabilities c;
    // The cast selects the integer alternative of the variant. A plain int can also convert to
    // bool, which may make the call ambiguous.
    c.set("channels", qint64(4));
    c.set("bandwidth_options", bandwidths);
    c.set("trigger_types", QStringList{"EDGE", "PULSE", "VIDEO", "SLOPE", "PATTERN", "DURATION", "TIMEOUT", "RUNT"});
    c.set("trigger_sources", QStringList{"CH1", "CH2", "CH3", "CH4", "EXT", "LINE"});
    c.set("trigger_modes", QStringList{"AUTO", "NORMAL", "SINGLE"});
    c.set("trigger_couplings", QStringList{"DC", "AC", "LFREJ", "HFREJ"});
    c.set("slope_options", QStringList{"RISING", "FALLING", "BOTH"});
    c.set("pulse_conditions", pulse_conditions);
    c.set("pulse_polarity", true);
    c.set("pulse_range", pulse_range);
    c.set("timebase_modes", QStringList{"MAIN", "XY", "ROLL"});
    c.set("video_standards", QStringList{"NTSC", "PAL", "SECAM"});
    c.set("screenshot_formats", screenshot_formats);
    c.set("record_lengths", record_lengths);
    c.set("auto_setup", true);
    return c;
}

const QStringList WIDE_BANDWIDTHS = {"全带宽", "20MHz", "200MHz", "250MHz", "350MHz", "500MHz", "1GHz"};
const IntList KEYSIGHT_LENGTHS = {100,    250,    500,     1000,    2000,    5000,    10000, 20000,
                                  50000,  100000, 200000,  500000,  1000000, 2000000, 4000000};

bool contains_any(const QString& text, const QStringList& needles)
{
    // Plain case-sensitive substring search, so the needles must be upper case to match the
    // upper-cased model name.
    for (const QString& n : needles) {
        if (text.contains(n))
            return true;
    }
    return false;
}

}  // namespace

ScopeCapabilities Oscilloscope::_default_capabilities()
{
    // The conservative table: edge trigger only and no pulse polarity or range. It fills the
    // driver from construction and remains the base for any brand without a table of its own.
    ScopeCapabilities c;
    c.set("channels", qint64(4));
    c.set("bandwidth_options", QStringList{"全带宽", "20MHz"});
    c.set("trigger_types", QStringList{"EDGE"});
    c.set("trigger_sources", QStringList{"CH1", "CH2", "CH3", "CH4"});
    c.set("trigger_modes", QStringList{"AUTO", "NORMAL", "SINGLE"});
    c.set("trigger_couplings", QStringList{"DC", "AC"});
    c.set("slope_options", QStringList{"RISING", "FALLING"});
    c.set("pulse_conditions", QStringList{"LESS", "GREATER"});
    c.set("pulse_polarity", false);
    c.set("pulse_range", false);
    c.set("timebase_modes", QStringList{"MAIN"});
    c.set("video_standards", QStringList{"NTSC", "PAL"});
    c.set("screenshot_formats", QStringList{"PNG", "BMP"});
    c.set("record_lengths", IntList{1000, 5000, 10000, 50000, 100000});
    c.set("auto_setup", true);
    return c;
}

ScopeCapabilities Oscilloscope::_tektronix_capabilities()
{
    return brand_table(WIDE_BANDWIDTHS, SIX_PULSE_CONDITIONS, true, {"PNG", "BMP"},
                       {500, 1000, 2000, 5000, 10000, 20000, 50000, 100000, 200000, 500000, 1000000, 2000000,
                        5000000});
}

ScopeCapabilities Oscilloscope::_keysight_capabilities()
{
    return brand_table(WIDE_BANDWIDTHS, SIX_PULSE_CONDITIONS, true, {"PNG", "BMP"}, KEYSIGHT_LENGTHS);
}

ScopeCapabilities Oscilloscope::_rigol_capabilities()
{
    // Narrower than the other two brands: four pulse conditions and no range, because WITHIN and
    // OUTSIDE need both a lower and an upper width.
    return brand_table({"全带宽", "20MHz", "200MHz", "350MHz"}, {"LESS", "GREATER", "EQUAL", "UNEQUAL"}, false,
                       {"PNG", "BMP", "JPG"},
                       {1000, 2000, 5000, 10000, 20000, 50000, 100000, 200000, 500000, 1000000, 2000000});
}

void Oscilloscope::_refine_by_model(ScopeCapabilities& cap) const
{
    // The first matching branch wins and the brand is not consulted, so a new model must be placed
    // before any branch whose shorter fragment its name also contains. A model that matches
    // nothing keeps the brand table unchanged.
    const QString m = model.toUpper();
    // The count and the source list change together; otherwise CH3 and CH4 would still be offered
    // as trigger sources on a two-channel instrument.
    auto two_channels = [&cap] {
        cap.set("channels", qint64(2));
        cap.set("trigger_sources", TWO_CHANNEL_SOURCES);
    };
    // On the Tektronix table the first two values are already in place, so the coupling flag and
    // the width label are what this adds there.
    auto wide_pulse = [&cap] {
        cap.set("pulse_conditions", SIX_PULSE_CONDITIONS);
        cap.set("pulse_range", true);
        // An explicit false is not the same as an absent key: has_capability() answers false for
        // both, but a reader that passes true as its default gets true only when the key is
        // absent.
        cap.set("pulse_coupling", false);
        // Wrapped as a QString on purpose: a bare literal is a pointer, which could be stored as
        // the variant's bool.
        cap.set("pulse_width_label", QStringLiteral("时限"));
    };
    if (m.contains("MDO32")) {
        two_channels();
    } else if (m.contains("MDO34")) {
        cap.set("channels", qint64(4));
        wide_pulse();
    } else if (m.contains("MSO22")) {
        two_channels();
        wide_pulse();
    } else if (m.contains("MSO24")) {
        cap.set("channels", qint64(4));
        wide_pulse();
    } else if (contains_any(m, {"MSO44", "MSO46", "MSO54", "MSO56", "MSO58", "MSO64", "MSO66"})) {
        // Extends the Tektronix list from 5 million to 62.5 million points.
        cap.set("record_lengths", IntList{500, 1000, 2000, 5000, 10000, 20000, 50000, 100000, 200000, 500000,
                                          1000000, 2000000, 5000000, 10000000, 25000000, 50000000, 62500000});
        cap.set("pulse_width_label", QStringLiteral("时限"));
    } else if (contains_any(m, {"DSO-X3024", "DSO-X3034", "DSO-X3054", "DSO-X3104"})) {
        // "DSO-X3024T" also contains "DSO-X3024" and so lands in this branch; the test leaves it
        // the full table, while "DSO-X3024A" loses pulse triggering.
        if (!m.contains('T')) {
            cap.set("trigger_types", QStringList{"EDGE", "VIDEO", "PATTERN"});
            cap.set("pulse_polarity", false);
            cap.set("pulse_range", false);
        }
    } else if (contains_any(m, {"3024T", "3034T", "3054T", "3104T"})) {
        // the Keysight table as it stands
    } else if (contains_any(m, {"4024", "4034", "4054", "4104"})) {
        cap.set("record_lengths", KEYSIGHT_LENGTHS);
    } else if (contains_any(m, {"6034", "6054", "6104"})) {
        // as it stands
    } else if (m.contains("3022T")) {
        // For "DSOX3022T" the four characters from "30" are "3022", which contain a 2, so the
        // table is cut to two channels.
        if (m.mid(m.indexOf("30"), 4).contains('2'))
            two_channels();
    } else if (contains_any(m, {"DS1104Z", "DS1074Z", "DS1054Z"})) {
        // Compared with the RIGOL table this drops EQUAL and UNEQUAL, pulse polarity, and the
        // TIMEOUT and RUNT trigger types.
        cap.set("channels", qint64(4));
        cap.set("pulse_conditions", QStringList{"LESS", "GREATER"});
        cap.set("pulse_polarity", false);
        cap.set("pulse_range", false);
        cap.set("pulse_coupling", false);
        cap.set("trigger_types", QStringList{"EDGE", "PULSE", "VIDEO", "SLOPE", "PATTERN", "DURATION"});
    } else if (contains_any(m, {"DS2202A", "DS2302A", "DS2102A"})) {
        two_channels();
    } else if (contains_any(m, {"DS7024", "DS7034", "DS7054", "MSO7024", "MSO7034", "MSO7054"})) {
        // as it stands
    } else if (contains_any(m, {"MSO8024", "MSO8034", "MSO8054", "MSO8074"})) {
        // Raises the RIGOL maximum from 2 million to 10 million points.
        cap.set("record_lengths", IntList{1000, 2000, 5000, 10000, 20000, 50000, 100000, 200000, 500000, 1000000,
                                          2000000, 5000000, 10000000});
    }
}

bool Oscilloscope::_tek_uses_pulsewidth() const
{
    // The brand is tested first because the fragments below are short, and another maker's model
    // name may contain "MSO2" as well.
    if (brand != DeviceBrand::TEKTRONIX)
        return false;
    // "MDO32" and "MDO34" match the first fragment, "MSO22" and "MSO24" the second; "MSO44"
    // matches neither.
    const QString m = model.toUpper();
    return m.contains("MDO3") || m.contains("MSO2");
}

void Oscilloscope::_init_capabilities()
{
    // The mutex is released on return and is not recursive, so callers must call this before
    // taking it themselves, as the accessors below do.
    std::lock_guard<std::mutex> guard(_capabilities_mutex);
    // The constructor fills in the defaults without setting this flag, so the first query still
    // builds the real table. Once it is set, later calls return at once, and the table reflects
    // brand and model as they stood at that first build.
    if (_capabilities_initialized)
        return;
    // Built in a local copy, so an exception midway leaves the current table and the flag
    // untouched.
    ScopeCapabilities cap = _default_capabilities();
    if (brand == DeviceBrand::TEKTRONIX)
        cap = _tektronix_capabilities();
    else if (brand == DeviceBrand::KEYSIGHT)
        cap = _keysight_capabilities();
    else if (brand == DeviceBrand::RIGOL)
        cap = _rigol_capabilities();
    _refine_by_model(cap);
    // The flag is set only after the table is in place; both change under the one lock, so no
    // reader sees a built flag with the old table.
    _capabilities = std::move(cap);
    _capabilities_initialized = true;
}

bool Oscilloscope::capabilities_initialized() const
{
    std::lock_guard<std::mutex> guard(_capabilities_mutex);
    return _capabilities_initialized;
}

ScopeCapabilities Oscilloscope::capabilities() const
{
    // The const_cast lets a const accessor build the table on first use. This is valid only while
    // the driver object itself was not created const.
    const_cast<Oscilloscope*>(this)->_init_capabilities();
    std::lock_guard<std::mutex> guard(_capabilities_mutex);
    return _capabilities;
}

std::optional<ScopeCapabilities::Value> Oscilloscope::get_capability(const QString& key)
{
    _init_capabilities();
    // The value is copied out under the lock, so the typed overloads below work on their own copy
    // without holding it.
    std::lock_guard<std::mutex> guard(_capabilities_mutex);
    return _capabilities.get(key);
}

qint64 Oscilloscope::get_capability(const QString& key, qint64 def)
{
    return typed_or<qint64>(get_capability(key), def);
}

// Needed for plain int defaults: without this overload, a call passing 4 would be ambiguous
// between the qint64 and bool ones.
int Oscilloscope::get_capability(const QString& key, int def)
{
    // The stored value is 64-bit and is narrowed here, so a number beyond the range of int should
    // be read through the qint64 overload.
    return int(get_capability(key, qint64(def)));
}

bool Oscilloscope::get_capability(const QString& key, bool def)
{
    return typed_or<bool>(get_capability(key), def);
}

QString Oscilloscope::get_capability(const QString& key, const QString& def)
{
    return typed_or<QString>(get_capability(key), def);
}

// Without this overload a string literal would pick the bool one, since a pointer converts to bool
// ahead of a user-defined conversion to QString.
QString Oscilloscope::get_capability(const QString& key, const char* def)
{
    // Decoded as UTF-8 so that non-ASCII labels passed as a default survive.
    return get_capability(key, QString::fromUtf8(def));
}

QStringList Oscilloscope::get_capability(const QString& key, const QStringList& def)
{
    return typed_or<QStringList>(get_capability(key), def);
}

ScopeCapabilities::IntList Oscilloscope::get_capability(const QString& key, const ScopeCapabilities::IntList& def)
{
    return typed_or<ScopeCapabilities::IntList>(get_capability(key), def);
}

bool Oscilloscope::has_capability(const QString& key)
{
    // An absent key has no value to visit, so it is answered before the visitor runs.
    const auto v = get_capability(key);
    if (!v)
        return false;
    // Truth depends on the kind: "channels" with 4 is true, "pulse_range" with false is false, and
    // texts and lists are true when not empty, so the text "0" is true.
    return std::visit(
        [](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            // The branches must be constexpr because isEmpty() does not exist on bool or qint64. A
            // new kind in Value needs either an isEmpty() or a branch of its own, or this will not
            // compile.
            if constexpr (std::is_same_v<T, bool>)
                return x;
            else if constexpr (std::is_same_v<T, qint64>)
                return x != 0;
            else
                return !x.isEmpty();
        },
        *v);
}
