// Standard base64 (RFC 4648 alphabet, "=" padding) of bytes. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace base64 {

[[nodiscard]] std::string encode(std::string_view bytes);

} // namespace base64
