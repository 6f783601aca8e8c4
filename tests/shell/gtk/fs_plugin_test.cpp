// The file-system plugin's disk work against links: one planted in the scope that points outside, and a folder
// swapped for such a link after the path check, deterministically (the write-step hook swaps between the check
// and the use) and as a real race with a thread exchanging the folder and the link.
#include "shell/gtk/fs_plugin_ops.h"

#include "core/context/acl_check.h"
#include "file_system/file_system.h"
#include "support/answer_value.h"
#include "support/file_text.h"
#include "support/str_cat.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using test_support::file_text;
using test_support::write_file;

// Every entry below `root` (links not followed) with its kind and, for a file, its content.
std::map<std::string, std::string> tree_of(fs::path const& root)
{
    // Keys are paths relative to the root, so two snapshots of the same folder can be compared
    // entry by entry.
    std::map<std::string, std::string> entries;
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        auto const name = fs::relative(entry.path(), root).string();
        // The link test has to come first: is_directory follows links, so a link to a folder would
        // otherwise be recorded as a plain folder, and swapping one for the other would go
        // unnoticed.
        if (entry.is_symlink())
            entries[name] = str_cat("link to ", fs::read_symlink(entry.path()).string());
        else if (entry.is_directory())
            entries[name] = "folder";
        else
            entries[name] = str_cat("file: ", file_text(entry.path()));
    }
    return entries;
}

// What differs between two trees of tree_of, one line per entry: empty when nothing changed.
std::vector<std::string> changes(std::map<std::string, std::string> const& before, std::map<std::string, std::string> const& after)
{
    std::vector<std::string> lines;
    // This pass goes over the old names and finds what was removed or changed. A file "a" whose
    // content went from "kept" to "x" gives "changed a: file: x".
    for (auto const& [name, was] : before) {
        auto found = after.find(name);
        if (found == after.end())
            lines.push_back(str_cat("removed ", name));
        else if (found->second != was)
            lines.push_back(str_cat("changed ", name, ": ", found->second));
    }
    // Names that exist only in the later tree are invisible to the first pass, so new entries need
    // a pass of their own.
    for (auto const& [name, now] : after) {
        if (!before.contains(name))
            lines.push_back(str_cat("added ", name));
    }
    return lines;
}

// Folds success and failure into one string, so a table row can hold either "done" or the full
// error text as its expected outcome.
std::string outcome(ValueResult const& result) { return result ? "done" : result.error().message(); }

// The plugin as the main window reaches it, with $HOME in a test folder: "$HOME/.kelvo/**" is in scope, a sibling
// "outside" folder is not. The scope holds "work" (files as in the decoy), a link "dirlink" to the decoy folder
// and a link "filelink" to a file outside; the link table adds "holder", a folder with a link to the decoy.
class FsPluginTest : public ::testing::Test {
protected:
    // Calls per operation in the race test. populate makes as many numbered entries, because
    // remove and rename use up their names and each round needs a fresh one.
    static constexpr int ROUNDS = 300;

    // Has to stay the first member: the paths below are built from it in declaration order, and it
    // is destroyed after them.
    test_support::TempDir m_temp { "kelvo-fs-plugin" };
    fs::path const m_scope = m_temp / "home" / ".kelvo";
    fs::path const m_work = m_scope / "work";
    fs::path const m_outside = m_temp / "outside";
    fs::path const m_decoy = m_outside / "decoy";
    app_context::PermissionSet const m_permissions = app_context::generated_permission_set();
    app_context::PathVariables const m_variables { .home = (m_temp / "home").string() };
    app_context::FsRuntimeScope const m_runtime_scope;

    // The entries of `rounds` rounds of the race table, in the work folder and the decoy alike.
    void populate(int rounds) const
    {
        // Both folders get the same names on purpose. An operation that slipped through a link
        // would then find its target in the decoy and leave a visible change there, instead of
        // failing because the name is missing.
        for (auto const& folder : { m_work, m_decoy }) {
            // The one file whose content differs between the folders, so the text a read returns
            // tells which of them it reached.
            write_file(folder / "secret", folder == m_work ? "inside" : "outside");
            for (int round = 0; round < rounds; ++round) {
                write_file(folder / str_cat("victim", round), "kept");
                write_file(folder / str_cat("spare", round), "kept");
                write_file(folder / str_cat("tree", round) / "leaf", "kept");
            }
        }
    }

    void SetUp() override
    {
        // One round is enough for the tests without a race: it makes victim0, spare0 and
        // tree0/leaf in both folders.
        populate(1);
        write_file(m_outside / "file", "outside");
        fs::create_directory_symlink(m_decoy, m_scope / "dirlink");
        fs::create_symlink(m_outside / "file", m_scope / "filelink");
    }

    // The hooks capture locals of a test by reference. Clearing the hook here keeps a test that
    // ended early from leaving one behind that refers to dead variables.
    void TearDown() override { file_system::set_write_step_hook({}); }

    [[nodiscard]] ValueResult call(std::string_view command, Json const& payload) const
    {
        // Asks for the permission under the command's full name, such as "plugin:fs|read_file",
        // for the window "main". A refused command is reported as a test failure, and the call
        // goes on with an empty permit rather than dereferencing a missing one.
        auto permit = app_context::check_call(m_permissions, str_cat("plugin:fs|", command), "main", {});
        EXPECT_TRUE(permit) << command;
        // Holds pointers to the fixture's members and to the permit, so it must not outlive this
        // call.
        shell_gtk::FsAccess const access { &m_permissions, permit ? *permit : app_context::CallPermit {}, &m_variables,
            &m_runtime_scope };
        return answer_value(shell_gtk::run_fs_plugin_command(access, command, payload));
    }

    [[nodiscard]] std::string in_scope(std::string_view name) const { return (m_scope / name).string(); }
};

Json with_options(Json payload, Json options)
{
    payload["options"] = std::move(options);
    return payload;
}

// The expected text is "done" or an error message, in which "{S}" stands for the scope folder as
// it does in the payload.
struct LinkCase {
    char const* name;
    char const* command;
    Json payload; // "{S}" stands for the scope folder
    std::string expected;
};

// Replaces a leading "{S}" in the top-level strings: with the folder /t/.kelvo, "{S}/filelink"
// becomes "/t/.kelvo/filelink". Other values, such as the data "x" or the nested options, stay as
// they are.
Json in_folder(Json payload, std::string const& folder)
{
    for (auto& [key, value] : payload.items()) {
        if (value.is_string() && value.get<std::string>().starts_with("{S}"))
            value = folder + value.get<std::string>().substr(3);
    }
    return payload;
}

// The rows follow one rule: an operation that would have to pass through a link to do its work is
// refused, while one that acts on the name itself (replace, remove, rename, lstat) touches the
// link alone. In either case the folder outside must look the same afterwards.
TEST_F(FsPluginTest, ALinkPlantedInTheScopeChangesNothingOutside)
{
    auto const forbidden = [](char const* name) { return str_cat("forbidden path: {S}/", name); };
    Json const append = { { "append", true } };
    LinkCase const rows[] = {
        { "append through a final link", "write_file", with_options({ { "path", "{S}/filelink" }, { "data", "x" } }, append),
            forbidden("filelink") },
        { "text append through a final link", "write_text_file",
            with_options({ { "path", "{S}/filelink" }, { "data", "x" } }, append), forbidden("filelink") },
        { "append through a folder link", "write_file",
            with_options({ { "path", "{S}/dirlink/victim0" }, { "data", "x" } }, append), forbidden("dirlink/victim0") },
        { "write replaces the final link itself", "write_file", { { "path", "{S}/filelink" }, { "data", "x" } }, "done" },
        { "write through a folder link", "write_text_file", { { "path", "{S}/dirlink/new" }, { "data", "x" } },
            forbidden("dirlink/new") },
        { "read through a final link", "read_text_file", { { "path", "{S}/filelink" } }, forbidden("filelink") },
        { "read through a folder link", "read_file", { { "path", "{S}/dirlink/secret" } }, forbidden("dirlink/secret") },
        { "list through a folder link", "read_dir", { { "path", "{S}/dirlink" } }, forbidden("dirlink") },
        { "exists through a final link", "exists", { { "path", "{S}/filelink" } }, forbidden("filelink") },
        { "stat through a final link", "stat", { { "path", "{S}/filelink" } }, forbidden("filelink") },
        { "lstat of the link itself", "lstat", { { "path", "{S}/filelink" } }, "done" },
        { "mkdir through a folder link", "mkdir", { { "path", "{S}/dirlink/new" } }, forbidden("dirlink/new") },
        { "recursive mkdir through a folder link", "mkdir",
            with_options({ { "path", "{S}/dirlink/a/b" } }, { { "recursive", true } }), forbidden("dirlink/a/b") },
        { "remove of a final link removes the link", "remove", { { "path", "{S}/filelink" } }, "done" },
        { "recursive remove of a folder link removes the link", "remove",
            with_options({ { "path", "{S}/dirlink" } }, { { "recursive", true } }), "done" },
        { "remove through a folder link", "remove",
            with_options({ { "path", "{S}/dirlink/tree0" } }, { { "recursive", true } }), forbidden("dirlink/tree0") },
        { "recursive remove of a folder holding a link", "remove",
            with_options({ { "path", "{S}/holder" } }, { { "recursive", true } }), "done" },
        { "rename moves the link itself", "rename", { { "oldPath", "{S}/dirlink" }, { "newPath", "{S}/moved" } }, "done" },
        { "rename into a folder link", "rename", { { "oldPath", "{S}/work/victim0" }, { "newPath", "{S}/dirlink/x" } },
            forbidden("dirlink/x") },
        { "copy from a final link", "copy_file", { { "fromPath", "{S}/filelink" }, { "toPath", "{S}/copy" } },
            forbidden("filelink") },
        { "copy onto a final link replaces the link", "copy_file",
            { { "fromPath", "{S}/work/secret" }, { "toPath", "{S}/filelink" } }, "done" },
        { "copy into a folder link", "copy_file", { { "fromPath", "{S}/work/secret" }, { "toPath", "{S}/dirlink/victim0" } },
            forbidden("dirlink/victim0") },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const before = tree_of(m_outside);
        // Earlier rows may have moved, deleted or replaced the links, so each row puts them back
        // first. Removing a link, even with remove_all, takes the link and leaves its target
        // alone.
        fs::remove_all(m_scope / "moved");
        fs::remove(m_scope / "filelink");
        fs::remove(m_scope / "dirlink");
        fs::create_directory_symlink(m_decoy, m_scope / "dirlink");
        fs::create_symlink(m_outside / "file", m_scope / "filelink");
        fs::create_directories(m_scope / "holder");
        // The row that removes "holder" recursively takes this inner link with it; after other
        // rows it is still there, and creating it again would throw. is_symlink looks at the link
        // itself, not at the decoy behind it.
        if (!fs::is_symlink(m_scope / "holder" / "inner"))
            fs::create_directory_symlink(m_decoy, m_scope / "holder" / "inner");
        auto const result = call(row.command, in_folder(row.payload, m_scope.string()));
        auto expected = row.expected;
        // The prefix has 16 characters and "{S}" has 3, so substr(19) keeps the rest: "forbidden
        // path: {S}/filelink" yields "/filelink", which is put after the real scope folder.
        if (expected.starts_with("forbidden path: "))
            expected = str_cat("forbidden path: ", m_scope.string(), expected.substr(19));
        EXPECT_EQ(outcome(result), expected);
        // Checked for the "done" rows as well: replacing or removing a link must not reach the
        // file or folder it points to.
        EXPECT_EQ(changes(before, tree_of(m_outside)), std::vector<std::string> {});
    }
}

// One operation of each family, on names within the work folder that the decoy holds too.
struct RaceCase {
    char const* name;
    char const* command;
    // Builds the arguments for one round. The round number goes into the names of entries that the
    // operation creates or uses up.
    std::function<Json(std::string const& work, int round)> payload;
};

std::vector<RaceCase> race_cases()
{
    // The lambdas below outlive this function inside the returned table, so they capture this
    // helper by value; a reference to it would dangle.
    auto path = [](std::string const& work, std::string_view name) { return str_cat(work, "/", name); };
    // The order matters in the race test, which populates the folders once for the whole table:
    // "append" needs the victim files that "remove" deletes later.
    return {
        { "write", "write_file",
            [=](auto const& work, int round) { return Json { { "path", path(work, str_cat("new", round)) }, { "data", "x" } }; } },
        { "append", "write_text_file",
            [=](auto const& work, int round) {
                return with_options({ { "path", path(work, str_cat("victim", round)) }, { "data", "x" } }, { { "append", true } });
            } },
        { "mkdir", "mkdir",
            [=](auto const& work, int round) {
                // Two levels are missing here, "made0" and "a" in round 0, so the recursive walk
                // has to create a folder and then go on inside it.
                return with_options({ { "path", path(work, str_cat("made", round, "/a")) } }, { { "recursive", true } });
            } },
        { "remove", "remove", [=](auto const& work, int round) { return Json { { "path", path(work, str_cat("victim", round)) } }; } },
        { "recursive remove", "remove",
            [=](auto const& work, int round) {
                return with_options({ { "path", path(work, str_cat("tree", round)) } }, { { "recursive", true } });
            } },
        { "rename", "rename",
            [=](auto const& work, int round) {
                return Json { { "oldPath", path(work, str_cat("spare", round)) }, { "newPath", path(work, str_cat("moved", round)) } };
            } },
        { "copy", "copy_file",
            [=](auto const& work, int round) {
                return Json { { "fromPath", path(work, "secret") }, { "toPath", path(work, str_cat("copy", round)) } };
            } },
        { "read", "read_text_file", [=](auto const& work, int) { return Json { { "path", path(work, "secret") } }; } },
    };
}

// The folder passes the check, then is exchanged with a link to the decoy before the walk opens it.
TEST_F(FsPluginTest, AFolderSwappedForALinkAfterTheCheckIsRefused)
{
    // Lies next to the work folder in the scope, so that one rename can exchange the two names.
    auto const swap = m_scope / "swap";
    for (auto const& row : race_cases()) {
        SCOPED_TRACE(row.name);
        fs::create_directory_symlink(m_decoy, swap);
        bool swapped = false;
        file_system::set_write_step_hook([&](file_system::WriteStep step, fs::path const& path) {
            // Swaps once only, at the first opening of a folder at or below the work folder. A
            // second exchange would put the real folder back and hide the case under test.
            if (step == file_system::WriteStep::OpenFolder && !swapped && path.string().starts_with(m_work.string())) {
                // RENAME_EXCHANGE trades the two names in one atomic step, so the work path never
                // goes missing; it leads either to the real folder or to the link.
                swapped = ::renameat2(AT_FDCWD, m_work.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0;
                EXPECT_TRUE(swapped);
            }
            return true;
        });
        auto const before = tree_of(m_outside);
        auto const result = call(row.command, row.payload(m_work.string(), 0));
        // Cleared before the assertions, which may leave the function while the hook still refers
        // to "swapped".
        file_system::set_write_step_hook({});
        // Without this a refusal proves little, since the folder might never have been exchanged.
        ASSERT_TRUE(swapped);
        ASSERT_FALSE(result);
        // Only the start is compared, because the rest of the path differs between the operations.
        EXPECT_TRUE(result.error().message().starts_with(str_cat("forbidden path: ", m_work.string())))
            << result.error().message();
        EXPECT_EQ(changes(before, tree_of(m_outside)), std::vector<std::string> {});
        // Brings the real folder back under its own name first. After that "swap" is the link
        // again and can be removed before the next row.
        ASSERT_EQ(::renameat2(AT_FDCWD, m_work.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0);
        fs::remove(swap);
    }
}

// The file itself passes the check, then is replaced by a link to the decoy's file before it is opened: what
// follows a name refuses the link, what acts on the name acts on the link alone.
TEST_F(FsPluginTest, AFileSwappedForALinkAfterTheCheckIsNeverFollowed)
{
    // The decoy holds a file of the same name, so a followed link would find a real file to read
    // or change.
    auto const victim = m_work / "victim0";
    auto const forbidden = str_cat("forbidden path: ", victim.string());
    LinkCase const rows[] = {
        { "append", "write_file", with_options({ { "path", "{S}" }, { "data", "x" } }, { { "append", true } }), forbidden },
        { "read", "read_file", { { "path", "{S}" } }, forbidden },
        { "copy from", "copy_file", { { "fromPath", "{S}" }, { "toPath", (m_work / "copy").string() } }, forbidden },
        { "stat", "stat", { { "path", "{S}" } }, forbidden },
        { "exists", "exists", { { "path", "{S}" } }, forbidden },
        { "write replaces the link", "write_text_file", { { "path", "{S}" }, { "data", "x" } }, "done" },
        { "remove takes the link", "remove", { { "path", "{S}" } }, "done" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The previous row may have left a link to the decoy under this name. It has to go before
        // the file is written, or the set-up itself could write through it.
        fs::remove(victim);
        write_file(victim, "kept");
        bool swapped = false;
        file_system::set_write_step_hook([&](file_system::WriteStep step, fs::path const&) {
            // The swap waits for the first folder to be opened, when the path check has already
            // seen an ordinary file.
            if (step == file_system::WriteStep::OpenFolder && !swapped) {
                fs::remove(victim);
                fs::create_symlink(m_decoy / "victim0", victim);
                swapped = true;
            }
            return true;
        });
        auto const before = tree_of(m_outside);
        // Here "{S}" stands for the victim file itself, so the whole placeholder becomes its path.
        auto const result = call(row.command, in_folder(row.payload, victim.string()));
        file_system::set_write_step_hook({});
        ASSERT_TRUE(swapped);
        EXPECT_EQ(outcome(result), row.expected);
        EXPECT_EQ(changes(before, tree_of(m_outside)), std::vector<std::string> {});
    }
}

// A thread keeps exchanging the work folder with a link to the decoy while the plugin works in it; whichever way
// each call meets the folder, it works inside the scope or is refused.
TEST_F(FsPluginTest, ASwapRaceSendsNoWriteOrRemoveOutside)
{
    auto const swap = m_scope / "swap";
    // Makes entries 0 to 299 in both folders before any snapshot is taken, so they don't count as
    // changes.
    populate(ROUNDS);
    for (auto const& row : race_cases()) {
        SCOPED_TRACE(row.name);
        auto const before = tree_of(m_outside);
        fs::create_directory_symlink(m_decoy, swap);
        std::atomic<bool> stop = false;
        // Until the join below nothing may return from the test: destroying a thread that is still
        // joinable ends the process. The loop therefore holds no ASSERT.
        std::thread swapper([&] {
            while (!stop.load())
                (void)::renameat2(AT_FDCWD, m_work.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
        });
        int leaked_reads = 0;
        for (int round = 0; round < ROUNDS; ++round) {
            // Success and refusal are both fine here, as the timing decides which one happens.
            // What counts is a read that returns the decoy's text, and the state of the outside
            // folder at the end.
            auto const result = call(row.command, row.payload(m_work.string(), round));
            if (result && *result == "outside")
                ++leaked_reads;
        }
        stop = true;
        swapper.join();
        // The swapper may stop after an odd number of exchanges, which leaves the link under the
        // work folder's name. It is checked after the join, when nothing moves the names any more.
        if (fs::is_symlink(m_work)) {
            ASSERT_EQ(::renameat2(AT_FDCWD, m_work.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0);
        }
        fs::remove(swap);
        EXPECT_EQ(leaked_reads, 0);
        EXPECT_EQ(changes(before, tree_of(m_outside)), std::vector<std::string> {});
    }
}

// A FIFO in the scope fails a read, copy or append at once instead of blocking the worker; an oversized file fails
// the read before it is taken into memory.
TEST_F(FsPluginTest, AFifoOrAnOversizedFileIsRefusedWithoutBlocking)
{
    ASSERT_EQ(::mkfifo((m_scope / "fifo").c_str(), 0600), 0);
    {
        // The inner block ends the handle's life before the file is read.
        file_system::FileHandle const big(::open((m_scope / "big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        // One byte over the limit. ftruncate sets the size without writing any data, so the test
        // needs neither the memory nor the time for a real file that large.
        ASSERT_EQ(::ftruncate(big.fd(), static_cast<off_t>(shell_gtk::MAX_FS_PLUGIN_FILE_BYTES + 1)), 0);
    }
    auto const fifo = in_scope("fifo");
    struct Row {
        char const* command;
        Json payload;
        std::string expected;
    };
    // The append fails with "No such device or address", the error for opening a FIFO for writing
    // without blocking while nobody reads it. A blocking open would hang the test instead.
    Row const rows[] = {
        { "read_file", { { "path", fifo } }, str_cat("failed to read file at path: ", fifo, ": Invalid argument") },
        { "read_text_file", { { "path", in_scope("big") } },
            str_cat("failed to read file at path: ", in_scope("big"), ": File too large") },
        { "copy_file", { { "fromPath", fifo }, { "toPath", in_scope("copy") } },
            str_cat("failed to read file at path: ", fifo, ": Invalid argument") },
        { "write_file", with_options({ { "path", fifo }, { "data", "x" } }, { { "append", true } }),
            str_cat("failed to open file at path: ", fifo, ": No such device or address") },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.command);
        EXPECT_EQ(outcome(call(row.command, row.payload)), row.expected);
    }
    // The refused copy must not leave an empty or partial target behind.
    EXPECT_FALSE(fs::exists(m_scope / "copy"));
}

// The ordinary work still does what the page asks, through the descriptors.
TEST_F(FsPluginTest, TheOperationsWorkInsideTheScope)
{
    // The steps build on each other, from the first mkdir to the last remove, so their order can't
    // be changed freely.
    auto const file = in_scope("a/b/file");
    EXPECT_EQ(outcome(call("mkdir", with_options({ { "path", in_scope("a/b") } }, { { "recursive", true } }))), "done");
    EXPECT_EQ(outcome(call("mkdir", { { "path", in_scope("a/b") } })),
        str_cat("failed to create directory at path: ", in_scope("a/b"), ": File exists"));
    EXPECT_EQ(outcome(call("write_text_file", { { "path", file }, { "data", "one" } })), "done");
    // Data may be text or an array of byte values; 50 is the character "2", which turns "one" into
    // "one2".
    EXPECT_EQ(outcome(call("write_file", with_options({ { "path", file }, { "data", Json::array({ 50U }) } }, { { "append", true } }))),
        "done");
    EXPECT_EQ(outcome(call("write_file", with_options({ { "path", file }, { "data", "x" } }, { { "createNew", true } }))),
        str_cat("failed to create file at path: ", file, ": File exists"));
    // Also shows that the failed createNew left the existing content alone.
    EXPECT_EQ(call("read_text_file", { { "path", file } }).value(), "one2");
    EXPECT_EQ(outcome(call("copy_file", { { "fromPath", file }, { "toPath", in_scope("a/copy") } })), "done");
    EXPECT_EQ(file_text(m_scope / "a" / "copy"), "one2");
    EXPECT_EQ(outcome(call("rename", { { "oldPath", in_scope("a/copy") }, { "newPath", in_scope("a/b/moved") } })), "done");
    EXPECT_EQ(call("exists", { { "path", in_scope("a/b/moved") } }).value(), true);
    EXPECT_EQ(call("exists", { { "path", in_scope("a/copy") } }).value(), false);
    // A path whose parent folders are missing as well gives false, not an error.
    EXPECT_EQ(call("exists", { { "path", in_scope("none/at/all") } }).value(), false);
    auto const stat = call("stat", { { "path", file } }).value();
    EXPECT_EQ(stat["isFile"], true);
    // The four bytes of "one2".
    EXPECT_EQ(stat["size"], 4);
    EXPECT_EQ(call("lstat", { { "path", in_scope("filelink") } }).value()["isSymlink"], true);
    auto const listing = call("read_dir", { { "path", in_scope("a/b") } }).value();
    // "file" and "moved": the renamed copy arrived in this folder.
    ASSERT_EQ(listing.size(), 2U);
    EXPECT_EQ(outcome(call("remove", { { "path", in_scope("a") } })),
        str_cat("failed to remove path: ", in_scope("a"), ": Directory not empty"));
    EXPECT_EQ(outcome(call("remove", with_options({ { "path", in_scope("a") } }, { { "recursive", true } }))), "done");
    EXPECT_FALSE(fs::exists(m_scope / "a"));
    // Removing a missing path succeeds when it is recursive, while the plain remove below reports
    // the missing entry.
    EXPECT_EQ(outcome(call("remove", with_options({ { "path", in_scope("a") } }, { { "recursive", true } }))), "done");
    EXPECT_EQ(outcome(call("remove", { { "path", in_scope("a") } })),
        str_cat("failed to remove path: ", in_scope("a"), ": No such file or directory"));
}

} // namespace
