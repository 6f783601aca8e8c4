// The request of a JSON proxy command, read from its arguments: base, token, path, method, headers, body (a JSON
// null counts as none) and execution id. The template proxy adds its own time limit. Any thread.
#pragma once

#include "core/bridge/command_context.h"
#include "auth/corvenath/tovrel_api/json_proxies.h"

namespace auth_corvenath {

[[nodiscard]] TovrelJsonRequest json_request_of(CommandContext& context);

} // namespace auth_corvenath
