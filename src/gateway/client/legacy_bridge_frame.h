// The notice to the Gateway that a retired bridge command was called. Pure; safe on any thread.
#pragma once

#include "support/json.h"

#include <expected>
#include <string>
#include <string_view>

namespace gateway_client {

// "legacy.bridge.disabled": domain, legacyMethod and reason, each required, checked in that order.
[[nodiscard]] std::expected<Json, std::string> build_legacy_bridge_disabled_frame(std::string_view domain,
                                                                                 std::string_view legacy_method,
                                                                                 std::string_view reason,
                                                                                 std::string_view command_id);

} // namespace gateway_client
