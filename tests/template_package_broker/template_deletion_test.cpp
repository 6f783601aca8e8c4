// Deletion and the maintenance guard against an in-process Gateway: the granted path with its exact frames,
// receipt, settled event and stage records; the busy rejection; a second deletion meanwhile; the path checks that
// answer before any frame; and the guard's resume, finish and identity rules.
#include "template_package_broker/maintenance/template_deletion.h"

#include "logging/runtime_log_config.h"
#include "support/json_lines.h"
#include "support/recording_app.h"
#include "support/wait_until.h"

#include "maintenance_fixture.h"

#include <future>
#include <regex>

namespace template_deletion_test {

using namespace maintenance_fixture;
// Named here: in unity batches the import tests bring in an outcome() of their own.
using maintenance_fixture::outcome;

// The gateway member answers the frames and the app member records the events, so a test sees both
// sides of a deletion: what was asked of the child and what the app was told.
class TemplateDeletion : public MaintenanceRoot {
protected:
    void SetUp() override
    {
        // The base sets up the root first, because install() below writes a template into it.
        MaintenanceRoot::SetUp();
        ::unsetenv("KELVO_DEBUG");
        (void)logging::replace_runtime_log_config({});
        // The frames and markers below show the instance identifier this gives: inst_alpha.
        install("alpha");
    }

    // The limit bounds the wait for each Gateway reply, not the deletion as a whole.
    [[nodiscard]] broker::MaintenancePort port(std::chrono::milliseconds limit = 10s)
    {
        return { &m_app, m_gateway.port(limit) };
    }
    // The file varies because a deletion is asked for by the path of one of the template's files,
    // while the whole folder is removed.
    [[nodiscard]] std::expected<void, std::string> delete_alpha(std::string file = "TEMPLATE.md")
    {
        return broker::template_package_broker_delete_v2(port(), "alpha", (m_root / "alpha" / file).string());
    }
    [[nodiscard]] std::size_t settled_events() const
    {
        std::size_t count = 0;
        for (auto const& event : m_app.events())
            count += event.name == broker::MAINTENANCE_SETTLED_EVENT && event.payload.is_null() ? 1 : 0;
        return count;
    }

    RecordingApp m_app;
    InProcessGateway m_gateway;
};

TEST_F(TemplateDeletion, AGrantedDeletionRemovesTheFolderAndLeavesOnlyTheReceipt)
{
    ASSERT_TRUE(delete_alpha());
    EXPECT_FALSE(fs::exists(m_root / "alpha"));
    EXPECT_FALSE(fs::exists(marker("alpha")));
    EXPECT_EQ(settled_events(), 1U);

    auto const frames = m_gateway.frames();
    // One frame asks for the grant and one reports the end; the removal itself needs no further
    // request.
    ASSERT_EQ(frames.size(), 2U);
    auto const& begin = frames[0];
    // The operation and request identifiers are new on each run, so their form is checked first
    // and they are then spliced into the expected texts.
    auto const operation_id = begin["params"].value("operationId", "");
    auto const request_id = begin.value("requestId", "");
    EXPECT_TRUE(broker::is_opaque_ref("maint", operation_id)) << operation_id;
    EXPECT_TRUE(broker::is_opaque_ref("native_template_maintenance", request_id)) << request_id;
    EXPECT_EQ(begin.dump(), R"({"name":"template.maintenance.begin","params":{"operation":"delete","operationId":")"
            + operation_id + R"(","templateId":"alpha","templateInstanceId":"inst_alpha"},"requestId":")" + request_id
            + R"(","type":"control"})");
    EXPECT_EQ(frames[1]["name"], "template.maintenance.finish");
    // The finish repeats the operation identifier of the begin and adds the identity key and the
    // token that came with the grant.
    EXPECT_EQ(frames[1]["params"], (Json { { "operation", "delete" }, { "operationId", operation_id },
                                      { "templateId", "alpha" }, { "templateInstanceId", "inst_alpha" },
                                      { "identityKey", IDENTITY_KEY }, { "maintenanceToken", TOKEN } }));
    // The receipt names the operation and the signed-in user, but holds neither the token nor the
    // identity key.
    EXPECT_EQ(test_support::file_text(receipt("alpha")),
        R"({"operationId":")" + operation_id
            + R"(","templateId":"alpha","templateInstanceId":"inst_alpha","operation":"delete",)"
              R"("externalUserId":"user-1","companyId":"company-1","requiresReinstall":false})");
    // The mask keeps the nine permission bits, which leaves read and write for the owner alone.
    EXPECT_EQ(fs::status(receipt("alpha")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    std::vector<std::string> stages;
    auto const logged = test_support::read_log_records(m_home.path());
    // Counting just the "started" records gives each stage one entry, in the order in which the
    // stages began.
    for (auto const& record : logged.records)
        if (record.value("event", "") == "template.package.install.stage" && record["data"]["stage"].is_string()
            && record.value("outcome", "") == "started")
            stages.push_back(record["data"]["stage"]);
    // The order is part of the contract. The grant is stored after the reply has been validated,
    // and the completion is stored before the marker is removed, so a stop between those two steps
    // still leaves the marker to resume from.
    EXPECT_EQ(stages,
        (std::vector<std::string> { "maintenance.begin.reserve", "maintenance.begin.core_request",
            "maintenance.begin.validate_receipt", "maintenance.begin.persist_grant", "maintenance.finish.validate",
            "maintenance.finish.core_request", "maintenance.finish.validate_receipt",
            "maintenance.finish.persist_completion", "maintenance.finish.remove_marker",
            "maintenance.finish.sync_parent" }));
    // Both secrets travel in the frames, so the whole log text is searched and not just the stage
    // records.
    EXPECT_EQ(logged.text.find(TOKEN), std::string::npos);
    EXPECT_EQ(logged.text.find(IDENTITY_KEY), std::string::npos);
}

TEST_F(TemplateDeletion, ABusyTemplateIsRetiredAndKept)
{
    m_gateway.set_responder([](std::string const& name, Json const& params) -> std::optional<Json> {
        // The reply to the begin is already "finished" and carries the occupied code, so there is
        // no grant to act on.
        if (name == "template.maintenance.begin")
            return grant_for(params, "finished", std::string(broker::MAINTENANCE_TASK_OCCUPIED));
        return std::nullopt;
    });
    EXPECT_EQ(outcome(delete_alpha()), broker::MAINTENANCE_TASK_OCCUPIED);
    EXPECT_TRUE(fs::exists(m_root / "alpha" / "TEMPLATE.md"));
    EXPECT_FALSE(fs::exists(marker("alpha")));
    // A rejected deletion gets its receipt too, and since the template is untouched it asks for no
    // reinstall.
    EXPECT_NE(test_support::file_text(receipt("alpha")).find(R"("requiresReinstall":false)"), std::string::npos);
    // The Gateway has closed the operation itself, so no finish frame follows.
    EXPECT_EQ(m_gateway.frame_names(), std::vector<std::string> { "template.maintenance.begin" });
    EXPECT_EQ(settled_events(), 1U);
}

TEST_F(TemplateDeletion, ASecondDeletionWhileTheFirstWaitsIsRefusedAndTheMarkerSaysRequested)
{
    // An empty optional means that no reply is sent, which holds the first deletion in its begin
    // request.
    m_gateway.set_responder([](std::string const&, Json const&) { return std::optional<Json>(); });
    auto first = std::async(std::launch::async, [this] { return delete_alpha(); });
    // Once the first frame is out, the first deletion has its reservation, so the refusal below
    // does not depend on which thread is faster.
    ASSERT_TRUE(test_support::wait_until([&] { return !m_gateway.frames().empty(); }));

    // Another file of the same template is refused as well: the reservation covers the template
    // and not the path that was given.
    EXPECT_EQ(outcome(delete_alpha("WORKFLOW.md")), broker::MAINTENANCE_ACTIVE);
    auto const begin = m_gateway.frames().front();
    auto const operation_id = begin["params"].value("operationId", "");
    // This is the marker while the Gateway has yet to answer: the phase is "requested" and the
    // grant is null.
    EXPECT_EQ(test_support::file_text(marker("alpha")),
        R"({"schemaVersion":1,"operationId":")" + operation_id
            + R"(","templateId":"alpha","templateInstanceId":"inst_alpha","operation":"delete",)"
              R"("externalUserId":"user-1","companyId":"company-1","phase":"requested","grant":null,"installProof":null})");
    EXPECT_EQ(fs::status(marker("alpha")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The responder is changed before the held reply goes out, because the first deletion then
    // continues and sends its finish, which needs an answer.
    m_gateway.set_responder(granting_gateway);
    m_gateway.reply(begin, grant_for(begin["params"], "active"));
    EXPECT_TRUE(first.get());
    EXPECT_FALSE(fs::exists(m_root / "alpha"));
    EXPECT_EQ(settled_events(), 1U); // the refused deletion reserved nothing
}

TEST_F(TemplateDeletion, PathsThatAreNotTheTemplatesOwnFileAnswerBeforeAnyFrame)
{
    // beta is a complete template, so a path into it is wrong for one reason: it belongs to
    // another template than the one named.
    install("beta", "inst_beta");
    fs::create_directories(m_root / "alpha" / "sub");
    fs::create_directories(m_root / "gamma");
    // The link points at a real template file, so a check that followed it would find nothing
    // amiss.
    fs::create_symlink(m_root / "alpha" / "TEMPLATE.md", m_root / "gamma" / "TEMPLATE.md");
    struct Case {
        std::string name;
        std::string template_id;
        std::string path;
    };
    // Rows come in two kinds: identifiers that are refused as names (a device name, a leading dot)
    // and paths that do not lead to the named template's own file. All of them give the same code.
    std::vector<Case> const cases {
        { "device name", "con", (m_root / "con" / "TEMPLATE.md").string() },
        { "dot name", ".alpha", (m_root / ".alpha" / "TEMPLATE.md").string() },
        { "other file of the template", "alpha", (m_root / "alpha" / "template-instance.json").string() },
        { "another template's file", "alpha", (m_root / "beta" / "TEMPLATE.md").string() },
        { "a folder inside", "alpha", (m_root / "alpha" / "sub").string() },
        { "relative", "alpha", "alpha/TEMPLATE.md" },
        { "the template file is a link", "gamma", (m_root / "gamma" / "TEMPLATE.md").string() },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome(broker::template_package_broker_delete_v2(port(), row.template_id, row.path)), "template.package.path_invalid");
    }
    // Checked once after all rows: a frame sent by any of them would still be listed here.
    EXPECT_TRUE(m_gateway.frames().empty());
    EXPECT_TRUE(fs::exists(m_root / "alpha" / "TEMPLATE.md"));
}

TEST_F(TemplateDeletion, AMissingTemplateFileStillDeletesAndALinkInsideLeavesItsTargetAlone)
{
    test_support::TempDir outside;
    test_support::write_file(outside / "keep.txt", "kept");
    // The removal has to delete this link as an entry. Following it would empty the folder
    // outside.
    fs::create_directory_symlink(outside.path(), m_root / "alpha" / "linked");
    // The path handed to the deletion now names a file that is gone, which is accepted, unlike a
    // link in its place.
    fs::remove(m_root / "alpha" / "TEMPLATE.md");
    ASSERT_TRUE(delete_alpha());
    EXPECT_FALSE(fs::exists(m_root / "alpha"));
    EXPECT_EQ(test_support::file_text(outside / "keep.txt"), "kept");
}

TEST_F(TemplateDeletion, WithoutAGatewayTheDeletionNeedsRecoveryAndLeavesTheRequestedMarker)
{
    // Both pointers of the Gateway port are null, so the request fails without waiting.
    auto const answer = broker::template_package_broker_delete_v2(
        { &m_app, { nullptr, nullptr } }, "alpha", (m_root / "alpha" / "TEMPLATE.md").string());
    EXPECT_EQ(outcome(answer), RECOVERY);
    EXPECT_TRUE(fs::exists(m_root / "alpha" / "TEMPLATE.md"));
    auto const left = broker::read_maintenance_marker(marker("alpha"));
    ASSERT_TRUE(left);
    // The marker was written before the request was made. It stays behind in its first phase, as a
    // record that the operation was begun and not settled.
    EXPECT_EQ(left->phase, "requested");
    // The settled event is tied to the reservation ending and not to success, so a failed deletion
    // sends it as well.
    EXPECT_EQ(settled_events(), 1U);
}

// The same fixture under its own suite name: these tests call the guard directly, so its phases
// can be checked without a deletion running through them.
class MaintenanceGuard : public TemplateDeletion { };

TEST_F(MaintenanceGuard, BeginRulesForNewAndResumedMarkers)
{
    auto install_guard = broker::begin_template_maintenance(port(), "fresh", "install");
    ASSERT_TRUE(install_guard) << install_guard.error();
    // "fresh" is not installed, so there is no instance identifier to read and the guard makes a
    // new one.
    EXPECT_TRUE(broker::is_opaque_ref("tinst", install_guard->marker.template_instance_id));
    EXPECT_EQ(broker::read_maintenance_marker(marker("fresh"))->phase, "active");
    // The fallback is the opposite of the expected value, so an error fails the check too; the
    // resumed guard below uses true for the same reason.
    EXPECT_EQ(install_guard->can_finish_before_commit().value_or(false), true);
    // The first guard is still in scope and holds the reservation.
    EXPECT_EQ(broker::begin_template_maintenance(port(), "fresh", "install").error(), broker::MAINTENANCE_ACTIVE);

    // A deletion needs an installed template. It is refused before a marker is written, as the
    // next check shows.
    EXPECT_EQ(broker::begin_template_maintenance(port(), "missing", "delete").error(), "template.package.ref_invalid");
    EXPECT_FALSE(fs::exists(marker("missing")));
    EXPECT_EQ(broker::begin_template_maintenance(port(), "alpha", "update").error(), "template.package.path_invalid");

    (void)leave_marker("alpha", "delete", "mutating", "inst_alpha", true);
    auto resumed = broker::begin_template_maintenance(port(), "alpha", "delete");
    ASSERT_TRUE(resumed) << resumed.error();
    // Resuming keeps the stored phase. Going back to "active" would hide that changes may already
    // have been made.
    EXPECT_EQ(broker::read_maintenance_marker(marker("alpha"))->phase, "mutating");
    EXPECT_EQ(resumed->can_finish_before_commit().value_or(true), false);
    // Counted after the resume has sent its own frame, so an equal count shows that finish()
    // refused without asking the Gateway.
    auto const frames_before = m_gateway.frames().size();
    EXPECT_EQ(resumed->finish(m_gateway.port()).error(), RECOVERY); // a mutating marker is not finished
    EXPECT_EQ(m_gateway.frames().size(), frames_before);
}

TEST_F(MaintenanceGuard, BeginRepliesThatAreNoActiveGrantLeaveTheRequestedMarker)
{
    struct Case {
        std::string name;
        std::function<Json(Json const&)> reply;
    };
    // Each row breaks one condition: the wrong state, an empty key, a foreign operation
    // identifier, missing fields, or a plain failure. All end in the same code, and the reply is
    // not stored as a grant.
    std::vector<Case> const cases {
        { "requested", [](Json const& params) { return grant_for(params, "requested"); } },
        { "settled", [](Json const& params) { return grant_for(params, "settled"); } },
        { "empty identity key",
            [](Json const& params) {
                auto body = grant_for(params, "active");
                body["result"]["identityKey"] = "";
                return body;
            } },
        { "another operation",
            [](Json const& params) {
                auto body = grant_for(params, "active");
                body["result"]["operationId"] = "maint_other";
                return body;
            } },
        { "not a grant", [](Json const&) { return Json { { "ok", true }, { "result", { { "state", "active" } } } }; } },
        { "failure reply", [](Json const&) { return Json { { "ok", false }, { "error", { { "code", RECOVERY } } } }; } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // Without this the marker of the previous row would turn the next begin into a resume.
        fs::remove(marker("alpha"));
        m_gateway.set_responder([&](std::string const&, Json const& params) { return row.reply(params); });
        EXPECT_EQ(broker::begin_template_maintenance(port(), "alpha", "delete").error(), RECOVERY);
        auto const left = broker::read_maintenance_marker(marker("alpha"));
        ASSERT_TRUE(left);
        EXPECT_EQ(left->phase, "requested");
        EXPECT_FALSE(left->grant);
    }
}

TEST_F(MaintenanceGuard, AResumedGrantWithOtherSecretsAndAFinishWithAnotherKeyFail)
{
    (void)leave_marker("alpha", "delete", "active", "inst_alpha", true);
    // The operation matches and the state is active, but the token is not the one stored with the
    // marker, so the grant is refused.
    m_gateway.set_responder([](std::string const&, Json const& params) {
        auto body = grant_for(params, "active");
        body["result"]["maintenanceToken"] = "token-2";
        return std::optional<Json>(body);
    });
    EXPECT_EQ(broker::begin_template_maintenance(port(), "alpha", "delete").error(), RECOVERY);

    // The begin now repeats the stored grant and succeeds, which leaves the changed key in the
    // finish reply as the only fault.
    m_gateway.set_responder([](std::string const& name, Json const& params) {
        auto body = grant_for(params, name == "template.maintenance.begin" ? "active" : "finished");
        if (name == "template.maintenance.finish")
            body["result"]["identityKey"] = "key-2";
        return std::optional<Json>(body);
    });
    auto guard = broker::begin_template_maintenance(port(), "alpha", "delete");
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_EQ(guard->finish(m_gateway.port()).error(), RECOVERY);
    // The marker stays and no receipt is written, so an unproven finish does not count as
    // completed.
    EXPECT_TRUE(fs::exists(marker("alpha")));
    EXPECT_FALSE(fs::exists(receipt("alpha")));
}

TEST_F(MaintenanceGuard, ASettledResumeIsFinishedAtOnceAndAnIdentityChangeStopsTheGuard)
{
    (void)leave_marker("alpha", "delete", "settled", "inst_alpha", true);
    // The marker was already settled, so begin completes the operation itself. The caller gets an
    // error and no guard, although the marker has given way to a receipt.
    EXPECT_EQ(broker::begin_template_maintenance(port(), "alpha", "delete").error(), RECOVERY);
    EXPECT_FALSE(fs::exists(marker("alpha")));
    EXPECT_TRUE(fs::exists(receipt("alpha")));

    auto guard = broker::begin_template_maintenance(port(), "fresh", "install");
    ASSERT_TRUE(guard);
    (void)sign_in(); // the same person again: a new revision
    // The guard is bound to the revision of the sign-in and not just to the person, so signing in
    // again ends it.
    EXPECT_EQ(guard->assert_current_identity().error(), RECOVERY);
    // The phase cannot be moved on either, which stops a change from starting under the old
    // sign-in.
    EXPECT_EQ(guard->mark_phase("mutating").error(), RECOVERY);
    // The same change of identity has a code of its own in the check for a prepared install.
    EXPECT_EQ(broker::check_prepared_install_identity(guard->identity).error(), "template.package.identity_changed");
}

TEST(MaintenanceReservations, TheLastCopyReleasesOnceAndOnlyANotifierEmits)
{
    int settled = 0;
    // The reservation goes by the path alone, so no such file is needed.
    fs::path const path = "/nowhere/.alpha.maintenance.json";
    {
        auto reservation = broker::reserve_maintenance_with_notification(path, [&] { ++settled; });
        ASSERT_TRUE(reservation);
        // Copies share one reservation, so it lasts until the last of them is gone.
        auto copy = *reservation;
        EXPECT_EQ(broker::reserve_maintenance_with_notification(path, std::nullopt).error(), broker::MAINTENANCE_ACTIVE);
        // The copy still holds the reservation, so the notifier has not run. It runs once, when
        // the copy leaves the block.
        reservation->reset();
        EXPECT_EQ(settled, 0);
    }
    EXPECT_EQ(settled, 1);
    // The path can be reserved again, which shows that the release freed it.
    auto silent = broker::reserve_maintenance_with_notification(path, std::nullopt);
    ASSERT_TRUE(silent);
}

} // namespace template_deletion_test
