// The one request of a run (`ActuatorRequest`), read from everything the caller wrote on standard input: the first
// line that is not blank is one JSON object with a non-empty string `action` and any `params`. Pure; any thread.
#pragma once

#include "support/json.h"

#include <expected>
#include <string>
#include <string_view>

namespace cua_actions {

struct ActuatorRequest {
    std::string action = {}; // exactly as written
    Json params = Json::object(); // any JSON value; an empty object when the request has none
};

// Errors are the request error texts: "Failed to read stdin" (not UTF-8), "No input received on stdin",
// "Invalid request JSON: " and the reader's message, "Missing action in request".
[[nodiscard]] std::expected<ActuatorRequest, std::string> read_request(std::string_view input);

} // namespace cua_actions
