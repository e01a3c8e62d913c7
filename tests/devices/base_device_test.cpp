// The driver base: construction, connect and identification, liveness, disconnect, texts.

#include <gtest/gtest.h>

#include "common/console.h"
#include "device_test_support.h"
#include "devices/devices.h"
#include "platform/visa/session.h"
#include "support/visa_status.h"

#include <type_traits>

namespace {

using namespace conn_test;

// The kind comes from the constructor and is shown before any instrument has answered. The model
// is still empty, which leaves two blanks in a row in the text.
TEST(BaseDevice, NewDriverIsDisconnectedAndShowsItsConstructorKind)
{
    TestDevice d(nullptr, "USB0::0x2A8D::0x0101::MY1::INSTR");
    EXPECT_EQ(d.state.load(), DeviceState::DISCONNECTED);
    EXPECT_EQ(d.brand, DeviceBrand::UNKNOWN);
    EXPECT_FALSE(d.instrument());
    EXPECT_FALSE(d.is_alive());
    EXPECT_EQ(d.to_string(), QString("未知品牌  (直流电源)"));
    EXPECT_EQ(d.repr(), QString("<TestDevice: USB0::0x2A8D::0x0101::MY1::INSTR>"));
}

// Disconnecting is allowed in any number and without a session; it must print nothing, as there is
// nothing to report.
TEST(BaseDevice, DisconnectWithoutSessionIsSilentAndRepeatable)
{
    ConsoleCapture console;
    TestDevice d(nullptr, "R");
    d.disconnect();
    d.disconnect();
    EXPECT_EQ(d.state.load(), DeviceState::DISCONNECTED);
    EXPECT_TRUE(console.lines().isEmpty());
}

// A null resource manager is an ordinary connect failure: false, the ERROR state and one console
// line, with no exception reaching the caller.
TEST(BaseDevice, ConnectWithoutResourceManagerFails)
{
    ConsoleCapture console;
    TestDevice d(nullptr, "R");
    EXPECT_FALSE(d.connect());
    EXPECT_EQ(d.state.load(), DeviceState::ERROR);
    EXPECT_FALSE(d.is_alive());
    ASSERT_EQ(console.lines().size(), 1);
    EXPECT_TRUE(console.lines()[0].startsWith("连接失败: "));
}

// A failed open must not leave a half-made session behind, so instrument() stays empty and the
// VISA status appears in the single console line.
TEST(BaseDevice, UnopenableResourceGivesErrorAndKeepsNoSession)
{
    LinkBench bench;
    bench.add_resource(refused_resource());
    ConsoleCapture console;
    TestDevice d(bench.resource_manager(), refused_resource());
    EXPECT_FALSE(d.connect());
    EXPECT_EQ(d.state.load(), DeviceState::ERROR);
    EXPECT_FALSE(d.instrument());
    EXPECT_FALSE(d.is_alive());
    ASSERT_EQ(console.lines().size(), 1);
    EXPECT_TRUE(console.lines()[0].startsWith("连接失败: VI_ERROR")) << console.lines()[0].toStdString();
}

// One reply to *IDN? and the identity the driver must hold afterwards.
struct IdnCase {
    const char* name;
    QByteArray reply;
    DeviceBrand brand;
    const char* model;
    const char* serial;
    const char* firmware;
    DeviceType kind;
    const char* type_rule_argument;   // nullptr: the rule is not asked
};

// The reply is split at commas and needs at least four fields; with fewer, the identity stays as
// constructed but the connect still succeeds. Stored fields are trimmed, whereas the type rule
// receives the model with its blanks, " E36312A ". A model that no rule knows sets the kind to
// UNKNOWN, replacing the one from the constructor.
TEST(BaseDevice, IdentificationFromIdnReply)
{
    const std::vector<IdnCase> cases = {
        {"four fields with blanks and CR LF", " Keysight Technologies , E36312A , MY123 , 2.1.0 \r\n",
         DeviceBrand::KEYSIGHT, "E36312A", "MY123", "2.1.0", DeviceType::POWER_SUPPLY, " E36312A "},
        {"three fields keep the new driver's identity", "RIGOL,DP832,SN1\n", DeviceBrand::UNKNOWN, "", "", "",
         DeviceType::MULTIMETER, nullptr},
        {"five fields: firmware is the fourth alone", "ITECH Ltd.,IT6302,SN9,1.03,extra,more\n",
         DeviceBrand::ITECH, "IT6302", "SN9", "1.03", DeviceType::POWER_SUPPLY, "IT6302"},
        {"model no base rule matches", "Acme,2000,S,F\n", DeviceBrand::UNKNOWN, "2000", "S", "F",
         DeviceType::UNKNOWN, "2000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkBench bench;
        const QString res = bench.serve_idn(c.reply);
        ConsoleCapture console;
        // A multimeter kind from the constructor shows which fields a short reply left alone.
        TestDevice d(bench.resource_manager(), res, DeviceType::MULTIMETER);
        ASSERT_TRUE(d.connect());
        EXPECT_EQ(d.state.load(), DeviceState::CONNECTED);
        EXPECT_TRUE(d.is_alive());
        // The timeout left on the session once identification is over.
        EXPECT_EQ(d.instrument()->timeout_ms(), 5000);
        EXPECT_EQ(d.brand, c.brand);
        EXPECT_EQ(d.model, QString::fromUtf8(c.model));
        EXPECT_EQ(d.serial_number, QString::fromUtf8(c.serial));
        EXPECT_EQ(d.firmware, QString::fromUtf8(c.firmware));
        EXPECT_EQ(d.device_type, c.kind);
        const QStringList expected_arguments =
            c.type_rule_argument ? QStringList{QString::fromUtf8(c.type_rule_argument)} : QStringList{};
        // The list records each call of the rule, so this also proves that it was asked once at
        // most.
        EXPECT_EQ(d.type_rule_arguments, expected_arguments);
        EXPECT_TRUE(console.lines().isEmpty());
        d.disconnect();
    }
}

// The identity read at connect belongs to the driver, not to the session, so the texts still work
// after the session is closed.
TEST(BaseDevice, InfoAndTextFormsSurviveDisconnect)
{
    LinkBench bench;
    const QString res = bench.serve_idn("Keysight Technologies,E36312A,MY5,2.1\n");
    TestDevice d(bench.resource_manager(), res);
    ASSERT_TRUE(d.connect());
    EXPECT_EQ(d.to_string(), QString("Keysight E36312A (直流电源)"));
    d.disconnect();
    EXPECT_FALSE(d.instrument());
    EXPECT_EQ(d.state.load(), DeviceState::DISCONNECTED);
    const QList<QPair<QString, QString>> expected = {
        {"brand", "Keysight"}, {"model", "E36312A"}, {"serial_number", "MY5"}, {"firmware", "2.1"},
        {"type", "直流电源"}, {"state", "未连接"}, {"resource", res},
    };
    // A list of pairs is compared, so the order of the entries counts as well as their content.
    EXPECT_EQ(d.get_device_info(), expected);
    // The closed session is gone for good: nothing goes out any more.
    EXPECT_FALSE(d.write("*CLS"));
}

// An instrument that doesn't answer *IDN? is still usable: connect succeeds, the kind stays as
// constructed and only the failed query is reported.
TEST(BaseDevice, SilentInstrumentStillConnectsAfterTheIdentityTimeout)
{
    LinkBench bench;
    auto silent = std::make_shared<RawReplyInstrument>();   // answers nothing
    const QString res = bench.serve(silent, SimTransportKind::TCP);
    ConsoleCapture console;
    TestDevice d(bench.resource_manager(), res);
    EXPECT_TRUE(d.connect());
    EXPECT_EQ(d.state.load(), DeviceState::CONNECTED);
    ASSERT_EQ(console.lines().size(), 1);
    EXPECT_TRUE(console.lines()[0].startsWith("查询设备信息失败: VI_ERROR_TMO")) << console.lines()[0].toStdString();
    EXPECT_EQ(d.device_type, DeviceType::POWER_SUPPLY);
    // Exactly one message was sent, so the identity query is not repeated after the timeout.
    EXPECT_EQ(silent->traffic().messages(), QStringList{"*IDN?"});
}

// A second connect needs no disconnect before it and is the way out of the ERROR state.
TEST(BaseDevice, ConnectAgainReplacesTheSessionAndClearsError)
{
    LinkBench bench;
    auto inst = std::make_shared<RawReplyInstrument>("RIGOL TECHNOLOGIES,DP832,S,F\n");
    const QString res = bench.serve(inst);
    TestDevice d(bench.resource_manager(), res);
    ASSERT_TRUE(d.connect());
    const auto first = d.instrument();
    // Set by hand, so the session itself is still open and only the state makes is_alive false.
    d.state = DeviceState::ERROR;
    EXPECT_FALSE(d.is_alive());   // ERROR with the session still set
    ASSERT_TRUE(d.connect());
    EXPECT_TRUE(d.is_alive());
    EXPECT_NE(d.instrument(), first);
    d.disconnect();
}

// Each session can report a lost link, but the driver may react only to the one it currently
// holds. Otherwise a borrower using an old session could mark a working driver as failed.
TEST(BaseDevice, OnlyItsOwnSessionLosingTheLinkMarksTheDriver)
{
    LinkBench bench;
    auto inst = std::make_shared<RawReplyInstrument>("RIGOL TECHNOLOGIES,DP832,S,F\n");
    const QString res = bench.serve(inst);
    TestDevice d(bench.resource_manager(), res);
    ASSERT_TRUE(d.connect());
    const auto replaced = d.instrument();   // a snapshot a borrower still holds
    // From here on the driver owns a second connection to the same instrument, while replaced
    // still refers to the first.
    d.set_instrument(bench.resource_manager()->open_resource(res));
    ASSERT_NE(d.instrument(), replaced);

    // The replaced session's connection is closed by the instrument under its next command.
    inst->set_fault(Fault::CLOSE);
    EXPECT_EQ(status_of([&] { replaced->query("*IDN?"); }), VI_ERROR_CONN_LOST);
    // Cleared before the driver is used again, since the fault would close its own connection too.
    inst->set_fault(Fault::NONE);
    EXPECT_EQ(d.state.load(), DeviceState::CONNECTED);
    EXPECT_TRUE(d.is_alive());
    // A real exchange shows that the current link works, beyond the state saying so.
    EXPECT_EQ(d.query("*IDN?"), QString("RIGOL TECHNOLOGIES,DP832,S,F"));

    // The same on the driver's own session marks it.
    inst->set_fault(Fault::CLOSE);
    // The query goes to the session directly and not through the driver, so the ERROR state must
    // come from the session's loss of the link, not from the driver's own query call.
    EXPECT_EQ(status_of([&] { d.instrument()->query("*IDN?"); }), VI_ERROR_CONN_LOST);
    EXPECT_EQ(d.state.load(), DeviceState::ERROR);
    d.disconnect();
}

TEST(BaseDevice, TheBaseCannotBeInstantiated)
{
    EXPECT_TRUE(std::is_abstract<BaseDevice>::value);
}

TEST(BaseDevice, DriverLibraryIncludeOffersTheDriversAndFactories)
{
    // One include brings the shared drivers and the four vendor factories, all of one shape.
    static_assert(std::is_base_of_v<BaseDevice, Multimeter>);
    // Checked while compiling: a broken base class stops the build instead of failing a test.
    static_assert(std::is_base_of_v<BaseDevice, PowerSupply>);
    static_assert(std::is_base_of_v<BaseDevice, Oscilloscope>);
    using Factory = std::shared_ptr<BaseDevice> (*)(std::shared_ptr<ResourceManager>, const QString&, const QString&);
    // Taking the four addresses as one pointer type compiles only while their signatures agree.
    // For an unknown model each must return null, here with a null resource manager as well.
    for (Factory make : {&create_keysight_device, &create_keithley_device, &create_rigol_device, &create_itech_device})
        EXPECT_FALSE(make(nullptr, "R", "no such model"));   // builds nothing for an unknown model
    EXPECT_EQ(display_text(DeviceState::CONNECTED), QString("已连接"));
    EXPECT_EQ(display_text(DeviceBrand::KEYSIGHT), QString("Keysight"));
    EXPECT_EQ(display_text(DeviceType::OSCILLOSCOPE), QString("示波器"));
}

}  // namespace
