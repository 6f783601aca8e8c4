// Bounding of logged texts. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace logging {

inline constexpr std::size_t MAX_LOGGED_CHARS = 2000;
inline constexpr std::string_view TRUNCATION_MARK = "\u2026 [truncated]";

// Trims Unicode white space at both ends; beyond 2000 characters (code points) keeps the first 2000 followed by
// "… [truncated]". Bytes that are not UTF-8 become U+FFFD first, so the result is always valid UTF-8.
std::string truncate_string(std::string_view text);

// Every malformed UTF-8 sequence replaced by U+FFFD, one per maximal invalid subpart.
std::string replace_invalid_utf8(std::string_view text);

} // namespace logging
