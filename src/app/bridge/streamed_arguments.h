// A command's own reader of its arguments, for commands whose arguments are bulk (a batch of log entries): it is
// handed the events of the arguments' JSON value while the request text is read, and fills the body's input
// directly, with no JSON value built per item. It takes only what the argument reader would take with exactly
// the answer the body would give; at anything else (a wrong type, a missing or repeated field, a form it does not
// read) it stops, and the request is read again by the full reader, whose answer stands. One per request; any
// thread.
#pragma once

#include "app/bridge/invocation.h"
#include "support/strict_json_stream.h"

#include <memory>
#include <optional>
#include <string>

class StreamedArguments : public strict_json::StreamHandler {
public:
    // Once the whole value was taken: the arguments for the body, or none when they were not complete.
    [[nodiscard]] virtual std::optional<PreparedArguments> finish() = 0;
};

// Given the request's whole text, which the arguments may keep so that what they prepare views it instead of
// copying it (the views of its strings that have no escapes lie in it).
using StartStreamedArguments = std::unique_ptr<StreamedArguments> (*)(std::shared_ptr<std::string const> text);
