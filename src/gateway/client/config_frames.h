// Frames that read and change the Gateway's configuration. Pure; safe on any thread.
#pragma once

#include "support/json.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_client {

// "config.get" with empty parameters.
[[nodiscard]] Json build_config_get_frame(std::string_view command_id);

// "config.set" of one key: the key trimmed (refused when blank), the value as given, null included.
[[nodiscard]] std::expected<Json, std::string> build_config_set_frame(std::optional<std::string_view> key, Json value,
                                                                     std::optional<std::string> trace_id,
                                                                     std::string_view command_id);

// "config.set" of the whole configuration object, as given. Never fails.
[[nodiscard]] Json build_config_set_snapshot_frame(Json config, std::optional<std::string> trace_id,
                                                   std::string_view command_id);

} // namespace gateway_client
