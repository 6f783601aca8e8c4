// The file-system layer on a real folder: kinds by lstat (links of every sort are links), create-new and no-follow
// opens that never go through a link, renames that never replace, flock between two descriptors of one process,
// and the write-step hook that crash tests use.
#include "file_system/file_system.h"

#include "support/temp_dir.h"
#include "support/worker_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using file_system::EntryKind;

// The stream is a temporary, flushed and closed at the end of the statement, so the bytes are
// visible to the next call. An existing file is truncated.
void fs_test_write(fs::path const& path, std::string const& text) { std::ofstream(path, std::ios::binary) << text; }

// Gives each test the same starting entries: a 3-byte file, a folder, a link to each, and a link
// to "nowhere", which does not exist. Tests use that last one as a detector: if "nowhere" appears,
// something was created through the link.
class FileSystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs_test_write(m_dir / "file", "abc");
        fs::create_directory(m_dir / "folder");
        fs::create_symlink(m_dir / "file", m_dir / "file-link");
        fs::create_directory_symlink(m_dir / "folder", m_dir / "folder-link");
        fs::create_symlink(m_dir / "nowhere", m_dir / "dangling");
    }
    // The hook outlives the test that set it, and the lambdas capture locals by reference.
    // Clearing it here also covers a test that an ASSERT ended early; otherwise the next test
    // could call into dead variables.
    void TearDown() override { file_system::set_write_step_hook({}); }

    // Declared before the worker group, so it is destroyed after it and the folder outlasts the
    // workers.
    test_support::TempDir m_dir { "kelvo-fs" };
    worker_group::WorkerGroup m_threads = worker_group::folder_walk_group(); // the removals' own
};

TEST_F(FileSystemTest, KindsComeFromTheEntryItselfAndOnlySymbolicLinksAreLinks)
{
    struct Row {
        char const* name;
        EntryKind kind;
    };
    // Missing is an ordinary answer, not an error. It covers both a name that is absent and
    // "file/below", where lstat fails with ENOTDIR because a regular file stands in the middle of
    // the path.
    for (auto const& row : { Row { "file", EntryKind::RegularFile }, Row { "folder", EntryKind::Directory },
             Row { "file-link", EntryKind::Link }, Row { "folder-link", EntryKind::Link },
             Row { "dangling", EntryKind::Link }, Row { "missing", EntryKind::Missing },
             Row { "file/below", EntryKind::Missing } }) {
        SCOPED_TRACE(row.name);
        auto kind = file_system::entry_kind(m_dir / row.name);
        ASSERT_TRUE(kind);
        EXPECT_EQ(*kind, row.kind);
    }
    EXPECT_EQ(file_system::entry_info(m_dir / "file")->size, 3u);
}

TEST_F(FileSystemTest, OpensAndCreatesNeverGoThroughALink)
{
    for (auto const* name : { "file-link", "folder-link", "dangling" }) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(file_system::open_no_follow(m_dir / name, file_system::Access::Read));
        // Exclusive creation treats a link as an existing name, even a dangling one, so the answer
        // is EEXIST rather than a new file at the link's target.
        auto created = file_system::create_new(m_dir / name, 0600);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().error_number, EEXIST);
        EXPECT_FALSE(file_system::open_or_create(m_dir / name, 0600));
    }
    EXPECT_FALSE(fs::exists(m_dir / "nowhere"));

    auto fresh = file_system::create_new(m_dir / "fresh", 0600);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(file_system::write_all(*fresh, "new"));
    ASSERT_TRUE(file_system::sync_file(*fresh));
    struct stat status {};
    ASSERT_EQ(::stat((m_dir / "fresh").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(file_system::create_new(m_dir / "fresh", 0600).error().error_number, EEXIST);

    // Refusing links does not mean refusing folders: a real folder opens for reading, and its kind
    // is then read from the handle instead of from the path.
    auto opened = file_system::open_no_follow(m_dir / "folder", file_system::Access::Read);
    ASSERT_TRUE(opened);
    EXPECT_EQ(file_system::handle_info(*opened)->kind, EntryKind::Directory);
}

// Modes the umask leaves alone and modes it would narrow (022 takes 0666's group and other write bits) both come
// out exact; nothing that stands at a name, a link or a dangling link included, is replaced or followed.
TEST_F(FileSystemTest, ANewFileMadeWithAModeHasExactlyThatModeAndReplacesNothing)
{
    auto const folder = file_system::open_folder_no_follow(m_dir.path(), file_system::MissingFolders::Refuse);
    ASSERT_TRUE(folder);
    // 0400 gives the owner no write permission, yet write_all must still succeed: access is
    // checked when a file is opened, not at each write through the descriptor.
    for (mode_t const mode : { 0600, 0640, 0666, 0755, 0400 }) {
        SCOPED_TRACE(mode);
        // to_string prints the mode in decimal, so 0600 gives "made-384". The names differ from
        // each other and from the fixture's entries, which keeps the creations from colliding.
        auto const name = "made-" + std::to_string(mode);
        auto const made = file_system::create_new_with_mode_at(folder->fd(), name, mode, m_dir / name);
        ASSERT_TRUE(made);
        EXPECT_TRUE(file_system::write_all(*made, "new"));
        struct stat status {};
        ASSERT_EQ(::fstat(made->fd(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode);
    }
    for (auto const* name : { "file", "file-link", "dangling", "folder" }) {
        SCOPED_TRACE(name);
        auto const refused = file_system::create_new_with_mode_at(folder->fd(), name, 0666, m_dir / name);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().error_number, EEXIST);
    }
    EXPECT_FALSE(fs::exists(m_dir / "nowhere"));
    std::ifstream kept(m_dir / "file");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "abc");
}

TEST_F(FileSystemTest, RenameNoReplaceRefusesEveryExistingTarget)
{
    fs::create_directory(m_dir / "empty");
    // A plain rename would silently replace the two links with the file, so their refusal shows
    // that the no-replace rule is applied.
    for (auto const* target : { "empty", "folder", "dangling", "file-link" }) {
        SCOPED_TRACE(target);
        auto renamed = file_system::rename_no_replace(m_dir / "file", m_dir / target);
        EXPECT_FALSE(renamed);
    }
    // This is the case a plain rename allows: a folder may take the place of an empty folder. Here
    // it has to fail and leave the source where it was.
    auto folder_onto_empty = file_system::rename_no_replace(m_dir / "folder", m_dir / "empty");
    EXPECT_FALSE(folder_onto_empty);
    EXPECT_TRUE(fs::is_directory(m_dir / "folder"));

    ASSERT_TRUE(file_system::rename_no_replace(m_dir / "folder", m_dir / "moved"));
    EXPECT_TRUE(fs::is_directory(m_dir / "moved"));
    EXPECT_FALSE(fs::exists(m_dir / "folder"));
}

// The by-name move between two open folders keeps the rules of the move by paths: nothing standing at the target
// is replaced, the source stays where it was, and the hook sees the target's whole path.
TEST_F(FileSystemTest, AMoveByNameBetweenOpenFoldersNeverReplaces)
{
    // The moves below name their entries relative to these two descriptors, so both handles must
    // stay open until the last move.
    file_system::FileHandle const from(::open(m_dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    file_system::FileHandle const to(::open((m_dir / "folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(from.is_open() && to.is_open());
    fs_test_write(m_dir / "folder" / "taken", "old");
    ::symlink("nowhere", (m_dir / "folder" / "dangling").c_str());
    for (auto const* target : { "taken", "dangling" }) {
        SCOPED_TRACE(target);
        auto moved = file_system::move_file_unflushed_at(from.fd(), "file", to.fd(), target, m_dir / "folder" / target);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().error_number, EEXIST);
        EXPECT_TRUE(fs::exists(m_dir / "file"));
    }
    // The hook is set after the refused moves, so the list holds the successful one alone. It
    // returns true to let the step go ahead, and a single entry shows that the move is reported
    // once, under its target.
    std::vector<fs::path> hooked;
    file_system::set_write_step_hook([&](file_system::WriteStep, fs::path const& path) {
        hooked.push_back(path);
        return true;
    });
    ASSERT_TRUE(file_system::move_file_unflushed_at(from.fd(), "file", to.fd(), "moved", m_dir / "folder" / "moved"));
    EXPECT_EQ(hooked, (std::vector { m_dir / "folder" / "moved" }));
    EXPECT_FALSE(fs::exists(m_dir / "file"));
    std::ifstream in(m_dir / "folder" / "moved");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc");
}

TEST_F(FileSystemTest, LinkNoReplaceAddsANameOnlyWhereNothingStands)
{
    for (auto const* target : { "folder", "dangling", "file-link" }) {
        SCOPED_TRACE(target);
        auto linked = file_system::link_no_replace(m_dir / "file", m_dir / target);
        ASSERT_FALSE(linked);
        EXPECT_EQ(linked.error().error_number, EEXIST);
    }
    ASSERT_TRUE(file_system::link_no_replace(m_dir / "file", m_dir / "second"));
    // equivalent() compares device and inode, so this proves a second name for the same file,
    // where comparing contents would also accept a copy.
    EXPECT_TRUE(fs::equivalent(m_dir / "file", m_dir / "second"));
}

// A tree of many folders, each with files, one folder of links to a decoy outside, and folders left empty.
static void write_wide_tree(fs::path const& tree, fs::path const& decoy)
{
    // Each of the 24 folders holds 5 files and an inner folder with 5 more, which makes 240 files
    // in 48 folders. create_directories also makes the tree itself on the first round.
    for (int folder = 0; folder < 24; ++folder) {
        auto const below = tree / ("f" + std::to_string(folder)) / "inner";
        fs::create_directories(below);
        for (int file = 0; file < 5; ++file) {
            fs_test_write(below.parent_path() / ("a" + std::to_string(file)), "x");
            fs_test_write(below / ("b" + std::to_string(file)), "y");
        }
    }
    // A folder whose sole entry is an empty folder has to be removed from the bottom up, with no
    // file in it to unlink.
    fs::create_directories(tree / "empty/emptier");
    // A removal that followed this link would empty the decoy. The link below points at a single
    // file, which covers the other kind of target.
    fs::create_directory_symlink(decoy, tree / "f3/inner/outside");
    fs::create_symlink(decoy / "kept", tree / "f7/kept-link");
}

TEST_F(FileSystemTest, RemoveTreeRemovesWholeTreesWithoutFollowingTheirLinks)
{
    fs_test_write(m_dir / "folder/kept", "k");
    auto const through_path = [&](fs::path const& tree) { return file_system::remove_tree(tree, m_threads); };
    // The parent is opened first, and the tree is then named relative to it; the whole path is
    // passed along as well. The handle lives until the call returns, so the descriptor stays valid
    // throughout.
    auto const through_folder = [&](fs::path const& tree) {
        auto const parent = file_system::open_no_follow(tree.parent_path(), file_system::Access::Read);
        return file_system::remove_tree_at(parent->fd(), tree.filename().string(), tree, m_threads);
    };
    // The two lambdas have different types, so both are wrapped in std::function to give the list
    // one element type. The tree is built again in each round because the round before removed it.
    for (auto const& [name, remove] : { std::pair { "by path", std::function(through_path) },
             std::pair { "at a folder", std::function(through_folder) } }) {
        SCOPED_TRACE(name);
        write_wide_tree(m_dir / "tree", m_dir / "folder");
        ASSERT_TRUE(remove(m_dir / "tree"));
        EXPECT_FALSE(fs::exists(m_dir / "tree"));
        EXPECT_TRUE(fs::exists(m_dir / "folder/kept"));
        EXPECT_TRUE(remove(m_dir / "tree")); // nothing there is success
    }
}

TEST_F(FileSystemTest, AFailedUnlinkDeepInATreeFailsItsRemoval)
{
    write_wide_tree(m_dir / "tree", m_dir / "folder");
    // Returning false makes that one unlink fail with EIO without touching the disk, while the
    // other steps go ahead. The file lies two folders down, so its error has to travel up to the
    // result of the whole removal.
    file_system::set_write_step_hook([&](file_system::WriteStep step, fs::path const& path) {
        return !(step == file_system::WriteStep::Unlink && path == m_dir / "tree/f11/inner/b2");
    });
    auto const removed = file_system::remove_tree(m_dir / "tree", m_threads);
    file_system::set_write_step_hook({});
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().error_number, EIO);
    EXPECT_TRUE(fs::exists(m_dir / "tree/f11/inner/b2"));
}

// A sweep removing entries while another thread lists the folder: the listing leaves the gone names out
// instead of failing on them.
TEST_F(FileSystemTest, AListingBesideRemovalsLeavesTheRemovedOut)
{
    fs::create_directory(m_dir / "busy");
    std::atomic<bool> stop = false;
    // Between this line and the join there must be no ASSERT: an early return would destroy a
    // joinable thread, which ends the program. That is why failures are counted and checked after
    // the join.
    std::thread churn([&] {
        for (int round = 0; !stop; ++round) {
            // The names cycle through 0 to 63, so round 64 uses "0" again and a listing can meet a
            // name that vanishes and comes back.
            auto const name = m_dir / "busy" / std::to_string(round % 64);
            fs_test_write(name, "x");
            fs::remove(name);
        }
    });
    int failures = 0;
    for (int listing = 0; listing < 2000; ++listing)
        if (auto const listed = file_system::list_directory(m_dir / "busy"); !listed)
            ++failures;
    stop = true;
    churn.join();
    EXPECT_EQ(failures, 0);
}

TEST_F(FileSystemTest, AFolderSwappedForALinkDuringTheRemovalIsNotFollowed)
{
    fs::create_directories(m_dir / "tree/inner");
    fs::create_directories(m_dir / "elsewhere");
    fs_test_write(m_dir / "tree/inner/first", "1");
    fs_test_write(m_dir / "elsewhere/first", "kept");
    bool swapped = false;
    // Just before the walk removes the first file inside, the folder it is in becomes a link to another folder.
    file_system::set_write_step_hook([&](file_system::WriteStep step, fs::path const& path) {
        // The flag makes the swap happen once. Returning true afterwards lets the unlink go on,
        // now with the path leading to "elsewhere" while the original folder is called "moved".
        if (!swapped && step == file_system::WriteStep::Unlink && path == m_dir / "tree/inner/first") {
            swapped = true;
            fs::rename(m_dir / "tree/inner", m_dir / "tree/moved");
            fs::create_directory_symlink(m_dir / "elsewhere", m_dir / "tree/inner");
        }
        return true;
    });
    auto const removed = file_system::remove_tree(m_dir / "tree", m_threads);
    file_system::set_write_step_hook({});
    // If the hook had not met that path, the checks below would say nothing about a swap, so this
    // has to hold first.
    ASSERT_TRUE(swapped);
    // Both folders contain a "first". An unlink by path would have taken this one; an unlink
    // relative to the folder already open takes the one under "moved".
    EXPECT_TRUE(fs::exists(m_dir / "elsewhere/first"));
    EXPECT_FALSE(fs::exists(m_dir / "tree/moved/first")); // the walk went on in the folder it had opened
    (void)removed; // the renamed folder is outside what the walk listed; what it reports is not the point
}

TEST_F(FileSystemTest, TwoDescriptorsOfOneProcessExcludeEachOther)
{
    // flock belongs to the open file description, so opening the same file twice gives two rivals
    // even inside one process. POSIX record locks would not conflict here, as they belong to the
    // process.
    auto first = file_system::open_or_create(m_dir / "lock", 0600);
    ASSERT_TRUE(first);
    auto held = file_system::FileLock::lock(std::move(*first));
    ASSERT_TRUE(held);

    file_system::FileLock second;
    // The result has two layers: an error if the attempt itself failed, otherwise Busy or Taken. A
    // lock held elsewhere is therefore a success carrying Busy, and "second" stays empty.
    auto attempt = file_system::FileLock::try_lock(*file_system::open_or_create(m_dir / "lock", 0600), second);
    ASSERT_TRUE(attempt);
    EXPECT_EQ(*attempt, file_system::LockAttempt::Busy);
    EXPECT_FALSE(second.is_held());

    held->release();
    attempt = file_system::FileLock::try_lock(*file_system::open_or_create(m_dir / "lock", 0600), second);
    ASSERT_TRUE(attempt);
    EXPECT_EQ(*attempt, file_system::LockAttempt::Taken);
    EXPECT_TRUE(second.is_held());
    // Locking and releasing leave no bytes in the file; its existence is enough.
    EXPECT_EQ(fs::file_size(m_dir / "lock"), 0u);
}

TEST_F(FileSystemTest, TheWriteStepHookSeesEachMutationAndCanFailIt)
{
    std::vector<file_system::WriteStep> seen;
    // The step is recorded before the answer is given, so the refused rename appears in the list
    // too.
    file_system::set_write_step_hook([&](file_system::WriteStep step, fs::path const&) {
        seen.push_back(step);
        return step != file_system::WriteStep::Rename;
    });
    ASSERT_TRUE(file_system::make_directory(m_dir / "made", 0700));
    auto created = file_system::create_new(m_dir / "made/new", 0600);
    ASSERT_TRUE(created);
    ASSERT_TRUE(file_system::write_all(*created, "x"));
    ASSERT_TRUE(file_system::sync_file(*created));
    auto renamed = file_system::rename_replace(m_dir / "made/new", m_dir / "made/other");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().error_number, EIO);
    EXPECT_TRUE(fs::exists(m_dir / "made/new"));
    // The refused rename left the file under its first name, so the removal has one file to unlink
    // and then one folder to remove. These are the last two steps in the expected list.
    ASSERT_TRUE(file_system::remove_tree(m_dir / "made", m_threads));
    using file_system::WriteStep;
    EXPECT_EQ(seen,
        (std::vector { WriteStep::MakeDirectory, WriteStep::Create, WriteStep::Write, WriteStep::Sync,
            WriteStep::Rename, WriteStep::Unlink, WriteStep::RemoveDirectory }));
}

} // namespace

namespace {

TEST_F(FileSystemTest, AFolderOpenedForWritingIsNeverReachedThroughALink)
{
    using file_system::MissingFolders;
    fs::create_directory(m_dir / "outside");
    // This link stands inside a real folder, so checking just the first part of a path would miss
    // it.
    fs::create_directory_symlink(m_dir / "outside", m_dir / "folder" / "swapped");
    struct Row {
        char const* name;
        fs::path path;
        MissingFolders missing;
        int error; // 0: opened
        fs::path made; // a folder the open made, or nothing
    };
    // The rows share one folder and their order matters: "missing" needs "new" to be absent, and
    // the row after it creates "new/deeper". A link gives ELOOP and a file on the way ENOTDIR. The
    // parent reference is refused with EINVAL even though it names an existing folder and crosses
    // no link.
    Row const rows[] = {
        {"plain", m_dir.path() / "folder", MissingFolders::Refuse, 0, {}},
        {"a link on the way", m_dir.path() / "folder-link" / "x", MissingFolders::Create, ELOOP, {}},
        {"a link in the last place", m_dir.path() / "folder-link", MissingFolders::Refuse, ELOOP, {}},
        {"a link to a folder inside", m_dir.path() / "folder" / "swapped", MissingFolders::Create, ELOOP, {}},
        {"below a file", m_dir.path() / "file" / "x", MissingFolders::Create, ENOTDIR, {}},
        {"missing", m_dir.path() / "new", MissingFolders::Refuse, ENOENT, {}},
        {"missing, made", m_dir.path() / "new" / "deeper", MissingFolders::Create, 0, m_dir.path() / "new" / "deeper"},
        {"a parent reference", m_dir.path() / "folder" / ".." / "folder", MissingFolders::Refuse, EINVAL, {}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto opened = file_system::open_folder_no_follow(row.path, row.missing);
        EXPECT_EQ(opened ? 0 : opened.error().error_number, row.error);
        if (!row.made.empty()) {
            // symlink_status looks at the entry itself, so a link to a folder would not pass as
            // the folder that was made.
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(row.made)));
        }
    }
    EXPECT_TRUE(fs::is_empty(m_dir / "outside")) << "nothing is made through a link";

    // The open folder keeps its identity when its path is swapped for a link afterwards.
    auto held = file_system::open_folder_no_follow(m_dir / "folder", MissingFolders::Refuse);
    ASSERT_TRUE(held);
    fs::rename(m_dir / "folder", m_dir / "moved");
    // From here the path "folder" leads to "outside", while the held descriptor still refers to
    // the folder now called "moved".
    fs::create_directory_symlink(m_dir / "outside", m_dir / "folder");
    ASSERT_TRUE(file_system::create_new_at(held->fd(), "written", 0600));
    // The last argument still spells the old path, which now runs through the link. The file
    // nevertheless ends up in "moved", because the rename works on the descriptor and the two
    // names.
    ASSERT_TRUE(file_system::rename_replace_at(held->fd(), "written", "renamed", m_dir / "folder" / "renamed"));
    EXPECT_TRUE(fs::exists(m_dir / "moved" / "renamed"));
    EXPECT_TRUE(fs::is_empty(m_dir / "outside"));
}

TEST_F(FileSystemTest, ResolvingAPathFollowsEveryLinkDanglingOrNot)
{
    fs::create_symlink("loop-b", m_dir / "loop-a");
    fs::create_symlink("loop-a", m_dir / "loop-b");
    // A relative target is read from the folder the link is in. If that folder is /tmp/d, the
    // target is "../d/folder", which steps up to /tmp and back down to /tmp/d/folder.
    fs::create_symlink("../" + m_dir.path().filename().string() + "/folder", m_dir / "relative-link");
    struct Row {
        char const* name;
        fs::path path;
        std::optional<fs::path> resolved; // none: ELOOP
    };
    // Names that do not exist are kept rather than refused. In "dangling/x/../y" the link becomes
    // "nowhere", "x" is added, ".." takes it away and "y" follows, giving "nowhere/y". The
    // expected paths begin with the temporary folder as spelled, so its own path must contain no
    // links.
    Row const rows[] = {
        {"a dangling link", m_dir.path() / "dangling", m_dir.path() / "nowhere"},
        {"a dangling link, then more", m_dir.path() / "dangling" / "x" / ".." / "y", m_dir.path() / "nowhere" / "y"},
        {"a file link", m_dir.path() / "file-link", m_dir.path() / "file"},
        {"a folder link on the way", m_dir.path() / "folder-link" / "new", m_dir.path() / "folder" / "new"},
        {"a relative link", m_dir.path() / "relative-link" / "a", m_dir.path() / "folder" / "a"},
        {"no links", m_dir.path() / "folder" / "." / "new", m_dir.path() / "folder" / "new"},
        {"a loop", m_dir.path() / "loop-a", std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto resolved = file_system::resolve_links(row.path);
        if (!row.resolved) {
            ASSERT_FALSE(resolved);
            EXPECT_EQ(resolved.error().error_number, ELOOP);
            continue;
        }
        ASSERT_TRUE(resolved) << resolved.error().message();
        // Paths compare element by element, not by what they lead to, so the result must come out
        // normalized: "folder/./new" would not equal "folder/new".
        EXPECT_EQ(*resolved, *row.resolved);
    }
}

} // namespace
