// The conditional template writer on real folders: a commit that replaces the file and keeps exactly one backup,
// the refusals that change nothing (content or attachment changed, a link, a missing file), the restore after a
// failed publish step (through the file-system layer's write-step hook), attachments that are not files, and two
// commits racing on one file.
#include "template_package_broker/template_write/template_write.h"

#include "file_system/file_system.h"
#include "support/file_text.h"
#include "support/private_modes.h"
#include "support/sha256.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <regex>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using template_write::commit;

std::set<std::string> writer_test_names(fs::path const& folder)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

class TemplateWrite : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_support::write_file(m_dir / "TEMPLATE.md", "old\r\n");
        test_support::write_file(m_dir / "attachments" / "a.txt", "attachment");
    }
    void TearDown() override { file_system::set_write_step_hook({}); }

    fs::path target() const { return m_dir / "TEMPLATE.md"; }
    fs::path attachment() const { return m_dir / "attachments" / "a.txt"; }

    test_support::TempDir m_dir_holder { "kelvo-template-write" };
    fs::path const m_dir = m_dir_holder.path();
};

TEST_F(TemplateWrite, CommitReplacesTheFileAndKeepsOneBackup)
{
    auto first = commit(target(), "old\r\n", "new\n", {{attachment(), sha256::sha256_hex(std::string_view("attachment"))}});
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(std::regex_match(first->filename().string(), std::regex(R"(\.template-sync-\d+-\d+-\d+\.backup)")))
        << *first;
    EXPECT_EQ(test_support::file_text(target()), "new\n");
    EXPECT_EQ(test_support::file_text(*first), "old\r\n");

    // A second commit in the same folder, of the other manifest file, prunes the first backup; a folder of the
    // backup form stays, and temporary files are never left.
    fs::create_directory(m_dir / ".template-sync-1-2-3.backup");
    test_support::write_file(m_dir / "WORKFLOW.md", "flow");
    auto second = commit(m_dir / "WORKFLOW.md", "flow", "flow 2", {});
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(writer_test_names(m_dir), (std::set<std::string>{".template-sync-1-2-3.backup",
                                             second->filename().string(), "TEMPLATE.md", "WORKFLOW.md", "attachments"}));
}

// The saved file is the temporary one under the target's name, so it must carry the old file's bits, not the
// temporary's private ones nor what the umask would make of a new file.
TEST_F(TemplateWrite, ASaveKeepsTheFilesPermissionBits)
{
    test_support::UmaskScope const strict(077);
    std::string text = "old\r\n";
    for (mode_t const mode : {0644, 0600, 0755, 0640}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(target().c_str(), mode), 0);
        auto const saved = commit(target(), text, text + "+", {});
        ASSERT_TRUE(saved.has_value()) << saved.error();
        text += "+";
        struct stat info {};
        ASSERT_EQ(::stat(target().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
        EXPECT_EQ(test_support::file_text(target()), text);
    }
}

TEST_F(TemplateWrite, RefusalsChangeNothing)
{
    fs::create_symlink("TEMPLATE.md", m_dir / "WORKFLOW.md");
    struct Row {
        char const* name;
        fs::path target;
        std::string expected;
        std::vector<template_write::Dependency> dependencies;
        std::string error;
    };
    auto const digest = sha256::sha256_hex(std::string_view("attachment"));
    auto upper = digest;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(upper, digest);
    Row const rows[] = {
        {"one byte off", target(), "old\n", {}, "template changed during synchronization"},
        {"prefixed digest", target(), "old\r\n", {{attachment(), "sha256:" + digest}},
         "template attachment changed during synchronization"},
        {"upper-case digest", target(), "old\r\n", {{attachment(), upper}},
         "template attachment changed during synchronization"},
        {"missing attachment", target(), "old\r\n", {{m_dir / "gone.txt", digest}},
         "No such file or directory (os error 2)"},
        {"missing target", m_dir / "sub" / "TEMPLATE.md", "", {}, "No such file or directory (os error 2)"},
        {"link", m_dir / "WORKFLOW.md", "old\r\n", {}, "template symlink rejected"},
        {"no parent", "TEMPLATE.md", "", {}, "template path has no parent"},
    };
    auto const before = writer_test_names(m_dir);
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const outcome = commit(row.target, row.expected, "new", row.dependencies);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), row.error);
        EXPECT_EQ(test_support::file_text(target()), "old\r\n");
        EXPECT_EQ(writer_test_names(m_dir), before);
    }
}

TEST_F(TemplateWrite, AFailedWriteStepLeavesTheOldFileAndNoTemporary)
{
    for (auto const step : {file_system::WriteStep::Create, file_system::WriteStep::Write, file_system::WriteStep::Sync,
                            file_system::WriteStep::Rename}) {
        SCOPED_TRACE(static_cast<int>(step));
        file_system::set_write_step_hook([step](file_system::WriteStep at, fs::path const&) { return at != step; });
        auto const outcome = commit(target(), "old\r\n", "new", {});
        file_system::set_write_step_hook({});
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), "Input/output error (os error 5)");
        EXPECT_EQ(test_support::file_text(target()), "old\r\n");
        for (auto const& name : writer_test_names(m_dir))
            EXPECT_FALSE(name.ends_with(".tmp")) << name;
    }
}

TEST_F(TemplateWrite, ATemplateFolderSwappedForALinkIsNotWrittenThrough)
{
    auto const folder = m_dir / "template";
    auto const decoy = m_dir / "decoy";
    test_support::write_file(folder / "TEMPLATE.md", "old\r\n");
    test_support::write_file(decoy / "TEMPLATE.md", "old\r\n");
    file_system::set_write_step_hook([&](file_system::WriteStep at, fs::path const&) {
        if (at == file_system::WriteStep::OpenFolder && !fs::exists(m_dir / "original")) {
            fs::rename(folder, m_dir / "original");
            fs::create_directory_symlink(decoy, folder);
        }
        return true;
    });
    auto const outcome = commit(folder / "TEMPLATE.md", "old\r\n", "new", {});
    file_system::set_write_step_hook({});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(test_support::file_text(decoy / "TEMPLATE.md"), "old\r\n");
    EXPECT_EQ(writer_test_names(decoy), std::set<std::string>{"TEMPLATE.md"});
}

TEST_F(TemplateWrite, OfTwoRacingCommitsTheSecondSeesTheChange)
{
    std::vector<std::expected<fs::path, std::string>> outcomes(2);
    std::thread one([&] { outcomes[0] = commit(target(), "old\r\n", "one", {}); });
    std::thread two([&] { outcomes[1] = commit(target(), "old\r\n", "two", {}); });
    one.join();
    two.join();
    EXPECT_NE(outcomes[0].has_value(), outcomes[1].has_value());
    auto const& lost = outcomes[0] ? outcomes[1] : outcomes[0];
    EXPECT_EQ(lost.error(), "template changed during synchronization");
    EXPECT_EQ(test_support::file_text(target()), outcomes[0] ? "one" : "two");
}

// A listening socket bound at `path`; the descriptor is closed by the caller.
int bind_socket(fs::path const& path)
{
    int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address), 0);
    return fd;
}

// An attachment that is no regular file is refused at once, before and after the rename alike, and the writer
// stays free for the next save. A commit that still blocks on the FIFO is woken by a writer so the test ends.
TEST_F(TemplateWrite, AnAttachmentThatIsNoFileIsRefusedAtOnce)
{
    ASSERT_EQ(::mkfifo((m_dir / "attachments" / "pipe").c_str(), 0600), 0);
    fs::create_directory(m_dir / "attachments" / "folder");
    int const socket_fd = bind_socket(m_dir / "attachments" / "socket");
    struct Row {
        char const* name;
        fs::path attachment;
        std::string error;
    };
    std::vector<Row> rows = {
        { "FIFO", m_dir / "attachments" / "pipe", "Invalid argument (os error 22)" },
        { "socket", m_dir / "attachments" / "socket", "No such device or address (os error 6)" },
        { "folder", m_dir / "attachments" / "folder", "Is a directory (os error 21)" },
    };
    // A device node of the null device in the test's own folder, where the user may make one.
    if (::mknod((m_dir / "attachments" / "device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0)
        rows.push_back({ "device", m_dir / "attachments" / "device", "Invalid argument (os error 22)" });
    auto const before = writer_test_names(m_dir);
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto pending = std::async(std::launch::async,
            [&] { return commit(target(), "old\r\n", "new", { { row.attachment, std::string(64, '0') } }); });
        if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the commit blocked on the attachment";
            ::close(::open(row.attachment.c_str(), O_WRONLY | O_NONBLOCK));
        }
        auto const outcome = pending.get();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), row.error);
        EXPECT_EQ(test_support::file_text(target()), "old\r\n");
        EXPECT_EQ(writer_test_names(m_dir), before);
    }
    ::close(socket_fd);
    test_support::write_file(m_dir / "WORKFLOW.md", "flow");
    EXPECT_TRUE(commit(m_dir / "WORKFLOW.md", "flow", "flow 2", {}));
}

// The new file cannot take the target's name: the error names the system's reason. When the restoring link fails
// too, the old text lives only in the backup, which is kept under a name no later save prunes.
TEST_F(TemplateWrite, AFailedPublishLinkKeepsTheOldText)
{
    struct Row {
        char const* name;
        bool intruder; // a file appears at the target after the rename, so both links meet EEXIST
        std::string error;
        std::string target_text;
        char const* backup_suffix;
    };
    Row const rows[] = {
        { "link fails", false, "template conditional publish failed: Input/output error (os error 5)", "old\r\n",
            ".backup" },
        { "target taken", true, "template conditional publish failed: File exists (os error 17)", "intruder",
            ".unrestored" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        test_support::write_file(target(), "old\r\n");
        int links = 0;
        file_system::set_write_step_hook([&](file_system::WriteStep at, fs::path const& path) {
            if (at != file_system::WriteStep::Link || path != target() || links++ > 0)
                return true;
            if (row.intruder)
                test_support::write_file(target(), "intruder");
            return row.intruder;
        });
        auto const outcome = commit(target(), "old\r\n", "new", {});
        file_system::set_write_step_hook({});
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), row.error);
        EXPECT_EQ(test_support::file_text(target()), row.target_text);

        std::vector<std::string> kept;
        for (auto const& name : writer_test_names(m_dir)) {
            EXPECT_FALSE(name.ends_with(".tmp")) << name;
            if (name.starts_with(".template-sync-"))
                kept.push_back(name);
        }
        ASSERT_EQ(kept.size(), 1U);
        EXPECT_TRUE(kept[0].ends_with(row.backup_suffix)) << kept[0];
        EXPECT_EQ(test_support::file_text(m_dir / kept[0]), "old\r\n");

        // A later save elsewhere prunes ordinary backups only.
        test_support::write_file(m_dir / "WORKFLOW.md", "flow");
        auto const later = commit(m_dir / "WORKFLOW.md", "flow", "flow 2", {});
        ASSERT_TRUE(later) << later.error();
        EXPECT_EQ(fs::exists(m_dir / kept[0]), row.intruder);
        fs::remove_all(m_dir / kept[0]);
        fs::remove(*later);
    }
}

} // namespace
