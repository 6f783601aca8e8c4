// Frames that act on a running turn: abort, steer and forced completion. Pure; safe on any thread; never fail.
#pragma once

#include "support/json.h"

#include <optional>
#include <string_view>

namespace gateway_client {

// "turn.abort" with the fixed reason "user_abort". Callers may add recovery fields to its `params` afterwards.
[[nodiscard]] Json build_turn_abort_frame(std::optional<std::string_view> session_id,
                                          std::optional<std::string_view> turn_id, std::string_view command_id);

// "turn.steer": the message exactly as given.
[[nodiscard]] Json build_turn_steer_frame(std::string_view message, std::optional<std::string_view> session_id,
                                          std::string_view command_id);

// "turn.force_complete" with the fixed reason "user_force_answer".
[[nodiscard]] Json build_turn_force_complete_frame(std::optional<std::string_view> mode,
                                                   std::optional<std::string_view> session_id,
                                                   std::string_view command_id);

} // namespace gateway_client
