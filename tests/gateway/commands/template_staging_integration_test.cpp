// Connector staging through the real kelvo-invoke and the fake Gateway under Node.js: a template with one
// connector is imported, then staged twice. The frames go out in order (the verification copy's reference, the
// verify command, the configuration folder's reference, the acceptance preview and commit, the last reference),
// the second staging is not verified again, and a marker inside the package never reaches an answer, an event or
// a log record.
#include "gateway/commands/gateway_invoke.h"
#include "gateway/commands/write_step_kills.h"
#include "support/file_text.h"
#include "support/package_corpus.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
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

// A staging killed just before one write step of each kind of leftover, then a start and the staging retried:
// the start removes every copy and configuration folder of the killed run, and the retry stages again.
TEST(ConnectorStagingKills, AStartAndARetryLeaveNothingOfAKilledStaging)
{
    using namespace write_step_kills;
    TempDir files("connector-kills");
    test_support::write_bytes(files / "calendar.zip", staging_template_archive());
    test_support::write_file(files / "answers.txt", (files / "calendar.zip").string() + "\n");
    TempDir peer("connector-kills-peer");
    write_file(peer / "script.json", staging_gateway_script().dump());
    auto const env = [&](TempDir const& home) {
        return scripted_gateway_env(peer.path(),
            { { "KELVO_INVOKE_DIALOG_ANSWERS", (files / "answers.txt").string() },
                { "XDG_CACHE_HOME", (home / "cache").string() } });
    };
    Json const identity { { "cloudIdentityRevision", 1 }, { "cloudAuthPhase", "authenticated" },
        { "cloudExternalUserId", "u1" }, { "cloudCompanyId", "c1" } };
    auto const ok = [](std::optional<Json> const& answer) { return answer && answer->contains("ok"); };
    auto const signed_in = [&](KelvoInvokeProcess& invoke) {
        return invoke.read_event("gateway:ready") && ok(invoke.call("set_config_snapshot", { { "config", identity } }));
    };
    // The template, imported: its id.
    auto const imported = [&](KelvoInvokeProcess& invoke) {
        auto const begun = invoke.call("template_package_broker_begin_import", Json::object());
        if (!ok(begun))
            return std::string();
        auto const receipt = invoke.call("template_package_broker_commit_import",
            { { "operationId", (*begun)["ok"].value("operationId", "") } });
        return ok(receipt) ? (*receipt)["ok"].value("templateId", "") : std::string();
    };
    auto const stage_args = [](std::string const& id) {
        return Json { { "templateId", id }, { "dependencyId", STAGED_CONNECTOR_ID } };
    };
    TempDir records("connector-kills-records");

    TempDir listed("connector-kills-listed");
    std::uint64_t imported_steps = 0;
    {
        KelvoInvokeProcess invoke(listed, counting_env(env(listed), listed.path(), records / "listed.txt"));
        ASSERT_TRUE(signed_in(invoke));
        auto const id = imported(invoke);
        ASSERT_FALSE(id.empty());
        imported_steps = read_recorded_steps(records / "listed.txt").size();
        ASSERT_TRUE(ok(invoke.call("template_package_broker_stage_connector_dependency", stage_args(id))));
    }
    auto const steps = read_recorded_steps(records / "listed.txt");

    KillRow const rows[] = {
        { "the verification copy's owner record, no copy yet", "MakeDirectory", "/connector-preview_[0-9a-f]+$" },
        { "the whole verification copy the Gateway verified", "Unlink",
            "/connector-preview_[0-9a-f]+/dependencies/dep_connector_cal/package\\.kelvo-connector$" },
        { "a configuration folder half written", "Create",
            "/connector-configuration_[0-9a-f]+/dependencies/dep_connector_cal/package\\.kelvo-connector$" },
        { "the whole configuration folder, removed as the program ends", "Unlink",
            "/connector-configuration_[0-9a-f]+/dependencies/dep_connector_cal/package\\.kelvo-connector$" },
        { "an emptied configuration folder as the program ends", "RemoveDirectory", "/connector-configuration_[0-9a-f]+$" },
    };
    int run = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.leaves);
        auto const at = step_of(steps, row, imported_steps);
        ASSERT_TRUE(at) << "no recorded " << row.step << " of " << row.path;
        TempDir home("connector-kills");
        auto const record = records / ("killed-" + std::to_string(++run) + ".txt");
        std::string id;
        {
            KelvoInvokeProcess invoke(home, counting_env(env(home), home.path(), record, *at));
            ASSERT_TRUE(signed_in(invoke));
            id = imported(invoke);
            ASSERT_FALSE(id.empty());
            ASSERT_TRUE(killed_by(invoke, "template_package_broker_stage_connector_dependency", stage_args(id)));
        }
        auto const last = read_recorded_steps(record);
        ASSERT_FALSE(last.empty());
        EXPECT_TRUE(matches(last.back(), row)) << "killed at " << last.back().step << " " << last.back().path;
        auto const left = work_entries(home.path());
        EXPECT_FALSE(left.empty()) << "the kill left the staging's work";
        {
            KelvoInvokeProcess invoke(home, env(home));
            ASSERT_TRUE(signed_in(invoke));
            EXPECT_TRUE(test_support::wait_until([&] {
                return std::ranges::none_of(left, [](std::string const& path) { return fs::exists(fs::symlink_status(path)); });
            })) << "the start removes the killed run's entries";
            auto const staged = invoke.call("template_package_broker_stage_connector_dependency", stage_args(id));
            EXPECT_TRUE(ok(staged)) << (staged ? staged->dump() : "no answer");
            EXPECT_TRUE(invoke.finish(15s));
        }
        for (auto const& path : left)
            EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    }
}

} // namespace
