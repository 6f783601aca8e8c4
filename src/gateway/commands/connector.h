// The connector and connector package commands. The Gateway holds the connectors and builds, verifies and imports
// the packages; the backend keeps no connector state. Each command queues one "connector." frame and answers at
// once: null, or the command identifier for the commands whose reply the page must match among the Gateway
// runtime's events (revoke, enable, remove, the configuration writes and every package command).
// NB: Mutations, imported payloads and OAuth clients can hold secrets: they travel only inside the queued frame,
// never into a log record, an error text or an answer.
// Bodies run on pool tasks.
#pragma once

#include "core/bridge/command_binding.h"

namespace gateway_commands {

CommandBindings connector_command_bindings();
CommandBindings connector_package_command_bindings();

} // namespace gateway_commands
