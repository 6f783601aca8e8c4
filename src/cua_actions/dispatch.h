// The one door from the request to the action bodies: picks the body by the exact action name, turns an unknown
// name into a failure, has every outcome logged with its duration, and returns the result object. Never fails
// otherwise. The request thread.
#pragma once

#include "support/json.h"

#include <string_view>

namespace cua_actions {

// The component of the timing records.
inline constexpr std::string_view ACTION_TABLE_LABEL = "cua-actions-windows";

[[nodiscard]] Json dispatch(std::string_view action, Json const& params);

// {"data": {"accessibility": true, "screen_recording": true}, "ok": true}: nothing on this desktop asks the user
// for these rights.
[[nodiscard]] Json check_permissions(Json const& params);

} // namespace cua_actions
