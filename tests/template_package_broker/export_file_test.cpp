// The atomic install of an exported package: replacing an old file without leftovers, and each step failed through
// the file-system layer's write-step hook, answering the exact sorted failure record and leaving the old file (or
// its named backup) in place. Also a link planted at the partial name and a folder the user may not write to, and
// a kill before each step: once the journal is settled, the target holds the old package or the new, and no
// sibling is left. The chosen folder is held from the choice: swapped or replaced before the install, at any step
// of it, or again and again meanwhile, it never lets a write reach a decoy.
#include "template_package_broker/building/export_file.h"

#include "root_support/user_temporaries.h"
#include "logging/app_home.h"
#include "file_system/file_system.h"
#include "support/entry_swap.h"
#include "support/environment_override.h"
#include "support/file_text.h"
#include "support/private_modes.h"
#include "support/temp_dir.h"
#include "support/write_step_crash.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using template_package_broker::building::export_file::atomic_install_file;
using template_package_broker::building::export_file::ChosenTarget;

std::string const EIO_CAUSE = R"j({"kind":"Uncategorized","message":"Input/output error (os error 5)","osCode":5})j";

std::set<std::string> export_file_test_names(fs::path const& folder)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

class ExportFile : public ::testing::Test {
protected:
    void SetUp() override { test_support::write_file(m_source, "new package"); }
    void TearDown() override { file_system::set_write_step_hook({}); }

    test_support::TempDir m_dir;
    test_support::EnvironmentOverride m_home { "HOME", (m_dir / "home").string() };
    fs::path const m_source = m_dir / "package.zip";
    fs::path const m_out = m_dir / "out";
    fs::path const m_target = m_out / "pkg.zip";
    fs::path const m_partial = m_out / ".pkg.zip.n1.partial";
    fs::path const m_backup = m_out / ".pkg.zip.n1.backup";
};

TEST_F(ExportFile, ReplacesAnOldFileAndLeavesNoSibling)
{
    test_support::write_file(m_target, "old package");
    ASSERT_TRUE(atomic_install_file(m_source, m_target, "n1").has_value());
    EXPECT_EQ(test_support::file_text(m_target), "new package");
    EXPECT_EQ(export_file_test_names(m_out), std::set<std::string>{"pkg.zip"});

    // A folder that does not exist yet is made; the user's folders and file get their umask, as any program's.
    test_support::UmaskScope const mask(027);
    ASSERT_TRUE(atomic_install_file(m_source, m_dir / "a" / "b" / "pkg.zip", "n2").has_value());
    EXPECT_EQ(test_support::file_text(m_dir / "a" / "b" / "pkg.zip"), "new package");
    EXPECT_EQ(fs::status(m_dir / "a" / "b").permissions(), fs::perms(0750));
    EXPECT_EQ(fs::status(m_dir / "a" / "b" / "pkg.zip").permissions(), fs::perms(0640));
}

TEST_F(ExportFile, EachFailedStepAnswersItsRecord)
{
    struct Row {
        char const* name;
        bool old_file;
        std::function<bool(file_system::WriteStep, fs::path const&)> fail;
        std::string details;
        std::string target_after; // empty: no file at the target
        std::set<std::string> left;
    };
    auto const backup_text = m_backup.string();
    int target_renames = 0;
    Row const rows[] = {
        {"prepare", false, [](auto step, auto const&) { return step == file_system::WriteStep::MakeDirectory; },
         R"j({"cause":)j" + EIO_CAUSE + R"j(,"installed":false,"operation":"export","step":"prepare"})j", "", {}},
        {"copy", true, [](auto step, auto const&) { return step == file_system::WriteStep::Create; },
         R"j({"cause":)j" + EIO_CAUSE + R"j(,"installed":false,"operation":"export","step":"copy"})j", "old", {"pkg.zip"}},
        {"sync", true, [](auto step, fs::path const& path) { return step == file_system::WriteStep::Sync && path.empty(); },
         R"j({"cause":)j" + EIO_CAUSE + R"j(,"installed":false,"operation":"export","step":"sync"})j", "old", {"pkg.zip"}},
        {"backup", true,
         [this](auto step, fs::path const& path) { return step == file_system::WriteStep::Rename && path == m_backup; },
         R"j({"cause":)j" + EIO_CAUSE + R"j(,"installed":false,"operation":"export","step":"backup"})j", "old", {"pkg.zip"}},
        {"install, backup restored", true,
         [&](auto step, fs::path const& path) {
             return step == file_system::WriteStep::Rename && path == m_target && target_renames++ == 0;
         },
         R"j({"cause":)j" + EIO_CAUSE + R"j(,"installed":false,"operation":"export","step":"install"})j", "old", {"pkg.zip"}},
        {"install, restore failed", true,
         [this](auto step, fs::path const& path) { return step == file_system::WriteStep::Rename && path == m_target; },
         R"j({"cause":)j" + EIO_CAUSE + R"j(,"installed":false,"operation":"export","recovery":{"backupPath":")j"
             + backup_text + R"j(","cause":)j" + EIO_CAUSE + R"j(},"step":"install"})j",
         "", {".pkg.zip.n1.backup"}},
        {"cleanup_backup", true,
         [this](auto step, fs::path const& path) { return step == file_system::WriteStep::Unlink && path == m_backup; },
         R"j({"backupPath":")j" + backup_text + R"j(","cause":)j" + EIO_CAUSE
             + R"j(,"installed":true,"operation":"export","step":"cleanup_backup"})j",
         "new package", {".pkg.zip.n1.backup", "pkg.zip"}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(m_out);
        target_renames = 0;
        if (row.old_file)
            test_support::write_file(m_target, "old");
        file_system::set_write_step_hook([&](auto step, fs::path const& path) { return !row.fail(step, path); });
        auto const outcome = atomic_install_file(m_source, m_target, "n1");
        file_system::set_write_step_hook({});
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), "template.package.stage_failed:" + row.details);
        EXPECT_EQ(fs::exists(m_target) ? test_support::file_text(m_target) : "", row.target_after);
        if (fs::exists(m_out)) {
            EXPECT_EQ(export_file_test_names(m_out), row.left);
        }
    }
}

TEST_F(ExportFile, RefusedTargetsAndPlantedLinks)
{
    EXPECT_EQ(atomic_install_file(m_source, "pkg.zip", "n1").error(), "template.package.path_invalid");
    EXPECT_EQ(atomic_install_file(m_source, m_out / "bad-\xff.zip", "n1").error(), "template.package.path_invalid");

    // NB: The partial is made new: a link planted at its name must not redirect the copy into a file elsewhere,
    // and a FIFO there must not block it.
    struct Row {
        char const* name;
        std::function<void()> plant;
    };
    Row const rows[] = {
        { "link", [this] { fs::create_symlink(m_dir / "victim", m_partial); } },
        { "fifo", [this] { ASSERT_EQ(::mkfifo(m_partial.c_str(), 0600), 0); } },
    };
    test_support::write_file(m_dir / "victim", "keep");
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(m_out);
        fs::create_directories(m_out);
        row.plant();
        auto const planted = atomic_install_file(m_source, m_target, "n1");
        ASSERT_FALSE(planted.has_value());
        EXPECT_EQ(planted.error(), R"j(template.package.stage_failed:{"cause":{"kind":"AlreadyExists","message":)j"
                                   R"j("File exists (os error 17)","osCode":17},"installed":false,)j"
                                   R"j("operation":"export","step":"copy"})j");
        EXPECT_EQ(test_support::file_text(m_dir / "victim"), "keep");
        EXPECT_FALSE(fs::exists(m_target));
    }
}

// Only a file at the target is replaced: a folder or a link there stays as it was, and the partial goes.
TEST_F(ExportFile, ATargetThatIsNoFileIsRefusedBeforeAnyRename)
{
    struct Row {
        char const* name;
        std::function<void()> make;
        std::string cause;
    };
    Row const rows[] = {
        { "folder",
            [this] { test_support::write_file(m_target / "inside.txt", "mine"); },
            R"j({"kind":"IsADirectory","message":"Is a directory (os error 21)","osCode":21})j" },
        { "link",
            [this] {
                test_support::write_file(m_dir / "victim", "mine");
                fs::create_directories(m_out);
                fs::create_symlink(m_dir / "victim", m_target);
            },
            R"j({"kind":"InvalidInput","message":"Invalid argument (os error 22)","osCode":22})j" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(m_out);
        row.make();
        auto const before = export_file_test_names(m_out);
        auto const outcome = atomic_install_file(m_source, m_target, "n1");
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(),
            "template.package.stage_failed:{\"cause\":" + row.cause
                + R"j(,"installed":false,"operation":"export","step":"backup"})j");
        EXPECT_EQ(export_file_test_names(m_out), before);
        EXPECT_EQ(test_support::file_text(fs::is_symlink(m_target) ? m_dir / "victim" : m_target / "inside.txt"), "mine");
    }
}

// The chosen folder "out" with the old package, and beside it the link "outlink" to a decoy folder holding a file
// of the target's name; a swap trades "out" and "outlink".
class ExportFileSwapRace : public ExportFile {
protected:
    void SetUp() override
    {
        ExportFile::SetUp();
        test_support::write_file(m_target, "old package");
        test_support::write_file(m_decoy / "pkg.zip", "decoy");
        fs::create_directory_symlink(m_decoy, m_link);
    }
    void expect_decoy_untouched() const
    {
        EXPECT_EQ(export_file_test_names(m_decoy), std::set<std::string> { "pkg.zip" });
        EXPECT_EQ(test_support::file_text(m_decoy / "pkg.zip"), "decoy");
    }

    fs::path const m_decoy = m_dir / "decoy";
    fs::path const m_link = m_dir / "outlink";
};

TEST_F(ExportFileSwapRace, AFolderSwappedForALinkAtAnyStepRedirectsNothing)
{
    struct Row {
        char const* name;
        file_system::WriteStep step;
        fs::path at;
        std::string error; // empty: installed
    };
    Row const rows[] = {
        {"before the folder is opened", file_system::WriteStep::OpenFolder, m_out,
            R"j(template.package.stage_failed:{"cause":{"kind":"FilesystemLoop","message":)j"
            R"j("Too many levels of symbolic links (os error 40)","osCode":40},"installed":false,)j"
            R"j("operation":"export","step":"prepare"})j"},
        {"before the partial is made", file_system::WriteStep::Create, m_partial.filename(), ""},
        {"before the old file is moved aside", file_system::WriteStep::Rename, m_backup, ""},
        {"before the new file is renamed in", file_system::WriteStep::Rename, m_target, ""},
        {"before the backup is deleted", file_system::WriteStep::Unlink, m_backup, ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        bool swapped = false;
        file_system::set_write_step_hook([&](file_system::WriteStep step, fs::path const& path) {
            if (step == row.step && path == row.at && !swapped)
                swapped = test_support::exchange_entries(m_out, m_link);
            return true;
        });
        auto const outcome = atomic_install_file(m_source, m_target, "n1");
        file_system::set_write_step_hook({});
        ASSERT_TRUE(swapped);
        EXPECT_EQ(outcome ? "" : outcome.error(), row.error);
        expect_decoy_untouched();
        // The chosen folder is under the link's name now.
        EXPECT_EQ(export_file_test_names(m_link), std::set<std::string> { "pkg.zip" });
        EXPECT_EQ(test_support::file_text(m_link / "pkg.zip"), row.error.empty() ? "new package" : "old package");
        ASSERT_TRUE(test_support::exchange_entries(m_out, m_link));
        test_support::write_file(m_target, "old package");
    }
}

TEST_F(ExportFileSwapRace, ExportsBesideAFolderSwapReplaceNothingOutside)
{
    constexpr int EXPORTS = 100;
    int installed = 0;
    {
        // The swaps start with the export's first write, after the chosen folder was resolved: a link the user's
        // path runs through when the export starts is where the user asked the file to go.
        test_support::EntrySwapper swapper(m_out, m_link);
        file_system::set_write_step_hook([&](file_system::WriteStep, fs::path const&) {
            swapper.resume();
            return true;
        });
        for (int i = 0; i < EXPORTS; ++i) {
            SCOPED_TRACE(i);
            if (atomic_install_file(m_source, m_target, "n1"))
                ++installed;
            swapper.settle();
            expect_decoy_untouched();
            if (HasFailure())
                break;
        }
        file_system::set_write_step_hook({});
    }
    EXPECT_EQ(export_file_test_names(m_out), std::set<std::string> { "pkg.zip" }) << installed << " installed";
}

// The folder is held from the choice: one swapped for a link to the decoy, or replaced by another folder, before
// the install is refused, and nothing is written in the decoy, the chosen folder or its replacement.
TEST_F(ExportFileSwapRace, AFolderReplacedAfterTheChoiceIsRefused)
{
    fs::path const moved = m_dir / "moved";
    struct Row {
        char const* name;
        std::function<void()> replace;
        std::function<void()> restore;
        fs::path chosen_now; // where the chosen folder is after the change
        std::string cause;
    };
    Row const rows[] = {
        { "swapped for a link", [this] { ASSERT_TRUE(test_support::exchange_entries(m_out, m_link)); },
            [this] { ASSERT_TRUE(test_support::exchange_entries(m_out, m_link)); }, m_link,
            R"j({"kind":"FilesystemLoop","message":"Too many levels of symbolic links (os error 40)","osCode":40})j" },
        { "replaced by another folder",
            [&] {
                fs::rename(m_out, moved);
                fs::create_directory(m_out);
            },
            [&] {
                fs::remove(m_out);
                fs::rename(moved, m_out);
            },
            moved, R"j({"kind":"Other","message":"the chosen folder was replaced after it was chosen","osCode":null})j" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto held = ChosenTarget::hold(m_target);
        ASSERT_TRUE(held.has_value()) << held.error();
        row.replace();
        auto const outcome = atomic_install_file(m_source, *held, "n1");
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), "template.package.stage_failed:{\"cause\":" + row.cause
                + R"j(,"installed":false,"operation":"export","step":"prepare"})j");
        expect_decoy_untouched();
        EXPECT_EQ(export_file_test_names(row.chosen_now), std::set<std::string> { "pkg.zip" });
        EXPECT_EQ(test_support::file_text(row.chosen_now / "pkg.zip"), "old package");
        if (row.chosen_now == moved) {
            EXPECT_TRUE(fs::is_empty(m_out)) << "nothing in the folder that took the chosen one's place";
        }
        row.restore();
    }
}

// The folder swapped back and forth from the choice to the end of the install: each install goes into the held
// folder or is refused, and none writes in the decoy.
TEST_F(ExportFileSwapRace, InstallsHeldFromTheChoiceAcrossASwapLoopReplaceNothingOutside)
{
    constexpr int EXPORTS = 100;
    int installed = 0;
    test_support::EntrySwapper swapper(m_out, m_link);
    for (int i = 0; i < EXPORTS; ++i) {
        SCOPED_TRACE(i);
        auto held = ChosenTarget::hold(m_target);
        ASSERT_TRUE(held.has_value()) << held.error();
        swapper.resume();
        if (atomic_install_file(m_source, *held, "n1"))
            ++installed;
        swapper.settle();
        expect_decoy_untouched();
        if (HasFailure())
            break;
    }
    EXPECT_EQ(export_file_test_names(m_out), std::set<std::string> { "pkg.zip" }) << installed << " installed";
    EXPECT_GT(swapper.swaps(), 0U);
}

TEST_F(ExportFile, AFolderWithoutWriteAccessFailsTheCopy)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes through folder permissions";
    fs::create_directories(m_out);
    fs::permissions(m_out, fs::perms::owner_read | fs::perms::owner_exec);
    auto const outcome = atomic_install_file(m_source, m_target, "n1");
    fs::permissions(m_out, fs::perms::owner_all);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), R"j(template.package.stage_failed:{"cause":{"kind":"PermissionDenied","message":)j"
                               R"j("Permission denied (os error 13)","osCode":13},"installed":false,)j"
                               R"j("operation":"export","step":"copy"})j");
}

TEST_F(ExportFile, AKillBeforeAnyStepLeavesTheOldOrTheNewPackageOnceSettled)
{
    auto const journal = logging::app_home_dir().value() / "temporaries";
    auto const arrange = [&] {
        fs::remove_all(m_out);
        // A fresh app home each time, in a user's home that exists as every user's does.
        fs::remove_all(m_dir / "home");
        fs::create_directories(m_dir / "home");
        test_support::write_file(m_target, "old package");
    };
    arrange();
    // The export's own nonce form, which the journal alone settles.
    constexpr char const* NONCE = "export_00112233445566778899aabbccddeeff";
    auto const steps = test_support::record_write_steps([&] { ASSERT_TRUE(atomic_install_file(m_source, m_target, NONCE)); });
    ASSERT_GT(steps.size(), 4U);
    for (int stop = 1; stop <= static_cast<int>(steps.size()); ++stop) {
        SCOPED_TRACE("killed before step " + std::to_string(stop));
        arrange();
        ASSERT_EQ(test_support::run_until_write_step(stop, [&] { return atomic_install_file(m_source, m_target, NONCE).has_value(); }),
            test_support::CrashChildEnd::Stopped);
        user_temporaries::settle_leftovers();
        auto const text = fs::exists(m_target) ? test_support::file_text(m_target) : "";
        EXPECT_TRUE(text == "old package" || text == "new package") << text;
        EXPECT_EQ(export_file_test_names(m_out), std::set<std::string> { "pkg.zip" });
        if (fs::exists(journal)) {
            EXPECT_EQ(export_file_test_names(journal), std::set<std::string> {});
        }
    }
}

} // namespace
