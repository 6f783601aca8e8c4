// The probe's ops for the end of an import: commit (the identity guard always passes; an optional hook stage fails
// with a given text), receipts, cancellation, failure recording and acknowledgement, baselines and their
// comparison, the proven artifact list, the legacy package steps, and the write-step count and stop.
#pragma once

#include "probe-lines/probe_lines.h"

#include <string_view>

namespace package_probe {

// The op of that name, or nullptr when it is not one of these.
[[nodiscard]] probe_lines::Op const* commit_op(std::string_view op);

} // namespace package_probe
