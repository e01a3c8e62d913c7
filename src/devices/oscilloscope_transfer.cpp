// Oscilloscope driver: screenshots (binary blocks) and waveform transfer.
#include "devices/oscilloscope.h"
#include "devices/waveform_slicing.h"

#include <QThread>

#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "common/console.h"
#include "devices/oscilloscope_common.h"
#include "platform/visa/fd_io.h"
#include "platform/visa/session.h"

using namespace scope_detail;

namespace {

constexpr int TEK_HARDCOPY_WAIT_MS = 1000;
constexpr int IMAGE_QUERY_WAIT_MS = 500;

bool is_ascii_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

// The reply with ASCII white space removed at both ends.
void strip_bytes(const char*& begin, const char*& end)
{
    while (begin < end && is_ascii_space(*begin))
        ++begin;
    while (end > begin && is_ascii_space(end[-1]))
        --end;
}

}  // namespace

namespace scope_detail {

std::optional<double> read_number_bytes(const char* begin, const char* end)
{
    strip_bytes(begin, end);
    if (begin == end)
        return std::nullopt;
    // The fast path takes a subset of what the strict reply reader takes (from_chars itself takes no "+"
    // and would take "+-1"); everything else, the words for infinity and not-a-number included, goes to the
    // reader.
    const char* p = *begin == '+' ? begin + 1 : begin;
    const char* q = p < end && *p == '-' && p == begin ? p + 1 : p;
    if (q < end && ((*q >= '0' && *q <= '9') || *q == '.')) {
        double v = 0.0;
        const auto r = std::from_chars(p, end, v, std::chars_format::general);
        if (r.ec == std::errc() && r.ptr == end)
            return v;
    }
    try {
        return read_number(QString::fromLatin1(begin, int(end - begin)));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace scope_detail

// ---- screenshots ----

QByteArray Oscilloscope::_parse_binary_block(const QByteArray& raw_data)
{
    if (raw_data.isEmpty() || raw_data[0] != '#')
        return raw_data;
    if (raw_data.size() < 2 || raw_data[1] < '0' || raw_data[1] > '9')
        throw std::runtime_error("invalid literal for int() with base 10: '" + raw_data.mid(1, 1).toStdString() + "'");
    const int n = raw_data[1] - '0';
    const QByteArray count = raw_data.mid(2, n);
    bool digits = count.size() == n && n > 0;
    for (char c : count)
        digits = digits && c >= '0' && c <= '9';
    if (!digits)
        throw std::runtime_error("invalid literal for int() with base 10: '" + count.toStdString() + "'");
    const qint64 length = count.toLongLong();
    const qint64 available = raw_data.size() - 2 - n;
    if (available < length)
        throw std::runtime_error(QStringLiteral("block shorter than its count (%1 of %2 bytes)")
                                     .arg(available)
                                     .arg(length)
                                     .toStdString());
    return raw_data.mid(2 + n, int(length));
}

std::optional<QByteArray> Oscilloscope::get_screenshot(const QString& fmt)
{
    auto lock = operation_lock();
    try {
        auto inst = _get_instrument();
        if (!inst)
            return std::nullopt;
        TimeoutGuard timeout(*inst, SCREENSHOT_TIMEOUT_MS);
        std::optional<QByteArray> image;
        if (brand == DeviceBrand::TEKTRONIX)
            image = _screenshot_tektronix(*inst, fmt);
        else if (brand == DeviceBrand::KEYSIGHT)
            image = _screenshot_keysight(*inst, fmt);
        else
            image = _screenshot_rigol(*inst);
        timeout.restore();
        return image;
    } catch (const std::exception& e) {
        console_line(QStringLiteral("截图失败: ") + error_text(e));
        return std::nullopt;
    }
}

std::optional<QByteArray> Oscilloscope::_screenshot_tektronix(Session& inst, const QString& fmt)
{
    auto lock = operation_lock();
    try {
        inst.write("HARDCOPY:FORMAT " + fmt);
        inst.write(QStringLiteral("HARDCOPY:PORT GPIB"));
        inst.write(QStringLiteral("HEADER OFF"));
        inst.write(QStringLiteral("HARDCOPY START"));
        QThread::msleep(TEK_HARDCOPY_WAIT_MS);
        return _parse_binary_block(inst.read_raw());
    } catch (const std::exception& e) {
        console_line(QStringLiteral("Tektronix截图失败: ") + error_text(e));
        return std::nullopt;
    }
}

namespace {

// One image query written, a fixed wait, the raw reply unwrapped; every error reported with the prefix.
std::optional<QByteArray> image_reply(Session& inst, const QString& command, const QString& failure_prefix)
{
    try {
        inst.write(command);
        QThread::msleep(IMAGE_QUERY_WAIT_MS);
        return Oscilloscope::_parse_binary_block(inst.read_raw());
    } catch (const std::exception& e) {
        console_line(failure_prefix + error_text(e));
        return std::nullopt;
    }
}

}  // namespace

std::optional<QByteArray> Oscilloscope::_screenshot_keysight(Session& inst, const QString& fmt)
{
    auto lock = operation_lock();
    return image_reply(inst, "DISPlay:DATA? " + fmt.toUpper(), QStringLiteral("Keysight截图失败: "));
}

std::optional<QByteArray> Oscilloscope::_screenshot_rigol(Session& inst)
{
    auto lock = operation_lock();
    return image_reply(inst, QStringLiteral(":DISPlay:DATA?"), QStringLiteral("RIGOL截图失败: "));
}

// ---- waveform transfer ----

std::optional<WaveformRecord> Oscilloscope::get_waveform_data(int channel, const QString& range_mode,
                                                             std::optional<double> start_time,
                                                             std::optional<double> end_time)
{
    auto lock = operation_lock();
    std::shared_ptr<Session> inst;
    QString ch;
    try {
        inst = _get_instrument();
        if (!inst)
            return std::nullopt;
        ch = _ch_name(channel);
        inst->write((brand == DeviceBrand::TEKTRONIX ? "DATa:SOUrce " : ":WAVeform:SOURce ") + ch);
    } catch (const std::exception& e) {
        console_line(QStringLiteral("获取波形数据失败: ") + error_text(e));
        return std::nullopt;
    }
    const qint64 start_point = range_mode == QLatin1String("CURSOR") && start_time && end_time
                                   ? _set_waveform_range(*inst, ch, *start_time, *end_time)
                                   : _set_screen_range(*inst, ch);
    if (brand == DeviceBrand::TEKTRONIX)
        return _waveform_tektronix(*inst, ch, channel, true);
    if (brand == DeviceBrand::KEYSIGHT)
        return _waveform_keysight(*inst, ch, channel, true, start_point);
    return _waveform_rigol(*inst, ch, channel, true, start_point);
}

qint64 Oscilloscope::_set_screen_range(Session& inst, const QString& ch)
{
    Q_UNUSED(ch);
    auto lock = operation_lock();
    qint64 written = 1;
    try {
        if (brand == DeviceBrand::TEKTRONIX) {
            const double h_scale = read_number(ask(inst, QStringLiteral("HORizontal:SCAle?")));
            const double h_pos_pct = read_number(ask(inst, QStringLiteral("HORizontal:POSition?")));
            const qint64 rec_len = truncate_to_int(read_number(ask(inst, QStringLiteral("HORizontal:RECOrdlength?"))));
            const double xincr = read_number(ask(inst, QStringLiteral("WFMPre:XINCr?")));
            const double xzero = read_number(ask(inst, QStringLiteral("WFMPre:XZERO?")));
            const double screen_start = -(h_pos_pct / 100.0) * 10.0 * h_scale;
            const double screen_end = (100.0 - h_pos_pct) / 100.0 * 10.0 * h_scale;
            const qint64 start_point = std::max<qint64>(1, point_number(screen_start, xzero, xincr));
            const qint64 end_point = std::min<qint64>(rec_len, point_number(screen_end, xzero, xincr));
            inst.write("DATa:STARt " + QString::number(start_point));
            written = start_point;
            inst.write("DATa:STOP " + QString::number(end_point));
        } else {
            const qint64 points = read_integer(ask(inst, QStringLiteral(":WAVeform:POINts?")));
            inst.write(QStringLiteral(":WAVeform:STARt 1"));
            inst.write(":WAVeform:STOP " + QString::number(points));
        }
    } catch (const std::exception& e) {
        console_line(QStringLiteral("设置屏幕范围失败（将使用默认范围）: ") + error_text(e));
    }
    return written;
}

qint64 Oscilloscope::_set_waveform_range(Session& inst, const QString& ch, double start_time, double end_time)
{
    Q_UNUSED(ch);
    auto lock = operation_lock();
    qint64 written = 1;
    try {
        const bool tek = brand == DeviceBrand::TEKTRONIX;
        const double xincr = read_number(ask(inst, tek ? "WFMPre:XINCr?" : ":WAVeform:XINCr?"));
        const double xorigin = read_number(ask(inst, tek ? "WFMPre:XZERO?" : ":WAVeform:XORigin?"));
        // Every query before any computing: a zero interval must not skip the record length.
        qint64 rec_len = 0;
        if (tek)
            rec_len = truncate_to_int(read_number(ask(inst, QStringLiteral("HORizontal:RECOrdlength?"))));
        const qint64 start_point = std::max<qint64>(1, point_number(start_time, xorigin, xincr));
        qint64 end_point = point_number(end_time, xorigin, xincr);
        if (tek)
            end_point = std::min<qint64>(rec_len, end_point);
        inst.write((tek ? "DATa:STARt " : ":WAVeform:STARt ") + QString::number(start_point));
        written = start_point;
        inst.write((tek ? "DATa:STOP " : ":WAVeform:STOP ") + QString::number(end_point));
    } catch (const std::exception& e) {
        console_line(QStringLiteral("设置波形范围失败: ") + error_text(e));
    }
    return written;
}

namespace {

// The data reply, stripped, without its block header: [begin, end) into `reply`.
void data_text(const QByteArray& reply, const char*& begin, const char*& end)
{
    begin = reply.constData();
    end = begin + reply.size();
    strip_bytes(begin, end);
    if (begin == end || *begin != '#')
        return;
    if (end - begin < 2 || begin[1] < '0' || begin[1] > '9')
        throw std::runtime_error("invalid literal for int() with base 10: '" + std::string(begin + 1, end - begin > 1 ? 1 : 0) +
                                 "'");
    const int n = begin[1] - '0';
    begin = std::min(end, begin + 2 + n);
}

// Room for n values; a large record's room is backed by huge pages (see advise_huge_pages).
void reserve_values(std::vector<double>& values, size_t n)
{
    values.reserve(n);
    advise_huge_pages(values.data(), values.capacity() * sizeof(double));
}

// n slices, each read by `read(i)`: slice 0 here, the others on helper threads (or here, when no thread is
// to be had). A slice's failure is handed back (an exception must never end a helper thread) and the
// first one in slice order is this call's own.
template <typename Read>
void for_each_slice(size_t n, const Read& read)
{
    std::vector<std::exception_ptr> failed(n);
    const auto run = [&](size_t i) noexcept {
        try {
            read(i);
        } catch (...) {
            failed[i] = std::current_exception();
        }
    };
    std::vector<std::thread> workers;
    size_t started = 1;
    try {
        workers.reserve(n);
        for (; started < n; ++started)
            workers.emplace_back(run, started);
    } catch (...) {
    }
    run(0);
    for (size_t i = started; i < n; ++i)
        run(i);
    for (auto& w : workers)
        w.join();
    for (const auto& f : failed)
        if (f)
            std::rethrow_exception(f);
}

// [begin, end) cut into about `slices` pieces of equal size, each cut just after a comma.
std::vector<const char*> slice_cuts(const char* begin, const char* end, size_t slices)
{
    std::vector<const char*> cuts{begin};
    for (size_t i = 1; i < slices; ++i) {
        const char* from = std::max(begin + (end - begin) * ptrdiff_t(i) / ptrdiff_t(slices), cuts.back());
        const char* comma = static_cast<const char*>(memchr(from, ',', size_t(end - from)));
        cuts.push_back(comma ? comma + 1 : end);
    }
    cuts.push_back(end);
    return cuts;
}

// At most this many pieces in [begin, end): one per comma, and one more unless it ends with a comma (the
// piece after a slice's last comma belongs to the next slice).
size_t piece_bound(const char* begin, const char* end)
{
    return size_t(std::count(begin, end, ',')) + (begin < end && end[-1] != ',' ? 1 : 0);
}

// One pass over [begin, end): splits at ",", skips blank pieces, reads the others as numbers, scales them
// and writes them from `out` on. The number of values written, or -1 (with the piece in `bad`) at the
// first piece that is no number. A plain number is read where it stands; anything else (signs the fast
// path does not take, words, text after the number) goes to read_number_bytes on the stripped piece.
template <typename Scale>
ptrdiff_t read_slice_values(const char* begin, const char* end, Scale scale, double* out, std::string& bad)
{
    double* const first = out;
    const char* p = begin;
    while (p < end) {
        while (p < end && is_ascii_space(*p))
            ++p;
        if (p == end)
            break;
        if (*p == ',') {
            ++p;
            continue;
        }
        const char* a = p;
        const char* num = *p == '-' ? p + 1 : p;
        if (num < end && ((*num >= '0' && *num <= '9') || *num == '.')) {
            double v = 0.0;
            const auto r = std::from_chars(p, end, v, std::chars_format::general);
            if (r.ec == std::errc()) {
                const char* q = r.ptr;
                while (q < end && is_ascii_space(*q))
                    ++q;
                if (q == end || *q == ',') {
                    *out++ = scale(v);
                    p = q == end ? end : q + 1;
                    continue;
                }
            }
        }
        const char* comma = static_cast<const char*>(memchr(a, ',', size_t(end - a)));
        const char* b = comma ? comma : end;
        const char* c = b;
        strip_bytes(a, c);
        const auto v = read_number_bytes(a, c);
        if (!v) {
            bad.assign(a, size_t(c - a));
            return -1;
        }
        *out++ = scale(*v);
        p = comma ? comma + 1 : end;
    }
    return out - first;
}

size_t slice_count(ptrdiff_t bytes)
{
    const unsigned cores = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    return size_t(std::min<ptrdiff_t>(cores, std::max<ptrdiff_t>(1, bytes / WAVEFORM_SLICE_MIN)));
}

// The list in slices cut at commas: each slice bounds its pieces, then reads them straight into its place
// in the record; blank pieces (which leave a slice short of its bound) close up afterwards.
template <typename Scale>
std::vector<double> read_values(const char* begin, const char* end, Scale scale)
{
    const std::vector<const char*> cuts = slice_cuts(begin, end, slice_count(end - begin));
    const size_t n = cuts.size() - 1;
    std::vector<size_t> at(n + 1, 0);
    for_each_slice(n, [&](size_t i) { at[i + 1] = piece_bound(cuts[i], cuts[i + 1]); });
    for (size_t i = 0; i < n; ++i)
        at[i + 1] += at[i];
    std::vector<double> values;
    reserve_values(values, at[n]);
    values.resize(at[n]);
    std::vector<ptrdiff_t> got(n, 0);
    std::vector<std::string> bad(n);
    for_each_slice(n, [&](size_t i) { got[i] = read_slice_values(cuts[i], cuts[i + 1], scale, values.data() + at[i], bad[i]); });
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) {
        if (got[i] < 0)
            throw std::runtime_error("could not convert string to float: '" + bad[i] + "'");
        if (total != at[i])
            std::memmove(values.data() + total, values.data() + at[i], size_t(got[i]) * sizeof(double));
        total += size_t(got[i]);
    }
    values.resize(total);
    return values;
}

// The data query's whole reply as bytes, up to its line end: an ASCII record's block header is
// skipped by the parser and its count not used, so a wrong count neither cuts the record short
// nor waits for bytes that never come.
QByteArray data_reply(Session& inst, const QString& query)
{
    inst.write(query);
    return inst.read_line();
}

std::vector<double> even_times(double first, double xincr, size_t n)
{
    std::vector<double> times;
    reserve_values(times, n);
    times.resize(n);
    const size_t slices = slice_count(ptrdiff_t(n * sizeof(double)));
    for_each_slice(slices, [&](size_t k) {
        for (size_t i = n * k / slices, stop = n * (k + 1) / slices; i < stop; ++i)
            times[i] = first + double(i) * xincr;
    });
    return times;
}

}  // namespace

std::optional<WaveformRecord> Oscilloscope::_waveform_tektronix(Session& inst, const QString& ch, int channel,
                                                                bool skip_source)
{
    auto lock = operation_lock();
    try {
        if (!skip_source)
            inst.write("DATa:SOUrce " + ch);
        inst.write(QStringLiteral("DATa:ENCdg ASCIi"));
        inst.write(QStringLiteral("DATa:WIDth 2"));
        const qint64 data_start = read_integer(ask(inst, QStringLiteral("DATa:STARt?")));
        const double xincr = read_number(ask(inst, QStringLiteral("WFMPre:XINCr?")));
        const double xzero = read_number(ask(inst, QStringLiteral("WFMPre:XZERO?")));
        const double first_time = xzero + double(data_start - 1) * xincr;
        const double ymult = read_number(ask(inst, QStringLiteral("WFMPre:YMULT?")));
        const double yzero = read_number(ask(inst, QStringLiteral("WFMPre:YZERO?")));
        const double yoff = read_number(ask(inst, QStringLiteral("WFMPre:YOFF?")));
        const QByteArray reply = data_reply(inst, QStringLiteral("CURVe?"));
        const char* begin = nullptr;
        const char* end = nullptr;
        data_text(reply, begin, end);
        WaveformRecord record;
        record.values = read_values(begin, end, [&](double v) { return (v - yoff) * ymult + yzero; });
        record.times = even_times(first_time, xincr, record.values.size());
        record.channel = channel;
        return record;
    } catch (const std::exception& e) {
        console_line(QStringLiteral("Tektronix波形获取失败: ") + error_text(e));
        return std::nullopt;
    }
}

std::optional<WaveformRecord> Oscilloscope::_waveform_keysight(Session& inst, const QString& ch, int channel,
                                                               bool skip_source, qint64 start_point)
{
    return _waveform_ascii_volts(inst, ch, channel, skip_source, start_point, QStringLiteral("Keysight波形获取失败: "));
}

std::optional<WaveformRecord> Oscilloscope::_waveform_rigol(Session& inst, const QString& ch, int channel,
                                                            bool skip_source, qint64 start_point)
{
    return _waveform_ascii_volts(inst, ch, channel, skip_source, start_point, QStringLiteral("RIGOL波形获取失败: "));
}

std::optional<WaveformRecord> Oscilloscope::_waveform_ascii_volts(Session& inst, const QString& ch, int channel,
                                                                  bool skip_source, qint64 start_point,
                                                                  const QString& failure_prefix)
{
    auto lock = operation_lock();
    try {
        if (!skip_source)
            inst.write(":WAVeform:SOURce " + ch);
        inst.write(QStringLiteral(":WAVeform:FORMat ASCii"));
        const double xincr = read_number(ask(inst, QStringLiteral(":WAVeform:XINCr?")));
        const double xorigin = read_number(ask(inst, QStringLiteral(":WAVeform:XORigin?")));
        // Asked for the dialogue's sake: ASCii data arrive in volts already and take no Y scaling.
        read_number(ask(inst, QStringLiteral(":WAVeform:YINCr?")));
        read_number(ask(inst, QStringLiteral(":WAVeform:YORigin?")));
        const QByteArray reply = data_reply(inst, QStringLiteral(":WAVeform:DATA?"));
        const char* begin = nullptr;
        const char* end = nullptr;
        data_text(reply, begin, end);
        WaveformRecord record;
        record.values = read_values(begin, end, [](double v) { return v; });
        // XORigin is the time of point 1; the window's data begin at its start point.
        const double first_time = xorigin + double(start_point - 1) * xincr;
        record.times = even_times(first_time, xincr, record.values.size());
        record.channel = channel;
        return record;
    } catch (const std::exception& e) {
        console_line(failure_prefix + error_text(e));
        return std::nullopt;
    }
}
