// An import's operation folder below the app home traded for a link to a decoy folder of the test's own between
// a step's check and its use (from the write-step hook, right before the step): the begin's source copy and its
// second record, and the commit's staging folder. Not one file of the decoy is removed, changed or added, and
// the step fails instead of reporting work it did elsewhere.
#include "commit_fixture.h"

#include "support/environment_override.h"
#include "support/file_text.h"
#include "support/temp_dir.h"
#include "support/tree_state.h"
#include "template_package_broker/foundation/broker_foundation.h"

#include <gtest/gtest.h>

#include <map>

namespace {

namespace fs = std::filesystem;
namespace imports = template_package_broker::import_transaction;
using commit_fixture::IDENTITY_KEY;

enum class Operation {
    Begin,
    Commit,
};

struct SwapRow {
    char const* name;
    Operation operation;
    file_system::WriteStep step;
    char const* entry_prefix; // of the name the step makes in the operation folder
    int occurrence; // which such step
};

class ImportFolderSwap : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = *template_package_broker::broker_app_home_dir() / "templates";
        fs::create_directories(m_root);
        commit_fixture::write_template_tree(m_tree);
        test_support::write_bytes(m_dir / "pick.zip",
            test_support::build_zip(test_support::package_entries(test_support::demo_files())));
        // Names the import writes: a redirected copy or record would replace them. No "staging", which a
        // redirected commit would make.
        for (auto const* name : { "source.zip", "operation.json", "keep" })
            test_support::write_file(m_decoy / name, "the user's own");
    }
    void TearDown() override { file_system::set_write_step_hook({}); }

    [[nodiscard]] std::string begin()
    {
        auto const begun = imports::begin_import(m_root, IDENTITY_KEY, m_dir / "pick.zip", 1'700'000'000'000);
        if (begun)
            m_operation_id = begun->operation_id;
        return begun ? "ok" : begun.error();
    }
    [[nodiscard]] std::string commit() const
    {
        imports::CommitRequest const request { .root = m_root, .operation_id = m_operation_id,
            .identity_key = IDENTITY_KEY, .tree = m_tree, .title = "Demo", .time_ms = commit_fixture::IMPORT_TIME_MS };
        auto const committed = imports::commit_import(request, commit_fixture::passing_guard());
        return committed ? "ok" : committed.error();
    }

    test_support::TempDir m_dir { "kelvo-import-swap" };
    test_support::EnvironmentOverride m_home { "HOME", (m_dir / "home").string() };
    fs::path const m_tree = m_dir / "tree";
    fs::path const m_decoy = m_dir / "user-folder";
    fs::path m_root;
    std::string m_operation_id;
};

SwapRow const SWAPS[] = {
    { "the begin's source copy", Operation::Begin, file_system::WriteStep::Create, "source.partial", 1 },
    { "the begin's record after the copy", Operation::Begin, file_system::WriteStep::Create, ".write_", 2 },
    { "the commit's staging folder", Operation::Commit, file_system::WriteStep::MakeDirectory, "staging", 1 },
};

TEST_F(ImportFolderSwap, AnOperationFolderSwappedForALinkLeavesTheDecoyAsItWas)
{
    for (auto const& row : SWAPS) {
        SCOPED_TRACE(row.name);
        if (row.operation == Operation::Commit) {
            ASSERT_EQ(begin(), "ok");
        }
        auto const before = test_support::tree_state(m_decoy);
        int seen = 0;
        bool swapped = false;
        file_system::set_write_step_hook([&](file_system::WriteStep step, fs::path const& path) {
            if (swapped || step != row.step || !path.filename().string().starts_with(row.entry_prefix)
                || !imports::is_operation_id(path.parent_path().filename().string()) || ++seen != row.occurrence)
                return true;
            auto const folder = path.parent_path();
            fs::rename(folder, folder.string() + ".moved");
            fs::create_directory_symlink(m_decoy, folder);
            swapped = true;
            return true;
        });
        auto const answer = row.operation == Operation::Begin ? begin() : commit();
        file_system::set_write_step_hook({});
        ASSERT_TRUE(swapped) << "no such step: " << answer;
        EXPECT_EQ(test_support::tree_state(m_decoy), before) << answer;
        EXPECT_NE(answer, "ok");
    }
}

} // namespace
