// The probe's building and export ops: the v2 package builder (accept-all verifiers, the real maintenance check)
// and the atomic install of a file, named after the functions, with camelCase arguments.
#pragma once

#include "probe-lines/probe_lines.h"

#include <string_view>

namespace package_probe {

// The op of that name, or nullptr when it is not one of these.
[[nodiscard]] probe_lines::Op const* export_op(std::string_view op);

} // namespace package_probe
