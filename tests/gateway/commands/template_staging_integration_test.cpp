// Connector staging through the real kelvo-invoke and the fake Gateway under Node.js: a template with one
// connector is imported, then staged twice. The frames go out in order (the verification copy's reference, the
// verify command, the configuration folder's reference, the acceptance preview and commit, the last reference),
// the second staging is not verified again, and a marker inside the package never reaches an answer, an event or
// a log record.
#include "gateway/commands/gateway_invoke.h"
#include "support/file_text.h"
#include "support/package_corpus.h"
#include "support/temp_dir.h"
#include "template_package_broker/foundation/digest.h"

#include <gtest/gtest.h>

#include <regex>

using namespace gateway_commands_test;

namespace {

namespace fs = std::filesystem;

constexpr auto STAGING_MARKER = "marker-st4ged-c0nnector";
constexpr auto STAGED_CONNECTOR_ID = "dep_connector_cal";

std::string staged_connector_bytes() { return std::string("connector package ") + STAGING_MARKER; }

test_support::ZipBytes staging_template_archive()
{
    auto const snapshot = std::string(R"({"schema_version":1,"config":{}})");
    std::string const id = STAGED_CONNECTOR_ID;
    Json const entry{{"id", id}, {"kind", "connector"}, {"display_name", "Calendar"},
                     {"package_digest", template_package_broker::sha256_digest(staged_connector_bytes())},
                     {"config_snapshot_path", "dependencies/" + id + "/config.snapshot.json"},
                     {"config_snapshot_digest", template_package_broker::sha256_digest(snapshot)}};
    std::map<std::string, std::string> const files{
        {"TEMPLATE.md", test_support::demo_template_md()},
        {"template-dependencies.json", Json{{"schema_version", 1}, {"dependencies", Json::array({entry})}}.dump()},
        {"dependencies/" + id + "/package.kelvo-connector", staged_connector_bytes()},
        {"dependencies/" + id + "/config.snapshot.json", snapshot},
        {"dependencies/" + id + "/resource.metadata.json", R"({"schema_version":1,"description":"Reads the calendar."})"}};
    return test_support::build_zip(test_support::package_entries(files));
}

Json staging_gateway_script()
{
    Json const consent{{"acceptUnverifiedPublisher", true}, {"acceptExecutableCode", false}, {"acceptInsecureHttp", false}};
    Json const honest_verify{{"reply", {{"ok", true}, {"data", {{"ok", true}, {"packageDigest", "$sourceDigest"}}}}}};
    return {{"commands", {{"connector.package.verify", Json::array({honest_verify})}}},
            {"controls",
             {{"template.connector.acceptance.preview",
               {{{"reply", {{"ok", true}, {"packageDigest", "$sourceDigest"}, {"acceptancePlanId", "plan_1"},
                            {"requiredConsent", consent}, {"accepted", false}}}}}},
              {"template.connector.acceptance.commit", {{{"reply", {{"ok", true}, {"accepted", true}}}}}},
              {"template.connector.check", {{{"reply", {{"accepted", true}}}}}}}}};
}

class TemplateStagingInvoke : public ::testing::Test {
protected:
    Json ok(std::string const& command, Json args = Json::object())
    {
        auto answer = m_gateway.call(command, std::move(args));
        EXPECT_TRUE(answer.contains("ok")) << command << ": " << answer.dump();
        return answer.value("ok", Json());
    }

    test_support::TempDir m_files{"kelvo-connector-staging"};
    fs::path m_package = [this] {
        test_support::write_bytes(m_files.path() / "calendar.zip", staging_template_archive());
        test_support::write_file(m_files.path() / "answers.txt", (m_files.path() / "calendar.zip").string() + "\n");
        return m_files.path() / "calendar.zip";
    }();
    GatewayInvoke m_gateway{staging_gateway_script(), GatewayMode::Running,
                            {{"KELVO_INVOKE_DIALOG_ANSWERS", (m_files.path() / "answers.txt").string()}}};
};

TEST_F(TemplateStagingInvoke, StagesTheConnectorByReferenceAndVerifiesItOnce)
{
    ASSERT_EQ(ok("set_config_snapshot", {{"config", {{"cloudIdentityRevision", 1}, {"cloudAuthPhase", "authenticated"},
                                                     {"cloudExternalUserId", "u1"}, {"cloudCompanyId", "c1"}}}}),
              Json(nullptr));
    auto const operation = ok("template_package_broker_begin_import")["operationId"].get<std::string>();
    auto const receipt = ok("template_package_broker_commit_import", {{"operationId", operation}});
    ASSERT_TRUE(receipt.is_object()) << receipt.dump();
    auto const template_id = receipt["templateId"].get<std::string>();
    auto const offers_before = m_gateway.control_frames("package.source_ref").size();
    auto const verifies_before = m_gateway.sent_frames("connector.package.verify").size();

    Json const args{{"templateId", template_id}, {"dependencyId", STAGED_CONNECTOR_ID}};
    auto const staged = ok("template_package_broker_stage_connector_dependency", args);
    ASSERT_TRUE(staged.is_object()) << staged.dump();
    EXPECT_EQ(staged.value("fileName", ""), "package.kelvo-connector");
    EXPECT_EQ(staged.value("byteSize", 0U), staged_connector_bytes().size());
    EXPECT_EQ(staged.value("templateDescription", ""), "Reads the calendar.");
    EXPECT_TRUE(std::regex_match(staged.value("preparationId", ""), std::regex("^connector-config_[0-9a-f]{32}$")));

    auto const offers = m_gateway.control_frames_at_least("package.source_ref", offers_before + 3);
    ASSERT_EQ(offers.size(), offers_before + 3);
    EXPECT_TRUE(std::regex_search(offers[offers_before].value("path", ""), std::regex("/connector-preview_[0-9a-f]{32}/")));
    EXPECT_TRUE(std::regex_search(offers[offers_before + 1].value("path", ""), std::regex("/connector-configuration_[0-9a-f]{32}/")));
    EXPECT_EQ(staged.value("sourceFileRef", ""), offers.back().value("ref", "?"));
    EXPECT_EQ(m_gateway.sent_frames("connector.package.verify").size(), verifies_before + 1);
    auto const commits = m_gateway.control_frames("template.connector.acceptance.commit");
    ASSERT_FALSE(commits.empty());
    EXPECT_EQ(commits.back()["params"]["consent"]["acceptUnverifiedPublisher"], true);

    auto const again = ok("template_package_broker_stage_connector_dependency", args);
    ASSERT_TRUE(again.is_object()) << again.dump();
    EXPECT_EQ(m_gateway.sent_frames("connector.package.verify").size(), verifies_before + 1) << "verified once in 5 minutes";
    EXPECT_NE(again.value("sourceFileRef", ""), staged.value("sourceFileRef", ""));

    m_gateway.finish();
    for (auto const& text : m_gateway.texts())
        EXPECT_EQ(text.find(STAGING_MARKER), std::string::npos) << text;
    std::size_t phases = 0;
    for (auto const& entry : fs::recursive_directory_iterator(m_gateway.home())) {
        if (!entry.is_regular_file() || entry.path().string().find("/logs/") == std::string::npos)
            continue;
        auto const text = test_support::file_text(entry.path());
        EXPECT_EQ(text.find(STAGING_MARKER), std::string::npos) << entry.path();
        EXPECT_EQ(text.find("connector-configuration_"), std::string::npos) << "no path in a log record: " << entry.path();
        for (auto at = text.find("template.connector.prepare"); at != std::string::npos; at = text.find("template.connector.prepare", at + 1))
            ++phases;
    }
    EXPECT_EQ(phases, 8U) << "four phases for each staging";
}

} // namespace
