// Reads a command's declared arguments from an invocation payload, in declared order, and answers
// the first failure as the exact text the interface expects. Pure; any thread.
#pragma once

#include "core/bridge/command_spec.h"
#include "core/bridge/invocation.h"
#include "core/bridge/shared_states.h"

#include <expected>
#include <string>

namespace argument_reader {

[[nodiscard]] std::expected<void, std::string> check_arguments(CommandSpec const& spec, InvocationPayload const& payload,
                                                               SharedStates const& states);

// Checks that a JSON value decodes into a declared type; the error is the decoder's message.
[[nodiscard]] std::expected<void, std::string> check_value(Json const& value, ValueType type, ValueType element,
                                                           RecordSpec const* record);

} // namespace argument_reader
