// The settings screen's endpoint check: one small chat-completion POST to the base URL the user typed, answered with
// a success record or one fixed message (English or Chinese) that says what went wrong. Diagnostic lines go to
// standard error; none of them, and no message, holds the key, the base's user information, query or fragment.
// Blocking (it waits for the network inside a runtime::BlockingScope); any thread; no state between calls.
#pragma once

#include "core/bridge/command_context.h"
#include "core/bridge/command_error.h"
#include "support/json.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_commands {

struct TestApiArguments {
    std::string api_key;
    std::string base_url;
    std::optional<std::string> model = {};
    std::optional<std::string> language = {};
};

struct TestApiSettings {
    // The whole exchange, connection and body included.
    std::chrono::milliseconds timeout{15'000};
};

// {message, model, ok, requestId} on a 200 reply, else the user-facing message.
[[nodiscard]] std::expected<OrderedJson, std::string> test_api(TestApiArguments const& arguments,
    TestApiSettings const& settings = {});

// The text cut to its first `limit` Unicode scalar values followed by "..." when it is longer.
[[nodiscard]] std::string clip_for_log(std::string_view text, std::size_t limit);
// The user-facing message for a raw failure text: keyword groups first, then the HTTP status found in it.
[[nodiscard]] std::string sanitize_api_test_error(std::string_view raw, bool chinese);
// The first 4xx or 5xx three-digit token after a status marker ("api error", "status code", "status", "http/",
// "http "), else anywhere in the text.
[[nodiscard]] std::optional<std::string> extract_http_status_code(std::string_view text);

// The interface command.
CommandResult test_api(CommandContext& context);

} // namespace gateway_commands
