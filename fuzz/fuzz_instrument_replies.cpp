// Instrument replies as the drivers read them: the thermal flow meters (every dialect), the
// current source, and the oscilloscope's measurements, waveforms (ASCII lists and binary blocks),
// cursors and the screenshot's block. Each reply is the next line of the input. Invariants: no exception
// leaves a driver operation, except the current source's stored record, whose unreadable value is a
// std::runtime_error with its reason; a waveform's times and values pair up; a block's payload is the
// counted bytes after its header, and a payload wrapped as a block comes back unchanged.

#include "fuzz_support.h"

#include "devices/high_power_current_source.h"
#include "devices/oscilloscope.h"
#include "devices/thermal_flow_meter.h"

#include <memory>
#include <stdexcept>

namespace {

const char* const THERMAL_MODELS[] = {"DSC 214", "Q2000", "PT1600", "DSC 3+", "DSC 8000", "DSC-60", "DSC7000X", "HS-DSC-101"};

template <typename Driver>
std::shared_ptr<Driver> connected(FuzzBytes& in, const QString& model)
{
    auto d = std::make_shared<Driver>(nullptr, QStringLiteral("TCPIP0::127.0.0.1::5025::SOCKET"));
    d->model = model;
    d->set_instrument(std::make_shared<FuzzReplySession>(in));
    d->state = DeviceState::CONNECTED;
    return d;
}

void thermal(FuzzBytes& in)
{
    const QString model = QString::fromLatin1(THERMAL_MODELS[in.byte() % 8]);
    auto d = connected<ThermalFlowMeter>(in, model);
    d->_init_brand_and_commands();
    (void)d->read_measurement();
    (void)d->get_measurement();
    (void)d->is_output_on();
}

void current_source(FuzzBytes& in)
{
    auto d = connected<HighPowerCurrentSource>(in, QStringLiteral("2280S-60-3"));
    (void)d->read_measurement();
    (void)d->get_current_setpoint();
    try {
        (void)d->get_measurement();
    } catch (const std::runtime_error& e) {
        FUZZ_CHECK(e.what()[0] != '\0');
    }
}

void scope(FuzzBytes& in)
{
    static const DeviceBrand brands[] = {DeviceBrand::TEKTRONIX, DeviceBrand::KEYSIGHT, DeviceBrand::RIGOL};
    static const char* const models[] = {"MDO34", "DSOX3024T", "DS1104Z"};
    const int b = in.byte() % 3;
    auto d = connected<Oscilloscope>(in, QString::fromLatin1(models[b]));
    d->brand = brands[b];
    switch (in.byte() % 5) {
    case 0: (void)d->measure_all(1 + in.byte() % 4); break;
    case 1: (void)d->measure_vpp(1); break;
    case 2: {
        const auto w = d->get_waveform_data(1 + in.byte() % 4);
        if (w)
            FUZZ_CHECK(w->times.size() == w->values.size());
        break;
    }
    case 3: (void)d->measure_frequency(1 + in.byte() % 4); break;  // screenshots wait seconds: their block below
    case 4: (void)d->get_cursor_positions(); break;
    }
}

// A screenshot's reply as it comes, then the input's rest wrapped as the block an instrument
// sends (header, payload, line end): the payload comes back byte for byte.
void block(FuzzBytes& in)
{
    const QByteArray raw = in.rest();
    try {
        const QByteArray payload = Oscilloscope::_parse_binary_block(raw);
        FUZZ_CHECK(payload.size() <= raw.size());
        if (raw.startsWith('#'))
            FUZZ_CHECK(raw.mid(2 + (raw[1] - '0'), payload.size()) == payload);
        else
            FUZZ_CHECK(payload == raw);
    } catch (const std::runtime_error&) {
    }
    const QByteArray count = QByteArray::number(raw.size());
    const QByteArray wrapped = "#" + QByteArray::number(count.size()) + count + raw + "\n";
    FUZZ_CHECK(Oscilloscope::_parse_binary_block(wrapped) == raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzBytes in(data, size);
    try {
        switch (in.byte() % 4) {
        case 0: thermal(in); break;
        case 1: current_source(in); break;
        case 2: scope(in); break;
        case 3: block(in); break;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "exception left a driver: %s\n", e.what());
        std::abort();
    }
    return 0;
}
