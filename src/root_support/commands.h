// The command bodies of the renderer file layer: the two grant commands and the ten file commands.
// Each file command applies the read rule or the write rule before it touches the file system and
// then works on the path the rule answered. File work runs off the event loop.
#pragma once

#include "core/bridge/command_binding.h"

namespace renderer_fs {

CommandBindings command_bindings();

} // namespace renderer_fs
