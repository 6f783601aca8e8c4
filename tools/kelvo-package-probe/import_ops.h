// The probe's import store ops: begin, records, locks, ordinals, listing, source release and the file-system
// guards, named after the functions, with camelCase arguments; records answer in their interface form.
#pragma once

#include "probe-lines/probe_lines.h"

#include <string_view>

namespace package_probe {

// The op of that name, or nullptr when it is not one of these.
[[nodiscard]] probe_lines::Op const* import_op(std::string_view op);

} // namespace package_probe
