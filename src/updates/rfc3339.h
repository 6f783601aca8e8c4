// The RFC 3339 date-and-time reader of the release resolver's time stamps: "2026-01-02T03:04:05Z", with an
// optional fraction and a "Z" or "+hh:mm" offset (required). Pure; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace updates {

using Rfc3339Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The instant, or nothing when the text is not an RFC 3339 date-time (a leap second reads as :59).
[[nodiscard]] std::optional<Rfc3339Time> parse_rfc3339(std::string_view text);

} // namespace updates
