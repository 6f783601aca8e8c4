// How the identity transport reads header values it acts on (Retry-After, X-Execution-ID, X-ESA-Client-IP).
// Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace auth_corvenath {

// True when every byte is a tab or visible ASCII (0x20 to 0x7E).
[[nodiscard]] bool is_visible_ascii_or_tab(std::string_view text);

// The trimmed value when it is visible ASCII and tabs only and not blank; otherwise nothing.
[[nodiscard]] std::optional<std::string> usable_header_text(std::optional<std::string_view> value);

} // namespace auth_corvenath
