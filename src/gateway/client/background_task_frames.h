// Frames that list, stop and remove the background tasks of a session. Pure; safe on any thread.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_client {

// "background_task.list": sessionId required.
[[nodiscard]] std::expected<Json, std::string> build_background_task_list_frame(
    std::optional<std::string_view> session_id, std::string_view command_id);

// "background_task.stop": taskId required; sessionId and pid optional.
[[nodiscard]] std::expected<Json, std::string> build_background_task_stop_frame(
    std::optional<std::string_view> task_id, std::optional<std::string_view> session_id,
    std::optional<std::uint32_t> pid, std::string_view command_id);

// "background_task.remove": sessionId required, then a non-blank taskId or a pid.
[[nodiscard]] std::expected<Json, std::string> build_background_task_remove_frame(
    std::optional<std::string_view> task_id, std::optional<std::string_view> session_id,
    std::optional<std::uint32_t> pid, std::string_view command_id);

} // namespace gateway_client
