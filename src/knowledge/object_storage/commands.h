// The knowledge commands: the allow-listed JSON request and the upload operations' begin, cancel and end.
#pragma once

#include "core/bridge/command_binding.h"

namespace knowledge_object_storage {

CommandBindings command_bindings();

} // namespace knowledge_object_storage
