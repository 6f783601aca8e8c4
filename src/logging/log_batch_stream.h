// The streamed reader of append_logs' arguments, {"entries": [ENTRY, ...]}: fills each entry straight from the
// events of the request text, its texts viewing that text (copied only when they had escapes) and its `data`
// written as its record text (RedactedJsonWriter), so no JSON value is built. It takes the
// object form of an entry with its known fields, each at most once, of the types the argument reader accepts;
// anything else (an entry by position, an unknown or repeated key, a wrong type, a missing `source` or `event`)
// stops it, so the full reader answers as it always has. One per request; any thread.
#pragma once

#include "app/bridge/streamed_arguments.h"
#include "app/bridge/streamed_request.h"
#include "logging/log_input.h"

#include <array>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace logging {

// A batch as the streamed reader prepares it (held by a shared pointer, as its views must not move): the entries
// view the request's text or the copies kept beside it.
struct StreamedLogBatch {
    std::shared_ptr<std::string const> text;
    std::deque<std::string> copies; // a deque, so a copy never moves as more are added
    std::vector<LogInputView> entries;
};

[[nodiscard]] std::unique_ptr<StreamedArguments> stream_append_logs_arguments(std::shared_ptr<std::string const> text);

// The commands whose arguments are read straight from the request text, for the request line and the window
// bridge alike.
inline constexpr std::array<streamed_request::StreamedCommand, 1> STREAMED_COMMANDS = {{
    {"append_logs", stream_append_logs_arguments},
}};

} // namespace logging
