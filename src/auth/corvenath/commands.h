// The interface commands of the identity service: sign-in with a password, the desktop-code exchange, company
// session changes, sign-out, profile, department chains, feedback and the current-user queries. They wait on the
// network, so they run on the blocking pool.
#pragma once

#include "core/bridge/command_binding.h"

namespace auth_corvenath {

CommandBindings command_bindings();

} // namespace auth_corvenath
