// Reading one Gateway stdout line as a JSON value, fast: frames can carry megabytes of text, and the general
// parser copies them a byte at a time. The fast reader accepts exactly standard JSON (RFC 8259, UTF-8 checked) and
// builds the same value; for anything it does not take (including every malformed line) the general parser
// decides, so errors keep its texts. Pure; any thread.
#pragma once

#include "support/json.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_runtime {

// The value of `text`, or none when the fast reader does not take it (the caller then asks the outside reader).
[[nodiscard]] std::optional<Json> parse_frame_fast(std::string_view text);

// parse_frame_fast, else the outside JSON reader, whose explanation is the error.
[[nodiscard]] std::expected<Json, std::string> parse_gateway_frame(std::string_view text);

} // namespace gateway_runtime
