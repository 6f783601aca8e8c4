// The hand-off to the update helper: the helper script (carried in the program as one text resource) written to
// this user's private temporary folder and started with /bin/sh in a session of its own, detached, so that it
// outlives the application; the helper then waits for the application to end, runs the installer and starts the
// application again. Returns as soon as the helper has started. Any thread but the GTK one (it touches the disk).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updates::install_exe_and_restart {

struct HelperLaunch {
    std::filesystem::path installer_path;
    std::filesystem::path app_path;
    std::uint32_t app_pid = 0;
    std::string current_version;
    std::optional<std::string> expected_version;
    std::filesystem::path lock_path;
    std::filesystem::path failure_status_path;
    bool elevate = false;
};

// The script's text as the program carries it.
[[nodiscard]] std::string_view update_helper_script();

// "KELVO_PRODUCT_VERSION=<version>", the marker the helper reads the installed program's version from.
[[nodiscard]] std::string_view product_version_marker();

// The helper's command line after /bin/sh: the script, then the parameters in their order.
[[nodiscard]] std::vector<std::string> helper_arguments(std::filesystem::path const& script, HelperLaunch const& launch,
                                                        std::filesystem::path const& log_path,
                                                        std::filesystem::path const& fallback_log_path);

// Nothing once the helper runs, else "write windows update helper script failed: {}", one of the invalid path
// texts, or "launch installer relaunch helper failed: {}" (the lock is deleted then).
[[nodiscard]] std::expected<void, std::string> launch_installer_and_relaunch(HelperLaunch const& launch);

} // namespace updates::install_exe_and_restart
