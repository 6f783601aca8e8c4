// Kill-anywhere for the import commit: a clean commit of a small tree is counted step by step through the file
// system layer's write-step hook; then, for every step k, a fresh child process starts the same commit from the
// same begun state and ends with _exit just before step k. After each crash the record must still read, the
// installed folder must be absent or prove its receipt and baseline, and the next commit must roll forward to the
// clean run's result. The one allowed difference: a crash after the ordinal count was raised but before the record
// took its ordinal makes the retry take the next number (ordinals may have gaps but never repeat). The same for
// the begin: whatever step it was killed at, the listing and the next begin leave only operations that read.
#include "commit_fixture.h"
#include "template_package_broker/import_baseline/canonical_bytes.h"
#include "template_package_broker/import_baseline/import_baseline.h"
#include "template_package_broker/import_transaction/operation_listing.h"

#include <iostream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using commit_fixture::CommitTest;
using commit_fixture::IDENTITY_KEY;
using commit_fixture::tree_files;
namespace fs = std::filesystem;
namespace imports = template_package_broker::import_transaction;

constexpr int CRASH_EXIT_CODE = 86;

// Files a finished commit must not leave behind anywhere below the folder.
bool holds_leftovers(fs::path const& folder)
{
    for (auto const& entry : fs::recursive_directory_iterator(folder)) {
        auto const name = entry.path().filename().string();
        if (name == "staging" || name == "source.zip" || (name.starts_with(".write_") && name.ends_with(".partial")))
            return true;
    }
    return false;
}

class ImportCrashTest : public CommitTest {
protected:
    // The begun state every run starts from, kept beside the root.
    void SetUp() override
    {
        CommitTest::SetUp();
        fs::copy(m_root, m_pristine, fs::copy_options::recursive);
    }

    void restore_pristine() const
    {
        fs::remove_all(m_root);
        fs::copy(m_pristine, m_root, fs::copy_options::recursive);
    }

    // Exit code of a child that ran the commit and stopped just before write step `k` (1-based).
    [[nodiscard]] int crash_before(std::uint64_t k) const
    {
        pid_t const child = ::fork();
        if (child == 0) {
            std::uint64_t steps = 0;
            file_system::set_write_step_hook([&](file_system::WriteStep, fs::path const&) {
                if (++steps == k)
                    ::_exit(CRASH_EXIT_CODE);
                return true;
            });
            (void)commit(); // the outcome is the parent's to judge from the disk
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The record reads, and an installed folder proves itself.
    void expect_consistent_after_crash() const
    {
        auto operation = imports::get_operation(m_root, m_operation.operation_id, IDENTITY_KEY);
        ASSERT_TRUE(operation) << operation.error();
        if (!fs::exists(installed()))
            return;
        auto receipt_bytes = import_fixture::file_bytes(installed() / "template-import-receipt.json");
        auto receipt = imports::parse_receipt(receipt_bytes);
        ASSERT_TRUE(receipt) << receipt.error();
        auto proven = template_package_broker::import_baseline::verify_baseline(
            installed(), receipt->template_instance_id, receipt->baseline_digest);
        EXPECT_TRUE(proven) << proven.error();
    }

    // The count of the import's second was raised and the record did not take it.
    [[nodiscard]] bool reservation_lost() const
    {
        auto operation = imports::get_operation(m_root, m_operation.operation_id, IDENTITY_KEY);
        auto const seconds = std::to_string(commit_fixture::IMPORT_TIME_MS / 1000);
        return operation && !operation->import_ordinal && fs::exists(m_root / ".imports" / ".ordinals" / (seconds + ".json"));
    }

    fs::path m_pristine = m_dir.path() / "pristine";
};

TEST_F(ImportCrashTest, EveryInterruptedCommitRollsForwardToTheCleanResult)
{
    std::uint64_t steps = 0;
    file_system::set_write_step_hook([&](file_system::WriteStep, fs::path const&) {
        ++steps;
        return true;
    });
    auto clean = commit();
    file_system::set_write_step_hook({});
    ASSERT_TRUE(clean) << clean.error();
    auto const clean_files = tree_files(installed());
    std::cout << "one clean commit takes " << steps << " write steps\n";
    ASSERT_GT(steps, 10u);

    std::uint64_t renumbered = 0;
    for (std::uint64_t k = 1; k <= steps; ++k) {
        SCOPED_TRACE("stopped before write step " + std::to_string(k));
        restore_pristine();
        ASSERT_EQ(crash_before(k), CRASH_EXIT_CODE);
        expect_consistent_after_crash();
        auto expected = *clean;
        auto expected_files = clean_files;
        if (reservation_lost()) {
            ++renumbered;
            ++expected.import_ordinal;
            expected_files["template-import-receipt.json"]
                = *template_package_broker::import_baseline::canonical_bytes(imports::receipt_json(expected));
        }
        auto next = commit();
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(*next, expected);
        EXPECT_EQ(imports::get_operation(m_root, m_operation.operation_id, IDENTITY_KEY)->state, "committed");
        EXPECT_EQ(tree_files(installed()), expected_files);
        EXPECT_FALSE(holds_leftovers(m_root));
    }
    std::cout << renumbered << " of them fall between the raised count and the record that takes it\n";
    EXPECT_LE(renumbered, 6u); // the ordinal file's rename and folder flush, and the record's own replacing write
}

// Kill-anywhere for the begin: after a begin stopped before any of its write steps, a listing and a new begin
// leave in `.imports` only operations whose record reads (so they list, commit or cancel), and the new begin works.
TEST_F(ImportCrashTest, EveryInterruptedBeginLeavesOnlyOperationsThatRead)
{
    auto const root = m_dir.path() / "begin-root";
    auto const begin = [&] { return imports::begin_import(root, IDENTITY_KEY, m_dir.path() / "pick.zip", 1'700'000'000'000); };
    fs::create_directories(root);
    std::uint64_t steps = 0;
    file_system::set_write_step_hook([&](file_system::WriteStep, fs::path const&) {
        ++steps;
        return true;
    });
    ASSERT_TRUE(begin());
    file_system::set_write_step_hook({});
    ASSERT_GT(steps, 4u);

    for (std::uint64_t k = 1; k <= steps; ++k) {
        SCOPED_TRACE("stopped before write step " + std::to_string(k));
        fs::remove_all(root);
        fs::create_directories(root);
        pid_t const child = ::fork();
        if (child == 0) {
            std::uint64_t seen = 0;
            file_system::set_write_step_hook([&](file_system::WriteStep, fs::path const&) {
                if (++seen == k)
                    ::_exit(CRASH_EXIT_CODE);
                return true;
            });
            (void)begin();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == CRASH_EXIT_CODE);

        auto const page = imports::list_operations_page(root, IDENTITY_KEY, std::nullopt);
        ASSERT_TRUE(page) << page.error();
        auto const next = begin();
        ASSERT_TRUE(next) << next.error();
        std::size_t operations = 0;
        for (auto const& entry : fs::directory_iterator(root / ".imports")) {
            auto const name = entry.path().filename().string();
            if (!imports::is_operation_id(name))
                continue;
            ++operations;
            auto const read = imports::get_operation(root, name, IDENTITY_KEY);
            EXPECT_TRUE(read) << name << ": " << read.error();
        }
        EXPECT_EQ(operations, page->operations.size() + 1);
    }
}

} // namespace
