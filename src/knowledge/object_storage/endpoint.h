// How a knowledge gateway base and a request path become a URL, and the UUID shape the allow-lists test.
// Pure functions; any thread.
#pragma once

#include "net/url.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace knowledge_object_storage {

// The knowledge service's own routes on the knowledge gateway.
inline constexpr std::string_view DRAVO_PREFIX = "/api/dravo/";

// The path resolved against the trimmed base, always on the base's origin. Errors: "invalid knowledge gateway
// base URL", "unsupported knowledge gateway base URL", "invalid object-storage request path",
// "object-storage request must stay on the knowledge gateway origin".
[[nodiscard]] std::expected<net::Url, std::string> knowledge_object_storage_endpoint(std::string_view gateway_base,
                                                                                    std::string_view path);

// The pieces between "/"s, empty ones kept: a doubled or trailing "/" changes the count.
[[nodiscard]] std::vector<std::string_view> split_path_segments(std::string_view text);

// Whether a request path holds "://", "\\", "#", ".." or "%2e" in any case, anywhere (the query included): what
// every knowledge allow-list refuses before it looks at the shape.
[[nodiscard]] bool has_refused_path_text(std::string_view path);


// 36 bytes, "-" at 8, 13, 18 and 23, hexadecimal digits elsewhere; no version or variant check.
[[nodiscard]] bool is_uuid_like(std::string_view text);

} // namespace knowledge_object_storage
