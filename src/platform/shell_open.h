// Opening a file or folder with the desktop's default handler (stands in for the Windows shell's "open" verb).
// Blocking: it waits for the opener to exit; any thread, best on the blocking pool.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace platform_shell {

// How long to wait for the opener's exit status. An opener still running then is taken as started; its exit is
// collected in the background.
inline constexpr std::chrono::milliseconds OPENER_EXIT_WAIT{10'000};

// Runs `xdg-open PATH`, the path as one argument (never through a shell). Errors: "path is required", or
// "failed to open path via xdg-open: " followed by the start error or the exit status.
[[nodiscard]] std::expected<void, std::string> open_path(std::filesystem::path const& path,
                                                         std::chrono::milliseconds exit_wait = OPENER_EXIT_WAIT);

// Runs `xdg-open TARGET` (one argument, never through a shell) and answers its exit code: 0 also when it is still
// running after `exit_wait`; -1 when it cannot start or does not end by exiting.
[[nodiscard]] int open_with_exit_code(std::string const& target,
                                      std::chrono::milliseconds exit_wait = OPENER_EXIT_WAIT);

} // namespace platform_shell
