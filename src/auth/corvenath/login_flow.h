// The browser sign-in and sign-out flows: a loopback listener, the service's page opened in the system browser,
// and a background task that waits for the browser to come back. The commands return once the browser was asked
// to open the page; a sign-in's outcome arrives as the event auth:login-callback or auth:login-error.
#pragma once

#include "core/bridge/command_binding.h"

namespace auth_corvenath {

CommandBindings login_flow_command_bindings();

} // namespace auth_corvenath
