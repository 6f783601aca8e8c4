// UTF-8 text from bytes of unknown quality. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace app_context {

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD (so valid text comes back
// unchanged).
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

} // namespace app_context
