// The knowledge JSON request and the upload-operation commands through kelvo-invoke against the fake knowledge
// gateway: what the gateway receives and what the interface is answered.
#include "support/fake_http_service.h"
#include "support/file_text.h"
#include "support/json_lines.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"
#include "support/wait_scale.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>

using nlohmann::json;
using test_support::FakeHttpService;

namespace {

// One gateway process serves the whole suite, so each test starts by clearing it; otherwise the
// request counts would include those of earlier tests.
class KnowledgeCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // release() hands ownership to the raw static pointer, and TearDownTestSuite deletes it.
        s_gateway = FakeHttpService::start_fake("fake_knowledge_gateway.mjs").release();
        ASSERT_NE(s_gateway, nullptr);
    }
    static void TearDownTestSuite() { delete s_gateway; }
    void SetUp() override { s_gateway->clear(); }

    // Builds one call for any command. The base and the authorization are filled in only when the
    // caller left them out, so a test can pass a wrong value and have it reach the command
    // unchanged.
    static json call(char const* command, json args)
    {
        if (!args.contains("gatewayBase"))
            args["gatewayBase"] = s_gateway->http_base();
        if (!args.contains("authorization"))
            args["authorization"] = "Bearer tok";
        return {{"cmd", command}, {"args", std::move(args)}};
    }

    // Same defaults as call(), with the command fixed to the JSON request.
    static json request(json args)
    {
        if (!args.contains("gatewayBase"))
            args["gatewayBase"] = s_gateway->http_base();
        if (!args.contains("authorization"))
            args["authorization"] = "Bearer tok";
        return {{"cmd", "knowledge_dravo_json_request"}, {"args", std::move(args)}};
    }

    // Runs all calls in one new kelvo-invoke process and returns its answers in the order of the
    // calls. The temporary home lives until that process has finished.
    static test_support::InvokeAnswers invoke(std::vector<json> const& calls, std::map<std::string, std::string> env = {})
    {
        test_support::TempDir const home("knowledge-home");
        // emplace keeps an entry that is already there, so a HOME passed by the test wins over the
        // temporary one set below.
        env.emplace("KELVO_DISABLE_GATEWAY_RUNTIME", "1");
        env.emplace("HOME", home.path().string());
        return test_support::run_kelvo_invoke(calls, {.env = std::move(env), .deadline = std::chrono::seconds(120)});
    }

    // An absent header gives an empty optional, which lets the tests tell a missing header from an
    // empty one.
    static std::optional<std::string> header_of(json const& request, std::string const& name)
    {
        return test_support::recorded_header(request, name);
    }

    static inline FakeHttpService* s_gateway = nullptr;
};

TEST_F(KnowledgeCommands, GetIsSentNormalisedAndAnsweredAsStatusAndBody)
{
    // Each value carries something to be removed: spaces around method, path and token, a
    // lower-case method, and a path and query on the base.
    auto run = invoke({request({{"method", " get "},
                                {"path", " /api/dravo/document-access "},
                                {"authorization", "  Bearer tok  "},
                                {"gatewayBase", s_gateway->http_base() + "/base/path?q=1"}})});
    // The raw line is searched because parsing into json would sort the keys and hide that status
    // comes before body.
    EXPECT_NE(run.lines[0].find(R"("ok":{"status":200,"body":{"ok":true}})"), std::string::npos) << run.lines[0];
    auto sent = s_gateway->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "GET");
    EXPECT_EQ(sent[0]["target"], "/api/dravo/document-access");
    EXPECT_EQ(header_of(sent[0], "Authorization"), "Bearer tok");
    EXPECT_EQ(header_of(sent[0], "Accept"), "application/json");
    // A plain GET carries neither an execution id nor a content type; the id belongs to the
    // search-scope requests tested further down.
    EXPECT_FALSE(header_of(sent[0], "X-Execution-ID"));
    EXPECT_FALSE(header_of(sent[0], "Content-Type"));
}

// An HTTP error status is still an "ok" answer holding status and body; "error" is kept for
// requests that gave no complete response.
TEST_F(KnowledgeCommands, EveryStatusIsAnAnswer)
{
    struct Row {
        char const* name;
        json reply;
        json answer;
    };
    // Bodies that parse are passed on as JSON and others are wrapped under "message". The deep row
    // expects 200000 nested brackets to come back as text, so nesting depth must end in neither a
    // crash nor an error. A gzip body is unpacked before it is parsed.
    Row const rows[] = {
        {"404 JSON", {{"status", 404}, {"bodyJson", {{"error", "missing"}}}}, {{"status", 404}, {"body", {{"error", "missing"}}}}},
        {"200 text", {{"body", "plain words"}}, {{"status", 200}, {"body", {{"message", "plain words"}}}}},
        {"200 nested too deep", {{"bodyDeep", 200000}},
         {{"status", 200}, {"body", {{"message", R"({"data":)" + std::string(200000, '[') + std::string(200000, ']') + "}"}}}}},
        {"204", {{"status", 204}}, {{"status", 204}, {"body", nullptr}}},
        {"302 is not followed", {{"status", 302}, {"headers", {{"Location", "/api/dravo/document-spaces"}}}, {"bodyJson", {{"moved", true}}}},
         {{"status", 302}, {"body", {{"moved", true}}}}},
        {"gzip", {{"bodyJson", {{"zipped", 1}}}, {"gzip", true}}, {{"status", 200}, {"body", {{"zipped", 1}}}}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        s_gateway->clear();
        s_gateway->script("GET", "/api/dravo/document-spaces", json::array({row.reply}));
        auto run = invoke({request({{"method", "GET"}, {"path", "/api/dravo/document-spaces"}})});
        EXPECT_EQ(run.answers[0], json({{"ok", row.answer}}));
        // For the 302 row a second request would mean that the Location header had been followed.
        EXPECT_EQ(s_gateway->requests().size(), 1u);
    }
    s_gateway->clear();
    // The reply is cut after 10 of its 100 characters. The part that arrived must not be returned
    // as a message, since the caller could not tell that it is incomplete.
    s_gateway->script("GET", "/api/dravo/document-spaces", json::array({{{"body", std::string(100, 'x')}, {"truncateAt", 10}}}));
    auto cut = invoke({request({{"method", "GET"}, {"path", "/api/dravo/document-spaces"}})});
    EXPECT_EQ(cut.answers[0], json({{"error", "read native Dravo response failed"}}));

    // A body past 100 MiB is refused: a declared length before the body is read, one without as it streams in.
    for (bool const chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "streamed" : "declared");
        s_gateway->clear();
        // 65536 bytes times 1600 is exactly 104857600, the limit, so the 1601st repeat takes the
        // body one block past it.
        s_gateway->script("GET", "/api/dravo/document-spaces",
                          json::array({{{"bodyRepeat", {{"text", std::string(65536, 'x')}, {"count", 1601}}}, {"chunked", chunked}}}));
        // The ping shares the process with the oversized download, so its answer shows that the
        // refusal did not bring the process down.
        auto big = invoke({request({{"method", "GET"}, {"path", "/api/dravo/document-spaces"}}),
                           {{"cmd", "ping"}, {"args", json::object()}}});
        EXPECT_EQ(big.answers[0], json({{"error", "native Dravo response is larger than 104857600 bytes"}}));
        EXPECT_EQ(big.answers[1], json({{"ok", "pong"}}));
    }
}

TEST_F(KnowledgeCommands, RefusalsSendNothing)
{
    std::string const uuid = "0123abcd-4567-89ef-abcd-0123456789ab";
    struct Row {
        json args;
        char const* error;
    };
    // Each row breaks one rule, and the default base and token from request() keep the rest valid.
    // An empty JSON array still counts as a body for HEAD. The line break in the idempotency key
    // is refused because it would end the header early and start another one.
    Row const rows[] = {
        {{{"method", "GET"}, {"path", "/api/dravo/documents/" + uuid + "/"}}, "unsupported knowledge Dravo request"},
        {{{"method", "POST"}, {"path", "/api/dravo/document-namespaces?x=1"}}, "unsupported knowledge Dravo request"},
        {{{"method", "GET"}, {"path", "/api/dravo/documents/%2e%2e"}}, "unsupported knowledge Dravo request"},
        {{{"method", "GET"}, {"path", "/api/dravo/document-access"}, {"authorization", "bearer t"}}, "invalid Dravo authorization"},
        {{{"method", "GET"}, {"path", "/api/dravo/document-access"}, {"jsonBody", {{"a", 1}}}},
         "Dravo GET/HEAD request cannot contain a JSON body"},
        {{{"method", "HEAD"}, {"path", "/api/dravo/documents/" + uuid + "/content"}, {"jsonBody", json::array()}},
         "Dravo GET/HEAD request cannot contain a JSON body"},
        {{{"method", "GET"}, {"path", "/api/dravo/document-access"}, {"gatewayBase", "ftp://127.0.0.1"}},
         "unsupported knowledge gateway base URL"},
        {{{"method", "POST"}, {"path", "/api/dravo/document-namespaces"}, {"idempotencyKey", "a\r\nb"}},
         "invalid Dravo idempotency key"},
    };
    std::vector<json> calls;
    for (auto const& row : rows)
        calls.push_back(request(row.args));
    auto run = invoke(calls);
    // Answers come back in call order, so index i pairs a row with its own answer.
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(run.answers[i], json({{"error", rows[i].error}})) << rows[i].args.dump();
    // Counted once after all the rows: a single request from any of them would fail the test.
    EXPECT_EQ(s_gateway->requests().size(), 0u);
}

TEST_F(KnowledgeCommands, SearchScopesCarryRisingExecutionIdsAndTheIdempotencyKey)
{
    // The method is lower-case and the key is padded, so the checks below also show that both are
    // normalised for this route.
    auto const scope = request({{"method", "post"}, {"path", "/api/dravo/knowledge-search-scopes"}, {"jsonBody", {{"q", "x"}}},
                                {"idempotencyKey", "  key-1  "}});
    // A key made only of spaces counts as no key, and the search request must then carry no
    // Idempotency-Key header.
    auto run = invoke({scope, request({{"method", "POST"}, {"path", "/api/morvik-kb/kb/search"}, {"idempotencyKey", "   "}})});
    // A second process repeats the scope call, to show where its counter starts.
    auto second = invoke({scope});
    std::vector<std::uint64_t> sequence;
    for (auto const& sent : s_gateway->requests()) {
        // Requests are told apart by path, not position, because the first run sends two calls
        // whose order of arrival is not fixed.
        if (sent["path"] == "/api/morvik-kb/kb/search") {
            EXPECT_FALSE(header_of(sent, "X-Execution-ID"));
            EXPECT_FALSE(header_of(sent, "Idempotency-Key"));
            continue;
        }
        EXPECT_EQ(sent["body"], R"({"q":"x"})");
        EXPECT_EQ(header_of(sent, "Content-Type"), "application/json");
        EXPECT_EQ(header_of(sent, "Idempotency-Key"), "key-1");
        std::smatch match;
        auto const id = header_of(sent, "X-Execution-ID").value_or("");
        // Only the last number is captured, as it is the counter. The assertion stops the test on
        // a mismatch, because match[1] would then be empty and stoull would throw.
        ASSERT_TRUE(std::regex_match(id, match, std::regex(R"(desktop-knowledge-scope-\d+-\d+-(\d+))"))) << id;
        sequence.push_back(std::stoull(match[1]));
    }
    ASSERT_EQ(sequence.size(), 2u);
    EXPECT_EQ(sequence[0], 0u) << "the first identifier of a process carries 0";
    EXPECT_EQ(sequence[1], 0u) << "each kelvo-invoke is a new process";

    // Both calls now share one process and therefore one counter.
    auto both = invoke({scope, scope});
    std::vector<std::uint64_t> rising;
    // The gateway was not cleared, so this list still holds the three earlier requests. The search
    // request has no id, fails the match and drops out, which leaves two old scope numbers
    // followed by two new ones.
    for (auto const& sent : s_gateway->requests()) {
        std::smatch match;
        auto const id = header_of(sent, "X-Execution-ID").value_or("");
        if (std::regex_match(id, match, std::regex(R"(desktop-knowledge-scope-\d+-\d+-(\d+))")))
            rising.push_back(std::stoull(match[1]));
    }
    // Must hold before the next line, which steps two places into the vector.
    ASSERT_EQ(rising.size(), 4u);
    // The two new requests may arrive in either order, for example 1 before 0, so they are sorted
    // before being compared. The two old zeros at the front are left alone.
    std::sort(rising.begin() + 2, rising.end());
    EXPECT_EQ(rising[3], rising[2] + 1);
}

TEST_F(KnowledgeCommands, UploadOperationsAnswerNullOrTheirTexts)
{
    // These commands take only an id, so the gateway defaults of call() are not needed.
    auto op = [](char const* command, std::string const& id) {
        return json{{"cmd", command}, {"args", {{"operationId", id}}}};
    };
    std::string const id = "upload-0123456789abcdef";
    // The valid id has 23 characters. The refused ones fail on length, with 5 and 161 characters,
    // and begin and end give the same error text.
    auto run = invoke({op("knowledge_upload_operation_begin", id), op("knowledge_upload_operation_cancel", id),
                       op("knowledge_upload_operation_end", id), op("knowledge_upload_operation_begin", "short"),
                       op("knowledge_upload_operation_end", std::string(161, 'a'))});
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(run.answers[i], json({{"ok", nullptr}}));
    EXPECT_EQ(run.answers[3], json({{"error", "invalid knowledge upload operation id"}}));
    EXPECT_EQ(run.answers[4], json({{"error", "invalid knowledge upload operation id"}}));
}

TEST_F(KnowledgeCommands, AnUnansweredRequestTimesOutAfterSixtySeconds)
{
    // The gateway accepts the request but never answers it, so only the client's own time limit
    // can end the call.
    s_gateway->script("GET", "/api/dravo/document-access", json::array({{{"noReply", true}}}));
    auto const start = std::chrono::steady_clock::now();
    // The process gets the wait scale through its environment, and the bound below uses the same
    // scale, so the two stay in step.
    auto run = invoke({request({{"method", "GET"}, {"path", "/api/dravo/document-access"}})},
                      test_support::scaled_wait_env());
    EXPECT_EQ(run.answers[0], json({{"error", "native Dravo request failed: timeout"}}));
    // Only a lower bound is checked: a slow machine may take longer, but an answer before the
    // limit would mean that the wait was cut short.
    EXPECT_GE(std::chrono::steady_clock::now() - start, test_support::scaled(std::chrono::seconds(60)));
    // Nothing is expected to listen on port 1, so the connection fails at once and is reported as
    // "network", not "timeout".
    auto refused = invoke({request({{"method", "GET"}, {"path", "/api/dravo/document-access"}, {"gatewayBase", "http://127.0.0.1:1"}})});
    EXPECT_EQ(refused.answers[0], json({{"error", "native Dravo request failed: network"}}));
}

TEST_F(KnowledgeCommands, ObjectStorageRequestsCarryTheirBytesAndHonourACancelBeforeSending)
{
    std::string const id = "upload-cancelled-early";
    // The null contentType and jsonBody count as absent: the bytes are not seen as a second body,
    // and the content type falls back to application/octet-stream.
    auto const chunk = call("knowledge_object_storage_request",
                            {{"method", "put"}, {"path", "/api/dravo/v1/upload-sessions/s1/chunks?offset=0012"},
                             {"binaryBody", {0, 1, 255}}, {"contentType", nullptr}, {"jsonBody", nullptr}});
    // A copy of the chunk that differs only in its operation id, so the id alone explains the
    // different answer.
    auto cancelled = chunk;
    cancelled["args"]["operationId"] = id;
    // The begin comes first because an id that was never begun is refused with another error; the
    // cancel must then already be in force when the last call checks it.
    auto run = invoke({chunk, {{"cmd", "knowledge_upload_operation_begin"}, {"args", {{"operationId", id}}}},
                       {{"cmd", "knowledge_upload_operation_cancel"}, {"args", {{"operationId", id}}}}, cancelled});
    EXPECT_EQ(run.answers[0], json({{"ok", {{"status", 200}, {"body", {{"ok", true}}}}}}));
    EXPECT_EQ(run.answers[3], json({{"error", "knowledge_upload_cancelled"}}));
    auto const sent = s_gateway->requests();
    ASSERT_EQ(sent.size(), 1u) << "the cancelled request sent nothing";
    // Base64 of the three bytes 0, 1 and 255, which shows that the zero byte did not end the body
    // and that 255 was not re-encoded.
    EXPECT_EQ(sent[0]["bodyBase64"], "AAH/");
    EXPECT_EQ(test_support::recorded_header(sent[0], "Content-Type"), "application/octet-stream");
}

TEST_F(KnowledgeCommands, ASignedPartGoesToTheObjectStoreOverTls)
{
    test_support::TempDir certificates("kelvo-oss-tls");
    // The certificate has to cover the host name used in the URL below, and its ca.pem is handed
    // to the process so that it can verify the store.
    ASSERT_TRUE(test_support::make_test_certificate(certificates.path(), {"*.oss.localhost", "bucket.oss.localhost"}));
    auto store = FakeHttpService::start_fake("fake_object_store.mjs", FakeHttpService::Tls::Off,
                                             "--tls-dir=" + certificates.path().string());
    ASSERT_TRUE(store);
    auto const url = "https://bucket.oss.localhost:" + std::to_string(store->https_port()) + "/k?partNumber=1&Signature=s";
    // The suffix in the environment matches the host bucket.oss.localhost. No gateway base or
    // authorization is passed, since the signed URL already says where the part goes.
    auto run = invoke({{{"cmd", "knowledge_oss_upload_part"},
                        {"args", {{"signedUrl", url}, {"method", "PUT"}, {"headers", {{"Content-Type", "application/pdf"}}},
                                  {"binaryBody", {104, 105}}}}}},
                      {{"KELVO_OSS_HOST_SUFFIX", ".oss.localhost"}, {"KELVO_HTTP_CA_FILE", (certificates.path() / "ca.pem").string()}});
    // The etag keeps the quotes the store sent, seen here escaped inside the JSON text.
    EXPECT_NE(run.lines[0].find(R"("ok":{"status":200,"etag":"\"49f68a5c8493ec2c0bf489821c21fc3b\"","body":""})"), std::string::npos)
        << run.lines[0];
    auto const sent = store->requests();
    ASSERT_EQ(sent.size(), 1u);
    // The signed query must arrive unchanged and in the same order.
    EXPECT_EQ(sent[0]["target"], "/k?partNumber=1&Signature=s");
    // The numbers 104 and 105 from binaryBody are the characters "hi".
    EXPECT_EQ(sent[0]["body"], "hi");
    EXPECT_EQ(test_support::recorded_header(sent[0], "content-type"), "application/pdf");
}

TEST_F(KnowledgeCommands, ADownloadLandsOnlyWithinTheWorkspaceOrTheDataFolders)
{
    test_support::TempDir root("kelvo-download-roots");
    auto const ws = root / "ws";
    auto const outside = root / "outside";
    auto const home = root / "home";
    for (auto const& folder : {ws, outside, home / ".kelvo-templates"})
        std::filesystem::create_directories(folder);
    // These two files hold known text, so the checks at the end can tell whether a refused
    // download overwrote them.
    std::ofstream(outside / "secret.txt") << "secret";
    std::ofstream(home / ".bashrc") << "rc";
    // Both links sit inside the workspace but lead out of it, so comparing path prefixes alone
    // would let them through.
    std::filesystem::create_directory_symlink(outside, ws / "link-dir");
    std::filesystem::create_symlink(outside / "secret.txt", ws / "link-file.txt");

    std::string const uuid = "0123abcd-4567-89ef-abcd-0123456789ab";
    std::string const path = "/api/dravo/documents/" + uuid + "/content";
    // The calls run at once, so either download may take either reply.
    s_gateway->script("GET", path, json::array({{{"body", "pdf bytes"}, {"gzip", true}}, {{"body", "pdf bytes"}}}));
    struct Row {
        char const* name;
        std::string destination;
        json answer;
    };
    json const denied{{"error", "renderer fs write access denied"}};
    // Destinations are judged by where they really end. "/new/../../outside/x.txt" leaves the
    // workspace although "new" does not exist yet, and a link to a folder is followed before the
    // check. A link as the final file, and a relative path, have their own error texts. Missing
    // folders are created only for an allowed destination.
    Row const rows[] = {
        {"new folders in the workspace", (ws / "sub/new/r.pdf").string(), {{"ok", nullptr}}},
        {"the data folder", (home / ".kelvo-templates/r.pdf").string(), {{"ok", nullptr}}},
        {"outside", (outside / "secret.txt").string(), denied},
        {"climbing out", ws.string() + "/../outside/secret.txt", denied},
        {"through a folder link", (ws / "link-dir/secret.txt").string(), denied},
        {"the home folder", (home / ".bashrc").string(), denied},
        {"new folders outside", (outside / "fresh/x.txt").string(), denied},
        {"climbing out of a new folder", ws.string() + "/new/../../outside/x.txt", denied},
        {"a file link", (ws / "link-file.txt").string(), {{"error", "download target is a symbolic link"}}},
        {"relative", "r.pdf", {{"error", "download target path must be absolute"}}},
    };
    // The first call sets the workspace root that the downloads are checked against, so the answer
    // to row i is found at i + 1.
    std::vector<json> calls{{{"cmd", "renderer_fs_set_workspace_root"}, {"args", {{"path", ws.string()}}}}};
    for (auto const& row : rows)
        calls.push_back(call("knowledge_dravo_download_to_file", {{"method", "GET"}, {"path", path}, {"destinationPath", row.destination}}));
    // HOME is given here, so invoke() does not replace it and the template folder lies under the
    // home built above.
    auto run = invoke(calls, {{"HOME", home.string()}, {"XDG_DATA_HOME", (home / "data").string()}});
    ASSERT_EQ(run.answers.size(), calls.size());
    for (std::size_t index = 0; index < std::size(rows); ++index)
        EXPECT_EQ(run.answers[index + 1], rows[index].answer) << rows[index].name;

    // Both replies decode to the same text, so it does not matter which download received the gzip
    // one.
    EXPECT_EQ(test_support::file_text(ws / "sub/new/r.pdf"), "pdf bytes");
    EXPECT_EQ(test_support::file_text(home / ".kelvo-templates/r.pdf"), "pdf bytes");
    // A single entry means that no partial or temporary file was left beside the download.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ws / "sub/new"), std::filesystem::directory_iterator()), 1);
    EXPECT_EQ(test_support::file_text(outside / "secret.txt"), "secret");
    EXPECT_EQ(test_support::file_text(home / ".bashrc"), "rc");
    // Only secret.txt remains, so the refused "fresh" folder was not created either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), std::filesystem::directory_iterator()), 1);
    // The three entries are the two links and "sub"; a fourth would be the "new" folder of a
    // refused path.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ws), std::filesystem::directory_iterator()), 3);
    EXPECT_EQ(s_gateway->requests().size(), 2u) << "a refused destination sends nothing";
}

} // namespace
