/*
 * Opens a VISA session for an instrument, identifies it from its *IDN? reply, and runs write,
 * query and read through one locked path, _locked_io. The link's health is a single atomic state:
 * connect() sets CONNECTED, a failure that looks like a lost link sets ERROR, and disconnect()
 * sets DISCONNECTED. Loss is noticed in two places, by phrase in _locked_io and by status code in
 * the wrapper that set_instrument puts around a session. The wrapper reaches the driver through a
 * shared LinkWatch, which the destructor clears. I/O is refused until connect() has succeeded, so
 * identification talks to the session directly.
 */
#include "devices/base.h"

#include "common/failure_reason.h"
#include "common/console.h"
#include "common/text_util.h"
#include "platform/visa/resource_manager.h"
#include "platform/visa/session.h"
#include "platform/visa/visa_error.h"

#include <exception>
#include <initializer_list>
#include <stdexcept>
#include <utility>

namespace {

// What an exception says, for console lines.
QString error_text(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

// The text must already be upper-cased and the markers written in upper case, because the
// comparison is case-sensitive. Markers are read as UTF-8, which lets the Chinese brand names
// match too.
bool contains_any(const QString& upper, std::initializer_list<const char*> markers)
{
    for (const char* m : markers) {
        if (upper.contains(QString::fromUtf8(m)))
            return true;
    }
    return false;
}

}  // namespace

const QStringList& disconnect_phrases()
{
    // Built once on first use, so the returned reference stays valid for later callers. Entries
    // must be lower case because is_disconnect_error lowers the text before searching.
    static const QStringList phrases{"conn", "lost", "timeout", "tmo", "i/o", "io error"};
    return phrases;
}

// Plain substring search: "Connection reset" becomes "connection reset" and matches "conn". A
// time-out text counts as well, so one slow reply can mark the driver ERROR in _locked_io.
bool is_disconnect_error(const QString& error_text)
{
    const QString lower = error_text.toLower();
    for (const QString& phrase : disconnect_phrases()) {
        if (lower.contains(phrase))
            return true;
    }
    return false;
}

// Shared by a driver and the sessions it wrapped, so a session that outlives its driver (a snapshot
// still in use elsewhere) never reaches a freed one.
struct BaseDevice::LinkWatch {
    // Held for the whole of _connection_lost, so a driver being destroyed waits until a running
    // report has finished with it.
    std::mutex mutex;
    // Not owning; null once the driver has been destroyed, after which reports are dropped.
    BaseDevice* owner = nullptr;
};

// Forwards every call; a lost connection reported by any of them is told to the driver before the
// error goes on to the caller unchanged.
class BaseDevice::WatchedSession : public Session {
public:
    // The inner session must not be null, since the calls forward to it unchecked; set_instrument
    // wraps non-null sessions only.
    WatchedSession(std::shared_ptr<Session> inner, std::shared_ptr<LinkWatch> watch)
        : inner_(std::move(inner)), watch_(std::move(watch))
    {
    }

    qint64 write(const QString& text) override { return watched([&] { return inner_->write(text); }); }
    qint64 write_raw(const QByteArray& bytes) override { return watched([&] { return inner_->write_raw(bytes); }); }
    QString read() override { return watched([&] { return inner_->read(); }); }
    QString query(const QString& text) override { return watched([&] { return inner_->query(text); }); }
    QByteArray read_raw() override { return watched([&] { return inner_->read_raw(); }); }
    QByteArray read_line() override { return watched([&] { return inner_->read_line(); }); }
    int timeout_ms() const override { return inner_->timeout_ms(); }
    void set_timeout_ms(int ms) override { watched([&] { inner_->set_timeout_ms(ms); }); }
    // Closing and the status getters bypass watched(), so closing a session does not itself report
    // a lost link.
    void close() override { inner_->close(); }
    bool is_open() const override { return inner_->is_open(); }
    bool peer_closed() const override { return inner_->peer_closed(); }
    QString resource_name() const override { return inner_->resource_name(); }
    quint64 connection_count() const override { return inner_->connection_count(); }

    // Lets set_instrument tell a session this driver has already wrapped from one wrapped for
    // another driver.
    const std::shared_ptr<LinkWatch>& watch() const { return watch_; }

private:
    // The return type follows the call, so the void set_timeout_ms and the value-returning calls
    // share this one path. The watch mutex is released before the rethrow, and the bare throw
    // passes on the same exception object with its status intact.
    template <typename F>
    auto watched(F&& call) -> decltype(call())
    {
        try {
            return call();
        } catch (const VisaError& e) {
            if (e.status() == VI_ERROR_CONN_LOST) {
                std::lock_guard<std::mutex> lock(watch_->mutex);
                if (watch_->owner)
                    watch_->owner->_connection_lost(this);
            }
            throw;
        }
    }

    std::shared_ptr<Session> inner_;
    std::shared_ptr<LinkWatch> watch_;
};

BaseDevice::BaseDevice(std::shared_ptr<ResourceManager> resource_manager, const QString& resource_string)
    : rm(std::move(resource_manager)), resource_string(resource_string), _link_watch(std::make_shared<LinkWatch>())
{
    // No lock is needed yet, because no session shares the watch before set_instrument wraps one.
    _link_watch->owner = this;
}

// Clearing the owner in the destructor body matters: the members are still intact here, and a
// report that is already running is waited for before they go.
BaseDevice::~BaseDevice()
{
    std::lock_guard<std::mutex> lock(_link_watch->mutex);
    _link_watch->owner = nullptr;
}

// Returns a copy taken under the pointer mutex. The caller's copy keeps the session alive even if
// set_instrument or disconnect swaps the member right afterwards.
std::shared_ptr<Session> BaseDevice::instrument() const
{
    std::lock_guard<std::mutex> lock(_instrument_mutex);
    return _instrument;
}

void BaseDevice::_connection_lost(const Session* session)
{
    // A session this driver has already let go of (disconnected, replaced) says nothing about it.
    // The caller prints its own line with the error; only the state changes here.
    if (instrument().get() != session)
        return;
    // Only CONNECTED may turn into ERROR. If a disconnect has already stored DISCONNECTED, the
    // exchange fails and that state stands.
    DeviceState expected = DeviceState::CONNECTED;
    state.compare_exchange_strong(expected, DeviceState::ERROR);
}

// Wraps the session unless it already carries this driver's watch, so handing back the result of
// instrument() adds no second layer. One wrapped by another driver gets an extra layer and then
// reports a loss to both. Null simply empties the pointer; the old session is released here, not
// closed.
void BaseDevice::set_instrument(std::shared_ptr<Session> s)
{
    if (s) {
        const auto* watched = dynamic_cast<const WatchedSession*>(s.get());
        if (!watched || watched->watch() != _link_watch)
            s = std::make_shared<WatchedSession>(std::move(s), _link_watch);
    }
    std::shared_ptr<Session> old;
    {
        std::lock_guard<std::mutex> lock(_instrument_mutex);
        old = std::exchange(_instrument, std::move(s));
    }
    // `old` is released here, outside the pointer mutex.
}

// The caller must keep the result in a named variable, since a discarded one unlocks at once. The
// mutex is recursive because an operation holding it calls write() or query(), which lock it again
// through _locked_io.
std::unique_lock<std::recursive_mutex> BaseDevice::operation_lock() const
{
    return std::unique_lock<std::recursive_mutex>(_operation_mutex);
}

// The operation text brings its own separator and may be empty, as it is for refusals whose reason
// is already a full sentence.
void report_failure(const QString& operation, const QString& reason)
{
    console_line(operation + reason);
    set_failure_reason(reason);
}

// Succeeds once the session is open and its time-out is set, even if the instrument does not
// answer *IDN?: that failure is caught in _query_device_info and shows only as identified staying
// false.
bool BaseDevice::connect()
{
    auto op = operation_lock();
    try {
        if (!rm)
            throw std::runtime_error("no VISA resource manager");
        // Cleared first, so a reconnect without a full reply does not keep the previous
        // connection's answer.
        identified = false;
        set_instrument(rm->open_resource(resource_string));
        auto session = instrument();
        session->set_timeout_ms(SESSION_TIMEOUT_MS);
        _query_device_info();
        // Set last, so write, query and read on other threads are refused until identification is
        // over.
        state = DeviceState::CONNECTED;
        return true;
    } catch (const std::exception& e) {
        state = DeviceState::ERROR;
        console_line("连接失败: " + error_text(e));
        return false;
    }
}

// Uses the session itself rather than query(), which would refuse because the state is not yet
// CONNECTED. For example "RIGOL,DP832,SN1,1.0" gives RIGOL, model DP832 and POWER_SUPPLY.
void BaseDevice::_query_device_info()
{
    try {
        const auto inst = instrument();
        if (!inst)
            throw std::runtime_error("no open session");
        const QStringList parts = inst->query("*IDN?").split(',');
        // A reply with fewer than four fields changes nothing, so the identity fields keep their
        // earlier values. Fields after the fourth are ignored.
        if (parts.size() < 4)
            return;
        brand = _identify_brand(parts[0]);
        model = strip_whitespace(parts[1]);
        serial_number = strip_whitespace(parts[2]);
        firmware = strip_whitespace(parts[3]);
        device_type = _identify_device_type(parts[1]);
        identified = true;
    } catch (const std::exception& e) {
        console_line("查询设备信息失败: " + error_text(e));
    }
}

void BaseDevice::disconnect()
{
    // Succeeds at once if the lock is free or this thread already holds it, because the mutex is
    // recursive.
    std::unique_lock<std::recursive_mutex> op(_operation_mutex, std::try_to_lock);
    if (!op.owns_lock()) {
        // Another thread is inside a dialogue, perhaps waiting out time-outs on a dead link.
        // Closing the session first cuts that short (its calls fail at once), so the caller
        // does not wait for the whole dialogue.
        if (const auto busy = instrument()) {
            try {
                busy->close();
            } catch (...) {
            }
        }
        op.lock();
    }
    // The pointer is detached before closing, so new callers get null and late reports from this
    // session no longer match in _connection_lost. Closing happens outside the pointer mutex, so a
    // slow close does not hold up instrument().
    std::shared_ptr<Session> inst;
    {
        std::lock_guard<std::mutex> lock(_instrument_mutex);
        inst = std::move(_instrument);
        _instrument.reset();
    }
    if (inst) {
        try {
            inst->close();
        } catch (...) {
            // A session that will not close cleanly is dropped all the same.
        }
    }
    // Stored while the operation lock is still held, so it overrides an ERROR left by the dialogue
    // that was cut short.
    state = DeviceState::DISCONNECTED;
}

bool BaseDevice::is_alive() const
{
    const auto session = instrument();
    if (!session || state.load() != DeviceState::CONNECTED)
        return false;
    // An instrument killed while nothing talks to it is seen here, not only at the next command.
    return !session->peer_closed();
}

// A write that worked answers an empty but present text; nullopt alone means refusal or failure.
// write() relies on that difference.
std::optional<QString> BaseDevice::_locked_io(IoKind kind, const QString& command)
{
    // Refused at once, without waiting for anyone, when there is nothing to talk to.
    if (!instrument() || state.load() != DeviceState::CONNECTED) {
        set_failure_reason(QStringLiteral("设备未连接"));
        return std::nullopt;
    }

    auto op = operation_lock();
    std::lock_guard<std::mutex> visa(_visa_lock);
    // Whoever held the lock before may have found the instrument gone; then send nothing.
    if (state.load() == DeviceState::ERROR) {
        set_failure_reason(QStringLiteral("设备未连接"));
        return std::nullopt;
    }
    // Fetched again under the locks, because a disconnect may have emptied the pointer since the
    // first check. That case throws just below and takes the ordinary failure path.
    const auto inst = instrument();
    try {
        if (!inst)
            throw VisaError(VI_ERROR_INV_OBJECT);
        switch (kind) {
        case IoKind::WRITE:
            inst->write(command);
            return QString();
        case IoKind::QUERY:
            return strip_whitespace(inst->query(command));
        case IoKind::READ:
            return strip_whitespace(inst->read());
        }
        return std::nullopt;
    } catch (const std::exception& e) {
        // Indexed by IoKind, so the order must stay write, query, read.
        static const char* const plain[] = {"发送命令失败: ", "查询失败: ", "读取失败: "};
        const QString text = error_text(e);
        set_failure_reason(text);
        const QString prefix = QString::fromUtf8(plain[static_cast<int>(kind)]);
        if (is_disconnect_error(text)) {
            console_line("[设备断开] " + prefix + text);
            state = DeviceState::ERROR;
        } else {
            console_line(prefix + text);
        }
        return std::nullopt;
    }
}

bool BaseDevice::write(const QString& command)
{
    return _locked_io(IoKind::WRITE, command).has_value();
}

// A failed query and an empty reply both give empty text; a caller that must tell them apart
// checks the failure reason.
QString BaseDevice::query(const QString& command)
{
    return _locked_io(IoKind::QUERY, command).value_or(QString());
}

QString BaseDevice::read()
{
    return _locked_io(IoKind::READ, QString()).value_or(QString());
}

// The first match wins, so order decides when a name holds several markers. "Agilent Technologies"
// is upper-cased and maps to KEYSIGHT.
DeviceBrand BaseDevice::_identify_brand(const QString& brand_str)
{
    const QString s = brand_str.toUpper();
    if (contains_any(s, {"KEYSIGHT", "AGILENT"}))
        return DeviceBrand::KEYSIGHT;
    if (contains_any(s, {"KEITHLEY"}))
        return DeviceBrand::KEITHLEY;
    if (contains_any(s, {"RIGOL"}))
        return DeviceBrand::RIGOL;
    if (contains_any(s, {"ITECH"}))
        return DeviceBrand::ITECH;
    if (contains_any(s, {"TEKTRONIX", "TEK"}))
        return DeviceBrand::TEKTRONIX;
    if (contains_any(s, {"NETZSCH"}))
        return DeviceBrand::NETZSCH;
    if (contains_any(s, {"TA INSTRUMENTS", "TA-"}) || s.startsWith('Q'))
        return DeviceBrand::TA_INSTRUMENTS;
    if (contains_any(s, {"LINSEIS"}))
        return DeviceBrand::LINSEIS;
    if (contains_any(s, {"METTLER", "TOLEDO"}))
        return DeviceBrand::METTLER_TOLEDO;
    if (contains_any(s, {"PERKIN", "ELMER"}))
        return DeviceBrand::PERKINELMER;
    if (contains_any(s, {"SHIMADZU"}))
        return DeviceBrand::SHIMADZU;
    if (contains_any(s, {"HITACHI"}))
        return DeviceBrand::HITACHI;
    if (contains_any(s, {"HESON", "和晟"}))
        return DeviceBrand::HESON;
    if (contains_any(s, {"JW", "精微", "BK"}))
        return DeviceBrand::JW_BK;
    if (contains_any(s, {"DAZHAN", "大展", "DZ-"}))
        return DeviceBrand::DAZHAN;
    if (contains_any(s, {"JIUBIN", "久滨", "JB-"}))
        return DeviceBrand::JIUBIN;
    if (contains_any(s, {"XIAZHOU", "夏洲", "XAZ"}))
        return DeviceBrand::XIAZHOU;
    return DeviceBrand::UNKNOWN;
}

// Tests run in order on substrings. "DP832" holds DP without DPO and is a power supply; "DPO2024"
// skips that rule and reaches the oscilloscope one.
DeviceType BaseDevice::_identify_device_type(const QString& model_str)
{
    const QString s = model_str.toUpper();
    if (contains_any(s, {"344", "DMM"}))
        return DeviceType::MULTIMETER;
    if (contains_any(s, {"E36", "PS", "IT6", "2200"}) || (s.contains("DP") && !s.contains("DPO")))
        return DeviceType::POWER_SUPPLY;
    if (contains_any(s, {"DL", "LOAD"}))
        return DeviceType::ELECTRONIC_LOAD;
    if (contains_any(s, {"DS", "MSO", "DPO", "TDS", "TBS", "MDO", "DSO", "OSC"}))
        return DeviceType::OSCILLOSCOPE;
    if (contains_any(s, {"AFG", "FW"}))
        return DeviceType::FUNCTION_GENERATOR;
    return DeviceType::UNKNOWN;
}

QList<QPair<QString, QString>> BaseDevice::get_device_info() const
{
    return {
        {"brand", display_text(brand)},
        {"model", model},
        {"serial_number", serial_number},
        {"firmware", firmware},
        {"type", display_text(device_type)},
        {"state", display_text(state.load())},
        {"resource", resource_string},
    };
}

// While the model is empty both separators remain, so two spaces follow the brand.
QString BaseDevice::to_string() const
{
    return display_text(brand) + " " + model + " (" + display_text(device_type) + ")";
}

QString BaseDevice::repr() const
{
    return "<" + class_name() + ": " + resource_string + ">";
}

SerialDevice::~SerialDevice() = default;
SerialDisconnectable::~SerialDisconnectable() = default;
SerialClosable::~SerialClosable() = default;
