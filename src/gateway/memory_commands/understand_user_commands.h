// Starting and cancelling a user-understanding run. The Gateway does the work and reports on the run through its
// events; the backend keeps nothing and passes the interface's `requestId` on untouched. Both commands queue one
// frame and answer null; a request to copy the result is refused before anything is made or sent, because no
// copy can be made. Bodies run on pool tasks.
#pragma once

#include "core/bridge/command_binding.h"

#include <string_view>

namespace gateway_memory_commands {

inline constexpr std::string_view COPY_NOT_SUPPORTED = "desktop.profile.understand_user.copy_not_supported";

// run_understand_user and cancel_understand_user.
CommandBindings understand_user_command_bindings();

} // namespace gateway_memory_commands
