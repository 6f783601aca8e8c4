// The install re-check against the usage-service fake: the request it sends, the reply it accepts, and the
// callback as the install step calls it from a blocking thread while the request runs on the runtime.
#include "auth/corvenath/tovrel_api/template_archive_staging.h"

#include "runtime/run_blocking.h"
#include "runtime/runtime.h"
#include "support/fake_http_service.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>

using namespace auth_corvenath;
using test_support::TempDir;
using test_support::FakeHttpService;
using test_support::recorded_header;
namespace fs = std::filesystem;

namespace {

class TemplateInstallRecheckCalls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_service = FakeHttpService::start_fake("fake_marketplace.mjs").release();
        ASSERT_NE(s_service, nullptr);
    }
    static void TearDownTestSuite() { delete s_service; }
    void SetUp() override { s_service->clear(); }

    // A record whose enterprise members match what the scripted download records below carry.
    static TemplatePackageInstallRecheck record_for(std::string const& template_id, std::string const& sha256)
    {
        Json const metadata{{"enterpriseTemplateId", template_id}, {"enterpriseVersionId", "version-1"},
                            {"enterpriseCompanyId", "company-1"}, {"enterpriseContentHash", "content-1"}};
        return *TemplatePackageInstallRecheck::from_metadata(metadata, sha256, "package-1", "manifest-1");
    }

    static std::expected<void, std::string> request(TemplateRecheckRequest request, TemplatePackageInstallRecheck const& record)
    {
        if (!request.base)
            request.base = s_service->http_base();
        if (request.token.empty())
            request.token = " tok-recheck ";
        return revalidate_template_package_install(request, record);
    }

    static inline FakeHttpService* s_service = nullptr;
};

} // namespace

TEST_F(TemplateInstallRecheckCalls, SendsOneFreshOperationWithoutIdempotencyKey)
{
    s_service->script("POST", "/api/tovrel/templates/a+b%2Fc/download",
                      Json::array({{{"bodyJson", {{"data", {{"template_id", "a b/c"}, {"version_id", "version-1"},
                                                            {"company_id", "company-1"}, {"content_hash", "content-1"},
                                                            {"source_state", "published"},
                                                            {"package_blob", {{"sha256", "s1"},
                                                                              {"package_digest", "package-1"},
                                                                              {"dependency_manifest_digest", "manifest-1"}}}}}}},
                                    {"repeat", true}}}));
    auto const record = record_for("a b/c", "s1");
    TemplateRecheckRequest const with_headers{
        .headers = ForwardedHeaders{{"Idempotency-Key", "k1"}, {"IDEMPOTENCY-KEY", "k2"}, {" Idempotency-Key ", "k3"},
                                  {"Idempotency-Key\t", "k4"}, {"x-corvenath-user-id", "u1"}},
        .execution_id = "exec-1"};
    ASSERT_TRUE(request(with_headers, record));
    ASSERT_TRUE(request(TemplateRecheckRequest{}, record));

    auto const posts = s_service->requests_to("/api/tovrel/templates/a+b%2Fc/download");
    ASSERT_EQ(posts.size(), 2u) << "one attempt each";
    std::regex const operation_id("installcheck_[0-9a-f]{32}");
    std::vector<std::string> ids;
    for (auto const& post : posts) {
        EXPECT_EQ(post["method"], "POST");
        EXPECT_EQ(post["target"], "/api/tovrel/templates/a+b%2Fc/download") << "the id form-encoded, its slash escaped";
        auto const body = Json::parse(post["body"].get<std::string>());
        ASSERT_EQ(body.size(), 1u) << body;
        ids.push_back(body["operation_id"]);
        EXPECT_TRUE(std::regex_match(ids.back(), operation_id)) << ids.back();
        EXPECT_FALSE(recorded_header(post, "Idempotency-Key"));
        EXPECT_EQ(recorded_header(post, "Authorization"), "Bearer tok-recheck");
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_EQ(recorded_header(posts[0], "x-corvenath-user-id"), "u1");
    EXPECT_EQ(recorded_header(posts[0], "X-Execution-ID"), "exec-1");
}

TEST_F(TemplateInstallRecheckCalls, RefusalsAndServiceAnswers)
{
    s_service->script("POST", "/api/tovrel/templates/t-capital/download",
                      Json::array({{{"bodyJson", {{"data", {{"template_id", "t-capital"}, {"source_state", "Published"}}}}}}}));
    s_service->script("POST", "/api/tovrel/templates/t-denied/download",
                      Json::array({{{"status", 403}, {"bodyJson", {{"error", {{"message", "denied"}}}}}}}));
    struct Row {
        char const* template_id;
        char const* token;
        char const* error;
    };
    Row const rows[] = {
        {"t-capital", "tok", "template.package.authorization_changed"},
        {"t-denied", "tok", "Corvenath Tovrel template request failed: denied (HTTP 403)"},
        {"..", "tok", "unsupported Tovrel template path: /api/tovrel/templates/../download"},
        {"t1", "  ", "Corvenath auth token is empty"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.template_id);
        auto const done = request(TemplateRecheckRequest{.token = row.token}, record_for(row.template_id, "s"));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), row.error);
    }
    for (auto const& seen : s_service->requests())
        EXPECT_NE(seen["path"].get<std::string>().find("/api/tovrel/templates/t"), std::string::npos) << seen["path"];
}

TEST_F(TemplateInstallRecheckCalls, InstallStepCallsTheCallbackFromItsBlockingThread)
{
    auto runtime = runtime::Runtime::create();
    TempDir cache("kelvo-install-task");
    s_service->script("POST", "/api/tovrel/templates/t-ok/download",
                      Json::array({{{"bodyJson", {{"data", {{"template_id", "t-ok"}, {"version_id", "version-1"},
                                                            {"company_id", "company-1"}, {"content_hash", "content-1"},
                                                            {"source_state", "published"},
                                                            {"package_blob", {{"sha256", "s-ok"}, {"package_digest", "package-1"},
                                                                              {"dependency_manifest_digest", "manifest-1"}}}}}}},
                                    {"repeat", true}}}));

    struct Row {
        char const* template_id;
        char const* error; // nullptr: installed
    };
    Row const rows[] = {{"t-ok", nullptr}, {"t-changed", "template.package.authorization_changed"}};
    for (auto const& row : rows) {
        SCOPED_TRACE(row.template_id);
        auto const record = record_for(row.template_id, "s-ok");
        int calls = 0;
        fs::path staged;
        // A stand-in for the install step: it checks the archive, calls the re-check once before it would commit,
        // and stops with its error.
        TemplateInstallStep const stub_install = [&](fs::path const& archive, TemplateInstallRecheckCallback const& recheck)
            -> std::expected<Json, std::string> {
            staged = archive;
            EXPECT_TRUE(fs::exists(archive));
            ++calls;
            if (auto checked = recheck(); !checked)
                return std::unexpected(std::move(checked.error()));
            return Json{{"installed", true}};
        };
        auto const installed = runtime::run_blocking(*runtime, [&] {
            return run_template_install_task(
                TemplateInstallTask{.runtime = *runtime,
                                    .app_cache = cache.path().string(),
                                    .archive_bytes = "PK archive",
                                    .record = record,
                                    .request = {.base = s_service->http_base(), .token = "tok"},
                                    .assert_current_identity = [] { return std::expected<void, std::string>(); }},
                stub_install);
        });
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(fs::exists(staged.parent_path())) << "staging folder removed";
        if (row.error) {
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error(), row.error);
        } else {
            ASSERT_TRUE(installed) << installed.error();
            EXPECT_EQ(*installed, (Json{{"installed", true}}));
        }
    }

    // An identity that changed before the install stops it before anything is staged or sent.
    s_service->clear();
    auto const record = record_for("t-ok", "s-ok");
    bool staged_anything = false;
    auto const stopped = run_template_install_task(
        TemplateInstallTask{.runtime = *runtime, .app_cache = cache.path().string(), .archive_bytes = "PK",
                            .record = record, .request = {.base = s_service->http_base(), .token = "tok"},
                            .assert_current_identity = [] {
                                return std::expected<void, std::string>(std::unexpected(std::string("template.package.identity_changed")));
                            }},
        [&](fs::path const&, TemplateInstallRecheckCallback const&) -> std::expected<Json, std::string> {
            staged_anything = true;
            return Json();
        });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "template.package.identity_changed");
    EXPECT_FALSE(staged_anything);
    EXPECT_TRUE(s_service->requests().empty());
    runtime->shutdown();
}
