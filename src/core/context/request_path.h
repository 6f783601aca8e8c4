// The text steps from a request URI to an asset key. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace app_context {

// The part of the URI before its first "?" or "#", without the custom-scheme origin; empty when the URI is not
// on that origin (an empty path stands for the entry document).
[[nodiscard]] std::string request_path_of(std::string_view uri);

// Decodes each "%" followed by two hex digits into its byte; any other "%" stays as it is. Invalid UTF-8 in
// the result becomes U+FFFD.
[[nodiscard]] std::string percent_decode_path(std::string_view path);

// The asset key of a path: "/" and "\" both separate segments, empty and "." segments vanish, ".." segments
// stay (so a key with ".." never names an asset), and a path without a root is taken from the root.
// "assets//x.js", "assets/./x.js" and "assets\x.js" all give "/assets/x.js"; "" gives "/".
[[nodiscard]] std::string make_asset_key(std::string_view path);

} // namespace app_context
