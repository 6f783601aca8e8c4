// One call of the interface: command name, payload and the one-shot channel back to the page.
#pragma once

#include "app/bridge/command_error.h"
#include "support/json.h"

#include <any>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace shell {
class AppHandle;
}

// The shell can deliver a raw byte payload, which no command of this program accepts.
struct RawBytesPayload {
    std::vector<std::uint8_t> bytes;
};

// Arguments a command read itself straight from the request text (see StreamedArguments), already checked as
// strictly as the argument reader would; the dispatcher hands them to the body through CommandContext::prepared.
struct PreparedArguments {
    std::any value;
};

using InvocationPayload = std::variant<Json, RawBytesPayload, PreparedArguments>;

// Answering resolves the page's pending call: a value on success, a failure value otherwise.
// Called exactly once per accepted call, from whatever thread finished the command.
using ReplyChannel = std::move_only_function<void(CommandResult)>;

struct Invocation {
    std::string command;
    InvocationPayload payload;
    ReplyChannel reply;
    std::string window_label = "main";
};
