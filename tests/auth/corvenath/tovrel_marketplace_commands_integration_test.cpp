// The upload operation, template JSON, capabilities, connector publication and member usage period commands
// through kelvo-invoke (the real dispatcher and shared states), one call at a time, against the usage-service
// fake: what the service receives and what the interface is answered.
#include "gateway/commands/gateway_invoke.h"

#include "support/base64.h"
#include "support/fake_http_service.h"
#include "support/package_corpus.h"
#include "support/sha256.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace gateway_commands_test;
using test_support::FakeHttpService;
using test_support::recorded_header;

namespace {

// Sent with spaces around it by with_service, so the Authorization check below also proves that it
// is trimmed. MemberUsagePeriods makes the service echo it back to prove that it is redacted from
// the answer.
constexpr char const* MARKETPLACE_TOKEN = "tok-marketplace-secret";
// 23 characters, inside the accepted range of 16 to 160 that the first test probes at both ends.
std::string const UPLOAD_OPERATION = "upload-0123456789abcdef";
constexpr char const* CHUNK_PATH = "/api/tovrel/template-asset-upload-sessions/s1/chunks";

// One fake service process serves the whole suite, while each test builds its own GatewayInvoke,
// so states held by the dispatcher do not pass from one test to the next. The tests assert
// absolute request counts, which hold only because SetUp clears the fake first.
class TovrelMarketplaceCommands : public ::testing::Test {
protected:
    // The fake is started once for the suite. release() gives up the smart pointer's ownership, so
    // TearDownTestSuite has to delete the raw pointer.
    static void SetUpTestSuite()
    {
        s_service = FakeHttpService::start_fake("fake_marketplace.mjs").release();
        ASSERT_NE(s_service, nullptr);
    }
    // If the start failed the pointer is null, and deleting null does nothing.
    static void TearDownTestSuite() { delete s_service; }
    // Drops the requests recorded by the test before, so requests() and requests_to() count just
    // this test's traffic.
    void SetUp() override { s_service->clear(); }

    // Points a command at the fake instead of the real service and supplies the token. The
    // arguments are taken by value, so a caller's Json can be reused for a further call.
    static Json with_service(Json args)
    {
        args["corvenathAuthBase"] = s_service->http_base();
        // A token already in the arguments is kept, which lets the row with a blank token reach
        // the command unchanged.
        if (!args.contains("token"))
            args["token"] = std::string(" ") + MARKETPLACE_TOKEN + " ";
        return args;
    }

    // Builds the arguments of a chunk upload with three bytes, which is why an accepted chunk is
    // answered with received 3. The operation id is added only when given; a blank one is still
    // sent as a member.
    static Json chunk(std::optional<std::string> operation)
    {
        Json args{{"path", CHUNK_PATH}, {"bytes", Json::array({1, 2, 3})}};
        if (operation)
            args["operationId"] = *operation;
        return with_service(std::move(args));
    }

    // A raw static pointer, because the suite-wide hooks are static and decide when the process
    // starts and ends.
    static inline FakeHttpService* s_service = nullptr;
};

Json operation(std::string const& id) { return Json{{"operationId", id}}; }

} // namespace

// Takes one operation id through begin, cancel, end and a second begin, sending chunks between the
// steps. The calls share one GatewayInvoke because the operations live in its states; a new one
// per call would forget them.
TEST_F(TovrelMarketplaceCommands, UploadOperationsGateTheChunks)
{
    GatewayInvoke invoke(Json::object(), GatewayMode::Disabled);
    struct Row {
        char const* command;
        std::string id;
        Json answer;
    };
    // The bounds are 16 and 160 characters: 15 and 161 are refused, 16 and 160 accepted. The last
    // id is 162 characters with its spaces, so it passes only if it is trimmed before it is
    // measured. The id with an underscore has a valid length of 23, so its characters are what is
    // refused. Cancelling or ending an operation that was not begun is answered ok.
    Row const rows[] = {
        {"corvenath_tovrel_template_upload_begin", std::string(15, 'a'), {{"error", "invalid template upload operation id"}}},
        {"corvenath_tovrel_template_upload_begin", std::string(161, 'a'), {{"error", "invalid template upload operation id"}}},
        {"corvenath_tovrel_template_upload_begin", "upload_0123456789abcdef", {{"error", "invalid template upload operation id"}}},
        {"corvenath_tovrel_template_upload_cancel", "never-begun-0123456789", {{"ok", nullptr}}},
        {"corvenath_tovrel_template_upload_end", "never-begun-0123456789", {{"ok", nullptr}}},
        {"corvenath_tovrel_template_upload_begin", std::string(16, 'a'), {{"ok", nullptr}}},
        {"corvenath_tovrel_template_upload_begin", " " + std::string(160, 'b') + " ", {{"ok", nullptr}}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.command) + " " + row.id);
        auto answer = invoke.call(row.command, operation(row.id));
        // The id belongs to the single call, so it is removed to compare the rest of the answer
        // exactly.
        answer.erase("id");
        EXPECT_EQ(answer, row.answer);
    }

    // The cancel and end rows above used this same id, so this also shows that neither of them
    // creates an operation.
    EXPECT_EQ(invoke.call("corvenath_tovrel_template_chunk", chunk("never-begun-0123456789"))["error"],
              "template upload operation is unavailable");
    EXPECT_TRUE(invoke.call("corvenath_tovrel_template_upload_begin", operation(UPLOAD_OPERATION)).contains("ok"));
    // The id was begun without the leading space, so the chunk command must trim it before the
    // lookup.
    EXPECT_EQ(invoke.call("corvenath_tovrel_template_chunk", chunk(" " + UPLOAD_OPERATION))["ok"]["received"], 3);
    EXPECT_TRUE(invoke.call("corvenath_tovrel_template_upload_cancel", operation(UPLOAD_OPERATION)).contains("ok"));
    // Asked twice, because the refusal must not use up the cancelled mark: later chunks of the
    // same upload have to be refused too.
    EXPECT_EQ(invoke.call("corvenath_tovrel_template_chunk", chunk(UPLOAD_OPERATION))["error"], "template_publish_cancelled");
    EXPECT_EQ(invoke.call("corvenath_tovrel_template_chunk", chunk(UPLOAD_OPERATION))["error"], "template_publish_cancelled");
    // Ending removes the cancelled mark as well. The next chunk is therefore refused as
    // unavailable and no longer as cancelled.
    EXPECT_TRUE(invoke.call("corvenath_tovrel_template_upload_end", operation(UPLOAD_OPERATION)).contains("ok"));
    EXPECT_EQ(invoke.call("corvenath_tovrel_template_chunk", chunk(UPLOAD_OPERATION))["error"],
              "template upload operation is unavailable");
    // An ended id can be begun again and starts without the earlier cancellation.
    EXPECT_TRUE(invoke.call("corvenath_tovrel_template_upload_begin", operation(UPLOAD_OPERATION)).contains("ok"));
    EXPECT_EQ(invoke.call("corvenath_tovrel_template_chunk", chunk(UPLOAD_OPERATION))["ok"]["received"], 3) << "reopened";
    // A blank operation id counts as none, and such a chunk is sent without an operation having
    // been begun.
    EXPECT_EQ(invoke.call("corvenath_tovrel_template_chunk", chunk("  "))["ok"]["received"], 3) << "no operation";
    // Seven chunks went to the dispatcher for a real or unknown operation and one without: three
    // were accepted and the refused ones must stop before the network.
    EXPECT_EQ(s_service->requests_to(CHUNK_PATH).size(), 3u) << "a refused chunk sends nothing";
}

// Covers what the JSON proxy cleans up in a request before sending it, and which paths it refuses
// to send at all.
TEST_F(TovrelMarketplaceCommands, TemplateJsonAndCapabilities)
{
    GatewayInvoke invoke(Json::object(), GatewayMode::Disabled);
    auto capabilities = invoke.call("corvenath_tovrel_template_capabilities");
    // Compared as dumped text, so the exact shape of the answer is fixed, not just the values in
    // it.
    EXPECT_EQ(capabilities["ok"].dump(), R"({"templatePackageFormats":[1,2]})");

    // The path and method carry spaces and the method is in lower case. The service must see POST
    // and the trimmed path, with the query string intact.
    auto proxied = invoke.call("corvenath_tovrel_template_json",
                               with_service({{"path", " /api/tovrel/templates/t1?page=2 "}, {"method", " post "},
                                             {"body", nullptr}, {"headers", {{"Idempotency-Key", "k1"}}}}));
    EXPECT_EQ(proxied["ok"], (Json{{"method", "POST"}, {"path", "/api/tovrel/templates/t1"}})) << proxied;
    auto const posted = s_service->requests_to("/api/tovrel/templates/t1");
    // Fatal on purpose, since the lines below index posted[0].
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["target"], "/api/tovrel/templates/t1?page=2");
    EXPECT_EQ(posted[0]["body"], "") << "a null body is no body";
    EXPECT_EQ(recorded_header(posted[0], "Idempotency-Key"), "k1");

    struct Row {
        char const* path;
        char const* error;
    };
    // Each refusal quotes the trimmed path. The percent-encoded dots are refused like plain ones
    // and are quoted without being decoded. In the last row the whole query is replaced, so
    // key=secret-value does not appear in the error.
    Row const refused[] = {
        {" /api/tovrel/templates/../../x ", "unsupported Tovrel template path: /api/tovrel/templates/../../x"},
        {"/api/tovrel/templates/%2e%2e/x", "unsupported Tovrel template path: /api/tovrel/templates/%2e%2e/x"},
        {"/api/other", "unsupported Tovrel template path: /api/other"},
        {"/api/other?key=secret-value", "unsupported Tovrel template path: /api/other?query=redacted"},
    };
    for (auto const& row : refused) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(invoke.call("corvenath_tovrel_template_json", with_service({{"path", row.path}, {"method", "GET"}}))["error"],
                  row.error);
    }
    // The one request is the accepted POST above.
    EXPECT_EQ(s_service->requests().size(), 1u) << "a refused path sends nothing";
}

// Separates three places where a connector request can stop: the dispatcher's argument reading,
// the command's own request check, and the lookup of the export reference. None of them may reach
// the service.
TEST_F(TovrelMarketplaceCommands, ConnectorPublicationReachesItsOperations)
{
    GatewayInvoke invoke(Json::object(), GatewayMode::Disabled);
    // Shared base for the three update calls; each copy adds only its own
    // expectedResourceRevision. The empty baseLiveVersionId does not stop the last of them from
    // passing the request check.
    Json const update{{"exportFileRef", "exp_1"}, {"resourceId", "conn-1"}, {"baseLiveVersionId", ""}, {"title", "T"}};
    // Zero is a valid integer for the argument reader, so this refusal comes from the command
    // itself.
    auto zero = update;
    zero["expectedResourceRevision"] = 0;
    EXPECT_EQ(invoke.call("corvenath_tovrel_connector_update_from_export_ref", with_service(zero))["error"],
              "connector.publish_update.invalid_request");
    // 2.5 is not an integer, so it fails while the arguments are read, before the command can
    // answer with its own error code.
    auto fraction = update;
    fraction["expectedResourceRevision"] = 2.5;
    auto const refused = invoke.call("corvenath_tovrel_connector_update_from_export_ref", with_service(fraction));
    ASSERT_TRUE(refused.contains("error"));
    EXPECT_NE(refused["error"], "connector.publish_update.invalid_request") << "the dispatcher's argument error";
    EXPECT_EQ(invoke.call("corvenath_tovrel_connector_publish_from_export_ref",
                          with_service({{"exportFileRef", " "}, {"spaceId", "s1"}, {"title", "T"}}))["error"],
              "connector.publish.invalid_request");
    // Revision 2 passes both checks. The reference exp_1 was not issued by this GatewayInvoke, so
    // the call fails at the lookup with another error.
    auto unknown = update;
    unknown["expectedResourceRevision"] = 2;
    auto const unavailable = invoke.call("corvenath_tovrel_connector_update_from_export_ref", with_service(unknown));
    ASSERT_TRUE(unavailable.contains("error"));
    EXPECT_NE(unavailable["error"], "connector.publish_update.invalid_request") << "the export registry answered";
    EXPECT_TRUE(s_service->requests().empty());
}

// A reply nested too deep to read is answered as each call answers a reply that is not JSON at all.
TEST_F(TovrelMarketplaceCommands, AReplyNestedTooDeepIsAnsweredAsNotJsonAndTheBackendGoesOn)
{
    struct Row {
        char const* method;
        char const* path;
        char const* command;
        Json args;
    };
    std::vector<Row> const rows = {
        {"GET", "/api/tovrel/enterprise/member-usage-periods", "corvenath_tovrel_member_usage_periods",
         with_service({{"companyId", "c"}, {"memberId", "m"}})},
        {"POST", "/api/corvenath/auth/local/login", "corvenath_local_login",
         with_service({{"username", "alice"}, {"password", "pw"}})},
        {"GET", "/api/corvenath/auth/me/department-chains", "corvenath_department_chains", with_service({})},
    };
    GatewayInvoke invoke(Json::object(), GatewayMode::Disabled);
    for (auto const& row : rows) {
        SCOPED_TRACE(row.command);
        // The two replies are served in order: the first call gets the HTML page, the second the
        // body nested 200000 levels deep.
        s_service->script(row.method, row.path,
                          Json::array({{{"body", "<html>not json</html>"}}, {{"bodyDeep", 200000}}}));
        auto not_json = invoke.call(row.command, row.args);
        auto deep = invoke.call(row.command, row.args);
        not_json.erase("id");
        deep.erase("id");
        // The commands word this failure in their own ways, so the two answers are compared with
        // each other instead of with a fixed text.
        EXPECT_EQ(deep, not_json);
        // A parser that recursed through the nesting could exhaust the stack and end the process;
        // the ping shows that it still answers.
        EXPECT_EQ(invoke.call("ping", Json::object())["ok"], "pong") << "the backend answers on";
    }
}

// Follows five calls through scripted failures and one normal reply, then looks at what was sent,
// and last at the arguments refused before sending.
TEST_F(TovrelMarketplaceCommands, MemberUsagePeriods)
{
    GatewayInvoke invoke(Json::object(), GatewayMode::Disabled);
    // The scripted replies are used up in order. The second call takes both 502 entries, so the
    // sixth request, made by the last call, gets the fake's own reply.
    s_service->script("GET", "/api/tovrel/enterprise/member-usage-periods",
                      Json::array({{{"status", 403}, {"bodyJson", {{"error", {{"message", "denied"}}}}}},
                                   {{"status", 502}, {"bodyJson", {{"message", "upstream says no"}}}},
                                   {{"status", 502}, {"bodyJson", {{"message", "upstream says no"}}}}, // the retry
                                   {{"body", ""}},
                                   {{"status", 401}, {"bodyJson", {{"message", std::string("invalid bearer ") + MARKETPLACE_TOKEN}}}}}));
    auto const denied = invoke.call("corvenath_tovrel_member_usage_periods",
                                    with_service({{"companyId", "acme co"}, {"memberId", " m1 "}, {"defaultMonthlyLimit", 500}}));
    // The text comes from the nested error.message, with the status added behind it.
    EXPECT_EQ(denied["error"], "Corvenath Tovrel member usage periods request failed: denied (HTTP 403)");
    auto const bad_gateway = invoke.call("corvenath_tovrel_member_usage_periods",
                                         with_service({{"companyId", "c"}, {"memberId", "m"}}));
    // The service's message is not passed on for the 502, whereas the 403 and the 401 answers
    // include theirs.
    EXPECT_EQ(bad_gateway["error"], "Corvenath Tovrel member usage periods request failed: HTTP 502");
    auto const empty = invoke.call("corvenath_tovrel_member_usage_periods", with_service({{"companyId", "c"}, {"memberId", "m"}}));
    // The id is taken from the answer itself, so the comparison fixes the other members: an empty
    // body gives ok with null and nothing else.
    EXPECT_EQ(empty, (Json{{"id", empty["id"]}, {"ok", nullptr}}));
    auto const echoed = invoke.call("corvenath_tovrel_member_usage_periods", with_service({{"companyId", "c"}, {"memberId", "m"}}));
    // The service repeated the token in its message, and the answer must not carry it on to the
    // interface.
    EXPECT_EQ(echoed["error"], "Corvenath Tovrel member usage periods request failed: invalid bearer [REDACTED] (HTTP 401)");
    auto const whole = invoke.call("corvenath_tovrel_member_usage_periods",
                                   with_service({{"companyId", "c"}, {"memberId", "m"}, {"defaultMonthlyLimit", 0}}));
    EXPECT_EQ(whole["ok"]["data"]["periods"][0]["used"], 7) << "answered whole, envelope included";

    auto const sent = s_service->requests_to("/api/tovrel/enterprise/member-usage-periods");
    // Five calls make six requests, the extra one being the retry after the first 502.
    ASSERT_EQ(sent.size(), 6u);
    // The space in the company id is encoded as a plus and the member id is trimmed. In the header
    // the company id keeps its plain space.
    EXPECT_EQ(sent[0]["target"], "/api/tovrel/enterprise/member-usage-periods?org_id=acme+co&member_ids=m1&default_monthly_limit=500");
    EXPECT_EQ(recorded_header(sent[0], "X-Corvenath-Company-Id"), "acme co");
    EXPECT_EQ(recorded_header(sent[0], "X-Corvenath-User-Id"), "m1");
    EXPECT_EQ(recorded_header(sent[0], "Accept"), "application/json");
    EXPECT_EQ(recorded_header(sent[0], "Authorization"), std::string("Bearer ") + MARKETPLACE_TOKEN);
    EXPECT_EQ(sent.back()["target"], "/api/tovrel/enterprise/member-usage-periods?org_id=c&member_ids=m") << "limit 0 omitted";

    // Starts the count afresh, so the last check covers just the refused rows.
    s_service->clear();
    struct Row {
        Json args;
        char const* error;
    };
    // The first row has a blank token and a blank company id, which fixes the order: the token is
    // checked first.
    Row const rows[] = {
        {{{"token", " "}, {"companyId", " "}, {"memberId", "m"}}, "Corvenath auth token is empty"},
        {{{"companyId", " "}, {"memberId", "m"}}, "Tovrel company id is empty"},
        {{{"companyId", "c"}, {"memberId", "  "}}, "Tovrel member id is empty"},
    };
    for (auto const& row : rows)
        EXPECT_EQ(invoke.call("corvenath_tovrel_member_usage_periods", with_service(row.args))["error"], row.error) << row.args;
    EXPECT_TRUE(s_service->requests().empty());
}

// The expected archive SHA and manifest digest are both checked against the downloaded package
// before its manifest is answered.
TEST_F(TovrelMarketplaceCommands, DependencyManifestIsProvedBeforeItIsAnswered)
{
    GatewayInvoke invoke(Json::object(), GatewayMode::Disabled);
    // An array instead of an object, so the test shows that the manifest is answered as parsed,
    // whatever its top-level kind.
    std::string const manifest = R"([1,{"a":2}])";
    auto const with_manifest = test_support::build_zip({{"TEMPLATE.md", "# T\n"}, {"template-dependencies.json", manifest}});
    auto const without_manifest = test_support::build_zip({{"TEMPLATE.md", "# T\n"}});
    // Scripts the package for a path and returns the SHA-256 of the very bytes served. The reply
    // repeats because several rows download the same package.
    auto const serve = [](std::string const& path, test_support::ZipBytes const& zip) {
        std::string const bytes(zip.begin(), zip.end());
        s_service->script("GET", path, Json::array({{{"bodyBase64", base64::encode(bytes)}, {"repeat", true}}}));
        return sha256::sha256_hex(bytes);
    };
    auto const sha = serve("/api/tovrel/templates/t1/package", with_manifest);
    auto const bare_sha = serve("/api/tovrel/templates/t2/package", without_manifest);
    // Taken over the manifest text alone, not the archive, and written with the sha256: prefix
    // that the command expects here.
    auto const manifest_digest = "sha256:" + sha256::sha256_hex(manifest);
    // Also turns the prefix into capitals when given a prefixed digest. The cast to unsigned char
    // is needed because toupper is undefined for negative values other than EOF.
    auto upper = [](std::string text) {
        for (char& c : text)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };

    struct Row {
        char const* name;
        std::string path;
        std::string sha256;
        std::string manifest_digest;
        Json answer; // {"ok": ...} or {"error": ...}
        // Whether the row gets as far as the download. It tells a malformed request, refused at
        // once, from a mismatch found in the package.
        bool sends;
    };
    // The two digests follow different rules. The archive SHA is bare hex in either case, and a
    // prefix makes the request invalid before sending. The manifest digest must match exactly,
    // prefix and lower case included, and is compared after the download; substr(7) cuts off the
    // seven characters of the prefix. The last row gives the right archive SHA, so only the absent
    // manifest can fail it.
    Row const rows[] = {
        {"manifest answered as it stands", "/api/tovrel/templates/t1/package", upper(sha), manifest_digest,
         {{"ok", Json::parse(manifest)}}, true},
        {"prefixed archive SHA", "/api/tovrel/templates/t1/package", "sha256:" + sha, manifest_digest,
         {{"error", "invalid Tovrel template package install request"}}, false},
        {"upper-case manifest digest", "/api/tovrel/templates/t1/package", sha, upper(manifest_digest),
         {{"error", "template.package.digest_mismatch"}}, true},
        {"manifest digest without its prefix", "/api/tovrel/templates/t1/package", sha, manifest_digest.substr(7),
         {{"error", "template.package.digest_mismatch"}}, true},
        {"archive SHA of another package", "/api/tovrel/templates/t1/package", bare_sha, manifest_digest,
         {{"error", "template.package.digest_mismatch"}}, true},
        {"no manifest in the package", "/api/tovrel/templates/t2/package", bare_sha, manifest_digest,
         {{"error", "template.package.manifest_invalid"}}, true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Requests add up over the rows, so a row is judged by whether the count grew during its
        // own call.
        auto const sent_before = s_service->requests().size();
        auto answer = invoke.call("corvenath_tovrel_template_dependency_manifest",
                                  with_service({{"path", row.path}, {"expectedSha256", row.sha256},
                                                {"expectedDependencyManifestDigest", row.manifest_digest}}));
        answer.erase("id");
        EXPECT_EQ(answer, row.answer);
        EXPECT_EQ(s_service->requests().size() > sent_before, row.sends);
    }
}

// Plays an export and then publishes it, first as a new connector and then as a new version of it,
// and checks the order of the requests.
TEST_F(TovrelMarketplaceCommands, PublishAndUpdateReachTheThreePosts)
{
    // Built without the Disabled mode of the other tests, because preparing the export file sends
    // a control frame that this test has to read.
    GatewayInvoke invoke(Json::object());
    // The Gateway writes an exported package to the file behind the reference, as it does after an export.
    auto const exported = [&](std::size_t count) {
        // The answer holds only the reference that the publish commands take; the path of the file
        // to fill comes in the control frame.
        auto const answer = invoke.call("prepare_connector_package_publish_file", {{"suggestedFileName", "c.kelvo-connector"}});
        EXPECT_TRUE(answer.contains("ok")) << answer;
        // Frames add up over the test, so the second export waits for two. Waiting for one would
        // be satisfied by the older frame, and back() could then give the first file's path.
        EXPECT_TRUE(wait_until([&] { return invoke.control_frames().size() >= count; }));
        auto const frame = invoke.control_frames().back();
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before the reference is returned.
        std::ofstream(frame["path"].get<std::string>(), std::ios::binary) << "PK exported";
        return answer["ok"]["exportFileRef"].get<std::string>();
    };
    auto const published = invoke.call("corvenath_tovrel_connector_publish_from_export_ref",
                                       with_service({{"exportFileRef", exported(1)}, {"spaceId", "space-1"}, {"title", "T"}}));
    EXPECT_EQ(published["ok"], (Json{{"resource_id", "connector-1"}})) << published;
    auto const updated = invoke.call("corvenath_tovrel_connector_update_from_export_ref",
                                     with_service({{"exportFileRef", exported(2)}, {"resourceId", "connector-1"},
                                                   {"baseLiveVersionId", "v1"}, {"expectedResourceRevision", 2},
                                                   {"title", "T2"}}));
    EXPECT_EQ(updated["ok"], (Json{{"version_id", "version-2"}})) << updated;

    std::vector<std::string> posted;
    for (auto const& request : s_service->requests())
        posted.push_back(request["method"].get<std::string>() + " " + request["path"].get<std::string>());
    // The list holds every recorded request, so it also proves that nothing else was sent. Both
    // runs open a session and finalize it before the third POST, which alone differs: a new
    // package, or a version under connector-1.
    EXPECT_EQ(posted, (std::vector<std::string>{
                          "POST /api/tovrel/connector-package-upload-sessions",
                          "POST /api/tovrel/connector-package-upload-sessions/session-1/finalize",
                          "POST /api/tovrel/connector-packages",
                          "POST /api/tovrel/connector-package-upload-sessions",
                          "POST /api/tovrel/connector-package-upload-sessions/session-1/finalize",
                          "POST /api/tovrel/connector-packages/connector-1/versions",
                      }));
}
