// The fast reading of a kelvo-invoke request line whose command reads its own arguments (append_logs): one pass of
// the outside reader over the line, the envelope {"cmd": NAME, "args": VALUE} kept here and the events of VALUE
// handed to the command's streamed reader.
// Any line it does not take exactly (another command, a key of the envelope other than "cmd" and "args", a
// byte-order mark, an argument the command's reader stops at, malformed text) is left to the full reader, so
// answers and errors stay what they were. Pure; any thread.
#pragma once

#include "app/bridge/invocation.h"
#include "app/bridge/streamed_arguments.h"

#include <optional>
#include <span>
#include <string_view>

namespace streamed_request {

struct StreamedCommand {
    std::string_view name;
    StartStreamedArguments start;
};

// The call, its arguments prepared, when the line names one of `commands` and its reader took the arguments: the
// line has then moved into the prepared arguments. None when the line is for the full reader; it is left as it was.
[[nodiscard]] std::optional<Invocation> read_streamed_request(std::string& line,
                                                              std::span<StreamedCommand const> commands);

} // namespace streamed_request
