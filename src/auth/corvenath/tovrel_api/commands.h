// The interface commands of the usage service's listings, API keys, connector JSON and template uploads. They
// wait on the network, so they run on the blocking pool. Until the allow-lists and the upload registry are wired
// in, they check their requests with the stand-in rules.
#pragma once

#include "app/bridge/command_binding.h"

namespace auth_corvenath {

CommandBindings tovrel_command_bindings();

} // namespace auth_corvenath
