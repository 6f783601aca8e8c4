// The interface commands of the usage service: listings, API keys, the template and connector JSON proxies, template
// uploads and their operations, connector publication, member usage periods, the enterprise connector package
// and the template dependency manifest. Those that wait on the network run on the blocking pool; the upload
// operation commands and the capabilities answer at once.
#pragma once

#include "core/bridge/command_binding.h"

namespace auth_corvenath {

CommandBindings tovrel_command_bindings();
CommandBindings tovrel_marketplace_command_bindings();

} // namespace auth_corvenath
