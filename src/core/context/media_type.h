// The "Content-Type" of a served asset. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace app_context {

// SVG by its key; otherwise the type its bytes announce, unless that is only "text/plain"; otherwise by the
// key's extension, compared exactly (an unknown extension is served as "text/html").
[[nodiscard]] std::string_view media_type_of(std::string_view key, std::span<std::uint8_t const> bytes);

} // namespace app_context
