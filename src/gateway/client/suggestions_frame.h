// The request for suggested actions in a workspace. Pure; safe on any thread.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_client {

// "workspace.suggestions.generate", checked in this order: requestId required; lang required and "zh" or "en";
// count from 1 to 6; mode "chat", "code" or "cowork" ("cowork" when absent or blank). A profession that is not an
// object is sent as {}.
[[nodiscard]] std::expected<Json, std::string> build_workspace_suggestions_generate_frame(
    std::optional<std::string_view> workspace, Json profession, std::optional<std::string_view> lang,
    std::uint32_t count, std::optional<std::string_view> request_id, bool force, std::optional<std::string_view> mode,
    std::optional<std::string_view> session_id, std::string_view command_id);

} // namespace gateway_client
