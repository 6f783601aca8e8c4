// The messages of the script bridge between a page and the shell. A page sends one JSON text per call:
//   {"token": PAGE_TOKEN, "id": CALL_ID, "cmd": NAME, "payload": VALUE}
// and receives exactly one answer, {"ok": VALUE} or {"error": VALUE}, for that token and id. The token names
// the page instance, so an answer that arrives after the page was replaced cannot resolve a call of its
// successor. Pure; any thread.
#pragma once

#include "core/bridge/command_error.h"
#include "support/json.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct BridgeCall {
    std::string token {};
    std::uint64_t id = 0;
    std::string command {};
    Json payload = Json::object(); // an absent or null payload is the empty object
};

struct BridgeMessageError {
    // What could be read of the call's address, so the page can still be answered when both are there.
    std::optional<std::string> token {};
    std::optional<std::uint64_t> id {};
    std::string message {};
};

// Objects and arrays nested deeper than this are refused: copying, serialising or redacting a value recurses once
// per level, so a page could otherwise overflow the stack of whatever step walks its payload first.
inline constexpr std::size_t MAX_BRIDGE_MESSAGE_DEPTH = 512;

// One JSON text as support/strict_json reads it (no byte-order mark, no key repeated at any depth, nothing after
// the value), nested at most MAX_BRIDGE_MESSAGE_DEPTH levels deep.
[[nodiscard]] std::optional<Json> parse_strict_json(std::string_view text);

// Strict: one JSON object read as parse_strict_json reads it; "token" a non-empty text, "id" a whole number
// from 1, "cmd" a non-empty text. Anything else is an error that says what is wrong.
[[nodiscard]] std::expected<BridgeCall, BridgeMessageError> parse_bridge_message(std::string_view text);

// The answer text for a finished call. Text that is not valid UTF-8 is replaced, never refused.
[[nodiscard]] std::string bridge_answer_text(CommandResult const& result);
// The bytes of a raw byte answer (a binary JSON value) as base64 text.
[[nodiscard]] std::string bytes_as_base64(OrderedJson const& binary);

} // namespace shell
