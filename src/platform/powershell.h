// Runs a PowerShell encoded command or a -Command script: PowerShell 7 (`pwsh`) from PATH, else `powershell`, with -NoProfile,
// -NonInteractive and -EncodedCommand, in a process group of its own, with our standard input and environment.
// Both output pipes are read while it runs, so a script that prints more than a pipe holds cannot stall; the
// group is killed at the time limit. Blocking for the whole run; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform_powershell {

struct PowerShellLimits {
    std::chrono::milliseconds time_limit{30'000};
    std::chrono::milliseconds poll_interval{50}; // how often the process is checked for its exit
};

// How much of each output stream a run keeps; the rest is read and dropped, so the script never stalls.
inline constexpr std::size_t MAX_POWERSHELL_STREAM_BYTES = 16 * 1024 * 1024;

struct PowerShellOutput {
    std::string out = {}; // the raw bytes of standard output, at most MAX_POWERSHELL_STREAM_BYTES
    std::string err = {}; // and of standard error
    bool out_cut = false; // standard output went on past what was kept
    bool err_cut = false;
    std::optional<int> exit_code = {};   // when it exited
    std::optional<int> exit_signal = {}; // when a signal ended it
};

enum class PowerShellFailureKind {
    SpawnFailed,   // nothing started: no PowerShell found, or the start itself failed
    WaitFailed,    // checking the running process failed; it was killed
    TimedOut,      // the time limit passed; the group was killed
    CollectFailed, // reading its output failed; it was killed
};

struct PowerShellFailure {
    PowerShellFailureKind kind = PowerShellFailureKind::SpawnFailed;
    int error_number = 0; // errno of the failed call; 0 for a time-out
};

// The program that a run starts: the first of `pwsh` and `powershell` found in PATH.
[[nodiscard]] std::optional<std::string> find_powershell();

// One run of the encoded command. The exit code is reported, not examined.
[[nodiscard]] std::expected<PowerShellOutput, PowerShellFailure> run_encoded_command(std::string_view encoded_command,
                                                                                     PowerShellLimits const& limits = {});

// One run of a script given as text: -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command SCRIPT. The
// script is one argument of its own, never parsed by a shell; what it does with its own text is its business.
[[nodiscard]] std::expected<PowerShellOutput, PowerShellFailure> run_command(std::string_view script,
                                                                             PowerShellLimits const& limits = {});

} // namespace platform_powershell
