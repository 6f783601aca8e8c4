// Trimming of Unicode white space for texts read from settings, arguments and the page.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace string_utils {

// True for the code points with the Unicode White_Space property (a fixed list of 25; no library needed).
[[nodiscard]] bool is_white_space(char32_t code_point);

// The text without the Unicode White_Space code points at both ends. Bytes that do not decode as UTF-8 are not
// white space, so a malformed sequence at an end stops the trim there.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// An owned copy of the trimmed text, or nothing when only white space (or nothing) was there.
[[nodiscard]] std::optional<std::string> non_empty_string(std::string_view text);

} // namespace string_utils
