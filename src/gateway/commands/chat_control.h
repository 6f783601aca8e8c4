// The model and working-folder changes of a conversation: each queues one "config.set" frame ("model", or
// "workspace.current" with {path, sessionId}) and answers null once it is queued, else the dispatch text. The
// values go to the Gateway exactly as the interface passed them. Bodies run on pool tasks.
#pragma once

#include "core/bridge/command_binding.h"

#include <string_view>

namespace gateway_commands {

inline constexpr std::string_view SWITCH_MODEL_PREFIX = "desktop_switch_model";
inline constexpr std::string_view SET_WORK_DIR_PREFIX = "desktop_set_work_dir";

CommandResult switch_model(CommandContext& context);
CommandResult set_work_dir(CommandContext& context);

} // namespace gateway_commands
