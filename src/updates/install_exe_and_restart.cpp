/*
 * Starts the update helper, a shell script built into the program, and gives it what it needs to
 * work after this process has gone. The script is written to the private temp folder first, then
 * the paths are checked, and then /bin/sh is spawned on it in a session of its own. When the spawn
 * fails, the lock file and the script are removed again. Apart from that, a marker with the
 * product version is kept in the binary's data.
 */
#include "updates/install_exe_and_restart.h"

#include "core/context/app_identity.h"
#include "logging/app_home.h"
#include "logging/log_writer.h"
#include "file_system/file_system.h"
#include "platform/private_temp.h"
#include "platform/spawn.h"
#include "support/str_cat.h"
#include "support/utf8.h"

#include <array>
#include <system_error>
#include <unistd.h>

namespace updates::install_exe_and_restart {

namespace fs = std::filesystem;

namespace {

// The included file must expand to a string literal, so the script is fixed at build time.
constexpr std::string_view HELPER_SCRIPT_TEXT =
#include "updates/update_helper_script.inc"
    ;

constexpr std::string_view MARKER_PREFIX = "KELVO_PRODUCT_VERSION=";
// Leaves out the closing zero, for which the arrays add one: version "1.2.3" gives 22 + 5 = 27
// here and an array of 28.
constexpr std::size_t MARKER_SIZE = MARKER_PREFIX.size() + app_context::VERSION.size();

// The array starts out all zero and the two loops fill all but its last byte, so the marker ends
// in a zero.
constexpr std::array<char, MARKER_SIZE + 1> make_product_version_marker()
{
    std::array<char, MARKER_SIZE + 1> text{};
    std::size_t at = 0;
    for (char c : MARKER_PREFIX)
        text[at++] = c;
    for (char c : app_context::VERSION)
        text[at++] = c;
    return text;
}

} // namespace

// NB: Kept in every program that links the updater, even unreferenced: the helper reads the installed program's
// version from these bytes, as the Windows helper reads a version resource.
[[gnu::used]] constinit std::array<char, MARKER_SIZE + 1> const PRODUCT_VERSION_MARKER = make_product_version_marker();

std::string_view update_helper_script() { return HELPER_SCRIPT_TEXT; }

std::string_view product_version_marker() { return std::string_view(PRODUCT_VERSION_MARKER.data(), MARKER_SIZE); }

// The script path comes first because sh takes its first argument as the file to run. After it
// come names each followed by a value; an absent expected version is passed as an empty string, so
// that the pairs stay aligned. -Elevate has no value and goes last.
std::vector<std::string> helper_arguments(fs::path const& script, HelperLaunch const& launch, fs::path const& log_path,
                                          fs::path const& fallback_log_path)
{
    std::vector<std::string> args = {
        script.string(),
        "-InstallerPath", launch.installer_path.string(),
        "-AppPath", launch.app_path.string(),
        "-AppPid", std::to_string(launch.app_pid),
        "-LockPath", launch.lock_path.string(),
        "-CurrentVersion", launch.current_version,
        "-ExpectedVersion", launch.expected_version.value_or(""),
        "-FailureStatusPath", launch.failure_status_path.string(),
        "-LogPath", log_path.string(),
        "-FallbackLogPath", fallback_log_path.string(),
    };
    if (launch.elevate)
        args.emplace_back("-Elevate");
    return args;
}

// O_EXCL|O_NOFOLLOW in our 0700 folder: nothing another user planted is written through or run. A leftover of an
// earlier process with our pid is ours and goes first.
static std::expected<void, std::string> write_helper_script(fs::path const& script)
{
    (void)file_system::remove_file(script); // missing is the usual case
    auto file = file_system::create_new(script, 0700);
    if (!file)
        return std::unexpected(file.error().message());
    // The umask can take bits away from a mode given at creation, so it is set once more on the
    // open file.
    if (auto moded = file_system::set_mode(*file, 0700); !moded)
        return std::unexpected(moded.error().message());
    if (auto written = file_system::write_all(*file, HELPER_SCRIPT_TEXT); !written)
        return std::unexpected(written.error().message());
    if (auto synced = file_system::sync_file(*file); !synced)
        return std::unexpected(synced.error().message());
    return {};
}

// Linux paths are plain bytes and need not be UTF-8. The message of the first bad path in list
// order is returned; another path to check means raising the array's size.
static std::optional<std::string> first_invalid_path(std::array<std::pair<fs::path const*, char const*>, 7> const& paths)
{
    for (auto const& [path, message] : paths)
        if (!utf8::is_valid(path->native()))
            return std::string(message);
    return std::nullopt;
}

std::expected<void, std::string> launch_installer_and_relaunch(HelperLaunch const& launch)
{
    auto folder = private_temp::private_temp_folder();
    if (!folder)
        return std::unexpected(str_cat("write windows update helper script failed: ", folder.error()));
    // The pid in the name keeps programs running at the same time from replacing each other's
    // script.
    auto const script = *folder / str_cat("kelvo-update-helper-", ::getpid(), ".sh");
    auto const logs = logging::logs_dir();
    // Without a logs folder both log paths are the same file in the temp folder.
    auto const log_path = (logs ? *logs : *folder) / "kelvo-update-helper.log";
    auto const fallback_log_path = *folder / "kelvo-update-helper.log";

    if (auto written = write_helper_script(script); !written)
        return std::unexpected(str_cat("write windows update helper script failed: ", written.error()));
    logging::log_update_info(str_cat("windows update helper paths log=", log_path.string(),
                                     " fallbackLog=", fallback_log_path.string(), " script=", script.string()));
    auto const invalid = first_invalid_path({{
        {&script, "invalid helper script path"},
        {&launch.installer_path, "invalid installer path for helper launch"},
        {&launch.app_path, "invalid app path for helper launch"},
        {&launch.lock_path, "invalid lock path for helper launch"},
        {&launch.failure_status_path, "invalid failure status path for helper launch"},
        {&log_path, "invalid helper log path"},
        {&fallback_log_path, "invalid helper fallback log path"},
    }});
    if (invalid)
        return std::unexpected(*invalid);

    // The helper has to outlive this process: it gets its own session, is left running when its
    // spawner exits, and holds none of our standard streams.
    platform_process::SpawnRequest request{
        .program = "/bin/sh",
        .args = helper_arguments(script, launch, log_path, fallback_log_path),
        .env = {},
        .stdin_stream = platform_process::ChildStream::Null,
        .stdout_stream = platform_process::ChildStream::Null,
        .stderr_stream = platform_process::ChildStream::Null,
        .group = platform_process::ProcessGroup::NewSession,
        .on_spawner_exit = platform_process::OnSpawnerExit::Live,
    };
    auto helper = platform_process::spawn_process(request);
    // No helper is there to take over the lock file, so it goes here. Errors from the removals are
    // dropped, and the caller sees why the spawn failed.
    if (!helper) {
        std::error_code ignored;
        fs::remove(launch.lock_path, ignored);
        fs::remove(script, ignored);
        return std::unexpected(str_cat("launch installer relaunch helper failed: ", helper.error().message()));
    }
    // Success means that the helper was started; how the installation ends is not known here.
    helper->detach();
    return {};
}

} // namespace updates::install_exe_and_restart
