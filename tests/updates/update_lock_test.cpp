// The update lock and the failure notice: the activity rule against a clock the test sets, the clean-up, the
// seeded lock's bytes, the folder choice with the write probe, and the one-time read of the notice.
#include "support/environment_override.h"
#include "support/file_text.h"
#include "support/private_modes.h"
#include "support/temp_dir.h"
#include "updates/install_exe_and_restart.h"
#include "updates/metadata_locking.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t LOCK_STAMP = 1'900'000'000'000;

void write_lock_text(fs::path const& path, std::string const& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::uint64_t lock_file_mtime_ms(fs::path const& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(info.st_mtim.tv_nsec / 1'000'000);
}

TEST(UpdateLock, ActivityFollowsTheStampAndForAStamplessLockTheFileAge)
{
    test_support::TempDir dir("kelvo-lock");
    auto const lock = dir / "update.lock";
    auto const stamp = std::to_string(LOCK_STAMP);
    struct Row {
        char const* name;
        std::string text;
        std::uint64_t now;
        bool active;
    };
    // Rows without a usable stamp use 0 for `now`: the file's own age decides, set below from its mtime.
    Row const rows[] = {
        {"exactly four minutes old", R"({"updatedAtMs":)" + stamp + "}", LOCK_STAMP + 240'000, true},
        {"one millisecond more", R"({"updatedAtMs":)" + stamp + "}", LOCK_STAMP + 240'001, false},
        {"stamped in the future", R"({"updatedAtMs":)" + stamp + "}", LOCK_STAMP - 60'000, true},
        {"updatedAtMs wins over createdAtMs", R"({"createdAtMs":1,"updatedAtMs":)" + stamp + "}", LOCK_STAMP + 1'000, true},
        {"a string stamp falls back to createdAtMs", R"({"updatedAtMs":"x","createdAtMs":)" + stamp + "}", LOCK_STAMP + 240'001, false},
        {"a negative stamp falls back", R"({"updatedAtMs":-5,"createdAtMs":)" + stamp + "}", LOCK_STAMP + 10, true},
        {"a fractional stamp falls back", R"({"updatedAtMs":1.5,"createdAtMs":)" + stamp + "}", LOCK_STAMP + 10, true},
        {"a byte-order mark is skipped", "\xEF\xBB\xBF" R"({"updatedAtMs":)" + stamp + "}", LOCK_STAMP + 240'001, false},
        {"empty file, fresh", "", 0, true},
        {"empty object, fresh", "{}", 0, true},
        {"stamp 0, fresh", R"({"updatedAtMs":0})", 0, true},
        {"not JSON, fresh", "{nope", 0, true},
        {"not UTF-8, fresh", "\xFF\xFE", 0, true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        write_lock_text(lock, row.text);
        auto const now = row.now != 0 ? row.now : lock_file_mtime_ms(lock) + 240'000;
        EXPECT_EQ(updates::update_lock_is_active(lock, now), row.active);
        if (row.now == 0) {
            SCOPED_TRACE("the same file past four minutes");
            EXPECT_FALSE(updates::update_lock_is_active(lock, lock_file_mtime_ms(lock) + 240'001));
        }
    }
    fs::remove(lock);
    EXPECT_FALSE(updates::update_lock_is_active(lock, LOCK_STAMP));
}

TEST(UpdateLock, CleanUpDeletesOnlyAStaleLock)
{
    test_support::TempDir dir("kelvo-lock");
    auto const lock = dir / "update.lock";
    updates::cleanup_stale_update_lock(lock, LOCK_STAMP); // no file: nothing happens
    write_lock_text(lock, R"({"updatedAtMs":)" + std::to_string(LOCK_STAMP) + "}");
    updates::cleanup_stale_update_lock(lock, LOCK_STAMP + 240'000);
    EXPECT_TRUE(fs::exists(lock));
    updates::cleanup_stale_update_lock(lock, LOCK_STAMP + 300'000);
    EXPECT_FALSE(fs::exists(lock));

    write_lock_text(lock, "garbage");
    updates::cleanup_stale_update_lock(lock, lock_file_mtime_ms(lock) + 1'000);
    EXPECT_TRUE(fs::exists(lock)) << "a fresh lock without a stamp is an installation starting";
    updates::cleanup_stale_update_lock(lock, lock_file_mtime_ms(lock) + 300'000);
    EXPECT_FALSE(fs::exists(lock)) << "an old one is abandoned";
}

TEST(UpdateLock, SeedWritesTheCompactSortedObjectInPlaceOfTheOldLock)
{
    test_support::TempDir dir("kelvo-lock");
    auto const lock = dir / "deeper" / "still" / "update.lock";
    auto const before = updates::unix_time_ms();
    {
        test_support::UmaskScope const umask(022);
        ASSERT_TRUE(updates::seed_update_lock_file(lock, 4242, "helper_launching"));
    }
    // The folders it makes, like the lock, are the user's alone whatever the umask.
    EXPECT_EQ(test_support::paths_not_private(dir / "deeper"), std::vector<std::string>{});
    ASSERT_TRUE(updates::seed_update_lock_file(lock, 4242, "helper_launching_elevated"));
    auto const text = test_support::file_text(lock);
    auto const value = Json::parse(text);
    auto const stamp = value.at("createdAtMs").get<std::uint64_t>();
    EXPECT_GE(stamp, before);
    EXPECT_EQ(text, R"({"appPid":4242,"createdAtMs":)" + std::to_string(stamp) +
                        R"(,"helperPid":0,"phase":"helper_launching_elevated","updatedAtMs":)" + std::to_string(stamp) + "}");
    EXPECT_TRUE(updates::update_lock_is_active(lock));
    EXPECT_EQ(std::distance(fs::directory_iterator(lock.parent_path()), {}), 1) << "no temporary sibling is left";

    write_lock_text(dir / "file", "x");
    auto const refused = updates::seed_update_lock_file(dir / "file" / "update.lock", 1, "helper_launching");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("create update lock dir failed: ")) << refused.error();
}

class UpdateLockFolder : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_dir / "app");
        fs::create_directories(m_dir / "tmp");
        ::setenv("LOCALAPPDATA", (m_dir / "local").c_str(), 1);
        m_tmpdir.emplace("TMPDIR", (m_dir / "tmp").string());
    }
    void TearDown() override
    {
        ::unsetenv("LOCALAPPDATA");
        m_tmpdir.reset();
    }
    // A file named like our own probe makes a folder count as not writable.
    static void block_probe(fs::path const& folder)
    {
        fs::create_directories(folder);
        write_lock_text(folder / ("~kelvo_perm_test_" + std::to_string(::getpid()) + ".tmp"), "");
    }

    test_support::TempDir m_dir{"kelvo-lock-folder"};
    std::optional<test_support::EnvironmentOverride> m_tmpdir; // the run's own TMPDIR comes back after the test
};

TEST_F(UpdateLockFolder, ExecutableFolderThenPerUserFolderThenPrivateTemp)
{
    auto const exe = m_dir / "app" / "kelvo";
    EXPECT_EQ(updates::update_lock_path_for_app_exe(exe), m_dir / "app" / "update.lock");
    EXPECT_EQ(updates::update_failure_status_path_for_app_exe(exe), m_dir / "app" / "update-failure.json");
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir / "app"), {}), 0) << "the probe is removed again";

    block_probe(m_dir / "app");
    auto const per_user = m_dir / "local" / "Kelvo-Brightwork";
    EXPECT_EQ(updates::update_lock_path_for_app_exe(exe), per_user / "update.lock");
    EXPECT_EQ(updates::update_failure_status_path_for_app_exe(exe), per_user / "update-failure.json");

    block_probe(per_user);
    auto const private_temp = m_dir / "tmp" / ("kelvo-" + std::to_string(::getuid()));
    EXPECT_EQ(updates::update_lock_path_for_app_exe(exe), private_temp / "kelvo-update.lock");
    EXPECT_EQ(updates::update_failure_status_path_for_app_exe(exe), private_temp / "kelvo-update-failure.json");

    ::unsetenv("LOCALAPPDATA");
    ::setenv("XDG_DATA_HOME", (m_dir / "data").c_str(), 1);
    EXPECT_EQ(updates::update_lock_path_for_app_exe(exe), m_dir / "data" / "Kelvo-Brightwork" / "update.lock");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_FALSE(updates::can_write_to_dir(m_dir / "missing"));
}

TEST_F(UpdateLockFolder, TheNoticeIsAnsweredOnceAndDeleted)
{
    auto const notice = m_dir / "app" / "update-failure.json";
    struct Row {
        char const* name;
        char const* text;
        std::optional<Json> answer;
    };
    Row const rows[] = {
        {"an object", R"({"message":"boom"})", Json{{"message", "boom"}}},
        {"with a byte-order mark", "\xEF\xBB\xBF{\"message\":\"boom\"}", Json{{"message", "boom"}}},
        {"not JSON", "{", std::nullopt},
        {"null", "null", Json()},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        write_lock_text(notice, row.text);
        EXPECT_EQ(updates::consume_update_failure_notice_at(notice), row.answer);
        EXPECT_FALSE(fs::exists(notice));
        EXPECT_EQ(updates::consume_update_failure_notice_at(notice), std::nullopt);
    }
}

TEST(UpdateHelperText, TheProgramCarriesTheScriptAndItsVersionMarker)
{
    // The script as written, but each "$LINENO" (which dash leaves empty) is the number of its own line.
    std::istringstream source(test_support::file_text(fs::path(KELVO_SOURCE_DIR) / "src/updates/update_helper.sh"));
    std::string numbered;
    int number = 0;
    for (std::string line; std::getline(source, line);) {
        ++number;
        for (auto at = line.find("\"$LINENO\""); at != std::string::npos; at = line.find("\"$LINENO\""))
            line.replace(at, 9, "\"" + std::to_string(number) + "\"");
        numbered += line + "\n";
    }
    EXPECT_EQ(updates::install_exe_and_restart::update_helper_script(), numbered);
    EXPECT_EQ(std::string(updates::install_exe_and_restart::update_helper_script()).find("$LINENO"), std::string::npos);
    EXPECT_EQ(updates::install_exe_and_restart::product_version_marker(), "KELVO_PRODUCT_VERSION=3.14.0");
    auto const args = updates::install_exe_and_restart::helper_arguments(
        "/t/s.sh", {.installer_path = "/c/i.exe", .app_path = "/a/kelvo", .app_pid = 7, .current_version = "3.14.0",
                    .expected_version = std::nullopt, .lock_path = "/a/update.lock", .failure_status_path = "/a/f.json",
                    .elevate = true},
        "/l/h.log", "/t/h.log");
    std::vector<std::string> const expected = {"/t/s.sh", "-InstallerPath", "/c/i.exe", "-AppPath", "/a/kelvo", "-AppPid", "7",
                                               "-LockPath", "/a/update.lock", "-CurrentVersion", "3.14.0", "-ExpectedVersion", "",
                                               "-FailureStatusPath", "/a/f.json", "-LogPath", "/l/h.log", "-FallbackLogPath",
                                               "/t/h.log", "-Elevate"};
    EXPECT_EQ(args, expected);
}

} // namespace
