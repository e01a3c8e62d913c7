// The enumerations and the five classification rule sets, as tables.

#include <gtest/gtest.h>

#include "device_test_support.h"
#include "devices/magnetic_field_supply.h"

namespace {

using namespace conn_test;

// One expected row for an enumeration: the member, its identifier as a string, and the text shown
// to users. The strings are UTF-8 bytes, so the checks below decode them with fromUtf8 before
// comparing.
template <typename E>
struct EnumRow {
    E member;
    const char* name;
    const char* text;
};

// Checks an enumeration against its table in both directions: member to strings, and strings back
// to member. Callers name E explicitly because it cannot be deduced from a braced list.
template <typename E>
void expect_enum_table(const std::vector<EnumRow<E>>& rows)
{
    // The sizes must agree before the loop indexes both lists with the same i. This also catches a
    // member added without a row. A failure here returns from this helper only, so the calling
    // test carries on with its next table.
    ASSERT_EQ(enum_members<E>().size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        // Names the row in failure messages, which would otherwise all point at the same few
        // lines.
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(enum_members<E>()[i], rows[i].member);   // declaration order
        EXPECT_EQ(member_name(rows[i].member), QString::fromUtf8(rows[i].name));
        EXPECT_EQ(display_text(rows[i].member), QString::fromUtf8(rows[i].text));
        // The way back must be unambiguous: if two members shared a name or a text, the lookup
        // could return only one of them and the other's row would fail here or on the next line.
        EXPECT_EQ(enum_from_name<E>(QString::fromUtf8(rows[i].name)), rows[i].member);
        EXPECT_EQ(enum_from_text<E>(QString::fromUtf8(rows[i].text)), rows[i].member);
    }
}

TEST(Enumerations, DeviceTypeInDeclarationOrder)
{
    // The order of the rows is part of the expectation. Swapping two of them fails the position
    // check even though each name and text is still right.
    expect_enum_table<DeviceType>({
        {DeviceType::MULTIMETER, "MULTIMETER", "万用表"},
        {DeviceType::POWER_SUPPLY, "POWER_SUPPLY", "直流电源"},
        {DeviceType::ELECTRONIC_LOAD, "ELECTRONIC_LOAD", "电子负载"},
        {DeviceType::OSCILLOSCOPE, "OSCILLOSCOPE", "示波器"},
        {DeviceType::FUNCTION_GENERATOR, "FUNCTION_GENERATOR", "信号发生器"},
        {DeviceType::THERMAL_FLOW_METER, "THERMAL_FLOW_METER", "热流仪"},
        {DeviceType::HIGH_POWER_CURRENT_SOURCE, "HIGH_POWER_CURRENT_SOURCE", "大功率电流源"},
        {DeviceType::UNKNOWN, "UNKNOWN", "未知设备"},
    });
}

TEST(Enumerations, DeviceBrandInDeclarationOrder)
{
    // Names and texts are separate columns and often differ, as in "TA_INSTRUMENTS" and "TA
    // Instruments", so neither can be derived from the other by changing case.
    expect_enum_table<DeviceBrand>({
        {DeviceBrand::KEYSIGHT, "KEYSIGHT", "Keysight"},
        {DeviceBrand::KEITHLEY, "KEITHLEY", "Keithley"},
        {DeviceBrand::RIGOL, "RIGOL", "RIGOL"},
        {DeviceBrand::ITECH, "ITECH", "ITECH"},
        {DeviceBrand::TEKTRONIX, "TEKTRONIX", "Tektronix"},
        {DeviceBrand::NETZSCH, "NETZSCH", "Netzsch"},
        {DeviceBrand::TA_INSTRUMENTS, "TA_INSTRUMENTS", "TA Instruments"},
        {DeviceBrand::LINSEIS, "LINSEIS", "Linseis"},
        {DeviceBrand::METTLER_TOLEDO, "METTLER_TOLEDO", "Mettler Toledo"},
        {DeviceBrand::PERKINELMER, "PERKINELMER", "PerkinElmer"},
        {DeviceBrand::SHIMADZU, "SHIMADZU", "Shimadzu"},
        {DeviceBrand::HITACHI, "HITACHI", "Hitachi"},
        {DeviceBrand::HESON, "HESON", "和晟"},
        {DeviceBrand::JW_BK, "JW_BK", "精微高博"},
        {DeviceBrand::DAZHAN, "DAZHAN", "大展"},
        {DeviceBrand::JIUBIN, "JIUBIN", "久滨"},
        {DeviceBrand::XIAZHOU, "XIAZHOU", "夏洲"},
        {DeviceBrand::UNKNOWN, "UNKNOWN", "未知品牌"},
    });
}

TEST(Enumerations, DeviceStateAndTheSupplysOwnState)
{
    expect_enum_table<DeviceState>({
        {DeviceState::DISCONNECTED, "DISCONNECTED", "未连接"},
        {DeviceState::CONNECTED, "CONNECTED", "已连接"},
        {DeviceState::ERROR, "ERROR", "错误"},
        {DeviceState::BUSY, "BUSY", "忙碌"},
    });
    // Same names and texts without BUSY: callers compare the two by member name.
    using MS = MagneticFieldSupply::DeviceState;
    // This is a distinct type nested in the supply class, so it needs its own table. The list has
    // three rows, and the size check would fail if a BUSY member were added here.
    expect_enum_table<MS>({
        {MS::DISCONNECTED, "DISCONNECTED", "未连接"},
        {MS::CONNECTED, "CONNECTED", "已连接"},
        {MS::ERROR, "ERROR", "错误"},
    });
}

// An identification text as an instrument might report it, and the brand the rules must give for
// it.
struct BrandCase {
    const char* text;
    DeviceBrand brand;
};

TEST(BrandRules, FirstMatchingRowDecides)
{
    // The rows cover three things: each brand's markers, the folding of case ("toledo", "jw"), and
    // texts that fit two rules, where the earlier one has to win. Anything that fits no rule, the
    // empty text included, gives UNKNOWN. When a rule is added or moved, the texts that fit two
    // rules are the ones likely to change their answer.
    const std::vector<BrandCase> cases = {
        {"Keysight Technologies", DeviceBrand::KEYSIGHT},
        {"Agilent Technologies", DeviceBrand::KEYSIGHT},
        {"KEITHLEY INSTRUMENTS INC.", DeviceBrand::KEITHLEY},
        {"Rigol Technologies", DeviceBrand::RIGOL},
        {"RIGOL TEK", DeviceBrand::RIGOL},               // row 3 before row 5
        {"ITECH Ltd.", DeviceBrand::ITECH},
        {"Tek", DeviceBrand::TEKTRONIX},
        {"TEKTRONIX", DeviceBrand::TEKTRONIX},
        {"NETZSCH-Gerätebau", DeviceBrand::NETZSCH},
        {"TA Instruments", DeviceBrand::TA_INSTRUMENTS},
        {"TA-Waters", DeviceBrand::TA_INSTRUMENTS},
        {"q-series", DeviceBrand::TA_INSTRUMENTS},       // prefix test, after upper-casing
        {"Qxyz", DeviceBrand::TA_INSTRUMENTS},
        {" Qxyz", DeviceBrand::UNKNOWN},                 // the blank defeats the prefix test
        {" Quick BK", DeviceBrand::JW_BK},               // ... and a later row may still match
        {"Qtek", DeviceBrand::TEKTRONIX},                // row 5 before the row-7 prefix
        {"LINSEIS", DeviceBrand::LINSEIS},
        {"Mettler", DeviceBrand::METTLER_TOLEDO},
        {"toledo", DeviceBrand::METTLER_TOLEDO},
        {"Perkin", DeviceBrand::PERKINELMER},
        {"Elmer", DeviceBrand::PERKINELMER},
        {"Shimadzu", DeviceBrand::SHIMADZU},
        {"Hitachi High-Tech", DeviceBrand::HITACHI},
        {"Heson", DeviceBrand::HESON},
        {"南京和晟", DeviceBrand::HESON},
        {"精微高博", DeviceBrand::JW_BK},
        {"jw", DeviceBrand::JW_BK},
        {"bk precision", DeviceBrand::JW_BK},
        {"Dazhan", DeviceBrand::DAZHAN},
        {"南京大展", DeviceBrand::DAZHAN},
        {"DZ-3332", DeviceBrand::DAZHAN},
        {"Jiubin", DeviceBrand::JIUBIN},
        {"上海久滨", DeviceBrand::JIUBIN},
        {"JB-100", DeviceBrand::JIUBIN},
        {"Xiazhou", DeviceBrand::XIAZHOU},
        {"厦门夏洲仪器", DeviceBrand::XIAZHOU},
        {"xaz", DeviceBrand::XIAZHOU},
        {"", DeviceBrand::UNKNOWN},
        {"Acme Instruments", DeviceBrand::UNKNOWN},
    };
    // No resource manager is passed, so the brand has to come from the text alone. One object
    // serves all the cases.
    TestDevice d(nullptr, "R");
    // The failed text is printed with the result, and EXPECT lets the remaining cases run, so one
    // broken rule shows every text it affects.
    for (const auto& c : cases)
        EXPECT_EQ(d.identify_brand(QString::fromUtf8(c.text)), c.brand) << c.text;
}

// A model string and the device type the base rules must give for it.
struct KindCase {
    const char* model;
    DeviceType kind;
};

TEST(BaseTypeRules, FirstMatchingRowDecides)
{
    // These are the rules a driver applies itself, and they end in UNKNOWN when nothing matches.
    // Near pairs mark the edges: "2200-30-5" is a supply while "2000" is nothing known, and
    // "DP832" fits the supply row while "DPO4104" must pass it by.
    const std::vector<KindCase> cases = {
        {"34461A", DeviceType::MULTIMETER},
        {"MODEL DMM6500", DeviceType::MULTIMETER},
        {"DMM PS", DeviceType::MULTIMETER},             // row 1 before row 2
        {"E36312A", DeviceType::POWER_SUPPLY},
        {"dp832", DeviceType::POWER_SUPPLY},
        {"IT6302", DeviceType::POWER_SUPPLY},
        {"2200-30-5", DeviceType::POWER_SUPPLY},
        {"XPS100", DeviceType::POWER_SUPPLY},
        {"DPO4104", DeviceType::OSCILLOSCOPE},          // DP with DPO is not a supply
        {"DS1054Z", DeviceType::OSCILLOSCOPE},
        {"DL3021", DeviceType::ELECTRONIC_LOAD},
        {"DL DS", DeviceType::ELECTRONIC_LOAD},         // row 3 before row 4
        {"LOAD100", DeviceType::ELECTRONIC_LOAD},
        {"MSO58", DeviceType::OSCILLOSCOPE},
        {"TDS2024", DeviceType::OSCILLOSCOPE},
        {"TBS1052", DeviceType::OSCILLOSCOPE},
        {"MDO34", DeviceType::OSCILLOSCOPE},
        {"DSOX3054T", DeviceType::OSCILLOSCOPE},
        {"OSC-1", DeviceType::OSCILLOSCOPE},
        {"AFG31000", DeviceType::FUNCTION_GENERATOR},
        {"FW100", DeviceType::FUNCTION_GENERATOR},
        {"2000", DeviceType::UNKNOWN},
        {"DSC 214", DeviceType::OSCILLOSCOPE},          // no thermal row in the base rules
        {"", DeviceType::UNKNOWN},
    };
    TestDevice d(nullptr, "R");
    for (const auto& c : cases)
        EXPECT_EQ(d.identify_device_type(QString::fromUtf8(c.model)), c.kind) << c.model;
}

// One model with two expected answers: the type that picks the driver class, and the label a scan
// shows. The label is a text of its own: a supply is "电源" here but "直流电源" as the display text of
// the enumeration.
struct ConnectionCase {
    const char* model;
    DeviceType kind;
    const char* label;
};

TEST(ConnectionAndLabelRules, ShareRowsAndDifferInAnswers)
{
    // The two functions part ways when nothing matches: the type falls back to POWER_SUPPLY, the
    // label to "未知". So "OSC-1" gives a supply here although the base rules call it an
    // oscilloscope. "Q2000" is thermal because it contains the marker "Q20", while "DSC 4000"
    // contains no thermal marker and goes on to the oscilloscope row.
    const std::vector<ConnectionCase> cases = {
        {"34461A", DeviceType::MULTIMETER, "万用表"},
        {"34470A", DeviceType::MULTIMETER, "万用表"},
        {"model dmm6500", DeviceType::MULTIMETER, "万用表"},
        {"DP832", DeviceType::POWER_SUPPLY, "电源"},
        {"IT6302", DeviceType::POWER_SUPPLY, "电源"},
        {"E36312A", DeviceType::POWER_SUPPLY, "电源"},
        {"2200-20-5", DeviceType::POWER_SUPPLY, "电源"},
        {"DL3021", DeviceType::ELECTRONIC_LOAD, "电子负载"},
        {"DSC 214", DeviceType::THERMAL_FLOW_METER, "热流仪"},      // thermal before the "DS" row
        {"DSC-60", DeviceType::THERMAL_FLOW_METER, "热流仪"},
        {"HS-DSC-101", DeviceType::THERMAL_FLOW_METER, "热流仪"},
        {"Q2000", DeviceType::THERMAL_FLOW_METER, "热流仪"},
        {"STA 449", DeviceType::THERMAL_FLOW_METER, "热流仪"},
        {"TGA 4000", DeviceType::THERMAL_FLOW_METER, "热流仪"},
        {"TGA4000", DeviceType::POWER_SUPPLY, "未知"},              // blanks are ordinary characters
        {"DSC 4000", DeviceType::OSCILLOSCOPE, "示波器"},
        {"DPO4104", DeviceType::OSCILLOSCOPE, "示波器"},
        {"DS1054Z", DeviceType::OSCILLOSCOPE, "示波器"},
        {"MSO58", DeviceType::OSCILLOSCOPE, "示波器"},
        {"OSC-1", DeviceType::POWER_SUPPLY, "未知"},                // no "OSC" marker here
        {"LOAD100", DeviceType::POWER_SUPPLY, "未知"},              // no "LOAD" marker here
        {"AFG31000", DeviceType::POWER_SUPPLY, "未知"},
        {"2000", DeviceType::POWER_SUPPLY, "未知"},
        {"", DeviceType::POWER_SUPPLY, "未知"},
    };
    // Built without initialize(): these rules work on the model text and need no open resource
    // manager.
    DeviceManager m;
    for (const auto& c : cases) {
        // Both functions get the same string in the same pass, so a marker changed in one and not
        // in the other shows up as a failure of just one line.
        EXPECT_EQ(m._identify_device_type_from_model(QString::fromUtf8(c.model)), c.kind) << c.model;
        EXPECT_EQ(m._guess_device_type(QString::fromUtf8(c.model)), QString::fromUtf8(c.label)) << c.model;
    }
}

TEST(ThermalModelTable, EveryMarkerAndNothingElse)
{
    // The markers as the rules must know them, blanks and hyphens included. "DSC 2" and "DSC2" are
    // two entries because a blank is compared like any other character.
    const char* const markers[] = {
        "DSC 2", "DSC2", "STA 4", "STA4", "STA 2", "STA2", "Q20", "Q200", "Q600", "Q800", "DISCOVERY",
        "PT1600", "L75", "L76", "L81", "DSC 1", "DSC1", "DSC 3", "DSC3", "DSC 5", "DSC5", "TGA/DSC", "TMA",
        "DSC 8", "DSC8", "STA 6", "STA6", "TGA 4", "DSC-", "DTG-", "TMA-", "STA-", "STA7000", "DSC7000",
        "TMA7000", "HS-DSC", "JW-BK", "DZ-DSC", "JB-DSC", "XAZ",
    };
    DeviceManager m;
    for (const char* marker : markers) {
        // Wrapping the marker proves a substring test that ignores case: "DSC 2" becomes "Xdsc
        // 29", which a prefix test, a whole-word test or a case-sensitive one would reject.
        const QString inside = "X" + QString::fromUtf8(marker).toLower() + "9";
        EXPECT_TRUE(m._is_thermal_flow_meter(inside)) << marker;
        // Every marker decides in the connection rules: none hides behind rows 1 to 3.
        EXPECT_EQ(m._identify_device_type_from_model(QString::fromUtf8(marker)), DeviceType::THERMAL_FLOW_METER)
            << marker;
    }
    // Near misses. "TGA4000" lacks the blank of "TGA 4", "STA 3" has a digit that no STA marker
    // has, and "L74" lies just below "L75". A marker shortened to "DSC" or "STA" would make some
    // of these fail.
    for (const char* other : {"", "DSC 4000", "TGA4000", "STA 3", "Q10", "DS1054Z", "L74"})
        EXPECT_FALSE(m._is_thermal_flow_meter(QString::fromUtf8(other))) << other;
}

TEST(DisconnectPhrases, TableAndSubstringTest)
{
    // The exact list, order included, so an added or dropped phrase has to be entered here too.
    EXPECT_EQ(disconnect_phrases(), (QStringList{"conn", "lost", "timeout", "tmo", "i/o", "io error"}));
    // Phrases match anywhere in the text, whatever its case. "device Disconnected" hits through
    // the "conn" inside the word, and the VI_ERROR_IO text hits through "i/o". The
    // VI_ERROR_INV_OBJECT text contains none of the phrases, so a session closed on our own side
    // does not count as a lost instrument.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"VI_ERROR_TMO (-1073807339): Timeout expired before operation completed.", true},
        {"VI_ERROR_CONN_LOST (-1073807194): The connection for the given session has been lost.", true},
        {"VI_ERROR_IO (-1073807298): Could not perform operation because of I/O error.", true},
        {"Connection refused", true},
        {"device Disconnected", true},
        {"LOST", true},
        {"IO Error on port", true},
        {"VI_ERROR_INV_OBJECT (-1073807346): The given session or object reference is invalid.", false},
        {"bad header", false},
        {"", false},
    };
    for (const auto& [text, hit] : cases)
        EXPECT_EQ(is_disconnect_error(QString::fromUtf8(text)), hit) << text;
}

}  // namespace
