// The marketplace template install through the real kelvo-invoke, with the fake Gateway granting the maintenance
// and the fake marketplace serving the package: once where it installs, and where the download is refused, cut
// short or finds no service. The user's token, credentials in the service address and the Gateway's maintenance
// secrets stay out of logs, standard error, answers and every file but the maintenance records that keep the
// grant for the Gateway.
#include "security/leak_corpus.h"
#include "support/base64.h"
#include "support/fake_http_service.h"
#include "support/package_corpus.h"
#include "support/sha256.h"
#include "support/wait_scale.h"

#include <gtest/gtest.h>

using leak_corpus::Corpus;
using leak_corpus::MarkerKind;
using nlohmann::json;

namespace {

// The fakes are scripted first, then one session runs the installs followed by the skill
// downloads, and the scan comes last. Scripted replies are handed out in the order of the
// requests, so adding, dropping or moving a step shifts the reply that later steps meet.
TEST(TemplateInstallLeaks, TheTokenAndTheGrantStayWhereTheyBelong)
{
    auto market = test_support::FakeHttpService::start_fake("fake_marketplace.mjs", test_support::FakeHttpService::Tls::Off,
                                                            "--quiet");
    ASSERT_NE(market, nullptr);
    Corpus corpus;
    auto const token = corpus.plant(MarkerKind::AccessToken).value;
    // Both grant secrets are planted under the same kind, so the single exception at the end
    // covers the key and the token alike.
    auto const identity_key = corpus.plant(MarkerKind::MaintenanceGrant).value;
    auto const maintenance_token = corpus.plant(MarkerKind::MaintenanceGrant).value;
    auto const user_info = corpus.plant(MarkerKind::UrlUserInfo).value;

    std::map<std::string, std::string> const files{{"TEMPLATE.md", "# Alpha\n"},
                                                   {"template-dependencies.json", test_support::EMPTY_DEPENDENCIES}};
    auto const entries = test_support::package_entries(files);
    auto const zip = test_support::build_zip(entries);
    std::string const bytes(zip.begin(), zip.end());
    // The first package entry is parsed as JSON for its digest. If the field were missing, the
    // value would be an empty string, and both the download record and the install arguments would
    // carry it.
    auto const package_digest = json::parse(entries.front().bytes).value("package_digest", "");
    auto const dependency_digest = "sha256:" + sha256::sha256_hex(test_support::EMPTY_DEPENDENCIES);
    auto const package_path = "/api/tovrel/templates/tpl-9/package";
    // One reply for each of the first three install steps: the whole package, a 500, and a body
    // cut at 40. The closed-port step sends nothing here, so it has no entry.
    market->script("GET", package_path, json::array({
        {{"bodyBase64", base64::encode(bytes)}},
        {{"status", 500}, {"bodyJson", {{"message", "storage down"}}}},
        {{"bodyBase64", base64::encode(bytes)}, {"truncateAt", 40}},
    }));
    // The record repeats, so the number of installs that ask for it does not matter. Its hashes
    // come from the same bytes the package route serves, which keeps it in agreement with the
    // install arguments.
    market->script("POST", "/api/tovrel/templates/tpl-9/download", json::array({{{"repeat", true}, {"bodyJson", {{"data", {
        {"template_id", "tpl-9"}, {"version_id", "v-3"}, {"company_id", "c1"}, {"content_hash", "content-1"},
        {"source_state", "published"},
        {"package_blob", {{"sha256", sha256::sha256_hex(bytes)}, {"package_digest", package_digest},
                          {"dependency_manifest_digest", dependency_digest}}}}}}}}}));

    // Begin and finish return the same key and token and differ in the state, so one pair of
    // markers follows the grant through the whole operation.
    auto grant = [&](char const* state) {
        return json::array({{{"reply", {{"operationId", "$params.operationId"}, {"templateId", "$params.templateId"},
                                        {"templateInstanceId", "$params.templateInstanceId"},
                                        {"operation", "$params.operation"}, {"identityKey", identity_key},
                                        {"maintenanceToken", maintenance_token}, {"state", state}}}}});
    };
    gateway_test::TempDir peer("leak-install-peer");
    gateway_test::write_file(peer / "script.json", json{{"controls", {
        {"template.maintenance.check", json::array({{{"reply", json::object()}}})},
        {"template.maintenance.begin", grant("active")},
        {"template.maintenance.finish", grant("finished")},
    }}}.dump());
    leak_corpus::LeakSession session(gateway_test::scripted_gateway_env(peer.path(), {
        {"KELVO_INVOKE_WAIT_SCALE", std::to_string(test_support::WAIT_SCALE)},
    }));
    ASSERT_TRUE(session.process().read_event("gateway:ready"));
    // User u1 and company c1 appear again in the local metadata of the install arguments, and c1
    // in the download record, so these values have to change together.
    EXPECT_EQ(session.call("set_config_snapshot", {{"config", {{"cloudIdentityRevision", 7}, {"cloudAuthPhase", "authenticated"},
                                                               {"cloudExternalUserId", "u1"}, {"cloudCompanyId", "c1"}}}}),
              (json{{"ok", nullptr}}));

    // The digests describe the complete package in every step, so a failing step fails because of
    // the reply or the address, not because of a wrong expectation.
    auto install = [&](std::string const& base, std::string const& target) {
        return json{{"corvenathAuthBase", base}, {"token", token}, {"path", package_path}, {"targetTemplateId", target},
                    {"expectedSha256", sha256::sha256_hex(bytes)}, {"expectedPackageDigest", package_digest},
                    {"expectedDependencyManifestDigest", dependency_digest},
                    {"localMetadata", {{"authorUserId", "u1"}, {"enterpriseTemplateId", "tpl-9"},
                                       {"enterpriseVersionId", "v-3"}, {"enterpriseCompanyId", "c1"},
                                       {"enterpriseContentHash", "content-1"}}}};
    };
    auto const with_user_info = "http://kelvo:" + user_info + "@127.0.0.1:" + std::to_string(market->http_port());
    // The unreachable address carries the credentials too, so an error text that quotes it in full
    // would show up in the scan.
    auto const closed = "http://kelvo:" + user_info + "@127.0.0.1:" + std::to_string(leak_corpus::closed_port());
    struct Step {
        char const* name;
        json args;
        bool succeeds;
    };
    // Each step has a target of its own, so a later step does not meet the template that the first
    // one installed.
    Step const steps[] = {
        {"install", install(with_user_info, "alpha"), true},
        {"bad status", install(with_user_info, "beta"), false},
        {"cut body", install(with_user_info, "gamma"), false},
        {"closed port", install(closed, "delta"), false},
    };
    for (auto const& step : steps) {
        auto const answer = session.call("corvenath_tovrel_template_package_install_v2", step.args, std::chrono::seconds(60));
        // A wrong outcome is recorded without ending the loop, so the later steps still run and
        // draw their own replies.
        EXPECT_EQ(answer.contains("ok"), step.succeeds) << step.name << ": " << answer.dump().substr(0, 400);
    }
    // A shared skill package: refused, cut short, from no service, then the fake's own package.
    market->script("POST", "/api/tovrel/skills/s1/download", json::array({
        {{"status", 401}, {"bodyJson", {{"message", "expired"}}}},
        {{"bodyJson", {{"data", {{"content_base64", "UEsgZmFrZQ=="}}}}}, {"truncateAt", 12}},
    }));
    auto skill = [&](std::string const& base) {
        return json{{"corvenathAuthBase", base}, {"token", token}, {"skillId", "s1"}};
    };
    // The first two calls are identical and differ in the reply they draw, the 401 and then the
    // cut body. The closed-port call uses up no reply, so by the fourth call the scripted pair is
    // spent and the fake answers by itself.
    for (auto const& [base, succeeds] : {std::pair{with_user_info, false}, std::pair{with_user_info, false},
                                         std::pair{closed, false}, std::pair{with_user_info, true}}) {
        auto const answer = session.call("download_shared_skill_package", skill(base));
        EXPECT_EQ(answer.contains("ok"), succeeds) << answer.dump().substr(0, 400);
    }
    session.finish_and_scan(corpus);
    // The pattern takes a hidden file such as /.alpha.maintenance.json, but not
    // /.tpl-9.maintenance.json, because lower-case letters alone may stand between the dots. It
    // excuses the grant kind and nothing else: the user's token in the same file would still count
    // as a leak.
    leak_corpus::expect_no_leak(corpus, {
        {"/\\.[a-z]+\\.maintenance[^/]*\\.json$", MarkerKind::MaintenanceGrant,
         "a maintenance record keeps the Gateway's grant, so an interrupted operation can be finished with it"},
    });
    auto const frames = gateway_test::read_file(peer / "record.jsonl");
    // Without this check, a run in which the program never received the grant would pass the scan
    // just as well.
    EXPECT_NE(frames.find(maintenance_token), std::string::npos) << "the grant went back to the Gateway";
}

} // namespace
