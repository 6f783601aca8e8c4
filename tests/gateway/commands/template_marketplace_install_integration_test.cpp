// The marketplace install through the real kelvo-invoke: the fake Gateway answers the maintenance control
// requests from its "controls" table, the usage-service fake serves a v2 package built here and the install
// re-check. The full install with its frames, requests, files and trace; a reinstall the service no longer
// authorises; a reinstall raced by a saved edit; the refusals that come before what they guard; the demo setup; and
// installs killed at chosen write steps under the demo Gateway, each followed by a start that must settle them.
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/mcp_editable_config/identity_paths.h"
#include "logging/app_home.h"

#include "gateway/commands/gateway_invoke.h"
#include "gateway/commands/write_step_kills.h"
#include "support/fake_http_service.h"
#include "support/file_text.h"
#include "support/json_lines.h"
#include "support/nginx_server.h"
#include "support/package_corpus.h"
#include "support/sha256.h"
#include "support/base64.h"
#include "support/wait_scale.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

namespace template_marketplace_install_test {

using namespace gateway_commands_test;
namespace fs = std::filesystem;

Json const MARKET_IDENTITY { { "cloudIdentityRevision", 7 }, { "cloudAuthPhase", "authenticated" },
    { "cloudExternalUserId", "u1" }, { "cloudCompanyId", "c1" } };

Json market_grant(std::string const& state)
{
    Json grant { { "operationId", "$params.operationId" }, { "templateId", "$params.templateId" },
        { "templateInstanceId", "$params.templateInstanceId" }, { "operation", "$params.operation" },
        { "identityKey", "ik-secret" }, { "maintenanceToken", "mt-secret" }, { "state", state } };
    return Json::array({ { { "reply", grant } } });
}

Json const MARKET_CONTROLS { { "template.maintenance.check", Json::array({ { { "reply", Json::object() } } }) },
    { "template.maintenance.begin", market_grant("active") },
    { "template.maintenance.finish", market_grant("finished") } };

struct MarketPackage {
    std::string bytes;
    std::string sha256; // 64 hex digits
    std::string package_digest;
    std::string dependency_digest;
};

MarketPackage market_package(std::string const& markdown)
{
    std::map<std::string, std::string> files { { "TEMPLATE.md", markdown },
        { "template-dependencies.json", test_support::EMPTY_DEPENDENCIES } };
    auto const entries = test_support::package_entries(files);
    auto const zip = test_support::build_zip(entries);
    std::string bytes(zip.begin(), zip.end());
    return { bytes, sha256::sha256_hex(bytes), Json::parse(entries.front().bytes).value("package_digest", ""),
        "sha256:" + sha256::sha256_hex(test_support::EMPTY_DEPENDENCIES) };
}

// The service serves the package and a re-check record that matches it (or the given content hash).
// With `recheck_delay_ms` the re-check's answer comes that much later, so a test can act while it waits.
void serve_market(test_support::FakeHttpService& market, MarketPackage const& package,
    std::string const& content_hash = "content-1", int recheck_delay_ms = 0)
{
    market.script("GET", "/api/tovrel/templates/tpl-9/package",
        Json::array({ { { "bodyBase64", base64::encode(package.bytes) }, { "repeat", true } } }));
    market.script("POST", "/api/tovrel/templates/tpl-9/download",
        Json::array({ { { "bodyJson",
                            { { "data",
                                { { "template_id", "tpl-9" }, { "version_id", "v-3" }, { "company_id", "c1" },
                                    { "content_hash", content_hash }, { "source_state", "published" },
                                    { "package_blob",
                                        { { "sha256", package.sha256 }, { "package_digest", package.package_digest },
                                            { "dependency_manifest_digest", package.dependency_digest } } } } } } },
            { "delayHeadMs", recheck_delay_ms }, { "repeat", true } } }));
}

std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

Json market_install_args(std::string const& base, MarketPackage const& package)
{
    return Json { { "corvenathAuthBase", base }, { "token", "tok-secret-1" },
        { "path", "/api/tovrel/templates/tpl-9/package" }, { "targetTemplateId", "alpha" },
        // Spaces and upper case: the install compares the digest in its one canonical form.
        { "expectedSha256", " " + upper(package.sha256) + " " }, { "expectedPackageDigest", package.package_digest },
        { "expectedDependencyManifestDigest", package.dependency_digest },
        { "localMetadata",
            { { "authorUserId", "u1" }, { "enterpriseTemplateId", "tpl-9" }, { "enterpriseVersionId", "v-3" },
                { "enterpriseCompanyId", "c1" }, { "enterpriseContentHash", "content-1" } } } };
}

// The template root of the market identity below `home`.
fs::path market_template_root(fs::path const& home)
{
    mcp_editable_config::CloudIdentityCell cell;
    auto const snapshot = mcp_editable_config::parse_cloud_identity_snapshot(MARKET_IDENTITY);
    EXPECT_TRUE(snapshot && mcp_editable_config::begin_cloud_identity_transition(*snapshot, cell)
        && mcp_editable_config::confirm_cloud_identity_transition(*snapshot, cell));
    return mcp_editable_config::current_user_template_root(home / std::string(logging::app_data_dir_name()), cell)
        .value_or(fs::path());
}

class MarketplaceInstall : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_market = test_support::FakeHttpService::start_fake("fake_marketplace.mjs").release(); }
    static void TearDownTestSuite() { delete s_market; }

    void SetUp() override
    {
        ASSERT_NE(s_market, nullptr);
        s_market->clear();
        EXPECT_EQ(m_gateway.call("set_config_snapshot", { { "config", MARKET_IDENTITY } }).value("ok", Json(1)),
            Json(nullptr));
        m_root = market_template_root(m_gateway.home());
    }

    void serve(MarketPackage const& package, std::string const& content_hash = "content-1", int recheck_delay_ms = 0)
    {
        serve_market(*s_market, package, content_hash, recheck_delay_ms);
    }

    Json install_args(MarketPackage const& package) const { return market_install_args(s_market->http_base(), package); }

    [[nodiscard]] std::vector<std::string> control_names() const
    {
        std::vector<std::string> names;
        for (auto const& frame : m_gateway.control_frames())
            names.push_back(frame.value("name", ""));
        return names;
    }
    [[nodiscard]] std::vector<std::string> dotted_folders() const
    {
        std::vector<std::string> names;
        std::error_code ignored;
        for (auto const& entry : fs::directory_iterator(m_root, ignored))
            if (entry.path().filename().native().starts_with("."))
                names.push_back(entry.path().filename());
        return names;
    }

    static inline test_support::FakeHttpService* s_market = nullptr;
    GatewayInvoke m_gateway { Json { { "controls", MARKET_CONTROLS } }, GatewayMode::Running,
        test_support::scaled_wait_env() };
    fs::path m_root;
};

TEST_F(MarketplaceInstall, AnInstallChecksBeginsInstallsAndFinishes)
{
    auto const package = market_package("# Alpha\n");
    serve(package);
    auto const answer = m_gateway.call("corvenath_tovrel_template_package_install_v2", install_args(package));
    ASSERT_TRUE(answer.contains("ok")) << answer;
    auto const& installed = answer["ok"];
    EXPECT_EQ(installed["templateId"], "alpha");
    EXPECT_EQ(installed["templateMarkdown"], "# Alpha\n");
    EXPECT_EQ(installed["filePath"], (m_root / "alpha" / "TEMPLATE.md").string());
    std::string const instance = installed.value("templateInstanceId", "");
    EXPECT_TRUE(instance.starts_with("tinst_")) << instance;
    auto const text = std::ranges::find_if(m_gateway.texts(),
        [](std::string const& line) { return line.find("\"templateMarkdown\"") != std::string::npos; });
    ASSERT_NE(text, m_gateway.texts().end());
    EXPECT_NE(text->find(R"({"templateId":"alpha","templateInstanceId":")"), std::string::npos) << *text;
    EXPECT_NE(text->find(R"(","templateMarkdown":"# Alpha\n","dependencyManifest":{)"), std::string::npos) << *text;

    auto const check = m_gateway.control_frames("template.maintenance.check");
    ASSERT_EQ(check.size(), 1U);
    EXPECT_TRUE(check[0]["params"].value("operationId", "").starts_with("check_"));
    EXPECT_TRUE(check[0]["params"].value("templateInstanceId", "").starts_with("tinst_"));
    EXPECT_EQ(check[0]["params"]["operation"], "install");
    auto names = control_names();
    ASSERT_GE(names.size(), 3U);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
        (std::vector<std::string> { "template.maintenance.check", "template.maintenance.begin",
            "template.maintenance.finish" }));

    auto const requests = s_market->requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[1]["method"], "POST");
    EXPECT_FALSE(test_support::recorded_header(requests[1], "Idempotency-Key"));

    EXPECT_EQ(test_support::file_text(m_root / "alpha" / "TEMPLATE.md"), "# Alpha\n");
    EXPECT_TRUE(fs::exists(m_root / "alpha" / "template-local-metadata.json"));
    EXPECT_NE(test_support::file_text(m_root / "alpha" / "template-instance.json").find(instance), std::string::npos);
    auto const left = dotted_folders();
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(left[0], ".alpha.maintenance-completed.json");
    EXPECT_TRUE(fs::exists(m_gateway.home() / "cache")); // the staging folders went, their parent may stay
    // The connector check is scheduled after the finish, not awaited.
    EXPECT_TRUE(test_support::wait_until([&] {
        auto const now = control_names();
        return std::ranges::find(now, "template.connector.check") != now.end();
    }));

    m_gateway.finish();
    auto const logged = test_support::read_log_records(m_gateway.home());
    std::size_t started = 0;
    std::vector<std::string> ended;
    for (auto const& record : logged.records) {
        if (record.value("event", "") != "template.package.install.stage" || !record["data"]["stage"].is_string())
            continue;
        std::string const stage = record["data"]["stage"];
        if (!stage.starts_with("native."))
            continue;
        if (record.value("outcome", "") == "started")
            ++started;
        else
            ended.push_back(stage + " " + record.value("outcome", ""));
    }
    EXPECT_EQ(started, 8U);
    EXPECT_EQ(ended, std::vector<std::string> { "native.receipt_ready succeeded" });
    for (auto const& record : logged.records) {
        if (!record.contains("level"))
            continue;
        EXPECT_EQ(record.dump().find("tok-secret-1"), std::string::npos) << record.dump();
    }
}

// A real server in front of the service: nginx serves the package as a static file and hands every other
// request on to the fake.
TEST_F(MarketplaceInstall, AnInstallThroughNginxTakesItsStaticPackage)
{
    std::string const package_path = "/api/tovrel/templates/tpl-9/package";
    auto nginx = test_support::NginxServer::start("    location = " + package_path + " { }\n    location / { proxy_pass "
        + s_market->http_base() + "; }\n");
    if (!nginx && nginx.error() == "nginx is not installed")
        GTEST_SKIP() << test_support::NGINX_MISSING;
    ASSERT_TRUE(nginx) << nginx.error();
    auto const package = market_package("# Served\n");
    serve(package);
    test_support::write_file((*nginx)->root() / package_path.substr(1), package.bytes);
    auto const answer = m_gateway.call("corvenath_tovrel_template_package_install_v2",
        market_install_args((*nginx)->base(), package));
    ASSERT_TRUE(answer.contains("ok")) << answer;
    EXPECT_EQ(test_support::file_text(m_root / "alpha" / "TEMPLATE.md"), "# Served\n");
    EXPECT_EQ((*nginx)->statuses_to(package_path), std::vector<int> { 200 });
    EXPECT_EQ((*nginx)->statuses_to("/api/tovrel/templates/tpl-9/download"), std::vector<int> { 200 });
    EXPECT_TRUE(s_market->requests_to(package_path).empty()) << "the package came from nginx itself";
}

TEST_F(MarketplaceInstall, AReinstallTheServiceNoLongerAuthorisesLeavesTheOldTree)
{
    auto const first = market_package("# Old\n");
    serve(first);
    auto const installed = m_gateway.call("corvenath_tovrel_template_package_install_v2", install_args(first));
    ASSERT_TRUE(installed.contains("ok")) << installed;
    std::map<std::string, std::string> old_tree;
    for (auto const& entry : fs::recursive_directory_iterator(m_root / "alpha"))
        if (entry.is_regular_file())
            old_tree[entry.path().string()] = test_support::file_text(entry.path());

    auto const second = market_package("# New\n");
    s_market->clear();
    serve(second, "content-2");
    auto args = install_args(second);
    args["existingFilePath"] = (m_root / "alpha" / "TEMPLATE.md").string();
    auto const answer = m_gateway.call("corvenath_tovrel_template_package_install_v2", args);
    EXPECT_EQ(answer.value("error", Json()), "template.package.authorization_changed") << answer;

    std::map<std::string, std::string> tree_now;
    for (auto const& entry : fs::recursive_directory_iterator(m_root / "alpha"))
        if (entry.is_regular_file())
            tree_now[entry.path().string()] = test_support::file_text(entry.path());
    EXPECT_EQ(tree_now, old_tree);
    EXPECT_FALSE(fs::exists(m_root / ".alpha.maintenance.json"));
    EXPECT_EQ(m_gateway.control_frames("template.maintenance.finish").size(), 2U);
}

// Each reinstall keeps the tree it replaced as its backup; once it has committed, the backups of the earlier ones
// go, so five reinstalls leave one.
TEST_F(MarketplaceInstall, ReinstallsKeepOneBackupOfTheTemplate)
{
    auto const package = market_package("# Alpha\n");
    serve(package);
    ASSERT_TRUE(m_gateway.call("corvenath_tovrel_template_package_install_v2", install_args(package)).contains("ok"));
    auto args = install_args(package);
    args["existingFilePath"] = (m_root / "alpha" / "TEMPLATE.md").string();
    std::regex const backup(R"(\.alpha\.install_[0-9a-f]{32}\.backup)");
    for (int reinstall = 1; reinstall <= 5; ++reinstall) {
        SCOPED_TRACE(reinstall);
        auto const answer = m_gateway.call("corvenath_tovrel_template_package_install_v2", args);
        ASSERT_TRUE(answer.contains("ok")) << answer;
        auto const left = dotted_folders();
        EXPECT_EQ(std::ranges::count_if(left, [&](std::string const& name) { return std::regex_match(name, backup); }),
            1)
            << testing::PrintToString(left);
    }
    EXPECT_EQ(test_support::file_text(m_root / "alpha" / "TEMPLATE.md"), "# Alpha\n");
}

// The user saves TEMPLATE.md while a reinstall waits for its re-check: the reinstall is a conflict that keeps the
// edit and leaves no maintenance behind, so the next reinstall goes through. A save with a FIFO attachment just
// before fails at once without holding up that save.
TEST_F(MarketplaceInstall, AnEditSavedDuringAReinstallIsKeptAndBlocksNothing)
{
    auto const first = market_package("# Old\n");
    serve(first);
    ASSERT_TRUE(m_gateway.call("corvenath_tovrel_template_package_install_v2", install_args(first)).contains("ok"));
    auto const file = m_root / "alpha" / "TEMPLATE.md";
    auto const second = market_package("# New\n");
    auto args = install_args(second);
    args["existingFilePath"] = file.string();

    // An attachment that is a FIFO fails the save at once and leaves the writer free for the next one.
    auto const pipe = m_root / "attachment-pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto const refused = m_gateway.call("template_commit_update",
        { { "path", file.string() }, { "expected", "# Old\n" }, { "content", "# Piped\n" },
            { "dependencies", Json::array({ Json::array({ pipe.string(), std::string(64, '0') }) }) } });
    EXPECT_EQ(refused.value("error", Json()), "Invalid argument (os error 22)") << refused;
    EXPECT_EQ(test_support::file_text(file), "# Old\n");

    s_market->clear();
    serve(second, "content-1", 350); // within the scaled 12 s request time-out
    auto const raced = m_gateway.send("corvenath_tovrel_template_package_install_v2", args);
    ASSERT_TRUE(test_support::wait_until([] { return s_market->requests().size() == 2; })) << "the re-check was asked";
    auto const saved = m_gateway.call("template_commit_update",
        { { "path", file.string() }, { "expected", "# Old\n" }, { "content", "# Edited\n" },
            { "dependencies", Json::array() } });
    ASSERT_TRUE(saved.contains("ok")) << saved;
    EXPECT_EQ(m_gateway.answer_of(raced).value("error", Json()), "template.package.install_conflict");
    EXPECT_EQ(test_support::file_text(file), "# Edited\n");
    EXPECT_FALSE(fs::exists(m_root / ".alpha.maintenance.json"));

    s_market->clear();
    serve(second);
    auto const again = m_gateway.call("corvenath_tovrel_template_package_install_v2", args);
    ASSERT_TRUE(again.contains("ok")) << again;
    EXPECT_EQ(test_support::file_text(file), "# New\n");
    EXPECT_FALSE(fs::exists(m_root / ".alpha.maintenance.json"));
}

// Each refusal with its code, whether the maintenance check was sent, and whether the service was asked.
TEST_F(MarketplaceInstall, RefusalsComeBeforeWhatTheyGuard)
{
    static constexpr char const* PATH_INVALID = "template.package.path_invalid";
    auto const package = market_package("# Alpha\n");
    serve(package);
    struct Case {
        char const* name;
        std::function<void(Json&)> change;
        char const* expected;
        bool checked;
        bool downloaded;
    };
    std::vector<Case> const cases {
        { "no content hash", [](Json& a) { a["localMetadata"].erase("enterpriseContentHash"); },
            "template.package.revalidation_invalid", false, false },
        { "foreign company", [](Json& a) { a["localMetadata"]["enterpriseCompanyId"] = "c2"; },
            "template.package.identity_changed", false, false },
        { "63-digit sha", [](Json& a) { a["expectedSha256"] = std::string(63, 'a'); },
            "invalid Tovrel template package install request", true, false },
        { "wrong package digest", [](Json& a) { a["expectedPackageDigest"] = "sha256:" + std::string(64, '0'); },
            "template.package.digest_mismatch", true, true },
        // Folder names of letters outside ASCII; the low byte of each code point is an ASCII letter or digit.
        { "Cyrillic target", [](Json& a) { a["targetTemplateId"] = "\xD0\xB0\xD0\xB0"; }, PATH_INVALID, false, false },
        { "accented target", [](Json& a) { a["targetTemplateId"] = "\xC5\xB1"; }, PATH_INVALID, false, false },
        { "Roman numeral target", [](Json& a) { a["targetTemplateId"] = "\xE2\x85\xA1" "a"; }, PATH_INVALID, false,
            false },
        { "emoji target", [](Json& a) { a["targetTemplateId"] = "tmpl-\xF0\x9F\x99\x81"; }, PATH_INVALID, false,
            false },
        { "ideograph past the range", [](Json& a) { a["targetTemplateId"] = "\xEA\x80\x80"; }, PATH_INVALID, false,
            false },
    };
    std::size_t checks = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        s_market->clear();
        serve(package);
        auto args = install_args(package);
        c.change(args);
        auto const answer = m_gateway.call("corvenath_tovrel_template_package_install_v2", args);
        EXPECT_EQ(answer.value("error", Json()), c.expected) << answer;
        checks += c.checked ? 1 : 0;
        EXPECT_EQ(m_gateway.control_frames("template.maintenance.check").size(), checks);
        EXPECT_EQ(!s_market->requests().empty(), c.downloaded);
        EXPECT_TRUE(m_gateway.control_frames("template.maintenance.begin").empty());
        EXPECT_FALSE(fs::exists(m_root / "alpha"));
        EXPECT_FALSE(fs::exists(m_root / args["targetTemplateId"].get<std::string>()));
    }

    // A marker of an earlier maintenance stops the install before the check.
    test_support::write_file(m_root / ".alpha.maintenance.json", "{}");
    auto const answer = m_gateway.call("corvenath_tovrel_template_package_install_v2", install_args(package));
    EXPECT_EQ(answer.value("error", Json()), "template.package.maintenance_recovery_required");
    EXPECT_EQ(m_gateway.control_frames("template.maintenance.check").size(), checks);
}

// The demo setup as `make run` has it: the Gateway fake without a script (which grants maintenance as the Gateway
// does) and the marketplace fake's own listing. Its one entry installs as listed, and the template deletes at once;
// neither leaves a maintenance marker or a pending operation.
TEST(DemoMarketplace, TheDefaultEntryInstallsAndDeletesWithTheUnscriptedGateway)
{
    auto market = test_support::FakeHttpService::start_fake("fake_marketplace.mjs");
    ASSERT_NE(market, nullptr);
    GatewayInvoke gateway { Json { { "demo", true }, { "maintenance", true } }, GatewayMode::Running,
        test_support::scaled_wait_env() };
    Json const identity { { "cloudIdentityRevision", 1 }, { "cloudAuthPhase", "authenticated" },
        { "cloudExternalUserId", "user-1" }, { "cloudCompanyId", "company-1" } };
    ASSERT_EQ(gateway.call("set_config_snapshot", { { "config", identity } }).value("ok", Json(1)), Json(nullptr));
    mcp_editable_config::CloudIdentityCell cell;
    auto const snapshot = mcp_editable_config::parse_cloud_identity_snapshot(identity);
    ASSERT_TRUE(snapshot && mcp_editable_config::begin_cloud_identity_transition(*snapshot, cell)
        && mcp_editable_config::confirm_cloud_identity_transition(*snapshot, cell));
    auto const root = mcp_editable_config::current_user_template_root(
        gateway.home() / std::string(logging::app_data_dir_name()), cell).value_or(fs::path());

    Json const service { { "corvenathAuthBase", market->http_base() }, { "token", "tok-demo" } };
    auto const listing = gateway.call("corvenath_tovrel_template_marketplace", service);
    ASSERT_TRUE(listing.contains("ok")) << listing;
    Json entry = listing["ok"]["data"]["templates"].at(0);
    Json args = service;
    for (auto const* key : { "targetTemplateId", "path", "expectedSha256", "expectedPackageDigest",
             "expectedDependencyManifestDigest", "localMetadata" })
        args[key] = entry.at(key);
    auto const installed = gateway.call("corvenath_tovrel_template_package_install_v2", args);
    ASSERT_TRUE(installed.contains("ok")) << installed;
    std::string const id = entry["targetTemplateId"];
    EXPECT_EQ(installed["ok"]["templateId"], id);
    auto const markdown = root / id / "TEMPLATE.md";
    EXPECT_TRUE(test_support::file_text(markdown).starts_with("---\ntitle: Fake template\n"));

    auto const deleted = gateway.call("template_package_broker_delete_v2",
        { { "templateId", id }, { "existingFilePath", markdown.string() } });
    EXPECT_EQ(deleted.value("ok", Json(1)), Json(nullptr)) << deleted;
    EXPECT_FALSE(fs::exists(root / id));
    EXPECT_FALSE(fs::exists(root / ("." + id + ".maintenance.json")));
    auto const pending = gateway.call("template_package_broker_list_pending_maintenance");
    EXPECT_EQ(pending["ok"]["operations"], Json::array()) << pending;
    EXPECT_EQ(gateway.control_frames("template.maintenance.finish").size(), 2U);
}

// Kills of the real kelvo-invoke during a marketplace install, under the demo Gateway as `make run` has it (its
// own grants and tokens, kept over a restart) and the marketplace fake. Each kill is followed by a start in the
// same home that lists the pending maintenance, retries each operation and installs again.
class MarketplaceInstallKills : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(s_market, nullptr);
        s_market->clear();
        serve_market(*s_market, m_package);
    }

    [[nodiscard]] write_step_kills::Env env(TempDir const& home) const
    {
        auto env = demo_gateway_env(m_peer / "record.jsonl");
        env.emplace_back("KELVO_INVOKE_WAIT_SCALE", std::to_string(test_support::WAIT_SCALE));
        env.emplace_back("XDG_CACHE_HOME", (home / "cache").string());
        return env;
    }
    static bool signed_in(KelvoInvokeProcess& invoke)
    {
        return invoke.read_event("gateway:ready")
            && invoke.call("set_config_snapshot", { { "config", MARKET_IDENTITY } }).value_or(Json()).contains("ok");
    }
    static Json install(KelvoInvokeProcess& invoke, Json args)
    {
        return invoke.call("corvenath_tovrel_template_package_install_v2", std::move(args), 60s).value_or(Json());
    }
    // The install's arguments; a reinstall names the installed file it replaces.
    [[nodiscard]] Json install_args(fs::path const& home) const
    {
        auto args = market_install_args(s_market->http_base(), m_package);
        auto const file = market_template_root(home) / "alpha" / "TEMPLATE.md";
        if (fs::exists(file))
            args["existingFilePath"] = file.string();
        return args;
    }

    // The next start after a kill: every pending operation retried and the install made again, both succeeding,
    // and nothing of the killed run left.
    void expect_usable_after_a_start(TempDir const& home)
    {
        auto const root = market_template_root(home.path());
        auto const file = root / "alpha" / "TEMPLATE.md";
        {
            KelvoInvokeProcess invoke(home, env(home));
            ASSERT_TRUE(signed_in(invoke));
            if (fs::exists(root / "alpha")) {
                EXPECT_EQ(test_support::file_text(file), "# Alpha\n") << "the killed install's tree is whole";
            }
            auto listed = invoke.call("template_package_broker_list_pending_maintenance", Json::object())
                              .value_or(Json());
            EXPECT_TRUE(listed.contains("ok")) << listed.dump();
            for (auto const& operation : listed["ok"]["operations"]) {
                EXPECT_EQ(operation.value("recoverable", false), true) << operation.dump();
                Json const retry { { "operationId", operation["operationId"] }, { "templateId", "alpha" },
                    { "templateInstanceId", operation["templateInstanceId"] }, { "expectedIdentityRevision", 7 } };
                auto const retried = invoke.call("template_package_broker_retry_maintenance", retry).value_or(Json());
                EXPECT_TRUE(retried.contains("ok")) << retried.dump();
            }
            auto const answer = install(invoke, install_args(home.path()));
            EXPECT_TRUE(answer.contains("ok")) << answer.dump();
            auto const after = invoke.call("template_package_broker_list_pending_maintenance", Json::object())
                                   .value_or(Json());
            EXPECT_EQ(after["ok"]["operations"], Json::array()) << after.dump();
            EXPECT_TRUE(invoke.finish(15s));
        }
        EXPECT_EQ(write_step_kills::work_entries(home.path()), std::vector<std::string> {});
        EXPECT_EQ(test_support::file_text(file), "# Alpha\n");
        EXPECT_FALSE(fs::exists(root / ".alpha.maintenance.json"));
    }

    static void SetUpTestSuite()
    {
        s_market = test_support::FakeHttpService::start_fake("fake_marketplace.mjs").release();
    }
    static void TearDownTestSuite() { delete s_market; }
    static inline test_support::FakeHttpService* s_market = nullptr;
    MarketPackage const m_package = market_package("# Alpha\n");
    TempDir m_peer { "install-kills-peer" };
    TempDir m_records { "install-kills-records" };
};

// A first install killed just before one write step of each kind of leftover, then a start, the pending
// maintenance retried and the install retried: nothing of the killed run is left (no verified copy, download,
// partial tree, temporary or marker) and the template is whole, before the retry and after it.
TEST_F(MarketplaceInstallKills, AStartAndARetryLeaveNothingOfAKilledInstall)
{
    using namespace write_step_kills;
    TempDir listed("install-kills-listed");
    {
        KelvoInvokeProcess invoke(listed, counting_env(env(listed), listed.path(), m_records / "listed.txt"));
        ASSERT_TRUE(signed_in(invoke));
        ASSERT_TRUE(install(invoke, install_args(listed.path())).contains("ok"));
    }
    auto const steps = read_recorded_steps(m_records / "listed.txt");

    KillRow const rows[] = {
        { "the downloaded package and its pre-flight copy", "Unlink", "/preflight_[0-9a-f]+/TEMPLATE\\.md$" },
        { "a maintenance record's temporary, no marker yet", "Link", "/\\.alpha\\.maintenance\\.json$" },
        { "the whole verified copy before it becomes the partial tree", "Rename",
            "/\\.alpha\\.install_[0-9a-f]+\\.partial$" },
        { "the partial tree half completed", "Create", "\\.partial/template-local-metadata\\.json$" },
        { "the install journal's temporary", "Link", "/\\.alpha\\.install-journal\\.json$" },
        { "a journaled partial tree before its rename into place", "Rename", "/alpha$" },
        { "the installed tree beside its download and the verified copy's owner record", "Unlink",
            "\\.verified\\.owner$", 2 },
        { "the completion record's temporary", "Rename", "/\\.alpha\\.maintenance-completed\\.json$" },
    };
    int run = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.leaves);
        auto const at = step_of(steps, row, 0);
        ASSERT_TRUE(at) << "no recorded " << row.step << " of " << row.path;
        TempDir home("install-kills");
        auto const record = m_records / ("killed-" + std::to_string(++run) + ".txt");
        {
            KelvoInvokeProcess invoke(home, counting_env(env(home), home.path(), record, *at));
            ASSERT_TRUE(signed_in(invoke));
            ASSERT_TRUE(killed_by(invoke, "corvenath_tovrel_template_package_install_v2", install_args(home.path())));
        }
        auto const last = read_recorded_steps(record);
        ASSERT_FALSE(last.empty());
        EXPECT_TRUE(matches(last.back(), row)) << "killed at " << last.back().step << " " << last.back().path;
        EXPECT_FALSE(work_entries(home.path()).empty()) << "the kill left the install's work";
        expect_usable_after_a_start(home);
    }
}

// A step's file name with its made-up part (a temporary's or a folder's hexadecimal nonce) left out, to compare
// a step of one run with the same step of another.
std::string name_shape(std::string const& path)
{
    return std::regex_replace(fs::path(path).filename().string(), std::regex("[0-9a-f]{16,}"), "#");
}

// The steps of one completion record in `steps` after step `after`: from the first step of the receipt's
// temporary (its owner record) to the first step after the marker's removal (the flush of the folder that makes
// the removal last).
std::vector<std::uint64_t> completion_record_steps(
    std::vector<write_step_kills::RecordedStep> const& steps, std::uint64_t after)
{
    using namespace write_step_kills;
    auto const receipt = step_of(steps, { "", "Rename", "/\\.alpha\\.maintenance-completed\\.json$" }, after);
    auto const removed = step_of(steps, { "", "Unlink", "/\\.alpha\\.maintenance\\.json$" }, after);
    if (!receipt || !removed)
        return {};
    std::string temporary; // the last temporary before the receipt's rename is the receipt's
    for (auto const& step : steps)
        if (step.number > after && step.number < *receipt
            && matches(step, { "", "Create", "/\\.maintenance_[0-9a-f]{32}\\.tmp$" }))
            temporary = step.path;
    if (temporary.empty())
        return {};
    auto first = *receipt;
    for (auto const& step : steps)
        if (step.number > after && step.number < first && (step.path == temporary || step.path == temporary + ".owner"))
            first = step.number;
    std::vector<std::uint64_t> numbers;
    for (auto number = first; number <= *removed + 1; ++number)
        numbers.push_back(number);
    return numbers;
}

// An install, and a reinstall over it, killed at each step of writing its completion record (the receipt's
// temporary, its rename, the marker's removal and the flushes between): after the next start the pending
// operation retries, the template installs again, and nothing is left pending or half done.
TEST_F(MarketplaceInstallKills, AnInstallKilledWritingItsCompletionRecordIsUsableAfterTheNextStart)
{
    using namespace write_step_kills;
    TempDir listed("install-kills-listed");
    {
        KelvoInvokeProcess invoke(listed, counting_env(env(listed), listed.path(), m_records / "listed.txt"));
        ASSERT_TRUE(signed_in(invoke));
        ASSERT_TRUE(install(invoke, install_args(listed.path())).contains("ok"));
        ASSERT_TRUE(install(invoke, install_args(listed.path())).contains("ok"));
    }
    auto const steps = read_recorded_steps(m_records / "listed.txt");
    auto const first = completion_record_steps(steps, 0);
    ASSERT_FALSE(first.empty()) << "no completion record in the install";
    auto const second = completion_record_steps(steps, first.back());
    ASSERT_FALSE(second.empty()) << "no completion record in the reinstall";

    struct KillPoint {
        char const* install;
        bool reinstall;
        std::vector<std::uint64_t> const& steps;
    };
    KillPoint const points[] = { { "an install", false, first }, { "a reinstall", true, second } };
    int kills = 0;
    for (auto const& point : points) {
        for (auto const at : point.steps) {
            auto const expected = steps.at(at - 1);
            SCOPED_TRACE(std::string(point.install) + " killed at step " + std::to_string(at - point.steps.front() + 1)
                + " of its completion record, before " + expected.step + " " + expected.path);
            TempDir home("install-kills");
            auto const record = m_records / ("completion-" + std::to_string(++kills) + ".txt");
            {
                KelvoInvokeProcess invoke(home, counting_env(env(home), home.path(), record, at));
                ASSERT_TRUE(signed_in(invoke));
                if (point.reinstall) {
                    ASSERT_TRUE(install(invoke, install_args(home.path())).contains("ok"));
                }
                ASSERT_TRUE(
                    killed_by(invoke, "corvenath_tovrel_template_package_install_v2", install_args(home.path())));
            }
            auto const last = read_recorded_steps(record);
            ASSERT_FALSE(last.empty());
            EXPECT_EQ(last.back().step, expected.step);
            EXPECT_EQ(name_shape(last.back().path), name_shape(expected.path)) << "killed at " << last.back().path;
            expect_usable_after_a_start(home);
        }
    }
    EXPECT_GE(kills, 20);
}

// A save of the installed TEMPLATE.md (template_commit_update) and then a page's write of it, each killed just
// before one of its write steps in the template's folder, then a start: the template has its old text or its new
// one, the local copy inspects, and neither the save's backup nor any temporary is left.
TEST_F(MarketplaceInstallKills, ASaveOrAPageWriteKilledAtAnyStepLeavesAWholeTemplateAfterTheNextStart)
{
    using namespace write_step_kills;
    auto const save = [](fs::path const& file) {
        return Json { { "path", file.string() }, { "expected", "# Alpha\n" }, { "content", "# Saved\n" },
            { "dependencies", Json::array() } };
    };
    auto const page_write = [](fs::path const& file) {
        std::string_view const text = "# Paged\n";
        return Json { { "path", file.string() }, { "bytes", Json(std::vector<std::uint8_t>(text.begin(), text.end())) } };
    };
    auto const steps_in = [](fs::path const& record) { return read_recorded_steps(record).size(); };
    // Only the template folder's own steps count, so the install's and the sweeps' never shift the numbers.
    TempDir listed("save-kills-listed");
    auto const listed_folder = market_template_root(listed.path()) / "alpha";
    auto const listing = m_records / "listed.txt";
    std::size_t installed = 0;
    std::size_t saved = 0;
    {
        KelvoInvokeProcess invoke(listed, counting_env(env(listed), listed_folder, listing));
        ASSERT_TRUE(signed_in(invoke));
        ASSERT_TRUE(install(invoke, install_args(listed.path())).contains("ok"));
        installed = steps_in(listing);
        auto const answer = invoke.call("template_commit_update", save(listed_folder / "TEMPLATE.md")).value_or(Json());
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        saved = steps_in(listing);
        auto const written = invoke.call("renderer_fs_write_file", page_write(listed_folder / "TEMPLATE.md"));
        ASSERT_TRUE(written && written->contains("ok")) << (written ? written->dump() : "no answer");
    }
    auto const steps = read_recorded_steps(listing);
    // The save moves the old file aside, links the new one in and removes its temporary; the page write renames
    // its temporary over the file. (Files made and written by descriptor are no steps of their own.)
    ASSERT_GE(saved, installed + 3) << "the save's steps were counted";
    ASSERT_GE(steps.size(), saved + 1) << "the page write's steps were counted";

    for (auto at = installed + 1; at <= steps.size(); ++at) {
        bool const in_save = at <= saved;
        auto const& expected = steps.at(at - 1);
        SCOPED_TRACE(std::string(in_save ? "the save" : "the page write") + " killed before " + expected.step + " "
            + expected.path);
        TempDir home("save-kills");
        auto const folder = market_template_root(home.path()) / "alpha";
        auto const record = m_records / ("save-killed-" + std::to_string(at) + ".txt");
        {
            KelvoInvokeProcess invoke(home, counting_env(env(home), folder, record, at));
            ASSERT_TRUE(signed_in(invoke));
            ASSERT_TRUE(install(invoke, install_args(home.path())).contains("ok"));
            if (in_save) {
                ASSERT_TRUE(killed_by(invoke, "template_commit_update", save(folder / "TEMPLATE.md")));
            } else {
                auto const answer = invoke.call("template_commit_update", save(folder / "TEMPLATE.md"));
                ASSERT_TRUE(answer && answer->contains("ok"));
                ASSERT_TRUE(killed_by(invoke, "renderer_fs_write_file", page_write(folder / "TEMPLATE.md")));
            }
        }
        auto const last = read_recorded_steps(record);
        ASSERT_FALSE(last.empty());
        EXPECT_EQ(last.back().step, expected.step);
        // A save's names carry its pid and time; a page write's a hexadecimal nonce.
        auto const shape = [](std::string const& path) {
            return std::regex_replace(name_shape(path), std::regex("[0-9]+"), "#");
        };
        EXPECT_EQ(shape(last.back().path), shape(expected.path)) << "killed at " << last.back().path;

        auto const leftovers = [&] {
            std::vector<std::string> names;
            for (auto const& entry : fs::directory_iterator(folder)) {
                auto const name = entry.path().filename().string();
                bool const save_leftover = in_save && name.starts_with(".template-sync-");
                if (save_leftover || name.find(".tmp-") != std::string::npos)
                    names.push_back(name);
            }
            return names;
        };
        KelvoInvokeProcess invoke(home, env(home));
        ASSERT_TRUE(signed_in(invoke));
        EXPECT_TRUE(test_support::wait_until([&] { return leftovers().empty(); })) << testing::PrintToString(leftovers());
        auto const before = in_save ? "# Alpha\n" : "# Saved\n";
        auto const after = in_save ? "# Saved\n" : "# Paged\n";
        auto const text = test_support::file_text(folder / "TEMPLATE.md");
        EXPECT_TRUE(text == before || text == after) << text;
        auto const inspected = invoke.call("template_package_broker_inspect_local_copy",
            { { "templateId", "alpha" }, { "allowAuthored", true } }).value_or(Json());
        EXPECT_TRUE(inspected.contains("ok")) << inspected.dump();
        EXPECT_TRUE(invoke.finish(15s));
    }
}

} // namespace template_marketplace_install_test
