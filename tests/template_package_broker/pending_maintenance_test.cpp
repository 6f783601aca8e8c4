// The pending-maintenance listing and the retry against an in-process Gateway: which names count as markers, the
// row flags, the merge with the Gateway's rows and their order, the forms that fail the whole listing, and the
// retry's guards (before the Gateway is asked), its resume of an interrupted deletion and its answer from the
// receipt.
#include "template_package_broker/maintenance/pending_maintenance.h"
#include "template_package_broker/installed/installed_tree.h"
#include "template_package_broker/maintenance/template_deletion.h"

#include "support/recording_app.h"

#include "maintenance_fixture.h"

namespace pending_maintenance_test {

using namespace maintenance_fixture;
// Named here: in unity batches the import tests bring in an outcome() of their own.
using maintenance_fixture::outcome;
using broker::PendingMaintenance;

// A Gateway that grants everything and lists `rows`.
Responder listing_gateway(Json rows)
{
    // The rows live in the lambda and are copied into the reply, so a repeated listing gets the
    // same answer. Other requests fall through to granting_gateway, which keeps begin and finish
    // working for a test that also retries.
    return [rows = std::move(rows)](std::string const& name, Json const& params) -> std::optional<Json> {
        if (name == "template.maintenance.list")
            return Json { { "ok", true }, { "result", { { "operations", rows } } } };
        return granting_gateway(name, params);
    };
}

// The instance is fixed to inst_core, which differs from the inst_alpha and inst_beta of the
// marker tests, so an expected row shows by its instance that it came from the Gateway.
Json core_row(std::string operation_id, std::string template_id, std::string state = "active")
{
    return Json { { "operationId", std::move(operation_id) }, { "templateId", std::move(template_id) },
        { "templateInstanceId", "inst_core" }, { "operation", "install" }, { "state", std::move(state) } };
}

class PendingMaintenanceTest : public MaintenanceRoot {
protected:
    [[nodiscard]] broker::MaintenancePort port() { return { &m_app, m_gateway.port() }; }
    // Listing is called with a null app, so these tests also hold it to working without one; only
    // the retry and the deletion get m_app through port().
    [[nodiscard]] std::expected<broker::PendingMaintenanceList, std::string> list() const
    {
        return broker::template_package_broker_list_pending_maintenance({ nullptr, m_gateway_port });
    }
    // Only the three identifiers of the marker are sent, not its phase or grant, so a test can
    // alter one identifier in a copy and retry with it. Without a revision the fixture's current
    // one goes along; passing m_revision - 1 plays a caller whose listing is stale.
    [[nodiscard]] std::expected<broker::MaintenanceRetryResult, std::string> retry(
        broker::NativeMaintenanceMarker const& marker, std::optional<std::uint64_t> revision = std::nullopt)
    {
        return broker::template_package_broker_retry_maintenance(port(),
            { marker.operation_id, marker.template_id, marker.template_instance_id, revision.value_or(m_revision) });
    }

    RecordingApp m_app;
    InProcessGateway m_gateway;
    // Initialised from m_gateway, so it must stay declared after it: members are built in
    // declaration order.
    broker::TemplateControlPort m_gateway_port = m_gateway.port();
};

TEST(PendingMaintenanceMerge, GatewayRowsJoinMarkerRowsAndEverythingIsSorted)
{
    // The fields are operation id, template, instance, operation, phase, recoverable and running.
    // The templates stand as zeta, alpha, beta so that the merge has to sort the marker rows too,
    // not just append to them.
    std::vector<PendingMaintenance> rows {
        { "maint_b", "zeta", "i1", "delete", "active", true, false },
        { "maint_a", "alpha", "i1", "install", "requested", true, false },
        { "maint_x", "beta", "i1", "delete", "mutating", true, false },
    };
    std::vector<broker::CorePendingMaintenance> core {
        { "maint_b", "zeta", "i1", "delete", "active" }, // the marker's own operation: dropped
        { "maint_0", "beta", "i1", "delete", "active" }, // another operation on beta: both lose their flags
        { "maint_c", "gamma", "i9", "install", "active" },
    };
    ASSERT_TRUE(broker::merge_core_maintenance(rows, core));
    // Three marker rows and three Gateway rows give five, since maint_b is in both and keeps the
    // marker's row. The order is by template id, then by operation id, which puts maint_0 before
    // maint_x within beta. A row that only the Gateway has gets the phase core_pending whatever
    // its state said, and maint_x keeps its own phase while it stops being recoverable.
    EXPECT_EQ(rows,
        (std::vector<PendingMaintenance> {
            { "maint_a", "alpha", "i1", "install", "requested", true, false },
            { "maint_0", "beta", "i1", "delete", "core_pending", false, false },
            { "maint_x", "beta", "i1", "delete", "mutating", false, false },
            { "maint_c", "gamma", "i9", "install", "core_pending", false, false },
            { "maint_b", "zeta", "i1", "delete", "active", true, false },
        }));

    struct Case {
        std::string name;
        broker::CorePendingMaintenance row;
    };
    // Each row departs from an acceptable one in a single field, so a case that stops failing
    // points at the one check that was lost.
    std::vector<Case> const bad {
        { "settled", { "maint_1", "alpha", "i1", "install", "settled" } },
        { "update", { "maint_1", "alpha", "i1", "update", "active" } },
        { "device name", { "maint_1", "con", "i1", "install", "active" } },
        { "long operation id", { std::string(129, 'a'), "alpha", "i1", "install", "active" } },
        { "instance with a dot", { "maint_1", "alpha", "i.1", "install", "active" } },
    };
    for (auto const& row : bad) {
        SCOPED_TRACE(row.name);
        std::vector<PendingMaintenance> none;
        // The merge starts from no marker rows, so the error can only come from the Gateway row
        // itself and not from a clash with a marker.
        EXPECT_EQ(broker::merge_core_maintenance(none, { row.row }).error(), RECOVERY);
    }
}

TEST(PendingMaintenanceMerge, OnlyTheExactReplyFormIsRead)
{
    // An empty list is a valid answer. It is the accepted form that the refused values below
    // depart from.
    EXPECT_TRUE(broker::read_core_pending_maintenances(Json { { "operations", Json::array() } }));
    auto const row = core_row("maint_1", "alpha");
    // The three altered rows cover a key too many, a value of the wrong type and a key too few. A
    // reader that skipped unknown keys or filled in defaults would accept some of them.
    auto extra = row;
    extra["phase"] = "x";
    auto number = row;
    number["state"] = 1;
    auto missing = row;
    missing.erase("state");
    // Besides the altered rows, the envelope itself is varied: a bare array, a second key next to
    // operations, and an object where the array belongs.
    for (auto const& value : { Json::array(), Json { { "operations", Json::array() }, { "more", 1 } },
             Json { { "operations", Json::array({ extra }) } }, Json { { "operations", Json::array({ number }) } },
             Json { { "operations", Json::array({ missing }) } }, Json { { "operations", Json::object() } } }) {
        SCOPED_TRACE(value.dump());
        EXPECT_FALSE(broker::read_core_pending_maintenances(value));
    }
}

TEST_F(PendingMaintenanceTest, MarkersListWithTheirFlagsAndOtherNamesAreSkipped)
{
    install("alpha");
    install("beta", "inst_beta");
    // Two markers in the same phase with different flags: a deletion cut short while mutating can
    // be carried on, while an install in that phase without an install proof cannot, as nothing
    // tells which tree is in place.
    auto const deleting = leave_marker("alpha", "delete", "mutating");
    auto const unproven = leave_marker("beta", "install", "mutating", "inst_beta");
    // These names resemble a marker's but have no template id or end in .tmp. Their content is not
    // JSON, so reading any of them as a marker would fail the listing instead of adding a row.
    test_support::write_file(m_root / ".maintenance.json", "not a marker");
    test_support::write_file(m_root / ".alpha.maintenance.json.tmp", "not a marker");
    test_support::write_file(m_root / ".maintenance_0123.tmp", "not a marker");

    auto listed = list();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->identity_revision, m_revision);
    EXPECT_EQ(listed->operations,
        (std::vector<PendingMaintenance> {
            { deleting.operation_id, "alpha", "inst_alpha", "delete", "mutating", true, false },
            { unproven.operation_id, "beta", "inst_beta", "install", "mutating", false, false },
        }));
    // Compared as text, which fixes the key names and their order as well as the values; the
    // revision is printed as a number, without quotes.
    EXPECT_EQ(broker::pending_maintenance_list_json(*listed).dump(),
        R"({"identityRevision":)" + std::to_string(m_revision) + R"(,"operations":[{"operationId":")"
            + deleting.operation_id
            + R"(","templateId":"alpha","templateInstanceId":"inst_alpha","operation":"delete","phase":"mutating",)"
              R"("recoverable":true,"running":false},{"operationId":")"
            + unproven.operation_id
            + R"(","templateId":"beta","templateInstanceId":"inst_beta","operation":"install","phase":"mutating",)"
              R"("recoverable":false,"running":false}]})");

    // A template held by a maintenance of this process runs and is not recoverable.
    auto held = broker::reserve_maintenance_with_notification(marker("alpha"), [] {});
    ASSERT_TRUE(held);
    // The marker on disk is unchanged, so the phase is still mutating; only the two flags swap.
    // The row is first because alpha sorts before beta.
    EXPECT_EQ(list()->operations.front(),
        (PendingMaintenance { deleting.operation_id, "alpha", "inst_alpha", "delete", "mutating", false, true }));
    EXPECT_EQ(retry(deleting).error(), broker::MAINTENANCE_ACTIVE);
}

TEST_F(PendingMaintenanceTest, WithoutARootOnlyTheGatewaysRowsAreListed)
{
    // A missing root means that there are no markers and is not an error. The Gateway's rows are
    // handed over with beta first, so the expected order also shows the sorting.
    fs::remove_all(m_root);
    m_gateway.set_responder(listing_gateway(Json::array({ core_row("maint_2", "beta"), core_row("maint_1", "alpha") })));
    auto const listed = list();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->operations,
        (std::vector<PendingMaintenance> { { "maint_1", "alpha", "inst_core", "install", "core_pending", false, false },
            { "maint_2", "beta", "inst_core", "install", "core_pending", false, false } }));
}

TEST_F(PendingMaintenanceTest, OneBadMarkerOrGatewayRowFailsTheWholeListing)
{
    struct Case {
        std::string name;
        std::function<void()> arrange;
    };
    // The marker is well formed and under the right name; only its user differs. ASSERT_TRUE
    // returns from this lambda alone, so a failed write is reported but the loop below still goes
    // on to its listing.
    auto const other_person = [this] {
        auto left = leave_marker("alpha", "delete", "active");
        left.external_user_id = "user-2";
        ASSERT_TRUE(broker::write_maintenance_marker(marker("alpha"), left, false));
    };
    std::vector<Case> const cases {
        { "device name marker", [this] { test_support::write_file(m_root / ".con.maintenance.json", "{}"); } },
        { "torn marker", [this] { test_support::write_file(marker("alpha"), R"({"schemaVersion":1)"); } },
        { "marker of another template",
            [this] {
                (void)leave_marker("alpha", "delete", "active");
                // The file name now says beta while the content still says alpha; the two must
                // agree.
                fs::rename(marker("alpha"), marker("beta"));
            } },
        { "marker of another person", other_person },
        { "gateway row settled",
            [this] { m_gateway.set_responder(listing_gateway(Json::array({ core_row("maint_1", "alpha", "settled") }))); } },
        { "gateway reply not a list",
            [this] { m_gateway.set_responder([](std::string const&, Json const&) {
                // The reply is marked ok, but its list is under rows instead of operations, so it
                // must count as unreadable and not as an empty list.
                return std::optional<Json>(Json { { "ok", true }, { "result", { { "rows", Json::array() } } } });
            }); } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // The root and the responder are reset before each case, or the bad marker of one case
        // would make the next fail for the wrong reason. The reset has to precede arrange(), which
        // installs a responder of its own in the last two cases.
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        m_gateway.set_responder(granting_gateway);
        row.arrange();
        EXPECT_EQ(list().error(), RECOVERY);
    }
}

TEST_F(PendingMaintenanceTest, RetryGuardsAnswerBeforeTheGatewayIsAsked)
{
    install("alpha");
    auto const unproven = leave_marker("alpha", "install", "mutating");
    // The identifiers and the revision all match here, so the refusal comes from the marker's
    // state: a mutating install without a proof.
    EXPECT_EQ(retry(unproven).error(), RECOVERY);
    EXPECT_EQ(retry(unproven, m_revision - 1).error(), RECOVERY);
    auto wrong = unproven;
    wrong.operation_id = "maint_other";
    EXPECT_EQ(retry(wrong).error(), RECOVERY);
    // An empty operation id, a device name as template and a slash in the instance. The revision
    // sent is the current one, and the answer is path_invalid instead of the recovery error, which
    // sets a malformed request apart from one that matches no marker.
    for (auto const& [operation_id, template_id, instance] :
        std::vector<std::tuple<std::string, std::string, std::string>> {
            { "", "alpha", "i" }, { "maint_1", "con", "i" }, { "maint_1", "alpha", "i/1" } }) {
        EXPECT_EQ(broker::template_package_broker_retry_maintenance(port(), { operation_id, template_id, instance, m_revision })
                      .error(),
            "template.package.path_invalid");
    }
    // The refusals must leave things as they were: no request sent to the Gateway and the marker
    // still there for a later retry.
    EXPECT_TRUE(m_gateway.frames().empty());
    EXPECT_TRUE(fs::exists(marker("alpha")));
    EXPECT_EQ(m_app.events().size(), 2U); // the two retries that reserved released once each
}

TEST_F(PendingMaintenanceTest, AnInterruptedDeletionIsFinishedAndASecondRetryAnswersFromTheReceipt)
{
    install("alpha");
    auto const deleting = leave_marker("alpha", "delete", "mutating");
    // Without this file the folder no longer says which instance it holds, so the retry has to
    // finish the deletion on the marker's word.
    fs::remove(m_root / "alpha" / "template-instance.json"); // cut short while removing the folder
    auto const recovered = retry(deleting);
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(*recovered, (broker::MaintenanceRetryResult { "recovered", "delete", false }));
    EXPECT_FALSE(fs::exists(m_root / "alpha"));
    EXPECT_FALSE(fs::exists(marker("alpha")));
    // The resumed deletion asks for a grant and reports its end, one request each.
    EXPECT_EQ(m_gateway.frame_names(),
        (std::vector<std::string> { "template.maintenance.begin", "template.maintenance.finish" }));

    // The marker is gone by now, so the equal answer comes from the receipt. The frame count
    // staying at 2 shows that the Gateway was not asked again.
    EXPECT_EQ(retry(deleting), recovered);
    EXPECT_EQ(m_gateway.frames().size(), 2U);
    auto other = deleting;
    other.operation_id = broker::opaque_ref("maint");
    EXPECT_EQ(retry(other).error(), RECOVERY); // a receipt of another operation
}

TEST_F(PendingMaintenanceTest, RetriesOfSettledOrRequestedOperationsOnlyFinish)
{
    install("alpha");
    install("beta", "inst_beta");
    auto const settled = leave_marker("alpha", "delete", "settled");
    auto const requested = leave_marker("beta", "install", "requested", "inst_beta");
    // The template is still installed although its deletion is marked settled. The retry goes by
    // the phase and only closes the operation.
    EXPECT_EQ(retry(settled), (std::expected<broker::MaintenanceRetryResult, std::string>(
                                  broker::MaintenanceRetryResult { "recovered", "delete", false })));
    EXPECT_TRUE(fs::exists(m_root / "alpha" / "TEMPLATE.md")); // nothing deleted: the tree change was done
    // An install that had not settled cannot be trusted, even one that never began to change the tree. The tree it
    // staged before a crash, which no journal names, goes with the retry.
    auto const staged = m_root / ".beta.install_0123456789abcdef0123456789abcdef.partial";
    test_support::write_file(staged / "TEMPLATE.md", "# Staged\n");
    // A requested install can be ended without a proof, unlike the mutating one in the guards
    // test, because its tree change had not begun. The last field is true for installs ended
    // before they settled, and false for deletions and for a settled install.
    EXPECT_EQ(retry(requested), (std::expected<broker::MaintenanceRetryResult, std::string>(
                                    broker::MaintenanceRetryResult { "recovered", "install", true })));
    EXPECT_TRUE(fs::exists(m_root / "beta" / "TEMPLATE.md"));
    EXPECT_FALSE(fs::exists(staged));
}

// A reinstall killed after its marker said "mutating" and before its journal existed, then a saved edit: the staged
// tree beside the template proves the replacement never began, so one retry settles it and keeps the edit.
TEST_F(PendingMaintenanceTest, AReinstallKilledBeforeItsJournalIsSettledByOneRetryKeepingTheEdit)
{
    install("alpha");
    auto const staged = m_root / ".alpha.install_0123456789abcdef0123456789abcdef.partial";
    test_support::write_file(staged / "TEMPLATE.md", "# Staged\n");
    test_support::write_file(staged / "template-instance.json", R"({"template_instance_id":"inst_alpha"})");
    auto killed = leave_marker("alpha", "install", "mutating");
    // Both digests are taken before the edit below, so the proof describes the installed and the
    // staged tree as they were when the install was killed. Taking them after the edit would no
    // longer test a template changed since the crash.
    killed.install_proof = broker::InstallRecoveryProof { broker::installed_tree_digest(m_root / "alpha").value(),
        broker::installed_tree_digest(staged).value() };
    ASSERT_TRUE(broker::write_maintenance_marker(marker("alpha"), killed, false));
    test_support::write_file(m_root / "alpha" / "TEMPLATE.md", "# Edited\n");

    auto const recovered = retry(killed);
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(*recovered, (broker::MaintenanceRetryResult { "recovered", "install", true }));
    EXPECT_EQ(test_support::file_text(m_root / "alpha" / "TEMPLATE.md"), "# Edited\n");
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(marker("alpha")));
    // The template is free again: a deletion goes through.
    EXPECT_EQ(outcome(broker::template_package_broker_delete_v2(port(), "alpha", (m_root / "alpha" / "TEMPLATE.md").string())), "ok");
    EXPECT_FALSE(fs::exists(m_root / "alpha"));
}

TEST_F(PendingMaintenanceTest, TheGatewaysFinishedAnswersEndTheRetry)
{
    install("alpha");
    auto const busy = leave_marker("alpha", "delete", "requested");
    // The Gateway answers even the begin request with a finished operation, here one that ended
    // because a task occupied the template. The retry must accept that as the end and not go on to
    // delete, which is why TEMPLATE.md is still expected below.
    m_gateway.set_responder([](std::string const&, Json const& params) {
        return std::optional<Json>(grant_for(params, "finished", std::string(broker::MAINTENANCE_TASK_OCCUPIED)));
    });
    EXPECT_EQ(retry(busy), (std::expected<broker::MaintenanceRetryResult, std::string>(
                               broker::MaintenanceRetryResult { "recovered", "delete", false })));
    EXPECT_TRUE(fs::exists(m_root / "alpha" / "TEMPLATE.md"));

    // The same with a plain finish and an install: the marker goes, and the last field is true
    // because the marker had only reached active.
    auto const done = leave_marker("alpha", "install", "active");
    m_gateway.set_responder(
        [](std::string const&, Json const& params) { return std::optional<Json>(grant_for(params, "finished")); });
    EXPECT_EQ(retry(done), (std::expected<broker::MaintenanceRetryResult, std::string>(
                               broker::MaintenanceRetryResult { "recovered", "install", true })));
    EXPECT_FALSE(fs::exists(marker("alpha")));
}

// Killed after its completion receipt was written and before its marker went: the receipt says the Gateway's finish
// was received, so the operation ends from it without a new grant, whatever the Gateway now answers. A retry
// answers the receipt; a new maintenance of the template (here a deletion) begins as if the marker were gone.
TEST_F(PendingMaintenanceTest, AMarkerWhoseReceiptWasWrittenEndsWithoutTheGateway)
{
    // A begin for an operation named maint_old is refused, so a retry that asked for a new grant
    // would fail. Other operations are granted, which lets the deletion go through under an id of
    // its own.
    m_gateway.set_responder([](std::string const& name, Json const& params) -> std::optional<Json> {
        if (name == "template.maintenance.begin" && params.value("operationId", "").starts_with("maint_old"))
            return Json { { "ok", false }, { "error", { { "code", "template.maintenance.grant_mismatch" } } } };
        return granting_gateway(name, params);
    });
    install("alpha");
    // The retry has to come first: the deletion pass removes alpha, which is installed only once,
    // before the loop.
    for (bool const by_retry : { true, false }) {
        SCOPED_TRACE(by_retry ? "retry" : "deletion");
        auto ended = leave_marker("alpha", "install", "settled", "inst_alpha", true);
        fs::remove(marker("alpha"));
        // The bool prints as 1 or 0, giving maint_old1 and then maint_old0, so the receipt of the
        // first pass cannot answer for the second. The grant holds its own copy of the id and has
        // to be changed with it.
        ended.operation_id = "maint_old" + std::to_string(by_retry);
        ended.grant->operation_id = ended.operation_id;
        // The marker is written anew under the changed id, then the receipt is recorded and the
        // marker left in place, which is the state of a process killed between those two steps.
        ASSERT_TRUE(broker::write_maintenance_marker(marker("alpha"), ended, true));
        ASSERT_TRUE(broker::record_maintenance_completion(m_root, ended));
        // Counted per pass, so that only requests made by this retry are compared.
        auto const frames = m_gateway.frames().size();
        if (by_retry) {
            EXPECT_EQ(retry(ended), (std::expected<broker::MaintenanceRetryResult, std::string>(
                                        broker::MaintenanceRetryResult { "recovered", "install", false })));
            EXPECT_EQ(m_gateway.frames().size(), frames) << "the Gateway is not asked";
        } else {
            // The deletion meets the leftover marker and must clear it from the receipt before
            // starting its own operation. If it tried to resume the old one, the responder would
            // refuse the grant and the outcome would not be ok.
            EXPECT_EQ(outcome(broker::template_package_broker_delete_v2(
                          port(), "alpha", (m_root / "alpha" / "TEMPLATE.md").string())),
                "ok");
            EXPECT_FALSE(fs::exists(m_root / "alpha"));
        }
        EXPECT_FALSE(fs::exists(marker("alpha")));
    }
}

} // namespace pending_maintenance_test
