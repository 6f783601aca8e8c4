// A copy of part of the root window: through a shared-memory segment when the server offers one, else by a
// plain image request. Pixels are blue, green, red and one unused byte, rows top to bottom without padding.
// Blocking; the thread that owns the connection.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

struct _XDisplay;

namespace cua_actions::x11 {

struct RootGrab {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> bgrx = {};
};

// The error is the X error text of a failed request.
[[nodiscard]] std::expected<RootGrab, std::string> grab_root_area(_XDisplay* display, std::int32_t x, std::int32_t y,
                                                                  std::int32_t width, std::int32_t height);

} // namespace cua_actions::x11
