// The usage-service calls in-process against the usage-service fake: the template and connector JSON proxies,
// the package download, connector publication and the upload cancellation, with rule doubles that refuse or
// cancel. Budgets are read from the call observer, never waited out.
#include "auth/corvenath/tovrel_api/api_key_requests.h"
#include "auth/corvenath/tovrel_api/call_observer.h"
#include "auth/corvenath/tovrel_api/connector_publication.h"
#include "auth/corvenath/tovrel_api/json_proxies.h"
#include "auth/corvenath/tovrel_api/listing_queries.h"
#include "auth/corvenath/tovrel_api/member_usage_periods.h"
#include "auth/corvenath/tovrel_api/template_package_download.h"
#include "auth/corvenath/tovrel_api/template_uploads.h"
#include "gateway/file_selection_broker/publish_ref_registry.h"
#include "support/fake_http_service.h"
#include "support/sha256.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace tovrel_calls_test {

using nlohmann::json;
using test_support::FakeHttpService;
using test_support::recorded_header;
using namespace auth_corvenath;
namespace fs = std::filesystem;

// The failure text, or nothing for a success.
template <typename T>
std::string error_text(std::expected<T, std::string> const& result)
{
    // Lets a test compare one text for both outcomes; error() on a success would be undefined.
    return result ? std::string() : result.error();
}

// The allow-list rules with a refused connector pair and, when armed, a cancellation of our own.
class RulesDouble final : public TovrelRequestRules {
public:
    // Path, lineage and time-out decisions go to the real allow lists, so the calls are tested
    // with the rules they normally meet.
    bool template_path_allowed(std::string_view path) const override { return allow_lists().template_path_allowed(path); }
    bool connector_json_allowed(std::string_view path, std::string_view method) const override
    {
        // Refuses a GET whose path has no "?" before the allow lists are asked. The method is
        // compared as it comes, so this counts on the caller having upper-cased it.
        bool const bare_get = method == "GET" && path.find('?') == std::string_view::npos;
        return !bare_get && allow_lists().connector_json_allowed(path, method);
    }
    bool connector_lineage_ref(std::string_view text) const override { return allow_lists().connector_lineage_ref(text); }
    std::chrono::milliseconds template_timeout(std::optional<std::uint64_t> ms) const override
    {
        return allow_lists().template_timeout(ms);
    }
    std::expected<std::optional<UploadCancellation>, std::string>
    subscribe_upload(std::optional<std::string_view> operation_id) const override
    {
        // A call without an operation identifier gets no cancellation, so the sender and the flag
        // below have no effect on it.
        if (!operation_id)
            return std::optional<UploadCancellation>{};
        // Stands for an operation cancelled before its upload began: the subscription itself
        // fails, and the call has to stop there.
        if (cancelled_before)
            return std::unexpected(std::string(TEMPLATE_PUBLISH_CANCELLED));
        // The upload then watches this object's sender, and a test cancels it with
        // sender.send(true) from another thread.
        return std::optional<UploadCancellation>(sender.subscribe());
    }

    cancellation_signal::CancellationSender sender;
    bool cancelled_before = false;

private:
    static TovrelRequestRules const& allow_lists() { return tovrel_allow_list_rules(); }
};

// The fake service lives for the whole suite, and what it recorded is cleared before each test.
// The call observer is set for each test and copies every trace into the fixture, so tests can
// read time budgets and retry settings without waiting for them to take effect.
class TovrelCalls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_service = FakeHttpService::start_fake("fake_marketplace.mjs").release();
        ASSERT_NE(s_service, nullptr);
    }
    static void TearDownTestSuite() { delete s_service; }
    void SetUp() override
    {
        s_service->clear();
        // The callback holds a pointer to this fixture, which is why TearDown has to replace it
        // with an empty one before the fixture goes away. The action is copied into a text of its
        // own, so the stored trace does not depend on the caller's storage.
        set_tovrel_call_observer([this](TovrelCallTrace const& trace) {
            // Calls may run on a thread other than the test's, as in the stalled uploads, so
            // writing and reading the list share one lock.
            std::lock_guard lock(m_mutex);
            m_traces.push_back({std::string(trace.action), trace.budget, trace.follow_redirects, trace.retry});
        });
    }
    void TearDown() override { set_tovrel_call_observer({}); }

    static std::string base() { return s_service->http_base(); }
    // The replies are a JSON array with one element for each request, used in order; a retry
    // therefore meets the second element.
    static void script(std::string const& method, std::string const& path, json replies)
    {
        s_service->script(method, path, std::move(replies));
    }
    // The token is padded on purpose; the calls have to trim it before it goes into the
    // Authorization header.
    TovrelJsonRequest template_request(std::string method, std::string path)
    {
        return {.base = base(), .token = " tok-secret ", .path = std::move(path), .method = std::move(method)};
    }

    struct Trace {
        std::string action;
        std::chrono::milliseconds budget;
        bool follow_redirects;
        bool retry;
    };
    // Returns a copy made under the lock, so a test can walk it while calls go on adding traces.
    std::vector<Trace> traces()
    {
        std::lock_guard lock(m_mutex);
        return m_traces;
    }

    static inline FakeHttpService* s_service = nullptr;
    RulesDouble m_rules;
    std::mutex m_mutex;
    std::vector<Trace> m_traces;
};

TEST_F(TovrelCalls, TemplateJsonSendsOneGuardedGetAndUnwrapsData)
{
    // The reply carries a second member beside "data" to show that only the content of "data" is
    // returned.
    script("GET", "/api/tovrel/templates", json::array({{{"bodyJson", {{"data", {{"id", "t1"}}}, {"other", 1}}}}}));
    // The method and both ends of the path are padded; the request must go out as "GET" with a
    // clean target and its query intact.
    auto request = template_request(" get ", "  /api/tovrel/templates?page=2  ");
    // Of these three, Content-Range and x-corvenath-user-id are forwarded, the latter with its
    // value trimmed, and X-Other is dropped.
    request.headers = ForwardedHeaders{{"Content-Range", "bytes 0-1/2"}, {"X-Other", "no"}, {"x-corvenath-user-id", " u1 "}};
    request.body = json{{"dropped", true}};
    request.execution_id = " exec-template ";
    auto answer = corvenath_tovrel_template_json(request, m_rules);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (json{{"id", "t1"}}));
    auto sent = s_service->requests_to("/api/tovrel/templates");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "GET");
    EXPECT_EQ(sent[0]["target"], "/api/tovrel/templates?page=2");
    // A GET loses the body it was given, and with it the Content-Type checked below.
    EXPECT_EQ(sent[0]["body"], "");
    EXPECT_EQ(recorded_header(sent[0], "Authorization"), "Bearer tok-secret");
    EXPECT_EQ(recorded_header(sent[0], "Accept"), "application/json");
    EXPECT_EQ(recorded_header(sent[0], "X-Execution-ID"), "exec-template");
    EXPECT_EQ(recorded_header(sent[0], "Content-Range"), "bytes 0-1/2");
    EXPECT_EQ(recorded_header(sent[0], "x-corvenath-user-id"), "u1");
    EXPECT_FALSE(recorded_header(sent[0], "X-Other"));
    EXPECT_FALSE(recorded_header(sent[0], "Content-Type"));
}

TEST_F(TovrelCalls, TemplateJsonRetriesA503GetOnceWithOneIdAndNeverAPost)
{
    // The first reply makes the call fail in a way that may be repeated, the second is a success.
    // Used for GET and POST alike, so the number of requests shows the difference between them.
    json const busy_then_ok = json::array({{{"status", 503}}, {{"bodyJson", {{"data", nullptr}}}}});
    script("GET", "/api/tovrel/template-requests", busy_then_ok);
    auto answer = corvenath_tovrel_template_json(template_request("GET", "/api/tovrel/template-requests"), m_rules);
    ASSERT_TRUE(answer) << answer.error();
    // A "data" of null is a success that holds null, not a missing answer.
    EXPECT_TRUE(answer->is_null());
    auto gets = s_service->requests_to("/api/tovrel/template-requests");
    ASSERT_EQ(gets.size(), 2u);
    // Both attempts must carry the same identifier although the caller gave none, so it has to be
    // fixed before the first attempt and not made for each.
    EXPECT_EQ(recorded_header(gets[0], "X-Execution-ID"), recorded_header(gets[1], "X-Execution-ID"));

    s_service->clear();
    script("POST", "/api/tovrel/template-requests", busy_then_ok);
    auto post = template_request("post", "/api/tovrel/template-requests");
    post.body = json{{"b", 1}};
    auto failed = corvenath_tovrel_template_json(post, m_rules);
    // The POST reports the 503 at once; the good second reply in the script is never fetched.
    EXPECT_EQ(error_text(failed), "Corvenath Tovrel template request failed: HTTP 503");
    auto posts = s_service->requests_to("/api/tovrel/template-requests");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["body"], R"({"b":1})");
    EXPECT_EQ(recorded_header(posts[0], "Content-Type"), "application/json");
}

// Every method but GET carries a given body, HEAD and extension methods too, and the method is upper-cased by
// Unicode's full mapping ("poſt" is POST).
TEST_F(TovrelCalls, TemplateJsonSendsAGivenBodyWithEveryMethodButGet)
{
    // Outer blanks, mixed case and a method outside the common set. In the third row the letter
    // U+017F has to become a plain "S", which a mapping limited to ASCII would leave as it is.
    struct Row {
        char const* given;
        char const* sent;
    } const rows[] = {{"head", "HEAD"}, {"Delete", "DELETE"}, {" po\u017Ft ", "POST"}, {"purge", "PURGE"}};
    for (auto const& row : rows) {
        SCOPED_TRACE(row.sent);
        s_service->clear();
        script(row.sent, "/api/tovrel/template-requests", json::array({{{"bodyJson", {{"data", nullptr}}}}}));
        auto request = template_request(row.given, "/api/tovrel/template-requests");
        request.body = json{{"b", 1}};
        auto answer = corvenath_tovrel_template_json(request, m_rules);
        ASSERT_TRUE(answer) << answer.error();
        auto sent = s_service->requests_to("/api/tovrel/template-requests");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["method"], row.sent);
        EXPECT_EQ(sent[0]["body"], R"({"b":1})");
        EXPECT_EQ(recorded_header(sent[0], "Content-Type"), "application/json");
    }
}

TEST_F(TovrelCalls, TemplateJsonStatusAndArgumentErrors)
{
    json const message_body = {{"error", {{"message", "not here"}, {"code", "X"}}}};
    // Which failures show the service's text: a 404 or an ordinary 400 gives message and status, a
    // 502 gives the status alone although the same message was sent. Two codes are passed on as
    // compact JSON instead, so the caller can read the code; there "execution_id" of the reply
    // becomes "executionId", and the keys stand in alphabetical order because the JSON type sorts
    // them.
    struct Row {
        char const* name;
        int status;
        json body;
        std::string expected;
    } const rows[] = {
        {"404 message", 404, message_body, "Corvenath Tovrel template request failed: not here (HTTP 404)"},
        {"502 status only", 502, message_body, "Corvenath Tovrel template request failed: HTTP 502"},
        {"409 migration", 409, {{"error", {{"code", "ENTERPRISE_STORAGE_MIGRATION_IN_PROGRESS"}}}},
         R"({"code":"ENTERPRISE_STORAGE_MIGRATION_IN_PROGRESS","status":409})"},
        {"400 package invalid", 400,
         {{"error", {{"code", "TEMPLATE_CONNECTOR_PACKAGE_INVALID"}, {"message", "bad"}}}, {"execution_id", "ex-1"}},
         R"({"code":"TEMPLATE_CONNECTOR_PACKAGE_INVALID","executionId":"ex-1","message":"bad","status":400})"},
        {"400 other code", 400, message_body, "Corvenath Tovrel template request failed: not here (HTTP 400)"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        script("DELETE", "/api/tovrel/template-assets/a1", json::array({{{"status", row.status}, {"bodyJson", row.body}}}));
        auto answer = corvenath_tovrel_template_json(template_request("delete", "/api/tovrel/template-assets/a1"), m_rules);
        EXPECT_EQ(error_text(answer), row.expected);
    }
    s_service->clear();
    // The first row has a bad path as well as a blank token and gets the token error, so the token
    // is checked before the path. The path is quoted trimmed. A method that is blank, or has a
    // space inside, is refused with one and the same text.
    struct Refused {
        std::string token, method, path, expected;
    } const refused[] = {
        {"  ", "GET", "/elsewhere", "Corvenath auth token is empty"},
        {"t", "GET", " /api/other ", "unsupported Tovrel template path: /api/other"},
        {"t", " ", "/api/tovrel/templates", "invalid Tovrel template request method: invalid HTTP method"},
        {"t", "GE T", "/api/tovrel/templates", "invalid Tovrel template request method: invalid HTTP method"},
    };
    for (auto const& row : refused) {
        SCOPED_TRACE(row.expected);
        auto request = template_request(row.method, row.path);
        request.token = row.token;
        EXPECT_EQ(error_text(corvenath_tovrel_template_json(request, m_rules)), row.expected);
    }
    // None of these refusals may reach the service; the list was cleared just before them.
    EXPECT_EQ(s_service->requests().size(), 0u);
}

TEST_F(TovrelCalls, BudgetsFollowTheCallKind)
{
    auto timed = template_request("GET", "/api/tovrel/templates");
    // A missing time-out gives 12'000 ms, 0 rises to 1'000, 1'001 is kept and 900'000 falls to
    // 300'000. The calls' answers are ignored, because the observer has the budget whatever the
    // service says.
    for (auto [timeout, expected] : {std::pair<std::optional<std::uint64_t>, std::int64_t>{std::nullopt, 12'000},
                                     {0, 1'000}, {1'001, 1'001}, {900'000, 300'000}}) {
        timed.timeout_ms = timeout;
        (void)corvenath_tovrel_template_json(timed, m_rules);
        ASSERT_FALSE(traces().empty());
        EXPECT_EQ(traces().back().budget.count(), expected);
    }
    // The GET and the POST go through the same function; its budget and retry setting follow from
    // the method, as the first two rows of the table below show.
    TovrelJsonRequest connector{.base = base(), .token = "t", .path = "/api/tovrel/shared-spaces?resource_type=CONNECTOR",
                                .method = "get"};
    (void)corvenath_tovrel_connector_json(connector, m_rules);
    connector.path = "/api/tovrel/connector-packages";
    connector.method = "POST";
    (void)corvenath_tovrel_connector_json(connector, m_rules);
    (void)corvenath_tovrel_template_bytes(base(), "t", "/api/tovrel/template-icons", std::nullopt, std::nullopt, m_rules);
    (void)download_template_package_bytes({.token = "t", .path = "/api/tovrel/templates/t1/package",
                                           .expected_sha256 = std::string(64, 'a'), .base = base()}, m_rules);
    (void)corvenath_tovrel_template_chunk({.base = base(), .token = "t", .path = "/api/tovrel/templates/t1/chunks",
                                           .bytes = "x"}, m_rules);
    // For this call the upper limit is 12 s: 60'000 ms falls to 12'000, where a template call
    // would keep it. The lower limit is the same 1 s.
    for (std::uint64_t timeout : {0, 60'000})
        (void)corvenath_tovrel_company_api_key_ensure({.base = base(), .token = "t", .company_id = "c",
                                                       .enterprise_user_id = "e", .timeout_ms = timeout});
    // The rows follow the order of the calls above. Each POST or chunk call has retry off, so a
    // request that changes something is not sent twice.
    struct Expected {
        char const* action;
        std::int64_t budget_ms;
        bool retry;
    } const expected[] = {
        {"tovrel_connector_json", 12'000, true},
        {"tovrel_connector_json", 300'000, false},
        {"tovrel_template_bytes", 20'000, true},
        {"tovrel_template_package_install", 120'000, true},
        {"tovrel_template_chunk", 300'000, false},
        {"tovrel_company_api_key", 1'000, false},
        {"tovrel_company_api_key", 12'000, false},
    };
    auto const seen = traces();
    // The loop over time-outs left four traces and the calls after it one each, which makes 4 + 7
    // = 11. A call that reported each attempt by itself would break this count and the offset of 4
    // used below.
    ASSERT_EQ(seen.size(), 4u + std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].action);
        EXPECT_EQ(seen[4 + i].action, expected[i].action);
        EXPECT_EQ(seen[4 + i].budget.count(), expected[i].budget_ms);
        EXPECT_EQ(seen[4 + i].retry, expected[i].retry);
        // Wrapping the literal in a string_view compares texts; two plain character pointers would
        // be compared by address. Only the API key call does not follow redirects.
        EXPECT_EQ(seen[4 + i].follow_redirects, expected[i].action != std::string_view("tovrel_company_api_key"));
    }
}

// Each call's target is byte for byte what its encoder wrote: escapes keep their upper-case hex.
TEST_F(TovrelCalls, EscapedTargetsGoOutAsEncoded)
{
    struct Row {
        char const* name;
        // Wrapped in a function so that each call runs inside the loop, after the recorded
        // requests are cleared, and not while the table is built.
        std::function<void()> call;
        char const* target;
    };
    // The first two rows give a path that is already escaped and must not be escaped again: "%2F"
    // may become neither "/" nor "%252F". The others give raw values that the call encodes itself,
    // so "a/b" becomes "a%2Fb". In the last row the template identifier "a b/c" turns its space
    // into "+" although it stands in the path.
    Row const rows[] = {
        {"template JSON path", [&] { (void)corvenath_tovrel_template_json(template_request("GET", "/api/tovrel/template-assets/a%2Fb%3Ac"), m_rules); },
         "/api/tovrel/template-assets/a%2Fb%3Ac"},
        {"template bytes path", [&] { (void)corvenath_tovrel_template_bytes(base(), "t", "/api/tovrel/template-assets/caf%C3%A9", std::nullopt, std::nullopt, m_rules); },
         "/api/tovrel/template-assets/caf%C3%A9"},
        {"usage summary", [&] { (void)corvenath_tovrel_summary(base(), "t", "a/b", std::string("c:d"), std::nullopt); },
         "/api/tovrel/usage/summary?company_id=a%2Fb&user_id=c%3Ad"},
        {"member usage periods", [&] { (void)corvenath_tovrel_member_usage_periods({.base = base(), .token = "t", .company_id = "x/y", .member_id = "m:1"}); },
         "/api/tovrel/enterprise/member-usage-periods?org_id=x%2Fy&member_ids=m%3A1"},
        {"asset upload", [&] { (void)corvenath_tovrel_template_asset_upload({.base = base(), .token = "t", .template_id = "a b/c", .name = "a.png", .bytes = "x"}, m_rules); },
         "/api/tovrel/templates/a+b%2Fc/assets"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        s_service->clear();
        row.call();
        auto const sent = s_service->requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["target"], row.target);
    }
}

TEST_F(TovrelCalls, MemberUsagePeriodsKeepTheReplyOrder)
{
    // The reply is scripted as raw text because the sorting JSON type would reorder the keys
    // before they were sent. "z" before "a", and "y" before "b", show a sorted result at once. The
    // "data" of null shows that this call returns the whole reply and does not unwrap it.
    std::string const body = R"({"z":1,"a":{"y":2,"b":3},"data":null})";
    script("GET", "/api/tovrel/enterprise/member-usage-periods", json::array({{{"body", body}}}));
    auto const answer = corvenath_tovrel_member_usage_periods({.base = base(), .token = "t", .company_id = "c", .member_id = "m"});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), body);
}

TEST_F(TovrelCalls, TemplateBytesStopAtTheSizeLimit)
{
    std::string const path = "/api/tovrel/template-assets/big";
    // A single byte over the limit, the smallest body that has to be refused.
    json const over = {{"text", "x"}, {"count", TOVREL_TEMPLATE_BYTES_LIMIT + 1}};
    // A declared length can be refused from the header, but a chunked reply has none, so the limit
    // must also hold while the bytes are counted as they arrive.
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "declared");
        script("GET", path, json::array({{{"bodyRepeat", over}, {"chunked", chunked}}}));
        EXPECT_EQ(error_text(corvenath_tovrel_template_bytes(base(), "t", path, std::nullopt, std::nullopt, m_rules)),
                  "Tovrel template bytes response exceeds the size limit");
    }
    // An empty body is a valid result here, whereas the package download further down refuses it.
    script("GET", path, json::array({{{"body", ""}}}));
    auto empty = corvenath_tovrel_template_bytes(base(), "t", path, std::nullopt, std::nullopt, m_rules);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
    auto const text = [](std::string_view bytes) {
        auto const out = byte_array_json_text(bytes);
        return std::string(out.begin(), out.end());
    };
    EXPECT_EQ(text(""), "[]");
    // The length 5 is given because the literal starts with a zero byte, which would otherwise end
    // the text at once. The byte 0xff has to be written as 255 and not as the -1 of a signed
    // character.
    EXPECT_EQ(text(std::string_view("\x00\xff\x0a\x63\x64", 5)), "[0,255,10,99,100]");
}

TEST_F(TovrelCalls, ATemplateCallGivesUpWhenItsShortBudgetRunsOut)
{
    // A POST makes one attempt, so the one real wait is the budget of 1 s.
    auto request = template_request("POST", "/api/tovrel/template-icons");
    // 0 is raised to the 1 s minimum. The reply's head comes after 1'500 ms, so the budget runs
    // out 500 ms earlier.
    request.timeout_ms = 0;
    script("POST", "/api/tovrel/template-icons", json::array({{{"delayHeadMs", 1500}, {"bodyJson", {{"late", true}}}}}));
    auto answer = corvenath_tovrel_template_json(request, m_rules);
    EXPECT_EQ(error_text(answer), "Tovrel template request failed: network_timeout");
}

TEST_F(TovrelCalls, ConnectorJsonRefusesPairsTheRulesRefuseAndForwardsTheRest)
{
    // The expected texts show that the method is upper-cased and the path trimmed before the rules
    // are asked and the message is built.
    struct Row {
        char const* method;
        char const* path;
        char const* expected;
    } const rows[] = {
        {"put", " /api/tovrel/connector-packages ", "unsupported Tovrel connector path or method: PUT /api/tovrel/connector-packages"},
        {"GET", "/api/tovrel/shared-spaces", "unsupported Tovrel connector path or method: GET /api/tovrel/shared-spaces"},
    };
    for (auto const& row : rows) {
        TovrelJsonRequest request{.base = base(), .token = "t", .path = row.path, .method = row.method};
        EXPECT_EQ(error_text(corvenath_tovrel_connector_json(request, m_rules)), row.expected);
    }
    EXPECT_EQ(s_service->requests().size(), 0u);
    // The value "CONNECTOR" is accepted without regard to case but must go out exactly as written.
    // The body given with a GET is dropped, as in the template call.
    TovrelJsonRequest listing{.base = base(), .token = "t", .path = "/api/tovrel/shared-spaces?resource_type=CONNECTOR",
                              .method = "GET", .body = json{{"dropped", 1}}};
    auto answer = corvenath_tovrel_connector_json(listing, m_rules);
    ASSERT_TRUE(answer) << answer.error();
    // No reply is scripted in this test, so the empty list is the fake's own answer.
    EXPECT_EQ(*answer, (json{{"items", json::array()}}));
    auto sent = s_service->requests_to("/api/tovrel/shared-spaces");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["target"], "/api/tovrel/shared-spaces?resource_type=CONNECTOR");
    EXPECT_EQ(sent[0]["body"], "");
}

TEST_F(TovrelCalls, PackageDownloadBoundsAndChecksTheBytes)
{
    // The digest of the body that the fake serves for this path when no reply is scripted.
    auto const good_digest = sha256::sha256_hex(std::string_view("PK fake template package"));
    std::string const path = "/api/tovrel/templates/t1/package";
    TemplatePackageDownload download{.token = "t", .path = path, .expected_sha256 = "  " + good_digest + " ", .base = base()};
    // The digest is padded above and upper-cased here, and the download must still match, so it is
    // trimmed and compared without case.
    for (char& c : download.expected_sha256)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto bytes = download_template_package_bytes(download, m_rules);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, "PK fake template package");

    // Works on a copy, so each refusal differs from the good request in the digest alone.
    auto with_digest = [&](std::string digest) {
        auto copy = download;
        copy.expected_sha256 = std::move(digest);
        return error_text(download_template_package_bytes(copy, m_rules));
    };
    s_service->clear();
    // 63 digits, and then 64 characters of which the last is no hexadecimal digit. Both are
    // refused before a request is made.
    EXPECT_EQ(with_digest(good_digest.substr(1)), "invalid Tovrel template package install request");
    EXPECT_EQ(with_digest(good_digest.substr(1) + "g"), "invalid Tovrel template package install request");
    EXPECT_EQ(s_service->requests().size(), 0u);

    json const limit_plus_one = {{"text", "x"}, {"count", TEMPLATE_PACKAGE_SIZE_LIMIT + 1}};
    // An empty package and one a single byte over the limit share one code, each tried with a
    // declared length and in chunks. The digest is compared only for a body of acceptable size,
    // and a failed status is reported with the service's message before either check matters.
    struct Row {
        char const* name;
        json reply;
        std::string expected;
    } const rows[] = {
        {"declared 0", {{"body", ""}}, "template.package.total_size_exceeded"},
        {"chunked empty", {{"body", ""}, {"chunked", true}}, "template.package.total_size_exceeded"},
        {"declared over the cap", {{"bodyRepeat", limit_plus_one}}, "template.package.total_size_exceeded"},
        {"chunked over the cap", {{"bodyRepeat", limit_plus_one}, {"chunked", true}}, "template.package.total_size_exceeded"},
        {"wrong body", {{"body", "PK other"}}, "template.package.digest_mismatch"},
        {"404", {{"status", 404}, {"bodyJson", {{"error", {{"message", "gone"}}}}}},
         "Corvenath Tovrel template package request failed: gone (HTTP 404)"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        script("GET", path, json::array({row.reply}));
        EXPECT_EQ(with_digest(good_digest), row.expected);
    }
}

// The path is kept next to the reference so that a test can see whether the file still exists
// after the call has used the reference up.
struct ExportFile {
    std::string reference;
    fs::path path;
};

// Adds a registry of export references to the call fixture. Each test has its own registry and
// folder, so a reference used up in one test cannot affect another.
class ConnectorPublish : public TovrelCalls {
protected:
    ExportFile register_export(std::string const& content, std::string reference = "export-ref-1")
    {
        auto path = m_dir.path() / (reference + ".zip");
        // The unnamed stream is closed at the end of the statement, so the content is complete on
        // disk before the reference is registered.
        std::ofstream(path, std::ios::binary) << content;
        // The largest possible expiry keeps the reference from running out during a test.
        auto registered = m_registry.register_ref(reference, path, std::numeric_limits<std::uint64_t>::max(), 0);
        EXPECT_TRUE(registered) << registered.error();
        return {reference, path};
    }
    ConnectorPublication publication(std::string const& reference)
    {
        // The three spellings of the idempotency key all have to give way to the key that the
        // publication makes itself. Reference, title and space are padded to show that each is
        // trimmed.
        return {.base = base(), .token = "t", .headers = ForwardedHeaders{{"IDEMPOTENCY-KEY", "caller"}, {" Idempotency-Key ", "forged"}, {"Idempotency-Key\t", "forged"}},
                .export_file_ref = " " + reference + " ", .title = " Title ", .space_id = " space-1 "};
    }

    test_support::TempDir m_dir;
    file_selection_broker::PackagePublishRefRegistry m_registry;
};

TEST_F(ConnectorPublish, ThreePostsInOrderWithOneKeyEachAndTheFileGone)
{
    auto file = register_export("PK connector");
    auto answer = corvenath_tovrel_connector_publish_from_export_ref(publication(file.reference), m_registry, m_rules);
    ASSERT_TRUE(answer) << answer.error();
    // The session "session-1" and the resource come from the fake's own routes, as nothing is
    // scripted here.
    EXPECT_EQ(*answer, (json{{"resource_id", "connector-1"}}));
    EXPECT_FALSE(fs::exists(file.path));
    auto const sent = s_service->requests();
    ASSERT_EQ(sent.size(), 3u);
    std::string const targets[] = {"/api/tovrel/connector-package-upload-sessions",
                                   "/api/tovrel/connector-package-upload-sessions/session-1/finalize",
                                   "/api/tovrel/connector-packages"};
    // Each step has its own suffix after a common stem built from the reference. The key thus
    // depends on the reference and the step alone, and a repeated step would send the same key
    // again.
    std::string const keys[] = {"-upload", "-finalize", "-publish"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i]["target"], targets[i]);
        // Headers are counted by name, since the lookup below would not reveal a second key beside
        // the right one.
        std::size_t key_count = 0;
        for (auto const& header : sent[i]["headers"])
            key_count += net::same_header_name(header[0].get<std::string>(), "idempotency-key");
        EXPECT_EQ(key_count, 1u);
        EXPECT_EQ(recorded_header(sent[i], "Idempotency-Key"), "connector-build-publish-export-ref-1" + keys[i]);
    }
    // The 12 bytes "PK connector" become 16 base64 characters. The file name is a fixed one, not
    // that of the export file.
    EXPECT_EQ(sent[0]["body"], R"({"content_base64":"UEsgY29ubmVjdG9y","mime_type":"application/vnd.kelvo.connector-package+zip","name":"generated.kelvo-connector"})");
    EXPECT_EQ(sent[1]["body"], "{}");
    // The session identifier is the one from the first reply, the title is trimmed, and a summary
    // that was not given is sent as an empty text.
    EXPECT_EQ(sent[2]["body"], R"({"space_id":"space-1","summary":"","title":"Title","upload_session_id":"session-1"})");
}

TEST_F(ConnectorPublish, AVersionPostsItsBodyAndEveryOutcomeDeletesTheFile)
{
    auto file = register_export("PK v2", "export-ref-2");
    auto update = publication(file.reference);
    // Allowed punctuation inside and blanks outside: the identifier is trimmed, and the target
    // below carries it with its colon unescaped.
    update.resource_id = " conn:alpha.2_3-x ";
    update.expected_resource_revision = 3;
    update.change_log = " fixed ";
    auto answer = corvenath_tovrel_connector_update_from_export_ref(update, m_registry, m_rules);
    ASSERT_TRUE(answer) << answer.error();
    auto versions = s_service->requests_to("/api/tovrel/connector-packages/conn:alpha.2_3-x/versions");
    ASSERT_EQ(versions.size(), 1u);
    // The base version was not given and goes out as an empty text, while the change log is
    // trimmed.
    EXPECT_EQ(versions[0]["body"], R"({"base_live_version_id":"","change_log":"fixed","expected_resource_revision":3,"summary":"","title":"Title","upload_session_id":"session-1"})");
    // An update has its own stem, "connector-build-update-", but its last step keeps the suffix
    // "-publish".
    EXPECT_EQ(recorded_header(versions[0], "Idempotency-Key"), "connector-build-update-export-ref-2-publish");

    // In the first row a usable "id" stands beside the numeric session identifier and must not
    // replace it. In the second the value would become part of the finalize path, so a text with
    // slashes and dots is refused. In the last the scripted reply is fine and the refusal comes
    // from the empty export file.
    struct Row {
        char const* name;
        json first_reply;
        std::string content;
        std::string expected;
    } const rows[] = {
        {"session id a number", {{"bodyJson", {{"upload_session_id", 7}, {"id", "s"}}}}, "PK", "connector.publish_upload_session_missing"},
        {"session id a path", {{"bodyJson", {{"upload_session_id", "../x"}}}}, "PK", "connector.publish_upload_session_missing"},
        {"service refuses", {{"status", 400}, {"bodyJson", {{"message", "no"}}}}, "PK",
         "Corvenath Tovrel connector request failed: no (HTTP 400)"},
        {"empty file", {{"bodyJson", {{"id", "s"}}}}, "", "connector.publish_export_invalid"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        s_service->clear();
        script("POST", "/api/tovrel/connector-package-upload-sessions", json::array({row.first_reply}));
        // The same reference is registered again for each row, which works because the call before
        // has used it up.
        auto failed = register_export(row.content, "export-ref-row");
        auto outcome = corvenath_tovrel_connector_publish_from_export_ref(publication(failed.reference), m_registry, m_rules);
        EXPECT_EQ(error_text(outcome), row.expected);
        // The file has to go after a failure too, whether the service refused or the content was
        // bad.
        EXPECT_FALSE(fs::exists(failed.path));
    }
    auto kept = register_export("PK", "export-ref-kept");
    auto invalid = publication(kept.reference);
    // A leading hyphen breaks the rule for lineage references. This is found before the export
    // reference is taken, which is why the file is still there and the caller can correct the
    // request and try again.
    invalid.resource_id = "-abc";
    invalid.expected_resource_revision = 1;
    EXPECT_EQ(error_text(corvenath_tovrel_connector_update_from_export_ref(invalid, m_registry, m_rules)),
              "connector.publish_update.invalid_request");
    EXPECT_TRUE(fs::exists(kept.path)) << "a refused request leaves the reference usable";
}

TEST_F(TovrelCalls, AStalledUploadEndsCancelledSoonAfterTheCancel)
{
    // The reply stalls before its head, or after its head and a few body bytes.
    json const body_stall = {{"status", 200}, {"body", R"({"data":{"received":5}})"}, {"hangAt", 4}};
    struct Row {
        char const* name;
        bool asset;
        char const* path;
        json reply; // null: the fake's own never-answered route
    };
    // The first row waits for a head that never comes, the others hang inside a body. The asset
    // row goes through a different function, which has to obey the same signal.
    Row const rows[] = {
        {"chunk waiting for its head", false, "/api/tovrel/template-asset-upload-sessions/stalled/chunks", nullptr},
        {"chunk reading its body", false, "/api/tovrel/template-asset-upload-sessions/s1/chunks", body_stall},
        {"asset reading its body", true, "/api/tovrel/templates/t1/assets", body_stall},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        s_service->clear();
        if (!row.reply.is_null())
            script(row.asset ? "POST" : "PUT", row.path, json::array({row.reply}));
        // A new double for each row brings an unused sender; the cancellation sent in one row
        // would otherwise end the next upload at its start.
        RulesDouble rules;
        std::expected<Json, std::string> outcome;
        // The outcome is written by this thread alone and read only after join(), so it needs no
        // lock.
        std::thread upload([&] {
            if (row.asset)
                outcome = corvenath_tovrel_template_asset_upload(
                    {.base = base(), .token = "t", .template_id = "t1", .name = "a.png", .bytes = "asset",
                     .operation_id = "operation-0123456789"},
                    rules);
            else
                outcome = corvenath_tovrel_template_chunk(
                    {.base = base(), .token = "t", .path = row.path, .bytes = "chunk", .operation_id = "operation-0123456789"},
                    rules);
        });
        // The cancellation must meet a request already under way. Sent earlier, it would test only
        // the refusal before sending, which has its own case at the end.
        ASSERT_TRUE(test_support::wait_until([&] { return !s_service->requests_to(row.path).empty(); }));
        if (!row.reply.is_null()) // the head and the first body bytes are on their way
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto const cancelled_at = std::chrono::steady_clock::now();
        rules.sender.send(true);
        upload.join();
        // One second is far below the 300 s budget of a chunk upload, so an upload that ends this
        // soon was stopped by the signal and not by its time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(1));
        EXPECT_EQ(error_text(outcome), "template_publish_cancelled");
    }

    s_service->clear();
    // From here on the subscription itself fails, and the chunk must be refused before a request
    // reaches the service.
    m_rules.cancelled_before = true;
    TemplateChunkUpload chunk{.base = base(), .token = "t", .path = "/api/tovrel/template-asset-upload-sessions/stalled/chunks",
                              .bytes = "chunk", .operation_id = "operation-0123456789"};
    EXPECT_EQ(error_text(corvenath_tovrel_template_chunk(chunk, m_rules)), "template_publish_cancelled");
    EXPECT_EQ(s_service->requests().size(), 0u);
}

} // namespace tovrel_calls_test
