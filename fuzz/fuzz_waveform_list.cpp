// The oscilloscope's ASCII waveform list at the size where the reader cuts the reply at commas into slices
// read side by side (a 10^6-point record; fuzz builds cut at a smaller size). The input gives three pieces
// of list text and where the middle one sits; blank pieces fill the reply up to the slice size.
// Invariant: the record read from the large reply is the one read from the same pieces without the
// filling (a single slice), value for value, and a failure is a failure in both.

#include "fuzz_support.h"

#include "devices/oscilloscope.h"
#include "devices/waveform_slicing.h"

#include <cstring>
#include <memory>

namespace {

// Fixed preamble answers; the data query answers `data`.
class ListSession : public Session {
public:
    qint64 write(const QString& text) override { return text.toUtf8().size() + 1; }
    qint64 write_raw(const QByteArray& bytes) override { return bytes.size(); }
    QString read() override { return QStringLiteral("1e-06\n"); }
    QString query(const QString&) override { return read(); }
    QByteArray read_raw() override { return data; }
    QByteArray read_line() override { return data; }
    int timeout_ms() const override { return 2000; }
    void set_timeout_ms(int) override {}
    void close() override {}
    bool is_open() const override { return true; }
    QString resource_name() const override { return QStringLiteral("TCPIP0::127.0.0.1::5025::SOCKET"); }

    QByteArray data;
};

constexpr int SLICE = int(WAVEFORM_SLICE_MIN);  // the reader's smallest slice (small in fuzz builds)
constexpr int LARGE = 2 * SLICE + 4096;

std::optional<WaveformRecord> read_list(Oscilloscope& scope, const QByteArray& reply)
{
    ListSession session;
    session.data = reply;
    return scope._waveform_keysight(session, QStringLiteral("CHANnel1"), 1, true, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Oscilloscope* scope = [] {
        auto* s = new Oscilloscope(nullptr, QStringLiteral("TCPIP0::127.0.0.1::5025::SOCKET"));
        s->brand = DeviceBrand::KEYSIGHT;
        return s;
    }();
    // Built once; each input only writes its pieces into it and blanks them again.
    static QByteArray* large = new QByteArray(LARGE, ' ');

    FuzzBytes in(data, size);
    const int shift = int(in.u16() % 8192) - 4096;
    const QByteArray head = in.line();
    const QByteArray middle = in.line();
    const QByteArray tail = in.rest();
    if (head.size() + middle.size() + tail.size() > 3000)
        return 0;

    // ","s around the filling end the neighbouring pieces there; 12 blanks cover a "#9..." header.
    const QByteArray small = head + "," + QByteArray(12, ' ') + "," + middle + ",," + tail;
    const auto expected = read_list(*scope, small);

    char* p = large->data();
    const int at = LARGE / 2 - middle.size() / 2 + shift;
    const int end_at = LARGE - tail.size();
    std::memcpy(p, head.constData(), size_t(head.size()));
    p[head.size()] = ',';
    p[at - 1] = ',';
    std::memcpy(p + at, middle.constData(), size_t(middle.size()));
    p[at + middle.size()] = ',';
    p[end_at - 1] = ',';
    std::memcpy(p + end_at, tail.constData(), size_t(tail.size()));

    const auto got = read_list(*scope, *large);

    std::memset(p, ' ', size_t(head.size()) + 1);
    std::memset(p + at - 1, ' ', size_t(middle.size()) + 2);
    std::memset(p + end_at - 1, ' ', size_t(tail.size()) + 1);

    FUZZ_CHECK(got.has_value() == expected.has_value());
    if (got) {
        FUZZ_CHECK(got->values.size() == expected->values.size());
        FUZZ_CHECK(got->times.size() == got->values.size());
        for (size_t i = 0; i < got->values.size(); ++i)
            FUZZ_CHECK(std::memcmp(&got->values[i], &expected->values[i], sizeof(double)) == 0);
    }
    return 0;
}
