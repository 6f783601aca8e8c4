/*
 * Lets two processes coordinate through small JSON files. A path is chosen by probing folders for
 * write access in order of preference; a lock is seeded there with time stamps, and readers later
 * judge it by comparing its stamp, or failing that the file's modification time, with the clock.
 * Clean-up rests on that same judgement, and reading a notice also removes it. No state is kept in
 * memory, so each call looks at the file system afresh and its answer can be out of date soon
 * after.
 */
#include "updates/metadata_locking.h"

#include "file_system/file_system.h"
#include "file_system/file_system_read.h"
#include "logging/log_writer.h"
#include "platform/private_temp.h"
#include "file_system/atomic_file.h"
#include "support/str_cat.h"
#include "support/strict_json.h"
#include "support/utf8.h"

#include <chrono>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace updates {

namespace fs = std::filesystem;

static constexpr std::string_view PER_USER_FOLDER_NAME = "Kelvo-Brightwork";

// Uses the wall clock because stamps are kept on disk and compared by other processes, even after
// a reboot, when a steady clock would have begun anew.
std::uint64_t unix_time_ms()
{
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
    // one.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

static std::optional<std::string> lock_environment_text(char const* name)
{
    char const* value = std::getenv(name);
    if (!value || !*value || !utf8::is_valid(value))
        return std::nullopt;
    return std::string(value);
}

// A relative XDG_DATA_HOME or HOME is passed over, since the folder would then depend on the
// working directory.
std::optional<fs::path> update_per_user_folder()
{
    if (auto local = lock_environment_text("LOCALAPPDATA"))
        return fs::path(*local) / PER_USER_FOLDER_NAME;
    // NB: Linux has no LocalAppData; the per-user data folder of the desktop standards stands in for it.
    if (auto data = lock_environment_text("XDG_DATA_HOME"); data && fs::path(*data).is_absolute())
        return fs::path(*data) / PER_USER_FOLDER_NAME;
    if (auto home = lock_environment_text("HOME"); home && fs::path(*home).is_absolute())
        return fs::path(*home) / ".local" / "share" / PER_USER_FOLDER_NAME;
    return std::nullopt;
}

// NB: The shared temporary folder is open to every user, so the last resort is this user's private folder in it,
// where nobody else can plant a lock or a link in place of one.
static fs::path private_temp_file(std::string_view name)
{
    auto folder = private_temp::private_temp_folder();
    if (folder)
        return *folder / name;
    // Names the private folder even though private_temp_folder() failed. make_lock_folder
    // recognises this path and asks again, so seeding a lock there reports the failure instead of
    // creating the folder itself.
    return private_temp::system_temp_folder() / str_cat("kelvo-", ::getuid()) / name;
}

// The probes run at every call, so two processes agree on a path only while the same folders are
// writable to both. The last resort is returned without a probe and uses temp_name instead of
// name.
static fs::path update_file_path_for(fs::path const& app_exe, std::string_view name, std::string_view temp_name)
{
    auto const folder = app_exe.parent_path();
    // parent_path() is empty for a bare file name, and a probe would then test the working
    // directory.
    if (!folder.empty() && can_write_to_dir(folder))
        return folder / name;
    if (auto per_user = update_per_user_folder()) {
        (void)file_system::make_directories(*per_user, S_IRWXU); // the check below tells whether it is there
        if (can_write_to_dir(*per_user))
            return *per_user / name;
    }
    return private_temp_file(temp_name);
}

fs::path update_lock_path_for_app_exe(fs::path const& app_exe)
{
    return update_file_path_for(app_exe, "update.lock", "kelvo-update.lock");
}

fs::path update_failure_status_path_for_app_exe(fs::path const& app_exe)
{
    return update_file_path_for(app_exe, "update-failure.json", "kelvo-update-failure.json");
}

std::expected<fs::path, std::string> current_executable_path()
{
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::unexpected(error.message());
    return path;
}

// Without a known executable the per-user folder isn't tried either; the private temporary folder
// is used directly.
fs::path update_lock_path_current()
{
    auto exe = current_executable_path();
    if (!exe)
        return private_temp_file("kelvo-update.lock");
    return update_lock_path_for_app_exe(*exe);
}

fs::path update_failure_status_path_current()
{
    auto exe = current_executable_path();
    if (!exe)
        return private_temp_file("kelvo-update-failure.json");
    return update_failure_status_path_for_app_exe(*exe);
}

// Creating a real file also takes account of read-only mounts and access control lists, which the
// mode bits alone don't show. The process id in the name keeps the probes of different processes
// apart.
bool can_write_to_dir(fs::path const& folder)
{
    auto const probe = folder / str_cat("~kelvo_perm_test_", ::getpid(), ".tmp");
    auto file = file_system::create_new(probe, 0600);
    if (!file)
        return false;
    file->close();
    (void)file_system::remove_file(probe); // a probe left behind only makes the next probe fail
    return true;
}

static std::expected<void, std::string> make_lock_folder(fs::path const& folder)
{
    auto const private_folder = private_temp::system_temp_folder() / str_cat("kelvo-", ::getuid());
    // Paths are compared by their text, so this one must be built exactly as private_temp_file
    // builds its fallback. The private folder is left to private_temp_folder(), whose verdict
    // decides, rather than to plain directory creation.
    if (folder == private_folder) {
        auto checked = private_temp::private_temp_folder();
        if (!checked)
            return std::unexpected(str_cat("create update lock dir failed: ", checked.error()));
        return {};
    }
    if (auto made = file_system::make_directories(folder, S_IRWXU); !made)
        return std::unexpected(str_cat("create update lock dir failed: ", made.error().message()));
    return {};
}

// Replaces a lock that is already there without asking whether it is active; a caller that must
// not displace a running installation checks update_lock_is_active first.
std::expected<void, std::string> seed_update_lock_file(fs::path const& lock_path, std::uint32_t app_pid,
                                                       std::string_view phase)
{
    // One reading serves both stamps, so a new lock has equal creation and update times.
    auto const now = unix_time_ms();
    Json lock = {{"appPid", app_pid}, {"createdAtMs", now}, {"helperPid", 0}, {"phase", phase}, {"updatedAtMs", now}};
    if (auto const folder = lock_path.parent_path(); !folder.empty()) {
        auto made = make_lock_folder(folder);
        if (!made)
            return made;
    }
    // NB: Written through a temporary sibling, so the helper and a starting application never read half a lock.
    auto written = atomic_file::write_file_atomically(lock_path, lock.dump(), 0600);
    if (!written)
        return std::unexpected(str_cat("write update lock failed: ", written.error().message()));
    return {};
}

std::string_view without_byte_order_mark(std::string_view text)
{
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    return text;
}

// Far above the few members the program writes to the lock and the notice.
static constexpr std::uint64_t MAX_UPDATE_RECORD_BYTES = 64 * 1024;

static std::optional<std::string> read_update_record(fs::path const& path)
{
    auto text = file_system::read_regular_file(path, MAX_UPDATE_RECORD_BYTES);
    if (text)
        return std::move(*text);
    // A missing record is an ordinary case and stays silent. Other failures are logged, but the
    // caller gets the same empty answer.
    if (!text.error().is_missing())
        logging::log_update_error(str_cat("update record ", path.string(), " is not read: ", text.error().message()));
    return std::nullopt;
}

// A stamp is a non-negative whole number that fits in 64 bits, written without fraction or exponent.
static std::optional<std::uint64_t> lock_stamp_of(Json const& lock, char const* key)
{
    auto const found = lock.find(key);
    if (found == lock.end() || !found->is_number_unsigned())
        return std::nullopt;
    return found->get<std::uint64_t>();
}

std::optional<std::uint64_t> update_lock_stamp(std::string_view text)
{
    if (!utf8::is_valid(text))
        return std::nullopt;
    auto const parsed = strict_json::parse_outside(without_byte_order_mark(text));
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    Json const& lock = *parsed;
    // createdAtMs is consulted only when updatedAtMs is absent or malformed. An updatedAtMs of 0
    // doesn't fall back to it: the text then has no stamp, and update_lock_is_active goes by the
    // file's age.
    auto stamp = lock_stamp_of(lock, "updatedAtMs");
    if (!stamp)
        stamp = lock_stamp_of(lock, "createdAtMs");
    if (!stamp || *stamp == 0)
        return std::nullopt;
    return stamp;
}

// A stamp ahead of the clock counts as age 0, hence fresh, instead of wrapping round to a huge
// unsigned age. A stamp of 1,000,000 is still fresh at 1,240,000 and no longer at 1,240,001.
static bool fresh_within_limit(std::uint64_t stamp, std::uint64_t now_ms)
{
    auto const age = now_ms > stamp ? now_ms - stamp : 0;
    return age <= UPDATE_LOCK_ACTIVE_MS;
}

bool update_lock_is_active(fs::path const& lock_path) { return update_lock_is_active(lock_path, unix_time_ms()); }

bool update_lock_is_active(fs::path const& lock_path, std::uint64_t now_ms)
{
    struct stat info {};
    // Any failure of stat, not just a missing file, counts as no lock. The modification time it
    // fetches serves the fallback below.
    if (::stat(lock_path.c_str(), &info) != 0)
        return false;
    auto const text = read_update_record(lock_path);
    if (auto const stamp = text ? update_lock_stamp(*text) : std::nullopt)
        return fresh_within_limit(*stamp, now_ms);
    // NB: A lock that says nothing usable would otherwise block every installation for ever; its file's own age
    // bounds it as a stamp would.
    auto const modified_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, info.st_mtim.tv_sec)) * 1000 +
                             static_cast<std::uint64_t>(info.st_mtim.tv_nsec / 1'000'000);
    // Seconds and nanoseconds were joined into milliseconds: 1,700 s and 250,000,000 ns give
    // 1,700,250. Times before 1970 have their seconds raised to 0.
    return fresh_within_limit(modified_ms, now_ms);
}

void cleanup_stale_update_lock(fs::path const& lock_path) { cleanup_stale_update_lock(lock_path, unix_time_ms()); }

void cleanup_stale_update_lock(fs::path const& lock_path, std::uint64_t now_ms)
{
    struct stat info {};
    if (::stat(lock_path.c_str(), &info) != 0)
        return;
    // Hands on the same now_ms, so the whole decision rests on one clock reading.
    if (update_lock_is_active(lock_path, now_ms))
        return;
    // The error_code form keeps a failed removal from throwing. A stale lock left behind still
    // counts as inactive, so it holds up nobody.
    std::error_code ignored;
    fs::remove(lock_path, ignored);
}

std::optional<Json> consume_update_failure_notice() { return consume_update_failure_notice_at(update_failure_status_path_current()); }

std::optional<Json> consume_update_failure_notice_at(fs::path const& notice_path)
{
    auto text = read_update_record(notice_path);
    if (!text)
        return std::nullopt;
    // Removal comes before parsing, so a malformed notice is dropped too instead of turning up at
    // every start. A notice that couldn't be read has already returned above and stays on disk. If
    // the removal fails, the same notice is delivered again next time.
    std::error_code ignored;
    fs::remove(notice_path, ignored);
    auto value = strict_json::parse_outside(without_byte_order_mark(*text));
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

} // namespace updates
