// The interface commands of template maintenance: the deletion of an installed template, the listing of
// unfinished maintenance operations and their retry. Each runs on an asynchronous command task and waits there for
// the Gateway (at most the control reply limit, which the shared states' wait seam shortens in tests).
#pragma once

#include "core/bridge/command_binding.h"

namespace template_package_broker {

[[nodiscard]] CommandBindings maintenance_command_bindings();

} // namespace template_package_broker
