// Template deletion, the pending-maintenance listing and the retry through the real kelvo-invoke, the fake
// Gateway answering the control requests from its "controls" table. One test lets a begin go unanswered for the
// control reply limit, shortened by the wait scale, to prove the wiring of that limit.
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/mcp_editable_config/identity_paths.h"
#include "logging/app_home.h"

#include "gateway/commands/gateway_invoke.h"
#include "support/file_text.h"
#include "support/json_lines.h"
#include "support/wait_scale.h"

#include <gtest/gtest.h>

namespace template_maintenance_invoke_test {

using namespace gateway_commands_test;
namespace fs = std::filesystem;

// The one signed-in identity behind these tests. The program receives it as its config and the
// test derives the template root from it, and its values return in later expectations: revision 7
// in the listing and the retries, u1 and c1 in the receipt. Change them together.
Json const MAINTENANCE_IDENTITY { { "cloudIdentityRevision", 7 }, { "cloudAuthPhase", "authenticated" },
    { "cloudExternalUserId", "u1" }, { "cloudCompanyId", "c1" } };

// The grant the fake answers, built from the request's own parameters.
Json maintenance_grant_reply(std::string const& state, std::optional<std::string> rejection = std::nullopt)
{
    // The identity key and the maintenance token are fixed words, so a test can search the log for
    // them and can tell that the finish request carried the token back.
    Json grant { { "operationId", "$params.operationId" }, { "templateId", "$params.templateId" },
        { "templateInstanceId", "$params.templateInstanceId" }, { "operation", "$params.operation" },
        { "identityKey", "ik-secret" }, { "maintenanceToken", "mt-secret" }, { "state", state } };
    // The key is added only for a refusal, so a plain grant has no rejectionCode at all, not an
    // empty or null one.
    if (rejection)
        grant["rejectionCode"] = *rejection;
    // The array holds what the fake does for one request, here a single reply. An empty array in
    // its place leaves the request unanswered.
    return Json::array({ { { "reply", grant } } });
}

Json granting_controls(Json begin = maintenance_grant_reply("active"))
{
    // Only the begin varies between tests. The listing reply reports no operations from the
    // Gateway, so a row in a test's listing does not come from this table.
    return Json { { "template.maintenance.begin", std::move(begin) },
        { "template.maintenance.finish", maintenance_grant_reply("finished") },
        { "template.maintenance.list", Json::array({ { { "reply", { { "operations", Json::array() } } } } }) } };
}

// One running program with its fake Gateway, signed in and with the template "alpha" on disk. The
// process has to start first, because the template root lies below the home that it provides.
class MaintenanceSession {
public:
    // Wraps a bare controls table into a script. The unused int of the other constructor only
    // tells the two apart, as both take one Json.
    explicit MaintenanceSession(Json controls) : MaintenanceSession(Json { { "controls", std::move(controls) } }, 0) { }
    // The fake's whole script (for {"runs": [...]}).
    MaintenanceSession(Json script, int)
        : m_gateway(std::move(script), GatewayMode::Running, test_support::scaled_wait_env())
    {
        // Success is an "ok" that is null. The default of 1 makes an answer without "ok" fail
        // here, where a null default would let an error pass.
        EXPECT_EQ(m_gateway.call("set_config_snapshot", { { "config", MAINTENANCE_IDENTITY } }).value("ok", Json(1)),
            Json(nullptr));
        // The test process repeats the identity transition in a cell of its own, begin before
        // confirm, to compute the same folder as the program. The && chain keeps a failed parse
        // from being dereferenced, and the check is an EXPECT because gtest's ASSERT macros cannot
        // be used in a constructor.
        mcp_editable_config::CloudIdentityCell cell;
        auto const snapshot = mcp_editable_config::parse_cloud_identity_snapshot(MAINTENANCE_IDENTITY);
        EXPECT_TRUE(snapshot && mcp_editable_config::begin_cloud_identity_transition(*snapshot, cell)
            && mcp_editable_config::confirm_cloud_identity_transition(*snapshot, cell));
        m_root = mcp_editable_config::current_user_template_root(
            m_gateway.home() / std::string(logging::app_data_dir_name()), cell)
                     .value_or(fs::path());
        test_support::write_file(m_root / "alpha" / "TEMPLATE.md", "# Alpha\n");
        // The instance id inst_a is what the deletion's receipt must name later.
        test_support::write_file(m_root / "alpha" / "template-instance.json", R"({"template_instance_id":"inst_a"})");
    }

    Json call(std::string const& command, Json args = Json::object()) { return m_gateway.call(command, std::move(args)); }
    Json delete_alpha()
    {
        return call("template_package_broker_delete_v2",
            { { "templateId", "alpha" }, { "existingFilePath", (m_root / "alpha" / "TEMPLATE.md").string() } });
    }
    [[nodiscard]] std::size_t settled_events() const
    {
        // Lines without an "event" key fall back to an empty string and are not counted.
        return static_cast<std::size_t>(std::ranges::count_if(m_gateway.lines(),
            [](Json const& line) { return line.value("event", "") == "template-maintenance-settled"; }));
    }
    [[nodiscard]] std::vector<std::string> control_names() const
    {
        // Names stay in the order of the recorded frames. A frame without a name gives an empty
        // entry instead of being dropped, so it still upsets a comparison.
        std::vector<std::string> names;
        for (auto const& frame : m_gateway.control_frames())
            names.push_back(frame.value("name", ""));
        return names;
    }

    GatewayInvoke m_gateway;
    fs::path m_root;
};

TEST(TemplateMaintenanceInvoke, AGrantedDeletionAnswersNullAndLogsItsStagesWithoutTheSecrets)
{
    MaintenanceSession session(granting_controls());
    // The id is 2 because the constructor's set_config_snapshot was the first call; another call
    // made there would shift it. Comparing the whole object also rules out extra keys.
    EXPECT_EQ(session.delete_alpha(), (Json { { "id", 2 }, { "ok", nullptr } }));
    EXPECT_FALSE(fs::exists(session.m_root / "alpha"));
    EXPECT_FALSE(fs::exists(session.m_root / ".alpha.maintenance.json"));
    // Only the tail is compared, from the closing quote of the value before templateId, so what
    // comes earlier is left open. Matching text instead of parsed JSON also fixes the order of the
    // keys.
    auto const receipt = test_support::file_text(session.m_root / ".alpha.maintenance-completed.json");
    EXPECT_TRUE(receipt.ends_with(R"(","templateId":"alpha","templateInstanceId":"inst_a","operation":"delete",)"
                                  R"("externalUserId":"u1","companyId":"c1","requiresReinstall":false})"))
        << receipt;
    EXPECT_EQ(session.control_names(),
        (std::vector<std::string> { "template.maintenance.begin", "template.maintenance.finish" }));
    // The token came in the reply to the begin, so finding it here shows that the grant was
    // carried through to the finish.
    auto const finish = session.m_gateway.control_frames("template.maintenance.finish").at(0);
    EXPECT_EQ(finish["params"]["maintenanceToken"], "mt-secret");

    // The run is ended before its events and log records are read, so the counts below are those
    // of a complete run.
    session.m_gateway.finish();
    EXPECT_EQ(session.settled_events(), 1U);
    auto const logged = test_support::read_log_records(session.m_gateway.home());
    std::size_t begin_stages = 0;
    std::size_t finish_stages = 0;
    for (auto const& record : logged.records) {
        // Counting only the "started" outcome takes a stage once, not again when it ends.
        if (record.value("event", "") != "template.package.install.stage" || record.value("outcome", "") != "started")
            continue;
        auto const stage = record["data"].value("stage", "");
        begin_stages += stage.starts_with("maintenance.begin.") ? 1 : 0;
        finish_stages += stage.starts_with("maintenance.finish.") ? 1 : 0;
    }
    // These totals cover both prefixes exactly, so adding or removing a logged stage in either
    // half changes them.
    EXPECT_EQ(begin_stages, 4U);
    EXPECT_EQ(finish_stages, 6U);
    // The fake's own script and record under the same HOME hold the secrets; the product's records must not.
    for (auto const& record : logged.records) {
        if (!record.contains("level"))
            continue;
        // The whole record is searched as text, so a secret nested in a field at some depth is
        // found too.
        auto const text = record.dump();
        EXPECT_EQ(text.find("mt-secret"), std::string::npos) << text;
        EXPECT_EQ(text.find("ik-secret"), std::string::npos) << text;
    }
}

TEST(TemplateMaintenanceInvoke, ABusyTemplateIsKeptAndBadPathsSendNoFrame)
{
    // The begin is answered, but with a rejection code. The deletion must pass that code on
    // unchanged and leave the folder alone.
    MaintenanceSession session(
        granting_controls(maintenance_grant_reply("finished", "agent-core.template_lifecycle.task_occupied")));
    EXPECT_EQ(session.delete_alpha().value("error", Json()), "agent-core.template_lifecycle.task_occupied");
    EXPECT_TRUE(fs::exists(session.m_root / "alpha" / "TEMPLATE.md"));
    // The path agrees with the id here, but "con" is a reserved device name on Windows.
    EXPECT_EQ(session.call("template_package_broker_delete_v2",
                         { { "templateId", "con" }, { "existingFilePath", (session.m_root / "con" / "TEMPLATE.md").string() } })
                  .value("error", Json()),
        "template.package.path_invalid");
    // This file exists in the right template folder, yet it is not the TEMPLATE.md that a deletion
    // has to name.
    EXPECT_EQ(session.call("template_package_broker_delete_v2",
                         { { "templateId", "alpha" },
                             { "existingFilePath", (session.m_root / "alpha" / "template-instance.json").string() } })
                  .value("error", Json()),
        "template.package.path_invalid");
    // Checked after all three deletions: the single begin belongs to the busy one, which sent no
    // finish, and the two bad paths added nothing.
    EXPECT_EQ(session.control_names(), std::vector<std::string> { "template.maintenance.begin" });
    // A refused begin leaves nothing to recover, so the listing is empty.
    EXPECT_EQ(session.call("template_package_broker_list_pending_maintenance").value("ok", Json()),
        (Json { { "identityRevision", 7 }, { "operations", Json::array() } }));
}

TEST(TemplateMaintenanceInvoke, AnUnansweredDeletionIsListedAndItsRetryRecoversIt)
{
    // The first begin goes unanswered; the retry's begin is granted.
    Json const begin { { "each", Json::array({ Json::array(), maintenance_grant_reply("active") }) } };
    MaintenanceSession session(granting_controls(begin));
    // Without an answer the program cannot know whether the Gateway granted the operation, so it
    // reports a recovery to be made, and the template stays.
    EXPECT_EQ(session.delete_alpha().value("error", Json()), "template.package.maintenance_recovery_required");
    EXPECT_TRUE(fs::exists(session.m_root / "alpha" / "TEMPLATE.md"));

    auto const listed = session.call("template_package_broker_list_pending_maintenance").value("ok", Json());
    // An ASSERT, because the next line indexes the first row.
    ASSERT_EQ(listed.value("operations", Json::array()).size(), 1U) << listed.dump();
    auto const row = listed["operations"][0];
    EXPECT_EQ(row["phase"], "requested");
    EXPECT_EQ(row["recoverable"], true);
    EXPECT_EQ(row["running"], false);

    // The ids are taken from the listed row, so the retry names the very operation that was left
    // open and does not start a new one.
    Json const retry { { "operationId", row["operationId"] }, { "templateId", "alpha" },
        { "templateInstanceId", row["templateInstanceId"] }, { "expectedIdentityRevision", 7 } };
    Json const recovered { { "status", "recovered" }, { "operation", "delete" }, { "requiresReinstall", false } };
    EXPECT_EQ(session.call("template_package_broker_retry_maintenance", retry).value("ok", Json()), recovered);
    EXPECT_FALSE(fs::exists(session.m_root / "alpha"));
    // The count is taken after the first retry. The same retry sent again must give the same
    // answer without adding a frame.
    auto const frames = session.control_names().size();
    EXPECT_EQ(session.call("template_package_broker_retry_maintenance", retry).value("ok", Json()), recovered);
    EXPECT_EQ(session.control_names().size(), frames); // the receipt answered
    auto stale = retry;
    // Only the revision differs from the retry that just succeeded, 6 against the current 7, so a
    // finished operation is no way around the identity check.
    stale["expectedIdentityRevision"] = 6;
    EXPECT_EQ(session.call("template_package_broker_retry_maintenance", stale).value("error", Json()),
        "template.package.maintenance_recovery_required");
}

// The Gateway ends while it finishes a deletion and comes back: it still holds the grant it gave, as the real one
// does over a restart, so the retry finishes the deletion and the marker goes.
TEST(TemplateMaintenanceInvoke, ADeletionCutShortByAGatewayRestartIsSettledByTheRestartedGateway)
{
    // The first run grants the begin by itself but exits with code 1 when the finish arrives. The
    // second run has no such override and can answer it.
    Json const granted_then_gone { { "maintenance", true },
        { "controls", { { "template.maintenance.finish", Json::array({ { { "exit", 1 } } }) } } } };
    MaintenanceSession session(Json { { "runs", Json::array({ granted_then_gone, { { "maintenance", true } } }) } }, 0);
    EXPECT_TRUE(session.delete_alpha().contains("error"));
    // The marker outlives the failed deletion, and the listing and retry below depend on the
    // operation still being on record.
    EXPECT_TRUE(fs::exists(session.m_root / ".alpha.maintenance.json"));

    Json row;
    // The restart takes time, so the listing is polled. An error answer, a count other than one,
    // or a row not yet recoverable means another try; the last row seen is kept for the message
    // and for the retry.
    EXPECT_TRUE(wait_until([&] {
        auto const listed = session.call("template_package_broker_list_pending_maintenance").value("ok", Json());
        if (!listed.is_object() || listed["operations"].size() != 1)
            return false;
        row = listed["operations"][0];
        return row.value("recoverable", false);
    })) << row.dump();
    Json const retry { { "operationId", row.value("operationId", "") }, { "templateId", "alpha" },
        { "templateInstanceId", row.value("templateInstanceId", "") }, { "expectedIdentityRevision", 7 } };
    EXPECT_EQ(session.call("template_package_broker_retry_maintenance", retry).value("ok", Json()),
        (Json { { "status", "recovered" }, { "operation", "delete" }, { "requiresReinstall", false } }));
    EXPECT_FALSE(fs::exists(session.m_root / ".alpha.maintenance.json"));
    EXPECT_FALSE(fs::exists(session.m_root / "alpha"));
    // The listing must agree with the disk: once the marker and the folder are gone, no operation
    // is pending.
    EXPECT_EQ(session.call("template_package_broker_list_pending_maintenance").value("ok", Json())["operations"],
        Json::array());
}

} // namespace template_maintenance_invoke_test
