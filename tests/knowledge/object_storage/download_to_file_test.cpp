// Knowledge downloads: the allow-list, the destination and request checks, the texts of unsuccessful replies, and
// whole downloads from the fake gateway into real files.
#include "knowledge/object_storage/download_to_file.h"

#include "support/fake_http_service.h"
#include "support/file_text.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

namespace {

using namespace knowledge_object_storage;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpService;

// Mixes upper-case and lower-case hex digits on purpose, as the allow-list accepts both in the id
// while the rest of the path must match in exact case.
constexpr char UUID[] = "0123ABCD-4567-89ef-abcd-0123456789AB";
std::string const DOCUMENT = std::string("/api/dravo/documents/") + UUID + "/content";
constexpr char BATCH[] = "/api/dravo/document-content:batch-download";

TEST(KnowledgeDownloadAllowList, TwoShapes)
{
    struct Row {
        char const* method;
        std::string path;
        bool allowed;
    };
    // The three malformed ids differ in kind: one digit short in the first group, one too many in
    // the last, and one of the right total length whose first hyphen sits a place too late (9-3
    // instead of 8-4), which a check of length and characters alone would pass. A document path
    // may carry a query, but not one with "%2E" or ".."; the batch path takes an empty query and
    // refuses "x=1".
    Row const rows[] = {
        {"GET", DOCUMENT, true},
        {"GET", DOCUMENT + "?version=3", true},
        {"GET", DOCUMENT + "/", false},
        {"GET", DOCUMENT + "#frag", false},
        {"GET", DOCUMENT + "?v=%2E", false},
        {"GET", DOCUMENT + "?v=..", false},
        {"GET", "/API/dravo/documents/" + std::string(UUID) + "/content", false},
        {"GET", "/api/dravo/documents/" + std::string(UUID).substr(1) + "/content", false},
        {"GET", "/api/dravo/documents/" + std::string(UUID) + "0/content", false},
        {"GET", "/api/dravo/documents/0123ABCD4-567-89ef-abcd-0123456789AB/content", false},
        {"HEAD", DOCUMENT, false},
        {"POST", DOCUMENT, false},
        {"POST", BATCH, true},
        {"POST", std::string(BATCH) + "?", true},
        {"POST", std::string(BATCH) + "?x=1", false},
        {"GET", BATCH, false},
        {"HEAD", BATCH, false},
        {"POST", "/api/dravo/", false},
    };
    for (auto const& row : rows)
        EXPECT_EQ(is_allowed_knowledge_dravo_download_request(row.method, row.path), row.allowed) << row.method << " " << row.path;
}

TEST(KnowledgeDownloadErrors, CodesStatusesAndMessages)
{
    struct Row {
        std::uint16_t status;
        json body;
        std::string error;
    };
    // Ends just before the status number, so a row completes it with its own, such as "404}".
    std::string const connection = R"({"code":"ENTERPRISE_STORAGE_CONNECTION_FAILED","message":"企业自有存储连接失败，请联系企业管理员处理","status":)";
    // Codes are compared without regard to case or surrounding blanks. A code inside "error" goes
    // before the outer one even when it is not a string: with the number 7 there, AUTH_FAILED is
    // ignored and the plain message "denied" is shown. An unknown code with status 500 gives the
    // service-unavailable text, while "Service Unavailable" with status 400 stays a plain message.
    // An empty message is kept as it is, but one that is not a string becomes "request failed".
    Row const rows[] = {
        {404, {{"error", {{"code", "document_content_unavailable"}}}}, connection + "404}"},
        {200, {{"code", "  tls_failed "}}, connection + "200}"},
        {403, {{"code", "AUTH_FAILED"}},
         R"({"code":"ENTERPRISE_STORAGE_CREDENTIALS_INVALID","message":"企业自有存储凭证已过期，请联系企业管理员处理","status":403})"},
        {403, {{"code", "AUTH_FAILED"}, {"error", {{"code", 7}}}, {"message", "denied"}}, "native Dravo download failed: HTTP 403: denied"},
        {409, {{"error", {{"code", "Enterprise_Storage_Migration_In_Progress"}}}},
         R"({"code":"ENTERPRISE_STORAGE_MIGRATION_IN_PROGRESS","message":"企业存储正在迁移维护中，请稍后重试","status":409})"},
        {503, {{"message", "Service Unavailable"}},
         R"({"code":"KNOWLEDGE_SERVICE_UNAVAILABLE","message":"知识库服务暂时不可用，请稍后重试","status":503})"},
        {500, {{"code", "SOMETHING_ELSE"}}, R"({"code":"KNOWLEDGE_SERVICE_UNAVAILABLE","message":"知识库服务暂时不可用，请稍后重试","status":500})"},
        {400, {{"message", "Service Unavailable"}}, "native Dravo download failed: HTTP 400: Service Unavailable"},
        {404, {{"message", ""}}, "native Dravo download failed: HTTP 404: "},
        {400, {{"message", 5}}, "native Dravo download failed: HTTP 400: request failed"},
        {401, {{"detail", "token expired"}}, "native Dravo download failed: HTTP 401: token expired"},
        {402, {{"error", {{"message", "pay"}}}}, "native Dravo download failed: HTTP 402: pay"},
        {418, json::array({1}), "native Dravo download failed: HTTP 418: request failed"},
        {418, {{"code", "   "}}, "native Dravo download failed: HTTP 418: request failed"},
    };
    for (auto const& row : rows)
        EXPECT_EQ(knowledge_download_response_error(row.status, row.body), row.error) << row.body.dump();
}

// One fake gateway serves the whole suite, while the temporary folder and the access grants are
// new for each test.
class KnowledgeDownloads : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Ownership passes to the static pointer, and TearDownTestSuite deletes it.
        s_gateway = FakeHttpService::start_fake("fake_knowledge_gateway.mjs").release();
        ASSERT_NE(s_gateway, nullptr);
    }
    static void TearDownTestSuite() { delete s_gateway; }
    // Clearing the shared gateway keeps one test's requests out of the next, which the exact
    // request counts below depend on. The temporary folder is granted as a write root because the
    // download checks its destination against these grants.
    void SetUp() override
    {
        s_gateway->clear();
        (void)m_access.grants().with_locked([&](RendererFsGrants& grants) { grants.workspace_write_roots.insert(m_dir.path().string()); });
    }

    // The blanks around path, method and authorization and the lower-case "get" are deliberate:
    // each download built from this request also relies on their being trimmed and normalized
    // before the checks.
    KnowledgeDownloadRequest request(std::filesystem::path const& destination) const
    {
        return {.gateway_base = s_gateway->http_base(), .path = " " + DOCUMENT + " ", .method = " get ",
                .authorization = " Bearer tok ", .idempotency_key = {}, .json_body = {}, .destination_path = destination.string()};
    }
    // The short read timeout lets the stalled and silent replies fail after half a second. Success
    // and failure share one string, so that rows can compare it directly.
    std::string download(KnowledgeDownloadRequest const& request)
    {
        auto done = knowledge_dravo_download_to_file(m_access, request, KnowledgeDownloadOptions{.read_timeout = 500ms});
        return done ? "done" : done.error();
    }
    // Lists one level only, sorted because the iterator's order is not fixed; a leftover temporary
    // beside the destination would show up here.
    std::vector<std::string> folder_names(std::filesystem::path const& folder) const
    {
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    test_support::TempDir m_dir{"kelvo-download"};
    RendererFsAccess m_access;
    static inline FakeHttpService* s_gateway = nullptr;
};

TEST_F(KnowledgeDownloads, AGzipBodyLandsWholeInNewFolders)
{
    // 200,003 bytes that compress very well; the different tail makes a body cut short or repeated
    // show up in the comparison.
    std::string const body = std::string(200'000, 'p') + "end";
    s_gateway->script("GET", DOCUMENT, json::array({{{"body", body}, {"gzip", true}}}));
    // Neither "new" nor "dir" exists yet, so the download has to create both.
    auto const destination = m_dir / "new/dir/r.pdf";
    EXPECT_EQ(download(request(destination)), "done");
    EXPECT_EQ(test_support::file_text(destination), body);
    EXPECT_EQ(folder_names(m_dir / "new/dir"), std::vector<std::string>{"r.pdf"});
    auto const sent = s_gateway->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "GET");
    // The request held " Bearer tok ", so the blanks are gone by the time it is sent.
    EXPECT_EQ(test_support::recorded_header(sent[0], "Authorization"), "Bearer tok");
    EXPECT_EQ(test_support::recorded_header(sent[0], "Accept"), "application/octet-stream, application/zip, */*");
    EXPECT_NE(test_support::recorded_header(sent[0], "Accept-Encoding").value_or("").find("gzip"), std::string::npos);
}

TEST_F(KnowledgeDownloads, AnExistingFileIsReplacedWholeOrKept)
{
    auto const destination = m_dir / "r.pdf";
    struct Row {
        char const* name;
        json reply;
        std::string result;
        std::string left;
    };
    // An empty 204 counts as success and leaves an empty file in place of the old one. The
    // redirect has no body, so nothing follows the colon in its error. In the broken and stalled
    // bodies the status was good and bytes had begun to arrive, yet the old file must survive. The
    // large error body declares 1000 x 800,000 = 800,000,000 bytes and is refused on that length,
    // over the bound of 100 x 1024 x 1024 = 104,857,600.
    Row const rows[] = {
        {"replaced", {{"body", "new content"}}, "done", "new content"},
        {"empty 204", {{"status", 204}}, "done", ""},
        {"404 storage code", {{"status", 404}, {"bodyJson", {{"error", {{"code", "document_content_unavailable"}}}}}},
         R"({"code":"ENTERPRISE_STORAGE_CONNECTION_FAILED","message":"企业自有存储连接失败，请联系企业管理员处理","status":404})", "old"},
        {"503 text", {{"status", 503}, {"body", "Service Unavailable"}},
         R"({"code":"KNOWLEDGE_SERVICE_UNAVAILABLE","message":"知识库服务暂时不可用，请稍后重试","status":503})", "old"},
        {"400 text", {{"status", 400}, {"body", "Service Unavailable"}}, "native Dravo download failed: HTTP 400: Service Unavailable", "old"},
        {"401 detail", {{"status", 401}, {"bodyJson", {{"detail", "expired"}}}}, "native Dravo download failed: HTTP 401: expired", "old"},
        {"302 not followed", {{"status", 302}, {"headers", {{"Location", "/x"}}}}, "native Dravo download failed: HTTP 302: ", "old"},
        {"broken body", {{"body", std::string(5000, 'n')}, {"truncateAt", 1000}}, "read native Dravo download response failed", "old"},
        {"stalled body", {{"body", std::string(5000, 'n')}, {"hangAt", 10}}, "read native Dravo download response failed", "old"},
        {"broken error body", {{"status", 500}, {"body", std::string(5000, 'n')}, {"truncateAt", 10}},
         "read native Dravo download error response failed", "old"},
        {"declared 800 MB error body", {{"status", 500}, {"bodyRepeat", {{"text", std::string(1000, 'e')}, {"count", 800'000}}}},
         "read native Dravo download error response failed: declared Content-Length 800000000 is over the 104857600-byte bound",
         "old"},
        {"no head", {{"noReply", true}}, "native Dravo download failed: timeout", "old"},
        {"closed", {{"close", true}}, "native Dravo download failed: network", "old"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Written again for every row, since a successful row leaves other content behind.
        std::ofstream(destination) << "old";
        // Cleared before the new script, so that a reply left from the previous row cannot answer
        // this one.
        s_gateway->clear();
        s_gateway->script("GET", DOCUMENT, json::array({row.reply}));
        EXPECT_EQ(download(request(destination)), row.result);
        EXPECT_EQ(test_support::file_text(destination), row.left);
        EXPECT_EQ(folder_names(m_dir.path()), std::vector<std::string>{"r.pdf"}) << "no temporary sibling is left";
    }
}

TEST_F(KnowledgeDownloads, RefusalsTouchNothing)
{
    // The folder "sub" is never created by the test, so a refusal that came after the folders were
    // made would be seen at the end.
    auto const destination = m_dir / "sub/r.pdf";
    struct Row {
        char const* name;
        std::function<void(KnowledgeDownloadRequest&)> change;
        char const* error;
    };
    // Each row spoils one field of a request that is otherwise valid, so the error can come only
    // from that field. The blank token has the right scheme but nothing after it once trimmed.
    Row const rows[] = {
        {"trailing slash", [](auto& r) { r.path = DOCUMENT + "/"; }, "unsupported knowledge Dravo download request"},
        {"lower-case bearer", [](auto& r) { r.authorization = "bearer tok"; }, "invalid Dravo download authorization"},
        {"blank token", [](auto& r) { r.authorization = "Bearer   "; }, "invalid Dravo download authorization"},
        {"blank destination", [](auto& r) { r.destination_path = "   "; }, "download target path is required"},
        {"bare file name", [](auto& r) { r.destination_path = "r.pdf"; }, "download target path must be absolute"},
        {"ftp base", [](auto& r) { r.gateway_base = "ftp://127.0.0.1"; }, "unsupported knowledge gateway base URL"},
        {"idempotency key", [](auto& r) { r.idempotency_key = "a\nb"; }, "invalid Dravo download idempotency key"},
        {"GET body", [](auto& r) { r.json_body = Json{{"a", 1}}; }, "Dravo download GET/HEAD request cannot contain a JSON body"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto call = request(destination);
        row.change(call);
        EXPECT_EQ(download(call), row.error);
    }
    // Checked once after the loop, for all rows together: a refusal has to come before anything is
    // sent.
    EXPECT_TRUE(s_gateway->requests().empty());
    EXPECT_FALSE(std::filesystem::exists(m_dir / "sub"));
}

TEST_F(KnowledgeDownloads, ABatchIsPostedWithItsBodyAndKey)
{
    // The reply need not be a real archive, because the bytes are stored as they come.
    s_gateway->script("POST", BATCH, json::array({{{"body", "PK zip"}}}));
    auto call = request(m_dir / "batch.zip");
    call.method = "POST";
    call.path = BATCH;
    call.json_body = Json{{"documentIds", {UUID}}};
    // Padded on purpose: the header is expected without the blanks. The refusal table covers a key
    // with a line break inside, which trimming cannot mend.
    call.idempotency_key = "  key-7 ";
    EXPECT_EQ(download(call), "done");
    EXPECT_EQ(test_support::file_text(m_dir / "batch.zip"), "PK zip");
    auto const sent = s_gateway->requests();
    ASSERT_EQ(sent.size(), 1u);
    // Compared as text, so the body has to go out in the compact form that dump() gives.
    EXPECT_EQ(sent[0]["body"], json({{"documentIds", {UUID}}}).dump());
    EXPECT_EQ(test_support::recorded_header(sent[0], "Content-Type"), "application/json");
    EXPECT_EQ(test_support::recorded_header(sent[0], "Idempotency-Key"), "key-7");
}

TEST_F(KnowledgeDownloads, AFolderAtTheDestinationStays)
{
    // The inner folder makes the destination a folder with content, so its loss would be noticed
    // if the download cleared the way for its file.
    std::filesystem::create_directories(m_dir / "r.pdf/inner");
    // A good reply is scripted, so the refusal comes from what stands at the destination and not
    // from the gateway.
    s_gateway->script("GET", DOCUMENT, json::array({{{"body", "x"}}}));
    EXPECT_EQ(download(request(m_dir / "r.pdf")), "download target exists and is not a file");
    EXPECT_EQ(folder_names(m_dir.path()), std::vector<std::string>{"r.pdf"});
    EXPECT_TRUE(std::filesystem::is_directory(m_dir / "r.pdf/inner"));
}

TEST_F(KnowledgeDownloads, AFolderSwappedForALinkBeforeTheHeadSendsNothingOutside)
{
    // A separate temporary folder outside the granted root, which the link will point to.
    test_support::TempDir outside{"kelvo-download-decoy"};
    // The gateway keeps back the reply's head while this file exists, which gives the test a fixed
    // moment for the swap.
    auto const hold = m_dir / "hold";
    std::ofstream(hold) << "held";
    std::filesystem::create_directory(m_dir / "race");
    s_gateway->script("GET", DOCUMENT, json::array({{{"body", "payload"}, {"holdHeadWhile", hold.string()}}}));

    std::string result;
    // The download blocks until the head comes, so it runs on its own thread while this one swaps
    // the folder.
    std::thread downloading([&] {
        // The longer timeout is needed because the head is held for as long as the swap takes; the
        // half second of download() could run out first and give a timeout instead of the refusal.
        auto done = knowledge_dravo_download_to_file(m_access, request(m_dir / "race/deeper/r.pdf"),
                                                     KnowledgeDownloadOptions{.read_timeout = 20s});
        result = done ? "done" : done.error();
    });
    // The destination passed its check when the request went out; the folder is swapped before the head comes.
    bool const sent = test_support::wait_until([&] { return !s_gateway->requests_to(DOCUMENT).empty(); });
    // The real folder moves away and the link takes its name, so the same destination path now
    // leads outside. Both steps must be done before the hold file is removed, as that lets the
    // head through.
    std::filesystem::rename(m_dir / "race", m_dir / "original");
    std::filesystem::create_directory_symlink(outside.path(), m_dir / "race");
    std::filesystem::remove(hold);
    // The result is written by the other thread, so it may be read only after this.
    downloading.join();
    ASSERT_TRUE(sent);

    // The destination is checked again once the head has come; the check made before the request
    // would have let this through.
    EXPECT_EQ(result, "renderer fs write access denied");
    EXPECT_TRUE(std::filesystem::is_empty(outside.path())) << "nothing is written through the link";
    // The moved folder is empty too, so neither "deeper" nor a temporary was created in it before
    // the swap.
    EXPECT_TRUE(std::filesystem::is_empty(m_dir / "original"));
}

} // namespace
