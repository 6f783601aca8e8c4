// Ends a process tree and reports the outcome on standard error, for the exit path and for stopping a process
// on request. Blocking; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace platform_process {

// Prints "Killed PID {pid}" when the tree was killed or the process was already gone, and
// "Failed to kill PID {pid}: {reason}" otherwise; the failure answers that same line without its line break.
// Nothing is logged.
// `kept`, when given, is one more process refused like our own (the Gateway keeper).
[[nodiscard]] std::expected<void, std::string> kill_pid(std::uint32_t pid, std::optional<std::uint32_t> kept = std::nullopt);

} // namespace platform_process
