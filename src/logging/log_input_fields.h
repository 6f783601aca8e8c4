// The fields of an interface log entry by position: the declaration order of LogInput, which is also the
// positional order of the array form. Shared by the value reader and the one-pass batch reader.
#pragma once

#include "logging/log_input.h"

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace logging {

inline constexpr std::array<std::string_view, 15> LOG_INPUT_KEYS = {"level", "source", "component", "event",
    "message", "category", "outcome", "traceId", "sessionId", "requestId", "mode", "workspace", "actor", "target",
    "data"};
inline constexpr std::size_t LOG_INPUT_SOURCE = 1;
inline constexpr std::size_t LOG_INPUT_EVENT = 3;
inline constexpr std::size_t LOG_INPUT_DATA = 14;

// The optional text field at `index` of an entry that owns its texts or views them; null for the required texts
// and the data.
template <class Input>
    requires std::same_as<Input, LogInput> || std::same_as<Input, LogInputView>
inline auto optional_log_input_text(Input& input, std::size_t index) -> decltype(&input.level)
{
    switch (index) {
    case 0: return &input.level;
    case 2: return &input.component;
    case 4: return &input.message;
    case 5: return &input.category;
    case 6: return &input.outcome;
    case 7: return &input.trace_id;
    case 8: return &input.session_id;
    case 9: return &input.request_id;
    case 10: return &input.mode;
    case 11: return &input.workspace;
    case 12: return &input.actor;
    case 13: return &input.target;
    default: return nullptr;
    }
}

} // namespace logging
