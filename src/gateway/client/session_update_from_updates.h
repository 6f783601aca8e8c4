// The "session.update" frame built from the interface's `updates` object of the session update command. Pure; any
// thread. It sits beside the frame builder it feeds, in the namespace of the command areas that call it.
#pragma once

#include "support/json.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_commands {

// Reads only `scope` (a string; null or missing means none; any other type is refused before anything else is
// checked), `workDir` and `workspaceRoute` (passed on whatever their type), then answers what
// gateway_client::build_session_update_frame answers for them.
[[nodiscard]] std::expected<Json, std::string> build_session_update_frame_from_updates(
    std::optional<std::string_view> session_id, Json const& updates, std::string_view command_id);

} // namespace gateway_commands
