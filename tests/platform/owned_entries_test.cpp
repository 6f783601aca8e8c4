// Owned work entries on a real folder: the owner record, and one sweep that settles every kind of leftover by
// its owner (running, gone, or a reused pid) and its age (made old with utimensat, never by waiting), keeps what
// is held or owned by a live process whatever its age, and removes a link as a link.
#include "platform/owned_entries.h"

#include "file_system/file_system_below.h"

#include "support/owner_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto LIFETIME = std::chrono::minutes(30);

void write_record(fs::path const& entry, std::string const& text)
{
    std::ofstream(owned_entries::owner_record_path(entry), std::ios::binary) << text;
}

file_system::FileHandle open_folder(fs::path const& path)
{
    return file_system::open_folder_below(path, {}).value();
}

TEST(OwnerRecord, ReadsOnlyPidSpaceStartTimeAndNewline)
{
    EXPECT_EQ(owned_entries::read_owner_record("12 345\n"), (owned_entries::Owner { 12, 345 }));
    for (auto const* bad : { "", "12 345", "12  345\n", "x 1\n", "0 1\n", "-3 1\n", "12 345\n\n", "12 34x\n" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(owned_entries::read_owner_record(bad));
    }
    // Leading zeros may pad a record past any this system writes; the reader refuses it rather than read on.
    EXPECT_FALSE(owned_entries::read_owner_record(std::string(owned_entries::MAX_OWNER_RECORD_BYTES, '0') + "12 345\n"));
    auto const self = owned_entries::this_process();
    ASSERT_TRUE(self);
    EXPECT_TRUE(owned_entries::is_running(*self));
    EXPECT_FALSE(owned_entries::is_running({ self->pid, self->start_time + 1 })); // the pid, reused
    EXPECT_FALSE(owned_entries::is_running({ test_support::ended_pid(), self->start_time }));
}

TEST(OwnedEntrySweep, SettlesEachLeftoverByOwnerAndAge)
{
    test_support::TempDir dir { "kelvo-owned" };
    auto const self = owned_entries::this_process().value();
    auto const live = std::to_string(self.pid) + " " + std::to_string(self.start_time) + "\n";
    auto const gone = std::to_string(test_support::ended_pid()) + " " + std::to_string(self.start_time) + "\n";
    auto const reused = std::to_string(self.pid) + " " + std::to_string(self.start_time + 7) + "\n";
    struct Row {
        char const* name;
        char const* record; // nullptr: none
        std::chrono::seconds age;
        bool kept;
    };
    Row const rows[] = {
        { "live_fresh", live.c_str(), 0s, true },
        { "live_old", live.c_str(), 3600s, true }, // a clock that jumped must not take a running operation's folder
        { "live_old_held", live.c_str(), 3600s, true },
        { "gone_fresh", gone.c_str(), 0s, false },
        { "reused_fresh", reused.c_str(), 0s, false },
        { "unrecorded_fresh", nullptr, 0s, true },
        { "unrecorded_old", nullptr, 3600s, false },
        { "torn_record_fresh", "12", 0s, true },
    };
    for (auto const& row : rows) {
        fs::create_directories(dir.path() / row.name / "build");
        std::ofstream(dir.path() / row.name / "build" / "package.zip") << "zip";
        if (row.record)
            write_record(dir.path() / row.name, row.record);
        test_support::make_older(dir.path() / row.name, row.age);
    }
    // A link left by a process that is gone: the link goes, what it points at stays.
    fs::create_directories(dir.path() / "outside");
    std::ofstream(dir.path() / "outside" / "keep.txt") << "keep";
    fs::create_directories(dir.path() / "work");
    fs::create_directory_symlink(dir.path() / "outside", dir.path() / "work" / "gone_link");
    write_record(dir.path() / "work" / "gone_link", gone);
    // Records without their entry: a gone owner's goes at once, a live one's stays whatever its age.
    write_record(dir.path() / "gone_unmade", gone);
    write_record(dir.path() / "live_unmade", live);
    write_record(dir.path() / "torn_unmade", "12");
    write_record(dir.path() / "live_unmade_old", live);
    test_support::make_older(owned_entries::owner_record_path(dir.path() / "live_unmade_old"), 3600s);

    owned_entries::SweepRule const rule { .lifetime = LIFETIME,
        .held = [](std::string const& name) { return name == "live_old_held"; },
        .owns = [](std::string const& name) { return name != "outside" && name != "work"; } };
    auto removed = owned_entries::sweep(open_folder(dir.path()).fd(), dir.path(), rule, std::chrono::system_clock::now());
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(fs::exists(dir.path() / row.name), row.kept);
        EXPECT_EQ(std::ranges::count(removed, std::string(row.name)), row.kept ? 0 : 1);
        if (row.record) {
            EXPECT_EQ(fs::exists(owned_entries::owner_record_path(dir.path() / row.name)), row.kept);
        }
    }
    EXPECT_FALSE(fs::exists(owned_entries::owner_record_path(dir.path() / "gone_unmade")));
    EXPECT_FALSE(fs::exists(owned_entries::owner_record_path(dir.path() / "torn_unmade")));
    EXPECT_TRUE(fs::exists(owned_entries::owner_record_path(dir.path() / "live_unmade")));
    EXPECT_TRUE(fs::exists(owned_entries::owner_record_path(dir.path() / "live_unmade_old")));
    EXPECT_TRUE(fs::exists(dir.path() / "outside"));

    removed = owned_entries::sweep(
        open_folder(dir.path() / "work").fd(), dir.path() / "work", { .lifetime = LIFETIME }, std::chrono::system_clock::now());
    EXPECT_EQ(removed, std::vector<std::string> { "gone_link" });
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "work" / "gone_link")));
    EXPECT_TRUE(fs::exists(dir.path() / "outside" / "keep.txt"));
}

TEST(OwnedEntryClaim, WritesAPrivateRecordOfThisProcessAndRemovalTakesBoth)
{
    test_support::TempDir dir { "kelvo-owned" };
    auto const previous = ::umask(022);
    auto const entry = dir.path() / "export_1";
    auto const folder = open_folder(dir.path());
    ASSERT_TRUE(owned_entries::claim_at(folder.fd(), "export_1", entry));
    ::umask(previous);
    auto const record = owned_entries::owner_record_path(entry);
    EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::ifstream in(record);
    std::string const text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(owned_entries::read_owner_record(text), owned_entries::this_process());
    fs::create_directories(entry / "build");
    ASSERT_TRUE(owned_entries::remove_owned_at(folder.fd(), "export_1", entry));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(owned_entries::remove_owned_at(folder.fd(), "export_1", entry)); // nothing left is success
}

} // namespace
