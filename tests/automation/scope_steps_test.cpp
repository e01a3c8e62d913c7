// Oscilloscope steps end to end: the real driver against the simulated Keysight and RIGOL scopes.
#include "automation_test_support.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "common/number_text.h"
#include "devices/oscilloscope.h"
#include "sim/sim_oscilloscope.h"

namespace {

// Connects one simulated scope of each make and moves HOME to a temporary folder, so automatically
// named files land in a Desktop folder that starts empty for each test.
class ScopeSteps : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The environment belongs to the whole process, so the old value is kept and put back in
        // TearDown; otherwise later tests would be left with a deleted home folder.
        old_home = qgetenv("HOME");
        qputenv("HOME", home.path().toUtf8());
        QDir(home.path()).mkpath("Desktop");
        keysight = make_oscilloscope("KEYSIGHT");
        rigol = make_oscilloscope("RIGOL");
        keysight_res = bench.add(keysight, SimTransportKind::HISLIP);
        rigol_res = bench.add(rigol, SimTransportKind::HISLIP);
        bench.connect(keysight_res);
        bench.connect(rigol_res);
    }
    void TearDown() override { qputenv("HOME", old_home); }

    // The settings are taken by value, so adding the device address does not change the caller's.
    // The step is created anew for each run.
    ActionResult run(ActionType type, StepConfig s, const QString& device)
    {
        s.set("device", device);
        return create_action(type, &bench.manager(), s)->execute();
    }
    // Picks only the image queries out of the recorded traffic; the question mark is escaped
    // because it is a regular expression operator.
    QStringList requests(const std::shared_ptr<SimOscilloscope>& scope) const
    {
        return scope->traffic().messages().filter(QRegularExpression("DISPlay:DATA\\?"));
    }
    QStringList desktop() const { return QDir(home.path() + "/Desktop").entryList(QDir::Files); }

    QTemporaryDir home;
    QByteArray old_home;
    ActionBench bench;
    std::shared_ptr<SimOscilloscope> keysight;
    std::shared_ptr<SimOscilloscope> rigol;
    QString keysight_res;
    QString rigol_res;
};

}  // namespace

// Pins the size limit from both sides: a 99-byte PNG is discarded and BMP is requested instead, a
// 100-byte PNG is accepted without a second request.
TEST_F(ScopeSteps, ShortPngFallsBackToBmpAndExactly100BytesIsKept)
{
    keysight->set_image_mode("PNG", SimImageMode::SIZED, 99);
    const ActionResult bmp = run(ActionType::SCOPE_SCREENSHOT, StepConfig(), keysight_res);
    ASSERT_TRUE(bmp.success) << bmp.message.toStdString();
    EXPECT_EQ(requests(keysight), (QStringList{"DISPlay:DATA? PNG", "DISPlay:DATA? BMP"}));
    // The automatic name in the Desktop folder, extension by the image's magic bytes.
    ASSERT_EQ(desktop().size(), 1);
    EXPECT_TRUE(QRegularExpression("^scope_auto_\\d{8}_\\d{6}\\.bmp$").match(desktop()[0]).hasMatch()) << desktop()[0].toStdString();
    const QString path = home.path() + "/Desktop/" + desktop()[0];
    EXPECT_EQ(bmp.message, "截图已保存: " + path);
    EXPECT_EQ(bmp.data["path"], path.toStdString());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), keysight->last_image());
    EXPECT_EQ(bmp.data["size"], keysight->last_image().size());

    // Without this the two requests of the first screenshot would be counted again below.
    keysight->traffic().clear();
    keysight->set_image_mode("PNG", SimImageMode::SIZED, 100);
    // A path given by the user is taken as it stands: the extension "any" is not replaced by one
    // that fits the image.
    const QString named = home.path() + "/shot.any";
    const ActionResult png = run(ActionType::SCOPE_SCREENSHOT, config({{"save_path", named}}), keysight_res);
    EXPECT_TRUE(png.success);
    EXPECT_EQ(requests(keysight), QStringList{"DISPlay:DATA? PNG"});
    EXPECT_EQ(QFileInfo(named).size(), 100);
    EXPECT_EQ(png.data["size"], 100);
}

// Covers images of another format, no usable image, and devices that cannot deliver one.
TEST_F(ScopeSteps, ExtensionByMagicBytesAndNoFileWithoutAnImage)
{
    rigol->set_rigol_image_format("JPG");
    const ActionResult jpg = run(ActionType::SCOPE_SCREENSHOT, StepConfig(), rigol_res);
    ASSERT_TRUE(jpg.success) << jpg.message.toStdString();
    ASSERT_EQ(desktop().size(), 1);
    // The image starts with the JPEG bytes FF D8, but the step gives such data the extension "bin"
    // and still saves it.
    EXPECT_TRUE(desktop()[0].endsWith(".bin")) << desktop()[0].toStdString();
    EXPECT_TRUE(rigol->last_image().startsWith("\xFF\xD8"));

    // Both attempts have to fail: the PNG is one byte too short and the BMP block is incomplete.
    keysight->set_image_mode("PNG", SimImageMode::SIZED, 99);
    keysight->set_image_mode("BMP", SimImageMode::SHORT_BLOCK);
    const ActionResult none = run(ActionType::SCOPE_SCREENSHOT, StepConfig(), keysight_res);
    EXPECT_FALSE(none.success);
    EXPECT_EQ(none.message, QStringLiteral("截图获取失败"));
    EXPECT_TRUE(none.data.is_null());
    // The one file is still the RIGOL image from above; the failed screenshot added none.
    EXPECT_EQ(desktop().size(), 1);

    // A driver without the operation: a multimeter named in an edited preset.
    auto dmm = make_multimeter("KEYSIGHT");
    ActionBench other;
    const QString dmm_res = other.add(dmm);
    other.connect(dmm_res);
    const auto step = create_action(ActionType::SCOPE_SCREENSHOT, &other.manager(), config({{"device", dmm_res}}));
    EXPECT_EQ(step->execute().message, QStringLiteral("该设备不支持截图"));
    const auto wave = create_action(ActionType::SCOPE_WAVEFORM, &other.manager(), config({{"device", dmm_res}}));
    EXPECT_EQ(wave->execute().message, QStringLiteral("该设备不支持波形数据获取"));
}

TEST_F(ScopeSteps, WaveformCsvFile)
{
    const auto driver = std::dynamic_pointer_cast<Oscilloscope>(bench.manager().get_device(keysight_res));
    ASSERT_TRUE(driver);
    // Read directly from the driver first, as the reference for the file. This relies on the
    // simulator returning the same samples for the second read.
    const auto record = driver->get_waveform_data(1);
    ASSERT_TRUE(record && !record->values.empty());

    const ActionResult r = run(ActionType::SCOPE_WAVEFORM, config({{"channel", 1}}), keysight_res);
    ASSERT_TRUE(r.success) << r.message.toStdString();
    ASSERT_EQ(desktop().size(), 1);
    EXPECT_TRUE(QRegularExpression("^waveform_ch1_\\d{8}_\\d{6}\\.csv$").match(desktop()[0]).hasMatch());
    const QString path = home.path() + "/Desktop/" + desktop()[0];
    EXPECT_EQ(r.message, "CH1 波形已保存: " + path + " (" + QString::number(record->values.size()) + "点)");
    EXPECT_EQ(r.data["points"], record->values.size());
    EXPECT_EQ(r.data["channel"], 1);

    // The file starts with a UTF-8 byte order mark, and each line ends in CR LF, the last one
    // included. Times are formatted with precision 9 and voltages with 6.
    QByteArray expected("\xEF\xBB\xBF时间(s),电压(V),通道=1\r\n");
    for (size_t i = 0; i < record->values.size(); ++i)
        expected += (format_exponent(record->times[i], 9) + "," + format_exponent(record->values[i], 6)).toUtf8() + "\r\n";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), expected);

    // A folder that does not exist: the file layer's error, and no file.
    const auto missing = create_action(ActionType::SCOPE_WAVEFORM, &bench.manager(),
                                       config({{"device", keysight_res}, {"save_path", home.path() + "/none/w.csv"}}));
    // A file error leaves execute as an exception, not as a failed result, so callers have to
    // handle both.
    EXPECT_FALSE(thrown_text([&] { missing->execute(); }).isEmpty());
    EXPECT_FALSE(QFile::exists(home.path() + "/none/w.csv"));
}

// A channel without samples is a failed result, and the step must find that out before it creates
// a file with only a header.
TEST_F(ScopeSteps, EmptyWaveformWritesNothing)
{
    keysight->set_samples(1, std::vector<double>{});
    const ActionResult r = run(ActionType::SCOPE_WAVEFORM, config({{"channel", 1}}), keysight_res);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, QStringLiteral("CH1波形数据获取失败"));
    EXPECT_TRUE(desktop().isEmpty());
}
