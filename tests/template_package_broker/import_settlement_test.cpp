// Cancellation, failure recording, reference rejection and acknowledgement from every state an operation can be
// found in, and the codes a failure is stored as.
#include "commit_fixture.h"
#include "template_package_broker/import_transaction/import_settlement.h"
#include "template_package_broker/import_transaction/operation_store.h"

namespace {

using commit_fixture::IDENTITY_KEY;
using import_fixture::outcome;
namespace fs = std::filesystem;
namespace imports = template_package_broker::import_transaction;

constexpr char const* REFERENCE_ERROR = R"({"code":"skill.reference.missing","details":{}})";

// An exact comparison, so any other error text counts as not being about a reference.
bool is_test_reference_error(std::string_view error) { return error == REFERENCE_ERROR; }

// The order matters to the reader of a failure: the trace prints the number, so "call 0" is Cancel
// and "call 3" is Acknowledge.
enum class Settle {
    Cancel,
    RecordFailure,
    RejectReference,
    Acknowledge,
};

class SettlementTest : public commit_fixture::CommitTest {
protected:
    // A fresh root with one begun import, then brought into the named state.
    void prepare(std::string const& from)
    {
        // One test calls this many times, so the fixture's SetUp is run again by hand on an
        // emptied root. Without that, files and state from the previous case would leak into the
        // next.
        fs::remove_all(m_root);
        SetUp();
        if (from == "prepared")
            return;
        if (from.starts_with("installed") || from == "cancelled, installed") {
            // The template is really installed first and only then is the record set back. "ready"
            // with an installed template is what a commit leaves when it stops before its final
            // record; "cancelled" with one is a contradiction.
            ASSERT_TRUE(commit());
            change([&](imports::ImportOperation& operation) {
                operation.state = from == "cancelled, installed" ? "cancelled" : "ready";
            });
            return;
        }
        change([&](imports::ImportOperation& operation) {
            operation.state = from;
            if (from == "failed")
                operation.error_code = "template.package.invalid_zip";
            // These states need the fields of a finished import, since a record without them is
            // refused when it is read. The values only have to be well formed: for "committed"
            // nothing is installed here.
            if (from == "ready" || from == "committed") {
                operation.title = "Demo";
                operation.imported_at = commit_fixture::IMPORT_TIME_MS;
                operation.import_ordinal = 1;
                operation.baseline_digest = "sha256:" + std::string(64, '0');
            }
        });
        // Gives the cancel and failure checks a staging folder with something in it to remove.
        if (from == "staging")
            fs::create_directories(operation_folder() / "staging" / "attachments");
    }

    // Edits the stored record through the store's own load and persist, with the root lock held
    // until the method returns. The lock is then free for the call under test.
    void change(std::function<void(imports::ImportOperation&)> const& edit) const
    {
        auto held = imports::lock_root(m_root);
        ASSERT_TRUE(held);
        auto operation = imports::load_operation(m_root, m_operation.operation_id, IDENTITY_KEY);
        ASSERT_TRUE(operation) << operation.error();
        edit(*operation);
        auto persisted = imports::persist_operation(m_root, *operation);
        ASSERT_TRUE(persisted) << persisted.error();
    }

    // The call's answer ("ok", "true", "false" or its error), then "/" and the state it left (with "+ack").
    std::string settle(Settle how) const
    {
        auto const& id = m_operation.operation_id;
        std::string answer;
        switch (how) {
        case Settle::Cancel:
            answer = outcome(imports::cancel_import(m_root, id, IDENTITY_KEY));
            break;
        case Settle::RecordFailure:
            answer = outcome(imports::record_failure(m_root, id, IDENTITY_KEY, "template.package.digest_mismatch"));
            break;
        // The only call with three outcomes: true when it cancelled the import, false when it left
        // it alone, or an error code.
        case Settle::RejectReference: {
            auto rejected = imports::reject_reference_import(m_root, id, IDENTITY_KEY, REFERENCE_ERROR, is_test_reference_error);
            answer = rejected ? (*rejected ? "true" : "false") : rejected.error();
            break;
        }
        case Settle::Acknowledge:
            answer = outcome(imports::acknowledge_import(m_root, id, IDENTITY_KEY));
            break;
        }
        // The state is read back from the stored record after the call, so the row tests what was
        // written and not merely what was answered.
        auto const after = stored();
        return answer + "/" + after.state + (after.acknowledged ? "+ack" : "");
    }
};

// Each of the four calls is tried from each state, always on a fresh import, so no cell depends on
// the one before it.
TEST_F(SettlementTest, EveryStateSettlesAsItsRowSays)
{
    constexpr char const* CONFLICT = "template.package.install_conflict";
    constexpr char const* RECOVERY = "template.package.import_recovery_required";
    struct Row {
        std::string from;
        std::string cancel, failure, reject, acknowledge;
    };
    // The installed template decides over the recorded state. "ready" with one becomes committed
    // even when cancel is called, while plain "ready" is cancelled. "cancelled, installed" answers
    // install_conflict to every call and changes nothing. A reference can be rejected only from
    // "prepared" and "failed"; "staging" and "ready" answer false and stay as they are.
    std::vector<Row> const rows = {
        { "installed with its receipt", "ok/committed", "ok/committed", "false/committed", "ok/committed+ack" },
        { "prepared", "ok/cancelled", "ok/failed", "true/cancelled", std::string(RECOVERY) + "/prepared" },
        { "staging", "ok/cancelled", "ok/failed", "false/staging", std::string(RECOVERY) + "/staging" },
        { "ready", "ok/cancelled", "ok/ready", "false/ready", std::string(RECOVERY) + "/ready" },
        { "failed", "ok/cancelled", "ok/failed", "true/cancelled", std::string(RECOVERY) + "/failed" },
        { "cancelled", "ok/cancelled", "ok/cancelled", "false/cancelled", std::string(RECOVERY) + "/cancelled" },
        { "cancelled, installed", std::string(CONFLICT) + "/cancelled", std::string(CONFLICT) + "/cancelled",
            std::string(CONFLICT) + "/cancelled", std::string(CONFLICT) + "/cancelled" },
        { "committed", "ok/committed", "ok/committed", "false/committed", "ok/committed+ack" },
    };
    for (auto const& row : rows) {
        for (auto [how, expected] : { std::pair { Settle::Cancel, row.cancel }, std::pair { Settle::RecordFailure, row.failure },
                 std::pair { Settle::RejectReference, row.reject }, std::pair { Settle::Acknowledge, row.acknowledge } }) {
            SCOPED_TRACE(row.from + ", call " + std::to_string(static_cast<int>(how)));
            prepare(row.from);
            EXPECT_EQ(settle(how), expected);
            // True where this very call had to cancel. RecordFailure on a cancelled import also
            // expects "ok/cancelled" but is left out, because there the call changes nothing and
            // need not clean up.
            bool const cancels = (how == Settle::Cancel && expected == "ok/cancelled") || expected == "true/cancelled";
            if (cancels) {
                EXPECT_FALSE(fs::exists(operation_folder() / "source.zip"));
                EXPECT_FALSE(fs::exists(operation_folder() / "staging"));
                // The archive and the staging folder go but the record stays, since the second
                // cancel below has to find it to answer ok again.
                EXPECT_TRUE(fs::exists(operation_folder() / "operation.json"));
                EXPECT_EQ(settle(Settle::Cancel), "ok/cancelled"); // cancelling twice succeeds
            }
            if (expected == "ok/failed") {
                EXPECT_FALSE(fs::exists(operation_folder() / "staging"));
            }
        }
    }
}

TEST_F(SettlementTest, AReferenceTestThatSaysNoTouchesNothing)
{
    // With the root gone, any attempt to load or lock would fail or create it again. The answer
    // false and the still missing root together show that the error is tested before the disk is
    // used.
    fs::remove_all(m_root);
    auto rejected = imports::reject_reference_import(m_root, m_operation.operation_id, IDENTITY_KEY,
        "template.package.invalid_zip", is_test_reference_error);
    ASSERT_TRUE(rejected);
    EXPECT_FALSE(*rejected);
    EXPECT_FALSE(fs::exists(m_root));
}

TEST(FailureCodes, KeptCodesStayAndEverythingElseIsStageFailed)
{
    struct Row {
        std::string error;
        std::string stored;
    };
    // A code is taken from the text before the details, so
    // "manifest_size_exceeded:2000000:1048576" loses both numbers, or from the "code" field of a
    // JSON error. It must then be one of the kept codes: "template.package.cancelled" has the
    // right form but becomes stage_failed, and so does a code with a capital letter.
    std::vector<Row> const rows = {
        { "template.package.connector_admission_failed:x", "template.package.connector_admission_failed" },
        { "boom", "template.package.stage_failed" },
        { "", "template.package.stage_failed" },
        { "template.package.cancelled", "template.package.stage_failed" },
        { "Template.package.invalid_zip", "template.package.stage_failed" },
        { "template.package.invalid_zip", "template.package.invalid_zip" },
        { "template.package.manifest_size_exceeded:2000000:1048576", "template.package.manifest_size_exceeded" },
        { "template.package.metadata_entry_count_exceeded:200001:200000",
            "template.package.metadata_entry_count_exceeded" },
        { "agent-core.template_dependencies.skill_resources_invalid:fileBytes:2:1",
            "agent-core.template_dependencies.skill_resources_invalid" },
        { R"({"code":"agent-core.template_dependencies.skill_resources_invalid","message":"m","details":{"object":"fileBytes"}})",
            "agent-core.template_dependencies.skill_resources_invalid" },
        { R"({"code":"something.else","message":"m"})", "template.package.stage_failed" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.error);
        EXPECT_EQ(imports::stored_failure_code(row.error), row.stored);
    }
}

TEST_F(SettlementTest, RecordedFailuresCarryTheirStoredCode)
{
    // Both failures go to the same operation. The second finds it already failed and still
    // replaces the stored code, so the latest failure is the one kept.
    for (auto const& [error, code] : { std::pair { "template.package.connector_admission_failed:x", "template.package.connector_admission_failed" },
             std::pair { "boom", "template.package.stage_failed" } }) {
        ASSERT_TRUE(imports::record_failure(m_root, m_operation.operation_id, IDENTITY_KEY, error));
        EXPECT_EQ(stored().error_code, code);
    }
}

} // namespace
