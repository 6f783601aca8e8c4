// Answers to permission prompts and the permission mode. Pure; safe on any thread.
#pragma once

#include "support/json.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_client {

// "permission.respond": the request identifier as given; the decision, matched exactly ("deny", "allow",
// "always", "allow_session"), becomes `decision` and `scope`. The trace identifier becomes the frame's.
[[nodiscard]] std::expected<Json, std::string> build_permission_respond_frame(std::string_view request_id,
                                                                             std::string_view decision,
                                                                             std::optional<std::string> trace_id,
                                                                             std::string_view command_id);

// "permission.mode.set": the mode must be exactly "default" or "full_access".
[[nodiscard]] std::expected<Json, std::string> build_permission_mode_set_frame(std::string_view mode,
                                                                              std::string_view command_id);

} // namespace gateway_client
