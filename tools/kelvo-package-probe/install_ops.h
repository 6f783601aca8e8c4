// The probe's installed-template ops: the install journal and journaled replacement with its recovery, tree
// digests, baselines and recovery proofs, the portable copy, the retired attachment set, lineage stripping and the
// local metadata check, named after the functions, with camelCase arguments. Replacement and recovery take
// `stopAtStep` N: the probe ends itself with exit code 86 just before its N-th mutating file call.
#pragma once

#include "probe-lines/probe_lines.h"

#include <string_view>

namespace package_probe {

// The op of that name, or nullptr when it is not one of these.
[[nodiscard]] probe_lines::Op const* install_op(std::string_view op);

} // namespace package_probe
