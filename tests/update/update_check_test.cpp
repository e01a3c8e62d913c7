// Update check: the version rule, the three record shapes, and every way a check can fail.

#include "update_test_support.h"

#include "support/nested_json.h"
#include "update/http_fetch.h"


#include <new>
#include <ostream>
#include <stdexcept>

// Exercises the update check from the bottom up: reading and comparing versions, then the
// Python-like text and truth of record values, then whole checks against a scripted HTTP server,
// and last the fetch layer by itself. The fixture tests script an answer for a path, build a
// manager on that URL and run a check, whose returned record the assertions read. The answer must
// be scripted before the check that asks for it, and requests add up over the checks of one test.
// PrintTo lets GoogleTest show a version part as its digits when a comparison fails.
void PrintTo(const VersionPart& part, std::ostream* os)
{
    *os << part.digits();
}

namespace {

// Builds a part from text, because no integer literal can hold the parts past 64 bits that the
// cases need. A leading minus sign is kept.
VersionPart digits(const char* text)
{
    return VersionPart::from_digits(text);
}

// The expected number has as many parts as the text gives, up to three. A text that cannot be read
// gives three zeros, not a shorter number.
struct VersionCase {
    const char* text;
    VersionNumber expected;
};

TEST(VersionRule, ReadsUpToThreeWholeNumbersAfterStrippingVs)
{
    // One unreadable part among the first three spoils the whole version: "1.4.0-beta" is not cut
    // down to 1.4 but becomes 0.0.0. A fourth part is dropped unread, so "1.4.5.x" is fine while
    // "1.4.x.y" is not. Blanks and a plus sign around a part are accepted, as by Python's int().
    const VersionCase cases[] = {
        {"1.3.0", {1, 3, 0}},   {"V1.4", {1, 4}},        {"vVv1.4.0vV", {1, 4, 0}}, {"1.3.0.9", {1, 3, 0}},
        {"1.4.0-beta", {0, 0, 0}}, {"1..2", {0, 0, 0}},  {"", {0, 0, 0}},           {" 1 . +2 .3", {1, 2, 3}},
        {"1.10.0", {1, 10, 0}}, {"0", {0}},              {"x1.0", {0, 0, 0}},       {"1.-2", {1, -2}},
        {"1.4.x.y", {0, 0, 0}}, {"1.4.5.x", {1, 4, 5}},
        // Python's ints have no size limit: a part past 64 bits is a number, not unreadable.
        {"1.99999999999999999999.0", {1, digits("99999999999999999999"), 0}},
        {"1.-0099999999999999999999", {1, digits("-99999999999999999999")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_version(QString::fromUtf8(c.text)), c.expected) << c.text;
}

TEST(VersionRule, JsonNumbersReadAsPythonWritesThem)
{
    using J = nlohmann::ordered_json;
    EXPECT_EQ(parse_version(J(1.4)), (VersionNumber{1, 4}));
    // The trailing zero is lost when the JSON is parsed: 1.10 is the number 1.1, so the version is
    // {1, 1} and not {1, 10}.
    EXPECT_EQ(parse_version(J::parse("1.10")), (VersionNumber{1, 1}));
    EXPECT_EQ(parse_version(J(2)), (VersionNumber{2}));
    // A float keeps its fraction in Python's text, so 2.0 gives two parts where the integer 2
    // above gives one.
    EXPECT_EQ(parse_version(J(2.0)), (VersionNumber{2, 0}));
    // Python writes this as "True", which is no whole number. null, as "None", and the array, as
    // "[1, 4]", fail the same way.
    EXPECT_EQ(parse_version(J(true)), (VersionNumber{0, 0, 0}));
    EXPECT_EQ(parse_version(J(nullptr)), (VersionNumber{0, 0, 0}));
    EXPECT_EQ(parse_version(J::array({1, 4})), (VersionNumber{0, 0, 0}));
}

TEST(VersionRule, ComparesLikeTuples)
{
    // Decided at the second part, 4 against 3, so the shorter number can still be the greater one.
    EXPECT_TRUE(version_greater({1, 4}, {1, 3, 0}));
    // When all shared parts are equal the longer number is greater: {1, 3} is below {1, 3, 0}, and
    // no zero is filled in to make them equal.
    EXPECT_FALSE(version_greater({1, 3}, {1, 3, 0}));
    EXPECT_TRUE(version_greater({1, 3, 0}, {1, 3}));
    EXPECT_TRUE(version_greater({1, 10, 0}, {1, 9, 0}));
    EXPECT_FALSE(version_greater({1, 3, 0}, {1, 3, 0}));
    // By the same length rule an unreadable version, {0, 0, 0}, is newer than an installed "0".
    // The check tests below count on this.
    EXPECT_TRUE(version_greater({0, 0, 0}, {0}));

    // Parts past 64 bits compare by value.
    const VersionPart huge = digits("99999999999999999999");
    EXPECT_TRUE(version_greater({1, huge, 0}, {1, 2, 0}));
    EXPECT_FALSE(version_greater({1, 2, 0}, {1, huge, 0}));
    // 21 digits against 20: compared as text, "1..." would sort before "9...".
    EXPECT_TRUE(version_greater({1, digits("100000000000000000000")}, {1, huge}));
    // With a minus sign the longer digit string is the smaller number, so the order of magnitudes
    // has to be turned round.
    EXPECT_FALSE(version_greater({1, digits("-100000000000000000000")}, {1, digits("-99999999999999999999")}));
    EXPECT_FALSE(version_greater({1, huge}, {1, huge}));
}

TEST(UpdateRecord, PythonStrAndTruthinessOfJsonValues)
{
    using J = nlohmann::ordered_json;
    EXPECT_EQ(python_str(J("1.4.0")), "1.4.0");
    EXPECT_EQ(python_str(J(2)), "2");
    EXPECT_EQ(python_str(J::parse("1.10")), "1.1");
    EXPECT_EQ(python_str(J(2.0)), "2.0");
    EXPECT_EQ(python_str(J(true)), "True");
    EXPECT_EQ(python_str(J(nullptr)), "None");
    // A string inside a list is written with quotes, as Python's repr does, while the lone string
    // in the first case has none.
    EXPECT_EQ(python_str(J::parse(R"(["a", 1])")), "['a', 1]");
    for (const char* falsy : {"false", "0", "0.0", "\"\"", "[]", "{}", "null"})
        EXPECT_FALSE(json_truthy(J::parse(falsy))) << falsy;
    // Truth depends on whether a string, list or object is empty, not on what it holds: the text
    // "false" and an object holding only 0 are both true.
    for (const char* truthy : {"true", "1", "-0.5", "\"false\"", "[0]", "{\"a\":0}"})
        EXPECT_TRUE(json_truthy(J::parse(truthy))) << truthy;
    UpdateInfo none;
    // A missing key reads like a JSON null: its text is "None" and it counts as false.
    EXPECT_EQ(none.str("version"), "None");
    EXPECT_FALSE(none.truthy("has_update"));
}

// The offer's text walks the value level by level; past the limit it stops as reprlib does.
TEST(UpdateRecord, PythonStrOfNestedValuesIsBoundedByTheNestingLimit)
{
    using J = nlohmann::ordered_json;
    // Wraps inner in the given number of arrays, so the total depth is levels plus the depth of
    // inner itself. Each step moves the value, because copying it would recurse once per level and
    // could exhaust the stack at 100,000 levels.
    const auto nested = [](int levels, J inner) {
        for (int i = 0; i < levels; ++i) {
            J outer = J::array();
            outer.push_back(std::move(inner));
            inner = std::move(outer);
        }
        return inner;
    };
    const auto str = [](const J& v) { return python_str(v).toStdString(); };
    const std::string open(128, '['), close(128, ']');
    // 127 arrays around an empty one make 128 levels, the deepest that is written out in full.
    EXPECT_EQ(str(nested(127, J::array())), open + close);
    EXPECT_EQ(str(nested(127, J::array({"a"}))), open + "'a'" + close);
    // One array more, and the 129th level is replaced by "[...]". Its brackets still tell a list
    // from the object in the next case.
    EXPECT_EQ(str(nested(128, J::array({"a"}))), open + "[...]" + close);
    EXPECT_EQ(str(nested(128, J::object({{"k", 1}}))), open + "{...}" + close);
    // The walk stops at the limit whatever lies below it, so 100,000 levels give the same text as
    // 129.
    EXPECT_EQ(str(nested(100000, J::array())), open + "[...]" + close);
}

TEST(UpdateRecord, FolderNamesStayDirectlyInsideTheUpdateFolder)
{
    EXPECT_EQ(update_folder_name("1.4.0"), "update_1.4.0");
    // Only the separators are replaced. The dots stay, but without a slash between them they are
    // part of one plain name and lead to no parent folder.
    EXPECT_EQ(update_folder_name("2.0/../../x"), "update_2.0_.._.._x");
    EXPECT_EQ(update_folder_name("a\\b:c"), "update_a_b_c");
    // The zero character is added as a QChar because a C string literal would end at it.
    EXPECT_EQ(update_folder_name(QString("a") + QChar(0) + "b"), "update_a_b");
    // A record without a version gives "latest" here, not the "None" that str() gives for a
    // missing key.
    EXPECT_EQ(update_version_text(UpdateInfo()), "latest");
    EXPECT_EQ(update_version_text(info_from_json(R"({"version": 2.0})")), "2.0");
}

// GoogleTest builds a new fixture for each test, so scripted paths and request counts start empty
// every time. Within one test they carry over from check to check.
class UpdateCheckTest : public UpdateTest {
protected:
    // Runs one whole check of the document against the given installed version. The installed
    // version is set after the manager is built and before the check, which compares against it.
    // Each call scripts the path anew and uses its own manager, so tests can call this in a loop.
    UpdateInfo check_against(const QByteArray& document, const QString& installed)
    {
        server.script("/api/version", {SimHttpResponse::json(document)});
        auto m = make_manager(server.url("/api/version"));
        m->current_version = installed;
        return check(*m);
    }
    SimHttpServer server;
};

TEST_F(UpdateCheckTest, OffersOnlyAStrictlyNewerServerVersion)
{
    // A document without a version reads as {0, 0, 0}. That is below 1.3.0 but, being longer,
    // above "0" and "0.0", so it is offered there. An installed "1.3.0-beta" is unreadable and
    // also counts as 0.0.0, so 0.0.1 is an update for it and 0.0.0 is not.
    struct Case {
        const char* document;
        const char* installed;
        bool offered;
    } cases[] = {
        {R"({"version": "1.4.0"})", "1.3.0", true},   {R"({"version": "1.3.0"})", "1.3.0", false},
        {R"({"version": "1.2.9"})", "1.3.0", false},  {R"({"version": "1.10.0"})", "1.9.0", true},
        {R"({"version": "V1.4"})", "1.3.0", true},    {R"({"version": "1.3"})", "1.3.0", false},
        {R"({"version": "1.3.0"})", "1.3", true},     {R"({"version": "1.3.0.9"})", "1.3.0", false},
        {R"({"version": "1.4.0-beta"})", "1.3.0", false}, {R"({"version": 1.4})", "1.3.0", true},
        {R"({"version": 1.10})", "1.3.0", false},     {R"({"changelog": []})", "1.3.0", false},
        {R"({"changelog": []})", "0", true},          {R"({"changelog": []})", "0.0", true},
        {R"({"version": "0.0.1"})", "1.3.0-beta", true}, {R"({"version": "0.0.0"})", "1.3.0-beta", false},
    };
    for (const auto& c : cases) {
        const UpdateInfo r = check_against(c.document, c.installed);
        EXPECT_EQ(r.has_update(), c.offered) << c.document << " over " << c.installed;
        // A version that is missing, unreadable or not newer is still a normal answer: nothing is
        // offered and no error is set.
        EXPECT_FALSE(r.contains("error")) << c.document;
    }
}

TEST_F(UpdateCheckTest, VersionPartsPastSixtyFourBitsAreNewerNotUnreadable)
{
    EXPECT_TRUE(check_against(R"({"version": "1.99999999999999999999.0"})", "1.2.0").has_update());
    EXPECT_FALSE(check_against(R"({"version": "1.2.0"})", "1.99999999999999999999.0").has_update());
    // The leading zeros do not count, so both sides have the same second part and nothing is
    // newer.
    EXPECT_FALSE(check_against(R"({"version": "1.0099999999999999999999.0"})", "1.99999999999999999999.0").has_update());
    EXPECT_TRUE(check_against(R"({"version": "1.100000000000000000000.0"})", "1.99999999999999999999.0").has_update());
}

// A whole number past 64 bits is a float to the parser; its digits come from the document's text.
TEST_F(UpdateCheckTest, AJsonIntegerVersionPastSixtyFourBitsKeepsItsDigits)
{
    // A null version_text marks the cases without an offer, where the text checks are skipped. As
    // doubles, 100000000000000000000 and 100000000000000000001 are the same value, so the third
    // case can be offered only if the digits themselves are compared.
    const struct {
        const char* document;
        const char* installed;
        bool offered;
        const char* version_text;
    } cases[] = {
        {R"({"version": 99999999999999999999})", "1.3.0", true, "99999999999999999999"},
        {R"({"version": 99999999999999999999})", "100000000000000000000", false, nullptr},
        {R"({"version": 100000000000000000001})", "100000000000000000000", true, "100000000000000000001"},
        // The last "version" counts, as in the record; one inside another value never does.
        {R"({"version": 99999999999999999999, "version": "1.0"})", "1.3.0", false, nullptr},
        {R"({"x": {"version": 99999999999999999999}, "version": 99999999999999999998})", "1.3.0", true,
         "99999999999999999998"},
        // A real number stays one: Python reads 1e20 as a float and no version from it.
        {R"({"version": 1e20})", "1.3.0", false, nullptr},
        {R"({"version": 99999999999999999999.0})", "1.3.0", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        const UpdateInfo r = check_against(c.document, c.installed);
        EXPECT_EQ(r.has_update(), c.offered) << r.text("error").value_or("").toStdString();
        if (!c.version_text)
            continue;
        EXPECT_EQ(r.str("version"), QString(c.version_text));
        EXPECT_EQ(update_version_text(r), QString(c.version_text));
        // The kept digits must reach the folder name too: a float's text, such as 1e+20, would
        // name another folder.
        EXPECT_EQ(QFileInfo(update_dir_path(update_version_text(r))).fileName(),
                  QStringLiteral("update_") + c.version_text);
    }
}

// A document nested past the limit crashed every client 3 s after start: copying it to add
// "current_version", and building the offer's text, recurse per level.
TEST_F(UpdateCheckTest, ADocumentNestedTooDeepIsAFormatError)
{
    // The object around the arrays is a level of its own, so a document made with levels arrays is
    // levels + 1 deep: 127 arrays reach the limit of 128 and 128 arrays pass it.
    const auto offer = [](const QByteArray& key, int levels) {
        return R"({"version": "9.0.0", ")" + key + "\": " + nested_arrays(levels, "\"x\"") + "}";
    };
    struct Case {
        const char* title;
        QByteArray document;
        // The default suits documents that are refused for their depth. The case of a million
        // arrays sets its own text, since its 2 MB go past the 1 MiB cap while still being
        // received.
        QString error = QStringLiteral("服务器响应格式错误");
    };
    const Case cases[] = {
        {"100 000 arrays under publish_date", offer("publish_date", 100000)},
        // 2 MB: stopped by the body's size cap before anything is parsed.
        {"10^6 arrays under changelog", offer("changelog", 1000000), QStringLiteral("检查更新失败: 服务器响应超过 1 MiB")},
        {"129 levels in all", offer("changelog", 128)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const UpdateInfo r = check_against(c.document, "1.3.0");
        EXPECT_FALSE(r.has_update());
        EXPECT_EQ(r.text("error").value_or("<none>"), c.error);
        EXPECT_EQ(r.record.size(), 2u);
    }
    // The edge, on the calling thread: an offer 127 levels deep travels on to the window through a
    // queued signal, a copy deeper than ThreadSanitizer can follow to Qt's own locking.
    const UpdateInfo edge = evaluate_version_document(offer("changelog", 127), "1.3.0");
    EXPECT_TRUE(edge.has_update());
    EXPECT_FALSE(edge.contains("error"));
    // One opening bracket for each array shows that the changelog's text was written down to its
    // innermost list.
    EXPECT_EQ(edge.str("changelog").count('['), 127);

    // The same 10^6 levels reaching the parser itself (a server within the cap would hand them over).
    EXPECT_EQ(evaluate_version_document(offer("changelog", 1000000), "1.3.0").text("error").value_or("<none>"),
              QStringLiteral("服务器响应格式错误"));
}

TEST_F(UpdateCheckTest, RecordShapesKeepTheServersKeyOrder)
{
    // The server's own "has_update" and "current_version" are overwritten, so it can neither force
    // nor deny an offer. Both keep the place they had in the document.
    const UpdateInfo offered = check_against(
        R"({"version": "1.4.0", "has_update": false, "extra": {"k": 1}, "current_version": "9.9", "size": 5})", "1.3.0");
    EXPECT_EQ(offered.record.dump(),
              R"({"version":"1.4.0","has_update":true,"extra":{"k":1},"current_version":"1.3.0","size":5})");

    // Keys the document lacks are added at its end, first "current_version" and then "has_update".
    const UpdateInfo appended = check_against(R"({"version": "1.4.0", "changelog": ["a"]})", "1.3.0");
    EXPECT_EQ(appended.record.dump(), R"({"version":"1.4.0","changelog":["a"],"current_version":"1.3.0","has_update":true})");

    // Without an offer the record is built from nothing but these two keys, and the server's
    // "version" and "extra" are left out.
    const UpdateInfo none = check_against(R"({"version": "1.3.0", "extra": 1})", "1.3.0");
    EXPECT_EQ(none.record.dump(), R"({"has_update":false,"current_version":"1.3.0"})");
}

TEST_F(UpdateCheckTest, SendsTheExactUserAgentAndFollowsRedirects)
{
    server.script("/api/version", {SimHttpResponse::redirect("/v2/doc")});
    server.script("/v2/doc", {SimHttpResponse::json(R"({"version": "1.4.0"})")});
    auto m = make_manager(server.url("/api/version"));
    const UpdateInfo r = check(*m);
    EXPECT_TRUE(r.has_update());
    const auto requests = server.requests();
    // An assertion that stops the test, because the lines below index both requests.
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].header("User-Agent").value_or("<none>"), QByteArray("QZV-Updater/1.0 (Windows; Version 1.3.0)"));
    EXPECT_EQ(requests[1].path, QByteArray("/v2/doc"));
}

// Status and length are libcurl's own, from the head it does not go on from.
TEST_F(UpdateCheckTest, TheFinalHeadIsTheOneLibcurlStopsAt)
{
    // An empty Location is no redirect: its body is the answer, as it is to every HTTP client.
    SimHttpResponse empty_location = SimHttpResponse::json(R"({"version": "1.4.0"})");
    empty_location.status = 302;
    empty_location.reason = "Found";
    empty_location.headers.append(qMakePair(QByteArray("Location"), QByteArray()));
    server.script("/api/version", {empty_location});
    auto m = make_manager(server.url("/api/version"));
    const UpdateInfo r = check(*m);
    EXPECT_TRUE(r.has_update()) << r.text("error").value_or("").toStdString();
    EXPECT_EQ(server.request_count("/api/version"), 1);

    // A length no 64-bit number holds is past the 1 MiB cap, not a network failure.
    SimHttpResponse huge = SimHttpResponse::json(R"({"version": "1.4.0"})");
    // The server's own length is left out so that the one written by hand below is the only
    // Content-Length in the head.
    huge.length = SimHttpResponse::Length::ABSENT;
    huge.headers.append(qMakePair(QByteArray("Content-Length"), QByteArray("12345678901234567890123456")));
    server.script("/api/version", {huge});
    EXPECT_EQ(check(*m).text("error").value_or("<none>"), QStringLiteral("检查更新失败: 服务器响应超过 1 MiB"));
}

// A redirect is judged as libcurl follows it: past an empty Location to the next, and a hop
// whose connection cannot be made in time is a network failure, not a late answer.
TEST_F(UpdateCheckTest, RedirectsAreJudgedAsLibcurlFollowsThem)
{
    const SimHttpResponse second_location = redirect_past_an_empty_location("/v2/doc");
    server.script("/api/version", {second_location});
    server.script("/v2/doc", {SimHttpResponse::json(R"({"version": "1.4.0"})")});
    auto m = make_manager(server.url("/api/version"));
    const UpdateInfo r = check(*m);
    EXPECT_TRUE(r.has_update()) << r.text("error").value_or("").toStdString();
    // The offer alone would not tell which answer was used. The count shows that the second
    // Location was followed, exactly once.
    EXPECT_EQ(server.request_count("/v2/doc"), 1);

    // The listener must live until the check has ended. The first hop answers at once, so the 300
    // ms run out while the second connection is still being made, which gives the network text and
    // not the time-out text.
    FullBacklogListener full;
    server.script("/away", {SimHttpResponse::redirect(
        QString("http://127.0.0.1:%1/api/version").arg(full.port()).toUtf8())});
    auto hanging = make_manager(server.url("/away"));
    hanging->check_timeout_ms = 300;
    EXPECT_EQ(check(*hanging).text("error").value_or("<none>"), QStringLiteral("网络连接失败，请检查网络"));
}

// A head of thousands of empty Location lines costs the check no more than its size: a complete
// one is the answer (a 302 without a Location to follow), one that never ends meets the check's
// time-out. A Location of white space by libcurl's rule (a lone vertical tab) is no redirect.
TEST_F(UpdateCheckTest, HostileHeadsEndWithinTheCheckTimeOut)
{
    const QByteArray document = R"({"version": "1.4.0"})";
    SimHttpResponse empty_locations = SimHttpResponse::json(document);
    empty_locations.status = 302;
    empty_locations.reason = "Found";
    for (int i = 0; i < 4000; ++i)
        empty_locations.headers.append(qMakePair(QByteArray("Location"), QByteArray()));
    // Copied after the loop so that it carries the same 4000 lines. It differs only in that its
    // head never ends.
    SimHttpResponse unending = empty_locations;
    unending.behaviour = SimHttpResponse::Behaviour::UNENDING_HEAD;
    SimHttpResponse vertical_tab = SimHttpResponse::json(document);
    vertical_tab.status = 302;
    vertical_tab.reason = "Found";
    vertical_tab.headers.append(qMakePair(QByteArray("Location"), QByteArray("\v")));
    const struct {
        const char* name;
        SimHttpResponse response;
        const char* error;  // nullptr: the document is the answer
    } cases[] = {
        {"4000 empty Location lines", empty_locations, nullptr},
        {"an unending head of them", unending, "检查超时，请稍后重试"},
        {"a lone vertical tab", vertical_tab, nullptr},
    };
    for (const auto& c : cases) {
        server.script("/api/version", {c.response});
        // The server counts requests over the whole test, so each case measures from here. Exactly
        // one more means that no Location was followed and nothing was tried again.
        const int requests_before = server.requests().size();
        auto m = make_manager(server.url("/api/version"));
        m->check_timeout_ms = 1500;
        // Waited for with the bound for a hang; the complete heads are the answer, not a time-out.
        const UpdateInfo r = check(*m, false, REPLY_WAIT_MS);
        if (c.error) {
            EXPECT_EQ(r.text("error").value_or("<none>"), QString::fromUtf8(c.error)) << c.name;
        } else {
            EXPECT_TRUE(r.has_update()) << c.name << ": " << r.text("error").value_or("").toStdString();
        }
        EXPECT_EQ(server.requests().size() - requests_before, 1) << c.name;
    }
}

// Only the start of the error text is compared, because some failures end in words that are not
// fixed here. The script is a function so that a case can set up the server in any way it needs.
struct FailureCase {
    const char* name;
    std::function<void(SimHttpServer&)> script;
    QString expected_prefix;
};

TEST_F(UpdateCheckTest, FailuresEndInTheirErrorTexts)
{
    const QString network = QStringLiteral("网络连接失败，请检查网络");
    const QString timeout = QStringLiteral("检查超时，请稍后重试");
    const QString format = QStringLiteral("服务器响应格式错误");
    const QString other = QStringLiteral("检查更新失败: ");
    // Captures the response by value, so the returned function stays usable after its argument is
    // gone.
    auto one = [](SimHttpResponse r) { return [r](SimHttpServer& s) { s.script("/api/version", {r}); }; };
    SimHttpResponse head_stall = SimHttpResponse::json(R"({"version": "1.4.0"})");
    // The head is what separates the two texts: silence before any head is a time-out, while a
    // stall after the head, or in the body, is a network failure.
    head_stall.behaviour = SimHttpResponse::Behaviour::HEAD_THEN_STALL;
    SimHttpResponse body_stall = head_stall;
    body_stall.behaviour = SimHttpResponse::Behaviour::PART_THEN_STALL;
    body_stall.part_bytes = 5;
    // Five of the document's 20 bytes arrive and then the connection closes. That is neither a
    // stall nor a format error, though the five bytes are no valid JSON.
    SimHttpResponse cut = head_stall;
    cut.behaviour = SimHttpResponse::Behaviour::PART_THEN_CLOSE;
    cut.part_bytes = 5;
    SimHttpResponse html = SimHttpResponse::bytes("<html><body>hi</body></html>", "text/html");
    // An interim head restarts no wait: a stream of them is no answer.
    SimHttpResponse interim_heads;
    interim_heads.behaviour = SimHttpResponse::Behaviour::REPEATED_HEAD;
    interim_heads.raw_head = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
    // The JSON array parses but is no object, so it gets the general prefix, while an empty body
    // or HTML is a format error. The redirect to itself ends at the redirect limit, and the one to
    // ftp at the rule on schemes.
    const std::vector<FailureCase> cases = {
        {"silent after accept", one(SimHttpResponse::silent()), timeout},
        {"close before head", one(SimHttpResponse::close_at_once()), network},
        {"head then stall", one(head_stall), network},
        {"body stall", one(body_stall), network},
        {"body cut short", one(cut), other},
        {"empty body", one(SimHttpResponse::json("")), format},
        {"html", one(html), format},
        {"json array", one(SimHttpResponse::json("[1, 2]")), other},
        {"redirect loop", one(SimHttpResponse::redirect("/api/version")), other},
        {"ftp redirect", one(SimHttpResponse::redirect("ftp://127.0.0.1/x")), other},
        {"server error", one(SimHttpResponse::error(500, "Internal Server Error")),
         other + "500 Server Error: Internal Server Error for url: " + server.url("/api/version")},
        {"head past libcurl's limit", one(with_head_past_libcurls_limit(SimHttpResponse::json(R"({"version": "1.4.0"})"))),
         other + "Too large response headers: "},
        {"an endless stream of interim heads", one(interim_heads), timeout},
    };
    for (const auto& c : cases) {
        c.script(server);
        auto m = make_manager(server.url("/api/version"));
        // The stalled cases last until this time-out, so it is kept short.
        m->check_timeout_ms = 400;
        const UpdateInfo r = check(*m);
        EXPECT_FALSE(r.has_update()) << c.name;
        // Stops the test when there is no error, because the next line dereferences it.
        ASSERT_TRUE(r.text("error")) << c.name;
        EXPECT_TRUE(r.text("error")->startsWith(c.expected_prefix)) << c.name << ": " << r.text("error")->toStdString();
        EXPECT_EQ(r.record.size(), 2u) << c.name;
    }
}

TEST_F(UpdateCheckTest, HeadsAreTakenAsLibcurlTakesThem)
{
    // The cases all get the same document, so an offer shows both that the head was accepted and
    // that the body was read in full after it.
    for (const auto& [name, response] : heads_taken_as_libcurl_takes_them(R"({"version": "1.4.0"})")) {
        server.script("/api/version", {response});
        auto m = make_manager(server.url("/api/version"));
        const UpdateInfo r = check(*m);
        EXPECT_TRUE(r.has_update()) << name << ": " << r.text("error").value_or("").toStdString();
    }
}

TEST_F(UpdateCheckTest, NotFoundNamesTheFinalUrl)
{
    // Nothing is scripted for "/moved", so the server answers it with 404. The error must name
    // that address and not the one the check began with.
    server.script("/api/version", {SimHttpResponse::redirect("/moved")});
    auto m = make_manager(server.url("/api/version"));
    const UpdateInfo r = check(*m);
    EXPECT_EQ(r.text("error").value_or("<none>"),
              QStringLiteral("检查更新失败: 404 Client Error: Not Found for url: ") + server.url("/moved"));
}

TEST_F(UpdateCheckTest, ConnectionsThatCannotBeMadeAreNetworkFailures)
{
    const QString network = QStringLiteral("网络连接失败，请检查网络");
    // The two ways a connection can fail, refused at once and never completed, end in the same
    // text, although the second one runs into the time-out.
    auto refused = make_manager(QString("http://127.0.0.1:%1/api/version").arg(refused_loopback_port()));
    EXPECT_EQ(check(*refused).text("error").value_or(""), network);

    FullBacklogListener full;
    auto hanging = make_manager(QString("http://127.0.0.1:%1/api/version").arg(full.port()));
    hanging->check_timeout_ms = 300;
    EXPECT_EQ(check(*hanging).text("error").value_or(""), network);
}

TEST_F(UpdateCheckTest, TooManyRedirectsFailAfterThirty)
{
    // /r0 to /r30 are 31 redirects. From /r0 thirty are followed, which leads to /r30. Its own
    // redirect would be the thirty-first, so /r30 is asked once and /r31 not at all.
    for (int i = 0; i < 31; ++i)
        server.script(QString("/r%1").arg(i), {SimHttpResponse::redirect(QString("/r%1").arg(i + 1).toUtf8())});
    server.script("/r31", {SimHttpResponse::json(R"({"version": "1.4.0"})")});
    auto m = make_manager(server.url("/r0"));
    const UpdateInfo r = check(*m);
    EXPECT_TRUE(r.text("error").value_or("").startsWith(QStringLiteral("检查更新失败: "))) << r.record.dump();
    EXPECT_EQ(server.request_count("/r30"), 1);
    // Must be read before the second check below, which does reach /r31.
    EXPECT_EQ(server.request_count("/r31"), 0);

    // Thirty are followed.
    auto ok = make_manager(server.url("/r1"));
    // Starting at /r1 leaves exactly thirty redirects before the document, which shows that the
    // limit itself is still allowed.
    EXPECT_TRUE(check(*ok).has_update());
}

TEST_F(UpdateCheckTest, OnlyHttpAndHttpsAreFetched)
{
    auto ftp = make_manager("ftp://127.0.0.1:21/api/version");
    EXPECT_TRUE(check(*ftp).text("error").value_or("").startsWith(QStringLiteral("检查更新失败: ")));
    // libcurl can read local files through file: URLs, so the scheme has to be refused explicitly.
    auto file = make_manager("file:///etc/passwd");
    EXPECT_TRUE(check(*file).text("error").value_or("").startsWith(QStringLiteral("检查更新失败: ")));
}

TEST_F(UpdateCheckTest, HttpsIsVerifiedAndNeverRedirectedToHttp)
{
    SimHttpServer tls(true);
    // Without the CA file the trusted cases below could not succeed, so the test stops here.
    ASSERT_FALSE(tls.ca_file().isEmpty());
    tls.script("/api/version", {SimHttpResponse::json(R"({"version": "1.4.0"})")});
    tls.script("/down", {SimHttpResponse::redirect(server.url("/api/version").toUtf8())});
    server.script("/api/version", {SimHttpResponse::json(R"({"version": "1.4.0"})")});

    // No CA file is set, so the server's certificate does not verify and the check fails although
    // an offer is waiting.
    auto untrusted = make_manager(tls.url("/api/version"));
    EXPECT_TRUE(check(*untrusted).text("error").value_or("").startsWith(QStringLiteral("检查更新失败: ")));

    auto trusted = make_manager(tls.url("/api/version"));
    trusted->ca_file = tls.ca_file();
    EXPECT_TRUE(check(*trusted).has_update());

    auto downgrade = make_manager(tls.url("/down"));
    downgrade->ca_file = tls.ca_file();
    const UpdateInfo r = check(*downgrade);
    EXPECT_TRUE(r.text("error").value_or("").startsWith(QStringLiteral("检查更新失败: "))) << r.record.dump();
    // The plain server has an offer ready, so a redirect that was followed would show. The count
    // of zero also rules out that a request was sent and its answer thrown away.
    EXPECT_EQ(server.request_count("/api/version"), 0);
}

TEST_F(UpdateCheckTest, AVersionWithALineBreakSendsNoRequest)
{
    server.script("/api/version", {SimHttpResponse::json(R"({"version": "1.4.0"})")});
    auto m = make_manager(server.url("/api/version"));
    // The installed version is part of the User-Agent header, where a line break would end the
    // header and begin another line. The check must fail before anything is sent.
    m->current_version = "1.4.0\n1.5.0";
    const UpdateInfo r = check(*m);
    EXPECT_TRUE(r.text("error").value_or("").startsWith(QStringLiteral("检查更新失败: ")));
    EXPECT_TRUE(server.requests().isEmpty());
}

}  // namespace

namespace {

// A version document of exactly `size` bytes that offers 1.4.0.
QByteArray document_of_size(qint64 size)
{
    // The head is 29 bytes and the tail 2, so a size of 1000 is filled with 969 letters. The size
    // must be at least 31, or the count of letters would be negative.
    const QByteArray head = R"({"version": "1.4.0", "pad": ")";
    const QByteArray tail = "\"}";
    return head + QByteArray(int(size - head.size() - tail.size()), 'p') + tail;
}

TEST_F(UpdateCheckTest, ADocumentPastOneMebibyteEndsTheCheckWithoutTheRestBeingRead)
{
    const QString too_large = QStringLiteral("检查更新失败: 服务器响应超过 1 MiB");
    const qint64 cap = UpdateCheckThread::MAX_DOCUMENT_BYTES;
    // Declares 2.2 GB, sends ten bytes and falls silent: refused on its head, not after a stall.
    SimHttpResponse declared = SimHttpResponse::json(document_of_size(1000));
    declared.length = SimHttpResponse::Length::WRONG;
    declared.wrong_length = 2200000000;
    declared.behaviour = SimHttpResponse::Behaviour::PART_THEN_STALL;
    declared.part_bytes = 10;
    // Without a declared length the excess shows only while the body arrives, so the cap has to be
    // kept on the bytes received as well as on the head.
    SimHttpResponse unsized = SimHttpResponse::json(document_of_size(cap + 1));
    unsized.length = SimHttpResponse::Length::ABSENT;
    SimHttpResponse sized = SimHttpResponse::json(document_of_size(cap + 1));
    const struct {
        const char* name;
        SimHttpResponse response;
    } refused[] = {{"declared length", declared}, {"no length", unsized}, {"one byte over", sized}};
    for (const auto& c : refused) {
        server.script("/api/version", {c.response});
        auto m = make_manager(server.url("/api/version"));
        // Far longer than these refusals need, so that a time-out does not take the place of the
        // size error.
        m->check_timeout_ms = 5000;
        EXPECT_EQ(check(*m).text("error").value_or("<none>"), too_large) << c.name;
    }

    // Exactly at the cap the document is still accepted: the limit is passed only by the byte
    // after it.
    server.script("/api/version", {SimHttpResponse::json(document_of_size(cap))});
    auto m = make_manager(server.url("/api/version"));
    const UpdateInfo at_cap = check(*m);
    EXPECT_TRUE(at_cap.has_update()) << at_cap.text("error").value_or("").toStdString();
}

TEST(HttpFetch, AFailureInsideACallbackEndsTheTransferAsItsOwnFailure)
{
    SimHttpServer server;
    server.script("/doc", {SimHttpResponse::json(R"({"version": "1.4.0"})")});
    FetchOptions body = fetch_options(server.url("/doc"), 2000, QString(), nullptr);
    // An exception must not unwind through libcurl's C code, so http_fetch has to hold it back,
    // end the transfer and report it with the exception's own text.
    body.on_body = [](const char*, size_t) -> bool { throw std::bad_alloc(); };
    const FetchResult a = http_fetch(body);
    EXPECT_EQ(a.failure, FetchFailure::OTHER);
    EXPECT_EQ(a.error_text, QStringLiteral("std::bad_alloc"));

    FetchOptions head = fetch_options(server.url("/doc"), 2000, QString(), nullptr);
    // The same rule for the callback that sees the head, with a message of its own to show that
    // the text is carried over.
    head.on_head = [](const FetchHead&) -> bool { throw std::runtime_error("head refused"); };
    const FetchResult b = http_fetch(head);
    EXPECT_EQ(b.failure, FetchFailure::OTHER);
    EXPECT_EQ(b.error_text, QStringLiteral("head refused"));

    // The same handles serve the next transfer as usual.
    const FetchResult c = http_fetch(fetch_options(server.url("/doc"), 2000, QString(), nullptr));
    EXPECT_TRUE(c.ok());
    EXPECT_EQ(c.body, QByteArray(R"({"version": "1.4.0"})"));
}

}  // namespace
