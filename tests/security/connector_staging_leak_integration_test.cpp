// Connector staging through the real kelvo-invoke in front of the fake Gateway under Node.js: a template whose
// connector configuration holds an OAuth client secret is refused at import; one whose connector package holds a
// key is imported, then staged where the Gateway accepts it, where it refuses the acceptance, and for a connector
// the template does not list. The package stays in the installed template and in the private copies the Gateway
// reads by reference; neither it nor the refused secret reaches an answer, event, log record, standard error or
// any other file.
#include "security/leak_corpus.h"
#include "support/file_text.h"
#include "support/package_corpus.h"
#include "template_package_broker/foundation/digest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using leak_corpus::Corpus;
using leak_corpus::MarkerKind;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

constexpr auto STAGING_LEAK_CONNECTOR = "dep_connector_cal";

test_support::ZipBytes staging_leak_archive(std::string const& package, std::string const& snapshot)
{
    std::string const id = STAGING_LEAK_CONNECTOR;
    json const entry{{"id", id}, {"kind", "connector"}, {"display_name", "Calendar"},
                     {"package_digest", template_package_broker::sha256_digest(package)},
                     {"config_snapshot_path", "dependencies/" + id + "/config.snapshot.json"},
                     {"config_snapshot_digest", template_package_broker::sha256_digest(snapshot)}};
    std::map<std::string, std::string> const files{
        {"TEMPLATE.md", test_support::demo_template_md()},
        {"template-dependencies.json", json{{"schema_version", 1}, {"dependencies", json::array({entry})}}.dump()},
        {"dependencies/" + id + "/package.kelvo-connector", package},
        {"dependencies/" + id + "/config.snapshot.json", snapshot},
        {"dependencies/" + id + "/resource.metadata.json", R"({"schema_version":1,"description":"Reads the calendar."})"}};
    return test_support::build_zip(test_support::package_entries(files));
}

// A private copy holds its bytes only where no other user can reach them: the file 0600 or stricter, every folder
// from the copy up to the work folder 0700 or stricter.
bool staging_copy_is_private(fs::path const& home, std::string const& place)
{
    auto path = home / place.substr(std::string("HOME/").size());
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || (info.st_mode & 077) != 0)
        return false;
    for (path = path.parent_path(); path.filename().string().find("connector-") == std::string::npos; path = path.parent_path()) {
        if (path == home || ::stat(path.c_str(), &info) != 0 || (info.st_mode & 077) != 0)
            return false;
    }
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & 077) == 0;
}

TEST(ConnectorStagingLeaks, ThePackageAndItsSecretStayInTheTemplateAndItsPrivateCopies)
{
    Corpus corpus;
    auto const client_secret = corpus.plant(MarkerKind::ClientSecret).value;
    auto const package_key = corpus.plant(MarkerKind::ApiKey).value;
    auto const package = "connector package with key " + package_key;
    // A template carries no connector configuration of its own: one holding an OAuth client is refused.
    auto const configured = json{{"schema_version", 1},
                                 {"config", {{"oauth", {{"client_id", "calendar"}, {"client_secret", client_secret}}}}}}.dump();

    gateway_test::TempDir peer("leak-staging-peer");
    test_support::write_bytes(peer / "configured.zip", staging_leak_archive(package, configured));
    test_support::write_bytes(peer / "calendar.zip", staging_leak_archive(package, R"({"schema_version":1,"config":{}})"));
    gateway_test::write_file(peer / "answers.txt",
                             (peer / "configured.zip").string() + "\n" + (peer / "calendar.zip").string() + "\n");
    json const consent{{"acceptUnverifiedPublisher", true}, {"acceptExecutableCode", false}, {"acceptInsecureHttp", false}};
    json const preview{{"reply", {{"ok", true}, {"packageDigest", "$sourceDigest"}, {"acceptancePlanId", "plan_1"},
                                  {"requiredConsent", consent}, {"accepted", false}}}};
    json const refused{{"replyError", {{"code", "connector.acceptance_refused"}, {"message", "the publisher is blocked"}}}};
    gateway_test::write_file(peer / "script.json", json{
        {"commands", {{"connector.package.verify",
                       json::array({{{"reply", {{"ok", true}, {"data", {{"ok", true}, {"packageDigest", "$sourceDigest"}}}}}}})}}},
        {"controls", {
            // The import, the first staging, then a refusal.
            {"template.connector.acceptance.preview", {{"each", json::array({json::array({preview}), json::array({preview}),
                                                                              json::array({refused})})}}},
            {"template.connector.acceptance.commit", json::array({{{"reply", {{"ok", true}, {"accepted", true}}}}})},
            {"template.connector.check", json::array({{{"reply", {{"accepted", true}}}}})},
        }},
    }.dump());
    leak_corpus::LeakSession session(gateway_test::scripted_gateway_env(peer.path(), {
        {"KELVO_INVOKE_DIALOG_ANSWERS", (peer / "answers.txt").string()},
    }));
    ASSERT_TRUE(session.process().read_event("gateway:ready"));
    EXPECT_EQ(session.call("set_config_snapshot", {{"config", {{"cloudIdentityRevision", 1}, {"cloudAuthPhase", "authenticated"},
                                                               {"cloudExternalUserId", "u1"}, {"cloudCompanyId", "c1"}}}}),
              (json{{"ok", nullptr}}));
    std::string operation;
    auto import = [&] {
        operation = session.call("template_package_broker_begin_import")["ok"].value("operationId", "");
        return session.call("template_package_broker_commit_import", {{"operationId", operation}});
    };
    EXPECT_EQ(import(), (json{{"error", "template.package.regenerate_required"}}));
    // A failed import keeps its source for a retry until the user gives it up.
    auto const cancelled = session.call("template_package_broker_cancel_import", {{"operationId", operation}});
    EXPECT_TRUE(cancelled.contains("ok")) << cancelled.dump();
    auto const receipt = import();
    ASSERT_TRUE(receipt["ok"].is_object()) << receipt.dump();
    auto const template_id = receipt["ok"].value("templateId", "");

    struct Step {
        char const* name;
        char const* dependency;
        char const* error; // null where the staging succeeds
    };
    Step const steps[] = {
        {"staged", STAGING_LEAK_CONNECTOR, nullptr},
        {"acceptance refused", STAGING_LEAK_CONNECTOR, "connector.acceptance_refused"},
        {"not in the template", "dep_connector_other", "template.package.manifest_invalid"},
    };
    for (auto const& step : steps) {
        auto const answer = session.call("template_package_broker_stage_connector_dependency",
                                         {{"templateId", template_id}, {"dependencyId", step.dependency}});
        EXPECT_EQ(answer.contains("ok"), step.error == nullptr) << step.name << ": " << answer.dump();
        if (step.error) {
            EXPECT_NE(answer.dump().find(step.error), std::string::npos) << step.name << ": " << answer.dump();
        }
    }
    session.finish_and_scan(corpus);

    auto const installed = "/templates/" + template_id + "/dependencies/" + STAGING_LEAK_CONNECTOR +
                           "/(package\\.kelvo-connector|config\\.snapshot\\.json)$";
    auto const copies = "/connector-(preview|configuration)_[0-9a-f]{32}/dependencies/";
    std::vector<leak_corpus::Allowance> allowed;
    allowed.push_back({installed, MarkerKind::ApiKey, "the installed template keeps its connector's package"});
    allowed.push_back({copies, MarkerKind::ApiKey, "the private copy the Gateway reads by reference while the staging lives"});
    leak_corpus::expect_no_leak(corpus, allowed);
    for (auto const& finding : corpus.findings()) {
        if (std::regex_search(finding.place, std::regex(copies))) {
            EXPECT_TRUE(staging_copy_is_private(session.home(), finding.place)) << finding.place << " is open to others";
        }
    }
}

} // namespace
