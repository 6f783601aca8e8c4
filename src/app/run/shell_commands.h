// The small commands the shell answers itself: ping, the platform stubs and the cursor position.
#pragma once

#include "core/bridge/command_binding.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace shell_commands {

CommandBindings command_bindings();

// Rounds a cursor position to whole pixels (halves away from zero), clamped to the signed 32-bit
// range; a coordinate that is not a number becomes 0; no position at all gives [0, 0].
std::array<std::int32_t, 2> cursor_pixels(std::optional<std::pair<double, double>> position);

} // namespace shell_commands
