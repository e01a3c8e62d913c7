// Oscilloscope driver data side against the simulated scopes: batch measurements, the snapshot,
// screenshots and binary blocks, waveform windows and transfers, the cursor read-out, and one driver
// shared by four threads.

#include <gtest/gtest.h>

#include <QImage>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "common/console.h"
#include "device_manager.h"
#include "devices/device_test_support.h"
#include "devices/keysight.h"
#include "devices/oscilloscope_test_support.h"
#include "devices/rigol.h"
#include "support/test_timeouts.h"

namespace {

// Bounded wait for a condition another thread makes true.
bool wait_until(const std::function<bool()>& done, int timeout_ms = REPLY_WAIT_MS)
{
    // The condition is tested before the clock, so one that already holds returns at once even
    // with a zero time-out. The steady clock keeps changes of the system time out of the wait. The
    // condition runs on the calling thread, so it must read only state that may be shared between
    // threads.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Builds the traffic expected from a Keysight batch: one query per word, in the order given. For
// channel 2 and VPP the entry is "MEASure:VPP? CHANnel2".
QStringList keysight_queries(int ch, const QStringList& words)
{
    QStringList out;
    for (const QString& w : words)
        out << "MEASure:" + w + "? CHANnel" + QString::number(ch);
    return out;
}

// These seven words stand in the order of the default measurement items. Exact traffic comparisons
// depend on that order, and the query counts of 7 and 4 * 7 further down depend on the length.
const QStringList DEFAULT_KS_WORDS = {"VPP", "VMAX", "VMIN", "FREQuency", "PERiod", "PDUTy", "RISetime"};

// ---------------------------------------------------------------------------------------------
// Measurements

TEST(OscilloscopeMeasure, TablesShareOneKeywordTable)
{
    // Compares addresses, not contents: both names must refer to one table, so a changed keyword
    // reaches both dialects. The indexed checks below also fix the order of the entries, with Vpp
    // first, Freq at 4 and Duty at 6.
    EXPECT_EQ(&Oscilloscope::RIGOL_MEASURE_MAP, &Oscilloscope::KS_MEASURE_MAP);
    EXPECT_EQ(Oscilloscope::KS_MEASURE_MAP[4], (std::pair<QString, QString>{"Freq", "FREQuency"}));
    EXPECT_EQ(Oscilloscope::TEK_MEASURE_MAP[6], (std::pair<QString, QString>{"Duty", "PDUTY"}));
    EXPECT_EQ(Oscilloscope::TEK_MEASURE_MAP[0], (std::pair<QString, QString>{"Vpp", "PK2PK"}));
    EXPECT_EQ(Oscilloscope::MEASURE_ITEMS.size(), 9);
}

TEST(OscilloscopeMeasure, BatchesPerDialectAgreeWithTheSignals)
{
    for (const char* maker : {"TEKTRONIX", "KEYSIGHT", "RIGOL"}) {
        SCOPED_TRACE(maker);
        ScopeRig rig(maker);
        for (int ch : {1, 2, 3}) {
            SCOPED_TRACE(ch);
            rig.clear();
            const ScopeMeasurementBatch b = rig.scope->measure_channel_batch(ch);
            EXPECT_EQ(b.keys(), Oscilloscope::default_measure_items());
            // Both sides are optional values, so an item that cannot be measured has to be missing
            // on both. This is how the DC signal on channel 3 passes without a special case.
            for (const auto& [key, value] : b)
                EXPECT_EQ(value, rig.sim->measurement(ch, key)) << key.toStdString();
            const QStringList t = rig.traffic();
            if (QString(maker) == "KEYSIGHT") {
                EXPECT_EQ(joined(t), joined(keysight_queries(ch, DEFAULT_KS_WORDS)));
            }
            if (QString(maker) == "RIGOL") {
                // One switch-on, then a selecting write and a query for each of the seven default
                // items: 1 + 7 * 2 = 15. The query for the last item is therefore at index 14.
                ASSERT_EQ(t.size(), 15);
                EXPECT_EQ(t[0], "MEASure:STATe ON");
                EXPECT_EQ(t[1], "MEASure:ITEM VPP,CHANnel" + QString::number(ch));
                EXPECT_EQ(t[2], "MEASure:ITEM? VPP,CHANnel" + QString::number(ch));
                EXPECT_EQ(t[14], "MEASure:ITEM? RISetime,CHANnel" + QString::number(ch));
            }
        }
        // The signals themselves: 1 kHz sine of 2 Vpp, 500 Hz square to 3.3 V, DC without a frequency.
        const ScopeMeasurementBatch b1 = rig.scope->measure_channel_batch(1);
        EXPECT_NEAR(*b1.get("Vpp"), 2.0, 1e-3);
        EXPECT_NEAR(*b1.get("Freq"), 1000.0, 1.0);
        const ScopeMeasurementBatch b2 = rig.scope->measure_channel_batch(2);
        EXPECT_NEAR(*b2.get("Vmax"), 3.3, 1e-9);
        EXPECT_NEAR(*b2.get("Duty"), 50.0, 0.5);
        EXPECT_NEAR(*b2.get("Freq"), 500.0, 1.0);
        const ScopeMeasurementBatch b3 = rig.scope->measure_channel_batch(3);
        EXPECT_NEAR(*b3.get("Vmax"), 1.5, 1e-9);
        EXPECT_FALSE(b3.get("Freq"));   // the instrument's "cannot measure" answer
        EXPECT_FALSE(b3.get("Rise"));
    }
}

TEST(OscilloscopeMeasure, ReplyJudgementPerDialect)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row { QByteArray reply; std::optional<double> value; };
    // The huge values are the replies instruments give when there is no valid measurement, so they
    // become none, with either sign and with or without a plus. The case of not-a-number matters:
    // "nan" is dropped, while "NaN" comes through as a real NaN.
    const std::vector<Row> rows = {
        {"1.5\n", 1.5},           {"+2.5E-03\n", 0.0025}, {"\n", std::nullopt},     {"nan\n", std::nullopt},
        {"NaN\n", nan},           {"9.91E+37\n", std::nullopt}, {"9.91e+37\n", std::nullopt},
        {"+9.91E+37\n", std::nullopt}, {"+9.9E+37\n", std::nullopt}, {"9.9E+37\n", std::nullopt},
        {"-9.9E+37\n", std::nullopt},  {"abc\n", std::nullopt}, {"MEAS:VAL 1.0\n", std::nullopt},
    };
    // Tektronix and RIGOL use one query header for all items, while Keysight has a header per
    // item. Scripting these headers therefore reaches the Vmax measurement in each dialect.
    const std::vector<std::pair<const char*, const char*>> dialects = {
        {"TEKTRONIX", "MEASUREMENT:IMMED:VALUE?"}, {"KEYSIGHT", "MEASure:VMAX?"}, {"RIGOL", "MEASure:ITEM?"}};
    for (const auto& [maker, header] : dialects) {
        ScopeRig rig(maker);
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(maker) + " " + row.reply.toStdString());
            rig.sim->set_header_reply(header, row.reply);
            const auto v = rig.scope->measure_channel_batch(1, QStringList{"Vmax"}).get("Vmax");
            // Must be fatal, since the branches below read both optionals. NaN compares unequal
            // even to itself, so it needs its own branch ahead of the equality check.
            ASSERT_EQ(v.has_value(), row.value.has_value());
            if (v && std::isnan(*row.value)) {
                EXPECT_TRUE(std::isnan(*v));
            } else if (v) {
                EXPECT_EQ(*v, *row.value);
            }
        }
    }
}

TEST(OscilloscopeMeasure, RigolCommaCutAndItemFailures)
{
    ScopeRig rig("RIGOL");
    rig.sim->set_item_extra(true);
    const auto b = rig.scope->measure_channel_batch(1);
    EXPECT_EQ(b.get("Vpp"), rig.sim->measurement(1, "Vpp"));
    ASSERT_TRUE(b.get("Vpp"));
    rig.sim->set_header_reply("MEASure:ITEM?", "1.25e-3,2.0\n");
    // The RIGOL reply is cut at the first comma, so "1.25e-3,2.0" gives 0.00125. In the next case
    // nothing stands before the comma, and the item becomes none, not the 1 behind it.
    EXPECT_EQ(rig.scope->measure_channel_batch(1, QStringList{"Vpp"}).get("Vpp"), 0.00125);
    rig.sim->set_header_reply("MEASure:ITEM?", ",1\n");
    EXPECT_FALSE(rig.scope->measure_channel_batch(1, QStringList{"Vpp"}).get("Vpp"));
    rig.sim->clear_header_faults();

    // An empty list still switches the measurement on; a failing switch-on fails the whole batch.
    rig.clear();
    EXPECT_TRUE(rig.scope->measure_channel_batch(1, QStringList{}).empty());
    EXPECT_EQ(rig.traffic(), QStringList({"MEASure:STATe ON"}));
    auto real = rig.scope->instrument();
    // The wrapper fails the write that starts with the given header and leaves the real session
    // usable. The real one is put back before the checks, so the rig ends the test with its own
    // session.
    rig.scope->set_instrument(FaultyWriteSession::failing(real, "MEASure:STATe", VI_ERROR_TMO));
    ConsoleCapture console;
    const auto failed = rig.scope->measure_channel_batch(2);
    rig.scope->set_instrument(real);
    // Even a batch that failed as a whole holds every default key, each with no value, so callers
    // can look up an item without first asking whether the batch worked.
    EXPECT_EQ(failed.keys(), Oscilloscope::default_measure_items());
    for (const auto& item : failed)
        EXPECT_FALSE(item.second);
    EXPECT_TRUE(console.lines().value(0).startsWith("批量测量失败: VI_ERROR_TMO"));
}

TEST(OscilloscopeMeasure, KeysightItemsFailAloneAndUnknownKeysPass)
{
    ScopeRig rig("KEYSIGHT");
    rig.sim->set_header_fault("MEASure:VMIN?", Fault::PROTOCOL_ERROR);
    ConsoleCapture console;
    const auto b = rig.scope->measure_channel_batch(1);
    // Keysight items are separate queries, so one failure costs only its own entry. Items before
    // and after it still match the simulator.
    EXPECT_FALSE(b.get("Vmin"));
    EXPECT_EQ(b.get("Vpp"), rig.sim->measurement(1, "Vpp"));
    EXPECT_EQ(b.get("Rise"), rig.sim->measurement(1, "Rise"));
    EXPECT_TRUE(console.lines().isEmpty());   // silently
    rig.sim->clear_header_faults();

    rig.clear();
    const auto odd = rig.scope->measure_channel_batch(1, QStringList{"PHASe", "Vpp", "PHASe"});
    EXPECT_EQ(odd.keys(), QStringList({"PHASe", "Vpp"}));   // a repeated key keeps one entry
    EXPECT_FALSE(odd.get("PHASe"));
    // A key missing from the table is used as the query word itself. The repeated key is sent
    // twice, but the result keeps one entry at its first position.
    EXPECT_EQ(rig.traffic(), QStringList({"MEASure:PHASe? CHANnel1", "MEASure:VPP? CHANnel1", "MEASure:PHASe? CHANnel1"}));
    rig.clear();
    EXPECT_TRUE(rig.scope->measure_channel_batch(1, QStringList{}).empty());
    // Keysight needs no switch-on command, so an empty list sends nothing. RIGOL still sends one
    // message in the same case.
    EXPECT_EQ(rig.traffic(), QStringList());

    rig.clear();
    EXPECT_EQ(rig.scope->measure_vrms(1), rig.sim->measurement(1, "Vrms"));
    // Vrms is not a default item, so the request runs the default batch with VRMS added at the
    // end, eight queries in all. Vpp is already in the defaults, so it costs seven.
    EXPECT_EQ(joined(rig.traffic()), joined(keysight_queries(1, DEFAULT_KS_WORDS + QStringList{"VRMS"})));
    rig.clear();
    EXPECT_EQ(rig.scope->measure_vpp(2), rig.sim->measurement(2, "Vpp"));
    EXPECT_EQ(rig.traffic().size(), 7);
    const auto all = rig.scope->measure_all(2);
    EXPECT_EQ(all.keys(), QStringList({"Vpp", "Vmax", "Vmin", "Vrms", "Freq", "Period", "Duty", "Rise", "Fall"}));
    EXPECT_EQ(all.get("Fall"), rig.sim->measurement(2, "Fall"));
}

TEST(OscilloscopeMeasure, TektronixShortensALongRecordAndRestoresItOnEveryExit)
{
    ScopeRig rig("TEKTRONIX");
    // All four switch-offs travel as one message joined with semicolons, so they appear as a
    // single entry in the traffic.
    const QString off = "MEASUREMENT:MEAS1:STATE OFF;MEASUREMENT:MEAS2:STATE OFF;MEASUREMENT:MEAS3:STATE OFF;"
                        "MEASUREMENT:MEAS4:STATE OFF";
    // 10000 points: no shortening.
    rig.clear();
    auto b = rig.scope->measure_channel_batch(1, QStringList{"Vpp"});
    EXPECT_EQ(b.get("Vpp"), rig.sim->measurement(1, "Vpp"));
    EXPECT_EQ(rig.traffic(), QStringList({"HORIZONTAL:RECORDLENGTH?", off, "MEASUREMENT:IMMED:SOURCE CH1",
                                          "MEASUREMENT:IMMED:TYPE PK2PK", "MEASUREMENT:IMMED:VALUE?"}));
    // 125000 points: measured at 1000 and put back.
    rig.sim->set_header_reply("HORIZONTAL:RECORDLENGTH?", "1.25E+5\n");
    rig.clear();
    b = rig.scope->measure_channel_batch(2, QStringList{"Freq"});
    EXPECT_TRUE(b.get("Freq"));
    // The shortening comes straight after the length query and the restore comes last, so the
    // whole measurement runs on 1000 points. The reply "1.25E+5" is read as a number and written
    // back as the plain integer 125000.
    EXPECT_EQ(rig.traffic(), QStringList({"HORIZONTAL:RECORDLENGTH?", "HORIZONTAL:RECORDLENGTH 1000", off,
                                          "MEASUREMENT:IMMED:SOURCE CH2", "MEASUREMENT:IMMED:TYPE FREQUENCY",
                                          "MEASUREMENT:IMMED:VALUE?", "HORIZONTAL:RECORDLENGTH 125000"}));
    EXPECT_EQ(rig.sim->record_length(), 125000);
    EXPECT_EQ(rig.scope->settings().record_length, ConfigValue(1000));   // the mirror is not touched
    // The switch-off fails after the shortening: the length still goes back, the batch is all none.
    auto real = rig.scope->instrument();
    rig.scope->set_instrument(FaultyWriteSession::failing(real, "MEASUREMENT:MEAS1", VI_ERROR_TMO));
    rig.clear();
    ConsoleCapture console;
    b = rig.scope->measure_channel_batch(1);
    rig.scope->set_instrument(real);
    // The failing write never reaches the simulator, so only the length query and the two length
    // commands around the failure are recorded. Without the restore on this path the scope would
    // stay at 1000 points.
    EXPECT_EQ(rig.traffic(), QStringList({"HORIZONTAL:RECORDLENGTH?", "HORIZONTAL:RECORDLENGTH 1000",
                                          "HORIZONTAL:RECORDLENGTH 125000"}));
    for (const auto& item : b)
        EXPECT_FALSE(item.second);
    EXPECT_TRUE(console.lines().value(0).startsWith("批量测量失败: VI_ERROR_TMO"));
    // The length query fails: no shortening, the items are still measured.
    rig.sim->set_header_fault("HORIZONTAL:RECORDLENGTH?", Fault::PROTOCOL_ERROR);
    rig.clear();
    b = rig.scope->measure_channel_batch(1, QStringList{"Vmax"});
    EXPECT_EQ(b.get("Vmax"), rig.sim->measurement(1, "Vmax"));
    // The switch-off directly follows the failed length query, so nothing was shortened, and there
    // is no old length to put back.
    EXPECT_EQ(rig.traffic().value(1), off);
    // The fast-measure box off: the length is neither read nor written; an empty list still runs the frame.
    rig.scope->_reduce_record_length = false;
    rig.clear();
    EXPECT_TRUE(rig.scope->measure_channel_batch(1, QStringList{}).empty());
    EXPECT_EQ(rig.traffic(), QStringList({off, "MEASUREMENT:IMMED:SOURCE CH1"}));
}

TEST(OscilloscopeMeasure, SnapshotRunsFourBatchesAndNeverStoresAReadingNotTaken)
{
    ScopeRig rig("KEYSIGHT");
    rig.clear();
    ConfigRecord m = rig.scope->get_measurement();
    // Four channels times the seven default items, although the record keeps only vpp and
    // frequency from each batch. Channel 3's record has no vpp key all the same, as checked below.
    EXPECT_EQ(rig.traffic().size(), 4 * 7);
    EXPECT_TRUE(m.get_bool("is_running"));
    EXPECT_EQ(m.get_text("trigger_mode"), "AUTO");
    EXPECT_GT(m.get_double("timestamp"), 1.7e9);
    const ConfigRecord channels = m.get("channels").as_record();
    EXPECT_EQ(channels.keys(), QStringList({"1", "2", "3", "4"}));
    const ConfigRecord ch1 = channels.get("1").as_record();
    EXPECT_EQ(ch1.keys(), QStringList({"enabled", "coupling", "scale", "offset", "bandwidth", "probe", "vpp", "frequency"}));
    EXPECT_EQ(ch1.get_double("vpp"), *rig.sim->measurement(1, "Vpp"));
    EXPECT_EQ(ch1.get_double("frequency"), *rig.sim->measurement(1, "Freq"));
    EXPECT_FALSE(channels.get("3").as_record().contains("vpp"));
    const auto json = m.to_json();
    EXPECT_EQ(json["channels"]["2"]["probe"], 10);
    EXPECT_TRUE(json["channels"]["2"]["vpp"].is_number());

    // A failed measurement is null, not 0.0.
    rig.sim->set_header_fault("MEASure:VPP?", Fault::PROTOCOL_ERROR);
    rig.sim->set_header_fault("MEASure:FREQuency?", Fault::PROTOCOL_ERROR);
    m = rig.scope->get_measurement();
    const ConfigRecord ch2 = m.get("channels").as_record().get("2").as_record();
    // The key stays in the record with a null value. A reader can so tell a failed measurement
    // from a channel whose record has no such key, and from a true 0.0.
    EXPECT_TRUE(ch2.get("vpp").is_null());
    EXPECT_TRUE(ch2.get("frequency").is_null());
    EXPECT_TRUE(m.to_json()["channels"]["2"]["vpp"].is_null());
}

// ---------------------------------------------------------------------------------------------
// Screenshots

TEST(OscilloscopeScreenshot, BinaryBlockTable)
{
    const QByteArray image(12345, 'i');
    struct Row { QByteArray raw; std::optional<QByteArray> payload; };
    // A block is '#', one digit giving the length of the count, the count, then the data.
    // "#15abcdeXYZ" has a one-digit count of 5, so the payload is abcde and the rest is dropped.
    // Data that does not start with '#' is returned whole, and empty input gives an empty payload.
    // The indefinite form "#0" and counts that are cut off or not numeric throw.
    const std::vector<Row> rows = {
        {"#800012345" + image + "\n", image},
        {"#15abcdeXYZ", QByteArray("abcde")},
        {"\x89PNG\r\n\x1a\nrest\n", QByteArray("\x89PNG\r\n\x1a\nrest\n")},
        {"", QByteArray()},
        {"#9000000010abc", std::nullopt},   // shorter than its count
        {"#0abc\n", std::nullopt},
        {"#", std::nullopt},
        {"#A12", std::nullopt},
        {"#3ab", std::nullopt},
        {"#2x1abc", std::nullopt},
    };
    for (const auto& row : rows) {
        // Only the first bytes go into the trace, because the first row is more than twelve
        // thousand bytes long.
        SCOPED_TRACE(row.raw.left(16).toStdString());
        if (row.payload) {
            EXPECT_EQ(Oscilloscope::_parse_binary_block(row.raw), *row.payload);
        } else {
            EXPECT_THROW(Oscilloscope::_parse_binary_block(row.raw), std::runtime_error);
        }
    }
}

TEST(OscilloscopeScreenshot, EachBrandDeliversARealImage)
{
    struct Row { const char* maker; const char* fmt; QStringList traffic; const char* kind; };
    // The dialects treat the requested format differently. Tektronix sends it as written, Keysight
    // turns "png" into PNG, and RIGOL sends its bare query whatever was asked, so a PNG request
    // there still gives a BMP image.
    for (const Row& row : std::vector<Row>{
             {"TEKTRONIX", "png", {"HARDCOPY:FORMAT png", "HARDCOPY:PORT GPIB", "HEADER OFF", "HARDCOPY START"}, "PNG"},
             {"KEYSIGHT", "png", {"DISPlay:DATA? PNG"}, "PNG"},
             {"KEYSIGHT", "BMP", {"DISPlay:DATA? BMP"}, "BMP"},
             {"RIGOL", "PNG", {":DISPlay:DATA?"}, "BMP"},
         }) {
        SCOPED_TRACE(std::string(row.maker) + " " + row.fmt);
        ScopeRig rig(row.maker);
        const auto image = rig.scope->get_screenshot(row.fmt);
        ASSERT_TRUE(image);
        // The match is byte for byte, so neither a block header nor a trailing terminator may
        // remain around the image.
        EXPECT_EQ(*image, rig.sim->last_image());
        EXPECT_EQ(rig.traffic(), row.traffic);
        const QImage decoded = QImage::fromData(*image, row.kind);
        EXPECT_FALSE(decoded.isNull());
        EXPECT_EQ(decoded.width(), 640);
        // The longer time-out used for the transfer must not outlive it, or later queries would
        // wait just as long for a silent scope.
        EXPECT_EQ(rig.scope->instrument()->timeout_ms(), 10000);
    }
}

TEST(OscilloscopeScreenshot, LargeBinaryImageArrivesWholeOverHislipAndRawSocket)
{
    for (auto kind : {SimTransportKind::HISLIP, SimTransportKind::TCP}) {
        SCOPED_TRACE(transport_name(kind));
        ScopeRig rig("KEYSIGHT", {}, kind);
        // The large image holds over a thousand newline bytes. On a raw socket a newline normally
        // ends a reply, so a reader that stopped at the first one would cut the image short. The
        // transfer has to go by the block's count.
        rig.sim->set_image_mode("PNG", SimImageMode::BIG_PNG);
        const auto image = rig.scope->get_screenshot("PNG");
        ASSERT_TRUE(image);
        EXPECT_GE(image->size(), 300 * 1024);
        EXPECT_GT(image->count('\n'), 1000);
        EXPECT_EQ(*image, rig.sim->last_image());
        EXPECT_FALSE(QImage::fromData(*image, "PNG").isNull());
    }
}

TEST(OscilloscopeScreenshot, MalformedRepliesFailWithTheBrandMessage)
{
    ScopeRig rig("KEYSIGHT");
    ConsoleCapture console;
    rig.sim->set_image_mode("PNG", SimImageMode::SHORT_BLOCK);
    EXPECT_FALSE(rig.scope->get_screenshot("PNG"));
    // The message carries the brand and the parser's own reason. The indefinite block below fails
    // with the same prefix.
    EXPECT_TRUE(console.lines().value(0).startsWith("Keysight截图失败: block shorter than its count"));
    console.clear();
    rig.sim->set_image_mode("PNG", SimImageMode::INDEFINITE);
    EXPECT_FALSE(rig.scope->get_screenshot("PNG"));
    EXPECT_TRUE(console.lines().value(0).startsWith("Keysight截图失败: "));
    rig.sim->set_image_mode("BMP", SimImageMode::NO_HEADER);
    const auto raw = rig.scope->get_screenshot("BMP");
    ASSERT_TRUE(raw);
    // Without a header there is no count to show where the image ends, so the newline that closes
    // the reply stays in the result.
    EXPECT_EQ(*raw, rig.sim->last_image() + "\n");   // taken whole, terminator included
    EXPECT_EQ(rig.scope->instrument()->timeout_ms(), 10000);
}

TEST(OscilloscopeScreenshot, TimeoutIsLongWhileTheImageIsHeldBackAndRestoredAfter)
{
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        ScopeRig rig("RIGOL");
        if (fails)
            rig.sim->set_image_mode("BMP", SimImageMode::SHORT_BLOCK);
        // Holding the reply back stops the worker in the middle of the query, the one moment when
        // the raised time-out can be seen from outside.
        rig.sim->hold_header(":DISPlay:DATA?");
        auto inst = rig.scope->instrument();
        inst->set_timeout_ms(4321);
        std::optional<QByteArray> image;
        std::thread t([&] { image = rig.scope->get_screenshot(); });
        // The time-out is read only after the simulator reports the held query. Reading it earlier
        // could catch the worker before it had raised the value.
        EXPECT_TRUE(wait_until([&] { return rig.sim->held_count() == 1; }));
        EXPECT_EQ(inst->timeout_ms(), 30000);
        rig.sim->release_held();
        // The worker writes the image variable, so it may be read only after the join. The reply
        // has to be released first, or the join would wait for the worker's own time-out.
        t.join();
        EXPECT_EQ(image.has_value(), !fails);
        EXPECT_EQ(inst->timeout_ms(), 10000);   // what _get_instrument() had set on entry
    }
}

// ---------------------------------------------------------------------------------------------
// Waveforms

TEST(OscilloscopeWaveform, WindowCasesPerDialect)
{
    // The scripted values describe a record of 10000 points, 1 µs apart, starting at -5 ms. A
    // trigger at 50 percent with 1 ms per division puts the screen over the same stretch, so the
    // full window is points 1 to 10000.
    ScopeRig tek("TEKTRONIX");
    for (const auto& [h, r] : std::vector<std::pair<const char*, const char*>>{
             {"HORizontal:POSition?", "50\n"}, {"HORizontal:SCAle?", "0.001\n"}, {"HORizontal:RECOrdlength?", "10000\n"},
             {"WFMPre:XINCr?", "1e-06\n"}, {"WFMPre:XZERO?", "-0.005\n"}})
        tek.sim->set_header_reply(h, r);
    Session& ti = *tek.scope->instrument();
    tek.clear();
    EXPECT_EQ(tek.scope->_set_screen_range(ti, "CH1"), 1);
    // The five queries come first, so the window commands start at index 5.
    EXPECT_EQ(tek.traffic().mid(5), QStringList({"DATa:STARt 1", "DATa:STOP 10000"}));
    tek.clear();
    // The window of -10 ms to 10 ms is wider than the record on both sides and is clamped to 1 and
    // 10000.
    EXPECT_EQ(tek.scope->_set_waveform_range(ti, "CH1", -0.01, 0.01), 1);
    EXPECT_EQ(tek.traffic(), QStringList({"WFMPre:XINCr?", "WFMPre:XZERO?", "HORizontal:RECOrdlength?",
                                          "DATa:STARt 1", "DATa:STOP 10000"}));
    tek.sim->set_header_reply("HORizontal:RECOrdlength?", "1.0E+4\n");   // a number, truncated: accepted
    tek.clear();
    EXPECT_EQ(tek.scope->_set_waveform_range(ti, "CH1", -0.005, 0.02), 1);
    EXPECT_EQ(tek.traffic().mid(3), QStringList({"DATa:STARt 1", "DATa:STOP 10000"}));

    ScopeRig ks("KEYSIGHT");
    Session& ki = *ks.scope->instrument();
    ks.sim->set_header_reply(":WAVeform:XORigin?", "-0.5\n");
    ks.sim->set_header_reply(":WAVeform:XINCr?", "0.001\n");
    struct Row { double start, end; qint64 first, last; };
    // Point numbers start at 1 and come from cutting (time - origin) / interval to a whole number.
    // With origin -0.5 and interval 0.001, -0.25 gives 250 + 1 = 251 and 0.25 gives 751. A start
    // before the origin is raised to 1, and -0.5007 also ends at 1.
    for (const Row& row : std::vector<Row>{{-1.0, 2.0, 1, 2501}, {-0.25, 0.25, 251, 751}, {-0.5007, 0.0, 1, 501}}) {
        ks.clear();
        EXPECT_EQ(ks.scope->_set_waveform_range(ki, "CHANnel1", row.start, row.end), row.first);
        EXPECT_EQ(ks.traffic(), QStringList({":WAVeform:XINCr?", ":WAVeform:XORigin?",
                                             ":WAVeform:STARt " + QString::number(row.first),
                                             ":WAVeform:STOP " + QString::number(row.last)}));
    }
    // A zero interval fails the window after every query was asked, and nothing is written.
    ConsoleCapture console;
    ks.sim->set_header_reply(":WAVeform:XINCr?", "0\n");
    tek.sim->set_header_reply("WFMPre:XINCr?", "0\n");
    const struct {
        ScopeRig& rig;
        QString ch;
        QStringList asked;
    } zero_cases[] = {
        {ks, "CHANnel1", {":WAVeform:XINCr?", ":WAVeform:XORigin?"}},
        {tek, "CH1", {"WFMPre:XINCr?", "WFMPre:XZERO?", "HORizontal:RECOrdlength?"}},
    };
    for (const auto& c : zero_cases) {
        SCOPED_TRACE(c.ch.toStdString());
        c.rig.clear();
        console.clear();
        // The return value is still a usable first point, 1, so the caller can carry on with the
        // window the scope already has.
        EXPECT_EQ(c.rig.scope->_set_waveform_range(*c.rig.scope->instrument(), c.ch, -0.25, 0.25), 1);
        EXPECT_EQ(c.rig.traffic(), c.asked);
        EXPECT_EQ(console.lines(), QStringList({"设置波形范围失败: float division by zero"}));
    }
    console.clear();
    ks.sim->set_header_reply(":WAVeform:POINts?", "1.0E+4\n");   // an integer text is required here
    // The Tektronix window accepted the same text as a number. Here it is refused, with a warning
    // in place of an exception, and the first point falls back to 1.
    EXPECT_EQ(ks.scope->_set_screen_range(ki, "CHANnel1"), 1);
    ASSERT_EQ(console.lines().size(), 1);
    EXPECT_TRUE(console.lines()[0].startsWith("设置屏幕范围失败（将使用默认范围）: "));
}

TEST(OscilloscopeWaveform, TransferExamples)
{
    ScopeRig tek("TEKTRONIX");
    for (const auto& [h, r] : std::vector<std::pair<const char*, const char*>>{
             {"DATa:STARt?", "3\n"}, {"WFMPre:XINCr?", "0.5\n"}, {"WFMPre:XZERO?", "-1.0\n"}, {"WFMPre:YMULT?", "0.25\n"},
             {"WFMPre:YZERO?", "1.0\n"}, {"WFMPre:YOFF?", "10\n"}, {"CURVe?", "14,6\n"}})
        tek.sim->set_header_reply(h, r);
    tek.clear();
    auto rec = tek.scope->_waveform_tektronix(*tek.scope->instrument(), "CH2", 2);
    ASSERT_TRUE(rec);
    // A raw value becomes volts as (raw - offset) * multiplier + zero: (14 - 10) * 0.25 + 1 = 2.0
    // and (6 - 10) * 0.25 + 1 = 0.0.
    EXPECT_EQ(rec->values, std::vector<double>({2.0, 0.0}));
    // The transfer starts at point 3, so the first time is -1.0 + (3 - 1) * 0.5 = 0.0, and the
    // second lies one interval later.
    EXPECT_EQ(rec->times, std::vector<double>({0.0, 0.5}));
    EXPECT_EQ(rec->channel, 2);
    EXPECT_EQ(tek.traffic().mid(0, 3), QStringList({"DATa:SOUrce CH2", "DATa:ENCdg ASCIi", "DATa:WIDth 2"}));

    ScopeRig ks("KEYSIGHT");
    for (const auto& [h, r] : std::vector<std::pair<const char*, const char*>>{
             {":WAVeform:XINCr?", "0.5\n"}, {":WAVeform:XORigin?", "-1.0\n"}, {":WAVeform:YINCr?", "2.0\n"},
             {":WAVeform:YORigin?", "0.5\n"}})
        ks.sim->set_header_reply(h, r);
    Session& ki = *ks.scope->instrument();
    struct Row { QByteArray data; std::optional<std::vector<double>> values; };
    ConsoleCapture console;
    // "#207" announces seven bytes, the text "1,2, ,3", whose blank piece is skipped. The "#0"
    // form is accepted for waveforms, unlike in the screenshot parser. An empty reply is a record
    // without samples, not a failure. One bad piece, such as abc or a double sign, loses the whole
    // record.
    for (const Row& row : std::vector<Row>{
             {"#2071,2, ,3\n", std::vector<double>{1.0, 2.0, 3.0}},   // ASCii arrives in volts
             {"#01.5,-2\n", std::vector<double>{1.5, -2.0}},
             {"\n", std::vector<double>{}},
             {"1,abc,3\n", std::nullopt},
             {"#\n", std::nullopt},
             {"#A12\n", std::nullopt},
             {"+1,+-2\n", std::nullopt},
         }) {
        SCOPED_TRACE(row.data.toStdString());
        ks.sim->set_header_reply(":WAVeform:DATA?", row.data);
        console.clear();
        rec = ks.scope->_waveform_keysight(ki, "CHANnel1", 1, true);
        ASSERT_EQ(rec.has_value(), row.values.has_value());
        if (!rec) {
            ASSERT_EQ(console.lines().size(), 1);
            EXPECT_TRUE(console.lines()[0].startsWith("Keysight波形获取失败: "));
            continue;
        }
        // The vertical increment of 2.0 and origin of 0.5 scripted above must leave no trace in
        // the values. Scaling them again would turn 1.0 into another number.
        EXPECT_EQ(rec->values, *row.values);
        ASSERT_EQ(rec->times.size(), row.values->size());
        // Times count the samples that were kept. A skipped blank piece takes no time slot, so in
        // the first row the value 3 sits at index 2, at -1.0 + 2 * 0.5 = 0.0.
        for (size_t i = 0; i < rec->times.size(); ++i)
            EXPECT_EQ(rec->times[i], -1.0 + double(i) * 0.5);
    }
    // Words for infinity and not-a-number are numbers.
    ks.sim->set_header_reply(":WAVeform:DATA?", "1e5, inf ,-Infinity\n");
    // The RIGOL transfer asks for the same waveform headers, so it can run on the Keysight rig's
    // session. Blanks around a piece are dropped, and the infinity words are accepted in both
    // spellings.
    rec = ks.scope->_waveform_rigol(ki, "CHANnel1", 1, true);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->values[0], 1e5);
    EXPECT_TRUE(std::isinf(rec->values[2]));
    // A window that began at point 251 stamps its first value with that point's time.
    ks.sim->set_header_reply(":WAVeform:DATA?", "#13a,b\n");
    console.clear();
    EXPECT_FALSE(ks.scope->_waveform_keysight(ki, "CHANnel1", 1, true, 251));
    ks.sim->set_header_reply(":WAVeform:DATA?", "#141,2,\n");
    // "#14" announces four bytes, "1,2,". The comma at the end adds no third sample.
    rec = ks.scope->_waveform_keysight(ki, "CHANnel1", 1, true, 251);
    ASSERT_TRUE(rec);
    // Point 251 lies 250 intervals after the origin: -1.0 + 250 * 0.5 = 124.0, followed by 124.5.
    EXPECT_EQ(rec->times, std::vector<double>({-1.0 + 250 * 0.5, -1.0 + 250 * 0.5 + 0.5}));
}

TEST(OscilloscopeWaveform, RangeModesSourceOnceAndCursorWindowTimes)
{
    ScopeRig tek("TEKTRONIX");
    tek.clear();
    auto rec = tek.scope->get_waveform_data(2, "cursor", -0.001, 0.001);   // lower case: the screen
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->channel, 2);
    // Choosing the window and transferring the data both depend on the source, but it is sent just
    // once per request.
    EXPECT_EQ(tek.traffic().filter("DATa:SOUrce"), QStringList({"DATa:SOUrce CH2"}));
    EXPECT_EQ(rec->values, tek.sim->last_waveform());
    EXPECT_EQ(rec->values.size(), 10000u);

    ScopeRig ks("KEYSIGHT");
    ks.clear();
    rec = ks.scope->get_waveform_data(1, "CURSOR", -0.002, std::nullopt);   // a missing time: the screen
    ASSERT_TRUE(rec);
    EXPECT_TRUE(ks.traffic().contains(":WAVeform:STARt 1"));
    // xorigin -0.005, xincr 1e-06: the window -0.0025..0.0025 starts near point 2501, and its first value
    // carries that point's time, not XORigin.
    const double x0 = ks.sim->x_origin(), dx = ks.sim->x_increment();
    // The expected points are worked out with the same truncation as in the driver. The quotient
    // lies close to a whole number, so rounding may move it by one, which is why the literal 2501
    // is checked with a tolerance of 1.
    const qint64 start = qint64(std::trunc((-0.0025 - x0) / dx)) + 1;
    const qint64 stop = qint64(std::trunc((0.0025 - x0) / dx)) + 1;
    rec = ks.scope->get_waveform_data(1, "CURSOR", -0.0025, 0.0025);
    ASSERT_TRUE(rec);
    EXPECT_NEAR(double(start), 2501, 1);
    EXPECT_EQ(ks.sim->last_waveform_start(), start);
    EXPECT_EQ(rec->values, ks.sim->last_waveform());
    // Both ends of the window are part of it, hence the extra one.
    EXPECT_EQ(qint64(rec->values.size()), stop - start + 1);
    EXPECT_NEAR(rec->times.front(), -0.0025, 1.5e-6);
    EXPECT_EQ(rec->times.front(), x0 + double(start - 1) * dx);
    // The sample at a time carries that time: the sine's value there.
    for (size_t i : {size_t(0), size_t(1234), rec->values.size() - 1})
        EXPECT_NEAR(rec->values[i], std::sin(2 * M_PI * 1000 * rec->times[i]), 1e-5);
}

TEST(OscilloscopeWaveform, MillionPointRecordPerDialectOverHislip)
{
    for (const char* maker : {"TEKTRONIX", "KEYSIGHT", "RIGOL"}) {
        SCOPED_TRACE(maker);
        ScopeRig rig(maker);
        ASSERT_TRUE(rig.scope->set_record_length(1000000));
        const auto rec = rig.scope->get_waveform_data(1);
        ASSERT_TRUE(rec);
        // Fatal, because an empty record would make the front() and back() calls below invalid.
        ASSERT_EQ(rec->values.size(), 1000000u);
        EXPECT_EQ(rec->values, rig.sim->last_waveform());
        const double x0 = rig.sim->x_origin(), dx = rig.sim->x_increment();
        EXPECT_EQ(rec->times.front(), x0);
        // Exact equality holds only if each time is computed as origin plus index times interval.
        // Adding the interval a million times would build up rounding error and miss this value.
        EXPECT_EQ(rec->times.back(), x0 + 999999.0 * dx);
    }
}

TEST(OscilloscopeWaveform, LargeReplyIsReadInSlicesWithTheSameRules)
{
    ScopeRig rig("KEYSIGHT");
    QByteArray text;
    std::vector<double> expected;
    for (int i = 0; i < 400000; ++i) {
        // Where i % 1000 is 7, a blank piece follows the number, as in "7, ,8". The expected list
        // gets no entry for it, so a slice that counted blanks would shift all later values.
        text += QByteArray::number(i) + (i % 1000 == 7 ? ", ," : ",");   // blank pieces here and there
        expected.push_back(double(i));
    }
    // The count is padded with zeros to nine digits, because "#9" promises exactly nine of them.
    rig.sim->set_header_reply(":WAVeform:DATA?", "#9" + QByteArray::number(text.size()).rightJustified(9, '0') + text + "\n");
    auto rec = rig.scope->get_waveform_data(1);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->values, expected);
    // One bad piece deep in the reply loses the whole record, named in the one message.
    text.replace(text.size() - 100, 3, "z9z");
    // This reply goes out without a block header, so the text is read in full. The damage sits
    // about 100 bytes before the end, which makes the error turn up in the last part of a long
    // reply.
    rig.sim->set_header_reply(":WAVeform:DATA?", text + "\n");
    ConsoleCapture console;
    EXPECT_FALSE(rig.scope->get_waveform_data(1));
    ASSERT_EQ(console.lines().size(), 1);
    EXPECT_TRUE(console.lines()[0].contains("z9z"));
}

TEST(OscilloscopeWaveform, FailedTransferPrintsOneMessage)
{
    ScopeRig rig("RIGOL");
    rig.sim->set_header_reply(":WAVeform:DATA?", "1,x\n");
    ConsoleCapture console;
    EXPECT_FALSE(rig.scope->get_waveform_data(1));
    EXPECT_EQ(console.lines().size(), 1);
    // The message names the brand and quotes the piece that could not be converted.
    EXPECT_TRUE(console.lines().value(0).startsWith("RIGOL波形获取失败: could not convert string to float: 'x'"));
}

// ---------------------------------------------------------------------------------------------
// Cursors

struct CursorRow {
    const char* maker;
    const char* what;
    std::vector<std::pair<const char*, QByteArray>> replies;   // scripted replies
    std::vector<const char*> failing;                          // HiSLIP errors
    // The lower time comes first, whichever cursor it belongs to. No value means that no complete
    // pair was found.
    std::optional<std::pair<double, double>> result;
    // The exact list of queries shows which header pairs were tried and where the search stopped.
    QStringList queries;
};

TEST(OscilloscopeCursor, ReadOutTable)
{
    // The simulated cursors stand at -0.002 and 0.003 unless a row scripts another reply. If the
    // first query of a pair fails, its second is not asked and the next pair is tried. When only
    // the second fails, Tektronix gives up, while Keysight and RIGOL go on to the next pair. A
    // Tektronix state of 0 or off ends the search, but a state query that fails does not. A reply
    // with a unit, such as "1.0s", counts as failed.
    const std::vector<CursorRow> rows = {
        {"TEKTRONIX", "state 0", {{"CURSOR:STATE?", "0\n"}}, {}, std::nullopt, {"CURSOR:STATE?"}},
        {"TEKTRONIX", "state off", {{"CURSOR:STATE?", "off\n"}}, {}, std::nullopt, {"CURSOR:STATE?"}},
        {"TEKTRONIX", "state ON", {{"CURSOR:STATE?", "ON\n"}}, {}, std::pair{-0.002, 0.003},
         {"CURSOR:STATE?", "CURSOR:VBAR:POSITION1?", "CURSOR:VBAR:POSITION2?"}},
        {"TEKTRONIX", "state fails", {}, {"CURSOR:STATE?"}, std::pair{-0.002, 0.003},
         {"CURSOR:STATE?", "CURSOR:VBAR:POSITION1?", "CURSOR:VBAR:POSITION2?"}},
        {"TEKTRONIX", "pair 2", {{"CURSOR:VBARS:POSITION1?", "5e-3\n"}}, {"CURSOR:VBAR:POSITION1?"}, std::pair{0.003, 0.005},
         {"CURSOR:STATE?", "CURSOR:VBAR:POSITION1?", "CURSOR:VBARS:POSITION1?", "CURSOR:VBARS:POSITION2?"}},
        {"TEKTRONIX", "A without B", {}, {"CURSOR:VBAR:POSITION2?"}, std::nullopt,
         {"CURSOR:STATE?", "CURSOR:VBAR:POSITION1?", "CURSOR:VBAR:POSITION2?"}},
        {"TEKTRONIX", "pair 3", {}, {"CURSOR:VBAR:POSITION1?", "CURSOR:VBARS:POSITION1?"}, std::pair{-0.002, 0.003},
         {"CURSOR:STATE?", "CURSOR:VBAR:POSITION1?", "CURSOR:VBARS:POSITION1?", "CURSOR:A:POSITION?", "CURSOR:B:POSITION?"}},
        {"KEYSIGHT", "A right of B", {{"MEASure:CURSor:X1P?", "0.01\n"}}, {}, std::pair{0.003, 0.01},
         {"MEASure:CURSor:X1P?", "MEASure:CURSor:X2P?"}},
        {"KEYSIGHT", "pair 1 half", {{"CURSor:X1P?", "1e-3\n"}}, {"MEASure:CURSor:X2P?"}, std::pair{0.001, 0.003},
         {"MEASure:CURSor:X1P?", "MEASure:CURSor:X2P?", "CURSor:X1P?", "CURSor:X2P?"}},
        {"KEYSIGHT", "unit in reply", {{"MEASure:CURSor:X1P?", "1.0s\n"}, {"CURSor:X1P?", "X1P 0.1\n"}}, {},
         std::pair{-0.002, 0.003},
         {"MEASure:CURSor:X1P?", "CURSor:X1P?", ":MEASure:CURSor:MANual:AX?", ":MEASure:CURSor:MANual:BX?"}},
        {"KEYSIGHT", "all fail", {}, {"MEASure:CURSor:X1P?", "CURSor:X1P?", ":MEASure:CURSor:MANual:AX?"}, std::nullopt,
         {"MEASure:CURSor:X1P?", "CURSor:X1P?", ":MEASure:CURSor:MANual:AX?"}},
        {"RIGOL", "pair 1", {}, {}, std::pair{-0.002, 0.003}, {":MEASure:CURSor:MANual:AX?", ":MEASure:CURSor:MANual:BX?"}},
        {"RIGOL", "pair 2", {}, {":MEASure:CURSor:MANual:BX?"}, std::pair{-0.002, 0.003},
         {":MEASure:CURSor:MANual:AX?", ":MEASure:CURSor:MANual:BX?", ":MEASure:CURSor:MANual:CURSOR_A:XPOS?",
          ":MEASure:CURSor:MANual:CURSOR_B:XPOS?"}},
    };
    ConsoleCapture console;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.maker) + ": " + row.what);
        ScopeRig rig(row.maker);
        for (const auto& [h, r] : row.replies)
            rig.sim->set_header_reply(h, r);
        for (const char* h : row.failing)
            rig.sim->set_header_fault(h, Fault::PROTOCOL_ERROR);
        // An odd value set beforehand proves that the time-out found afterwards was set during the
        // read-out and was not simply left alone.
        rig.scope->instrument()->set_timeout_ms(777);
        rig.clear();
        EXPECT_EQ(rig.scope->get_cursor_positions(), row.result);
        EXPECT_EQ(joined(rig.traffic()), joined(row.queries));
        EXPECT_EQ(rig.scope->instrument()->timeout_ms(), 10000);
    }
    // The capture spans all rows, so header pairs that fail on the way to an answer, or without
    // one, must print nothing.
    EXPECT_TRUE(console.lines().isEmpty());
}

TEST(OscilloscopeCursor, ShortTimeoutOnlyWhileReading)
{
    ScopeRig rig("KEYSIGHT");
    rig.sim->hold_header("MEASure:CURSor:X1P?");
    auto inst = rig.scope->instrument();
    std::optional<std::pair<double, double>> result;
    std::thread t([&] { result = rig.scope->get_cursor_positions(); });
    EXPECT_TRUE(wait_until([&] { return rig.sim->held_count() == 1; }));
    // The search may go through several headers that a scope does not answer, so each wait is
    // limited to one second. The held first query makes this value visible from the test's thread.
    EXPECT_EQ(inst->timeout_ms(), 1000);
    rig.sim->release_held();
    t.join();
    EXPECT_EQ(inst->timeout_ms(), 10000);
    Oscilloscope offline(nullptr, "x");
    EXPECT_FALSE(offline.get_cursor_positions());
}

// ---------------------------------------------------------------------------------------------
// Reached through the device manager and the vendor factories

TEST(OscilloscopeReach, ManagerScansConnectsAndKeepsTheThreeScopes)
{
    conn_test::LinkBench bench;
    QStringList resources;
    for (const char* maker : {"TEKTRONIX", "KEYSIGHT", "RIGOL"})
        resources << bench.serve(make_oscilloscope(maker));
    auto m = bench.make_manager();
    ASSERT_TRUE(m->initialize());
    const QList<VisaResourceRecord> scan = m->scan_devices();
    ASSERT_EQ(scan.size(), 3);
    const QStringList infos = {"TEKTRONIX MDO34", "KEYSIGHT TECHNOLOGIES DSO-X 3034T", "RIGOL TECHNOLOGIES DS1054Z"};
    const std::vector<DeviceBrand> brands = {DeviceBrand::TEKTRONIX, DeviceBrand::KEYSIGHT, DeviceBrand::RIGOL};
    // Scan results are matched to brands and resources by index, so the scan has to keep the order
    // in which the scopes were served.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(scan[i].type, "示波器");
        EXPECT_EQ(scan[i].info, infos[i]);
        auto scope = std::dynamic_pointer_cast<Oscilloscope>(m->connect_device(resources[i]));
        ASSERT_TRUE(scope);
        EXPECT_EQ(scope->brand, brands[size_t(i)]);
        EXPECT_EQ(scope->device_type, DeviceType::OSCILLOSCOPE);
        EXPECT_TRUE(scope->measure_channel_batch(1).get("Vpp"));
    }
    // No connected scope is reported by the health check, and all three are still held by the
    // manager afterwards.
    EXPECT_TRUE(m->check_devices_health().isEmpty());
    EXPECT_EQ(m->get_all_devices().size(), 3);
}

TEST(OscilloscopeReach, VendorFactoriesBuildTheGeneralDriver)
{
    auto sim = make_oscilloscope("KEYSIGHT");
    SimBench bench(sim, SimTransportKind::HISLIP);
    // Both factories get the same simulated Keysight scope, the second one with a RIGOL model
    // text. That text must not affect the brand, which follows the identity the instrument reports
    // on connecting.
    for (const auto& driver : {create_keysight_device(bench.rm, bench.resource, "DSOX3034T"),
                               create_rigol_device(bench.rm, bench.resource, "DS1054Z")}) {
        auto scope = std::dynamic_pointer_cast<Oscilloscope>(driver);
        ASSERT_TRUE(scope);
        ASSERT_TRUE(scope->connect());
        EXPECT_EQ(scope->brand, DeviceBrand::KEYSIGHT);   // the identity decides the dialect
        EXPECT_EQ(scope->get_cursor_positions(), (std::pair{-0.002, 0.003}));
        scope->disconnect();
    }
}

// ---------------------------------------------------------------------------------------------
// One driver, four threads

TEST(OscilloscopeConcurrency, FourThreadsNeverInterleaveAndEveryResultMatches)
{
    ScopeRig rig("KEYSIGHT");
    // Starts the count after the rig has been set up, so only the traffic of the four threads is
    // judged.
    rig.sim->reset_interleave_count();
    std::atomic<int> mismatches{0};
    std::atomic<int> done{0};
    // The workers only count mismatches in an atomic. The main thread checks the totals once,
    // after the joins, when no worker is still running.
    auto check = [&](bool ok) {
        if (!ok)
            ++mismatches;
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {   // the panel's measurement worker
        for (int i = 0; i < 6; ++i) {
            // Switching between channels 1 and 2 gives neighbouring batches different expected
            // values. A reply that reached the wrong thread would so show up as a mismatch.
            const auto b = rig.scope->measure_channel_batch(1 + i % 2);
            for (const auto& [key, value] : b)
                check(value == rig.sim->measurement(1 + i % 2, key));
        }
        ++done;
    });
    threads.emplace_back([&] {   // the flow worker
        for (int i = 0; i < 2; ++i) {
            const ConfigRecord m = rig.scope->get_measurement();
            const ConfigRecord ch1 = m.get("channels").as_record().get("1").as_record();
            check(ch1.get_double("vpp", -1) == *rig.sim->measurement(1, "Vpp"));
        }
        const auto shot = rig.scope->get_screenshot("PNG");
        check(shot && !QImage::fromData(*shot, "PNG").isNull());
        ++done;
    });
    threads.emplace_back([&] {   // exports
        for (int i = 0; i < 3; ++i) {
            const auto rec = rig.scope->get_waveform_data(2);
            // The whole record must equal the simulator's samples for channel 2, so a reply cut or
            // mixed with another thread's answer is caught.
            check(rec && rec->values == rig.sim->samples(2));
        }
        for (int i = 0; i < 4; ++i)
            check(rig.scope->get_cursor_positions() == std::pair{-0.002, 0.003});
        ++done;
    });
    threads.emplace_back([&] {   // the panel's settings
        for (int i = 0; i < 20; ++i) {
            // The probe factor changes on channel 4 only. The other threads compare values of
            // channels 1 and 2, so these writes add traffic without moving any expected result.
            check(rig.scope->set_channel_probe(4, i % 2 ? 10 : 1));
            check(rig.scope->set_trigger_level(0.01 * i));
            check(rig.scope->channel_settings(1)->enabled);
        }
        ++done;
    });
    for (auto& t : threads)
        t.join();
    // Shows that all four workers ran to their last statement, so a mismatch count of zero is not
    // the result of work left out.
    EXPECT_EQ(done.load(), 4);
    EXPECT_EQ(mismatches.load(), 0);
    rig.traffic();
    EXPECT_EQ(rig.sim->interleave_count(), 0);
    // Only one thread sets the trigger level, so the final value is known: the last pass has i =
    // 19, which gives 0.19.
    EXPECT_EQ(rig.scope->settings().trigger_level, ConfigValue(0.19));
}

}  // namespace
