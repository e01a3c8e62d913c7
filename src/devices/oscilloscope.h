#pragma once
// Oscilloscope driver (Tektronix, Keysight and RIGOL dialects; every other brand speaks RIGOL's).
//
// All traffic goes to the raw session in instrument(), without _visa_lock, so its failures never mark the
// driver ERROR. Every public operation holds operation_lock() for its whole dialogue (a batch with its
// record-length shortening and restore, a screenshot, a waveform transfer, a cursor read-out), so commands of
// two threads never interleave on the instrument; the session time-outs an operation changes are restored
// by a guard on every exit, inside that lock. The mirrored settings are copied out under a small mutex of
// their own (settings(), channel_settings()), so a panel's worker never waits for a dialogue to read them.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "common/config_value.h"
#include "devices/base.h"
#include "devices/scpi_error_queue.h"

class ResourceManager;
class Session;

// The driver's record of one channel, as it last sent it.
struct ScopeChannelSettings {
    bool enabled = false;
    QString coupling = QStringLiteral("DC");
    ConfigValue scale = ConfigValue(1.0);      // V/div; integer or real as passed
    ConfigValue offset = ConfigValue(0.0);     // V
    QString bandwidth = QStringLiteral("FULL");  // as the caller spelled it
    ConfigValue probe = ConfigValue(10);

    // enabled, coupling, scale, offset, bandwidth, probe (the keys get_measurement() reports).
    ConfigRecord to_record() const;
    bool operator==(const ScopeChannelSettings& o) const;
};

// Everything the driver mirrors besides the capability table.
struct ScopeSettings {
    static constexpr int CHANNELS = 4;
    std::array<ScopeChannelSettings, CHANNELS> channels;   // channels 1..4 at index 0..3
    ConfigValue timebase_scale = ConfigValue(0.001);
    ConfigValue timebase_position = ConfigValue(0.0);
    QString timebase_mode = QStringLiteral("MAIN");
    ConfigValue record_length = ConfigValue(1000);
    QString trigger_source = QStringLiteral("CH1");
    QString trigger_mode = QStringLiteral("AUTO");
    ConfigValue trigger_level = ConfigValue(0.0);
    QString trigger_slope = QStringLiteral("RISING");
    QString trigger_type = QStringLiteral("EDGE");
    QString trigger_coupling = QStringLiteral("DC");
    bool is_running = true;
    QString acquisition_mode = QStringLiteral("RUN");

    ScopeSettings();
};

// The capability table: key-ordered values (integer, boolean, text, list of texts, list of integers).
class ScopeCapabilities {
public:
    using IntList = QList<qint64>;
    using Value = std::variant<qint64, bool, QString, QStringList, IntList>;

    // Replaces the value of a present key in place, else appends it.
    void set(const QString& key, Value value);
    bool contains(const QString& key) const;
    std::optional<Value> get(const QString& key) const;
    QStringList keys() const;
    int size() const { return int(_items.size()); }

    // The value when the key holds one of that kind, else the caller's default.
    qint64 get_int(const QString& key, qint64 def) const;
    bool get_bool(const QString& key, bool def) const;
    std::optional<QString> get_text(const QString& key) const;
    QString get_text(const QString& key, const QString& def) const;
    QStringList get_list(const QString& key, const QStringList& def) const;
    IntList get_int_list(const QString& key, const IntList& def) const;

    bool operator==(const ScopeCapabilities& o) const { return _items == o._items; }
    bool operator!=(const ScopeCapabilities& o) const { return !(*this == o); }

private:
    std::vector<std::pair<QString, Value>> _items;
};

// One entry per requested item key, in request order; none = not measured, not measurable or invalid.
// A repeated key keeps its first place and takes the later value.
class ScopeMeasurementBatch {
public:
    using Item = std::pair<QString, std::optional<double>>;
    ScopeMeasurementBatch() = default;
    // Every key with none.
    explicit ScopeMeasurementBatch(const QStringList& keys);

    void set(const QString& key, std::optional<double> value);
    bool contains(const QString& key) const;
    std::optional<double> get(const QString& key) const;   // none also for an absent key
    QStringList keys() const;
    int size() const { return int(_items.size()); }
    bool empty() const { return _items.empty(); }
    std::vector<Item>::const_iterator begin() const { return _items.begin(); }
    std::vector<Item>::const_iterator end() const { return _items.end(); }

private:
    std::vector<Item> _items;
};

// One channel's waveform: times in seconds, values in volts, side by side.
struct WaveformRecord {
    std::vector<double> times;
    std::vector<double> values;
    int channel = 1;
};

class Oscilloscope : public BaseDevice {
public:
    static constexpr int MAX_CHANNELS = ScopeSettings::CHANNELS;
    using MeasureMap = std::vector<std::pair<QString, QString>>;
    static const QStringList MEASURE_ITEMS;        // "VPP", "VMAX", ... (nine single-item names)
    static const MeasureMap TEK_MEASURE_MAP;       // batch key -> Tektronix immediate type
    static const MeasureMap KS_MEASURE_MAP;        // batch key -> Keysight/RIGOL keyword
    static const MeasureMap& RIGOL_MEASURE_MAP;    // the same table as KS_MEASURE_MAP
    // "Vpp", "Vmax", "Vmin", "Freq", "Period", "Duty", "Rise"
    static QStringList default_measure_items();

    Oscilloscope(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string);
    ~Oscilloscope() override;

    QString class_name() const override;
    // The base connect, then (Tektronix) "HEADER OFF", then the instrument's report read until it says no
    // error: what was queued before this program connected is logged as one warning line and never
    // taken for the first command's refusal. Neither step fails the connect.
    bool connect() override;

    // ---- core ----
    // The open session with its time-out set to 10000 ms, or null when not connected.
    std::shared_ptr<Session> _get_instrument();
    QString _ch_name(int channel) const;
    QStringList get_supported_functions() override;
    bool reset() override;
    bool self_test() override;

    // Mirrored settings, copied (safe from any thread, never waits for a dialogue).
    ScopeSettings settings() const;
    // Channel 1..MAX_CHANNELS; none for any other number.
    std::optional<ScopeChannelSettings> channel_settings(int channel) const;
    // Whether a Tektronix batch may shorten a long record for its duration (the panel's fast-measure box).
    std::atomic<bool> _reduce_record_length{true};

    // ---- capabilities ----
    static ScopeCapabilities _default_capabilities();
    static ScopeCapabilities _tektronix_capabilities();
    static ScopeCapabilities _keysight_capabilities();
    static ScopeCapabilities _rigol_capabilities();
    // Builds the table once from brand and model (a build that throws stays unbuilt).
    void _init_capabilities();
    bool capabilities_initialized() const;
    ScopeCapabilities capabilities() const;   // a copy; builds first
    std::optional<ScopeCapabilities::Value> get_capability(const QString& key);
    qint64 get_capability(const QString& key, qint64 def);
    int get_capability(const QString& key, int def);
    bool get_capability(const QString& key, bool def);
    QString get_capability(const QString& key, const QString& def);
    QString get_capability(const QString& key, const char* def);
    QStringList get_capability(const QString& key, const QStringList& def);
    ScopeCapabilities::IntList get_capability(const QString& key, const ScopeCapabilities::IntList& def);
    // The stored value's truth (false when absent).
    bool has_capability(const QString& key);
    void _refine_by_model(ScopeCapabilities& cap) const;
    bool _tek_uses_pulsewidth() const;

    // ---- channels ----
    // Numbers keep their integer/real identity on the wire ("2" vs "2.0"); a non-number fails.
    bool set_channel_display(int channel, bool enabled);
    bool set_channel_coupling(int channel, const QString& coupling);
    bool set_channel_scale(int channel, const ConfigValue& scale);
    bool set_channel_offset(int channel, const ConfigValue& offset);
    bool set_channel_bandwidth(int channel, const QString& bandwidth);
    bool set_channel_probe(int channel, const ConfigValue& ratio);
    double get_channel_scale(int channel);
    double get_channel_offset(int channel);

    // ---- timebase, record length, acquisition ----
    bool set_timebase_scale(const ConfigValue& scale);
    bool set_timebase_position(const ConfigValue& position);
    bool set_timebase_mode(const QString& mode);
    double get_timebase_scale();
    bool set_record_length(const ConfigValue& length);
    qint64 get_record_length();
    bool run();
    bool stop();
    bool single();
    bool set_continuous_mode();
    bool force_trigger();
    bool auto_setup();
    QString get_trigger_state();

    // ---- refusals ----
    // Every setting and acquisition command outside a settings group is followed by a read of the
    // instrument's report of refused commands (Keysight and RIGOL their SCPI error queue, Tektronix its event
    // status register and, when that shows an error, its event queue); a refused one answers false and
    // leaves the mirror as it was. Inside a group the group's end reads the report once. The report is
    // cleared ("*CLS") right before the first command of a lone setting and of a group, so only what these
    // commands caused is read as their refusal; a "*CLS" that cannot be sent is the setting's send failure.
    // Answers the first refusal since the last call, as the instrument words it (or the failure line of a
    // command that could not be sent or whose report could not be read), and forgets it; the empty text
    // when everything was taken.
    QString take_refusal();

    // ---- settings groups ----
    // The settings of one apply as a group: while it is open, setters send their commands and keep their
    // mirror changes (answering true when sent), the report cleared once before the first; end() reads the
    // report once for all of them and applies the changes. On a refusal it reads the group's settings back with their queries, the mirror takes
    // the values read, and the refusal names the settings whose read-back differs from what was sent. A
    // report that cannot be read leaves every setting of the group unknown (nothing read back); a command
    // that cannot be sent ends the group, and the setters after it send nothing. Holds operation_lock()
    // from construction to end(), so no other thread's command takes the group's report.
    class SettingsGroup {
    public:
        explicit SettingsGroup(Oscilloscope& scope);
        ~SettingsGroup();   // ends the group when end() was not called
        SettingsGroup(const SettingsGroup&) = delete;
        SettingsGroup& operator=(const SettingsGroup&) = delete;
        // Whether every setting of the group was sent and taken; a second call answers the first's result.
        bool end();
        // After end(): the report showed a refusal and every setting was read back, so the mirror equals
        // the instrument for the whole group.
        bool read_back() const { return _read_back; }

    private:
        Oscilloscope& _scope;
        std::unique_lock<std::recursive_mutex> _lock;
        bool _open = true;
        bool _ok = false;
        bool _read_back = false;
    };

    // ---- trigger: mode, type, edge ----
    // Keysight "SINGLE" arms a single acquisition ("SINGle", as single() does); its mirror then holds
    // acquisition_mode "SINGLE" too.
    bool set_trigger_mode(const QString& mode);
    bool set_trigger_type(const QString& trig_type);
    bool set_trigger_source(const QString& source);
    bool set_trigger_level(const ConfigValue& level);
    bool set_trigger_slope(const QString& slope);
    bool set_trigger_coupling(const QString& coupling);

    // ---- pulse and video ----
    bool set_trigger_pulse_condition(const QString& condition);
    bool set_trigger_pulse_polarity(const QString& polarity);
    bool set_trigger_pulse_level(const ConfigValue& level);
    bool set_trigger_pulse_source(const QString& source);
    bool set_trigger_pulse_width(const ConfigValue& width);
    bool set_trigger_pulse_width_lower(const ConfigValue& width);
    bool set_trigger_pulse_width_upper(const ConfigValue& width);
    bool set_trigger_video_standard(const QString& standard);
    bool set_trigger_video_source(const QString& source);
    bool set_trigger_video_line(const ConfigValue& line);

    // ---- slope, duration, timeout, runt ----
    bool _set_trigger_type_source(const QString& trig_type_short, const QString& source);
    bool set_trigger_slope_source(const QString& source);
    bool set_trigger_duration_source(const QString& source);
    bool set_trigger_timeout_source(const QString& source);
    bool set_trigger_runt_source(const QString& source);
    bool set_trigger_slope_level(const ConfigValue& level);
    bool set_trigger_duration_level(const ConfigValue& level);
    bool set_trigger_timeout_level(const ConfigValue& level);
    bool set_trigger_runt_level(const ConfigValue& level);
    bool set_trigger_slope_upper(const ConfigValue& level);
    bool set_trigger_slope_lower(const ConfigValue& level);
    bool set_trigger_slope_time(const ConfigValue& time_s);
    bool set_trigger_slope_condition(const QString& condition);
    bool set_trigger_duration_time(const ConfigValue& time_s);
    bool set_trigger_duration_condition(const QString& condition);
    bool set_trigger_timeout_time(const ConfigValue& time_s);
    bool set_trigger_runt_upper(const ConfigValue& level);
    bool set_trigger_runt_lower(const ConfigValue& level);
    bool set_trigger_runt_condition(const QString& condition);

    // ---- pattern ----
    // Entries are sent in the order given.
    bool set_trigger_pattern(const std::vector<std::pair<int, QString>>& channel_patterns, const QString& logic);

    // ---- measurements ----
    // items none: the default seven. Virtual so panel tests can script a failing batch.
    virtual ScopeMeasurementBatch measure_channel_batch(int channel,
                                                        const std::optional<QStringList>& items = std::nullopt);
    ScopeMeasurementBatch _measure_batch_tektronix(Session& inst, const QString& ch, const QStringList& items);
    ScopeMeasurementBatch _measure_batch_keysight(Session& inst, const QString& ch, const QStringList& items);
    ScopeMeasurementBatch _measure_batch_rigol(Session& inst, const QString& ch, const QStringList& items);
    std::optional<double> _measure_item(const QString& item, int channel);
    std::optional<double> measure_vpp(int channel = 1);
    std::optional<double> measure_vmax(int channel = 1);
    std::optional<double> measure_vmin(int channel = 1);
    std::optional<double> measure_vrms(int channel = 1);
    std::optional<double> measure_frequency(int channel = 1);
    std::optional<double> measure_period(int channel = 1);
    std::optional<double> measure_duty_cycle(int channel = 1);
    std::optional<double> measure_rise_time(int channel = 1);
    std::optional<double> measure_fall_time(int channel = 1);
    // The nine standard keys in order.
    ScopeMeasurementBatch measure_all(int channel = 1);
    // is_running, trigger_mode, trigger_source, trigger_level, timebase_scale, channels ("1".."4": the
    // channel's record, enabled ones with "vpp"/"frequency", null when not measured), timestamp.
    ConfigRecord get_measurement() override;

    // ---- screenshots ----
    std::optional<QByteArray> get_screenshot(const QString& fmt = QStringLiteral("PNG"));
    std::optional<QByteArray> _screenshot_tektronix(Session& inst, const QString& fmt);
    std::optional<QByteArray> _screenshot_keysight(Session& inst, const QString& fmt);
    std::optional<QByteArray> _screenshot_rigol(Session& inst);
    // The payload of an IEEE 488.2 definite-length block; a reply without "#" is returned whole.
    // Throws std::runtime_error on a malformed header and on a block shorter than its count.
    static QByteArray _parse_binary_block(const QByteArray& raw_data);

    // ---- waveforms ----
    // range_mode "CURSOR" with both times: that window; anything else: the screen.
    std::optional<WaveformRecord> get_waveform_data(int channel = 1, const QString& range_mode = QStringLiteral("SCREEN"),
                                                    std::optional<double> start_time = std::nullopt,
                                                    std::optional<double> end_time = std::nullopt);
    // Both answer the start point they wrote (1 when they failed or for the Keysight/RIGOL screen).
    qint64 _set_screen_range(Session& inst, const QString& ch);
    qint64 _set_waveform_range(Session& inst, const QString& ch, double start_time, double end_time);
    // start_point: the first point of the window (Keysight/RIGOL times start there).
    std::optional<WaveformRecord> _waveform_tektronix(Session& inst, const QString& ch, int channel,
                                                      bool skip_source = false);
    std::optional<WaveformRecord> _waveform_keysight(Session& inst, const QString& ch, int channel,
                                                     bool skip_source = false, qint64 start_point = 1);
    std::optional<WaveformRecord> _waveform_rigol(Session& inst, const QString& ch, int channel,
                                                  bool skip_source = false, qint64 start_point = 1);

    // ---- cursors ----
    // (smaller, larger) cursor times in seconds, or none.
    std::optional<std::pair<double, double>> get_cursor_positions();

private:
    // Runs one setter dialogue: session check, then body(inst) under a catch that prints prefix + error.
    template <typename Body>
    bool _setter(const QString& failure_prefix, Body&& body);
    bool _write_number(const QString& header, const ConfigValue& value, const QString& failure_prefix);
    bool _write_by_brand(const QString& tek, const QString& ks, const QString& other, const ConfigValue& value,
                         const QString& failure_prefix);
    QString _source_name(const QString& source) const;
    std::optional<WaveformRecord> _waveform_ascii_volts(Session& inst, const QString& ch, int channel,
                                                        bool skip_source, qint64 start_point,
                                                        const QString& failure_prefix);
    using Change = std::function<void(ScopeSettings&)>;
    // Puts the instrument's reply to a setting's query into the mirror (the reply stripped).
    using Reader = std::function<void(ScopeSettings&, const QString&)>;
    struct SentCommand {
        QString text;
        Reader reader;   // none: the setting has no mirror field
    };
    // One setter call inside a group.
    struct GroupStep {
        QString name;
        std::vector<SentCommand> commands;
        std::vector<Change> staged;
    };
    struct Group {
        std::vector<GroupStep> steps;
        bool ok = true;              // no setter failed before its commands went out
        QString send_failure;        // the line of the command that could not be sent
        QStringList failed_steps;    // the setting whose command could not be sent (partly sent)
        QStringList unsent;          // settings after it
    };
    struct GroupResult {
        bool ok = false;
        bool read_back = false;
    };

    void _update(const Change& change);
    // A mirror change of the setter under way, applied once the instrument has taken its command.
    void _stage(Change change);
    // How the reply to the last command's query goes into the mirror (a group's read-back after a refusal).
    void _stage_read(Reader reader);
    // Writes one command of the setter under way and notes it for the group; the first command of a lone
    // setting or of a group goes after "*CLS".
    void _send(Session& inst, const QString& command);
    QString _read_report(Session& inst);
    // Reads the report after a command; a refusal is kept for take_refusal() (the first one only).
    bool _accepted(Session& inst);
    void _keep_refusal(const QString& reason);
    ScopeChannelSettings* _channel_locked(int channel);

    // The report's error entries: read until it says no error, at most `bound` entries. Tektronix:
    // *ESR?, then EVMsg? when it shows an error or `all_events`. A reply that does not parse ends the
    // read; it is answered in `unparsed`. Throws when the report cannot be read (a silent instrument
    // that never answered it is remembered as having none).
    struct Report : ErrorQueueReport {
        qint64 status = 0;   // Tektronix: the event status register read
    };
    Report _report(Session& inst, int bound, bool all_events);
    Report _scpi_error_report(Session& inst, int bound);
    Report _tek_event_report(Session& inst, int bound, bool all_events);
    // The first refusal of a report, as the instrument words it; empty when it shows none.
    QString _refusal_of(const Report& report) const;
    void _drain_report_at_connect(Session& inst);
    void _begin_group();
    GroupResult _end_group();
    // The group's read-back after a refusal; the refusal text naming the differing settings.
    // entries: the error entries the report held.
    GroupResult _read_back_group(Session& inst, Group& group, const QString& refusal, int entries);

    // Under operation_lock().
    QString _refusal;
    std::vector<Change> _staged;
    std::vector<SentCommand> _sent;
    std::optional<Group> _group;
    bool _cleared = false;   // the report was cleared for the lone setting or group under way
    ScpiErrorQueue _error_queue;   // Keysight and RIGOL
    std::atomic<bool> _events_absent{false};   // a Tektronix that never answered *ESR?
    std::atomic<bool> _events_answered{false}; // a Tektronix whose *ESR? answered at least once
    mutable std::mutex _settings_mutex;   // guards _settings (held only to copy or replace a value)
    ScopeSettings _settings;
    mutable std::mutex _capabilities_mutex;
    ScopeCapabilities _capabilities;
    bool _capabilities_initialized = false;
};
