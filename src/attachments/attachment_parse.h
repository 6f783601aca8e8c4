// Asks the Gateway to parse one attachment for a conversation's context and waits for its answer. The request
// waits in the attachment-parse table of pending replies under "cmd_desktop_attachment_parse_<ms>_<n>"; the
// Gateway's reply reaches it through the frame router. Runs on a task-pool task: the wait blocks (inside a
// BlockingScope) for up to ATTACHMENT_PARSER_TIMEOUT_MS.
#pragma once

#include "support/json.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_runtime {
class GatewayRuntimeState;
}

namespace attachments {

using ParserTimeout = std::chrono::duration<std::uint64_t, std::milli>;

inline constexpr char ATTACHMENT_PARSER_TIMEOUT_VARIABLE[] = "ATTACHMENT_PARSER_TIMEOUT_MS";
inline constexpr ParserTimeout DEFAULT_ATTACHMENT_PARSER_TIMEOUT{900'000};

// The folder of the attachment's local file (`localFile.path`, else `path`) when that path is absolute and has a
// parent; none otherwise.
[[nodiscard]] std::optional<std::string> infer_attachment_parse_work_dir(Json const& attachment);

// The value of a timeout setting: a positive whole number of milliseconds, white space around it and one leading
// "+" allowed; anything else (absent, empty, zero, negative, not a number, beyond 64 bits) is the default.
[[nodiscard]] ParserTimeout parse_attachment_parser_timeout(std::optional<std::string_view> setting);

// parse_attachment_parser_timeout of ATTACHMENT_PARSER_TIMEOUT_MS, read at every call.
[[nodiscard]] ParserTimeout effective_attachment_parser_timeout();

// The reply's `parseError` when it is a string (even an empty one), else its `error` when that is a string, else
// "Gateway attachment.parse failed".
[[nodiscard]] std::string attachment_parse_error_message(Json const& reply);

// Drops the pending entry of `command_id` and closes its slot, which wakes a waiter; a broken lock does nothing.
void clear_pending_attachment_parse_response(std::string_view command_id);

// The whole request: a reply whose `status` is "ready" is answered unchanged, any other reply by its error text.
[[nodiscard]] std::expected<Json, std::string>
parse_attachment_for_context(gateway_runtime::GatewayRuntimeState& state, Json attachment,
                             std::optional<std::string> session_id);

} // namespace attachments
