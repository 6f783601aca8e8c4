// The probe's package verification ops: ZIP pre-checks, verification and extraction, the package digest,
// capacity errors, dependency manifests and identifiers, local dependency checks and file collection.
#pragma once

#include "probe-lines/probe_lines.h"

#include <string_view>

namespace package_probe {

// The op of that name, or nullptr when it is not one of these.
[[nodiscard]] probe_lines::Op const* verification_op(std::string_view op);

} // namespace package_probe
