// The import commit and its receipt on a real file system: what an installed template holds, the answer of a
// second commit, hook failures before and after the rename, retries that keep their ordinal, and the roll-forward
// that refuses receipts and baselines that do not prove.
#include "commit_fixture.h"
#include "file_system/file_system.h"
#include "support/sha256.h"
#include "template_package_broker/import_baseline/canonical_bytes.h"
#include "template_package_broker/import_transaction/import_source.h"
#include "template_package_broker/import_transaction/import_settlement.h"
#include "template_package_broker/import_transaction/operation_store.h"

namespace {

using commit_fixture::CommitTest;
using commit_fixture::IDENTITY_KEY;
using commit_fixture::IMPORT_TIME_MS;
using commit_fixture::tree_files;
using import_fixture::file_bytes;
using import_fixture::outcome;
using import_fixture::write_bytes;
namespace fs = std::filesystem;
namespace imports = template_package_broker::import_transaction;

// The tests run the commit on the fixture's operation and then judge it from three places: the
// receipt it returns, the stored operation record and the files on disk. The hook built here
// copies its stage and error, returns the error only when the commit reports that stage and lets
// the others pass, so a test can stop the commit at a named point. File system failures come
// instead from the write-step hook, and identity changes from the guard. Recovery goes through
// completed_receipt, which reads the installed folder again and either settles the record or
// refuses.
imports::CommitHook failing_at(std::string stage, std::string error)
{
    return [stage, error](std::string_view at, fs::path const&) -> std::expected<void, std::string> {
        if (at == stage)
            return std::unexpected(error);
        return {};
    };
}

TEST_F(CommitTest, InstallsThePortableFilesWithTheirProofsAndAnswersTheSameReceiptAgain)
{
    auto committed = commit();
    ASSERT_TRUE(committed) << committed.error();
    // Dropping the seven characters of "import_" leaves the digits that the template and instance
    // ids share, so import_0123... becomes template-0123... and tinst_0123...
    auto const digits = m_operation.operation_id.substr(7);
    EXPECT_EQ(committed->template_id, "template-" + digits);
    EXPECT_EQ(committed->template_instance_id, "tinst_" + digits);
    EXPECT_EQ(committed->imported_at, IMPORT_TIME_MS);
    EXPECT_EQ(committed->import_ordinal, 1u);

    auto files = tree_files(installed());
    EXPECT_EQ(files["TEMPLATE.md"], test_support::demo_template_md());
    EXPECT_EQ(files["attachments/a.txt"], "alpha");
    EXPECT_FALSE(files.contains("notes.txt"));
    // This and the next two files are compared as whole text, so key order, spacing and a trailing
    // newline all count.
    EXPECT_EQ(files["template-instance.json"],
        R"({"schema_version":1,"template_instance_id":"tinst_)" + digits + R"(","created_at":1700000123456})");
    EXPECT_EQ(files["template-import-source.json"],
        R"({"archive_sha256":")" + *m_operation.archive_sha256 + R"(","schema_version":1})");
    EXPECT_EQ(files["template-import-receipt.json"],
        *template_package_broker::import_baseline::canonical_bytes(imports::receipt_json(*committed)));
    // The digest covers the file's raw bytes as installed and carries a "sha256:" prefix, while
    // archive_sha256 above is written without one.
    EXPECT_EQ("sha256:" + sha256::sha256_hex(files[".template-import-baseline.json"]), committed->baseline_digest);

    EXPECT_EQ(stored().state, "committed");
    EXPECT_EQ(stored().baseline_digest, committed->baseline_digest);
    EXPECT_FALSE(fs::exists(operation_folder() / "staging"));
    EXPECT_FALSE(fs::exists(operation_folder() / "source.zip"));

    // The second request differs in title and is five seconds later, yet the receipt is equal in
    // every field: once committed, the first import's values win over the request's.
    auto again = imports::commit_import(request("Other", IMPORT_TIME_MS + 5000), commit_fixture::passing_guard());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *committed);
}

TEST_F(CommitTest, AFailureBeforeTheRenameIsRecordedAndTheRetryKeepsItsOrdinalTimeAndTitle)
{
    // Both stages run on the same operation, so the second round is already a retry of a failed
    // import and must fail just as cleanly.
    for (auto const* stage : { "before_baseline", "before_rename" }) {
        SCOPED_TRACE(stage);
        auto failed = imports::commit_import_with_hook(request(), commit_fixture::passing_guard(), failing_at(stage, "boom"));
        EXPECT_EQ(outcome(failed), "boom");
        EXPECT_EQ(stored().state, "failed");
        EXPECT_EQ(stored().error_code, "boom");
        EXPECT_FALSE(fs::exists(operation_folder() / "staging"));
        EXPECT_FALSE(fs::exists(installed()));
    }
    // The third attempt asks for a new title and a time one minute later, but the values fixed by
    // the first attempt stay. Ordinal 1 shows that the two failures used up no further number.
    auto retried = imports::commit_import(request("Renamed", IMPORT_TIME_MS + 60'000), commit_fixture::passing_guard());
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(retried->imported_at, IMPORT_TIME_MS);
    EXPECT_EQ(retried->import_ordinal, 1u);
    EXPECT_EQ(stored().title, "Demo");
    EXPECT_EQ(stored().state, "committed");
}

TEST_F(CommitTest, TheStagedTreeIsFlushedBeforeItsRenameAndAFailedFlushInstallsNothing)
{
    auto const staging = operation_folder() / "staging";
    for (bool const fail_sync : { true, false }) { // the retry after the failure succeeds
        SCOPED_TRACE(fail_sync ? "the flush fails" : "the flush succeeds");
        std::vector<std::pair<file_system::WriteStep, fs::path>> steps;
        // The step is recorded before the hook answers, so a sync that is made to fail still
        // appears in the list. Returning false fails that step, and only the sync of the staging
        // folder itself is chosen.
        file_system::set_write_step_hook([&](file_system::WriteStep step, fs::path const& path) {
            steps.emplace_back(step, path);
            return !(fail_sync && step == file_system::WriteStep::Sync && path == staging);
        });
        auto committed = commit();
        // The hook refers to locals of this loop round, so it must be cleared before they go out
        // of scope.
        file_system::set_write_step_hook({});
        // Gives the index of the first matching step, or the length of the list when the step
        // never happened; that is why the checks below compare with end.
        auto const at = [&](file_system::WriteStep step, fs::path const& path) {
            return std::ranges::find(steps, std::pair { step, path }) - steps.begin();
        };
        auto const flushed = at(file_system::WriteStep::Sync, staging);
        auto const renamed = at(file_system::WriteStep::Rename, installed());
        auto const end = std::ssize(steps);
        ASSERT_LT(flushed, end);
        if (fail_sync) {
            EXPECT_EQ(outcome(committed), "template.package.stage_failed");
            // Equal to end means the rename was not even attempted after the failed flush.
            EXPECT_EQ(renamed, end);
            EXPECT_FALSE(fs::exists(installed()));
            continue;
        }
        ASSERT_TRUE(committed) << committed.error();
        EXPECT_LT(flushed, renamed);
        EXPECT_LT(renamed, end);
    }
}

TEST_F(CommitTest, AFailureAfterTheRenameLeavesTheTemplateInstalledAndTheNextTouchCommitsIt)
{
    auto failed
        = imports::commit_import_with_hook(request(), commit_fixture::passing_guard(), failing_at("after_rename", "late"));
    EXPECT_EQ(outcome(failed), "late");
    EXPECT_TRUE(fs::exists(installed() / "template-import-receipt.json"));
    // The result is nested: the outer value says the lookup worked, the inner one that a receipt
    // exists. The same call moves the record from its failed commit to committed and clears the
    // error code.
    auto completed = imports::completed_receipt(m_root, m_operation.operation_id, IDENTITY_KEY);
    ASSERT_TRUE(completed && *completed);
    EXPECT_EQ(stored().state, "committed");
    EXPECT_FALSE(stored().error_code);
}

TEST_F(CommitTest, RefusesACancelledImportAndAFolderAlreadyAtTheTemplateId)
{
    // Even an empty folder at the template id blocks the commit. The plain remove below works only
    // on an empty folder, so it would throw if the refused commit had written anything there.
    fs::create_directories(installed());
    EXPECT_EQ(outcome(commit()), "template.package.import_recovery_required");
    fs::remove(installed());
    ASSERT_TRUE(imports::cancel_import(m_root, m_operation.operation_id, IDENTITY_KEY));
    EXPECT_EQ(outcome(commit()), "template.package.cancelled");
    EXPECT_FALSE(fs::exists(operation_folder() / "staging"));
}

TEST_F(CommitTest, TheGuardStopsTheCommitOnceTheRecordIsReady)
{
    // The first guard call passes and the second refuses, so an identity that changes during the
    // commit is caught before anything is installed. The count is captured by reference because
    // the guard itself is const.
    int calls = 0;
    imports::IdentityGuard const changing = [&]() -> std::expected<void, std::string> {
        if (++calls == 2)
            return std::unexpected(std::string("template.package.identity_changed"));
        return {};
    };
    EXPECT_EQ(outcome(imports::commit_import(request(), changing)), "template.package.identity_changed");
    EXPECT_EQ(stored().state, "failed");
    EXPECT_FALSE(fs::exists(operation_folder() / "staging"));
    EXPECT_FALSE(fs::exists(installed()));
}

// Each row damages the installed folder of a committed import; completed_receipt must answer the row's outcome
// and leave a record it could not prove as it was.
TEST_F(CommitTest, RecoveryProvesTheReceiptAndTheBaseline)
{
    auto committed = commit();
    ASSERT_TRUE(committed) << committed.error();
    auto const receipt_path = installed() / "template-import-receipt.json";
    auto const baseline_path = installed() / ".template-import-baseline.json";
    auto const receipt_bytes = file_bytes(receipt_path);
    auto const baseline_bytes = file_bytes(baseline_path);
    // This receipt has a valid shape but disagrees with the record by one millisecond, which is a
    // conflict. The next two have the wrong shape, an extra key and a text ordinal, and get the
    // recovery error instead.
    auto off_by_one = imports::receipt_json(*committed);
    off_by_one["importedAt"] = committed->imported_at + 1;
    auto with_extra = imports::receipt_json(*committed);
    with_extra["extra"] = 1;
    auto ordinal_text = imports::receipt_json(*committed);
    ordinal_text["importOrdinal"] = "1";
    auto edited_baseline = baseline_bytes;
    // Both phrases are nine characters long, so the file keeps its size and only its content can
    // give the edit away.
    edited_baseline.replace(edited_baseline.find("Say hello"), 9, "Say howdy");
    struct Row {
        char const* name;
        fs::path file;
        std::string bytes;
        std::string expected;
    };
    // The two "ok" rows mark what may vary: a receipt may be an array with its fields in this
    // fixed order, and a baseline may change its whitespace, since it is proven by its content in
    // canonical form and not by its raw bytes.
    std::vector<Row> const rows = {
        { "imported at one millisecond later", receipt_path, off_by_one.dump(), "template.package.install_conflict" },
        { "an extra key", receipt_path, with_extra.dump(), "template.package.import_recovery_required" },
        { "the ordinal as text", receipt_path, ordinal_text.dump(), "template.package.import_recovery_required" },
        { "the receipt in array form", receipt_path,
            OrderedJson::array({ committed->operation_id, committed->template_id, committed->template_instance_id,
                committed->imported_at, committed->import_ordinal, committed->baseline_digest })
                .dump(),
            "ok" },
        { "an edited baseline", baseline_path, edited_baseline, "template.package.import_baseline_invalid" },
        { "a re-indented baseline", baseline_path, Json::parse(baseline_bytes).dump(2), "ok" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        write_bytes(row.file, row.bytes);
        EXPECT_EQ(outcome(imports::completed_receipt(m_root, m_operation.operation_id, IDENTITY_KEY)), row.expected);
        // Both files are put back whichever one the row damaged, so each row starts from the
        // intact install.
        write_bytes(receipt_path, receipt_bytes);
        write_bytes(baseline_path, baseline_bytes);
    }
}

// With the folder gone there is nothing on disk to prove, so the receipt has to come from the
// operation record. This differs from a folder that is present but damaged, which is refused even
// though the record says committed.
TEST_F(CommitTest, ACommittedImportWhoseTemplateWasRemovedStillAnswersItsReceipt)
{
    auto committed = commit();
    ASSERT_TRUE(committed) << committed.error();
    fs::remove_all(installed());
    auto completed = imports::completed_receipt(m_root, m_operation.operation_id, IDENTITY_KEY);
    ASSERT_TRUE(completed && *completed);
    EXPECT_EQ(**completed, *committed);
}

// The first refusal has the right length but upper-case digits, the second has valid digits but
// only 63 of them. Exactly 64 lower-case digits are accepted, and writing the same record twice is
// no error.
TEST(ImportSourceRecord, RefusesDigitsThatAreNotLowerCaseHexadecimal)
{
    test_support::TempDir dir { "kelvo-source" };
    std::string const digits(64, 'a');
    EXPECT_EQ(outcome(template_package_broker::record_import_source(dir.path(), std::string(64, 'A'))),
        "template.package.digest_mismatch");
    EXPECT_EQ(outcome(template_package_broker::record_import_source(dir.path(), digits.substr(1))),
        "template.package.digest_mismatch");
    ASSERT_TRUE(template_package_broker::record_import_source(dir.path(), digits));
    ASSERT_TRUE(template_package_broker::record_import_source(dir.path(), digits)); // replaces
    EXPECT_EQ(file_bytes(dir.path() / "template-import-source.json"),
        R"({"archive_sha256":")" + digits + R"(","schema_version":1})");
}

} // namespace
