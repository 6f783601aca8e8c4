// Held folders on a real folder: once held, a folder swapped for a link to a decoy (or renamed away) redirects
// none of the calls made on it; new files are made new (nothing that stands at the name is opened, a FIFO
// included) and existing ones are opened only as regular files, without waiting; the app home is opened once,
// refused behind a link, made 0700, and opened again for another HOME or once removed.
#include "file_system/held_folder.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace held_folder_test {

namespace fs = std::filesystem;
using file_system::HeldFolder;

void write_text(fs::path const& path, std::string const& text) { std::ofstream(path, std::ios::binary) << text; }

// Every entry below `root` with its content, so a decoy's state before and after compares whole.
std::set<std::string> snapshot(fs::path const& root)
{
    std::set<std::string> entries;
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        auto line = fs::relative(entry.path(), root).string();
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            line += "=" + std::string(std::istreambuf_iterator<char>(in), {});
        }
        entries.insert(line);
    }
    return entries;
}

class HeldFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_dir / "work" / "tree" / "below");
        write_text(m_dir / "work" / "file", "work");
        write_text(m_dir / "work" / "tree" / "below" / "deep", "work");
        fs::create_directories(m_dir / "decoy" / "tree" / "below");
        write_text(m_dir / "decoy" / "file", "decoy");
        write_text(m_dir / "decoy" / "tree" / "below" / "deep", "decoy");
    }

    test_support::TempDir m_dir { "kelvo-held" };
};

TEST_F(HeldFolderTest, AFolderSwappedForALinkAfterItWasHeldRedirectsNothing)
{
    struct Row {
        char const* name;
        std::function<bool(HeldFolder const&)> act;
        char const* left; // what the call leaves in the folder it held, checked by path afterwards
    };
    Row const rows[] = {
        { "make a folder", [](auto const& held) { return held.make_folder("new").has_value(); }, "new" },
        { "create a file", [](auto const& held) { return held.create_file("new").has_value(); }, "new" },
        { "remove a file", [](auto const& held) { return held.remove_file("file").has_value(); }, "" },
        { "remove a tree", [](auto const& held) { return held.remove_tree("tree").has_value(); }, "" },
        { "rename within",
            [](auto const& held) { return held.rename("file", held, "moved", file_system::Replace::Never).has_value(); },
            "moved" },
        { "folder below", [](auto const& held) { return held.folder_below("tree/below").has_value(); }, "" },
        { "list", [](auto const& held) { return held.list().has_value() && held.list()->size() == 2; }, "" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(m_dir / "held");
        fs::copy(m_dir / "work", m_dir / "held", fs::copy_options::recursive);
        auto const decoy = snapshot(m_dir / "decoy");
        auto held = HeldFolder::open_base(m_dir / "held");
        ASSERT_TRUE(held);
        fs::rename(m_dir / "held", m_dir / "moved-away");
        fs::create_directory_symlink(m_dir / "decoy", m_dir / "held");
        EXPECT_TRUE(row.act(*held));
        EXPECT_EQ(snapshot(m_dir / "decoy"), decoy);
        if (*row.left) {
            EXPECT_TRUE(fs::exists(m_dir / "moved-away" / row.left));
        }
        fs::remove(m_dir / "held");
        fs::remove_all(m_dir / "moved-away");
    }
}

TEST_F(HeldFolderTest, NewFilesAreNewAndExistingOnesAreRegularFilesOpenedWithoutWaiting)
{
    auto held = HeldFolder::open_base(m_dir / "work");
    ASSERT_TRUE(held);
    ASSERT_EQ(::mkfifo((m_dir / "work" / "fifo").c_str(), 0600), 0);
    fs::create_symlink(m_dir / "decoy" / "file", m_dir / "work" / "link");
    fs::create_symlink(m_dir / "nowhere", m_dir / "work" / "dangling");
    struct Row {
        char const* name;
        int create_error; // 0: made
        int open_error;   // 0: opened
    };
    for (auto const& row : { Row { "file", EEXIST, 0 }, Row { "fifo", EEXIST, EINVAL }, Row { "link", EEXIST, ELOOP },
             Row { "dangling", EEXIST, ELOOP }, Row { "tree", EEXIST, EISDIR }, Row { "fresh", 0, 0 } }) {
        SCOPED_TRACE(row.name);
        auto created = held->create_file(row.name);
        EXPECT_EQ(created ? 0 : created.error().error_number, row.create_error);
        auto opened = held->open_file(row.name, file_system::Access::Read);
        EXPECT_EQ(opened ? 0 : opened.error().error_number, row.open_error);
    }
    EXPECT_EQ(snapshot(m_dir / "decoy").count("file=decoy"), 1u);
    EXPECT_FALSE(fs::exists(m_dir / "nowhere"));
}

TEST_F(HeldFolderTest, AFolderBelowIsReachedWithoutFollowingALinkOnTheWay)
{
    fs::create_directory_symlink(m_dir / "decoy" / "tree", m_dir / "work" / "linked");
    auto held = HeldFolder::open_base(m_dir / "work");
    ASSERT_TRUE(held);
    struct Row {
        char const* below;
        file_system::MissingFolders missing;
        int error;
    };
    for (auto const& row : { Row { "tree/below", file_system::MissingFolders::Refuse, 0 },
             Row { "linked/below", file_system::MissingFolders::Create, ELOOP },
             Row { "tree/../tree", file_system::MissingFolders::Refuse, EINVAL },
             Row { "/tree", file_system::MissingFolders::Refuse, EINVAL },
             Row { "tree/new/newer", file_system::MissingFolders::Refuse, ENOENT },
             Row { "tree/new/newer", file_system::MissingFolders::Create, 0 } }) {
        SCOPED_TRACE(row.below);
        auto below = held->folder_below(row.below, row.missing);
        EXPECT_EQ(below ? 0 : below.error().error_number, row.error);
    }
    EXPECT_FALSE(fs::exists(m_dir / "decoy" / "tree" / "below" / "new"));
}

TEST_F(HeldFolderTest, TheAppHomeIsMadePrivateRefusedBehindALinkAndOpenedAgainForAnotherHome)
{
    auto first = file_system::held_app_home(m_dir / "user" / ".app");
    ASSERT_FALSE(first) << "the user's home itself must exist";
    fs::create_directory(m_dir / "user");
    auto const old_mask = ::umask(0377); // a umask that would leave the owner only reading: the mode must not depend on it
    first = file_system::held_app_home(m_dir / "user" / ".app");
    ::umask(old_mask);
    ASSERT_TRUE(first);
    EXPECT_EQ(fs::status(m_dir / "user" / ".app").permissions(), fs::perms::owner_all);
    auto again = file_system::held_app_home(m_dir / "user" / ".app");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->fd(), first->fd()) << "opened once";

    fs::create_directory(m_dir / "other");
    fs::create_directory_symlink(m_dir / "decoy", m_dir / "other" / ".app");
    auto linked = file_system::held_app_home(m_dir / "other" / ".app");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().error_number, ELOOP);

    // A test's home removed and made again under the same name is the new folder, not the removed one.
    fs::remove_all(m_dir / "user" / ".app");
    auto reopened = file_system::held_app_home(m_dir / "user" / ".app");
    ASSERT_TRUE(reopened);
    ASSERT_TRUE(reopened->create_file("marker"));
    EXPECT_TRUE(fs::exists(m_dir / "user" / ".app" / "marker"));
}

} // namespace held_folder_test
