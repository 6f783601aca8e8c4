// The text of a child's exit status in every Gateway message. Pure; any thread.
#pragma once

#include "platform/spawn.h"

#include <cstdint>
#include <string>

namespace gateway_runtime {

// "exitCode={code} signal=unsupported" for a code (signed decimal).
[[nodiscard]] std::string format_exit_status(std::int32_t code);
// The same for an exit; a child that a signal ended reads "exitCode=none signal={number}".
[[nodiscard]] std::string format_exit_status(platform_process::ExitStatus const& status);

} // namespace gateway_runtime
