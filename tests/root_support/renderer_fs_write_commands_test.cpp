/*
 * Runs the write, copy and delete commands against real folders and checks both the answer and
 * what is left on disk. The workspace folder is the write root, and its parent `outside` holds
 * what the write rule refuses, so a test can name paths on either side of that line. Errors are
 * compared as text, which makes their wording part of what is tested. The swap test also hooks
 * into the steps of a write and must clear that hook before the variables it captures go away.
 */
#include "renderer_fs_fixture.h"

#include "file_system/file_system.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace renderer_fs_test {
namespace {

constexpr char const* WRITE_DENIED = "renderer fs write access denied";

class WriteCommandsTest : public RendererFsTest {
protected:
    void SetUp() override
    {
        RendererFsTest::SetUp();
        workspace = outside / "ws";
        // The folder is created before it is named as the write root, so each test starts with a
        // root that exists and is empty.
        fs::create_directories(workspace);
        set_write_root(workspace);
    }

    // Returns the raw result instead of asserting on it, so a test can look at success or at the
    // error text.
    ValueResult write_file(fs::path const& path, std::string_view content)
    {
        return call("renderer_fs_write_file", Json{{"path", path.string()}, {"bytes", bytes_json(content)}});
    }

    // Lists one level only, links and dot files included, so a leftover temporary shows up as an
    // extra name. The entries are sorted because a directory iterator gives them in no fixed
    // order.
    static std::vector<std::string> names_in(fs::path const& folder)
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path workspace;
};

TEST_F(WriteCommandsTest, WriteCreatesMissingFoldersBelowTheWriteRoot)
{
    // Neither `a` nor `b` exists yet, so the command has to make both before it can place the
    // file.
    ASSERT_TRUE(write_file(workspace / "a" / "b" / "new.txt", "hello"));
    EXPECT_EQ(read_text(workspace / "a" / "b" / "new.txt"), "hello");
    EXPECT_EQ(names_in(workspace / "a" / "b"), std::vector<std::string>{"new.txt"});

    // The same path again, now with an existing file in the way: the new text takes its place.
    ASSERT_TRUE(write_file(workspace / "a" / "b" / "new.txt", "replaced"));
    EXPECT_EQ(read_text(workspace / "a" / "b" / "new.txt"), "replaced");
}

TEST_F(WriteCommandsTest, WriteOutsideEveryRootTouchesNothing)
{
    // Two folder levels are missing here. If folders were made before the write rule was asked,
    // `elsewhere` would be left behind even though the write was refused.
    auto result = write_file(outside / "elsewhere" / "deep" / "new.txt", "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), WRITE_DENIED);
    EXPECT_FALSE(fs::exists(outside / "elsewhere"));
    // A path of one blank counts as no path at all, so the answer is not a write denial.
    EXPECT_EQ(error_of("renderer_fs_write_file", Json{{"path", " "}, {"bytes", Json::array()}}), "path is required");
    // Joining keeps the `..` as written, so the parent of `x` is `gone/..`, which ends in no
    // folder name that could be created.
    EXPECT_EQ(error_of("renderer_fs_write_file",
                       Json{{"path", (workspace / "gone" / ".." / "x").string()}, {"bytes", Json::array()}}),
              "path parent is required");
}

TEST_F(WriteCommandsTest, WriteThroughALinkReplacesTheLinkTargetAndKeepsItsMode)
{
    // Mode 0750 has execute bits that a plainly created file does not get, so finding it after the
    // write shows that it was carried over from the old file.
    write_text(workspace / "real.sh", "old");
    ::chmod((workspace / "real.sh").c_str(), 0750);
    fs::create_symlink(workspace / "real.sh", workspace / "link.sh");
    ASSERT_TRUE(write_file(workspace / "link.sh", "new"));
    // Renaming a temporary onto the link's own path would turn the link into a regular file and
    // leave `real.sh` with the old text.
    EXPECT_TRUE(fs::is_symlink(workspace / "link.sh"));
    EXPECT_EQ(read_text(workspace / "real.sh"), "new");
    struct stat info {};
    ASSERT_EQ(::stat((workspace / "real.sh").c_str(), &info), 0);
    // The mask drops the file type from `st_mode` and keeps the permission bits with setuid,
    // setgid and sticky: 0100750 becomes 0750.
    EXPECT_EQ(info.st_mode & 07777, 0750u);
}

TEST_F(WriteCommandsTest, WriteNeverUsesAPredictableTemporaryName)
{
    // A link planted where a "<name>.tmp" temporary would go must not redirect the write.
    write_text(outside / "victim.txt", "precious");
    fs::create_symlink(outside / "victim.txt", workspace / "target.txt.tmp");
    ASSERT_TRUE(write_file(workspace / "target.txt", "content"));
    EXPECT_EQ(read_text(workspace / "target.txt"), "content");
    EXPECT_EQ(read_text(outside / "victim.txt"), "precious");
    EXPECT_TRUE(fs::is_symlink(workspace / "target.txt.tmp"));
    // The full listing also shows that the write left no temporary of its own under some other
    // name.
    EXPECT_EQ(names_in(workspace), (std::vector<std::string>{"target.txt", "target.txt.tmp"}));
}

TEST_F(WriteCommandsTest, AFailedWriteLeavesTheTargetAndNoTemporaryFile)
{
    write_text(workspace / "folder" / "keep.txt", "kept");
    // The target is a folder with a file in it, which a file cannot be renamed onto. The write
    // therefore fails at its last step, when a temporary already exists and has to be cleaned up.
    auto result = write_file(workspace / "folder", "x");
    ASSERT_FALSE(result);
    // Only the start of the message is fixed, which names the step that failed.
    EXPECT_TRUE(result.error().message().starts_with("rename file failed: ")) << result.error().message();
    EXPECT_EQ(read_text(workspace / "folder" / "keep.txt"), "kept");
    EXPECT_EQ(names_in(workspace), std::vector<std::string>{"folder"});

    // Here a regular file stands where a parent folder is needed, so the failure comes earlier,
    // while folders are being created.
    write_text(workspace / "plain.txt", "x");
    EXPECT_TRUE(error_of("renderer_fs_write_file",
                         Json{{"path", (workspace / "plain.txt" / "inner.txt").string()}, {"bytes", Json::array()}})
                    .starts_with("create target dir failed: "));
}

TEST_F(WriteCommandsTest, CopyReplacesAndRefusesWhatTheRulesRefuse)
{
    // Copying needs read access to the source and write access to the target. This folder is
    // granted and lies outside the write root, so it can serve as a source but not as a target.
    fs::create_directories(outside / "granted");
    grant(outside / "granted", true);
    write_text(outside / "granted" / "source.txt", "source");
    write_text(workspace / "existing.txt", "old");
    write_text(outside / "private.txt", "private");

    auto copy = [&](fs::path const& from, fs::path const& to) {
        return call("renderer_fs_copy_file", Json{{"from", from.string()}, {"to", to.string()}});
    };
    // A successful copy answers with JSON null, which is what a default `Json()` holds.
    EXPECT_EQ(copy(outside / "granted" / "source.txt", workspace / "existing.txt"), Json());
    EXPECT_EQ(read_text(workspace / "existing.txt"), "source");
    EXPECT_EQ(copy(outside / "granted" / "source.txt", workspace / "fresh.txt"), Json());
    EXPECT_EQ(read_text(workspace / "fresh.txt"), "source");

    // Unlike a write, a copy does not create missing folders for its target.
    EXPECT_EQ(copy(outside / "granted" / "source.txt", workspace / "missing" / "x.txt").error().message(),
              "resolve path parent failed: No such file or directory (os error 2)");
    // The target is allowed and the source is not granted, so the read rule's message comes back,
    // not the write rule's.
    EXPECT_EQ(copy(outside / "private.txt", workspace / "x.txt").error().message(), "renderer fs access denied");
    EXPECT_EQ(copy(outside / "granted" / "source.txt", outside / "granted" / "x.txt").error().message(), WRITE_DENIED);
}

TEST_F(WriteCommandsTest, CopyOntoItselfKeepsTheContent)
{
    write_text(workspace / "self.txt", "keep me");
    // The workspace is granted as well, so that neither access rule refuses and the check for one
    // and the same file is reached. Emptying the target before reading the source would lose the
    // content.
    grant(workspace, true);
    auto result = call("renderer_fs_copy_file",
                       Json{{"from", (workspace / "self.txt").string()}, {"to", (workspace / "self.txt").string()}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "copy file failed: source and target are the same file");
    EXPECT_EQ(read_text(workspace / "self.txt"), "keep me");
}

// The race of a checked write: the folder passed the write rule, then is swapped for a link to a decoy outside
// every root before the write opens it (the write-step hook stands in for the other process).
TEST_F(WriteCommandsTest, AFolderSwappedForALinkAfterTheCheckSendsNothingOutside)
{
    auto const decoy = outside / "decoy";
    auto const race = workspace / "race";
    fs::create_directories(outside / "granted");
    grant(outside / "granted", true);
    write_text(outside / "granted" / "source.txt", "source");
    // One way of writing into the raced folder, reduced to a text that can be compared.
    struct Row {
        char const* name;
        std::function<std::string()> call;
    };
    // `error()` may be read only on a failed result, so success becomes "done", which can never
    // equal the expected denial.
    auto error_text = [](ValueResult const& result) { return result ? std::string("done") : result.error().message(); };
    Row const rows[] = {
        {"write into an existing folder", [&] { return error_text(write_file(race / "x.txt", "x")); }},
        {"write into a new folder", [&] { return error_text(write_file(race / "new" / "x.txt", "x")); }},
        {"copy", [&] {
             return error_text(call("renderer_fs_copy_file",
                                    Json{{"from", (outside / "granted" / "source.txt").string()}, {"to", (race / "x.txt").string()}}));
         }},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // After an earlier row `race` is a link to the decoy. `remove_all` takes away the link
        // itself, so `create_directories` below makes a real folder again.
        fs::remove_all(race);
        fs::remove_all(workspace / "original");
        fs::remove_all(decoy);
        fs::create_directories(race);
        fs::create_directories(decoy);
        file_system::set_write_step_hook([&](file_system::WriteStep step, fs::path const& path) {
            // The swap happens once per row: it waits for the first folder opened at or below
            // `race`, and once `original` exists the condition is false for later steps.
            if (step == file_system::WriteStep::OpenFolder && path.string().starts_with(race.string()) && !fs::exists(workspace / "original")) {
                fs::rename(race, workspace / "original");
                fs::create_directory_symlink(decoy, race);
            }
            return true;
        });
        EXPECT_EQ(row.call(), WRITE_DENIED);
        // The hook captures local variables by reference, so it is cleared before they can go out
        // of scope.
        file_system::set_write_step_hook({});
        EXPECT_TRUE(fs::is_empty(decoy)) << "nothing is written through the link";
        // `original` is the folder that passed the check, moved aside. It must be empty too, so
        // the refused write left no temporary and no `new` folder in it.
        EXPECT_TRUE(fs::is_empty(workspace / "original"));
    }

    // A delete in the swapped folder removes nothing behind the link.
    fs::remove(race);
    // The moved folder has to go as well, because the hook below swaps only while `original` is
    // absent.
    fs::remove_all(workspace / "original");
    fs::create_directories(race);
    // Both folders get a file of the same name, so a delete that followed the link would find
    // something to remove.
    write_text(race / "gone.txt", "x");
    write_text(decoy / "gone.txt", "kept");
    file_system::set_write_step_hook([&](file_system::WriteStep step, fs::path const&) {
        if (step == file_system::WriteStep::OpenFolder && !fs::exists(workspace / "original")) {
            fs::rename(race, workspace / "original");
            fs::create_directory_symlink(decoy, race);
        }
        return true;
    });
    auto const outcome = value_of("renderer_fs_delete_paths", Json{{"paths", Json::array({(race / "gone.txt").string()})}});
    file_system::set_write_step_hook({});
    // The command as a whole succeeds and reports the refusal in the entry for the path.
    EXPECT_EQ(outcome[0]["ok"], false);
    EXPECT_EQ(read_text(decoy / "gone.txt"), "kept");
}

class DeletePathsTest : public WriteCommandsTest {
protected:
    // Takes the command's success value, since a path that cannot be deleted is reported in its
    // own entry and does not fail the call.
    Json delete_paths(std::vector<std::string> const& paths)
    {
        return value_of("renderer_fs_delete_paths", Json{{"paths", paths}});
    }
};

TEST_F(DeletePathsTest, AnswersOneOutcomePerPathInOrder)
{
    write_text(workspace / "file.txt", "x");
    auto missing = (workspace / "missing.txt").string();
    auto outcomes = delete_paths({"  ", (workspace / "file.txt").string(), missing});

    ASSERT_EQ(outcomes.size(), 3u);
    // The path is echoed as it was given, blanks included. The outer parentheses keep the commas
    // inside the braces from being read as macro arguments.
    EXPECT_EQ(outcomes[0], (Json{{"path", "  "}, {"ok", false}, {"error", "path is required"}}));
    EXPECT_EQ(outcomes[1], (Json{{"path", (workspace / "file.txt").string()}, {"ok", true}, {"error", nullptr}}));
    EXPECT_EQ(outcomes[2], (Json{{"path", missing},
                                 {"ok", false},
                                 {"error", "delete failed for " + missing + ": No such file or directory (os error 2)"}}));
    // The blank path before this file and the missing one after it did not stop its deletion.
    EXPECT_FALSE(fs::exists(workspace / "file.txt"));
}

TEST_F(DeletePathsTest, LinksAreDeletedAsLinksAndTheirTargetsStay)
{
    write_text(outside / "target-folder" / "precious.txt", "x");
    write_text(outside / "target-file.txt", "x");
    fs::create_directory_symlink(outside / "target-folder", workspace / "folder-link");
    fs::create_symlink(outside / "target-file.txt", workspace / "file-link");
    // A check that follows links would take this one for missing, since its target does not exist.
    fs::create_symlink(outside / "nothing", workspace / "dangling");
    fs::create_directories(workspace / "tree" / "sub");
    write_text(workspace / "tree" / "sub" / "a.txt", "x");
    // A recursive delete of `tree` meets this link on its way down and must remove it without
    // entering the folder behind it.
    fs::create_directory_symlink(outside / "target-folder", workspace / "tree" / "sub" / "inner-link");

    auto outcomes = delete_paths({(workspace / "folder-link").string(), (workspace / "file-link").string(),
                                  (workspace / "dangling").string(), (workspace / "tree").string()});
    for (auto const& outcome : outcomes)
        EXPECT_EQ(outcome["ok"], true) << outcome.dump();
    // Asking whether the folder is empty also catches a dangling link left behind, for which
    // `fs::exists` would answer false.
    EXPECT_TRUE(fs::is_empty(workspace));
    EXPECT_TRUE(fs::exists(outside / "target-folder" / "precious.txt"));
    EXPECT_TRUE(fs::exists(outside / "target-file.txt"));
}

TEST_F(DeletePathsTest, TheWriteRuleJudgesTheLinkNotItsTarget)
{
    // A link outside the write root that points into it is refused: what would be deleted is the link.
    write_text(workspace / "inside.txt", "x");
    fs::create_symlink(workspace / "inside.txt", outside / "way-in");
    auto outcomes = delete_paths({(outside / "way-in").string(), (outside / "nonexistent").string()});
    EXPECT_EQ(outcomes[0]["error"], WRITE_DENIED);
    // The second path does not exist, yet it gets the denial and not a "No such file" error: the
    // write rule answers first.
    EXPECT_EQ(outcomes[1]["error"], WRITE_DENIED);
    EXPECT_TRUE(fs::is_symlink(outside / "way-in"));
    EXPECT_TRUE(fs::exists(workspace / "inside.txt"));
}

TEST_F(DeletePathsTest, ARootItselfCanBeDeleted)
{
    write_text(workspace / "a" / "b.txt", "x");
    write_text(home / ".kelvo-templates" / "t" / "x.json", "{}");
    // The second root is passed with a trailing slash, which must still name the folder itself.
    auto outcomes = delete_paths({workspace.string(), (home / ".kelvo-templates").string() + "/"});
    EXPECT_EQ(outcomes[0]["ok"], true) << outcomes.dump();
    EXPECT_EQ(outcomes[1]["ok"], true) << outcomes.dump();
    EXPECT_FALSE(fs::exists(workspace));
    EXPECT_FALSE(fs::exists(home / ".kelvo-templates"));

    // "/" has no final name to delete. In the second path the parent `gone` is missing, and that
    // is reported before the write rule is asked.
    auto bare = delete_paths({"/", (outside / "gone" / "x").string()});
    EXPECT_EQ(bare[0]["error"], "path is required");
    EXPECT_EQ(bare[1]["error"], "resolve path parent failed: No such file or directory (os error 2)");
}

} // namespace
} // namespace renderer_fs_test
