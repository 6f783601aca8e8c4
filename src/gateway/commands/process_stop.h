// The interface command stop_process: ends a process and everything below it, the page's fallback when a
// background task cannot be stopped through the Gateway. Blocking; runs on the blocking pool.
#pragma once

#include "core/bridge/command_context.h"
#include "core/bridge/command_error.h"

#include <cstdint>
#include <optional>

namespace gateway_commands {

// Null when the tree was ended or the process was already gone; "Failed to kill PID {pid}: {reason}" when the
// pid is refused (0, 1, above INT32_MAX, our own or one of our threads, the Gateway keeper) or cannot be
// signalled.
CommandResult stop_process(std::uint32_t pid, std::optional<std::uint32_t> keeper = std::nullopt);
CommandResult stop_process(CommandContext& context);

} // namespace gateway_commands
