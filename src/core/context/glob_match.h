// Glob patterns of the permission set: "*" matches any run of characters (a leading dot included), "?" one
// character, everything else itself, case-sensitively. Pure; any thread.
#pragma once

#include <string_view>

namespace app_context {

// The whole text against the whole pattern.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

} // namespace app_context
