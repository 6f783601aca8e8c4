// The start's sweep of the broker's work folders and of the template root, with a link to a user's folder planted
// below the home: behind the link lie decoys the sweep would remove in a real work folder (a gone owner's entry,
// an entry a day old, an install's verified copy), and none of them goes, whether the link stands at the broker's
// folder, at a work folder or at the template root, or is swapped with a real work folder (renameat2
// RENAME_EXCHANGE in a thread) while sweeps run. In a real work folder, a live owner's entry a day old stays.
// With the template root a link to the user's folder, the install's recovery and tidying, a tree removal, a file
// and a tree copy, an instance descriptor's write and a marker's removal change nothing behind it either.
#include "template_package_broker/foundation/work_folders.h"

#include "logging/app_home.h"
#include "platform/owned_entries.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/foundation/worker_threads.h"
#include "template_package_broker/installed/install_journal.h"
#include "template_package_broker/installed/portable_content.h"

#include "maintenance_fixture.h"
#include "support/owner_fixture.h"
#include "support/tree_state.h"

#include <atomic>
#include <fcntl.h>
#include <map>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace work_folder_links_test {

using namespace maintenance_fixture;

enum class Owner {
    None,
    Gone,
    Live,
};

void links_test_plant(fs::path const& entry, Owner owner, std::chrono::hours age = std::chrono::hours(0))
{
    test_support::write_file(entry / "keep.txt", "user data");
    auto const self = owned_entries::this_process().value();
    if (owner != Owner::None)
        test_support::write_file(owned_entries::owner_record_path(entry),
            std::to_string(owner == Owner::Live ? self.pid : test_support::ended_pid()) + " " + std::to_string(self.start_time) + "\n");
    test_support::make_older(entry, age);
}

constexpr char const* DECOYS[] = { "export_gone", "export_old", ".alpha.download_0123abcd.verified" };

void links_test_plant_decoys(fs::path const& folder)
{
    links_test_plant(folder / DECOYS[0], Owner::Gone);
    links_test_plant(folder / DECOYS[1], Owner::None, std::chrono::hours(25));
    links_test_plant(folder / DECOYS[2], Owner::Gone);
}

void links_test_expect_decoys(fs::path const& folder)
{
    for (auto const* decoy : DECOYS) {
        SCOPED_TRACE(decoy);
        EXPECT_EQ(test_support::file_text(folder / decoy / "keep.txt"), "user data");
    }
    EXPECT_TRUE(fs::exists(owned_entries::owner_record_path(folder / DECOYS[0])));
    EXPECT_TRUE(fs::exists(owned_entries::owner_record_path(folder / DECOYS[2])));
}

class WorkFolderLinks : public MaintenanceRoot {
protected:
    [[nodiscard]] fs::path broker() const
    {
        return m_home.path() / std::string(logging::app_data_dir_name()) / "template-package-broker";
    }
    fs::path m_user = m_home.path() / "user-docs";
};

TEST_F(WorkFolderLinks, ALinkBelowTheHomeLeadsTheSweepNowhere)
{
    struct Row {
        char const* name;
        fs::path link;                       // made a link to the user's folder
        std::vector<fs::path> reached_below; // where the sweep would reach through it, in the user's folder
    };
    Row const rows[] = {
        { "the broker's folder", broker(), { "exports", "publish", "local-prepare", "connector-preview" } },
        { "a work folder", broker() / "exports", { "." } },
        { "the template root", m_root, { "." } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(broker());
        fs::remove_all(m_user);
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        for (auto const& below : row.reached_below)
            links_test_plant_decoys(m_user / below);
        fs::remove_all(row.link);
        fs::create_directories(row.link.parent_path());
        fs::create_directory_symlink(m_user, row.link);
        broker::sweep_work_folders(nullptr);
        EXPECT_TRUE(fs::is_symlink(row.link));
        for (auto const& below : row.reached_below)
            links_test_expect_decoys(m_user / below);
    }
}

TEST_F(WorkFolderLinks, ATemplateRootThatIsALinkGetsNoStepOfTheInstallOrItsTidyingThrough)
{
    std::string const nonce = "install_" + std::string(32, 'a');
    std::string const left_over = "install_" + std::string(32, 'b'); // what a crash before a journal leaves
    broker::InstallJournal const journal { 1, "alpha", ".alpha." + nonce + ".partial", ".alpha." + nonce + ".backup", true };
    auto const source = m_home.path() / "source";
    test_support::write_file(source / "TEMPLATE.md", "# Copied\n");
    enum class Journal {
        Left, // a crash after the journal was linked
        None, // a crash before it: only tidying is left to do
    };
    struct Row {
        char const* name;
        Journal journal;
        std::function<bool()> step; // whether the step answered success
    };
    Row const rows[] = {
        { "a journaled replacement's recovery", Journal::Left,
            [&] { return broker::recover_install_transaction(m_root / "alpha").has_value(); } },
        { "the unjournaled partials' tidying", Journal::None, [&] {
             broker::remove_unjournaled_partials(m_root / "alpha");
             return false;
         } },
        { "the older backups' tidying", Journal::None, [&] {
             broker::remove_older_install_backups(m_root / "alpha", "none");
             return false;
         } },
        { "a tree's removal", Journal::Left, [&] { return broker::foundation::remove_tree(m_root / "alpha").has_value(); } },
        { "a file's copy", Journal::Left, [&] {
             return broker::foundation::execution_cancel::copy_file(source / "TEMPLATE.md", m_root / "alpha" / "new.md")
                 .has_value();
         } },
        { "a tree's copy", Journal::Left, [&] { return broker::copy_tree(source, m_root / "copy").has_value(); } },
        { "an instance descriptor's write", Journal::Left, [&] {
             broker::LocalTemplateInstanceDescriptor const descriptor { .schema_version = 1,
                 .template_instance_id = "inst_alpha", .created_at = 1 };
             return descriptor.write(m_root / "alpha").has_value();
         } },
        { "a marker's removal", Journal::Left,
            [&] { return broker::remove_maintenance_marker(marker("alpha")).has_value(); } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(m_user);
        fs::remove_all(m_root);
        test_support::write_file(m_user / "alpha" / "TEMPLATE.md", "user data");
        if (row.journal == Journal::Left)
            test_support::write_file(m_user / ".alpha.install-journal.json", broker::install_journal_json(journal));
        test_support::write_file(m_user / journal.partial / "keep.txt", "user data");
        test_support::write_file(m_user / journal.backup / "keep.txt", "user data");
        test_support::write_file(m_user / (".alpha." + left_over + ".partial") / "keep.txt", "user data");
        test_support::write_file(m_user / (".alpha." + left_over + ".backup") / "keep.txt", "user data");
        test_support::write_file(m_user / marker("alpha").filename(), "user data");
        auto const before = test_support::tree_state(m_user);
        fs::create_directory_symlink(m_user, m_root);
        EXPECT_FALSE(row.step());
        EXPECT_TRUE(fs::is_symlink(m_root));
        EXPECT_EQ(test_support::tree_state(m_user), before);
    }
}

TEST_F(WorkFolderLinks, ALiveOwnersEntryStaysWhateverItsAgeAndAGoneOnesGoes)
{
    links_test_plant(broker() / "exports" / "export_live", Owner::Live, std::chrono::hours(25));
    links_test_plant(broker() / "exports" / "export_gone", Owner::Gone);
    broker::sweep_work_folders(nullptr);
    EXPECT_TRUE(fs::exists(broker() / "exports" / "export_live" / "keep.txt"));
    EXPECT_TRUE(fs::exists(owned_entries::owner_record_path(broker() / "exports" / "export_live")));
    EXPECT_FALSE(fs::exists(broker() / "exports" / "export_gone"));
    EXPECT_FALSE(fs::exists(owned_entries::owner_record_path(broker() / "exports" / "export_gone")));
}

TEST_F(WorkFolderLinks, AWorkFolderSwappedForALinkWhileSweepsRunRedirectsNothing)
{
    constexpr int STARTS = 60;
    auto const exports = broker() / "exports";
    auto const swapped = broker() / "exports-link";
    fs::create_directories(exports);
    fs::create_directory_symlink(m_user, swapped);
    links_test_plant_decoys(m_user);
    // The real folder, wherever the swaps have moved it, so each start finds a gone owner's entry of the same name
    // as a decoy to remove.
    int const real = ::open(exports.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(real, 0);
    auto const real_path = fs::path("/proc/self/fd") / std::to_string(real);
    std::atomic<bool> stop = false;
    std::atomic<int> swaps = 0;
    std::thread swapper([&] {
        while (!stop.load()) {
            if (::renameat2(AT_FDCWD, exports.c_str(), AT_FDCWD, swapped.c_str(), RENAME_EXCHANGE) == 0)
                swaps.fetch_add(1);
        }
    });
    int removed = 0;
    for (int start = 0; start < STARTS; ++start) {
        links_test_plant(real_path / DECOYS[0], Owner::Gone);
        broker::sweep_work_folders(nullptr);
        removed += fs::exists(real_path / DECOYS[0]) ? 0 : 1;
    }
    stop = true;
    swapper.join();
    ::close(real);
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(removed, 0); // the sweep did reach the real folder at some starts
    links_test_expect_decoys(m_user);
}

} // namespace work_folder_links_test
