// One call of the interface: command name, payload and the one-shot channel back to the page.
#pragma once

#include "core/bridge/command_error.h"
#include "support/json.h"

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

using InvocationPayload = std::variant<Json, RawBytesPayload>;

// Answering resolves the page's pending call: a value on success, a failure value otherwise.
// Called exactly once per accepted call, from whatever thread finished the command.
using ReplyChannel = std::move_only_function<void(CommandResult)>;

struct Invocation {
    std::string command;
    InvocationPayload payload;
    ReplyChannel reply;
    std::string window_label = "main";
};
