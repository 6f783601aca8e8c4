// The takeover overlay's command body: set_cua_takeover_overlay (asynchronous; `enabled`, optional `displayId`).
#pragma once

#include "core/bridge/command_binding.h"

namespace cua_overlay {

CommandBindings command_bindings();

} // namespace cua_overlay
