// The configuration reader and the two-phase identity hand-over, each case on a fresh state.
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace mcp_editable_config;

struct ReaderRow {
    char const* name;
    char const* config;
    std::string expected_error; // empty: accepted
    CloudIdentitySnapshot expected = {};
};

TEST(ParseCloudIdentitySnapshot, ReadsTheFourKeysInOrder)
{
    std::string const revision_error(REVISION_NOT_POSITIVE);
    std::vector<ReaderRow> const rows = {
        { "zero", R"({"cloudIdentityRevision":0,"cloudAuthPhase":"a","cloudExternalUserId":"","cloudCompanyId":""})",
            revision_error },
        { "negative", R"({"cloudIdentityRevision":-1,"cloudAuthPhase":"a","cloudExternalUserId":"","cloudCompanyId":""})",
            revision_error },
        { "fraction", R"({"cloudIdentityRevision":1.5,"cloudAuthPhase":"a","cloudExternalUserId":"","cloudCompanyId":""})",
            revision_error },
        { "whole float", R"({"cloudIdentityRevision":1.0,"cloudAuthPhase":"a","cloudExternalUserId":"","cloudCompanyId":""})",
            revision_error },
        { "digit string", R"({"cloudIdentityRevision":"5","cloudAuthPhase":"a","cloudExternalUserId":"","cloudCompanyId":""})",
            revision_error },
        { "absent", R"({"cloudAuthPhase":"a","cloudExternalUserId":"","cloudCompanyId":""})", revision_error },
        { "null", R"({"cloudIdentityRevision":null})", revision_error },
        { "not an object", R"([1])", revision_error },
        { "revision checked before the rest", R"({"cloudIdentityRevision":0})", revision_error },
        { "largest revision",
            R"({"cloudIdentityRevision":18446744073709551615,"cloudAuthPhase":"authenticated","cloudExternalUserId":"u","cloudCompanyId":"c"})",
            "", { 18446744073709551615ULL, "authenticated", "u", "c" } },
        { "blank phase", R"({"cloudIdentityRevision":1,"cloudAuthPhase":"   ","cloudExternalUserId":"","cloudCompanyId":""})",
            "cloudAuthPhase is required" },
        { "missing phase", R"({"cloudIdentityRevision":1,"cloudExternalUserId":"","cloudCompanyId":""})",
            "cloudAuthPhase must be a string" },
        { "numeric user", R"({"cloudIdentityRevision":1,"cloudAuthPhase":"a","cloudExternalUserId":7,"cloudCompanyId":""})",
            "cloudExternalUserId must be a string" },
        { "numeric company", R"({"cloudIdentityRevision":1,"cloudAuthPhase":"a","cloudExternalUserId":"","cloudCompanyId":7})",
            "cloudCompanyId must be a string" },
        { "missing company", R"({"cloudIdentityRevision":1,"cloudAuthPhase":"a","cloudExternalUserId":""})",
            "cloudCompanyId must be a string" },
        { "trimmed, inner spaces kept, other keys ignored",
            R"({"cloudIdentityRevision":5,"cloudAuthPhase":" authenticated ","cloudExternalUserId":"\u3000u 1\n","cloudCompanyId":"","model":"x"})",
            "", { 5, "authenticated", "u 1", "" } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const parsed = parse_cloud_identity_snapshot(Json::parse(row.config));
        if (!row.expected_error.empty()) {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), row.expected_error);
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(*parsed, row.expected);
    }
}

TEST(ParseCloudIdentitySnapshot, AcceptsARevisionBuiltInCodeAsSignedInteger)
{
    Json const config { { "cloudIdentityRevision", 3 }, { "cloudAuthPhase", "authenticated" },
        { "cloudExternalUserId", "u" }, { "cloudCompanyId", "c" } };
    auto const parsed = parse_cloud_identity_snapshot(config);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->cloud_identity_revision, 3u);
}

// The snapshots the transition rows use: N5 and its same-revision rival M5, an older M4 and a newer M6.
CloudIdentitySnapshot const N5 { 5, "authenticated", "u1", "c" };
CloudIdentitySnapshot const M5 { 5, "authenticated", "u2", "c" };
CloudIdentitySnapshot const M4 { 4, "authenticated", "u2", "c" };
CloudIdentitySnapshot const M6 { 6, "authenticated", "u2", "c" };

enum class Op { Begin, Confirm, Abort };

struct Step {
    Op op;
    CloudIdentitySnapshot const* snapshot;
    std::string_view expected_error = {}; // empty: succeeds
};

struct TransitionRow {
    char const* name;
    std::vector<Step> steps;
    CloudIdentitySnapshot const* ready_with; // nullptr: not ready afterwards
};

std::expected<void, std::string> apply(Step const& step, CloudIdentityCell& cell)
{
    switch (step.op) {
    case Op::Begin:
        return begin_cloud_identity_transition(*step.snapshot, cell);
    case Op::Confirm:
        return confirm_cloud_identity_transition(*step.snapshot, cell);
    case Op::Abort:
        return abort_cloud_identity_transition(*step.snapshot, cell);
    }
    std::unreachable();
}

TEST(CloudIdentityTransition, FollowsTheStateTable)
{
    auto const stale = TRANSITION_STALE;
    auto const no_match = CONFIRMATION_MISMATCH;
    auto const no_abort = ABORT_MISMATCH;
    std::vector<TransitionRow> const rows = {
        { "nothing stored", {}, nullptr },
        { "start: confirm fails", { { Op::Confirm, &N5, no_match } }, nullptr },
        { "start: abort fails", { { Op::Abort, &N5, no_abort } }, nullptr },
        { "begin alone is not ready", { { Op::Begin, &N5 } }, nullptr },
        { "begin then confirm", { { Op::Begin, &N5 }, { Op::Confirm, &N5 } }, &N5 },
        { "ready: begin the same again changes nothing",
            { { Op::Begin, &N5 }, { Op::Confirm, &N5 }, { Op::Begin, &N5 } }, &N5 },
        { "ready: another identity under the same revision is stale",
            { { Op::Begin, &N5 }, { Op::Confirm, &N5 }, { Op::Begin, &M5, stale } }, &N5 },
        { "ready: an older revision is stale",
            { { Op::Begin, &N5 }, { Op::Confirm, &N5 }, { Op::Begin, &M4, stale } }, &N5 },
        { "ready: a repeated confirmation is a no-op",
            { { Op::Begin, &N5 }, { Op::Confirm, &N5 }, { Op::Confirm, &N5 } }, &N5 },
        { "ready: confirming another fails",
            { { Op::Begin, &N5 }, { Op::Confirm, &N5 }, { Op::Confirm, &M6, no_match } }, &N5 },
        { "ready: abort fails", { { Op::Begin, &N5 }, { Op::Confirm, &N5 }, { Op::Abort, &N5, no_abort } }, &N5 },
        { "ready: a newer revision opens a transition",
            { { Op::Begin, &N5 }, { Op::Confirm, &N5 }, { Op::Begin, &M6 } }, nullptr },
        { "pending: the same again changes nothing", { { Op::Begin, &N5 }, { Op::Begin, &N5 }, { Op::Confirm, &N5 } },
            &N5 },
        { "pending: same revision, other identity is stale",
            { { Op::Begin, &N5 }, { Op::Begin, &M5, stale }, { Op::Confirm, &N5 } }, &N5 },
        { "pending: older revision is stale", { { Op::Begin, &N5 }, { Op::Begin, &M4, stale } }, nullptr },
        { "pending: a newer revision replaces it and the old confirmation no longer matches",
            { { Op::Begin, &N5 }, { Op::Begin, &M6 }, { Op::Confirm, &N5, no_match } }, nullptr },
        { "pending: the newer one confirms",
            { { Op::Begin, &N5 }, { Op::Begin, &M6 }, { Op::Confirm, &N5, no_match }, { Op::Confirm, &M6 } }, &M6 },
        { "pending: the committed one again is stale while a newer one is open",
            { { Op::Begin, &N5 }, { Op::Confirm, &N5 }, { Op::Begin, &M6 }, { Op::Begin, &N5, stale } }, nullptr },
        { "pending: abort of another fails", { { Op::Begin, &N5 }, { Op::Abort, &M6, no_abort } }, nullptr },
        { "pending: confirmation of another fails and keeps it",
            { { Op::Begin, &N5 }, { Op::Confirm, &M5, no_match }, { Op::Confirm, &N5 } }, &N5 },
        { "aborted is not ready", { { Op::Begin, &N5 }, { Op::Abort, &N5 } }, nullptr },
        { "aborted hides the committed identity",
            { { Op::Begin, &N5 }, { Op::Confirm, &N5 }, { Op::Begin, &M6 }, { Op::Abort, &M6 } }, nullptr },
        { "aborted: the same revision may begin again",
            { { Op::Begin, &N5 }, { Op::Abort, &N5 }, { Op::Begin, &N5 }, { Op::Confirm, &N5 } }, &N5 },
        { "aborted: the same revision with another user is accepted",
            { { Op::Begin, &N5 }, { Op::Abort, &N5 }, { Op::Begin, &M5 }, { Op::Confirm, &M5 } }, &M5 },
        { "aborted: the committed revision is not asked",
            { { Op::Begin, &M4 }, { Op::Confirm, &M4 }, { Op::Begin, &M6 }, { Op::Abort, &M6 }, { Op::Begin, &M6 },
                { Op::Confirm, &M6 } },
            &M6 },
        { "aborted: a lower revision is stale", { { Op::Begin, &N5 }, { Op::Abort, &N5 }, { Op::Begin, &M4, stale } },
            nullptr },
        { "aborted: a late confirmation commits it", { { Op::Begin, &N5 }, { Op::Abort, &N5 }, { Op::Confirm, &N5 } },
            &N5 },
        { "aborted: confirming another fails",
            { { Op::Begin, &N5 }, { Op::Abort, &N5 }, { Op::Confirm, &M5, no_match } }, nullptr },
        { "aborted: abort again fails", { { Op::Begin, &N5 }, { Op::Abort, &N5 }, { Op::Abort, &N5, no_abort } },
            nullptr },
        { "aborted: a begin clears it, so the late confirmation no longer matches",
            { { Op::Begin, &N5 }, { Op::Abort, &N5 }, { Op::Begin, &M6 }, { Op::Confirm, &N5, no_match } }, nullptr },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        CloudIdentityCell cell;
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            SCOPED_TRACE(i);
            auto const outcome = apply(row.steps[i], cell);
            if (row.steps[i].expected_error.empty()) {
                EXPECT_TRUE(outcome.has_value()) << outcome.error();
                continue;
            }
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error(), row.steps[i].expected_error);
        }
        auto const current = current_cloud_identity_snapshot(cell);
        auto const maintenance = current_template_maintenance_identity(cell);
        if (row.ready_with == nullptr) {
            ASSERT_FALSE(current.has_value());
            EXPECT_EQ(current.error(), NOT_READY_FOR_MCP);
            ASSERT_FALSE(maintenance.has_value());
            EXPECT_EQ(maintenance.error(), NOT_READY_FOR_MCP);
            continue;
        }
        ASSERT_TRUE(current.has_value()) << current.error();
        EXPECT_EQ(*current, *row.ready_with);
        ASSERT_TRUE(maintenance.has_value()) << maintenance.error();
        EXPECT_EQ(*maintenance,
            (TemplateMaintenanceIdentity { row.ready_with->cloud_identity_revision,
                row.ready_with->cloud_external_user_id, row.ready_with->cloud_company_id }));
    }
}

TEST(CloudIdentityTransition, OnlyTheExactAuthenticatedPhaseMaintainsTemplates)
{
    CloudIdentityCell cell;
    CloudIdentitySnapshot const capitalised { 1, "Authenticated", "u1", "c" };
    ASSERT_TRUE(begin_cloud_identity_transition(capitalised, cell).has_value());
    ASSERT_TRUE(confirm_cloud_identity_transition(capitalised, cell).has_value());
    auto const current = current_cloud_identity_snapshot(cell);
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(*current, capitalised);
    auto const maintenance = current_template_maintenance_identity(cell);
    ASSERT_FALSE(maintenance.has_value());
    EXPECT_EQ(maintenance.error(), NOT_READY_FOR_MAINTENANCE);
}

TEST(CloudIdentityTransition, APoisonedLockRefusesEveryOperation)
{
    CloudIdentityCell cell;
    ASSERT_TRUE(begin_cloud_identity_transition(N5, cell).has_value());
    cell.poison_for_test();
    std::string const unavailable(IDENTITY_LOCK_UNAVAILABLE);
    EXPECT_EQ(begin_cloud_identity_transition(M6, cell).error(), unavailable);
    EXPECT_EQ(confirm_cloud_identity_transition(N5, cell).error(), unavailable);
    EXPECT_EQ(abort_cloud_identity_transition(N5, cell).error(), unavailable);
    EXPECT_EQ(current_cloud_identity_snapshot(cell).error(), unavailable);
    EXPECT_EQ(current_template_maintenance_identity(cell).error(), unavailable);
}

} // namespace
