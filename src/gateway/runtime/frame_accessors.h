// Reading Gateway frames the forgiving way: a member that is missing or of another JSON type counts as absent.
// Also the texts that log lines print for JSON values, and the error text of a Gateway error object. Pure; any
// thread.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_runtime {

// The member `key` of an object; null (absent) when `value` is absent, not an object or has no such member.
[[nodiscard]] Json const* find_member(Json const* value, std::string_view key);
// The member when it is a JSON string.
[[nodiscard]] std::optional<std::string> string_member(Json const* value, std::string_view key);

// A JSON integer that is not negative (as the Gateway writes it: no sign, fraction or exponent).
[[nodiscard]] std::optional<std::uint64_t> non_negative_integer(Json const* value);

// The frame's `type` when it is a string.
[[nodiscard]] std::optional<std::string> frame_type(Json const& frame);
// The frame's `payload.status` when `payload` is present and `status` is a string.
[[nodiscard]] std::optional<std::string> frame_status(Json const& frame);

// "true" or "false" for a boolean, else "-".
[[nodiscard]] std::string json_bool(Json const* value);
// A number's JSON text, else "-".
[[nodiscard]] std::string json_number(Json const* value);
// An array's element count, else "-".
[[nodiscard]] std::string json_array_len(Json const* value);
// A string's length in UTF-8 bytes, else "-".
[[nodiscard]] std::string json_string_len(Json const* value);

// The error object's `message` when it is a string, else `fallback`; prefixed with the code and ": " for the codes
// whose text the interface must see whole (template-dependency conflicts and turn recovery).
[[nodiscard]] std::string error_message(Json const* error, std::string_view fallback);

} // namespace gateway_runtime
