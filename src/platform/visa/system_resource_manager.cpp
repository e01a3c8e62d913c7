/*
 * Reaches instruments through a VISA shared library found at run time with dlopen.
 * open_system_resource_manager() hands out one shared manager, which load_library() backs with a
 * filled table of entry points and a default resource manager session. The manager lists and opens
 * resources, and keeps weak references to its sessions so that closing it closes those still
 * alive. Each session serialises its library calls with its own mutex and turns negative statuses
 * into VisaError. Every session and manager refers to the same static table, which has to be
 * filled before the first of them is built.
 */
#include "platform/visa/system_resource_manager.h"

#include "platform/visa/stream_session.h"
#include "platform/visa/visa_error.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include <dlfcn.h>

namespace {

// VISA's C types on a 64-bit Linux system.
using ViStatus = int32_t;
using ViUInt32 = uint32_t;
using ViSession = uint32_t;
using ViObject = uint32_t;
using ViFindList = uint32_t;
using ViAttr = uint32_t;
using ViAttrState = uint64_t;

constexpr ViAttr VI_ATTR_TMO_VALUE = 0x3FFF001A;
constexpr ViAttr VI_ATTR_TERMCHAR = 0x3FFF0018;
constexpr ViAttr VI_ATTR_TERMCHAR_EN = 0x3FFF0038;
constexpr ViUInt32 VI_NULL = 0;

// Table of the library's entry points. It is handed out only once every pointer has been resolved,
// so callers use the pointers without null checks.
struct VisaLibrary {
    ViStatus (*viOpenDefaultRM)(ViSession*) = nullptr;
    ViStatus (*viFindRsrc)(ViSession, const char*, ViFindList*, ViUInt32*, char*) = nullptr;
    ViStatus (*viFindNext)(ViFindList, char*) = nullptr;
    ViStatus (*viOpen)(ViSession, const char*, ViUInt32, ViUInt32, ViSession*) = nullptr;
    ViStatus (*viClose)(ViObject) = nullptr;
    ViStatus (*viWrite)(ViSession, const unsigned char*, ViUInt32, ViUInt32*) = nullptr;
    ViStatus (*viRead)(ViSession, unsigned char*, ViUInt32, ViUInt32*) = nullptr;
    ViStatus (*viSetAttribute)(ViObject, ViAttr, ViAttrState) = nullptr;
    ViStatus (*viGetAttribute)(ViObject, ViAttr, void*) = nullptr;
    ViStatus (*viStatusDesc)(ViObject, ViStatus, char*) = nullptr;
    QString path;
};

template <typename F>
bool resolve(void* handle, const char* name, F& out)
{
    out = reinterpret_cast<F>(::dlsym(handle, name));
    return out != nullptr;
}

// The status text in this layer's form, with the library's own description.
QString status_text(const VisaLibrary& lib, ViObject obj, ViStatus status)
{
    // Zeroed, so it reads as an empty string if the library writes nothing.
    char desc[512] = {};
    QString vendor;
    if (lib.viStatusDesc && lib.viStatusDesc(obj, status, desc) >= 0)
        vendor = QString::fromLocal8Bit(desc).trimmed();
    // This layer's own name wins; the prefix in the library's text is used only for a status that
    // has none here. "VI_ERROR_TMO: Timeout expired" loses its prefix either way, so the name does
    // not appear twice in the result.
    QString name = visa_status_name(status);
    // Libraries often lead with the name themselves ("VI_ERROR_TMO: ...").
    const int colon = vendor.indexOf(QLatin1Char(':'));
    if (vendor.startsWith(QLatin1String("VI_")) && colon > 0) {
        if (name.isEmpty())
            name = vendor.left(colon).trimmed();
        vendor = vendor.mid(colon + 1).trimmed();
    }
    if (vendor.isEmpty())
        vendor = visa_status_description(status);
    if (name.isEmpty())
        name = QStringLiteral("VI_ERROR");
    // The library's text is substituted last, so a "%1" inside it is not taken for a placeholder.
    return QStringLiteral("%1 (%2): %3").arg(name).arg(status).arg(vendor);
}

[[noreturn]] void throw_status(const VisaLibrary& lib, ViObject obj, ViStatus status)
{
    throw VisaError::with_text(status, status_text(lib, obj, status));
}

// One open instrument session. Public calls take mutex_, then call _check(), then use the
// underscore helpers, which expect the lock to be held. The mutex is not recursive, so a helper
// must not call a public method that locks.
class SystemSession : public Session {
public:
    SystemSession(const VisaLibrary& lib, ViSession vi, const QString& name) : lib_(lib), vi_(vi), name_(name)
    {
        // The library writes through an untyped pointer, so this variable must have the
        // attribute's width of 32 bits. If the call fails, timeout_ms_ keeps its default.
        ViUInt32 tmo = DEFAULT_SESSION_TIMEOUT_MS;
        if (lib_.viGetAttribute(vi_, VI_ATTR_TMO_VALUE, &tmo) >= 0)
            timeout_ms_ = static_cast<int>(tmo);
        const QString upper = name.toUpper();
        // Raw sockets and serial lines, such as "TCPIP0::host::5025::SOCKET" or "ASRL1::INSTR",
        // are the names treated as having no END. The flag decides here whether the term char is
        // enabled, and later how _read_raw() finds the end of a block.
        end_less_ = upper.endsWith(QLatin1String("::SOCKET")) || upper.startsWith(QLatin1String("ASRL"));
        // Text replies end at "\n" where the transport has no END of its own.
        lib_.viSetAttribute(vi_, VI_ATTR_TERMCHAR, '\n');
        lib_.viSetAttribute(vi_, VI_ATTR_TERMCHAR_EN, end_less_ ? 1 : 0);
    }
    ~SystemSession() override { close(); }

    // The count returned includes the added newline: "*IDN?" gives 6.
    qint64 write(const QString& text) override { return write_raw(text.toUtf8() + '\n'); }
    qint64 write_raw(const QByteArray& bytes) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        _check();
        return _write(bytes);
    }
    QString read() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        _check();
        return QString::fromUtf8(_read_to_end());
    }
    QString query(const QString& text) override
    {
        // Held across both the write and the read, so another thread cannot send a command in
        // between or take this reply.
        std::lock_guard<std::mutex> lock(mutex_);
        _check();
        _write(text.toUtf8() + '\n');
        return QString::fromUtf8(_read_to_end());
    }
    QByteArray read_raw() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        _check();
        return _read_raw();
    }
    QByteArray read_line() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        _check();
        return _read_to_end();
    }
    int timeout_ms() const override { return timeout_ms_.load(); }
    void set_timeout_ms(int ms) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        _check();
        // A negative time-out becomes 0.
        ms = ms < 0 ? 0 : ms;
        const ViStatus st = lib_.viSetAttribute(vi_, VI_ATTR_TMO_VALUE, static_cast<ViAttrState>(ms));
        if (st < 0)
            throw_status(lib_, vi_, st);
        // Stored only after the library accepted it, because _read_raw() uses this value to put
        // the attribute back.
        timeout_ms_ = ms;
    }
    void close() override
    {
        // The flag is raised before waiting for the lock, so calls queued on the mutex fail in
        // _check() instead of using a closed handle. The exchange lets one caller through, so
        // viClose runs once even if close() is called again by the destructor or the manager.
        if (closed_.exchange(true))
            return;
        // The library gives us no way to wake a read in progress: it ends at its time-out.
        std::lock_guard<std::mutex> lock(mutex_);
        lib_.viClose(vi_);
    }
    bool is_open() const override { return !closed_.load(); }
    QString resource_name() const override { return name_; }

private:
    void _check() const
    {
        // Must run with mutex_ held: tested earlier, the flag could change while the call waits
        // for the lock.
        if (closed_.load())
            throw VisaError(VI_ERROR_INV_OBJECT);
    }
    [[noreturn]] void _fail(ViStatus st)
    {
        // A call that fails while close() is waiting reports the closed session, not the time-out
        // that happened to end it.
        if (closed_.load())
            throw VisaError(VI_ERROR_INV_OBJECT);
        throw_status(lib_, vi_, st);
    }

    qint64 _write(const QByteArray& bytes)
    {
        qint64 done = 0;
        // viWrite may accept only part of the data, so the loop continues from the first unsent
        // byte. Empty input returns 0 without calling the library.
        while (done < bytes.size()) {
            ViUInt32 n = 0;
            const ViStatus st = lib_.viWrite(vi_, reinterpret_cast<const unsigned char*>(bytes.constData() + done),
                                             static_cast<ViUInt32>(bytes.size() - done), &n);
            if (st < 0)
                _fail(st);
            // Success with no progress would otherwise repeat forever.
            if (n == 0)
                throw VisaError(VI_ERROR_IO, QStringLiteral("(nothing written)"));
            done += n;
        }
        return done;
    }

    // One viRead into out; the status (END, term char or count reached).
    ViStatus _read_some(QByteArray& out, ViUInt32 count)
    {
        // Tested before the buffer grows, against the full count requested, which also keeps the
        // int sizes below from overflowing.
        if (out.size() + static_cast<qint64>(count) > MAX_REPLY_BYTES)
            throw VisaError(VI_ERROR_IO, QStringLiteral("(reply longer than 256 MiB)"));
        const int old = out.size();
        out.resize(old + static_cast<int>(count));
        ViUInt32 n = 0;
        const ViStatus st = lib_.viRead(vi_, reinterpret_cast<unsigned char*>(out.data() + old), count, &n);
        // Cuts the buffer back to what really arrived, so out.size() can be trusted as the number
        // of bytes received.
        out.resize(old + static_cast<int>(n));
        if (st < 0)
            _fail(st);
        return st;
    }

    // Appends to the bytes already read and goes on while viRead stops only because its count was
    // filled. A 150000-byte reply takes reads of 65536, 65536 and 18928 bytes; the last ends on
    // END or the term char, which gives a different status.
    QByteArray _read_to_end(QByteArray out = {})
    {
        ViStatus st;
        do {
            st = _read_some(out, 64 * 1024);
        } while (st == VI_SUCCESS_MAX_CNT);
        return out;
    }

    QByteArray _read_raw()
    {
        if (!end_less_) {
            // END marks the reply; the line end is data here.
            lib_.viSetAttribute(vi_, VI_ATTR_TERMCHAR_EN, 0);
            QByteArray out = _read_to_end();
            return out;
        }
        // No END: read the block header byte by byte, then exactly the announced length.
        lib_.viSetAttribute(vi_, VI_ATTR_TERMCHAR_EN, 1);
        QByteArray out;
        // A reply that does not start with '#' is text: the rest is read up to the line end. If
        // the single byte was already the newline, the reply is complete, and reading on would
        // wait for data that is not coming.
        if (_read_some(out, 1) != VI_SUCCESS_MAX_CNT || out[0] != '#')
            return out.endsWith('\n') ? out : _read_to_end(out);
        if (_read_some(out, 1) != VI_SUCCESS_MAX_CNT || out[1] < '1' || out[1] > '9')
            return out.endsWith('\n') ? out : _read_to_end(out);
        // The digit after '#' tells how many length digits follow. For "#42048", n is 4, length
        // becomes 2048 and total is 6 + 2048 = 2054 bytes.
        const int n = out[1] - '0';
        // Block data may contain the newline byte, which must not end a read from here on. Restore
        // turns the term char back on at every exit, exceptions included, since later text reads
        // depend on it.
        lib_.viSetAttribute(vi_, VI_ATTR_TERMCHAR_EN, 0);
        struct Restore {
            SystemSession* s;
            ~Restore() { s->lib_.viSetAttribute(s->vi_, VI_ATTR_TERMCHAR_EN, 1); }
        } restore{this};
        _read_some(out, static_cast<ViUInt32>(n));
        qint64 length = 0;
        for (int i = 2; i < out.size(); ++i) {
            if (out[i] < '0' || out[i] > '9')
                return _read_to_end(out);
            length = length * 10 + (out[i] - '0');
        }
        const qint64 total = out.size() + length;
        if (total > MAX_REPLY_BYTES)
            throw VisaError(VI_ERROR_IO, QStringLiteral("(reply longer than 256 MiB)"));
        while (out.size() < total) {
            const qint64 left = total - out.size();
            // Requests grow with what has arrived, so a large announced length does not allocate
            // everything at once. With "#6200000" total is 200008, and the reads after the 8
            // header bytes ask for 65536, 65544 and 68920. Plain VI_SUCCESS means the library saw
            // the message end early, and the shorter reply is returned.
            if (_read_some(out, static_cast<ViUInt32>(std::min<qint64>(left, std::max<qint64>(64 * 1024, out.size())))) == VI_SUCCESS)
                break;
        }
        // The line end after the block, if it follows promptly.
        lib_.viSetAttribute(vi_, VI_ATTR_TMO_VALUE, 50);
        unsigned char c[2];
        ViUInt32 got = 0;
        if (lib_.viRead(vi_, c, 1, &got) >= 0 && got == 1 && c[0] == '\r')
            lib_.viRead(vi_, c + 1, 1, &got);
        // The attribute belongs to the session, so the 50 ms would otherwise apply to every later
        // call.
        lib_.viSetAttribute(vi_, VI_ATTR_TMO_VALUE, static_cast<ViAttrState>(timeout_ms_.load()));
        return out;
    }

    const VisaLibrary& lib_;
    const ViSession vi_;
    const QString name_;
    bool end_less_ = false;
    // Atomic because timeout_ms() reads it without the lock, and so does not wait for a transfer
    // in progress; is_open() does the same with closed_.
    std::atomic<int> timeout_ms_{DEFAULT_SESSION_TIMEOUT_MS};
    std::atomic<bool> closed_{false};
    std::mutex mutex_;
};

// Owns one default resource manager session. mutex_ guards closed_ and sessions_, and is held
// during library calls on rm_ made by listing and opening.
class SystemResourceManager : public ResourceManager {
public:
    SystemResourceManager(const VisaLibrary& lib, ViSession rm) : lib_(lib), rm_(rm) {}
    ~SystemResourceManager() override { close(); }

    QStringList list_resources(const QString& query) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        _check();
        char desc[256] = {};
        ViFindList list = 0;
        ViUInt32 count = 0;
        const QByteArray expr = query.toUtf8();
        const ViStatus st = lib_.viFindRsrc(rm_, expr.constData(), &list, &count, desc);
        // No match is an ordinary answer, an empty list, not an error.
        if (st == VI_ERROR_RSRC_NFOUND)
            return {};
        if (st < 0)
            throw_status(lib_, rm_, st);
        QStringList out{QString::fromLocal8Bit(desc)};
        // viFindRsrc already delivered the first match, so a count of 3 needs two viFindNext
        // calls. If one fails, the names found so far are returned.
        for (ViUInt32 i = 1; i < count; ++i) {
            if (lib_.viFindNext(list, desc) < 0)
                break;
            out.append(QString::fromLocal8Bit(desc));
        }
        // The find list is a library object of its own and stays allocated until closed.
        lib_.viClose(list);
        return out;
    }

    std::shared_ptr<Session> open_resource(const QString& name) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        _check();
        ViSession vi = 0;
        const QByteArray n = name.toUtf8();
        const ViStatus st = lib_.viOpen(rm_, n.constData(), VI_NULL, VI_NULL, &vi);
        if (st < 0)
            throw_status(lib_, rm_, st);
        auto session = std::make_shared<SystemSession>(lib_, vi, name);
        // Held weakly: the caller owns the session, and dropping the last reference closes it even
        // while the manager lives.
        sessions_.push_back(session);
        return session;
    }

    void close() override
    {
        std::vector<std::weak_ptr<SystemSession>> sessions;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_)
                return;
            closed_ = true;
            // Taken out under the lock but closed after releasing it. A session's close() can wait
            // for a read to time out, and is_closed() would be stuck for as long if the mutex were
            // still held.
            sessions.swap(sessions_);
        }
        // Closing the manager closes its sessions (the library does the same).
        for (auto& w : sessions) {
            if (auto s = w.lock())
                s->close();
        }
        // Last, because closing the manager invalidates the library's handles for its sessions; by
        // now each live one has finished its call and marked itself closed.
        lib_.viClose(rm_);
    }

    bool is_closed() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }

private:
    void _check() const
    {
        if (closed_)
            throw VisaError(VI_ERROR_INV_OBJECT);
    }

    const VisaLibrary& lib_;
    ViSession rm_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::vector<std::weak_ptr<SystemSession>> sessions_;
};

// Loads the first library whose default resource manager opens; it stays loaded for good, since
// sessions may outlive any manager.
const VisaLibrary* load_library(ViSession* rm, QString* tried)
{
    // Filled once and then left alone, so references to it stay valid. The caller's mutex protects
    // both statics.
    static VisaLibrary lib;
    static bool loaded = false;
    // Once a library is chosen, it is kept: a failure here throws and does not move on to another
    // candidate.
    if (loaded) {
        const ViStatus st = lib.viOpenDefaultRM(rm);
        if (st < 0)
            throw_status(lib, 0, st);
        return &lib;
    }
    for (const QString& path : system_visa_library_candidates()) {
        const QByteArray p = path.toLocal8Bit();
        // RTLD_NOW makes a library with missing dependencies fail here instead of at some later
        // call; RTLD_LOCAL keeps its symbols from resolving those of other libraries.
        void* handle = ::dlopen(p.constData(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            tried->append(QStringLiteral("%1%2").arg(tried->isEmpty() ? QString() : QStringLiteral(", "), path));
            continue;
        }
        VisaLibrary candidate;
        candidate.path = path;
        const bool ok = resolve(handle, "viOpenDefaultRM", candidate.viOpenDefaultRM) &&
                        resolve(handle, "viFindRsrc", candidate.viFindRsrc) && resolve(handle, "viFindNext", candidate.viFindNext) &&
                        resolve(handle, "viOpen", candidate.viOpen) && resolve(handle, "viClose", candidate.viClose) &&
                        resolve(handle, "viWrite", candidate.viWrite) && resolve(handle, "viRead", candidate.viRead) &&
                        resolve(handle, "viSetAttribute", candidate.viSetAttribute) &&
                        resolve(handle, "viGetAttribute", candidate.viGetAttribute) &&
                        resolve(handle, "viStatusDesc", candidate.viStatusDesc);
        // The && chain makes sure nothing is called unless every entry point was found. On success
        // *rm already holds the open session that the new manager will own.
        if (ok && candidate.viOpenDefaultRM(rm) >= 0) {
            lib = candidate;
            loaded = true;
            return &lib;
        }
        // Keeps apart libraries that loaded but could not be used from those that did not load, as
        // in "libvisa.so.0, libvisa.so (unusable)".
        tried->append(QStringLiteral("%1%2 (unusable)").arg(tried->isEmpty() ? QString() : QStringLiteral(", "), path));
        ::dlclose(handle);
    }
    return nullptr;
}

}  // namespace

QStringList system_visa_library_candidates()
{
    // Bare names go through the dynamic linker's search path, while the absolute paths name one
    // file each.
    return {QStringLiteral("libvisa.so.0"), QStringLiteral("libvisa.so"), QStringLiteral("librsvisa.so"),
            QStringLiteral("/opt/keysight/iolibs/libktvisa32.so"), QStringLiteral("/usr/local/vxipnp/linux/lib64/libvisa.so")};
}

std::shared_ptr<ResourceManager> open_system_resource_manager()
{
    static std::mutex m;
    // Weak, so the manager closes when its last user lets go; the next call then opens a new one.
    static std::weak_ptr<SystemResourceManager> current;
    std::lock_guard<std::mutex> lock(m);
    // A caller may still hold a manager that was closed explicitly, so being alive is not enough
    // for reuse.
    if (auto rm = current.lock(); rm && !rm->is_closed())
        return rm;
    ViSession session = 0;
    QString tried;
    const VisaLibrary* lib = load_library(&session, &tried);
    // Null comes only from a first load in which every candidate failed; tried then lists them for
    // the message.
    if (!lib)
        throw VisaError(VI_ERROR_LIBRARY_NFOUND, QStringLiteral("(no VISA library installed; tried %1)").arg(tried));
    auto rm = std::make_shared<SystemResourceManager>(*lib, session);
    current = rm;
    return rm;
}
