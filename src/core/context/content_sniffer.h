// Recognises a file's type from its leading bytes, following the web's MIME sniffing rules for an unknown type
// (scriptable content allowed) with the font signatures added. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace app_context {

// The media type the bytes announce: a signature's type, else "text/plain" for bytes that look like text and
// "application/octet-stream" for bytes that look binary. Only the first 1445 bytes are read.
[[nodiscard]] std::string_view sniff_media_type(std::span<std::uint8_t const> bytes);

} // namespace app_context
