// The RFC 3339 date-and-time reader of the release resolver's time stamps: "2026-01-02T03:04:05Z", with an
// optional fraction and a "Z" or "+hh:mm" offset (required). Pure; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace updates {

// NB: Microseconds, not nanoseconds: a 64-bit count of nanoseconds ends in 2262, and far-off expiry times exist.
using Rfc3339Time = std::chrono::sys_time<std::chrono::microseconds>;

// The instant, or nothing when the text is not an RFC 3339 date-time (a leap second reads as :59; digits of the
// fraction past microseconds are dropped).
[[nodiscard]] std::optional<Rfc3339Time> parse_rfc3339(std::string_view text);

} // namespace updates
