// The operations of kelvo-identity-probe: one named call into the identity state, the identity paths or the file
// selection broker, with its arguments as a JSON object. All of them act on the process-wide state.
#pragma once

#include "support/json.h"

#include <expected>
#include <string>
#include <string_view>

namespace identity_probe {

// The call's value, or its error text (also for an unknown op); a bad argument throws probe_lines::BadArgument.
[[nodiscard]] std::expected<OrderedJson, std::string> run_op(std::string_view op, Json const& args);

} // namespace identity_probe
