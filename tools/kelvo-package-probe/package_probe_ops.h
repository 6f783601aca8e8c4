// The operations of kelvo-package-probe: one named call into the template package broker's foundations, with its
// arguments as a JSON object.
#pragma once

#include "support/json.h"

#include <expected>
#include <string>
#include <string_view>

namespace package_probe {

// The call's value, or its error text (also for an unknown op); a bad argument throws probe_lines::BadArgument.
[[nodiscard]] std::expected<OrderedJson, std::string> run_op(std::string_view op, Json const& args);

} // namespace package_probe
