// The default window icon: 32 x 32 pixels, 8-bit RGBA, not premultiplied, rows from top to bottom. The pixels
// are drawn at compile time and live in the program's constant data; readers that keep an image copy them.
#pragma once

#include <cstdint>
#include <span>

namespace app_context {

struct IconImage {
    std::span<std::uint8_t const> rgba {};
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
};

inline constexpr std::uint32_t WINDOW_ICON_SIZE = 32;

[[nodiscard]] IconImage default_window_icon();

} // namespace app_context
