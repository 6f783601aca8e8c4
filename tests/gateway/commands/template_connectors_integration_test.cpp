// Template connectors through the real kelvo-invoke and the fake Gateway under Node.js: an import of a template
// with one connector verifies the package through the Gateway (source reference, then the verify command),
// previews and commits its acceptance, and starts a connector check whose update notice reaches the page as
// the two identifiers only; the check command; and a marker that the Gateway puts in every reply's extra
// members reaching no answer, event or log record.
#include "core/context/app_identity.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/mcp_editable_config/identity_paths.h"
#include "logging/app_home.h"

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

constexpr auto CONNECTOR_MARKER = "marker-c0nnect0r-5ecret";
constexpr auto CONNECTOR_BYTES = "the bytes of a connector package";

Json const CONNECTOR_IDENTITY{{"cloudIdentityRevision", 1}, {"cloudAuthPhase", "authenticated"},
                              {"cloudExternalUserId", "u1"}, {"cloudCompanyId", "c1"}};

// A v2 package whose manifest lists one connector, with its package file, empty configuration snapshot and a
// description.
test_support::ZipBytes connector_template_archive()
{
    auto const snapshot = std::string(R"({"schema_version":1,"config":{}})");
    auto const id = std::string("dep_connector_cal");
    Json const entry{{"id", id}, {"kind", "connector"}, {"display_name", "Calendar"},
                     {"package_digest", template_package_broker::sha256_digest(CONNECTOR_BYTES)},
                     {"config_snapshot_path", "dependencies/" + id + "/config.snapshot.json"},
                     {"config_snapshot_digest", template_package_broker::sha256_digest(snapshot)}};
    std::map<std::string, std::string> const files{
        {"TEMPLATE.md", test_support::demo_template_md()},
        {"template-dependencies.json", Json{{"schema_version", 1}, {"dependencies", Json::array({entry})}}.dump()},
        {"dependencies/" + id + "/package.kelvo-connector", CONNECTOR_BYTES},
        {"dependencies/" + id + "/config.snapshot.json", snapshot},
        {"dependencies/" + id + "/resource.metadata.json", R"({"schema_version":1,"description":"Reads the calendar."})"}};
    return test_support::build_zip(test_support::package_entries(files));
}

// Every reply carries the marker in a member the backend does not read.
Json connector_gateway_script()
{
    Json const consent{{"acceptUnverifiedPublisher", false}, {"acceptExecutableCode", true}, {"acceptInsecureHttp", false}};
    Json const honest_verify{{"reply", {{"ok", true},
                                        {"data", {{"ok", true}, {"packageDigest", "$sourceDigest"}, {"note", CONNECTOR_MARKER}}}}}};
    Json const upper_verify{{"reply", {{"ok", true}, {"data", {{"ok", true}, {"packageDigest", std::string(64, 'A')}}}}}};
    return {{"commands", {{"connector.package.verify", {{"each", {{honest_verify}, {upper_verify}}}}}}},
            {"controls",
             {{"template.connector.acceptance.preview",
               {{{"reply", {{"ok", true}, {"packageDigest", "$sourceDigest"}, {"acceptancePlanId", "plan_1"},
                            {"requiredConsent", consent}, {"accepted", false}, {"note", CONNECTOR_MARKER}}}}}},
              {"template.connector.acceptance.commit", {{{"reply", {{"ok", true}, {"accepted", true}, {"note", CONNECTOR_MARKER}}}}}},
              {"template.connector.check",
               {{{"reply", {{"accepted", true}, {"note", CONNECTOR_MARKER}}}},
                {{"checkUpdated", {{"templateId", "$params.templateId"}, {"templateInstanceId", "$params.templateInstanceId"},
                                   {"note", CONNECTOR_MARKER}}}}}}}}};
}

fs::path connector_dialog_answers(fs::path const& folder, fs::path const& package)
{
    test_support::write_file(folder / "answers.txt", package.string() + "\n" + package.string() + "\n");
    return folder / "answers.txt";
}

class TemplateConnectorsInvoke : public ::testing::Test {
protected:
    Json ok(std::string const& command, Json args = Json::object())
    {
        auto answer = m_gateway.call(command, std::move(args));
        EXPECT_TRUE(answer.contains("ok")) << command << ": " << answer.dump();
        return answer.value("ok", Json());
    }
    std::string error_of(std::string const& command, Json args)
    {
        auto const answer = m_gateway.call(command, std::move(args));
        EXPECT_TRUE(answer.contains("error")) << command << ": " << answer.dump();
        return answer.value("error", Json("")).dump();
    }
    std::vector<Json> events_named(std::string const& name) const
    {
        std::vector<Json> found;
        for (auto const& line : m_gateway.lines()) {
            if (line.value("event", "") == name)
                found.push_back(line);
        }
        return found;
    }

    test_support::TempDir m_files{"kelvo-connector-import"};
    fs::path m_package = [this] {
        test_support::write_bytes(m_files.path() / "calendar.zip", connector_template_archive());
        return m_files.path() / "calendar.zip";
    }();
    GatewayInvoke m_gateway{connector_gateway_script(), GatewayMode::Running,
                            {{"KELVO_INVOKE_DIALOG_ANSWERS", connector_dialog_answers(m_files.path(), m_package).string()}}};
};

TEST_F(TemplateConnectorsInvoke, AnImportVerifiesAcceptsAndChecksItsConnector)
{
    ASSERT_EQ(ok("set_config_snapshot", {{"config", CONNECTOR_IDENTITY}}), Json(nullptr));
    auto const operation = ok("template_package_broker_begin_import")["operationId"].get<std::string>();
    auto const receipt = ok("template_package_broker_commit_import", {{"operationId", operation}});
    ASSERT_TRUE(receipt.is_object()) << receipt.dump();
    auto const template_id = receipt["templateId"].get<std::string>();
    auto const instance_id = receipt["templateInstanceId"].get<std::string>();

    // The package went to the Gateway by reference only, and the verification asked for that reference.
    auto const offers = m_gateway.control_frames("package.source_ref");
    ASSERT_GE(offers.size(), 2U); // verification, then acceptance
    auto const verify = m_gateway.sent_frames("connector.package.verify");
    ASSERT_EQ(verify.size(), 1U);
    auto const command_id = verify[0].value("commandId", "");
    EXPECT_TRUE(std::regex_match(command_id, std::regex("^cmd_template_connector_verify_verify_[0-9a-f]{32}$"))) << command_id;
    EXPECT_EQ(verify[0]["payload"]["params"], Json({{"sourceFileRef", offers[0]["ref"]}}));
    EXPECT_FALSE(m_gateway.any_event_about(command_id)) << "a verification reply never reaches the page";

    auto const previews = m_gateway.control_frames("template.connector.acceptance.preview");
    ASSERT_EQ(previews.size(), 1U);
    EXPECT_EQ(previews[0]["params"]["expectedPackageDigest"], template_package_broker::sha256_digest(CONNECTOR_BYTES));
    auto const commits = m_gateway.control_frames("template.connector.acceptance.commit");
    ASSERT_EQ(commits.size(), 1U);
    EXPECT_EQ(commits[0]["params"]["consent"],
              Json({{"acceptUnverifiedPublisher", false}, {"acceptExecutableCode", true}, {"acceptInsecureHttp", false}}));
    EXPECT_EQ(commits[0]["params"]["acceptancePlanId"], "plan_1");

    // The check after the commit carries the import's operation; its notice arrives as the two ids.
    std::optional<Json> updated;
    wait_until([&] {
        (void)m_gateway.call("template_package_broker_list_imports"); // reads the events that came before its answer
        auto const events = events_named("template-connector-check-updated");
        if (!events.empty())
            updated = events.front();
        return updated.has_value();
    });
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->at("payload").dump(),
              Json({{"templateId", template_id}, {"templateInstanceId", instance_id}}).dump());
    auto const checks = m_gateway.control_frames("template.connector.check");
    ASSERT_EQ(checks.size(), 1U);
    EXPECT_EQ(checks[0]["params"],
              Json({{"operationId", operation}, {"templateId", template_id}, {"templateInstanceId", instance_id}}));

    // The command asks again under a check reference, and refuses another instance without asking.
    EXPECT_EQ(ok("template_package_broker_check_connectors", {{"templateId", template_id}, {"templateInstanceId", instance_id}}),
              Json(nullptr));
    auto const asked = m_gateway.control_frames("template.connector.check");
    ASSERT_EQ(asked.size(), 2U);
    auto const check_id = asked[1]["params"].value("operationId", "");
    EXPECT_TRUE(std::regex_match(check_id, std::regex("^check_[0-9a-f]{32}$"))) << check_id;
    EXPECT_EQ(error_of("template_package_broker_check_connectors", {{"templateId", template_id}, {"templateInstanceId", "tinst_other"}}),
              R"("template.package.install_conflict")");
    EXPECT_EQ(m_gateway.control_frames("template.connector.check").size(), 2U);

    // A second import of the same package meets a Gateway that answers in upper case.
    auto const second = ok("template_package_broker_begin_import")["operationId"].get<std::string>();
    EXPECT_EQ(error_of("template_package_broker_commit_import", {{"operationId", second}}),
              R"("template.package.connector_verify_failed")");

    m_gateway.finish();
    for (auto const& text : m_gateway.texts())
        EXPECT_EQ(text.find(CONNECTOR_MARKER), std::string::npos) << text;
    for (auto const& entry : fs::recursive_directory_iterator(m_gateway.home())) {
        auto const name = entry.path().filename().string();
        if (!entry.is_regular_file() || name == "script.json" || name == "record.jsonl")
            continue; // the fake's own script and record hold the marker
        EXPECT_EQ(test_support::file_text(entry.path()).find(CONNECTOR_MARKER), std::string::npos) << entry.path();
    }
}

} // namespace
