// The fast reading of a request whose command reads its own arguments (append_logs): one pass of the outside
// reader over the text, the envelope kept here and the events of the arguments' value handed to the command's
// streamed reader. Two envelopes: kelvo-invoke's request line {"cmd": NAME, "args": VALUE} and the window
// bridge's message {"token": TEXT, "id": NUMBER, "cmd": NAME, "payload": VALUE}, each key once, in any order.
// Any text it does not take exactly (another command, a key its envelope does not have, a missing or repeated one, a
// byte-order mark, an argument the command's reader stops at, malformed text) is left to the full reader, so
// answers and errors stay what they were. Pure; any thread.
#pragma once

#include "app/bridge/invocation.h"
#include "app/bridge/streamed_arguments.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace streamed_request {

struct StreamedCommand {
    std::string_view name;
    StartStreamedArguments start;
};

enum class RequestForm {
    Line,   // {"cmd", "args"}
    Bridge, // {"token", "id", "cmd", "payload"}: a non-empty token and a whole-number id from 1
};

struct StreamedCall {
    std::string command;
    PreparedArguments arguments;
    std::string token = {}; // the bridge form's
    std::uint64_t id = 0;   // the bridge form's
};

// The call, its arguments prepared, when the text names one of `commands` and its reader took the arguments: the
// text has then moved into the prepared arguments. None when the text is for the full reader; it is left as it was.
[[nodiscard]] std::optional<StreamedCall> read_streamed_call(std::string& text, std::span<StreamedCommand const> commands,
                                                             RequestForm form);

// Whether the text names one of `commands` as a quoted text: a cheap first look, before the reading itself.
[[nodiscard]] bool names_streamed_command(std::string_view text, std::span<StreamedCommand const> commands);

// The same for a request line, as the call to invoke.
[[nodiscard]] std::optional<Invocation> read_streamed_request(std::string& line,
                                                              std::span<StreamedCommand const> commands);

} // namespace streamed_request
