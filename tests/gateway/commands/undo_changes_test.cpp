// Undo of single changes in temporary workspaces: what is restored or deleted, what the guards and the path
// checks refuse, and that a refusal leaves every file as it was.
#include "gateway/commands/undo_changes.h"

#include "logging/log_test_support.h"
#include "file_system/file_system.h"
#include "support/entry_swap.h"
#include "support/unicode_trim.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using log_test::read_file;
using log_test::write_file;

using Text = std::optional<std::string>;

// The answer for relative paths. Backslash and drive forms such as "C:\x" get it too, even though
// they are plain file names on POSIX.
constexpr char const* ESCAPES = "Undo blocked: relative file path escapes workspace.";
// The answer for absolute paths: "{ws}/dangling" gets this one where "dangling" gets ESCAPES,
// though both lead to the same link.
constexpr char const* OUTSIDE = "Undo blocked: file path is outside the workspace.";
// The guard's answer when the current content differs from the "after" text. A created file that
// is already gone gets it as well, unless "after" is empty.
constexpr char const* CHANGED = "文件已在 Kelvo 外部被修改。为了避免覆盖你的修改，暂时无法撤回。请刷新变更或手动处理该文件后再试。";

// Gives each test a fresh temp folder with the workspace "ws" and, beside it, "out", whose
// secret.txt must survive whatever a test tries.
class UndoChangeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_env.set("HOME", m_temp.path().string()); // keeps the undo records out of the real log folder
        m_env.unset("KELVO_DEBUG");
        fs::create_directories(ws());
        fs::create_directories(out());
        write_file(out() / "secret.txt", "secret");
    }
    // The hook is set through a free function and would outlast the test object, so it is cleared
    // even when a test stops early at an ASSERT.
    void TearDown() override { file_system::set_write_step_hook({}); }
    fs::path ws() const { return m_temp.path() / "ws"; }
    fs::path out() const { return m_temp.path() / "out"; }
    // "{ws}" and "{out}" stand for the two folders' absolute paths.
    std::string expand(std::string text) const
    {
        for (auto const& [mark, folder] : {std::pair {"{ws}", ws()}, std::pair {"{out}", out()}}) {
            // Searches from the start again after each replacement, which ends only because the
            // folder paths do not contain a mark themselves. The mark is a plain char pointer, so
            // its length has to come from string_view.
            for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
                text.replace(at, std::string_view(mark).size(), folder.string());
        }
        return text;
    }

    // Declared before m_env and therefore destroyed after it, so the environment holder goes
    // before the folder that HOME was pointed to.
    log_test::TempDir m_temp;
    log_test::ScopedEnv m_env;
};

// One call of undo_change_inner and the state it must leave. In the Text fields none means the
// argument is absent, which differs from "": a create with "" as "after" is checked against empty
// content, one with none is refused.
struct UndoRow {
    char const* name;
    std::vector<std::pair<std::string, std::string>> files; // relative to the temp folder
    std::string path;
    Text before, type, after;
    Text work_dir;
    std::string answer; // the result's type on success, else the error
    std::vector<std::pair<std::string, Text>> expected;     // contents afterwards; none = gone
};

TEST_F(UndoChangeTest, UndoesOrRefusesAndLeavesFilesAsExpected)
{
    // These entries are made once and shared by all rows, while the files a row lists itself are
    // written and removed around it. Only the alias row uses up its entry, alias.txt.
    fs::create_directories(ws() / "folder");
    fs::create_symlink(out(), ws() / "outlink");
    fs::create_symlink(out() / "secret.txt", ws() / "secretlink");
    write_file(ws() / "real.txt", "made");
    fs::create_symlink(ws() / "real.txt", ws() / "alias.txt");
    // The target does not exist, so a write that followed the link would create out/nothing.txt.
    // The rows check that it stays absent.
    fs::create_symlink(out() / "nothing.txt", ws() / "dangling");
    fs::create_symlink(out() / "no-folder", ws() / "dangling-folder");
    fs::create_symlink(ws() / "made-later.txt", ws() / "dangling-inside");
    ::mkfifo((ws() / "pipe").c_str(), 0600);

    Text const none;
    Text const wd = "{ws}";
    // The type is trimmed and compared without case, so " EDIT " answers "edit". An absent type
    // also means edit, but an empty one is refused as unknown. The order of two rows matters: "a
    // dangling link counts as gone" needs made-later.txt to be missing, and "a dangling link
    // inside is written through" creates it for good.
    UndoRow const rows[] = {
        {"edit restored behind its guard", {{"ws/a.txt", "new"}}, "a.txt", "old", " EDIT ", "new", wd, "edit",
            {{"ws/a.txt", "old"}}},
        {"edit without after has no guard", {{"ws/a.txt", "changed by hand"}}, "./a.txt", "old", none, none, wd,
            "edit", {{"ws/a.txt", "old"}}},
        {"delete brings back file and folders", {}, "sub/dir/d.txt", "gone", "delete", "", wd, "delete",
            {{"ws/sub/dir/d.txt", "gone"}}},
        {"empty before leaves an empty file", {{"ws/a.txt", "x"}}, "a.txt", "", "edit", "x", wd, "edit",
            {{"ws/a.txt", ""}}},
        {"created file deleted", {{"ws/c.txt", "made"}}, " c.txt ", none, "create", "made", wd, "create",
            {{"ws/c.txt", none}}},
        {"created file already gone", {}, "c.txt", none, "create", "", wd, "create", {{"ws/c.txt", none}}},
        {"created file gone with its folder", {}, "gone/c.txt", none, "create", "", wd, "create", {}},
        {"created file in a folder deleted", {{"ws/folder/c.txt", "made"}}, "folder/c.txt", none, "create", "made", wd,
            "create", {{"ws/folder/c.txt", none}}},
        {"a dangling link counts as gone", {}, "dangling-inside", none, "create", "", wd, "create", {}},
        {"gone created file fails a non-empty guard", {}, "c.txt", none, "create", "made", wd, CHANGED, {}},
        {"binary created file deleted unchecked", {{"ws/b.bin", "\xff\xfe\x01"}}, "b.bin", none, "create",
            "other", wd, "create", {{"ws/b.bin", none}}},
        {"absolute path inside the workspace", {{"ws/a.txt", "new"}}, "{ws}/a.txt", "old", "edit", "new", wd, "edit",
            {{"ws/a.txt", "old"}}},
        {"created link removed, its target kept", {}, "alias.txt", none, "create", "made", wd, "create",
            {{"ws/alias.txt", none}, {"ws/real.txt", "made"}}},
        {"CRLF against LF", {{"ws/a.txt", "a\r\nb"}}, "a.txt", "old", "edit", "a\nb", wd, CHANGED,
            {{"ws/a.txt", "a\r\nb"}}},
        {"edit without before", {{"ws/a.txt", "new"}}, "a.txt", none, "edit", "new", wd,
            "缺少撤回所需的原始文件内容，暂时无法自动恢复。", {{"ws/a.txt", "new"}}},
        {"create without after", {{"ws/c.txt", "made"}}, "c.txt", none, "create", none, wd,
            "无法确认生成文件是否被外部修改，暂时无法撤回。请刷新变更或手动处理该文件后再试。", {{"ws/c.txt", "made"}}},
        {"a folder cannot be read for the guard", {}, "folder", none, "create", "", wd,
            "无法读取当前文件，暂时无法撤回。请刷新变更或手动处理该文件后再试。", {}},
        {"empty kind", {{"ws/a.txt", "new"}}, "a.txt", "old", "", none, wd, "未知的文件变更类型，暂时无法撤回。",
            {{"ws/a.txt", "new"}}},
        {"blank path", {}, "  ", "old", none, none, wd, "Undo change requires filePath.", {}},
        {"parent reference", {}, "../out/secret.txt", "pwn", none, none, wd, ESCAPES, {}},
        {"inner parent reference", {}, "a/../../out/secret.txt", "pwn", none, none, wd, ESCAPES, {}},
        {"backslash parent reference", {}, "a\\..\\x", "pwn", none, none, wd, ESCAPES, {}},
        {"root without drive", {}, "\\x", "pwn", none, none, wd, ESCAPES, {}},
        {"share", {}, "\\\\srv\\s\\x", "pwn", none, none, wd, ESCAPES, {}},
        {"drive with root", {}, "C:\\x", "pwn", none, none, wd, ESCAPES, {}},
        {"drive without root", {}, "C:x", "pwn", none, none, wd, ESCAPES, {}},
        {"escape checked before the workspace", {}, "../x", "pwn", none, none, none, ESCAPES, {}},
        {"through a folder link", {}, "outlink/secret.txt", "pwn", none, none, wd, ESCAPES,
            {{"out/secret.txt", "secret"}}},
        {"through a file link", {}, "secretlink", "pwn", none, none, wd, ESCAPES, {{"out/secret.txt", "secret"}}},
        {"created link to the outside", {}, "secretlink", none, "create", "secret", wd, ESCAPES,
            {{"out/secret.txt", "secret"}}},
        {"delete through a dangling link to the outside", {}, "dangling", "pwn", "delete", none, wd, ESCAPES,
            {{"out/nothing.txt", none}}},
        {"edit through a dangling folder link", {}, "dangling-folder/x.txt", "pwn", none, none, wd, ESCAPES,
            {{"out/no-folder", none}}},
        {"absolute path through a dangling link", {}, "{ws}/dangling", "pwn", "delete", none, wd, OUTSIDE,
            {{"out/nothing.txt", none}}},
        {"a dangling link inside is written through", {}, "dangling-inside", "back", "delete", none, wd, "delete",
            {{"ws/made-later.txt", "back"}}},
        {"a FIFO fails the guard at once", {}, "pipe", "old", "edit", "x", wd,
            "无法读取当前文件，暂时无法撤回。请刷新变更或手动处理该文件后再试。", {}},
        {"absolute path outside", {}, "{out}/secret.txt", "pwn", none, none, wd, OUTSIDE,
            {{"out/secret.txt", "secret"}}},
        {"absolute path climbing out", {}, "{ws}/../out/secret.txt", "pwn", none, none, wd, OUTSIDE,
            {{"out/secret.txt", "secret"}}},
        {"absolute path without workspace", {}, "{out}/secret.txt", "pwn", none, none, none, OUTSIDE,
            {{"out/secret.txt", "secret"}}},
        {"relative path without workspace", {}, "a.txt", "old", none, none, none,
            "Undo failed: workspace path is required for relative file path.", {}},
        {"relative path, blank workspace", {}, "a.txt", "old", none, none, "  ",
            "Undo failed: workspace path is required for relative file path.", {}},
        {"relative workspace", {}, "a.txt", "old", none, none, "ws", "Undo failed: workspace path must be absolute.",
            {}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        for (auto const& [file, content] : row.files)
            write_file(m_temp.path() / file, content);
        // An absent workspace stays absent here, so it is tested apart from the blank one, which
        // is passed on as given.
        auto const work_dir = row.work_dir ? Text(expand(*row.work_dir)) : none;
        auto const result = gateway_commands::undo_change_inner(expand(row.path), row.before, row.type, row.after,
                                                                work_dir);
        // A row that expects a refusal still fails if the undo succeeds, because its error text
        // then lands in "type" and the dumps differ.
        if (result) {
            // The ordered JSON keeps the order of insertion, so comparing the dumps also pins the
            // order of the keys.
            OrderedJson expected = OrderedJson::object();
            // The path is echoed as requested, only trimmed: " c.txt " comes back as "c.txt",
            // while "./a.txt" keeps its "./".
            expected["filePath"] = std::string(string_utils::trim_white_space(expand(row.path)));
            expected["ok"] = true;
            expected["status"] = "success";
            expected["type"] = row.answer;
            EXPECT_EQ(result->dump(), expected.dump());
        } else {
            EXPECT_EQ(result.error(), row.answer);
        }
        // Checked after each row, not once at the end, so a write to the outside is reported under
        // the row that did it.
        EXPECT_EQ(read_file(out() / "secret.txt"), "secret");
        for (auto const& [file, content] : row.expected) {
            auto const path = m_temp.path() / file;
            // symlink_status looks at the entry itself. A plain exists would follow a dangling
            // link and report it as gone although the link is still there.
            if (content)
                EXPECT_EQ(read_file(path), *content) << file;
            else
                EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << file;
        }
        // Several rows reuse a.txt and c.txt, and some need them missing at the start. Removing a
        // file that the undo already deleted is no error.
        for (auto const& [file, content] : row.files)
            fs::remove(m_temp.path() / file);
    }
    // The restores and deletes above had to go through a link or refuse it. Swapping a new file
    // into the link's place would show up here.
    for (auto const* link : {"dangling", "dangling-folder", "dangling-inside"})
        EXPECT_TRUE(fs::is_symlink(ws() / link)) << link << ": a link is never replaced";
    EXPECT_TRUE(fs::is_fifo(ws() / "pipe"));
}

TEST_F(UndoChangeTest, RestoreKeepsPermissionBitsAndNewFilesGet0644)
{
    // 0750 differs from the 0644 of new files, so a restore that merely created a fresh file would
    // be noticed. The umask is pinned because an inherited one such as 077 would turn 0644 into
    // 0600.
    write_file(ws() / "run.sh", "new");
    ::chmod((ws() / "run.sh").c_str(), 0750);
    ::umask(022);
    ASSERT_TRUE(gateway_commands::undo_change_inner("run.sh", "old", "edit", "new", ws().string()));
    ASSERT_TRUE(gateway_commands::undo_change_inner("fresh.txt", "back", "delete", "", ws().string()));

    struct stat info {};
    ASSERT_EQ(::stat((ws() / "run.sh").c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky.
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    EXPECT_EQ(read_file(ws() / "run.sh"), "old");
    ASSERT_EQ(::stat((ws() / "fresh.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// For the swap races: the folder "sub" of the workspace, a link "sublink" beside it to the outside folder "sub",
// and in both the file "c.txt" as the agent made it; the swap trades "sub" and "sublink".
class UndoSwapRace : public UndoChangeTest {
protected:
    void SetUp() override
    {
        // The base class has to run first, since it creates the two folders used below.
        UndoChangeTest::SetUp();
        write_file(ws() / "sub" / "c.txt", "made");
        write_file(out() / "sub" / "c.txt", "made");
        fs::create_directory_symlink(out() / "sub", ws() / "sublink");
        // The descriptor stays with the folder itself when its name moves, so the tests can tell
        // the real folder from the outside one after any number of swaps. O_PATH is enough for the
        // fstatat and openat calls below.
        m_real = ::open((ws() / "sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        m_decoy = ::open((out() / "sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(m_real, 0);
        ASSERT_GE(m_decoy, 0);
    }
    void TearDown() override
    {
        UndoChangeTest::TearDown();
        ::close(m_real);
        ::close(m_decoy);
    }
    // Looked at through the folders' own descriptors, wherever their names are now.
    static bool has_file(int folder)
    {
        struct stat info {};
        // Without following links, so this tells whether the entry "c.txt" itself is there.
        return ::fstatat(folder, "c.txt", &info, AT_SYMLINK_NOFOLLOW) == 0;
    }
    static void make_file(int folder)
    {
        // O_EXCL makes this a no-op when the file is already there, so callers can refill a folder
        // without looking first.
        int const fd = ::openat(folder, "c.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            EXPECT_EQ(::write(fd, "made", 4), 4);
            ::close(fd);
        }
    }
    // The workspace entry that trades places with "sub": a link to the outside at first, the real
    // folder after a swap.
    fs::path swapped() const { return ws() / "sublink"; }

    // GoogleTest calls TearDown even when SetUp failed, and closing -1 does nothing but return an
    // error.
    int m_real = -1;
    int m_decoy = -1;
};

TEST_F(UndoSwapRace, TheCreatedFileIsDeletedInTheCheckedFolderOrNotAtAll)
{
    struct Row {
        char const* name;
        // The swap happens at the moment the undo reports this step for the path "at".
        file_system::WriteStep step;
        fs::path at;
        std::string answer; // the result's type on success, else the error
        bool real_file_left;
    };
    // In the first row the name "sub" is already a link when it is opened, and the open fails with
    // ELOOP, so the real file stays. In the second the real folder is already open, so the unlink
    // hits the real file even though "sub" now leads outside.
    Row const rows[] = {
        {"swapped before its folder is opened", file_system::WriteStep::OpenFolder, ws() / "sub",
            "删除生成文件失败：Too many levels of symbolic links", true},
        {"swapped once its folder is open", file_system::WriteStep::Unlink, ws() / "sub" / "c.txt", "create", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Goes through the descriptor and puts back the file an earlier row may have deleted.
        make_file(m_real);
        bool swapped_once = false;
        file_system::set_write_step_hook([&](file_system::WriteStep step, fs::path const& path) {
            // Only one swap per row, as a second one would put the folders back. If the exchange
            // fails, the flag stays false and the ASSERT below reports it.
            if (step == row.step && path == row.at && !swapped_once)
                swapped_once = test_support::exchange_entries(ws() / "sub", swapped());
            return true;
        });
        auto const result = gateway_commands::undo_change_inner("sub/c.txt", std::nullopt, "create", "made", ws().string());
        // Removed before anything else, because the hook holds this round's locals by reference.
        file_system::set_write_step_hook({});
        ASSERT_TRUE(swapped_once);
        EXPECT_EQ(result ? (*result)["type"].get<std::string>() : result.error(), row.answer);
        EXPECT_TRUE(has_file(m_decoy)) << "the outside file is never deleted";
        EXPECT_EQ(has_file(m_real), row.real_file_left);
        // Swaps back, so the next row again starts with "sub" as the real folder.
        ASSERT_TRUE(test_support::exchange_entries(ws() / "sub", swapped()));
    }
}

TEST_F(UndoSwapRace, ThousandsOfUndosBesideAFolderSwapDeleteNothingOutside)
{
    constexpr int UNDOS = 3000;
    int outside_deleted = 0;
    int undone = 0;
    {
        // Lives in its own block so that it is gone before the final checks, which expect "sub" to
        // be the real folder again.
        test_support::EntrySwapper swapper(ws() / "sub", swapped());
        swapper.resume();
        for (int i = 0; i < UNDOS; ++i) {
            make_file(m_real);
            // Not asserted, since an undo may rightly be refused when it meets the link. The count
            // only goes into the failure message.
            if (gateway_commands::undo_change_inner("sub/c.txt", std::nullopt, "create", "made", ws().string()))
                ++undone;
            if (!has_file(m_decoy)) {
                ++outside_deleted;
                // Put back so that one loss counts once. Otherwise a single deletion in round 10
                // would be counted in all 2990 rounds from there to the end.
                make_file(m_decoy);
            }
        }
    }
    EXPECT_EQ(outside_deleted, 0) << undone << " of " << UNDOS << " undos deleted a file";
    // symlink_status again, because a link to a folder would pass a plain is_directory.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(ws() / "sub")));
}

TEST(UndoLogValues, FileNamesTokensHashesAndSummaries)
{
    // The name is the last part after either kind of slash, with trailing slashes and a final "."
    // skipped. Nothing usable gives "unknown": a "..", a blank part, a bare drive or a share root.
    // Blanks around a real name are kept.
    std::pair<char const*, char const*> const names[] = {
        {"src/main.cpp", "main.cpp"}, {"a\\b\\c.txt", "c.txt"}, {"src/folder/", "folder"}, {"", "unknown"},
        {"/", "unknown"}, {"C:\\", "unknown"}, {"a/..", "unknown"}, {" spaced name ", " spaced name "},
        {"a/   ", "unknown"}, {"\\\\srv\\share\\", "unknown"}, {"a/b/.", "b"},
    };
    for (auto const& [path, name] : names)
        EXPECT_EQ(gateway_commands::undo_file_name(path), name) << path;

    // 48 + 136 + 16 = 200 characters, from which the first 48 and the last 16 remain around the
    // ellipsis.
    std::string const long_id = std::string(48, 'h') + std::string(136, 'm') + std::string(16, 't');
    EXPECT_EQ(gateway_commands::sanitize_log_token(long_id), std::string(48, 'h') + "\u2026" + std::string(16, 't'));
    // The length counts after trimming: 99 characters come in, 96 are left, and 96 still passes
    // uncut.
    EXPECT_EQ(gateway_commands::sanitize_log_token("  " + std::string(96, 'x') + " "), std::string(96, 'x'));
    // A cut through a character drops that character on either side.
    std::string const wide = std::string(47, 'h') + "\u00e9" + std::string(40, 'm') + "\u00e9" + std::string(15, 't');
    // Lengths are in bytes: 47 + 2 + 40 + 2 + 15 = 106, so the text is cut. Byte 48 is the first
    // half of one two-byte character and the last 16 bytes begin with the second half of the
    // other, which leaves 47 and 15.
    EXPECT_EQ(gateway_commands::sanitize_log_token(wide), std::string(47, 'h') + "\u2026" + std::string(15, 't'));

    // Fixed values, so a change to the hash that would stop new records from matching earlier ones
    // shows up here. The empty path has a hash too.
    EXPECT_EQ(gateway_commands::undo_path_hash(""), "811c9dc5");
    EXPECT_EQ(gateway_commands::undo_path_hash("a"), "e40c292c");
    EXPECT_EQ(gateway_commands::undo_change_log_summary(" a/b.txt", " EDIT", "\u00e9", std::nullopt),
        "file=b.txt pathHash=" + gateway_commands::undo_path_hash(" a/b.txt")
            + " type= EDIT hasBefore=true beforeChars=2 hasAfter=false afterChars=0");
    // An empty "after" is present with length 0, while a missing one reads hasAfter=false, so the
    // log keeps the two apart.
    EXPECT_EQ(gateway_commands::undo_change_log_summary("x", std::nullopt, std::nullopt, ""),
        "file=x pathHash=" + gateway_commands::undo_path_hash("x")
            + " type=unknown hasBefore=false beforeChars=0 hasAfter=true afterChars=0");
}

} // namespace
