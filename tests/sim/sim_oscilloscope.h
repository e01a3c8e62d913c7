#pragma once
// Simulated oscilloscopes (include "sim/sim.h").
//
// make_oscilloscope(maker[, model]):
//   "TEKTRONIX" TEKTRONIX,MDO34,...          long upper-case headers (CH1:SCALE, TRIGGER:A:..., MEASUREMENT:IMMED:...);
//                                            every header also takes its short form (CH1:SCA) as Tektronix writes it
//   "KEYSIGHT"  KEYSIGHT TECHNOLOGIES,DSO-X 3034T,...   CHANnel1:SCALe, TRIGger:..., MEASure:VPP? CHANnel1
//   "RIGOL"     RIGOL TECHNOLOGIES,DS1054Z,...          as Keysight, MEASure:ITEM? VPP,CHANnel1
//   set_idn() turns them into other models (MSO44, MDO32, DSO-X3024A, MSO7034).
//
// Signals, one per channel, from which both measurements and waveforms are computed (so both agree):
//   CH1 1 kHz sine 2 Vpp, CH2 500 Hz square 0..3.3 V, CH3 DC 1.5 V, CH4 DC -0.5 V; or samples a test sets.
//   The record spans 10 divisions of the timebase in record_length() points; point 1 lies at x_origin().
// Measurements an instrument cannot make (a frequency of DC) answer Tektronix "9.91E+37", Keysight
// "+9.9E+37", RIGOL "9.9E+37". RIGOL's MEASure:ITEM? may answer "value,extra" (set_item_extra).
// Waveforms: Keysight/RIGOL ":WAVeform:DATA?" answers ASCii volts in a "#9" block, over STARt..STOP;
// XORigin is the time of point 1 whatever STARt says. Tektronix "CURVe?" answers raw codes as ASCII
// text without a block header, with the matching WFMPre values; "HORizontal:POSition?" is in percent.
// The formats start as the real models' (Keysight/RIGOL BYTE, Tektronix RIBinary with DATa:WIDth 1);
// the other real formats are taken, but a data query in one the simulator does not implement (anything
// but ASCii; Tektronix ASCIi at width 2) is refused with -221 "Settings conflict" and not answered.
// "HARDCopy:PORT GPIB", "ACQuire:STOPAfter RUNSTop|SEQuence" only (others -224); "HEADer ON|OFF|<NR1>"
// (on: query replies headed by their long header, ":CH1:SCALE 1.0"; a Tektronix starts with them on),
// "ACQuire:STATE ON|OFF|RUN|STOP|<NR1>".
// Timebase scales: per model where the data sheets differ (DS1054Z 5 ns..50 s/div, MSO7034 1 ns..1000 s/div,
// Keysight 1 ns..50 s/div, Tektronix 1 ns..1000 s/div).
// Settings: every header the drivers send takes only the model's choices and ranges (-224 for another
// word or no number, -222 out of range, -108 for extra parameters; the old value stays) and its query
// answers the power-up/*RST default until set. Keysight and RIGOL report in SYSTem:ERRor?
// (RIGOL "0,\"No error\""); Tektronix has no SYSTem:ERRor? but *ESR? (power-up 128, read clears,
// error bits 32/16/8/4) and EVMsg? ("224,\"Illegal parameter value\"", events readable after *ESR?,
// "1,\"No events to report - new events pending *ESR?\"", "0,\"No events to report - queue empty\"").
// A Tektronix immediate measurement it cannot make ("9.91E+37") queues an execution event and sets bit 16:
// 2202 "Measurement error, No period found" (frequency, period, duty), else 541 "Measurement warning, Low
// signal amplitude". *CLS empties the register and the event queue.
// Screenshots: Keysight "DISPlay:DATA? PNG|BMP", RIGOL ":DISPlay:DATA?" (BMP, or JPG after
// set_rigol_image_format), Tektronix the reply to "HARDCOPY START" in HARDCOPY:FORMAT. Real images
// drawn into a QImage; per format an image mode (set_image_mode) makes other replies.
// Cursors: Tektronix CURSOR:STATE and three query families, Keysight and RIGOL theirs; every query
// can be made to fail with the engine's per-header faults.

#include <QByteArray>
#include <QString>

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

enum class ScopeDialect { TEKTRONIX, KEYSIGHT, RIGOL };

enum class SimImageMode {
    IMAGE,         // a real image of the format, in a definite-length block
    BIG_PNG,       // an uncompressed PNG of at least 300 KB full of 0x0A / 0x0D bytes, in a block
    SIZED,         // a PNG-signature file of exactly image_size bytes, in a block
    SHORT_BLOCK,   // a block whose count promises more bytes than follow
    INDEFINITE,    // "#0" followed by the image
    NO_HEADER,     // the image bytes alone, then a line feed
};

struct SimScopeChannel {
    bool display = false;
    QString coupling = "DC";
    double scale = 1.0;
    double offset = 0.0;
    QString bandwidth = "OFF";
    double probe = 10.0;
};

class SimOscilloscope : public ScpiInstrument {
public:
    SimOscilloscope(const QString& idn, ScopeDialect dialect);

    ScopeDialect dialect() const { return dialect_; }

    // ---- state for assertions ----
    SimScopeChannel channel(int ch) const;
    double timebase_scale() const;
    double timebase_position() const;
    QString timebase_mode() const;
    qint64 record_length() const;
    // "RUN", "STOP" or "SINGLE".
    QString acquisition() const;
    int forced_triggers() const;
    int auto_setups() const;
    // The last value written under a stored header, by its pattern text as the model registers it with
    // '#' replaced by the suffix ("TRIGger:SWEep", "TRIGGER:A:LOGIC:INPUT:CH2"); empty when never set.
    QString setting(const QString& key) const;
    // Record lengths set by commands, in order (the Tektronix batch shortening and restore).
    std::vector<qint64> record_length_history() const;

    // ---- signals ----
    // Samples of a channel over the whole record (nullopt: back to the channel's signal).
    void set_samples(int ch, std::optional<std::vector<double>> samples);
    // The channel's samples at the current timebase and record length.
    std::vector<double> samples(int ch) const;
    double x_increment() const;
    double x_origin() const;    // time of point 1
    // What the instrument answers for one measurement: its reply text, and that text read back (none
    // for the unmeasurable marker). key: a batch key ("Vpp", "Freq", ...).
    QString measurement_reply(int ch, const QString& key) const;
    std::optional<double> measurement(int ch, const QString& key) const;
    void set_item_extra(bool on);
    // The values and window of the last waveform sent, as the driver must read them (Tektronix: scaled).
    std::vector<double> last_waveform() const;
    qint64 last_waveform_start() const;

    // ---- screenshots ----
    void set_image_mode(const QString& format, SimImageMode mode, int image_size = 0);
    void set_rigol_image_format(const QString& format);   // "BMP" (default) or "JPG"
    // The image bytes of the last screenshot reply (without block header).
    QByteArray last_image() const;
    int screenshots() const;

    // ---- errors ----
    // Queues an error (Tektronix: an event and its register bit). The queue is the instrument's and is kept
    // across connections, so a test can leave an entry before the program connects.
    void push_error(int code, const QString& text) override;

    // ---- cursors ----
    void set_cursors(double a, double b);
    void set_cursor_state(bool on);   // Tektronix CURSOR:STATE?

protected:
    void reset_state() override;

private:
    struct Measured { double vpp, vmax, vmin, vrms; std::optional<double> freq, period, duty, rise, fall; };
    void _register_common();
    void _register_tektronix();
    void _register_keysight_rigol();
    void _register_tektronix_status();
    void _register_tektronix_settings();
    void _register_keysight_rigol_settings();
    // A kept setting taking only the model's words, in their SCPI forms ("POSitive": POS or POSITIVE),
    // others refused with -224; its query answers the short form, or the default until set. taken, when
    // given, sees the short form of each word it takes (under the state lock).
    void _word_setting(const QString& pattern, const QStringList& words, const QString& def,
                       std::function<void(const QString&)> taken = {});
    // A kept number inside range() (-222 outside it, -224 for no number); whole: whole numbers only.
    void _number_setting(const QString& pattern, std::function<std::pair<double, double>()> range, double def,
                         bool whole = false);
    QString _key(const QString& pattern, const ScpiCall& c) const;   // '#' replaced by the suffix
    std::pair<double, double> _timebase_range() const;              // the model's seconds per division
    QString _value(const QString& key, const QString& def) const;    // a kept setting's reply form
    QString _number_reply(double v) const;                           // as the model writes numbers
    QStringList _source_words() const;                               // trigger sources in SCPI forms
    // Trigger levels: so many divisions of the source channel's scale either side of zero.
    std::function<std::pair<double, double>()> _level_range(const QString& source_key) const;
    bool queue_holds_entries() const override;
    void _queue_event(int code, const QString& text);   // Tektronix: one event, the queue's overflow rule
    int _channel_of(const QString& name) const;     // "CHANnel2"/"CH2" -> 2, 0 when none
    double _signal(int ch, double t) const;
    const std::vector<double>& _record(int ch) const;
    Measured _measure(int ch) const;
    QByteArray _image_reply(const QString& format);
    QByteArray _image(const QString& format) const;
    QByteArray _waveform_reply(int ch);
    QString _format_measurement(std::optional<double> v) const;
    void _set_record_length(qint64 n);
    void _invalidate();   // the samples changed

    ScopeDialect dialect_;
    std::array<SimScopeChannel, 4> channels_;
    std::array<std::optional<std::vector<double>>, 4> custom_;
    mutable std::array<std::vector<double>, 4> cache_;
    mutable std::array<bool, 4> cache_valid_{};
    double timebase_scale_ = 0.001;
    double timebase_position_ = 0.0;   // Tektronix: percent
    QString timebase_mode_ = "MAIN";
    qint64 record_length_ = 10000;
    std::vector<qint64> record_history_;
    bool running_ = true;
    bool single_ = false;
    int forced_ = 0;
    int autos_ = 0;
    std::map<QString, QString> settings_;
    std::map<QString, QString> values_;   // the reply forms of the kept settings (defaults when absent)
    // Tektronix status: its event queue (events become readable by *ESR?); the register is the base's.
    std::deque<std::pair<int, QString>> events_pending_;
    std::deque<std::pair<int, QString>> events_;
    int wave_source_ = 1;
    qint64 wave_start_ = 1;
    qint64 wave_stop_ = 0;      // 0: the whole record
    qint64 generation_ = 0;
    // Each channel's last formatted reply, kept until its record changes (generation) or the window moves.
    struct WaveReply {
        std::array<qint64, 3> key{-1, 0, 0};   // generation, start, stop
        QByteArray bytes;
        std::shared_ptr<const std::vector<double>> values;   // shared: a kept reply copies nothing
        qint64 start = 1;
    };
    std::array<WaveReply, 4> wave_replies_;
    std::shared_ptr<const std::vector<double>> last_wave_;
    qint64 last_wave_start_ = 1;
    int measure_source_ = 1;
    QString measure_type_ = "PK2PK";
    bool item_extra_ = false;
    std::map<QString, std::pair<SimImageMode, int>> image_modes_;
    QString hardcopy_format_ = "PNG";
    QString rigol_format_ = "BMP";
    QByteArray last_image_;
    // The last SIZED reply, served again as it is (building a large one is no part of the transfer).
    QByteArray sized_image_, sized_reply_;
    int screenshots_ = 0;
    double cursor_a_ = -0.002;
    double cursor_b_ = 0.003;
    bool cursor_on_ = true;
};

// The models of the table above by maker (case-insensitive); nullptr for an unknown maker.
// model: another model name for its identity (empty: the maker's default model).
std::shared_ptr<SimOscilloscope> make_oscilloscope(const QString& maker, const QString& model = {});
