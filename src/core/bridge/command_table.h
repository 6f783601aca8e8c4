// The complete table of program commands: every name the interface may call, with its kind and
// its argument declarations. Immutable; built on first use.
#pragma once

#include "core/bridge/command_spec.h"

#include <optional>
#include <span>
#include <string_view>

namespace command_table {

// Every command, in registration order.
std::span<CommandSpec const> all();

// The position of a command in all(), or none for an unknown name. Exact, byte for byte; allocates nothing.
std::optional<std::size_t> find(std::string_view name);

} // namespace command_table
