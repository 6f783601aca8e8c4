// Reads an HTTP date (IMF-fixdate, or the obsolete RFC 850 and asctime forms). Pure; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace auth_corvenath {

// Nothing when the text is none of the three forms or names no real instant. A two-digit RFC 850 year below 70
// is in the 2000s.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

} // namespace auth_corvenath
