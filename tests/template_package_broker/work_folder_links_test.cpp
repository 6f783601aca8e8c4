// The start's sweep of the broker's work folders and of the template root, with a link to a user's folder planted
// below the home: behind the link lie decoys the sweep would remove in a real work folder (a gone owner's entry,
// an entry a day old, an install's verified copy), and none of them goes, whether the link stands at the broker's
// folder, at a work folder or at the template root, or is swapped with a real work folder (renameat2
// RENAME_EXCHANGE in a thread) while sweeps run. In a real work folder, a live owner's entry a day old stays.
#include "template_package_broker/foundation/work_folders.h"

#include "logging/app_home.h"
#include "platform/owned_entries.h"

#include "maintenance_fixture.h"
#include "support/owner_fixture.h"

#include <atomic>
#include <fcntl.h>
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
